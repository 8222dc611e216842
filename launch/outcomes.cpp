// The table of every end of vpnc_launch, and the one place that prints them.
#include "launch/outcomes.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/daemon_files.h"

namespace {
// Anchors into docs/host.md; for a failure, tell() appends the row's anchor as " (see ...)".
constexpr char kNotUp[] = "docs/host.md#the-session-did-not-come-up";
constexpr char kUnasked[] = "docs/host.md#the-session-ended-without-being-asked";
constexpr char kNoAnswer[] = "docs/host.md#the-daemon-does-not-answer";
constexpr char kNotDaemon[] = "docs/host.md#the-launcher-port-is-not-the-daemons";
constexpr char kNothing[] = "docs/host.md#nothing-listens-on-the-launcher-port";
constexpr char kCommandline[] = "docs/host.md#ending-a-commandline-session";

using o = outcome;
// clang-format off
constexpr outcome_row kRows[] = {
  {o::connect_ok, kExitOk, "connect", "", "session up (CONNECT OK)", ""},
  {o::ended_as_asked, kExitOk, "connect", "", "session ended; the daemon has ended", ""},
  {o::ended_without_echo, kExitOk, "any", "",
   "the daemon ended without echoing this vpnc_launch's terminate request (a failed bring-up or another end came "
   "first): the end it asked for", ""},
  {o::stopped, kExitOk, "stop", "", "the daemon has ended", ""},
  {o::status_up, kExitOk, "status", "up", "client address, bytes in, bytes out", ""},
  {o::connect_fail, kExitSessionFailed, "connect", "", "the session did not come up (CONNECT FAIL): {causes}", kNotUp},
  {o::ended_before_up, kExitSessionFailed, "connect", "", "the daemon ended before the session came up: {causes}", kNotUp},
  {o::package_refused, kExitSessionFailed, "connect", "",
   "the daemon closed the connection before the session came up and still listens: it refused the package and waits "
   "for another one; its log says why", kNotUp},
  {o::usage, kExitUsage, "any", "", "{what}: see vpnc_launch --help", ""},
  {o::no_daemon, kExitNoDaemon, "any", "no_daemon",
   "nothing listens on 127.0.0.1:6666 ({error}): start the daemon first, as root (vpnc_daemon){where}", kNothing},
  {o::daemon_ended_while_asked, kExitNoDaemon, "any", "no_daemon",
   "the daemon ended before it answered: nothing listens on 127.0.0.1:6666 now; nothing else was sent", kNothing},
  {o::over_bound, kExitOverBound, "connect", "", "{what} (nothing sent)", ""},
  {o::no_name, kExitNoName, "connect", "", "--gateway {host}: {why}; give its address with --address", ""},
  {o::not_root, kExitNotRoot, "any", "not_trusted",
   "the socket that took the connection to 127.0.0.1:6666 belongs to uid {uid}, not root: it is not the daemon; "
   "nothing sent", kNotDaemon},
  {o::owner_unknown, kExitNotRoot, "any", "not_trusted",
   "cannot tell who owns the socket that took the connection to 127.0.0.1:6666 (no entry for it or its listener in "
   "/proc/net/tcp): nothing sent", kNotDaemon},
  {o::no_verdict, kExitNoAnswer, "connect", "",
   "no verdict within {seconds} s: the daemon may be stopped; {end_it}", kNoAnswer},
  {o::not_up_in_time, kExitNoAnswer, "connect", "",
   "the session did not come up within {seconds} s: the daemon may be stopped; end it with SIGTERM", kNoAnswer},
  {o::no_echo, kExitNoAnswer, "any", "",
   "no echo within {seconds} s: the daemon may be stopped; end it with SIGTERM", kNoAnswer},
  {o::no_statistics, kExitNoAnswer, "connect", "",
   "no statistics within {seconds} s: the daemon may be stopped; end it with SIGTERM", kNoAnswer},
  {o::no_answer, kExitNoAnswer, "any", "no_answer",
   "the daemon did not answer within {seconds} s: a bring-up longer than that, or a stopped daemon", kNoAnswer},
  {o::bad_reply, kExitNoAnswer, "any", "no_answer", "the daemon's reply is not one the channel defines: {what}",
   kNoAnswer},
  {o::still_listens, kExitNoAnswer, "stop", "",
   "the session is torn down (echo received), but 127.0.0.1:6666 is still held {seconds} s later", kNoAnswer},
  {o::busy_session, kExitBusy, "connect", "",
   "the daemon already runs a session (client address {address}): stop it first (vpnc_launch stop); nothing was "
   "sent", ""},
  {o::busy_session_unread, kExitBusy, "connect", "",
   "a session came up while this vpnc_launch read its secrets (client address {address}): the daemon answered the "
   "package's first bytes and left the rest unread; stop it first (vpnc_launch stop)", ""},
  {o::busy_commandline, kExitBusy, "any", "commandline_session",
   "the daemon runs a \"commandline\" session: the port is held, but each new connection is closed at once and "
   "nothing is read; {end_it}; nothing was sent", kCommandline},
  {o::no_session, kExitNoSession, "status", "no_session",
   "no session is up: the daemon awaits its package (vpnc_launch connect)", ""},
  {o::no_session_to_stop, kExitNoSession, "stop", "",
   "no session is up: the daemon awaits its package; end the daemon itself with SIGTERM", ""},
  {o::ended_unasked, kExitEndedUnasked, "connect", "",
   "the session ended without this vpnc_launch asking: a stop from another terminal, a signal, the browser watch, "
   "or the daemon ended abnormally; its log says which", kUnasked},
  {o::stopped_reading, kExitSignal, "connect", "", "stopped reading {what} ({signal}): nothing was sent", ""},
  {o::stopped_resolving, kExitSignal, "connect", "", "stopped resolving {host} ({signal}): nothing was sent", ""},
  {o::stopped_asking, kExitSignal, "any", "interrupted", "stopped asking the daemon ({signal}): nothing else was sent",
   ""},
  {o::stopped_stop, kExitSignal, "stop", "",
   "stopped waiting ({signal}): the terminate request went with the question; a daemon bringing a session up reads "
   "it once up and ends that session; check with vpnc_launch status", ""},
  {o::stopped_verdict, kExitSignal, "connect", "",
   "stopped waiting for the verdict ({signal}): the daemon goes on with the \"commandline\" session, which reads no "
   "requests; {end_it}", kCommandline},
  {o::stopped_bring_up, kExitSignal, "connect", "",
   "stopped waiting ({signal}): the terminate request is sent; the daemon reads it once the session is up and then "
   "ends it (a bring-up that fails ends the daemon by itself); check with vpnc_launch status", ""},
  {o::stopped_echo, kExitSignal, "any", "",
   "stopped waiting for the echo ({signal}): the terminate request is sent and the daemon ends the session by it; "
   "check with vpnc_launch status", ""},
  {o::stopped_end, kExitSignal, "any", "",
   "the session is torn down (echo received); stopped waiting for the daemon's end ({signal}): it ends on its own",
   ""},
  {o::output_failed, kExitOutput, "any", "", "standard output could not be written: {error}", ""},
};
// clang-format on

int g_output_errno = 0;

// Indexed by exit status and read only through status_meaning(). The static_assert below requires
// exactly one entry per status up to kExitOutput, so adding a status without its meaning fails to
// compile.
constexpr const char* kStatusMeaning[] = {
    "done: the session up, ended as asked, or its figures shown",
    "the session did not come up (CONNECT FAIL, or the daemon refused the package or ended first)",
    "usage: an unknown, repeated or malformed option, an unknown mode",
    "nothing listens on 127.0.0.1:6666, or the daemon ended before it answered",
    "a field over its bound, or a secret missing or refused (nothing sent)",
    "the gateway's name does not resolve",
    "the socket that took the connection is not root's, or its owner cannot be read (nothing sent)",
    "no answer within the wait's bound",
    "the daemon already runs a session, \"commandline\" ones included (nothing sent)",
    "status, stop: no session is up, the daemon awaits its package",
    "the session ended without this vpnc_launch asking",
    "a signal ended a wait before its answer (the text says what the daemon is left doing)",
    "standard output could not be written",
};
static_assert(sizeof kStatusMeaning / sizeof *kStatusMeaning == kExitOutput + 1);
}  // namespace

