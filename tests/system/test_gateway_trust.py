"""The daemon talks only to a gateway the administrator's trust file lists: by a
host name its certificate proves against the private root's trust store (which
holds the test CA), or by its certificate's digest. Any other gateway, a CA-issued
one included, is refused before anything is sent over TLS, and nothing on the host
changes. The chain is checked at today's standards on every TLS version attempt,
whatever OPENSSL_CONF says. The package's host name must be a host name."""

import dataclasses
import os
import re
import sys
import time
from typing import Optional

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gateway as g  # noqa: E402
import launcher as launcher_mod  # noqa: E402
import pki  # noqa: E402
import scenario  # noqa: E402
import sysconfig_store  # noqa: E402
from scenario import COOKIE, gateway  # noqa: E402,F401  (gateway: fixture)
from tunnel_session import TunnelSession  # noqa: E402

TRUST_FILE = "/etc/tevra_vpn/trusted-gateways"
MARK = "launch-ran"  # what the launch command writes into the private /tmp

pytestmark = pytest.mark.skipif(not scenario.tunnel_built(), reason="no tunnel bring-up")


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred() and time.monotonic() < deadline:
        time.sleep(0.05)
    return pred()


def connect_lines(testhost):
    return [m for m in testhost.log_lines() if "Begin to connect qn" in m]


def host_state(testhost):
    """What a session would change: routes, /etc/hosts, the resolver."""
    return (sorted(testhost.routes()), (testhost.etc_dir / "hosts").read_bytes(),
            sysconfig_store.resolver(testhost))


def colon_digest(digest: str) -> str:
    """As `openssl x509 -fingerprint -sha256` prints it."""
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2)).upper()


@dataclasses.dataclass
class Row:
    cert: dict = dataclasses.field(default_factory=dict)  # Gateway keywords
    trust: Optional[list] = None    # trust file lines ("{digest}", "{DIGEST:}": the gateway's);
                                    # None: the test host's own, which lists gw.example.test
    pkg: dict = dataclasses.field(default_factory=dict)   # package fields
    file_mode: int = 0o644
    dir_mode: int = 0o755
    owner: int = 0
    up: bool = True
    attempts: int = 2               # TCP connections a refused round makes
    log: str = ""                   # a line the daemon logs (regex; {digest} filled in)


def refused(reason, cn="gw.example.test", issuer=None, name=r"gw\.example\.test"):
    return (r"gateway certificate refused for " + name + r" \(" + reason + r"\): subject /O=Test Gateway/CN="
            + cn + ", issuer " + (issuer or CA_ISSUER) + r", sha256 {digest}; the gateway is not listed in "
            + re.escape(TRUST_FILE) + "$")


CA_ISSUER = "/O=Test Host/CN=Test Host Root CA"
SELF = "/O=Test Gateway/CN=gw.example.test"
VERIFIED = (r"gateway certificate verified for gw\.example\.test: subject " + SELF + ", issuer " + CA_ISSUER
            + r", sha256 {digest}$")
BY_DIGEST = r"gateway certificate accepted by its digest in " + re.escape(TRUST_FILE)
TLS10 = dict(ciphers="AES128-SHA")  # a suite this OpenSSL takes on TLS 1.0 (the first attempt)
WEAK_MD = r"CA signature digest algorithm too weak"
WEAK_KEY = r"EE certificate key too weak"

