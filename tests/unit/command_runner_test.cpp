#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client/process/command_runner.h"
#include "platform/child_run.h"
#include "hostnet_test_util.h"

using namespace hostnet_test;

#include "tests/unit/file_text.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vpnc_runner_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using test_files::slurp;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Detached commands finish on their own time; wait for the file they write.
bool wait_for(const std::string& path, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (exists(path) && !slurp(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<_VPN_COMMAND_LIST_> command_list(std::initializer_list<const char*> cmds) {
  auto list = std::make_unique<_VPN_COMMAND_LIST_>();
  list->count = 0;
  for (const char* c : cmds) std::snprintf(list->commands[list->count++], 1024, "%s", c);
  return list;
}

// Runs `fn` with our standard error sent into a file; answers what it got.
template <typename Fn>
std::string capture_stderr(const TempDir& d, Fn fn) {
  const std::string path = d.file("stderr");
  int saved = dup(2);
  int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(f, 2);
  close(f);
  fn();
  dup2(saved, 2);
  close(saved);
  return slurp(path);
}

// The daemon's own standard error reaches no command of a list, the first
// ones (which the line's redirection leaves alone) included.
TEST(Forknexec, NoCommandOfAListWritesToTheDaemonsError) {
  TempDir d;
  std::string err = capture_stderr(d, [] { forknexec("echo first 1>&2; echo second 1>&2", 0); });
  EXPECT_EQ(err, "");
}

TEST(Forknexec, WaitsForTheCommandThenPauses) {
  TempDir d;
  const std::string f = d.file("done");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(forknexec(("sleep 0.3; touch " + f).c_str(), 2), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(exists(f));
  EXPECT_GE(took, 2.3);
  EXPECT_LT(took, 6.0);
}

TEST(Forknexec, ALineThatDoesNotFitIsRefusedNotCut) {
  TempDir d;
  LogCapture log;
  const std::string ran = d.file("ran");
  // Padded with a comment: cut short, the line would still run the touch.
  std::string fits = "touch " + ran + " #";
  fits.resize(1005, 'x');
  std::string too_long = fits + "yy";
  EXPECT_EQ(forknexec(too_long.c_str(), 0), 0);
  EXPECT_FALSE(exists(ran));
  EXPECT_TRUE(log.has("too long"));
  EXPECT_EQ(forknexec(fits.c_str(), 0), 0);
  EXPECT_TRUE(exists(ran));
}

TEST(Forknexec, ChildKeepsNoDaemonDescriptorAndNoBlockedSignals) {
  TempDir d;
  const std::string out = d.file("state");
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_EQ(dup2(leaked, 77), 77);
  close(leaked);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &prev);

  // The runner silences the last command of the line: end it with "true".
  forknexec(("(ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status) > " + out + "; true").c_str(), 0);

  sigaction(SIGPIPE, &prev, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(77);
  const std::string state = slurp(out);
  EXPECT_EQ(state.find("\n77\n"), std::string::npos) << state;
  EXPECT_NE(state.find("SigBlk:\t0000000000000000"), std::string::npos) << state;
  EXPECT_NE(state.find("SigIgn:\t0000000000000000"), std::string::npos) << state;
}

TEST(ExecuteCommand, NullOrEmptyListRunsNothing) {
  CommandRecorder rec;
  EXPECT_EQ(executeCommand(nullptr), 0);
  auto list = command_list({});
  EXPECT_EQ(executeCommand(list.get()), 0);
  EXPECT_TRUE(rec.cmds.empty());
}

TEST(ExecuteCommand, StartsEveryCommandWithoutItsTrailingAmpersand) {
  CommandRecorder rec;
  auto list = command_list({"open -a Calculator &", "a &&", "plain"});
  EXPECT_EQ(executeCommand(list.get()), 1);
  ASSERT_EQ(rec.cmds.size(), 3u);
  EXPECT_EQ(rec.cmds[0], "open -a Calculator ");
  EXPECT_EQ(rec.cmds[1], "a &");
  EXPECT_EQ(rec.cmds[2], "plain");
  EXPECT_FALSE(rec.waited[0]);
  EXPECT_STREQ(list->commands[0], "open -a Calculator ");  // the stored text loses it too
}

TEST(ExecuteCommand, UnterminatedSlotIsNotRun) {
  CommandRecorder rec;
  LogCapture log;
  auto list = command_list({"x", "y"});
  std::memset(list->commands[0], 'a', sizeof list->commands[0]);
  EXPECT_EQ(executeCommand(list.get()), 1);
  ASSERT_EQ(rec.cmds.size(), 1u);
  EXPECT_EQ(rec.cmds[0], "y");
}

TEST(ExecuteCommand, CommandsRunDetachedCleanAndLeaveNoZombie) {
  TempDir d;
  const std::string out = d.file("state"), stdout_rc = d.file("rc");
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(leaked, 77), 77);
  close(leaked);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &prev);

  const std::string probe = "(ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status) > " + out + ".t; mv " +
                            out + ".t " + out + " &";
  const std::string closed = "echo hi; echo $? > " + stdout_rc;
  auto list = command_list({probe.c_str(), closed.c_str()});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(executeCommand(list.get()), 1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);

  sigaction(SIGPIPE, &prev, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(77);

  ASSERT_TRUE(wait_for(out));
  ASSERT_TRUE(wait_for(stdout_rc));
  const std::string state = slurp(out);
  EXPECT_EQ(state.find("\n77\n"), std::string::npos) << state;
  EXPECT_NE(state.find("SigBlk:\t0000000000000000"), std::string::npos) << state;
  EXPECT_NE(state.find("SigIgn:\t0000000000000000"), std::string::npos) << state;
  // Standard output is closed for the gateway's commands.
  EXPECT_EQ(slurp(stdout_rc), "1\n");
  // Nothing of ours is left to collect: the commands were never our children.
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ForknexecCommand, WaitZeroWaitsAndTheCallersTextStays) {
  TempDir d;
  const std::string f = d.file("done");
  const std::string cmd = "sleep 0.2; touch " + f + " &";
  EXPECT_EQ(forknexec_Command(cmd.c_str(), 0), 0);
  EXPECT_TRUE(exists(f));
  std::string too_long(1100, 'x');
  EXPECT_EQ(forknexec_Command(too_long.c_str(), -1), -1);
}

TEST(CommandHook, RecordsInsteadOfRunning) {
  TempDir d;
  const std::string f = d.file("never");
  CommandRecorder rec;
  forknexec(("touch " + f).c_str(), 2);
  forknexec("", 0);
  EXPECT_FALSE(exists(f));
  ASSERT_EQ(rec.cmds.size(), 1u);
  EXPECT_EQ(rec.cmds[0], "touch " + f);
  EXPECT_TRUE(rec.waited[0]);
}


// The end's clock, set by hand; the end itself is forgotten afterwards.
std::atomic<long long> g_end_now{0};
long long end_now() { return g_end_now.load(); }
struct EndClock {
  explicit EndClock(long long at = 0) {
    g_end_now = at;
    end_deadline_reset_for_test();
    set_end_clock_hook(end_now);
  }
  ~EndClock() {
    set_end_clock_hook(nullptr);
    end_deadline_reset_for_test();
  }
  void at(long long ms) { g_end_now = ms; }
};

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

// The runners themselves: a run cut at its bound marks its kind, a later run
// of that kind past the late mark is not started, another kind of the same
// program and a tool that answers still run, and what was skipped or cut is
// named in one left-over line.
TEST(EndDeadline, RunnersStopSkipAndNameWhatTheyLeft) {
  TempDir d;
  const std::string touched = d.file("answered");
  EndClock clock;
  LogCapture log;
  end_deadline_start();
  clock.at(kEndBoundMs - kEndReserveMs - 1000);  // 1 s of the end's time left
  const auto t0 = std::chrono::steady_clock::now();
  run_outcome how = run_outcome::ran;
  EXPECT_EQ(forknexec_status("sleep 30", &how), -1);
  EXPECT_EQ(how, run_outcome::cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(log.count("command did not end within 1 s, stopped: 'sleep 30'"), 1u);
  EXPECT_EQ(log.count("'sleep 30' did not end within 1 s; its further runs before the end get short bounds"), 1u);
  const auto t1 = std::chrono::steady_clock::now();
  std::string out = "old";
  int status = 0;
  EXPECT_FALSE(read_tool_output("sleep 30; echo late", 100, &out, &status));
  EXPECT_EQ(forknexec_status("sleep 30", &how), -1);
  EXPECT_EQ(how, run_outcome::skipped);
  EXPECT_EQ(forknexec_status("sleep 0", &how), 0);
  EXPECT_EQ(how, run_outcome::ran);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(800));
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(log.count("'sleep 30' skipped: the daemon's end is past its time"), 1u);
  clock.at(kEndLateMs);
  EXPECT_EQ(forknexec_status(("touch " + touched).c_str(), &how), 0);
  EXPECT_EQ(how, run_outcome::ran);
  EXPECT_TRUE(exists(touched));
  // a read is no host change: only the two waited runs are left over, the
  // cut one as one that may have taken effect
  log_left_over_changes();
  EXPECT_EQ(log.count("teardown cut short: 2 changes left on the host: 'sleep 30' (may be left), "
                      "'sleep 30' (not run)"),
            1u);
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
