#!/usr/bin/env bash
# try.sh: a session by hand on Linux. Starts the private test host, the test
# gateway and the daemon, prints the vpnc_launch commands to run, and opens a
# shell inside the test host where they run as printed; the daemon's log
# lines show as they come. Exiting the shell (or SIGTERM, SIGHUP) ends the
# daemon and puts everything away: no namespace, mount, process or temp
# directory is left. Without a terminal the shell reads its commands from
# standard input. --refuse-cookie (the test gateway refuses every session
# cookie) or --gateway-down (nothing listens at the gateway) shows a session
# that cannot come up. At start it removes the work directories of earlier
# runs that are gone (a SIGKILL leaves one, with a copy of /etc and the test
# CA's key). Needs root and a build (scripts/build.sh); the daemon is
# $VPNC_DAEMON, else build/vpnc_daemon, and vpnc_launch the one beside it.
# try.py tells what keeps it from running (not root, nothing built): status 2.
set -uo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tests/system/try.py "$@"
