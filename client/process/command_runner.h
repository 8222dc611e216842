// Runners for system tools and for the gateway's commands.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "client/records/config_records.h"
#include "platform/child_run.h"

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
void checktunrwandchange(const char* path);
int echoff(int fd);
int echon(int fd);

// Test seam: when set, forknexec and forknexec_Command hand the command line
// (as given, before any redirection suffix) to the hook instead of running it;
// the pause after it is skipped too.
using command_hook = std::function<void(const std::string& cmd, bool waited)>;
void set_command_hook(command_hook hook);
// With the command hook set, the status forknexec_status answers (0 when
// no status hook is set).
using command_status_hook = std::function<int(const std::string& cmd)>;
void set_command_status_hook(command_status_hook hook);

// The end's deadline. Once an end is asked (an ending signal, a terminate
// request, the gateway's kill notice, the last refused reconnection), every
// waited tool run on every thread takes its bound from one clock: a run key
// (a command line's program and first word, route's verb) that ran past its
// bound since then gets kHungToolBoundMs for its later runs, and none once
// kEndLateMs have passed; other keys keep their bounds. Every run ends
// kEndReserveMs before kEndBoundMs. So a host whose
// tools hang cannot keep the daemon past a service manager's patience,
// whatever it was doing, while the tools that answer still put their part
// of the host back.
inline constexpr int kEndBoundMs = 30000;
inline constexpr int kEndLateMs = 25000;
inline constexpr int kEndReserveMs = 2000;
inline constexpr int kHungToolBoundMs = 1000;
// A bound in whole seconds, for the log (a 1500 ms bound is "2 s").
inline int whole_seconds(int ms) { return (ms + 999) / 1000; }
// Starts the end's clock; the first call wins, later ones change nothing.
void end_deadline_start();
// True once an end is asked: a phase that changes the host (bring-up,
// repair) stops between its changes and leaves the undo to the teardown.
bool end_asked();
// A wait that is no tool run (for the kernel to drop a device's routes):
// `own_ms`, or less once an end is asked, so the end's time holds.
int end_wait_bound(int own_ms);
// For the end's last words (the terminate echoes, after the teardown): the
// same, but up to the end's whole kEndBoundMs, the reserve included.
int end_last_word_bound(int own_ms);
// For every runner that waits for a tool: the bound a run of `cmd` (a shell
// line or a program path) gets, `own_ms` before an end is asked; 0 when the
// run is skipped (logged once per run key).
int tool_run_bound(const char* cmd, int own_ms);
// After such a run: whether it went past the bound it was given.
void tool_run_ended(const char* cmd, int bound_ms, bool past_bound);
// One waited run of a tool within those bounds (`spec.bound_ms` is its own
// bound): `skipped` when it was not started for want of time.
struct tool_run_result {
  child_result r;
  int bound_ms = 0;  // the bound it got
  bool skipped = false;
};
tool_run_result run_tool(child_spec spec, const char* cmd);
// A host change whose run the end skipped, cut, or saw refused, as its owner
// found it afterwards (the routing table, say): `done` takes it off the
// left-over list (a cut run that had taken effect), else it is left for
// sure. Nothing before an end is asked.
void end_change_checked(const char* cmd, bool done);
// Logs, when host changes asked for since the end began were skipped, cut
// at their bound (named "may be left" unless checked since) or found not
// done, one line naming them (a bounded list) and counting them all;
// nothing otherwise.
void log_left_over_changes();
// Test seams: the end's clock, in milliseconds (null: the monotonic one),
// and back to "no end asked", with no marks.
void set_end_clock_hook(long long (*now_ms)());
void end_deadline_reset_for_test();