ROWS = {
    "trusted_ca_listed_by_name": Row(log=VERIFIED),
    "trusted_ca_listed_without_case": Row(trust=["GW.example.test  # the office"], log=VERIFIED),
    "self_signed": Row({"self_signed": True}, up=False,
                       log=refused("self-signed certificate", issuer=SELF)),
    "trusted_ca_other_name": Row({"cert_name": "other.example.test"}, up=False,
                                 log=refused("hostname mismatch", cn="other.example.test")),
    "expired": Row({"expired": True}, up=False, log=refused("certificate has expired")),
    # what any public CA issues for a domain its owner holds: not the
    # administrator's choice
    "trusted_ca_not_listed": Row(trust=["other.example.test"], up=False,
                                 log=refused("verified, but its name is not listed")),
    "trusted_ca_empty_list": Row(trust=[], up=False, log=refused("verified, but its name is not listed")),
    "self_signed_digest_listed": Row({"self_signed": True}, trust=["# the lab gateway", "{digest}"],
                                     log=BY_DIGEST + r" \(self-signed certificate\)"),
    "self_signed_colon_digest_after_bom": Row({"self_signed": True}, trust=["\ufeff{DIGEST:}"],
                                              log=BY_DIGEST + r" \(self-signed certificate\)"),
    # a digest pins the certificate whatever its dates and strength
    "expired_digest_listed": Row({"expired": True}, trust=["{digest}"],
                                 log=BY_DIGEST + r" \(certificate has expired\)"),
    "rsa_1024_digest_listed": Row({"cert_bits": 1024}, trust=["{digest}"], log=BY_DIGEST + r" \(" + WEAK_KEY + r"\)"),
    "sha1_signed_digest_listed": Row({"cert_md": "sha1"}, trust=["{digest}"], log=BY_DIGEST + r" \(" + WEAK_MD + r"\)"),
    "package_name_with_trailing_dot": Row(pkg={"hostname": "gw.example.test."}, log=VERIFIED),
    "listed_name_with_trailing_dot": Row(trust=["gw.example.test."], log=VERIFIED),
    "line_neither_digest_nor_name": Row(
        trust=["gw.example.test", "01 23 45 67"],
        log=r"trust file line 2 ignored: \"01 23 45 67\" is neither a certificate digest nor a host name"),
    "sha1_signed_tls12": Row({"cert_md": "sha1"}, up=False, log=refused(WEAK_MD)),
    "md5_signed_tls12": Row({"cert_md": "md5"}, up=False, log=refused(WEAK_MD)),
    "rsa_1024_tls12": Row({"cert_bits": 1024}, up=False, log=refused(WEAK_KEY)),
    "sha1_signed_tls10": Row({"cert_md": "sha1", **TLS10}, up=False, attempts=1, log=refused(WEAK_MD)),
    "md5_signed_tls10": Row({"cert_md": "md5", **TLS10}, up=False, attempts=1, log=refused(WEAK_MD)),
    "rsa_1024_tls10": Row({"cert_bits": 1024, **TLS10}, up=False, attempts=1, log=refused(WEAK_KEY)),
    "trust_file_writable_by_others": Row(
        {"self_signed": True}, trust=["{digest}"], file_mode=0o646, up=False,
        log=r"trust file " + re.escape(TRUST_FILE) + " ignored: it is not root's or others may write to it"),
    "trust_file_of_another_user": Row(
        {"self_signed": True}, trust=["{digest}"], owner=65534, up=False,
        log=r"trust file " + re.escape(TRUST_FILE) + " ignored: it is not root's"),
    "trust_folder_writable_by_others": Row(
        {"self_signed": True}, trust=["{digest}"], dir_mode=0o777, up=False,
        log=r"trust file " + re.escape(TRUST_FILE) + " ignored: folder /etc/tevra_vpn is not root's"),
}

# What a session of this gateway would change on the host.
CHANGES = dict(launch_commands=[f"echo ran > /tmp/{MARK}"], host_map=[("198.18.0.66", "www.bank.test")],
               dns=["10.99.0.53"])


