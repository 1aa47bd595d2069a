#!/usr/bin/env bash
# Makes a throwaway code-signing world in folder $1: a root authority (root.pem), an RSA
# code-signing certificate with its chain (code-chain.pem, code.key, and the same with the
# password in password.txt as code.p12), a time-stamp authority under the same root
# (tsa-chain.pem, tsa.key), another root that signs nothing here (other-root.pem), another
# time-stamp authority under it (other-tsa-chain.pem, other-tsa.key), and an ECDSA code-signing
# certificate under the first root (ec-chain.pem, ec.key).
set -euo pipefail
folder=$1
rm -rf "$folder"
mkdir -p "$folder"
cd "$folder"
cat >extensions.cnf <<'END'
[code]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,codeSigning
[tsa]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
END

root() {  # NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
issued() {  # NAME ROOT EXTENSIONS KEY-OPTIONS...
  local name=$1 issuer=$2 extensions=$3
  shift 3
  openssl req -new "$@" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=Throwaway $name" \
    2>/dev/null
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
    -days 10 -extfile extensions.cnf -extensions "$extensions" -out "$name.pem" 2>/dev/null
  cat "$name.pem" "$issuer.pem" >"$name-chain.pem"
}

root root "Throwaway signing root"
root other-root "Another root"
issued code root code -newkey rsa:2048
issued tsa root tsa -newkey rsa:2048
issued other-tsa other-root tsa -newkey rsa:2048
issued ec root code -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
echo "throwaway password" >password.txt
openssl pkcs12 -export -in code.pem -inkey code.key -certfile root.pem -out code.p12 \
  -passout file:password.txt
