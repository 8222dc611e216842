/*
 * Drives config_tunnel through its steps and checks how each step can fail, then checks
 * post_config_qn2 on its own. Each config_tunnel case runs inside a private network namespace. It
 * uses a split-tunnel store, injected route and ARP dumps, and recorders for the commands issued
 * and the log lines written. Whatever the outcome, every case checks that the utun device is open,
 * non-blocking and addressed first. Only the passing case goes on to check the resource route, the
 * pinned next hop and the final DNS flush.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/records/config_records.h"
#include "client/hostnet/route_restore.h"
#include "client/session/tunnel_bringup.h"
#include "client/records/session_record.h"
#include "client/hostnet/dns_config.h"
#include "hostnet_test_util.h"
#include "tests/unit/private_ns.h"

using namespace hostnet_test;

namespace {

// Puts each item on its own indented line so a failure message lists the recorded commands; an
// empty vector gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += "\n  " + x;
  return s;
}

// MAC of the next hop's ARP entry; the pin command must print it without leading zeros per byte,
// so 0x0c becomes c and 0x00 becomes 0.
const std::vector<uint8_t> kMac = {0x00, 0x0c, 0x29, 0x0a, 0x00, 0x01};

// The store as the exchange leaves it: a split tunnel to 10.10.0.0/16 and the
// client address 10.8.0.5.
void split_tunnel_store() {
  // Resets the store first so no earlier case's entries survive, then points the header and
  // resource pointers at it.
  config_records_reset_for_test();
  m_pNetConfigFlag = &m_VPNNetworkConfig.header;
  m_pResouceList = &m_VPNNetworkConfig.resources;
  clientip_store(m_pNetConfigFlag, ip("10.8.0.5"));
  auto& r = m_VPNNetworkConfig.resources;
  r.entries[0].ip = ip("10.10.0.0");
  r.entries[0].mask = ip("255.255.0.0");
  // Only entry 0 is read, as count says one.
  r.count = 1;
}

// One bring-up scenario: the route dump fails or not, the default route has a gateway or not, the
// resource pointer is set or cleared, the expected return code, and a log line that must appear
// (null for none).
struct BringUpCase {
  const char* name;
  bool fail_dump;
  bool default_has_gateway;
  bool resources;
  int result;
  const char* log;
};

TEST(ConfigTunnel, StepsInOrderAndTheirFailures) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root and /dev/net/tun to open utun interfaces in a private network namespace";
  const BringUpCase cases[] = {
      {"split tunnel comes up", false, true, true, 0, nullptr},
      {"routing table unreadable", true, true, true, -1, "save original route table failed"},
      {"default route without gateway", false, false, true, -1, "Original default route is not valid"},
      {"split tunnel without resources", false, true, false, -1, "set vpn route table failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The lambda returns an empty string on success, or text naming the first check that failed.
    std::string err = in_private_netns([&]() -> std::string {
      split_tunnel_store();
      // Cleared after split_tunnel_store set it, so route setup in split mode must fail with "set
      // vpn route table failed".
      if (!tc.resources) m_pResouceList = nullptr;
      DumpSource dumps;
      dumps.fail_routes = tc.fail_dump;
      rtdump::append_route_message(dumps.routes,
                                   route("0.0.0.0", 0, tc.default_has_gateway ? "10.77.0.1" : nullptr, kLoIndex));
      rtdump::append_route_message(dumps.routes, route("1.1.1.1", 32, nullptr, kLoIndex, true));
      // Gives config_tunnel the next hop's MAC for the ARP pin that ends a successful run.
      rtdump::append_arp_message(dumps.arp, arp("10.77.0.1", kMac, "lo", kLoIndex));
      CommandRecorder rec;
      LogCapture log;
      vpnc_session s;
      vpnc_session_reset(&s);
      // Gateway address of the session; nothing routes to it here, it only has to be set.
      s.connect_ip = ip("198.18.0.1");
      const int r = config_tunnel(&s);
      const std::string cmds = joined(rec.cmds);
      if (r != tc.result) return "config_tunnel answered " + std::to_string(r) + cmds;
      if (tc.log != nullptr && !log.has(tc.log)) return std::string("no log line ") + tc.log;
      // The device is open and addressed whatever fails later.
      const std::string tun = tunname;
      if (s.tunfd < 0 || if_nametoindex(tunname) == 0) return "no utun interface " + tun;
      if ((fcntl(s.tunfd, F_GETFL) & O_NONBLOCK) == 0) return "tunfd is blocking";
      if (rec.cmds.empty() || rec.cmds[0] != "/sbin/ifconfig " + tun + " 10.8.0.5 1.1.1.1 mtu 1400")
        return "first command is not the addressing" + cmds;
      if (!log.has("Assigned ip is 10.8.0.5") || !log.has("Route execute /sbin/ifconfig " + tun))
        return "addressing lines missing";
      // Failing cases stop here; the remaining checks hold only for a full bring-up.
      if (tc.result != 0) return "";

      bool tunnel_route = false;
      for (auto& c : rec.cmds)
        if (c == "/sbin/route add -net 10.10.0.0 -netmask 255.255.0.0 -interface " + tun) tunnel_route = true;
      if (!tunnel_route) return "no resource route into " + tun + cmds;
      // The DNS step comes last: the pinned next hop, then the cache flush.
      utsname u{};
      // The flush command depends on the kernel release, so the expected text is built with the
      // same dns_flush_command.
      uname(&u);
      if (rec.cmds.size() < 2 || rec.cmds[rec.cmds.size() - 2] != "/usr/sbin/arp -s 10.77.0.1 0:c:29:a:0:1 ifscope lo" ||
          rec.cmds.back() != dns_flush_command(u.release))
        return "the next hop is not pinned before the DNS step" + cmds;
      // Both names come from the default route's interface, lo here.
      if (std::string(if_name_to_lum) != "lo" || std::string(usedifname) != "lo")
        return "interface names not recorded";
      if (!log.has("get_active_interface_addr ret 0")) return "interface list line missing";
      return "";
    });
    EXPECT_EQ(err, "");
  }
}

TEST(PostConfig, FlushesArpThenStartsTheLaunchCommands) {
  // Count 2 means only the first two command slots are launched.
  static _VPN_COMMAND_LIST_ launch{};
  launch.count = 2;
  std::snprintf(launch.commands[0], sizeof launch.commands[0], "echo one");
  std::snprintf(launch.commands[1], sizeof launch.commands[1], "echo two");
  m_pLaunchCommandList = &launch;
  // With no host map the hosts-file step is skipped, so g_restore_hostmap must stay 0.
  m_pHostMapList = nullptr;
  g_restore_hostmap = 0;
  CommandRecorder rec;
  LogCapture log;
  vpnc_session s;
  vpnc_session_reset(&s);
  EXPECT_EQ(post_config_qn2(&s), 0);
  // Cleared right after the call so no later test sees a pointer to this list.
  m_pLaunchCommandList = nullptr;
  EXPECT_EQ(rec.cmds, (std::vector<std::string>{"/usr/sbin/arp -a -d", "echo one", "echo two"}));
  // Only the ARP flush is waited for; the launch commands are started without waiting.
  EXPECT_EQ(rec.waited, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(log.has("start post config to local machine."));
  EXPECT_TRUE(log.has("launch command"));
  EXPECT_FALSE(log.has("set config on local machine."));  // no host map: /etc/hosts untouched
  EXPECT_EQ(g_restore_hostmap, 0);
}

}  // namespace
