// vpnc_launch: every way a command ends, one row each (exit status, the
// state `status --json` prints, the text, the docs section it points to).
// The manual page and docs/outcomes.md print this table whole; a unit test
// holds them to it.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum : int {
  kExitOk = 0,
  kExitSessionFailed = 1,
  kExitUsage = 2,
  kExitNoDaemon = 3,
  kExitOverBound = 4,
  kExitNoName = 5,
  kExitNotRoot = 6,
  kExitNoAnswer = 7,
  kExitBusy = 8,
  kExitNoSession = 9,
  kExitEndedUnasked = 10,
  kExitSignal = 11,
  kExitOutput = 12,
};

enum class outcome {
  connect_ok,
  ended_as_asked,
  ended_without_echo,
  stopped,
  status_up,
  connect_fail,
  ended_before_up,
  package_refused,
  usage,
  no_daemon,
  daemon_ended_while_asked,
  over_bound,
  no_name,
  not_root,
  owner_unknown,
  no_verdict,
  not_up_in_time,
  no_echo,
  no_statistics,
  no_answer,
  bad_reply,
  still_listens,
  busy_session,
  busy_session_unread,
  busy_commandline,
  no_session,
  no_session_to_stop,
  ended_unasked,
  stopped_reading,
  stopped_resolving,
  stopped_asking,
  stopped_stop,
  stopped_verdict,
  stopped_bring_up,
  stopped_echo,
  stopped_end,
  output_failed,
};

struct outcome_row {
  outcome id;
  int status;
  const char* command;     // "connect", "status", "stop", or "any"
  const char* json_state;  // `status --json`: {"state": ...}; "" where status never ends so
  const char* text;        // {name}: a part filled in when it is told
  const char* see;         // the docs section, "" for none
};

std::span<const outcome_row> outcome_table();
// What an exit status says, in a few words (--help and the manual page).
const char* status_meaning(int status);
const outcome_row& outcome_of(outcome id);
// The row's text with its {name} parts filled in order from `parts`.
std::string outcome_text(outcome id, std::initializer_list<std::string_view> parts = {});
std::string outcome_text(outcome id, const std::vector<std::string>& parts);

// The usual causes of a session that does not come up, in order, with the
// daemon's log line for each and where that log is.
std::string failure_causes();

// Output. A status-0 row goes to standard output, every other to standard
// error as "vpnc_launch: TEXT (see SECTION)"; both answer the row's status.
int finish(outcome id, std::initializer_list<std::string_view> parts = {});
int finish(outcome id, const std::vector<std::string>& parts);
// A line on standard output; a failed write is remembered (see
// output_failed()).
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A line on standard error: progress and notes, never part of --json output.
void note(const std::string& text);
// The errno of the first write to standard output that failed, else 0.
int output_errno();
