// Launcher control channel: the listener, the connections awaiting their
// package, and the requests served on a launcher connection.
#include "platform/fd_ops.h"
#include "client/launcher/launcher_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/process/exit_path.h"
#include "client/launcher/launcher_send.h"
#include "client/session/handler_table.h"
#include "client/session/controller.h"
#include "client/process/globals.h"
#include "client/session/relay.h"

std::atomic<int> sockfdctl{-1};
std::atomic<int> connfd{-1};

void launcher_channel_reset_for_test() {
  const int conn = connfd.exchange(-1);
  if (conn != -1) close(conn);
  const int listener = sockfdctl.exchange(-1);
  if (listener != -1) close(listener);
}

namespace {
constexpr const char kLogModule[] = "vpn_client";
// Lines logged by helpers carry the name of the operation they belong to.
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)

using Clock = std::chrono::steady_clock;

// The last package read with the right magic (main thread only).
config_pkg g_last_pkg;

// Closes `fd` when it is still the current launcher connection; the exit
// path may have taken and closed it already.
void drop_connfd(int fd) {
  int expected = fd;
  if (connfd.compare_exchange_strong(expected, -1)) close(fd);
}

// Without its listener the daemon can serve no launcher: besides the log
// line, whoever started it is told why on standard error and by the exit
// status (the log may go nowhere, and status 0 would read as a clean end).
constexpr int kListenerFailedStatus = 1;
[[noreturn]] void listener_failed(const char* call, int err, int line, const char* message) {
  std::fprintf(stderr, "vpnc_daemon: launcher listener 127.0.0.1:%u: %s failed: %s\n",
               static_cast<unsigned>(kLauncherPort), call, std::strerror(err));
  vpnc_exit(kListenerFailedStatus, kLogModule, "read_config", line, message);
}

void setup_listener() {
  int fd = vpnc_socket_cloexec(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) listener_failed("socket", errno, __LINE__, "create socket failed\n");
  sockfdctl.store(fd);
  // No SO_REUSEPORT: it would let a second daemon listen on the same port
  // beside this one, and the kernel would share the launchers out between
  // the two. SO_REUSEADDR alone still lets a restart bind over connections
  // in TIME_WAIT, never beside a listener.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    LOG_AS("read_config", "Failed to set reuse address");
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  LOG_AS("read_config", "start bind\n");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLauncherPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    LOG_AS("read_config", "bind failed, error id %d\n", err);
    listener_failed("bind", err, __LINE__, nullptr);
  }
  LOG_AS("read_config", "start listen\n");
  if (listen(fd, 100) != 0) listener_failed("listen", errno, __LINE__, "listen failed\n");
  LOG_AS("read_config", "start connect\n");
}

// Reads what has arrived of a package: kPkgWhole, kPkgCut, or kPkgLate for
// "not all there yet" (the caller's bound decides when that is final).
int pkg_read_some(int fd, config_pkg* out, std::size_t* got) {
  while (*got < kConfigPkgSize) {
    ssize_t n = recv(fd, out->raw + *got, kConfigPkgSize - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return kPkgCut;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return kPkgLate;
    } else if (errno != EINTR) {
      return kPkgCut;
    }
  }
  return kPkgWhole;
}

// A connection whose package is awaited; its bound runs from its own accept.
struct PendingPkg {
  int fd;
  std::size_t got;
  Clock::time_point deadline;
  config_pkg pkg;
};

// vpnc_launch asks what the daemon is doing with a statistics request
// (or nothing at all) and closes: before the package that is no fault, and
// the daemon goes on waiting.
bool carried_no_package(const PendingPkg& p) {
  return p.got == 0 || (p.got == 4 && load_be32(p.pkg.raw) == STAT_REQUEST_CODE);
}

