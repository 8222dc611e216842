"""The launcher channel of the real daemon, through the test launcher.

Where no gateway listens, a package that is taken makes the daemon try the
gateway, fail the handshake, answer a "commandline" launcher with "CONNECT
FAIL" and exit with status 0. The tests of local peers that stall (a package
sent a byte now and then, replies never read) bring a session up against the
test gateway."""
import errno
import os
import re
import resource
import select
import shlex
import signal
import socket
import struct
import subprocess
import threading
import time
import warnings
from pathlib import Path

import pytest

import gateway as g
import launcher as launcher_mod
import scenario
from launcher import CONNECT_FAIL, STAT_REQUEST_CODE, build_package
from scenario import gateway  # noqa: F401  (fixture)
from testhost import daemon_tool_paths, default_tools
from tunnel_session import CLIENT_IP, TunnelSession, store_contents, tun_names

HANDSHAKE_S = 30  # a refused TCP connect fails at once; this bounds the rest


def cookie_taken(cookie):
    """The line that tells a package with this cookie was taken: the log
    shows the cookie's length only."""
    return "SESSION COOKIE : (%d characters)" % len(cookie)


def _take_good_package(th, make_launcher, cookie):
    """Send a good "commandline" package on a new connection and check that
    this one is taken whole (its cookie's length and launch mode are logged) and that
    the daemon goes on to the handshake: no gateway answers, so the launcher
    gets "CONNECT FAIL" and the daemon ends with status 0."""
    lc = make_launcher()
    lc.send_package(session_cookie=cookie)
    th.wait_log(re.escape(cookie_taken(cookie)) + "$", timeout=10)
    assert not any(cookie in ln for ln in th.log_lines())
    th.wait_log("NAVTYPE := commandline$", timeout=5)
    m = th.wait_log("initial process handler failed|Exsit vpn client daemon main start",
                    timeout=HANDSHAKE_S)
    if "initial process handler" in m.group(0):
        # a daemon without the handshake's handler set stops here (status
        # 255); the package was taken all the same
        warnings.warn("handshake handler set not built in this daemon: "
                      "\"CONNECT FAIL\" after a taken package not checked")
        assert th.wait_daemon_exit(10) == 255
        return lc
    assert lc.recv_exact(len(CONNECT_FAIL), timeout=HANDSHAKE_S) == CONNECT_FAIL
    assert th.wait_daemon_exit(HANDSHAKE_S) == 0
    return lc


def test_wrong_magic_is_closed_unanswered_and_next_connection_is_taken(daemon, make_launcher):
    th = daemon
    first = make_launcher()
    first.send_package(magic=0xFEEDC0DF, session_cookie="BADMAGIC")  # last byte differs
    th.wait_log("read finish but pkg is invalid", timeout=10)
    assert first.poll(10) == b"", "the rejected connection is closed without a reply"
    assert cookie_taken("BADMAGIC") not in "\n".join(th.log_lines())
    _take_good_package(th, make_launcher, "SECONDCOOKIE")
    assert sum("accept success" in ln for ln in th.log_lines()) >= 2


def test_wrong_magic_flood_beyond_the_descriptor_limit_then_the_launcher(daemon, make_launcher):
    """Refused connections the peer keeps open must not fill the daemon's
    descriptor table: with a limit of 64, 150 of them, then the launcher."""
    th = daemon
    resource.prlimit(th.daemon_pid, resource.RLIMIT_NOFILE, (64, 64))
    flood = []
    for _ in range(150):
        lc = make_launcher()
        lc.send_package(magic=0, session_cookie="FLOOD")
        flood.append(lc)
    wait_until = time.monotonic() + 60
    while sum("read finish but pkg is invalid" in ln for ln in th.log_lines()) < len(flood):
        assert time.monotonic() < wait_until, "not every refused package was read: " + \
            "\n".join(th.log_lines()[-5:])
        time.sleep(0.1)
    assert all(lc.poll(10) == b"" for lc in flood), "a refused connection was kept open"
    assert not any("accept failed" in ln for ln in th.log_lines())
    _take_good_package(th, make_launcher, "AFTERFLOOD")


