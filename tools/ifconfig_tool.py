"""ifconfig stand-in for the test host: prints interfaces and sets an
interface's IPv4 address, peer, mtu and up/down state (ifconfig IF ...)."""

from macos_tools import (IpFailed, ToolError, classful_prefix, dry_run, ip_change, ip_query, parse_ipv4,
                         parse_mask, valid_ifname)

BSD_IFF = [("UP", 0x1), ("BROADCAST", 0x2), ("LOOPBACK", 0x8), ("POINTOPOINT", 0x10),
           ("RUNNING", 0x40), ("NOARP", 0x80), ("PROMISC", 0x100), ("MULTICAST", 0x8000)]


def ifconfig_usage():
    return ToolError("usage: ifconfig [-L] [-d] [-m] [-r] [-u] [-v] [-C] interface\n"
                     "\taddress_family [address [dest_address]]\n"
                     "\t[parameters]\n"
                     "       ifconfig -a [-L] [-d] [-m] [-r] [-u] [-v] [-C] [address_family]\n"
                     "       ifconfig -l [-d] [-u] [address_family]")


def interface_text(link, addrs):
    linux = set(link.get("flags", []))
    value = 0
    names = []
    for name, bit in BSD_IFF:
        on = name in linux or (name == "RUNNING" and "LOWER_UP" in linux)
        if on:
            value |= bit
            names.append(name)
    out = [f"{link['ifname']}: flags={value:x}<{','.join(names)}> mtu {link.get('mtu', 0)}"]
    if link.get("link_type") == "ether" and link.get("address"):
        out.append(f"\tether {link['address']} ")
    for a in addrs:
        if a.get("family") != "inet":
            continue
        plen = a.get("prefixlen", 32)
        mask = "0x%08x" % ((((1 << 32) - 1) << (32 - plen)) & 0xFFFFFFFF)
        if a.get("address") and a["address"] != a["local"]:
            out.append(f"\tinet {a['local']} --> {a['address']} netmask {mask} ")
        else:
            line = f"\tinet {a['local']} netmask {mask}"
            if a.get("broadcast"):
                line += f" broadcast {a['broadcast']}"
            out.append(line)
    return "\n".join(out)


def ifconfig_print(name):
    info = ip_query(["addr", "show"] + (["dev", name] if name else []))
    if info is None or (name and not info):
        raise ToolError(f"ifconfig: interface {name} does not exist")
    for link in info:
        print(interface_text(link, link.get("addr_info", [])))
    return 0


def main(args):
    if not args:
        raise ifconfig_usage()
    if args[0] == "-a":
        return ifconfig_print(None)
    if args[0] == "-l":
        links = ip_query(["link", "show"]) or []
        print(" ".join(l["ifname"] for l in links))
        return 0
    if args[0].startswith("-"):
        raise ifconfig_usage()
    name, rest = args[0], args[1:]
    if not valid_ifname(name):
        raise ToolError(f"ifconfig: interface {name} does not exist")
    if not rest:
        return ifconfig_print(name)
    addr = dest = None
    plen = None
    mtu = None
    up = None
    mode = "set"   # set, alias, delete
    i = 0
    while i < len(rest):
        w = rest[i]
        if w == "inet":
            pass
        elif w in ("inet6", "link", "ether", "lladdr"):
            raise ToolError(f"ifconfig: {w}: not handled by this stand-in")
        elif w == "up":
            up = True
        elif w == "down":
            up = False
        elif w in ("alias", "add"):
            mode = "alias"
        elif w in ("-alias", "delete", "remove"):
            mode = "delete"
        elif w in ("mtu", "netmask", "broadcast"):
            if i + 1 >= len(rest):
                raise ToolError(f"ifconfig: {w}: missing argument")
            value = rest[i + 1]
            i += 1
            if w == "mtu":
                if not value.isdigit() or not 68 <= int(value) <= 65535:
                    raise ToolError("ifconfig: ioctl (set mtu): Invalid argument")
                mtu = int(value)
            elif w == "netmask":
                plen = parse_mask(value)
                if plen is None:
                    raise ToolError(f"ifconfig: {value}: bad value")
            elif parse_ipv4(value) is None:
                raise ToolError(f"ifconfig: {value}: bad value")
        else:
            text = w
            if "/" in w and addr is None:
                text, _, bits = w.partition("/")
                if not bits.isdigit() or int(bits) > 32:
                    raise ToolError(f"ifconfig: {w}: bad value")
                plen = int(bits)
            a = parse_ipv4(text)
            if a is None:
                raise ToolError(f"ifconfig: {w}: bad value")
            if addr is None:
                addr = a
            elif dest is None:
                dest = a
            else:
                raise ifconfig_usage()
        i += 1
    if mode == "delete" and addr is None:
        raise ifconfig_usage()
    if not dry_run() and not ip_query(["link", "show", "dev", name]):
        raise ToolError(f"ifconfig: interface {name} does not exist")
    cmds = []
    if mtu is not None:
        cmds.append(["link", "set", "dev", name, "mtu", str(mtu)])
    if addr is not None:
        if mode == "delete":
            cmds.append(["addr", "del", str(addr), "dev", name])
        else:
            if mode == "set":
                # The first address is replaced, as the real tool does.
                cmds.append(["-4", "addr", "flush", "dev", name])
            if dest is not None:
                local = str(addr) if plen is None else f"{addr}/{plen}"
                peer = str(dest) if plen is None else f"{dest}/{plen}"
                cmds.append(["addr", "add", local, "peer", peer, "dev", name])
            else:
                bits = plen if plen is not None else classful_prefix(addr)
                cmds.append(["addr", "add", f"{addr}/{bits}", "broadcast", "+", "dev", name])
            if up is None:
                up = True  # assigning an address brings the interface up
    if up is not None:
        cmds.append(["link", "set", "dev", name, "up" if up else "down"])
    try:
        for c in cmds:
            ip_change(c)
    except IpFailed as e:
        raise ToolError(f"ifconfig: ioctl: {e.stderr}")
    return 0
