#!/bin/bash
# Resident memory of the program while it takes CSV uploads: the customer
# import preview and the filament import, each with a 170 MB file (refused at
# the size limit) and with files of a real shop's size (accepted).
# Prints per upload: file size, answer, time, peak growth of resident memory
# over the state before the upload, what stays held afterwards, and the peak
# growth as a multiple of the file size.
# Targets: growth below 64 MiB for a refused file, below 10x the file size for
# an accepted one.
#
# Usage: bench/imports/run.sh [build folder]   (default: build beside this tree)
#        BIG_MB=170 to change the size of the large file.
# It runs the norvelka_test_server found in the build folder as it is: build it
# from the tree to be measured first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
server=$build/norvelka_test_server
[ -x "$server" ] || { echo "build norvelka_test_server first (ninja -C $build norvelka_test_server)"; exit 1; }
command -v curl >/dev/null || { echo "curl is missing"; exit 1; }
big_mb=${BIG_MB:-170}

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- files ----
# Customers as a shop system exports them: some twenty columns.
customers() { # rows
  awk -v n="$1" 'BEGIN {
    print "Kundennummer;Anrede;Vorname;Nachname;Firma;Straße;Hausnummer;Adresszusatz;PLZ;Ort;Land;E-Mail;" \
          "Telefon;Mobil;Geburtsdatum;Newsletter;Kundengruppe;Erstellt am;Letzte Bestellung;Bestellungen;Umsatz"
    for (i = 1; i <= n; i++)
      printf "%d;%s;Vorname%d;Nachname%d;%s;Hauptstraße;%d;%s;%05d;Berlin;Deutschland;kunde%d@example.de;" \
             "030 %d;0171 %d;%02d.%02d.19%02d;%s;Endkunde;2024-%02d-%02d 10:%02d:00;2025-%02d-%02d;%d;%d,%02d\n",
        10000 + i, (i % 2 ? "Herr" : "Frau"), i, i, (i % 7 ? "" : "Firma " i " GmbH"), i % 300,
        (i % 5 ? "" : "Hinterhaus"), 10000 + i % 90000, i, 4000000 + i, 5000000 + i, 1 + i % 28, 1 + i % 12,
        40 + i % 60, (i % 3 ? "ja" : "nein"), 1 + i % 12, 1 + i % 28, i % 60, 1 + i % 12, 1 + i % 28, i % 40,
        i % 5000, i % 100
  }'
}
filaments() { # rows
  awk -v n="$1" 'BEGIN {
    print "Hersteller;Material;Farbe;Farbcode;Preis pro kg"
    for (i = 1; i <= n; i++) printf "Hersteller %d;PLA;Farbe %d;#%06X;%d,99\n", i % 40, i, (i * 7919) % 16777216, 15 + i % 30
  }'
}
big_bytes=$((big_mb * 1024 * 1024))
customers $((big_bytes / 150)) | head -c "$big_bytes" >"$work/kunden-gross.csv"
customers 800 >"$work/kunden-800.csv"
customers 5000 >"$work/kunden-5000.csv"
customers 6000 >"$work/kunden-6000.csv"
# The largest accepted kind: 5000 customers with a long note each, just under the limit.
customers 5000 | awk 'BEGIN { note = sprintf("%3800s", ""); gsub(/ /, "x", note) }
  NR == 1 { print $0 ";Notiz"; next } { print $0 ";" note }' >"$work/kunden-5000-breit.csv"
filaments $((big_bytes / 40)) | head -c "$big_bytes" >"$work/filamente-gross.csv"
filaments 300 >"$work/filamente-300.csv"

# ---- server ----
mkdir -p "$work/daten"
KESTRUN_DATA_DIR=$work/daten "$server" 0 >"$work/server.out" 2>"$work/server.err" &
pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^PORT / {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "server did not start"; cat "$work/server.err"; exit 1; }
base=http://127.0.0.1:$port

status_kib() { awk -v k="$1:" '$1 == k {print $2}' /proc/$pid/status; }

# The message flashed by the last answer, from the page it leads to.
flashed() { # cookie jar, page
  curl -s -b "$1" -c "$1" "$base$2" | grep -o 'class="flash flash-[^"]*"[^>]*>[^<]*' | sed 's/.*>//' | head -1
}

upload() { # label, route, file, page showing the flash
  local label=$1 route=$2 file=$3 page=$4 jar=$work/cookies
  # Warm up the route with a tiny file, so the first-use costs (templates,
  # database pages) do not count as growth.
  printf 'Name;Material\nA;PLA\n' >"$work/klein.csv"
  curl -s -o /dev/null -b "$jar" -c "$jar" -H "Origin: $base" -F "file=@$work/klein.csv;filename=klein.csv" "$base$route"
  flashed "$jar" "$page" >/dev/null  # takes the warm-up's message
  echo 5 >/proc/$pid/clear_refs  # the peak starts again from the current size
  local before answer peak after size
  before=$(status_kib VmRSS)
  answer=$(curl -s -o "$work/answer.html" -w '%{http_code} %{time_total}s' -b "$jar" -c "$jar" -H "Origin: $base" \
    -F "file=@$file;filename=$(basename "$file")" "$base$route")
  peak=$(status_kib VmHWM)
  after=$(status_kib VmRSS)
  size=$(stat -c %s "$file")
  local message=""
  case $answer in
    302*) message=$(flashed "$jar" "$page") ;;
    200*) message="Vorschau $(stat -c %s "$work/answer.html") Bytes" ;;
  esac
  printf '%-30s %8.1f MiB  %-12s growth %7.1f MiB  held %7.1f MiB  %6.1fx file  %s\n' "$label" \
    "$(awk -v s="$size" 'BEGIN {print s / 1048576}')" "$answer" \
    "$(awk -v k=$((peak - before)) 'BEGIN {print k / 1024}')" \
    "$(awk -v k=$((after - before)) 'BEGIN {print k / 1024}')" \
    "$(awk -v k=$((peak - before)) -v s="$size" 'BEGIN {print k * 1024 / s}')" "$message"
}

echo "resident memory before the first upload: $(($(status_kib VmRSS) / 1024)) MiB"
upload "Kundenimport ${big_mb} MB" /kunden/import/vorschau "$work/kunden-gross.csv" /kunden/import
upload "Kundenimport 800 Kunden" /kunden/import/vorschau "$work/kunden-800.csv" /kunden/import
upload "Kundenimport 5000 Kunden" /kunden/import/vorschau "$work/kunden-5000.csv" /kunden/import
upload "Kundenimport 5000 breit" /kunden/import/vorschau "$work/kunden-5000-breit.csv" /kunden/import
upload "Kundenimport 6000 Kunden" /kunden/import/vorschau "$work/kunden-6000.csv" /kunden/import
upload "Filamentimport ${big_mb} MB" /filamente/import "$work/filamente-gross.csv" /filamente/
upload "Filamentimport 300 Filamente" /filamente/import "$work/filamente-300.csv" /filamente/
