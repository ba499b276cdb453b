#!/usr/bin/env bash
# Installs what is missing, builds the program with all tests and runs every test.
# NORVELKA_SANITIZER_RUN=1 then builds once more with the address and
# undefined-behaviour sanitizers in build-asan/ and runs the tests there too,
# leaving out the browser tests (e2e), which a sanitized server makes too slow.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NORVELKA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install-deps.sh"
NORVELKA_DEVELOPMENT=0 NORVELKA_WARNINGS_AS_ERRORS=1 bash "$ROOT/scripts/build.sh"
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 900)

if [ "${NORVELKA_SANITIZER_RUN:-0}" = "1" ]; then
  SANITIZED="${NORVELKA_SANITIZER_BUILD_DIR:-$ROOT/build-asan}"
  NORVELKA_BUILD_DIR="$SANITIZED" NORVELKA_BUILD_TYPE=Debug NORVELKA_DEVELOPMENT=0 NORVELKA_WARNINGS_AS_ERRORS=1 \
    NORVELKA_CMAKE_ARGS="-DNORVELKA_SANITIZERS=address,undefined" bash "$ROOT/scripts/build.sh"
  cd "$SANITIZED"
  # A finding ends the test that ran into it, with the stack of where it happened.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE e2e
fi
