// A reconnection's drain of the gateway's whole record sequence, of which
// only the client address is kept.
#pragma once
#include "client/records/route_entry.h"
#include "client/records/session_record.h"
#include "client/session/config_receivers.h"

// The state handler, on the session's TLS connection.
int vpnc_client_exhaust_config_reply(vpnc_session* s);
// The drain over a given stream.
int exhaust_config_reply_on(vpnc_session* s, cfg_stream* io);

// Test seam for the drain: the utun and route operations it calls.
struct reconnect_tun_ops {
  int (*open_device)();
  int (*address_device)(vpnc_session* s);
  int (*peer_route)(route_list& list, const char* text);
  int (*delete_route)(const vpn_route_entry& e, int kind, int via);
};
// Null restores the real operations.
void drain_set_tun_ops(const reconnect_tun_ops* ops);
