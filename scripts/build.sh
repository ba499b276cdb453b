#!/usr/bin/env bash
# Configures (once) and builds the program folder in build/ with Ninja on all cores.
# NORVELKA_DEVELOPMENT=1 builds a development run instead of the delivered program.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NORVELKA_BUILD_DIR:-$ROOT/build}"
DEV="OFF"
if [ "${NORVELKA_DEVELOPMENT:-0}" = "1" ]; then DEV="ON"; fi
TESTS="${NORVELKA_BUILD_TESTS:-ON}"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVELKA_DEVELOPMENT="$DEV" -DNORVELKA_BUILD_TESTS="$TESTS" >/dev/null
else
  cmake "$BUILD" -DNORVELKA_DEVELOPMENT="$DEV" -DNORVELKA_BUILD_TESTS="$TESTS" >/dev/null
fi
cmake --build "$BUILD" -- -j"$(nproc)" "$@"
