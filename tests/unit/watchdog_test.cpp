/*
 * Drives the keepalive watchdog, the browser watch and the sleep callback against a simulated
 * world instead of clocks, sockets and processes. A table of fake operations is installed through
 * watchdog_set_ops. Each fake reaches the fixture's World through the global W, records what it
 * was asked and answers from scripted queues. SetUp must point W at the world and reset config
 * records, relay counters and the start tick before any watchdog call; TearDown removes the fakes
 * again. Tests that expect the process to exit run as threadsafe death tests, with log lines sent
 * to stderr so the exit message can be matched.
 */
#include "client/watch/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "client/records/config_records.h"
#include "client/session/handler_table.h"
#include "client/process/globals.h"
#include "client/session/relay.h"
#include "platform/power.h"
#include "tests/unit/log_capture.h"
#include "client/watch/sleep_watch.h"

namespace {

// Simulated wall-clock start; g_starttick is set to it, so elapsed seconds and receipt stamps are
// both measured from here.
constexpr int64_t kStart = 1'000'000;

// A simulated world for the watchdogs: a wall clock that only sleeps move,
// a gateway that may answer each keepalive, a scripted controller and a
// scripted browser command.
struct World {
  // Only fake_sleep advances it, apart from tests that set it directly.
  int64_t now = kStart;
  // Seconds after each keepalive at which the gateway answers; none: silent.
  std::optional<int64_t> answer_after;
  // Receipt stamps (relative to g_starttick) that show up once the clock
  // reaches `when` (absolute).
  struct Receipt {
    int64_t when;
    int64_t stamp;
  };
  // Pending receipts; deliver moves each one whose time has come into g_lasttunnelrecv and drops
  // it.
  std::vector<Receipt> receipts;
  std::vector<int64_t> keepalives;  // elapsed second of each write
  std::vector<std::string> packets;
  // Starts true and is ANDed with each write's lock probe, so a single write made without the lock
  // leaves it false.
  bool lock_held_in_write = true;
  // Returned by every fake write; the default equals the 20-byte keepalive length, a full write.
  int write_result = 20;

  struct DtorCall {
    int64_t elapsed;
    int reconnect;
    int force;
  };
  std::vector<DtorCall> dtor_calls;
  std::deque<int> dtor_results;  // empty: DTOR_RECONNECTED
  int fulltunnel = 0;
  std::deque<bool> route_in_tun;  // empty: true
  int route_probes = 0;

  struct Reply {
    int result;
    const char* text;
  };
  std::deque<Reply> replies;
  std::vector<std::string> commands;
  std::vector<std::string> events;  // "cmd" and "sleep N", in order
  bool replies_ran_out = false;

