"""arp stand-in for the test host: sets, deletes and lists IPv4 neighbour
entries (arp -s|-d|-a ...) of the network namespace."""

from macos_tools import (IpFailed, ToolError, dry_run, ip_change, ip_query, mac_text, parse_ipv4, parse_mac,
                         valid_ifname)

ARP_USAGE = ("usage: arp [-n] [-i interface] hostname\n"
             "       arp [-n] [-i interface] [-l] -a\n"
             "       arp -d hostname [pub] [ifscope interface]\n"
             "       arp -d [-i interface] -a\n"
             "       arp -s hostname ether_addr [temp] [reject] [blackhole] [pub [only]] [ifscope interface]")


def arp_host(text):
    a = parse_ipv4(text)
    if a is None:
        raise ToolError(f"arp: {text}: Unknown host")
    return a


def neighbours(dev=None):
    cmd = ["-4", "neigh", "show"]
    if dev:
        cmd += ["dev", dev]
    entries = ip_query(cmd) or []
    if dev:
        for e in entries:
            e.setdefault("dev", dev)
    return entries


def arp_set(rest):
    if len(rest) < 2:
        raise ToolError(ARP_USAGE)
    host = arp_host(rest[0])
    mac = parse_mac(rest[1])
    if mac is None:
        raise ToolError(f"arp: invalid Ethernet address '{rest[1]}'")
    permanent = True
    ifscope = None
    i = 2
    while i < len(rest):
        w = rest[i]
        if w == "temp":
            permanent = False
        elif w in ("pub", "only", "reject", "blackhole"):
            pass
        elif w == "ifscope":
            if i + 1 >= len(rest):
                raise ToolError(ARP_USAGE)
            ifscope = rest[i + 1]
            if not valid_ifname(ifscope):
                raise ToolError(f"arp: ifscope: interface {ifscope} not found")
            i += 1
        else:
            raise ToolError(ARP_USAGE)
        i += 1
    if int(host) == 0 or host.is_multicast or int(host) == 0xFFFFFFFF:
        raise ToolError(f"arp: set: can only proxy for {host}")
    dev = ifscope
    if not dry_run():
        q = ["-4", "route", "get", str(host)] + (["oif", ifscope] if ifscope else [])
        r = ip_query(q)
        if not r:
            if ifscope:
                raise ToolError(f"arp: ifscope: interface {ifscope} not found")
            raise ToolError(f"arp: cannot intuit interface index and type for {host}")
        if r[0].get("gateway") or r[0].get("type") == "local":
            raise ToolError(f"arp: set: can only proxy for {host}")
        dev = dev or r[0].get("dev")
    elif dev is None:
        raise ToolError(f"arp: cannot intuit interface index and type for {host}")
    nud = "permanent" if permanent else "reachable"
    try:
        ip_change(["neigh", "replace", str(host), "lladdr", mac, "dev", dev, "nud", nud])
    except IpFailed as e:
        raise ToolError(f"arp: writing to routing socket: {e.stderr}")
    return 0


def arp_delete_one(rest):
    if not rest:
        raise ToolError(ARP_USAGE)
    host = arp_host(rest[0])
    ifscope = None
    i = 1
    while i < len(rest):
        if rest[i] == "pub":
            pass
        elif rest[i] == "ifscope" and i + 1 < len(rest):
            ifscope = rest[i + 1]
            i += 1
        else:
            raise ToolError(ARP_USAGE)
        i += 1
    if ifscope and dry_run():
        devs = [ifscope]
    else:
        devs = [e["dev"] for e in neighbours(ifscope) if e.get("dst") == str(host)]
    if not devs:
        raise ToolError(f"delete: cannot locate {host}")
    for dev in devs:
        try:
            ip_change(["neigh", "del", str(host), "dev", dev])
        except IpFailed:
            raise ToolError(f"delete: cannot locate {host}")
        print(f"{host} ({host}) deleted")
    return 0


def arp_line(e):
    state = e.get("state", [])
    at = mac_text(e["lladdr"]) if e.get("lladdr") else "(incomplete)"
    line = f"? ({e['dst']}) at {at} on {e.get('dev', '?')} ifscope"
    if "PERMANENT" in state or "NOARP" in state:
        line += " permanent"
    return line + " [ethernet]"


def main(args):
    delete = set_ = list_all = False
    iface = None
    i = 0
    while i < len(args) and args[i].startswith("-") and len(args[i]) > 1:
        opt = args[i][1:]
        j = 0
        while j < len(opt):
            ch = opt[j]
            if ch == "a":
                list_all = True
            elif ch == "d":
                delete = True
            elif ch in "sS":
                set_ = True
            elif ch in "nlx":
                pass
            elif ch == "i":
                if j + 1 < len(opt):
                    iface = opt[j + 1:]
                elif i + 1 < len(args):
                    i += 1
                    iface = args[i]
                else:
                    raise ToolError(ARP_USAGE)
                break
            else:
                raise ToolError(f"arp: illegal option -- {ch}\n{ARP_USAGE}")
            j += 1
        i += 1
    rest = args[i:]
    if set_:
        if delete or list_all:
            raise ToolError(ARP_USAGE)
        return arp_set(rest)
    if delete and list_all:
        if rest:
            raise ToolError(ARP_USAGE)
        # Like the real tool, keeps the permanent (static) entries.
        ip_change(["-4", "neigh", "flush", "dev", iface] if iface else ["-4", "neigh", "flush", "all"])
        return 0
    if delete:
        return arp_delete_one(rest)
    if list_all:
        if rest:
            raise ToolError(ARP_USAGE)
        for e in neighbours(iface):
            print(arp_line(e))
        return 0
    if len(rest) != 1:
        raise ToolError(ARP_USAGE)
    host = arp_host(rest[0])
    found = [e for e in neighbours(iface) if e.get("dst") == str(host)]
    if not found:
        print(f"{host} ({host}) -- no entry")
        return 1
    for e in found:
        print(arp_line(e))
    return 0
