/*
 * Tests the client's gateway connection code against local peers: the fixed preamble record,
 * trying TLS versions in turn, judging the gateway's certificate before anything is written, the
 * logout request and its fetch, and the wait bounds on connect, read, handshake and logout. Most
 * checks capture the log through LogCapture and count the lines holding a given text, so the exact
 * log wording is part of what is tested. loopback_session points a fresh session at 127.0.0.1.
 * Process-wide settings (wait bounds, the trusted list, the handler table, the forced-end state)
 * are changed by tests and put back by small scope guards or at the test's end, so later tests see
 * the defaults.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/process/log.h"
#include "client/session/handler_table.h"
#include "client/session/gateway_conn.h"
#include "client/session/http_reply.h"
#include "client/session/logout.h"
#include "client/session/tls_methods.h"
#include "client/session/transport.h"
#include "tests/unit/tls_test_server.h"
#include "client/session/states.h"

namespace {

// Gathers every log line while it lives; the mutex is needed because test-server threads and the
// code under test may log from other threads while the test reads.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    // The sink captures this, so the destructor must clear it before the members go; one capture
    // per test is enough, since a second one would replace the first one's sink.
    vpn_log_set_sink([this](int, const char* l) {
      std::lock_guard<std::mutex> lk(m);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { vpn_log_set_sink(nullptr); }
  // Counts lines that hold needle, not occurrences: a line holding it twice counts once, so the
  // "3" and "2" expected below are counts of log lines.
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(m);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Index of the first line holding needle, -1 if none.
  int index(const std::string& needle) {
    std::lock_guard<std::mutex> lk(m);
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

// The session is reset first, then both the connect and the gateway address are set to loopback in
// network order with the same port; "gw.test" is the name the default test certificate carries,
// and the 7-character cookie is what the logout log later reports as "(7 characters)".
void loopback_session(vpnc_session* s, uint16_t port) {
  vpnc_session_reset(s);
  s->connect_ip = htonl(INADDR_LOOPBACK);
  s->gateway_ip = s->connect_ip;
  s->connect_port = port;
  s->gateway_port = port;
  std::snprintf(s->hostname, sizeof s->hostname, "gw.test");
  std::snprintf(s->session_cookie, sizeof s->session_cookie, "SID=abc");
}

// Binding to port 0 makes the kernel choose a free port; after the close nothing listens there, so
// a connect to it is refused at once rather than left waiting.
uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// The time argument lands big-endian at offsets 11 to 14: 0x11223344 gives 0x11, 0x22, 0x33, 0x44.
// The expected size adds up to 11 + 4 + 28 + 1 + 32 + 6 = 82, the length the next test receives.
TEST(Preamble, BytesAreExact) {
  uint8_t rec[kPreambleSize];
  build_preamble(rec, 0x11223344u);
  std::vector<uint8_t> want = {0x16, 0x03, 0x01, 0x00, 0x4D, 0x01, 0x00, 0x00, 0x49, 0x03, 0x01,
                               0x11, 0x22, 0x33, 0x44};
  for (int i = 1; i <= 28; ++i) want.push_back(static_cast<uint8_t>(i));
  want.push_back(0x20);
  for (int i = 0; i < 32; ++i) want.push_back(0xFF);
  for (uint8_t b : {0x00, 0x02, 0x00, 0x04, 0x01, 0x00}) want.push_back(b);
  ASSERT_EQ(want.size(), kPreambleSize);
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + kPreambleSize), want);
}

// The 100-byte receive buffer is larger than the record, so getting exactly 82 bytes in one recv
// shows that the record went out whole. The time is checked against a window of two seconds from
// before the call.
TEST(Preamble, SentWholeInOneSendWithTheCurrentTime) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(SslDisableClientCert(sv[0]), 1);
  uint8_t rec[100];
  ASSERT_EQ(recv(sv[1], rec, sizeof rec, 0), 82);
  // The four time bytes are rebuilt most-significant first, as build_preamble wrote them.
  uint32_t t = (uint32_t{rec[11]} << 24) | (uint32_t{rec[12]} << 16) | (uint32_t{rec[13]} << 8) | rec[14];
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 2);
  close(sv[1]);
  EXPECT_EQ(SslDisableClientCert(sv[0]), 0);  // peer gone: a failed send, not a signal
  close(sv[0]);
}

TEST(GatewayConn, TlsOneZeroRefusedThenTlsOneTwoOnAFreshConnection) {
  LogCapture log;
  TlsTestServer server([](SSL*) {});
  vpnc_session s;
  loopback_session(&s, server.port());
  ASSERT_EQ(ssl_connect_try_all_methods(&s), 0);
  EXPECT_NE(s.sockfd.load(), -1);
  EXPECT_NE(s.ssl, nullptr);
  EXPECT_NE(s.ssl_ctx, nullptr);
  EXPECT_EQ(log.count("first try TLSv1!\n"), 1);
  EXPECT_EQ(log.count("ssl connect failed, error: "), 1);
  EXPECT_EQ(log.count("TLSv1 failed, try TLSv1_2!\n"), 1);
  EXPECT_EQ(log.count("tunnel socket: "), 1);
  EXPECT_LT(log.index("TLSv1 failed"), log.index("tunnel socket: "));
  tls_shutdown(s.ssl);
  vpnc_close_sockfd(&s);
  vpnc_release_tls(&s);
  // The server thread may record its second connection after the client is done, so this waits up
  // to 500 × 10 ms = 5 s before reading the preambles.
  for (int i = 0; i < 500 && server.connections() < 2; ++i) usleep(10000);
  auto pre = server.preambles();
  ASSERT_EQ(pre.size(), 2u);  // one TCP connection and one preamble per attempt
  for (auto& p : pre) {
    ASSERT_EQ(p.size(), 82u);
    EXPECT_EQ(p.substr(0, 5), std::string("\x16\x03\x01\x00\x4D", 5));
  }
}

// With every version refused, each of the three attempts must close its socket and free its TLS
// objects, so the session ends with nothing open.
TEST(GatewayConn, AllThreeVersionsRefusedLeavesNothingOpen) {
  LogCapture log;
  TlsTestServer server(nullptr, /*refuse_tls=*/true);
  vpnc_session s;
  loopback_session(&s, server.port());
  EXPECT_EQ(ssl_connect_try_all_methods(&s), -1);
  EXPECT_EQ(s.sockfd.load(), -1);
  EXPECT_EQ(s.ssl, nullptr);
  EXPECT_EQ(s.ssl_ctx, nullptr);
  EXPECT_EQ(log.count("ssl connect to server failed!\n"), 3);
  for (int i = 0; i < 500 && server.connections() < 3; ++i) usleep(10000);  // the server may lag behind
  EXPECT_EQ(server.connections(), 3);
  // 4 is the value connect_server gives here after a refused handshake; the logout test without a
  // listener logs the same number as "error: 4".
  EXPECT_EQ(connect_server(&s, VPNC_PROTO_TLS1_0), 4);
}

