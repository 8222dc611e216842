// The link to the daemon: every wait ends on a signal and has a bound, and
// nothing is sent to a socket that is not root's.
#include "launch/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/daemon_files.h"
#include "launch/front.h"

namespace {
// The self-pipe that turns a caught signal into something poll sees: the handler writes a byte to
// its write end and every wait watches its read end. Both ends stay -1 until catch_end_signals
// makes the pipe.
int g_wake[2] = {-1, -1};
// Zero until one of the caught signals arrives; signalled() tests it and signal_name() names it.
volatile sig_atomic_t g_last_signal = 0;

void on_signal(int sig) {
  // The handler's write may change errno, which the interrupted code may be about to read, so
  // errno is put back before returning.
  const int saved = errno;
  g_last_signal = sig;
  const char c = 1;
  (void)!write(g_wake[1], &c, 1);
  errno = saved;
}

// Empties the pipe so an old signal is not reported again by the next wait. It returns true only
// if a byte was actually read, so a readiness with nothing in the pipe does not count as a signal.
bool drain_wake() {
  char buf[16];
  bool any = false;
  while (read(g_wake[0], buf, sizeof buf) > 0) any = true;
  return any;
}
}  // namespace

void catch_end_signals() {
  // Without the pipe no handler is installed, so these signals keep their default action.
  if (pipe(g_wake) != 0) return;
  for (int fd : g_wake) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Non-blocking so the handler's write never blocks on a full pipe, and so drain_wake's loop
    // stops at EAGAIN instead of hanging.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking read of standard input ends too
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Only the three signals that catch_end_signals installs get a name.
const char* signal_name() {
  switch (g_last_signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

bool signalled() { return g_last_signal != 0; }

void fill_standard_descriptors() {
  // The daemon's socket must not become standard output, nor a secret file
  // standard input.
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only for a closed descriptor, so open ones are left alone. open
    // takes the lowest free number, so with the lower ones already open it lands on fd; any other
    // number ends the process.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n != fd) _exit(kExitOutput);
  }
}

// -------------------------------------------------------------- waits

void progress::start() {
  // start must come before tick. Without a line, next is the maximum time point, so tick never
  // prints. With first_sec 5, the first note comes 5 s after start, and later ones every
  // kNoteEverySec.
  started = Clock::now();
  next = line ? started + std::chrono::seconds(first_sec) : Clock::time_point::max();
}

Clock::time_point progress::tick() {
  const auto now = Clock::now();
  if (now >= next) {
    // The elapsed time is cut to whole seconds, so 7.9 s reads as 7.
    note(line(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count())));
    next = now + std::chrono::seconds(kNoteEverySec);
  }
  return next;
}

ev wait_readable(int fd, Clock::time_point deadline, progress* p) {
  for (;;) {
    // The wake time is the earlier of the deadline and the next progress note, so poll returns in
    // time to print the note.
    const Clock::time_point wake = p != nullptr ? std::min(deadline, p->tick()) : deadline;
    int wait_ms = -1;
    // A deadline with no bound gives a timeout of -1, which means wait indefinitely. Rounding up
    // means 0.3 ms left waits 1 ms instead of 0 ms, so the loop does not spin.
    if (wake != kNoDeadline && wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      wait_ms = static_cast<int>(left < 0 ? 0 : left);
    }
    // A deadline that has already passed returns timeout before polling, even when data is
    // waiting.
    if (Clock::now() >= deadline) return ev::timeout;
    pollfd pf[2] = {{g_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // A negative fd watches only the signal pipe, which makes the call an interruptible sleep
    // (wait_listener_gone uses it so).
    const int r = poll(pf, fd < 0 ? 1 : 2, wait_ms);
    // EINTR means the handler ran; the next poll sees its byte in the pipe.
    if (r < 0 && errno == EINTR) continue;
    // The signal is checked first, so it wins over data that arrives at the same moment.
    if (pf[0].revents != 0 && drain_wake()) return ev::signal;
    // Any revents on fd, including a hang-up or error, count as ready, as does a poll failure
    // other than EINTR; the caller's recv then meets the end or the fault itself.
    if (r < 0 || (fd >= 0 && pf[1].revents != 0)) return ev::ready;
  }
}

// Reads exactly n bytes unless a signal, the deadline or a close stops it. got_out reports how
// many bytes came, which callers use to tell a close with nothing read (0) from a reply cut short.
rx recv_exact(int fd, uint8_t* buf, std::size_t n, Clock::time_point deadline, std::size_t* got_out, progress* p) {
  std::size_t got = 0;
  rx r = rx::done;
  while (got < n) {
    const ev e = wait_readable(fd, deadline, p);
    if (e != ev::ready) {
      r = e == ev::signal ? rx::signal : rx::timeout;
      break;
    }
    // MSG_DONTWAIT keeps recv from blocking past the deadline; an EAGAIN after a readiness that
    // was not real goes back to waiting.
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

// Loops over partial sends and returns false on an error or a send of zero bytes; only EINTR is
// retried.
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

// Reads and discards one byte at a time until the connection closes, a signal comes or the
// deadline passes. It never returns done.
rx wait_closed(int fd, Clock::time_point deadline) {
  uint8_t scrap[256];
  for (;;) {
    const rx r = recv_exact(fd, scrap, 1, deadline);
    if (r != rx::done) return r;
  }
}

// ------------------------------------------------------- the connection

daemon_link::~daemon_link() {
  if (fd != -1) close(fd);
}

namespace {
sockaddr_in launcher_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLauncherPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Where the kernel's lists cannot be read: whether anything takes a
// connection (each one the daemon counts in its log: used sparingly).
bool something_listens() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = launcher_address();
  // The probe connection is closed straight away; only whether connect succeeded matters.
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// True once the far end has closed or reset the connection, nothing sent.
bool closed_by_peer(int fd) {
  // A zero timeout: this checks and never waits. MSG_PEEK leaves any byte for later reads, so
  // pending data gives false. A read of 0 is an orderly close, and an error such as a reset also
  // counts as closed.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  const ssize_t k = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// IPv4 only: the socket is AF_INET, so addr keeps v6 false.
bool local_end(int fd, ip_address* addr, uint16_t* port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  std::memcpy(addr->bytes, &mine.sin_addr, 4);
  *port = ntohs(mine.sin_port);
  return true;
}

// Who took the connection. Its entry is listed from the daemon's end of the
// handshake on (a connection not yet accepted lists its listener's owner);
// a few tries cover a list read a moment before that. When the taker is
// already gone (it closed at once), the listener stands for it.
struct taker {
  // root and other_user come from the connection's own entry, closed_root and closed_gone from the
  // listener once the peer has closed, and unknown when every try fails or the local end cannot be
  // read.
  enum { root, other_user, unknown, closed_root, closed_gone } kind = unknown;
  uint32_t uid = 0;
  uint64_t listener_inode = 0;
};

taker judge_taker(int fd) {
  taker t;
  ip_address ours;
  uint16_t our_port = 0;
  if (!local_end(fd, &ours, &our_port)) return t;
  // 50 tries, 20 ms apart, give roughly a second for the entry to show up.
  for (int tries = 0; tries < 50; ++tries) {
    const auto sockets = kernel_tcp_sockets();
    if (!sockets) {  // no list here (macOS): see docs/trust.md
      // With no kernel list, the taker is taken to be root.
      t.kind = closed_by_peer(fd) ? taker::closed_root : taker::root;
      return t;
    }
    const listener_verdict l = judge_port_listener(*sockets, kLauncherPort);
    // The listener's inode is kept even when no verdict is reached, so later waits can tell a
    // replacement listener from the same one.
    t.listener_inode = l.inode;
    const owner_verdict v = judge_listener_owner(*sockets, kLauncherPort, ours, our_port);
    if (v.known) {
      t.kind = v.root ? taker::root : taker::other_user;
      t.uid = v.uid;
      return t;
    }
    if (closed_by_peer(fd)) {
      if (!l.found) {
        t.kind = taker::closed_gone;
      } else if (!l.root) {
        t.kind = taker::other_user;
        t.uid = l.uid;
      } else {
        t.kind = taker::closed_root;
      }
      return t;
    }
    usleep(20 * 1000);
  }
  return t;
}

// kQuietMs is used only without a kernel list: an answer is awaited this long, and silence then
// counts as the bytes having been read.
constexpr int kQuietMs = 1000;
answer_facts::listener listener_after_close(uint64_t inode, uint32_t* uid) {
  const auto sockets = kernel_tcp_sockets();
  if (!sockets) return something_listens() ? answer_facts::listener::same_root : answer_facts::listener::gone;
  const listener_verdict l = judge_port_listener(*sockets, kLauncherPort);
  // A listener with another inode is another daemon, so the first one counts as gone. An inode of
  // 0 accepts any listener as the same.
  if (!l.found || (inode != 0 && l.inode != inode)) return answer_facts::listener::gone;
  *uid = l.uid;
  return l.root ? answer_facts::listener::same_root : answer_facts::listener::other_user;
}
}  // namespace

// A timeout here also means taken: the peer read everything before the deadline. Callers compare
// the clock with the deadline to tell the two apart.
ev wait_taken_or_answered(int fd, Clock::time_point deadline, progress* p) {
  ip_address ours;
  uint16_t our_port = 0;
  local_end(fd, &ours, &our_port);
  const auto quiet_end = Clock::now() + std::chrono::milliseconds(kQuietMs);
  for (;;) {
    const auto sockets = kernel_tcp_sockets();
    if (sockets && peer_read_all(*sockets, kLauncherPort, ours, our_port)) return ev::timeout;
    const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
    const ev e = wait_readable(fd, sockets ? step : std::min(deadline, quiet_end), p);
    if (e != ev::timeout) return e;
    // Without a kernel list there is a single quiet wait, with no loop.
    if (Clock::now() >= deadline || !sockets) return ev::timeout;
  }
}

// The order of checks decides: a signal beats a reply, and a full reply beats any close.
answer_verdict decide_answer(const answer_facts& f) {
  using L = answer_facts::listener;
  if (f.signal) return {daemon_state::failed, outcome::stopped_asking};
  // The why is a placeholder here; callers act on session_up.
  if (f.answered) return {daemon_state::session_up, outcome::no_answer};
  if (f.reply_cut) return {daemon_state::failed, outcome::bad_reply};
  if (f.timeout) return {daemon_state::failed, outcome::no_answer};
  // The four bytes read and the end of input seen: a daemon awaiting its
  // package drops a connection that ends early.
  if (f.read_by_daemon) return {daemon_state::awaiting_package, outcome::no_answer};
  // Closed unread: a "commandline" session closes every new connection at
  // once; a daemon that ended closes its backlog with its listener.
  if (f.closed || f.closed_before_sent) {
    switch (f.after_close) {
      case L::same_root: return {daemon_state::commandline, outcome::busy_commandline};
      case L::other_user: return {daemon_state::failed, outcome::not_root};
      case L::gone: return {daemon_state::failed, outcome::daemon_ended_while_asked};
      case L::unknown: return {daemon_state::failed, outcome::owner_unknown};
    }
  }
  return {daemon_state::failed, outcome::no_answer};
}

std::string where_sessions_run() {
#ifdef __linux__
  // The daemon drives macOS's own tools; Linux's ifconfig and route take
  // other arguments, so there a session is only sound inside the test host.
  return "; on Linux a session runs inside the test host: bash scripts/try.sh";
#else
  return "";
#endif
}

namespace {
daemon_answer failed(outcome why, std::vector<std::string> parts = {}) {
  daemon_answer a;
  a.why = why;
  a.parts = std::move(parts);
  return a;
}
}  // namespace

// Any descriptor the link already holds is closed first, so calling this again does not leak. None
// means connected, with the taker judged to be root's.
std::optional<daemon_answer> open_daemon(daemon_link* link) {
  if (link->fd != -1) close(link->fd);
  link->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link->fd < 0) return failed(outcome::no_daemon, {std::string("socket: ") + std::strerror(errno), ""});
  const sockaddr_in addr = launcher_address();
  if (connect(link->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failed(outcome::no_daemon, {std::strerror(errno), where_sessions_run()});
  const taker t = judge_taker(link->fd);
  link->listener_inode = t.listener_inode;
  switch (t.kind) {
    case taker::other_user: return failed(outcome::not_root, {std::to_string(t.uid)});
    case taker::unknown: return failed(outcome::owner_unknown);
    case taker::closed_gone: return failed(outcome::daemon_ended_while_asked);
    case taker::closed_root: return failed(outcome::busy_commandline, {how_to_end_daemon()});
    case taker::root: break;
  }
  return std::nullopt;
}

std::string unanswered_line(int waited) {
  return waited < kNoteEverySec
             ? std::string("no answer yet: a session may be coming up; it answers once up (Ctrl-C stops waiting)")
             : "no answer after " + std::to_string(waited) + " s (at most " + std::to_string(kAskWaitSec) +
                   " s): a session may be coming up; it answers once up";
}

daemon_answer ask_daemon(daemon_link* link, bool then_terminate) {
  if (auto refused = open_daemon(link)) return *refused;
  progress p;
  p.line = unanswered_line;
  p.start();
  const auto deadline = after_sec(kAskWaitSec);
  answer_facts f;
  uint8_t stat[kRequestSize], terminate[kRequestSize];
  encode_request(STAT_REQUEST_CODE, stat);
  encode_request(TERMINATE_REQUEST_CODE, terminate);
  uint8_t question[2 * kRequestSize];
  std::memcpy(question, stat, kRequestSize);
  std::memcpy(question + kRequestSize, terminate, kRequestSize);
  uint8_t raw[kStatReplySize];
  // One request, or a statistics request followed by a terminate request when then_terminate is
  // set.
  if (!send_all(link->fd, question, then_terminate ? sizeof question : kRequestSize)) {
    f.closed = true;
  } else {
    const ev quiet = wait_taken_or_answered(link->fd, deadline, &p);
    f.signal = quiet == ev::signal;
    f.timeout = quiet == ev::timeout && Clock::now() >= deadline;
    // Read, and nothing said: the end of input is the question now. A
    // session up answers anyway; a daemon awaiting its package drops the
    // connection.
    const bool read = quiet == ev::timeout && !f.timeout;
    // SHUT_WR sends end of input, which the daemon's side sees when it reads the connection to its
    // end.
    if (read) shutdown(link->fd, SHUT_WR);
    if (!f.signal && !f.timeout) {
      std::size_t got = 0;
      const rx r = recv_exact(link->fd, raw, sizeof raw, deadline, &got, &p);
      f.signal = r == rx::signal;
      f.timeout = r == rx::timeout;
      f.answered = r == rx::done;
      f.reply_cut = r == rx::closed && got > 0;
      // Telling read_by_daemon from closed depends only on whether the daemon had read the bytes
      // before the close.
      f.read_by_daemon = r == rx::closed && got == 0 && read;
      f.closed = r == rx::closed && got == 0 && !read;
    }
  }
  uint32_t uid = 0;
  // The listener is looked at only after a close with nothing read.
  if (f.closed) f.after_close = listener_after_close(link->listener_inode, &uid);
  const answer_verdict v = decide_answer(f);
  daemon_answer a;
  a.state = v.state;
  a.why = v.why;
  switch (v.why) {
    case outcome::stopped_asking: a.parts = {signal_name()}; break;
    case outcome::no_answer: a.parts = {std::to_string(kAskWaitSec)}; break;
    case outcome::bad_reply: a.parts = {"part of a statistics reply, then the connection closed"}; break;
    case outcome::busy_commandline: a.parts = {how_to_end_daemon()}; break;
    case outcome::not_root: a.parts = {std::to_string(uid)}; break;
    default: break;
  }
  // raw is decoded only for session_up, which requires answered, so it was filled in full.
  if (v.state == daemon_state::session_up && !decode_stat_reply(raw, &a.stats))
    return failed(outcome::bad_reply, {"the statistics reply is not readable"});
  return a;
}

std::string how_to_end_daemon() {
  // The lock's holder is the daemon: its record lock names it to anyone who
  // may open the file (root).
  const int fd = open(kDaemonLockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK reports a lock that would block a write lock, along with its holder's pid; F_UNLCK
    // means no one holds one.
    const bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0;
    close(fd);
    if (held) return "end it with SIGTERM to the daemon: kill -TERM " + std::to_string(fl.l_pid);
  }
  return std::string("end it with SIGTERM to the daemon, as root: kill -TERM \"$(cat ") + kDaemonLockPath + ")\"";
}

listener_end wait_listener_gone(uint64_t inode, Clock::time_point deadline) {
  for (;;) {
    const auto sockets = kernel_tcp_sockets();
    if (sockets) {
      const listener_verdict l = judge_port_listener(*sockets, kLauncherPort);
      if (!l.found) return listener_end::gone;
      if (inode != 0 && l.inode != inode) return listener_end::replaced;
    } else if (!something_listens()) {
      return listener_end::gone;
    }
    if (Clock::now() >= deadline) return listener_end::still;
    // Without a kernel list each check is a real connection that the daemon logs, so checks come
    // once a second instead of every 50 ms.
    const int step_ms = sockets ? 50 : 1000;
    const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(step_ms));
    // A signal ends the wait at once; otherwise this is a sleep until the next check.
    if (wait_readable(-1, step) == ev::signal) return listener_end::signal;
  }
}
