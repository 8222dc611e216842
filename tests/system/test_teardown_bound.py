"""Every end within its time, counted from the request, on a host whose route
tool hangs: the first hung run is stopped at the tool's bound, the later ones
at a short one and, late in the end, not started; the steps whose tools
answer still put the host back. A bring-up or a reconnection's repair under
way stops between its changes and leaves the undo to the teardown."""
import functools
import ipaddress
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
from tunnel_session import (NEXT_HOP, HungTool, TunnelSession, log_count, store_contents, tun_names, wait_until,
                            wrapped_tools)

pytestmark = pytest.mark.skipif(
    not (scenario.tunnel_built() and scenario.built("vpn_dtor_qn2", "restore_routes")),
    reason="probe: tunnel bring-up or controller not built in this daemon")

END_BOUND = 30  # s, from the end request to the process's end (client/process/command_runner.h)
HUNG_LINE = "'/sbin/route delete' did not end within 10 s; its further runs before the end get short bounds"
SKIP_LINE = "'/sbin/route delete' skipped: the daemon's end is past its time"
SWITCH = "route-hangs"  # in the daemon's /tmp: from then on the chosen calls hang
DELETES = ("delete ",)
ADDS = ("add ",)


class HungRoute(HungTool):
    """The route stand-in, hanging on the calls whose arguments begin with
    one of `calls` (every delete by default) once the test says so (the
    set-up's calls answer until then); with `after`, once the usual stand-in
    has made its change (as the real tool can, in the reverse look-ups of
    its printout)."""

    def __init__(self, testhost, tmp_path, calls: tuple = DELETES, after: bool = False):
        super().__init__(testhost, tmp_path, "route")
        tool = f'{th_mod.REPO}/tools/bin/route "$@"'
        hang = 'sleep 600 & echo "$$ $!" >> /tmp/hung-route; wait'
        patterns = "|".join(f'"{c}"*' for c in calls)
        self.path.write_text(
            "#!/bin/sh\n"
            f"if [ -e /tmp/{SWITCH} ]; then\n"
            f'  case "$*" in\n'
            f"    {patterns}) {tool + '; ' if after else ''}{hang};;\n"
            "  esac\n"
            "fi\n"
            f"exec {tool}\n")

    def arm(self) -> None:
        (self.th.tmp_dir / SWITCH).write_text("")

    def disarm(self) -> None:
        (self.th.tmp_dir / SWITCH).unlink()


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
    # more excluded networks than the short bounds fit in: the host's default
    # route is back before the session's deletes begin, whatever their number
    "full-tunnel-16-excludes": (dict(flags=g.NETCFG_FULL_TUNNEL, excludes=nets(120, 16)), True),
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
    hung = HungRoute(testhost, tmp_path)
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
    now = set(testhost.routes())
    # the host's own routes, its default route among them, are all back
    assert before_routes <= now, "\n".join(ln for ln in log if "route" in ln)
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
        adds = [m.group(1) for m in (re.search(r"Route (?:execute|skipped|cut) '/sbin/route (add .*)'(?: flag|: )", ln)
                                     for ln in log[hung_at:]) if m]
        assert "add -net 10.77.0.0 -netmask 255.255.255.0 -interface en0 -cloning" in adds, adds
        assert adds.count(f"add default {NEXT_HOP}") == 2, adds
        assert all(a in after or a in stopped for a in adds), (adds, after, stopped)
        assert log_count(testhost, "the tunnel's device is closed, the host's default route is tried again") == 1
        # and before any other delete of the session's was tried
        retried = next(i for i, ln in enumerate(log) if ln.endswith("the host's default route is tried again"))
        assert not any("'/sbin/route delete" in ln and "delete default" not in ln for ln in log[hung_at + 1:retried]), \
            log[hung_at:retried]
    if skipped:
        assert_left_over_named(log, now - before_routes)


def route_dst(text: str) -> str:
    """The destination of a route command ("a.b.c.d" or "net/len") or of an
    `ip route` line."""
    if text.startswith("/sbin/route "):
        words = text.split()
        dst = words[words.index("-host") + 1] if "-host" in words else words[words.index("-net") + 1]
        if "-netmask" in words:
            mask = words[words.index("-netmask") + 1]
            return str(ipaddress.IPv4Network(f"{dst}/{mask}", strict=False))
        return dst
    return text.split()[0].removesuffix("/32")


