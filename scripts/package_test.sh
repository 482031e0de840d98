#!/usr/bin/env bash
# Builds the Debian package and checks it without touching this machine's services: its contents and
# control files, lintian (no error), `systemd-analyze verify` of its unit, then an install into a throwaway
# root (dpkg --root, maintainer scripts run chrootless with DPKG_ROOT), the unit's ExecStart line run
# against a development server until the agent registers and stops on SIGTERM with status 0, and `dpkg -r`
# then `dpkg -P`, after which nothing of the package is left in that root.
# Usage: scripts/package_test.sh [build-dir]   (default build/, configured with the normal preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}
[ -f "$build/CMakeCache.txt" ] || cmake --preset normal >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvo ozmo-devserver kelvo_changelog >/dev/null
(cd "$build" && cpack >/dev/null 2>&1) || fail "cpack"
deb=$(realpath "$(ls -t "$build"/package/kelvo_*_"$(dpkg --print-architecture)".deb | head -n 1)")
version=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d)
agent_pid= server_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "package: $deb"
# Contents and control files.
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./opt/veyrakelvo/kelvo" "-rw-r--r-- ./lib/systemd/system/kelvo.service" \
  "-rw-r--r-- ./etc/default/kelvo" "-rw-r--r-- ./usr/share/doc/kelvo/copyright"; do
  grep -qxF -- "$want" <<<"$contents" || fail "missing from the package: $want"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/kelvo ] || fail "conffiles"
# Downloads open libcurl at run time, so no shared-library scan finds it.
dpkg-deb -f "$deb" Depends | grep -q "libcurl4 (>= " || fail "Depends lacks libcurl4"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >"$work/$script"
  sh -n "$work/$script" || fail "$script does not parse"
done

# lintian: errors fail (overrides are shown with their reasons).
if command -v lintian >/dev/null; then
  report=$(lintian --fail-on error "$deb" 2>&1) || { echo "$report"; fail "lintian"; }
  grep -v "running with root privileges" <<<"$report" || true
else
  echo "lintian not installed (scripts/setup.sh installs it)"
fi

# The unit, with its paths moved into the extracted tree so the program it names exists.
dpkg-deb -x "$deb" "$work/tree"
sed -e "s#/opt/veyrakelvo#$work/tree/opt/veyrakelvo#g" -e "s#/etc/default/kelvo#$work/tree/etc/default/kelvo#g" \
  "$work/tree/lib/systemd/system/kelvo.service" >"$work/kelvo.service"
systemd-analyze verify "$work/kelvo.service" || fail "systemd-analyze verify"

# Install into a throwaway root.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkgr=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
"${dpkgr[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ -x "$root/opt/veyrakelvo/kelvo" ] || fail "no program after install"
[ -L "$root/etc/systemd/system/multi-user.target.wants/kelvo.service" ] || fail "the unit is not enabled"
[ "$("$root/opt/veyrakelvo/kelvo" --version)" = "$version" ] || fail "--version"

# Start the agent as the unit would: ExecStart with the environment file's values, the endpoint filled in.
"$build/ozmo-devserver" --port 0 --control-port 0 --quiet --out "$work/server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server/devserver.json" ] && break; sleep 0.1; done
gateway=$(sed -n 's/.*"gateway": *"\([^"]*\)".*/\1/p' "$work/server/devserver.json")
[ -n "$gateway" ] || fail "the development server did not start: $(cat "$work/server.log")"
sed -i "s#^KELVO_ENDPOINT=.*#KELVO_ENDPOINT=$gateway#; s#^KELVO_OPTS=.*#KELVO_OPTS=\"--transport.secure=false\"#" \
  "$root/etc/default/kelvo"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/kelvo.service")
(
  set -a
  KELVO_STARTUP_MODE=systemd
  . "$root/etc/default/kelvo"
  set +a
  cd "$root/opt/veyrakelvo"
  # The unit's own expansion: ${VAR} as one word, $VAR split at blanks.
  line=${exec_start//\$\{KELVO_ENDPOINT\}/$KELVO_ENDPOINT}
  line=${line//\$\{KELVO_STARTUP_MODE\}/$KELVO_STARTUP_MODE}
  line=${line//\/opt\/veyrakelvo/$root\/opt\/veyrakelvo}
  # shellcheck disable=SC2086
  exec ${line//\$KELVO_OPTS/$KELVO_OPTS} >/dev/null 2>&1
) &
agent_pid=$!
for _ in $(seq 300); do grep -q '"handler":"connect"' "$work/server/requests.jsonl" 2>/dev/null && break; sleep 0.1; done
grep -q '"handler":"connect"' "$work/server/requests.jsonl" || fail "the agent did not register"
# Its SIGINT, SIGQUIT and SIGTERM handlers go in last in start-up; a signal before then is not a shutdown.
catches_stop_signals() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((16#$mask & 0x4006) == 0x4006))
}
for _ in $(seq 300); do catches_stop_signals && break; sleep 0.1; done
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
[ "$status" -eq 0 ] || fail "the agent ended with status $status on SIGTERM"
grep -q "received SIGINT/SIGTERM, exit" "$root/opt/veyrakelvo/ozmo-agent.log" || fail "no shutdown line in the log"

# Remove, then purge: no file is left but dpkg's own database.
"${dpkgr[@]}" -r kelvo >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ ! -e "$root/opt/veyrakelvo/kelvo" ] || fail "the program is left after dpkg -r"
[ -f "$root/etc/default/kelvo" ] || fail "dpkg -r removed the conffile"
"${dpkgr[@]}" -P kelvo >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -type d | sort)
[ -z "$left" ] || fail "left after purge: $left"
# Only the empty directories of systemd's own that the enable step made, which a real root always has.
dirs=$(cd "$root" && find . -mindepth 1 -type d -not -path './var/lib/dpkg*' | sort | tr '\n' ' ')
[ "$dirs" = "./etc ./etc/systemd ./etc/systemd/system ./var ./var/lib ./var/lib/systemd " ] ||
  fail "directories left after purge: $dirs"
echo "package test passed"
