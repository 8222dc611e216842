// vpnc_launch: starts, watches and ends a session of vpnc_daemon through its
// launcher port, 127.0.0.1:6666.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/host_name.h"
#include "common/launch_wire.h"
#include "launch/front.h"

namespace {
constexpr char kTrustFile[] = "/etc/tevra_vpn/trusted-gateways";
constexpr char kLogHint[] = "journalctl -t vpnc_daemon, or /var/log/syslog";
constexpr int kStatsEverySec = 5;
// The daemon ends within 30 s of an end request and echoes it last.
constexpr int kEchoWaitSec = 45;
constexpr int kStatusWaitSec = 10;
constexpr int kGoneWaitSec = 10;

constexpr char kUsage[] =
    R"(usage: vpnc_launch connect --gateway HOST[:PORT] [--address IP] [--mode MODE]
                          [--proxy http|basic|ntlm --proxy-address IP:PORT
                           [--proxy-user USER] [--proxy-domain DOMAIN]]
                          [--cookie-file FILE] [--proxy-password-file FILE]
       vpnc_launch status [--json]
       vpnc_launch stop
       vpnc_launch --help

Talks to vpnc_daemon on 127.0.0.1:6666 (start the daemon first, as root).

connect   sends the daemon its configuration package and starts the session.
          --gateway HOST[:PORT]  the gateway's host name (or address; an IPv6
                                 address in [ ]); the port defaults to 443
          --address IP           the gateway's address (IPv4 or IPv6) instead of
                                 resolving HOST
          --mode MODE            "standalone" (default), "commandline", or a
                                 browser name ("Safari", "Firefox", "Chrome": the
                                 session ends once that browser has quit)
          --proxy TYPE           reach the gateway through an outside HTTP proxy:
                                 http (no credentials), basic, ntlm
          --proxy-address IP:PORT  the proxy (IPv4)
          --proxy-user USER      basic and ntlm; --proxy-domain DOMAIN: ntlm only
          The session cookie (from the gateway's web sign-in) and the proxy
          password are read from standard input, one line each in that order,
          or from the files named by --cookie-file and --proxy-password-file;
          never from the command line or the environment.
          "commandline": waits for the daemon's verdict, exits 0 on "CONNECT OK",
          1 on "CONNECT FAIL". Other modes: stays, prints the statistics every
          5 s, and on Ctrl-C or SIGTERM ends the session (terminate request) and
          waits for the daemon's echo.
status    prints the client address and the bytes in and out (--json: as JSON).
stop      ends the session: terminate request, waits for the echo, says
          whether the daemon ended.

Exit status: 0 done; 1 the session did not come up (CONNECT FAIL, or the
daemon ended first: see its log); 2 usage; 3 nothing listens on
127.0.0.1:6666; 4 a field over its bound, or a secret missing; 5 the gateway's
name does not resolve; 6 the listener is not root's (nothing is sent); 7 the
daemon did not answer in time or closed the connection.
)";

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int complain(int status, const std::string& message) {
  std::fprintf(stderr, "vpnc_launch: %s\n", message.c_str());
  return status;
}

// ------------------------------------------------------------- signals

// Ctrl-C and SIGTERM wake the waits through this pipe.
int g_wake[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char c = 1;
  (void)!write(g_wake[1], &c, 1);
  errno = saved;
}

