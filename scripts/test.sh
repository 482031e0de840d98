#!/usr/bin/env bash
# Builds and runs the whole suite twice, a normal build (build/) and an AddressSanitizer+UBSan build
# (build-asan/), and fails if either fails. Between them it runs the concurrent packages' tests under
# ThreadSanitizer (build-tsan/) and each fuzz target for a bounded time on its seed corpus (build-fuzz/, clang).
# The sanitizer and fuzz trees build only the targets they run. Each step is a function below, run in the
# order of `steps`; the time of each is printed at the end.
# OZMO_FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips fuzzing); OZMO_STEPS runs only the
# steps it names (e.g. OZMO_STEPS="tsan fuzz"), in the order given.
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
normal_built=false

configure() {  # preset (CMakePresets.json)
  cmake --preset "$1" >"build-$1.configure.log" 2>&1 || { cat "build-$1.configure.log"; return 1; }
}

fail() {
  echo "FAILED: $*"
  status=1
}

step_format() {
  echo "== format (clang-format)"
  if ! git ls-files -- '*.cc' '*.h' | xargs clang-format-14 --dry-run -Werror; then
    fail "format: run clang-format -i on the files above"
  fi
}

step_normal() {
  echo "== normal build"
  if configure normal && cmake --build build -j "$jobs"; then
    normal_built=true
    (cd build && ctest --output-on-failure -j "$test_jobs") || fail "normal tests"
  else
    fail "normal build"
  fi
}

step_soak() {
  $normal_built || return 0
  echo "== soak and fleet (the real agent against ozmo-devserver: a 2-minute soak, seed 1, and 10 agents)"
  timeout 600 python3 dev/soak/soak.py --build build --seed 1 soak --seconds 120 --restarts 2 --outages 2 \
    --outage-seconds 10 --sigterms 2 --sigkills 2 >build/soak.log 2>&1 ||
    { tail -n 80 build/soak.log; fail "soak"; }
  grep -E '^[0-9:]+ (soak|passed|FAILED)' build/soak.log
  timeout 300 python3 dev/soak/soak.py --build build fleet --agents 10 >build/fleet.log 2>&1 ||
    { tail -n 40 build/fleet.log; fail "fleet"; }
  grep -E '^[0-9:]+ (fleet|passed|FAILED)' build/fleet.log
}

step_package() {
  $normal_built || return 0
  echo "== Debian package"
  scripts/package_test.sh build || fail "package"
}

step_nspawn() {
  $normal_built || return 0
  echo "== Debian package under systemd (a Debian 12 root booted with systemd-nspawn)"
  scripts/nspawn_test.sh build || fail "package under systemd"
}

step_k8s() {
  $normal_built || return 0
  echo "== container image and DaemonSet (podman, as deploy/kubernetes/ describes)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: it needs root (host pid namespace, capabilities, chroot)"
    return 0
  fi
  timeout 900 scripts/k8s_test.sh build || fail "k8s"
}

step_tsan() {
  echo "== ThreadSanitizer: ${tsan_tests[*]}"
  local names=("${tsan_tests[@]//\//_}")
  if ! configure tsan || ! cmake --build build-tsan -j "$jobs" --target $(printf '%s_test ' "${names[@]}"); then
    fail "tsan build"
    return
  fi
  # The binaries run side by side, as ctest runs the tests (most of them wait on sockets and timers);
  # each leaves its log and its status, reported in the list's order.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  for pkg in "${tsan_tests[@]}"; do echo "$pkg"; done |
    xargs -P "$test_jobs" -I{} bash -c 'p={}; t=${p//\//_}_test
      build-tsan/tests/$p/$t --gtest_brief=1 >build-tsan/$t.log 2>&1; echo $? >build-tsan/$t.status'
  for t in $(printf '%s_test ' "${names[@]}"); do
    if [ "$(cat "build-tsan/$t.status" 2>/dev/null)" = 0 ]; then
      echo "tsan $t: $(grep -E '^\[  PASSED  \]' "build-tsan/$t.log")"
    else
      tail -n 60 "build-tsan/$t.log"
      fail "tsan $t"
    fi
  done
}

step_fuzz() {
  [ "$fuzz_seconds" -gt 0 ] || return 0
  echo "== fuzz targets, ${fuzz_seconds}s each"
  local targets
  targets=$(cd fuzz && ls ./*_fuzz.cc ./*_seeds.cc | sed 's|^\./||; s|\.cc$||')
  if ! configure fuzz || ! cmake --build build-fuzz -j "$jobs" --target $targets; then
    fail "fuzz build"
    return
  fi
  for target in build-fuzz/fuzz/*_fuzz; do
    local name work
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
}

step_asan() {
  echo "== sanitizer build (ASan+UBSan)"
  if configure asan && cmake --build build-asan -j "$jobs"; then
    (cd build-asan && ctest --output-on-failure -j "$test_jobs") || fail "sanitizer tests"
  else
    fail "sanitizer build"
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
read -ra steps <<<"${OZMO_STEPS:-format normal soak package nspawn k8s tsan fuzz asan}"
times=()
for step in "${steps[@]}"; do
  begin=$SECONDS
  "step_$step"
  times+=("$step $((SECONDS - begin))s")
done
echo "== times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"

exit $status
