#!/usr/bin/env bash
# One way to refuse: a module hands its refusals back as support::Outcome
# (the messages, and the form field a refused value came from), never as a
# refusal type of its own that each view would read in its own way.
# Usage: refusals.sh <source folder>
set -uo pipefail
ROOT="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$ROOT" || exit 2
failed=0
while IFS= read -r line; do
  echo "Refusal type besides support::Outcome: $line"
  failed=1
done < <(grep -rnE --include='*.cpp' --include='*.h' '\b(struct|class)[[:space:]]+[A-Za-z_0-9]*Refusal\b' src/app 2>/dev/null)
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "Ablehnungen in Ordnung."
