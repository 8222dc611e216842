// Host-network helpers shared between the modules and their unit tests:
// dump walks on plain buffers, command builders, the ARP lookup and the
// file-system root seam.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/records/config_records.h"
#include "client/records/route_entry.h"
#include "platform/route_dump.h"

inline constexpr size_t kCommandBufferSize = 1024;

// True when `s` (bounded by `max`) is a non-empty interface name that can be
// put on a shell line as it is.
bool ifname_is_shell_safe(const char* s, size_t max);

// Routing-table dump walks; the layout is that of platform/route_dump.h.
// Both stop at a message of length 0 or one that reaches past `len`.
int walk_route_snapshot(const uint8_t* buf, size_t len, route_list& list);
int walk_route_4one(const uint8_t* buf, size_t len, route_list& list);
// Appends one route-table backup line per static IPv4 route of the dump.
void walk_route_backup(const uint8_t* buf, size_t len, std::string& out);

// 1 when the kernel's table holds a route (static or not) to net/mask of
// the same scope: scoped to the interface `scope`, or unscoped when `scope`
// is null. Cloned and link-layer entries never count. 0 when not, -1 when
// the table cannot be read.
int route_table_has(uint32_t net, uint32_t mask, const char* scope);

// Every route of the kernel's table (static or not; cloned and link-layer
// entries left out) appended to `out`, for a check of what stands: its
// destination, mask, flags and next hop (gateway, or interface name). 0, or
// -1 when the table cannot be read.
int route_table_read(route_list& out);

// True when two entries name the same route for the tool and the kernel:
// destination, mask and scope (an add of one is refused while the other
// stands, a delete of one takes the other).
bool same_route_key(const vpn_route_entry& a, const vpn_route_entry& b);
// The same key through the same next hop (the same gateway address, or the
// same interface): one route, as recorded or as the table shows it.
bool same_route(const vpn_route_entry& a, const vpn_route_entry& b);
bool route_listed(const route_list& list, const vpn_route_entry& e);
// The add of add_route_mac, answering the route tool's exit status (0: the
// route was added; else refused, or -1 when no command could be run or the
// run was skipped or cut: `how` tells).
int add_route_checked(const vpn_route_entry& e, run_outcome* how = nullptr);
// An add that the restore may undo: run only when the table has no route of
// the entry's destination and mask, and true only when the tool took it or,
// its run refused or cut, the route stands after it.
bool add_route_owned(const vpn_route_entry& e);
// Every route a set-up adds: add_route_owned, and recorded in rt_del_list
// when it is ours (once: a record a repair kept may name it already). A
// refused add or a route of the host's own is never recorded, so no repair
// or teardown deletes it.
void add_route_recorded(const vpn_route_entry& e);
// The route lists in the record of host changes, with the add about to run
// (`pending`, may be null).
void routes_record(const vpn_route_entry* pending);

// The /sbin/route command for an entry. Answers 0, or -1 (with `out` empty)
// when the entry's interface name cannot go on a shell line or the command
// would not fit.
int build_route_command(const vpn_route_entry& e, bool add, char* out, size_t out_size);

// ARP table.
struct arp_link {
  rtdump::sockaddr_dl head;
  const uint8_t* data;  // sdl_data: name, then address
  size_t data_len;      // bytes of sdl_data inside the message
};
using arp_callback = void (*)(const arp_link& dl, const rtdump::sockaddr_inarp& in,
                              const rtdump::rt_msghdr& rtm, char* text);
inline constexpr size_t kMacTextSize = 32;
void ether_print(const unsigned char* six_bytes, char* text);
void print_entry(const arp_link& dl, const rtdump::sockaddr_inarp& in, const rtdump::rt_msghdr& rtm,
                 char* text);
// Calls `cb` for every entry with IPv4 address `addr` (network order), or for
// every entry when `addr` is 0. Answers 0, or -1 when the table cannot be read.
int search(unsigned long addr, arp_callback cb, char* text);
int walk_arp_dump(const uint8_t* buf, size_t len, uint32_t addr, arp_callback cb, char* text);
using arp_visit =
    std::function<void(const arp_link& dl, const rtdump::sockaddr_inarp& in, const rtdump::rt_msghdr& rtm)>;
int walk_arp_entries(const uint8_t* buf, size_t len, uint32_t addr, const arp_visit& visit);
// The ARP table's dump; 0, or -1 (logged) when it cannot be read.
int read_arp_table(std::unique_ptr<uint8_t[]>* out, size_t* len);
void getGwMac(unsigned long ip, char* mac);

// Tunnel-route steps.
int filterout_exclude_route_entry(const vpn_route_entry& e);
void clean_all_old_routes(route_list& snapshot, route_list& deleted);
void clean_old_net_route(const vpn_route_entry& resource, route_list& snapshot, route_list& deleted);
void set_excludenetwork_route_entry(const char* ifname);
// set_vpn_route_table with the tunnel mode given instead of read from the
// configuration store.
struct vpnc_session;
int set_vpn_route_table_for(vpn_route_entry* route, vpnc_session* s, bool full_tunnel, bool local_access);

// Test seam: prefix put before the /etc paths of the host map ("" by default).
void hostnet_set_root(const char* prefix);
// `text` (a hosts file) without the lines `lines` names, each matched whole
// and taken once, the first still there; every other line stays as it was.
// `*removed` counts the lines taken.
std::string hosts_without_lines(const std::string& text, const std::vector<std::string>& lines, size_t* removed);
