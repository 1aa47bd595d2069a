#!/bin/sh
# Makes a throwaway certificate authority and the server certificates that the TLS tests use, in
# DIR (made afresh). Nothing here is trusted anywhere until a test names ca.pem itself.
#   make_test_certs.sh DIR
#   DIR/ca.pem                    the authority's certificate
#   DIR/good.{pem,key}            localhost and 127.0.0.1, signed by the authority
#   DIR/wrong-host.{pem,key}      another host name, signed by the authority
#   DIR/self-signed.{pem,key}     localhost and 127.0.0.1, signed by itself
#   DIR/expired.{pem,key}         localhost and 127.0.0.1, signed by the authority, long expired
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/ca-db"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { "$@"; exit 1; }; }
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

quiet openssl req -x509 $curve -keyout ca.key -out ca.pem -days 7 -subj "/CN=Emberholt test authority"

# A request for NAME with the extensions a server certificate needs.
request() {
  name=$1 alt=$2 out=$3
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$alt" >"$out.ext"
  quiet openssl req $curve -keyout "$out.key" -out "$out.csr" -subj "/CN=$name"
}

request localhost "DNS:localhost,IP:127.0.0.1" good
quiet openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
  -extfile good.ext -out good.pem

request wrong.example "DNS:wrong.example" wrong-host
quiet openssl x509 -req -in wrong-host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
  -extfile wrong-host.ext -out wrong-host.pem

request localhost "DNS:localhost,IP:127.0.0.1" self-signed
quiet openssl x509 -req -in self-signed.csr -key self-signed.key -days 7 \
  -extfile self-signed.ext -out self-signed.pem

# Only "openssl ca" takes dates in the past.
request localhost "DNS:localhost,IP:127.0.0.1" expired
: >ca-db/index.txt
echo 01 >ca-db/serial
cat >ca.cnf <<CONFIG
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CONFIG
quiet openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -extfile expired.ext -startdate 20200101000000Z -enddate 20200102000000Z -notext -out expired.pem
rm -f ./*.csr ./*.ext