def _cookie_without_end():
    return {"raw": {164: b"C" * (1188 - 164)}}


REFUSED = [
    # (id, package fields, log line the refusal gives or None)
    ("hostname-64", {"hostname": "h" * 64}, "source hostname length is larger then destination"),
    # (the cookie runs over the launch mode too: not "commandline" any more)
    ("cookie-to-end", _cookie_without_end(), "source cookie length is larger then destination"),
    ("proxy-user-64", {"proxy_type": 2, "proxy_ip": "198.18.0.1", "proxy_port": 3128,
                       "proxy_user": "u" * 64}, "proxy uname is larger than destination's buffer"),
    ("proxy-type-5", {"proxy_type": 5, "proxy_ip": "198.18.0.1", "proxy_port": 3128}, None),
    ("ipv6-empty", {"is_ipv6": 1, "gateway_ip6_text": ""},
     "Failed to translate java ip string to ipv6 format"),
    ("gateway-0", {"gateway_ip": "0.0.0.0"}, None),
    ("navtype-64", {"navtype": "n" * 64}, None),
]


@pytest.mark.parametrize("fields,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_package_then_next_package_is_taken(daemon, make_launcher, fields, message):
    th = daemon
    first = make_launcher()
    first.send_package(build_package(**fields))
    if message:
        th.wait_log(message, timeout=10)
    pkg = build_package(**fields)
    if pkg[676:688] == b"commandline\0":
        # a "commandline" launcher hears of the refusal
        assert first.recv_exact(len(CONNECT_FAIL), timeout=10) == CONNECT_FAIL
    else:
        assert CONNECT_FAIL not in (first.poll(1) or b"")
    _take_good_package(th, make_launcher, "NEXTCOOKIE")


PROBE_CLOSED = "launcher connection closed without a package (a probe)"
PACKAGE_CUT = "connection ended or failed before the whole package arrived"


# A connection closed after nothing or a statistics request (the package's
# first 4 bytes are the same) is how vpnc_launch asks what the daemon is
# doing: it is logged as such, not as a failure (it used to read as the cut
# package's error). More of a package keeps the error line.
@pytest.mark.parametrize("sent,line", [(0, PROBE_CLOSED), (4, PROBE_CLOSED), (100, PACKAGE_CUT),
                                       (1187, PACKAGE_CUT)],
                         ids=["closed-after-0", "closed-after-4", "closed-after-100", "closed-after-1187"])
def test_connection_closed_before_the_whole_package_is_dropped(daemon, make_launcher, sent, line):
    th = daemon
    short = make_launcher()
    short.send(build_package(session_cookie="PARTIAL")[:sent])
    short.close()
    th.wait_log(re.escape(line) + "$", timeout=10)
    other = PACKAGE_CUT if line == PROBE_CLOSED else PROBE_CLOSED
    assert not any(other in ln for ln in th.log_lines())
    _take_good_package(th, make_launcher, "WHOLECOOKIE")
    assert cookie_taken("PARTIAL") not in "\n".join(th.log_lines())


TERMINATING = [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2]


@pytest.mark.parametrize("sig", TERMINATING, ids=lambda s: s.name)
def test_terminating_signal_while_the_package_is_awaited(daemon, sig):
    th = daemon
    th.signal_daemon(sig)
    assert th.wait_daemon_exit(15) == 0
    th.wait_log(f"call vpnc_dtor:{int(sig)}$", timeout=1)
    th.wait_log("Exsit vpn client daemon on signal", timeout=1)


def test_terminating_signal_after_a_refused_package(daemon, make_launcher):
    """The refusal clears what the package filled while the signal thread's
    teardown reads the session record (the TSan daemon reports a race)."""
    th = daemon
    lc = make_launcher()
    lc.send_package(build_package(proxy_type=2, proxy_ip="198.18.0.1", proxy_port=3128,
                                  proxy_user="u" * 64))
    th.wait_log("configuration package refused, waiting for the next one", timeout=10)
    th.signal_daemon(signal.SIGTERM)
    assert th.wait_daemon_exit(30) == 0
    th.wait_log("Exsit vpn client daemon on signal", timeout=1)


def test_dash_v_as_second_argument_is_ignored(testhost, launcher_channel):
    if not launcher_channel:
        pytest.skip("capability probe: the daemon does not listen on 127.0.0.1:6666 within 5 s")
    testhost.start_daemon(args=["start", "-v"])
    assert testhost.wait_listening(timeout=5), testhost.describe_daemon()
    assert "VPNC2_1_0_54" not in testhost.daemon_output()[0]
    testhost.signal_daemon(signal.SIGTERM)
    assert testhost.wait_daemon_exit(15) == 0


def test_launcher_port_already_taken_ends_the_start_with_a_failure_and_the_reason(
        testhost, launcher_channel):
    """Without its listener the daemon cannot serve: it says why on standard
    error (address, port, reason), logs the bind failure and ends with
    status 1, not with the clean end's 0."""
    if not launcher_channel:
        pytest.skip("capability probe: the daemon does not listen on 127.0.0.1:6666 within 5 s")
    with testhost.host_ns():
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    with taken:
        taken.bind(("127.0.0.1", 6666))
        taken.listen()
        testhost.start_daemon()
        assert testhost.wait_daemon_exit(15) == 1
        testhost.wait_log(r"bind failed, error id %d$" % errno.EADDRINUSE, timeout=10)
    assert testhost.daemon_output()[1].splitlines() == [
        "vpnc_daemon: launcher listener 127.0.0.1:6666: bind failed: " + os.strerror(errno.EADDRINUSE)]


def _closed_at_once(th, timeout=5):
    """Whether one new connection to the launcher port is taken and then
    closed by the daemon within `timeout`, without a byte from it (False:
    refused, or held open)."""
    with th.host_ns():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    with s:
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", 6666))
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except (ConnectionRefusedError, socket.timeout):
            return False


OTHER_USER = 65534

# A local user's try at the launcher port, as the daemon's neighbour would:
# SO_REUSEADDR set, which binds beside connections but never beside a listener.
_BIND_AS_OTHER_USER = """
import errno, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 6666))
    s.listen()
    print("bound")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
"""


def _other_user_binds_the_port(th):
    r = th.run_host(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
                     "/usr/bin/python3", "-I", "-c", _BIND_AS_OTHER_USER], check=True)
    return r.stdout.strip()


