// Bounded sends on launcher sockets: a launcher that stops reading holds no
// thread longer than the reply bound.
#include "client/launcher/launcher_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "client/process/log.h"
#include "platform/fd_ops.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
// Lines logged by helpers carry the name of the operation they belong to.
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)

using Clock = std::chrono::steady_clock;
}  // namespace

Clock::time_point reply_deadline() { return Clock::now() + std::chrono::seconds(kReplySendBoundSec); }

// Waits until fd is ready for `events` or `deadline` has passed; false once
// it has. The caller's non-blocking call tells what the readiness was.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd pfd{fd, events, 0};
  poll(&pfd, 1, static_cast<int>(left));
  return true;
}

// All of buf before `deadline`: a launcher that stops reading (or reads a
// byte now and then) cannot keep a thread in here.
bool send_all(int fd, const void* buf, std::size_t len, Clock::time_point deadline, int bound_ms) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = vpnc_send_nosignal(fd, p, len, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) {
        LOG_AS("java_socket_process", "the launcher did not take the reply within %d s", (bound_ms + 999) / 1000);
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Every send on a launcher socket is bounded, also the plain ones of the
// "commandline" replies.
void bound_sends(int fd) {
  timeval tv{};
  tv.tv_sec = kReplySendBoundSec;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