std::span<const outcome_row> outcome_table() { return kRows; }

const char* status_meaning(int status) {
  // A status outside 0..kExitOutput gives an empty string instead of reading past the array.
  return status >= 0 && status <= kExitOutput ? kStatusMeaning[status] : "";
}

// Linear search over the table. An id with no row would get the first row, connect_ok, and with it
// that row's text and status.
const outcome_row& outcome_of(outcome id) {
  for (const outcome_row& r : kRows)
    if (r.id == id) return r;
  return kRows[0];  // every id has its row (a unit test holds the table to it)
}

namespace {
template <typename Parts>
std::string fill(outcome id, const Parts& parts) {
  const std::string_view t = outcome_of(id).text;
  std::string out;
  auto next = parts.begin();
  for (std::size_t i = 0; i < t.size();) {
    // A closing brace is looked for only at a '{'; for any other character npos sends it straight
    // to the output.
    const std::size_t close = t[i] == '{' ? t.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += t[i++];
      continue;
    }
    if (next != parts.end()) out += *next++;
    i = close + 1;
  }
  return out;
}

template <typename Parts>
int tell(outcome id, const Parts& parts) {
  const outcome_row& row = outcome_of(id);
  std::string text = fill(id, parts);
  if (row.status == kExitOk) {
    say("%s", text.c_str());
    return row.status;
  }
  // Rows whose see is "" get no reference appended.
  if (*row.see != '\0') text += std::string(" (see ") + row.see + ")";
  std::fprintf(stderr, "vpnc_launch: %s\n", text.c_str());
  return row.status;
}
}  // namespace

