#!/usr/bin/env bash
# Builds emberholt.exe once more as an operator does (the release preset: the program only),
# from a copy of this source in another folder, and checks that it is byte for byte the given
# executable (default build/windows/emberholt.exe, a build with the default settings).
#   tools/check-reproducible.sh [built emberholt.exe]
set -euo pipefail
cd "$(dirname "$0")/.."
first=$(realpath "${1:-build/windows/emberholt.exe}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/emberholt-rebuild.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/source-copy
mkdir "$copy"
# The source as it stands, committed or not, without its build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar -c --null -T - --ignore-failed-read | tar -x -C "$copy"
else
  tar -c --exclude=./build --exclude=./demo . | tar -x -C "$copy"
fi

(cd "$copy" && cmake --preset release -G Ninja >/dev/null && cmake --build --preset release -j 2 >/dev/null)
second=$copy/build/release/emberholt.exe

if cmp -s "$first" "$second"; then
  echo "emberholt.exe is the same from both builds: $(sha256sum <"$first" | cut -d' ' -f1)"
  exit 0
fi
echo "emberholt.exe differs between two builds of the same source:" >&2
sha256sum "$first" "$second" >&2
echo "$(cmp -l "$first" "$second" | wc -l) bytes differ; headers:" >&2
diff <(x86_64-w64-mingw32-objdump -x "$first" | tail -n +3) \
  <(x86_64-w64-mingw32-objdump -x "$second" | tail -n +3) | head -40 >&2 || true
exit 1
