#!/usr/bin/env bash
# Fails on a C++ file that differs from .clang-format or a UI file that differs from the UI's
# formatter settings. `--fix` (what `make format` runs) rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' '*.h' 2>/dev/null || find src matching devmarket tunnel fuzz -name '*.[ch]pp')
status=0
if [ $fix -eq 1 ]; then
  clang-format -i "${cxx[@]}"
else
  bad=()
  for f in "${cxx[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "check-format: these C++ files need \`make format\`:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    status=1
  fi
fi

if [ -x ui/node_modules/.bin/prettier ]; then
  if [ $fix -eq 1 ]; then
    (cd ui && node_modules/.bin/prettier --log-level warn --write src e2e)
  elif ! (cd ui && node_modules/.bin/prettier --log-level warn --check src e2e); then
    echo "check-format: the UI files above need \`make format\`" >&2
    status=1
  fi
fi
exit $status
