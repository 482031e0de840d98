#!/usr/bin/env bash
# The Debian package under a real systemd: boots a Debian 12 root with systemd-nspawn (private network, a
# veth with an address of its own) and checks there, as a user would meet them: install through apt, an
# unconfigured start (skipped, said once in the journal, no restarts), a configured start with the server
# down (retried), then against the development server (registration, heartbeats, the processes and
# sockets of another user read, the diagnostics listener), stop (status 0, under 3 s), kill -9
# (restarted), the self-upgrade with packaging/veyraozmoctl.sh (start report status 1, the new version
# running under the unit, .log_index and metric/ kept), `systemd-analyze security` at most 3.0, then
# `dpkg -r` and `dpkg -P`.
# The root is made once with debootstrap from the mirror apt uses and kept in <build>/nspawn/; it is booted
# with a throwaway overlay, so it stays as made. OZMO_NSPAWN_MIRROR names another mirror for a new root.
# Needs root, systemd-nspawn and debootstrap.
# Usage: scripts/nspawn_test.sh [build-dir]   (default build/, configured with the normal preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() {
  echo "nspawn test FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (systemd-nspawn, debootstrap)"
for tool in systemd-nspawn debootstrap nsenter python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
started=$(date +%s)
say() { echo "$(($(date +%s) - started))s: $*"; }

[ -f "$build/CMakeCache.txt" ] || cmake --preset normal >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvo ozmo-devserver kelvo_changelog >/dev/null
(cd "$build" && cpack >/dev/null 2>&1) || fail "cpack"
deb=$(realpath "$(ls -t "$build"/package/kelvo_*_"$(dpkg --print-architecture)".deb | head -n 1)")
version=$(dpkg-deb -f "$deb" Version)

# The root holds what the package and the development server need, so apt resolves the package's
# dependencies without a network; the list is its key, and a changed list makes a new root.
pkgs_of_libs() {  # the Debian packages of a program's shared libraries
  ldd "$1" | awk '$3 ~ /^\// {print $3}' | xargs -r realpath | xargs -r dpkg -S 2>/dev/null |
    cut -d: -f1 | sort -u || true
}
wanted=$({
  echo systemd systemd-sysv dbus iproute2 procps curl
  # A virtual package (a library's Provides) is not one debootstrap can fetch: its provider comes with the
  # libraries.
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/[[:space:]]//g' |
    xargs -r dpkg-query -W -f='${db:Status-Status} ${Package}\n' 2>/dev/null | awk '$1 == "installed" {print $2}' || true
  pkgs_of_libs "$build/kelvo"
  pkgs_of_libs "$build/ozmo-devserver"
} | tr ' ' '\n' | grep . | sort -u | tr '\n' ',')
wanted=${wanted%,}
roots=$(realpath -m "$build/nspawn")
root=$roots/bookworm
if [ "$(cat "$root/.kelvo-test-packages" 2>/dev/null)" != "$wanted" ]; then
  # OZMO_NSPAWN_MIRROR, or the first bookworm mirror of apt's sources (deb822 or one-line form).
  mirror=${OZMO_NSPAWN_MIRROR:-}
  [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^URIs:/ {uri = $2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == "bookworm") ok = 1}
    /^$/ {if (ok && uri) {print uri; exit} uri = ""; ok = 0} END {if (ok && uri) print uri}' | head -n 1)
  [ -n "$mirror" ] ||
    mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || fail "cannot make the Debian 12 root: apt's sources name no bookworm mirror"
  say "making the Debian 12 root from $mirror (once; kept in $root)"
  rm -rf "$root" "$root.new"
  mkdir -p "$roots"
  if ! debootstrap --variant=minbase --include="$wanted" bookworm "$root.new" "$mirror" >"$roots/debootstrap.log" 2>&1; then
    tail -n 20 "$roots/debootstrap.log" >&2
    rm -rf "$root.new"
    fail "cannot make the Debian 12 root: debootstrap from $mirror failed (the mirror may be unreachable)"
  fi
  echo "$wanted" >"$root.new/.kelvo-test-packages"
  mv "$root.new" "$root"