void catch_end_signals() {
  if (pipe(g_wake) != 0) return;
  for (int fd : g_wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(g_wake[1], F_SETFL, fcntl(g_wake[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool drain_wake() {
  char buf[16];
  bool any = false;
  pollfd p{g_wake[0], POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && read(g_wake[0], buf, sizeof buf) > 0) any = true;
  return any;
}

// While a secret is typed at a terminal: no echo, and an interrupt puts the
// terminal back before the program ends.
termios g_saved_tty;
void restore_tty_and_end(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  _exit(128 + sig);
}

struct hidden_input {
  bool active = false;
  explicit hidden_input(const char* prompt) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return;
    std::fprintf(stderr, "%s (not shown): ", prompt);
    std::signal(SIGINT, restore_tty_and_end);
    std::signal(SIGTERM, restore_tty_and_end);
    termios t = g_saved_tty;
    t.c_lflag &= ~tcflag_t(ECHO);
    active = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  ~hidden_input() {
    if (!active) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::fputc('\n', stderr);
  }
  hidden_input(const hidden_input&) = delete;
  hidden_input& operator=(const hidden_input&) = delete;
};

// ----------------------------------------------------------- the link

struct socket_fd {
  int fd = -1;
  ~socket_fd() {
    if (fd != -1) close(fd);
  }
};

using Clock = std::chrono::steady_clock;

enum class rx { done, closed, timeout, signal };

// Exactly n bytes; a negative bound waits as long as it takes. With
// `wakeable`, Ctrl-C or SIGTERM ends the wait.
rx recv_exact(int fd, uint8_t* buf, std::size_t n, int bound_sec, bool wakeable) {
  const auto deadline = Clock::now() + std::chrono::seconds(bound_sec < 0 ? 0 : bound_sec);
  std::size_t got = 0;
  while (got < n) {
    int wait_ms = -1;
    if (bound_sec >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return rx::timeout;
      wait_ms = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeable ? g_wake[0] : -1, POLLIN, 0}};
    const int r = poll(p, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return rx::closed;
    if (p[1].revents != 0 && drain_wake()) return rx::signal;
    if (p[0].revents == 0) continue;
    const ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return rx::closed;
    got += static_cast<std::size_t>(k);
  }
  return rx::done;
}

bool send_all(int fd, const uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, buf, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool send_request(int fd, uint32_t code) {
  uint8_t req[kRequestSize];
  encode_request(code, req);
  return send_all(fd, req, sizeof req);
}

// True once the daemon has closed the connection (within the bound).
bool wait_closed(int fd, int bound_sec) {
  uint8_t scrap[256];
  for (;;) {
    const rx r = recv_exact(fd, scrap, 1, bound_sec, false);
    if (r == rx::closed) return true;
    if (r != rx::done) return false;
  }
}

bool daemon_listens() {
  socket_fd s;
  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (s.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLauncherPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A connection to the daemon's launcher port whose listener is root's. On
// failure the status to end with is in *status.
int open_daemon(socket_fd* out, int* status) {
  out->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (out->fd < 0) {
    *status = complain(kExitNoDaemon, std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  fcntl(out->fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLauncherPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(out->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    *status = complain(kExitNoDaemon,
                       "nothing listens on 127.0.0.1:" + std::to_string(kLauncherPort) + " (" + std::strerror(err) +
                           "): start the daemon first, as root (vpnc_daemon); a session in \"commandline\" mode "
                           "serves no requests once it is up");
    return -1;
  }
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(out->fd, reinterpret_cast<sockaddr*>(&mine), &len);
  if (auto sockets = kernel_tcp_sockets()) {
    const owner_verdict v = judge_listener_owner(*sockets, kLauncherPort, ntohs(mine.sin_port));
    if (!v.known) {
      *status = complain(kExitNotRoot, "cannot tell who owns the listener on 127.0.0.1:" +
                                           std::to_string(kLauncherPort) + " (no such socket in /proc/net/tcp): "
                                           "nothing sent");
      return -1;
    }
    if (!v.all_root) {
      *status = complain(kExitNotRoot, "the listener on 127.0.0.1:" + std::to_string(kLauncherPort) +
                                           " belongs to uid " + std::to_string(v.other_uid) +
                                           ", not root: it is not the daemon; nothing sent");
      return -1;
    }
  }
  return out->fd;
}

// ------------------------------------------------------------ connect

struct connect_options {
  std::string gateway;
  std::optional<std::string> address;
  std::string mode = "standalone";
  std::string proxy;
  std::string proxy_address;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_domain;
  std::optional<std::string> cookie_file;
  std::optional<std::string> password_file;
};

std::string fault_text(const char* field, std::size_t len, std::size_t max) {
  return std::string(field) + ": " + std::to_string(len) + " bytes, over its bound of " + std::to_string(max) +
         " (nothing sent)";
}

// The daemon refuses 0.0.0.0 and :: as an address to connect to.
bool unspecified(const ip_address& a) {
  for (std::size_t i = 0; i < (a.v6 ? 16u : 4u); ++i)
    if (a.bytes[i] != 0) return false;
  return true;
}

bool has_control(std::string_view t) {
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void print_stats(const stat_reply& st, double in_rate, double out_rate) {
  say("address %s  in %" PRIu64 " bytes (%.1f kB/s)  out %" PRIu64 " bytes (%.1f kB/s)", st.client_ip, st.bytes_in,
      in_rate / 1000, st.bytes_out, out_rate / 1000);
}

std::string failed_hint() {
  return std::string("the daemon's log says why (") + kLogHint +
         "). A gateway whose certificate it refused is logged \"gateway certificate refused for <name> (...)\": list the "
         "gateway's host name, or the certificate's sha256 digest from that line, in " +
         kTrustFile + " (root's, one entry a line)";
}

int await_verdict(int fd) {
  uint8_t head[sizeof kConnectOk];
  const rx r = recv_exact(fd, head, sizeof head, -1, false);
  if (r == rx::done && std::memcmp(head, kConnectOk, sizeof kConnectOk) == 0) {
    say("session up (CONNECT OK)");
    return kExitOk;
  }
  uint8_t tail[sizeof kConnectFail - sizeof kConnectOk];
  if (r == rx::done && std::memcmp(head, kConnectFail, sizeof head) == 0 &&
      recv_exact(fd, tail, sizeof tail, kStatusWaitSec, false) == rx::done &&
      std::memcmp(tail, kConnectFail + sizeof head, sizeof tail) == 0)
    return complain(kExitSessionFailed, "the session did not come up (CONNECT FAIL): " + failed_hint());
  if (r == rx::closed)
    return complain(kExitSessionFailed, "the daemon closed the connection without a verdict: " + failed_hint());
  return complain(kExitNoAnswer, "the daemon's reply is neither CONNECT OK nor CONNECT FAIL");
}

// Ends the session from this connection: the terminate request, then the
// statistics reply still owed (when one is), then the echo.
int terminate_and_wait(int fd, bool reply_owed) {
  say("ending the session: terminate request sent, waiting for the daemon's echo");
  if (!send_request(fd, TERMINATE_REQUEST_CODE))
    return complain(kExitNoAnswer, "the daemon closed the connection before the terminate request");
  const auto deadline = Clock::now() + std::chrono::seconds(kEchoWaitSec);
  const auto left = [&] {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count());
  };
  uint8_t reply[kStatReplySize];
  rx r = reply_owed ? recv_exact(fd, reply, sizeof reply, left(), true) : rx::done;
  uint8_t echo[kRequestSize];
  if (r == rx::done) r = recv_exact(fd, echo, sizeof echo, left(), true);
  if (r == rx::signal) return complain(kExitNoAnswer, "not waiting for the echo any more");
  if (r == rx::timeout) return complain(kExitNoAnswer, "no echo within " + std::to_string(kEchoWaitSec) + " s");
  if (r == rx::closed) return complain(kExitNoAnswer, "the daemon closed the connection before its echo");
  if (wire_get_be32(echo) != TERMINATE_REQUEST_CODE) return complain(kExitNoAnswer, "the echo differs from the request");
  if (!wait_closed(fd, kGoneWaitSec))
    return complain(kExitNoAnswer, "echo received, but the daemon has not closed the connection");
  say("session ended; the daemon has ended");
  return kExitOk;
}

// Stays with the session: statistics every few seconds until it ends.
int watch_session(int fd) {
  say("waiting for the session to come up (the daemon answers statistics once the tunnel is up)");
  bool up = false;
  stat_reply last{};
  auto last_at = Clock::now();
  for (;;) {
    if (!send_request(fd, STAT_REQUEST_CODE)) break;
    uint8_t raw[kStatReplySize];
    const rx r = recv_exact(fd, raw, sizeof raw, -1, true);
    if (r == rx::signal) return terminate_and_wait(fd, true);
    if (r != rx::done) break;
    stat_reply st;
    if (!decode_stat_reply(raw, &st)) return complain(kExitNoAnswer, "the daemon's statistics reply is not readable");
    const auto now = Clock::now();
    if (!up) {
      up = true;
      say("session up: client address %s", st.client_ip);
    } else {
      const double secs = std::chrono::duration<double>(now - last_at).count();
      const auto rate = [secs](uint64_t a, uint64_t b) { return secs > 0 && a >= b ? double(a - b) / secs : 0.0; };
      print_stats(st, rate(st.bytes_in, last.bytes_in), rate(st.bytes_out, last.bytes_out));
    }
    last = st;
    last_at = now;
    pollfd p{g_wake[0], POLLIN, 0};
    if (poll(&p, 1, kStatsEverySec * 1000) == 1 && drain_wake()) return terminate_and_wait(fd, false);
  }
  if (!up) {
    // A refused package closes its connection, and the daemon waits for the next one.
    if (daemon_listens())
      return complain(kExitSessionFailed, "the daemon closed the connection before the session came up, and "
                                          "waits for another package: " + failed_hint());
    return complain(kExitSessionFailed, "the daemon ended before the session came up: " + failed_hint());
  }
  say("the daemon ended the session (see its log: %s)", kLogHint);
  return kExitOk;
}

int run_connect(const connect_options& o) {
  std::string host;
  uint16_t port = 0;
  std::string error;
  if (!parse_host_port(o.gateway, 443, &host, &port, &error))
    return complain(kExitUsage, "--gateway " + o.gateway + ": " + error);
  if (has_control(o.mode) || o.mode.empty()) return complain(kExitUsage, "the mode is plain text");

  uint8_t ptype = OUTPROXY_NONE;
  std::optional<ip_address> proxy_ip;
  uint16_t proxy_port = 0;
  if (!o.proxy.empty()) {
    if (o.proxy == "http") ptype = OUTPROXY_HTTP;
    else if (o.proxy == "basic") ptype = OUTPROXY_BASIC;
    else if (o.proxy == "ntlm") ptype = OUTPROXY_NTLM;
    else return complain(kExitUsage, "--proxy takes http, basic or ntlm");
    std::string phost;
    if (o.proxy_address.empty() || !parse_host_port(o.proxy_address, 0, &phost, &proxy_port, &error) ||
        proxy_port == 0 || !(proxy_ip = parse_ip(phost)) || proxy_ip->v6 || unspecified(*proxy_ip))
      return complain(kExitUsage, "--proxy needs --proxy-address IPv4:PORT");
    if (ptype != OUTPROXY_HTTP && !o.proxy_user)
      return complain(kExitUsage, "--proxy " + o.proxy + " needs --proxy-user");
    if (ptype == OUTPROXY_HTTP && (o.proxy_user || o.password_file))
      return complain(kExitUsage, "--proxy http sends no credentials");
    if (ptype != OUTPROXY_NTLM && o.proxy_domain) return complain(kExitUsage, "--proxy-domain is for --proxy ntlm");
  } else if (!o.proxy_address.empty() || o.proxy_user || o.proxy_domain || o.password_file) {
    return complain(kExitUsage, "the proxy options need --proxy");
  }
  const std::string user = o.proxy_user.value_or("");
  const std::string domain = o.proxy_domain.value_or("");
  if (has_control(user) || has_control(domain)) return complain(kExitUsage, "the proxy user and domain are plain text");

  // The bounds that need no secret, before anything is resolved or read.
  const std::pair<const config_pkg_text_field*, std::string_view> plain[] = {
      {&kPkgHostname, host}, {&kPkgNavtype, o.mode}, {&kPkgProxyUser, user}, {&kPkgProxyDomain, domain}};
  for (const auto& [field, text] : plain)
    if (text.size() > field->max()) return complain(kExitOverBound, fault_text(field->name, text.size(), field->max()));
  // The daemon refuses any other name: say so before anything is sent.
  if (!parse_ip(host) && !is_gateway_host_name(host))
    return complain(kExitUsage, "--gateway " + host +
                                    ": a host name is labels of letters, digits and '-' (at most 63 each) joined by '.'");

  // The gateway's address.
  std::optional<ip_address> gw = parse_ip(host);
  if (gw && o.address) return complain(kExitUsage, "--address is for a gateway given by name");
  if (!gw && o.address && !(gw = parse_ip(*o.address)))
    return complain(kExitUsage, "--address " + *o.address + " is no IPv4 or IPv6 address");
  if (!gw) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0)
      return complain(kExitNoName, "the gateway's name " + host + " does not resolve (" + gai_strerror(rc) +
                                       "); give its address with --address");
    ip_address v4, v6;
    bool have4 = false, have6 = false;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && !have4) {
        std::memcpy(v4.bytes, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        have4 = true;
      } else if (ai->ai_family == AF_INET6 && !have6) {
        v6.v6 = true;
        std::memcpy(v6.bytes, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        have6 = true;
      }
    }
    freeaddrinfo(res);
    if (!have4 && !have6) return complain(kExitNoName, "the gateway's name " + host + " has no address");
    gw = have4 ? v4 : v6;  // IPv4 first: the proxy fields are IPv4 too
  }
  if (unspecified(*gw)) return complain(kExitUsage, "the gateway's address " + gw->text() + " is no address to reach");
  // A gateway given by address is checked against that address.
  const std::string hostname = parse_ip(host) ? gw->text() : host;
  const std::string ip6_text = gw->v6 ? gw->text() : "";

  // The secrets, from standard input or their files.
  secret cookie;
  secret password;
  {
    std::string why;
    if (o.cookie_file) {
      why = read_secret_file(*o.cookie_file, &cookie);
    } else {
      hidden_input h("session cookie");
      why = read_secret_line(STDIN_FILENO, &cookie);
    }
    if (!why.empty()) return complain(kExitOverBound, "the session cookie " + why + " (nothing sent)");
    if (ptype == OUTPROXY_BASIC || ptype == OUTPROXY_NTLM) {
      if (o.password_file) {
        why = read_secret_file(*o.password_file, &password);
      } else {
        hidden_input h("proxy password");
        why = read_secret_line(STDIN_FILENO, &password);
      }
      if (!why.empty()) return complain(kExitOverBound, "the proxy password " + why + " (nothing sent)");
    }
  }

  config_pkg_fields f;
  f.is_ipv6 = gw->v6 ? 1 : 0;
  f.gateway_ip6_text = ip6_text;
  if (!gw->v6) std::memcpy(&f.gateway_ip, gw->bytes, 4);
  f.gateway_port = port;
  f.proxy_type = ptype;
  if (proxy_ip) std::memcpy(&f.proxy_ip, proxy_ip->bytes, 4);
  f.proxy_port = proxy_port;
  f.proxy_user = user;
  f.proxy_passwd = password.view();
  f.session_cookie = cookie.view();
  f.proxy_domain = domain;
  f.navtype = o.mode;
  f.hostname = hostname;
  uint8_t pkg[kConfigPkgSize];
  const config_pkg_fault fault = encode_config_pkg(f, pkg);
  if (fault.field != nullptr) {
    const std::size_t len = std::string_view(fault.field) == kPkgSessionCookie.name ? cookie.len
                            : std::string_view(fault.field) == kPkgProxyPasswd.name ? password.len
                                                                                     : 0;
    return complain(kExitOverBound, len ? fault_text(fault.field, len, fault.max)
                                        : std::string(fault.field) + ": over its bound (nothing sent)");
  }

  socket_fd conn;
  int status = kExitOk;
  if (open_daemon(&conn, &status) < 0) {
    wipe(pkg, sizeof pkg);
    return status;
  }
  catch_end_signals();
  const bool sent = send_all(conn.fd, pkg, sizeof pkg);
  wipe(pkg, sizeof pkg);
  wipe(cookie.data, sizeof cookie.data);
  wipe(password.data, sizeof password.data);
  if (!sent) return complain(kExitNoAnswer, "the daemon closed the connection before the package was sent");
  say("package sent: gateway %s (%s) port %u, mode %s%s%s", hostname.c_str(), gw->text().c_str(), unsigned(port),
      o.mode.c_str(), o.proxy.empty() ? "" : ", outside proxy ", o.proxy.c_str());
  if (o.mode == "commandline") return await_verdict(conn.fd);
  return watch_session(conn.fd);
}

// ------------------------------------------------------- status, stop

int run_status(bool json) {
  socket_fd conn;
  int status = kExitOk;
  if (open_daemon(&conn, &status) < 0) return status;
  if (!send_request(conn.fd, STAT_REQUEST_CODE))
    return complain(kExitNoAnswer, "the daemon closed the connection before the request");
  uint8_t raw[kStatReplySize];
  const rx r = recv_exact(conn.fd, raw, sizeof raw, kStatusWaitSec, false);
  if (r == rx::timeout)
    return complain(kExitNoAnswer, "no statistics within " + std::to_string(kStatusWaitSec) +
                                       " s: the session is still coming up, or runs in \"commandline\" mode, "
                                       "which serves no requests");
  if (r != rx::done) return complain(kExitNoAnswer, "the daemon closed the connection without an answer");
  stat_reply st;
  if (!decode_stat_reply(raw, &st)) return complain(kExitNoAnswer, "the daemon's statistics reply is not readable");
  if (json)
    say("{\"client_address\": \"%s\", \"bytes_in\": %" PRIu64 ", \"bytes_out\": %" PRIu64 "}", st.client_ip,
        st.bytes_in, st.bytes_out);
  else
    say("client address %s\nbytes in       %" PRIu64 "\nbytes out      %" PRIu64, st.client_ip, st.bytes_in,
        st.bytes_out);
  return kExitOk;
}

int run_stop() {
  socket_fd conn;
  int status = kExitOk;
  if (open_daemon(&conn, &status) < 0) return status;
  if (!send_request(conn.fd, TERMINATE_REQUEST_CODE))
    return complain(kExitNoAnswer, "the daemon closed the connection before the request");
  uint8_t echo[kRequestSize];
  const rx r = recv_exact(conn.fd, echo, sizeof echo, kEchoWaitSec, false);
  if (r == rx::timeout)
    return complain(kExitNoAnswer, "no echo within " + std::to_string(kEchoWaitSec) +
                                       " s: the session is still coming up, or runs in \"commandline\" mode "
                                       "(end that one with SIGTERM to the daemon)");
  if (r != rx::done) return complain(kExitNoAnswer, "the daemon closed the connection before its echo");
  if (wire_get_be32(echo) != TERMINATE_REQUEST_CODE) return complain(kExitNoAnswer, "the echo differs from the request");
  say("terminate request echoed: the session is torn down");
  const auto deadline = Clock::now() + std::chrono::seconds(kGoneWaitSec);
  wait_closed(conn.fd, kGoneWaitSec);
  while (daemon_listens()) {
    if (Clock::now() >= deadline)
      return complain(kExitNoAnswer, "something still listens on 127.0.0.1:" + std::to_string(kLauncherPort) +
                                         " " + std::to_string(kGoneWaitSec) + " s after the echo");
    usleep(100 * 1000);
  }
  say("the daemon has ended");
  return kExitOk;
}

// --------------------------------------------------------- arguments

// "--name VALUE" or "--name=VALUE" at argv[*i]; false when it is not --name.
bool option(int argc, char** argv, int* i, const char* name, std::optional<std::string>* out, bool* missing) {
  const std::string a = argv[*i];
  const std::string n = name;
  if (a == n) {
    if (*i + 1 >= argc) {
      *missing = true;
      return true;
    }
    *out = argv[++*i];
    return true;
  }
  if (a.rfind(n + "=", 0) == 0) {
    *out = a.substr(n.size() + 1);
    return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  connect_options co;
  bool json = false;
  std::optional<std::string> gateway, address, mode, proxy, proxy_address;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    bool missing = false;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (cmd == "status" && a == "--json") {
      json = true;
      continue;
    }
    if (cmd == "connect" &&
        (option(argc, argv, &i, "--gateway", &gateway, &missing) ||
         option(argc, argv, &i, "--address", &address, &missing) ||
         option(argc, argv, &i, "--mode", &mode, &missing) || option(argc, argv, &i, "--proxy", &proxy, &missing) ||
         option(argc, argv, &i, "--proxy-address", &proxy_address, &missing) ||
         option(argc, argv, &i, "--proxy-user", &co.proxy_user, &missing) ||
         option(argc, argv, &i, "--proxy-domain", &co.proxy_domain, &missing) ||
         option(argc, argv, &i, "--cookie-file", &co.cookie_file, &missing) ||
         option(argc, argv, &i, "--proxy-password-file", &co.password_file, &missing))) {
      if (missing) return complain(kExitUsage, a + " needs a value (see vpnc_launch --help)");
      continue;
    }
    return complain(kExitUsage, "unknown argument " + a + " for " + cmd + " (see vpnc_launch --help)");
  }
  if (cmd == "status") return run_status(json);
  if (cmd == "stop") return run_stop();
  if (cmd != "connect") return complain(kExitUsage, "unknown command " + cmd + " (see vpnc_launch --help)");
  if (!gateway) return complain(kExitUsage, "connect needs --gateway HOST[:PORT]");
  co.gateway = *gateway;
  co.address = address;
  if (mode) co.mode = *mode;
  co.proxy = proxy.value_or("");
  co.proxy_address = proxy_address.value_or("");
  return run_connect(co);
}