// On a closed port each of the three versions reaches the TCP connect and fails there. 0x100007f
// is htonl(INADDR_LOOPBACK) printed as a host integer on a little-endian machine.
TEST(GatewayConn, RefusedTcpConnectClosesAndTriesTheNextVersion) {
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, closed_port());
  EXPECT_EQ(ssl_connect_try_all_methods(&s), -1);
  EXPECT_EQ(log.count("socket to LUM,connect error, errno "), 3);
  EXPECT_EQ(log.count("Begin to connect qn: ip :0x100007f, port : 0x"), 3);
  EXPECT_EQ(s.sockfd.load(), -1);
}

// With a proxy set, the connect goes to the proxy's IPv4 address even though the gateway is IPv6,
// so the IPv4 line appears once and the IPv6 line never does.
TEST(GatewayConn, ProxyWithIpv6GatewayGoesToTheProxyOverIpv4) {
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, closed_port());
  s.is_ipv6 = 1;
  s.connect_ip = 0;
  s.gateway_ip6[15] = 1;
  s.proxy_ip = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sock_connect(&s), -1);  // nothing listens: refused before any traversal
  EXPECT_EQ(log.count("Begin to connect qn: ip :0x100007f"), 1);
  EXPECT_EQ(log.count("Begin to connect qn ipv6"), 0);
}

// For ::1 the expected text shows the last group as 100, not 1, so this test fixes the byte order
// in which the eight groups are printed.
TEST(GatewayConn, Ipv6GatewayLogsTheEightGroups) {
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, closed_port());
  s.is_ipv6 = 1;
  s.connect_ip = 0;
  s.gateway_ip6[15] = 1;  // ::1
  EXPECT_EQ(sock_connect(&s), -1);
  EXPECT_EQ(log.count("Begin to connect qn ipv6: ip :0x0:0:0:0:0:0:0:100, port : 0x"), 1);
}

