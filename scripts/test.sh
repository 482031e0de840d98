#!/usr/bin/env bash
# Builds and runs the whole suite twice, a normal build (build/) and an AddressSanitizer+UBSan build
# (build-asan/), and fails if either fails. Beside them it runs the concurrent packages' tests under
# ThreadSanitizer (build-tsan/) and each fuzz target for a bounded time on its seed corpus (build-fuzz/, clang).
# The sanitizer and fuzz trees build only the targets they run.
# Each step is a build function and a run function below. The builds run one after another in the order of
# `steps`, and each step's run starts once its build is done, beside the next build: most tests wait on the
# agent's cycles and on sockets, so a build fills the cores they leave idle (it runs at a lower priority).
# The runs take turns in the order of `steps`, as some bind fixed loopback ports. Each step's output is
# printed whole when it ends; the times of each are printed at the end.
# OZMO_FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips fuzzing); OZMO_STEPS runs only the
# steps it names (e.g. OZMO_STEPS="tsan fuzz"), in the order given.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
# The end-to-end tests spend most of their time waiting for the agent's 10 s cycles, so on a small machine
# more of them run at once than there are cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
fuzz_seconds=${OZMO_FUZZ_SECONDS:-30}
tsan_tests=(tools service meta diag gateway transport heartbeat controller devserver tools/cache collector/process collector/network
  monitor logstash channel/bash channel/veyra upgrade)
# Each step's output, its time, the failures, and a mark for each tree that built.
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

configure() {  # preset (CMakePresets.json)
  cmake --preset "$1" >"build-$1.configure.log" 2>&1 || { cat "build-$1.configure.log"; return 1; }
}

