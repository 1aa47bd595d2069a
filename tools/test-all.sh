#!/usr/bin/env bash
# Sets everything up and runs every test: the format check of the sources, the native build (its
# unit tests and the end-to-end tests of both executables, the Windows one under Wine), the
# sanitizer build's tests, and the Windows build's own tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh linux windows sanitize
status=0
tools/check-format.sh || status=1
ctest --preset sanitize -j 2 || status=1
ctest --preset windows || status=1
ctest --preset linux -j 2 || status=1
exit $status