// The gateway's certificate is judged once the handshake is done and before
// anything is written over TLS; a refused one ends the attempts (another
// version would meet the same certificate).
namespace {
// id is the certificate the test server shows, hostname is copied into the session, and log is the
// one line expected exactly once; accepted decides whether the connect must succeed.
struct PeerCase {
  const char* label;
  test_identity id;
  const char* hostname;  // empty: the gateway's address is the name
  bool accepted;
  const char* log;
  // The administrator's list; "{digest}" and "{DIGEST:}" stand for the
  // gateway's digest, in lowercase and in the uppercase colon form.
  const char* list = TestPki::kDefaultList;
};

// Turns each pair of hex digits into an uppercase pair joined by colons, so "ab01" becomes
// "AB:01". It reads hex[i + 1] unchecked, so the input must have an even length, as a SHA-256 hex
// string (64 digits) has.
std::string colon_upper(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// Replaces every occurrence of both marks, searching from the start each time; "#
// lab\n{DIGEST:}\n" becomes the comment line followed by 32 colon-joined uppercase pairs.
std::string filled(std::string text, const std::string& digest) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{digest}", digest},
                                    {"{DIGEST:}", colon_upper(digest)}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

// The default list again when a test ends.
struct ListedOnly {
  // Sets the administrator's list for this test; the destructor puts the default back so the
  // following parameter cases start from it.
  explicit ListedOnly(const std::string& text) { TestPki::list_only(text); }
  ~ListedOnly() { TestPki::list_only(TestPki::kDefaultList); }
};

// The lowercase hex of the certificate's SHA-256 digest: 32 bytes give 64 characters, each byte
// written through a 3-byte buffer that holds two digits and the terminator.
std::string sha256_hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  std::string out;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    out += two;
  }
  return out;
}

// A server showing `id` that records what its first read of the session
// answered: > 0 only when the client wrote something.
void serve_first_read(std::optional<TlsTestServer>* server, std::atomic<int>* first_read, const test_identity& id) {
  // The server is built inside the optional so that the caller can reset it, which ends its
  // session, before reading first_read. SSL_read returns 1 only if the client wrote a byte, and 0
  // or less if the client closed without writing.
  server->emplace([first_read](SSL* ssl) {
    char b[1];
    *first_read = SSL_read(ssl, b, 1);
  }, false, id);
}
}  // namespace

// Each PeerCase runs as its own test, named by its label.
class GatewayPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(GatewayPeer, IsJudgedBeforeAnythingIsSent) {
  const PeerCase& c = GetParam();
  LogCapture log;
  std::atomic<int> first_read{0};
  std::optional<TlsTestServer> server;
  serve_first_read(&server, &first_read, c.id);
  // The test server's certificate is only known once the server exists, so the list's digest marks
  // are filled from it after serve_first_read.
  ListedOnly listed(filled(c.list, sha256_hex(server->cert())));
  vpnc_session s;
  loopback_session(&s, server->port());
  // This overrides the "gw.test" set by loopback_session; an empty name makes the gateway's
  // address the name checked.
  std::snprintf(s.hostname, sizeof s.hostname, "%s", c.hostname);
  const int r = ssl_connect_try_all_methods(&s);
  // Only an accepted connection writes its one byte, which makes the server's first read positive
  // exactly in the accepted cases.
  if (r == 0) {
    EXPECT_EQ(tls_write(s.ssl, "x", 1), 1);
  }
  tls_set_quiet(s.ssl);
  vpnc_close_sockfd(&s);
  vpnc_release_tls(&s);
  const std::string digest = sha256_hex(server->cert());
  // After the reset the server's handler has finished, so first_read holds its final value when it
  // is checked below.
  server.reset();  // its session has ended
  EXPECT_EQ(log.count(c.log), 1);
  if (c.accepted) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(log.count("sha256 " + digest), 1);
  } else {
    // A refused certificate gives kConnectRefused and leaves no TLS object or socket. Only two
    // connects are logged: TLS 1.0, which the server refuses, then TLS 1.2, whose refused
    // certificate ends the attempts before a third version.
    EXPECT_EQ(r, kConnectRefused);
    EXPECT_EQ(s.ssl, nullptr);
    EXPECT_EQ(s.sockfd.load(), -1);
    EXPECT_EQ(log.count("subject /CN=" + c.id.name + ", issuer /CN="), 1);
    EXPECT_EQ(log.count("sha256 " + digest + "; the gateway is not listed in " + TestPki::get().trust_file()), 1);
    EXPECT_EQ(log.count("Begin to connect qn"), 2);  // TLS 1.0 (refused by the server), then TLS 1.2 only
  }
  EXPECT_EQ(first_read.load() > 0, c.accepted);  // the refused gateway read nothing
}

