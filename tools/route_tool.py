"""route stand-in for the test host: adds, deletes, changes and looks up
IPv4 routes of the network namespace's main table (route [-nq] add|delete|
change|get ...), keeping macOS's scoped default routes apart by metric."""

import ipaddress
import sys

from macos_tools import (EX_USAGE, IpFailed, ToolError, dry_run, implied_prefix, ip_change, ip_query, network,
                         parse_ipv4, parse_mask, prefix_mask_text, valid_ifname)

ROUTE_FLAG_WORDS = {"cloning", "static", "nostatic", "reject", "blackhole", "inet", "llinfo",
                    "xresolve", "proto1", "proto2", "iface", "interface", "net", "host"}
ROUTE_VALUE_WORDS = {"netmask", "gateway", "dst", "ifscope", "mtu", "hopcount", "expire",
                     "recvpipe", "sendpipe", "ssthresh", "rtt", "rttvar"}


def route_usage(word=None):
    text = ""
    if word is not None:
        text = f"route: botched keyword: {word}\n"
    text += "usage: route [-dnqtv] command [[modifiers] args]"
    return ToolError(text, EX_USAGE)


class RouteRequest:
    def __init__(self):
        self.force_net = False
        self.force_host = False
        self.dst = None          # text
        self.gateway = None      # text
        self.netmask = None      # text
        self.interface = False   # gateway names an interface
        self.ifscope = None
        self.cloning = False
        self.reject = False
        self.blackhole = False
        self.mtu = None


def parse_route_args(args):
    req = RouteRequest()
    positional = []
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("-") and len(a) > 1:
            word = a[1:]
            if word in ROUTE_VALUE_WORDS:
                if i + 1 >= len(args):
                    raise route_usage(word)
                value = args[i + 1]
                i += 2
                if word == "netmask":
                    req.netmask = value
                elif word == "gateway":
                    req.gateway = value
                elif word == "dst":
                    req.dst = value
                elif word == "ifscope":
                    req.ifscope = value
                elif word == "mtu":
                    if not value.isdigit():
                        raise ToolError(f"route: {value}: bad value")
                    req.mtu = int(value)
                continue
            if word not in ROUTE_FLAG_WORDS:
                raise route_usage(word)
            if word == "net":
                req.force_net = True
            elif word == "host":
                req.force_host = True
            elif word in ("interface", "iface"):
                req.interface = True
            elif word == "cloning":
                req.cloning = True
            elif word == "reject":
                req.reject = True
            elif word == "blackhole":
                req.blackhole = True
            i += 1
            continue
        positional.append(a)
        i += 1
    for p in positional:
        if req.dst is None:
            req.dst = p
        elif req.gateway is None:
            req.gateway = p
        elif req.netmask is None and not req.force_host:
            req.netmask = p
        else:
            raise route_usage()
    if req.force_net and req.force_host:
        raise route_usage()
    return req


def route_destination(req):
    """(network, is_host) from the request, or a refusal."""
    if req.dst is None:
        raise route_usage()
    if req.dst == "default":
        if req.force_host:
            raise ToolError("route: bad address: default")
        return ipaddress.IPv4Network("0.0.0.0/0"), False
    text = req.dst
    plen = None
    if "/" in text and not req.force_host:
        text, _, bits = text.partition("/")
        if not bits.isdigit() or int(bits) > 32:
            raise ToolError(f"route: bad address: {req.dst}")
        plen = int(bits)
    addr = parse_ipv4(text)
    if addr is None:
        raise ToolError(f"route: bad address: {req.dst}")
    if req.force_host:
        return ipaddress.IPv4Network((int(addr), 32)), True
    if req.netmask is not None:
        plen = parse_mask(req.netmask)
        if plen is None:
            raise ToolError(f"route: bad address: {req.netmask}")
    if plen is None:
        plen = implied_prefix(addr) if req.force_net else 32
    return network(addr, plen), plen == 32 and not req.force_net


def route_nexthop(req, verb):
    """ip arguments of the next hop ("via G", "dev IF")."""
    out = []
    if req.reject or req.blackhole:
        return out
    if req.gateway is None:
        if verb == "delete":
            if req.ifscope:
                out += ["dev", req.ifscope]
            return out
        raise route_usage()
    if req.interface:
        name = req.gateway
        if not valid_ifname(name):
            raise ToolError(f"route: bad address: {name}")
        if req.ifscope and req.ifscope != name:
            raise ToolError(f"route: {name}: ifscope {req.ifscope} names another interface")
        out += ["dev", name]
    else:
        gw = parse_ipv4(req.gateway)
        if gw is None:
            raise ToolError(f"route: bad address: {req.gateway}")
        out += ["via", str(gw)]
        if req.ifscope:
            out += ["dev", req.ifscope]
    if req.ifscope and not valid_ifname(req.ifscope):
        raise ToolError(f"route: bad interface name: {req.ifscope}")
    if verb == "delete":
        # The kernel finds the route to delete by destination and mask alone;
        # only a scope narrows it to one interface.
        return ["dev", req.ifscope] if req.ifscope else []
    return out


