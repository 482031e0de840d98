#!/usr/bin/env bash
# The agent's main job on this machine: builds the agent and the development management server, starts the
# server on 127.0.0.1:19528 and the agent against it (plain TCP), and shows what arrives. Ctrl-C stops both.
# The agent runs from run/, so its log and data files land there; the server writes to run/devserver-out/
# and shows what arrives on a web page on 127.0.0.1 (OZMO_WEB_PORT, default 19531).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kelvo ozmo-devserver
mkdir -p run
cp -f build/kelvo run/kelvo

port=${OZMO_PORT:-19528}
control=${OZMO_CONTROL_PORT:-19529}
web=${OZMO_WEB_PORT:-19531}
# The server runs in a session of its own, so Ctrl-C reaches only the agent: the agent says goodbye to a
# server that is still there, and the script stops the server afterwards.
setsid build/ozmo-devserver --port "$port" --control-port "$control" --web-port "$web" --out run/devserver-out &
server=$!
agent=
trap '[ -n "$agent" ] && kill -INT "$agent" 2>/dev/null' INT TERM
sleep 0.5

echo "== web view: http://127.0.0.1:$web/"
echo "== starting run/kelvo against 127.0.0.1:$port (its log: run/ozmo-agent.log; Ctrl-C stops both)"
echo "   from another terminal: build/ozmo-devserver --control-port $control ping | switch stop collector.sar | status"
run/kelvo --transport.endpoint="127.0.0.1:$port" --transport.secure=false --heartbeat.period=5s "$@" &
agent=$!
while kill -0 "$agent" 2>/dev/null; do wait "$agent" || true; done
kill -TERM "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
