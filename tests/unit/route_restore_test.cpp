#include "client/hostnet/route_restore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/hostnet/route_table.h"
#include "client/records/route_entry.h"
#include "platform/route_dump.h"
#include "tests/unit/hostnet_test_util.h"
#include "tests/unit/sysconfig_fixture.h"

namespace {
using rtdump::RTF_CLONING;
using rtdump::RTF_GATEWAY;
using rtdump::RTF_HOST;
using rtdump::RTF_IFSCOPE;
using rtdump::RTF_STATIC;

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

vpn_route_entry via_gateway(const char* dst, const char* mask, const char* gw, uint32_t flags = 0) {
  vpn_route_entry e{};
  e.dst = ip(dst);
  e.netmask = ip(mask);
  e.gateway = ip(gw);
  e.gw_family = 2;
  e.flags = flags;
  return e;
}

vpn_route_entry via_interface(const char* dst, const char* mask, const char* ifname, uint32_t flags = 0) {
  vpn_route_entry e{};
  e.dst = ip(dst);
  e.netmask = ip(mask);
  std::snprintf(e.ifname, sizeof e.ifname, "%s", ifname);
  e.flags = flags;
  return e;
}

interface_ip iface(const char* name, const char* addr) {
  interface_ip i{};
  std::snprintf(i.ifname, sizeof i.ifname, "%s", name);
  std::snprintf(i.ipaddr, sizeof i.ipaddr, "%s", addr);
  return i;
}

class RouteRestoreTest : public SysconfigRoot {
 protected:
  void SetUp() override {
    SysconfigRoot::SetUp();
    route_state_reset_for_test();
    // No tunnel configuration: a new set-up stops at its first check.
    config_records_reset_for_test();
    set_command_hook([this](const std::string& cmd, bool) { commands.push_back(cmd); });
    set_read_command_hook([this](const std::string& cmd, std::string* out) {
      reads.push_back(cmd);
      *out = route_output;
      return route_runs;
    });
    vpn_log_set_sink([this](int, const char* l) { log.emplace_back(l); });
  }
  void TearDown() override {
    vpn_log_set_sink(nullptr);
    set_command_status_hook(nullptr);
    set_command_hook(nullptr);
    set_read_command_hook(nullptr);
    config_records_reset_for_test();
    route_state_reset_for_test();
    SysconfigRoot::TearDown();
  }
  // The route command builders belong to another module; without them the
  // command texts cannot be checked.
  bool commands_built() {
    vpn_route_entry probe = via_gateway("0.0.0.0", "0.0.0.0", "192.0.2.99");
    commands.clear();
    add_route_mac(probe, 3, 3);
    bool ok = commands == std::vector<std::string>{"/sbin/route add default 192.0.2.99"};
    commands.clear();
    log.clear();
    return ok;
  }
  // A split set-up's records as a repair finds them, the default route on en0.
  void record_set_up_before_repair() {
    route_output = "   route to: default\ndestination: default\n       mask: default\n    gateway: 10.77.0.1\n"
                   "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC>\n";
    std::snprintf(qn_route.ifname, sizeof qn_route.ifname, "en0");
    // "lo" has the same address as when the routes were set, "en7" had one and
    // lost it, "nosuch9" had none then and has none now.
    iface_list = {iface("lo", "127.0.0.1"), iface("en7", "192.168.5.2")};
    rt_add_list = {
        via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
        via_interface("10.77.0.1", "255.255.255.255", "en0", RTF_HOST | RTF_STATIC),
        via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
        via_interface("10.50.7.0", "255.255.255.0", "en0", RTF_STATIC),
        via_interface("10.50.8.0", "255.255.255.0", "en7", RTF_STATIC),
        via_interface("127.0.0.0", "255.0.0.0", "lo", RTF_STATIC | RTF_CLONING),
        via_interface("192.168.6.0", "255.255.255.0", "nosuch9", RTF_STATIC),
    };
    rt_del_list = {
        via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1"),
        via_interface("10.1.0.0", "255.255.0.0", "utun0"),
        via_interface("1.1.1.1", "255.255.255.255", "utun0", RTF_HOST),
    };
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> commands;
  std::vector<std::string> reads;
  std::vector<std::string> log;
  std::string route_output;
  bool route_runs = true;
};

// The teardown's order: the tunnel's default route and any route of the
// session that would refuse one of the host's go first, then the host's own
// routes and its default route come back, and only then go the session's
// other routes (those the device's close leaves first, each group in the
// order they were added), so that a teardown cut short leaves additions
// behind, never losses, and of those the ones the close takes along last.
struct TeardownOrderCase {
  const char* name;
  route_list added;    // rt_del_list
  route_list deleted;  // rt_add_list
  std::vector<std::string> commands;
};

void PrintTo(const TeardownOrderCase& c, std::ostream* os) { *os << c.name; }

class TeardownOrder : public RouteRestoreTest, public ::testing::WithParamInterface<TeardownOrderCase> {};

TEST_P(TeardownOrder, PutsTheHostsOwnRoutesBackBeforeItDeletesTheSessions) {
  const TeardownOrderCase& c = GetParam();
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  rt_del_list = c.added;
  rt_add_list = c.deleted;
  restore_routes();
  EXPECT_TRUE(rt_del_list.empty());
  EXPECT_TRUE(rt_add_list.empty());
  EXPECT_EQ(commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TeardownOrder,
    ::testing::Values(
        TeardownOrderCase{
            "full_tunnel",
            {via_gateway("172.16.0.0", "255.240.0.0", "10.77.0.1"), via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1"),
             via_gateway("10.77.0.2", "255.255.255.255", "127.0.0.1", RTF_HOST),
             via_interface("10.77.0.1", "255.255.255.255", "en0", RTF_HOST | RTF_CLONING),
             via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST),
             via_interface("1.1.1.1", "255.255.255.255", "utun0", RTF_HOST)},
            {via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
             via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
             via_interface("192.168.9.0", "255.255.255.0", "en0", RTF_STATIC)},
            {"/sbin/route delete default 1.1.1.1",
             "/sbin/route add -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
             "/sbin/route add -net 192.168.9.0 -netmask 255.255.255.0 -interface en0",
             "/sbin/route add default 10.77.0.1",
             "/sbin/route delete -net 172.16.0.0 -netmask 255.240.0.0 -gateway 10.77.0.1",
             "/sbin/route delete -host 10.77.0.2 -gateway 127.0.0.1",
             "/sbin/route delete -host 10.77.0.1 -interface en0 -cloning",
             "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1",
             "/sbin/route delete -host 1.1.1.1 -interface utun0"}},
        // A resource that displaced a host route of its destination and mask
        // goes before that route comes back; one of another mask, or a host
        // route scoped to its interface, is not in the way.
        TeardownOrderCase{
            "split_tunnel_displaced_routes",
            {via_interface("10.9.0.0", "255.255.0.0", "utun0"), via_interface("10.8.0.0", "255.255.0.0", "utun0"),
             via_interface("10.7.0.0", "255.255.0.0", "utun0"),
             via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST)},
            {via_gateway("10.8.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
             via_gateway("10.9.0.0", "255.255.255.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
             via_interface("10.7.0.0", "255.255.0.0", "en1", RTF_STATIC | RTF_IFSCOPE)},
            {"/sbin/route delete -net 10.8.0.0 -netmask 255.255.0.0 -interface utun0",
             "/sbin/route add -net 10.8.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
             "/sbin/route add -net 10.9.0.0 -netmask 255.255.255.0 -gateway 10.77.0.1",
             "/sbin/route add -net 10.7.0.0 -netmask 255.255.0.0 -interface en1 -ifscope en1",
             // what the device's close leaves first, then what goes with it
             "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1",
             "/sbin/route delete -net 10.9.0.0 -netmask 255.255.0.0 -interface utun0",
             "/sbin/route delete -net 10.7.0.0 -netmask 255.255.0.0 -interface utun0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteRestoreTest, RepairDeletesTheDaemonsRoutesFirstThenAddsTheHostsBack) {
  const bool built = commands_built();
  record_set_up_before_repair();
  EXPECT_EQ(reconn_delete_route(), 0);
  EXPECT_STREQ(new_ifname, "en0");
  EXPECT_EQ(reads, std::vector<std::string>{"/sbin/route -n get default"});
  EXPECT_TRUE(logged("vpn_version_control at "));
  EXPECT_TRUE(logged("function: reconn_delete_route:ret 0, new interface name: en0,old interface name: en0"));
  EXPECT_TRUE(logged("ret 0,interface en7 current ip: ,interface old ip: 192.168.5.2"));
  EXPECT_TRUE(logged("ret 0,interface nosuch9 current ip: ,interface old ip: "));
  EXPECT_TRUE(rt_add_list.empty());
  // The tunnel's default route, which the repair leaves, stays recorded.
  ASSERT_EQ(rt_del_list.size(), 1u);
  EXPECT_TRUE(same_route(rt_del_list[0], via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1")));
  if (!built) GTEST_SKIP() << "route command builders not linked in: command texts not checked";
  // The peer route goes with the daemon's others; the static route through
  // en0, which carries the default route now, comes back with the rest.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "/sbin/route delete -net 10.1.0.0 -netmask 255.255.0.0 -interface utun0",
                          "/sbin/route delete -host 1.1.1.1 -interface utun0",
                          "/sbin/route add -host 10.77.0.1 -interface en0",
                          "/sbin/route add -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
                          "/sbin/route add -net 10.50.7.0 -netmask 255.255.255.0 -interface en0",
                          "/sbin/route add -net 127.0.0.0 -netmask 255.0.0.0 -interface lo -cloning",
                          "/sbin/route add -net 192.168.6.0 -netmask 255.255.255.0 -interface nosuch9",
                      }));
  // The static route through en7, whose address is gone, is not lost: the
  // teardown adds it, and the host's default route, which the repair left
  // to it, after the tunnel's.
  commands.clear();
  restore_routes();
  EXPECT_EQ(commands, (std::vector<std::string>{"/sbin/route delete default 1.1.1.1",
                                                "/sbin/route add -net 10.50.8.0 -netmask 255.255.255.0 -interface en7",
                                                "/sbin/route add default 10.77.0.1"}));
}

// An end asked during the repair stops it between changes: what it did not
// delete or put back stays recorded, and the teardown does exactly that.
TEST_F(RouteRestoreTest, AnEndStopsTheRepairAndTheTeardownDoesTheRest) {
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  const std::string del_net = "/sbin/route delete -net 10.1.0.0 -netmask 255.255.0.0 -interface utun0";
  const std::string del_peer = "/sbin/route delete -host 1.1.1.1 -interface utun0";
  const std::string add_hop = "/sbin/route add -host 10.77.0.1 -interface en0";
  const std::string add_net = "/sbin/route add -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1";
  const std::string add_en0 = "/sbin/route add -net 10.50.7.0 -netmask 255.255.255.0 -interface en0";
  const std::string add_en7 = "/sbin/route add -net 10.50.8.0 -netmask 255.255.255.0 -interface en7";
  const std::string add_lo = "/sbin/route add -net 127.0.0.0 -netmask 255.0.0.0 -interface lo -cloning";
  const std::string add_nosuch = "/sbin/route add -net 192.168.6.0 -netmask 255.255.255.0 -interface nosuch9";
  const std::string add_default = "/sbin/route add default 10.77.0.1";
  const std::string del_default = "/sbin/route delete default 1.1.1.1";
  struct {
    std::size_t asked_after;  // commands run when the end is asked
    std::vector<std::string> teardown;
  } const cases[] = {
      // the tunnel's default route (which the repair leaves recorded) first,
      // then the host's own routes and its default route, then the session's
      {1, {del_default, add_hop, add_net, add_en0, add_en7, add_lo, add_nosuch, add_default, del_peer}},
      // the route through en7, whose address is gone, waits for the teardown
      {4, {del_default, add_en0, add_lo, add_nosuch, add_en7, add_default}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked_after);
    end_deadline_reset_for_test();
    record_set_up_before_repair();
    commands.clear();
    log.clear();
    set_command_hook([&](const std::string& cmd, bool) {
      commands.push_back(cmd);
      if (commands.size() == c.asked_after) end_deadline_start();
    });
    EXPECT_EQ(reconn_delete_route(), 0);
    const std::vector<std::string> all = {del_net, del_peer, add_hop, add_net};
    EXPECT_EQ(commands, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.asked_after)));
    EXPECT_TRUE(logged("the daemon ends: the repair stops, the teardown puts back the rest"));
    commands.clear();
    restore_routes();
    EXPECT_EQ(commands, c.teardown);
    end_deadline_reset_for_test();
  }
}

// An interface's own network route (the interface had an address on it
// when the routes were set) comes back only while the interface still has
// an address on that network; a static route a user set through the
// interface always comes back, at the latest at the teardown.
struct NetRouteCase {
  const char* name;
  vpn_route_entry route;
  interface_ip was;       // the route interface's address when the routes were set
  const char* default_if;  // interface of the default route at the repair, and of the gateway's route
  bool repair;            // a reconnection's repair before the teardown
  bool at_repair;         // put back by the repair
  bool at_teardown;       // put back by the teardown
};

void PrintTo(const NetRouteCase& c, std::ostream* os) { *os << c.name; }

class NetworkRouteOfAnInterface : public RouteRestoreTest, public ::testing::WithParamInterface<NetRouteCase> {};

TEST_P(NetworkRouteOfAnInterface, ComesBackOnlyWhileTheInterfaceIsOnItsNetwork) {
  const NetRouteCase& c = GetParam();
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  route_output = std::string("  interface: ") + c.default_if + "\n";
  std::snprintf(qn_route.ifname, sizeof qn_route.ifname, "%s", c.default_if);
  iface_list = {c.was};
  rt_add_list = {c.route};
  char add[kCommandBufferSize];
  ASSERT_EQ(build_route_command(c.route, true, add, sizeof add), 0);
  if (c.repair) {
    reconn_delete_route();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), add), c.at_repair ? 1 : 0);
    commands.clear();
  }
  restore_routes();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), add), c.at_teardown ? 1 : 0);
  const bool dropped = c.repair ? !c.at_repair && !c.at_teardown : !c.at_teardown;
  EXPECT_EQ(logged(std::string(c.route.ifname) + " has no address on "), dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkRouteOfAnInterface,
    ::testing::Values(
        // lo keeps 127.0.0.1, en7 and en0 have no address here any more.
        NetRouteCase{"still_on_its_network_repair", via_interface("127.0.0.0", "255.0.0.0", "lo", RTF_CLONING),
                     iface("lo", "127.0.0.1"), "en0", true, true, false},
        NetRouteCase{"still_on_its_network_teardown", via_interface("127.0.0.0", "255.0.0.0", "lo", RTF_CLONING),
                     iface("lo", "127.0.0.1"), "en0", false, false, true},
        NetRouteCase{"left_its_network_repair", via_interface("10.88.0.0", "255.255.255.0", "en7", RTF_CLONING),
                     iface("en7", "10.88.0.2"), "en0", true, false, false},
        NetRouteCase{"left_its_network_teardown", via_interface("10.88.0.0", "255.255.255.0", "en7", RTF_CLONING),
                     iface("en7", "10.88.0.2"), "en0", false, false, false},
        NetRouteCase{"gateway_interface_left_its_network_repair",
                     via_interface("10.77.0.0", "255.255.255.0", "en0", RTF_CLONING), iface("en0", "10.77.0.2"),
                     "en0", true, false, false},
        NetRouteCase{"static_route_interface_changed_address_repair",
                     via_interface("10.50.8.0", "255.255.255.0", "en7"), iface("en7", "10.88.0.2"), "en0", true,
                     false, true},
        NetRouteCase{"static_route_interface_changed_address_teardown",
                     via_interface("10.50.8.0", "255.255.255.0", "en7"), iface("en7", "10.88.0.2"), "en0", false,
                     false, true},
        NetRouteCase{"static_route_through_the_gateway_interface_repair",
                     via_interface("10.50.7.0", "255.255.255.0", "en0"), iface("en0", "10.77.0.2"), "en0", true,
                     true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The route tool refuses a route whose gateway is not reachable yet; the
// restore tries it again once the routes after it are in.
TEST_F(RouteRestoreTest, RefusedRoutesAreTriedAgainOnceTheOthersAreIn) {
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  bool lan_back = false;
  set_command_status_hook([&](const std::string& cmd) {
    if (cmd.find("-net 172.16.0.0 ") != cmd.npos) lan_back = true;
    if (cmd.find("-gateway 172.16.0.1") != cmd.npos && !lan_back) return 1;
    if (cmd.find("-net 10.9.0.0 ") != cmd.npos) return 1;  // never taken
    return 0;
  });
  rt_add_list = {
      via_gateway("10.60.0.0", "255.255.0.0", "172.16.0.1", RTF_GATEWAY | RTF_STATIC),
      via_interface("10.9.0.0", "255.255.0.0", "en0", RTF_STATIC),
      via_interface("172.16.0.0", "255.255.255.0", "en0", RTF_STATIC),
  };
  restore_routes();
  set_command_status_hook(nullptr);
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "/sbin/route add -net 10.60.0.0 -netmask 255.255.0.0 -gateway 172.16.0.1",
                          "/sbin/route add -net 10.9.0.0 -netmask 255.255.0.0 -interface en0",
                          "/sbin/route add -net 172.16.0.0 -netmask 255.255.255.0 -interface en0",
                          "/sbin/route add -net 10.60.0.0 -netmask 255.255.0.0 -gateway 172.16.0.1",
                          "/sbin/route add -net 10.9.0.0 -netmask 255.255.0.0 -interface en0",
                          "/sbin/route add -net 10.9.0.0 -netmask 255.255.0.0 -interface en0",
                      }));
}

