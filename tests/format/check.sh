#!/bin/bash
# Every C++ file of the tree is formatted as .clang-format says; lists the
# files that are not and how to fix them.
set -u
root=${1:?usage: check.sh <source root>}
cd "$root" || exit 2
tool=$(command -v clang-format-14 || command -v clang-format) || { echo "clang-format fehlt (scripts/install-deps.sh)"; exit 1; }
export tool
bad=$(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -not -path 'tests/fixtures/*' -print0 |
  xargs -0 -n 40 -P "$(nproc)" bash -c 'for f; do "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' _ | sort)
if [ -n "$bad" ]; then
  echo "not formatted:"
  echo "$bad"
  echo "fix: $tool -i" $bad
  exit 1
fi
echo "all files formatted"
