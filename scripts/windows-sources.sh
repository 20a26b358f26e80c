#!/usr/bin/env bash
# Debian's cpp-httplib headers need its Linux library; the Windows tests use the single-header form
# from the same Debian source package (with Debian's patches), fetched with apt-get source into the
# Windows build folder. apt's own lists and configuration are left as they are: the source index
# is read into a private folder.
# usage: scripts/windows-sources.sh WINDOWS_BUILD_FOLDER
set -euo pipefail
out=$(realpath -m "$1")/third_party
[ -f "$out/httplib/httplib.h" ] && exit 0
work=$out/apt
rm -rf "$work" "$out/httplib"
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
(cd "$work/src" && apt-get "${opts[@]}" source -qq --download-only cpp-httplib)
(cd "$work/src" && dpkg-source -q -x ./cpp-httplib_*.dsc tree >/dev/null)
mkdir -p "$out/httplib"
cp "$work/src/tree/httplib.h" "$out/httplib/httplib.h"
rm -rf "$work"
