"""vpnc_launch, the command-line front end, against the real daemon in the test
host: a "commandline" session (CONNECT OK, and CONNECT FAIL with status 1 for
a gateway the daemon refuses), a standalone session watched with `status` and
ended with `stop`, the cookie never on a command line or in an environment,
fields over their bounds refused before any package is sent, a listener on
127.0.0.1:6666 that is not root's never handed anything, a daemon already in
a session refused, every wait ended by a signal, and a daemon that dies told
as such."""
from __future__ import annotations

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gateway as g  # noqa: E402
import scenario  # noqa: E402
from scenario import COOKIE, HOSTNAME, gateway  # noqa: E402,F401  (gateway: fixture)
from testhost import default_daemon  # noqa: E402
from tunnel_session import TunnelSession, send_udp_on, tun_names, wait_until  # noqa: E402

TRUST_FILE = "/etc/tevra_vpn/trusted-gateways"
UNASKED = ("the session ended without this vpnc_launch asking: a stop from another terminal, a signal, the browser "
           "watch, or the daemon ended abnormally; its log says which")
REPO = Path(__file__).resolve().parents[2]
pytestmark = pytest.mark.skipif(not scenario.tunnel_built(), reason="no tunnel bring-up")


@pytest.fixture(scope="module")
def launch() -> Path:
    p = default_daemon().resolve().parent / "vpnc_launch"
    if not p.is_file():
        pytest.fail(f"{p} is missing: build it (bash scripts/build.sh)", pytrace=False)
    return p


def resolver_files(tmp_path: Path) -> tuple[Path, Path]:
    """A hosts file naming the test gateway, and a resolver that answers
    nothing else at once (no DNS server on the host namespace's loopback)."""
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{g.GATEWAY_IP} {HOSTNAME}\n")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    return hosts, resolv


def front_end(testhost, tmp_path, launch, *args, stdin=None, stdout=subprocess.PIPE):
    """vpnc_launch in the host namespace, with a private /etc/hosts and
    resolver: a Popen with text pipes."""
    hosts, resolv = resolver_files(tmp_path)
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'
    return testhost.popen_host(
        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", str(hosts),
         str(resolv), str(launch), *args],
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=stdout, stderr=subprocess.PIPE, text=True, env={"PATH": "/usr/bin:/bin", "LANG": "C"})


def run_front_end(testhost, tmp_path, launch, *args, stdin=None, timeout=90, stdout=subprocess.PIPE):
    p = front_end(testhost, tmp_path, launch, *args, stdin=stdin, stdout=stdout)
    out, err = p.communicate(stdin, timeout=timeout)
    return p.returncode, out, err


def read_line_with(p: subprocess.Popen, text: str, timeout: float, stream: str = "stdout") -> str:
    """Lines of the front end's output (or its standard error) until one holds `text`."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = getattr(p, stream).readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return line
    raise AssertionError(f"no line with {text!r} from vpnc_launch: {seen!r}; stderr: "
                         f"{p.stderr.read() if p.poll() is not None else '(running)'}")


def processes_holding(secret: bytes) -> list[str]:
    """Every process on the machine whose argv or environment holds `secret`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for what in ("cmdline", "environ"):
            try:
                if secret in Path(f"/proc/{pid}/{what}").read_bytes():
                    found.append(f"{pid} {what}")
            except OSError:
                continue
    return found


@pytest.mark.time_limit(150)
def test_commandline_session_by_name_comes_up_with_connect_ok(testhost, gateway, tmp_path, launch):
    gw = gateway(g.Scenario())
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME,
                                     "--mode", "commandline", stdin=COOKIE + "\n")
    assert status == 0, (out, err, testhost.describe_daemon())
    assert "session up (CONNECT OK)" in out
    assert f"gateway {HOSTNAME} ({g.GATEWAY_IP}) port 443, mode commandline" in out
    # the daemon got the name, the resolved address and the cookie
    assert gw.tunnel_requests and COOKIE.encode() in gw.tunnel_requests[0]
    testhost.wait_log(r"NAVTYPE := commandline$", 10)
    testhost.signal_daemon()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()