def left_over_line(log: list) -> tuple[int, list]:
    """The one left-over line: its count and its named (command, how)."""
    lines = [ln for ln in log if "teardown cut short:" in ln]
    assert len(lines) == 1, lines
    m = re.search(r"teardown cut short: (\d+) changes? left on the host: (.*)$", lines[0])
    assert m, lines[0]
    named = re.findall(r"'([^']*)' \((not run|may be left|not done)\)", m.group(2))
    more = re.search(r", and (\d+) more$", m.group(2))
    assert int(m.group(1)) == len(named) + (int(more.group(1)) if more else 0), lines[0]
    return int(m.group(1)), named


def assert_left_over_named(log: list, left: set) -> None:
    """No run the end skipped or cut is logged as executed, and one line names
    what the teardown left: the routes the table shows once the device is
    closed (those through it went with it), every one counted."""
    unfinished = [m.group(1) for m in (re.search(r"Route (?:skipped|cut) '(.*)': ", ln) for ln in log) if m]
    assert unfinished
    assert not any(re.search(r"Route execute '%s'" % re.escape(c), ln) for c in unfinished for ln in log)
    count, named = left_over_line(log)
    named_routes = [c for c, _ in named if c.startswith("/sbin/route ")]
    # a route run is checked in the table: none is only "may be left"
    assert not [c for c, how in named if how == "may be left" and c.startswith("/sbin/route ")], named
    left_dsts = {route_dst(r) for r in left}
    assert named_routes and {route_dst(c) for c in named_routes} <= left_dsts, (named_routes, left_dsts)
    # on a loaded machine a late step of another tool may be left too
    assert count >= len(left), (count, sorted(left))


def end_while_hung(testhost, sess, hung, what: str) -> list:
    """SIGTERM once the first hung run has reached the stand-in; answers the log."""
    assert wait_until(hung.calls, 20), f"the {what} never reached the stand-in"
    sigterm_ends_within_bound(testhost, sess, hung)
    return testhost.log_lines()


SPLIT_8 = dict(resources=nets(100, 8))


@pytest.mark.time_limit(240)
def test_sigterm_during_a_repair_with_a_hung_delete_ends_within_its_bound(testhost, gateway, tmp_path):
    gw = gateway(g.Scenario(**SPLIT_8))
    hung = HungRoute(testhost, tmp_path)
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
    hung = HungRoute(testhost, tmp_path, ADDS)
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


@pytest.mark.time_limit(180)
def test_the_left_over_line_counts_what_the_table_shows_once_the_device_is_closed(testhost, gateway, tmp_path):
    """Every delete hangs: the routes the device's close leaves (the next
    hop's and the gateway's host routes) go first, those through the device
    go with it; the line counts and names exactly what stays."""
    gw = gateway(g.Scenario(resources=nets(100, 20)))
    hung = HungRoute(testhost, tmp_path)
    sess = TunnelSession(testhost, gw)
    before_routes = set(sess.before.routes)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone")
    hung.arm()
    sigterm_ends_within_bound(testhost, sess, hung)
    log = testhost.log_lines()
    left = set(testhost.routes()) - before_routes
    assert {route_dst(r) for r in left} == {NEXT_HOP, g.GATEWAY_IP}, sorted(left)
    first = [ln for ln in log if "did not end within 10 s, stopped: '/sbin/route delete" in ln]
    assert len(first) == 1 and "-host " in first[0], first
    count, named = left_over_line(log)
    assert count == len(left), (count, named, sorted(left))
    assert sorted(route_dst(c) for c, _ in named) == sorted(route_dst(r) for r in left), named
    assert all(how != "may be left" for _, how in named), named