def _assert_port_held(th):
    """The daemon's listener is bound, a further connection is closed at
    once, and another user cannot take the port."""
    assert th.listening()
    assert _closed_at_once(th), th.describe_daemon()
    assert _other_user_binds_the_port(th) == "EADDRINUSE"


def test_commandline_listener_is_held_and_further_connections_closed_while_the_handshake_runs(
        daemon, make_launcher):
    """Nothing is read from a "commandline" launcher after its package, but
    the port stays the daemon's: a later connection (a launcher trying
    again) is closed at once instead of being left unanswered, and no one
    else can bind the port for the next launcher's package; the verdict
    still comes on the package's own connection."""
    th = daemon
    hanging = scenario.silent_gateway(th)
    try:
        lc = make_launcher()
        lc.send_package(session_cookie="ONLYONE")
        th.wait_log("launcher listener held: further connections are closed at once in commandline mode$",
                    timeout=10)
        _assert_port_held(th)
        th.wait_log(r"launcher connections closed at once: 1 in all, 1 since the last line$", timeout=5)
        assert th.daemon_status is None, "the handshake against a hanging gateway is over already"
        # a forced end while the TLS handshake hangs: the verdict, then the exit
        th.signal_daemon(signal.SIGTERM)
        assert lc.recv_exact(len(CONNECT_FAIL), timeout=HANDSHAKE_S) == CONNECT_FAIL
        assert th.wait_daemon_exit(15) == 0
    finally:
        hanging.close()


def test_package_sent_in_small_pieces_is_taken(daemon, make_launcher):
    th = daemon
    lc = make_launcher()
    pkg = build_package(session_cookie="PIECES")
    for i in range(0, len(pkg), 97):
        lc.send(pkg[i:i + 97])
    th.wait_log(re.escape(cookie_taken("PIECES")) + "$", timeout=10)
    th.wait_log("NAVTYPE := commandline$", timeout=5)


