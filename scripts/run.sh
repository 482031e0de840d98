#!/usr/bin/env bash
# Builds the agent and runs it from run/ (its log and data files land there) in debug mode against a
# loopback endpoint. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kelvo
mkdir -p run
cp -f build/kelvo run/kelvo

endpoint=${OZMO_ENDPOINT:-127.0.0.1:19528}
echo "starting run/kelvo --debug --transport.endpoint=$endpoint (Ctrl-C stops it)"
run/kelvo --debug --transport.endpoint="$endpoint" "$@" &
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent' INT TERM
for _ in $(seq 1 50); do [ -f run/ozmo-agent.log ] && break; sleep 0.1; done
sleep 1
echo "== diagnostics: 127.0.0.1:19527"
curl -s 127.0.0.1:19527/ || true
echo "== run/ozmo-agent.log (following)"
tail -n +1 -f run/ozmo-agent.log --pid=$agent &
wait $agent
