"""The gateway proves who it is before the daemon sends anything over TLS: its
certificate against the private root's trust store (which holds the test CA) and
the package's host name, or its digest in the administrator's trust file. Its
launch commands run as root only when that file lists it."""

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


@dataclasses.dataclass
class Row:
    cert: dict                      # make_certificate keywords
    trust: Optional[list] = None    # trust file lines ("{digest}" is the gateway's)
    file_mode: int = 0o644
    dir_mode: int = 0o755
    owner: int = 0
    up: bool = True
    commands_run: bool = False
    log: str = ""                   # a line the daemon logs (regex; {digest} filled in)


REFUSED = (r"gateway certificate refused \({reason}\): subject /O=Test Gateway/CN={cn}, "
           r"issuer {issuer}, sha256 {{digest}}; not listed in " + re.escape(TRUST_FILE) + "$")
CA_ISSUER = "/O=Test Host/CN=Test Host Root CA"
SELF = "/O=Test Gateway/CN=gw.example.test"

ROWS = {
    "trusted_ca_right_name": Row(
        {}, log=r"gateway certificate verified for gw\.example\.test: subject " + SELF
        + ", issuer " + CA_ISSUER + r", sha256 {digest}$"),
    "self_signed": Row(
        {"self_signed": True}, up=False,
        log=REFUSED.format(reason="self-signed certificate", cn="gw.example.test", issuer=SELF)),
    "trusted_ca_other_name": Row(
        {"name": "other.example.test"}, up=False,
        log=REFUSED.format(reason="hostname mismatch", cn="other.example.test", issuer=CA_ISSUER)),
    "expired": Row(
        {"expired": True}, up=False,
        log=REFUSED.format(reason="certificate has expired", cn="gw.example.test", issuer=CA_ISSUER)),
    "self_signed_digest_listed": Row(
        {"self_signed": True}, trust=["# the lab gateway", "{digest}"], commands_run=True,
        log=r"gateway certificate accepted by its digest in " + re.escape(TRUST_FILE)
        + r" \(self-signed certificate\)"),
    "trusted_ca_not_listed": Row(
        {}, trust=["other.example.test"],
        log=r"gateway command not run: gw\.example\.test is not in " + re.escape(TRUST_FILE)
        + ": 'echo ran > /tmp/" + MARK + "'$"),
    "trusted_ca_listed_by_name": Row({}, trust=["GW.example.test  # the office"], commands_run=True),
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


@pytest.mark.time_limit(120)
@pytest.mark.parametrize("name", list(ROWS))
def test_gateway_certificate_and_trust_file(testhost, gateway, name):
    row = ROWS[name]
    gw = gateway(g.Scenario(launch_commands=[f"echo ran > /tmp/{MARK}"]), **{
        {"name": "cert_name"}.get(k, k): v for k, v in row.cert.items()})
    digest = pki.digest(gw.cert_file)
    if row.trust is not None:
        testhost.write_trust_file([line.format(digest=digest) for line in row.trust],
                                  file_mode=row.file_mode, dir_mode=row.dir_mode, owner=row.owner)
    lch, verdict = scenario.start_session(testhost, launcher_mod)
    if row.log:
        testhost.wait_log(row.log.replace("{digest}", digest), 10)
    mark = testhost.tmp_dir / MARK
    if row.up:
        assert verdict == "OK", testhost.describe_daemon()
        testhost.wait_log(r":launch command$", 30)
        assert gw.tunnel_requests and COOKIE.encode() in gw.tunnel_requests[0]
        if row.commands_run:
            assert wait_until(mark.exists, 10), "the launch command of a listed gateway did not run"
        else:
            testhost.wait_log(r"gateway command not run: gw\.example\.test is not in ", 10)
            assert not mark.exists()
        return
    assert verdict == "FAIL", testhost.describe_daemon()
    assert testhost.wait_daemon_exit(30) == 0, testhost.describe_daemon()
    # the handshake was made, then nothing was written: no request, no cookie
    assert any(c.tls_ok for c in gw.connections)
    assert all(c.request == b"" for c in gw.connections), [c.request for c in gw.connections]
    assert not mark.exists()
    # one round: TLS 1.0, which this gateway refuses, then TLS 1.2, refused;
    # no third version, and no logout (no tunnel request went out)
    lines = testhost.log_lines()
    rounds = sum("first try TLSv1!" in m for m in lines)
    assert rounds == 1 and not [m for m in lines if "try SSLv3" in m], lines
    assert any(m.endswith("no logout: the session cookie never reached the gateway") for m in lines), lines
    assert len(connect_lines(testhost)) == 2 * rounds, lines
    assert sum("gateway certificate refused" in m for m in lines) == rounds, lines


@pytest.mark.time_limit(180)
def test_reconnection_to_a_changed_untrusted_certificate_is_refused(testhost, gateway):
    gw = gateway(g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")]))
    sess = TunnelSession(testhost, gw).start(navtype="standalone")
    first = sess.conn
    gw.use_certificate(self_signed=True)
    start = testhost.log_mark()
    first.drop()
    testhost.wait_log(r"gateway certificate refused \(self-signed certificate\)", 30, start)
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
    testhost.wait_log(r"gateway certificate refused \(self-signed certificate\)", 10, start)
    assert gw.logouts == []
    lines = testhost.log_lines()[start:]
    assert not [m for m in lines if "try SSLv3" in m], lines  # no second round
