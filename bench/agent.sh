#!/usr/bin/env bash
# Whole-agent benchmark: the real kelvo against ozmo-devserver on a host crowded with daemons, beside
# `ps -ww` + `ss -tanp` and one sadc sample run between the agent's cycles (bench/agent_bench.py). Runs in
# private pid, mount and network namespaces when it can (root), so the agent sees only the benchmark's
# processes and ending the namespace ends every one of them.
# OZMO_BENCH_PROCESSES (default 2000), OZMO_BENCH_SOCKET_HOLDERS (default 400), OZMO_BENCH_CYCLES (default 10)
# and OZMO_BENCH_BUILD (default build-bench) change the set-up. Needs sysstat's sadc for the sar comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace.sh
build=${OZMO_BENCH_BUILD:-build-bench}
if [[ -z ${OZMO_BENCH_INSIDE:-} ]]; then
  bench_build "$build" kelvo ozmo-devserver
  if [[ $(id -u) -eq 0 ]] && unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    exec env OZMO_BENCH_INSIDE=1 unshare --pid --fork --mount-proc --net "$0" "$@"
  fi
  echo "no private namespaces: the agent also sees this host's own processes" >&2
else
  bench_host_address
fi
exec python3 bench/agent_bench.py --build "$build" "$@"
