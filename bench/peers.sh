#!/usr/bin/env bash
# Side by side on one host state: kelvo, Debian's prometheus-node-exporter (scraped every 10 s) and collectd
# (cpu, memory, load, df, disk, interface, processes, written as CSV every 10 s), each run for the same
# windows beside the daemons of bench/agent.sh (bench/peers_bench.py). Prints every peer's CPU per 10 s (all
# its threads, schedstat) and its resident and private memory. Installs the two packages with apt when they
# are missing; every peer listens on loopback inside the benchmark's own network namespace; the packages'
# own services are left disabled and stopped. OZMO_BENCH_PROCESSES, OZMO_BENCH_SOCKET_HOLDERS,
# OZMO_BENCH_BUILD as for bench/agent.sh; OZMO_BENCH_WINDOWS (default 6) windows of 10 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace.sh
build=${OZMO_BENCH_BUILD:-build-bench}
units=(prometheus-node-exporter collectd)
if [[ -z ${OZMO_BENCH_INSIDE:-} ]]; then
  if [[ ! -x /usr/bin/prometheus-node-exporter || ! -x /usr/sbin/collectd ]]; then
    # policy-rc.d keeps the packages' daemons from being started while they are installed.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends prometheus-node-exporter \
      collectd-core >/dev/null || { rm -f /usr/sbin/policy-rc.d; exit 1; }
    rm -f /usr/sbin/policy-rc.d
  fi
  # Whatever the packages set up to start at boot or now is turned off: the benchmark runs its own copies.
  for unit in "${units[@]}" prometheus-node-exporter-apt.timer prometheus-node-exporter-smartmon.timer; do
    if [[ $(systemctl is-enabled "$unit" 2>/dev/null) == enabled ]]; then systemctl disable "$unit" >/dev/null 2>&1 || true; fi
    if [[ -d /run/systemd/system ]]; then systemctl stop "$unit" 2>/dev/null || true; fi
  done
  for unit in "${units[@]}"; do
    if [[ -x /etc/init.d/$unit && ! -d /run/systemd/system ]]; then "/etc/init.d/$unit" stop >/dev/null 2>&1 || true; fi
  done
  bench_build "$build" kelvo ozmo-devserver
  if [[ $(id -u) -eq 0 ]] && unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    status=0
    env OZMO_BENCH_INSIDE=1 unshare --pid --fork --mount-proc --net "$0" "$@" || status=$?
    for unit in "${units[@]}"; do
      echo "after the run: $unit $(systemctl is-enabled "$unit" 2>/dev/null || true)"
    done
    exit $status
  fi
  echo "no private namespaces: run as root" >&2
  exit 1
fi
bench_host_address
exec python3 bench/peers_bench.py --build "$build" "$@"