// The name generator uses each label as the test name, so labels must be unique and made of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayPeer,
    ::testing::Values(
        PeerCase{"trusted_ca_right_name", {}, "gw.test", true, "gateway certificate verified for gw.test: subject /CN=gw.test, issuer /CN=Unit Test CA"},
        PeerCase{"name_is_matched_without_case", {"GW.Test"}, "gw.test", true, "gateway certificate verified for gw.test"},
        PeerCase{"address_when_no_host_name", {"127.0.0.1"}, "", true, "gateway certificate verified for 127.0.0.1", "127.0.0.1\n"},
        PeerCase{"package_name_with_trailing_dot", {}, "gw.test.", true, "gateway certificate verified for gw.test: "},
        PeerCase{"listed_name_with_trailing_dot", {}, "gw.test", true, "gateway certificate verified for gw.test: ", "GW.test.\n"},
        PeerCase{"self_signed_listed_by_colon_digest", {"gw.test", true}, "gw.test", true,
                 "gateway certificate accepted by its digest in ", "# lab\n{DIGEST:}\n"},
        PeerCase{"other_name_listed_by_digest", {"other.test"}, "gw.test", true, "gateway certificate accepted by its digest in ", "{digest}\n"},
        PeerCase{"trusted_ca_not_listed", {}, "gw.test", false,
                 "gateway certificate refused for gw.test (verified, but its name is not listed)", "other.test\n"},
        PeerCase{"trusted_ca_nothing_listed", {}, "gw.test", false,
                 "gateway certificate refused for gw.test (verified, but its name is not listed)", ""},
        PeerCase{"self_signed", {"gw.test", true}, "gw.test", false, "gateway certificate refused for gw.test (self-signed certificate)"},
        PeerCase{"trusted_ca_other_name", {"other.test"}, "gw.test", false, "gateway certificate refused for gw.test (hostname mismatch)"},
        PeerCase{"host_name_cert_for_an_address", {"gw.test"}, "", false, "gateway certificate refused for 127.0.0.1 (IP address mismatch)", "127.0.0.1\n"},
        // A subjectAltName names all the certificate names: no CN besides.
        PeerCase{"address_only_alt_name_and_cn_of_the_name", {"gw.test", false, false, false, 2048, "SHA256", "IP:127.0.0.2"},
                 "gw.test", false, "gateway certificate refused for gw.test (hostname mismatch)"},
        PeerCase{"sha1_signed", {"gw.test", false, false, false, 2048, "SHA1"}, "gw.test", false,
                 "gateway certificate refused for gw.test (CA signature digest algorithm too weak)"},
        PeerCase{"rsa_1024", {"gw.test", false, false, true, 1024}, "gw.test", false,
                 "gateway certificate refused for gw.test (EE certificate key too weak)"},
        PeerCase{"expired", {"gw.test", false, true}, "gw.test", false, "gateway certificate refused for gw.test (certificate has expired)"}),
    [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.label); });

// A self-signed gateway makes the logout fail (1) before any request is written: the server's
// first read gets nothing, and no further round with older versions follows.
TEST(Logout, RefusedCertificateGetsNoRequestAndNoSecondRound) {
  LogCapture log;
  std::atomic<int> first_read{0};
  std::optional<TlsTestServer> server;
  serve_first_read(&server, &first_read, test_identity{"gw.test", true});
  vpnc_session s;
  loopback_session(&s, server->port());
  EXPECT_EQ(logout_vpn(&s), 1);
  server.reset();
  EXPECT_LE(first_read.load(), 0);
  EXPECT_EQ(log.count("gateway certificate refused for gw.test (self-signed certificate)"), 1);
  EXPECT_EQ(log.count("try SSLv3"), 0);
  EXPECT_EQ(s.sockfd.load(), -1);
}

