#!/bin/sh
# Makes throwaway keys and signatures for the signature tests in DIR (made afresh):
#   key.der, other.der, p384.der   DER public keys: P-256, another P-256, a P-384 one
#   message                        the signed bytes
#   by-key.sig, by-other.sig       "openssl dgst -sha256 -sign" over message with key and other
#   by-p384.sig                    the same with the P-384 key
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
key() {
  openssl ecparam -name "$2" -genkey -noout -out "$1.pem" 2>/dev/null
  openssl ec -in "$1.pem" -pubout -outform DER -out "$1.der" 2>/dev/null
}
key key prime256v1
key other prime256v1
key p384 secp384r1
printf '{"files":[{"name":"hues.mul","size":4,"sha256":"%s"}]}' \
  "$(printf hues | openssl dgst -sha256 -r | cut -c1-64)" >message
for signer in key other p384; do
  openssl dgst -sha256 -sign "$signer.pem" -out "by-$signer.sig" message
done
rm -f ./*.pem