def test_daemon_started_without_standard_input(testhost, launcher_channel, make_launcher):
    # descriptor 0 is an ordinary descriptor the daemon may get for a socket
    if not launcher_channel:
        pytest.skip("capability probe: the daemon does not listen on 127.0.0.1:6666 within 5 s")
    testhost.start_daemon(close_stdin=True)
    assert testhost.wait_listening(timeout=5), testhost.describe_daemon()
    _take_good_package(testhost, make_launcher, "NOSTDIN")


# ---------------------------------------------------- peers that stall

# The daemon's bounds on a launcher peer (client/launcher/launcher_channel.h), s.
PACKAGE_BOUND = 20   # the whole package, from the accept
REPLY_BOUND = 5      # one reply, or the terminate echo
TERMINATE_ECHO = b"\xde\xed\xc0\xde"
REPLY_GIVEN_UP = r"the launcher did not take the reply within %d s" % REPLY_BOUND

needs_tunnel = pytest.mark.skipif(
    not (scenario.tunnel_built() and scenario.built("vpn_dtor_qn2")),
    reason="probe: tunnel bring-up or controller not built in this daemon")


def _session_scenario():
    return g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")])


def _pipeline_until_stuck(lc):
    """Statistics requests, never a reply read, until the daemon has taken
    none for 2 s: the thread serving the connection is then stuck on its
    replies. Small buffers make that come soon."""
    s = lc.sock
    for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        s.setsockopt(socket.SOL_SOCKET, opt, 4096)
    s.setblocking(False)
    reqs = struct.pack(">I", STAT_REQUEST_CODE) * 4096
    sent = 0
    try:
        while select.select([], [s], [], 2)[1]:
            try:
                # the requests repeat every 4 bytes: a partial send goes on in step
                sent += s.send(reqs[sent % 4:len(reqs) - 4 + sent % 4])
            except BlockingIOError:
                continue
            assert sent < 64 << 20, "the daemon never stopped reading"
    finally:
        s.setblocking(True)
    assert sent >= 4


def _let_go_within(lc, secs):
    """Whether the daemon ends the connection within `secs`, seen without
    reading (a read would let a stuck reply through)."""
    p = select.poll()
    p.register(lc.sock, select.POLLRDHUP)
    return any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
               for _, ev in p.poll(secs * 1000))


@needs_tunnel
@pytest.mark.parametrize("slow", ["first", "extra"])
def test_reader_that_never_reads_holds_no_newer_connection(testhost, gateway, make_launcher, slow):
    """The first connection, or an extra one, pipelines statistics requests
    and reads nothing: a newer extra connection is still answered at once,
    its statistics and its terminate request, and the stuck reply ends the
    slow connection's service within the bound."""
    sess = TunnelSession(testhost, gateway(_session_scenario())).start(navtype="standalone")
    if slow == "first":
        stuck = sess.launcher
    else:
        mark = testhost.log_mark()
        stuck = make_launcher()
        testhost.wait_log(r"received data from autolaunch socket", 10, start=mark)
    mark = testhost.log_mark()
    _pipeline_until_stuck(stuck)
    newer = make_launcher()
    t0 = time.monotonic()
    assert newer.stats(timeout=REPLY_BOUND - 1).client_ip == CLIENT_IP
    assert time.monotonic() - t0 < REPLY_BOUND - 1
    if slow == "first":
        # its thread gives up the reply it cannot send
        testhost.wait_log(REPLY_GIVEN_UP, REPLY_BOUND + 30, start=mark)
        testhost.wait_log(r"Failed to send (ip address|receive data statistics|sent data statistics) "
                          r"to java applet", 5, start=mark)
    else:
        # replaced: its worker ends within the bound and lets the connection go
        assert _let_go_within(stuck, REPLY_BOUND + 30), "the replaced connection is still held"
    assert newer.stats().client_ip == CLIENT_IP
    assert newer.terminate() == TERMINATE_ECHO
    sess.assert_ended(60)
    sess.assert_host_put_back()


