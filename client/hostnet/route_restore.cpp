// Putting the host's routes back at teardown, and undoing and redoing the
// tunnel routes around a reconnection, from the records the set-up kept.
#include "client/hostnet/route_restore.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/process/change_record.h"
#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/hostnet/arp_pin.h"
#include "client/hostnet/local_access.h"
#include "client/hostnet/route_table.h"
#include "client/hostnet/tunnel_routes.h"
#include "client/records/route_entry.h"
#include "client/hostnet/dns_config.h"
#include "client/hostnet/netservice.h"

route_list rt_ori_list;
route_list rt_add_list;
route_list rt_del_list;
vpn_route_entry qn_route;
std::vector<interface_ip> iface_list;
char if_name_to_lum[16] = {};

namespace {
constexpr const char kLogModule[] = "vpn_version_control";
constexpr uint32_t kPeerAddr = 0x01010101;  // 1.1.1.1, the same in either byte order

std::mutex g_read_hook_lock;
read_command_hook g_read_hook;

// The host's own default route among the routes a set-up deleted (a default
// through the peer is the tunnel's): the unscoped one first, the one that
// served every destination and that the unscoped delete took.
bool recorded_host_default(const route_list& deleted, vpn_route_entry* out) {
  bool found = false;
  for (const vpn_route_entry& e : deleted) {
    if (e.dst != 0 || e.gateway == kPeerAddr) continue;
    if (!(e.flags & rtdump::RTF_IFSCOPE)) {
      *out = e;
      return true;
    }
    if (!found) *out = e;
    found = true;
  }
  return found;
}

// The host's own default route, as the full tunnel's set-up took it away
// (recorded with dst 0 among the deleted routes). It outlives the lists,
// which the repair and the restore empty: a default route comes back only
// when a set-up took one away, through the link that one went through.
std::mutex g_saved_default_lock;
vpn_route_entry g_saved_default{};
bool g_default_taken = false;

void keep_saved_default(const route_list& deleted) {
  vpn_route_entry e{};
  if (!recorded_host_default(deleted, &e)) return;
  std::lock_guard<std::mutex> lk(g_saved_default_lock);
  g_saved_default = e;
  g_default_taken = true;
}

// Output of a command run for reading, at most `limit` bytes.
bool read_command(const char* cmd, size_t limit, std::string* out) {
  out->clear();
  {
    std::lock_guard<std::mutex> lk(g_read_hook_lock);
    if (g_read_hook) {
      bool ok = g_read_hook(cmd, out);
      if (out->size() > limit) out->resize(limit);
      return ok;
    }
  }
  return read_tool_output(cmd, limit, out);
}

std::string dotted(uint32_t addr_net) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr_net;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Copies at most size - 1 bytes and terminates.
void copy_text(char* out, size_t size, const char* text) {
  size_t n = ::strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// True while the lists still hold the records of a set-up. After the repair
// they are empty but for the peer route that a recreated device brings, and
// what the repair could not undo.
bool setup_recorded() {
  for (const vpn_route_entry& e : rt_del_list)
    if (e.dst != kPeerAddr) return true;
  return !rt_add_list.empty();
}

// Set by a repair and cleared by the next set-up or the teardown: what the
// lists hold meanwhile is only what the repair could not undo (and the
// tunnel's default route, which it leaves), which the new set-up keeps.
bool g_repaired = false;

// True when the route goes with the utun device when that is closed: the
// peer route, and every route through the peer or a utun interface.
bool through_device(const vpn_route_entry& e) {
  if (e.dst == kPeerAddr) return true;
  if (e.gw_family == AF_INET) return e.gateway == kPeerAddr;
  return std::strncmp(e.ifname, "utun", 4) == 0;
}

// The unscoped default route of `table` leads into the tunnel.
bool tunnel_default_in(const route_list& table) {
  return std::any_of(table.begin(), table.end(), [](const vpn_route_entry& e) {
    if (e.dst != 0 || (e.flags & rtdump::RTF_IFSCOPE)) return false;
    return e.gw_family == AF_INET ? e.gateway == kPeerAddr : std::strncmp(e.ifname, "utun", 4) == 0;
  });
}

// Host routes that a repair did not put back: static routes through an
// interface that no longer has the address it had when the routes were set,
// and routes a session route that stays would refuse. They come back at the
// teardown. Only the controller (under its mutex) touches them.
route_list g_deferred_routes;

bool through_interface_net(const vpn_route_entry& e) {
  return e.dst != 0 && e.gw_family != AF_INET && !(e.flags & rtdump::RTF_HOST);
}

// True when the interface had, as the routes were set (iface_list), an
// address on the route's network: the route is the one the kernel keeps
// for that interface's network, not one a user set through it.
bool own_network_route(const vpn_route_entry& e) {
  for (const interface_ip& i : iface_list) {
    if (std::strncmp(i.ifname, e.ifname, sizeof i.ifname) != 0) continue;
    char text[sizeof i.ipaddr + 1] = {};
    std::memcpy(text, i.ipaddr, sizeof i.ipaddr);
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) == 1 && (a.s_addr & e.netmask) == (e.dst & e.netmask)) return true;
  }
  return false;
}

