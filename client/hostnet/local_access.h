// Local access while the tunnel is up, and the interface queries the route
// code needs.
#pragma once
#include <cstdint>
#include <vector>

#include "client/hostnet/route_restore.h"  // interface_ip
#include "client/records/route_entry.h"

struct _LocalHostNetInfo {
  char ipaddr[20];
  char netmask[20];
};

void get_localhost_netinfo(const char* ifname, _LocalHostNetInfo* out);
int get_active_interface_addr(std::vector<interface_ip>& list);
int get_interface_name(char* out);
// 1 and the local network of the route's interface; 0 (mask and network 0)
// when that interface has no IPv4 address, so nothing counts as local.
int enable_splittunnel_local_access(vpn_route_entry* route, uint32_t* mask, uint32_t* net);
void enable_fulltunnel_local_access_mac(vpn_route_entry* route);
// The local-access route's command and its undo ("echo" when the route stands
// in for a host route the set-up deleted; empty when none was added).
extern char g_localaccesscmd[1024];
extern char g_restorelocalaccesscmd[1024];
// The local-access route that g_restorelocalaccesscmd deletes: true only
// when the set-up added it as the session's own (not standing in for a host
// route, not refused), for the record of host changes.
bool local_access_route(vpn_route_entry* out);