// States 0, 4 and 5 against the test server: TLS, certificate names, the
// tunnel request and its reply; the byte after the reply's body is the first
// one the next state reads.
namespace {
// Kept as a mutable array because create_get returns a char*; the fake hands out the same buffer
// on every call.
char g_request[] = "Get /vpntunnel HTTP/1.1\r\nHost: gw.test\r\n\r\n";
char* fake_create_get(vpnc_session*, const char*) { return g_request; }
// The server sends "Q" right after the 5-byte body "hello", so reading exactly 'Q' here shows that
// the reply reader stopped at Content-Length and left the next byte for this state.
int fake_config_rqt(vpnc_session* s) {
  char c = 0;
  int n = tls_read(s->ssl, &c, 1);
  return (n == 1 && c == 'Q') ? 0 : -1;
}
// Setting state 7 and returning DONE stops the driver, so the test ends after the tunnel reply
// without running a real tunnel.
int fake_drain(vpnc_session* s) {
  s->state = 7;
  return VPNC_STATE_DONE;
}
}  // namespace

// The server reads the request up to the blank line, sends a reply whose 5-byte body is followed
// by 'Q', then blocks in a read until the client closes, so its thread ends only after the
// client's teardown.
TEST(GatewayConn, StartAtpAndTunnelRequestReply) {
  LogCapture log;
  std::string seen;
  std::optional<TlsTestServer> server;
  server.emplace([&seen](SSL* ssl) {
    seen = TlsTestServer::read_until(ssl, "\r\n\r\n");
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloQ";
    SSL_write(ssl, reply, sizeof reply - 1);
    char b[16];
    SSL_read(ssl, b, sizeof b);  // until the client closes
  });
  vpnc_session s;
  loopback_session(&s, server->port());
  // The handler table is process-wide, so it is saved and restored; every check before the restore
  // is an EXPECT, which does not return early, so the restore always runs.
  auto saved = process_handler;
  process_handler.create_get = fake_create_get;
  process_handler.config_rqt = fake_config_rqt;
  // Rows are indexed by state. States 0, 4 and 5 run the real handlers and 6 is the stop; rows
  // with no handler are not expected to be reached.
  vpnc_state_entry table[8] = {{0, vpnc_client_start, "a"}, {1, nullptr, "b"},
                               {2, nullptr, "c"},           {3, nullptr, "d"},
                               {4, vpnc_client_start_atp, "e"}, {5, vpnc_client_wait_atp_config_rqt, "f"},
                               {6, fake_drain, "g"},        {7, nullptr, "h"}};
  s.state = 0;
  EXPECT_FALSE(s.cookie_sent.load());
  EXPECT_EQ(vpnc_handshake_driver_rows(&s, table, 8, false), 0);
  EXPECT_EQ(s.state.load(), 7);
  EXPECT_TRUE(s.cookie_sent.load());  // the teardown is to log out
  process_handler = saved;
  tls_set_quiet(s.ssl);
  vpnc_close_sockfd(&s);
  vpnc_release_tls(&s);
  server.reset();
  EXPECT_EQ(seen, g_request);
  EXPECT_EQ(log.count("SSL connection using "), 1);
  EXPECT_EQ(log.count("QN_GET=Get /vpntunnel"), 1);
  EXPECT_EQ(log.count("HTTP RESPOND=HTTP/1.1 200"), 1);
  EXPECT_EQ(log.count(" ERROR"), 0);
}

