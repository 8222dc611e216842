"""scripts/try.sh, a session by hand: inside its shell a session comes up,
`vpnc_launch status` answers through it, ping, a name and a transfer cross
the tunnel; however it ends (the shell's end, SIGTERM, SIGHUP), no process,
namespace, mount or work directory of it is left; after a SIGKILL the next
run removes the work directory; its switches show a refused cookie and a
gateway that is down."""
from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
TRY = REPO / "scripts" / "try.sh"
NS_KINDS = ("net", "mnt", "pid")

# the quotes keep a terminal's echo of the command from matching its output
STATUS = 'vpnc_launch status; echo "status-exit=$?"\n'
PING = f'ping -n -c 1 -W 10 {demo.SERVER_IP} >/dev/null; echo "ping-exit=$?"\n'
NAME_AND_TRANSFER = (f"getent ahostsv4 {demo.ZONE_NAME} | head -n 1; curl -sS -o /dev/null "
                     f"-w 'http=%{{http_code}} size=%{{size_download}}\\n' "
                     f"http://{demo.SERVER_IP}:{demo.SERVER_PORT}/blob\n")
STOP = 'vpnc_launch stop; wait; echo "stop-""done"\n'
PROMPT_SHOWN = "[vpnc test host /]# "


class TryRun:
    """scripts/try.sh on pipes (commands on its standard input) or at a
    terminal of its own (a pseudo-terminal: the interactive shell)."""

    def __init__(self, work: Path, at_terminal: bool, args: list[str] = ()):
        argv = ["bash", str(TRY), "--work-dir", str(work), *args]
        if at_terminal:
            master, slave = os.openpty()
            self.p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                      start_new_session=True,
                                      preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            self.rfd = self.wfd = master
        else:
            self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, start_new_session=True)
            self.rfd, self.wfd = self.p.stdout.fileno(), self.p.stdin.fileno()
        self.at_terminal = at_terminal
        self.out = ""
        self.sent = 0  # where the output stood when the last input went
        self.cond = threading.Condition()
        self.eof = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self.rfd, 65536)
            except OSError as e:  # a terminal whose other side closed: EIO
                if e.errno != errno.EIO:
                    raise
                data = b""
            with self.cond:
                if not data:
                    self.eof = True
                else:
                    self.out += data.decode(errors="replace")
                self.cond.notify_all()
            if not data:
                return

    def ready(self) -> None:
        """At a terminal: waits for the shell's prompt after the last input
        (a line typed ahead of it may be lost)."""
        if self.at_terminal:
            self.wait_for(re.escape(PROMPT_SHOWN), 90, self.sent)

    def send(self, text: str) -> None:
        with self.cond:
            self.sent = len(self.out)
        os.write(self.wfd, text.encode())

    def end_input(self) -> None:
        if self.at_terminal:
            self.send("exit\n")
        else:
            self.p.stdin.close()

    def wait_for(self, regex: str, timeout: float = 90, start: int = 0) -> re.Match:
        rx = re.compile(regex, re.M)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.out, start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    pytest.fail(f"no {regex!r} in try.sh's output:\n{self.out[-6000:]}")
                self.cond.wait(min(left, 0.5))

    def finish(self, timeout: float) -> int | None:
        """try.sh's exit status; None when it still runs after `timeout`."""
        with contextlib.suppress(subprocess.TimeoutExpired):
            return self.p.wait(timeout)
        return None

    def close(self) -> None:
        # also after a failure or the test's own time limit: try.sh cleans
        # up on SIGTERM; kill it only if that does not end it
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        with self.cond:
            while not self.eof:
                if not self.cond.wait(10):
                    break
        if self.at_terminal and self.rfd >= 0:
            os.close(self.rfd)
            self.rfd = self.wfd = -1
        elif self.p.stdin and not self.p.stdin.closed:
            self.p.stdin.close()


def _descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


