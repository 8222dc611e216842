// The host's routes rearranged for the tunnel: the route set-up of split and
// full tunnel and its steps.
#pragma once
#include <cstdint>

#include "client/records/route_entry.h"
#include "client/records/session_record.h"

// Name of the open utun interface, which the split tunnel's routes go
// through. The tunnel bring-up owns and sets it (client/session/
// tunnel_bringup.h); declared here as well since no host-network header may
// include a session one.
extern char tunname[16];

int find_route(uint32_t addr, const route_list& list, vpn_route_entry* out);
int check_default_route();
int set_vpn_route_table(vpn_route_entry* route, vpnc_session* s);
// set_vpn_route_table with the tunnel mode given instead of read from the
// configuration store.
int set_vpn_route_table_for(vpn_route_entry* route, vpnc_session* s, bool full_tunnel, bool local_access);

// Steps of the set-up.
int filterout_exclude_route_entry(const vpn_route_entry& e);
void clean_all_old_routes(route_list& snapshot, route_list& deleted);
void clean_old_net_route(const vpn_route_entry& resource, route_list& snapshot, route_list& deleted);
void set_excludenetwork_route_entry(const char* ifname);
