"""Every end within its time, counted from the request, on a host whose route
tool hangs: the first hung run is stopped at the tool's bound, the later ones
at a short one and, late in the end, not started; the steps whose tools
answer still put the host back. A bring-up or a reconnection's repair under
way stops between its changes and leaves the undo to the teardown."""
import functools
import re
import signal
import time

import pytest

import gateway as g
import launcher as launcher_mod
import scenario
import sysconfig_store
import testhost as th_mod
from scenario import gateway  # noqa: F401  (fixture)
from tunnel_session import NEXT_HOP, HungTool, TunnelSession, log_count, store_contents, tun_names, wait_until

pytestmark = pytest.mark.skipif(
    not (scenario.tunnel_built() and scenario.built("vpn_dtor_qn2", "restore_routes")),
    reason="probe: tunnel bring-up or controller not built in this daemon")

END_BOUND = 30  # s, from the end request to the process's end (client/cmd_runner.h)
HUNG_LINE = "'/sbin/route' did not end within 10 s; its further runs before the end get short bounds"
SKIP_LINE = "'/sbin/route' skipped: the daemon's end is past its time"
SWITCH = "route-delete-hangs"  # in the daemon's /tmp: from then on every delete hangs


class HungDelete(HungTool):
    """The route stand-in, hanging on `verb` (`delete` by default) once the
    test says so (the set-up's deletes answer)."""

    def __init__(self, testhost, tmp_path, verb: str = "delete"):
        super().__init__(testhost, tmp_path, "route")
        self.path.write_text(
            "#!/bin/sh\n"
            f'if [ "$1" = {verb} ] && [ -e /tmp/{SWITCH} ]; then\n'
            '  sleep 600 & echo "$$ $!" >> /tmp/hung-route; wait\n'
            "fi\n"
            f'exec {th_mod.REPO}/tools/bin/route "$@"\n')

    def arm(self) -> None:
        (self.th.tmp_dir / SWITCH).write_text("")


def nets(first: int, n: int) -> list:
    return [g.Resource(f"10.{first + i}.0.0", "255.255.0.0") for i in range(n)]


def sigterm_ends_within_bound(testhost, sess, hung=None) -> None:
    """SIGTERM: the daemon ends within the end's time, after one teardown,
    with every hung run stopped with its children."""
    sent = time.monotonic()
    testhost.signal_daemon(signal.SIGTERM)
    status = testhost.wait_daemon_exit(END_BOUND + 120)
    took = time.monotonic() - sent
    assert status == 0, testhost.describe_daemon()
    assert took < END_BOUND, took
    sess.assert_ended(5)
    if hung is None:
        return
    calls = hung.calls()
    assert calls
    assert wait_until(lambda: all(hung.gone(c) for c in calls), 10), calls


# (the gateway's routes, whether the last hung runs are skipped)
CASES = {
    # a few routes: the tunnel's default route's delete hangs, the host's
    # own routes come back through the same tool, which answers an add, and
    # then every delete of the session's routes gets its run
    "full-tunnel": (dict(flags=g.NETCFG_FULL_TUNNEL, excludes=nets(120, 4)), False),
    # more routes than the short bounds fit in: the last deletes are skipped
    "many-split-routes": (dict(resources=nets(100, 20)), True),
}


