// Putting the tunnel in place on the host once the gateway's configuration
// is in: the utun interface, its address, and the host-network steps.
#pragma once
#include "client/records/session_record.h"

// Name of the open utun interface ("utun" and its unit), whole; empty when
// none was opened. (client/hostnet/tunnel_routes.h declares it too: the
// split tunnel's routes go through it.)
extern char tunname[16];
// What the bring-up put in place, for the teardown: the interface of
// qn_route for IPv4 gateways (the generation-1 teardown's DNS restore), and
// 1 once the host map was installed (the teardown puts /etc/hosts back).
extern char usedifname[512];
extern int g_restore_hostmap;
// Unit tests only: the three above back to their state at start.
void tunnel_bringup_reset_for_test();

// Opens a utun interface and records its name in `tunname`: the descriptor,
// or -1.
int utun_device_config();
// Gives the interface the client address, peer 1.1.1.1 and MTU 1400 and
// makes `tunfd` non-blocking. Always 0.
int config_utun_ip(vpnc_session* s);

// Generation-2 handlers: the tunnel's device and host-network set-up, then
// what follows it.
int config_tunnel(vpnc_session* s);
int post_config_qn2(vpnc_session* s);
