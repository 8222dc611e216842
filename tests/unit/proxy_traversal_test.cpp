/*
 * Tests for reaching the gateway through an outside HTTP proxy with CONNECT. They cover the exact
 * request text, the NTLM negotiate token, and the traversal flow for each proxy type against a
 * scripted loopback proxy. They also cover the proxy reply reader, the time bound on a stalled
 * connect, the parsing of offered schemes, and ending a connection attempt when credentials are
 * refused. FakeProxy runs its own thread, accepts one connection per script entry and answers each
 * request in turn; its recorded requests may be read only after join. Each Flow row pairs a script
 * with the expected result, the Proxy-Authorization of each request and the log lines that must
 * appear.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/session/handler_table.h"
#include "client/records/session_record.h"
#include "client/session/base64.h"
#include "client/session/gateway_conn.h"
#include "client/session/http_reply.h"
#include "client/session/proxy_traversal.h"
#include "client/session/transport.h"
#include "tests/unit/log_capture.h"

namespace {

// Sent verbatim in every CONNECT: 91 bytes with its CRLF.
const std::string kUA = "User-Agent: Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.7.2) Gecko/20040805 Netscape/7.2\r\n";

// Builds the exact expected request: the request line, the user agent, Host, three fixed fields,
// the optional authorization line, and the blank line that ends the header.
std::string expected_request(const std::string& host, int port, const std::string& auth) {
  return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0\r\n" + kUA + "Host: " + host +
         "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n" + auth + "\r\n";
}

TEST(ProxyConnect, RequestTextByteForByte) {
  std::string plain = create_qn_connect("gw.example.com", 443, nullptr, nullptr);
  EXPECT_EQ(plain, expected_request("gw.example.com", 443, ""));
  EXPECT_EQ(plain.size(), 219u);
  EXPECT_EQ(std::string(create_qn_connect("h", 8443, "Og==", nullptr)),
            expected_request("h", 8443, "Proxy-Authorization: Basic Og==\r\n"));
  EXPECT_EQ(std::string(create_qn_connect("h", 443, nullptr, "TlRMTQ==")),
            expected_request("h", 443, "Proxy-Authorization: NTLM TlRMTQ==\r\n"));
  // both given: Basic wins
  EXPECT_EQ(std::string(create_qn_connect("h", 443, "Og==", "TlRMTQ==")),
            expected_request("h", 443, "Proxy-Authorization: Basic Og==\r\n"));
  // the longest: 63-character host, port 65535, a 450-byte authenticate message
  std::string host(63, 'h'), token(600, 'T');
  EXPECT_EQ(std::string(create_qn_connect(host.c_str(), 65535, nullptr, token.c_str())).size(), 947u);
}

TEST(ProxyConnect, NegotiateMessage) {
  char token[1024];
  // 64 base64 characters without padding encode a 48-byte negotiate message.
  EXPECT_EQ(base64_encode(create_ntlm_negotiate_message(), kNtlmNegotiateSize, token, sizeof token), 64);
  EXPECT_STREQ(token, "TlRMTVNTUAABAAAAB4IAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

// A proxy on the loopback answering each request of each connection from a
// script; records what it received. A reply of "" closes the connection
// without answering; "HALF:" sends what follows and closes.
class FakeProxy {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The
  // serving thread starts last, once lfd_ and port_ are set.
  explicit FakeProxy(std::vector<std::vector<std::string>> script) : script_(std::move(script)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(lfd_, 8), 0);
    thread_ = std::thread([this] { run(); });
  }
  // Joining first means the thread no longer uses the sockets that are closed next.
  ~FakeProxy() {
    join();
    for (int fd : open_) close(fd);
    close(lfd_);
  }
  uint16_t port() const { return port_; }
  // Ends the script; `requests` may be read after this.
  void join() {
    // With stop_ set, readable() gives up at its next 50 ms poll, so a thread waiting for input
    // returns soon.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The session's first connection, as sock_connect leaves it.
  void connect_first(vpnc_session* s) {
    // connect_ip is in network order and connect_port in host order, with the proxy at the same
    // address. sockfd gets a socket that is already connected, which run() accepts as the first
    // script entry.
    s->connect_ip = htonl(INADDR_LOOPBACK);
    s->connect_port = port_;
    s->proxy_ip = s->connect_ip;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = s->connect_ip;
    a.sin_port = htons(port_);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    s->sockfd = fd;
  }
  std::vector<std::vector<std::string>> requests;  // read after the traversal

 private:
  // Polls in 50 ms steps up to 200 times, about 10 seconds, and stops early once stop_ is set.
  // false means nothing arrived.
  bool readable(int fd) {
    for (int i = 0; i < 200 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void run() {
    // One accepted connection per script entry, and within it one reply per request, in order.
    for (std::size_t c = 0; c < script_.size(); ++c) {
      if (!readable(lfd_)) return;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      open_.push_back(fd);
      requests.emplace_back();
      for (const std::string& reply : script_[c]) {
        std::string req;
        // A request ends at its blank line. If recv fails or the peer closes, the read ends with
        // what arrived, and that is still recorded.
        while (req.find("\r\n\r\n") == std::string::npos) {
          if (!readable(fd)) return;
          char b[4096];
          ssize_t n = recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          req.append(b, static_cast<std::size_t>(n));
        }
        requests.back().push_back(req);
        // An empty reply records the request and closes the connection without answering.
        if (reply.empty()) break;
        bool half = reply.rfind("HALF:", 0) == 0;
        std::string out = half ? reply.substr(5) : reply;
        std::size_t done = 0;
        while (done < out.size()) {
          // With MSG_NOSIGNAL, a client that has already closed causes an error instead of a
          // SIGPIPE that would kill the test.
          ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        if (half) break;
      }
      // The half-close tells the client no more bytes will come, so a reader waiting for a body
      // sees end of file.
      shutdown(fd, SHUT_WR);
    }
  }
  std::vector<std::vector<std::string>> script_;
  // Accepted sockets stay open until the destructor.
  std::vector<int> open_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  // Atomic because join() sets it from the test thread while run() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string k200 = "HTTP/1.0 200 Connection established\r\n\r\n";
// A 403 whose five-byte body the reader must consume.
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!";
// Offers both NTLM and Basic in two separate fields and carries a 10-byte body.
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
    "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 10\r\n\r\n0123456789";
const std::string k407Basic =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
const std::string k407Ntlm = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";

// Builds a 48-byte NTLM challenge: message type 2 after the signature, the flags little-endian at
// bytes 20 to 23, and a fixed 8-byte server challenge (0x11, 0x22 up to 0x88) at 24 to 31. It is
// sent base64-encoded in a 407 with a 3-byte body.
std::string challenge_reply(uint32_t flags) {
  uint8_t ch[48] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2};
  for (int i = 0; i < 4; ++i) ch[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
  for (int i = 0; i < 8; ++i) ch[24 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  char tok[128];
  base64_encode(ch, sizeof ch, tok, sizeof tok);
  return std::string("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM ") + tok +
         "\r\nContent-Length: 3\r\n\r\nabc";
}

// Returns the value after the 21-character "Proxy-Authorization: " up to the line end, or "" when
// the field is absent.
std::string auth_header(const std::string& req) {
  auto at = req.find("Proxy-Authorization: ");
  if (at == std::string::npos) return "";
  return req.substr(at + 21, req.find("\r\n", at) - at - 21);
}

struct Flow {
  const char* name;
  uint8_t type;
  std::vector<std::vector<std::string>> script;
  int result;
  // Proxy-Authorization of each request, by connection ("" for none)
  std::vector<std::vector<std::string>> auths;
  std::vector<const char*> lines;  // log lines that must appear
  bool refuse_new = false;         // nothing listens for the connections the traversal makes
  bool refused = false;            // the proxy refused credentials it was sent
};

TEST(ProxyConnect, FlowsByProxyType) {
  const std::string basic_alice = "Basic YWxpY2U6cHc=";  // alice:pw
  const std::string neg = "NTLM TlRMTVNTUAABAAAAB4IAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A marker, not a value: any NTLM authenticate token is decoded and checked instead of being
  // compared.
  const std::string any_ntlm = "NTLM *";
  const char* const kNtlmFailed = "the NTLM exchange with the outside proxy failed: no other credentials sent";
  const char* const kNotDowngraded = "the proxy offers Basic, and an NTLM user is not downgraded to Basic";
  // Used by the row that expects a decode error.
  std::string huge_token_reply =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + std::string(60000, 'A') + "\r\n\r\n";
  // Every row's first request carries no authorization. When credentials are sent, they go on a
  // second connection.
  const Flow flows[] = {
      {"200 first, http", OUTPROXY_HTTP, {{k200}}, VPNC_STATE_NEXT, {{""}}, {}},
      {"200 first, basic", OUTPROXY_BASIC, {{k200}}, VPNC_STATE_NEXT, {{""}}, {}},
      {"200 first, ntlm", OUTPROXY_NTLM, {{k200}}, VPNC_STATE_NEXT, {{""}}, {}},
      {"http: lone colon", OUTPROXY_HTTP, {{k407}, {k200}}, VPNC_STATE_NEXT, {{""}, {"Basic Og=="}}, {}},
      {"basic", OUTPROXY_BASIC, {{k407}, {k200}}, VPNC_STATE_NEXT, {{""}, {basic_alice}}, {}},
      {"basic refused again", OUTPROXY_BASIC, {{k407}, {k407Basic}}, VPNC_STATE_FATAL, {{""}, {basic_alice}},
       {"read response again from proxy error", "the outside proxy refused the Basic credentials"}, false, true},
      {"basic: sent whatever the proxy offers", OUTPROXY_BASIC, {{k407Ntlm}, {k200}}, VPNC_STATE_NEXT,
       {{""}, {basic_alice}}, {}},
      {"http: ntlm-only proxy gets no basic", OUTPROXY_HTTP, {{k407Ntlm}}, VPNC_STATE_FATAL, {{""}},
       {"the outside proxy asks for credentials and offers no Basic: none sent"}},
      {"http: 407 offering nothing", OUTPROXY_HTTP, {{"HTTP/1.1 407 x\r\n\r\n"}}, VPNC_STATE_FATAL, {{""}},
       {"offers no Basic: none sent"}},
      {"http: lone colon refused", OUTPROXY_HTTP, {{k407Basic}, {k407Basic}}, VPNC_STATE_FATAL,
       {{""}, {"Basic Og=="}}, {"the outside proxy refused the Basic credentials"}, false, true},
      // An NTLM user's password leaves only inside the authenticate message:
      // whoever answers at the proxy's address may offer Basic, so a failed
      // exchange ends the attempt, Basic offered or not.
      {"ntlm-only proxy, no challenge", OUTPROXY_NTLM, {{k407Ntlm}, {k407Ntlm}, {k200}}, VPNC_STATE_FATAL,
       {{""}, {neg}}, {"read ntlm response unexpect result", kNtlmFailed}},
      {"ntlm-only proxy, chosen challenge, then 407", OUTPROXY_NTLM, {{k407Ntlm}, {challenge_reply(1), k407Ntlm}},
       VPNC_STATE_FATAL, {{""}, {neg, any_ntlm}}, {"the outside proxy refused the NTLM credentials"}, false, true},
      {"ntlm-only proxy, refused challenge", OUTPROXY_NTLM, {{k407Ntlm}, {challenge_reply(0x20000001)}, {k200}},
       VPNC_STATE_FATAL, {{""}, {neg}}, {"read ntlm response error when create ntlm message", kNtlmFailed}},
      {"basic offered only after the negotiate: no basic", OUTPROXY_NTLM, {{k407Ntlm}, {k407Basic}, {k200}},
       VPNC_STATE_FATAL, {{""}, {neg}}, {"read ntlm response unexpect result", kNotDowngraded}},
      {"ntlm", OUTPROXY_NTLM, {{k407}, {challenge_reply(0x80008207), k200}}, VPNC_STATE_NEXT,
       {{""}, {neg, any_ntlm}}, {}},
      {"ntlm oem", OUTPROXY_NTLM, {{k407}, {challenge_reply(0x00000002), k200}}, VPNC_STATE_NEXT,
       {{""}, {neg, any_ntlm}}, {}},
      {"ntlm negotiate-128: no basic", OUTPROXY_NTLM, {{k407}, {challenge_reply(0x20000001)}, {k200}},
       VPNC_STATE_FATAL, {{""}, {neg}}, {"read ntlm response error when create ntlm message", kNotDowngraded}},
      {"ntlm no token: no basic", OUTPROXY_NTLM, {{k407}, {k407}, {k200}}, VPNC_STATE_FATAL, {{""}, {neg}},
       {"read ntlm response unexpect result", kNotDowngraded}},
      {"ntlm 60000-character token: no basic", OUTPROXY_NTLM, {{k407}, {huge_token_reply}, {k200}},
       VPNC_STATE_FATAL, {{""}, {neg}}, {"read ntlm response error when decode", kNotDowngraded}},
      // refused credentials end the traversal, Basic offered or not
      {"ntlm authenticate refused: no basic", OUTPROXY_NTLM, {{k407}, {challenge_reply(1), k407Basic}, {k200}},
       VPNC_STATE_FATAL, {{""}, {neg, any_ntlm}},
       {"read ntlm response authenticate failed, code 0", "the outside proxy refused the NTLM credentials",
        kNotDowngraded},
       false, true},
      {"ntlm negotiate answered 403: no basic", OUTPROXY_NTLM, {{k407}, {k403}, {k200}}, VPNC_STATE_FATAL,
       {{""}, {neg}}, {"read ntlm response code not found 407", kNotDowngraded}},
      {"ntlm proxy closes after negotiate: no basic", OUTPROXY_NTLM, {{k407}, {""}, {k200}}, VPNC_STATE_FATAL,
       {{""}, {neg}}, {"read ntlm response to proxy error", kNotDowngraded}},
      {"basic: proxy closes after the Basic request", OUTPROXY_BASIC, {{k407}, {""}}, VPNC_STATE_FATAL,
       {{""}, {basic_alice}}, {"read response from proxy invalid"}},
      {"ntlm: proxy closes after authenticate: no basic", OUTPROXY_NTLM,
       {{k407}, {challenge_reply(1), ""}, {k200}}, VPNC_STATE_FATAL, {{""}, {neg, any_ntlm}},
       {"read ntlm authenticate response failed", kNotDowngraded}},
      {"basic: second connection refused", OUTPROXY_BASIC, {{k407}}, VPNC_STATE_FATAL, {{""}}, {"basic connect"},
       true},
      {"ntlm: second connection refused, no basic", OUTPROXY_NTLM, {{k407}}, VPNC_STATE_FATAL, {{""}},
       {"connect error"}, true},
      {"403 first", OUTPROXY_NTLM, {{k403}}, VPNC_STATE_FATAL, {{""}},
       {"read response from proxy error with no found 407"}},
      {"closed mid-reply", OUTPROXY_BASIC, {{"HALF:HTTP/1.1 407 Proxy Auth"}}, VPNC_STATE_FATAL, {{""}},
       {"read response from proxy error"}},
      {"body cut short", OUTPROXY_BASIC, {{"HALF:HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}},
       VPNC_STATE_FATAL, {{""}}, {"read response from proxy error"}},
      {"huge content length then close", OUTPROXY_BASIC,
       {{"HALF:HTTP/1.1 407 x\r\nContent-Length: 99999999999999999999999\r\n\r\n"}}, VPNC_STATE_FATAL, {{""}},
       {"read response from proxy error"}},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    vpnc_session s;
    std::strcpy(s.hostname, "gw.example.com");
    s.gateway_port = 443;
    s.proxy_type = f.type;
    // HTTP rows get no user, yet still send the lone-colon Basic token their expected auths name.
    if (f.type != OUTPROXY_HTTP) {
      std::strcpy(s.proxy_user, "alice");
      std::strcpy(s.proxy_passwd, "pw");
      std::strcpy(s.proxy_domain, "corp");
    }
    // A sentinel: the traversal must leave the session state alone, which is checked after join.
    s.state = 42;
    LogCapture log;
    int result;
    {
      FakeProxy proxy(f.script);
      proxy.connect_first(&s);
      // a port nobody listens on: bound, never listening
      int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in ca{};
      ca.sin_family = AF_INET;
      ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(closed, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
      socklen_t clen = sizeof ca;
      getsockname(closed, reinterpret_cast<sockaddr*>(&ca), &clen);
      // With refuse_new, every connection the traversal opens goes to this port and is refused,
      // while the first socket stays connected to the proxy.
      if (f.refuse_new) s.connect_port = ntohs(ca.sin_port);
      // the bounds the first socket was given
      const timeval rcv{7, 0}, snd{9, 0};
      setsockopt(s.sockfd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
      setsockopt(s.sockfd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
      result = vpnc_client_proxy_connect(&s);
      // Whether the traversal recorded that the proxy refused credentials it had sent.
      EXPECT_EQ(proxy_refused_credentials(), f.refused);
      // the connection in sockfd is the last one the proxy accepted, with
      // the first socket's bounds and without TCP_NODELAY when it is new
      if (result == VPNC_STATE_NEXT) {
        ASSERT_GE(s.sockfd.load(), 0);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        EXPECT_EQ(getpeername(s.sockfd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
        timeval got{};
        len = sizeof got;
        getsockopt(s.sockfd, SOL_SOCKET, SO_RCVTIMEO, &got, &len);
        EXPECT_EQ(got.tv_sec, 7);
        getsockopt(s.sockfd, SOL_SOCKET, SO_SNDTIMEO, &got, &len);
        EXPECT_EQ(got.tv_sec, 9);
        int nodelay = -1;
        len = sizeof nodelay;
        getsockopt(s.sockfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        // Checks the socket, new or not, for TCP_NODELAY being off.
        EXPECT_EQ(nodelay, 0);
        sockaddr_in local{};
        len = sizeof local;
        getsockname(s.sockfd, reinterpret_cast<sockaddr*>(&local), &len);
        EXPECT_EQ(local.sin_family, AF_INET);
      }
      // Closing the client first lets a proxy waiting on that connection see end of file before
      // join.
      vpnc_close_sockfd(&s);
      proxy.join();
      close(closed);
      EXPECT_EQ(s.state.load(), 42);
      EXPECT_EQ(result, f.result);
      // Connection and request counts must match the row exactly, so any extra request or
      // credential shows up.
      ASSERT_EQ(proxy.requests.size(), f.auths.size());
      for (std::size_t c = 0; c < f.auths.size(); ++c) {
        ASSERT_EQ(proxy.requests[c].size(), f.auths[c].size()) << "connection " << c;
        for (std::size_t r = 0; r < f.auths[c].size(); ++r) {
          const std::string& req = proxy.requests[c][r];
          EXPECT_EQ(req.rfind("CONNECT gw.example.com:443 HTTP/1.0\r\n", 0), 0u) << req;
          std::string got = auth_header(req);
          if (f.auths[c][r] == any_ntlm) {
            ASSERT_EQ(got.rfind("NTLM ", 0), 0u) << got;
            // the authenticate message for alice in domain corp
            uint8_t msg[1024];
            int n = base64_decode(got.c_str() + 5, static_cast<int>(got.size()) - 5, msg, sizeof msg);
            // The message must hold more than its 64-byte fixed part.
            ASSERT_GT(n, 64);
            // Byte 8 is the NTLM message type, and 3 is the authenticate message.
            EXPECT_EQ(msg[8], 3);
            // Sizes traced: 64 fixed bytes, domain "corp" (4, or 8 in UTF-16), the user (5, or 10
            // uppercased in UTF-16), a 7-character field (7 or 14), and two 24-byte responses.
            // That gives 144 in UTF-16 and 128 otherwise.
            const bool wide = n == 64 + 8 + 10 + 14 + 48;
            EXPECT_EQ(n, wide ? 144 : 64 + 4 + 5 + 7 + 48);
            std::string user(reinterpret_cast<char*>(msg) + 64 + (wide ? 8 : 4), wide ? 10 : 5);
            EXPECT_EQ(user, wide ? std::string("A\0L\0I\0C\0E\0", 10) : std::string("alice"));
            // nothing derived from the LM hash: the LM field repeats the NT response
            const uint32_t lm_at = msg[16] | msg[17] << 8, nt_at = msg[24] | msg[25] << 8;
            ASSERT_LE(nt_at + 24, static_cast<uint32_t>(n));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(msg) + lm_at, 24),
                      std::string(reinterpret_cast<char*>(msg) + nt_at, 24));
          } else {
            EXPECT_EQ(got, f.auths[c][r]) << "connection " << c << " request " << r;
          }
        }
      }
    }
    for (const char* l : f.lines) EXPECT_TRUE(log.has(l)) << l;
    if (!f.refused) {
      // A row that expects no refusal must not log any refusal message.
      EXPECT_FALSE(log.has("refused the"));
    }
    // An NTLM row never tries a Basic connection, and it shows the downgrade message only when the
    // row lists it.
    if (f.type == OUTPROXY_NTLM) {
      EXPECT_FALSE(log.has("basic connect"));
      if (std::find(f.lines.begin(), f.lines.end(), kNotDowngraded) == f.lines.end()) {
        EXPECT_FALSE(log.has(kNotDowngraded));
      }
    }
  }
}

}  // namespace

namespace {

// The proxy reply reader over a socket pair, the proxy writing from a thread
// and then closing: every hostile reply ends in its result, never a crash or
// a wait for bytes that cannot come.
TEST(ProxyReplyReader, HostileReplies) {
  const std::string token(60000, 'B');
  // Four rows must give -1 and leave the status as set: a header over 65534 bytes, chunked
  // encoding, a non-numeric length, and a length beyond any integer. The 60000-character challenge
  // token must come back whole with its length.
  struct {
    const char* name;
    std::string reply;
    int ret;
    int32_t status;  // -7: left as the caller set it
    int token_len;
  } cases[] = {
      {"407 header over 65534 bytes",
       "HTTP/1.1 407 x\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n", -1, -7, -1},
      {"transfer-encoding", "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", -1, -7, -1},
      {"content-length with letters", "HTTP/1.1 407 x\r\nContent-Length: abc\r\n\r\n", -1, -7, -1},
      {"content-length beyond any reply, then the end",
       "HTTP/1.1 407 x\r\nContent-Length: 99999999999999999999999\r\n\r\nxy",
       -1, -7, -1},
      {"challenge token of 60000 characters",
       "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + token + "\r\nContent-Length: 2\r\n\r\nok", 0,
       HTTP_RSP_NTLM_CHALLENGE, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The writer sends all it can and then half-closes, so the reader sees end of file instead of
    // waiting.
    std::thread writer([fd = sv[1], &c] {
      std::size_t done = 0;
      while (done < c.reply.size()) {
        ssize_t n = send(fd, c.reply.data() + done, c.reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      shutdown(fd, SHUT_WR);
    });
    // The status is preset to -7 to show whether the reader set it.
    http_rsp rsp{-7};
    int len = -1;
    char* tok = nullptr;
    int ret = read_parse_http_rsp(sv[0], &rsp, &len, &tok);
    shutdown(sv[0], SHUT_RDWR);  // a writer still sending fails at once
    writer.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(ret, c.ret);
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(len, c.token_len);
    // tok is compared only when a token was expected and its length matched.
    if (c.token_len > 0 && len == c.token_len) {
      EXPECT_EQ(std::string(tok, static_cast<std::size_t>(len)), token);
    }
  }
}

}  // namespace

namespace {

// A proxy whose accept queue is full drops the SYN of the NTLM connection:
// the connect gives up after its bound instead of hanging the daemon.
TEST(ProxyConnect, StalledProxyConnectIsBounded) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  // A backlog of 0 keeps the accept queue small, so the two filler connections below fill it.
  ASSERT_EQ(listen(lfd, 0), 0);

  vpnc_session s;
  std::strcpy(s.hostname, "gw.example.com");
  s.gateway_port = 443;
  s.proxy_type = OUTPROXY_NTLM;
  // Both the proxy and the target are the listener. The first socket connects now and waits for
  // the thread's accept.
  s.connect_ip = s.proxy_ip = a.sin_addr.s_addr;
  s.connect_port = ntohs(a.sin_port);
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  s.sockfd = first;

  std::vector<int> fillers;
  std::thread proxy([&] {
    // The thread takes the session's first connection, then fills the queue before reading. The
    // traversal's next connection therefore gets no answer to its SYN.
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // fill the accept queue before answering, so the next SYN is dropped
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, so connect returns at once and the queue can fill without waiting.
      int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
    char b[2048];
    recv(c, b, sizeof b, 0);
    // A 407 that offers NTLM makes the traversal open its NTLM connection, which then stalls.
    send(c, k407.data(), k407.size(), MSG_NOSIGNAL);
    close(c);
  });
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vpnc_client_proxy_connect(&s), VPNC_STATE_FATAL);
  auto took = std::chrono::steady_clock::now() - t0;
  proxy.join();
  vpnc_close_sockfd(&s);
  for (int f : fillers) close(f);
  close(lfd);
  // The elapsed time must be at least the timeout less one second, and under the timeout plus 20
  // seconds.
  EXPECT_GE(took, std::chrono::seconds(kProxyConnectTimeoutSec - 1));
  EXPECT_LT(took, std::chrono::seconds(kProxyConnectTimeoutSec + 20));
  EXPECT_TRUE(log.has("timed out after 10 s"));
  EXPECT_TRUE(log.has(":connect error"));
  EXPECT_FALSE(log.has("basic connect"));  // no Basic after a failed NTLM connection
}

}  // namespace

namespace {

TEST(ProxyReplyReader, OfferedSchemes) {
  const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  // Scheme names match as whole tokens in any case, several per field, across fields and across
  // folded lines. Parameters and quoted strings, even with escaped quotes or commas, are skipped.
  // Other field names, longer names such as Basically, and text after the blank line are ignored.
  // A bare LF ends a line, and no space is needed after the colon.
  const struct {
    const char* name;
    std::string fields;
    unsigned offered;
  } cases[] = {
      {"none", "Content-Length: 0\r\n", 0},
      {"ntlm alone", "Proxy-Authenticate: NTLM\r\n", PROXY_AUTH_NTLM},
      {"ntlm challenge token", "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA==\r\n", PROXY_AUTH_NTLM},
      {"two fields", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n",
       PROXY_AUTH_NTLM | PROXY_AUTH_BASIC},
      {"any case", "proxy-authenticate: bAsIc realm=x\r\n", PROXY_AUTH_BASIC},
      {"two challenges in one field", "Proxy-Authenticate: Negotiate, NTLM, Basic realm=\"a\", charset=\"UTF-8\"\r\n",
       PROXY_AUTH_NTLM | PROXY_AUTH_BASIC},
      {"parameter named basic", "Proxy-Authenticate: Digest basic=1, realm = \"Basic, NTLM\"\r\n", 0},
      {"quoted comma and escaped quote", "Proxy-Authenticate: Digest realm=\"a\\\", Basic\", nonce=x\r\n", 0},
      {"folded field", "Proxy-Authenticate: NTLM,\r\n Basic realm=x\r\n", PROXY_AUTH_NTLM | PROXY_AUTH_BASIC},
      {"other fields only", "WWW-Authenticate: Basic\r\nX-Proxy-Authenticate: Basic\r\nVia: Basic\r\n", 0},
      {"longer scheme names", "Proxy-Authenticate: Basically, NTLMv2\r\n", 0},
      {"bare line ends", "Proxy-Authenticate: Basic\n", PROXY_AUTH_BASIC},
      {"after the header", "\r\nProxy-Authenticate: Basic\r\n", 0},
      {"no space after the colon", "Proxy-Authenticate:Basic\r\n", PROXY_AUTH_BASIC},
  };
  // Each case is the status line, its fields and a blank line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = head + c.fields + "\r\n";
    EXPECT_EQ(proxy_auth_offered(text.data(), text.size()), c.offered);
  }
  // the status line names no field
  const std::string status = "Proxy-Authenticate: Basic 407\r\n\r\n";
  EXPECT_EQ(proxy_auth_offered(status.data(), status.size()), 0u);
  // a header cut in mid-field is read as far as it goes
  const std::string cut = head + "Proxy-Authenticate: Bas";
  EXPECT_EQ(proxy_auth_offered(cut.data(), cut.size()), 0u);
}

// A proxy that refuses the credentials sees them once: the other TLS
// versions are not tried, and the logout's connection ends at once too.
TEST(ProxyConnect, RefusedCredentialsEndTheConnectionAttempt) {
  // Runs once through ssl_connect_try_all_methods and once through connect_server with TLS 1.0.
  for (const bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "connect_server" : "ssl_connect_try_all_methods");
    // Six scripted connections that each refuse Basic. Only two may be used.
    std::vector<std::vector<std::string>> script(6, {k407Basic});
    FakeProxy proxy(script);
    vpnc_session s;
    std::strcpy(s.hostname, "gw.example.com");
    s.gateway_port = 443;
    s.proxy_type = OUTPROXY_BASIC;
    std::strcpy(s.proxy_user, "alice");
    std::strcpy(s.proxy_passwd, "pw");
    s.connect_ip = s.proxy_ip = htonl(INADDR_LOOPBACK);
    s.connect_port = proxy.port();
    LogCapture log;
    if (logout)
      EXPECT_EQ(connect_server(&s, VPNC_PROTO_TLS1_0), kConnectServerRefused);
    else
      EXPECT_EQ(ssl_connect_try_all_methods(&s), kConnectProxyRefused);
    // sockfd at -1 and a null ssl show the attempt left nothing open.
    EXPECT_EQ(s.sockfd.load(), -1);
    EXPECT_EQ(s.ssl, nullptr);
    proxy.join();
    // One unauthenticated request and one carrying alice's Basic credentials, and no further
    // connections.
    ASSERT_EQ(proxy.requests.size(), 2u);
    EXPECT_EQ(auth_header(proxy.requests[1][0]), "Basic YWxpY2U6cHc=");
    EXPECT_EQ(log.count("the outside proxy refused the Basic credentials"), 1);
    // The refusal is logged once, and no later TLS version is tried.
    EXPECT_EQ(log.count("the outside proxy refused the credentials: no other TLS version is tried"), 1);
    EXPECT_FALSE(log.has("try TLSv1_2"));
  }
}

}  // namespace
