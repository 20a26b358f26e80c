#!/usr/bin/env bash
# Installs what building, running and testing Velotrix need on Debian 12: apt packages (as root;
# otherwise prints the exact command and fails) and the UI's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates curl python3
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libfmt-dev
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  libcpp-httplib-dev libssl-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  blender minisign openssh-server openssh-client socat chromium
  python3-jupyter-client python3-websocket
  nodejs npm
)
while read -r extra; do
  extra="${extra%%#*}"; extra="${extra// /}"
  [ -n "$extra" ] && packages+=("$extra")
done < scripts/apt-packages.txt

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from elsewhere than Debian: a working node and npm are enough.
    if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "setup: missing Debian packages; run:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

# sshd refuses to start without its privilege-separation folder.
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi

if [ -f ui/package.json ]; then
  stamp=ui/node_modules/.velotrix-lock
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    echo "setup: installing UI packages"
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
  fi
fi
