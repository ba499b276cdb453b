#!/usr/bin/env bash
# Installs what is missing, builds the delivered program and starts it
# (server on 127.0.0.1:5000, data in the default data folder).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
NORVELKA_DEVELOPMENT=0 bash "$ROOT/scripts/build.sh" norvelka app_files
exec "${NORVELKA_BUILD_DIR:-$ROOT/build}/norvelka" "$@"