@pytest.mark.time_limit(150)
def test_refused_gateway_gives_connect_fail_and_status_1(testhost, gateway, tmp_path, launch):
    gw = gateway(g.Scenario(), self_signed=True)  # not listed in the trust file
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie_file = tmp_path / "cookie"
    cookie_file.write_text(COOKIE + "\n")
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", f"{HOSTNAME}:443",
                                     "--address", g.GATEWAY_IP, "--mode", "commandline",
                                     "--cookie-file", str(cookie_file))
    assert status == 1, (out, err)
    assert "CONNECT FAIL" in err and "gateway certificate refused" in err and TRUST_FILE in err, err
    testhost.wait_log(r"gateway certificate refused for gw\.example\.test \(self-signed certificate\)", 10)
    assert all(c.request == b"" for c in gw.connections), "the cookie went to a refused gateway"
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()


@pytest.mark.time_limit(180)
def test_standalone_session_with_status_and_stop_puts_the_host_back(testhost, gateway, tmp_path, launch):
    gw = gateway(g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")]))
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie = f"SESSIONID={secrets.token_hex(16)}"  # this test's own, whatever else runs
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--mode", "standalone",
                  stdin="")
    p.stdin.write(cookie + "\n")
    p.stdin.flush()
    read_line_with(p, "session up: client address 10.200.0.2", 60)
    testhost.wait_log(r":launch command$", 30)
    assert cookie.encode() in gw.tunnel_requests[0]
    # while the session runs: the cookie is in no process's argv or environment
    assert processes_holding(cookie.encode()) == []
    assert p.poll() is None, "vpnc_launch does not stay with a standalone session"
    read_line_with(p, "address 10.200.0.2  in ", 30)  # the periodic statistics

    # a datagram into the tunnel: the counts the daemon reports are the gateway's
    send_udp_on(testhost, tun_names(testhost)[0], "10.99.0.5", 9999, b"x" * 200)
    conn = sess.conn
    assert wait_until(lambda: conn.bytes_received > 0, 10)
    status, out, err = run_front_end(testhost, tmp_path, launch, "status", "--json")
    assert status == 0, (out, err)
    st = json.loads(out)
    assert st == {"state": "up", "client_address": "10.200.0.2", "bytes_in": conn.bytes_sent,
                  "bytes_out": conn.bytes_received}, st
    status, out, err = run_front_end(testhost, tmp_path, launch, "status")
    assert status == 0 and "client address 10.200.0.2" in out, (out, err)
    with open("/dev/full", "w") as full:  # an answer that cannot be written is no success
        status, _, err = run_front_end(testhost, tmp_path, launch, "status", stdout=full)
    assert status == 12 and "standard output could not be written" in err, err

    status, out, err = run_front_end(testhost, tmp_path, launch, "stop")
    assert status == 0, (out, err, testhost.describe_daemon())
    assert "terminate request echoed" in out and "the daemon has ended" in out, out
    sess.assert_ended()
    sess.assert_host_put_back()
    # the watcher did not ask for that end: it says so, at once and non-zero,
    # and never as a death
    rest, err = p.communicate(timeout=5)
    assert p.returncode == 10, (rest, err)
    assert UNASKED in err and "may have died" not in err, err


def standalone_session(testhost, gateway, tmp_path, launch):
    """A standalone session through vpnc_launch, up: (TunnelSession, Popen)."""
    gw = gateway(g.Scenario())
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie_file = tmp_path / "cookie"
    cookie_file.write_text(COOKIE)
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--cookie-file", str(cookie_file))
    read_line_with(p, "session up: client address 10.200.0.2", 60)
    testhost.wait_log(r":launch command$", 30)
    return sess, p


@pytest.mark.time_limit(150)
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=["SIGINT", "SIGHUP"])
def test_signal_ends_a_standalone_session_through_the_terminate_request(testhost, gateway, tmp_path, launch,
                                                                         sig):
    sess, p = standalone_session(testhost, gateway, tmp_path, launch)
    # setpriv, nsenter, unshare and sh each exec the next: the pid is vpnc_launch's
    os.kill(p.pid, sig)
    rest, err = p.communicate(timeout=60)
    assert p.returncode == 0, (rest, err)
    assert "session ended; the daemon has ended" in rest, rest
    testhost.wait_log(r"receive a terminate signal from java applet", 10)
    sess.assert_ended()
    sess.assert_host_put_back()


