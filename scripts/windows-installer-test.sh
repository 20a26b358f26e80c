#!/usr/bin/env bash
# Installs the Windows installer silently into a throw-away Wine prefix, checks what it placed (the
# program and its scripts, the Start-menu entry, the link scheme and the uninstall entry under the
# user's own keys), runs the installed program, turns its start at login on, then uninstalls and
# checks that all of it is gone.
# usage: scripts/windows-installer-test.sh SETUP.EXE PREFIX_FOLDER
set -euo pipefail
setup=$(realpath "$1")
prefix=$2
wine=${WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$prefix"
mkdir -p "$prefix"
"$wine" wineboot -i >/dev/null 2>&1

fail() { echo "windows-installer-test: $*" >&2; exit 1; }
query() { "$wine" reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ[[:space:]]*//p' | head -1; }

"$wine" "$setup" /S
wineserver -w
local_appdata=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
appdata=$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
install_dir="$local_appdata\\Programs\\Velotrix"
unix_dir=$("$wine" winepath -u "$install_dir" 2>/dev/null | tr -d '\r')
start_menu=$("$wine" winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs" 2>/dev/null | tr -d '\r')

for f in velotrix.exe uninstall.exe LICENSE.txt tunnel/buyer_launch.py tunnel/seller_agent.py; do
  [ -f "$unix_dir/$f" ] || fail "the installer did not place $f in $install_dir"
done
[ -f "$start_menu/Velotrix.lnk" ] || fail "no Start-menu entry"
command=$(query 'HKCU\Software\Classes\velotrix\shell\open\command')
[ "$command" = "\"$install_dir\\velotrix.exe\" \"%1\"" ] || fail "the link scheme opens '$command'"
"$wine" reg query 'HKCU\Software\Classes\velotrix' /v 'URL Protocol' >/dev/null 2>&1 || fail "the scheme is not marked as a URL protocol"
"$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velotrix' /v DisplayVersion >/dev/null 2>&1 ||
  fail "no uninstall entry"
version=$("$wine" "$unix_dir/velotrix.exe" --version 2>/dev/null | tr -d '\r')
case "$version" in *0.1.*) ;; *) fail "the installed program answered '$version' to --version" ;; esac

# The program's "Start Velotrix at login" switch turned on, as it writes it.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
"$wine" reg add "$run_key" /v Velotrix /t REG_SZ /d "\"$install_dir\\velotrix.exe\" --hidden" /f >/dev/null

# In place (_?=) so the uninstaller runs to its end before the checks.
"$wine" "$unix_dir/uninstall.exe" /S "_?=$install_dir"
wineserver -w
rm -f "$unix_dir/uninstall.exe"
rmdir "$unix_dir" 2>/dev/null || true
[ ! -e "$unix_dir" ] || fail "files are left in $install_dir: $(ls -R "$unix_dir")"
[ ! -e "$start_menu/Velotrix.lnk" ] || fail "the Start-menu entry is left"
"$wine" reg query 'HKCU\Software\Classes\velotrix' >/dev/null 2>&1 && fail "the link scheme is left"
"$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velotrix' >/dev/null 2>&1 && fail "the uninstall entry is left"
"$wine" reg query "$run_key" /v Velotrix >/dev/null 2>&1 && fail "the start at login is left"
echo "windows-installer-test: installed, ran $version, uninstalled cleanly"
