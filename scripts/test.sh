#!/usr/bin/env bash
# Builds and runs the whole suite twice, a normal build and an AddressSanitizer+UBSan build, and fails if
# either fails. Build trees: build/ and build-asan/.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
status=0

configure_and_build() {  # dir, cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
}

echo "== normal build"
if configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  (cd build && ctest --output-on-failure -j "$jobs") || status=1
else
  status=1
fi

echo "== sanitizer build (ASan+UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DOZMO_SANITIZE=ON -DOZMO_BENCH=OFF; then
  (cd build-asan && ctest --output-on-failure -j "$jobs") || status=1
else
  status=1
fi

exit $status
