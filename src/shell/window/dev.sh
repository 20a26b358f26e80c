#!/bin/sh
# `make dev`: the Vite development server on 127.0.0.1:1420, and the program showing it.
set -eu
ui="$1"
exe="$2"
cd "$ui"
npx vite --host 127.0.0.1 --port 1420 --strictPort &
server=$!
trap 'kill "$server" 2>/dev/null' EXIT INT TERM
for _ in $(seq 1 150); do
  if curl -fs -o /dev/null http://127.0.0.1:1420/; then break; fi
  sleep 0.2
done
"$exe"
