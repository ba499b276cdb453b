#!/usr/bin/env bash
# The layer check itself: a small tree of three modules on two floors, and
# for each case the lines added to it and whether the check must pass.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
failed=0

# run_case <name> <expected: pass|fail> <text the output must hold> <setup commands>
run_case() {
  local name="$1" expected="$2" needle="$3" setup="$4"
  local tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/src/app/low" "$tree/src/app/high" "$tree/tests/layering"
  printf '# app\n\n## Layers\n\n| floor | modules |\n| --- | --- |\n| 0 | `low/`, `util.*` |\n| 1 | `high/` |\n\n## Rules\n' \
    > "$tree/src/app/README.md"
  printf '#pragma once\n' > "$tree/src/app/low/a.h"
  printf '#pragma once\n' > "$tree/src/app/util.h"
  printf '#include "app/low/a.h"\n#include "app/util.h"\n' > "$tree/src/app/high/b.cpp"
  printf 'target_sources(norvelka_app_high PRIVATE\n  b.cpp)  # the one file\n' > "$tree/src/app/high/CMakeLists.txt"
  (cd "$tree/src/app" && eval "$setup")
  local output status
  output="$(python3 "$HERE/layers.py" check "$tree" 2>&1)"
  status=$?
  rm -rf "$tree"
  if { [ "$expected" = pass ] && [ "$status" -ne 0 ]; } || { [ "$expected" = fail ] && [ "$status" -eq 0 ]; }; then
    echo "$name: expected the check to $expected, got status $status: $output"
    failed=1
  elif [ -n "$needle" ] && ! grep -qF -- "$needle" <<< "$output"; then
    echo "$name: output lacks \"$needle\": $output"
    failed=1
  fi
}

run_case "downward includes" pass "" ":"
run_case "upward include" fail "low/a.h:2: low (floor 0) includes app/high/b.h of high on higher floor (1)" \
  "echo '#include \"app/high/b.h\"' >> low/a.h"
run_case "upward include makes a pair" fail "high and low include each other" \
  "echo '#include \"app/high/b.h\"' >> low/a.h"
run_case "include within a floor" fail "includes app/util.h of util on the same floor (0)" \
  "echo '#include \"app/util.h\"' >> low/a.h"
run_case "module missing from the table" fail "extra: not in the layer table" \
  "printf '#pragma once\n' > extra.h"
run_case "allowed edge" pass "" \
  "echo '#include \"app/high/b.h\"' >> low/a.h; echo 'low -> high  # for now' > ../../tests/layering/allowed.txt"
run_case "allowed edge no longer needed" fail "low -> high is no longer needed" \
  "echo 'low -> high  # for now' > ../../tests/layering/allowed.txt"
run_case "most specific entry wins" fail "low/special (floor 1) includes app/high/b.h of high on the same floor (1)" \
  "sed -i 's/| 1 | \`high\/\` |/| 1 | \`high\/\`, \`low\/special.*\` |/' README.md; echo '#include \"app/high/b.h\"' > low/special.cpp
   echo 'target_sources(norvelka_app_low_special PRIVATE \${CMAKE_CURRENT_SOURCE_DIR}/low/special.cpp)' > CMakeLists.txt"
run_case "source file no CMakeLists.txt lists" fail "src/app/high/c.cpp: compiled nowhere" \
  "printf '#include \"app/low/a.h\"\n' > high/c.cpp"
run_case "source file listed in a comment only" fail "src/app/high/c.cpp: compiled nowhere" \
  "printf '#include \"app/low/a.h\"\n' > high/c.cpp; echo '# c.cpp comes later' >> high/CMakeLists.txt"
run_case "source file listed beside the others" pass "" \
  "printf '#include \"app/low/a.h\"\n' > high/c.cpp; sed -i 's/  b.cpp)/  b.cpp\n  c.cpp)/' high/CMakeLists.txt"
run_case "module of headers only" pass "" \
  "sed -i 's/\`util.\*\`/\`util.h\`/' README.md"
run_case "source file in a module of headers only" fail "src/app/util.cpp: util is headers only" \
  "sed -i 's/\`util.\*\`/\`util.h\`/' README.md; printf '#include \"app/util.h\"\n' > util.cpp
   echo 'target_sources(norvelka_app_util PRIVATE util.cpp)' > CMakeLists.txt"
run_case "no table" fail "no layer table" "printf '# app\n' > README.md"