# Each row: extra arguments, what goes to standard input, the text of the
# refusal, and whether it needs a secret (so the daemon is asked first; the
# exit status when not 4).
OVER_BOUND = {
    "cookie": ([], "c" * 256 + "\n", "the session cookie: 256 bytes, over its bound of 255", True),
    "hostname": (["--gateway", "h" * 64, "--address", g.GATEWAY_IP], COOKIE + "\n",
                 "--gateway: 64 bytes, over its bound of 63", False),
    "proxy_user": (["--proxy", "basic", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u" * 64],
                   COOKIE + "\npw\n", "--proxy-user: 64 bytes, over its bound of 63", False),
    "proxy_passwd": (["--proxy", "basic", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u"],
                     COOKIE + "\n" + "p" * 32 + "\n", "the proxy password: 32 bytes, over its bound of 31", True),
    "proxy_domain": (["--proxy", "ntlm", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u",
                      "--proxy-domain", "d" * 100], COOKIE + "\npw\n",
                     "--proxy-domain: 100 bytes, over its bound of 99", False),
    "cookie_missing": ([], "", "the session cookie: missing", True),
    "cookie_line_unending": ([], "c" * (8 << 20), "the session cookie: longer than 1024 bytes", True),
    # within its bound, but no name the daemon takes
    "hostname_form": (["--gateway", "gw_1.example.test", "--address", g.GATEWAY_IP], COOKIE + "\n",
                      "a host name is labels of letters, digits and '-'", False, 2),
}


class AwaitingDaemon:
    """A root listener on 127.0.0.1:6666 that behaves as a daemon awaiting its
    package: it reads every connection to its end and closes it, keeping
    what each one sent."""

    def __init__(self, testhost):
        with testhost.host_ns():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self.sock.bind(("127.0.0.1", 6666))
        self.sock.listen(8)
        self.received: list[bytes] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(30)
                got = b""
                try:
                    while b := c.recv(4096):
                        got += b
                except OSError:
                    pass
                self.received.append(got)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)


@pytest.mark.time_limit(60)
@pytest.mark.parametrize("row", list(OVER_BOUND))
def test_field_over_its_bound_is_refused_before_the_package(testhost, tmp_path, launch, row):
    extra, stdin, message, needs_secret, *status_given = OVER_BOUND[row]
    listener = AwaitingDaemon(testhost)
    try:
        args = ["connect", *([] if "--gateway" in extra else ["--gateway", HOSTNAME]), *extra]
        started = time.monotonic()
        status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin=stdin)
        assert status == (status_given or [4])[0], (out, err)
        assert message in err, err
        assert time.monotonic() - started < 15, "the refusal took its time"
    finally:
        listener.close()
    # at most the daemon was asked what it does (its four bytes); no package
    stat = (0xFEEDC0DE).to_bytes(4, "big")
    assert listener.received == ([stat] if needs_secret else []), listener.received


@pytest.mark.time_limit(60)
def test_name_that_does_not_resolve_and_no_daemon_listening(testhost, tmp_path, launch):
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", "no-such-gw.example.test",
                                     stdin=COOKIE + "\n")
    assert status == 5 and "does not resolve" in err, (out, err)
    for args in (["connect", "--gateway", HOSTNAME], ["status"], ["stop"]):
        status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin=COOKIE + "\n")
        assert status == 3, (args, out, err)
        assert "nothing listens on 127.0.0.1:6666" in err, err
        # on Linux the person is pointed at the test host, where sessions are sound
        assert "on Linux a session runs inside the test host: bash scripts/try.sh" in err, err


LISTENER = r"""
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 6666))
s.listen(8)
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(30)
got = b""
while True:
    b = c.recv(4096)
    if not b:
        break
    got += b
print(len(got), flush=True)
"""


@pytest.mark.time_limit(60)
def test_listener_not_owned_by_root_gets_nothing(testhost, tmp_path, launch):
    impostor = testhost.popen_host(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/usr/bin/python3", "-c", LISTENER],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert impostor.stdout.readline().strip() == "listening", impostor.stderr.read()
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME,
                                     stdin=COOKIE + "\n")
    assert status == 6, (out, err)
    assert "belongs to uid 65534, not root" in err and "nothing sent" in err, err
    assert impostor.stdout.readline().strip() == "0", "the impostor received bytes"


