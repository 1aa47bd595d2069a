#!/usr/bin/env bash
# Sets everything up and runs every test: the format check of the sources, the native build (its
# unit tests and the end-to-end tests of both executables, the Windows one under Wine), the
# sanitizer build's tests, the Windows build's own tests under Wine, each fuzz target for a
# bounded time, that a second build of emberholt.exe, from a copy of the source in another
# folder, gives the same bytes, and the end-to-end tests of both executables built for HTTPS and
# signed manifests with a throwaway key.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh linux windows sanitize fuzz windows-https linux-https
status=0
tools/check-format.sh || status=1
tools/check-reproducible.sh build/windows/emberholt.exe || status=1
ctest --preset sanitize -j 2 || status=1
ctest --preset windows || status=1
ctest --preset linux -j 2 || status=1
ctest --preset fuzz -j 2 || status=1
ctest --preset linux-https -j 2 || status=1
exit $status
