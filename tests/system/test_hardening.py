"""Every way the daemon can end puts the host back, and a peer that stops
answering never holds it: SIGHUP (a closed terminal) tears down like SIGTERM,
the terminate echo reaches its launcher while a newer connection arrives,
a gateway that stops in the middle of a TLS record or never answers the
connect costs a bounded wait, the full tunnel's default route comes back
when the network-service store names no router, and /etc/hosts ends as it
was also when there was none or a backup of an earlier run was left."""

import contextlib
import functools
import os
import signal
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gateway as g  # noqa: E402
import launcher as launcher_mod  # noqa: E402
import scenario  # noqa: E402
import sysconfig_store  # noqa: E402
from scenario import gateway  # noqa: E402,F401  (fixture)
from tunnel_session import TunnelSession, teardowns, wrapped_tools  # noqa: E402

pytestmark = pytest.mark.skipif(
    not (scenario.tunnel_built() and scenario.built("vpn_dtor_qn2", "logout_vpn")),
    reason="probe: tunnel bring-up or controller not built in this daemon")

TERMINATE_ECHO = b"\xde\xed\xc0\xde"
IO_BOUND = 30        # the daemon's bound on a gateway read or write, s
CONNECT_BOUND = 10   # its bound on one TCP connect, s


def session_scenario(flags=0):
    """Routes, host map, DNS and a disconnect command: all of it must come back."""
    return g.Scenario(flags=flags, resources=[g.Resource("10.99.0.0", "255.255.255.0")],
                      host_map=[("10.99.0.10", "intra.example.test")],
                      dns=["10.99.0.53"], search_domains=["corp.example.test"],
                      disconnect_commands=["true disconnect"])


@pytest.mark.time_limit(90)
@pytest.mark.parametrize("flags", [0, g.NETCFG_FULL_TUNNEL], ids=["split", "full"])
def test_sighup_tears_down_and_puts_the_host_back(testhost, gateway, flags):
    gw = gateway(session_scenario(flags))
    sess = TunnelSession(testhost, gw).start()
    assert (testhost.etc_dir / "hosts").read_bytes() != sess.before.hosts
    testhost.signal_daemon(signal.SIGHUP)
    testhost.wait_log(r"call vpnc_dtor:%d$" % signal.SIGHUP, 20)
    sess.assert_ended(60)
    sess.assert_host_put_back()
    assert len(sess.logouts()) == 1


@pytest.mark.time_limit(60)
def test_realtime_signal_is_ignored(testhost, gateway):
    sess = TunnelSession(testhost, gateway(session_scenario())).start()
    testhost.signal_daemon(signal.SIGRTMIN + 2)
    # the daemon goes on: a signal sent after it is still taken
    mark = testhost.log_mark()
    testhost.signal_daemon(signal.SIGSYS)
    testhost.wait_log(r"detectrouteopen = 1!", 10, start=mark)
    assert testhost.daemon_status is None
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    sess.assert_host_put_back()


def slow_teardown_tools(testhost, tmp_path):
    """The stand-ins, with a route tool that takes 3 s to delete the resource
    network's route: a teardown long enough to connect during it."""
    return wrapped_tools(tmp_path, "route", 'case " $* " in *" delete -net 10.99.0.0 "*) sleep 3;; esac')


@pytest.mark.time_limit(90)
def test_terminate_echo_reaches_its_connection_while_a_newer_one_arrives(
        testhost, gateway, make_launcher, tmp_path):
    start = testhost.start_daemon
    testhost.start_daemon = functools.partial(start, tools=slow_teardown_tools(testhost, tmp_path))
    sess = TunnelSession(testhost, gateway(session_scenario())).start(navtype="standalone")
    first = make_launcher()
    testhost.wait_log(r"received data from autolaunch socket", 10)
    mark = testhost.log_mark()
    first.request(launcher_mod.TERMINATE_REQUEST_CODE)
    testhost.wait_log(r"receive a terminate signal from java applet", 20, start=mark)
    testhost.wait_log(r"vpn_dtor_qn2:will close vpn_session sock", 20, start=mark)
    # a second extra connection, accepted while the teardown waits for the route tool
    make_launcher()
    assert first.recv_exact(4, 60) == TERMINATE_ECHO
    sess.assert_ended(60)
    assert not any("Failed to send dead response" in ln for ln in testhost.log_lines())
    sess.assert_host_put_back()


