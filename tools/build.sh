#!/bin/sh
# Configures and builds the trees:
#   build/                 the program as it ships: 32-bit Windows (build/Brightwaveline.exe),
#                          with the Windows tests built for it
#   build/x64/             the same sources for 64-bit Windows, with the Windows tests
#   build/native/          the wire code natively, with sanitizers, unit tests and fuzzers
#   build/service/         the service (bwl-service) and its load generator, optimised
#   build/service-check/   the service's code, with sanitizers: unit tests (the network's in-process on port 0) and fuzzers
# Usage: tools/build.sh [program|all] [extra cmake -D options...]
#   program: the two programs that run (the desktop program and bwl-service)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)

configure() { # dir, then cmake arguments
    dir=$1; shift
    src=$root
    case "$dir" in "$root"/build/service*) src=$root/service ;; esac
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        mkdir -p "$dir"
        cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/configure.log" 2>&1 \
            || { cat "$dir/configure.log"; exit 1; }
    elif [ $# -gt 0 ]; then
        cmake "$dir" "$@" >/dev/null
    fi
}

mkdir -p "$root/build"
configure "$root/build/service" "$@"
if [ "$what" = program ]; then
    cmake --build "$root/build/service" --target bwl-service -j "$jobs" -- --no-print-directory
else
    cmake --build "$root/build/service" -j "$jobs" -- --no-print-directory
fi
configure "$root/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DBWL_TESTS=ON "$@"
cmake --build "$root/build" --target Brightwaveline -j "$jobs" -- --no-print-directory
[ "$what" = program ] && [ -n "$BWL_SKIP_X64" ] && exit 0

configure "$root/build/x64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" "$@"
if [ "$what" = program ]; then
    cmake --build "$root/build/x64" --target Brightwaveline -j "$jobs" -- --no-print-directory
    exit 0
fi
cmake --build "$root/build/x64" -j "$jobs" -- --no-print-directory
cmake --build "$root/build" -j "$jobs" -- --no-print-directory

CC=clang CXX=clang++ configure "$root/build/native" "$@"
cmake --build "$root/build/native" -j "$jobs" -- --no-print-directory

CC=clang CXX=clang++ configure "$root/build/service-check" -DBWL_SERVICE_CHECKS=ON "$@"
cmake --build "$root/build/service-check" -j "$jobs" -- --no-print-directory