fi

# The machine's name is this run's own (several may run on one host); it also names the host end of the
# veth ("ve-" and at most 12 characters).
machine=kelvo$$
work=$(mktemp -d)
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null  # the container powers off
    timeout 30 tail --pid="$nspawn_pid" -f /dev/null || kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# What the container sees in /kelvo-test: the package, the development server, the object store of the
# upgrade, and the server's output directory (written by the server as nobody).
mkdir -p "$work/share/objects" "$work/share/out"
cp "$deb" "$work/share/kelvo.deb"
cp "$build/ozmo-devserver" "$work/share/"
chown 65534:65534 "$work/share/out"
chmod 0755 "$work"

systemd-nspawn -q -b -D "$root" -M "$machine" --register=no --keep-unit --private-network \
  --network-veth --volatile=overlay --bind="$work/share:/kelvo-test" --console=read-only \
  >"$work/console.log" 2>&1 &
nspawn_pid=$!

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; fails naming WHAT after SECONDS.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || {
      journal_tail
      fail "$what (waited ${seconds}s)"
    }
    sleep 0.2
  done
}
leader=
find_leader() {
  kill -0 "$nspawn_pid" 2>/dev/null || {
    cat "$work/console.log" >&2
    fail "systemd-nspawn ended"
  }
  leader=$(ps --ppid "$nspawn_pid" -o pid= | tr -d ' ' | head -n 1)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]
}
# Runs a command inside the container (at most 2 minutes), as root with the host's credentials, outside
# its units.
in_ct() { timeout 120 nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
journal_tail() {
  [ -n "$leader" ] && in_ct journalctl -q --no-pager -n 40 -u kelvo -u devserver >&2 || true
}
prop() { in_ct systemctl show -P "$1" kelvo.service; }
ct=/proc/self/root  # replaced by the container's root once booted
agent_dir() { echo "$ct/opt/veyrakelvo"; }

wait_for 60 "the container did not start systemd" find_leader
ct=/proc/$leader/root
wait_for 60 "the container's systemd opened no control socket" test -S "$ct/run/systemd/private"
state=$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
case $state in running | degraded) ;; *) fail "the container's system did not come up: $state" ;; esac
say "booted $machine ($state)"
# An address of its own, so the agent finds a host address.
in_ct ip addr add 10.231.0.2/24 dev host0
in_ct ip link set host0 up

# Install through apt: every dependency is already in the root (and the network is private), so apt
# resolves them from what is installed.
in_ct apt-get install -y -q /kelvo-test/kelvo.deb >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
[ "$(in_ct dpkg-query -W -f='${Status} ${Version}' kelvo)" = "install ok installed $version" ] || fail "dpkg status"
[ "$(in_ct systemctl is-enabled kelvo.service)" = enabled ] || fail "the unit is not enabled"

# Unconfigured: what a boot does (start the enabled unit) skips it, says why once, and schedules no restart
# (a failed start would be in auto-restart at once).
in_ct systemctl start kelvo.service || fail "systemctl start of the unconfigured unit failed"
got="$(prop ActiveState)/$(prop SubState)/$(prop Result)/$(prop NRestarts)"
[ "$got" = inactive/dead/exec-condition/0 ] || fail "unconfigured start: $got (want inactive/dead/exec-condition/0)"
notes=$(in_ct journalctl -q --no-pager -u kelvo.service -o cat | grep -c "KELVO_ENDPOINT is not set" || true)
[ "$notes" = 1 ] || fail "the journal says $notes times why the agent is not started, not once"
say "unconfigured: skipped, one journal line, no restart"

# Configured, with the server not yet there: the agent fails its first handshake and the unit retries.
in_ct sed -i 's#^KELVO_ENDPOINT=.*#KELVO_ENDPOINT=127.0.0.1:19528#; s#^KELVO_OPTS=.*#KELVO_OPTS="--environment=test --transport.secure=false --obz.endpoint=http://localhost:19530 --prof --heartbeat.period=1s"#' \
  /etc/default/kelvo
