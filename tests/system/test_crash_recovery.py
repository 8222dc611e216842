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


def killed_after_the_whole_set_up(testhost, gateway):
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw)
    start_without_verdict(testhost)
    testhost.wait_log(r":launch command$", 40)
    kill_daemon(testhost)
    return gw, sess


# Where the first daemon is killed: the log line it is killed at (as soon as
# it shows), and whether the connection is dropped first (a repair).
PHASES = {
    "during the routes": (r"Route execute '/sbin/route add", False),
    "after the pin": (r"ARP entry of \S+ pinned to \S+ on \S+; removed again at the end$", False),
    "after DNS": (r"set dns for service \S+, successful$", False),
    "during the host map": (r"ipv4:10\.99\.0\.10\s+intra\.example\.test", False),
    "after the whole set-up": (r":launch command$", False),
    "during a reconnection's repair": (r"networks has been changed$", True),
    "after a reconnection's repair": (r"vpn dtor reconnect failed 0 time$", True),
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


@pytest.mark.time_limit(240)
def test_sigkill_after_the_proxy_settings_in_browser_mode_then_the_next_start_puts_them_back(testhost, gateway):
    browser = testhost.start_named("Safari")
    gw = gateway(session_scenario(flags=g.NETCFG_FULL_TUNNEL,
                                  inside_proxy=(g.PROXY_MANUAL, "10.99.0.3:3128")))
    sess = TunnelSession(testhost, gw)
    start_without_verdict(testhost, navtype="Safari")
    testhost.wait_log(f"set proxy for service {sysconfig_store.SERVICE}, successful$", 40)
    kill_daemon(testhost)
    browser.stop()
    m = next_start_takes_back(testhost)
    assert int(m.group(4)) == 0, "\n".join(testhost.log_lines()[-30:])
    assert log_count(testhost, f"proxy settings of service {sysconfig_store.SERVICE}: undone") == 1
    # the full tunnel had taken the host's default route away: it is back
    assert_as_before(testhost, sess.before)
    whole_session_ends_clean(testhost, gw, sess, len(gw.tunnels()))


LAN_ROUTE = "10.77.0.0/24 dev en0 proto kernel scope link src 10.77.0.2"


def _no_lan_route(testhost):
    """The host has no route to its LAN (the next hop reached through a host
    route): the local-access route is the session's own."""
    testhost.run_host(["ip", "route", "add", "10.77.0.1", "dev", "en0", "scope", "link"], check=True)
    testhost.run_host(["ip", "route", "del", "10.77.0.0/24", "dev", "en0"], check=True)


# Whose the local-access route of a full tunnel is: the host's own LAN route
# that the set-up deleted and local access put back, or the session's.
LOCAL_ACCESS = {"standing in for the host's own": lambda testhost: None,
                "the session's own": _no_lan_route}


@pytest.mark.time_limit(240)
@pytest.mark.parametrize("host", LOCAL_ACCESS.values(), ids=LOCAL_ACCESS.keys())
def test_sigkill_in_a_full_tunnel_with_local_access_then_the_next_start_puts_the_routes_back(
        testhost, gateway, host):
    host(testhost)
    gw = gateway(session_scenario(flags=g.NETCFG_FULL_TUNNEL | g.NETCFG_LOCAL_ACCESS))
    sess = TunnelSession(testhost, gw)
    start_without_verdict(testhost)
    testhost.wait_log(r":launch command$", 40)
    assert LAN_ROUTE in testhost.routes()
    kill_daemon(testhost)
    m = next_start_takes_back(testhost)
    assert int(m.group(4)) == 0, "\n".join(testhost.log_lines()[-30:])
    assert_as_before(testhost, sess.before)
    whole_session_ends_clean(testhost, gw, sess, len(gw.tunnels()))


@pytest.mark.time_limit(240)
def test_after_a_reboot_what_the_system_dropped_is_found_gone_and_the_rest_taken_back(testhost, gateway):
    gw, sess = killed_after_the_whole_set_up(testhost, gateway)
    # the reboot: routes and the pin go, the store and the files stay
    for r in set(testhost.routes()) - set(sess.before.routes):
        testhost.run_host(["ip", "route", "del", *r.split()], check=True)
    for n in pinned(testhost):
        testhost.run_host(["ip", "neigh", "del", *n.split()[:3]], check=True)
    assert sorted(testhost.routes()) == sess.before.routes and pinned(testhost) == []
    assert store_contents(testhost) != sess.before.store
    m = next_start_takes_back(testhost)
    assert int(m.group(3)) >= 3 and int(m.group(4)) == 0, "\n".join(testhost.log_lines()[-30:])
    assert_as_before(testhost, sess.before)
    whole_session_ends_clean(testhost, gw, sess, len(gw.tunnels()))


@pytest.mark.time_limit(240)
def test_a_dns_server_another_program_added_after_the_crash_is_kept(testhost, gateway):
    gw, sess = killed_after_the_whole_set_up(testhost, gateway)
    r = testhost.run_private(["/usr/sbin/networksetup", "-setdnsservers", "Ethernet",
                              "10.99.0.53", "10.77.0.53", "9.9.9.9"])
    assert r.returncode == 0, r.stderr
    next_start_takes_back(testhost)
    dns = store_contents(testhost)["preferences.json"]["NetworkServices"][sysconfig_store.SERVICE]["DNS"]
    assert dns == {"ServerAddresses": ["10.77.0.53", "9.9.9.9"], "SearchDomains": ["lan.test"]}
    assert sysconfig_store.resolver(testhost) == "search lan.test\nnameserver 10.77.0.53\nnameserver 9.9.9.9\n"
    assert sorted(testhost.routes()) == sess.before.routes
    assert (testhost.etc_dir / "hosts").read_bytes() == sess.before.hosts


def _corrupt(path):
    path.write_text("vpnc_daemon change record 1\npid 7\nsection routes\nhost en0 0")
    path.chmod(0o600)


def _link(path):
    target = path.with_name("record-target")
    target.write_text("vpnc_daemon change record 1\npid 7\nend\n")
    target.chmod(0o600)
    os.symlink(target, path)


def _other_owner(path):
    path.write_text("vpnc_daemon change record 1\npid 7\nsection arp\npin 10.77.0.1 en0 0:1:2:3:4:5\nend\n")
    path.chmod(0o600)
    os.chown(path, 1, 1)


BAD_RECORDS = {"corrupt": (_corrupt, "has a last line without its end"),
               "a link": (_link, "is a link"),
               "of another owner": (_other_owner, "is not root's or others may write to it")}


@pytest.mark.time_limit(200)
@pytest.mark.parametrize("case", BAD_RECORDS.values(), ids=BAD_RECORDS.keys())
def test_a_record_that_fails_its_checks_is_set_aside_and_the_start_goes_on(testhost, gateway, case):
    make, why = case
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw)
    make(record_path(testhost))
    testhost.start_daemon()
    m = testhost.wait_log(r"record of host changes left by an earlier run (.*): set aside as (\S+), nothing undone$",
                          30)
    assert why in m.group(1)
    aside = testhost.run_dir / os.path.basename(m.group(2))
    assert aside.name.startswith(RECORD + ".bad.") and os.path.lexists(aside)
    assert not os.path.lexists(record_path(testhost))
    assert not any(TAKEN_BACK.search(ln) for ln in testhost.log_lines())
    whole_session_ends_clean(testhost, gw, sess, 0)
    assert os.path.lexists(aside)