def ptp_peer_interface(gw):
    """The interface whose point-to-point peer address is gw; None if none."""
    for link in ip_query(["-4", "addr", "show"]) or []:
        for a in link.get("addr_info", []):
            if a.get("address") == str(gw) and a.get("local") != str(gw):
                return link.get("ifname")
    return None


def bsd_error(ip_message):
    m = ip_message.lower()
    if "file exists" in m:
        return "File exists"
    if "no such process" in m or "no such file" in m:
        return "not in table"
    if "cannot find device" in m:
        return "Network is unreachable"
    if "unreachable" in m or "invalid gateway" in m:
        return "Network is unreachable"
    return ip_message or "Invalid argument"


SCOPED_DEFAULT_METRIC = 100


def default_routes():
    """The main table's default routes as (dev, metric).  One of metric 0
    stands for the unscoped default route of macOS (the primary service's);
    any other for a second service's, scoped to its interface."""
    out = []
    for r in ip_query(["-4", "route", "show", "table", "main", "default"]) or []:
        if r.get("dst") == "default" and r.get("type", "unicast") == "unicast":
            out.append((r.get("dev"), int(r.get("metric", 0))))
    return out


def scoped_default_change(verb, req, nexthop):
    """The ip arguments that follow "default" for an add or delete of a
    default route, with the scope kept apart as BSD keeps it: an unscoped
    delete takes only the unscoped route, a scoped one only that interface's
    scoped route.  Raises the BSD refusal."""
    if dry_run():
        return nexthop
    if verb == "delete":
        if req.ifscope is None:
            if not any(m == 0 for _, m in default_routes()):
                raise IpFailed("No such process")
            return ["metric", "0"]
        metrics = [m for d, m in default_routes() if d == req.ifscope and m != 0]
        if not metrics:
            raise IpFailed("No such process")
        return ["dev", req.ifscope, "metric", str(metrics[0])]
    if req.ifscope is not None:
        return nexthop + ["metric", str(SCOPED_DEFAULT_METRIC)]
    return nexthop


def connected_source(net, dev):
    """The address of `dev` whose own network is `net`, or None.  BSD keeps
    that network's route as a static cloning route that `route` deletes and
    adds back; on Linux the kernel made it, with its protocol and source
    address, and the route added back gets them again."""
    for link in ip_query(["-4", "addr", "show", "dev", dev]) or []:
        for a in link.get("addr_info", []):
            local, plen = a.get("local"), a.get("prefixlen")
            if not local or plen is None or a.get("address", local) != local:
                continue   # a point-to-point address has no network of its own
            if plen < 32 and network(ipaddress.IPv4Address(local), plen) == net:
                return local
    return None