TEST_F(RouteRestoreTest, RedoWithoutRepairPutsTheEarlierSetUpBackFirst) {
  const bool built = commands_built();
  route_output = "  interface: en0\n";
  const vpn_route_entry peer = via_interface("1.1.1.1", "255.255.255.255", "utun1", RTF_HOST);
  rt_add_list = {via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC)};
  rt_del_list = {via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1"),
                 via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST), peer};
  vpnc_session s;
  reconnected_add_route(&s);
  // Nothing of the earlier set-up stays recorded but the device's peer route
  // and the tunnel's default route (which the repair leaves).
  for (const vpn_route_entry& e : rt_del_list)
    EXPECT_TRUE(std::memcmp(&e, &peer, sizeof peer) == 0 ||
                same_route(e, via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1")));
  EXPECT_TRUE(rt_add_list.empty());
  EXPECT_TRUE(logged("routes of the earlier set-up are still recorded, putting them back first"));
  if (!built) GTEST_SKIP() << "route command builders not linked in: command texts not checked";
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1");
  EXPECT_EQ(commands[1], "/sbin/route add -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1");
  // the new device's peer route is not the earlier set-up's
  for (const std::string& c : commands) EXPECT_EQ(c.find("delete -host 1.1.1.1"), std::string::npos) << c;
}

// A full tunnel whose device was replaced: the tunnel's default route went
// with the old device and the host's own one is still among the deleted
// routes. The host is given its default route back before the new snapshot,
// unless it has one of its own again; either way the way to the gateway is
// found.
struct LostDefaultCase {
  const char* name;
  const char* own_default;  // the host's default route now, or null for none
  bool put_back;
  const char* next_hop;  // qn_route's gateway afterwards
};

void PrintTo(const LostDefaultCase& c, std::ostream* os) { *os << c.name; }

class RedoAfterReplacedDevice : public RouteRestoreTest, public ::testing::WithParamInterface<LostDefaultCase> {};

TEST_P(RedoAfterReplacedDevice, FindsTheWayToTheGateway) {
  const LostDefaultCase& c = GetParam();
  const bool built = commands_built();
  if (!built) GTEST_SKIP() << "route command builders not linked in: the table cannot follow the commands";
  // The routing table follows the default-route commands that were run.
  rtdump::set_dump_source([&](rtdump::dump_kind kind, std::vector<uint8_t>& out) {
    if (kind != rtdump::dump_kind::routes) return -1;
    out.clear();
    const char* dflt = c.own_default;
    for (const std::string& cmd : commands)
      if (cmd == "/sbin/route add default 10.77.0.1") dflt = "10.77.0.1";
    if (dflt) rtdump::append_route_message(out, hostnet_test::route("0.0.0.0", 0, dflt, hostnet_test::kLoIndex));
    return 0;
  });
  rt_add_list = {via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC)};
  rt_del_list = {via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1"),
                 via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST),
                 via_interface("1.1.1.1", "255.255.255.255", "utun1", RTF_HOST)};
  vpnc_session s;
  s.connect_ip = ip("198.18.0.1");
  reconnected_add_route(&s);
  rtdump::set_dump_source(nullptr);
  const auto at = std::find(commands.begin(), commands.end(), "/sbin/route add default 10.77.0.1");
  EXPECT_EQ(at != commands.end(), c.put_back);
  if (c.put_back) {
    // after the earlier set-up was undone
    EXPECT_GT(at - commands.begin(), 0);
    EXPECT_EQ(commands[0], "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1");
    EXPECT_TRUE(logged("reconnected_add_route:the host has no default route, its own through 10.77.0.1 is put back"));
  }
  EXPECT_TRUE(logged("qn_route name is lo"));
  EXPECT_EQ(qn_route.gateway, ip(c.next_hop));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedoAfterReplacedDevice,
    ::testing::Values(LostDefaultCase{"NoDefaultLeft", nullptr, true, "10.77.0.1"},
                      LostDefaultCase{"HostHasOneOfItsOwn", "10.66.0.1", false, "10.66.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteRestoreTest, RedoAfterRepairDoesNotRepairAgain) {
  rt_del_list = {via_interface("1.1.1.1", "255.255.255.255", "utun1", RTF_HOST)};
  vpnc_session s;
  reconnected_add_route(&s);
  EXPECT_FALSE(logged("putting them back first"));
  EXPECT_TRUE(reads.empty());
}

// A repair's delete that did not go through (refused, or cut at its bound)
// stays recorded while the table shows its route: the new set-up neither
// repairs again nor takes it for the host's, a host route it would refuse
// waits for the teardown, and the teardown deletes it before that comes
// back. One refused but gone, and the tunnel's default route (which the
// repair leaves), are kept or dropped as they are.
TEST_F(RouteRestoreTest, ARepairsDeleteThatDidNotGoThroughStaysRecorded) {
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  using hostnet_test::kLoIndex;
  using hostnet_test::route;
  route_output = "  interface: lo\n";
  std::snprintf(qn_route.ifname, sizeof qn_route.ifname, "lo");
  const vpn_route_entry tunnel_default = via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1");
  const vpn_route_entry resource = via_interface("10.1.0.0", "255.255.0.0", "lo");
  const vpn_route_entry gateway = via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST);
  rt_del_list = {tunnel_default, resource, gateway, via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.1")};
  rt_add_list = {via_gateway("10.1.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC),
                 via_gateway("10.6.0.0", "255.255.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC)};
  // The table: the host's default route back, the two routes whose delete
  // hung, the tunnel's default gone with its device.
  hostnet_test::DumpSource table;
  for (const auto& r : {route("0.0.0.0", 0, "10.77.0.1", kLoIndex), route("10.1.0.0", 16, nullptr, kLoIndex),
                        route("198.18.0.1", 32, "10.77.0.1", kLoIndex)})
    rtdump::append_route_message(table.routes, r);
  set_command_status_hook([](const std::string& cmd) {
    if (cmd.find("delete -net 10.1.0.0 ") != cmd.npos) return -1;  // cut at its bound
    if (cmd.find("delete -host 198.18.0.1 ") != cmd.npos || cmd.find("delete -net 10.5.0.0 ") != cmd.npos)
      return 1;  // refused
    return 0;
  });
  reconn_delete_route();
  set_command_status_hook(nullptr);
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "/sbin/route delete -net 10.1.0.0 -netmask 255.255.0.0 -interface lo",
                          "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1",
                          "/sbin/route delete -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
                          "/sbin/route add -net 10.6.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
                      }));
  ASSERT_EQ(rt_del_list.size(), 3u);
  EXPECT_TRUE(same_route(rt_del_list[0], tunnel_default));
  EXPECT_TRUE(same_route(rt_del_list[1], resource));
  EXPECT_TRUE(same_route(rt_del_list[2], gateway));
  EXPECT_TRUE(logged("reconn_delete_route:'/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1' did not go "
                     "through, the route stays recorded"));

  // The reconnection's set-up: no second repair, and the routes still
  // recorded are not in the snapshot it works from.
  log.clear();
  commands.clear();
  vpnc_session s;
  s.connect_ip = ip("198.18.0.1");
  reconnected_add_route(&s);
  EXPECT_FALSE(logged("putting them back first"));
  ASSERT_EQ(rt_ori_list.size(), 1u);
  EXPECT_EQ(rt_ori_list[0].dst, 0u);
  EXPECT_EQ(rt_ori_list[0].gateway, ip("10.77.0.1"));
  EXPECT_EQ(qn_route.dst, 0u);

  // The teardown: the route that refuses the host's goes first.
  commands.clear();
  restore_routes();
  restore_default_route();
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "/sbin/route delete default 1.1.1.1",
                          "/sbin/route delete -net 10.1.0.0 -netmask 255.255.0.0 -interface lo",
                          "/sbin/route add -net 10.1.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1",
                          "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1",
                      }));
}

