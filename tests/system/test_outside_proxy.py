"""The daemon reaches the test gateway through Debian's squid in the test
host: a CONNECT without credentials, Basic on a second connection, NTLM
(negotiate, authenticate) on a second, and never Basic for an NTLM user;
refusals and broken proxies end in "CONNECT FAIL"; the package's proxy
fields are carried whole at their limits and refused beyond them."""

import base64
import os
import select
import socket
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gateway as g  # noqa: E402
import launcher as lm  # noqa: E402
import scenario  # noqa: E402
import squid as sqm  # noqa: E402
from scenario import gateway  # noqa: E402,F401  (fixture)
from squid import squid  # noqa: E402,F401  (fixture)
from tunnel_session import TunnelSession, log_count, ping  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not (scenario.tunnel_built() and scenario.built("vpnc_client_proxy_connect")),
                       reason="probe: tunnel or outside-proxy traversal not built in this daemon"),
    pytest.mark.time_limit(180),
]

RESOURCE_HOST = "10.99.0.7"   # answered by the test gateway inside the tunnel


def split_gateway(gateway):
    return gateway(g.Scenario(resources=[g.Resource("10.99.0.0", "255.255.255.0")]))


def end_session(testhost, sess):
    testhost.signal_daemon()
    sess.assert_ended()
    sess.assert_host_put_back()


def requests_logged(testhost):
    """The CONNECT requests the daemon logged ("err %d qn =%s"), in order."""
    out = []
    for ln in testhost.log_lines():
        i = ln.find("err ")
        if i >= 0 and " qn =CONNECT " in ln:
            out.append(ln[i:])
    return out


FIRST_CONNECT = (f"CONNECT {scenario.HOSTNAME}:{g.GATEWAY_PORT} HTTP/1.0\r\n"
                 "User-Agent: Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.7.2) Gecko/20040805 Netscape/7.2\r\n"
                 f"Host: {scenario.HOSTNAME}\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\n"
                 "Pragma: no-cache\r\n\r\n")

