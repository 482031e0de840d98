#!/usr/bin/env bash
# Runs the process and connection benchmark (bench/process_bench.cc) on a host crowded like a busy server:
# about 2,000 extra daemon-like processes (each in its own session, without a terminal), some of them
# holding TCP connections on loopback. Every process it starts is ended by its process id on the way out.
# OZMO_BENCH_PROCESSES (default 2000), OZMO_BENCH_SOCKET_HOLDERS (default 200) and OZMO_BENCH_BUILD
# (default build-bench) change the set-up; further arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${OZMO_BENCH_PROCESSES:-2000}
holders=${OZMO_BENCH_SOCKET_HOLDERS:-200}
build=${OZMO_BENCH_BUILD:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOZMO_TESTS=OFF -DOZMO_BENCH=ON >"$build.configure.log"
cmake --build "$build" --target ozmo_bench_process >/dev/null

pids=()
portfile=$(mktemp)
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$portfile"
}
trap cleanup EXIT

# One listener on 127.0.0.1 accepts and keeps every connection.
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1024)
with open(sys.argv[1], "w") as f:
    f.write(str(s.getsockname()[1]))
kept = []
while True:
    kept.append(s.accept()[0])
' "$portfile" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s $portfile ]] && break
  sleep 0.05
done
port=$(cat "$portfile")
[[ -n $port ]] || { echo "listener did not start" >&2; exit 1; }

# Without job control a background job is no group leader, so setsid makes the session in place and $! is
# the daemon itself. Socket holders open the connection, then become sleep with the descriptor inherited.
for ((i = 0; i < count; i++)); do
  if ((i < holders)); then
    setsid bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && exec sleep 100000" </dev/null >/dev/null 2>&1 &
  else
    setsid sleep 100000 </dev/null >/dev/null 2>&1 &
  fi
  pids+=($!)
done
sleep 1
echo "started $((${#pids[@]})) processes, $holders holding a loopback connection to port $port"

"$build/bench/ozmo_bench_process" "$@"
