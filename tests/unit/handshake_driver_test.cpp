/*
 * Tests the driver that walks a state table, the table of handler slots for each protocol
 * generation, and several single state handlers. The fixture builds a five-row table whose first
 * four handlers record their row in g_calls, optionally store g_next[row] as the session state and
 * answer g_answer[row]; the last row has no handler. A log sink collects every line. Each test
 * sets those arrays and s.state, runs vpnc_handshake_driver_rows, and checks the call order, the
 * result and the log. The slot tests save process_handler, swap in a stub whose answer is
 * g_slot_answer, and restore it afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/process/log.h"
#include "client/session/handler_table.h"
#include "client/session/controller.h"
#include "client/session/config_drain.h"
#include "client/session/config_exchange.h"
#include "client/session/gen1_handlers.h"
#include "client/session/relay.h"
#include "client/session/states.h"
#include "client/session/tunnel_bringup.h"

namespace {

std::vector<int> g_calls;
// Indexed by handler row; a negative value leaves the session state as the driver found it.
int g_next[10];   // state each handler stores
int g_answer[10];  // what each handler answers

// Records the row before touching the state, so g_calls shows the order in which the driver
// visited rows even when a row ends the run.
int handler(vpnc_session* s, int row) {
  g_calls.push_back(row);
  if (g_next[row] >= 0) s->state = g_next[row];
  return g_answer[row];
}
// Each instantiation is a distinct plain function with the signature the table wants, so a row
// number reaches the shared handler without any capture.
template <int Row>
int h(vpnc_session* s) {
  return handler(s, Row);
}

struct Driver : ::testing::Test {
  // Row index equals its state number; the handler-less last row is where a run has nothing left
  // to call.
  vpnc_state_entry table[5] = {{0, h<0>, "S0"}, {1, h<1>, "S1"}, {2, h<2>, "S2"}, {3, h<3>, "S3"}, {4, nullptr, "END"}};
  vpnc_session s;
  std::vector<std::string> log;
  void SetUp() override {
    vpnc_session_reset(&s);
    g_calls.clear();
    // By default every handler keeps the state and answers DONE, so an untouched row runs once and
    // ends the run.
    for (int i = 0; i < 10; ++i) g_next[i] = -1, g_answer[i] = VPNC_STATE_DONE;
    // The sink is removed in TearDown so no later log line lands in the vector of a fixture that
    // is gone.
    vpn_log_set_sink([this](int, const char* l) { log.emplace_back(l); });
  }
  void TearDown() override { vpn_log_set_sink(nullptr); }
};

}  // namespace

// States -1, 5 and 1000 fall outside the five rows, and 10 and 8 lie just past the real handshake
// and reconnect tables; each gives -1 with no handler called and nothing logged.
TEST_F(Driver, StateOutsideTheTableCallsNothing) {
  for (int st : {-1, 5, 1000}) {
    s.state = st;
    EXPECT_EQ(vpnc_handshake_driver_rows(&s, table, 5, false), -1) << st;
  }
  s.state = 10;
  EXPECT_EQ(vpnc_handshake_driver(&s, vpnc_handshake_states), -1);
  s.state = 8;
  EXPECT_EQ(vpnc_handshake_driver(&s, vpnc_reconnect_states), -1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(log.empty());
}

// Trace: state 0 runs row 0, which stores 2 and answers NEXT; row 2 stores 1 and answers NEXT; row
// 1 answers DONE, so the result is 0 and the calls are 0, 2, 1.
TEST_F(Driver, NextFollowsTheStoredStateUntilDone) {
  g_next[0] = 2, g_answer[0] = VPNC_STATE_NEXT;
  g_next[2] = 1, g_answer[2] = VPNC_STATE_NEXT;
  g_answer[1] = VPNC_STATE_DONE;
  s.state = 0;
  EXPECT_EQ(vpnc_handshake_driver_rows(&s, table, 5, false), 0);
  EXPECT_EQ(g_calls, (std::vector<int>{0, 2, 1}));
}

// Only FATAL yields -1 and one log line. STOP, DONE and the unknown answers -1 and 7 all end the
// run with 0 and nothing logged; an answer of -1 is not the result -1.
TEST_F(Driver, Results) {
  struct Case {
    int answer;
    int result;
    bool logged;
  };
  for (Case c : {Case{VPNC_STATE_FATAL, -1, true}, Case{VPNC_STATE_STOP, 0, false}, Case{VPNC_STATE_DONE, 0, false},
                 Case{-1, 0, false}, Case{7, 0, false}}) {
    log.clear();
    g_answer[3] = c.answer;
    s.state = 3;
    EXPECT_EQ(vpnc_handshake_driver_rows(&s, table, 5, false), c.result) << c.answer;
    EXPECT_EQ(log.size(), c.logged ? 1u : 0u) << c.answer;
    if (c.logged) {
      EXPECT_NE(log[0].find("vpn_client at "), std::string::npos);
      EXPECT_NE(log[0].find(":Error happen on vpn driver, exit daemon"), std::string::npos);
    }
  }
}

// Row 0 stores state 9, past the table, so the driver stops with -1 after that one call.
TEST_F(Driver, StoredStateOutsideTheTableEndsTheRun) {
  g_next[0] = 9, g_answer[0] = VPNC_STATE_NEXT;
  s.state = 0;
  EXPECT_EQ(vpnc_handshake_driver_rows(&s, table, 5, false), -1);
  EXPECT_EQ(g_calls, (std::vector<int>{0}));
}

TEST_F(Driver, FirstHandshakeStopsBetweenStatesOnceAForcedEndIsAsked) {
  // Clears the forced-end flag left by other tests; it is cleared again at the end for the same
  // reason.
  vpn_dtor_reset_for_test();
  ASSERT_EQ(vpnc_handshake_begin(), 0);
  g_next[0] = 1, g_answer[0] = VPNC_STATE_NEXT;
  s.state = 0;
  // Row 0 runs; a forced end raised while it runs stops the run before row 1.
  g_answer[0] = VPNC_STATE_NEXT;
  // The unary plus turns the captureless lambda into a plain function pointer that fits the table.
  // vpn_dtor_qn2 answers DTOR_BUSY while the handshake holds the controller, and the answer is
  // stored as 100 plus the code.
  auto raise = +[](vpnc_session* ss) {
    int done = 0;
    // Busy: the handshake holds the controller.
    int r = vpn_dtor_qn2(ss, 0, 1, &done);
    g_calls.push_back(100 + r);
    ss->state = 1;
    return static_cast<int>(VPNC_STATE_NEXT);
  };
  vpn_dtor_ops fake{};
  // A no-op sleep keeps the forced-end path from waiting.
  fake.sleep_seconds = [](unsigned) {};
  vpn_dtor_set_ops(&fake);
  vpnc_state_entry t[3] = {{0, raise, "A"}, {1, h<1>, "B"}, {2, nullptr, "C"}};
  // With true as the last argument the driver checks for a forced end between rows, so row B never
  // runs.
  EXPECT_EQ(vpnc_handshake_driver_rows(&s, t, 3, true), -1);
  vpnc_handshake_end();
  EXPECT_EQ(g_calls, (std::vector<int>{100 + DTOR_BUSY}));
  // With the flag raised the first handshake does not start at all.
  s.state = 0;
  EXPECT_EQ(vpnc_handshake_driver(&s, vpnc_handshake_states), -1);
  EXPECT_EQ(g_calls.size(), 1u);
  vpn_dtor_set_ops(nullptr);
  vpn_dtor_reset_for_test();
}

// Generation 3 is refused with -1 and one log line, and only config_tunnel, which every generation
// shares, is filled in. Generation 2 fills every slot with the qn2 functions; generation 1 swaps
// in the qn1 destructor.
TEST(HandlerTable, SlotsPerGeneration) {
  std::vector<std::string> log;
  vpn_log_set_sink([&log](int, const char* l) { log.emplace_back(l); });
  auto saved = process_handler;
  process_handler = {};
  EXPECT_EQ(initial_process_handler(3), -1);
  EXPECT_EQ(process_handler.config_tunnel, &config_tunnel);
  EXPECT_EQ(process_handler.create_get, nullptr);
  EXPECT_EQ(process_handler.config_rqt, nullptr);
  EXPECT_EQ(process_handler.config_receive, nullptr);
  EXPECT_EQ(process_handler.post_config, nullptr);
  EXPECT_EQ(process_handler.data_transfer, nullptr);
  EXPECT_EQ(process_handler.dtor, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(":Invalid quon version index"), std::string::npos);

  EXPECT_EQ(initial_process_handler(2), 0);
  EXPECT_EQ(process_handler.create_get, &create_get_qn2);
  EXPECT_EQ(process_handler.config_rqt, &config_rqt_qn2);
  EXPECT_EQ(process_handler.config_receive, &config_receive_qn2);
  EXPECT_EQ(process_handler.config_tunnel, &config_tunnel);
  EXPECT_EQ(process_handler.post_config, &post_config_qn2);
  EXPECT_EQ(process_handler.data_transfer, &vpn_data_transfer_qn2);
  EXPECT_EQ(process_handler.dtor, &vpn_dtor_qn2);
  EXPECT_EQ(initial_process_handler(1), 0);
  EXPECT_EQ(process_handler.dtor, &vpn_dtor_qn1);
  process_handler = saved;
  vpn_log_set_sink(nullptr);
}

// The handshake table numbers its ten rows 0 to 9 and ends in a handler-less closed row. The
// reconnect table shares the first six handlers and names, then has its own exhaust row at 6 and a
// closed row at 7.
TEST(HandlerTable, StateTables) {
  const char* first[] = {"VPNC_CLIENT_START",
                         "VPNC_CLIENT_WAIT_PROXY_CONNECT",
                         "VPNC_CLIENT_WAIT_PROXY_AUTH",
                         "VPNC_CLIENT_WAIT_NTLM_NEG",
                         "VPNC_CLIENT_START_ATP",
                         "VPNC_CLIENT_WAIT_ATP_CONFIG_RQT",
                         "VPNC_CLIENT_WAIT_COMMON_CONFIG_REPLY",
                         "VPNC_CLIENT_CONFIG_TUNNEL",
                         "VPNC_CLIENT_POST_CONFIG_CLIENT",
                         "VPNC_TUNNEL_CLOSED"};
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(vpnc_handshake_states[i].state, i);
    EXPECT_STREQ(vpnc_handshake_states[i].name, first[i]);
  }
  EXPECT_EQ(vpnc_handshake_states[9].handler, nullptr);
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(vpnc_reconnect_states[i].handler, vpnc_handshake_states[i].handler);
    EXPECT_STREQ(vpnc_reconnect_states[i].name, first[i]);
  }
  EXPECT_EQ(vpnc_reconnect_states[6].handler, &vpnc_client_exhaust_config_reply);
  EXPECT_STREQ(vpnc_reconnect_states[6].name, "VPNC_CLIENT_EXHAUST_CONFIG_REPLY");
  EXPECT_EQ(vpnc_reconnect_states[7].handler, nullptr);
  EXPECT_STREQ(vpnc_reconnect_states[7].name, "VPNC_TUNNEL_CLOSED");
  EXPECT_EQ(vpnc_handshake_states[6].handler, &vpnc_client_wait_commonconfig_reply);
  EXPECT_EQ(vpnc_handshake_states[7].handler, &vpnc_client_config_tunnel);
  EXPECT_EQ(vpnc_handshake_states[8].handler, &vpnc_client_post_config_client);
}

namespace {
int g_slot_answer = 0;
int slot(vpnc_session*) { return g_slot_answer; }
}  // namespace

// The state starts at 42 so a handler that leaves it alone shows. For example, config_tunnel with
// slot answers 0 or 5 stores 8 and answers NEXT, but with -1 answers FATAL and keeps 42.
// post_config with -1 still answers DONE.
TEST(StateHandlers, SlotResultsDecideTheNextState) {
  struct Case {
    int (*state_handler)(vpnc_session*);
    int slot_answer;
    int result;
    int state;  // state afterwards (starts at 42)
  };
  const std::vector<Case> cases = {
      {vpnc_client_wait_commonconfig_reply, 0, VPNC_STATE_NEXT, 7},
      {vpnc_client_wait_commonconfig_reply, -1, VPNC_STATE_FATAL, 42},
      {vpnc_client_wait_commonconfig_reply, VPNC_STATE_FATAL, VPNC_STATE_FATAL, 42},
      {vpnc_client_config_tunnel, 0, VPNC_STATE_NEXT, 8},
      {vpnc_client_config_tunnel, 5, VPNC_STATE_NEXT, 8},
      {vpnc_client_config_tunnel, -1, VPNC_STATE_FATAL, 42},
      {vpnc_client_post_config_client, -1, VPNC_STATE_DONE, 42},
  };
  auto saved = process_handler;
  process_handler.config_receive = slot;
  process_handler.config_tunnel = slot;
  process_handler.post_config = slot;
  vpnc_session s;
  for (size_t i = 0; i < cases.size(); ++i) {
    vpnc_session_reset(&s);
    s.state = 42;
    g_slot_answer = cases[i].slot_answer;
    EXPECT_EQ(cases[i].state_handler(&s), cases[i].result) << i;
    EXPECT_EQ(s.state.load(), cases[i].state) << i;
  }
  process_handler = saved;
}

// With a freshly reset session and no connection, start_atp answers FATAL, keeps state 4, and its
// second log line names the certificate error.
TEST(StateHandlers, StartAtpWithoutAConnectionFailsOnTheCertificate) {
  std::vector<std::string> log;
  vpn_log_set_sink([&log](int, const char* l) { log.emplace_back(l); });
  vpnc_session s;
  vpnc_session_reset(&s);
  s.state = 4;
  EXPECT_EQ(vpnc_client_start_atp(&s), VPNC_STATE_FATAL);
  EXPECT_EQ(s.state.load(), 4);
  vpn_log_set_sink(nullptr);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(":server cert ERROR"), std::string::npos);
}
