#!/usr/bin/env bash
# Builds and runs the whole suite twice, a normal build (build/) and an AddressSanitizer+UBSan build
# (build-asan/), and fails if either fails. Between them it runs the concurrent packages' tests under
# ThreadSanitizer (build-tsan/) and each fuzz target for a bounded time on its seed corpus (build-fuzz/, clang).
# OZMO_FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips fuzzing).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
# The end-to-end tests spend most of their time waiting for the agent's 10 s cycles, so on a small machine
# more of them run at once than there are cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
status=0
fuzz_seconds=${OZMO_FUZZ_SECONDS:-30}
tsan_tests=(tools service meta diag gateway transport heartbeat controller devserver tools/cache collector/process collector/network
  monitor logstash channel/bash channel/veyra upgrade)

configure() {  # preset (CMakePresets.json)
  cmake --preset "$1" >"build-$1.configure.log" 2>&1 || { cat "build-$1.configure.log"; return 1; }
}

fail() {
  echo "FAILED: $*"
  status=1
}

echo "== format (clang-format)"
if ! git ls-files -- '*.cc' '*.h' | xargs clang-format-14 --dry-run -Werror; then
  fail "format: run clang-format -i on the files above"
fi

echo "== normal build"
if configure normal && cmake --build build -j "$jobs"; then
  (cd build && ctest --output-on-failure -j "$test_jobs") || fail "normal tests"
  echo "== soak and fleet (the real agent against ozmo-devserver: a 2-minute soak, seed 1, and 10 agents)"
  timeout 600 python3 dev/soak/soak.py --build build --seed 1 soak --seconds 120 --restarts 2 --outages 2 \
    --outage-seconds 10 --sigterms 2 --sigkills 2 >build/soak.log 2>&1 ||
    { tail -n 80 build/soak.log; fail "soak"; }
  grep -E '^[0-9:]+ (soak|passed|FAILED)' build/soak.log
  timeout 300 python3 dev/soak/soak.py --build build fleet --agents 10 >build/fleet.log 2>&1 ||
    { tail -n 40 build/fleet.log; fail "fleet"; }
  grep -E '^[0-9:]+ (fleet|passed|FAILED)' build/fleet.log
  echo "== Debian package"
  scripts/package_test.sh build || fail "package"
  echo "== container image and DaemonSet (podman, as deploy/kubernetes/ describes)"
  if [ "$(id -u)" -eq 0 ]; then
    timeout 900 scripts/k8s_test.sh build || fail "k8s"
  else
    echo "skipped: it needs root (host pid namespace, capabilities, chroot)"
  fi
else
  fail "normal build"
fi

echo "== ThreadSanitizer: ${tsan_tests[*]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
if configure tsan &&
  cmake --build build-tsan -j "$jobs" --target $(printf '%s_test ' "${tsan_tests[@]//\//_}"); then
  for pkg in "${tsan_tests[@]}"; do
    t=${pkg//\//_}_test
    bin=build-tsan/tests/$pkg/$t
    if "$bin" --gtest_brief=1 >"build-tsan/$t.log" 2>&1; then
      echo "tsan $t: $(grep -E '^\[  PASSED  \]' "build-tsan/$t.log")"
    else
      tail -n 60 "build-tsan/$t.log"
      fail "tsan $t"
    fi
  done
else
  fail "tsan build"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  if configure fuzz &&
    cmake --build build-fuzz -j "$jobs"; then
    for target in build-fuzz/fuzz/*_fuzz; do
      name=$(basename "$target" _fuzz)
      work=$(mktemp -d)
      if "$target" "$work" "fuzz/corpus/$name" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
        >"build-fuzz/$name.log" 2>&1; then
        echo "fuzz $name: $(grep -c . "build-fuzz/$name.log") log lines, clean"
      else
        tail -n 40 "build-fuzz/$name.log"
        fail "fuzz $name"
      fi
      rm -rf "$work"
    done
  else
    fail "fuzz build"
  fi
fi

echo "== sanitizer build (ASan+UBSan)"
if configure asan &&
  cmake --build build-asan -j "$jobs"; then
  (cd build-asan && ctest --output-on-failure -j "$test_jobs") || fail "sanitizer tests"
else
  fail "sanitizer build"
fi

exit $status