def commandline_session_on_a_silent_gateway(testhost, tmp_path, launch):
    """A "commandline" connect whose daemon hangs in the TLS handshake (a
    gateway that takes the connection and never speaks): the Popen, once the
    daemon holds its listener for that session."""
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--mode", "commandline", stdin="")
    p.stdin.write(COOKIE + "\n")
    p.stdin.flush()
    read_line_with(p, "package sent", 30)
    testhost.wait_log(r"launcher listener held: further connections are closed at once in commandline mode$", 10)
    return p


@pytest.mark.time_limit(120)
def test_sigterm_ends_a_commandline_connect_waiting_for_its_verdict(testhost, tmp_path, launch):
    hanging = scenario.silent_gateway(testhost)
    try:
        p = commandline_session_on_a_silent_gateway(testhost, tmp_path, launch)
        started = time.monotonic()
        os.kill(p.pid, signal.SIGTERM)
        out, err = p.communicate(timeout=5)
        assert time.monotonic() - started < 5
        assert p.returncode == 11, (out, err)
        # what the daemon is left doing, and how to end it
        assert "stopped waiting for the verdict (SIGTERM)" in err and "SIGTERM to the daemon" in err, err
        # ended while its handshake still hangs: a gateway gone first would
        # fail the handshake, and the daemon would end on its own
        testhost.signal_daemon()
    finally:
        hanging.close()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()


@pytest.mark.time_limit(150)
def test_commandline_session_is_told_plainly_and_refused_before_any_package(testhost, tmp_path, launch):
    hanging = scenario.silent_gateway(testhost)
    try:
        first = commandline_session_on_a_silent_gateway(testhost, tmp_path, launch)
        for args in (["connect", "--gateway", HOSTNAME, "--address", g.GATEWAY_IP], ["status"], ["stop"]):
            started = time.monotonic()
            status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin="OTHERCOOKIE\n", timeout=30)
            assert status == 8, (args, out, err)
            assert 'the daemon runs a "commandline" session' in err and "SIGTERM" in err, (args, err)
            assert "nothing listens" not in err and "package sent" not in out, (args, out, err)
            assert time.monotonic() - started < 10, args
        status, out, err = run_front_end(testhost, tmp_path, launch, "status", "--json", timeout=30)
        assert status == 8 and json.loads(out) == {"state": "commandline_session"}, (out, err)
        assert first.poll() is None, "the first launcher's wait ended"
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=10)
        testhost.signal_daemon()  # while its handshake still hangs, as above
    finally:
        hanging.close()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()


@pytest.mark.time_limit(150)
def test_second_connect_during_a_standalone_session_is_refused(testhost, gateway, tmp_path, launch):
    sess, first = standalone_session(testhost, gateway, tmp_path, launch)
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", "other-gw.example.test",
                                     "--address", "198.18.0.9", stdin="OTHERCOOKIE\n", timeout=60)
    assert status == 8, (out, err)
    assert "the daemon already runs a session (client address 10.200.0.2)" in err and "stop it first" in err, err
    # nothing claims that session as this one's
    assert "session up" not in out and "package sent" not in out, out
    assert first.poll() is None
    os.kill(first.pid, signal.SIGINT)
    rest, err = first.communicate(timeout=60)
    assert first.returncode == 0 and "session ended; the daemon has ended" in rest, (rest, err)
    sess.assert_host_put_back()


@pytest.mark.time_limit(150)
def test_daemon_killed_during_a_session_is_told_and_non_zero(testhost, gateway, tmp_path, launch):
    _, p = standalone_session(testhost, gateway, tmp_path, launch)
    testhost.signal_daemon(signal.SIGKILL)
    testhost.wait_daemon_exit(10)
    rest, err = p.communicate(timeout=5)  # seen at once, not at the next statistics request
    assert p.returncode == 10, (rest, err)
    assert UNASKED in err and "docs/host.md#the-session-ended-without-being-asked" in err, err
    assert "the daemon ended the session" not in rest