struct InfoCase {
  const char* name;
  const char* ipv4;   // the service's IPv4 entity (JSON), or null for none
  const char* state;  // its dynamic-store IPv4 state (JSON), or null for none
  const char* router;
  const char* ifname;
  std::vector<const char*> messages;
};

class ServiceInfo : public SysconfigRoot, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ServiceInfo, RouterAndInterface) {
  const InfoCase& c = GetParam();
  std::string svc = R"({"UserDefinedName": "Ethernet", "Interface": {"Type": "Ethernet"})";
  if (c.ipv4) svc += std::string(R"(, "IPv4": )") + c.ipv4;
  svc += "}";
  write_prefs(std::string(R"({"NetworkServices": {"S1": )") + svc + "}}");
  write_store(c.state ? std::string(R"({"State:/Network/Service/S1/IPv4": )") + c.state + "}" : "{}");
  std::vector<std::string> log;
  vpn_log_set_sink([&](int, const char* l) { log.emplace_back(l); });
  std::string router = "", ifname = "";
  EXPECT_EQ(get_network_service_info("S1", router, ifname), 0);
  vpn_log_set_sink(nullptr);
  EXPECT_EQ(router, c.router);
  EXPECT_EQ(ifname, c.ifname);
  for (const char* m : c.messages) {
    bool found = false;
    for (const auto& l : log) found |= l.find(std::string("function: get_network_service_info:") + m) != std::string::npos;
    EXPECT_TRUE(found) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceInfo,
    ::testing::Values(
        InfoCase{"manual", R"({"ConfigMethod": "Manual", "Router": "10.77.0.1"})",
                 R"({"InterfaceName": "en0", "Router": "10.99.0.1"})", "10.77.0.1", "en0",
                 {"service S1: manual.", "service S1: router 10.77.0.1", "service S1: ifname en0"}},
        InfoCase{"manual_without_state", R"({"ConfigMethod": "Manual", "Router": "10.77.0.1"})", nullptr,
                 "10.77.0.1", "",
                 {"service S1: manual, dynamic ipv4 config is empty.", "service S1: ifname is not set."}},
        InfoCase{"dhcp", R"({"ConfigMethod": "DHCP", "Router": "10.99.9.9"})",
                 R"({"InterfaceName": "en1", "Router": "192.168.1.1"})", "192.168.1.1", "en1",
                 {"service S1: dhcp.", "service S1: router 192.168.1.1"}},
        InfoCase{"no_method_counts_as_dhcp", R"({})", R"({"InterfaceName": "en1", "Router": "192.168.1.1"})",
                 "192.168.1.1", "en1", {"service S1: dhcp."}},
        InfoCase{"dhcp_without_state", R"({"ConfigMethod": "DHCP"})", nullptr, "", "",
                 {"service S1: dhcp, but ipv4 config is empty.", "service S1: router is not set.",
                  "service S1: ifname is not set."}},
        InfoCase{"router_not_a_string", R"({"ConfigMethod": "Manual", "Router": 17})", R"({"InterfaceName": "en0"})",
                 "", "en0", {"service S1: convert router failed"}},
        InfoCase{"no_ipv4_entity", nullptr, R"({"InterfaceName": "en0", "Router": "10.77.0.1"})", "", "",
                 {"service S1: no IPv4 protocol, no router and interface"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteRestoreTest, ServiceInfoFailsWhenTheStoresCannotBeOpened) {
  write_prefs("{");
  std::string router, ifname;
  EXPECT_EQ(get_network_service_info("S1", router, ifname), 1);
  EXPECT_TRUE(logged("SCPreferencesCreate failed, error 1001: Failed!"));
  write_prefs(R"({"NetworkServices": {"S1": {"IPv4": {"ConfigMethod": "DHCP"}}}})");
  write_store("{");
  EXPECT_EQ(get_network_service_info("S1", router, ifname), 1);
  EXPECT_TRUE(logged("SCDynamicStoreCreate failed, error 1001: Failed!"));
}

TEST_F(RouteRestoreTest, DefaultRouteComesBackThroughTheRouterOfItsInterface) {
  const bool built = commands_built();
  write_prefs(R"({"ServiceOrder": ["ETH", "WIFI", "V6"], "NetworkServices": {
      "ETH":  {"Interface": {"Type": "Ethernet"}, "IPv4": {"ConfigMethod": "Manual", "Router": "10.77.0.1"}},
      "V6":   {"Interface": {"Type": "Ethernet"}, "IPv4": {"ConfigMethod": "DHCP"}},
      "WIFI": {"Interface": {"Type": "IEEE80211"}, "IPv4": {"ConfigMethod": "DHCP"}}}})");
  write_store(R"({"State:/Network/Service/ETH/IPv4": {"InterfaceName": "en0"},
                  "State:/Network/Service/V6/IPv4": {"InterfaceName": "en2", "Router": "fe80::1"},
                  "State:/Network/Service/WIFI/IPv4": {"InterfaceName": "en1", "Router": "192.168.1.1"}})");
  struct Case {
    const char* lum;
    std::vector<std::string> cmds;
  };
  for (const Case& c : {Case{"en1", {"/sbin/route add default 192.168.1.1"}},
                        Case{"en0", {"/sbin/route add default 10.77.0.1"}}, Case{"en2", {}}, Case{"en9", {}}}) {
    // The full tunnel's set-up took the host's default route away (one
    // through the interface, so there is no router of its own to fall back on).
    rt_add_list = {via_interface("0.0.0.0", "0.0.0.0", c.lum, RTF_STATIC)};
    commands.clear();
    log.clear();
    std::snprintf(if_name_to_lum, sizeof if_name_to_lum, "%s", c.lum);
    restore_routes();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "restore default route begin\n");
    EXPECT_EQ(log.back(), "restore default route end\n");
    EXPECT_EQ(logged("restore default route : add route\n"), !c.cmds.empty()) << c.lum;
    EXPECT_TRUE(logged("ns ETH, router 10.77.0.1, if en0\n"));
    EXPECT_EQ(logged("router fe80::1 of service V6 is no IPv4 address, not used"), std::string(c.lum) == "en2");
    if (built) {
      EXPECT_EQ(commands, c.cmds) << c.lum;
    }
  }
  // Without a default route taken away (a split tunnel, a host without one)
  // none is added.
  commands.clear();
  log.clear();
  std::snprintf(if_name_to_lum, sizeof if_name_to_lum, "en1");
  restore_routes();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(logged("no default route was taken away, none is added"));
  if (!built) GTEST_SKIP() << "route command builders not linked in: command texts not checked";
}