@pytest.mark.time_limit(150)
def test_gateway_stopping_in_a_record_leads_to_a_reconnection_within_the_bound(
        testhost, gateway):
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw).start()
    first = sess.conn
    mark = testhost.log_mark()
    started = time.monotonic()
    first.stall_in_record()
    testhost.wait_log(r"the gateway left a record unfinished for %d s, read given up" % IO_BOUND,
                      IO_BOUND + 30, start=mark)
    waited = time.monotonic() - started
    assert IO_BOUND - 2 <= waited <= IO_BOUND + 25, waited
    second = gw.wait_tunnel(2, 60)
    assert second is not None, testhost.describe_daemon()
    testhost.wait_log(r"reconnected_add_route return 0$", 30, start=mark)
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    sess.assert_host_put_back()


@contextlib.contextmanager
def syn_dropping_listener(testhost, port):
    """A listener in the gateway namespace whose accept queue is full: the
    kernel drops every further SYN, as a gateway behind a dead link does."""
    with testhost.gw_ns():
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        ls.bind((g.GATEWAY_IP, port))
        ls.listen(0)
        filler.settimeout(5)
        filler.connect((g.GATEWAY_IP, port))
        yield
    finally:
        filler.close()
        ls.close()


@pytest.mark.time_limit(120)
def test_unanswered_connect_fails_each_attempt_within_the_bound(testhost):
    port = 4443
    with syn_dropping_listener(testhost, port):
        testhost.start_daemon()
        lch = launcher_mod.Launcher(testhost).connect()
        started = time.monotonic()
        lch.send_package(scenario.package(launcher_mod, gateway_port=port))
        # three versions, one connect each, then the failure reply
        assert scenario.read_verdict(lch, 3 * CONNECT_BOUND + 40) == "FAIL"
        waited = time.monotonic() - started
        assert 3 * CONNECT_BOUND - 2 <= waited <= 3 * CONNECT_BOUND + 30, waited
        # the log reader may lag behind the reply
        mark = 0
        for _ in range(3):
            testhost.wait_log(r"no answer to the connect within %d s, attempt given up" % CONNECT_BOUND,
                              10, start=mark)
            mark = next(i for i, r in enumerate(testhost.log_records())
                        if i >= mark and "no answer to the connect" in r.msg) + 1


@pytest.mark.time_limit(90)
def test_full_tunnel_default_route_comes_back_without_a_router_in_the_store(testhost, gateway):
    gw = gateway(session_scenario(g.NETCFG_FULL_TUNNEL))
    sess = TunnelSession(testhost, gw).start()
    assert any(r.startswith("default via 1.1.1.1 ") for r in testhost.routes())
    # the store loses the service (a host whose store differs from its network)
    sysconfig_store.seed(testhost, preferences={"ServiceOrder": [], "NetworkServices": {}},
                         dynamic_store={}, replace=True)
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    assert sorted(testhost.routes()) == sess.before.routes
    assert any("the saved default route through %s is put back" % sysconfig_store.ROUTER in ln
               for ln in testhost.log_lines())
    assert teardowns(testhost) == 1