void set_blocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The listener is non-blocking while packages are awaited: a connection that
// went between poll() and accept() must not hold the other ones.
struct NonBlockingListener {
  explicit NonBlockingListener(int f) : fd(f) { set_blocking(fd, false); }
  ~NonBlockingListener() { set_blocking(fd, true); }
  NonBlockingListener(const NonBlockingListener&) = delete;
  NonBlockingListener& operator=(const NonBlockingListener&) = delete;
  const int fd;
};

// Takes one connection into `pending`; false when accept failed for want of
// something (descriptors above all) and the listener should rest a while.
bool accept_pending(int lfd, std::vector<PendingPkg>& pending) {
  int fd = vpnc_accept_cloexec(lfd);
  if (fd == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    LOG_AS("read_config", "accept failed\n");
    return false;
  }
  // macOS hands the listener's O_NONBLOCK on to the accepted socket; the
  // launcher connection is served blocking later on.
  set_blocking(fd, true);
  LOG_AS("read_config", "accept success\n");
  bound_sends(fd);
  pending.push_back(PendingPkg{fd, 0, Clock::now() + std::chrono::seconds(kPackageReadBoundSec), {}});
  return true;
}
}  // namespace

int recv_config_pkg(int fd, config_pkg* out, int bound_ms) {
  // One bound for the whole package: a peer sending a byte now and then
  // must not keep the real launcher's package waiting behind it.
  auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  std::size_t got = 0;
  for (;;) {
    int r = pkg_read_some(fd, out, &got);
    if (r != kPkgLate) return r;
    if (!wait_ready(fd, POLLIN, deadline)) return kPkgLate;
  }
}

