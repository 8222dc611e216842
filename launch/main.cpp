// vpnc_launch: starts, watches and ends a session of vpnc_daemon through its
// launcher port, 127.0.0.1:6666.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/host_name.h"
#include "common/launch_wire.h"
#include "launch/front.h"

namespace {
constexpr char kTrustFile[] = "/etc/tevra_vpn/trusted-gateways";
constexpr char kLogHint[] = "journalctl -t vpnc_daemon, or /var/log/syslog";
constexpr char kVersion[] = "vpnc_launch (built with vpnc_daemon VPNC2_1_0_54)";
constexpr int kStatsEverySec = 5;
// The daemon ends within 30 s of an end request and echoes it last.
constexpr int kEchoWaitSec = 45;
// A statistics reply is sent within the daemon's 5-s send bound.
constexpr int kReplyWaitSec = 10;
constexpr int kGoneWaitSec = 10;
// A daemon awaiting its package drops a connection that sent part of one
// after 20 s, and one that ends at once; a daemon bringing a session up
// answers once it is up.
constexpr int kProbeWaitSec = 30;
// Where the kernel's socket lists cannot be read (macOS): what a
// "commandline" session does with a new connection (closes it at once,
// reading nothing) shows within this; a daemon awaiting its package stays
// silent until the probe's end of input.
constexpr int kProbeQuietMs = 1000;
// Above the bring-up's own bounds together (TLS 30 s, the configuration
// exchange 60 s, the tunnel's tools): a stopped daemon is not waited for
// forever.
constexpr int kBringUpWaitSec = 180;

constexpr char kDaemonGone[] =
    "the daemon's connection closed without its echo: the daemon may have died; the host may need the checks in "
    "docs/host.md";

constexpr char kUsage[] =
    R"(usage: vpnc_launch connect --gateway HOST[:PORT] [--address IP] [--mode MODE]
                          [--proxy http|basic|ntlm --proxy-address IP:PORT
                           [--proxy-user USER] [--proxy-domain DOMAIN]]
                          [--cookie-file FILE] [--proxy-password-file FILE]
       vpnc_launch status [--json]
       vpnc_launch stop
       vpnc_launch --help | --version

Talks to vpnc_daemon on 127.0.0.1:6666 (start the daemon first, as root).

connect   sends the daemon its configuration package and starts the session.
          A daemon already in a session is refused, before anything is sent.
          --gateway HOST[:PORT]  the gateway's host name (or address: IPv4 as
                                 four decimal numbers; IPv6 in [ ]); the port
                                 defaults to 443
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
          or from the files (regular files only) named by --cookie-file and
          --proxy-password-file; never from the command line or the environment.
          "commandline": waits for the daemon's verdict, exits 0 on "CONNECT OK",
          1 on "CONNECT FAIL". Other modes: stays, prints the statistics every
          5 s, and on Ctrl-C, SIGTERM or SIGHUP ends the session (terminate
          request) and waits for the daemon's echo.
status    prints the client address and the bytes in and out (--json: a JSON
          object with a "state" in every case).
stop      ends the session: terminate request, waits for the echo, says
          whether the daemon ended.
Every wait ends on Ctrl-C, SIGTERM or SIGHUP, saying what the daemon is left
doing.

Exit status: 0 done; 1 the session did not come up (CONNECT FAIL, or the
daemon ended first: see its log); 2 usage; 3 nothing listens on
127.0.0.1:6666; 4 a field over its bound, or a secret missing or refused; 5
the gateway's name does not resolve; 6 the listener is not root's (nothing is
sent); 7 no answer within the wait's bound; 8 the daemon already runs a
session (nothing sent); 9 no session is up (status, stop); 10 the daemon's
connection closed unasked (the daemon may have died); 11 a signal ended a
wait; 12 standard output could not be written.
)";

// Set once a write to standard output failed: the end's status says so.
int g_output_errno = 0;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  if (n < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    if (g_output_errno == 0) g_output_errno = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
  }
}

int complain(int status, const std::string& message) {
  std::fprintf(stderr, "vpnc_launch: %s\n", message.c_str());
  return status;
}

// ------------------------------------------------------------- signals

// SIGINT, SIGTERM and SIGHUP wake every wait through this pipe (poll on it
// beside the connection: the same on Linux and macOS).
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_last_signal = 0;

void on_signal(int sig) {
  const int saved = errno;
  g_last_signal = sig;
  const char c = 1;
  (void)!write(g_wake[1], &c, 1);
  errno = saved;
}