// True when the route's interface has an IPv4 address on its network now.
bool has_address_on_network(const vpn_route_entry& e) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: the tool judges
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    if (std::strncmp(i->ifa_name, e.ifname, sizeof e.ifname) != 0) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    found = (sin.sin_addr.s_addr & e.netmask) == (e.dst & e.netmask);
  }
  ::freeifaddrs(list);
  return found;
}

// An interface's own network route comes back only while the interface is
// still on that network: put back for a network it left, it would send
// that range to the wrong link.
bool stale_network_route(const vpn_route_entry& e, const char* op) {
  if (!through_interface_net(e) || !own_network_route(e) || has_address_on_network(e)) return false;
  vpn_log(kLogModule, __LINE__, op, "%s has no address on %s/%s any more, its network route is not put back",
          e.ifname, dotted(e.dst & e.netmask).c_str(), dotted(e.netmask).c_str());
  return true;
}

// Adds the host's routes back. A route whose gateway is reached only through
// another one of the list (a network route through the interface, say) is
// refused until that one is in: refused ones are tried again as long as a
// pass puts at least one more route back.
// With `stop_at_end` it stops between routes once an end is asked and
// answers the routes it did not put back (else nothing). `unfinished`, when
// given, gets the routes whose last add was skipped or cut at its bound: the
// table tells later whether they are in.
route_list put_routes_back(const route_list& routes, bool stop_at_end = false, route_list* unfinished = nullptr) {
  route_list todo = routes;
  while (!todo.empty()) {
    route_list refused;
    route_list cut;
    for (size_t i = 0; i < todo.size(); ++i) {
      if (stop_at_end && end_asked()) {
        refused.insert(refused.end(), todo.begin() + static_cast<std::ptrdiff_t>(i), todo.end());
        return refused;
      }
      run_outcome how = run_outcome::ran;
      if (add_route_checked(todo[i], &how) == 0) continue;
      refused.push_back(todo[i]);
      if (how != run_outcome::ran) cut.push_back(todo[i]);
    }
    if (refused.size() == todo.size()) {
      if (unfinished) unfinished->insert(unfinished->end(), cut.begin(), cut.end());
      break;
    }
    todo = std::move(refused);
  }
  return {};
}

// The repair's deletes of what the set-up added, front to back. What is not
// gone stays recorded, for the new set-up and the teardown: the tunnel's
// default route (the repair leaves it), the peer route when `keep_peer` (a
// recreated device's, which the new set-up records again), a route whose
// delete the tool refused or that ran past its bound while the table still
// shows it, and, once an end is asked, everything not tried yet.
void delete_recorded_for_repair(bool keep_peer) {
  const char* const op = "reconn_delete_route";
  route_list kept;
  route_list failed;
  for (size_t i = 0; i < rt_del_list.size(); ++i) {
    const vpn_route_entry& e = rt_del_list[i];
    if (end_asked()) {
      // The end's teardown deletes what the repair did not get to.
      kept.insert(kept.end(), rt_del_list.begin() + static_cast<std::ptrdiff_t>(i), rt_del_list.end());
      break;
    }
    if (e.dst == 0 || (keep_peer && e.dst == kPeerAddr)) {
      kept.push_back(e);
      continue;
    }
    if (del_route_mac(e, 3, 3) != 0) failed.push_back(e);
  }
  if (!failed.empty()) {
    route_list table;
    const bool read = route_table_read(table) == 0;
    for (const vpn_route_entry& e : failed) {
      if (read && !route_listed(table, e)) continue;  // gone all the same
      char cmd[kCommandBufferSize] = {};
      build_route_command(e, false, cmd, sizeof cmd);
      vpn_log(kLogModule, __LINE__, op, "'%s' did not go through, the route stays recorded", cmd);
      kept.push_back(e);
    }
  }
  rt_del_list = std::move(kept);
}

// Once an end is asked the repair stops between host changes: the teardown
// undoes what is still recorded.
bool stopped_for_end(const char* op) {
  if (!end_asked()) return false;
  vpn_log(kLogModule, __LINE__, op, "the daemon ends: the repair stops, the teardown puts back the rest");
  return true;
}

