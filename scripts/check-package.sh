#!/usr/bin/env bash
# Makes the .deb from a finished build and checks it as Debian's own checkers do: lintian (no
# error, warning or info tag; the program's spelling is checked with its compressed pages left
# out), desktop-file-validate on the menu entry, appstreamcli on the metainfo (no error or
# warning), and that the manual page and --help say the same. Then installs into a scratch prefix
# and uninstalls again: the scheme reaches the prefix's desktop database, nothing is written to
# the user's home, and uninstall leaves none of the program's files.
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
version=$(sed -n 's/^project(velotrix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="$build/velotrix_${version}_$(dpkg --print-architecture).deb"

rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null)
test -f "$deb" || { echo "check-package: $deb was not made" >&2; exit 1; }

failed=0
# Lintian's spelling check of the program reads every printable run in it, the compressed pages
# too, where a "word" of its list of misspellings turns up by chance with some UI builds. That one
# tag is left to scripts/spelling-in-binary.py, which checks the same way with the pages left out.
if ! lintian --display-info --fail-on error,warning,info --suppress-tags spelling-error-in-binary "$deb"; then
  echo "check-package: lintian reports the above" >&2
  failed=1
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
if ! python3 scripts/spelling-in-binary.py "$tree/usr/bin/velotrix"; then
  echo "check-package: the program's own strings have the misspellings above" >&2
  failed=1
fi

desktop="$tree/usr/share/applications/app.velotrix.desktop.desktop"
if [ -n "$(desktop-file-validate "$desktop" 2>&1)" ] || ! desktop-file-validate "$desktop"; then
  desktop-file-validate "$desktop" || true
  echo "check-package: desktop-file-validate reports the above" >&2
  failed=1
fi

metainfo="$tree/usr/share/metainfo/app.velotrix.desktop.metainfo.xml"
if ! out=$(appstreamcli validate --no-net --strict "$metainfo" 2>&1); then
  echo "$out"
  echo "check-package: appstreamcli reports the above" >&2
  failed=1
fi

# One licence everywhere: LICENSE (MIT), the package's copyright file, the metainfo and the installer.
copyright=$(gzip -dcf "$tree/usr/share/doc/velotrix/copyright" 2>/dev/null || cat "$tree/usr/share/doc/velotrix/copyright")
if ! head -1 LICENSE | grep -qx 'MIT License' ||
  ! printf '%s\n' "$copyright" | grep -A2 -x 'Files: \*' | grep -qx 'License: Expat' ||
  ! grep -q '<project_license>MIT</project_license>' "$metainfo" ||
  ! grep -q 'MIT licence' packaging/windows/velotrix.nsi; then
  echo "check-package: LICENSE, the copyright file, the metainfo and the installer do not all say MIT" >&2
  failed=1
fi

if ! "$build/velotrix" --help | python3 scripts/manpage-matches-help.py <(gzip -dc "$tree/usr/share/man/man1/velotrix.1.gz") -; then
  failed=1
fi

# A scratch prefix and home of their own; the build's manifest is the scratch install's meanwhile.
scratch="$tree/scratch"
mkdir -p "$scratch/home"
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp "$manifest" "$tree/manifest.kept"
scratch_env=(env -u DESTDIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$scratch/home")
"${scratch_env[@]}" cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
if ! grep -qx 'x-scheme-handler/velotrix=app.velotrix.desktop.desktop;' "$scratch/prefix/share/applications/mimeinfo.cache"; then
  echo "check-package: make install did not register velotrix:// in the prefix's desktop database" >&2
  failed=1
fi
if [ -n "$(find "$scratch/home" -mindepth 1 -print -quit)" ]; then
  echo "check-package: make install wrote into the user's home:" >&2
  find "$scratch/home" -mindepth 1 >&2
  failed=1
fi
"${scratch_env[@]}" cmake -DMANIFEST="$manifest" -P cmake/uninstall.cmake >/dev/null
left=$(find "$scratch/prefix" -type f ! -name mimeinfo.cache; grep -l velotrix "$scratch/prefix/share/applications/mimeinfo.cache" || true)
if [ -n "$left" ]; then
  echo "check-package: make uninstall left: $left" >&2
  failed=1
fi
if [ -f "$tree/manifest.kept" ]; then cp "$tree/manifest.kept" "$manifest"; else rm -f "$manifest"; fi

[ "$failed" -eq 0 ] && echo "check-package: $deb passes lintian, desktop-file-validate and appstreamcli; install and uninstall keep to the prefix"
exit "$failed"
