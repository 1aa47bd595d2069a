#!/bin/sh
# Stand-in for ClassicUO in the native tests: records the folder it runs in and its argument
# list, the program's own path first, one per line, in "launch-record.txt" in that folder. The
# record is written under another name first and then renamed, so that a reader sees all of it
# or nothing.
{ pwd -P && printf '%s\n' "$0" "$@"; } > launch-record.tmp && mv launch-record.tmp launch-record.txt