class Made:
    """What a running try.sh made, pinned by descriptors: its processes
    (pidfds) and their namespaces other than ours (held open, so an id
    seen later can only be the same namespace)."""

    def __init__(self, root: int):
        self.pidfds: dict[int, int] = {}
        self.ns: dict[str, dict[str, int]] = {k: {} for k in NS_KINDS}
        own = {k: os.readlink(f"/proc/self/ns/{k}") for k in NS_KINDS}
        for pid in _descendants(root):
            with contextlib.suppress(OSError):
                self.pidfds[pid] = os.pidfd_open(pid)
            for kind in NS_KINDS:
                try:
                    fd = os.open(f"/proc/{pid}/ns/{kind}", os.O_RDONLY | os.O_CLOEXEC)
                except OSError:
                    continue
                ns = os.readlink(f"/proc/self/fd/{fd}")
                if ns == own[kind] or ns in self.ns[kind]:
                    os.close(fd)
                else:
                    self.ns[kind][ns] = fd

    def running(self) -> list[int]:
        """The pinned processes that have not ended."""
        return [pid for pid, fd in self.pidfds.items() if not select.select([fd], [], [], 0)[0]]

    def inhabited(self) -> list[str]:
        """Held namespaces in which a process still runs."""
        found = set()
        for entry in filter(str.isdigit, os.listdir("/proc")):
            for kind in NS_KINDS:
                with contextlib.suppress(OSError):
                    ns = os.readlink(f"/proc/{entry}/ns/{kind}")
                    if ns in self.ns[kind]:
                        found.add(f"{ns} (pid {entry})")
        return sorted(found)

    def close(self) -> None:
        for fd in [*self.pidfds.values(), *(fd for d in self.ns.values() for fd in d.values())]:
            os.close(fd)


def _wait_gone(made: Made, timeout: float = 30) -> tuple[list[int], list[str]]:
    deadline = time.monotonic() + timeout
    while True:
        running, inhabited = made.running(), made.inhabited()
        if (not running and not inhabited) or time.monotonic() >= deadline:
            return running, inhabited
        time.sleep(0.1)


