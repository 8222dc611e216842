// Rearranges the host's routes for the tunnel: traffic for the tunnel to the
// utun interface, the tunnel's own connection, excluded networks and the
// local network outside it. Every change is recorded for the restore.
#include "client/hostnet/tunnel_routes.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "client/process/end_deadline.h"
#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/hostnet/local_access.h"
#include "client/hostnet/route_restore.h"
#include "client/hostnet/route_table.h"
#include "client/records/route_entry.h"

// The bring-up owns the utun name; this stands in until it is linked.

namespace {
constexpr const char kLogModule[] = "vpn_version_control";
constexpr const char kQn2Module[] = "vpn_useconfig_qn2";

constexpr uint32_t kPeer = 0x01010101;  // 1.1.1.1, the same in either order
// htonl puts these in network order, the order route entries hold, so they compare directly with
// dst & netmask.
const uint32_t kLoopNet = htonl(0x7f000000);
const uint32_t kLinkLocalNet = htonl(0xa9fe0000);
const uint32_t kLoopHost = htonl(0x7f000001);
constexpr uint32_t kHostMask = 0xffffffffu;

int mask_bits(uint32_t net_order_mask) { return std::countl_one(ntohl(net_order_mask)); }

// Routes to the peer host, or whose masked network is exactly the loopback or link-local network,
// are kept out of every cleanup below.
bool is_special(const vpn_route_entry& r) {
  const uint32_t net = r.dst & r.netmask;
  return r.dst == kPeer || net == kLoopNet || net == kLinkLocalNet;
}

// Zero-fills first and copies at most the smaller of max and the size less one, so the name always
// ends in a zero even when src has none within max.
void copy_name(char (&dst)[sizeof(vpn_route_entry::ifname)], const char* src, size_t max) {
  std::memset(dst, 0, sizeof dst);
  const size_t n = strnlen(src, max < sizeof dst - 1 ? max : sizeof dst - 1);
  std::memcpy(dst, src, n);
}

// Bounds a list's claimed count by the capacity of its entries array, so loops never index past
// it.
uint32_t capped(uint32_t count) {
  return count > kResourceCapacity ? static_cast<uint32_t>(kResourceCapacity) : count;
}

// A resource of exactly the next hop's or the gateway's address would take
// the tunnel's own connection into the tunnel (its host route there is
// added later, and refused then): it stays outside.
bool is_own_connection(const _VPN_RESOURCE_& r, const vpn_route_entry& route, const vpnc_session& s) {
  if (r.mask != kHostMask) return false;
  const char* what = nullptr;
  if (route.gateway != 0 && r.ip == route.gateway)
    what = "next hop";
  else if (s.is_ipv6 == 0 && r.ip == s.connect_ip)
    what = "gateway";
  if (!what) return false;
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = r.ip;
  inet_ntop(AF_INET, &a, text, sizeof text);
  vpn_log(kLogModule, __LINE__, "set_vpn_route_table", "resource %s/32 is the tunnel's %s, not routed into the tunnel",
          text, what);
  return true;
}

}  // namespace

// Longest prefix match: among routes whose network holds addr, the most one bits in the mask wins,
// and on a tie the earlier one stays (strict >). Default routes without the gateway flag are
// passed over. Returns 0 and leaves out untouched when nothing matches.
int find_route(uint32_t addr, const route_list& list, vpn_route_entry* out) {
  const vpn_route_entry* best = nullptr;
  for (const auto& r : list) {
    if ((addr & r.netmask) != (r.dst & r.netmask)) continue;
    if (r.dst == 0 && !(r.flags & rtdump::RTF_GATEWAY)) continue;
    if (!best || mask_bits(r.netmask) > mask_bits(best->netmask)) best = &r;
  }
  if (!best) return 0;
  *out = *best;
  return 1;
}

// -1 only when default routes exist and none has the gateway flag; with no default route at all
// the result is 0.
int check_default_route() {
  bool with_gateway = false, without_gateway = false;
  for (const auto& r : rt_ori_list) {
    if (r.dst != 0) continue;
    if (r.flags & rtdump::RTF_GATEWAY)
      with_gateway = true;
    else
      without_gateway = true;
  }
  return (without_gateway && !with_gateway) ? -1 : 0;
}