# The agent may end before the start job does, which then reports a failure: not the point here.
in_ct systemctl restart kelvo.service 2>/dev/null || true
retried() { [ "$(prop NRestarts)" -ge 1 ]; }
wait_for 60 "no retry while the server is down" retried
say "configured, server down: the unit retries"

# The development server, as another user, so the agent's reading of other users' processes and
# descriptors shows. The next retry registers.
in_ct systemd-run -q --unit=devserver -p User=nobody -p Group=nogroup /kelvo-test/ozmo-devserver --quiet \
  --out /kelvo-test/out --objects /kelvo-test/objects
records=$work/share/out/requests.jsonl
wait_for 30 "the development server did not start" test -s "$work/share/out/devserver.json"
# count HANDLER: how many calls of that handler the server recorded.
count() { python3 -c 'import json,sys
n=0
for l in open(sys.argv[1]):
    try: n += json.loads(l).get("handler") == sys.argv[2]
    except ValueError: pass
print(n)' "$records" "$1" 2>/dev/null || echo 0; }
at_least() { [ "$(count "$1")" -ge "$2" ]; }
wait_for 60 "the agent did not register" at_least connect 1
wait_for 60 "no heartbeats" at_least heartbeat 2
[ "$(prop ActiveState)" = active ] || fail "the unit is $(prop ActiveState) after registering"
say "configured: registered and heartbeating"

# The diagnostics listener; then the other user's server in the process and connection data files.
wait_for 30 "the diagnostics listener does not answer" in_ct curl -fsS -o /dev/null http://127.0.0.1:19527/debug/cmdline
server_pid=$(in_ct systemctl show -P MainPID devserver.service)
sees_server() {
  grep -qE "(@#|@!)$server_pid@[\$][0-9]+@[\$][0-9]+@[\$]nobody@[\$]" "$(agent_dir)/metric/default-process" 2>/dev/null &&
    grep -qE "(@#|@!)$server_pid@[\$]tcp@\^([^!]*@[*])?127\.0\.0\.1[|]19528[|]0\.0\.0\.0[|]0[|]10@[*]" \
      "$(agent_dir)/metric/default-network" 2>/dev/null
}
if ! (wait_for 90 "the data files lack the server (user nobody) or its listening socket" sees_server); then
  for f in default-process default-network; do
    echo "last line of $f:" >&2
    tail -n 1 "$(agent_dir)/metric/$f" | tr '!' '\n' | grep -F -e "$server_pid" -e nobody >&2 || true
  done
  exit 1
fi
say "diagnostics listener answers; another user's process and socket are in the data files"

# Stop: status 0 within 3 s.
t0=$(date +%s%N)
in_ct systemctl stop kelvo.service
ms=$((($(date +%s%N) - t0) / 1000000))
got="$(prop Result)/$(prop ExecMainStatus)"
[ "$got" = success/0 ] || fail "stop: result/status $got"
[ "$ms" -lt 3000 ] || fail "stop took $ms ms"
say "stopped in $ms ms, status 0"

# kill -9: the unit restarts the agent.
in_ct systemctl start kelvo.service
pid=$(prop MainPID)
restarts=$(prop NRestarts)
in_ct kill -9 "$pid"
restarted() { [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != "$pid" ]; }
wait_for 60 "not restarted after kill -9" restarted
say "killed with SIGKILL: restarted"

# Self-upgrade. The new program is this one with its version text changed (same length), which is what
# the start report and --version show.
new=${version%?}$(((${version: -1} + 1) % 10))
mkdir -p "$work/share/objects/agent/test/$new"
python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
old, new = sys.argv[2].encode(), sys.argv[3].encode()
if data.count(old) != 1: sys.exit(f"the program holds its version text {data.count(old)} times, not once")
open(sys.argv[4], "wb").write(data.replace(old, new))' "$(agent_dir)/kelvo" "$version" "$new" \
  "$work/share/objects/agent/test/$new/veyrakelvo" || fail "cannot make the new version"
cp packaging/veyraozmoctl.sh "$work/share/objects/agent/test/$new/veyraozmoctl.sh"
chmod -R a+rX "$work/share/objects"
has_index() { [ -s "$(agent_dir)/.log_index" ] && [ -s "$(agent_dir)/metric/default-process" ]; }
wait_for 60 "no .log_index or data file before the upgrade" has_index
lines_before=$(wc -l <"$(agent_dir)/metric/default-process")
first_line=$(head -n 1 "$(agent_dir)/metric/default-process")
old_pid=$(prop MainPID)
in_ct /kelvo-test/ozmo-devserver upgrade "$new" "$(md5sum <"$work/share/objects/agent/test/$new/veyrakelvo" | cut -d' ' -f1)" \
  >"$work/upgrade.out" 2>&1 || { cat "$work/upgrade.out"; fail "the upgrade command"; }
grep -q '"start upgrade"' "$work/upgrade.out" || { cat "$work/upgrade.out"; fail "the upgrade was not accepted"; }
start_report() {  # the last start report's status, old, new and current version
  python3 -c 'import json,sys
r=None
for l in open(sys.argv[1]):
    try: j=json.loads(l)
    except ValueError: continue
    p=j.get("params") or {}
    if j.get("handler")=="upgradeCallback" and p.get("message")=="kelvo start report": r=p
if r: print(r["status"], r["oldVersion"], r["newVersion"], r["currVersion"])' "$records"
}
upgraded() { [ "$(start_report)" = "1 $version $new $new" ]; }
wait_for 120 "no start report with status 1 $version -> $new (last: $(start_report))" upgraded
[ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != "$old_pid" ] || fail "the unit does not run the new agent"
[ "$(in_ct /opt/veyrakelvo/kelvo --version)" = "$new" ] || fail "the program is not version $new"
[ "$(readlink "$ct/proc/$(prop MainPID)/exe")" = /opt/veyrakelvo/kelvo ] || fail "the unit's process is not /opt/veyrakelvo/kelvo"
[ ! -e "$(agent_dir)/.startup_mode" ] || fail ".startup_mode is left: every later start would say upgrade"
[ -s "$(agent_dir)/.log_index" ] || fail ".log_index is gone after the upgrade"
[ "$(head -n 1 "$(agent_dir)/metric/default-process")" = "$first_line" ] &&
  [ "$(wc -l <"$(agent_dir)/metric/default-process")" -ge "$lines_before" ] || fail "metric/ lost lines in the upgrade"
say "upgraded $version -> $new under the unit: start report status 1, index and data kept"

exposure=$(in_ct systemd-analyze security kelvo.service 2>&1 | sed -n 's/.*Overall exposure level for kelvo.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
python3 -c "import sys; sys.exit(float('$exposure') > 3.0)" || fail "exposure $exposure is above 3.0"
say "systemd-analyze security: $exposure"

# Remove: stopped, disabled, the program gone, settings and data kept. Purge: those go too.
in_ct dpkg -r kelvo >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ "$(prop ActiveState)" != active ] || fail "the agent runs after dpkg -r"
[ ! -e "$(agent_dir)/kelvo" ] || fail "the program is left after dpkg -r"
[ -f "$ct/etc/default/kelvo" ] && [ -s "$(agent_dir)/.log_index" ] && [ -d "$(agent_dir)/metric" ] ||
  fail "dpkg -r removed settings or data"
in_ct dpkg -P kelvo >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$(agent_dir)" ] && [ ! -e "$ct/etc/default/kelvo" ] || fail "dpkg -P left the agent's directory or settings"
[ -z "$(in_ct dpkg-query -W -f='${Status}' kelvo 2>/dev/null)" ] || fail "dpkg still knows kelvo after -P"
say "dpkg -r and dpkg -P"
echo "nspawn test passed in $(($(date +%s) - started))s"
