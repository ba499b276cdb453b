#!/bin/bash
# Requests per second of a small JSON route and a small HTML page over
# loopback, for our server and for the same app in Flask, with wrk.
# Usage: bench/web/run.sh [build folder]   (default: build-web beside this tree)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-web}
server=$build/bench/web_bench_server
[ -x "$server" ] || { echo "build web_bench_server first (ninja -C $build web_bench_server)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
duration=${DURATION:-5s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-16}

rps() { # url
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'
}

wait_port() { # port
  i=0
  while ! (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "server on port $1 did not start"; exit 1; }
    sleep 0.1
  done
}

fifo=$(mktemp -u); mkfifo "$fifo"
"$server" 5071 <"$fifo" >/dev/null & ours=$!
exec 4>"$fifo"
/usr/bin/python3 "$here/flask_app.py" 5072 >/dev/null 2>&1 & flask=$!
trap 'exec 4>&-; kill $flask 2>/dev/null; wait $ours 2>/dev/null; rm -f "$fifo"' EXIT
wait_port 5071; wait_port 5072

# Resident memory of our server while a 1 GiB multipart upload streams in.
status_kib() { awk -v k="$1:" '$1 == k {print $2}' /proc/$ours/status; }
upload=$(mktemp); truncate -s 1G "$upload"
before=$(status_kib VmRSS)
received=$(curl -s -F "datei=@$upload;filename=modell.3mf" http://127.0.0.1:5071/upload)
peak=$(status_kib VmHWM)
rm -f "$upload"
printf '1 GiB upload (%s): resident %s MiB before, peak %s MiB, growth %s MiB\n' "$received" \
  $((before / 1024)) $((peak / 1024)) $(((peak - before) / 1024))

for route in /api/status /seite/7; do
  a=$(rps "http://127.0.0.1:5071$route")
  b=$(rps "http://127.0.0.1:5072$route")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  printf '%-12s norvelka %10s req/s   flask %10s req/s   ratio %sx\n' "$route" "$a" "$b" "$ratio"
done
