#!/usr/bin/env bash
# Sources the Windows build compiles itself, from Debian's source packages (with Debian's patches),
# fetched with apt-get source into the Windows build folder: cpp-httplib's single-header form
# (Debian's installed header needs its Linux library) and Brotli's C library (the embedded pages
# are Brotli-compressed; Debian has no MinGW build of it). apt's own lists and configuration are
# left as they are: the source index is read into a private folder.
# usage: scripts/windows-sources.sh WINDOWS_BUILD_FOLDER
set -euo pipefail
out=$(realpath -m "$1")/third_party
[ -f "$out/httplib/httplib.h" ] && [ -f "$out/brotli/c/include/brotli/decode.h" ] && exit 0
work=$out/apt
rm -rf "$work" "$out/httplib" "$out/brotli"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/src"
cat > "$work/parts/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists"
      -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" update -qq
(cd "$work/src" && apt-get "${opts[@]}" source -qq --download-only cpp-httplib brotli)
(cd "$work/src" && dpkg-source -q -x ./cpp-httplib_*.dsc httplib-tree >/dev/null)
(cd "$work/src" && dpkg-source -q -x ./brotli_*.dsc brotli-tree >/dev/null)
mkdir -p "$out/httplib" "$out/brotli"
cp "$work/src/httplib-tree/httplib.h" "$out/httplib/httplib.h"
cp -r "$work/src/brotli-tree/c" "$out/brotli/c"
cp "$work/src/brotli-tree/LICENSE" "$out/brotli/LICENSE"
rm -rf "$work"
