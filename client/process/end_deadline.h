// The end's deadline and what the end left on the host. Once an end is
// asked (an ending signal, a terminate request, the gateway's kill notice,
// the last refused reconnection), every waited tool run on every thread
// takes its bound from one clock: a run key (a command line's program and
// first word, route's verb) that ran past its bound since then gets
// kHungToolBoundMs for its later runs, and none once kEndLateMs have passed;
// other keys keep their bounds. Every run ends kEndReserveMs before
// kEndBoundMs. So a host whose tools hang cannot keep the daemon past a
// service manager's patience, whatever it was doing, while the tools that
// answer still put their part of the host back.
#pragma once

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

// A host change whose run the end did not let finish: not started for want
// of time (`started` false) or stopped at its bound, so it may have taken
// effect. Nothing before an end is asked.
void end_change_unfinished(const char* cmd, bool started);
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
