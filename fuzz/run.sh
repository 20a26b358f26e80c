#!/bin/sh
# Builds the fuzz targets in a clang tree of its own (build-fuzz) and feeds each a fixed number of
# inputs: command_fuzz starting from the seeds in fuzz/corpus, utf8_fuzz from nothing, the
# marketplace-answer targets and the stand-in's body target from the seeds in fuzz/answers.
# Usage: fuzz/run.sh [runs]
#
# Debian 12's default clang (14) cannot compile libstdc++ 12's std::expected (it lacks
# conditionally trivial special members), so this uses Debian's clang 16, which has them but
# still reports the older concepts level: __cpp_concepts is raised so <expected> is visible.
# The archiver is binutils' like the other builds: left to itself CMake picks whatever llvm-ar a
# machine happens to have, which clang 16's packages do not bring.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${VELOTRIX_FUZZ_BUILD:-$root/build-fuzz}"
runs="${1:-20000}"
packages="clang-16 libclang-rt-16-dev"

if ! command -v clang++-16 >/dev/null 2>&1 ||
    [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz/run.sh: missing packages; run: sudo apt-get install -y --no-install-recommends $packages" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
fi

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELOTRIX_WINDOW=OFF -DVELOTRIX_FUZZ=ON -DVELOTRIX_SANITIZE=ON \
    -DCMAKE_AR=/usr/bin/ar -DCMAKE_RANLIB=/usr/bin/ranlib \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
cmake --build "$build" --target command_fuzz utf8_fuzz job_record_fuzz seller_list_fuzz assignment_fuzz \
    devmarket_body_fuzz -j2

# New inputs go to the work corpus in the build tree; the checked-in seeds stay as they are.
mkdir -p "$build/corpus" "$build/utf8-corpus"
"$build/fuzz/utf8_fuzz" -runs="$runs" -timeout=10 -max_len=1024 -print_final_stats=1 "$build/utf8-corpus"
# Marketplace answers and the stand-in's request bodies, from the seeds in fuzz/answers.
for target in job_record seller_list assignment devmarket_body; do
    mkdir -p "$build/$target-corpus"
    "$build/fuzz/${target}_fuzz" -runs="$runs" -timeout=10 -max_len=4096 -print_final_stats=1 \
        -dict="$root/fuzz/answers.dict" "$build/$target-corpus" "$root/fuzz/answers"
done
exec "$build/fuzz/command_fuzz" -runs="$runs" -timeout=10 -max_len=4096 -print_final_stats=1 \
    -dict="$root/fuzz/commands.dict" "$build/corpus" "$root/fuzz/corpus"