@pytest.mark.time_limit(240)
def test_a_repairs_hung_deletes_stay_recorded_through_a_reconnection_and_go_at_the_clean_end(
        testhost, gateway, tmp_path):
    """The gateway drops the connection while the deletes of the next hop's
    and the gateway's host routes hang: the repair keeps them recorded, the
    reconnection's set-up does not take them for the host's, and the end,
    with a route tool that answers again, deletes them."""
    gw = gateway(g.Scenario(resources=nets(100, 2)))
    hung = HungRoute(testhost, tmp_path, (f"delete -host {NEXT_HOP} ", f"delete -host {g.GATEWAY_IP} "))
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone")
    set_up = sorted(testhost.routes())
    hung.arm()
    first = sess.conn
    first.drop()
    assert gw.wait_tunnel(2, 90) is not None, testhost.describe_daemon()
    testhost.wait_log(r"reconnected_add_route return 0$", 30)
    assert len(hung.calls()) == 2
    assert sorted(testhost.routes()) == [r for r in set_up if not r.startswith("1.1.1.1 ")]
    hung.disarm()
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended()
    sess.assert_host_put_back()
    assert all(hung.gone(c) for c in hung.calls())
    log = testhost.log_lines()
    assert sum(ln.endswith("did not go through, the route stays recorded") for ln in log) == 2
    assert not any("is the host's own, not added" in ln for ln in log)


@pytest.mark.time_limit(180)
def test_an_add_that_took_effect_before_its_tool_hung_is_recorded_and_goes_at_the_end(testhost, gateway, tmp_path):
    gw = gateway(g.Scenario(resources=nets(100, 1)))
    hung = HungRoute(testhost, tmp_path, ADDS, after=True)
    hung.arm()
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone", timeout=90)
    # the resource's route, the next hop's and the gateway's host routes
    assert len(hung.calls()) == 3
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended()
    sess.assert_host_put_back()
    assert log_count(testhost, "not finished at its bound (-1), but it stands: recorded") == 3


@pytest.mark.time_limit(180)
def test_a_hung_default_route_read_at_a_full_tunnels_drop_starts_no_repair(testhost, gateway, tmp_path):
    """`route get default` hangs: the routing table, which still shows the
    tunnel's default route, decides. No repair deletes the gateway's host
    route under it, and the reconnection reaches the gateway."""
    gw = gateway(g.Scenario(flags=g.NETCFG_FULL_TUNNEL))
    hung = HungRoute(testhost, tmp_path, ("get default",))
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=hung.tools())
    sess.start(navtype="standalone")
    set_up = sorted(testhost.routes())
    hung.arm()
    sess.conn.drop()
    assert gw.wait_tunnel(2, 90) is not None, testhost.describe_daemon()
    testhost.wait_log(r"Vpn reconnection successful, no need to destroy vpn$", 30)
    assert hung.calls()
    assert log_count(testhost, "networks has been changed") == 0
    assert sorted(testhost.routes()) == set_up
    hung.disarm()
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended()
    sess.assert_host_put_back()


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


@pytest.mark.time_limit(120)
def test_an_arp_pin_that_stays_at_the_end_is_counted_and_named_on_the_left_over_line(testhost, gateway, tmp_path):
    """The arp stand-in refuses every delete: the pin stays, the end logs it
    and its left-over line counts and names it; nothing else is left."""
    tools = wrapped_tools(tmp_path, "arp", 'if [ "$1" = "-d" ]; then echo "arp: delete refused" >&2; exit 1; fi')
    gw = gateway(g.Scenario(resources=nets(100, 2)))
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon = functools.partial(testhost.start_daemon, tools=tools)
    sess.start(navtype="standalone")
    pin = f"{NEXT_HOP} dev en0 lladdr {th_mod.UPLINK_MAC} PERMANENT"
    assert pin in testhost.neigh()
    try:
        testhost.signal_daemon(signal.SIGTERM)
        sess.assert_ended()
        log = testhost.log_lines()
        delete = f"/usr/sbin/arp -d {NEXT_HOP} ifscope en0"
        assert any(ln.endswith(f"pinned ARP entry of {NEXT_HOP} on en0 could not be removed") for ln in log)
        assert left_over_line(log) == (1, [(delete, "not done")])
        assert pin in testhost.neigh()
        assert sorted(testhost.routes()) == sess.before.routes
    finally:
        testhost.run_host(["ip", "neigh", "del", NEXT_HOP, "dev", "en0"])