# ------------------------------------------------------- one daemon per host

LOCK_FILE = "vpnc_daemon.lock"  # in /var/run, the test host's private /run


def _inner_pid(th):
    """The daemon's pid as the test host's own processes see it."""
    status = (Path("/proc") / str(th.daemon_pid) / "status").read_text()
    return int(re.search(r"^NSpid:.*\s(\d+)$", status, re.M).group(1))


def _second_daemon(th, daemon_path, *args):
    """Another daemon started in the same test host, as a person would by
    hand; one that does start is ended by `timeout` (status 137)."""
    wrapper = shlex.split(os.environ.get("VPNC_DAEMON_WRAPPER", ""))
    return th.run_private(["/usr/bin/timeout", "-s", "KILL", "15", *wrapper, str(daemon_path), *args],
                          timeout=60, program=str(daemon_path))


class _SessionState:
    """What the host holds during the first daemon's session."""

    def __init__(self, th):
        self.routes = sorted(th.routes())
        self.hosts = (th.etc_dir / "hosts").read_bytes()
        self.store = store_contents(th)
        self.links = th.links()


@pytest.mark.parametrize("phase", [
    "awaiting-package",
    pytest.param("commandline", marks=needs_tunnel),
    pytest.param("standalone", marks=needs_tunnel),
])
def test_second_daemon_is_refused_before_it_touches_the_host(testhost, launcher_channel, gateway,
                                                             daemon_path, make_launcher, phase):
    """One daemon at a time, whatever the first one is doing: a second one
    says on standard error which daemon runs and ends with status 1, having
    read and changed nothing; the first one goes on, and its end puts the
    host back exactly."""
    if not launcher_channel:
        pytest.skip("capability probe: the daemon does not listen on 127.0.0.1:6666 within 5 s")
    th = testhost
    if phase == "awaiting-package":
        sess = None
        th.start_daemon()
        assert th.wait_listening(timeout=5), th.describe_daemon()
    else:
        sess = TunnelSession(th, gateway(_session_scenario())).start(navtype=phase)
        if phase != "commandline":
            # the inside-proxy step's one line comes a second after the
            # bring-up (a timer): it is the first daemon's, so it goes
            # before the mark (syslog lines carry no pid to tell them apart)
            th.wait_log(r"function: generate_insideproxy_script:", timeout=30)
    first = _inner_pid(th)
    during = _SessionState(th)
    journal, mark = len(th.journal_entries()), th.log_mark()
    t0 = time.monotonic()
    second = _second_daemon(th, daemon_path)
    assert time.monotonic() - t0 < 10
    assert second.returncode == 1, second
    line = f"another daemon is running (pid {first}); not started"
    assert second.stderr.splitlines() == ["vpnc_daemon: " + line]
    # its one log line is all it did: no tool run, nothing on the host read or
    # changed (the line is its last act: once it is in, every earlier one is)
    th.wait_log(re.escape(line) + "$", timeout=10, start=mark)
    theirs = [r.msg for r in th.log_records()[mark:]]
    assert [m.split(":", 2)[-1] for m in theirs] == [line], theirs
    assert len(th.journal_entries()) == journal
    now = _SessionState(th)
    assert (now.routes, now.hosts, now.store, now.links) == \
        (during.routes, during.hosts, during.store, during.links)
    assert th.daemon_status is None
    if sess is None:
        # the version needs no lock
        version = _second_daemon(th, daemon_path, "-v")
        assert (version.returncode, version.stdout) == (0, "VPNC2_1_0_54\n"), version
        _take_good_package(th, make_launcher, "FIRSTDAEMON")
        return
    if phase == "commandline":
        _assert_port_held(th)
        th.signal_daemon(signal.SIGTERM)
    else:
        assert sess.launcher.terminate() == TERMINATE_ECHO
    sess.assert_ended(60)
    sess.assert_host_put_back()