  int64_t elapsed() const { return now - kStart; }
  // Runs after every sleep and write, in list order, so when several receipts are due the last one
  // applied sets the stamp.
  void deliver() {
    for (auto it = receipts.begin(); it != receipts.end();) {
      if (it->when <= now) {
        g_lasttunnelrecv = it->stamp;
        it = receipts.erase(it);
      } else {
        ++it;
      }
    }
  }
};
// The fakes take no context argument, so they reach the current fixture's world through this
// pointer, set in SetUp and cleared in TearDown.
World* W;

int64_t fake_now() { return W->now; }
void fake_sleep(unsigned secs) {
  W->events.push_back("sleep " + std::to_string(secs));
  W->now += secs;
  W->deliver();
}
int fake_write(const void* buf, int len) {
  // The connection lock is held: another thread cannot take it now.
  auto other = std::async(std::launch::async, [] {
    // try_lock on this second thread fails only while another thread owns the lock; a success is
    // undone at once so the caller is never blocked.
    if (!g_conn_lock.try_lock()) return true;
    g_conn_lock.unlock();
    return false;
  });
  W->lock_held_in_write = W->lock_held_in_write && other.get();
  W->keepalives.push_back(W->elapsed());
  W->packets.emplace_back(static_cast<const char*>(buf), static_cast<std::size_t>(len));
  // An answer is scheduled delay seconds ahead, with its stamp in elapsed seconds; with delay 0
  // the deliver just below applies it during the write itself.
  if (W->answer_after) W->receipts.push_back({W->now + *W->answer_after, W->elapsed() + *W->answer_after});
  W->deliver();
  return W->write_result;
}
// Every call must target the global session. Results come from the script, DTOR_RECONNECTED once
// it is empty, and done is set only for DTOR_DESTROYED.
int fake_dtor(vpnc_session* s, int reconnect, int force, int* done) {
  EXPECT_EQ(s, &session);
  W->dtor_calls.push_back({W->elapsed(), reconnect, force});
  int r = DTOR_RECONNECTED;
  if (!W->dtor_results.empty()) {
    r = W->dtor_results.front();
    W->dtor_results.pop_front();
  }
  *done = r == DTOR_DESTROYED;
  return r;
}
int fake_fulltunnel() { return W->fulltunnel; }
bool fake_route_in_tun() {
  ++W->route_probes;
  if (W->route_in_tun.empty()) return true;
  bool v = W->route_in_tun.front();
  W->route_in_tun.pop_front();
  return v;
}
// Records the command and returns the scripted result; the reply text is copied into line only for
// result 1, and other results leave line untouched.
int fake_read_line(const char* cmd, char* line, std::size_t size) {
  W->commands.emplace_back(cmd);
  W->events.push_back("cmd");
  if (W->replies.empty()) {
    // Ends any loop that asks more than the script holds.
    W->replies_ran_out = true;
    std::snprintf(line, size, "0\n");
    return 1;
  }
  World::Reply r = W->replies.front();
  W->replies.pop_front();
  if (r.result == 1) std::snprintf(line, size, "%s", r.text);
  return r.result;
}

// Positional initialisation: the order must match the fields of watchdog_ops.
const watchdog_ops kFakeOps = {fake_now,   fake_sleep,       fake_write,        fake_dtor,
                               fake_fulltunnel, fake_route_in_tun, fake_read_line};

class Watchdog : public ::testing::Test {
 protected:
  World world;
  // Stands in for the common config; keepalive_begin reads the interval from it once m_pCommonCfg
  // points here.
  _VPN_COMMON_HEADER_ header{};

  void SetUp() override {
    W = &world;
    watchdog_set_ops(&kFakeOps);
    config_records_reset_for_test();
    m_pCommonCfg = &header;
    relay_counters_reset_for_test();
    // The watchdog measures elapsed time from this tick, matching World::elapsed.
    g_starttick = kStart;
    g_lastkeepalive = 0;
  }
  void TearDown() override {
    watchdog_set_ops(nullptr);
    config_records_reset_for_test();
    relay_counters_reset_for_test();
    g_lastkeepalive = 0;
    W = nullptr;
  }

