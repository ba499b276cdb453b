#!/bin/sh
# Benchmark of our template engine against Jinja2 (prints figures; not a test).
#
# Usage:  bench/jinja/run.sh <build folder> [renders]
#   e.g.  ninja -C build-x jinja_render && bench/jinja/run.sh build-x 200
#
# Renders templates/orders.html (extends layout.html, imports _macros.html,
# 500 order rows with format, round, e, default, truncate, join, map, sum and
# three macro calls per row) with the same data, N times each (default 200):
# Jinja2 in-process with one compiled template, our engine through
# `jinja_render --repeat N`. Prints the time per render of both and the ratio.
# Set JINJA_RENDER to use another renderer binary with the same contract.
set -eu

if [ $# -lt 1 ]; then
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
build=$1
repeat=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
render=${JINJA_RENDER:-$build/tests/jinja_render}
python=/usr/bin/python3

if [ ! -x "$render" ]; then
    echo "renderer not found: $render (build it with: ninja -C $build jinja_render)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" "$here/bench_jinja2.py" data > "$work/data.json"

jinja_ms=$("$python" "$here/bench_jinja2.py" time "$here/templates" orders.html "$work/data.json" "$repeat" "$work/jinja2.html")

if ! "$render" --repeat "$repeat" "$here/templates" orders.html "$work/data.json" > "$work/ours.html" 2> "$work/ours.err"; then
    echo "renderer failed:" >&2
    cat "$work/ours.err" >&2
    exit 1
fi
total_ms=$(sed -n 's/^time_ms \([0-9.eE+-]*\).*/\1/p' "$work/ours.err" | tail -n 1)
if [ -z "$total_ms" ]; then
    echo "renderer printed no time_ms line:" >&2
    cat "$work/ours.err" >&2
    exit 1
fi

"$python" - "$jinja_ms" "$total_ms" "$repeat" "$work/jinja2.html" "$work/ours.html" <<'PY'
import sys
jinja_ms, total_ms, repeat = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
ours_ms = total_ms / repeat
with open(sys.argv[4], "rb") as a, open(sys.argv[5], "rb") as b:
    expected, got = a.read(), b.read()
print("template: orders.html (500 rows), %d renders each, output %d bytes" % (repeat, len(expected)))
if expected != got:
    print("WARNING: outputs differ (Jinja2 %d bytes, ours %d bytes)" % (len(expected), len(got)))
print("Jinja2: %.3f ms per render" % jinja_ms)
print("C++:    %.3f ms per render" % ours_ms)
print("Jinja2 / C++ = %.1fx" % (jinja_ms / ours_ms if ours_ms > 0 else float("inf")))
PY