@pytest.mark.time_limit(180)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_hung_route_delete_teardown_ends_within_its_bound_and_puts_back_what_answers(
        testhost, gateway, tmp_path, case):
    routes, skipped = case
    gw = gateway(g.Scenario(host_map=[("10.99.0.10", "intra.example.test")],
                            dns=["10.99.0.53"], search_domains=["corp.example.test"],
                            inside_proxy=(g.PROXY_MANUAL, "10.99.0.3:3128"), **routes))
    hung = HungDelete(testhost, tmp_path)
    sess = TunnelSession(testhost, gw)
    before_routes = set(sess.before.routes)
    (testhost.library_dir / "Frameworks").mkdir(parents=True, exist_ok=True)  # as on every Mac
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone")
    full = routes.get("flags") == g.NETCFG_FULL_TUNNEL
    if full:  # the inside proxy is a full tunnel's
        testhost.wait_log(r"set proxy for service %s, successful$" % re.escape(sysconfig_store.SERVICE), 30)
    routes_up = set(testhost.routes())
    hung.arm()
    mark = len(testhost.journal())
    sigterm_ends_within_bound(testhost, sess, hung)
    calls = hung.calls()
    log = testhost.log_lines()
    assert log_count(testhost, HUNG_LINE) == 1
    assert log_count(testhost, SKIP_LINE) == (1 if skipped else 0), "\n".join(ln for ln in log if "route" in ln)
    # the first run had the tool's bound, the later ones short ones (a run
    # stopped before the stand-in got going left no record of its call)
    stopped = [m.group(1) for m in (re.search(r"did not end within 1 s, stopped: '/sbin/route (.*)'$", ln)
                                    for ln in log) if m]
    assert sum("did not end within 10 s, stopped: '/sbin/route delete" in ln for ln in log) == 1
    assert stopped and len(calls) - 1 <= len(stopped)
    # the steps whose tools answer put their part back: the host map, the
    # DNS settings and the proxies (the store, the proxies' step coming after
    # the routes')
    assert (testhost.etc_dir / "hosts").read_bytes() == sess.before.hosts
    assert store_contents(testhost) == sess.before.store
    now = set(testhost.routes())
    assert now - before_routes <= routes_up, now - before_routes - routes_up  # only routes whose delete hung
    after = [" ".join(c[1:]) for c in testhost.journal()[mark:] if c[0].endswith("/route")]
    assert not any(c.startswith("delete") for c in after)  # no hung run reached the stand-in
    if full:
        # the host's own routes are asked back right after the tunnel's
        # default route, whose delete hung, through the same tool, which
        # answers an add within the short bound; the kernel refuses the host's
        # default route while the tunnel's stands, so it is asked again once
        # the utun device is closed and took the tunnel's along
        hung_at = next(i for i, ln in enumerate(log) if ln.endswith(HUNG_LINE))
        adds = [m.group(1) for m in (re.search(r"Route (?:execute|skipped) '/sbin/route (add .*)'(?: flag|: stopped)", ln)
                                     for ln in log[hung_at:]) if m]
        assert "add -net 10.77.0.0 -netmask 255.255.255.0 -interface en0 -cloning" in adds, adds
        assert adds.count(f"add default {NEXT_HOP}") == 2, adds
        assert all(a in after or a in stopped for a in adds), (adds, after, stopped)
        assert log_count(testhost, "the tunnel's device is closed, the host's default route is tried again") == 1
    # the host's own routes, its default route among them, are all back
    assert before_routes <= now, "\n".join(ln for ln in log if "route" in ln)
    if skipped:
        assert_left_over_named(log)


def assert_left_over_named(log: list) -> None:
    """No run the end skipped or cut is logged as executed, and one line names
    what the teardown left: every such run counted, the first ones named."""
    unfinished = [m.group(1) for m in (re.search(r"Route skipped '(.*)': (?:not run|stopped unfinished)", ln)
                                       for ln in log) if m]
    assert unfinished
    assert not any(re.search(r"Route execute '%s'" % re.escape(c), ln) for c in unfinished for ln in log)
    left = [ln for ln in log if "teardown cut short:" in ln]
    assert len(left) == 1, left
    m = re.search(r"teardown cut short: (\d+) changes? left on the host: (.*)$", left[0])
    assert m, left[0]
    named = re.findall(r"'([^']*)' \((?:not run|not finished)\)", m.group(2))
    named_routes = [c for c in named if c.startswith("/sbin/route ")]
    assert named_routes and named_routes == unfinished[:len(named_routes)], (named, unfinished)
    more = re.search(r", and (\d+) more$", m.group(2))
    count = int(m.group(1))
    assert count == len(named) + (int(more.group(1)) if more else 0), left[0]
    # on a loaded machine a late step of another tool may be left too
    assert count >= len(unfinished), left[0]