int read_config(vpnc_session* s) {
  if (sockfdctl.load() == -1) setup_listener();
  NonBlockingListener listener(sockfdctl.load());
  // Every connection is read side by side, each within its own bound: peers
  // that trickle or stay silent hold no one behind them. A refused package
  // closes its connection at once, so refusals cannot fill the descriptor
  // table either.
  std::vector<PendingPkg> pending;
  pending.reserve(kPendingPackagesMax);
  auto accept_rest_until = Clock::now();
  std::vector<pollfd> pfds;
  for (;;) {
    const auto now = Clock::now();
    const bool may_accept = pending.size() < kPendingPackagesMax && now >= accept_rest_until;
    pfds.clear();
    pfds.push_back(pollfd{listener.fd, static_cast<short>(may_accept ? POLLIN : 0), 0});
    auto wake = now + std::chrono::seconds(kPackageReadBoundSec);
    if (!may_accept && pending.size() < kPendingPackagesMax && accept_rest_until < wake) wake = accept_rest_until;
    for (const PendingPkg& p : pending) {
      pfds.push_back(pollfd{p.fd, POLLIN, 0});
      if (p.deadline < wake) wake = p.deadline;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    poll(pfds.data(), pfds.size(), static_cast<int>(left < 0 ? 0 : left));

    for (std::size_t i = 0; i < pending.size();) {
      PendingPkg& p = pending[i];
      int r = (pfds[i + 1].revents != 0) ? pkg_read_some(p.fd, &p.pkg, &p.got) : kPkgLate;
      if (r == kPkgLate && Clock::now() < p.deadline) {
        ++i;
        continue;
      }
      if (r == kPkgLate)
        VPN_LOG("the whole package did not arrive within %d s, connection dropped", kPackageReadBoundSec);
      else if (r == kPkgCut && carried_no_package(p))
        VPN_LOG("launcher connection closed without a package (a probe)");
      else if (r == kPkgCut)
        VPN_LOG("connection ended or failed before the whole package arrived");
      else if (load_be32(p.pkg.raw + config_pkg_off::magic) != CONFIG_PKG_MAGIC)
        VPN_LOG("read finish but pkg is invalid");
      if (r == kPkgWhole && load_be32(p.pkg.raw + config_pkg_off::magic) == CONFIG_PKG_MAGIC) {
        std::memcpy(g_last_pkg.raw, p.pkg.raw, kConfigPkgSize);
        connfd.store(p.fd);
        // The package is in: connections still on their way to one are let go.
        std::size_t others = 0;
        for (std::size_t j = 0; j < pending.size(); ++j) {
          if (j != i) {
            close(pending[j].fd);
            ++others;
          }
        }
        if (others > 0)
          VPN_LOG("%zu other connections awaiting a package dropped", others);
        return fill_session_from_pkg(g_last_pkg.raw, s);
      }
      close(p.fd);
      pfds.erase(pfds.begin() + static_cast<long>(i) + 1);
      pending.erase(pending.begin() + static_cast<long>(i));
    }
    if (may_accept && (pfds[0].revents & POLLIN) && !accept_pending(listener.fd, pending))
      accept_rest_until = Clock::now() + std::chrono::milliseconds(100);  // keeps a lack of descriptors from spinning
  }
}

namespace {
// The signal thread's teardown reads the session record while the package is
// awaited: the launch fields go in under the controller's mutex, never beside
// a teardown. Once a forced end is under way it ends the process; nothing
// goes in any more.
void publish_launch_fields(vpnc_session* s, const vpnc_session& taken) {
  for (;;) {
    if (!vpn_dtor_interrupted() && pthread_mutex_trylock(&mutex) == 0) {
      if (!vpn_dtor_interrupted()) break;
      pthread_mutex_unlock(&mutex);
    }
    if (vpn_dtor_interrupted()) {
      for (;;) pause();
    }
    usleep(10 * 1000);
  }
  vpnc_session_take_launch_fields(s, taken);
  pthread_mutex_unlock(&mutex);
}

// Rate-limited count of the connections closed at once: the first one at
// once, then at most one line per kClosedAtOnceLogEverySec.
struct ClosedAtOnceLog {
  uint64_t total = 0;
  uint64_t unlogged = 0;
  Clock::time_point next_line{};

  void count(Clock::time_point now) {
    ++total;
    ++unlogged;
    flush(now);
  }
  void flush(Clock::time_point now) {
    if (unlogged == 0 || now < next_line) return;
    LOG_AS("sub_socket_listen_thread",
           "launcher connections closed at once: %" PRIu64 " in all, %" PRIu64 " since the last line", total,
           unlogged);
    unlogged = 0;
    next_line = now + std::chrono::seconds(kClosedAtOnceLogEverySec);
  }
  // How long a poll may wait before a count is due (-1: none due).
  int wait_ms(Clock::time_point now) const {
    if (unlogged == 0) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next_line - now).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }
};

// The listener of a "commandline" session. Nothing is read after the package,
// yet the port stays held: a launcher that tries again sees its connection
// closed at once instead of waiting on one never served, and no other
// process can bind the port to take the next launcher's package. Detached,
// no lock taken: the process ends without waiting for it.
void* close_at_once_thread(void*) {
  const int lfd = sockfdctl.load();
  set_blocking(lfd, false);  // a connection gone before the accept holds nothing
  ClosedAtOnceLog log;
  for (;;) {
    pollfd p{lfd, POLLIN, 0};
    poll(&p, 1, log.wait_ms(Clock::now()));
    bool rest = false;
    for (;;) {
      int fd = vpnc_accept_cloexec(lfd);
      if (fd == -1) {
        // a lack of descriptors must not spin
        rest = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED;
        break;
      }
      close(fd);  // nothing read, nothing written
      log.count(Clock::now());
    }
    log.flush(Clock::now());
    if (rest) usleep(100 * 1000);
  }
  return nullptr;
}

void hold_listener_closing_at_once() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  if (pthread_create(&tid, &attr, close_at_once_thread, nullptr) == 0)
    LOG_AS("main", "launcher listener held: further connections are closed at once in commandline mode");
  else
    LOG_AS("main", "Create launcher listener thread failed.");
  pthread_attr_destroy(&attr);
}
}  // namespace

