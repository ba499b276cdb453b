#!/usr/bin/env bash
# Keeps the shape of the tree true: route files stay thin, nothing below the
# routes reaches up into them, every unit-test folder names a module, German
# dates are written by core/formatting and rows are read by db/rows.h.
# Usage: check.sh <source folder>
set -uo pipefail
ROOT="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$ROOT" || exit 2
failed=0
fail() { echo "$1"; failed=1; }

# Only the route files themselves and the application factory include route headers.
while IFS= read -r line; do
  fail "Route header outside the routes: $line"
done < <(grep -rn --include='*.cpp' --include='*.h' '#include "app/routes/' src tests bench 2>/dev/null \
           | grep -v '^src/app/routes/' | grep -v '^src/app/core/app\.cpp:')

# A view reads the request, calls a module and answers: no writes, no transactions.
while IFS= read -r line; do
  fail "Write or transaction in a route file: $line"
done < <(grep -rnE 'commit\(|rollback\(|INSERT INTO|UPDATE [A-Za-z_]+ SET|DELETE FROM' src/app/routes 2>/dev/null)

# Tests of src/app/X live in tests/unit/X; the lower libraries have their own folders.
for dir in tests/unit/*/; do
  name="$(basename "$dir")"
  if [ -d "src/$name" ] || [ -d "src/app/$name" ] || [ -f "src/app/$name.cpp" ] || [ -f "src/app/$name.h" ]; then
    continue
  fi
  fail "Test folder names no module: $dir"
done

# Dates are written in German in one place, core/formatting.
while IFS= read -r line; do
  fail "German date format outside core/formatting: $line"
done < <(grep -rnF --include='*.cpp' --include='*.h' '%d.%m.%Y' src/app 2>/dev/null | grep -v '^src/app/core/formatting\.')

# A row's columns are read by the readers of db/rows.h, not by local copies.
while IFS= read -r line; do
  fail "Row reader outside db/rows.h: $line"
done < <(grep -rnE --include='*.cpp' --include='*.h' \
           '^[[:space:]]*(inline |static )?[A-Za-z_:<>]+ (text_of|number_of|amount_of)\((const )?sql::(Value|Row)&[^,)]*(, *(std::string_view|const char\*|const std::string&) *[a-z_]*)?\) *\{?$' \
           src/app 2>/dev/null | grep -v '^src/app/db/rows\.h:')

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "Aufbau in Ordnung."
