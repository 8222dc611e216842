// Route repair around a reconnection and the restore at teardown, and the
// records both work from: what the set-up found, deleted and added.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "client/records/route_entry.h"
#include "client/records/session_record.h"

// The route records. The set-up fills them (the tunnel bring-up, the tunnel
// routes, every recorded add), the repair redoes them, the restore empties
// them.
extern route_list rt_ori_list;    // the host's static routes at set-up
extern route_list rt_add_list;    // host routes we deleted: added back by the restore
extern route_list rt_del_list;    // routes we added: deleted by the restore
extern vpn_route_entry qn_route;  // the host's route towards connect_ip

struct interface_ip {
  char ifname[16];
  char ipaddr[16];
};
// Every IPv4 address of the host as the routes were last set (the bring-up
// and the repair refill it); the repair compares against it.
extern std::vector<interface_ip> iface_list;

// Interface of the host's default route as the last repair read it.
extern char new_ifname[104];
// Interface of qn_route as the bring-up or the repair found it: read by the
// default-route restore, cleared by the teardown.
extern char if_name_to_lum[16];
// Unit tests only: the records, the repair's notes and the host default kept
// for the restore back to their state at start.
void route_state_reset_for_test();

// The teardown's restore_routes puts the host's own routes back, its default
// route among them, before it deletes the session's; restore_default_route,
// run once the utun device is closed, tries the host's default route again
// when the tunnel's stood in its way.
void restore_routes();
void restore_default_route();
bool default_route_is_tun();
// The repair around a reconnection.
int reconn_delete_route();
int reconnected_add_route(vpnc_session* s);

// Router and interface of one network service (left empty when it has none).
// 0, or 1 when the preferences or the dynamic store cannot be opened.
int get_network_service_info(const char* service_id, std::string& router, std::string& ifname);
// Interface of the current default route into `out` (104 bytes; kept when
// the tool names none). 0, or -1 when the route tool cannot be run.
int get_default_route_interface(char* out);
// Address the interface had when the routes were set (iface_list) into `out`
// (16 bytes). 0, or -1 when iface_list does not hold it.
int get_bakup_interface_addr(const char* name, char* out);
// Current IPv4 address of the interface into `out` (16 bytes; untouched when
// it has none). 0, or the error number of a failed interface listing.
int get_interface_address_by_ifname(const char* name, char* out);

// Test seam: when set, the output of the route tool is asked of the hook
// (false: the tool could not be run) instead of running it.
using read_command_hook = std::function<bool(const std::string& cmd, std::string* output)>;
void set_read_command_hook(read_command_hook hook);

// The route lists in the record of host changes, with the add about to run
// (`pending`, may be null).
void routes_record(const vpn_route_entry* pending);
// The next start: what a run that ended without its teardown left, taken
// back from its record's section with the rules of every end, each item
// logged (change_record.h).
void routes_take_back(const std::vector<std::string>& lines);
