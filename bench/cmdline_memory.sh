#!/usr/bin/env bash
# Resident memory of the process and connection collectors beside a thousand daemons of user nobody with
# 1 MB command lines, and once they are gone (bench/cmdline_memory_bench.cc). Needs root. Arguments: the
# number of daemons (default 1000) and their command-line bytes (default 1048576). OZMO_BENCH_BUILD
# (default build-bench) is the build directory. The benchmark ends every daemon it starts itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZMO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOZMO_TESTS=OFF -DOZMO_BENCH=ON >"$build.configure.log"
cmake --build "$build" --target ozmo_bench_cmdline_memory >"$build.build.log" || { tail -n 30 "$build.build.log"; exit 1; }
"$build/bench/ozmo_bench_cmdline_memory" "${1:-1000}" "${2:-1048576}"