void read_launcher_config(vpnc_session* s) {
  for (;;) {
    // Filled aside: nothing of a refused package reaches the record.
    vpnc_session taken;
    if (read_config(&taken) == 0) {
      publish_launch_fields(s, taken);
      // A "commandline" launcher gets its verdict on its own connection and
      // sends nothing more.
      if (navtype_is(s, "commandline")) hold_listener_closing_at_once();
      return;
    }
    LOG_AS("main", "configuration package refused, waiting for the next one");
    int fd = connfd.load();
    if (fd != -1 && pkg_is_commandline(g_last_pkg) &&
        !send_all(fd, kConnectFail, sizeof kConnectFail, reply_deadline())) {
      LOG_AS("main", "Failed to send fail response to cmdline");
    }
    if (fd != -1) drop_connfd(fd);
  }
}

void build_stat_reply(uint32_t clientip_netorder, uint64_t byte_in, uint64_t byte_out,
                      uint8_t (&out)[kStatReplySize]) {
  std::memset(out, 0, sizeof out);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &clientip_netorder, ip, sizeof ip);
  std::size_t n = std::strlen(ip);
  std::memcpy(out, ip, n < kStatIpField ? n : kStatIpField);
  char count[kStatCountField] = {};
  snprintf(count, sizeof count, "%" PRIu64, byte_in);
  std::memcpy(out + kStatIpField, count, std::strlen(count));
  std::memset(count, 0, sizeof count);
  snprintf(count, sizeof count, "%" PRIu64, byte_out);
  std::memcpy(out + kStatIpField + kStatCountField, count, std::strlen(count));
}

int java_socket_process(vpnc_session* s, int fd) {
  if (fd == -1 || m_pNetConfigFlag == nullptr) {
    VPN_LOG("socket between java applet is not valid");
    return -1;
  }
  uint8_t code[4];
  ssize_t n;
  do {
    n = recv(fd, code, sizeof code, MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    VPN_LOG("socket between java applet has been closed by java side");
    return -1;
  }
  if (n != static_cast<ssize_t>(sizeof code)) {
    VPN_LOG("statistics request code is not valid");
    return -1;
  }
  uint32_t req = load_be32(code);
  if (req == TERMINATE_REQUEST_CODE) {
    VPN_LOG("receive a terminate signal from java applet");
    // Whoever ends the process after the teardown sends the echo: another
    // thread's teardown (a reconnection that saw the forced end) or another
    // terminate request's may come first.
    owe_echo(fd);
    int done = 0;
    int result;
    do {
      result = vpnc_dtor(s, 0, 1, &done);
    } while (result != DTOR_DESTROYED && done == 0);
    VPNC_EXIT(0, "Exsit vpn client daemon on Java request");
  }
  if (req == STAT_REQUEST_CODE) {
    uint8_t reply[kStatReplySize];
    build_stat_reply(clientip_load(m_pNetConfigFlag), g_byte_in.load(), g_byte_out.load(), reply);
    // One bound for the whole reply, its three pieces together.
    auto deadline = reply_deadline();
    if (!send_all(fd, reply, kStatIpField, deadline)) {
      VPN_LOG("Failed to send ip address to java applet");
      return -1;
    }
    if (!send_all(fd, reply + kStatIpField, kStatCountField, deadline)) {
      VPN_LOG("Failed to send receive data statistics to java applet");
      return -1;
    }
    if (!send_all(fd, reply + kStatIpField + kStatCountField, kStatCountField, deadline)) {
      VPN_LOG("Failed to send sent data statistics to java applet");
      return -1;
    }
    return 1;
  }
  VPN_LOG("statistics request code is not valid");
  return -1;
}

void* main_socket_listen_thread(void*) {
  int result = 0;
  int fd;
  while ((fd = connfd.load()) != -1 && result != -1) result = java_socket_process(&session, fd);
  return nullptr;
}
