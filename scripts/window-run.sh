#!/usr/bin/env bash
# Runs one real-window test as `make test` does: under Xvfb, in a network namespace of its own when
# this user may make one (the shipped pages talk to the stand-in at the program's built-in address,
# 127.0.0.1:8787, so two runs must not share a loopback), and once more if it fails, since the web
# engine has crashed once in many runs. A retried run says so in one line with the last lines of
# the failed attempt, so a flake shows in every log even when the second attempt passes.
#
#   scripts/window-run.sh NAME COMMAND [ARG...]
set -uo pipefail

name=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/velotrix-window-run.XXXXXX")
trap 'rm -f "$log"' EXIT

# In a new network namespace only the loopback exists, and it starts down.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

attempt() {
  isolated xvfb-run -a -s "-screen 0 1400x1000x24" "$@" 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

attempt "$@" && exit 0
first=$?
echo "RETRIED $name: the first run failed (exit $first); its last lines:"
tail -n 25 "$log" | sed 's/^/  | /'
attempt "$@"