V6ONLY_LISTENER = r"""
import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", 6666))
s.listen(8)
print("listening", flush=True)
s.accept()
"""


@pytest.mark.time_limit(60)
def test_user_ipv6_only_listener_beside_the_daemon_does_not_stop_status(testhost, tmp_path, launch):
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    other = testhost.popen_host(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", "-c", V6ONLY_LISTENER],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert other.stdout.readline().strip() == "listening", other.stderr.read()
    status, out, err = run_front_end(testhost, tmp_path, launch, "status", "--json")
    # the daemon took the connection: its answer, not a refusal of the listener
    assert status == 9 and json.loads(out) == {"state": "no_session"}, (out, err)
    assert "uid 65534" not in err and "no session is up: the daemon awaits its package" in err, err


@pytest.mark.time_limit(60)
def test_cookie_file_that_is_no_regular_file_is_refused_at_once(testhost, tmp_path, launch):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    for path in ("/dev/zero", str(fifo)):
        started = time.monotonic()
        status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME,
                                         "--cookie-file", path, timeout=20)
        assert status == 4, (path, out, err)
        assert f"--cookie-file {path}: not a regular file" in err, err
        assert time.monotonic() - started < 10, path


# Each row: the arguments, the exit status, a text of the answer (standard
# error, or standard output for status 0). None of these reaches a daemon.
USAGE = [
    (["connect", "--gateway", "a.example", "--gateway", "b.example"], 2, "--gateway given twice"),
    (["status", "--json", "--json"], 2, "--json given twice"),
    (["connect", "--gateway", "0x7f.1"], 2, "--gateway 0x7f.1: the resolver would read this as an IPv4 address"),
    (["connect", "--gateway", "1.2.3"], 2, "--gateway 1.2.3: the resolver would read this"),
    (["connect", "--gateway", "127.1:443"], 2, "--gateway 127.1: the resolver would read this"),
    (["connect", "--gateway", "010.0.0.1"], 2, "--gateway 010.0.0.1: the resolver would read this"),
    (["connect", "--gateway", "gw.example", "--address", "0x7f.1"], 2, "--address 0x7f.1: no IPv4 address"),
    (["connect", "--gateway", "gw.example:0"], 2, "--gateway gw.example:0: the port is not a number"),
    (["connect", "--gateway", "gw.example", "--mode", "safari"], 2, "--mode safari: not a mode"),
    (["connect", "--gateway", "gw.example", "--mode", "m" * 64], 2, "not a mode"),
    (["connect", "--gateway", "gw.example", "--proxy", "basic", "--proxy-address", "10.0.0.1:70000",
      "--proxy-user", "u"], 2, "--proxy-address 10.0.0.1:70000"),
    (["connect", "--gateway", "gw.example", "--proxy-user", "u"], 2, "need --proxy"),
    (["connect", "--gateway"], 2, "--gateway needs a value"),
    (["connect", "--gateway", "gw.example", "--bogus"], 2, "unknown option --bogus for connect"),
    (["stop", "extra"], 2, "unexpected argument extra for stop"),
    (["restart"], 2, "unknown command restart"),
    (["--version"], 0, "vpnc_launch"),
]


