// Extra launcher connections: each accepted one is served by a worker of
// its own; a newer one replaces the current one.
#include "client/launcher/extra_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "client/process/log.h"
#include "client/process/exit_path.h"
#include "client/launcher/launcher_channel.h"
#include "client/launcher/launcher_send.h"
#include "client/process/globals.h"
#include "platform/fd_ops.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
// Lines logged by helpers carry the name of the operation they belong to.
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)
}  // namespace

std::atomic<int> sockfd_autolaunch{-1};

namespace {
// One extra connection, shared by the listener and its worker: whichever
// lets go last closes the descriptor. The listener never waits for a worker
// (which may be stuck on its peer), and never pulls the descriptor from
// under one.
struct ExtraConnection {
  explicit ExtraConnection(int f) : fd(f) {}
  ~ExtraConnection() { close(fd); }
  ExtraConnection(const ExtraConnection&) = delete;
  ExtraConnection& operator=(const ExtraConnection&) = delete;
  const int fd;
  std::atomic<bool> retired{false};
};
using ExtraShare = std::shared_ptr<ExtraConnection>;

// Workers alive, and the replaced connections that may still have one,
// oldest first (weak: the worker's share alone keeps a connection open).
// Never destroyed: a detached worker may give its slot back while the
// process ends.
struct Workers {
  std::mutex mutex;
  std::condition_variable cv;
  int live = 0;
  std::deque<std::weak_ptr<ExtraConnection>> retired;
};
Workers& workers() {
  static Workers* w = new Workers;
  return *w;
}

// A newer connection replaced this one: none of its requests is served any
// more. A worker waiting for a request wakes at once; one sending a reply
// ends within the send bound, or at once when the cap needs its slot; one
// serving a terminate request still owes its launcher the echo (the writing
// side stays) and ends the process.
void retire(ExtraShare& conn) {
  conn->retired.store(true);
  shutdown(conn->fd, SHUT_RD);
  {
    Workers& w = workers();
    std::lock_guard<std::mutex> lk(w.mutex);
    std::erase_if(w.retired, [](const std::weak_ptr<ExtraConnection>& c) { return c.expired(); });
    w.retired.push_back(conn);
  }
  conn.reset();
}

void worker_gone() {
  Workers& w = workers();
  std::lock_guard<std::mutex> lk(w.mutex);
  --w.live;
  w.cv.notify_all();
}

struct WorkerSlot {
  WorkerSlot() = default;
  ~WorkerSlot() { worker_gone(); }
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
};

// Ends the oldest replaced connection's service at once: both ways shut, its
// blocked send fails and its worker ends. One whose terminate request is
// being served keeps its echo. The caller holds the workers' lock; the
// share taken here keeps the descriptor open until the shutdown is done.
bool cut_oldest_retired(Workers& w) {
  while (!w.retired.empty()) {
    const ExtraShare old = w.retired.front().lock();
    w.retired.pop_front();
    if (!old || echo_owed(old->fd)) continue;
    LOG_AS("sub_socket_listen_thread",
           "%d launcher connections still being served, the oldest replaced one (%d) is ended", w.live, old->fd);
    shutdown(old->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

// Before the next accept: a slot for its worker. The newest connection is
// the one to serve, so over the cap an old one makes room, never the new
// one waits behind them.
void wait_for_worker_slot() {
  Workers& w = workers();
  std::unique_lock<std::mutex> lk(w.mutex);
  const auto free_slot = [&w] { return w.live < kExtraWorkersMax; };
  while (!free_slot()) {
    if (!cut_oldest_retired(w)) {
      LOG_AS("sub_socket_listen_thread", "%d launcher connections still being served, next one waits", w.live);
      w.cv.wait(lk, free_slot);
      return;
    }
    w.cv.wait_for(lk, std::chrono::seconds(1), free_slot);
  }
}

void start_worker(const ExtraShare& conn) {
  {
    Workers& w = workers();
    std::lock_guard<std::mutex> lk(w.mutex);
    ++w.live;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto share = std::make_unique<ExtraShare>(conn);
  pthread_t worker;
  if (pthread_create(&worker, &attr, socket_sub_listen_thread, share.get()) == 0) {
    (void)share.release();  // the worker's now
  } else {
    LOG_AS("sub_socket_listen_thread", "Create sub socket listen thread failed.");
    worker_gone();
  }
  pthread_attr_destroy(&attr);
}
}  // namespace

int launcher_extra_workers() {
  Workers& w = workers();
  std::lock_guard<std::mutex> lk(w.mutex);
  return w.live;
}

void* socket_sub_listen_thread(void* p) {
  WorkerSlot slot;  // given back after this worker's share of the connection
  ExtraShare conn = std::move(*std::unique_ptr<ExtraShare>(static_cast<ExtraShare*>(p)));
  VPN_LOG("socket_sub_listen_thread is called %d", conn->fd);
  while (!conn->retired.load() && java_socket_process(&session, conn->fd) != -1) {
  }
  return nullptr;
}

void* sub_socket_listen_thread(void*) {
  ExtraShare current;
  int lfd;
  while ((lfd = sockfdctl.load()) != -1) {
    wait_for_worker_slot();
    int fd = vpnc_accept_cloexec(lfd);
    if (fd == -1) {
      if (sockfdctl.load() == -1) break;
      VPN_LOG("autolaunch statistic socket accept failed, errno is %d\n", errno);
      usleep(100 * 1000);
      continue;
    }
    bound_sends(fd);
    if (current) retire(current);
    current = std::make_shared<ExtraConnection>(fd);
    sockfd_autolaunch.store(fd);
    VPN_LOG("received data from autolaunch socket, %d", fd);
    start_worker(current);
  }
  if (current) {
    sockfd_autolaunch.store(-1);
    retire(current);
  }
  return nullptr;
}
