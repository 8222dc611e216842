"""A crash is an end too: a daemon killed (SIGKILL) at each phase of its
session leaves a record of its host changes, and the next daemon takes them
back right after its lock, before its own session looks at the host. Before
that session begins, and after its end, the host is as before the first
session: routes, the DNS store and resolver, /etc/hosts, the proxy store,
the ARP table."""

import os
import re
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gateway as g  # noqa: E402
import launcher as launcher_mod  # noqa: E402
import scenario  # noqa: E402
import sysconfig_store  # noqa: E402
from scenario import gateway  # noqa: E402,F401  (fixture)
from tunnel_session import (HostState, TunnelSession, log_count, pinned, store_contents, tun_names,  # noqa: E402
                            wait_until)

pytestmark = pytest.mark.skipif(
    not (scenario.tunnel_built() and scenario.built("take_back_dead_run", "change_record_put")),
    reason="probe: tunnel bring-up or the record of host changes not built in this daemon")

RECORD = "vpnc_daemon.changes"
TAKEN_BACK = re.compile(r"changes of run (\d+) taken back: (\d+) undone, (\d+) already gone, (\d+) left; ")


def session_scenario(**kw):
    base = dict(resources=[g.Resource("10.99.0.0", "255.255.255.0")],
                host_map=[("10.99.0.10", "intra.example.test")],
                dns=["10.99.0.53"], search_domains=["corp.example.test"])
    base.update(kw)
    return g.Scenario(**base)


def record_path(testhost):
    return testhost.run_dir / RECORD


def assert_as_before(testhost, before: HostState):
    assert sorted(testhost.routes()) == before.routes
    assert (testhost.etc_dir / "hosts").read_bytes() == before.hosts
    assert store_contents(testhost) == before.store
    assert sysconfig_store.resolver(testhost) == before.resolver
    assert pinned(testhost) == before.pinned
    assert tun_names(testhost) == []


def start_without_verdict(testhost, navtype="standalone", **pkg):
    testhost.start_daemon()
    lch = launcher_mod.Launcher(testhost).connect()
    lch.send_package(scenario.package(launcher_mod, navtype=navtype, **pkg))
    return lch


def kill_daemon(testhost):
    testhost.signal_daemon(signal.SIGKILL)
    assert testhost.wait_daemon_exit(30) == -signal.SIGKILL
    assert record_path(testhost).exists(), "no record left by the killed run"


def next_start_takes_back(testhost):
    """A new daemon: its take-back summary; the record is gone."""
    mark = testhost.log_mark()
    testhost.start_daemon()
    m = testhost.wait_log(TAKEN_BACK, 60, start=mark)
    assert not record_path(testhost).exists()
    return m


def whole_session_ends_clean(testhost, gw, sess, tunnels_before):
    mark = testhost.log_mark()
    lch = launcher_mod.Launcher(testhost).connect()
    lch.send_package(scenario.package(launcher_mod, navtype="standalone"))
    assert gw.wait_tunnel(tunnels_before + 1, 40) is not None, testhost.describe_daemon()
    testhost.wait_log(r":launch command$", 40, start=mark)
    testhost.signal_daemon()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()
    sess.assert_host_put_back()
    assert not record_path(testhost).exists()


# Where the first daemon is killed: the log line it is killed at (as soon as
# it shows), and whether the connection is dropped first (a repair).
PHASES = {
    "during the routes": (r"Route execute '/sbin/route add", False),
    "after the pin": (r"ARP entry of \S+ pinned to \S+ on \S+; removed again at the end$", False),
    "after DNS": (r"set dns for service \S+, successful$", False),
    "during the host map": (r"ipv4:10\.99\.0\.10\s+intra\.example\.test", False),
    "after the whole set-up": (r":launch command$", False),
    "during a reconnection's repair": (r"networks has been changed$", True),
}


@pytest.mark.time_limit(240)
@pytest.mark.parametrize("phase", PHASES.values(), ids=PHASES.keys())
def test_sigkill_at_each_phase_then_the_next_start_puts_the_host_back(testhost, gateway, phase):
    line, drop = phase
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw)
    start_without_verdict(testhost)
    if drop:
        assert gw.wait_tunnel(1, 40) is not None, testhost.describe_daemon()
        testhost.wait_log(r":launch command$", 40)
        gw.refuse_new = True
        sess.gw.current_tunnel().drop()
    testhost.wait_log(line, 40)
    kill_daemon(testhost)
    gw.refuse_new = False
    m = next_start_takes_back(testhost)
    assert int(m.group(4)) == 0, "\n".join(testhost.log_lines()[-30:])
    # before the new session begins, the host is as before the first
    assert_as_before(testhost, sess.before)
    whole_session_ends_clean(testhost, gw, sess, len(gw.tunnels()))