def test_lock_of_a_daemon_killed_with_sigkill_is_taken_by_the_next(daemon):
    """The lock goes with the process, however it ends: no stale lock."""
    th = daemon
    lock = th.run_dir / LOCK_FILE
    assert lock.read_text() == f"{_inner_pid(th)}\n"
    th.signal_daemon(signal.SIGKILL)
    assert th.wait_daemon_exit(15) == -signal.SIGKILL
    th.start_daemon()
    assert th.wait_listening(timeout=5), th.describe_daemon()
    assert lock.read_text() == f"{_inner_pid(th)}\n"
    th.signal_daemon(signal.SIGTERM)
    assert th.wait_daemon_exit(15) == 0


def _run_writable(th):
    os.chmod(th.run_dir, 0o777)


def _lock_link(th):
    os.symlink("/tmp/elsewhere", th.run_dir / LOCK_FILE)


def _lock_other_users(th):
    (th.run_dir / LOCK_FILE).touch(mode=0o600)
    os.chown(th.run_dir / LOCK_FILE, OTHER_USER, OTHER_USER)


def _lock_group_writable(th):
    (th.run_dir / LOCK_FILE).touch()
    os.chmod(th.run_dir / LOCK_FILE, 0o620)


def _lock_folder(th):
    (th.run_dir / LOCK_FILE).mkdir()


UNSOUND_LOCK = [
    # (id, how the test host's /run is spoilt, the reason the start gives)
    ("run-writable-by-others", _run_writable, "folder /run is not root's or others may write to it"),
    ("lock-is-a-link", _lock_link, "/run/vpnc_daemon.lock is a link"),
    ("lock-not-root's", _lock_other_users, "/run/vpnc_daemon.lock is not root's or others may write to it"),
    ("lock-group-writable", _lock_group_writable,
     "/run/vpnc_daemon.lock is not root's or others may write to it"),
    ("lock-is-a-folder", _lock_folder, "/run/vpnc_daemon.lock cannot be opened: Is a directory"),
]


@pytest.mark.parametrize("spoil,reason", [c[1:] for c in UNSOUND_LOCK], ids=[c[0] for c in UNSOUND_LOCK])
def test_lock_file_or_folder_failing_the_checks_refuses_the_start(testhost, spoil, reason):
    """Refusing is the safe reading: a daemon without its lock could run
    beside another one."""
    th = testhost
    spoil(th)
    th.start_daemon()
    assert th.wait_daemon_exit(15) == 1
    line = f"one-daemon lock not taken: {reason}; not started"
    assert th.daemon_output()[1].splitlines() == ["vpnc_daemon: " + line]
    th.wait_log(re.escape(line) + "$", timeout=5)
    assert not th.listening()
    assert not (th.tmp_dir / "elsewhere").exists()


# ------------------------------------------ a host that cannot carry a session

def _tool_refusal(path):
    return (f"the macOS tool {path} is missing; not started "
            "(on Linux a session runs inside the test host: bash scripts/try.sh)")


# The tools this machine itself lacks: without the stand-in nothing is at the
# path (where Linux has a route of its own, that one would stand there).
ABSENT_HERE = [p for p in daemon_tool_paths() if not os.path.exists(p)]


@pytest.mark.parametrize("path", ABSENT_HERE, ids=lambda p: Path(p).name)
def test_test_host_without_a_macos_tool_refuses_the_start(testhost, path):
    """Before its lock, its listener and any tool run, the daemon names the
    tool that is missing and ends with status 1."""
    th = testhost
    th.start_daemon(tools={p.name: p for p in default_tools() if p.name != Path(path).name})
    assert th.wait_daemon_exit(15) == 1
    line = _tool_refusal(path)
    assert th.daemon_output()[1].splitlines() == ["vpnc_daemon: " + line]
    th.wait_log(re.escape(line) + "$", timeout=5)
    assert not th.listening()
    assert not (th.run_dir / LOCK_FILE).exists()
    assert th.journal_entries() == []


