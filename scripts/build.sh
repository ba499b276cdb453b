#!/usr/bin/env bash
# Configures (once) and builds the program folder in build/ with Ninja on all cores.
# NORVELKA_DEVELOPMENT=1 builds a development run instead of the delivered program.
# NORVELKA_BUILD_TYPE chooses the build type of a new build folder (RelWithDebInfo,
# with profile feedback for the template engine, unless told otherwise).
# Warnings in the program's own code stop a new build folder's builds;
# NORVELKA_WARNINGS_AS_ERRORS=0 lets them pass (a user's build), and either value
# given changes an existing folder. CC/CXX choose the compiler of a new build folder;
# NORVELKA_CMAKE_ARGS adds settings (e.g. -DNORVELKA_SANITIZERS=address,undefined).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NORVELKA_BUILD_DIR:-$ROOT/build}"
DEV="OFF"
if [ "${NORVELKA_DEVELOPMENT:-0}" = "1" ]; then DEV="ON"; fi
TESTS="${NORVELKA_BUILD_TESTS:-ON}"
WERROR="ON"
if [ "${NORVELKA_WARNINGS_AS_ERRORS:-1}" = "0" ]; then WERROR="OFF"; fi
# shellcheck disable=SC2206
EXTRA=(${NORVELKA_CMAKE_ARGS:-})
SETTINGS=(-DNORVELKA_DEVELOPMENT="$DEV" -DNORVELKA_BUILD_TESTS="$TESTS" "${EXTRA[@]}")
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${NORVELKA_BUILD_TYPE:-RelWithDebInfo}" \
    -DNORVELKA_WARNINGS_AS_ERRORS="$WERROR" "${SETTINGS[@]}" >/dev/null
else
  if [ -n "${NORVELKA_BUILD_TYPE:-}" ]; then SETTINGS+=(-DCMAKE_BUILD_TYPE="$NORVELKA_BUILD_TYPE"); fi
  if [ -n "${NORVELKA_WARNINGS_AS_ERRORS:-}" ]; then SETTINGS+=(-DNORVELKA_WARNINGS_AS_ERRORS="$WERROR"); fi
  cmake "$BUILD" "${SETTINGS[@]}" >/dev/null
fi
cmake --build "$BUILD" -- -j"$(nproc)" "$@"
