#include "client/process/end_deadline.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/process/command_runner.h"
#include "tests/unit/end_clock.h"
#include "tests/unit/log_capture.h"

using end_clock_test::EndClock;

namespace {

constexpr const char kRouteHung[] =
    "'/sbin/route delete' did not end within 10 s; its further runs before the end get short bounds";
constexpr const char kRouteSkipped[] = "'/sbin/route delete' skipped: the daemon's end is past its time";

// One end on a host whose route tool hangs on deletes, asked at 1000 s: the
// bound each run gets as the end goes on (0: skipped), on whichever thread,
// and whether the run went past it. The marks are per program and first
// word: the tool's other verbs keep their bounds.
TEST(EndDeadline, AHungRunGetsShortBoundsThenNoneOnEveryThread) {
  struct run {
    long long at;  // ms since the end was asked
    const char* cmd;
    int bound;
    bool past;
    bool other_thread;
  };
  const run runs[] = {
      {0, "/sbin/route delete -net 10.99.0.0 -netmask 255.255.255.0 -interface utun3", 10000, true, false},
      {10000, "/sbin/route delete -net 10.99.1.0 -netmask 255.255.255.0 -interface utun3", 1000, true, false},
      // the keepalive thread's read of the default route is another verb
      {10500, "/sbin/route get default", 10000, false, true},
      {11000, "/sbin/route add -net 10.98.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1", 10000, false, false},
      {11100, "/bin/mv -f /etc/hosts.bak /etc/hosts;/bin/mv -f a b", 10000, false, false},
      {11200, "  killall -HUP mDNSResponder", 10000, false, false},
      {24999, "/sbin/route delete -host 198.18.0.1", 1000, false, false},
      {25000, "/sbin/route delete -net 10.99.2.0", 0, false, false},
      // late in the end an add still runs, within what is left of its time
      {26000, "/sbin/route add default 10.77.0.1", 2000, false, true},
      {26000, "/bin/rm -f /dev/tun3", 2000, false, false},
      {27500, "scutil --proxy", 500, true, true},
      {27600, "scutil --proxy", 0, false, false},
      {27600, "scutil --dns", 400, false, false},
      {28000, "/usr/sbin/arp -a -d", 0, false, false},
  };
  constexpr long long kAsked = 1000000;
  EndClock clock(kAsked - 5000);
  LogCapture log;
  // before the end a tool keeps its bound, and a run past it marks nothing
  EXPECT_EQ(tool_run_bound(runs[0].cmd, kToolBoundMs), kToolBoundMs);
  tool_run_ended(runs[0].cmd, kToolBoundMs, true);
  clock.at(kAsked);
  end_deadline_start();
  clock.at(kAsked + 3000);
  end_deadline_start();  // a later request does not move the clock
  for (const run& r : runs) {
    clock.at(kAsked + r.at);
    int bound = -1;
    auto one = [&] {
      bound = tool_run_bound(r.cmd, kToolBoundMs);
      if (bound != 0) tool_run_ended(r.cmd, bound, r.past);
    };
    if (r.other_thread)
      std::thread(one).join();
    else
      one();
    EXPECT_EQ(bound, r.bound) << r.at << " " << r.cmd;
  }
  // each mark and each skip is logged once, for the program and its word
  EXPECT_EQ(log.count(kRouteHung), 1u);
  EXPECT_EQ(log.count(kRouteSkipped), 1u);
  EXPECT_EQ(log.count("'/sbin/route add'"), 0u);
  EXPECT_EQ(log.count("'scutil --proxy' did not end within 1 s; its further runs before the end get short bounds"), 1u);
  EXPECT_EQ(log.count("'scutil --proxy' skipped: the daemon's end is past its time"), 1u);
  EXPECT_EQ(log.count("'/usr/sbin/arp -a' skipped: the daemon's end is past its time"), 1u);
  EXPECT_EQ(log.count("'/bin/rm"), 0u);
  EXPECT_EQ(log.count("killall"), 0u);
}

// A run that began before the end and ran past its bound after the end was
// asked marks its kind: the end's later runs of it are short.
TEST(EndDeadline, ARunCutAfterTheRequestMarksItsKind) {
  EndClock clock(0);
  LogCapture log;
  const int first = tool_run_bound("/sbin/route delete x", kToolBoundMs);
  clock.at(3000);
  end_deadline_start();
  clock.at(10000);
  tool_run_ended("/sbin/route delete x", first, true);
  EXPECT_EQ(tool_run_bound("/sbin/route delete y", kToolBoundMs), kHungToolBoundMs);
  EXPECT_EQ(tool_run_bound("/sbin/route add y", kToolBoundMs), kToolBoundMs);
  EXPECT_EQ(log.count(kRouteHung), 1u);
}

// A change's owner that looks afterwards (the routing table) settles what
// was done after all and confirms what was not, also a refused run that the
// runner did not note: the line counts what is left.
TEST(EndDeadline, ChecksTakeDoneChangesOffTheLineAndNameTheOthers) {
  EndClock clock;
  LogCapture log;
  end_change_checked("/sbin/route delete -host 10.1.1.1", false);  // before the end: nothing
  end_deadline_start();
  clock.at(kEndBoundMs - kEndReserveMs - 1000);
  run_outcome how = run_outcome::ran;
  EXPECT_EQ(forknexec_status("sleep 30", &how), -1);
  ASSERT_EQ(how, run_outcome::cut);
  clock.at(kEndBoundMs);
  for (const char* cmd : {"/sbin/route delete -host 10.1.1.2", "/sbin/route delete -host 10.1.1.3"}) {
    EXPECT_EQ(forknexec_status(cmd, &how), -1);
    EXPECT_EQ(how, run_outcome::skipped);
  }
  end_change_checked("sleep 30", false);
  end_change_checked("/sbin/route delete -host 10.1.1.2", true);
  end_change_checked("/sbin/route delete -host 10.1.1.3", false);
  end_change_checked("/sbin/route delete -host 10.1.1.4", false);
  log_left_over_changes();
  EXPECT_EQ(log.count("teardown cut short: 3 changes left on the host: 'sleep 30' (not done), "
                      "'/sbin/route delete -host 10.1.1.3' (not run), '/sbin/route delete -host 10.1.1.4' (not done)"),
            1u)
      << (log.lines.empty() ? "" : log.lines.back());
  // all done after all: no line
  for (const char* cmd : {"sleep 30", "/sbin/route delete -host 10.1.1.3", "/sbin/route delete -host 10.1.1.4"})
    end_change_checked(cmd, true);
  const std::size_t before = log.count("teardown cut short");
  log_left_over_changes();
  EXPECT_EQ(log.count("teardown cut short"), before);
}

// Many skipped changes: the line names as many as fit and counts the rest;
// without an end, or with nothing left, there is no such line.
TEST(EndDeadline, TheLeftOverLineStaysBounded) {
  EndClock clock;
  LogCapture log;
  log_left_over_changes();
  end_deadline_start();
  log_left_over_changes();
  EXPECT_EQ(log.count("teardown cut short"), 0u);
  clock.at(kEndBoundMs);
  for (int i = 0; i < 40; ++i) {
    const std::string cmd = "/sbin/route delete -net 10." + std::to_string(100 + i) +
                            ".0.0 -netmask 255.255.0.0 -interface utun0";
    EXPECT_EQ(forknexec_status(cmd.c_str()), -1);
  }
  ASSERT_EQ(log.count("teardown cut short"), 0u);
  log_left_over_changes();
  ASSERT_EQ(log.count("teardown cut short: 40 changes left on the host: "
                      "'/sbin/route delete -net 10.100.0.0 -netmask 255.255.0.0 -interface utun0' (not run), "),
            1u);
  const std::string& line = log.lines.back();
  EXPECT_LT(line.size(), 1000u) << line;
  std::size_t named = 0;
  for (std::size_t at = line.find("(not run)"); at != std::string::npos; at = line.find("(not run)", at + 1)) ++named;
  EXPECT_GE(named, 3u) << line;
  EXPECT_NE(line.find(", and " + std::to_string(40 - named) + " more"), std::string::npos) << line;
}

}  // namespace
