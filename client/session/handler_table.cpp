// The two state tables, the protocol handler slots and the driver that runs a
// table.
#include <cstddef>

#include "client/process/log.h"
#include "client/session/handler_table.h"
#include "client/session/controller.h"
#include "client/session/config_drain.h"
#include "client/session/config_exchange.h"
#include "client/session/gen1_handlers.h"
#include "client/session/proxy_traversal.h"
#include "client/session/relay.h"
#include "client/session/states.h"
#include "client/session/tunnel_bringup.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
}  // namespace

// Zero-initialised: every slot is null until initial_process_handler fills it, so the callers
// below check for null.
process_handler_table process_handler{};

// A row's index equals its state number; the last row has no handler, and the driver treats a run
// that reaches it as fatal.
vpnc_state_entry vpnc_handshake_states[10] = {
    {0, vpnc_client_start, "VPNC_CLIENT_START"},
    {1, vpnc_client_proxy_connect, "VPNC_CLIENT_WAIT_PROXY_CONNECT"},
    {2, vpnc_client_wait_proxy_auth, "VPNC_CLIENT_WAIT_PROXY_AUTH"},
    {3, vpnc_client_wait_ntlm_neg, "VPNC_CLIENT_WAIT_NTLM_NEG"},
    {4, vpnc_client_start_atp, "VPNC_CLIENT_START_ATP"},
    {5, vpnc_client_wait_atp_config_rqt, "VPNC_CLIENT_WAIT_ATP_CONFIG_RQT"},
    {6, vpnc_client_wait_commonconfig_reply, "VPNC_CLIENT_WAIT_COMMON_CONFIG_REPLY"},
    {7, vpnc_client_config_tunnel, "VPNC_CLIENT_CONFIG_TUNNEL"},
    {8, vpnc_client_post_config_client, "VPNC_CLIENT_POST_CONFIG_CLIENT"},
    {9, nullptr, "VPNC_TUNNEL_CLOSED"},
};

// Shares the first six states of the handshake table, then drains the configuration reply instead
// of configuring the tunnel.
vpnc_state_entry vpnc_reconnect_states[8] = {
    {0, vpnc_client_start, "VPNC_CLIENT_START"},
    {1, vpnc_client_proxy_connect, "VPNC_CLIENT_WAIT_PROXY_CONNECT"},
    {2, vpnc_client_wait_proxy_auth, "VPNC_CLIENT_WAIT_PROXY_AUTH"},
    {3, vpnc_client_wait_ntlm_neg, "VPNC_CLIENT_WAIT_NTLM_NEG"},
    {4, vpnc_client_start_atp, "VPNC_CLIENT_START_ATP"},
    {5, vpnc_client_wait_atp_config_rqt, "VPNC_CLIENT_WAIT_ATP_CONFIG_RQT"},
    {6, vpnc_client_exhaust_config_reply, "VPNC_CLIENT_EXHAUST_CONFIG_REPLY"},
    {7, nullptr, "VPNC_TUNNEL_CLOSED"},
};

// config_tunnel is set even for an unknown version, which returns -1 and leaves the other slots as
// they were.
int initial_process_handler(unsigned version) {
  process_handler.config_tunnel = config_tunnel;
  switch (version) {
    case 2:
      process_handler.create_get = create_get_qn2;
      process_handler.config_rqt = config_rqt_qn2;
      process_handler.config_receive = config_receive_qn2;
      process_handler.post_config = post_config_qn2;
      process_handler.data_transfer = vpn_data_transfer_qn2;
      process_handler.dtor = vpn_dtor_qn2;
      return 0;
    case 1:
      process_handler.create_get = create_get_qn1;
      process_handler.config_rqt = config_rqt_qn1;
      process_handler.config_receive = config_receive_qn1;
      process_handler.post_config = post_config_qn1;
      process_handler.data_transfer = vpn_data_transfer_qn1;
      process_handler.dtor = vpn_dtor_qn1;
      return 0;
    default:
      VPN_LOG("Invalid quon version index");
      return -1;
  }
}

// Checks the state against the row count before the first handler and after each move, so
// table[st] is always in range.
int vpnc_handshake_driver_rows(vpnc_session* s, const vpnc_state_entry* table, std::size_t rows,
                               bool first_connection) {
  int32_t st = s->state;
  if (st < 0 || static_cast<std::size_t>(st) >= rows) return -1;
  for (;;) {
    // A forced end asked for during the first handshake stops it between
    // states; the teardown then runs with nothing half-changed.
    if (first_connection && vpn_dtor_interrupted()) {
      VPN_LOG("Vpn interruptted flag is set, handshake stopped");
      return -1;
    }
    vpnc_state_handler h = table[st].handler;
    // A row without a handler ends the run as fatal.
    int r = h ? h(s) : VPNC_STATE_FATAL;
    if (r == VPNC_STATE_NEXT) {
      st = s->state;
      if (st < 0 || static_cast<std::size_t>(st) >= rows) return -1;
      continue;
    }
    if (r == VPNC_STATE_FATAL) {
      VPN_LOG("Error happen on vpn driver, exit daemon");
      return -1;
    }
    // Any other result ends this run with 0; the driver never writes s->state itself.
    return 0;
  }
}

// Only the two known tables run, told apart by address; any other table gives -1.
int vpnc_handshake_driver(vpnc_session* s, vpnc_state_entry* table) {
  // A reconnect runs without the begin and end bracket and without the check for an interrupted
  // first handshake.
  if (table == vpnc_reconnect_states) return vpnc_handshake_driver_rows(s, table, 8, false);
  if (table != vpnc_handshake_states) return -1;
  if (vpnc_handshake_begin() != 0) {
    VPN_LOG("Vpn is being destroyed, handshake not started");
    return -1;
  }
  // vpnc_handshake_end runs whatever the result, after a successful begin.
  int r = vpnc_handshake_driver_rows(s, table, 10, true);
  vpnc_handshake_end();
  return r;
}

int vpnc_data_transfer(vpnc_session* s) {
  // No handler set yet counts as a failed transfer.
  return process_handler.data_transfer ? process_handler.data_transfer(s) : XFER_FAILED;
}

int vpnc_dtor(vpnc_session* s, int reconnect, int force, int* done) {
  // A terminating signal may come before the slots are filled.
  auto dtor = process_handler.dtor ? process_handler.dtor : vpn_dtor_qn2;
  return dtor(s, reconnect, force, done);
}