def end_while_hung(testhost, sess, hung, what: str) -> list:
    """SIGTERM once the first hung run has reached the stand-in; answers the log."""
    assert wait_until(hung.calls, 20), f"the {what} never reached the stand-in"
    sigterm_ends_within_bound(testhost, sess, hung)
    return testhost.log_lines()


SPLIT_8 = dict(resources=nets(100, 8))


@pytest.mark.time_limit(240)
def test_sigterm_during_a_repair_with_a_hung_delete_ends_within_its_bound(testhost, gateway, tmp_path):
    gw = gateway(g.Scenario(**SPLIT_8))
    hung = HungDelete(testhost, tmp_path)
    sess = TunnelSession(testhost, gw)
    before_routes = set(sess.before.routes)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone")
    routes_up = set(testhost.routes())
    hung.arm()
    gw.refuse_new = True
    sess.conn.drop()
    testhost.wait_log(r"networks has been changed$", 30)
    log = end_while_hung(testhost, sess, hung, "repair's first delete")
    assert any(ln.endswith("the daemon ends: the repair stops, the teardown puts back the rest") for ln in log)
    assert not any("vpn dtor reconnect begin" in ln for ln in log)
    now = set(testhost.routes())
    assert before_routes <= now, before_routes - now
    assert now - before_routes <= routes_up, now - before_routes - routes_up  # only routes whose delete hung


@pytest.mark.time_limit(240)
def test_sigterm_during_a_bring_up_with_a_hung_add_ends_within_its_bound(testhost, gateway, tmp_path):
    gw = gateway(g.Scenario(**SPLIT_8))
    hung = HungDelete(testhost, tmp_path, verb="add")
    sess = TunnelSession(testhost, gw)
    hung.arm()
    testhost.start_daemon(tools=hung.tools())
    lch = launcher_mod.Launcher(testhost).connect()
    lch.send_package(scenario.package(launcher_mod, navtype="standalone"))
    testhost.wait_log(r"get_active_interface_addr ret", 30)
    log = end_while_hung(testhost, sess, hung, "bring-up's first add")
    assert any(ln.endswith("the daemon ends: the route set-up stops, the teardown undoes what it recorded")
               for ln in log)
    assert sum("Route execute '/sbin/route add" in ln for ln in log) == 0
    assert len(hung.calls()) == 1  # no add after the end was asked
    assert sorted(testhost.routes()) == sess.before.routes
    assert tun_names(testhost) == []


def excluded_nets(n: int) -> list:
    return [g.Resource(f"10.{100 + i // 256}.{i % 256}.0", "255.255.255.0") for i in range(n)]


@pytest.mark.slow
@pytest.mark.time_limit(900)
def test_full_tunnel_with_as_many_excluded_networks_as_recorded_ends_with_the_hosts_own_routes(
        testhost, gateway):
    """No tool hangs, but the session's routes are more than the teardown's
    time fits: the host's own routes come back first, so only session routes
    can be left, and only when the time ran out."""
    gw = gateway(g.Scenario(flags=g.NETCFG_FULL_TUNNEL, excludes=excluded_nets(1024)))
    sess = TunnelSession(testhost, gw)
    before_routes = set(sess.before.routes)
    sess.start(navtype="standalone", timeout=600)
    routes_up = set(testhost.routes())
    assert len(routes_up) > 1024
    sigterm_ends_within_bound(testhost, sess)
    now = set(testhost.routes())
    assert before_routes <= now, before_routes - now
    left = now - before_routes
    assert left <= routes_up, left - routes_up
    if left:
        assert log_count(testhost, SKIP_LINE) == 1, sorted(left)[:5]
        # the left-over line counts every route the teardown did not delete
        cut = [ln for ln in testhost.log_lines() if "teardown cut short:" in ln]
        assert len(cut) == 1, cut
        assert int(re.search(r"teardown cut short: (\d+) change", cut[0]).group(1)) >= len(left), cut[0]
