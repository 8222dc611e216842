#!/usr/bin/env bash
# try.sh: a session by hand on Linux. Starts the private test host, the test
# gateway and the daemon, prints the vpnc_launch commands to run, and opens a
# shell inside the test host where they run as printed; the daemon's log
# lines show as they come. Exiting the shell (or SIGTERM, SIGHUP) ends the
# daemon and puts everything away: no namespace, mount, process or temp
# directory is left. Without a terminal the shell reads its commands from
# standard input. Needs root and a build (scripts/build.sh); the daemon is
# $VPNC_DAEMON, else build/vpnc_daemon, and vpnc_launch the one beside it.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try.sh: run it as root (it makes network and mount namespaces)" >&2
  exit 2
fi
exec /usr/bin/python3 tests/system/try.py "$@"
