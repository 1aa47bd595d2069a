#!/usr/bin/env bash
# tools/sign-release.sh against a throwaway root and time-stamp authority made here: signing
# with a PEM pair and with PKCS#12, the signature and time-stamp checked as a player's Windows
# would, a changed byte and other roots refused, and both round trips byte for byte (removing the
# signature gives the unsigned build; the detached signature on the unsigned build gives the
# signed file).
# Usage: sign_release_test.sh SOURCE_DIR UNSIGNED_EXE SCRATCH_DIR
set -uo pipefail
source_dir=$1 unsigned=$2 scratch=$3
sign="$source_dir/tools/sign-release.sh"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch"
"$source_dir/tests/release/make_signing_certs.sh" "$scratch/certs" || exit 1
certs="$scratch/certs"
cp "$unsigned" "$scratch/unsigned.exe"
unsigned="$scratch/unsigned.exe"
now=$(date +%s)
tsa_of_root=(--test-tsa "$certs/tsa-chain.pem" "$certs/tsa.key" "$now")
tsa_of_other_root=(--test-tsa "$certs/other-tsa-chain.pem" "$certs/other-tsa.key" "$now")
pem_pair=(--cert "$certs/code-chain.pem" --key "$certs/code.key")
pkcs12=(--pkcs12 "$certs/code.p12" --password-file "$certs/password.txt")

# What a checker trusts: verify's exit status and its report, which alone tells of a time-stamp
# that does not verify. Both roots given: the signature's and the time-stamp's.
verifies() {  # FILE SIGNATURE-ROOT TIMESTAMP-ROOT
  local report
  report=$(osslsigncode verify -in "$1" -CAfile "$2" -TSA-CAfile "$3" 2>&1) || return 1
  grep -q "^Signature verification: ok" <<<"$report" &&
    grep -q "^Timestamp Server Signature verification: ok" <<<"$report" &&
    grep -q "^Succeeded" <<<"$report"
}

# Signings that must give a signed file that verifies against the root.
good_cases=("PEM pair" "PKCS#12 with a password")
good_options=("${pem_pair[*]}" "${pkcs12[*]}")
for i in "${!good_cases[@]}"; do
  echo "== signs: ${good_cases[$i]}"
  signed="$scratch/signed-$i.exe"
  # shellcheck disable=SC2206 # the options hold no blanks
  options=(${good_options[$i]})
  if ! "$sign" "${options[@]}" "${tsa_of_root[@]}" --name "Ash Vale launcher" \
    --url https://play.yourshard.example/ --ca-file "$certs/root.pem" "$unsigned" "$signed"; then
    fail "signing with ${good_cases[$i]}"
    continue
  fi
  verifies "$signed" "$certs/root.pem" "$certs/root.pem" || fail "${good_cases[$i]}: does not verify"
  cmp -s "$signed" "$unsigned" && fail "${good_cases[$i]}: the signed file is the unsigned one"

  osslsigncode remove-signature -in "$signed" -out "$scratch/removed-$i.exe" >/dev/null
  cmp "$scratch/removed-$i.exe" "$unsigned" || fail "${good_cases[$i]}: removal differs"
  osslsigncode extract-signature -in "$signed" -out "$scratch/detached-$i.sig" >/dev/null
  osslsigncode attach-signature -sigin "$scratch/detached-$i.sig" -CAfile "$certs/root.pem" \
    -TSA-CAfile "$certs/root.pem" -in "$unsigned" -out "$scratch/attached-$i.exe" >/dev/null
  cmp "$scratch/attached-$i.exe" "$signed" || fail "${good_cases[$i]}: attached signature differs"
done
signed="$scratch/signed-0.exe"

echo "== refused by a checker"
verifies "$signed" "$certs/other-root.pem" "$certs/root.pem" && fail "verified under another root"
verifies "$signed" "$certs/root.pem" "$certs/other-root.pem" &&
  fail "time-stamp verified under another root"
for offset in 1024 600000; do
  cp "$signed" "$scratch/changed.exe"
  byte=$(od -An -tu1 -j "$offset" -N 1 "$scratch/changed.exe" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of="$scratch/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
  verifies "$scratch/changed.exe" "$certs/root.pem" "$certs/root.pem" &&
    fail "verified with the byte at $offset changed"
done

# Signings the script refuses, leaving no output behind. The last two sign well but do not
# verify against the given roots: the signature's chain, and the time-stamp's alone, which
# osslsigncode's exit status does not tell.
cp "$signed" "$scratch/already-signed.exe"
refused_cases=(
  "an ECDSA certificate|--cert $certs/ec-chain.pem --key $certs/ec.key ${tsa_of_root[*]} $unsigned"
  "no time-stamp server|${pem_pair[*]} $unsigned"
  "a signed input|${pem_pair[*]} ${tsa_of_root[*]} $scratch/already-signed.exe"
  "a wrong PKCS#12 password|--pkcs12 $certs/code.p12 --password-file $certs/extensions.cnf ${tsa_of_root[*]} $unsigned"
  "a chain to another root|${pem_pair[*]} ${tsa_of_root[*]} --ca-file $certs/other-root.pem $unsigned"
  "a time-stamp from another root|${pem_pair[*]} ${tsa_of_other_root[*]} --ca-file $certs/root.pem $unsigned"
)
for entry in "${refused_cases[@]}"; do
  description=${entry%%|*}
  # shellcheck disable=SC2206 # the options hold no blanks
  arguments=(${entry#*|})
  echo "== refuses: $description"
  rm -f "$scratch/refused.exe"
  "$sign" "${arguments[@]}" "$scratch/refused.exe" 2>"$scratch/refused.err"
  status=$?
  [ "$status" -eq 1 ] || fail "$description: exit status $status, not 1"
  [ -s "$scratch/refused.err" ] || fail "$description: no reason given"
  [ -e "$scratch/refused.exe" ] || [ -e "$scratch/refused.exe.tmp" ] &&
    fail "$description: left an output file"
done

[ "$failures" -eq 0 ] || exit 1
echo "signing as expected"