// A store without a router for the gateway's interface must not leave the
// host without a default route: the one the full tunnel took away comes back.
TEST_F(RouteRestoreTest, DefaultRouteComesBackFromTheSavedOneWhenTheStoreHasNoRouter) {
  const bool built = commands_built();
  std::snprintf(if_name_to_lum, sizeof if_name_to_lum, "en0");
  struct Case {
    const char* name;
    bool repaired_first;  // a reconnection's repair emptied the lists before
    std::vector<vpn_route_entry> deleted;
    const char* expected;  // the default route command, or null
  };
  const Case cases[] = {
      {"teardown", false,
       {via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY),
        via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.2")},
       "/sbin/route add default 10.77.0.1"},
      {"after a repair", true, {via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY)},
       "/sbin/route add default 10.77.0.1"},
      {"split tunnel: nothing taken", false, {via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.2")}, nullptr},
  };
  for (const Case& c : cases) {
    rt_add_list = route_list(c.deleted.begin(), c.deleted.end());
    if (c.repaired_first) reconn_delete_route();
    commands.clear();
    log.clear();
    restore_routes();
    EXPECT_EQ(logged("the saved default route through 10.77.0.1 is put back"), c.expected != nullptr) << c.name;
    if (built) {
      std::vector<std::string> defaults;
      for (const auto& cmd : commands)
        if (cmd.find(" default ") != cmd.npos) defaults.push_back(cmd);
      EXPECT_EQ(defaults, c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{}) << c.name;
    }
    // Used once: a later teardown without a saved route adds nothing.
    commands.clear();
    restore_routes();
    restore_default_route();
    EXPECT_TRUE(commands.empty()) << c.name;
  }
  if (!built) GTEST_SKIP() << "route command builders not linked in: command texts not checked";
}

// The tunnel's default route, whose delete did not go through, refuses the
// host's own: that one is tried again once the utun device is closed (which
// takes the tunnel's along), and only then; the session's other routes wait
// behind it, so that a hung delete cannot spend the end's time before the
// default is back. Those through the device went with it and are not run;
// the others go, and what the table still shows is named as left.
TEST_F(RouteRestoreTest, DefaultRouteRefusedWhileTheTunnelsStandsIsTriedAgainOnceTheDeviceIsClosed) {
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  using hostnet_test::kLoIndex;
  using hostnet_test::route;
  const std::string add = "/sbin/route add default 10.77.0.1";
  const std::string del_exclude = "/sbin/route delete -net 10.5.0.0 -netmask 255.255.0.0 -gateway 10.77.0.1";
  const std::string del_gateway = "/sbin/route delete -host 198.18.0.1 -gateway 10.77.0.1";
  const std::string del_resource = "/sbin/route delete -net 10.1.0.0 -netmask 255.255.0.0 -interface utun0";
  const std::string del_peer = "/sbin/route delete -host 1.1.1.1 -interface utun0";
  for (const bool tunnel_default_left : {true, false}) {
    SCOPED_TRACE(tunnel_default_left);
    bool device_open = true;
    rtdump::set_dump_source([&](rtdump::dump_kind kind, std::vector<uint8_t>& out) {
      out.clear();
      if (kind != rtdump::dump_kind::routes) return 0;
      if (tunnel_default_left && device_open)
        rtdump::append_route_message(out, route("0.0.0.0", 0, "1.1.1.1", kLoIndex));
      // the gateway's route, whose delete hangs, stays
      rtdump::append_route_message(out, route("198.18.0.1", 32, "10.77.0.1", kLoIndex));
      return 0;
    });
    // Every default-route add is refused while the device is open: by the
    // tunnel's route, or (without one) by whatever else holds the place.
    set_command_status_hook([&](const std::string& cmd) {
      if (cmd == "/sbin/route delete default 1.1.1.1" || cmd == del_gateway) return -1;  // hung, stopped
      return cmd == add && device_open ? 1 : 0;
    });
    end_deadline_start();
    rt_add_list = {via_gateway("0.0.0.0", "0.0.0.0", "10.77.0.1", RTF_GATEWAY | RTF_STATIC)};
    rt_del_list = {via_gateway("0.0.0.0", "0.0.0.0", "1.1.1.1"),
                   via_interface("10.1.0.0", "255.255.0.0", "utun0"),
                   via_gateway("10.5.0.0", "255.255.0.0", "10.77.0.1"),
                   via_gateway("198.18.0.1", "255.255.255.255", "10.77.0.1", RTF_HOST),
                   via_interface("1.1.1.1", "255.255.255.255", "utun0", RTF_HOST)};
    commands.clear();
    log.clear();
    restore_routes();
    const std::vector<std::string> first = {"/sbin/route delete default 1.1.1.1", add};
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 2), first);
    if (tunnel_default_left)
      EXPECT_EQ(commands, first);
    else
      EXPECT_EQ(commands, (std::vector<std::string>{first[0], first[1], del_exclude, del_gateway, del_resource,
                                                    del_peer}));
    EXPECT_EQ(logged("the tunnel's default route still stands, the host's is tried again once the tunnel's device "
                     "is closed"),
              tunnel_default_left);
    commands.clear();
    device_open = false;
    restore_default_route();
    const std::vector<std::string> after_close = {add, del_exclude, del_gateway};
    EXPECT_EQ(commands, tunnel_default_left ? after_close : std::vector<std::string>{});
    EXPECT_EQ(logged("restore_default_route:the tunnel's device is closed, the host's default route is tried again"),
              tunnel_default_left);
    // Once only.
    commands.clear();
    restore_default_route();
    EXPECT_TRUE(commands.empty());
    // What stays: the gateway's route, and nothing the device's close took.
    log_left_over_changes();
    EXPECT_TRUE(logged("teardown cut short: 1 change left on the host: '" + del_gateway + "' (not done)"));
    set_command_status_hook(nullptr);
    rtdump::set_dump_source(nullptr);
    end_deadline_reset_for_test();
  }
}

