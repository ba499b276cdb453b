#!/bin/sh
# Benchmark of our template engine against Jinja2 (prints figures; not a test).
#
# Usage:  bench/jinja/run.sh <build folder> [renders] [page ...]
#   e.g.  ninja -C build-x jinja_render && bench/jinja/run.sh build-x 200
#
# Pages (templates/, default both):
#   report.html  extends base.html, imports _report_macros.html as ui; 500
#                invoices with nested position lists; format, round, default,
#                e, join, length, loop variables, if/elif, ~ (~340 KB out)
#   orders.html  extends layout.html, imports _macros.html; 500 order rows
#                with format, round, e, default, truncate, join, map, sum and
#                three macro calls per row (~240 KB out)
# Each page is compiled once and rendered N times (default 200) with the
# context loaded before timing: Jinja2 in one Python process, our engine in
# three separate processes of `jinja_render --repeat N`. Prints the median
# time of one render for each, the ratio Jinja2 / ours per process (with the
# fastest render: near the median means the core was slowed throughout) and
# the spread between our processes. Set JINJA_RENDER to use another renderer
# binary with the same contract.
set -eu

if [ $# -lt 1 ]; then
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
build=$1
repeat=${2:-200}
shift
[ $# -gt 0 ] && shift
pages=${*:-report.html orders.html}
here=$(cd "$(dirname "$0")" && pwd)
render=${JINJA_RENDER:-$build/tests/jinja_render}
python=/usr/bin/python3
processes=3

if [ ! -x "$render" ]; then
    echo "renderer not found: $render (build it with: ninja -C $build jinja_render)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" "$here/bench_jinja2.py" data > "$work/data.json"

for page in $pages; do
    jinja_ms=$("$python" "$here/bench_jinja2.py" time "$here/templates" "$page" "$work/data.json" "$repeat" "$work/jinja2.html")
    : > "$work/ours.txt"
    for p in $(seq "$processes"); do
        if ! "$render" --repeat "$repeat" "$here/templates" "$page" "$work/data.json" > "$work/ours$p.html" 2> "$work/ours.err"; then
            echo "renderer failed:" >&2
            cat "$work/ours.err" >&2
            exit 1
        fi
        median=$(sed -n 's/^median_ms \([0-9.eE+-]*\).*/\1/p' "$work/ours.err" | tail -n 1)
        if [ -z "$median" ]; then
            echo "renderer printed no median_ms line:" >&2
            cat "$work/ours.err" >&2
            exit 1
        fi
        fastest=$(sed -n 's/^min_ms \([0-9.eE+-]*\).*/\1/p' "$work/ours.err" | tail -n 1)
        echo "$median ${fastest:-0} $work/ours$p.html" >> "$work/ours.txt"
    done
    "$python" - "$page" "$jinja_ms" "$repeat" "$work/jinja2.html" "$work/ours.txt" <<'PY'
import sys
page, jinja_ms, repeat, expected_path, ours_path = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
with open(expected_path, "rb") as fh:
    expected = fh.read()
runs = []
with open(ours_path) as fh:
    for line in fh:
        ms, fastest, path = line.split()
        with open(path, "rb") as out:
            runs.append((float(ms), float(fastest), out.read() == expected))
print("template: %s, %d renders each, output %d bytes, median of one render" % (page, repeat, len(expected)))
print("Jinja2:            %8.3f ms" % jinja_ms)
for i, (ms, fastest, same) in enumerate(runs, 1):
    print("C++ process %d:     %8.3f ms   Jinja2 / C++ = %5.1fx   (fastest render %.3f ms)%s"
          % (i, ms, jinja_ms / ms if ms > 0 else float("inf"), fastest,
             "" if same else "   WARNING: output differs from Jinja2"))
times = [ms for ms, _, _ in runs]
print("C++ spread between processes: %.0f %% (slowest / fastest - 1); lowest ratio %.1fx"
      % ((max(times) / min(times) - 1) * 100, jinja_ms / max(times)))
PY
done
