#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: when everything is present it changes nothing and asks no mirror.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config git ccache dpkg-dev file
  # libraries
  libsqlite3-dev sqlite3 libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  libcurl4-openssl-dev libzip-dev libpugixml-dev libgumbo-dev libmosquitto-dev
  libqrencode-dev libpng-dev libicu-dev libvips-dev libpcre2-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xdg-utils libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libx11-dev
  python3 python3-jinja2 python3-flask wrk curl
  chromium xvfb xauth poppler-utils mosquitto openssl tzdata zbar-tools python3-aiosmtpd dovecot-imapd
  desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installiere fehlende Pakete: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
