#!/usr/bin/env bash
# Keeps the shape of the tree true: route files stay thin, nothing below the
# routes reaches up into them, transactions are begun and ended only by the
# database layer, and every unit-test folder names a module.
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

# One way to write: a module writes through sql::Connection::transaction. Only
# the database layer (src/sql) ends a transaction by hand or names one in SQL.
while IFS= read -r line; do
  fail "Transaction by hand outside src/sql: $line"
done < <(grep -rnE --include='*.cpp' --include='*.h' '\.(commit|rollback)\(\)|ImmediateTransaction' src 2>/dev/null \
           | grep -v '^src/sql/')
while IFS= read -r line; do
  fail "Transaction statement in SQL text outside src/sql: $line"
done < <(grep -rnE --include='*.cpp' --include='*.h' \
           '"[^"]*\b(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|END TRANSACTION)\b' src 2>/dev/null \
           | grep -v '^src/sql/')

# Tests of src/app/X live in tests/unit/X; the lower libraries have their own folders.
for dir in tests/unit/*/; do
  name="$(basename "$dir")"
  if [ -d "src/$name" ] || [ -d "src/app/$name" ] || [ -f "src/app/$name.cpp" ] || [ -f "src/app/$name.h" ]; then
    continue
  fi
  fail "Test folder names no module: $dir"
done

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "Aufbau in Ordnung."
