#!/usr/bin/env bash
# Whole-agent benchmark: the real kelvo against ozmo-devserver on a host crowded with daemons, beside
# `ps -ww` + `ss -tanp` and one sadc sample run between the agent's cycles (bench/agent_bench.py). Runs in
# private pid, mount and network namespaces when it can (root), so the agent sees only the benchmark's
# processes and ending the namespace ends every one of them.
# OZMO_BENCH_PROCESSES (default 2000), OZMO_BENCH_SOCKET_HOLDERS (default 400), OZMO_BENCH_CYCLES (default 10)
# and OZMO_BENCH_BUILD (default build-bench) change the set-up. Needs sysstat's sadc for the sar comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZMO_BENCH_BUILD:-build-bench}
if [[ -z ${OZMO_BENCH_INSIDE:-} ]]; then
  # An existing build directory is used as it is configured; a new one is built as the package is.
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZMO_TESTS=OFF -DOZMO_BENCH=ON >"$build.configure.log"
  fi
  cmake --build "$build" --target kelvo ozmo-devserver >"$build.build.log" || { tail -n 30 "$build.build.log"; exit 1; }
  if [[ $(id -u) -eq 0 ]] && unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    exec env OZMO_BENCH_INSIDE=1 unshare --pid --fork --mount-proc --net "$0" "$@"
  fi
  echo "no private namespaces: the agent also sees this host's own processes" >&2
else
  # The agent wants a host address that is not loopback: a veth pair private to the namespace gives one.
  # Named as a host's Ethernet interfaces are, so the sar line has its traffic section, as on a host,
  # instead of a warning each cycle that no interface is there.
  ip link set lo up
  ip link add ozbeth0 type veth peer name ozbeth1
  ip addr add 10.255.0.1/24 dev ozbeth0
  ip link set ozbeth1 up
  ip link set ozbeth0 up
fi
exec python3 bench/agent_bench.py --build "$build" "$@"
