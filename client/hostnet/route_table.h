// Route entries against the kernel's IPv4 routing table: reading it, and the
// runs of /sbin/route that add and delete an entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/process/command_runner.h"
#include "client/records/route_entry.h"

// Size of the command buffers the host-network modules build their tool
// lines in.
inline constexpr size_t kCommandBufferSize = 1024;

// True when `s` (bounded by `max`) is a non-empty interface name that can be
// put on a shell line as it is.
bool ifname_is_shell_safe(const char* s, size_t max);

int route_snapshot_mac(route_list& list, const char* text);
int route_snapshot_4one_mac(route_list& list, const char* text);
int add_route_mac(const vpn_route_entry& e, int kind, int via);
// The route tool's exit status: 0 when it deleted the route; else refused,
// or -1 when it could not run or was skipped or cut at its bound.
int del_route_mac(const vpn_route_entry& e, int kind, int via);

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

// The /sbin/route command for an entry. Answers 0, or -1 (with `out` empty)
// when the entry's interface name cannot go on a shell line or the command
// would not fit.
int build_route_command(const vpn_route_entry& e, bool add, char* out, size_t out_size);
