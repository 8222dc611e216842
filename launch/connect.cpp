// vpnc_launch connect: checks every field, asks the daemon what it is doing,
// reads the secrets, sends the package and stays with the session (or, in
// "commandline" mode, with the wait for its verdict).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <thread>

#include "common/host_name.h"
#include "common/launch_wire.h"
#include "launch/commands.h"
#include "launch/front.h"
#include "launch/link.h"

namespace {
constexpr int kStatsEverySec = 5;

std::string fault_text(const std::string& field, std::size_t len, std::size_t max) {
  return field + ": " + std::to_string(len) + " bytes, over its bound of " + std::to_string(max);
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

int usage_error(const std::string& what) { return finish(outcome::usage, {what}); }

// ------------------------------------------------------- the name lookup

// The resolver may take its time (a lookup of 12 s is no rarity): it runs
// on a thread of its own, so the wait says where it is and ends on a signal.
struct lookup {
  int rc = 0;
  std::optional<ip_address> v4, v6;
};

struct lookup_state {
  int done[2] = {-1, -1};
  lookup result;
  ~lookup_state() {
    for (int fd : done)
      if (fd != -1) close(fd);
  }
};

void resolve_into(const std::string& host, const std::shared_ptr<lookup_state>& st) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  st->result.rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  for (addrinfo* ai = st->result.rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
    ip_address a;
    if (ai->ai_family == AF_INET && !st->result.v4) {
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      st->result.v4 = a;
    } else if (ai->ai_family == AF_INET6 && !st->result.v6) {
      a.v6 = true;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      st->result.v6 = a;
    }
  }
  if (res != nullptr) freeaddrinfo(res);
  const char c = 1;
  (void)!write(st->done[1], &c, 1);
}

// The gateway's address by its name, or the end to tell.
std::optional<ip_address> resolve(const std::string& host, int* status) {
  auto st = std::make_shared<lookup_state>();
  if (pipe(st->done) != 0) {
    *status = finish(outcome::no_name, {host, std::string("no pipe for the lookup: ") + std::strerror(errno)});
    return std::nullopt;
  }
  for (int fd : st->done) fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::thread(resolve_into, host, st).detach();  // left to the process's end on a signal
  progress p;
  p.line = [&host](int waited) {
    return "resolving " + host + ": " + std::to_string(waited) + " s so far (the resolver's own bounds apply; "
           "Ctrl-C stops)";
  };
  p.start();
  if (wait_readable(st->done[0], kNoDeadline, &p) == ev::signal) {
    *status = finish(outcome::stopped_resolving, {host, signal_name()});
    return std::nullopt;
  }
  const lookup& r = st->result;
  if (r.rc != 0) {
    *status = finish(outcome::no_name, {host, std::string("the name does not resolve (") + gai_strerror(r.rc) + ")"});
    return std::nullopt;
  }
  if (!r.v4 && !r.v6) {
    *status = finish(outcome::no_name, {host, "the name has no address"});
    return std::nullopt;
  }
  return r.v4 ? r.v4 : r.v6;  // IPv4 first: the proxy fields are IPv4 too
}

// ---------------------------------------------------------------- waits

void print_stats(const stat_reply& st, double in_rate, double out_rate) {
  say("address %s  in %" PRIu64 " bytes (%.1f kB/s)  out %" PRIu64 " bytes (%.1f kB/s)", st.client_ip, st.bytes_in,
      in_rate / 1000, st.bytes_out, out_rate / 1000);
}

std::string seconds(int s) { return std::to_string(s); }

int await_verdict(int fd) {
  progress p;
  p.first_sec = kNoteEverySec;
  p.line = [](int waited) {
    return "waiting for the daemon's verdict: " + seconds(waited) + " s so far (at most " + seconds(kBringUpWaitSec) +
           " s)";
  };
  p.start();
  uint8_t head[sizeof kConnectOk];
  std::size_t got = 0;
  const rx r = recv_exact(fd, head, sizeof head, after_sec(kBringUpWaitSec), &got, &p);
  if (r == rx::signal) return finish(outcome::stopped_verdict, {signal_name(), how_to_end_daemon()});
  if (r == rx::timeout) return finish(outcome::no_verdict, {seconds(kBringUpWaitSec), how_to_end_daemon()});
  if (r == rx::done && std::memcmp(head, kConnectOk, sizeof kConnectOk) == 0) return finish(outcome::connect_ok);
  uint8_t tail[sizeof kConnectFail - sizeof kConnectOk];
  if (r == rx::done && std::memcmp(head, kConnectFail, sizeof head) == 0 &&
      recv_exact(fd, tail, sizeof tail, after_sec(kReplyWaitSec)) == rx::done &&
      std::memcmp(tail, kConnectFail + sizeof head, sizeof tail) == 0)
    return finish(outcome::connect_fail, {failure_causes()});
  // No verdict at all: the daemon did not end by its own failure (that says
  // CONNECT FAIL first).
  if (r == rx::closed && got == 0) return finish(outcome::ended_unasked);
  return finish(outcome::bad_reply, {"neither CONNECT OK nor CONNECT FAIL"});
}

// The session's connection closed, or its wait ended: what it means. Every
// close this process did not ask for is told as such.
int tell_session_end(const session_end_facts& f) {
  const outcome o = decide_session_end(f);
  if (o == outcome::connect_fail || o == outcome::ended_before_up) return finish(o, {failure_causes()});
  return finish(o);
}

session_end_facts::listener after_close(uint64_t inode) {
  switch (wait_listener_gone(inode, after_sec(kGoneWaitSec))) {
    case listener_end::gone: return session_end_facts::listener::gone;
    case listener_end::replaced: return session_end_facts::listener::replaced;
    case listener_end::still: return session_end_facts::listener::still;
    case listener_end::signal: break;
  }
  return session_end_facts::listener::gone;  // not waited for: the close alone is told
}

// Ends the session from this connection: the terminate request, then the
// statistics reply still owed (when one is), then the echo.
int terminate_and_wait(int fd, bool reply_owed, bool up) {
  session_end_facts f;
  f.up = up;
  f.asked = true;
  if (up)
    say("ending the session (%s): terminate request sent, waiting for the daemon's echo; a second Ctrl-C stops "
        "waiting", signal_name());
  else
    say("ending the session (%s): terminate request sent; the daemon reads it once its bring-up ends, then tears "
        "the session down and ends (a bring-up that fails ends it by itself); a second Ctrl-C stops waiting",
        signal_name());
  if (!send_request(fd, TERMINATE_REQUEST_CODE)) return tell_session_end(f);
  progress p;
  p.first_sec = kNoteEverySec;
  p.line = [up](int waited) {
    return std::string(up ? "waiting for the daemon's echo: " : "waiting for the bring-up to end: ") +
           seconds(waited) + " s so far";
  };
  p.start();
  const auto deadline = after_sec(up ? kEchoWaitSec : kBringUpWaitSec + kEchoWaitSec);
  uint8_t reply[kStatReplySize];
  rx r = reply_owed ? recv_exact(fd, reply, sizeof reply, deadline, nullptr, &p) : rx::done;
  uint8_t echo[kRequestSize];
  if (r == rx::done) r = recv_exact(fd, echo, sizeof echo, deadline, nullptr, &p);
  if (r == rx::signal) return finish(up ? outcome::stopped_echo : outcome::stopped_bring_up, {signal_name()});
  if (r == rx::timeout) return finish(outcome::no_echo, {seconds(up ? kEchoWaitSec : kBringUpWaitSec + kEchoWaitSec)});
  if (r == rx::closed) return tell_session_end(f);
  if (wire_get_be32(echo) != TERMINATE_REQUEST_CODE) return finish(outcome::bad_reply, {"an echo unlike the request"});
  f.echo = true;
  const rx gone = wait_closed(fd, after_sec(kGoneWaitSec));
  if (gone == rx::signal) return finish(outcome::stopped_end, {signal_name()});
  if (gone != rx::closed) return finish(outcome::still_listens, {seconds(kGoneWaitSec)});
  return tell_session_end(f);
}

// Stays with the session: statistics every few seconds until it ends.
int watch_session(const daemon_link& link) {
  const int fd = link.fd;
  say("waiting for the session to come up (the daemon answers statistics once the tunnel is up)");
  progress bring_up;
  bring_up.first_sec = kNoteEverySec;
  bring_up.line = [](int waited) {
    return "the session is coming up: " + seconds(waited) + " s so far (at most " + seconds(kBringUpWaitSec) +
           " s; Ctrl-C ends it)";
  };
  bring_up.start();
  session_end_facts f;
  stat_reply last{};
  auto last_at = Clock::now();
  for (;;) {
    if (!send_request(fd, STAT_REQUEST_CODE)) break;
    uint8_t raw[kStatReplySize];
    const rx r = recv_exact(fd, raw, sizeof raw, after_sec(f.up ? kReplyWaitSec : kBringUpWaitSec), nullptr,
                            f.up ? nullptr : &bring_up);
    if (r == rx::signal) return terminate_and_wait(fd, true, f.up);
    if (r == rx::timeout)
      return f.up ? finish(outcome::no_statistics, {seconds(kReplyWaitSec)})
                  : finish(outcome::not_up_in_time, {seconds(kBringUpWaitSec)});
    if (r != rx::done) break;
    stat_reply st;
    if (!decode_stat_reply(raw, &st)) return finish(outcome::bad_reply, {"an unreadable statistics reply"});
    const auto now = Clock::now();
    if (!f.up) {
      f.up = true;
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
  // Before the session came up: a daemon that refused the package waits for
  // the next one on the same listener; one that ended lets its listener go.
  if (!f.up) f.after_close = after_close(link.listener_inode);
  return tell_session_end(f);
}

// The package's connection closed before it was seen taken. On Linux the
// daemon's sockets close with a reset (no lingering), so the close alone
// does not tell whether it read the package: its listener does. A daemon
// that ended lets it go (after a bring-up that failed at once, say); one
// that stays either refused the package or runs a "commandline" session
// that came up meanwhile, which closes every connection unread.
int closed_before_taken(const daemon_link& link) {
  const listener_end end = wait_listener_gone(link.listener_inode, after_sec(kGoneWaitSec));
  if (end == listener_end::gone || end == listener_end::replaced)
    return finish(outcome::ended_before_up, {failure_causes()});
  daemon_link again;
  const daemon_answer daemon = ask_daemon(&again);
  if (daemon.state == daemon_state::awaiting_package) return finish(outcome::package_refused);
  if (daemon.state == daemon_state::session_up) return finish(outcome::busy_session, {daemon.stats.client_ip});
  return daemon.tell();
}

// Sends the package on a connection of its own and sees it taken: on Linux
// the daemon's end must have read all of it before any byte comes back (a
// session that came up meanwhile answers its first four bytes, the
// statistics request code, and reads no further). Elsewhere it is taken as
// sent. None when taken, else the end.
std::optional<int> deliver(daemon_link* link, const uint8_t* pkg, std::size_t n, bool commandline) {
  if (auto refused = open_daemon(link)) return refused->tell();
  if (!send_all(link->fd, pkg, n)) return closed_before_taken(*link);
  progress p;
  p.line = unanswered_line;
  p.start();
  const auto deadline = after_sec(kAskWaitSec);
  const ev e = wait_taken_or_answered(link->fd, deadline, &p);
  // The package is out: a signal now ends its session as one after it.
  if (e == ev::signal)
    return commandline ? finish(outcome::stopped_verdict, {signal_name(), how_to_end_daemon()})
                       : terminate_and_wait(link->fd, false, false);
  if (e == ev::timeout && Clock::now() >= deadline) return finish(outcome::no_answer, {seconds(kAskWaitSec)});
  if (e == ev::timeout) return std::nullopt;
  uint8_t raw[kStatReplySize];
  std::size_t got = 0;
  const rx r = recv_exact(link->fd, raw, sizeof raw, after_sec(kReplyWaitSec), &got);
  stat_reply st;
  if (r == rx::done && decode_stat_reply(raw, &st)) return finish(outcome::busy_session_unread, {st.client_ip});
  if (r == rx::closed && got == 0) return closed_before_taken(*link);
  return finish(outcome::bad_reply, {"bytes that are no statistics reply before the package was read"});
}
}  // namespace

outcome decide_session_end(const session_end_facts& f) {
  using L = session_end_facts::listener;
  if (f.asked) return f.echo ? outcome::ended_as_asked : outcome::ended_without_echo;
  if (f.up) return outcome::ended_unasked;
  return f.after_close == L::still ? outcome::package_refused : outcome::ended_before_up;
}

int run_connect(const connect_options& o) {
  std::string host;
  uint16_t port = 0;
  std::string error;
  if (!parse_host_port(o.gateway, 443, &host, &port, &error))
    return usage_error("--gateway " + o.gateway + ": " + error);
  if (!known_mode(o.mode))
    return usage_error("--mode " + o.mode +
                                    ": not a mode; \"standalone\", \"commandline\", or a browser name (\"Safari\", "
                                    "\"Firefox\", \"Chrome\", as written here)");

  uint8_t ptype = OUTPROXY_NONE;
  std::optional<ip_address> proxy_ip;
  uint16_t proxy_port = 0;
  if (!o.proxy.empty()) {
    if (o.proxy == "http") ptype = OUTPROXY_HTTP;
    else if (o.proxy == "basic") ptype = OUTPROXY_BASIC;
    else if (o.proxy == "ntlm") ptype = OUTPROXY_NTLM;
    else return usage_error("--proxy " + o.proxy + ": takes http, basic or ntlm");
    std::string phost;
    if (o.proxy_address.empty()) return usage_error("--proxy needs --proxy-address IPv4:PORT");
    if (!parse_host_port(o.proxy_address, 0, &phost, &proxy_port, &error) || proxy_port == 0 ||
        !(proxy_ip = parse_ip(phost)) || proxy_ip->v6 || unspecified(*proxy_ip))
      return usage_error("--proxy-address " + o.proxy_address +
                                      ": an IPv4 address (four decimal numbers) and a port, IP:PORT");
    if (ptype != OUTPROXY_HTTP && !o.proxy_user)
      return usage_error("--proxy " + o.proxy + " needs --proxy-user");
    if (ptype == OUTPROXY_HTTP && (o.proxy_user || o.password_file))
      return usage_error("--proxy http sends no credentials: no --proxy-user or --proxy-password-file");
    if (ptype != OUTPROXY_NTLM && o.proxy_domain) return usage_error("--proxy-domain is for --proxy ntlm");
  } else if (!o.proxy_address.empty() || o.proxy_user || o.proxy_domain || o.password_file) {
    return usage_error("--proxy-address, --proxy-user, --proxy-domain and --proxy-password-file need --proxy");
  }
  const std::string user = o.proxy_user.value_or("");
  const std::string domain = o.proxy_domain.value_or("");
  if (has_control(user)) return usage_error("--proxy-user: plain text only");
  if (has_control(domain)) return usage_error("--proxy-domain: plain text only");

  // The bounds that need no secret, before anything is resolved or read.
  const std::pair<const char*, std::pair<const config_pkg_text_field*, std::string_view>> plain[] = {
      {"--gateway", {&kPkgHostname, host}},
      {"--proxy-user", {&kPkgProxyUser, user}},
      {"--proxy-domain", {&kPkgProxyDomain, domain}}};
  for (const auto& [option, field] : plain)
    if (field.second.size() > field.first->max())
      return finish(outcome::over_bound, {fault_text(option, field.second.size(), field.first->max())});
  if (reads_as_short_ipv4(host))
    return usage_error("--gateway " + host +
                                    ": the resolver would read this as an IPv4 address in a short, hex or octal "
                                    "form; give an address as four decimal numbers (a.b.c.d)");
  // The daemon refuses any other name: say so before anything is sent.
  if (!parse_ip(host) && !is_gateway_host_name(host))
    return usage_error("--gateway " + host +
                                    ": a host name is labels of letters, digits and '-' (at most 63 each) joined by '.'");

  // The gateway's address.
  std::optional<ip_address> gw = parse_ip(host);
  if (gw && o.address) return usage_error("--address is for a gateway given by name");
  if (!gw && o.address && !(gw = parse_ip(*o.address)))
    return usage_error("--address " + *o.address +
                                    ": no IPv4 address (four decimal numbers) or IPv6 address");
  if (!gw) {
    int status = kExitOk;
    gw = resolve(host, &status);
    if (!gw) return status;
  }
  if (unspecified(*gw)) return usage_error("the gateway's address " + gw->text() + " is no address to reach");
  // A gateway given by address is checked against that address.
  const std::string hostname = parse_ip(host) ? gw->text() : host;
  const std::string ip6_text = gw->v6 ? gw->text() : "";

  // The daemon, before any secret is asked for: one already in a session is
  // refused here, and nothing is sent to it.
  // Asked again once the secrets are in, just before the package goes: a
  // session may have come up while the cookie was typed.
  {
    daemon_link question;
    const daemon_answer daemon = ask_daemon(&question);
    if (daemon.state == daemon_state::failed) return daemon.tell();
    if (daemon.state == daemon_state::session_up) return finish(outcome::busy_session, {daemon.stats.client_ip});
    if (daemon.state == daemon_state::commandline) return daemon.tell();
  }

  // The secrets, from standard input or their files.
  secret cookie;
  secret password;
  {
    line_reader in(STDIN_FILENO);
    std::string why = read_one_secret(o.cookie_file, &in, "session cookie", &cookie);
    const std::string cookie_from = o.cookie_file ? "--cookie-file " + *o.cookie_file : "the session cookie";
    if (signalled()) return finish(outcome::stopped_reading, {"the session cookie", signal_name()});
    if (!why.empty()) return finish(outcome::over_bound, {cookie_from + ": " + why});
    if (ptype == OUTPROXY_BASIC || ptype == OUTPROXY_NTLM) {
      why = read_one_secret(o.password_file, &in, "proxy password", &password);
      const std::string from =
          o.password_file ? "--proxy-password-file " + *o.password_file : "the proxy password";
      if (signalled()) return finish(outcome::stopped_reading, {"the proxy password", signal_name()});
      if (!why.empty()) return finish(outcome::over_bound, {from + ": " + why});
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
    return finish(outcome::over_bound, {len ? fault_text(what, len, fault.max) : what + ": over its bound"});
  }

  daemon_link conn;
  const std::optional<int> refused = deliver(&conn, pkg, sizeof pkg, o.mode == "commandline");
  wipe(pkg, sizeof pkg);
  wipe(cookie.data, sizeof cookie.data);
  wipe(password.data, sizeof password.data);
  if (refused) return *refused;
  say("package sent: gateway %s (%s) port %u, mode %s%s%s", hostname.c_str(), gw->text().c_str(), unsigned(port),
      o.mode.c_str(), o.proxy.empty() ? "" : ", outside proxy ", o.proxy.c_str());
  if (o.mode == "commandline") return await_verdict(conn.fd);
  return watch_session(conn);
}
