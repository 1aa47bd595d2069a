#!/usr/bin/env bash
# Fails, naming each place, when a C++ file of the tree differs from what clang-format makes of it
# with the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
existing=()
for file in "${files[@]}"; do
  [ -f "$file" ] && existing+=("$file")
done
clang-format-14 --dry-run --Werror "${existing[@]}"
echo "clang-format: ${#existing[@]} files as formatted"