def test_daemon_outside_the_test_host_refuses_to_start(daemon_path):
    """On this Linux machine itself (its own /usr/sbin) the daemon would run
    Linux's route and ifconfig with macOS arguments and report a broken
    tunnel as up: it ends at once instead. Its network and /run are private
    all the same, so one that did start would touch nothing here, and
    `timeout` ends it (137)."""
    # the macOS-only tools are checked first: the line names one of them
    assert ABSENT_HERE[:1] == ["/usr/sbin/networksetup"], ABSENT_HERE
    wrapper = shlex.split(os.environ.get("VPNC_DAEMON_WRAPPER", ""))
    # after the daemon: what it left in /run (its lock would be there)
    script = 'mount -t tmpfs -o mode=0755 tmpfs /run && { "$@"; rc=$?; ls -A /run; exit $rc; }'
    r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                        "/bin/sh", "-c", script, "sh", "/usr/bin/timeout", "-s", "KILL", "15",
                        *wrapper, str(daemon_path)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r
    assert r.stderr.splitlines() == ["vpnc_daemon: " + _tool_refusal("/usr/sbin/networksetup")], r
    assert r.stdout == "", "it made something in /run"


CLOSED_LOG_EVERY = 10  # s between two counts of the connections closed at once


@needs_tunnel
def test_commandline_session_holds_the_port_and_counts_what_it_closes(testhost, gateway):
    """For the whole of a "commandline" session the port stays the daemon's;
    connections it closes at once are logged with a count, at most one line
    per CLOSED_LOG_EVERY s, and the end puts the host back."""
    sess = TunnelSession(testhost, gateway(_session_scenario())).start(navtype="commandline")
    mark = testhost.log_mark()
    _assert_port_held(testhost)
    testhost.wait_log(r"launcher connections closed at once: 1 in all, 1 since the last line$", 5,
                      start=mark)
    # a burst: each closed at once, all counted, lines CLOSED_LOG_EVERY s apart
    assert all(_closed_at_once(testhost) for _ in range(5))
    count_re = r"launcher connections closed at once: (\d+) in all, (\d+) since the last line$"
    testhost.wait_log(count_re.replace(r"(\d+) in all", "6 in all"), CLOSED_LOG_EVERY + 15, start=mark)
    counts = [(r.time, re.search(count_re, r.msg)) for r in testhost.log_records()[mark:]
              if re.search(count_re, r.msg)]
    assert [int(m.group(1)) for _, m in counts][-1] == sum(int(m.group(2)) for _, m in counts) == 6
    assert len(counts) < 6, [m.group(0) for _, m in counts]
    assert all(b - a >= CLOSED_LOG_EVERY - 1 for (a, _), (b, _) in zip(counts, counts[1:]))
    testhost.signal_daemon(signal.SIGTERM)
    sess.assert_ended(60)
    sess.assert_host_put_back()


def _trickle(th, stop, n):
    """n connections, each sending a package one byte every 3 s; answers
    them once the daemon has accepted all n."""
    mark = th.log_mark()
    conns = [launcher_mod.Launcher(th).connect() for _ in range(n)]

    def trickle(lc):
        pkg = scenario.package(launcher_mod, session_cookie="TRICKLED")
        for i in range(len(pkg)):
            try:
                lc.sock.send(pkg[i:i + 1])
            except OSError:
                return  # dropped
            if stop.wait(3):
                return
    for lc in conns:
        threading.Thread(target=trickle, args=(lc,), daemon=True).start()
    deadline = time.monotonic() + 10
    while sum("accept success" in r.msg for r in th.log_records()[mark:]) < n:
        assert time.monotonic() < deadline, "the tricklers were not all accepted"
        time.sleep(0.05)
    return conns


def test_trickling_connection_alone_is_dropped_after_the_package_bound(daemon, make_launcher):
    th = daemon
    stop = threading.Event()
    try:
        t0 = time.monotonic()
        trickler, = _trickle(th, stop, 1)
        th.wait_log(r"the whole package did not arrive within %d s, connection dropped$"
                    % PACKAGE_BOUND, PACKAGE_BOUND + 30)
        assert PACKAGE_BOUND - 1 <= time.monotonic() - t0 <= PACKAGE_BOUND + 25
        assert trickler.poll(10) == b"", "the dropped connection is closed"
    finally:
        stop.set()
    _take_good_package(th, make_launcher, "AFTERTRICKLE")
    assert cookie_taken("TRICKLED") not in "\n".join(th.log_lines())