CASES = {
    # id: (instance, proxy type, port, package fields, user squid names for the tunnel)
    "http-open": (sqm.SQUID_IP, lm.OUTPROXY_HTTP, "open", {}, "-"),
    "basic-auth": (sqm.SQUID_IP, lm.OUTPROXY_BASIC, "auth",
                   dict(proxy_user="alice", proxy_passwd="wonderland"), "alice"),
    # squid logs the NTLM helper's "domain\\user" in lower case, the backslash escaped
    "ntlm-auth": (sqm.SQUID_IP, lm.OUTPROXY_NTLM, "auth",
                  dict(proxy_user="bob", proxy_passwd="pw", proxy_domain="corp"), "corp\\\\bob"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_tunnel_through_squid(testhost, gateway, squid, case):
    address, ptype, port_name, creds, user = case
    sq = squid(address=address)
    gw = split_gateway(gateway)
    sess = TunnelSession(testhost, gw).start(proxy_type=ptype, proxy_ip=address,
                                             proxy_port=sq.port(port_name), **creds)
    r = ping(testhost, RESOURCE_HOST)
    assert r.returncode == 0, r.stdout + r.stderr
    # the gateway saw the tunnel come from squid, not from the host
    assert gw.wait_tunnel(1, 5).peer[0] != testhost.HOST_IP

    connects = requests_logged(testhost)
    assert connects, testhost.log_lines()[-30:]
    # (the log drops the line end; the byte count covers it)
    assert connects[0].rstrip() == f"err {len(FIRST_CONNECT)} qn ={FIRST_CONNECT}".rstrip(), connects[0]
    assert log_count(testhost, "read ntlm response unexpect result") == 0
    end_session(testhost, sess)
    # the whole log (package, connect, requests, logout) tells whether a
    # password and a cookie were given, never what they are
    log = "\n".join(testhost.log_lines())
    assert scenario.COOKIE not in log and scenario.COOKIE.split("=", 1)[1] not in log
    assert f"SESSION COOKIE : ({len(scenario.COOKIE)} characters)" in log
    if creds.get("proxy_passwd") == "wonderland":
        basic = base64.b64encode(f"{creds['proxy_user']}:wonderland".encode()).decode()
        assert "wonderland" not in log and basic not in log
        # the package's line, and the line of each connection to the proxy
        lines = testhost.log_lines()
        assert sum(":username  :" in ln and "passwd (10 characters), domain" in ln for ln in lines) == 1, log
        assert any("outside proxy configured:" in ln and "passwd (10 characters), ntlm domain" in ln
                   for ln in lines), log

    got = sq.wait_connect(200)
    target = f"{scenario.HOSTNAME}:{g.GATEWAY_PORT}"
    assert all(t == target for _, _, t in got), got
    # every tunnel squid let through carried the expected user; an
    # authenticating port answered 407 first
    assert {u for s, u, _ in got if s == 200} == {user}, got
    statuses = {s for s, _, _ in got}
    assert statuses <= ({200, 407} if port_name == "auth" else {200}), got
    if port_name == "auth":
        assert (407, "-", target) in got, got


LIMIT_USER = sqm.LONG_USER.decode()
LIMIT_DOMAIN = "d" * 99

LIMITS = {
    # the package's proxy fields at their limits reach squid whole: Basic is
    # checked against the password file, NTLM names domain and user
    "basic-63-31": (lm.OUTPROXY_BASIC, dict(proxy_user=sqm.LONG_USER, proxy_passwd=sqm.LONG_PASSWD),
                    LIMIT_USER),
    "ntlm-63-31-99": (lm.OUTPROXY_NTLM, dict(proxy_user=sqm.LONG_USER, proxy_passwd=sqm.LONG_PASSWD,
                                             proxy_domain=LIMIT_DOMAIN), LIMIT_DOMAIN + "\\\\" + LIMIT_USER),
}


@pytest.mark.parametrize("case", LIMITS.values(), ids=LIMITS.keys())
def test_proxy_fields_at_their_limits_are_carried_whole(testhost, gateway, squid, case):
    ptype, creds, user = case
    sq = squid()
    gw = split_gateway(gateway)
    sess = TunnelSession(testhost, gw).start(proxy_type=ptype, proxy_ip=sq.address,
                                             proxy_port=sq.port("auth"), **creds)
    end_session(testhost, sess)
    got = sq.wait_connect(200)
    assert {u for s, u, _ in got if s == 200} == {user}, got


OVER = {
    "user-64": (lm.OUTPROXY_BASIC, dict(proxy_user="u" * 64, proxy_passwd="pw"),
                "proxy uname is larger than destination's buffer"),
    "passwd-32": (lm.OUTPROXY_BASIC, dict(proxy_user="alice", proxy_passwd="p" * 32),
                  "proxy passwd is larger than destination's buffer"),
    "domain-100": (lm.OUTPROXY_NTLM, dict(proxy_user="alice", proxy_passwd="pw", proxy_domain="d" * 100),
                   "proxy domain is larger than destination's buffer"),
}


@pytest.mark.parametrize("case", OVER.values(), ids=OVER.keys())
def test_proxy_fields_over_their_limits_are_refused_and_never_used(testhost, squid, case):
    ptype, creds, line = case
    sq = squid()
    lch, verdict = scenario.start_session(testhost, lm, proxy_type=ptype, proxy_ip=sq.address,
                                          proxy_port=sq.port("auth"), **creds)
    assert verdict == "FAIL"
    testhost.wait_log(line, timeout=10)
    testhost.signal_daemon()
    assert testhost.wait_daemon_exit(30) == 0, testhost.describe_daemon()
    assert not any("outside proxy configured" in ln for ln in testhost.log_lines())
    sq.stop()   # flushes its log
    assert sq.connects() == []


REPLY_BOUND = 30      # the daemon's bound on a whole proxy or gateway reply, s
LOGOUT_BOUND = 28     # on the logout after a forced end, s
TRICKLE_GAP = 3       # s between two bytes of a trickled reply
TRICKLED_407 = b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\n"


class ScriptedProxy:
    """A proxy in the gateway namespace; `mode` (changeable) decides what each
    new connection gets after its CONNECT request:
    "closing": the first bytes of a 407, then the connection is closed;
    "trickle": a 407 one byte every TRICKLE_GAP s, for as long as the daemon listens;
    "relay":   a 200, then the bytes relayed to and from the gateway;
    "silent":  nothing, for as long as the daemon keeps the connection.
    `held` lists (mode, s from accept to the daemon's close, bytes sent)
    for the trickled and silent connections."""

    def __init__(self, testhost, mode, address=sqm.SQUID_IP, port=3131):
        self.th, self.mode = testhost, mode
        self.address, self.port = address, port
        self.accepted = 0
        self.held = []
        testhost.run_gw(["ip", "addr", "add", f"{address}/32", "dev", testhost.gw_addr_dev], check=True)
        with testhost.gw_ns():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(c, self.mode), daemon=True).start()

    @staticmethod
    def _closed_by_peer(c, wait):
        r, _, _ = select.select([c], [], [], wait)
        if not r:
            return False
        try:
            return c.recv(4096) == b""
        except OSError:
            return True

    def _serve(self, c, mode):
        t0 = time.monotonic()
        with c:
            try:
                c.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                if mode == "closing":
                    c.sendall(b"HTTP/1.1 407 Proxy Auth")
                elif mode == "relay":
                    self._relay(c)
                else:
                    sent = 0
                    while not self._closed_by_peer(c, TRICKLE_GAP if mode == "trickle" else 1):
                        if mode == "trickle" and sent < len(TRICKLED_407):
                            c.sendall(TRICKLED_407[sent:sent + 1])
                            sent += 1
                        if time.monotonic() - t0 > 300:
                            break
                    self.held.append((mode, time.monotonic() - t0, sent))
            except OSError:
                pass

    def _relay(self, c):
        with self.th.gw_ns():
            up = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        with up:
            up.settimeout(10)
            up.connect((g.GATEWAY_IP, g.GATEWAY_PORT))
            c.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
            c.settimeout(None)
            up.settimeout(None)
            peers = {c: up, up: c}
            while True:
                r, _, _ = select.select(list(peers), [], [])
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        return
                    peers[s].sendall(data)

    def wait_held(self, n, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.held) < n:
            time.sleep(0.1)
        return self.held

    def stop(self):
        self.sock.close()
        self.t.join(5)


NOT_DOWNGRADED = "the proxy offers Basic, and an NTLM user is not downgraded to Basic"

FAILS = {
    # id: (proxy, type, port, package fields, the failure's log line, credentials refused)
    "403": ("squid", lm.OUTPROXY_BASIC, "deny", dict(proxy_user="alice", proxy_passwd="wonderland"),
            "read response from proxy error with no found 407", False),
    "wrong-password": ("squid", lm.OUTPROXY_BASIC, "auth", dict(proxy_user="alice", proxy_passwd="wrong"),
                       "read response again from proxy error", True),
    "closes-mid-reply": ("closing", lm.OUTPROXY_NTLM, None, dict(proxy_user="alice", proxy_passwd="pw"),
                         "read response from proxy error", False),
    # An NTLM user against a squid that only does Basic: the password would
    # have gone out in clear Basic; now the NTLM failure ends each attempt.
    "ntlm-user-basic-only-squid": ("squid-basic", lm.OUTPROXY_NTLM, "auth",
                                   dict(proxy_user="alice", proxy_passwd="wonderland", proxy_domain="corp"),
                                   NOT_DOWNGRADED, False),
}


@pytest.mark.parametrize("case", FAILS.values(), ids=FAILS.keys())
def test_proxy_failure_gives_connect_fail(testhost, gateway, squid, case):
    kind, ptype, port_name, creds, line, refused = case
    gw = split_gateway(gateway)
    closing = sq = None
    if kind.startswith("squid"):
        sq = squid(**(dict(address=sqm.SQUID_BASIC_IP, basic_only=True) if kind == "squid-basic" else {}))
        address, port = sq.address, sq.port(port_name)
    else:
        closing = ScriptedProxy(testhost, "closing")
        address, port = closing.address, closing.port
    try:
        lch, verdict = scenario.start_session(testhost, lm, proxy_type=ptype, proxy_ip=address,
                                              proxy_port=port, **creds)
        assert verdict == "FAIL", testhost.describe_daemon()
        assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()
    finally:
        if closing:
            closing.stop()
    assert log_count(testhost, line) >= 1, testhost.log_lines()[-30:]
    if refused:
        # refused credentials end the connection at once: one traversal, no
        # other TLS version (no tunnel request went out, so no logout)
        runs = log_count(testhost, "first try TLSv1!")
        assert runs == 1 and len(requests_logged(testhost)) == runs, testhost.log_lines()
    else:
        # every TLS attempt ran the traversal afresh (three for the connection;
        # no tunnel request went out, so no logout), and none reached the gateway
        assert len(requests_logged(testhost)) == 3
    assert gw.wait_tunnel(1, 0.1) is None
    if closing:
        assert closing.accepted == 3   # one connection per attempt, nothing after the failure
    if ptype == lm.OUTPROXY_NTLM:
        # no Basic credentials reached the proxy, nor the log
        assert "wonderland" not in "\n".join(testhost.log_lines())
        if sq:
            sq.stop()   # flushes its log
            assert sq.connects() and all(u == "-" for _, u, _ in sq.connects()), sq.connects()


def test_reconnection_and_logout_traverse_the_proxy_again(testhost, gateway, squid):
    sq = squid()
    gw = split_gateway(gateway)
    sess = TunnelSession(testhost, gw).start(proxy_type=lm.OUTPROXY_NTLM, proxy_ip=sq.address,
                                             proxy_port=sq.port("auth"), proxy_user="bob",
                                             proxy_passwd="pw", proxy_domain="corp")
    first = sess.conn
    first.drop()
    second = gw.wait_tunnel(2, 60)
    assert second is not None and second is not first, testhost.describe_daemon()
    testhost.wait_log(r"reconnected_add_route return 0$", 30)
    r = ping(testhost, RESOURCE_HOST)
    assert r.returncode == 0, r.stdout + r.stderr
    end_session(testhost, sess)
    # the first connection, the reconnection and the logout, each with two
    # TLS attempts (the gateway refuses TLS 1.0 inside the tunnel squid
    # opened): every one was authenticated by NTLM on its own
    assert len(sess.logouts()) == 1
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and sum(s == 200 for s, _, _ in sq.connects()) < 6:
        time.sleep(0.1)
    got = sq.connects()
    assert [u for s, u, _ in got if s == 200] == ["corp\\\\bob"] * 6, got
    assert sum(s == 407 for s, _, _ in got) == 12, got


@pytest.mark.time_limit(240)
def test_trickled_proxy_reply_is_given_up_within_the_whole_reply_bound(testhost, gateway):
    """Each byte of the 407 comes well within the bound; the reply as a whole
    does not, and the attempt ends after the bound. SIGTERM during the next
    attempt then ends the daemon within a minute, its logout included."""
    split_gateway(gateway)
    proxy = ScriptedProxy(testhost, "trickle")
    try:
        testhost.start_daemon()
        lch = lm.Launcher(testhost).connect()
        lch.send_package(scenario.package(lm, proxy_type=lm.OUTPROXY_BASIC, proxy_ip=proxy.address,
                                          proxy_port=proxy.port, proxy_user="alice", proxy_passwd="pw"))
        testhost.wait_log(r"no complete reply within %d s, given up$" % REPLY_BOUND, REPLY_BOUND + 40)
        testhost.wait_log(r"read response from proxy error$", 10)
        held = proxy.wait_held(1, 15)
        assert held, testhost.describe_daemon()
        _, took, sent = held[0]
        assert REPLY_BOUND - 2 <= took <= REPLY_BOUND + 15, held
        assert 5 <= sent < len(TRICKLED_407), held
        testhost.wait_log(r"TLSv1 failed, try TLSv1_2!", 10)
        t0 = time.monotonic()
        testhost.signal_daemon()
        assert scenario.read_verdict(lch, 90) == "FAIL"
        assert testhost.wait_daemon_exit(90) == 0, testhost.describe_daemon()
        assert time.monotonic() - t0 < 60
    finally:
        proxy.stop()
    # the logout's attempts after the forced end are cut: no attempt waited
    # out more than one whole-reply bound
    assert all(took <= REPLY_BOUND + 15 for _, took, _ in proxy.held), proxy.held


@pytest.mark.time_limit(180)
def test_sigterm_ends_the_daemon_within_a_minute_while_the_proxy_never_answers_the_logout(
        testhost, gateway):
    gw = split_gateway(gateway)
    proxy = ScriptedProxy(testhost, "relay")
    try:
        sess = TunnelSession(testhost, gw).start(proxy_type=lm.OUTPROXY_HTTP, proxy_ip=proxy.address,
                                                 proxy_port=proxy.port)
        r = ping(testhost, RESOURCE_HOST)
        assert r.returncode == 0, r.stdout + r.stderr
        proxy.mode = "silent"
        t0 = time.monotonic()
        testhost.signal_daemon()
        sess.assert_ended(90)
        assert time.monotonic() - t0 < 60
    finally:
        proxy.stop()
    testhost.wait_log(r"logout given up %d s after the forced end$" % LOGOUT_BOUND, 10)
    # the logout's connection was shut down: the proxy saw it closed
    held = proxy.wait_held(1, 10)
    assert held and all(m == "silent" and took < LOGOUT_BOUND + 10 for m, took, _ in held), held
    assert sess.logouts() == []
    sess.assert_host_put_back()


AUTH_PROXY_IP = "198.18.0.77"
AUTH_PROXY_PORT = 3128
CHOSEN_CHALLENGE = bytes.fromhex("1122334455667788")


def ntlm_challenge_token(challenge):
    """A type-2 message (Unicode, NTLM) carrying `challenge`, base64."""
    msg = (b"NTLMSSP\0" + (2).to_bytes(4, "little") + bytes(8) + (0x00008201).to_bytes(4, "little")
           + challenge + bytes(16))
    return base64.b64encode(msg).decode()


def ntlm_field(msg, at):
    """The bytes of the security buffer whose header is at `at`."""
    n, off = int.from_bytes(msg[at:at + 2], "little"), int.from_bytes(msg[at + 4:at + 8], "little")
    return msg[off:off + n]


class AuthProxy(ScriptedProxy):
    """A proxy that wants credentials. Every CONNECT gets a 407 whose
    Proxy-Authenticate fields are `offer`, except: an NTLM negotiate message
    gets a 407 with the NTLM challenge `challenge` (when one is given; it may
    be changed), and the Basic credential `accept` (when given), or any NTLM
    authenticate message when `accept_ntlm`, gets a 200 and the bytes relayed
    to the gateway. `auths` records the Proxy-Authorization of every request
    as (connection number, scheme, decoded credential); an NTLM credential is
    its message type, 1 or 3. `responses` holds the (LM, NT) fields of every
    authenticate message."""

    def __init__(self, testhost, offer, challenge=None, accept=None, accept_ntlm=False):
        self.offer, self.challenge, self.accept, self.accept_ntlm = offer, challenge, accept, accept_ntlm
        self.auths = []
        self.responses = []
        self.lock = threading.Lock()
        super().__init__(testhost, "auth", address=AUTH_PROXY_IP, port=AUTH_PROXY_PORT)

    def _serve(self, c, mode):
        with self.lock:
            conn = self.accepted
        with c:
            try:
                c.settimeout(30)
                data = b""
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = c.recv(4096)
                        if not chunk:
                            return
                        data += chunk
                    head, data = data.split(b"\r\n\r\n", 1)
                    scheme, cred = "", b""
                    for ln in head.split(b"\r\n")[1:]:
                        name, _, value = ln.partition(b":")
                        if name.strip().lower() == b"proxy-authorization":
                            scheme, _, tok = value.strip().decode().partition(" ")
                            cred = base64.b64decode(tok)
                    msg = cred
                    if scheme == "NTLM":
                        cred = cred[8] if len(cred) > 8 else -1
                    with self.lock:
                        self.auths.append((conn, scheme, cred))
                        if scheme == "NTLM" and cred == 3:
                            self.responses.append((ntlm_field(msg, 12), ntlm_field(msg, 20)))
                    if (scheme == "Basic" and self.accept is not None and cred == self.accept) or \
                            (scheme == "NTLM" and cred == 3 and self.accept_ntlm):
                        self._relay(c)
                        return
                    if scheme == "NTLM" and cred == 1 and self.challenge is not None:
                        fields = [f"NTLM {ntlm_challenge_token(self.challenge)}"]
                    else:
                        fields = self.offer
                    c.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                               + "".join(f"Proxy-Authenticate: {f}\r\n" for f in fields)
                               + "Content-Length: 0\r\n\r\n").encode())
            except OSError:
                pass

    def sent(self, scheme, cred=None):
        """How many requests carried `scheme` (and `cred`, when given)."""
        with self.lock:
            return sum(s == scheme and (cred is None or c == cred) for _, s, c in self.auths)