// The fixed text is 80 characters: 45 for the request line with its CRLF, 6 for "Host: ", 10 for
// the CRLF plus "Cookie: ", 15 for the CRLF plus the appid header, and 4 for the closing CRLFs.
// The size check therefore proves that neither the long host nor the long cookie was cut.
TEST(Logout, RequestIsBuiltWhole) {
  vpnc_session s;
  vpnc_session_reset(&s);
  std::string host(63, 'h');
  std::string cookie(1023, 'c');
  std::memcpy(s.hostname, host.data(), host.size());
  std::memcpy(s.session_cookie, cookie.data(), cookie.size());
  std::string req = build_logout_request(&s);
  EXPECT_EQ(req, "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                     "\r\nappid: SQNVPN\r\n\r\n");
  EXPECT_EQ(req.size(), 80 + host.size() + cookie.size());
}

// The server answers each request with a 20000-byte body. The client's 8192-byte buffer is too
// small, which the log reports, and the page is asked for a second time. The server splits its
// input on blank lines so that both requests are seen and answered.
TEST(Logout, LargeReplyIsFetchedTwiceAndTheConnectionClosed) {
  LogCapture log;
  std::vector<std::string> requests;
  int close_seen = 0;
  std::optional<TlsTestServer> server;
  server.emplace([&](SSL* ssl) {
    const std::string body(20000, 'b');
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body;
    std::string pending;
    char b[4096];
    for (;;) {
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) {
        // SSL_ERROR_ZERO_RETURN comes only from a TLS close_notify, not from a bare socket close,
        // so close_seen shows that the client shut TLS down properly.
        close_seen = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        return;
      }
      pending.append(b, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        requests.push_back(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
  });
  vpnc_session s;
  loopback_session(&s, server->port());
  EXPECT_EQ(logout_vpn(&s), 0);
  server.reset();
  EXPECT_EQ(s.sockfd.load(), -1);
  EXPECT_EQ(s.ssl, nullptr);
  EXPECT_EQ(s.ssl_ctx, nullptr);
  EXPECT_EQ(log.count("logout vpn begin\n"), 1);
  EXPECT_EQ(log.count("ssl_get_page: buffer too small, buffer length 8192, content length 20000\n"), 1);
  EXPECT_EQ(log.count("logout successfully\n"), 1);
  // Each request is logged with its cookie as a mark.
  EXPECT_EQ(log.count("\r\nCookie: (7 characters)\r\n"), 2);
  EXPECT_EQ(log.count("SID=abc"), 0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], build_logout_request(&s));
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(close_seen, 1);  // close_notify before the socket went
}

// One round of the three versions, then no second one.
TEST(Logout, NoConnectionAnswersOneAfterOneRound) {
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, closed_port());
  EXPECT_EQ(logout_vpn(&s), 1);
  EXPECT_EQ(log.count("first try TLSv1!\n"), 1);
  EXPECT_EQ(log.count("Begin to connect qn"), 3);
  EXPECT_EQ(log.count("connect to vpn failed, error: 4, no logout sent"), 1);
  EXPECT_EQ(log.count("try SSLv3"), 0);
  EXPECT_EQ(log.count("logout successfully"), 0);
}

// The handler returns after reading the request, which closes the session without a reply. The
// fetch answers 2, the failure is logged, and logout_vpn still returns 0.
TEST(Logout, FailedFetchIsLoggedAsSuch) {
  LogCapture log;
  TlsTestServer server([](SSL* ssl) { TlsTestServer::read_until(ssl, "\r\n\r\n"); });  // closes without a reply
  vpnc_session s;
  loopback_session(&s, server.port());
  EXPECT_EQ(logout_vpn(&s), 0);
  EXPECT_EQ(log.count("ssl_get_page: read fail"), 1);
  EXPECT_EQ(log.count("logout successfully"), 0);
  EXPECT_EQ(log.count("logout failed, page fetch answered 2"), 1);
}

namespace {
// A loopback listener; with `fill` its accept queue is full (backlog 0, one
// connection never accepted), so the kernel drops further SYNs unanswered.
struct Listener {
  int fd = -1;
  int filler = -1;
  uint16_t port = 0;
  explicit Listener(bool fill) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, fill ? 0 : 8);
    if (fill) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~Listener() {
    if (filler != -1) close(filler);
    close(fd);
  }
};

// Sets the connect and I/O bounds in milliseconds; the destructor puts back 10 s and 30 s.
struct WaitBounds {
  WaitBounds(int connect_ms, int io_ms) { set_gateway_wait_bounds(connect_ms, io_ms); }
  ~WaitBounds() { set_gateway_wait_bounds(10 * 1000, 30 * 1000); }
};

// A negative nanosecond difference is fine here, since both parts are added as doubles.
double seconds_since(timespec t0) {
  timespec t1{};
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
}
}  // namespace

// The connect bound is 500 ms, and the test allows up to 5 s for scheduling; 110 is ETIMEDOUT on
// Linux.
TEST(GatewayConn, UnansweredConnectGivesUpAfterTheBound) {
  Listener l(true);
  WaitBounds bounds(500, 500);
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, l.port);
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(sock_connect(&s), -1);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(log.count("no answer to the connect within"), 1);
  EXPECT_EQ(log.count("socket to LUM,connect error, errno 110"), 1);  // ETIMEDOUT
  EXPECT_EQ(s.sockfd.load(), -1);
}

