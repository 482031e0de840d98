#!/usr/bin/env bash
# The agent as the DaemonSet of deploy/kubernetes/ runs it, on this machine with podman instead of a
# cluster. It checks the manifest with kubectl's own parser (offline: `kubectl label --local` reads every
# object as written, `kubectl set env --local` decodes the DaemonSet into the API's types, which refuses a
# value of the wrong type and drops an unknown field, so a field that does not come back fails), builds the
# image (scripts/k8s_image.sh), and runs the init container and then the agent's container with the
# arguments scripts/k8s_manifest.py derives from the manifest (host pid namespace and network, security
# context, limits, ConfigMap variables, hostPath, command, grace period) against ozmo-devserver on the
# host's loopback. Checked: the registration carries the node's address, host name and agent mode; the
# monitor is off; an upgrade is refused with "Upgrade of k8s mode not supported"; the process records
# hold the node's pid 1 and the connection records the connections of the devserver (a host process of
# another user);
# SIGTERM ends the agent with status 0 before the grace period runs out (podman stop kills it then); a
# new container on the same node directory ships further lines and none twice.
# Its podman storage is private (removed at the end) and its container and image names unique.
# Usage: scripts/k8s_test.sh [build-dir]   (default build/; as root; KELVO_K8S_MANIFEST: another manifest)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
manifest=${KELVO_K8S_MANIFEST:-deploy/kubernetes/kelvo.yaml}
fail() {
  echo "k8s test FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root (host pid namespace, capabilities, chroot)"
for tool in podman runc debootstrap kubectl curl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
mkdir -p "$build/k8s"
work=$(mktemp -d "$(realpath "$build")/k8s/test.XXXXXX")
name=kelvo-k8s-test-$$
image=localhost/kelvo-k8s-test:$$
server_pid='' server=''
# A storage and a run directory of its own: nothing of this run mixes with other podman users.
cat >"$work/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
cat >"$work/containers.conf" <<EOF
[engine]
tmp_dir = "$work/libpod"
events_logger = "none"
EOF
export CONTAINERS_STORAGE_CONF=$work/storage.conf CONTAINERS_CONF=$work/containers.conf
# crun refuses a hybrid cgroup layout; podman's default ulimits may exceed the hard limits, and runc
# fails to set a process limit near them. The agent drops every capability that bypasses the process
# limit, so it must stay above the node's threads of root.
podman=(podman --runtime runc --cgroup-manager=cgroupfs)
nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
[ "$nofile" = unlimited ] || [ "$nofile" -gt 65536 ] && nofile=65536
[ "$nproc" = unlimited ] || [ "$nproc" -gt 16384 ] && nproc=16384
ulimits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
cleanup() {
  "${podman[@]}" rm --force --time 0 "$name" "$name-init" >/dev/null 2>&1
  "${podman[@]}" rmi --force "$image" >/dev/null 2>&1
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # The overlay driver mounts its directory on itself while it holds layers.
  mountpoint -q "$work/storage/overlay" && umount "$work/storage/overlay"
  rm -rf "$work" "$server"
}
trap cleanup EXIT
trap "exit 143" TERM INT  # so that a time-out still cleans up

echo "== manifest ($manifest, parsed by kubectl $(kubectl version --client -o json | python3 -c 'import json,sys; print(json.load(sys.stdin)["clientVersion"]["gitVersion"])'))"
kubectl label --local -f "$manifest" -o json k8s-test=parsed >"$work/objects.json" || fail "kubectl cannot read the manifest"
python3 scripts/k8s_manifest.py pick "$work/objects.json" DaemonSet >"$work/daemonset.json"
kubectl set env --local -f "$work/daemonset.json" -o json K8S_TEST=typed >"$work/typed.json" ||
  fail "kubectl cannot decode the DaemonSet"
python3 scripts/k8s_manifest.py strict "$work/objects.json" "$work/typed.json"
grace=$(python3 scripts/k8s_manifest.py grace "$work/objects.json")
echo "$(grep -c '"kind"' "$work/objects.json") objects, the DaemonSet's fields all taken; grace period ${grace}s"

echo "== image"
scripts/k8s_image.sh "$build" "$image"

# The devserver runs as nobody: its connections are those of a host process of another user, whose
# descriptors root reads only with the capabilities the manifest adds.
server=$(mktemp -d /tmp/kelvo-k8s-server.XXXXXX)
chmod 755 "$server"
cp "$build/ozmo-devserver" "$server/"
mkdir "$server/out"
chown nobody "$server/out"
setpriv --reuid=nobody --regid=nogroup --clear-groups "$server/ozmo-devserver" --port 0 --control-port 0 \
  --web-port 0 --quiet --out "$server/out" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$server/out/devserver.json" ] && break; sleep 0.1; done
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$server/out/devserver.json" "$1"; }
gateway=$(field gateway) || fail "the devserver did not start: $(cat "$work/server.log")"
control=$(field control)
web=$(field web)
devserver() { "$build/ozmo-devserver" --control-port "${control##*:}" "$@"; }
# The node's address as the agent finds it: the first IPv4 address of the first up interface but loopback.
node_ip=$(ip -o -4 addr show up | awk '$2 != "lo" && $4 !~ /^127\./ {sub("/.*", "", $4); print $4; exit}')
[ -n "$node_ip" ] || fail "this machine has no IPv4 address but loopback"
node_dir=$work/node   # the hostPath /var/lib/kelvo
mkdir -p "$node_dir"

run_pod() {  # the init container to its end, then the agent's container in the background
  local args
  mapfile -d '' args < <(python3 scripts/k8s_manifest.py podman "$work/objects.json" install \
    --host-path "/var/lib/kelvo=$node_dir" --image "$image")
  "${podman[@]}" run --rm --name "$name-init" "${ulimits[@]}" "${args[@]}" || fail "the init container failed"
  mapfile -d '' args < <(python3 scripts/k8s_manifest.py podman "$work/objects.json" kelvo \
    --host-path "/var/lib/kelvo=$node_dir" --image "$image" --env "KELVO_ENDPOINT=$gateway" \
    --env "KELVO_OPTS=--transport.secure=false --vpcId=k8s-test")
  "${podman[@]}" run --detach --name "$name" "${ulimits[@]}" "${args[@]}" >/dev/null || fail "podman run"
}
wait_for() {  # seconds, description, command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 2))); do "$@" && return 0; sleep 0.5; done
  echo "--- agent log"
  tail -n 30 "$node_dir/ozmo-agent.log" 2>/dev/null
  "${podman[@]}" logs "$name" 2>&1 | tail -n 20
  fail "$what"
}
connects() { grep -c '"handler":"connect"' "$server/out/requests.jsonl" 2>/dev/null; }
# A function, so that wait_for counts again at every try (an agent slow to start registers after the first).
connected() { [ "$(connects)" -ge "$1" ] 2>/dev/null; }
# The stop signals are caught only at the end of start-up.
catches_stop_signals() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((16#$mask & 0x4006) == 0x4006))
}
stop_pod() {  # as the kubelet does: SIGTERM, SIGKILL once the grace period is over
  local started=$SECONDS status
  "${podman[@]}" stop "$name" >/dev/null
  status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$name")
  [ "$status" = 0 ] || fail "the agent ended with status $status on SIGTERM (137: killed after ${grace}s)"
  grep -q "received SIGINT/SIGTERM, exit" "$node_dir/ozmo-agent.log" || fail "no shutdown line in the log"
  echo "SIGTERM: status 0 after about $((SECONDS - started))s (grace ${grace}s)"
  "${podman[@]}" rm "$name" >/dev/null
}
shipping() { curl -sf "http://$control/shipping"; }

echo "== pod"
run_pod
agent_pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
wait_for 60 "the agent did not register" connected 1
python3 - "$server/out/requests.jsonl" "$node_ip" "$(hostname)" "$agent_pid" <<'EOF' || fail "registration"
import json, sys
path, ip, host, pid = sys.argv[1:]
p = next(json.loads(l) for l in open(path) if '"handler":"connect"' in l)["params"]
want = {"ip": ip, "instanceId": host, "agentMode": "k8s", "startupMode": "k8s", "pid": pid}
bad = {k: (p.get(k), v) for k, v in want.items() if p.get(k) != v}
if bad:
    sys.exit(f"connect params (got, want): {bad}")
print(f"registered: ip {ip}, host {host}, pid {pid} (the node's pid namespace), agentMode k8s")
EOF
wait_for 30 "no start-up end in the log" catches_stop_signals
grep -q "Not run resource monitor in k8s" "$node_dir/ozmo-agent.log" || fail "the monitor runs"
echo "monitor off: \"Not run resource monitor in k8s\""
answer=$(devserver upgrade 1.6.0 0123456789abcdef0123456789abcdef) && fail "the upgrade was accepted: $answer"
grep -q '"Error":"Upgrade of k8s mode not supported"' <<<"$answer" || fail "upgrade answer: $answer"
echo "upgrade refused: $answer"

cid=$(curl -sf "http://$control/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["agents"][0]["cid"])')
host_records() {  # the node's pid 1, and the devserver's connection on the gateway port
  curl -sf "http://${web#http://}api/agents/$cid/processes" | python3 -c '
import json, sys
server_pid, port = int(sys.argv[1]), sys.argv[2]
procs = {p["pid"]: p for p in json.load(sys.stdin)["processes"]}
conns = procs.get(server_pid, {}).get("connections") or []
sys.exit(not (1 in procs and any(str(c["localPort"]) == port for c in conns)))' "$server_pid" "${gateway##*:}"
}
wait_for 90 "no process record of pid 1 or no connection record of the devserver" host_records
echo "records: the node's pid 1 ($(tr '\0' ' ' </proc/1/cmdline | cut -c1-40)...), the devserver's connections (user nobody)"

shipped() {  # handler: lines taken
  shipping | python3 -c 'import json,sys; print(sum(e["received"] for e in json.load(sys.stdin) if e["handler"] == sys.argv[1]))' "$1"
}
all_shipped_beyond() {  # sar process network: lines taken beyond these
  [ "$(shipped sarLog)" -gt "$1" ] && [ "$(shipped processLog)" -gt "$2" ] && [ "$(shipped networkLog)" -gt "$3" ]
}
wait_for 60 "not every data file was shipped" all_shipped_beyond 0 0 0
echo "agent resident: $(awk '/^VmRSS:/ {rss = $2} /^VmHWM:/ {hwm = $2} END {print rss " kB, peak " hwm " kB"}' "/proc/$agent_pid/status")"
stop_pod
[ -s "$node_dir/.log_index" ] || fail "no offset index in the node directory"
before=("$(shipped sarLog)" "$(shipped processLog)" "$(shipped networkLog)")

echo "== a new pod on the same node directory"
run_pod
agent_pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
wait_for 60 "the new pod did not register" connected 2
wait_for 30 "no start-up end in the log" catches_stop_signals
wait_for 60 "the new pod did not ship every data file" all_shipped_beyond "${before[@]}"
shipping | python3 -c '
import json, sys
book = json.load(sys.stdin)
twice = {e["handler"]: e["duplicates"] for e in book if e["duplicates"]}
if twice:
    sys.exit(f"lines shipped twice: {twice}")
print("shipped once each: " + ", ".join(f"{e['"'"'handler'"'"']} {e['"'"'received'"'"']}" for e in book))' || fail "duplicates"
stop_pod
echo "k8s test passed"