ALICE = dict(proxy_user="alice", proxy_passwd="NtlmOnly-S3cret", proxy_domain="corp")
ALICE_BASIC = b"alice:NtlmOnly-S3cret"

REFUSING = {
    # id: (type, package fields, offered, challenge, {(scheme, credential): requests per connection}, log line)
    "ntlm-only-no-challenge": (lm.OUTPROXY_NTLM, ALICE, ["NTLM"], None, {("NTLM", 3): 0},
                               "the NTLM exchange with the outside proxy failed: no other credentials sent"),
    "ntlm-only-chosen-challenge": (lm.OUTPROXY_NTLM, ALICE, ["NTLM"], CHOSEN_CHALLENGE, {("NTLM", 3): 1},
                                   "the outside proxy refused the NTLM credentials"),
    "ntlm-and-basic-chosen-challenge": (lm.OUTPROXY_NTLM, ALICE, ["NTLM", 'Basic realm="corp"'], CHOSEN_CHALLENGE,
                                        {("NTLM", 3): 1}, "the outside proxy refused the NTLM credentials"),
    # The Basic the proxy offers is no longer sent to an NTLM user: the
    # failed NTLM exchange ends every attempt without it.
    "ntlm-and-basic-no-challenge": (lm.OUTPROXY_NTLM, ALICE, ["NTLM", 'Basic realm="corp"'], None,
                                    {("NTLM", 3): 0}, NOT_DOWNGRADED),
    "basic": (lm.OUTPROXY_BASIC, dict(proxy_user="alice", proxy_passwd="wrong"), ['Basic realm="corp"'], None,
              {("Basic", b"alice:wrong"): 1}, "the outside proxy refused the Basic credentials"),
    "http-lone-colon": (lm.OUTPROXY_HTTP, {}, ["basic realm=corp"], None, {("Basic", b":"): 1},
                        "the outside proxy refused the Basic credentials"),
    "http-ntlm-only": (lm.OUTPROXY_HTTP, {}, ["NTLM"], None, {},
                       "the outside proxy asks for credentials and offers no Basic: none sent"),
}