@needs_tunnel
def test_tricklers_ahead_of_the_launcher_do_not_delay_its_package(testhost, gateway):
    """Three connections trickling their packages ahead of the launcher: each
    is read within its own bound beside the others, so the launcher's package
    is taken at once (one after another they would hold it for 60 s), and
    they are let go once it is in."""
    gw = gateway(_session_scenario())
    sess = TunnelSession(testhost, gw)
    testhost.start_daemon()
    stop = threading.Event()
    try:
        tricklers = _trickle(testhost, stop, 3)
        lch = sess.launcher = launcher_mod.Launcher(testhost).connect()
        t0 = time.monotonic()
        lch.send_package(scenario.package(launcher_mod, navtype="standalone"))
        testhost.wait_log(re.escape(cookie_taken(scenario.COOKIE)) + "$", PACKAGE_BOUND + 5)
        assert time.monotonic() - t0 < PACKAGE_BOUND + 5
        testhost.wait_log(r"3 other connections awaiting a package dropped$", 5)
        assert all(t.poll(10) == b"" for t in tricklers)
    finally:
        stop.set()
    assert cookie_taken("TRICKLED") not in "\n".join(testhost.log_lines())
    assert gw.wait_tunnel(1, 30) is not None, testhost.describe_daemon()
    testhost.wait_log(r":launch command$", 30)
    sess.tun = tun_names(testhost)[0]
    assert lch.stats().client_ip == CLIENT_IP
    assert lch.terminate() == TERMINATE_ECHO
    sess.assert_ended(60)
    sess.assert_host_put_back()


FLOOD_CONNECTIONS = 60
FLOOD_REQUESTS = 15000
WORKERS_CAP = 8  # extra-connection workers alive at once (client/launcher/launcher_channel.h)


def _daemon_counts(th):
    """(threads, open descriptors) of the daemon."""
    pid = th.daemon_pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


@needs_tunnel
@pytest.mark.time_limit(150)
def test_flood_of_connections_that_never_read_leaves_the_newest_served_at_once(testhost, gateway,
                                                                                  make_launcher):
    """60 extra connections 0.2 s apart, each pipelining 15,000 statistics
    requests with a 1 KiB receive buffer and never reading: over the workers'
    cap the oldest replaced connection is ended at once, so the listener
    keeps up, a new connection is answered at once, and the daemon's
    threads and descriptors stay bounded."""
    sess = TunnelSession(testhost, gateway(_session_scenario())).start(navtype="standalone")
    threads0, fds0 = _daemon_counts(testhost)
    reqs = struct.pack(">I", STAT_REQUEST_CODE) * FLOOD_REQUESTS
    flood = []
    most_threads = most_fds = 0
    try:
        for _ in range(FLOOD_CONNECTIONS):
            with testhost.host_ns():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.connect(("127.0.0.1", 6666))
            flood.append(s)
            try:
                s.send(reqs, socket.MSG_DONTWAIT)  # what the buffers take; the rest is never sent
            except (BlockingIOError, ConnectionError):
                pass
            time.sleep(0.2)
            threads, fds = _daemon_counts(testhost)
            most_threads, most_fds = max(most_threads, threads), max(most_fds, fds)
        newest = make_launcher()
        t0 = time.monotonic()
        assert newest.stats(timeout=10).client_ip == CLIENT_IP
        assert time.monotonic() - t0 < 10
        # the workers' cap bounds both (a few more for what a tool run or
        # another thread holds for a moment), far below one per connection
        assert most_threads <= threads0 + WORKERS_CAP + 2, (threads0, most_threads)
        assert most_fds <= fds0 + WORKERS_CAP + 4, (fds0, most_fds)
        assert testhost.daemon_status is None
        assert newest.terminate() == TERMINATE_ECHO
    finally:
        for s in flood:
            s.close()
    sess.assert_ended(60)
    sess.assert_host_put_back()