@pytest.mark.parametrize("args,status,text", USAGE, ids=[" ".join(r[0])[:40] for r in USAGE])
def test_usage_errors_name_the_option_typed(launch, args, status, text):
    p = subprocess.run([str(launch), *args], capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert p.returncode == status, (p.stdout, p.stderr)
    assert text in (p.stdout if status == 0 else p.stderr), (p.stdout, p.stderr)


def test_an_answer_that_cannot_be_written_is_no_success(launch):
    with open("/dev/full", "w") as full:
        for args in (["--version"], ["--help"]):
            p = subprocess.run([str(launch), *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=10)
            assert p.returncode == 12, (args, p.stderr)


@pytest.mark.time_limit(150)
def test_browser_watch_end_is_told_as_an_end_not_asked_for(testhost, gateway, tmp_path, launch):
    browser = testhost.start_named("firefox")
    gw = gateway(g.Scenario())
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie_file = tmp_path / "cookie"
    cookie_file.write_text(COOKIE)
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--mode", "Firefox",
                  "--cookie-file", str(cookie_file))
    read_line_with(p, "session up: client address 10.200.0.2", 60)
    browser.stop()
    testhost.wait_log(r"browser is quit, vpnc should exit!$", 30)
    rest, err = p.communicate(timeout=60)
    assert p.returncode == 10, (rest, err)
    assert UNASKED in err and "may have died" not in err, err
    assert testhost.wait_daemon_exit(30) == 0
    sess.assert_host_put_back()


def misnamed_gateway(testhost, gateway):
    return gateway(g.Scenario(), cert_name="other.example.test")


def refused_gateway(testhost, gateway):
    return None  # nothing listens on the gateway's address: the connect is refused


def silent(testhost, gateway):
    return scenario.silent_gateway(testhost)


# Each row: how the gateway fails, and the line of the daemon's log for it
# (among the causes the front end lists).
FAILING_GATEWAYS = {
    "refused": (refused_gateway, r"socket to LUM,connect error"),
    "silent": (silent, r"ssl connect failed"),
    "misnamed": (misnamed_gateway, r"gateway certificate refused for gw\.example\.test \(hostname mismatch\)"),
}


@pytest.mark.time_limit(180)
@pytest.mark.parametrize("row", list(FAILING_GATEWAYS))
def test_failed_bring_up_is_told_as_the_daemons_end_with_the_causes(testhost, gateway, tmp_path, launch, row):
    make, log_line = FAILING_GATEWAYS[row]
    made = make(testhost, gateway)
    try:
        testhost.start_daemon()
        assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
        cookie_file = tmp_path / "cookie"
        cookie_file.write_text(COOKIE)
        p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--cookie-file",
                      str(cookie_file))
        out, err = p.communicate(timeout=150)
    finally:
        if isinstance(made, socket.socket):
            made.close()
    assert p.returncode == 1, (out, err)
    assert "the daemon ended before the session came up" in err, err
    assert "waits for another package" not in err and "may have died" not in err, err
    # the causes in order, the daemon's line for each, and where its log is
    causes = ["(1) the gateway cannot be reached", "(2) it takes the connection and never answers",
              "(3) its certificate is issued to another name", "(4) the trust file does not list it",
              "(5) the gateway refused the session cookie"]
    assert [err.find(c) for c in causes] == sorted(err.find(c) for c in causes) and err.find(causes[0]) > 0, err
    assert "journalctl -t vpnc_daemon" in err and "/tmp/vpnc_daemon.log" in err, err
    testhost.wait_log(log_line, 10)
    assert testhost.wait_daemon_exit(60) == 0


def bring_up_on_a_silent_gateway(testhost, tmp_path, launch):
    """A standalone connect whose daemon hangs in the TLS handshake: the Popen,
    once its package is sent."""
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie_file = tmp_path / "cookie"
    cookie_file.write_text(COOKIE)
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--cookie-file", str(cookie_file))
    read_line_with(p, "package sent", 30)
    testhost.wait_log(r"NAVTYPE := standalone$", 10)
    return p


@pytest.mark.time_limit(150)
def test_ctrl_c_once_during_a_bring_up_is_the_end_asked_for(testhost, tmp_path, launch):
    hanging = scenario.silent_gateway(testhost)
    try:
        p = bring_up_on_a_silent_gateway(testhost, tmp_path, launch)
        os.kill(p.pid, signal.SIGINT)
        line = read_line_with(p, "ending the session (SIGINT): terminate request sent", 5)
        assert "once its bring-up ends" in line and "a second Ctrl-C stops waiting" in line, line
        # the handshake's bound passes, the daemon ends: the end this front end asked for
        out, err = p.communicate(timeout=90)
    finally:
        hanging.close()
    assert p.returncode == 0, (out, err)
    assert "the end it asked for" in out, (out, err)
    assert "without this vpnc_launch asking" not in err and "may have died" not in err, err
    assert testhost.wait_daemon_exit(30) == 0