@pytest.mark.parametrize("case", REFUSING.values(), ids=REFUSING.keys())
def test_credentials_go_only_as_offered_and_once_per_connection(testhost, gateway, case):
    """A proxy that never lets a CONNECT through: Basic reaches it only when
    the package says Basic, or for the plain type when the proxy offers it,
    never for NTLM; a refused credential is not sent again for the other TLS
    versions; an authenticate message answering a chosen challenge carries
    the NT response in its LM field too."""
    ptype, creds, offer, challenge, per_connection, line = case
    gw = split_gateway(gateway)
    proxy = AuthProxy(testhost, offer, challenge)
    try:
        lch, verdict = scenario.start_session(testhost, lm, proxy_type=ptype, proxy_ip=proxy.address,
                                              proxy_port=proxy.port, **creds)
        assert verdict == "FAIL", testhost.describe_daemon()
        assert testhost.wait_daemon_exit(60) == 0, testhost.describe_daemon()
    finally:
        proxy.stop()
    assert gw.wait_tunnel(1, 0.1) is None
    # the connection, and the logout when there is one
    runs = log_count(testhost, "first try TLSv1!")
    assert runs >= 1, testhost.log_lines()
    for (scheme, cred), n in per_connection.items():
        assert proxy.sent(scheme, cred) == n * runs, (runs, proxy.auths)
    if not any(s == "Basic" for s, _ in per_connection):
        assert proxy.sent("Basic") == 0, proxy.auths
    if ptype == lm.OUTPROXY_NTLM:
        # every TLS attempt opened with the negotiate message
        assert proxy.sent("NTLM", 1) >= runs, proxy.auths
    if challenge is not None:
        assert proxy.responses and all(lm_f == nt_f and len(nt_f) == 24 for lm_f, nt_f in proxy.responses), \
            proxy.responses
    if any(n for n in per_connection.values()):
        assert log_count(testhost, "the outside proxy refused the credentials: no other TLS version is tried") \
            == runs, testhost.log_lines()
        assert log_count(testhost, "TLSv1 failed, try TLSv1_2!") == 0
    assert log_count(testhost, line) >= 1, testhost.log_lines()[-30:]
    log = "\n".join(testhost.log_lines())
    assert "NtlmOnly-S3cret" not in log and base64.b64encode(ALICE_BASIC).decode() not in log


