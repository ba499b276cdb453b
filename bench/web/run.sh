#!/bin/bash
# Requests per second over loopback, with wrk:
#  - /api/status of the shop application (a database connection per request
#    and SELECT 1) against a bare cpp-httplib server answering the same JSON
#    and against Flask opening its own SQLite connection per request;
#  - a static file (the icon) through the shop application's whole request chain, against
#    the same file served by cpp-httplib's own mount point;
#  - a small HTML page through our pipeline against the same page in Flask;
# plus the resident memory of a streamed 1 GiB upload.
# Usage: bench/web/run.sh [build folder]   (default: build-web beside this tree)
# DURATION, THREADS and CONNECTIONS set wrk's -d, -t and -c (5s, 4, 16).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-web}
server=$build/bench/web_bench_server
[ -x "$server" ] || { echo "build web_bench_server first (ninja -C $build web_bench_server)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
duration=${DURATION:-5s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-16}

# Requests per second; answers other than 2xx/3xx are named, since they would
# make the figure meaningless.
rps() { # url
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" |
    awk '/Requests\/sec/ {r = $2} /Non-2xx/ {bad = $NF} END {printf "%s", r; if (bad) printf " (%s non-2xx)", bad}'
}

wait_port() { # port
  i=0
  while ! (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "server on port $1 did not start"; exit 1; }
    sleep 0.1
  done
}

data=$(mktemp -d)
fifo=$(mktemp -u); mkfifo "$fifo"
"$server" 5071 <"$fifo" >/dev/null & ours=$!
"$server" 5073 app "$data" <"$fifo" >/dev/null & shop=$!
"$server" 5074 bare <"$fifo" >/dev/null & bare=$!
exec 4>"$fifo"
/usr/bin/python3 "$here/flask_app.py" 5072 "$data/database.db" >/dev/null 2>&1 & flask=$!
trap 'exec 4>&-; kill $flask 2>/dev/null; wait $ours $shop $bare 2>/dev/null; rm -rf "$fifo" "$data"' EXIT
wait_port 5071; wait_port 5072; wait_port 5073; wait_port 5074

# Resident memory of our server while a 1 GiB multipart upload streams in.
status_kib() { awk -v k="$1:" '$1 == k {print $2}' /proc/$ours/status; }
upload=$(mktemp); truncate -s 1G "$upload"
before=$(status_kib VmRSS)
received=$(curl -s -F "datei=@$upload;filename=modell.3mf" http://127.0.0.1:5071/upload)
peak=$(status_kib VmHWM)
rm -f "$upload"
printf '1 GiB upload (%s): resident %s MiB before, peak %s MiB, growth %s MiB\n' "$received" \
  $((before / 1024)) $((peak / 1024)) $(((peak - before) / 1024))

echo "GET /api/status answers: $(curl -s http://127.0.0.1:5073/api/status)"
shop_status=$(rps http://127.0.0.1:5073/api/status)
bare_status=$(rps http://127.0.0.1:5074/api/status)
flask_status=$(rps http://127.0.0.1:5072/api/status)
share=$(awk -v a="${shop_status%% *}" -v b="${bare_status%% *}" 'BEGIN { printf "%.0f", (b > 0 ? 100 * a / b : 0) }')
printf '%-16s norvelka %10s req/s   bare cpp-httplib %10s req/s (norvelka %s %%)   flask %10s req/s\n' \
  /api/status "$shop_status" "$bare_status" "$share" "$flask_status"
shop_static=$(rps http://127.0.0.1:5073/static/icons/app.ico)
bare_static=$(rps http://127.0.0.1:5074/static/icons/app.ico)
share=$(awk -v a="${shop_static%% *}" -v b="${bare_static%% *}" 'BEGIN { printf "%.0f", (b > 0 ? 100 * a / b : 0) }')
printf '%-16s norvelka %10s req/s   bare cpp-httplib %10s req/s (norvelka %s %%)\n' \
  /static/icons/app.ico "$shop_static" "$bare_static" "$share"

for route in /seite/7; do
  a=$(rps "http://127.0.0.1:5071$route")
  b=$(rps "http://127.0.0.1:5072$route")
  ratio=$(awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  printf '%-16s norvelka %10s req/s   flask %10s req/s   ratio %sx\n' "$route" "$a" "$b" "$ratio"
done
