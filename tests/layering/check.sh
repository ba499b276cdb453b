#!/usr/bin/env bash
# Keeps the shape of the tree true: route files stay thin, views live only in
# the routes, nothing below the routes reaches up into them, every include
# follows the layer table of src/app/README.md, transactions are begun and
# ended only by the database layer, every unit-test folder names a module,
# German dates are written by core/formatting and rows are read by db/rows.h.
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
           | grep -v '^src/app/routes/' | grep -v '^src/app/application\.cpp:')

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
# One way to fail: a module hands back refusals as support::Outcome and ends a
# request with a support::UserError; no outcome struct of its own. The errors
# named here are no messages for the user (a lost database, an unreadable print
# file, a ZIP or HTTP failure inside the program) and stay as they are.
while IFS= read -r line; do
  fail "Outcome struct besides support::Outcome: $line"
done < <(grep -rnE '^\s*struct [A-Za-z_]*Outcome\b' --include='*.cpp' --include='*.h' src/app 2>/dev/null)
while IFS= read -r line; do
  fail "Error derived from std::runtime_error instead of support::UserError: $line"
done < <(grep -rnE '(class|struct) [A-Za-z_]+ *(final *)?: *(public +)?std::runtime_error' --include='*.cpp' --include='*.h' \
           src/app 2>/dev/null \
           | grep -vE '(class|struct) (LostDatabaseError|Unreadable|ZipError|PollError|HttpStatus|ClientError) ')
# Views live in the routes: no module header declares a view, none names the
# request, and only route files flash. The files listed in
# tests/layering/views_still_in_modules.txt are the modules whose views have
# not moved yet; the list only shrinks.
waiting="tests/layering/views_still_in_modules.txt"
still_waiting() {
  [ -f "$waiting" ] && grep -qxF "$1" <(grep -v '^#' "$waiting")
}
while IFS= read -r line; do
  still_waiting "${line%%:*}" || fail "View in a module header: $line"
done < <(grep -rnE --include='*.h' 'web::Response [a-z_]+\(web::Request&' src/app 2>/dev/null | grep -v '^src/app/routes/')
while IFS= read -r line; do
  still_waiting "${line%%:*}" || fail "Module header names the request: $line"
done < <(grep -rnE --include='*.h' 'web::Request\b' src/app 2>/dev/null | grep -v '^src/app/routes/')
while IFS= read -r line; do
  still_waiting "${line%%:*}" || fail "Flash outside the routes: $line"
done < <(grep -rn --include='*.cpp' --include='*.h' 'web::flash' src/app 2>/dev/null | grep -v '^src/app/routes/')
if [ -f "$waiting" ]; then
  while IFS= read -r file; do
    case "$file" in '#'* | '') continue ;; esac
    pattern='web::flash'
    case "$file" in *.h) pattern='web::flash|web::Request\b' ;; esac
    if ! grep -qE "$pattern" "$file" 2>/dev/null; then
      fail "Listed as waiting but has moved (take it off $waiting): $file"
    fi
  done <"$waiting"
fi

# One writer per table: the orders, payments and invoices tables are written
# by their records module alone (the schema steps of db/ change older layouts,
# and the data reset empties every table by its name).
while IFS= read -r line; do
  file="${line%%:*}"
  table="$(grep -oiE '(INSERT( OR [A-Z]+)? INTO|UPDATE|DELETE FROM|REPLACE INTO) +(orders|payments|invoices)\b' <<< "${line#*:}" \
             | head -n1 | awk '{print tolower($NF)}')"
  case "$table:$file" in
    orders:src/app/orders/records.cpp | payments:src/app/payment_records.cpp | invoices:src/app/invoices/records.cpp) ;;
    *) fail "Write to the $table table outside its records module: $line" ;;
  esac
done < <(grep -rniE --include='*.cpp' --include='*.h' \
           '(INSERT( OR [A-Z]+)? INTO|UPDATE|DELETE FROM|REPLACE INTO) +(orders|payments|invoices)\b' src/app 2>/dev/null \
           | grep -vE '^src/app/db/(migrations|conversions)\.cpp:')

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

# The layer table of src/app/README.md: no include upward or within a floor,
# no pair of modules that include each other (the build runs the same check).
if ! layers="$(python3 tests/layering/layers.py check "$ROOT" 2>&1)"; then
  while IFS= read -r line; do
    fail "Layers: $line"
  done <<< "$layers"
  failed=1
fi

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "Aufbau in Ordnung."