// The repair of reconn_delete_route. The daemon's routes go first, so that
// none of them refuses a host route of the same destination and mask. False
// when it stopped for the end.
bool undo_tunnel_routes(bool keep_peer) {
  // Logged as the operation whose repair this is.
  const char* const op = "reconn_delete_route";
  keep_saved_default(rt_add_list);
  const int ret = get_default_route_interface(new_ifname);
  vpn_log(kLogModule, __LINE__, op, "ret %d, new interface name: %s,old interface name: %s", ret, new_ifname,
          qn_route.ifname);

  delete_recorded_for_repair(keep_peer);
  if (stopped_for_end(op)) return false;

  route_list back;
  for (const vpn_route_entry& e : rt_add_list) {
    if (e.dst == 0) continue;  // the host's default route: restore_default_route's job
    if (std::any_of(rt_del_list.begin(), rt_del_list.end(),
                    [&](const vpn_route_entry& d) { return same_route_key(d, e); })) {
      // A route of the session that stays (its delete did not go through)
      // refuses this one: the teardown deletes that first, then adds it.
      g_deferred_routes.push_back(e);
      continue;
    }
    if (!through_interface_net(e)) {
      back.push_back(e);
      continue;
    }
    if (own_network_route(e)) {
      // Back while the interface is on that network, whatever its address
      // there now (refused when the kernel made it again).
      if (!stale_network_route(e, op)) back.push_back(e);
      continue;
    }
    // A static route through the interface that carries the default route
    // now is the host's too: back with the others.
    if (std::strcmp(new_ifname, e.ifname) == 0 && std::strcmp(new_ifname, qn_route.ifname) == 0) {
      back.push_back(e);
      continue;
    }
    char old_ip[16] = {};
    char cur_ip[16] = {};
    const int r1 = get_bakup_interface_addr(e.ifname, old_ip);
    vpn_log(kLogModule, __LINE__, op, "get_bakup_interface_addr ret %d", r1);
    const int r2 = get_interface_address_by_ifname(e.ifname, cur_ip);
    vpn_log(kLogModule, __LINE__, op, "ret %d,interface %s current ip: %s,interface old ip: %s", r2, e.ifname, cur_ip,
            old_ip);
    if (std::strcmp(cur_ip, old_ip) == 0)
      back.push_back(e);
    else
      g_deferred_routes.push_back(e);
  }
  // What is not put back once an end is asked stays recorded for the teardown.
  rt_add_list = put_routes_back(back, true);
  if (stopped_for_end(op)) return false;

  if (dns_config_kept()) restore_dns_config();
  return true;
}

// After the earlier set-up was put back without the repair before the
// reconnection, the tunnel's default route may have gone with a replaced
// device while the host's own one is still deleted: nothing would then lead
// to the gateway. Put the host's one back, unless it has an unscoped default
// route again by now, so that the new set-up starts from the host as it was.
void put_host_default_back(const vpn_route_entry& host_default) {
  route_list now;
  if (route_snapshot_mac(now, "") == -1) return;
  for (const vpn_route_entry& e : now)
    if (e.dst == 0 && !(e.flags & rtdump::RTF_IFSCOPE)) return;
  vpn_log(kLogModule, __LINE__, "reconnected_add_route",
          "the host has no default route, its own through %s is put back", dotted(host_default.gateway).c_str());
  add_route_mac(host_default, 3, 3);
}

std::string route_fields(const vpn_route_entry& e) {
  char name[sizeof e.ifname + 1] = {};
  std::memcpy(name, e.ifname, strnlen(e.ifname, sizeof e.ifname));
  char nums[96];
  std::snprintf(nums, sizeof nums, " %08x %08x %08x %x %d", e.dst, e.gateway, e.netmask, e.flags, e.gw_family);
  return record_field(name) + nums;
}

bool route_of_fields(const std::vector<std::string>& f, vpn_route_entry* e) {
  if (f.size() != 7 || f[1].size() >= sizeof e->ifname) return false;
  *e = vpn_route_entry{};
  copy_text(e->ifname, sizeof e->ifname, f[1].c_str());
  unsigned dst = 0, gw = 0, mask = 0, flags = 0;
  int fam = 0;
  char tail = 0;
  const std::string nums = f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6];
  if (std::sscanf(nums.c_str(), "%x %x %x %x %d %c", &dst, &gw, &mask, &flags, &fam, &tail) != 5) return false;
  e->dst = dst;
  e->gateway = gw;
  e->netmask = mask;
  e->flags = flags;
  e->gw_family = fam;
  return true;
}

