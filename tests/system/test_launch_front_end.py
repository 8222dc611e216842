"""vpnc_launch, the command-line front end, against the real daemon in the test
host: a "commandline" session (CONNECT OK, and CONNECT FAIL with status 1 for
a gateway the daemon refuses), a standalone session watched with `status` and
ended with `stop`, the cookie never on a command line or in an environment,
fields over their bounds refused before any connection, and a listener on
127.0.0.1:6666 that is not root's never handed anything."""
from __future__ import annotations

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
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


def front_end(testhost, tmp_path, launch, *args, stdin=None):
    """vpnc_launch in the host namespace, with a private /etc/hosts and
    resolver: a Popen with text pipes."""
    hosts, resolv = resolver_files(tmp_path)
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'
    return testhost.popen_host(
        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", str(hosts),
         str(resolv), str(launch), *args],
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={"PATH": "/usr/bin:/bin", "LANG": "C"})


def run_front_end(testhost, tmp_path, launch, *args, stdin=None, timeout=90):
    p = front_end(testhost, tmp_path, launch, *args, stdin=stdin)
    out, err = p.communicate(stdin, timeout=timeout)
    return p.returncode, out, err


def read_line_with(p: subprocess.Popen, text: str, timeout: float) -> str:
    """Lines of the front end's output until one holds `text`."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = p.stdout.readline()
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
    assert st == {"client_address": "10.200.0.2", "bytes_in": conn.bytes_sent,
                  "bytes_out": conn.bytes_received}, st
    status, out, err = run_front_end(testhost, tmp_path, launch, "status")
    assert status == 0 and "client address 10.200.0.2" in out, (out, err)

    status, out, err = run_front_end(testhost, tmp_path, launch, "stop")
    assert status == 0, (out, err, testhost.describe_daemon())
    assert "terminate request echoed" in out and "the daemon has ended" in out, out
    sess.assert_ended()
    sess.assert_host_put_back()
    rest, err = p.communicate(timeout=30)
    assert p.returncode == 0, (rest, err)
    assert "the daemon ended the session" in rest


@pytest.mark.time_limit(150)
def test_ctrl_c_ends_a_standalone_session_through_the_terminate_request(testhost, gateway, tmp_path, launch):
    gw = gateway(g.Scenario())
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon()
    assert testhost.wait_listening(timeout=10), testhost.describe_daemon()
    cookie_file = tmp_path / "cookie"
    cookie_file.write_text(COOKIE)
    p = front_end(testhost, tmp_path, launch, "connect", "--gateway", HOSTNAME, "--cookie-file", str(cookie_file))
    read_line_with(p, "session up: client address 10.200.0.2", 60)
    testhost.wait_log(r":launch command$", 30)
    # setpriv, nsenter, unshare and sh each exec the next: the pid is vpnc_launch's
    os.kill(p.pid, signal.SIGINT)
    rest, err = p.communicate(timeout=60)
    assert p.returncode == 0, (rest, err)
    assert "session ended; the daemon has ended" in rest, rest
    testhost.wait_log(r"receive a terminate signal from java applet", 10)
    sess.assert_ended()
    sess.assert_host_put_back()


# Each row: extra arguments, what goes to standard input, the field named
# (and the exit status, when not 4).
OVER_BOUND = {
    "cookie": ([], "c" * 256 + "\n", "session_cookie: 256 bytes, over its bound of 255"),
    "hostname": (["--gateway", "h" * 64, "--address", g.GATEWAY_IP], COOKIE + "\n",
                 "hostname: 64 bytes, over its bound of 63"),
    "mode": (["--mode", "m" * 64], COOKIE + "\n", "navtype: 64 bytes, over its bound of 63"),
    "proxy_user": (["--proxy", "basic", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u" * 64],
                   COOKIE + "\npw\n", "proxy_user: 64 bytes, over its bound of 63"),
    "proxy_passwd": (["--proxy", "basic", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u"],
                     COOKIE + "\n" + "p" * 32 + "\n", "proxy_passwd: 32 bytes, over its bound of 31"),
    "proxy_domain": (["--proxy", "ntlm", "--proxy-address", "10.77.0.1:3128", "--proxy-user", "u",
                      "--proxy-domain", "d" * 100], COOKIE + "\npw\n", "proxy_domain: 100 bytes, over its bound of 99"),
    "cookie_missing": ([], "", "the session cookie is missing"),
    # within its bound, but no name the daemon takes
    "hostname_form": (["--gateway", "gw_1.example.test", "--address", g.GATEWAY_IP], COOKIE + "\n",
                      "a host name is labels of letters, digits and '-'", 2),
}


@pytest.mark.time_limit(60)
@pytest.mark.parametrize("row", list(OVER_BOUND))
def test_field_over_its_bound_is_refused_before_any_connection(testhost, tmp_path, launch, row):
    extra, stdin, message, *status_given = OVER_BOUND[row]
    with testhost.host_ns():
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    with lsock:
        lsock.bind(("127.0.0.1", 6666))
        lsock.listen(8)
        args = ["connect", "--gateway", HOSTNAME, *extra]
        status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin=stdin)
        assert status == (status_given or [4])[0], (out, err)
        assert message in err, err
        lsock.setblocking(False)
        with pytest.raises(BlockingIOError):
            lsock.accept()  # a connection made would wait in the backlog


@pytest.mark.time_limit(60)
def test_name_that_does_not_resolve_and_no_daemon_listening(testhost, tmp_path, launch):
    status, out, err = run_front_end(testhost, tmp_path, launch, "connect", "--gateway", "no-such-gw.example.test",
                                     stdin=COOKIE + "\n")
    assert status == 5 and "does not resolve" in err, (out, err)
    for args in (["connect", "--gateway", HOSTNAME], ["status"], ["stop"]):
        status, out, err = run_front_end(testhost, tmp_path, launch, *args, stdin=COOKIE + "\n")
        assert status == 3, (args, out, err)
        assert "nothing listens on 127.0.0.1:6666" in err, err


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