build() {  # preset directory [targets...]
  local preset=$1 dir=$2 targets=()
  shift 2
  [ $# -eq 0 ] || targets=(--target "$@")
  configure "$preset" && nice -n 10 cmake --build "$dir" -j "$jobs" "${targets[@]}" && touch "$logs/$preset.built"
}

built() {  # preset
  [ -f "$logs/$1.built" ]
}

fail() {
  echo "FAILED: $*"
  echo "$*" >>"$logs/failures"
}

run_format() {
  echo "== format (clang-format)"
  if ! git ls-files -- '*.cc' '*.h' | xargs clang-format-14 --dry-run -Werror; then
    fail "format: run clang-format -i on the files above"
  fi
}

build_normal() {
  echo "== normal build"
  build normal build || fail "normal build"
}

run_normal() {
  built normal || return 0
  echo "== normal tests"
  (cd build && ctest --output-on-failure -j "$test_jobs") || fail "normal tests"
}

run_soak() {
  built normal || return 0
  echo "== soak and fleet (the real agent against ozmo-devserver: a 2-minute soak, seed 1, and 10 agents)"
  timeout 600 python3 dev/soak/soak.py --build build --seed 1 soak --seconds 120 --restarts 2 --outages 2 \
    --outage-seconds 10 --sigterms 2 --sigkills 2 >build/soak.log 2>&1 ||
    { tail -n 80 build/soak.log; fail "soak"; }
  grep -E '^[0-9:]+ (soak|passed|FAILED)' build/soak.log
  timeout 300 python3 dev/soak/soak.py --build build fleet --agents 10 >build/fleet.log 2>&1 ||
    { tail -n 40 build/fleet.log; fail "fleet"; }
  grep -E '^[0-9:]+ (fleet|passed|FAILED)' build/fleet.log
}

run_package() {
  built normal || return 0
  echo "== Debian package"
  scripts/package_test.sh build || fail "package"
}

run_nspawn() {
  built normal || return 0
  echo "== Debian package under systemd (a Debian 12 root booted with systemd-nspawn)"
  scripts/nspawn_test.sh build || fail "package under systemd"
}

run_k8s() {
  built normal || return 0
  echo "== container image and DaemonSet (podman, as deploy/kubernetes/ describes)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: it needs root (host pid namespace, capabilities, chroot)"
    return 0
  fi
  timeout 900 scripts/k8s_test.sh build || fail "k8s"
}

build_tsan() {
  echo "== ThreadSanitizer build: ${tsan_tests[*]}"
  local names=("${tsan_tests[@]//\//_}")
  build tsan build-tsan $(printf '%s_test ' "${names[@]}") || fail "tsan build"
}

run_tsan() {
  built tsan || return 0
  echo "== ThreadSanitizer: ${tsan_tests[*]}"
  local names=("${tsan_tests[@]//\//_}")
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

fuzz_targets() {
  (cd fuzz && ls ./*_fuzz.cc ./*_seeds.cc | sed 's|^\./||; s|\.cc$||')
}

build_fuzz() {
  [ "$fuzz_seconds" -gt 0 ] || return 0
  echo "== fuzz build"
  build fuzz build-fuzz $(fuzz_targets) || fail "fuzz build"
}

run_fuzz() {
  [ "$fuzz_seconds" -gt 0 ] && built fuzz || return 0
  echo "== fuzz targets, ${fuzz_seconds}s each"
  # One target per core at a time; each leaves its log and its status, reported in name order.
  ls build-fuzz/fuzz/*_fuzz | xargs -P "$jobs" -I{} bash -c 'target={} seconds=$1; name=$(basename "$target" _fuzz)
    work=$(mktemp -d)
    "$target" "$work" "fuzz/corpus/$name" -max_total_time="$seconds" -print_final_stats=0 \
      >"build-fuzz/$name.log" 2>&1
    echo $? >"build-fuzz/$name.status"
    rm -rf "$work"' _ "$fuzz_seconds"
  for target in build-fuzz/fuzz/*_fuzz; do
    local name
    name=$(basename "$target" _fuzz)
    if [ "$(cat "build-fuzz/$name.status" 2>/dev/null)" = 0 ]; then
      echo "fuzz $name: $(grep -c . "build-fuzz/$name.log") log lines, clean"
    else
      tail -n 40 "build-fuzz/$name.log"
      fail "fuzz $name"
    fi
  done
}

build_asan() {
  echo "== sanitizer build (ASan+UBSan)"
  build asan build-asan || fail "sanitizer build"
}

run_asan() {
  built asan || return 0
  echo "== sanitizer tests (ASan+UBSan)"
  (cd build-asan && ctest --output-on-failure -j "$test_jobs") || fail "sanitizer tests"
}

# half step part: runs part_step (build or run) when the step has one, keeps its output in a log, prints
# that log whole and notes its time.
half() {
  local step=$1 part=$2 begin=$SECONDS
  declare -F "${part}_$step" >/dev/null || return 0
  "${part}_$step" >"$logs/$step.$part.log" 2>&1 </dev/null
  echo "$step $part $((SECONDS - begin))" >>"$logs/times"
  flock "$logs/print.lock" cat "$logs/$step.$part.log"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
read -ra steps <<<"${OZMO_STEPS:-format normal soak package nspawn asan tsan fuzz k8s}"
for step in "${steps[@]}"; do
  declare -F "build_$step" >/dev/null || declare -F "run_$step" >/dev/null || { echo "unknown step: $step"; exit 1; }
done
begin=$SECONDS
# The run lane takes each step from the queue once its build is done; the queue's end ends it.
mkfifo "$logs/queue"
while read -r step; do half "$step" run; done <"$logs/queue" &
runs=$!
exec 3>"$logs/queue"
for step in "${steps[@]}"; do
  half "$step" build
  echo "$step" >&3
done
exec 3>&-
wait $runs
times=()
for step in "${steps[@]}"; do
  b=$(awk -v s="$step" '$1 == s && $2 == "build" {print $3 "s build"}' "$logs/times")
  r=$(awk -v s="$step" '$1 == s && $2 == "run" {print $3 "s run"}' "$logs/times")
  times+=("$step ${b}${b:+${r:+ + }}${r}")
done
echo "== times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g'); in all $((SECONDS - begin))s"
if [ -s "$logs/failures" ]; then
  echo "== FAILED: $(paste -sd, "$logs/failures" | sed 's/,/, /g')"
  exit 1
fi
exit 0