  // Runs passes until the simulated clock reaches `until` seconds after
  // the tunnel came up; false when a pass asked to end the process.
  bool run_until(keepalive_state* st, int64_t until) {
    // The pass limit stops a loop whose passes never advance the clock. It returns true so the
    // recorded failure is reported rather than taken as a request to exit.
    for (int passes = 0; world.elapsed() < until; ++passes) {
      if (passes > 100000) {
        ADD_FAILURE() << "no progress of the clock";
        return true;
      }
      if (!keepalive_pass(st)) return false;
    }
    return true;
  }
  keepalive_state start(uint32_t interval) {
    // The interval must be in the header before keepalive_begin, which reads it there.
    header.keepalive_interval = interval;
    return keepalive_begin();
  }
};

std::string miss_line(int n) {
  return "keepalive_thread:Detected diconnected, sending keepalive no response " + std::to_string(n) +
         " times.";
}

TEST_F(Watchdog, IntervalZeroMeansTwoMinutesOfSilence) {
  keepalive_state st = start(0);
  // Interval 0 becomes 120 seconds; with a silent gateway the first keepalive then goes out at
  // elapsed 121.
  EXPECT_EQ(st.interval, 120u);
  ASSERT_TRUE(run_until(&st, 125));
  ASSERT_EQ(world.keepalives.size(), 1u);
  EXPECT_EQ(world.keepalives[0], 121);
  // The keepalive packet is compared byte for byte, all 20 bytes.
  EXPECT_EQ(world.packets[0], std::string("\x45\x00\x00\x14\x00\x00\x00\x00\x00\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 20));
  EXPECT_TRUE(world.lock_held_in_write);
}

TEST_F(Watchdog, SilentGatewayFourKeepalivesThenReconnection) {
  LogCapture log;
  keepalive_state st = start(30);
  ASSERT_TRUE(run_until(&st, 140));
  // With interval 30 and no answer, keepalives go out 31 seconds apart: 31, 62, 93, 124. The
  // fourth miss then asks for a reconnection at 129, five seconds after the last keepalive.
  EXPECT_EQ(world.keepalives, (std::vector<int64_t>{31, 62, 93, 124}));
  ASSERT_EQ(world.dtor_calls.size(), 1u);
  EXPECT_EQ(world.dtor_calls[0].elapsed, 129);
  EXPECT_EQ(world.dtor_calls[0].reconnect, 1);
  EXPECT_EQ(world.dtor_calls[0].force, 0);
  // 1, 2, 3, the request, then 0 once the tunnel is back
  std::vector<std::string> seen;
  for (const auto& l : log.lines)
    if (l.find("Detected diconnected") != std::string::npos) seen.push_back(l.substr(l.find("keepalive_thread:")));
  EXPECT_EQ(seen, (std::vector<std::string>{miss_line(1), miss_line(2), miss_line(3),
                                            "keepalive_thread:Detected diconnected, disconnect vpn now.",
                                            miss_line(0)}));
  EXPECT_EQ(world.route_probes, 0);  // split tunnel: the route is never probed
}

TEST_F(Watchdog, AnswersWithinFiveSecondsKeepTheCounterAtZero) {
  // Delays of 0, 3 and 5 seconds all count as answers. Assigning a fresh World, rather than making
  // a new object, keeps W pointing at the fixture's world.
  for (int64_t delay : {0, 3, 5}) {
    SCOPED_TRACE(delay);
    World fresh;
    world = fresh;
    g_lasttunnelrecv = 0;
    g_lastkeepalive = 0;
    world.answer_after = delay;
    LogCapture log;
    keepalive_state st = start(30);
    ASSERT_TRUE(run_until(&st, 400));
    EXPECT_GE(world.keepalives.size(), 8u);
    EXPECT_EQ(st.misses, 0);
    EXPECT_FALSE(log.has("Detected diconnected"));
    EXPECT_TRUE(world.dtor_calls.empty());
  }
}

// Where the last receipt is stamped, relative to the keepalive, decides
// whether it counts as the answer.
TEST_F(Watchdog, AnswerWindowBounds) {
  // The keepalive is written at elapsed 100. Stamps from 70 to 105, offsets -30 to +5, count as
  // the answer, while 69 and 106 count as a miss.
  struct Case {
    int64_t stamp_offset;
    bool answered;
  } cases[] = {{-30, true}, {-31, false}, {0, true}, {5, true}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp_offset);
    keepalive_state st = start(30);
    g_lastkeepalive = 0;
    g_lasttunnelrecv = 0;
    world.now = kStart + 100;
    // The stamp lands while the keepalive is written: the wait cannot hide it.
    world.answer_after.reset();
    // The receipt is due exactly now, so deliver applies it inside the write, not during an
    // earlier sleep.
    world.receipts = {{world.now, 100 + c.stamp_offset}};
    const size_t before = world.keepalives.size();
    ASSERT_TRUE(keepalive_pass(&st));
    ASSERT_EQ(world.keepalives.size(), before + 1);
    EXPECT_EQ(st.misses, c.answered ? 0 : 1);
  }
}

TEST_F(Watchdog, ClockSetBackCountsAsSilence) {
  keepalive_state st = start(30);
  world.now = kStart + 10;
  // A receipt one second before the clock means no keepalive is due in the first pass.
  g_lasttunnelrecv = 9;
  ASSERT_TRUE(keepalive_pass(&st));
  EXPECT_TRUE(world.keepalives.empty());
  world.now = kStart - 3600;  // the wall clock went back an hour
  ASSERT_TRUE(keepalive_pass(&st));
  // Elapsed is now -3600 and the gap to the last receipt is negative; the pass treats that as
  // silence and sends at once.
  ASSERT_EQ(world.keepalives.size(), 1u);
  EXPECT_EQ(world.keepalives[0], -3600);
}

TEST_F(Watchdog, FailedWriteIsLoggedAndCountsAsAMiss) {
  LogCapture log;
  // A failed write is logged once within 40 seconds and counted as one miss, the same as an
  // unanswered keepalive.
  world.write_result = -1;
  keepalive_state st = start(30);
  ASSERT_TRUE(run_until(&st, 40));
  EXPECT_EQ(log.count("keepalive_thread:Send keepalive failed."), 1u);
  EXPECT_EQ(st.misses, 1);
}

TEST_F(Watchdog, MissPathControllerResults) {
  struct Case {
    std::deque<int> results;
    size_t calls;
    bool goes_on;
    bool abandons;
  } cases[] = {
      {{DTOR_RECONNECTED}, 1, true, false},
      {{DTOR_BUSY, DTOR_BUSY, DTOR_RECONNECTED}, 3, true, false},
      {{DTOR_RECONNECTING}, 1, true, true},
      {{DTOR_BUSY, DTOR_DESTROYED}, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    LogCapture log;
    keepalive_state st = start(30);
    // Three misses already and a silent clock at 500, so this pass's keepalive is the fourth miss
    // and goes to the controller. BUSY is asked again until another result comes back.
    // RECONNECTING is logged as abandoned but the pass goes on, and DESTROYED makes the pass
    // return false.
    st.misses = 3;
    world.dtor_calls.clear();
    world.dtor_results = c.results;
    world.now = kStart + 500;
    g_lasttunnelrecv = 0;
    g_lastkeepalive = 0;
    EXPECT_EQ(keepalive_pass(&st), c.goes_on);
    EXPECT_EQ(world.dtor_calls.size(), c.calls);
    EXPECT_EQ(log.has("Someone is reconnecting now, keepalive abandon reconnection try"), c.abandons);
    if (c.goes_on) {
      EXPECT_EQ(st.misses, 0);
      EXPECT_TRUE(log.has(miss_line(0)));
    }
  }
}

TEST_F(Watchdog, DefaultRouteWatchControllerResults) {
  struct Case {
    int result;
    bool goes_on;
    int misses_after;
    bool abandons;
  } cases[] = {
      {DTOR_RECONNECTED, true, 0, false},
      {DTOR_RECONNECTING, true, 2, true},
      {DTOR_BUSY, true, 2, false},
      {DTOR_DESTROYED, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    LogCapture log;
    keepalive_state st = start(30);
    st.misses = 2;
    // In full tunnel with the default route outside the tunnel on both probes, the watch pauses 2
    // seconds, probes again, then asks the controller once. Only RECONNECTED clears the misses,
    // and RECONNECTING and BUSY keep them at 2. Unlike the miss path, BUSY is not retried, and
    // DESTROYED ends the pass with false.
    world.fulltunnel = 1;
    world.route_in_tun = {false, false};
    world.dtor_calls.clear();
    world.dtor_results = {c.result};
    world.events.clear();
    world.now = kStart + 10;
    g_lasttunnelrecv = 10;  // not silent: no keepalive in this pass
    EXPECT_EQ(keepalive_pass(&st), c.goes_on);
    // asked once, after a 2-second pause, never repeated while busy
    ASSERT_EQ(world.dtor_calls.size(), 1u);
    EXPECT_EQ(world.dtor_calls[0].reconnect, 1);
    EXPECT_EQ(world.dtor_calls[0].force, 0);
    ASSERT_FALSE(world.events.empty());
    EXPECT_EQ(world.events[0], "sleep 2");
    EXPECT_EQ(st.misses, c.misses_after);
    EXPECT_EQ(log.has("Someone is reconnecting now, keepalive abandon reconnection try"), c.abandons);
  }
}

TEST_F(Watchdog, DefaultRouteBackInTheTunnelAfterThePauseAsksForNothing) {
  // A reconnection on another thread replaced the device and set the routes
  // again while the watch paused.
  keepalive_state st = start(30);
  world.fulltunnel = 1;
  // The second probe, after the pause, finds the route back in the tunnel, so the controller is
  // never called.
  world.route_in_tun = {false, true};
  world.now = kStart + 10;
  g_lasttunnelrecv = 10;
  EXPECT_TRUE(keepalive_pass(&st));
  EXPECT_EQ(world.route_probes, 2);
  EXPECT_TRUE(world.dtor_calls.empty());
  ASSERT_FALSE(world.events.empty());
  EXPECT_EQ(world.events[0], "sleep 2");
}

TEST_F(Watchdog, DefaultRouteInTunnelIsProbedEveryPassAndLeftAlone) {
  keepalive_state st = start(30);
  world.fulltunnel = 1;
  // In full tunnel the route is probed on each pass: 20 simulated seconds give at least 19 probes,
  // with the route always in the tunnel.
  ASSERT_TRUE(run_until(&st, 20));
  EXPECT_GE(world.route_probes, 19);
  EXPECT_TRUE(world.dtor_calls.empty());
}

void log_to_stderr() {
  // Death tests match their pattern against stderr, so log lines are written there.
  vpn_log_set_sink([](int, const char* l) { std::fprintf(stderr, "%s\n", l); });
}

TEST_F(Watchdog, TornDownSessionEndsTheProcessFromTheKeepaliveThread) {
  // Threadsafe style re-runs the test in a child process, so SetUp and the world settings below
  // take effect there again before the thread function runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  world.fulltunnel = 1;
  world.route_in_tun = {false, false};
  world.dtor_results = {DTOR_DESTROYED};
  EXPECT_EXIT(
      {
        log_to_stderr();
        keepalive_thread(nullptr);
      },
      ::testing::ExitedWithCode(0), "keepalive_thread:Exsit vpn client daemon on keepalive");
}

// ---- browser watch ---------------------------------------------------------

TEST(BrowserCommand, ExactLaunchModes) {
  struct Case {
    const char* mode;
    const char* cmd;
  } cases[] = {
      {"Firefox", "ps -e | grep -c firefox"}, {"Safari", "ps -cA | grep -c Safari"},
      {"Chrome", "ps -e | grep -c chrome"},   {"firefox", nullptr},
      {"Safari ", nullptr},                   {"standalone", nullptr},
      {"", nullptr},                          {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Modes must match exactly, case and spaces included; anything else, empty or null gives no
    // command.
    const char* got = browser_command(c.mode);
    if (c.cmd == nullptr)
      EXPECT_EQ(got, nullptr) << (c.mode ? c.mode : "(null)");
    else
      EXPECT_STREQ(got, c.cmd);
  }
}

TEST_F(Watchdog, BrowserPollLoop) {
  using R = World::Reply;
  // In case two the zeros accumulate across nonzero replies: 0, then 0 after 12, then two more
  // make four. A nonzero count pauses 1 second and a zero does not. Failed starts and empty
  // replies pause without counting, and replies without a number count as zero. Every run ends in
  // one forced teardown and returns 1.
  struct Case {
    const char* name;
    std::deque<R> replies;
    std::vector<std::string> events;  // what the loop did, in order
  } cases[] = {
      {"four zero polls end it with no pause between them",
       {{1, "2\n"}, {1, "0\n"}, {1, "0\n"}, {1, "0\n"}, {1, "0\n"}},
       {"cmd", "sleep 1", "cmd", "cmd", "cmd", "cmd"}},
      {"an early transient zero is remembered",
       {{1, "0\n"}, {1, "1\n"}, {1, "12\n"}, {1, "0\n"}, {1, "3\n"}, {1, "0\n"}, {1, "0\n"}},
       {"cmd", "cmd", "sleep 1", "cmd", "sleep 1", "cmd", "cmd", "sleep 1", "cmd", "cmd"}},
      {"a failed start and an empty reply pause and do not count",
       {{-1, ""}, {0, ""}, {1, "0\n"}, {1, "0\n"}, {1, "0\n"}, {1, "0\n"}},
       {"cmd", "sleep 1", "cmd", "sleep 1", "cmd", "cmd", "cmd", "cmd"}},
      {"a reply without a number counts as none",
       {{1, "x\n"}, {1, "\n"}, {1, "0"}, {1, "0\n"}},
       {"cmd", "cmd", "cmd", "cmd"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    world.replies = c.replies;
    world.events.clear();
    world.commands.clear();
    world.dtor_calls.clear();
    world.dtor_results = {DTOR_DESTROYED};
    world.replies_ran_out = false;
    // Safari mode is used so each issued command can be checked against its exact text.
    EXPECT_EQ(browser_watch_run("Safari"), 1);
    EXPECT_FALSE(world.replies_ran_out);
    EXPECT_TRUE(world.replies.empty());
    EXPECT_EQ(world.events, c.events);
    for (const auto& cmd : world.commands) EXPECT_EQ(cmd, "ps -cA | grep -c Safari");
    EXPECT_TRUE(log.has("browser_closed_or_not:Nav:[Safari]"));
    EXPECT_TRUE(log.has("browser_closed_or_not:CMD:[ps -cA | grep -c Safari]"));
    EXPECT_EQ(log.count("browser_closed_or_not:browser is quit, vpnc should exit!"), 1u);
    ASSERT_EQ(world.dtor_calls.size(), 1u);
    EXPECT_EQ(world.dtor_calls[0].reconnect, 0);
    EXPECT_EQ(world.dtor_calls[0].force, 1);
  }
}

TEST_F(Watchdog, BrowserFailuresAreLogged) {
  LogCapture log;
  // Result -1 and result 0 each produce their own log line once.
  world.replies = {{-1, ""}, {0, ""}};
  world.dtor_results = {DTOR_DESTROYED};
  EXPECT_EQ(browser_watch_run("Chrome"), 1);
  EXPECT_EQ(log.count("browser_closed_or_not:popen failed"), 1u);
  EXPECT_EQ(log.count("browser_closed_or_not:get popen file failed"), 1u);
}

TEST_F(Watchdog, BrowserGoneForcesTheControllerUntilTornDown) {
  // An empty script makes each read answer 0, so four reads end the poll. The teardown is then
  // asked again while BUSY, three calls until DESTROYED.
  world.replies = {};
  world.dtor_results = {DTOR_BUSY, DTOR_BUSY, DTOR_DESTROYED};
  EXPECT_EQ(browser_watch_run("Firefox"), 1);
  EXPECT_EQ(world.dtor_calls.size(), 3u);
  EXPECT_EQ(world.commands.size(), 4u);
}

TEST_F(Watchdog, ModeWithoutABrowserIsNotWatched) {
  LogCapture log;
  // Opera has no command, so the watch returns 0 right after logging the mode, and
  // browser_closed_or_not returns null.
  EXPECT_EQ(browser_watch_run("Opera"), 0);
  EXPECT_TRUE(world.commands.empty());
  EXPECT_TRUE(world.dtor_calls.empty());
  EXPECT_TRUE(log.has("browser_closed_or_not:Nav:[Opera]"));
  EXPECT_EQ(browser_closed_or_not(const_cast<char*>("Opera")), nullptr);
}

TEST_F(Watchdog, BrowserGoneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty script gives four zero reads, which end the poll, and the teardown then reports
  // DESTROYED, after which the process must exit with status 0.
  world.dtor_results = {DTOR_DESTROYED};
  EXPECT_EXIT(
      {
        log_to_stderr();
        browser_closed_or_not(const_cast<char*>("Chrome"));
      },
      ::testing::ExitedWithCode(0), "browser_closed_or_not:Exsit vpn client daemon on brower detect");
}

// ---- sleep and wake watcher -------------------------------------------------

TEST_F(Watchdog, SleepCallbackMessages) {
  struct Case {
    uint32_t message;
    const char* log;  // null: ignored
    bool reconnects;
  } cases[] = {
      {0xE0000270, "SleepCbk:system idle cause CanSystemSleep", false},
      {0xE0000280, "SleepCbk:user does System Sleep, disconnect", false},
      {0xE0000320, "SleepCbk:system will power on\n", false},
      {0xE0000300, "SleepCbk:system has powered on, reconnect\n", true},
      {0xE0000310, nullptr, false},
  };
  // root_port is the connection each acknowledgement must name; the notification id is the
  // callback's last argument, 4242 here.
  root_port = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    power_acks_clear();
    world.dtor_calls.clear();
    std::vector<std::string> lines;
    std::vector<size_t> acks_at_log;
    // The sink notes how many acknowledgements exist when each line is logged, which shows the ack
    // comes before the log.
    vpn_log_set_sink([&](int, const char* l) {
      lines.emplace_back(l);
      acks_at_log.push_back(power_acks().size());
    });
    SleepCbk(nullptr, 0, c.message, reinterpret_cast<void*>(intptr_t{4242}));
    vpn_log_set_sink(nullptr);
    // An unhandled message logs nothing, sends no ack and does not reconnect.
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(power_acks().empty());
      EXPECT_TRUE(world.dtor_calls.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    EXPECT_EQ(acks_at_log[0], 1u);  // acknowledged before anything else
    ASSERT_EQ(power_acks().size(), 1u);
    EXPECT_EQ(power_acks()[0].connection, 77u);
    EXPECT_EQ(power_acks()[0].notification_id, 4242);
    // Only the powered-on message asks the controller, for a normal reconnection without force.
    EXPECT_EQ(world.dtor_calls.size(), c.reconnects ? 1u : 0u);
    if (c.reconnects) {
      EXPECT_EQ(world.dtor_calls[0].reconnect, 1);
      EXPECT_EQ(world.dtor_calls[0].force, 0);
    }
  }
  // The global port and the ack record are reset so later tests start with no port and no acks.
  root_port = 0;
  power_acks_clear();
}

TEST_F(Watchdog, WakeAfterATeardownEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A wake whose reconnection reports DESTROYED must end the process with status 0.
  world.dtor_results = {DTOR_DESTROYED};
  EXPECT_EXIT(
      {
        log_to_stderr();
        SleepCbk(nullptr, 0, kIOMessageSystemHasPoweredOn, nullptr);
      },
      ::testing::ExitedWithCode(0), "SleepCbk:Exsit vpn client daemon on system wake");
}

TEST(SleepWatcher, RegistrationFailsHere) {
  LogCapture log;
  // Registration fails in this environment: the thread function returns null, logs the failure and
  // leaves root_port at 0.
  EXPECT_EQ(detect_sys_sleep_thread(nullptr), nullptr);
  EXPECT_TRUE(log.has("detect_sys_sleep_thread:register for sys powver fail."));
  EXPECT_EQ(root_port, 0u);
}

}  // namespace
