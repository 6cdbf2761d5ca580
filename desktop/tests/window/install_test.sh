#!/usr/bin/env bash
# `cmake --install` puts the desktop program, its icon and its desktop entry in the usual places.
#   install_test.sh BUILD_DIR ICON_PNG
set -euo pipefail
build=$1 icon=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vellumark-desktop"
cmp "$prefix/share/icons/hicolor/512x512/apps/vellumark.png" "$icon"
entry="$prefix/share/applications/app.vellumark.Vellumark.desktop"
for line in "Name=Vellumark" "Exec=vellumark-desktop" "Icon=vellumark" "Categories=Utility;" \
            "Type=Application"; do
  grep -qxF "$line" "$entry" || { echo "missing in $entry: $line" >&2; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
echo ok