int filterout_exclude_route_entry(const vpn_route_entry& e) {
  const _VPN_RESOURCE_LIST_* ex = m_pExcludeResouceList;
  if (!ex || ex->count == 0) return 0;
  for (uint32_t i = 0; i < capped(ex->count); ++i) {
    const _VPN_RESOURCE_& r = ex->entries[i];
    if (r.type == 2) continue;
    if ((e.dst & e.netmask) == (r.ip & r.mask) && e.netmask == r.mask) {
      vpn_log(kQn2Module, __LINE__, __func__, "A route entry is excluded by network");
      return 1;
    }
  }
  return 0;
}

// Once an end is asked the set-up stops between host changes (the callers
// look again and say so); the teardown undoes what was recorded.
void clean_all_old_routes(route_list& snapshot, route_list& deleted) {
  for (const auto& r : snapshot) {
    if (end_asked()) return;
    // Special routes and excluded networks stay on the host.
    if (is_special(r) || filterout_exclude_route_entry(r)) continue;
    // Recorded before the delete: a crash in between leaves it owed.
    deleted.push_back(r);
    routes_record(nullptr);
    del_route_mac(r, 3, 3);
  }
}

void clean_old_net_route(const vpn_route_entry& resource, route_list& snapshot, route_list& deleted) {
  const uint32_t net = resource.dst & resource.netmask;
  // A zero network would match default routes and remove them.
  if (net == 0) {
    vpn_log(kQn2Module, __LINE__, __func__, "subnet route entry is not valid");
    return;
  }
  for (const auto& r : snapshot) {
    if (end_asked()) return;
    if (is_special(r)) continue;
    if ((r.dst & r.netmask) != net) continue;
    deleted.push_back(r);
    routes_record(nullptr);
    del_route_mac(r, 3, 3);
  }
}

// For each excluded network not yet routed, adds a route that follows the original table's route
// on ifname covering it, through its gateway or directly on its interface.
void set_excludenetwork_route_entry(const char* ifname) {
  const _VPN_RESOURCE_LIST_* ex = m_pExcludeResouceList;
  if (!ex || ex->count == 0) return;
  route_list current;
  // Existence is judged on the table as it is now, so routes added earlier in this run count.
  if (route_snapshot_mac(current, "") != 0) {
    VPN_LOG("route change event, failed to get current route table");
    return;
  }
  for (uint32_t i = 0; i < capped(ex->count) && !end_asked(); ++i) {
    const _VPN_RESOURCE_& res = ex->entries[i];
    if (res.type == 2 || res.ip == 0 || res.mask == 0) {
      VPN_LOG("a invalid network source %d, %0x,%0x", res.type, res.ip, res.mask);
      continue;
    }
    bool exists = false;
    for (const auto& r : current) {
      if ((r.dst & r.netmask) == (res.ip & res.mask) && r.netmask == res.mask) {
        exists = true;
        break;
      }
    }
    if (exists) {
      VPN_LOG("Find a existed route entry for excluded network");
      continue;
    }
    const vpn_route_entry* chosen = nullptr;
    for (const auto& r : rt_ori_list) {
      if (strncmp(r.ifname, ifname, sizeof r.ifname) != 0) continue;
      if ((res.ip & r.netmask) != (r.dst & r.netmask)) continue;
      // With >= a later route of equal mask length replaces the earlier one.
      if (!chosen || mask_bits(r.netmask) >= mask_bits(chosen->netmask)) chosen = &r;
    }
    if (!chosen) continue;
    vpn_route_entry e{};
    e.dst = res.ip;
    e.netmask = res.mask;
    // Other masks leave the flags at zero.
    if (res.mask == kHostMask) e.flags = rtdump::RTF_HOST | rtdump::RTF_CLONING;
    if (chosen->flags & rtdump::RTF_GATEWAY) {
      e.gateway = chosen->gateway;
      e.gw_family = 2;
    } else {
      e.gw_family = 0;
      copy_name(e.ifname, chosen->ifname, sizeof chosen->ifname);
    }
    add_route_recorded(e);
  }
}

// The set-up's lines carry the name of the operation callers know.
#define SETUP_LOG(...) vpn_log(kLogModule, __LINE__, "set_vpn_route_table", __VA_ARGS__)

namespace {
bool stopped_for_end() {
  if (!end_asked()) return false;
  SETUP_LOG("the daemon ends: the route set-up stops, the teardown undoes what it recorded");
  return true;
}
}  // namespace

int set_vpn_route_table(vpn_route_entry* route, vpnc_session* s) {
  return set_vpn_route_table_for(route, s, is_fulltunnel() != 0, IsEnableLocalAccess() != 0);
}

