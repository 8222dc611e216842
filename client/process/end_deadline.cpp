// The end's deadline: one clock for every waited tool run once an end is
// asked, and the host changes the end did not see through.
#include "client/process/end_deadline.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/process/log.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";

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

void end_change_unfinished(const char* cmd, bool started) {
  std::lock_guard<std::mutex> lk(g_end_lock);
  if (!g_end.asked) return;
  g_end.left.push_back({cmd, started ? left_kind::may_be_left : left_kind::not_run});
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