def _hosts_link(testhost):
    hosts = testhost.etc_dir / "hosts"
    target = testhost.etc_dir / "hosts.elsewhere"
    target.write_bytes(hosts.read_bytes())
    hosts.unlink()
    os.symlink("/etc/hosts.elsewhere", hosts)
    return lambda: (os.readlink(hosts) == "/etc/hosts.elsewhere"
                    and b"intra.example.test" in target.read_bytes())


def _hosts_emptied(testhost):
    hosts = testhost.etc_dir / "hosts"
    hosts.write_bytes(b"")
    return lambda: hosts.read_bytes() == b""


HOSTS_EDGES = {"made a link": (_hosts_link, "is no longer a regular file"),
               "emptied": (_hosts_emptied, "holds none of the host map's lines at the end (emptied")}


@pytest.mark.time_limit(200)
@pytest.mark.parametrize("case", HOSTS_EDGES.values(), ids=HOSTS_EDGES.keys())
def test_etc_hosts_another_program_made_a_link_or_emptied_is_left_and_the_hosts_own_file_kept(
        testhost, gateway, case):
    change, line = case
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw).start(navtype="standalone")
    left_as_is = change(testhost)
    testhost.signal_daemon()
    sess.assert_ended()
    m = testhost.wait_log(rf"/etc/hosts {re.escape(line)}.*the host's own file kept as (\S+)$", 10)
    assert left_as_is()
    kept = testhost.etc_dir / os.path.basename(m.group(1))
    assert kept.name.startswith("hosts.bak.tevra.") and kept.read_bytes() == sess.before.hosts
    assert not (testhost.etc_dir / "hosts.bak.tevra").exists()