int set_vpn_route_table_for(vpn_route_entry* route, vpnc_session* s, bool full_tunnel, bool local_access) {
  // One terminated copy of the interface name serves every later step.
  char ifn[sizeof route->ifname];
  copy_name(ifn, route->ifname, sizeof route->ifname);

  // Exclude routes go in first; the full-tunnel cleanup walks rt_ori_list and skips excluded
  // networks, so they survive it.
  set_excludenetwork_route_entry(ifn);
  if (stopped_for_end()) return -1;

  if (full_tunnel) {
    clean_all_old_routes(rt_ori_list, rt_add_list);
    if (stopped_for_end()) return -1;

    // Destination and mask stay zero: a new default route through the peer address.
    vpn_route_entry def{};
    def.gateway = kPeer;
    def.gw_family = 2;
    add_route_recorded(def);

    _LocalHostNetInfo info{};
    get_localhost_netinfo(ifn, &info);
    in_addr own{};
    if (stopped_for_end()) return -1;
    // The interface's own address gets a host route through loopback.
    if (inet_pton(AF_INET, info.ipaddr, &own) == 1 && own.s_addr != 0) {
      vpn_route_entry lo{};
      lo.dst = own.s_addr;
      lo.netmask = kHostMask;
      lo.flags = rtdump::RTF_HOST;
      lo.gateway = kLoopHost;
      lo.gw_family = 2;
      add_route_recorded(lo);
    } else {
      // Without an address this would replace the default route.
      SETUP_LOG("%s has no IPv4 address, no loopback route for it", ifn);
    }
  } else {
    const _VPN_RESOURCE_LIST_* res = m_pResouceList;
    if (!res) {
      SETUP_LOG("network resource list pointer is not valid");
      return -1;
    }
    uint32_t local_mask = 0, local_net = 0;
    bool have_local = false;
    if (local_access)
      have_local = enable_splittunnel_local_access(route, &local_mask, &local_net) == 1;
    for (uint32_t i = 0; i < capped(res->count); ++i) {
      const _VPN_RESOURCE_& r = res->entries[i];
      if (r.ip == 0) continue;
      vpn_route_entry e{};
      e.dst = r.ip;
      e.netmask = r.mask;
      e.gateway = kPeer;
      e.gw_family = 0;
      if (have_local && (r.ip & r.mask & local_mask) == local_net) continue;
      if (filterout_exclude_route_entry(e)) continue;
      if (is_own_connection(r, *route, *s)) continue;
      // Old routes of the same network are removed first so the tunnel route takes their place.
      clean_old_net_route(e, rt_ori_list, rt_add_list);
      if (stopped_for_end()) return -1;
      // gw_family 0 makes this an interface route through the utun interface.
      copy_name(e.ifname, tunname, sizeof tunname);
      add_route_recorded(e);
    }
  }

  if (stopped_for_end()) return -1;
  // Host route to the next hop directly on the original interface, so the gateway below stays
  // reachable.
  if (route->gateway != 0) {
    vpn_route_entry hop{};
    hop.dst = route->gateway;
    // copy_name clamps 99 to the field's size less one.
    copy_name(hop.ifname, ifn, 99);
    hop.netmask = kHostMask;
    hop.flags = rtdump::RTF_HOST | rtdump::RTF_CLONING;
    hop.gw_family = 0;
    add_route_recorded(hop);
  }

  if (stopped_for_end()) return -1;
  // IPv4 only: the server's address gets a host route through the original next hop, or directly
  // on the interface when there is none, keeping the tunnel's own traffic outside it.
  if (s->is_ipv6 == 0) {
    vpn_route_entry gw{};
    gw.dst = s->connect_ip;
    copy_name(gw.ifname, ifn, sizeof ifn);
    gw.netmask = kHostMask;
    if (route->gateway != 0) {
      gw.flags = rtdump::RTF_HOST;
      gw.gateway = route->gateway;
      gw.gw_family = 2;
    } else {
      gw.flags = rtdump::RTF_HOST | rtdump::RTF_CLONING;
      gw.gw_family = 0;
    }
    add_route_recorded(gw);
  }

  route_list peer;
  // A failed read is only logged; the loop then finds nothing.
  if (route_snapshot_4one_mac(peer, "") == -1) SETUP_LOG("get 1.1.1.1 route failed");
  for (const auto& r : peer) {
    if (r.dst == kPeer) {
      rt_del_list.push_back(r);
      break;
    }
  }
  // Stores the record with every route added and deleted above.
  routes_record(nullptr);
  return 0;
}
