// One IPv4 route as the routing code reads and records it; the route tool's
// runs on it are in client/hostnet/route_table.h.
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
