#!/usr/bin/env bash
# Sets everything up and starts the launcher in a demo folder of its own (demo/), as a player
# would start it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh linux
mkdir -p demo
cp build/linux/emberholt demo/
cd demo
exec ./emberholt