def route_change(verb, args, quiet):
    req = parse_route_args(args)
    net, is_host = route_destination(req)
    nexthop = route_nexthop(req, verb)
    if verb == "add" and not is_host and 0 < net.prefixlen < 32 and nexthop[:1] == ["dev"] and len(nexthop) == 2:
        src = connected_source(net, nexthop[1])
        if src:
            nexthop = nexthop + ["proto", "kernel", "scope", "link", "src", src]
    dst_arg = "default" if net.prefixlen == 0 else str(net) if not is_host else f"{net.network_address}/32"
    kind = "host" if is_host else "net"
    shown_dst = "default" if net.prefixlen == 0 else str(net.network_address)
    shown_gw = req.gateway if req.gateway is not None else ""
    if net.prefixlen == 0 and verb in ("add", "delete") and not (req.reject or req.blackhole):
        try:
            nexthop = scoped_default_change(verb, req, nexthop)
        except IpFailed as e:
            err = bsd_error(e.stderr)
            sys.stderr.write(f"route: writing to routing socket: {err}\n")
            print(f"{verb} {kind} {shown_dst}: gateway {shown_gw}: {err}")
            return 1
    ip_verb = {"add": "add", "delete": "del", "change": "change"}[verb]
    if verb == "add" and req.ifscope and net.prefixlen != 0:
        # A route scoped to IF stands beside another interface's route of the
        # same destination and mask, as macOS keeps them apart; Linux lets
        # routes of one prefix and metric coexist only when appended.
        ip_verb = "append"
    cmd = ["route", ip_verb]
    if req.blackhole:
        cmd.append("blackhole")
    elif req.reject:
        cmd.append("unreachable")
    cmd.append(dst_arg)
    cmd += nexthop
    if req.mtu is not None and verb != "delete":
        cmd += ["mtu", str(req.mtu)]
    try:
        try:
            ip_change(cmd)
        except IpFailed:
            # BSD reaches a gateway that is an interface's point-to-point
            # peer through that interface even when the peer's host route
            # is gone; ip(8) only when told the peer is on the link.
            peer_of = None
            if verb != "delete" and nexthop[:1] == ["via"] and len(nexthop) == 2:
                peer_of = ptp_peer_interface(nexthop[1])
            if peer_of is None:
                raise
            ip_change(cmd + ["dev", peer_of, "onlink"])
    except IpFailed as e:
        err = bsd_error(e.stderr)
        sys.stderr.write(f"route: writing to routing socket: {err}\n")
        print(f"{verb} {kind} {shown_dst}: gateway {shown_gw}: {err}")
        return 1
    if not quiet:
        print(f"{verb} {kind} {shown_dst}: gateway {shown_gw}")
    return 0


def route_lookup(net, exact):
    """The main-table route that `route get` reports: exact prefix, or longest match."""
    routes = ip_query(["-4", "route", "show", "table", "main"]) or []
    best = None
    for r in routes:
        if r.get("type", "unicast") not in ("unicast",):
            continue
        d = r.get("dst", "")
        if d == "default" and int(r.get("metric", 0)) != 0:
            continue   # a second service's default route: scoped, not looked up
        rnet = ipaddress.IPv4Network("0.0.0.0/0" if d == "default" else d, strict=False)
        if exact:
            if rnet != net:
                continue
        elif not net.subnet_of(rnet):
            continue
        key = (rnet.prefixlen, -int(r.get("metric", 0)))
        if best is None or key > best[0]:
            best = (key, r, rnet)
    return best


def mtu_of(dev):
    links = ip_query(["link", "show", "dev", dev]) or []
    return links[0].get("mtu", 0) if links else 0


def route_get(args, numeric):
    del numeric  # the stand-in never resolves names
    req = parse_route_args(args)
    if req.dst is None:
        raise route_usage()
    net, _ = route_destination(req)
    exact = req.dst == "default" or req.force_net
    found = route_lookup(net, exact)
    if found is None:
        raise ToolError("route: writing to routing socket: not in table")
    _, r, rnet = found
    lines = []
    to = "default" if req.dst == "default" else str(net.network_address)
    lines.append(("route to", to))
    lines.append(("destination", "default" if rnet.prefixlen == 0 else str(rnet.network_address)))
    if rnet.prefixlen != 32:
        lines.append(("mask", "default" if rnet.prefixlen == 0 else prefix_mask_text(rnet.prefixlen)))
    flags = ["UP"]
    if r.get("gateway"):
        lines.append(("gateway", r["gateway"]))
        flags.append("GATEWAY")
    if rnet.prefixlen == 32:
        flags.append("HOST")
    flags.append("DONE")
    if r.get("protocol") != "kernel":
        flags.append("STATIC")
    if r.get("dev"):
        lines.append(("interface", r["dev"]))
    lines.append(("flags", "<" + ",".join(flags) + ">"))
    for label, value in lines:
        print(f"{label:>11}: {value}")
    print(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire")
    mtu = mtu_of(r["dev"]) if r.get("dev") else 0
    print("%9d %9d %9d %9d %9d %9d %9d %9d " % (0, 0, 0, 0, 0, 0, mtu, 0))
    return 0


def main(args):
    numeric = quiet = False
    i = 0
    while i < len(args) and args[i].startswith("-") and len(args[i]) > 1:
        for ch in args[i][1:]:
            if ch == "n":
                numeric = True
            elif ch == "q":
                quiet = True
            elif ch in "dtv":
                pass
            else:
                raise ToolError(f"route: illegal option -- {ch}\nusage: route [-dnqtv] command [[modifiers] args]",
                                EX_USAGE)
        i += 1
    if i >= len(args):
        raise route_usage()
    verb, rest = args[i], args[i + 1:]
    if verb in ("add", "delete", "change"):
        return route_change(verb, rest, quiet)
    if verb == "get":
        return route_get(rest, numeric)
    raise route_usage(verb)
