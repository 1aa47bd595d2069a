#!/usr/bin/env bash
# Signs a release emberholt.exe with Authenticode (SHA-256, RFC 3161 time-stamp) using Debian's
# osslsigncode, then checks the signed file before it is put in place.
#
#   tools/sign-release.sh (--pkcs12 FILE [--password-file FILE] | --cert FILE --key FILE)
#                         --timestamp URL [--name TEXT] [--url URL] [--ca-file FILE] IN OUT
#
# --pkcs12 FILE         the code-signing certificate, its chain and its RSA key in one PKCS#12 file
# --password-file FILE  the PKCS#12 file's (or the PEM key's) password, on its first line
# --cert FILE           the code-signing certificate and its chain (PEM), with --key
# --key FILE            its RSA private key (PEM)
# --timestamp URL       the RFC 3161 time-stamp server, as the certificate's issuer names it
# --name TEXT           the program's name in Windows' prompts (default: IN's file name)
# --url URL             the address shown with that name
# --ca-file FILE        roots that the check after signing trusts (default: the system's)
# IN OUT                the unsigned executable and where the signed one goes
#
# For tests only, without a network: --test-tsa CERTS KEY TIME stamps with a throwaway
# time-stamp authority (its certificate chain and key, PEM; the time in Unix seconds) instead of
# --timestamp.
#
# The key must be RSA: Windows 11's Smart App Control accepts only RSA code-signing certificates.
# IN must be unsigned, so that removing the signature gives back the reproducible build's bytes.
# OUT is written only when the signed file verifies, signature and time-stamp.
set -euo pipefail

usage() {
  sed -n '5,6p' "$0" | sed 's/^# //' >&2
  exit 2
}
die() {
  echo "sign-release: $*" >&2
  exit 1
}

pkcs12="" password_file="" cert="" key="" timestamp="" name="" url="" ca_file=""
tsa_certs="" tsa_key="" tsa_time=""
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pkcs12 | --password-file | --cert | --key | --timestamp | --name | --url | --ca-file)
      [ $# -ge 2 ] || usage
      option=${1#--}
      option=${option//-/_}
      printf -v "$option" '%s' "$2"
      shift 2
      ;;
    --test-tsa)
      [ $# -ge 4 ] || usage
      tsa_certs=$2 tsa_key=$3 tsa_time=$4
      shift 4
      ;;
    --help) usage ;;
    -*) echo "sign-release: unknown option $1" >&2 && usage ;;
    *) positional+=("$1") && shift ;;
  esac
done
[ ${#positional[@]} -eq 2 ] || usage
input=${positional[0]} output=${positional[1]}
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || die "give either --pkcs12 or --cert and --key"
else
  [ -n "$cert" ] && [ -n "$key" ] || die "give --pkcs12, or --cert and --key"
fi
if [ -n "$tsa_certs" ]; then
  [ -z "$timestamp" ] || die "give either --timestamp or --test-tsa"
else
  [ -n "$timestamp" ] || die "give --timestamp URL: a signature without a time-stamp stops" \
    "being valid when the certificate expires"
fi
[ -f "$input" ] || die "no such file: $input"
[ -n "$name" ] || name=$(basename "$input")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The certificate that signs, to check its key type before anything is signed.
passin=()
[ -z "$password_file" ] || passin=(-passin "file:$password_file")
if [ -n "$pkcs12" ]; then
  openssl pkcs12 -in "$pkcs12" -nokeys -clcerts "${passin[@]}" -out "$work/signer.pem" 2>"$work/err" ||
    die "cannot read $pkcs12: $(head -n 1 "$work/err")"
else
  cp "$cert" "$work/signer.pem"
fi
algorithm=$(openssl x509 -in "$work/signer.pem" -noout -text 2>/dev/null |
  sed -n 's/^ *Public Key Algorithm: *//p' | head -n 1)
[ "$algorithm" = "rsaEncryption" ] ||
  die "the signing certificate's key is ${algorithm:-unreadable}, not RSA (Smart App Control accepts only RSA)"

# An input that carries a signature already would keep parts of it.
if osslsigncode extract-signature -in "$input" -out "$work/old.sig" >/dev/null 2>&1; then
  die "$input is signed already: sign the unsigned build"
fi

sign=(osslsigncode sign -h sha256 -n "$name")
[ -z "$url" ] || sign+=(-i "$url")
if [ -n "$pkcs12" ]; then
  sign+=(-pkcs12 "$pkcs12")
else
  sign+=(-certs "$cert" -key "$key")
fi
[ -z "$password_file" ] || sign+=(-readpass "$password_file")
if [ -n "$tsa_certs" ]; then
  sign+=(-TSA-certs "$tsa_certs" -TSA-key "$tsa_key" -TSA-time "$tsa_time")
else
  sign+=(-ts "$timestamp")
fi
"${sign[@]}" -in "$input" -out "$work/signed.exe" >"$work/log" 2>&1 ||
  die "signing failed: $(cat "$work/log")"

# osslsigncode's verify exits 0 even when the time-stamp does not verify: its report says so.
check=(osslsigncode verify -in "$work/signed.exe")
[ -z "$ca_file" ] || check+=(-CAfile "$ca_file" -TSA-CAfile "$ca_file")
"${check[@]}" >"$work/report" 2>&1 || die "the signed file does not verify: $(cat "$work/report")"
grep -q "^Signature verification: ok" "$work/report" &&
  grep -q "^Timestamp Server Signature verification: ok" "$work/report" &&
  grep -q "^Succeeded" "$work/report" ||
  die "the signed file does not verify: $(cat "$work/report")"

cp "$work/signed.exe" "$output.tmp"
mv "$output.tmp" "$output"
echo "signed $output ($(sha256sum "$output" | cut -d ' ' -f 1))"
