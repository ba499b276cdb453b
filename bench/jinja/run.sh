#!/bin/sh
# Benchmark of our template engine against Jinja2 (prints figures; not a test).
#
# Usage:  bench/jinja/run.sh <build folder> [renders] [page ...]
#   e.g.  ninja -C build-x jinja_render && bench/jinja/run.sh build-x 200
#
# Pages (templates/, default all three):
#   report.html     extends base.html, imports _report_macros.html as ui; 500
#                   invoices with nested position lists; format, round,
#                   default, e, join, length, loop variables, if/elif, ~
#   orders.html     extends layout.html, imports _macros.html; 500 order rows
#                   with format, round, e, default, truncate, join, map, sum
#                   and three macro calls per row
#   customers.html  extends page.html (six blocks, super()), imports
#                   _customer_macros.html as k; 500 customer records of 19
#                   keys sorted by name: loop.changed/cycle/index/length,
#                   striptags, wordcount, lower, upper, trim, replace,
#                   truncate, split(), str.format, slices, comparisons of
#                   numbers and strings, selectattr, sort, unique, set in loops
# Each page is compiled once and rendered N times (default 200) with the
# context loaded before timing, in three separate processes for each engine
# (Jinja2, then our `jinja_render --repeat N`). Prints per process the median
# of one render in wall-clock and in CPU time, the ratio Jinja2 / ours for each
# pair of processes in both (with our fastest render: near the median means
# the core was slowed throughout), the spread between our processes and
# whether every ratio reaches 20x with a spread under 20 %, judged by CPU
# time: on a busy machine the wall clock also counts the waits for a core.
# Exits 1 when any output differs from Jinja2's. Set JINJA_RENDER to use
# another renderer binary with the same contract. An optimized GCC build
# compiles the engine with profile feedback from rendering these three pages
# (src/jinja/CMakeLists.txt); configure with -DNORVELKA_TEMPLATE_PROFILE=OFF
# to time it without.
#
# Process i of Jinja2 runs right before process i of ours, and all of them
# on one CPU (JINJA_BENCH_CPU, default the CPU the script starts on; "any"
# leaves the choice to the system): on a shared virtual machine the CPUs
# differ by up to 1.7x from one another and over time, so engines timed on
# different CPUs or minutes apart compare the machine, not the engines.
set -eu

if [ $# -lt 1 ]; then
    sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
build=$1
repeat=${2:-200}
shift
[ $# -gt 0 ] && shift
pages=${*:-report.html orders.html customers.html}
here=$(cd "$(dirname "$0")" && pwd)
render=${JINJA_RENDER:-$build/tests/jinja_render}
python=/usr/bin/python3
processes=3

if [ ! -x "$render" ]; then
    echo "renderer not found: $render (build it with: ninja -C $build jinja_render)" >&2
    exit 1
fi

cpu=${JINJA_BENCH_CPU:-$(awk '{print $39}' /proc/self/stat)}
pin=""
if [ "$cpu" != "any" ] && command -v taskset > /dev/null; then
    pin="taskset -c $cpu"
    echo "all processes on CPU $cpu"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" "$here/bench_jinja2.py" data > "$work/data.json"

status=0
for page in $pages; do
    : > "$work/jinja2.txt"
    : > "$work/ours.txt"
    for p in $(seq "$processes"); do
        ms=$($pin "$python" "$here/bench_jinja2.py" time "$here/templates" "$page" "$work/data.json" "$repeat" "$work/jinja2_$p.html")
        echo "$ms $work/jinja2_$p.html" >> "$work/jinja2.txt"  # wall and CPU milliseconds
        if ! $pin "$render" --repeat "$repeat" "$here/templates" "$page" "$work/data.json" > "$work/ours$p.html" 2> "$work/ours.err"; then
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
        cpu_ms=$(sed -n 's/^cpu_median_ms \([0-9.eE+-]*\).*/\1/p' "$work/ours.err" | tail -n 1)
        echo "$median ${fastest:-0} ${cpu_ms:-$median} $work/ours$p.html" >> "$work/ours.txt"
    done
    "$python" - "$page" "$repeat" "$work/jinja2.txt" "$work/ours.txt" <<'PY' || status=1
import sys
page, repeat, jinja_path, ours_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
jinja = []
with open(jinja_path) as fh:
    for line in fh:
        ms, cpu, path = line.split()
        with open(path, "rb") as out:
            jinja.append((float(ms), float(cpu), out.read()))
expected = jinja[0][2]
ours = []
with open(ours_path) as fh:
    for line in fh:
        ms, fastest, cpu, path = line.split()
        with open(path, "rb") as out:
            ours.append((float(ms), float(fastest), float(cpu), out.read()))


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def spread(values):
    return (max(values) / min(values) - 1) * 100 if min(values) > 0 else float("inf")


print("template: %s, %d renders each, output %d bytes, median of one render (wall clock / CPU time)"
      % (page, repeat, len(expected)))
wall_ratios, cpu_ratios = [], []
for i, ((jms, jcpu, _), (ms, fastest, cpu, _)) in enumerate(zip(jinja, ours), 1):
    wall_ratios.append(ratio(jms, ms))
    cpu_ratios.append(ratio(jcpu, cpu))
    print("process %d:  Jinja2 %8.3f / %8.3f ms   C++ %7.3f / %7.3f ms   Jinja2 / C++ = %5.1fx / %5.1fx"
          "   (fastest C++ render %.3f ms)" % (i, jms, jcpu, ms, cpu, wall_ratios[-1], cpu_ratios[-1], fastest))
cpu_spread = spread([cpu for _, _, cpu, _ in ours])
print("spread between processes: C++ %.0f %% / %.0f %%, Jinja2 %.0f %% / %.0f %% (slowest / fastest - 1); "
      "lowest ratio %.1fx / %.1fx"
      % (spread([ms for ms, _, _, _ in ours]), cpu_spread, spread([ms for ms, _, _ in jinja]),
         spread([cpu for _, cpu, _ in jinja]), min(wall_ratios), min(cpu_ratios)))
print("20x in every process, spread under 20 %% (CPU time): %s"
      % ("yes" if min(cpu_ratios) >= 20 and cpu_spread < 20 else "NO"))
failed = False
for i, (_, _, text) in enumerate(jinja, 1):
    if text != expected:
        print("ERROR: Jinja2 process %d rendered different output than process 1" % i)
        failed = True
for i, (_, _, _, text) in enumerate(ours, 1):
    if text != expected:
        at = next((k for k in range(min(len(text), len(expected))) if text[k] != expected[k]),
                  min(len(text), len(expected)))
        print("ERROR: C++ process %d output differs from Jinja2 at byte %d:\n  Jinja2: %r\n  C++:    %r"
              % (i, at, expected[max(0, at - 60):at + 60], text[max(0, at - 60):at + 60]))
        failed = True
sys.exit(1 if failed else 0)
PY
done
exit "$status"