// The host's default route goes back through the link it went through, which
// need not be the one that leads to the gateway (en0 here): the router of the
// active service there (as it is now), else the route as it was; a refused
// add is not taken as done.
struct DefaultBackCase {
  const char* name;
  std::vector<vpn_route_entry> deleted;  // by the full tunnel's set-up
  const char* en1_router;                // the router of the service on en1, or null for none
  std::vector<std::string> refused;      // default-route adds the tool refuses
  std::vector<std::string> adds;         // the default-route adds run, in order
  std::vector<std::string> lines;        // among the log lines
};

void PrintTo(const DefaultBackCase& c, std::ostream* os) { *os << c.name; }

vpn_route_entry host_default(const char* gw, const char* ifname, uint32_t flags = 0) {
  vpn_route_entry e = via_gateway("0.0.0.0", "0.0.0.0", gw, RTF_GATEWAY | RTF_STATIC | flags);
  std::snprintf(e.ifname, sizeof e.ifname, "%s", ifname);
  return e;
}

class DefaultRouteBack : public RouteRestoreTest, public ::testing::WithParamInterface<DefaultBackCase> {};

TEST_P(DefaultRouteBack, ThroughTheLinkItWentThrough) {
  const DefaultBackCase& c = GetParam();
  if (!commands_built()) GTEST_SKIP() << "route command builders not linked in";
  // en0's router changed during the session: the table had 10.77.0.1.
  write_prefs(R"({"ServiceOrder": ["ETH", "WIFI"], "NetworkServices": {
      "ETH":  {"Interface": {"Type": "Ethernet"}, "IPv4": {"ConfigMethod": "DHCP"}},
      "WIFI": {"Interface": {"Type": "IEEE80211"}, "IPv4": {"ConfigMethod": "DHCP"}}}})");
  const std::string wifi = c.en1_router ? std::string(R"(, "Router": ")") + c.en1_router + "\"" : "";
  write_store(R"({"State:/Network/Service/ETH/IPv4": {"InterfaceName": "en0", "Router": "10.77.0.9"},
                  "State:/Network/Service/WIFI/IPv4": {"InterfaceName": "en1")" + wifi + "}}");
  set_command_status_hook([&](const std::string& cmd) {
    return std::find(c.refused.begin(), c.refused.end(), cmd) != c.refused.end() ? 1 : 0;
  });
  rt_add_list = route_list(c.deleted.begin(), c.deleted.end());
  std::snprintf(if_name_to_lum, sizeof if_name_to_lum, "en0");
  restore_routes();
  std::vector<std::string> adds;
  for (const auto& cmd : commands)
    if (cmd.find(" default ") != cmd.npos) adds.push_back(cmd);
  EXPECT_EQ(adds, c.adds);
  for (const std::string& l : c.lines) EXPECT_TRUE(logged("restore_default_route:" + l)) << l;
  // A refused add is never logged as the one put back.
  if (c.refused.empty()) {
    EXPECT_FALSE(logged("refused by the route tool"));
  }
}