def _holders_of(mark: str) -> list[int]:
    """Processes whose command line names `mark`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if mark in Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode():
                found.append(int(entry))
    return found


def _mounts_under(path: Path) -> list[str]:
    with open("/proc/self/mountinfo") as f:
        return [ln for ln in f if ln.split()[4].startswith(str(path))]


@pytest.mark.time_limit(300)
@pytest.mark.parametrize("at_terminal, ending, again, status", [
    # stop, a second session with the daemon started again, then the end of
    # standard input ends the shell
    (False, "commands", True, 0),
    # a terminating signal while the session is up
    (False, signal.SIGTERM, False, 128 + signal.SIGTERM),
    (False, signal.SIGHUP, False, 128 + signal.SIGHUP),
    (True, "commands", False, 0),        # the interactive shell: stop, exit
], ids=["stdin", "sigterm-mid-session", "sighup-mid-session", "terminal"])
def test_try_script_session_and_nothing_left(tmp_path, at_terminal, ending, again, status):
    if os.geteuid() != 0:
        pytest.fail("the system tests run as root (they make namespaces and mounts)",
                    pytrace=False)
    daemon = demo.default_daemon()
    why = demo.cannot_start(daemon)
    if why:
        pytest.fail(f"try.sh cannot run: {why}", pytrace=False)
    work = tmp_path / "try-work"
    run = TryRun(work, at_terminal)
    made = None
    try:
        # the connect command as try.sh prints it
        connect = run.wait_for(r"^\[try\]   (vpnc_launch connect --gateway [^\r\n]*&)\r?$",
                               120).group(1) + "\n"
        run.ready()
        run.send(connect)
        run.wait_for(r"session up: client address 10\.200\.0\.2", 90)
        run.ready()
        run.send(STATUS)
        run.wait_for("status-exit=0", 30)
        assert re.search(r"(?:^|\r)client address 10\.200\.0\.2\r?$", run.out, re.M), run.out[-3000:]
        run.ready()
        run.send(PING)
        run.wait_for("ping-exit=0", 30)
        run.ready()
        run.send(NAME_AND_TRANSFER)
        run.wait_for(f"{re.escape(demo.ZONE_IP)} +STREAM", 30)
        run.wait_for(f"http=200 size={demo.DOWNLOAD_SIZE}", 60)
        run.ready()
        # the daemon's own log lines are shown
        assert "vpnc_daemon: Assigned ip is 10.200.0.2" in run.out
        made = Made(run.p.pid)
        if ending != "commands":
            os.kill(run.p.pid, ending)
        else:
            run.send(STOP)
            run.wait_for("stop-done", 90)
            run.ready()
            if again:
                # the daemon that ended its session is started again for the next
                run.wait_for(r"\[try\] the daemon ended with status 0; "
                             r"a new one \(pid \d+ inside\) listens", 30)
                mark = len(run.out)
                run.send(connect)
                run.wait_for(r"session up: client address 10\.200\.0\.2", 90, mark)
                run.send(STOP)
                run.wait_for("stop-done", 90, mark)
            run.end_input()
        rc = run.finish(120)
        run.close()
        out = run.out
        assert rc == status, out[-6000:]
        assert "[try] the daemon ended with status 0" in out, out[-6000:]
        if ending == "commands":
            assert "terminate request echoed" in out
        # it made a test host: two network namespaces, a PID one, mount ones
        assert len(made.ns["net"]) >= 2 and made.ns["pid"] and made.ns["mnt"], made.ns
        running, inhabited = _wait_gone(made)
        assert running == [] and inhabited == [], (running, inhabited)
        assert _holders_of(str(work)) == []
        assert _mounts_under(work) == []
        assert list(work.iterdir()) == [], list(work.iterdir())
    finally:
        if made is not None:
            made.close()
        run.close()


def _try_can_run():
    if os.geteuid() != 0:
        pytest.fail("the system tests run as root (they make namespaces and mounts)",
                    pytrace=False)
    why = demo.cannot_start(demo.default_daemon())
    if why:
        pytest.fail(f"try.sh cannot run: {why}", pytrace=False)


@pytest.mark.time_limit(300)
@pytest.mark.parametrize("switch, banner, cause", [
    # the gateway answers the tunnel request with 403: the daemon's reading of it
    ("--refuse-cookie", r"refuses every session cookie \(--refuse-cookie\)",
     r"read_parse_rsp:HTTP RESPOND="),
    # nothing listens on the gateway's address and port: connection refused
    ("--gateway-down", r"is down \(--gateway-down\): nothing listens on 198\.18\.0\.1:443",
     r"sock_connect:socket to LUM,connect error, errno 111"),
], ids=["refused-cookie", "gateway-down"])
def test_try_script_shows_a_session_that_cannot_come_up(tmp_path, switch, banner, cause):
    """The banner says what the switch shows; connect fails with the daemon's
    reason in the log, and a new daemon listens for the next try."""
    _try_can_run()
    work = tmp_path / "try-work"
    run = TryRun(work, at_terminal=False, args=[switch])
    try:
        run.wait_for(r"^\[try\] test gateway gw\.example\.test .*" + banner, 120)
        connect = run.wait_for(r"^\[try\]   (vpnc_launch connect --gateway [^\r\n&]*)$", 30).group(1)
        run.send(f'{connect}; echo "connect-""exit=$?"\n')
        run.wait_for("connect-exit=1", 120)
        run.wait_for(cause, 30)
        run.wait_for(r"\[try\] the daemon ended with status 0; a new one \(pid \d+ inside\) listens", 30)
        assert "vpnc_daemon: " in run.out and "session up" not in run.out, run.out[-6000:]
        run.end_input()
        assert run.finish(120) == 0, run.out[-6000:]
    finally:
        run.close()
    assert list(work.iterdir()) == [], list(work.iterdir())


@pytest.mark.time_limit(300)
def test_try_script_after_sigkill_the_next_run_removes_the_work_folder(tmp_path):
    """SIGKILL gives try.sh no clean-up: its work folder (a copy of /etc, the
    test CA's key) stays until the next run removes it. A folder whose run
    still holds its lock is left alone."""
    _try_can_run()
    work = tmp_path / "try-work"
    killed = TryRun(work, at_terminal=False)
    made = None
    try:
        killed.wait_for(r"^\[try\] In the shell below", 120)
        left, = work.glob("vpnc-try-*")
        assert (left / "testhost" / "etc").is_dir()
        made = Made(killed.p.pid)
        os.kill(killed.p.pid, signal.SIGKILL)
        assert killed.finish(30) == -signal.SIGKILL
        running, inhabited = _wait_gone(made)
        assert running == [] and inhabited == [], (running, inhabited)
    finally:
        if made is not None:
            made.close()
        killed.close()
    assert left.is_dir(), "SIGKILL left no work folder: nothing to show"
    # a run that still goes on (its lock held here)
    live = work / "vpnc-try-live"
    live.mkdir(mode=0o700)
    with open(live / ".owner", "w") as owner:
        fcntl.flock(owner, fcntl.LOCK_EX)
        run = TryRun(work, at_terminal=False)
        try:
            run.wait_for(rf"^\[try\] removed {re.escape(str(left))}: the work directory of a run "
                         r"that is gone$", 60)
            assert not left.exists()
            run.wait_for(r"^\[try\] In the shell below", 120)
            run.end_input()
            assert run.finish(120) == 0, run.out[-6000:]
        finally:
            run.close()
        assert f"removed {live}" not in run.out
        assert list(work.iterdir()) == [live], list(work.iterdir())
