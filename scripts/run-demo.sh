#!/usr/bin/env bash
# Runs the whole program on this machine: the local marketplace stand-in (build/devmarket), a local
# seller that renders with this machine's Blender (build/velotrix seller), and the program's window
# against them. Builds nothing; `make` first. Stops the background processes when the window closes,
# and all of them, the window too, when the script itself is ended. Its arguments go to the window.
#
# Settings: VELOTRIX_BUILD_DIR (default <repo>/build), DEVMARKET_PORT (default 8787; the program's
# built-in API address uses 8787), DEVMARKET_DATA (default ~/.local/share/velotrix-devmarket).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELOTRIX_BUILD_DIR:-$repo/build}
port=${DEVMARKET_PORT:-8787}
data=${DEVMARKET_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/velotrix-devmarket}
api="http://127.0.0.1:$port"

devmarket=$build/devmarket
velotrix=$build/velotrix
for exe in "$devmarket" "$velotrix"; do
  if [ ! -x "$exe" ]; then
    echo "run-demo: $exe is missing; build first (make)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velotrix-demo.XXXXXX")
pids=()
# Background children of a script ignore Ctrl-C unless they install their own handler, so a child
# that is still there after its Ctrl-C gets SIGTERM, then SIGKILL.
stop_child() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 25); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  # The seller first, while the stand-in can still take its last reports.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_child "${pids[i]}"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The seller keeps its token for the whole run without refreshing it, so tokens live a day here.
"$devmarket" --port "$port" --data "$data" --token-lifetime 86400 >"$tmp/devmarket.out" 2>"$tmp/devmarket.err" &
pids+=($!)
for _ in $(seq 1 600); do
  grep -q '^listening on ' "$tmp/devmarket.out" 2>/dev/null && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "run-demo: the stand-in did not start:" >&2
    cat "$tmp/devmarket.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^listening on ' "$tmp/devmarket.out"; then
  echo "run-demo: the stand-in did not start listening within 60 s" >&2
  exit 1
fi

# Accounts are made with random passwords on the stand-in's first start and kept beside its data.
if [ ! -r "$data/demo-credentials.json" ]; then
  echo "run-demo: $data/demo-credentials.json is missing; remove $data to start the stand-in afresh" >&2
  exit 1
fi
read_credential() {
  python3 - "$data/demo-credentials.json" "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    print(json.load(f)[sys.argv[2]][sys.argv[3]])
PY
}
demo_email=$(read_credential demo email)
demo_password=$(read_credential demo password)
seller_email=$(read_credential seller email)

# The seller signs in with the password grant; the password goes through stdin, not the command line.
seller_token=$(python3 - "$data/demo-credentials.json" <<'PY' | curl -sS --fail -X POST "$api/auth/v1/token?grant_type=password" \
    -H 'content-type: application/json' --data-binary @- | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])'
import json, sys
with open(sys.argv[1]) as f:
    seller = json.load(f)["seller"]
print(json.dumps({"email": seller["email"], "password": seller["password"]}))
PY
)

seller_path=$PATH
if ! nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits >/dev/null 2>&1; then
  mkdir -p "$tmp/bin"
  printf '#!/bin/sh\necho "NVIDIA GeForce RTX 4070, 12282, 552.22"\n' >"$tmp/bin/nvidia-smi"
  chmod +x "$tmp/bin/nvidia-smi"
  seller_path="$tmp/bin:$PATH"
  echo "run-demo: no render-capable GPU here; the local seller reports a stand-in NVIDIA GeForce RTX 4070 and renders on the CPU with Blender"
fi
mkdir -p "$tmp/seller-work"
PATH=$seller_path VELOTRIX_TOKEN=$seller_token "$velotrix" seller --api "$api" --work "$tmp/seller-work" \
  > >(sed -u 's/^/[seller] /') 2>&1 &
pids+=($!)

cat <<INFO

  Velotrix demo: marketplace stand-in at $api (data in $data)
  Local seller signed in as $seller_email, rendering assigned chunks with this machine's Blender
  in its sandbox (bubblewrap: no network, none of your files).

  Sign in to Velotrix with
    e-mail:   $demo_email
    password: $demo_password
  or use "Continue with Google" (the stand-in signs you in as the demo user).
  Hosting is open in this demo (VELOTRIX_HOSTING=1): "Share this GPU" on the System screen lets the
  window render chunks too, as the signed-in user.

INFO

# The window's own seller loop registers the same (possibly stand-in) card as the local seller.
# Arguments of this script go to the window. It runs in the background so that a TERM or Ctrl-C of
# this script is handled at once and ends everything it started, the window among them.
PATH=$seller_path VELOTRIX_HOSTING=1 "$velotrix" "$@" &
window=$!
pids+=("$window")
wait "$window" || status=$?
exit "${status:-0}"
