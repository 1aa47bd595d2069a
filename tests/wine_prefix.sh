#!/bin/sh
# Makes a new, empty Wine prefix at $1 for this test run.
set -e
rm -rf "$1"
WINEPREFIX="$1" WINEDEBUG=-all wineboot -i >/dev/null 2>&1
WINEPREFIX="$1" wineserver -w
