#!/usr/bin/env python3
"""make_corpus.py DIR: writes the fuzz targets' seed inputs into DIR/<target>/,
built with the system tests' own builders (the test gateway's records and
replies, the launcher's package, the proxy's challenge, the store's seed)."""
import base64
import hashlib
import json
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))

import gateway as g  # noqa: E402
import launcher  # noqa: E402
import sysconfig_store  # noqa: E402
from test_outside_proxy import CHOSEN_CHALLENGE, ntlm_challenge_token  # noqa: E402


def seeds():
    rich = g.rich_scenario()
    plain = g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")],
                       excludes=[g.Resource("10.99.0.128", "255.255.255.192")])
    full = g.Scenario(flags=g.NETCFG_FULL_TUNNEL, resources=[g.Resource("10.99.0.0", "255.255.255.0")],
                      host_map=[("10.99.0.10", "intra.example.test")])
    records = [sc.q_part() + sc.u_part() for sc in (rich, plain, full)]
    for chunk in (0, 15, 255):   # the first byte picks the read size
        for r in records:
            yield "config_records", bytes([chunk]) + r
            yield "reconnect_drain", bytes([chunk]) + r
            yield "gen1_reply", bytes([chunk]) + r
    packets = [g.udp_packet("10.99.0.5", "10.200.0.2", 4000, 9, b"x" * n) for n in (0, 30, 1300)]
    stream = b"".join(packets) + g.keepalive_packet()
    for chunk in (0, 3, 255):
        yield "relay_inbound", bytes([chunk]) + stream
        yield "relay_inbound", bytes([chunk]) + packets[0] + g.kill_notice()
    challenge = ntlm_challenge_token(CHOSEN_CHALLENGE)
    replies = [rich.http_reply(),
               g.Scenario(http_status=407, http_reason="Proxy Authentication Required",
                          http_headers=[("Proxy-Authenticate", "Basic realm=\"proxy\""),
                                        ("Proxy-Authenticate", "NTLM")]).http_reply(),
               g.Scenario(http_status=407, http_reason="Proxy Authentication Required",
                          http_headers=[("Proxy-Authenticate", "NTLM " + challenge)]).http_reply()]
    for chunk in (0, 7, 255):
        for r in replies:
            yield "http_reply", bytes([chunk]) + r
    for r in replies:
        yield "proxy_reply", r
    yield "proxy_reply", base64.b64decode(challenge)
    yield "base64", challenge.encode()
    yield "launch_package", launcher.build_package()
    yield "launch_package", launcher.build_package(navtype="commandline", proxy_type=3,
                                                   proxy_user="user", proxy_domain="DOMAIN")
    digest = hashlib.sha256(b"gateway").hexdigest()
    yield "trust_list", f"# gateways\ngw.example.test\n{digest}\n  Vpn.Example.COM.  \n".encode()
    yield "etc_hosts", b"127.0.0.1\tlocalhost\n198.18.0.1\tgw.example.test\n10.99.0.10\tintra.example.test\n"
    yield "prefs_js", b"/home/u/.mozilla/firefox/ab12.default/prefs.js\n/root/x/prefs.js\n"
    yield "pac_text", (
        b"function FindProxyForURL(url, host)\n{\n\tif (dnsDomainIs(host, \".corp\"))\n"
        b"\t\treturn \"PROXY 10.99.0.3:3128\";\n\treturn \"DIRECT\";\n}\n")
    yield "tool_text", (b"DNS configuration\n\nresolver #1\n  search domain[0] : corp.example.test\n"
                        b"  nameserver[0] : 10.77.0.1\n  nameserver[1] : 10.77.0.53\n")
    yield "tool_text", b"An asterisk (*) denotes that a network service is disabled.\nEthernet\nWi-Fi\n"
    yield "tool_text", b"DHCP Configuration\nIP address: 10.77.0.2\nSubnet mask: 255.255.255.0\nRouter: 10.77.0.1\n"
    yield "scutil_proxy", (b"<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n"
                           b"  }\n  ExcludeSimpleHostnames : 0\n  HTTPEnable : 1\n  HTTPPort : 3128\n"
                           b"  HTTPProxy : 10.77.0.9\n  ProxyAutoConfigEnable : 1\n"
                           b"  ProxyAutoConfigURLString : file:///Library/proxy.pac\n}\n")
    yield "sysconfig_store", json.dumps(sysconfig_store.PREFERENCES).encode()
    yield "sysconfig_store", json.dumps(sysconfig_store.DYNAMIC_STORE).encode()


def main(argv):
    out = Path(argv[1])
    for target, data in seeds():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        (d / hashlib.sha1(data).hexdigest()).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