std::string route_item(const char* whose, const vpn_route_entry& e) {
  const uint32_t mask = e.dst == 0 ? 0 : e.netmask;
  std::string text = std::string(whose) + " route to " + dotted(e.dst) + "/" + dotted(mask);
  if (e.gw_family == AF_INET) return text + " via " + dotted(e.gateway);
  char name[sizeof e.ifname + 1] = {};
  std::memcpy(name, e.ifname, strnlen(e.ifname, sizeof e.ifname));
  return text + " on " + name;
}
}  // namespace

void routes_record(const vpn_route_entry* pending) {
  std::vector<std::string> lines;
  char lum[sizeof qn_route.ifname + 1] = {};
  std::memcpy(lum, qn_route.ifname, strnlen(qn_route.ifname, sizeof qn_route.ifname));
  if (lum[0]) lines.push_back("lum " + record_field(lum));
  route_list host = rt_add_list;
  for (const vpn_route_entry& e : g_deferred_routes)
    if (!route_listed(host, e)) host.push_back(e);
  {
    std::lock_guard<std::mutex> lk(g_saved_default_lock);
    if (g_default_taken && !route_listed(host, g_saved_default)) host.push_back(g_saved_default);
  }
  for (const vpn_route_entry& e : host) lines.push_back("host " + route_fields(e));
  for (const vpn_route_entry& e : rt_del_list) lines.push_back("session " + route_fields(e));
  // The teardown deletes it through its own command, and so must the next
  // start after a crash: a session route like the others there.
  if (vpn_route_entry local{}; local_access_route(&local)) lines.push_back("session " + route_fields(local));
  if (pending) lines.push_back("pending " + route_fields(*pending));
  change_record_put("routes", std::move(lines));
}

void routes_take_back(const std::vector<std::string>& lines) {
  route_list table;
  const bool read = route_table_read(table) == 0;
  rt_add_list.clear();
  rt_del_list.clear();
  bool default_stands = false;
  for (const vpn_route_entry& t : table)
    if (t.dst == 0 && !(t.flags & rtdump::RTF_IFSCOPE)) default_stands = true;
  route_list host, session;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = record_fields(line);
    if (f.size() == 2 && f[0] == "lum") {
      copy_text(if_name_to_lum, sizeof if_name_to_lum, f[1].c_str());
      continue;
    }
    vpn_route_entry e{};
    if (f.empty() || !route_of_fields(f, &e) || (f[0] != "host" && f[0] != "session" && f[0] != "pending")) {
      take_back_note("route line '" + line + "'", "not understood");
      continue;
    }
    if (f[0] == "host") {
      host.push_back(e);
    } else if (!route_listed(session, e)) {
      session.push_back(e);
    }
  }
  // A route of the run's is deleted only while the table shows it as the run
  // recorded it (destination, mask, scope and next hop).
  for (const vpn_route_entry& e : session) {
    if (!read) {
      take_back_note(route_item("the run's", e), "the routing table cannot be read");
    } else if (route_listed(table, e)) {
      rt_del_list.push_back(e);
    } else if (std::any_of(table.begin(), table.end(), [&](const vpn_route_entry& t) { return same_route_key(t, e); })) {
      take_back_note(route_item("the run's", e), "the table holds another route there now");
    } else {
      take_back_gone(route_item("the run's", e));
    }
  }
  for (const vpn_route_entry& e : host) {
    // One the run deleted and then added as its own stands only as the
    // run's: it goes, and the host's comes back after it.
    if (read && route_listed(table, e) && !route_listed(rt_del_list, e)) {
      take_back_gone(route_item("the host's deleted", e) + " (it stands again)");
    } else if (e.dst == 0 && default_stands) {
      take_back_note(route_item("the host's default", e), "a default route stands");
    } else {
      rt_add_list.push_back(e);
    }
  }
  const route_list todo_host = rt_add_list;
  const route_list todo_session = rt_del_list;
  restore_routes();
  restore_default_route();
  route_list after;
  const bool after_read = route_table_read(after) == 0;
  for (const vpn_route_entry& e : todo_session) {
    if (after_read && route_listed(after, e) && !route_listed(todo_host, e))
      take_back_note(route_item("the run's", e), "the route tool did not delete it");
    else
      take_back_note(route_item("the run's", e));
  }
  for (const vpn_route_entry& e : todo_host) {
    const bool back = after_read && (e.dst == 0 ? std::any_of(after.begin(), after.end(), [](const vpn_route_entry& t) {
                                       return t.dst == 0 && !(t.flags & rtdump::RTF_IFSCOPE);
                                     })
                                                : route_listed(after, e));
    if (back)
      take_back_note(route_item(e.dst == 0 ? "the host's default" : "the host's deleted", e));
    else
      take_back_note(route_item(e.dst == 0 ? "the host's default" : "the host's deleted", e),
                     "the route tool did not put it back");
  }
  std::memset(if_name_to_lum, 0, sizeof if_name_to_lum);
}