def test_ntlm_user_gets_no_basic_at_the_logout_from_a_proxy_offering_it(testhost, gateway):
    """The proxy lets the session through on NTLM, then answers the logout's
    negotiate messages with a 407 offering NTLM and Basic, no challenge, and
    would take the user's Basic credential: none is sent."""
    gw = split_gateway(gateway)
    proxy = AuthProxy(testhost, ["NTLM", 'Basic realm="corp"'], challenge=CHOSEN_CHALLENGE, accept=ALICE_BASIC,
                      accept_ntlm=True)
    try:
        sess = TunnelSession(testhost, gw).start(proxy_type=lm.OUTPROXY_NTLM, proxy_ip=proxy.address,
                                                 proxy_port=proxy.port, **ALICE)
        r = ping(testhost, RESOURCE_HOST)
        assert r.returncode == 0, r.stdout + r.stderr
        assert gw.wait_tunnel(1, 5).peer[0] != testhost.HOST_IP
        before = log_count(testhost, NOT_DOWNGRADED)
        proxy.challenge = None
        end_session(testhost, sess)
    finally:
        proxy.stop()
    assert before == 0
    # the logout's attempts each failed on NTLM and said why
    assert log_count(testhost, "read ntlm response unexpect result") >= 1, testhost.log_lines()[-30:]
    assert log_count(testhost, NOT_DOWNGRADED) >= 1, testhost.log_lines()[-30:]
    assert sess.logouts() == []
    assert proxy.sent("Basic") == 0, proxy.auths
    assert proxy.responses and all(lm_f == nt_f for lm_f, nt_f in proxy.responses), proxy.responses
    assert "NtlmOnly-S3cret" not in "\n".join(testhost.log_lines())