# run_refusal_case <name> <expected: pass|fail> <file under src/app> <its text>
# The refusal check on a tree of one module file.
run_refusal_case() {
  local name="$1" expected="$2" file="$3" text="$4"
  local tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/src/app/$(dirname "$file")"
  printf '%s\n' "$text" > "$tree/src/app/$file"
  local output status
  output="$(bash "$HERE/refusals.sh" "$tree" 2>&1)"
  status=$?
  rm -rf "$tree"
  if { [ "$expected" = pass ] && [ "$status" -ne 0 ]; } || { [ "$expected" = fail ] && [ "$status" -eq 0 ]; }; then
    echo "$name: expected the refusal check to $expected, got status $status: $output"
    failed=1
  elif [ "$expected" = fail ] && ! grep -qF -- "src/app/$file:" <<< "$output"; then
    echo "$name: output does not name src/app/$file: $output"
    failed=1
  fi
}

run_refusal_case "refusals as outcomes" pass "low/a.h" \
  'support::Outcome<> may_ship(const Row& order);
std::vector<std::string> upload_refusals(const Uploads& uploads);'
run_refusal_case "refusal struct of a module" fail "low/a.h" \
  'struct OrderRefusal {
  std::string message;
};'
run_refusal_case "refusal class in a source file" fail "high/b.cpp" 'class Refusal final : public Base {};'
run_refusal_case "declared refusal struct" fail "util.h" '  struct CancelRefusal;'

# The request stays out of the modules: a back door planted in a module stops
# the check; the routes and the plumbing list pass.
plumbing="../../tests/layering/request_plumbing.txt"
run_case "module calls web::request()" fail "src/app/high/b.cpp:3: reads or ends the request outside the routes" \
  "echo 'int x = web::request().form.size();' >> high/b.cpp"
run_case "module calls web::session() spaced" fail "src/app/high/b.cpp:3: reads or ends the request" \
  "echo 'auto y = web :: session ().pop(\"k\");' >> high/b.cpp"
run_case "module ends the request by web::abort" fail "src/app/low/a.h:2: reads or ends the request" \
  "echo 'inline void gone() { web::abort(404); }' >> low/a.h"
run_case "module header includes web/session.h" fail "src/app/util.h:2: reads or ends the request" \
  "echo '#include \"web/session.h\"' >> util.h"
run_case "module includes web/request.h" fail "src/app/high/b.cpp:3: reads or ends the request" \
  "echo '#include \"web/request.h\"' >> high/b.cpp"
run_case "module includes the form's values" pass "" \
  "echo '#include \"web/form_data.h\"' >> high/b.cpp"
run_case "comment that names the request" pass "" \
  "echo '// the view reads web::request() and hands the values in' >> high/b.cpp"
run_case "route file reads the request" pass "" \
  "sed -i 's/| 1 | \`high\/\` |/| 1 | \`high\/\` |\n| 2 | \`routes\/\` |/' README.md; mkdir routes
   printf '#include \"web/request.h\"\nint z = web::request().args.size();\n' > routes/r.cpp
   echo 'target_sources(norvelka_app_routes PRIVATE r.cpp)' > routes/CMakeLists.txt"
run_case "plumbing file with its reason" pass "" \
  "echo 'int x = web::request().form.size();' >> high/b.cpp; echo 'high/b.cpp  # the guard before every request' > $plumbing"
run_case "plumbing file without a reason" fail "high/b.cpp gives no reason" \
  "echo 'int x = web::request().form.size();' >> high/b.cpp; echo 'high/b.cpp' > $plumbing"
run_case "plumbing file that reads nothing" fail "src/app/high/b.cpp does not read the request (any more)" \
  "echo 'high/b.cpp  # the guard before every request' > $plumbing"

# The libraries below src/app include nothing above them.
run_case "support includes web" fail "src/support/s.h:1: support includes \"web/request.h\"" \
  "mkdir -p ../support; echo '#include \"web/request.h\"' > ../support/s.h"
run_case "support includes app" fail "src/support/s.cpp:2: support includes" \
  "mkdir -p ../support; printf '#include \"support/t.h\"\n#include \"app/low/a.h\"\n' > ../support/s.cpp"
run_case "support includes sql" fail "support includes \"sql/row.h\"" \
  "mkdir -p ../support/deep; echo '#include \"sql/row.h\"' > ../support/deep/s.h"
run_case "sql includes support" pass "" \
  "mkdir -p ../sql; printf '#include \"support/text.h\"\n#include <string>\n' > ../sql/c.cpp"
run_case "sql includes web" fail "src/sql/c.cpp:1: sql includes \"web/form_data.h\"" \
  "mkdir -p ../sql; echo '#include \"web/form_data.h\"' > ../sql/c.cpp"
run_case "jinja includes app" fail "src/jinja/v.h:1: jinja includes \"app/core/urls.h\"" \
  "mkdir -p ../jinja; echo '#include \"app/core/urls.h\"' > ../jinja/v.h"
run_case "jinja includes support and sql" pass "" \
  "mkdir -p ../jinja; printf '#include \"support/text.h\"\n#include \"sql/row.h\"\n' > ../jinja/v.h"

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "Schichtenpruefung in Ordnung."
