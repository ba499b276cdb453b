#!/usr/bin/env bash
# Installs what is missing, builds the program with all tests and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NORVELKA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install-deps.sh"
NORVELKA_DEVELOPMENT=0 bash "$ROOT/scripts/build.sh"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 900
