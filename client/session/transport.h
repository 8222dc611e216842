// The socket under every connection to the gateway or the outside proxy:
// how long a connect, a read or write and a whole exchange may take, the one
// way the session's socket is closed, and the cut of the logout's connection
// once an end was asked. Nothing here knows HTTP, the proxy or TLS.
#pragma once
#include <sys/socket.h>

#include <mutex>

#include "client/process/end_deadline.h"
#include "client/records/session_record.h"

// connect() on the blocking socket `fd` that waits at most `bound_ms` (logged
// when it gives up, errno ETIMEDOUT); 0 connected, -1 with errno set.
int connect_within(int fd, const sockaddr* peer, socklen_t peer_len, int bound_ms);
// Test seam: the connect and the read/write bounds of sock_connect, in ms.
void set_gateway_wait_bounds(int connect_ms, int io_ms);
// The bounds in force, in ms.
int gateway_connect_bound_ms();
int gateway_io_bound_ms();

// One deadline for a whole exchange on `fd` (an HTTP reply, the TLS
// handshake): a peer that sends a byte now and then must not hold the caller
// (or the connection lock) longer than a silent one. The socket is
// non-blocking while the object lives; run() calls `op` until it answers
// anything but kIoWantRead / kIoWantWrite, waiting on the socket for what is
// left of gateway_io_bound_ms() in between, and answers -1 (errno ETIMEDOUT,
// logged as `who`) once that time is up. Without a socket a want is -1.
inline constexpr int kIoWantRead = -2;
inline constexpr int kIoWantWrite = -3;
class io_deadline {
 public:
  io_deadline(int fd, const char* who, const char* what);
  ~io_deadline();
  io_deadline(const io_deadline&) = delete;
  io_deadline& operator=(const io_deadline&) = delete;
  template <class Op>
  int run(Op op) {
    for (;;) {
      const int n = op();
      if (n != kIoWantRead && n != kIoWantWrite) return n;
      if (wait(n) != 0) return -1;
    }
  }

 private:
  int wait(int want);
  int fd_;
  const char* who_;
  const char* what_;
  long long until_ms_;
  int restore_ = -1;
};

// Closes sockfd (when open) and marks it closed. Every close of the
// session's sockfd goes through here, under g_sockfd_guard, so that a thread
// waking the connection never shuts down a descriptor number reused since.
void vpnc_close_sockfd(vpnc_session* s);
// Leaf lock around closing sockfd and waking it (shutdown) from another
// thread; nothing else is taken while it is held.
extern std::mutex g_sockfd_guard;

// An end was asked for (signal, terminate request, browser watch..., or the
// teardown after the last refused reconnection): from its first call on, the
// logout may take kLogoutAfterForcedEndMs at most, on whichever thread it
// runs, so that it ends within the end's own time.
inline constexpr int kLogoutAfterForcedEndMs = kEndBoundMs - kEndReserveMs;
void vpnc_note_forced_end();
// Test seams: the bound in ms, and back to "no forced end asked".
void set_logout_after_forced_end_ms(int ms);
void vpnc_forced_end_reset_for_test();
// Held around the logout: once its time after a forced end is up, the
// connection in use is shut down (never closed: its owner is on another
// thread, or blocked in it) and no further connection is made.
class logout_watch {
 public:
  explicit logout_watch(vpnc_session* s);
  ~logout_watch();
  logout_watch(const logout_watch&) = delete;
  logout_watch& operator=(const logout_watch&) = delete;

 private:
  struct impl;
  impl* p_;
};
// True once a logout watch has cut the connection; connects check it after
// they succeed, because a shutdown before the connect does nothing.
bool vpnc_connection_cut();
