// The one way out of the process. Several threads can decide to end the
// daemon at the same moment (signal, terminate request, keepalive, browser
// watch); only the first one ends the launcher sockets and exits, the others
// park here until the process is gone. The thread that ran the teardown has
// the way out reserved before anyone can see the session cleared, so the
// terminate request's echo is sent before the process ends.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "client/process/end_deadline.h"
#include "client/process/log.h"
#include "client/process/exit_path.h"
#include "client/launcher/extra_connections.h"
#include "client/launcher/launcher_channel.h"
#include "client/launcher/launcher_send.h"

namespace {
std::atomic<bool> g_exit_taken{false};
std::atomic<bool> g_exit_reserved{false};
thread_local bool t_exit_reserved = false;
std::atomic<void (*)(int)> g_exit_hook{nullptr};
constexpr int kReservedWaitSeconds = 20;

// A later caller: the process ends through the first one. Only when that is
// the teardown's thread, held up past the bound, does this one end it.
void wait_for_the_first_caller() {
  if (!g_exit_reserved.load()) {
    for (;;) pause();
  }
  timespec left{kReservedWaitSeconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The launcher connection may be in a launcher thread's recv() right now:
// closing it there would pull the descriptor from under the call (its number
// free for reuse) and, the call still holding the socket, would not even end
// the connection. Shutting the sending side down ends it for the launcher at
// once, after whatever reply was already sent; the reader is left blocked
// rather than woken into logging an end the launcher did not make. The
// descriptor goes with the process.
void end_launcher_connection(std::atomic<int>& fd) {
  int old = fd.exchange(-1);
  if (old != -1) shutdown(old, SHUT_WR);
}
}  // namespace

namespace {
constexpr const char kLogModule[] = "vpn_client";
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)

// Connections whose terminate request was read and not yet answered. Each
// stays open until the process ends: the first connection is never closed
// after its package, and an extra connection's worker holds its share while
// it serves the request.
constexpr std::size_t kOwedEchoesMax = 2 * kExtraWorkersMax + 2;
std::mutex g_echo_mutex;
int g_owed_echo[kOwedEchoesMax];
std::size_t g_owed_echoes = 0;
bool g_echoes_sent = false;
}  // namespace

bool echo_owed(int fd) {
  std::lock_guard<std::mutex> lk(g_echo_mutex);
  for (std::size_t i = 0; i < g_owed_echoes; ++i)
    if (g_owed_echo[i] == fd) return true;
  return false;
}

void owe_echo(int fd) {
  std::lock_guard<std::mutex> lk(g_echo_mutex);
  if (g_echoes_sent) return;  // the exit is under way: read too late
  for (std::size_t i = 0; i < g_owed_echoes; ++i)
    if (g_owed_echo[i] == fd) return;
  if (g_owed_echoes == kOwedEchoesMax) {
    LOG_AS("java_socket_process", "too many terminate requests at once, no echo on %d", fd);
    return;
  }
  g_owed_echo[g_owed_echoes++] = fd;
}

void launcher_send_owed_echoes() {
  std::lock_guard<std::mutex> lk(g_echo_mutex);
  if (g_echoes_sent) return;
  g_echoes_sent = true;
  static constexpr uint8_t kEcho[4] = {0xDE, 0xED, 0xC0, 0xDE};
  // One bound for all of them: a launcher that takes nothing holds the exit
  // no longer than one reply would, and never past the end's time (a long
  // teardown leaves the echoes what is left of it).
  const int bound_ms = end_last_word_bound(kReplySendBoundSec * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (std::size_t i = 0; i < g_owed_echoes; ++i) {
    LOG_AS("java_socket_process", "send terminate response code to java applet");
    if (!send_all(g_owed_echo[i], kEcho, sizeof kEcho, deadline, bound_ms))
      LOG_AS("java_socket_process", "Failed to send dead response to java applet");
  }
  g_owed_echoes = 0;
}

void launcher_echoes_reset_for_test() {
  std::lock_guard<std::mutex> lk(g_echo_mutex);
  g_owed_echoes = 0;
  g_echoes_sent = false;
}

void vpnc_set_exit_hook(void (*hook)(int status)) { g_exit_hook.store(hook); }

void vpnc_exit_reserve() {
  if (g_exit_taken.exchange(true)) return;
  t_exit_reserved = true;
  g_exit_reserved.store(true);
}

void vpnc_exit_reset_for_test() {
  t_exit_reserved = false;
  g_exit_reserved.store(false);
  g_exit_taken.store(false);
  launcher_echoes_reset_for_test();
}

[[noreturn]] void vpnc_exit(int status, const char* module, const char* func, int line, const char* message) {
  if (!t_exit_reserved && g_exit_taken.exchange(true)) wait_for_the_first_caller();
  // After a teardown, every terminate request read so far gets its echo
  // before the launcher connections end, whoever ran the teardown.
  if (g_exit_reserved.load()) launcher_send_owed_echoes();
  end_launcher_connection(connfd);
  // The listener is left to the process's end: closed any earlier, another
  // process could bind the port and take the next launcher's package.
  if (message != nullptr) vpn_log(module, line, func, "%s", message);
  // No stdio flush: the log goes out line by line to syslog and standard
  // output is unbuffered, and flushing every stream would wait for the lock
  // of any stream another thread is blocked in.
  if (void (*hook)(int) = g_exit_hook.load()) hook(status);
  // Other threads keep running until the process is gone; skipping the
  // static destructors keeps them from touching torn-down globals.
  _exit(status);
}