const std::string kAdd = "/sbin/route add default ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultRouteBack,
    ::testing::Values(
        DefaultBackCase{"same_interface_its_router_now", {host_default("10.77.0.1", "en0")}, nullptr, {},
                        {kAdd + "10.77.0.9"}, {"restore default route : add route\n"}},
        DefaultBackCase{"other_interface_its_router", {host_default("10.88.0.1", "en1")}, "10.88.0.9", {},
                        {kAdd + "10.88.0.9"}, {"ns WIFI, router 10.88.0.9, if en1\n"}},
        DefaultBackCase{"other_interface_without_router_the_saved_one",
                        {host_default("10.88.0.1", "en1")}, nullptr, {}, {kAdd + "10.88.0.1"},
                        {"no router for en1 in the network-service store, the saved default route through "
                         "10.88.0.1 is put back"}},
        DefaultBackCase{"the_unscoped_one_is_saved",
                        {host_default("10.77.0.1", "en0", RTF_IFSCOPE), host_default("10.88.0.1", "en1")},
                        nullptr, {}, {kAdd + "10.88.0.1"}, {}},
        DefaultBackCase{"refused_router_then_the_saved_one", {host_default("10.88.0.1", "en1")}, "10.88.0.9",
                        {kAdd + "10.88.0.9"}, {kAdd + "10.88.0.9", kAdd + "10.88.0.1"},
                        {"default route through 10.88.0.9 refused by the route tool (1)",
                         "the saved default route through 10.88.0.1 is put back"}},
        DefaultBackCase{"both_refused_on_its_link_then_the_gateways_link",
                        {host_default("10.88.0.1", "en1")}, "10.88.0.9", {kAdd + "10.88.0.9", kAdd + "10.88.0.1"},
                        {kAdd + "10.88.0.9", kAdd + "10.88.0.1", kAdd + "10.77.0.9"},
                        {"default route through 10.88.0.1 refused by the route tool (1)",
                         "no default route through en1 could be put back, the router 10.77.0.9 of en0 is used"}},
        DefaultBackCase{"refused_on_the_gateways_link", {host_default("10.77.0.1", "en0")}, nullptr,
                        {kAdd + "10.77.0.9", kAdd + "10.77.0.1"}, {kAdd + "10.77.0.9", kAdd + "10.77.0.1"},
                        {"default route through 10.77.0.9 refused by the route tool (1)",
                         "default route through 10.77.0.1 refused by the route tool (1)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool's printout decides; when the tool fails, hangs or prints nothing
// the routing table does (a failed read is no news that the default route
// left the tunnel), and a table that cannot be read leaves the tunnel as it is.
TEST_F(RouteRestoreTest, DefaultRouteProbeLooksForUtunInTheFirst511BytesElseInTheTable) {
  using hostnet_test::kLoIndex;
  using hostnet_test::route;
  enum table { tunnels, hosts, unreadable };
  struct Case {
    std::string output;
    bool runs;
    table now;
    bool expected;
  };
  const std::string pad(600, ' ');
  hostnet_test::DumpSource dump;
  for (const Case& c : {Case{"  interface: utun3\n", true, hosts, true},
                        Case{"  interface: en0\n", true, tunnels, false},
                        Case{pad + "interface: utun3\n", true, tunnels, false},
                        Case{std::string(500, ' ') + "utun", true, hosts, true},
                        Case{"", true, tunnels, true}, Case{"", true, hosts, false},
                        Case{"  interface: en0\n", false, tunnels, true},
                        Case{"  interface: utun3\n", false, hosts, false}, Case{"", false, unreadable, true}}) {
    route_output = c.output;
    route_runs = c.runs;
    dump.routes.clear();
    dump.fail_routes = c.now == unreadable;
    const char* via = c.now == tunnels ? "1.1.1.1" : "10.77.0.1";
    rtdump::append_route_message(dump.routes, route("0.0.0.0", 0, via, kLoIndex));
    EXPECT_EQ(default_route_is_tun(), c.expected) << c.output.size() << " " << c.runs << " " << c.now;
  }
  EXPECT_EQ(reads.back(), "/sbin/route get default");
}

TEST_F(RouteRestoreTest, DefaultRouteInterfaceFromTheToolOutput) {
  struct Case {
    std::string output;
    bool runs;
    int ret;
    std::string expected;
  };
  const std::string long_name(200, 'x');
  for (const Case& c : {Case{"   route to: default\n  interface: en0\n  interface: en1\n", true, 0, "en0"},
                        Case{"  interface: utun2", true, 0, "utun2"},
                        Case{"   route to: default\n", true, 0, "kept"},
                        Case{"  interface: en0\n", false, -1, "kept"},
                        Case{"  interface:\n", true, 0, ""},
                        Case{"  interface: " + long_name + "\n", true, 0, long_name.substr(0, 103)}}) {
    std::snprintf(new_ifname, sizeof new_ifname, "kept");
    route_output = c.output;
    route_runs = c.runs;
    EXPECT_EQ(get_default_route_interface(new_ifname), c.ret);
    EXPECT_EQ(std::string(new_ifname), c.expected) << c.output;
  }
}

TEST_F(RouteRestoreTest, InterfaceAddressLookups) {
  iface_list = {iface("en0", "10.77.0.2"), iface("en0", "10.77.0.3"), iface("lo", "127.0.0.1")};
  char out[16] = "untouched";
  EXPECT_EQ(get_bakup_interface_addr("en0", out), 0);
  EXPECT_STREQ(out, "10.77.0.2");
  std::snprintf(out, sizeof out, "untouched");
  EXPECT_EQ(get_bakup_interface_addr("en1", out), -1);
  EXPECT_STREQ(out, "untouched");

  char cur[16] = {};
  EXPECT_EQ(get_interface_address_by_ifname("lo", cur), 0);
  EXPECT_STREQ(cur, "127.0.0.1");
  char none[16] = {};
  EXPECT_EQ(get_interface_address_by_ifname("nosuch9", none), 0);
  EXPECT_STREQ(none, "");
}

}  // namespace
