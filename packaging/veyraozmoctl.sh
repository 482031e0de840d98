#!/bin/sh
# Self-upgrade script for an agent run by kelvo.service, served as agent/<environment>/<version>/veyraozmoctl.sh.
# The agent downloads it with the new program into <program dir>/<version>/ and runs it as
#   <program dir>/<version>/veyraozmoctl.sh upgrade -v <version> -m upgrade -r ... -a <agent mode>
# It puts the new program in place of the running one, asks for upgrade mode for the next start and has
# systemd restart the unit; the restarted agent reports status 1 with the versions of .upgrade.
set -eu

if [ "$#" -lt 3 ] || [ "$1" != upgrade ] || [ "$2" != -v ] || [ -z "$3" ]; then
	echo "usage: $0 upgrade -v VERSION [...]" >&2
	exit 2
fi
version=$3
here=$(cd "$(dirname "$0")" && pwd)
dir=$(dirname "$here")

# systemd gives every process of a unit its invocation id; without one the agent was not started by the
# unit, and restarting the unit would not restart this agent.
if [ -z "${INVOCATION_ID:-}" ]; then
	echo "not run by kelvo.service: the program is left as it is" >&2
	exit 1
fi

# A program that does not run or names another version stays out.
got=$("$here/kelvo" --version) || {
	echo "$here/kelvo does not run" >&2
	exit 1
}
if [ "$got" != "$version" ]; then
	echo "$here/kelvo is version $got, not $version" >&2
	exit 1
fi

# The running program cannot be written over; a copy renamed onto it replaces it at once.
cp "$here/kelvo" "$dir/.kelvo.new"
chmod 0755 "$dir/.kelvo.new"
mv -f "$dir/.kelvo.new" "$dir/kelvo"
echo KELVO_STARTUP_MODE=upgrade >"$dir/.startup_mode"
# Queued, not waited for: the stop it begins with ends this script as well.
systemctl --no-block restart kelvo.service