@pytest.mark.time_limit(90)
@pytest.mark.parametrize("case", ["no hosts file", "backup of an earlier run"])
def test_hosts_file_is_put_back_whatever_was_there(testhost, gateway, case):
    gw = gateway(session_scenario())
    sess = TunnelSession(testhost, gw)
    hosts = testhost.etc_dir / "hosts"
    backup = testhost.etc_dir / "hosts.bak.tevra"
    clean = hosts.read_bytes()
    if case == "no hosts file":
        hosts.unlink()
    else:
        # an earlier run ended without its teardown: its line is still in place
        backup.write_bytes(clean)
        hosts.write_bytes(clean + b"10.99.0.99\tstale.example.test\n")
    sess.start()
    up = hosts.read_bytes()
    assert b"intra.example.test" in up and b"stale.example.test" not in up, up
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    if case == "no hosts file":
        assert not hosts.exists()
    else:
        assert hosts.read_bytes() == clean
    assert not backup.exists()
    assert sorted(testhost.routes()) == sess.before.routes


def resolved(testhost, name):
    """The IPv4 addresses the test host's resolver gives for `name`, as a
    program of the host sees them (hosts file only: no DNS query)."""
    r = testhost.run_private(["getent", "ahostsv4", name])
    return sorted({ln.split()[0] for ln in r.stdout.splitlines() if ln.split()})


# The host map may not give loopback names, this machine's names or names the
# host's own file maps another address: resolvers merge every hosts line of a
# name, so a request meant for this machine would go to the gateway.
@pytest.mark.time_limit(90)
@pytest.mark.parametrize("own_mapped", [True, False], ids=["own-name-in-hosts", "own-name-not-in-hosts"])
def test_host_map_leaves_loopback_own_and_mapped_names_alone(testhost, gateway, own_mapped):
    own = socket.gethostname()
    (testhost.etc_dir / "nsswitch.conf").write_text("hosts: files\n")
    hosts = ("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
             + (f"{sysconfig_store.HOST_IP}\t{own}\n" if own_mapped else "")
             + "10.77.0.5\tprinter.lan\n")
    (testhost.etc_dir / "hosts").write_text(hosts)
    sneaky = ["localhost", own, own.upper(), "Printer.LAN", "test-mac.local", "ip6-loopback",
              "app.localhost", "localhost.localdomain", "localhost6", "ip6-allnodes", "localhost.."]
    gw = gateway(g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")],
                            host_map=[("10.99.0.1", n) for n in sneaky] + [("10.99.0.10", "intra.example.test")]))
    # the macOS local host name, as the configuration daemon keeps it
    store = dict(sysconfig_store.DYNAMIC_STORE)
    store["Setup:/Network/HostNames"] = {"LocalHostName": "Test-Mac"}
    sess = TunnelSession(testhost, gw, dynamic_store=store).start()

    assert resolved(testhost, "localhost") == ["127.0.0.1"]
    assert resolved(testhost, own) == ([sysconfig_store.HOST_IP] if own_mapped else [])
    assert resolved(testhost, "printer.lan") == ["10.77.0.5"]
    assert resolved(testhost, "test-mac.local") == []
    # a sign-in callback on http://app.localhost:PORT/ stays on this machine
    for name in ("app.localhost", "localhost.localdomain", "localhost6", "ip6-allnodes"):
        assert resolved(testhost, name) == [], name
    # the rest of the map is written as before
    assert resolved(testhost, "intra.example.test") == ["10.99.0.10"]
    text = (testhost.etc_dir / "hosts").read_text()
    assert text.startswith(hosts) and "10.99.0.1\t" not in text, text
    skipped = [ln for ln in testhost.log_lines() if "host map entry" in ln and " skipped: " in ln]
    assert len(skipped) == len(sneaky), skipped
    assert any(f"'{own}' is this machine's own name" in ln for ln in skipped), skipped
    assert any("'Printer.LAN' is already mapped by the host's own hosts file" in ln for ln in skipped), skipped
    assert any("'app.localhost' is a loopback name" in ln for ln in skipped), skipped
    assert any("'localhost..' is a name with an empty label" in ln for ln in skipped), skipped

    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    sess.assert_host_put_back()
