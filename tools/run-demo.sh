#!/usr/bin/env bash
# Sets everything up and plays the whole flow on this machine: the local shard service on
# 127.0.0.1 with a small sample patch folder, and the launcher in a demo folder (demo/) beside a
# stand-in game data folder and a stand-in ClassicUO that records the arguments it got.
#   tools/run-demo.sh          the native Linux build
#   tools/run-demo.sh --wine   the Windows build, under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=false
[ "${1:-}" = "--wine" ] && wine=true

if $wine; then tools/setup.sh linux windows; else tools/setup.sh linux; fi

demo=$root/demo
rm -rf "$demo"
mkdir -p "$demo/patch" "$demo/Ultima Online Classic" "$demo/ClassicUO"

# The shard publishes three files; the player's folder has an old art.mul and no map0.mul.
printf 'hues of Emberholt\n' >"$demo/patch/hues.mul"
printf 'art, second edition\n' >"$demo/patch/art.mul"
head -c 300000 /dev/urandom >"$demo/patch/map0.mul"
cp "$demo/patch/hues.mul" "$demo/Ultima Online Classic/"
printf 'art, first edition\n' >"$demo/Ultima Online Classic/art.mul"

build/linux/tools/shard/emberholt-shard --root "$demo/patch" --accounts "$demo/accounts" \
  --port 0 >"$demo/shard.log" 2>&1 &
shard=$!
trap 'kill $shard 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q '^listening on ' "$demo/shard.log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$demo/shard.log")
[ -n "$port" ] || { cat "$demo/shard.log"; exit 1; }

if $wine; then
  cp build/windows/emberholt.exe "$demo/"
  cp build/windows/tests/fake_classicuo.exe "$demo/ClassicUO/ClassicUO.exe"
  folder() { printf 'Z:%s' "${1//\//\\\\}"; }
  launcher=(wine "$demo/emberholt.exe")
  export WINEPREFIX=$demo/wineprefix WINEDEBUG=-all
else
  cp build/linux/emberholt "$demo/"
  cp tests/fake_classicuo.sh "$demo/ClassicUO/ClassicUO.exe"
  # Linux has no registry: a stand-in "reg" lists a machine GUID as Windows's reg does.
  mkdir -p "$demo/bin"
  cat >"$demo/bin/reg" <<'REG'
#!/bin/sh
printf '\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n'
printf '    MachineGuid    REG_SZ    6f1c2b8e-0d3a-4c55-9e21-5a7d3c9b1e40\r\n\r\n'
REG
  chmod +x "$demo/bin/reg"
  export PATH="$demo/bin:$PATH"
  folder() { printf '%s' "$1"; }
  launcher=("$demo/emberholt")
fi
# No language chosen yet, so the launcher asks on its first start; the folders are found
# beside it.
cat >"$demo/sundermere.json" <<JSON
{"server": "127.0.0.1", "api_port": $port}
JSON

echo "Shard service on 127.0.0.1:$port serving $demo/patch"
echo "Starting the launcher in $demo"
echo
cd "$demo"
"${launcher[@]}" || true
record="$demo/ClassicUO/launch-record.txt"
for _ in $(seq 50); do [ -f "$record" ] && break; sleep 0.1; done
if [ -f "$record" ]; then
  echo
  echo "The stand-in ClassicUO was started in its folder with these arguments:"
  tail -n +3 "$record" | sed 's/^/  /'
fi