void catch_end_signals() {
  if (pipe(g_wake) != 0) return;
  for (int fd : g_wake) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking read of standard input ends too
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool drain_wake() {
  char buf[16];
  bool any = false;
  while (read(g_wake[0], buf, sizeof buf) > 0) any = true;
  return any;
}

const char* signal_name() {
  switch (g_last_signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Descriptors 0 to 2 closed at start: the daemon's socket must not become
// standard output, nor a secret file standard input.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n != fd) _exit(kExitOutput);
  }
}

// ----------------------------------------------------------- the link

struct socket_fd {
  int fd = -1;
  ~socket_fd() { reset(); }
  void reset() {
    if (fd != -1) close(fd);
    fd = -1;
  }
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

Clock::time_point after_sec(int sec) { return Clock::now() + std::chrono::seconds(sec); }

enum class ev { ready, timeout, signal };

// Waits for `fd` to become readable, the deadline or a signal (the signal
// first when both came).
ev wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ev::timeout;
      wait_ms = static_cast<int>(left);
    }
    pollfd p[2] = {{g_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = poll(p, fd < 0 ? 1 : 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents != 0 && drain_wake()) return ev::signal;
    if (r < 0 || (fd >= 0 && p[1].revents != 0)) return ev::ready;
  }
}

enum class rx { done, closed, timeout, signal };

// Exactly n bytes by the deadline; *got tells how many came before a close.
rx recv_exact(int fd, uint8_t* buf, std::size_t n, Clock::time_point deadline, std::size_t* got_out = nullptr) {
  std::size_t got = 0;
  rx r = rx::done;
  while (got < n) {
    const ev e = wait_readable(fd, deadline);
    if (e != ev::ready) {
      r = e == ev::signal ? rx::signal : rx::timeout;
      break;
    }
    const ssize_t k = recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) {  // an end or a reset alike
      r = rx::closed;
      break;
    }
    got += static_cast<std::size_t>(k);
  }
  if (got_out != nullptr) *got_out = got;
  return r;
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
rx wait_closed(int fd, Clock::time_point deadline) {
  uint8_t scrap[256];
  for (;;) {
    const rx r = recv_exact(fd, scrap, 1, deadline);
    if (r != rx::done) return r;
  }
}

sockaddr_in launcher_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLauncherPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool daemon_listens() {
  socket_fd s;
  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (s.fd < 0) return false;
  const sockaddr_in a = launcher_address();
  return connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// True once the far end has closed or reset the connection, nothing sent.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  const ssize_t k = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The owner of the socket that took this connection, by its 4-tuple. Its
// entry is listed from the daemon's end of the handshake on; a few tries
// cover a listing read a moment before that. A connection closed at once
// (its entry gone) is told apart: nothing can be sent on it anyway.
owner_verdict connection_owner(int fd, bool* closed_at_once) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  owner_verdict v;
  *closed_at_once = false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return v;
  ip_address ours;
  std::memcpy(ours.bytes, &mine.sin_addr, 4);
  for (int tries = 0; tries < 50; ++tries) {
    const auto sockets = kernel_tcp_sockets();
    if (!sockets) return owner_verdict{true, true, 0};  // no list here: see docs/trust.md
    v = judge_listener_owner(*sockets, kLauncherPort, ours, ntohs(mine.sin_port));
    if (v.known) return v;
    if (closed_by_peer(fd)) {
      *closed_at_once = true;
      return v;
    }
    usleep(20 * 1000);
  }
  return v;
}

// The daemon drives macOS's own tools; Linux's ifconfig and route take other
// arguments, so there a session is only sound inside the test host.
#ifdef __linux__
constexpr char kWhereSessionsRun[] = "; on Linux a session runs inside the test host: bash scripts/try.sh";
#else
constexpr char kWhereSessionsRun[] = "";
#endif

// A connection to the daemon's launcher port taken by a root socket. On
// failure the status to end with is in *status; *closed_at_once when the
// far end closed it before anything was sent (a "commandline" session).
int open_daemon(socket_fd* out, int* status, bool* closed_at_once) {
  *closed_at_once = false;
  out->reset();
  out->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (out->fd < 0) {
    *status = complain(kExitNoDaemon, std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  fcntl(out->fd, F_SETFD, FD_CLOEXEC);
  const sockaddr_in a = launcher_address();
  if (connect(out->fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    *status = complain(kExitNoDaemon, "nothing listens on 127.0.0.1:" + std::to_string(kLauncherPort) + " (" +
                                          std::strerror(err) + "): start the daemon first, as root (vpnc_daemon)" +
                                          kWhereSessionsRun);
    return -1;
  }
  const owner_verdict v = connection_owner(out->fd, closed_at_once);
  if (*closed_at_once) {
    *status = kExitBusy;
    return -1;
  }
  if (!v.known) {
    *status = complain(kExitNotRoot, "cannot tell who owns the socket that took the connection to 127.0.0.1:" +
                                         std::to_string(kLauncherPort) + " (no entry for it in /proc/net/tcp): "
                                         "nothing sent");
    return -1;
  }
  if (!v.root) {
    *status = complain(kExitNotRoot, "the socket that took the connection to 127.0.0.1:" +
                                         std::to_string(kLauncherPort) + " belongs to uid " + std::to_string(v.uid) +
                                         ", not root: it is not the daemon; nothing sent");
    return -1;
  }
  return out->fd;
}

// ------------------------------------------------------------- the probe

// What the daemon is doing, asked before anything else is sent. A daemon
// in a session (outside "commandline" mode) answers a statistics request on
// a new connection; one awaiting its package takes the same four bytes as a
// package's magic and drops the connection when it ends early; a
// "commandline" session closes a new connection at once, reading nothing.
enum class daemon_state { session_up, commandline, no_session, failed };

struct probe_result {
  daemon_state state = daemon_state::failed;
  stat_reply stats{};
  int status = kExitOk;  // for `failed`
  const char* json_state = "";
};

// After the statistics request: `ready` when an answer or a close came,
// `timeout` when the daemon has read the request and said nothing (it awaits
// a package: the end of input is the question then). Where the kernel lists
// its sockets (Linux) that read is seen; elsewhere a second of silence
// stands for it.
ev wait_taken_or_answered(int fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ip_address ours;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) == 0) std::memcpy(ours.bytes, &mine.sin_addr, 4);
  const auto quiet_end = Clock::now() + std::chrono::milliseconds(kProbeQuietMs);
  const auto deadline = after_sec(kProbeWaitSec);
  for (;;) {
    const auto sockets = kernel_tcp_sockets();
    // Read: a session up answers whatever follows, a daemon awaiting its
    // package closes at the end of input.
    if (sockets && peer_read_all(*sockets, kLauncherPort, ours, ntohs(mine.sin_port))) return ev::timeout;
    const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
    const ev e = wait_readable(fd, sockets ? step : quiet_end);
    if (e != ev::timeout) return e;
    if (!sockets || Clock::now() >= deadline) return ev::timeout;
  }
}

probe_result probe_daemon() {
  probe_result p;
  socket_fd conn;
  bool closed_at_once = false;
  if (open_daemon(&conn, &p.status, &closed_at_once) < 0) {
    if (closed_at_once) p.state = daemon_state::commandline;
    p.json_state = p.status == kExitNotRoot ? "not_trusted" : "no_daemon";
    return p;
  }
  const auto fail = [&p](int status, const char* json, const std::string& why) {
    p.status = complain(status, why);
    p.json_state = json;
    return p;
  };
  if (!send_request(conn.fd, STAT_REQUEST_CODE)) {
    p.state = daemon_state::commandline;
    return p;
  }
  uint8_t raw[kStatReplySize];
  std::size_t got = 0;
  const ev quiet = wait_taken_or_answered(conn.fd);
  bool shut = false;
  if (quiet == ev::timeout) {
    shutdown(conn.fd, SHUT_WR);
    shut = true;
  }
  if (quiet == ev::signal)
    return fail(kExitSignal, "interrupted",
                std::string("stopped asking the daemon (") + signal_name() + "): nothing else was sent");
  const rx r = recv_exact(conn.fd, raw, sizeof raw, after_sec(kProbeWaitSec), &got);
  if (r == rx::signal)
    return fail(kExitSignal, "interrupted",
                std::string("stopped asking the daemon (") + signal_name() + "): nothing else was sent");
  if (r == rx::timeout)
    return fail(kExitNoAnswer, "no_answer",
                "the daemon did not answer within " + std::to_string(kProbeWaitSec) +
                    " s: it may be bringing a session up, or be stopped; try again later");
  if (r == rx::closed && got == 0) {
    p.state = shut ? daemon_state::no_session : daemon_state::commandline;
    return p;
  }
  if (r == rx::closed || !decode_stat_reply(raw, &p.stats))
    return fail(kExitNoAnswer, "no_answer", "the daemon's answer is no statistics reply");
  p.state = daemon_state::session_up;
  return p;
}

constexpr char kCommandlineSession[] =
    "the daemon runs a \"commandline\" session: the port is held, but each new connection is closed at once and "
    "nothing is read; end that session with SIGTERM to the daemon";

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
  std::size_t got = 0;
  const rx r = recv_exact(fd, head, sizeof head, after_sec(kBringUpWaitSec), &got);
  if (r == rx::signal)
    return complain(kExitSignal, std::string("stopped waiting for the verdict (") + signal_name() +
                                     "): the daemon goes on with the \"commandline\" session, which reads no "
                                     "requests; end it with SIGTERM to the daemon");
  if (r == rx::timeout)
    return complain(kExitNoAnswer, "no verdict within " + std::to_string(kBringUpWaitSec) +
                                       " s: the daemon may be stopped; end it with SIGTERM to the daemon");
  if (r == rx::done && std::memcmp(head, kConnectOk, sizeof kConnectOk) == 0) {
    say("session up (CONNECT OK)");
    return kExitOk;
  }
  uint8_t tail[sizeof kConnectFail - sizeof kConnectOk];
  if (r == rx::done && std::memcmp(head, kConnectFail, sizeof head) == 0 &&
      recv_exact(fd, tail, sizeof tail, after_sec(kReplyWaitSec)) == rx::done &&
      std::memcmp(tail, kConnectFail + sizeof head, sizeof tail) == 0)
    return complain(kExitSessionFailed, "the session did not come up (CONNECT FAIL): " + failed_hint());
  if (r == rx::closed && got == 0)
    return complain(kExitDaemonGone, "the daemon's connection closed without its verdict: the daemon may have died "
                                     "(" + failed_hint() + "); the host may need the checks in docs/host.md");
  return complain(kExitNoAnswer, "the daemon's reply is neither CONNECT OK nor CONNECT FAIL");
}

// The end of a wait for the terminate echo: the status to end with, or -1
// when the echo came.
int echo_result(rx r, const uint8_t (&echo)[kRequestSize]) {
  if (r == rx::signal)
    return complain(kExitSignal, std::string("stopped waiting for the echo (") + signal_name() +
                                     "): the terminate request is sent and the daemon ends the session by it; "
                                     "check with vpnc_launch status, or end the daemon with SIGTERM");
  if (r == rx::timeout)
    return complain(kExitNoAnswer, "no echo within " + std::to_string(kEchoWaitSec) +
                                       " s: the daemon may be stopped; end it with SIGTERM, then see docs/host.md");
  if (r != rx::done) return complain(kExitDaemonGone, kDaemonGone);
  if (wire_get_be32(echo) != TERMINATE_REQUEST_CODE) return complain(kExitNoAnswer, "the echo differs from the request");
  return -1;
}

// Ends the session from this connection: the terminate request, then the
// statistics reply still owed (when one is), then the echo. Before the
// session is up the daemon reads the request once it is.
int terminate_and_wait(int fd, bool reply_owed, bool up) {
  if (up)
    say("ending the session (%s): terminate request sent, waiting for the daemon's echo", signal_name());
  else
    say("ending the session (%s): terminate request sent; the daemon reads it once the session is up", signal_name());
  if (!send_request(fd, TERMINATE_REQUEST_CODE)) return complain(kExitDaemonGone, kDaemonGone);
  const auto deadline = after_sec(up ? kEchoWaitSec : kBringUpWaitSec + kEchoWaitSec);
  uint8_t reply[kStatReplySize];
  rx r = reply_owed ? recv_exact(fd, reply, sizeof reply, deadline) : rx::done;
  uint8_t echo[kRequestSize];
  if (r == rx::done) r = recv_exact(fd, echo, sizeof echo, deadline);
  if (const int status = echo_result(r, echo); status >= 0) return status;
  const rx gone = wait_closed(fd, after_sec(kGoneWaitSec));
  if (gone == rx::signal)
    return complain(kExitSignal, std::string("echo received; stopped waiting for the daemon's end (") +
                                     signal_name() + "): it ends on its own");
  if (gone != rx::closed)
    return complain(kExitNoAnswer, "echo received, but the daemon has not closed the connection");
  say("session ended; the daemon has ended");
  return kExitOk;
}

// Stays with the session: statistics every few seconds until it ends. Every
// close this process did not ask for is told as such.
int watch_session(int fd) {
  say("waiting for the session to come up (the daemon answers statistics once the tunnel is up)");
  bool up = false;
  stat_reply last{};
  auto last_at = Clock::now();
  for (;;) {
    if (!send_request(fd, STAT_REQUEST_CODE)) break;
    uint8_t raw[kStatReplySize];
    const rx r = recv_exact(fd, raw, sizeof raw, after_sec(up ? kReplyWaitSec : kBringUpWaitSec));
    if (r == rx::signal) return terminate_and_wait(fd, true, up);
    if (r == rx::timeout)
      return complain(kExitNoAnswer, up ? "no statistics within " + std::to_string(kReplyWaitSec) +
                                              " s: the daemon may be stopped; end it with SIGTERM"
                                        : "the session did not come up within " + std::to_string(kBringUpWaitSec) +
                                              " s: the daemon may be stopped; end it with SIGTERM");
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
    // The connection is watched between requests: a close shows at once.
    const ev e = wait_readable(fd, after_sec(kStatsEverySec));
    if (e == ev::signal) return terminate_and_wait(fd, false, true);
    if (e == ev::ready) break;
  }
  if (!up) {
    // A refused package closes its connection, and the daemon waits for the next one.
    if (daemon_listens())
      return complain(kExitSessionFailed, "the daemon closed the connection before the session came up, and "
                                          "waits for another package: " + failed_hint());
    return complain(kExitSessionFailed, "the daemon ended before the session came up: " + failed_hint());
  }
  return complain(kExitDaemonGone, kDaemonGone);
}

// A secret from its file, or the next line of standard input (through the
// passphrase reader at a terminal).
std::string read_one_secret(const std::optional<std::string>& file, line_reader* in, const char* prompt,
                            secret* out) {
  if (file) return read_secret_file(*file, out);
  if (isatty(STDIN_FILENO)) return read_secret_tty(prompt, out);
  return in->next(out);
}

bool known_mode(const std::string& m) {
  for (const char* k : {"standalone", "commandline", "Safari", "Firefox", "Chrome"})
    if (m == k) return true;
  return false;
}

int run_connect(const connect_options& o) {
  std::string host;
  uint16_t port = 0;
  std::string error;
  if (!parse_host_port(o.gateway, 443, &host, &port, &error))
    return complain(kExitUsage, "--gateway " + o.gateway + ": " + error);
  if (!known_mode(o.mode))
    return complain(kExitUsage, "--mode " + o.mode +
                                    ": not a mode; \"standalone\", \"commandline\", or a browser name (\"Safari\", "
                                    "\"Firefox\", \"Chrome\", as written here)");

  uint8_t ptype = OUTPROXY_NONE;
  std::optional<ip_address> proxy_ip;
  uint16_t proxy_port = 0;
  if (!o.proxy.empty()) {
    if (o.proxy == "http") ptype = OUTPROXY_HTTP;
    else if (o.proxy == "basic") ptype = OUTPROXY_BASIC;
    else if (o.proxy == "ntlm") ptype = OUTPROXY_NTLM;
    else return complain(kExitUsage, "--proxy " + o.proxy + ": takes http, basic or ntlm");
    std::string phost;
    if (o.proxy_address.empty()) return complain(kExitUsage, "--proxy needs --proxy-address IPv4:PORT");
    if (!parse_host_port(o.proxy_address, 0, &phost, &proxy_port, &error) || proxy_port == 0 ||
        !(proxy_ip = parse_ip(phost)) || proxy_ip->v6 || unspecified(*proxy_ip))
      return complain(kExitUsage, "--proxy-address " + o.proxy_address +
                                      ": an IPv4 address (four decimal numbers) and a port, IP:PORT");
    if (ptype != OUTPROXY_HTTP && !o.proxy_user)
      return complain(kExitUsage, "--proxy " + o.proxy + " needs --proxy-user");
    if (ptype == OUTPROXY_HTTP && (o.proxy_user || o.password_file))
      return complain(kExitUsage, "--proxy http sends no credentials: no --proxy-user or --proxy-password-file");
    if (ptype != OUTPROXY_NTLM && o.proxy_domain) return complain(kExitUsage, "--proxy-domain is for --proxy ntlm");
  } else if (!o.proxy_address.empty() || o.proxy_user || o.proxy_domain || o.password_file) {
    return complain(kExitUsage, "--proxy-address, --proxy-user, --proxy-domain and --proxy-password-file need --proxy");
  }
  const std::string user = o.proxy_user.value_or("");
  const std::string domain = o.proxy_domain.value_or("");
  if (has_control(user)) return complain(kExitUsage, "--proxy-user: plain text only");
  if (has_control(domain)) return complain(kExitUsage, "--proxy-domain: plain text only");

  // The bounds that need no secret, before anything is resolved or read.
  const std::pair<const char*, std::pair<const config_pkg_text_field*, std::string_view>> plain[] = {
      {"--gateway", {&kPkgHostname, host}},
      {"--proxy-user", {&kPkgProxyUser, user}},
      {"--proxy-domain", {&kPkgProxyDomain, domain}}};
  for (const auto& [option, field] : plain)
    if (field.second.size() > field.first->max())
      return complain(kExitOverBound, fault_text(option, field.second.size(), field.first->max()));
  if (reads_as_short_ipv4(host))
    return complain(kExitUsage, "--gateway " + host +
                                    ": the resolver would read this as an IPv4 address in a short, hex or octal "
                                    "form; give an address as four decimal numbers (a.b.c.d)");
  // The daemon refuses any other name: say so before anything is sent.
  if (!parse_ip(host) && !is_gateway_host_name(host))
    return complain(kExitUsage, "--gateway " + host +
                                    ": a host name is labels of letters, digits and '-' (at most 63 each) joined by '.'");

  // The gateway's address.
  std::optional<ip_address> gw = parse_ip(host);
  if (gw && o.address) return complain(kExitUsage, "--address is for a gateway given by name");
  if (!gw && o.address && !(gw = parse_ip(*o.address)))
    return complain(kExitUsage, "--address " + *o.address +
                                    ": no IPv4 address (four decimal numbers) or IPv6 address");
  if (!gw) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0)
      return complain(kExitNoName, "--gateway " + host + ": the name does not resolve (" + gai_strerror(rc) +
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
    if (!have4 && !have6) return complain(kExitNoName, "--gateway " + host + ": the name has no address");
    gw = have4 ? v4 : v6;  // IPv4 first: the proxy fields are IPv4 too
  }
  if (unspecified(*gw)) return complain(kExitUsage, "the gateway's address " + gw->text() + " is no address to reach");
  // A gateway given by address is checked against that address.
  const std::string hostname = parse_ip(host) ? gw->text() : host;
  const std::string ip6_text = gw->v6 ? gw->text() : "";

  // The daemon, before any secret is asked for: one already in a session is
  // refused here, and nothing is sent to it.
  // Asked again once the secrets are in, just before the package goes: a
  // session may have come up while the cookie was typed.
  const auto refused_by_daemon = []() -> std::optional<int> {
    const probe_result daemon = probe_daemon();
    if (daemon.state == daemon_state::failed) return daemon.status;
    if (daemon.state == daemon_state::session_up)
      return complain(kExitBusy, std::string("the daemon already runs a session (client address ") +
                                     daemon.stats.client_ip +
                                     "): stop it first (vpnc_launch stop); nothing was sent");
    if (daemon.state == daemon_state::commandline)
      return complain(kExitBusy, std::string(kCommandlineSession) + "; nothing was sent");
    return std::nullopt;
  };
  if (const auto refused = refused_by_daemon()) return *refused;

  // The secrets, from standard input or their files.
  secret cookie;
  secret password;
  {
    line_reader in(STDIN_FILENO);
    std::string why = read_one_secret(o.cookie_file, &in, "session cookie", &cookie);
    const std::string cookie_from = o.cookie_file ? "--cookie-file " + *o.cookie_file : "the session cookie";
    if (g_last_signal != 0)
      return complain(kExitSignal, std::string("stopped reading the session cookie (") + signal_name() +
                                       "): nothing was sent");
    if (!why.empty()) return complain(kExitOverBound, cookie_from + ": " + why + " (nothing sent)");
    if (ptype == OUTPROXY_BASIC || ptype == OUTPROXY_NTLM) {
      why = read_one_secret(o.password_file, &in, "proxy password", &password);
      const std::string from =
          o.password_file ? "--proxy-password-file " + *o.password_file : "the proxy password";
      if (g_last_signal != 0)
        return complain(kExitSignal, std::string("stopped reading the proxy password (") + signal_name() +
                                         "): nothing was sent");
      if (!why.empty()) return complain(kExitOverBound, from + ": " + why + " (nothing sent)");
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
    const bool is_cookie = std::string_view(fault.field) == kPkgSessionCookie.name;
    const bool is_password = std::string_view(fault.field) == kPkgProxyPasswd.name;
    const std::string what = is_cookie ? (o.cookie_file ? "--cookie-file " + *o.cookie_file : "the session cookie")
                             : is_password
                                 ? (o.password_file ? "--proxy-password-file " + *o.password_file : "the proxy password")
                                 : std::string(fault.field);
    const std::size_t len = is_cookie ? cookie.len : is_password ? password.len : 0;
    return complain(kExitOverBound, len ? fault_text(what.c_str(), len, fault.max)
                                        : what + ": over its bound (nothing sent)");
  }

  if (const auto refused = refused_by_daemon()) {
    wipe(pkg, sizeof pkg);
    return *refused;
  }
  socket_fd conn;
  int status = kExitOk;
  bool closed_at_once = false;
  if (open_daemon(&conn, &status, &closed_at_once) < 0) {
    wipe(pkg, sizeof pkg);
    return closed_at_once ? complain(kExitBusy, std::string(kCommandlineSession) + "; nothing was sent") : status;
  }
  const bool sent = send_all(conn.fd, pkg, sizeof pkg);
  wipe(pkg, sizeof pkg);
  wipe(cookie.data, sizeof cookie.data);
  wipe(password.data, sizeof password.data);
  if (!sent) return complain(kExitDaemonGone, "the daemon closed the connection before the package was sent");
  say("package sent: gateway %s (%s) port %u, mode %s%s%s", hostname.c_str(), gw->text().c_str(), unsigned(port),
      o.mode.c_str(), o.proxy.empty() ? "" : ", outside proxy ", o.proxy.c_str());
  if (o.mode == "commandline") return await_verdict(conn.fd);
  return watch_session(conn.fd);
}

// ------------------------------------------------------- status, stop

void say_state(bool json, const char* state) {
  if (json) say("{\"state\": \"%s\"}", state);
}

int run_status(bool json) {
  const probe_result daemon = probe_daemon();
  if (daemon.state == daemon_state::failed) {
    say_state(json, daemon.json_state);
    return daemon.status;
  }
  if (daemon.state == daemon_state::commandline) {
    say_state(json, "commandline_session");
    return complain(kExitBusy, kCommandlineSession);
  }
  if (daemon.state == daemon_state::no_session) {
    say_state(json, "no_session");
    return complain(kExitNoSession, "no session is up: the daemon awaits its package (vpnc_launch connect)");
  }
  const stat_reply& st = daemon.stats;
  if (json)
    say("{\"state\": \"up\", \"client_address\": \"%s\", \"bytes_in\": %" PRIu64 ", \"bytes_out\": %" PRIu64 "}",
        st.client_ip, st.bytes_in, st.bytes_out);
  else
    say("client address %s\nbytes in       %" PRIu64 "\nbytes out      %" PRIu64, st.client_ip, st.bytes_in,
        st.bytes_out);
  return kExitOk;
}

int run_stop() {
  const probe_result daemon = probe_daemon();
  if (daemon.state == daemon_state::failed) return daemon.status;
  if (daemon.state == daemon_state::commandline) return complain(kExitBusy, kCommandlineSession);
  if (daemon.state == daemon_state::no_session)
    return complain(kExitNoSession, "no session is up: the daemon awaits its package; end the daemon itself with "
                                    "SIGTERM");
  socket_fd conn;
  int status = kExitOk;
  bool closed_at_once = false;
  if (open_daemon(&conn, &status, &closed_at_once) < 0)
    return closed_at_once ? complain(kExitBusy, kCommandlineSession) : status;
  if (!send_request(conn.fd, TERMINATE_REQUEST_CODE)) return complain(kExitDaemonGone, kDaemonGone);
  uint8_t echo[kRequestSize];
  const rx r = recv_exact(conn.fd, echo, sizeof echo, after_sec(kEchoWaitSec));
  if (const int status = echo_result(r, echo); status >= 0) return status;
  say("terminate request echoed: the session is torn down");
  const auto deadline = after_sec(kGoneWaitSec);
  if (wait_closed(conn.fd, deadline) == rx::signal || wait_readable(-1, Clock::now()) == ev::signal)
    return complain(kExitSignal, std::string("the session is torn down; stopped waiting for the daemon's end (") +
                                     signal_name() + ")");
  while (daemon_listens()) {
    if (Clock::now() >= deadline)
      return complain(kExitNoAnswer, "something still listens on 127.0.0.1:" + std::to_string(kLauncherPort) +
                                         " " + std::to_string(kGoneWaitSec) + " s after the echo");
    if (wait_readable(-1, Clock::now() + std::chrono::milliseconds(100)) == ev::signal)
      return complain(kExitSignal, std::string("the session is torn down; stopped waiting for the daemon's end (") +
                                       signal_name() + ")");
  }
  say("the daemon has ended");
  return kExitOk;
}

// --------------------------------------------------------- arguments

struct parsed_args {
  std::map<std::string, std::string> values;  // option name (no dashes): its value
  bool json = false;
};

// The command's options through getopt_long; an option given twice is
// refused. Usage errors name the option as the user typed it.
int parse_options(const std::string& cmd, int argc, char** argv, parsed_args* out, bool* done) {
  static const option kConnect[] = {
      {"gateway", required_argument, nullptr, 'g'},       {"address", required_argument, nullptr, 'a'},
      {"mode", required_argument, nullptr, 'm'},          {"proxy", required_argument, nullptr, 'p'},
      {"proxy-address", required_argument, nullptr, 'P'}, {"proxy-user", required_argument, nullptr, 'u'},
      {"proxy-domain", required_argument, nullptr, 'd'},  {"cookie-file", required_argument, nullptr, 'c'},
      {"proxy-password-file", required_argument, nullptr, 'w'}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  static const option kStatus[] = {
      {"json", no_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  static const option kStop[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  const option* table = cmd == "connect" ? kConnect : cmd == "status" ? kStatus : kStop;
  opterr = 0;
  optind = 1;
  *done = false;
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, ":h", table, &index);
    if (c == -1) break;
    const std::string typed = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
    if (c == '?')
      return complain(kExitUsage, "unknown option " + typed + " for " + cmd + " (see vpnc_launch --help)");
    if (c == ':') return complain(kExitUsage, typed + " needs a value (see vpnc_launch --help)");
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      *done = true;
      return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
    }
    const std::string name = table[index].name;
    if (c == 'j') {
      if (out->json) return complain(kExitUsage, "--json given twice");
      out->json = true;
      continue;
    }
    if (!out->values.emplace(name, optarg).second) return complain(kExitUsage, "--" + name + " given twice");
  }
  if (optind < argc)
    return complain(kExitUsage, "unexpected argument " + std::string(argv[optind]) + " for " + cmd +
                                    " (see vpnc_launch --help)");
  return -1;
}

std::optional<std::string> take(parsed_args& a, const char* name) {
  const auto it = a.values.find(name);
  if (it == a.values.end()) return std::nullopt;
  return it->second;
}
}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  no_core_dumps();
  std::signal(SIGPIPE, SIG_IGN);
  catch_end_signals();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
  }
  if (cmd == "--version") {
    say("%s", kVersion);
    return g_output_errno == 0 ? kExitOk : kExitOutput;
  }
  if (cmd != "connect" && cmd != "status" && cmd != "stop")
    return complain(kExitUsage, "unknown command " + cmd + " (see vpnc_launch --help)");
  parsed_args a;
  bool done = false;
  // getopt_long sees the command as its program name.
  const int early = parse_options(cmd, argc - 1, argv + 1, &a, &done);
  if (early >= 0) return early;
  int status;
  if (cmd == "status") {
    status = run_status(a.json);
  } else if (cmd == "stop") {
    status = run_stop();
  } else {
    connect_options co;
    const auto gateway = take(a, "gateway");
    if (!gateway) return complain(kExitUsage, "connect needs --gateway HOST[:PORT]");
    co.gateway = *gateway;
    co.address = take(a, "address");
    co.mode = take(a, "mode").value_or("standalone");
    co.proxy = take(a, "proxy").value_or("");
    co.proxy_address = take(a, "proxy-address").value_or("");
    co.proxy_user = take(a, "proxy-user");
    co.proxy_domain = take(a, "proxy-domain");
    co.cookie_file = take(a, "cookie-file");
    co.password_file = take(a, "proxy-password-file");
    status = run_connect(co);
  }
  if (g_output_errno != 0 && status == kExitOk)
    return complain(kExitOutput, std::string("standard output could not be written: ") + std::strerror(g_output_errno));
  return status;
}
