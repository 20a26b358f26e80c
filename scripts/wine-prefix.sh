#!/usr/bin/env bash
# Makes a throw-away Wine prefix (64-bit) for the Windows tests, with the registry values the
# system-information tests read: a Windows 10 product name on build 22631, which the program must
# report as Windows 11.
# usage: scripts/wine-prefix.sh PREFIX_FOLDER
set -euo pipefail
prefix=$1
wine=${WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$prefix"
mkdir -p "$prefix"
"$wine" wineboot -i >/dev/null 2>&1
key='HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
"$wine" reg add "$key" /v ProductName /t REG_SZ /d "Windows 10 Pro" /f >/dev/null
"$wine" reg add "$key" /v CurrentBuildNumber /t REG_SZ /d 22631 /f >/dev/null
"$wine" reg add "$key" /v CurrentBuild /t REG_SZ /d 22631 /f >/dev/null
wineserver -w
