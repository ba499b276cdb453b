#!/usr/bin/env bash
# Installs what is missing, builds the delivered program and starts it
# (server on 127.0.0.1:5000, data in the default data folder).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
# A new build folder here is a user's build: a warning a newer compiler adds
# does not stop it. A developer's existing folder keeps its setting.
if [ ! -f "${NORVELKA_BUILD_DIR:-$ROOT/build}/build.ninja" ]; then
  export NORVELKA_WARNINGS_AS_ERRORS="${NORVELKA_WARNINGS_AS_ERRORS:-0}"
fi
NORVELKA_DEVELOPMENT=0 bash "$ROOT/scripts/build.sh" norvelka app_files
exec "${NORVELKA_BUILD_DIR:-$ROOT/build}/norvelka" "$@"