// The connect succeeds because the kernel completes it without an accept. With a 300 ms bound the
// blocking recv then fails with EAGAIN, which is how a receive timeout shows on a blocking socket.
TEST(GatewayConn, StalledPeerFailsTheReadAfterTheBoundOnABlockingSocket) {
  Listener l(false);
  WaitBounds bounds(500, 300);
  vpnc_session s;
  loopback_session(&s, l.port);
  ASSERT_EQ(sock_connect(&s), 0);
  const int fd = s.sockfd.load();
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // the callers expect a blocking socket
  char b;
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  errno = 0;
  EXPECT_EQ(recv(fd, &b, 1, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_LT(seconds_since(t0), 5.0);
  vpnc_close_sockfd(&s);
}

// A gateway that takes the logout request and then says nothing, or
// answers a byte at a time (each byte well within the bound, the whole reply
// in 8 s): the reply as a whole is given up after the bound, logged, and the
// logout ends as a failed fetch.
TEST(Logout, SilentOrTrickledReplyIsGivenUpAfterTheBoundForTheWhole) {
  // The same logout runs against a server that stays silent and one that trickles its reply.
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickled" : "silent");
    std::atomic<bool> stop{false};
    TlsTestServer server([&](SSL* ssl) {
      TlsTestServer::read_until(ssl, "\r\n\r\n");
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: trickled, one byte at a time\r\n\r\nok";
      // While trickling, one byte goes out every 100 ms until the reply is used up; after that, or
      // when silent, the loop only sleeps until stop is set, so the server thread can end once the
      // logout returns.
      for (std::size_t i = 0; !stop.load(); ++i) {
        if (trickle && i < reply.size() && SSL_write(ssl, &reply[i], 1) != 1) break;
        usleep(100 * 1000);
      }
    });
    // The 500 ms I/O bound is shown in whole seconds, 500 / 1000 = 0, hence "within 0 s" in the
    // expected log lines.
    WaitBounds bounds(2000, 500);
    LogCapture log;
    vpnc_session s;
    loopback_session(&s, server.port());
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(logout_vpn(&s), 0);
    EXPECT_LT(seconds_since(t0), 4.0);
    stop.store(true);
    EXPECT_EQ(log.count("ssl_get_page:no complete reply within 0 s, given up"), 1);
    EXPECT_EQ(log.count("ssl_get_page: read fail, errno: 110"), 1);  // ETIMEDOUT
    EXPECT_EQ(log.count("logout failed, page fetch answered 2"), 1);
  }
}

// After a forced end the logout has its own bound, whatever the peer does:
// here every handshake would wait for the 20 s read bound. The watch shuts
// the connection in use down and no further attempt is made.
TEST(Logout, ForcedEndCutsTheLogoutAfterItsBound) {
  Listener l(false);  // takes the connection, never speaks TLS
  WaitBounds bounds(2000, 20000);
  // A 300 ms bound after a forced end, with the forced-end state cleared first, so that no earlier
  // test's forced end counts.
  set_logout_after_forced_end_ms(300);
  vpnc_forced_end_reset_for_test();
  LogCapture log;
  vpnc_session s;
  loopback_session(&s, l.port);
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int r = -1;
  // The logout runs on its own thread under the watch while this thread notes the forced end. r is
  // read only after the join.
  std::thread logout([&] {
    logout_watch watch(&s);
    r = logout_vpn(&s);
  });
  vpnc_note_forced_end();  // as another thread's forced call does
  logout.join();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(r, 1);
  // The 300 ms bound shows as 0 s. Only one connect is logged, since no further version is tried
  // after the watch shuts the connection down.
  EXPECT_EQ(log.count("logout given up 0 s after the forced end"), 1);
  EXPECT_EQ(log.count("Begin to connect qn"), 1);
  EXPECT_EQ(s.sockfd.load(), -1);
  // Both the forced-end state and the bound are process-wide, so they are put back for later
  // tests.
  vpnc_forced_end_reset_for_test();
  set_logout_after_forced_end_ms(kLogoutAfterForcedEndMs);
}

// What the TLS 1.0 attempt meets here: OpenSSL's default security level
// refuses TLS 1.0 only with a suite signed through SHA-1/MD5 (ECDHE, DHE);
// a plain-RSA suite works, so a gateway offering one is reached with TLS 1.0.
TEST(GatewayConn, TlsOneZeroWorksWithAPlainRsaSuiteOnlyAndItsPeerIsVerifiedToo) {
  // connects says whether the TLS 1.0 handshake completes at all; reason is what tls_peer reports
  // afterwards, and it is null where no handshake is expected.
  struct Case {
    const char* label;
    const char* server_ciphers;
    test_identity id;
    bool connects;
    const char* reason;  // of the check after the handshake
  } cases[] = {
      {"from the test CA", "AES128-SHA:@SECLEVEL=0", {"gw.test", false, false, true}, true, "ok"},
      {"self-signed", "AES128-SHA:@SECLEVEL=0", {"gw.test", true, false, true}, true, "self-signed certificate"},
      {"ECDHE", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", {"gw.test", false, false, true}, false, nullptr},
      // The TLS 1.0 attempt keeps today's floor for the chain.
      {"SHA-1 signed", "AES128-SHA:@SECLEVEL=0", {"gw.test", false, false, true, 2048, "SHA1"}, true,
       "CA signature digest algorithm too weak"},
      {"RSA 1024", "AES128-SHA:@SECLEVEL=0", {"gw.test", false, false, true, 1024}, true, "EE certificate key too weak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ASSERT_TRUE(make_test_identity(&key, &cert, c.id));
    // The server is pinned to TLS 1.0 exactly, with one suite, and SECLEVEL=0 lets it use the weak
    // test keys and signatures.
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(sctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(sctx, TLS1_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(sctx, c.server_ciphers), 1);
    SSL_CTX_use_certificate(sctx, cert);
    SSL_CTX_use_PrivateKey(sctx, key);
    SSL_CTX* cctx = tls_client_ctx(VPNC_PROTO_TLS1_0);  // the daemon's own TLS 1.0 context
    ASSERT_NE(cctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A 5-second receive timeout on both ends keeps a stuck handshake from hanging the test.
    timeval tv{5, 0};
    for (int fd : sv) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    SSL_set_fd(server, sv[1]);
    SSL_set_fd(client, sv[0]);
    // The expected peer name must be set before the handshake, since the check after it compares
    // against this name.
    ASSERT_EQ(tls_expect_peer(client, "gw.test"), 0);
    std::thread t([&] {
      SSL_accept(server);
      shutdown(sv[1], SHUT_RDWR);  // a refused handshake must not leave the client waiting
    });
    int err = 0;
    const int r = tls_client_handshake(client, &err);
    t.join();
    EXPECT_EQ(r == 1, c.connects);
    if (c.connects) {
      EXPECT_EQ(SSL_version(client), TLS1_VERSION);
      const tls_peer_identity id = tls_peer(client);
      // The reason is read only for cases that connect, because the ECDHE case has a null reason
      // and std::string cannot be built from it.
      EXPECT_EQ(id.verified, std::string(c.reason) == "ok") << id.reason;
      EXPECT_EQ(id.reason, c.reason);
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    close(sv[0]);
    close(sv[1]);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
}

// A gateway that trickles its handshake (a record of 16 KB, a byte every
// 100 ms, each byte well within the bound) fails the attempt after the bound
// for the whole handshake.
TEST(GatewayConn, TrickledHandshakeFailsAfterTheBoundForTheWhole) {
  // The I/O bound is 500 ms, while the trickled record would take far longer to arrive, so only a
  // bound on the whole handshake can end the attempt within the 4 s allowed.
  WaitBounds bounds(2000, 500);
  LogCapture log;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<bool> stop{false};
  std::thread gateway([&] {
    // After the six bytes of head, the gateway sends zeros, one byte every 100 ms, until stop is
    // set or the send fails.
    const unsigned char head[] = {0x16, 0x03, 0x03, 0x40, 0x00, 0x02};
    for (size_t i = 0; !stop.load(); ++i) {
      const unsigned char b = i < sizeof head ? head[i] : 0;
      if (send(sv[1], &b, 1, MSG_NOSIGNAL) != 1) break;
      usleep(100 * 1000);
    }
  });
  // The context and connection come from the daemon's own helpers, so its handshake bound applies
  // rather than plain OpenSSL behaviour.
  SSL_CTX* ctx = tls_client_ctx(VPNC_PROTO_TLS1_2);
  SSL* ssl = tls_new_connection(ctx);
  tls_attach_fd(ssl, sv[0]);
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int err = 0;
  EXPECT_NE(tls_client_handshake(ssl, &err), 1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(seconds_since(t0), 4.0);
  // 500 ms shows as 0 s in whole seconds, as in the logout test.
  EXPECT_EQ(log.count("tls_client_handshake:no complete handshake within 0 s, given up"), 1);
  // The socket must be blocking again after the bounded handshake, since the callers expect a
  // blocking socket.
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  stop = true;
  gateway.join();
  // tls_free releases both the connection and its context; the socket pair is closed separately
  // after it.
  tls_free(ssl, ctx);
  close(sv[0]);
  close(sv[1]);
}