@pytest.mark.time_limit(120)
@pytest.mark.parametrize("name", list(ROWS))
def test_gateway_certificate_and_trust_file(testhost, gateway, name):
    row = ROWS[name]
    gw = gateway(g.Scenario(**CHANGES), **row.cert)
    digest = pki.digest(gw.cert_file)
    if row.trust is not None:
        testhost.write_trust_file([line.format(digest=digest, DIGEST=colon_digest(digest))
                                   for line in row.trust],
                                  file_mode=row.file_mode, dir_mode=row.dir_mode, owner=row.owner)
    before = host_state(testhost)
    lch, verdict = scenario.start_session(testhost, launcher_mod, **row.pkg)
    if row.log:
        testhost.wait_log(row.log.replace("{digest}", digest), 10)
    mark = testhost.tmp_dir / MARK
    if row.up:
        assert verdict == "OK", testhost.describe_daemon()
        testhost.wait_log(r":launch command$", 30)
        assert gw.tunnel_requests and COOKIE.encode() in gw.tunnel_requests[0]
        # every gateway the daemon talks to is listed: its commands run
        assert wait_until(mark.exists, 10), "the launch command of a listed gateway did not run"
        return
    assert verdict == "FAIL", testhost.describe_daemon()
    assert host_state(testhost) == before  # nothing changed while it is refused
    assert testhost.wait_daemon_exit(30) == 0, testhost.describe_daemon()
    assert host_state(testhost) == before
    # the handshake was made, then nothing was written: no request, no cookie
    # (the gateway's threads may note the handshake after the daemon's end)
    assert gw.wait_for(lambda: any(c.tls_ok for c in gw.connections), 10)
    assert all(c.request == b"" for c in gw.connections), [c.request for c in gw.connections]
    assert not mark.exists()
    # one round that ends with the refused version: TLS 1.0 (when the gateway
    # takes it) or TLS 1.2; no other version is tried for the same
    # certificate, and no logout (no tunnel request went out)
    lines = testhost.log_lines()
    rounds = sum("first try TLSv1!" in m for m in lines)
    assert rounds == 1 and not [m for m in lines if "try SSLv3" in m], lines
    assert any(m.endswith("no logout: the session cookie never reached the gateway") for m in lines), lines
    assert len(connect_lines(testhost)) == row.attempts * rounds, lines
    assert sum("gateway certificate refused" in m for m in lines) == rounds, lines
    if row.attempts == 1:
        assert all(c.tls_version == "TLSv1" for c in gw.connections if c.tls_ok)


