// One IPv4 route and the route tool's runs on it.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/route_dump.h"  // the route flags, rtdump::RTF_*

struct vpn_route_entry {
  char ifname[100];
  uint32_t dst;      // network order; 0: default route
  uint32_t gateway;  // network order; used when gw_family is 2
  uint32_t netmask;  // network order
  uint32_t flags;    // route flags as the routing messages carry them (rtdump::RTF_*)
  int32_t gw_family;  // 2: through the gateway address; else through the interface
  uint16_t ifindex;
  uint8_t if_type;
  int32_t retry_count;
};

using route_list = std::vector<vpn_route_entry>;

int route_snapshot_mac(route_list& list, const char* text);
int route_snapshot_4one_mac(route_list& list, const char* text);
int add_route_mac(const vpn_route_entry& e, int kind, int via);
// The route tool's exit status: 0 when it deleted the route; else refused,
// or -1 when it could not run or was skipped or cut at its bound.
int del_route_mac(const vpn_route_entry& e, int kind, int via);
