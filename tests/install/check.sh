#!/usr/bin/env bash
# Installs the build folder $1 into an empty prefix and checks the installed
# program: everything lies in its usual place, the menu entry is valid, the
# self-test passes when the program runs from there, and that run writes
# nothing under the prefix.
set -euo pipefail
BUILD="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

for f in bin/norvelka share/norvelka/schema.sql share/norvelka/neuigkeiten.md share/norvelka/templates \
         share/norvelka/static/icons/app.ico share/norvelka/licenses/index.json share/norvelka/THIRD_PARTY_NOTICES.txt \
         share/applications/norvelka.desktop share/icons/hicolor/48x48/apps/norvelka.png \
         share/icons/hicolor/256x256/apps/norvelka.png; do
  if [ ! -e "$PREFIX/$f" ]; then echo "fehlt nach der Installation: $f"; exit 1; fi
done
if [ -e "$PREFIX/bin/app" ]; then echo "app/ liegt neben dem Programm statt unter share/norvelka"; exit 1; fi
desktop-file-validate "$PREFIX/share/applications/norvelka.desktop"
grep -qx 'Exec=norvelka' "$PREFIX/share/applications/norvelka.desktop"

listing() { (cd "$PREFIX" && find . -printf '%p %s %T@\n' | LC_ALL=C sort); }
before="$(listing)"
mkdir -p "$WORK/home"
# Run as a desktop menu would start it: from another folder, by its path.
(cd "$WORK" && env HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" "$PREFIX/bin/norvelka" --selbsttest)
after="$(listing)"
if [ "$before" != "$after" ]; then
  echo "Das installierte Programm hat unter seinem Installationsort geschrieben:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
