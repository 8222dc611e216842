#!/usr/bin/python3
"""A session by hand: the test host, the test gateway (the demo's: client
address 10.200.0.2, the network 10.99.0.0/24 behind it) and the daemon
brought up, then a shell inside the test host (host namespace, the daemon's
private root, the test host's PID namespace) where `vpnc_launch` and the
commands it prints run as printed.

At a terminal the shell is interactive; otherwise it reads its commands
from standard input. The daemon's log lines are printed as they come and
kept in /tmp/vpnc_daemon.log inside. A daemon that ends its session with
status 0 is started again, ready for the next one. When the shell ends (or
on SIGINT before it runs, SIGTERM, SIGHUP) the daemon gets SIGTERM and its
teardown is waited for, then everything goes as in the demo: processes,
namespaces, mounts, the work directory.

--refuse-cookie makes the test gateway refuse every session cookie (it
answers the tunnel request with 403 Forbidden); --gateway-down leaves it
down (nothing listens on its address and port): `vpnc_launch connect` then
shows how a session that cannot come up ends.

Each run's work directory holds a lock for the run's life; at start, the
work directories of earlier runs whose lock is free (their try.sh is gone,
SIGKILL included) are removed: they hold a copy of /etc and the test CA's
key.

usage: try.py [--daemon PATH] [--work-dir DIR] [--log FILE]
              [--refuse-cookie | --gateway-down]
Exit status: the shell's; 1 when the test host, the gateway or the daemon
did not come up; 2 when it could not start (not root, nothing built);
128+N when signal N ended it.
"""
from __future__ import annotations

import argparse
import contextlib
import fcntl
import os
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import demo  # noqa: E402

LOG_INSIDE = "/tmp/vpnc_daemon.log"
COOKIE_INSIDE = "/tmp/session-cookie"
PROMPT = r"[vpnc test host \W]\$ "
DAEMON_END_WAIT = 45  # the daemon ends within 30 s of SIGTERM
WORK_PREFIX = "vpnc-try-"
OWNER = ".owner"  # in a work directory: locked by its run for the run's life

# What the test gateway shows, by switch: the scenario fields it changes,
# None for a gateway that is not started at all.
GATEWAY_MODES = {
    "up": {},
    "refuse-cookie": {"http_status": 403, "http_reason": "Forbidden"},
    "down": None,
}


