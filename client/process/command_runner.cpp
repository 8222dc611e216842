// Runners for system tools (waited for, output discarded) and for the
// gateway's own commands (started under bash, never waited for).
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/records/session_record.h"
#include "client/process/globals.h"
#include "platform/child_run.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
constexpr size_t kLineSize = 1024;
constexpr const char kSilence[] = " 2> /dev/null 1>&2";

std::mutex g_hook_lock;
command_hook g_hook;
command_status_hook g_status_hook;

bool hand_to_hook(const char* cmd, bool waited) {
  command_hook h;
  {
    std::lock_guard<std::mutex> lk(g_hook_lock);
    h = g_hook;
  }
  if (!h) return false;
  h(cmd, waited);
  return true;
}

void sleep_seconds(int secs) {
  timespec left{secs, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The gateway's commands are the gateway's own (an application to open, a
// script to run): they get far more time than a tool before their group is
// stopped.
constexpr int kGatewayCommandBoundMs = 60000;

// Runs one gateway command under bash with descriptors 0-2 closed. With
// `wait` 0 the caller waits for it; otherwise it is started detached and
// never stays behind as a zombie of the daemon.
int run_gateway_command(const char* cmd, int wait) {
  if (hand_to_hook(cmd, wait == 0)) return 0;
  const char* argv[] = {"/bin/bash", "-c", cmd, nullptr};
  child_spec spec;
  spec.argv = argv;
  spec.bound_ms = kGatewayCommandBoundMs;
  spec.std_closed = true;
  if (wait != 0) {
    if (!vpnc_child_start_detached(spec)) {
      VPN_LOG("fork failed: command '%s' not started", cmd);
      return -1;
    }
    return 0;
  }
  const tool_run_result run = run_tool(spec, cmd);
  if (run.skipped) return -1;
  if (!run.r.started) {
    VPN_LOG("fork failed: %s", std::strerror(errno));
    return -1;
  }
  if (run.r.timed_out) VPN_LOG("command did not end within %d s, stopped: '%s'", whole_seconds(run.bound_ms), cmd);
  return 0;
}

// Copies a command of at most kLineSize - 1 bytes; false when it is longer.
bool bounded_copy(const char* cmd, char (&out)[kLineSize]) {
  const size_t n = strnlen(cmd, kLineSize);
  if (n == kLineSize) return false;
  std::memcpy(out, cmd, n);
  out[n] = '\0';
  return true;
}

// A trailing "&" would only background the command inside its own shell.
void drop_trailing_ampersand(char* cmd) {
  const size_t n = std::strlen(cmd);
  if (n > 0 && cmd[n - 1] == '&') cmd[n - 1] = '\0';
}

// A host change the end did not see through: not started for want of time,
// stopped at its bound (it may have taken effect), or found not done by a
// check of its owner.
enum class left_kind { not_run, may_be_left, not_done };
struct left_change {
  std::string cmd;
  left_kind kind;
};

// The end under way, if any: one for the process, shared by every thread.
struct end_state {
  bool asked = false;
  long long started_ms = 0;
  std::vector<std::string> hung;     // run keys past their bound since the end began
  std::vector<std::string> skipped;  // run keys whose skip was logged
  // Every host change skipped or cut since then (the line names the first).
  std::vector<left_change> left;
};
std::mutex g_end_lock;
end_state g_end;                      // under g_end_lock
std::atomic<bool> g_end_asked{false};  // g_end.asked, read without the lock
std::atomic<long long (*)()> g_clock_hook{nullptr};
// The left-over line's list stays well inside one log line.
constexpr std::size_t kLeftLineBudget = 640;

long long clock_ms() {
  if (long long (*hook)() = g_clock_hook.load()) return hook();
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The key of a command line's marks: its program and first word (route's
// verb), so that a hung "route delete" leaves "route add" its own bound.
std::string run_key_of(const char* cmd) {
  const char* p = cmd;
  auto word = [&p] {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && !std::strchr(" \t;&|<>()", *p)) ++p;
    return std::string(start, p);
  };
  std::string key = word();
  if (*p == ' ' || *p == '\t') {
    const std::string verb = word();
    if (!verb.empty()) key += " " + verb;
  }
  return key;
}

bool listed(const std::vector<std::string>& list, const std::string& tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

// Since the end began, and what is left of its time for a run; under
// g_end_lock.
long long end_ran_ms() { return clock_ms() - g_end.started_ms; }
long long end_left_ms(long long ran) { return kEndBoundMs - kEndReserveMs - ran; }

// A host change the end did not let finish.
void note_left_over(const char* cmd, bool started) {
  std::lock_guard<std::mutex> lk(g_end_lock);
  if (!g_end.asked) return;
  g_end.left.push_back({cmd, started ? left_kind::may_be_left : left_kind::not_run});
}

}  // namespace

void end_deadline_start() {
  std::lock_guard<std::mutex> lk(g_end_lock);
  if (g_end.asked) return;
  g_end.asked = true;
  g_end.started_ms = clock_ms();
  g_end_asked = true;
}

bool end_asked() { return g_end_asked.load(); }

void set_end_clock_hook(long long (*now_ms)()) { g_clock_hook.store(now_ms); }

void end_deadline_reset_for_test() {
  std::lock_guard<std::mutex> lk(g_end_lock);
  g_end = end_state{};
  g_end_asked = false;
}

int end_wait_bound(int own_ms) {
  if (!end_asked()) return own_ms;
  std::lock_guard<std::mutex> lk(g_end_lock);
  const long long left = end_left_ms(end_ran_ms());
  return static_cast<int>(std::max(0LL, std::min<long long>(own_ms, left)));
}

int end_last_word_bound(int own_ms) {
  if (!end_asked()) return own_ms;
  std::lock_guard<std::mutex> lk(g_end_lock);
  const long long left = end_left_ms(end_ran_ms()) + kEndReserveMs;
  return static_cast<int>(std::max(0LL, std::min<long long>(own_ms, left)));
}

int tool_run_bound(const char* cmd, int own_ms) {
  if (!end_asked()) return own_ms;
  const std::string tool = run_key_of(cmd);
  std::unique_lock<std::mutex> lk(g_end_lock);
  const long long ran = end_ran_ms();
  const bool hung = listed(g_end.hung, tool);
  const long long left = end_left_ms(ran);
  if ((hung && ran >= kEndLateMs) || left <= 0) {
    if (!listed(g_end.skipped, tool)) {
      g_end.skipped.push_back(tool);
      lk.unlock();
      VPN_LOG("'%s' skipped: the daemon's end is past its time", tool.c_str());
    }
    return 0;
  }
  const long long bound = hung ? std::min(own_ms, kHungToolBoundMs) : own_ms;
  return static_cast<int>(std::min(bound, left));
}

void tool_run_ended(const char* cmd, int bound_ms, bool past_bound) {
  // A run that began before the end and ended past its bound after it counts:
  // the end's later runs of that tool are the ones to keep short.
  if (!past_bound || !end_asked()) return;
  std::string tool = run_key_of(cmd);
  {
    std::lock_guard<std::mutex> lk(g_end_lock);
    if (listed(g_end.hung, tool)) return;
    g_end.hung.push_back(tool);
  }
  VPN_LOG("'%s' did not end within %d s; its further runs before the end get short bounds", tool.c_str(),
          whole_seconds(bound_ms));
}

tool_run_result run_tool(child_spec spec, const char* cmd) {
  tool_run_result out;
  spec.bound_ms = tool_run_bound(cmd, spec.bound_ms);
  out.bound_ms = spec.bound_ms;
  if (spec.bound_ms == 0) {
    out.skipped = true;
    return out;
  }
  out.r = vpnc_child_run(spec);
  if (out.r.started) tool_run_ended(cmd, spec.bound_ms, out.r.timed_out);
  return out;
}

void end_change_checked(const char* cmd, bool done) {
  std::lock_guard<std::mutex> lk(g_end_lock);
  if (!g_end.asked) return;
  if (done) {
    std::erase_if(g_end.left, [&](const left_change& c) { return c.cmd == cmd; });
    return;
  }
  bool noted = false;
  for (left_change& c : g_end.left) {
    if (c.cmd != cmd) continue;
    noted = true;
    if (c.kind == left_kind::may_be_left) c.kind = left_kind::not_done;
  }
  if (!noted) g_end.left.push_back({cmd, left_kind::not_done});
}

void log_left_over_changes() {
  std::vector<left_change> left;
  {
    std::lock_guard<std::mutex> lk(g_end_lock);
    left = g_end.left;
  }
  const std::size_t count = left.size();
  if (count == 0) return;
  std::string list;
  std::size_t named = 0;
  for (const left_change& c : left) {
    const char* how = c.kind == left_kind::not_run ? "(not run)"
                      : c.kind == left_kind::may_be_left ? "(may be left)"
                                                          : "(not done)";
    std::string item = "'" + c.cmd + "' " + how;
    if (!list.empty() && list.size() + item.size() + 2 > kLeftLineBudget) break;
    if (!list.empty()) list += ", ";
    list += item.substr(0, kLeftLineBudget);
    ++named;
  }
  if (named < count) list += ", and " + std::to_string(count - named) + " more";
  VPN_LOG("teardown cut short: %zu change%s left on the host: %s", count, count == 1 ? "" : "s", list.c_str());
}

void set_command_hook(command_hook hook) {
  std::lock_guard<std::mutex> lk(g_hook_lock);
  g_hook = std::move(hook);
}

namespace {

// The shell's exit status: 0 when the command did what it was asked, else
// non-zero (-1 when it never ran).
int exit_status(int wait_status) {
  if (wait_status < 0) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

int run_waited(const char* cmd, int secs, run_outcome* how) {
  if (how) *how = run_outcome::ran;
  if (!cmd || !*cmd) return 0;
  char line[kLineSize];
  const int n = std::snprintf(line, sizeof line, "%s%s", cmd, kSilence);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
    // A cut line could be a different command: run nothing.
    VPN_LOG("command of %zu bytes is too long, not run: %.64s...", std::strlen(cmd), cmd);
    return -1;
  }
  if (hand_to_hook(cmd, true)) {
    command_status_hook status;
    {
      std::lock_guard<std::mutex> lk(g_hook_lock);
      status = g_status_hook;
    }
    return status ? status(cmd) : 0;
  }
  const char* argv[] = {"/bin/sh", "-c", line, nullptr};
  child_spec spec;
  spec.argv = argv;
  spec.bound_ms = kToolBoundMs;
  spec.as_root = true;
  const tool_run_result run = run_tool(spec, cmd);
  const child_result& r = run.r;
  if (run.skipped || r.timed_out) {
    if (how) *how = run.skipped ? run_outcome::skipped : run_outcome::cut;
    note_left_over(cmd, !run.skipped);
  }
  if (run.skipped) return -1;
  if (!r.started) {
    VPN_LOG("fork failed: %s, command '%s' not run", std::strerror(errno), cmd);
    return -1;
  }
  if (r.timed_out) VPN_LOG("command did not end within %d s, stopped: '%s'", whole_seconds(run.bound_ms), cmd);
  const int status = r.timed_out ? -1 : exit_status(r.status);
  if (secs) sleep_seconds(secs);
  return status;
}

}  // namespace

void set_command_status_hook(command_status_hook hook) {
  std::lock_guard<std::mutex> lk(g_hook_lock);
  g_status_hook = std::move(hook);
}

bool read_tool_output(const char* cmd, std::size_t limit, std::string* out, int* status, bool* cut) {
  out->clear();
  if (status) *status = -1;
  if (cut) *cut = false;
  const char* argv[] = {"/bin/sh", "-c", cmd, nullptr};
  child_spec spec;
  spec.argv = argv;
  spec.bound_ms = kToolBoundMs;
  spec.output = out;
  spec.output_limit = limit;
  const tool_run_result run = run_tool(spec, cmd);
  if (run.skipped) return false;
  const child_result& r = run.r;
  if (status) *status = r.status;
  if (cut) *cut = r.output_cut;
  if (!r.started) return false;
  if (r.timed_out)
    VPN_LOG("'%s' did not end within %d s, stopped; its output is not used", cmd, whole_seconds(run.bound_ms));
  return !r.timed_out;
}

int forknexec(const char* cmd, int secs) {
  run_waited(cmd, secs, nullptr);
  return 0;
}

int forknexec_status(const char* cmd, run_outcome* how) { return run_waited(cmd, 0, how); }

int forknexec_Command(const char* cmd, int wait) {
  if (!cmd) return 0;
  char copy[kLineSize];
  if (!bounded_copy(cmd, copy)) {
    VPN_LOG("gateway command too long, not run: %.64s...", cmd);
    return -1;
  }
  drop_trailing_ampersand(copy);
  return run_gateway_command(copy, wait);
}

int executeCommand(_VPN_COMMAND_LIST_* list) {
  if (!list || list->count == 0) return 0;
  uint32_t count = list->count;
  if (count > kCommandCapacity) {
    VPN_LOG("command list count %u exceeds %zu, extra ones not run", count, kCommandCapacity);
    count = kCommandCapacity;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char* slot = list->commands[i];
    const size_t n = strnlen(slot, sizeof list->commands[i]);
    if (n == sizeof list->commands[i]) {
      VPN_LOG("command %u is not terminated, not run", i);
      continue;
    }
    // The stored command loses its "&", as it is the text that runs.
    drop_trailing_ampersand(slot);
    run_gateway_command(slot, -1);
  }
  return 1;
}

void checktunrwandchange(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return;
  constexpr mode_t kAllRw = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  if ((st.st_mode & kAllRw) == kAllRw) return;
  for (const char* p = path; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')) {
      VPN_LOG("device path '%s' not usable on a command line", path);
      return;
    }
  }
  char cmd[kLineSize];
  const int n = std::snprintf(cmd, sizeof cmd, "/bin/chmod a+rw %s", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return;
  forknexec(cmd, 0);
}

namespace {
int set_echo(int fd, bool on) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return tcsetattr(fd, TCSAFLUSH, &t);
}
}  // namespace

int echoff(int fd) { return set_echo(fd, false); }
int echon(int fd) { return set_echo(fd, true); }