char new_ifname[104] = {};

void set_read_command_hook(read_command_hook hook) {
  std::lock_guard<std::mutex> lk(g_read_hook_lock);
  g_read_hook = std::move(hook);
}

namespace {
// Logged as the operation these serve.
#define RESTORE_LOG(...) vpn_log(kLogModule, __LINE__, "restore_default_route", __VA_ARGS__)

// The router of the first active service on `want` that has one, each
// service asked logged; false when none has.
bool router_of_service_on(const std::vector<std::string>& ids, const char* want, in_addr* gw) {
  for (const std::string& id : ids) {
    std::string router;
    std::string ifname;
    get_network_service_info(id.c_str(), router, ifname);
    RESTORE_LOG("ns %s, router %s, if %s\n", id.c_str(), router.c_str(), ifname.c_str());
    if (router.empty() || ifname.empty() || ifname != want) continue;
    if (::inet_pton(AF_INET, router.c_str(), gw) != 1) {
      // A router text that is no IPv4 address would make a bogus route.
      RESTORE_LOG("router %s of service %s is no IPv4 address, not used", router.c_str(), id.c_str());
      continue;
    }
    return true;
  }
  return false;
}

// What the teardown still owes once the utun device is closed: the host's
// default route when the tunnel's (whose delete did not go through) refused
// it, the session's routes that wait for that retry, and the check of every
// run that did not go through. Like the lists, only the teardown touches it.
struct teardown_state {
  bool default_pending = false;
  vpn_route_entry saved{};
  std::vector<std::string> ids;
  char lum[sizeof if_name_to_lum] = {};
  route_list after_close;        // session routes deleted once the device is closed
  bool local_access_undo = false;
  route_list unsure_deleted;     // session routes whose delete did not go through
  route_list unsure_added;       // host routes whose add was skipped or cut
};
teardown_state g_teardown;

// Adds a default route through `gw`; false when the route tool refused it.
bool add_default_route(uint32_t gw) {
  vpn_route_entry e{};
  e.gateway = gw;
  e.gw_family = AF_INET;
  run_outcome how = run_outcome::ran;
  const int status = add_route_checked(e, &how);
  if (status == 0) return true;
  if (how != run_outcome::ran) g_teardown.unsure_added.push_back(e);
  RESTORE_LOG("default route through %s refused by the route tool (%d)", dotted(gw).c_str(), status);
  return false;
}

// The default route goes back through the link the host's own one left by
// (its router now, which may have changed meanwhile, else the route as it
// was), not through the link that leads to the gateway: the two may differ.
// Only when neither is accepted, the gateway's link's router (`lum`) is
// tried. True when one was put back.
bool put_default_route_back(const std::vector<std::string>& ids, const vpn_route_entry& saved, const char* lum) {
  char via[sizeof saved.ifname + 1] = {};
  copy_text(via, sizeof via, saved.ifname[0] ? saved.ifname : lum);
  in_addr gw{};
  const bool have_router = router_of_service_on(ids, via, &gw);
  if (have_router) {
    RESTORE_LOG("restore default route : add route\n");
    if (add_default_route(gw.s_addr)) return true;
  }
  if (saved.gateway != 0 && !(have_router && gw.s_addr == saved.gateway)) {
    // Without this the host would end without any default route.
    if (have_router)
      RESTORE_LOG("the saved default route through %s is put back", dotted(saved.gateway).c_str());
    else
      RESTORE_LOG("no router for %s in the network-service store, the saved default route through %s is put back",
                  via, dotted(saved.gateway).c_str());
    if (add_default_route(saved.gateway)) return true;
  }
  if (std::strcmp(via, lum) == 0) return false;
  const uint32_t refused = have_router ? gw.s_addr : 0;
  if (!router_of_service_on(ids, lum, &gw) || gw.s_addr == refused || gw.s_addr == saved.gateway) return false;
  RESTORE_LOG("no default route through %s could be put back, the router %s of %s is used", via,
              dotted(gw.s_addr).c_str(), lum);
  return add_default_route(gw.s_addr);
}

// True while the table holds the tunnel's unscoped default route, which
// refuses the host's own.
bool tunnel_default_stands() {
  route_list now;
  return route_table_read(now) == 0 && tunnel_default_in(now);
}

// Set when the repair before a reconnection took the next hop's pin away:
// the repair after it pins again. Both run under the controller.
bool g_pin_to_redo = false;

// The host's default route back, when a set-up took it away.
void default_route_back(const char* lum) {
  vpn_log_plain("restore default route begin\n");
  vpn_route_entry saved{};
  bool taken = false;
  {
    std::lock_guard<std::mutex> lk(g_saved_default_lock);
    saved = g_saved_default;
    taken = g_default_taken;
    g_saved_default = vpn_route_entry{};
    g_default_taken = false;
  }
  std::vector<std::string> ids;
  get_active_network_service(ids);
  if (!taken) {
    // A default route of the host's own still stands, or the host had none.
    RESTORE_LOG("no default route was taken away, none is added");
  } else if (!put_default_route_back(ids, saved, lum) && tunnel_default_stands()) {
    RESTORE_LOG("the tunnel's default route still stands, the host's is tried again once the tunnel's device "
                "is closed");
    g_teardown.default_pending = true;
    g_teardown.saved = saved;
    g_teardown.ids = std::move(ids);
    copy_text(g_teardown.lum, sizeof g_teardown.lum, lum);
  }
  vpn_log_plain("restore default route end\n");
}

// Waits, a bounded time, for the closed device to take its routes along (a
// device still watched by the main loop's wait, up to 3 s, goes when that
// wait ends): until `stands` finds none of them in the table. True once
// they are gone.
template <typename Pred>
bool await_device_routes_gone(Pred stands) {
  constexpr int kStepMs = 50;
  const int bound_ms = end_wait_bound(4000);
  for (int waited = 0;; waited += kStepMs) {
    route_list table;
    if (route_table_read(table) != 0 || !stands(table)) return true;
    if (waited >= bound_ms) return false;
    timespec pause{0, kStepMs * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

bool await_tunnel_default_gone() { return await_device_routes_gone(tunnel_default_in); }

void delete_session_route(const vpn_route_entry& e) {
  if (del_route_mac(e, 3, 3) != 0) g_teardown.unsure_deleted.push_back(e);
}

// The session's routes that the device's close leaves go first (the
// gateway's and the next hop's host routes, excluded networks, local
// access), then those through the device: a teardown cut short leaves what
// the close takes along anyway.
void delete_session_routes(const route_list& session) {
  for (const vpn_route_entry& e : session)
    if (!through_device(e)) delete_session_route(e);
  if (std::exchange(g_teardown.local_access_undo, false)) forknexec(g_restorelocalaccesscmd, 0);
  for (const vpn_route_entry& e : session)
    if (through_device(e)) delete_session_route(e);
}

// Once the device is closed, the runs that did not go through are looked up
// in the routing table: what it shows done is no left-over, what it shows
// undone is (the left-over line counts what stays on the host).
void check_unfinished_runs() {
  teardown_state& t = g_teardown;
  if (t.unsure_deleted.empty() && t.unsure_added.empty()) return;
  await_device_routes_gone([&](const route_list& table) {
    return std::any_of(t.unsure_deleted.begin(), t.unsure_deleted.end(),
                       [&table](const vpn_route_entry& e) { return through_device(e) && route_listed(table, e); });
  });
  route_list table;
  if (route_table_read(table) != 0) return;  // the runner's marks stand
  char cmd[kCommandBufferSize];
  for (const vpn_route_entry& e : t.unsure_deleted)
    if (build_route_command(e, false, cmd, sizeof cmd) == 0) end_change_checked(cmd, !route_listed(table, e));
  for (const vpn_route_entry& e : t.unsure_added) {
    if (build_route_command(e, true, cmd, sizeof cmd) != 0) continue;
    // Any unscoped default route is the host's back.
    const bool in = e.dst == 0 ? std::any_of(table.begin(), table.end(),
                                             [](const vpn_route_entry& r) {
                                               return r.dst == 0 && !(r.flags & rtdump::RTF_IFSCOPE);
                                             })
                               : route_listed(table, e);
    end_change_checked(cmd, in);
  }
}
}  // namespace

void route_state_reset_for_test() {
  rt_ori_list.clear();
  rt_add_list.clear();
  rt_del_list.clear();
  qn_route = vpn_route_entry{};
  iface_list.clear();
  std::memset(new_ifname, 0, sizeof new_ifname);
  std::memset(if_name_to_lum, 0, sizeof if_name_to_lum);
  {
    std::lock_guard<std::mutex> lk(g_saved_default_lock);
    g_saved_default = vpn_route_entry{};
    g_default_taken = false;
  }
  g_repaired = false;
  g_deferred_routes.clear();
  g_teardown = teardown_state{};
  g_pin_to_redo = false;
}

void restore_routes() {
  g_repaired = false;
  g_teardown = teardown_state{};
  keep_saved_default(rt_add_list);
  route_list back;
  for (const vpn_route_entry& e : rt_add_list)
    if (e.dst != 0 && !stale_network_route(e, "restore_routes")) back.push_back(e);
  back.insert(back.end(), g_deferred_routes.begin(), g_deferred_routes.end());
  rt_add_list.clear();
  g_deferred_routes.clear();
  // The host's own routes come back before the session's go, so that a
  // teardown cut short leaves additions behind, never losses: first the
  // tunnel's default route and any route of the session that would refuse
  // one of the host's, then the host's routes and its default route, then
  // the rest of the session's.
  route_list session;
  for (const vpn_route_entry& e : rt_del_list) {
    const bool in_the_way =
        e.dst == 0 ||
        std::any_of(back.begin(), back.end(), [&](const vpn_route_entry& h) { return same_route_key(e, h); });
    if (in_the_way)
      delete_session_route(e);
    else
      session.push_back(e);
  }
  rt_del_list.clear();
  put_routes_back(back, false, &g_teardown.unsure_added);
  default_route_back(if_name_to_lum);
  g_teardown.local_access_undo =
      IsEnableLocalAccess() && is_fulltunnel() && g_restorelocalaccesscmd[0] != '\0';
  if (g_teardown.default_pending) {
    // The tunnel's default route stands, so the host's waits for the
    // device's close: the session's other routes wait behind it, so that a
    // hung delete cannot spend the end's time before the default is back.
    g_teardown.after_close = std::move(session);
    return;
  }
  delete_session_routes(session);
}

void restore_default_route() {
  teardown_state& t = g_teardown;
  if (std::exchange(t.default_pending, false)) {
    if (!await_tunnel_default_gone())
      RESTORE_LOG("the tunnel's default route still stands after its device was closed");
    RESTORE_LOG("the tunnel's device is closed, the host's default route is tried again");
    if (!put_default_route_back(t.ids, t.saved, t.lum)) RESTORE_LOG("the host's default route could not be put back");
  }
  if (!t.after_close.empty() || t.local_access_undo) {
    // Those through the device went with it; one that did not is deleted
    // after the others.
    route_list left;
    route_list table;
    const bool read = route_table_read(table) == 0;
    for (const vpn_route_entry& e : t.after_close)
      if (!through_device(e) || !read || route_listed(table, e)) left.push_back(e);
    delete_session_routes(left);
  }
  check_unfinished_runs();
  t = teardown_state{};
}
#undef RESTORE_LOG

int get_network_service_info(const char* service_id, std::string& router, std::string& ifname) {
  const auto entity = open_service_entity({kLogModule, __LINE__, __func__}, service_id, kSCNetworkProtocolTypeIPv4);
  if (!entity) return 1;
  const SCNetworkProtocolRef& ipv4 = entity->proto;
  if (!ipv4) {
    VPN_LOG("service %s: no IPv4 protocol, no router and interface", service_id);
    return 0;
  }
  CFDictionaryRef config = SCNetworkProtocolGetConfiguration(ipv4);
  const bool manual =
      config && CFStringEqual(CFDictionaryGetValue(config, kSCPropNetIPv4ConfigMethod), kSCValNetIPv4ConfigMethodManual);

  CFTypeRef router_value;
  CFTypeRef ifname_value;
  const std::string key = std::string("State:/Network/Service/") + service_id + "/IPv4";
  if (manual) {
    VPN_LOG("service %s: manual.", service_id);
    router_value = CFDictionaryGetValue(config, kSCPropNetIPv4Router);
  } else {
    VPN_LOG("service %s: dhcp.", service_id);
  }
  SCDynamicStoreRef store = SCDynamicStoreCreate(kSCClientName, nullptr, nullptr);
  if (!store) {
    VPN_LOG("SCDynamicStoreCreate failed, error %d: %s", SCError(), SCErrorString(SCError()));
    return 1;
  }
  CFDictionaryRef state = SCDynamicStoreCopyValue(store, key.c_str());
  if (manual) {
    if (!state) VPN_LOG("service %s: manual, dynamic ipv4 config is empty.", service_id);
  } else {
    if (!state) VPN_LOG("service %s: dhcp, but ipv4 config is empty.", service_id);
    router_value = CFDictionaryGetValue(state, kSCPropNetIPv4Router);
  }
  ifname_value = CFDictionaryGetValue(state, kSCPropInterfaceName);

  if (!router_value)
    VPN_LOG("service %s: router is not set.", service_id);
  else if (CFStringToCString(router_value, kCFStringEncodingUTF8, router))
    VPN_LOG("service %s: router %s", service_id, router.c_str());
  else
    VPN_LOG("service %s: convert router failed", service_id);

  if (!ifname_value)
    VPN_LOG("service %s: ifname is not set.", service_id);
  else if (CFStringToCString(ifname_value, kCFStringEncodingUTF8, ifname))
    VPN_LOG("service %s: ifname %s", service_id, ifname.c_str());
  else
    VPN_LOG("service %s: convert ifname failed", service_id);
  return 0;
}

bool default_route_is_tun() {
  std::string out;
  if (read_command("/sbin/route get default", 511, &out) && !out.empty()) return out.find("utun") != std::string::npos;
  // A tool that failed, hung or printed nothing is no news that the default
  // route left the tunnel (a repair beside the tunnel's default would delete
  // the gateway's route under it): the routing table decides, and one that
  // cannot be read leaves the tunnel as it is.
  route_list table;
  return route_table_read(table) != 0 || tunnel_default_in(table);
}

int reconn_delete_route() {
  undo_tunnel_routes(false);
  // The network may have changed under the session (another router behind
  // the same address): the pin goes with the routes, and comes back with them.
  if (restore_host_mac()) g_pin_to_redo = true;
  g_repaired = true;
  routes_record(nullptr);
  return 0;
}

int get_default_route_interface(char* out) {
  std::string text;
  if (!read_command("/sbin/route -n get default", 1 << 20, &text)) return -1;
  // Lines as a 1024-byte line reader sees them.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > 1023) end = pos + 1023;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    size_t at = line.find("interface:");
    if (at == std::string::npos) continue;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string name = at + 11 <= line.size() ? line.substr(at + 11) : std::string();
    copy_text(out, 104, name.c_str());
    VPN_LOG("reconn get new interface is %s", out);
    break;
  }
  return 0;
}

int get_bakup_interface_addr(const char* name, char* out) {
  for (const interface_ip& i : iface_list) {
    if (std::strncmp(i.ifname, name, sizeof i.ifname) != 0) continue;
    char ip[sizeof i.ipaddr + 1] = {};
    std::memcpy(ip, i.ipaddr, sizeof i.ipaddr);
    copy_text(out, 16, ip);
    return 0;
  }
  return -1;
}

int get_interface_address_by_ifname(const char* name, char* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errno;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST] = {};
    int rc = ::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      VPN_LOG(" getnameinfo failed %d", rc);
      continue;
    }
    VPN_LOG(" %s address: %s\n", i->ifa_name, host);
    if (std::strcmp(i->ifa_name, name) == 0) {
      copy_text(out, 16, host);
      break;
    }
  }
  ::freeifaddrs(list);
  return 0;
}

