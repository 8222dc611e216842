// vpnc_launch's link to the daemon on 127.0.0.1:6666: signals that end a
// wait, reads and writes with a deadline, the connection with its owner
// check, the question of what the daemon is doing, and the wait for its end.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/launch_wire.h"
#include "launch/outcomes.h"

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
inline Clock::time_point after_sec(int sec) { return Clock::now() + std::chrono::seconds(sec); }

// The daemon's end (teardown, logout, echo) takes at most 30 s from the
// request; a bring-up at most its TLS (30 s), configuration (60 s) and tool
// bounds together.
inline constexpr int kEchoWaitSec = 45;
inline constexpr int kBringUpWaitSec = 180;
// A statistics reply is sent within the daemon's 5-s send bound.
inline constexpr int kReplyWaitSec = 10;
// A daemon whose connection closed is gone (its listener too) within this.
inline constexpr int kGoneWaitSec = 10;
// `status` and `stop`: one bound for the whole question; a daemon bringing a
// session up answers once it is up.
inline constexpr int kAskWaitSec = kBringUpWaitSec;
// Silence after which a wait says what it waits for, and how often it says
// so again.
inline constexpr int kFirstNoteSec = 2;
inline constexpr int kNoteEverySec = 10;

// ------------------------------------------------------------ signals

// SIGINT, SIGTERM and SIGHUP end every wait (through a pipe polled beside
// the connection). Installed once at start.
void catch_end_signals();
// The signal that ended the last wait ("SIGINT", ...).
const char* signal_name();
// True once any of them came.
bool signalled();
// Descriptors 0 to 2 closed at start are opened on /dev/null.
void fill_standard_descriptors();

// -------------------------------------------------------------- waits

// A line on standard error while a wait goes on: first after `first_sec`,
// then every kNoteEverySec; `line` gets the seconds waited so far.
struct progress {
  int first_sec = kFirstNoteSec;
  std::function<std::string(int waited_sec)> line;
  Clock::time_point started = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  void start();
  // Says its line when it is due; the next time it is due.
  Clock::time_point tick();
};

enum class ev { ready, timeout, signal };
// `fd` readable (or -1: none), the deadline, or a signal (the signal first).
ev wait_readable(int fd, Clock::time_point deadline, progress* p = nullptr);

enum class rx { done, closed, timeout, signal };
rx recv_exact(int fd, uint8_t* buf, std::size_t n, Clock::time_point deadline, std::size_t* got = nullptr,
              progress* p = nullptr);
bool send_all(int fd, const uint8_t* buf, std::size_t n);
bool send_request(int fd, uint32_t code);
// Reads and drops until the daemon closes the connection.
rx wait_closed(int fd, Clock::time_point deadline);

// ------------------------------------------------------- the connection

// A connection to the launcher port whose taker is root's (on Linux, by the
// kernel's socket lists). `listener_inode` names the daemon's listener, 0
// where unknown.
struct daemon_link {
  int fd = -1;
  uint64_t listener_inode = 0;
  daemon_link() = default;
  ~daemon_link();
  daemon_link(const daemon_link&) = delete;
  daemon_link& operator=(const daemon_link&) = delete;
};

// What the daemon is doing, by its answer to the statistics request code
// sent first on a connection of its own. Outside "commandline" mode a
// session up answers it; a daemon awaiting its package takes the same four
// bytes as a package's magic; a "commandline" session closes every new
// connection at once, reading nothing.
enum class daemon_state { session_up, awaiting_package, commandline, failed };

// The facts one question gathered; decide_answer() reads them.
struct answer_facts {
  bool closed_before_sent = false;  // the connection closed before the question went
  bool answered = false;            // the whole statistics reply came
  bool reply_cut = false;           // part of one, or bytes that are none
  bool read_by_daemon = false;      // it took the four bytes and said nothing
  bool closed = false;              // closed with nothing sent back
  bool timeout = false;
  bool signal = false;
  // The listener, looked at once the connection closed unanswered: root's
  // and the same one, another user's, or gone.
  enum class listener { same_root, other_user, gone, unknown } after_close = listener::unknown;
};
struct answer_verdict {
  daemon_state state = daemon_state::failed;
  outcome why = outcome::no_answer;  // for `failed`
};
answer_verdict decide_answer(const answer_facts& f);

struct daemon_answer {
  daemon_state state = daemon_state::failed;
  outcome why = outcome::no_answer;  // `failed`: the end, not yet told
  std::vector<std::string> parts;    // its parts
  stat_reply stats{};
  int tell() const { return finish(why, parts); }
};

// Connects to the launcher port and judges who took the connection: none
// when it is root's and open, else the end (a "commandline" session that
// closed it at once included).
std::optional<daemon_answer> open_daemon(daemon_link* link);

// After bytes were sent: `ready` when an answer or a close came, `timeout`
// when the daemon read every byte and said nothing, or at the deadline.
// Where the kernel lists its sockets that read is seen there; elsewhere a
// second of silence stands for it.
ev wait_taken_or_answered(int fd, Clock::time_point deadline, progress* p);

// Connects and asks, on one connection, with one bound for all of it.
// `then_terminate`: the terminate request goes right behind the question, so
// a session up is ended on the same connection (its echo follows the
// statistics reply there); a daemon awaiting its package takes both as the
// start of a package and drops them at the end of input.
daemon_answer ask_daemon(daemon_link* link, bool then_terminate = false);

// The progress line of a question the daemon has not answered yet.
std::string unanswered_line(int waited_sec);

// How to end a "commandline" session: its daemon's pid where this process
// may read it (the lock file is root's), else the command to run as root.
std::string how_to_end_daemon();

// ----------------------------------------------------- the daemon's end

enum class listener_end { gone, replaced, still, signal };
// Waits until the listener `inode` has gone (or another stands in its place),
// up to the deadline. Where the kernel's lists cannot be read, whether
// anything still listens.
listener_end wait_listener_gone(uint64_t inode, Clock::time_point deadline);

// Where nothing listened: the hint at where sessions run.
std::string where_sessions_run();
