#!/bin/sh
# Makes a new, empty Wine prefix at $1 for this test run and keeps its wineserver running until
# "wine_prefix.sh --stop $1", so that each program start under Wine takes a fraction of a second.
set -e
if [ "$1" = "--stop" ]; then
  WINEPREFIX="$2" wineserver -k 2>/dev/null || true
  exit 0
fi
WINEPREFIX="$1" wineserver -k 2>/dev/null || true
rm -rf "$1"
WINEPREFIX="$1" WINEDEBUG=-all wineboot -i >/dev/null 2>&1
WINEPREFIX="$1" wineserver -w
WINEPREFIX="$1" wineserver -p </dev/null >/dev/null 2>&1
# The first program start brings up Wine's own background services; let that happen here.
WINEPREFIX="$1" WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1