// Two overloads of each: literal parts written at the call site, or a vector gathered at run time,
// as daemon_answer::tell passes its parts.
std::string outcome_text(outcome id, std::initializer_list<std::string_view> parts) { return fill(id, parts); }
std::string outcome_text(outcome id, const std::vector<std::string>& parts) { return fill(id, parts); }
int finish(outcome id, std::initializer_list<std::string_view> parts) { return tell(id, parts); }
int finish(outcome id, const std::vector<std::string>& parts) { return tell(id, parts); }

// Fixed text listing five causes of a failed bring-up, each with the daemon's log line for it;
// only the trust file's path, kTrustedGatewaysFile, is joined in at run time.
std::string failure_causes() {
  return std::string(
             "the usual causes, in order: (1) the gateway cannot be reached (down, or a wrong address or port; log: "
             "\"socket to LUM,connect error\" or \"no answer to the connect\"); (2) it takes the connection and never "
             "answers (log: \"ssl connect failed\" after the handshake's bound); (3) its certificate is issued to "
             "another name (log: \"gateway certificate refused for NAME (hostname mismatch)\"): give --gateway the "
             "name the gateway's certificate is issued to; (4) the trust file does not list it (log: \"gateway "
             "certificate refused for NAME (...)\" with another reason): list the host name, or the sha256 digest "
             "from that line when its subject is this gateway's own name, in ") +
         kTrustedGatewaysFile +
         "; (5) the gateway refused the session cookie (log: \"HTTP RESPOND=HTTP_HEAD_INVALID\"): sign in again for "
         "a fresh one. The daemon's log names which: journalctl -t vpnc_daemon, or /var/log/syslog; inside "
         "scripts/try.sh, /tmp/vpnc_daemon.log";
}

// Prints one line on standard output and flushes it at once. Only the first failure's errno is
// kept, or EIO when errno is 0, for main's final check; clearerr lets later lines still be tried.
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

// Notes go to standard error and are not checked, so a failed note never changes the exit status.
void note(const std::string& text) { std::fprintf(stderr, "vpnc_launch: %s\n", text.c_str()); }

// Zero as long as every say() has succeeded.
int output_errno() { return g_output_errno; }
