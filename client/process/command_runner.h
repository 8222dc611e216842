// The one policy over platform/child_run: every child the daemon starts
// goes through run_tool, run_shell or start_shell, which give each waited run
// its bound (its own, or what the end's deadline leaves of it, see
// end_deadline.h, whose marks and skips are logged there). The named
// runners below, and proxy_getset's fork_exec, are thin forms of them that
// log, each in its own words, a run that could not start or was stopped.
// The test hooks stand in for forknexec and the gateway's commands.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "client/records/config_records.h"
#include "platform/child_run.h"

// One waited run of a child within its bound as the end's deadline gives it
// (`spec.bound_ms` is its own bound; `cmd` names the run for the end's
// marks): `skipped` when it was not started for want of time.
struct tool_run_result {
  child_result r;
  int bound_ms = 0;  // the bound it got
  bool skipped = false;
};
tool_run_result run_tool(child_spec spec, const char* cmd);
// `line` under `shell` -c as `spec` says (its argv is set here), waited as
// run_tool does; `key` names the run for the end's marks (null: `line`).
tool_run_result run_shell(const char* shell, const char* line, child_spec spec, const char* key = nullptr);
// The same started without waiting (vpnc_child_start_detached): nobody
// waits for it, so only its own bound applies. False when it could not be
// started.
bool start_shell(const char* shell, const char* line, child_spec spec);

// Runs `cmd` through /bin/sh -c with its output discarded, waits, then sleeps
// `secs` seconds when nonzero. Always 0.
int forknexec(const char* cmd, int secs);
// The same without a pause, for a caller that needs to know whether the
// tool did it: the command's exit status (0 done, else refused; -1 when it
// could not be run). `how`, when given, tells whether it ran, was skipped
// for want of time, or was cut at its bound.
enum class run_outcome { ran, skipped, cut };
int forknexec_status(const char* cmd, run_outcome* how = nullptr);
// Runs `cmd` under /bin/sh -c within the tool bound and reads its output (at
// most `limit` bytes kept). False when it could not be started or ran past
// its bound (logged; `out` holds what it printed so far, to be taken as a
// failed read). `status`, when given, receives the wait status (-1 when
// there is none); `cut`, when given, whether output past `limit` was dropped.
bool read_tool_output(const char* cmd, std::size_t limit, std::string* out, int* status = nullptr,
                      bool* cut = nullptr);
// Starts every command of the list under /bin/bash without waiting; 0 for a
// null or empty list, else 1. The commands are the gateway's, and every
// gateway the daemon talks to is one the administrator listed.
int executeCommand(_VPN_COMMAND_LIST_* list);
int forknexec_Command(const char* cmd, int wait);

// Test seam: when set, forknexec and forknexec_Command hand the command line
// (as given, before any redirection suffix) to the hook instead of running it;
// the pause after it is skipped too.
using command_hook = std::function<void(const std::string& cmd, bool waited)>;
void set_command_hook(command_hook hook);
// With the command hook set, the status forknexec_status answers (0 when
// no status hook is set).
using command_status_hook = std::function<int(const std::string& cmd)>;
void set_command_status_hook(command_status_hook hook);