@pytest.mark.time_limit(120)
def test_ctrl_c_twice_during_a_bring_up_stops_waiting_at_once(testhost, tmp_path, launch):
    hanging = scenario.silent_gateway(testhost)
    try:
        p = bring_up_on_a_silent_gateway(testhost, tmp_path, launch)
        os.kill(p.pid, signal.SIGINT)
        read_line_with(p, "a second Ctrl-C stops waiting", 5)
        started = time.monotonic()
        os.kill(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=5)
        assert time.monotonic() - started < 5
        testhost.signal_daemon()  # while its handshake still hangs, as above
    finally:
        hanging.close()
    assert p.returncode == 11, (out, err)
    assert "stopped waiting (SIGINT): the terminate request is sent" in err, err
    assert testhost.wait_daemon_exit(60) == 0


@pytest.mark.time_limit(150)
def test_status_during_a_bring_up_says_so_and_keeps_json_clean(testhost, tmp_path, launch):
    hanging = scenario.silent_gateway(testhost)
    try:
        first = bring_up_on_a_silent_gateway(testhost, tmp_path, launch)
        # the bring-up's own progress line, on standard error, within 10 s of its start
        read_line_with(first, "the session is coming up:", 15, "stderr")
        started = time.monotonic()
        st = front_end(testhost, tmp_path, launch, "status", "--json")
        read_line_with(st, "a session may be coming up; it answers once up", 10, "stderr")
        assert time.monotonic() - started < 6
        os.kill(st.pid, signal.SIGINT)
        out, err = st.communicate(timeout=5)
        assert st.returncode == 11, (out, err)
        assert json.loads(out) == {"state": "interrupted"}, out
        first.send_signal(signal.SIGTERM)
        read_line_with(first, "a second Ctrl-C stops waiting", 5)
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=10)
        testhost.signal_daemon()  # while its handshake still hangs, as above
    finally:
        hanging.close()
    assert testhost.wait_daemon_exit(60) == 0


CLOSING_LISTENER = r"""
import socket
s = socket.socket()
s.bind(("127.0.0.1", 6666))
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.close()
"""


@pytest.mark.time_limit(60)
def test_impostor_that_closes_at_once_is_judged_by_its_listener(testhost, tmp_path, launch):
    impostor = testhost.popen_host(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/usr/bin/python3", "-c", CLOSING_LISTENER],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert impostor.stdout.readline().strip() == "listening", impostor.stderr.read()
        for args in (["status"], ["stop"], ["connect", "--gateway", HOSTNAME]):
            status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin=COOKIE + "\n")
            assert status == 6, (args, out, err)
            assert "belongs to uid 65534, not root" in err and "commandline" not in err, (args, err)
    finally:
        impostor.kill()
        impostor.wait(10)


def man_text(page: Path) -> str:
    p = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, timeout=30,
                       env={"PATH": "/usr/bin:/bin", "MANWIDTH": "200", "LANG": "C", "MAN_KEEP_FORMATTING": ""})
    assert p.returncode == 0, p.stderr
    return p.stdout


def test_manual_pages_read_with_man_and_agree_with_help(launch):
    help_text = subprocess.run([str(launch), "--help"], capture_output=True, text=True, timeout=10).stdout
    page = man_text(REPO / "docs/man/vpnc_launch.1")
    flat = " ".join(page.split())
    # the same options, each way
    import re
    options = lambda t: set(re.findall(r"--[a-z][a-z-]+", t))  # noqa: E731
    assert options(help_text) == options(page.split("OUTCOMES")[0]), (options(help_text) ^ options(page))
    # the same synopsis
    usage = help_text.split("\n\n")[0].replace("usage: ", "")
    for line in usage.splitlines():
        assert " ".join(line.split()) in flat, line
    # the same exit statuses, each with the same words
    statuses = re.findall(r"^\s+(\d+)  (.+)$", help_text.split("Exit status:")[1], re.M)
    assert [int(n) for n, _ in statuses] == list(range(13))
    section = " ".join(page.split("EXIT STATUS")[1].split("OUTCOMES")[0].split())
    for n, words in statuses:
        assert f"{n} {words}" in section, (n, words)
    daemon = man_text(REPO / "docs/man/vpnc_daemon.8")
    for part in ("/var/run/vpnc_daemon.lock", "/etc/tevra_vpn/trusted-gateways", "journalctl -t vpnc_daemon"):
        assert part in daemon, part
