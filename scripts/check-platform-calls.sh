#!/usr/bin/env bash
# Keeps src/platform/ the only code that talks to the operating system: no program source outside
# it includes an operating-system header or asks which system it is built for. Tests, benchmarks,
# test helpers, the fuzz targets and the Linux-only marketplace stand-in may.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='#include <(unistd|fcntl|pwd|grp|dlfcn|poll|spawn|signal|termios|io|direct|process|sddl)\.h>|#include <(sys|arpa|netinet|net|linux)/|#include <(windows|winsock2|ws2tcpip|shlobj|winhttp|shellapi)\.h>|defined\(_WIN32\)|ifdef _WIN32|ifndef _WIN32|__linux__|/proc/self/|::(execv|execvp|chmod|flock|fork)\('

found=$(grep -rlE "$pattern" src matching --include='*.cpp' --include='*.hpp' --include='*.h' |
  grep -vE '^src/platform/|_test\.(cpp|hpp)$|_bench\.cpp$|/test_support\.(cpp|hpp)$|/test_machine_main\.cpp$|/crash_report_child\.cpp$' |
  sort || true)

status=0
for file in $found; do
  echo "operating-system call outside src/platform: $file" >&2
  grep -nE "$pattern" "$file" >&2
  status=1
done
exit $status
