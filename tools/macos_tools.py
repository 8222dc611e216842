"""Stand-ins for the macOS tools the daemon runs, for the Linux test host:
the shared part and the multi-call entry point (main).

Each tool's stand-in is its own module, tools/<name>_tool.py, loaded on its
first call.  Each takes the macOS command line, applies it to the Linux
kernel of the network namespace it runs in (through iproute2) and refuses
what the real tool refuses, with a non-zero status.  Every call is appended
to the journal named by VPNC_TOOL_JOURNAL as one JSON array per line: the
tool's macOS path followed by its arguments (also for refused calls).

VPNC_TOOL_DRYRUN=1 prints the ip commands that would change the kernel
(one per line, "ip ...") instead of running them, and skips the checks that
need the kernel's state; read-only look-ups still run.  VPNC_TOOL_IP names
the ip binary (default /bin/ip).
"""

import fcntl
import ipaddress
import json
import os
import re
import shlex
import subprocess
import sys

TOOL_PATHS = {
    "route": "/sbin/route",
    "arp": "/usr/sbin/arp",
    "ifconfig": "/sbin/ifconfig",
    "system_profiler": "/usr/sbin/system_profiler",
    "scutil": "/usr/sbin/scutil",
    "networksetup": "/usr/sbin/networksetup",
    "kextload": "/sbin/kextload",
    "kextunload": "/sbin/kextunload",
    "mknod": "/sbin/mknod",
    "killall": "/usr/bin/killall",
    "dscacheutil": "/usr/bin/dscacheutil",
    "discoveryutil": "/usr/sbin/discoveryutil",
}

EX_USAGE = 64


class ToolError(Exception):
    """A refusal: message for stderr and the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.message = message
        self.status = status


class IpFailed(Exception):
    def __init__(self, stderr):
        super().__init__(stderr)
        self.stderr = stderr.strip()


def dry_run():
    return os.environ.get("VPNC_TOOL_DRYRUN", "") not in ("", "0")


def ip_binary():
    return os.environ.get("VPNC_TOOL_IP", "/bin/ip")


def ip_change(args):
    """Runs one ip command that changes the kernel (printed in dry-run)."""
    if dry_run():
        print("ip " + shlex.join(args))
        return
    r = subprocess.run([ip_binary()] + args, capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        raise IpFailed(r.stderr or r.stdout)


def ip_query(args):
    """Runs a read-only ip command with JSON output; None when it fails."""
    r = subprocess.run([ip_binary(), "-j"] + args, capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        return None
    try:
        return json.loads(r.stdout or "[]")
    except ValueError:
        return None


# Inside the test host: the daemon gives its tools PATH and HOME only, so the
# journal is also found at its fixed place there.
TESTHOST_JOURNAL = "/run/vpnc-testhost/journal"


def journal_path():
    path = os.environ.get("VPNC_TOOL_JOURNAL")
    if not path and os.path.isdir(os.path.dirname(TESTHOST_JOURNAL)):
        path = TESTHOST_JOURNAL
    return path


def journal(tool, args):
    path = journal_path()
    if not path:
        return
    line = json.dumps([TOOL_PATHS.get(tool, tool)] + list(args)) + "\n"
    try:
        with open(path, "a", encoding="utf-8") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(line)
            f.flush()
    except OSError as e:
        print(f"{tool}: cannot write the journal {path}: {e}", file=sys.stderr)


# --- addresses ---------------------------------------------------------------

def parse_ipv4(text):
    """A dotted quad (all four parts) or None."""
    if not re.fullmatch(r"\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}", text or ""):
        return None
    try:
        return ipaddress.IPv4Address(text)
    except ValueError:
        return None


def parse_mask(text):
    """Netmask as dotted quad or 0x hex; its prefix length, or None when not contiguous."""
    if re.fullmatch(r"0[xX][0-9a-fA-F]{1,8}", text or ""):
        value = int(text, 16)
    else:
        a = parse_ipv4(text)
        if a is None:
            return None
        value = int(a)
    bits = bin(value)[2:].zfill(32)
    if "01" in bits:
        return None
    return bits.count("1")


def implied_prefix(addr):
    """Prefix of a network given without mask, by its trailing zero octets."""
    value = int(addr)
    if value == 0:
        return 0
    for plen in (8, 16, 24):
        if value & ((1 << (32 - plen)) - 1) == 0:
            return plen
    return 32


def classful_prefix(addr):
    first = int(addr) >> 24
    if first < 128:
        return 8
    if first < 192:
        return 16
    return 24


def network(addr, plen):
    return ipaddress.IPv4Network((int(addr) & (((1 << 32) - 1) << (32 - plen) & 0xFFFFFFFF), plen))


def prefix_mask_text(plen):
    return str(ipaddress.IPv4Address(((1 << 32) - 1) << (32 - plen) & 0xFFFFFFFF))


def valid_ifname(name):
    return bool(re.fullmatch(r"[A-Za-z0-9_.:-]{1,15}", name or ""))


def mac_text(lladdr):
    """Linux lladdr to the BSD form without leading zeros (0:1c:42:a:b:c)."""
    return ":".join("%x" % int(p, 16) for p in lladdr.split(":"))


def parse_mac(text):
    parts = (text or "").split(":")
    if len(parts) != 6 or not all(re.fullmatch(r"[0-9a-fA-F]{1,2}", p) for p in parts):
        return None
    return ":".join("%02x" % int(p, 16) for p in parts)


def _module_main(name):
    # Imported on first call: the modules import this one for their helpers.
    def run(args):
        return __import__(name).main(args)
    return run


MAINS = {
    "route": _module_main("route_tool"),
    "arp": _module_main("arp_tool"),
    "ifconfig": _module_main("ifconfig_tool"),
    "system_profiler": _module_main("system_profiler_tool"),
    "scutil": _module_main("scutil_tool"),
    "networksetup": _module_main("networksetup_tool"),
    "kextload": lambda args: __import__("kext_tool").kextload_main(args),
    "kextunload": lambda args: __import__("kext_tool").kextunload_main(args),
    "mknod": _module_main("mknod_tool"),
    "killall": _module_main("killall_tool"),
    "dscacheutil": _module_main("dscacheutil_tool"),
    "discoveryutil": _module_main("discoveryutil_tool"),
}


def main(tool, args):
    journal(tool, args)
    try:
        return MAINS[tool](list(args))
    except ToolError as e:
        sys.stdout.flush()
        if e.message:
            print(e.message, file=sys.stderr)
        return e.status
    except subprocess.TimeoutExpired:
        print(f"{tool}: ip did not answer in time", file=sys.stderr)
        return 1