class Ended(BaseException):
    """A terminating signal: unwinds through the clean-up."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def say(text: str) -> None:
    print(f"[try] {text}", flush=True)


class LogFollower:
    """Prints the test host's new log lines and appends them to the log
    file the shell sees."""

    def __init__(self, th, path: Path):
        self.th, self.path, self.seen = th, path, 0
        path.touch(mode=0o644)

    def pump(self) -> None:
        records = self.th.log_records()[self.seen:]
        if not records:
            return
        self.seen += len(records)
        lines = [f"{r.ident}{f'[{r.pid}]' if r.pid else ''}: {r.msg}" if r.ident else r.msg
                 for r in records]
        with contextlib.suppress(OSError), open(self.path, "a") as f:
            f.write("".join(ln + "\n" for ln in lines))
        for ln in lines:
            print(ln, flush=True)


def pid_inside(pid: int | None) -> str:
    """The pid as the test host's shell sees it (its PID namespace's)."""
    with contextlib.suppress(OSError, TypeError, ValueError):
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("NSpid:"):
                return line.split()[-1]
    return "?"


def claim(work: Path) -> int:
    """Marks `work` as this run's until the process ends, however it ends:
    a lock on its owner file, whose descriptor (returned) is never closed.
    The file is locked before it gets its name, so no other run can find it
    free."""
    fresh = work / (OWNER + ".new")
    fd = os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, f"{os.getpid()}\n".encode())
    os.rename(fresh, work / OWNER)
    return fd


def remove_gone_runs(base: Path) -> list[Path]:
    """The work directories of earlier runs in `base` whose owner lock is
    free (their try.sh is gone): removed, as the test host removes its own
    tree. A directory without an owner file, or still locked, is left."""
    from testhost import _mounts_under, _safe_rmtree
    removed = []
    for work in sorted(base.glob(WORK_PREFIX + "*")):
        try:
            # only a folder of ours, never one reached through a link
            st = os.lstat(work)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
                continue
            fd = os.open(work / OWNER, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if _mounts_under(work):
                continue
            _safe_rmtree(work)
            if not work.exists():
                removed.append(work)
        except OSError:
            continue  # locked: that run goes on
        finally:
            os.close(fd)
    return removed


def gateway_lines(th, gw_port: int, mode: str) -> list[str]:
    where = f"{th.GATEWAY_IP}:{gw_port}"
    if mode == "down":
        return [f"test gateway {demo.HOSTNAME} is down (--gateway-down): nothing listens on {where}, "
                "so connect fails"]
    if mode == "refuse-cookie":
        return [f"test gateway {demo.HOSTNAME} on {where} refuses every session cookie "
                "(--refuse-cookie): it answers the tunnel request with 403 Forbidden, so connect fails"]
    return [f"test gateway {demo.HOSTNAME} on {where}: it hands out client address "
            f"{demo.CLIENT_IP} and the network {demo.RESOURCE_NET}/24 (server {demo.SERVER_IP}, "
            f"DNS {demo.DNS_IP} for {demo.SEARCH_DOMAIN})"]


def banner(th, launch: Path, gw_port: int, mode: str = "up") -> list[str]:
    connect = (f"vpnc_launch connect --gateway {demo.HOSTNAME}:{gw_port} "
               f"--address {th.GATEWAY_IP} --cookie-file {COOKIE_INSIDE}")
    head = [
        *gateway_lines(th, gw_port, mode),
        f"the daemon (pid {pid_inside(th.daemon_pid)} inside) listens on 127.0.0.1:6666; its log "
        f"lines show below and in {LOG_INSIDE}",
        f"vpnc_launch: {launch} (on PATH in the shell)",
        "",
        "In the shell below, inside the test host (exit or Ctrl-D puts everything away):",
    ]
    if mode != "up":
        return [*head, f"  {connect}",
                "It ends once the daemon gives up; the daemon's log lines say why, and a new daemon "
                "listens for the next try."]
    return [
        *head,
        f"  {connect} &",
        "  vpnc_launch status",
        f"  ping -c 3 {demo.SERVER_IP}",
        f"  getent ahostsv4 {demo.ZONE_NAME}",
        f"  curl -sS -o /dev/null -w '%{{http_code}} %{{size_download}}\\n' "
        f"http://{demo.SERVER_IP}:{demo.SERVER_PORT}/blob",
        "  vpnc_launch stop",
        "The session cookie is in that file; connect stays with the session (its line every 5 s) "
        "until stop, or `fg` then Ctrl-C.",
        "route, ifconfig, arp, networksetup, scutil here are the macOS stand-ins the daemon "
        "calls; `ip route` shows Linux's view.",
    ]


class Daemon:
    """The daemon of the test host: started again after a session it ended
    with status 0, ended with SIGTERM and its teardown waited for at the end."""

    def __init__(self, th, log: LogFollower):
        self.th, self.log, self.given_up = th, log, False

    def start(self) -> None:
        self.th.start_daemon()
        if not self.th.wait_listening(timeout=15):
            self.log.pump()
            raise RuntimeError("the daemon does not listen on 127.0.0.1:6666: "
                               + self.th.describe_daemon())

    def keep(self) -> None:
        status = self.th.daemon_status
        if status is None or self.given_up:
            return
        self.log.pump()
        if status != 0:
            say(f"the daemon ended with status {status}: not started again; exit the shell to "
                "put everything away")
            self.given_up = True
            return
        self.start()
        say(f"the daemon ended with status 0; a new one (pid {pid_inside(self.th.daemon_pid)} "
            "inside) listens on 127.0.0.1:6666 for the next vpnc_launch connect")

    def end(self) -> None:
        th = self.th
        if th.daemon is None:
            return
        if th.daemon_status is None:
            say("ending the daemon (SIGTERM) and waiting for its teardown")
            th.signal_daemon(signal.SIGTERM)
            deadline = time.monotonic() + DAEMON_END_WAIT
            while th.daemon_status is None and time.monotonic() < deadline:
                self.log.pump()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    th.daemon.wait(0.2)
        self.log.pump()
        status = th.daemon_status
        say(f"the daemon ended with status {status}" if status is not None
            else f"the daemon did not end within {DAEMON_END_WAIT} s: killed with the test host")


@contextlib.contextmanager
def terminal_kept():
    """Gives the terminal back to this process group, with the modes it had,
    however the shell ended (a shell killed mid-line leaves them changed)."""
    fd = sys.stdin.fileno()
    try:
        saved = termios.tcgetattr(fd)
    except (termios.error, OSError):
        yield
        return
    try:
        yield
    finally:
        # from a background group these would stop us with SIGTTOU unless blocked
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
        try:
            with contextlib.suppress(OSError, termios.error):
                os.tcsetpgrp(fd, os.getpgrp())
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


def run(daemon: Path, work: Path, log_file: Path | None, mode: str = "up") -> int:
    import gateway as g
    from testhost import TestHost

    launch = demo.front_end_of(daemon)
    parts: list = []
    th = keeper = None
    try:
        say("starting the test host, the test gateway and the daemon" if mode != "down" else
            "starting the test host and the daemon; the test gateway stays down")
        th = TestHost(work, daemon=daemon)
        parts.append(th.close)
        th.start()
        if GATEWAY_MODES[mode] is None:
            gw_port = g.GATEWAY_PORT
        else:
            gw_port = demo.start_gateway(th, work, parts, **GATEWAY_MODES[mode])[0].port
        demo.seed_network_service(th)
        cookie = th.tmp_dir / Path(COOKIE_INSIDE).name
        fd = os.open(cookie, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(demo.COOKIE + "\n")
        log = LogFollower(th, th.tmp_dir / Path(LOG_INSIDE).name)
        keeper = Daemon(th, log)
        keeper.start()
        log.pump()
        for line in banner(th, launch, gw_port, mode):
            say(line)
        env = {"PATH": f"{launch.parent}:/usr/sbin:/usr/bin:/sbin:/bin", "PS1": PROMPT,
               "TERM": os.environ.get("TERM", "dumb"),
               "HISTFILE": "/tmp/.bash_history"}  # the test host's /tmp, not root's home
        with terminal_kept():
            shell = th.popen_private(["/bin/bash", "--noprofile", "--norc"], extra_env=env,
                                     program=str(launch), own_session=False)
            status = None
            while status is None:
                log.pump()
                keeper.keep()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    status = shell.wait(0.2)
        say(f"the shell ended (status {status}); putting everything away")
        return status
    finally:
        # nothing may interrupt the clean-up
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if keeper is not None:
            with contextlib.suppress(Exception):
                keeper.end()
        if th is not None and log_file is not None:
            with contextlib.suppress(OSError):
                log_file.write_text("".join(ln + "\n" for ln in th.log_lines()))
        demo.close_parts(parts)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        description="the test host, the test gateway and the daemon, and a shell inside the "
                    "test host for a session by hand")
    ap.add_argument("--daemon", type=Path, default=None, help="daemon binary "
                    "(default: $VPNC_DAEMON, else build/vpnc_daemon); vpnc_launch is the one "
                    "beside it")
    ap.add_argument("--work-dir", type=Path, default=None,
                    help="where the work directory is made (default: the system's temp dir)")
    ap.add_argument("--log", type=Path, default=None,
                    help="write the daemon's whole log to this file at the end")
    shown = ap.add_mutually_exclusive_group()
    shown.add_argument("--refuse-cookie", dest="mode", action="store_const", const="refuse-cookie",
                       default="up", help="the test gateway refuses every session cookie "
                       "(403 Forbidden to the tunnel request)")
    shown.add_argument("--gateway-down", dest="mode", action="store_const", const="down",
                       help="the test gateway is down: nothing listens on its address and port")
    args = ap.parse_args(argv)
    daemon = (args.daemon or demo.default_daemon()).resolve()
    why = demo.cannot_start(daemon)
    if why:
        print(f"try.sh {why}", file=sys.stderr)
        return 2

    def ended(signum, _frame):
        raise Ended(signum)

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, ended)
    try:
        base = args.work_dir or Path(tempfile.gettempdir())
        for gone in remove_gone_runs(base) if base.is_dir() else []:
            say(f"removed {gone}: the work directory of a run that is gone")
        with demo.work_directory(args.work_dir, WORK_PREFIX) as work:
            claim(work)  # held until this process ends, however it ends
            status = run(daemon, work, args.log, args.mode)
    except Ended as e:
        say(f"ended by signal {e.signum}; everything it made has been removed")
        return 128 + e.signum
    except Exception as e:  # noqa: BLE001
        say(f"failed: {type(e).__name__}: {e}; everything it made has been removed")
        return 1
    say("done: no namespace, mount, process or work directory of this run is left")
    return status


if __name__ == "__main__":
    sys.exit(main())
