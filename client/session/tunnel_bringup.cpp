// Putting the tunnel in place on the host once the gateway's configuration
// is in: the utun interface, its address, and the host-network steps.
#include "client/session/tunnel_bringup.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/hostnet/hostnet_ops.h"
#include "platform/utun.h"

namespace {
constexpr const char kLogModule[] = "vpn_version_control";
// config_tunnel calls utun_device_config up to this many times and stops at the first descriptor
// that is not negative.
constexpr int kUtunAttempts = 17;
constexpr const char kTunPeer[] = "1.1.1.1";

// Once an end is asked the bring-up stops before its next host change; the
// teardown undoes what was recorded.
bool stopped_for_end(const char* before) {
  if (!end_asked()) return false;
  VPN_LOG("the daemon ends: the bring-up stops before %s", before);
  return true;
}

// Bounded by both arrays; the copy is always terminated and zero-filled.
template <std::size_t D, std::size_t S>
void copy_name(char (&dst)[D], const char (&src)[S]) {
  // The length is bounded by D - 1 and by S, so after the memset the last byte of dst stays zero:
  // with D = 16 and S = 16, at most 15 characters are copied.
  std::size_t n = strnlen(src, (D - 1 < S ? D - 1 : S));
  std::size_t cap = D;
  std::memset(dst, 0, cap);
  std::memcpy(dst, src, n);
}
}  // namespace

char tunname[16] = {};
char usedifname[512] = {};
int g_restore_hostmap = 0;

void tunnel_bringup_reset_for_test() {
  std::memset(tunname, 0, sizeof tunname);
  std::memset(usedifname, 0, sizeof usedifname);
  g_restore_hostmap = 0;
}

int utun_device_config() {
  vpn_log_plain("tun cfg\n");
  // Cleared before the open, so a failed open leaves tunname empty.
  std::memset(tunname, 0, sizeof tunname);
  utun_opt_t opt;
  std::memset(&opt, 0, sizeof opt);
  int fd = utun_open(&opt);
  if (fd == -1) {
    int e = errno;
    vpn_log_plain("open tun dev failed, error %d(%s)\n", e, std::strerror(e));
    return -1;
  }
  // The sizes match, so copy_name keeps at most 15 characters of the name the open reported.
  static_assert(sizeof tunname == sizeof opt.ifname);
  copy_name(tunname, opt.ifname);
  return fd;
}

int config_utun_ip(vpnc_session* s) {
  char clientip[16] = {};
  get_clientip(clientip);
  // Terminated here whatever get_clientip wrote, so it is safe to use in the format below.
  clientip[sizeof clientip - 1] = '\0';
  vpn_log_plain("Assigned ip is %s", clientip);
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "/sbin/ifconfig %s %s %s mtu 1400", tunname, clientip, kTunPeer);
  // The result is only logged: config_utun_ip returns 0 whatever the command or the fcntl calls
  // do.
  int ret = forknexec(cmd, 0);
  vpn_log_plain("Config utun device ip ret is %d", ret);
  vpn_log_plain("Route execute %s", cmd);
  const int fd = s->tunfd.load();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    vpn_log_plain("Failed to set tun device option to non-block");
  return 0;
}

int config_tunnel(vpnc_session* s) {
  int fd = -1;
  // tunfd is stored even when every attempt failed, so it holds -1 and no device is recorded.
  for (int attempt = 0; attempt < kUtunAttempts && fd < 0; ++attempt) fd = utun_device_config();
  s->tunfd = fd;
  if (fd < 0) return -1;

  // Each stopped_for_end check sits just before a host change and ends the bring-up with -1,
  // exactly like a failed step.
  if (stopped_for_end("the utun address")) return -1;
  config_utun_ip(s);

  // The original route table is snapshotted before set_vpn_route_table changes anything;
  // find_route below searches this snapshot.
  if (route_snapshot_mac(rt_ori_list, "") == -1) {
    VPN_LOG("save original route table failed");
    return -1;
  }
  if (check_default_route() == -1) {
    VPN_LOG("Original default route is not valid");
    return -1;
  }
  std::memset(&qn_route, 0, sizeof qn_route);
  // For IPv6, a failed interface lookup is only logged and the bring-up goes on. For IPv4, a route
  // to connect_ip that find_route cannot find (result 0) ends the bring-up.
  if (s->is_ipv6) {
    if (get_interface_name(qn_route.ifname) != 0) VPN_LOG("IPv6: get qn_route.ifname failed!\n");
    qn_route.ifname[sizeof qn_route.ifname - 1] = '\0';
    VPN_LOG("qn_route.ifname is %s\n", qn_route.ifname);
  } else if (find_route(s->connect_ip, rt_ori_list, &qn_route) == 0) {
    return -1;
  }

  iface_list.clear();
  int ret = get_active_interface_addr(iface_list);
  VPN_LOG("get_active_interface_addr ret %d", ret);

  qn_route.ifname[sizeof qn_route.ifname - 1] = '\0';
  copy_name(if_name_to_lum, qn_route.ifname);

  if (stopped_for_end("the routes")) return -1;
  if (set_vpn_route_table(&qn_route, s) == -1) {
    VPN_LOG("set vpn route table failed");
    return -1;
  }
  if (stopped_for_end("local access")) return -1;
  if (IsEnableLocalAccess() && is_fulltunnel()) enable_fulltunnel_local_access_mac(&qn_route);
  if (stopped_for_end("the next hop's ARP entry")) return -1;

  // The next hop is the route's gateway, or the gateway address itself when the route has none
  // (gateway 0).
  const uint32_t hop = qn_route.gateway != 0 ? qn_route.gateway : s->connect_ip;
  sethost_mac(hop, qn_route.ifname);

  if (!s->is_ipv6) {
    // An IPv4 bring-up cannot go on without a local interface name, because usedifname needs it.
    if (qn_route.ifname[0] == '\0') {
      VPN_LOG("doesn't has local interface name, cann't set dns server");
      return -1;
    }
    copy_name(usedifname, qn_route.ifname);
  }

  // Results are not looked at: each step logs its own failures.
  if (stopped_for_end("the DNS servers")) return -1;
  set_vpn_dns_server_mac(&dnsconfig);
  if (stopped_for_end("the search domains")) return -1;
  // Search domains are only set when a list with at least one entry exists.
  if (m_pSearchDomainList != nullptr && m_pSearchDomainList->count > 0)
    set_dns_search_domains_mac(m_pSearchDomainList, g_NetworkServiceName);
  return 0;
}

int post_config_qn2(vpnc_session* s) {
  VPN_LOG("start post config to local machine.");
  if (m_pHostMapList != nullptr && m_pHostMapList->count != 0) {
    // g_restore_hostmap becomes 1 only when setHostMap returns 1; any other result is only logged.
    if (setHostMap(m_pHostMapList) == 1) {
      VPN_LOG("successful to set config on local machine.");
      g_restore_hostmap = 1;
    } else {
      VPN_LOG("failed to set config on local machine.");
    }
  }
  generate_outside_script_mac(s, "/Library/Frameworks/");
  // The ARP cache is flushed after the host changes; like every step here, its result is not
  // checked, and post_config_qn2 always returns 0.
  forknexec("/usr/sbin/arp -a -d", 0);
  VPN_LOG("launch command");
  executeCommand(m_pLaunchCommandList);
  return 0;
}