int reconnected_add_route(vpnc_session* s) {
  if (!std::exchange(g_repaired, false) && setup_recorded()) {
    // The earlier set-up is still recorded (for instance a full tunnel whose
    // device was recreated, taking its default route along): put it back
    // first, so that its host routes return and nothing is recorded twice.
    VPN_LOG("routes of the earlier set-up are still recorded, putting them back first");
    vpn_route_entry host_default{};
    // One through an interface has no next hop the route command could name.
    const bool had_default = recorded_host_default(rt_add_list, &host_default) && host_default.gateway != 0;
    if (!undo_tunnel_routes(true)) return -1;
    if (had_default) put_host_default_back(host_default);
  }
  rt_ori_list.clear();
  rt_add_list.clear();
  if (route_snapshot_mac(rt_ori_list, "") == -1) {
    VPN_LOG("save original route table failed");
    return -1;
  }
  // A route still recorded (its delete did not go through) is the session's,
  // not the host's: the new set-up neither deletes it as the host's nor
  // finds the way to the gateway through it.
  std::erase_if(rt_ori_list, [](const vpn_route_entry& e) { return route_listed(rt_del_list, e); });
  VPN_LOG("qn_route ip is %s", dotted(qn_route.gateway).c_str());
  if (find_route(s->connect_ip, rt_ori_list, &qn_route) == 0) return -1;
  VPN_LOG("qn_route name is %s", qn_route.ifname);
  VPN_LOG("qn_route ip is %s", dotted(qn_route.gateway).c_str());
  std::memset(if_name_to_lum, 0, sizeof if_name_to_lum);
  copy_text(if_name_to_lum, sizeof if_name_to_lum, qn_route.ifname);
  iface_list.clear();
  const int ret = get_active_interface_addr(iface_list);
  VPN_LOG("get_active_interface_addr ret %d", ret);
  // The set-up records the device's current peer route itself.
  std::erase_if(rt_del_list, [](const vpn_route_entry& e) { return e.dst == kPeerAddr; });
  if (set_vpn_route_table(&qn_route, s) == -1) {
    VPN_LOG("set vpn route table failed");
    return -1;
  }
  if (std::exchange(g_pin_to_redo, false) && !end_asked())
    sethost_mac(qn_route.gateway != 0 ? qn_route.gateway : s->connect_ip, qn_route.ifname);
  set_vpn_dns_server_mac(&dnsconfig);
  routes_record(nullptr);
  return 0;
}