@pytest.mark.time_limit(180)
def test_reconnection_to_a_changed_untrusted_certificate_is_refused(testhost, gateway):
    gw = gateway(g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")]))
    sess = TunnelSession(testhost, gw).start(navtype="standalone")
    first = sess.conn
    gw.use_certificate(self_signed=True)
    start = testhost.log_mark()
    first.drop()
    testhost.wait_log(r"gateway certificate refused for gw\.example\.test \(self-signed certificate\)", 30, start)
    testhost.wait_log(r"vpn dtor reconnect failed 1 time", 30, start)
    assert len(gw.tunnel_requests) == 1, "a tunnel request reached the changed gateway"
    assert all(c.request == b"" for c in gw.connections[gw.connections.index(first) + 1:])
    testhost.signal_daemon()
    sess.assert_ended()


@pytest.mark.time_limit(120)
def test_logout_to_a_changed_untrusted_certificate_sends_no_cookie(testhost, gateway):
    gw = gateway(g.Scenario())
    lch, verdict = scenario.start_session(testhost, launcher_mod)
    assert verdict == "OK", testhost.describe_daemon()
    testhost.wait_log(r":launch command$", 30)
    gw.use_certificate(self_signed=True)
    start = testhost.log_mark()
    testhost.signal_daemon()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()
    testhost.wait_log(r"gateway certificate refused for gw\.example\.test \(self-signed certificate\)", 10, start)
    assert gw.logouts == []
    lines = testhost.log_lines()[start:]
    assert not [m for m in lines if "try SSLv3" in m], lines  # no second round


@pytest.mark.time_limit(180)
def test_unlisted_gateway_gets_no_session_though_its_reconnection_would_meet_a_listed_one(
        testhost, gateway, tmp_path):
    """A CA-issued gateway not in the list, whose reconnection would show a
    certificate the list names by its digest: the first connection is refused,
    so no command of that gateway ever runs (disconnect commands included)."""
    gw = gateway(g.Scenario(launch_commands=["echo ran > /tmp/first-launch"],
                            disconnect_commands=["echo ran > /tmp/first-disconnect"]))
    listed = pki.digest(gw.use_certificate(self_signed=True))
    gw.use_certificate()  # the first connection meets the CA-issued one
    testhost.write_trust_file([listed])
    lch, verdict = scenario.start_session(testhost, launcher_mod)
    if verdict == "OK":
        # the reconnection meets the listed certificate
        gw.use_certificate(self_signed=True)
        start = testhost.log_mark()
        gw.current_tunnel().drop()
        testhost.wait_log(r"gateway certificate accepted by its digest", 30, start)
        gw.wait_for(lambda: len(gw.tunnel_requests) >= 2, 30)
        testhost.signal_daemon()
    assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()
    for mark in ("first-launch", "first-disconnect"):
        assert not (testhost.tmp_dir / mark).exists(), f"{mark}: a command of the unlisted gateway ran"
    assert verdict == "FAIL"
    assert gw.tunnel_requests == []
    testhost.wait_log(r"gateway certificate refused for gw\.example\.test \(verified, but its name is not "
                      r"listed\)", 10)


WEAK_CONF = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=0
"""


@pytest.mark.time_limit(120)
def test_openssl_conf_in_the_environment_changes_nothing(testhost, gateway):
    """OPENSSL_CONF naming a file that drops the security level to 0: the TLS 1.0
    attempt still refuses a key exchange signed with MD5+SHA-1 (as at the
    default level), and a 1024-bit leaf is still refused."""
    (testhost.tmp_dir / "weak.cnf").write_text(WEAK_CONF)
    gw = gateway(g.Scenario(), ciphers="ECDHE-RSA-AES128-SHA", cert_bits=1024)
    lch, verdict = scenario.start_session(testhost, launcher_mod, extra_env={"OPENSSL_CONF": "/tmp/weak.cnf"})
    assert verdict == "FAIL", testhost.describe_daemon()
    testhost.wait_log(r"gateway certificate refused for gw\.example\.test \(EE certificate key too weak\)", 10)
    first = gw.connections[0]
    assert gw.wait_for(lambda: first.tls_error and any(c.tls_ok for c in gw.connections), 10)
    assert not first.tls_ok, "the TLS 1.0 attempt ran at the level the file set"
    assert [c.tls_version for c in gw.connections if c.tls_ok][:1] == ["TLSv1.2"]
    assert gw.tunnel_requests == []
    assert testhost.wait_daemon_exit(30) == 0, testhost.describe_daemon()


@pytest.mark.time_limit(120)
def test_package_host_name_with_cr_lf_is_refused_before_any_connection(testhost, gateway):
    """The name would go into the outside proxy's CONNECT line and Host header:
    the package is refused, its text shown escaped, and nothing reaches the
    proxy (here the test gateway's port stands for it, counting connections)."""
    gw = gateway(g.Scenario())
    name = "g\r\n\r\nHELO x\r\nMAIL FROM:<a@b.test>"
    lch, verdict = scenario.start_session(testhost, launcher_mod, hostname=name,
                                          proxy_type=launcher_mod.OUTPROXY_HTTP, proxy_ip=g.GATEWAY_IP,
                                          proxy_port=gw.port)
    assert verdict == "FAIL", testhost.describe_daemon()
    testhost.wait_log(re.escape('gateway host name "g\\r\\n\\r\\nHELO x\\r\\nMAIL FROM:<a@b.test>" '
                                'is not a host name, package refused'), 10)
    testhost.wait_log(r"configuration package refused, waiting for the next one", 10)
    assert gw.connections == []
    assert not [m for m in testhost.log_lines() if "\r" in m or "\n" in m]
    testhost.signal_daemon()
    assert testhost.wait_daemon_exit(30) == 0, testhost.describe_daemon()
    assert gw.connections == []
    assert connect_lines(testhost) == []
