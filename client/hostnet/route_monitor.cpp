// Watching and recording the routing table: the route-change monitor, the
// route probe and the route-table backup. No path of the daemon starts them.
#include "client/hostnet/route_monitor.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/hostnet/route_restore.h"
#include "client/hostnet/route_table.h"
#include "client/records/route_entry.h"
#include "client/process/globals.h"
#include "platform/route_dump.h"
#include "platform/route_socket.h"

namespace {
constexpr const char kLogModule[] = "vpn_route_monitor";

using rtdump::kRtMsgHdrSize;
using rtdump::kSockaddrInSize;

// One routing message is read into this stack buffer per wake of the monitor.
constexpr std::size_t kMonitorBufferSize = 2048;
// The request is a header plus one IPv4 address record. The reply size allows 512 bytes of address
// records after the header.
constexpr std::size_t kProbeRequestSize = kRtMsgHdrSize + kSockaddrInSize;
constexpr std::size_t kProbeReplySize = kRtMsgHdrSize + 512;
static_assert(kProbeRequestSize == 48 && kProbeReplySize == 544);
// A reply is taken as the probe's answer only when it carries this sequence number and this
// process's pid.
constexpr int32_t kProbeSeq = 9999;
// The probe waits this long for its answer; the monitor wakes this often to
// see the stop flag.
constexpr int kProbeTimeoutSeconds = 3;
constexpr int kMonitorWakeSeconds = 1;
// Each entry of rt_add_list is deleted again at most this many times over the monitor's life,
// counted in its retry_count.
constexpr int kMaxRetries = 3;
constexpr uint32_t kTunPeer = 0x01010101;  // 1.1.1.1, network order

// The handle closes the routing socket on every return path of the monitor and the probe.
struct rtsock_handle {
  int fd;
  explicit rtsock_handle(int f) : fd(f) {}
  ~rtsock_handle() { rtsock::rtsock_close(fd); }
  rtsock_handle(const rtsock_handle&) = delete;
  rtsock_handle& operator=(const rtsock_handle&) = delete;
};

// Output is cut to kProbeTextSize bytes, the size each out[] slot must have.
void set_text(char* out, const char* text) { std::snprintf(out, kProbeTextSize, "%s", text); }

bool same_net(const vpn_route_entry& a, const vpn_route_entry& b) {
  return (a.dst & a.netmask) == (b.dst & b.netmask);
}

// Steps 5 to 8 of one route-change event; the caller holds the controller's
// mutex.
void repair_routes() {
  route_list current;
  if (route_snapshot_mac(current, "") != 0) {
    VPN_LOG("route change event, failed to get current route table");
    return;
  }
  if (route_snapshot_4one_mac(current, "") != 0) VPN_LOG("get 1.1.1.1 route failed");

  // Host routes the set-up removed (rt_add_list) that show up again with the same destination,
  // mask and flags are deleted again. Default entries (dst 0) are skipped here.
  for (auto& removed : rt_add_list) {
    if (removed.dst == 0 || removed.retry_count >= kMaxRetries) continue;
    for (const auto& c : current) {
      if (c.dst == removed.dst && c.netmask == removed.netmask && c.flags == removed.flags) {
        del_route_mac(removed, 0, 0);
        ++removed.retry_count;
        break;
      }
    }
  }
  // Routes the set-up added (rt_del_list) are added again when no route in the table has the same
  // network part.
  for (const auto& added : rt_del_list) {
    bool present = false;
    for (const auto& c : current) present = present || same_net(c, added);
    if (!present) add_route_mac(added, 0, 0);
  }
  // In full tunnel only the first default route in the snapshot is looked at. If it goes through
  // the peer, nothing is done. Otherwise it is replaced by a default through 1.1.1.1.
  if (is_fulltunnel()) {
    for (const auto& c : current) {
      if (c.dst != 0) continue;
      if (c.gw_family == rtdump::FAM_INET && c.gateway == kTunPeer) break;
      del_route_mac(c, 0, 0);
      vpn_route_entry def{};
      def.gw_family = rtdump::FAM_INET;
      def.gateway = kTunPeer;
      add_route_mac(def, 0, 0);
      break;  // only the first default route
    }
  }
}

}  // namespace

std::atomic<int> g_thread_stop{0};

// Each loop pass reads one message. Address changes end the thread; route changes made by other
// processes trigger repair_routes under the controller's mutex.
void* checkroutes_thread_mac(void*) {
  const pid_t self = getpid();
  // Deferred: the thread stops only in its read, never inside an allocation
  // or a command run.
  if (pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr) != 0) VPN_LOG("Failed to set subprocess cancel state");
  if (pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr) != 0) VPN_LOG("Failed to set subprocess cancel type");
  // A failed setreuid is only logged, and the monitor carries on with the identity it has.
  if (setreuid(0, 0) != 0) VPN_LOG("setreuid failed, error %d", errno);

  // The socket is opened with the wake timeout, so reads return EAGAIN every second and the loop
  // can see g_thread_stop.
  const int fd = rtsock::rtsock_open(kMonitorWakeSeconds);
  if (fd < 0) {
    VPN_LOG("create route socket failed, error %d", errno);
    return nullptr;
  }
  rtsock_handle sock(fd);
  uint8_t buf[kMonitorBufferSize];
  while (g_thread_stop.load() == 0) {
    const ssize_t n = rtsock::rtsock_read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A read of 0 bytes, or any error other than the three retried above, ends the monitor.
    if (n < 1) {
      VPN_LOG("route monitor socket failed, error %d", errno);
      break;
    }
    if (g_thread_stop.load() != 0) {
      VPN_LOG("thread is asked to stop");
      break;
    }
    if (static_cast<std::size_t>(n) < kRtMsgHdrSize) continue;
    const rtdump::rt_msghdr h = rtdump::decode_rt_msghdr(buf);
    // An interface address change stops the monitor without a repair. Clearing m_pNetConfigFlag to
    // 0 is what the log line calls notifying the applet.
    if (h.rtm_type == rtsock::RTM_NEWADDR || h.rtm_type == rtsock::RTM_DELADDR ||
        h.rtm_type == rtsock::RTM_NEWMADDR || h.rtm_type == rtsock::RTM_DELMADDR) {
      VPN_LOG("network changed, notify applet disconnect VPN");
      clientip_store(m_pNetConfigFlag, 0);
      break;
    }
    if (h.rtm_type != rtsock::RTM_ADD && h.rtm_type != rtsock::RTM_DELETE && h.rtm_type != rtsock::RTM_CHANGE)
      continue;
    // Messages carrying this process's pid are skipped, so the repair's own route commands do not
    // trigger another repair.
    if (h.rtm_pid == self) continue;
    // A failed request reaches every routing socket; answering it with
    // another request could loop for ever.
    if (h.rtm_errno != 0) continue;
    // The controller's repair and restore change the same lists and routes.
    if (pthread_mutex_trylock(&mutex) != 0) {
      // trylock drops this event instead of waiting, so a later route change is what brings the
      // next repair.
      VPN_LOG("route change event, routes are being changed, repair skipped");
      continue;
    }
    // The stop flag is checked again while holding the mutex, because the teardown may have set it
    // while the lock was being taken.
    if (g_thread_stop.load() != 0) {
      pthread_mutex_unlock(&mutex);
      VPN_LOG("thread is asked to stop");
      break;
    }
    repair_routes();
    pthread_mutex_unlock(&mutex);
  }
  return nullptr;
}

// Records follow the header in bit order, one for each set bit of `addrs`. For example, with bits
// 0 and 2 set, slot 0 is at offset 0, slot 2 is at round_record of the first record's length, and
// slot 1 stays null.
void get_rtaddrs(int addrs, const uint8_t* first, std::size_t avail, const uint8_t* slots[kRtaxMax],
                 std::size_t lens[kRtaxMax]) {
  std::size_t off = 0;
  for (int i = 0; i < kRtaxMax; ++i) {
    slots[i] = nullptr;
    lens[i] = 0;
    if (!(static_cast<unsigned>(addrs) & (1u << i))) continue;
    if (first == nullptr || off >= avail) continue;
    // A record's first byte is its length. Length 1 is refused. A bad or overlong record moves
    // `off` to the end, so every later slot stays null.
    const std::size_t sa_len = first[off];
    const std::size_t step = rtsock::round_record(sa_len);
    // A record of length 0 (an empty netmask) still takes its 8 bytes.
    if (sa_len == 1 || sa_len > avail - off || (sa_len == 0 && step > avail - off)) {
      off = avail;
      continue;
    }
    slots[i] = first + off;
    lens[i] = sa_len;
    off = step > avail - off ? avail : off + step;
  }
}

// Byte 1 of the record is its family. Both out slots are written only when the record is long
// enough and converts. A link record is named from its interface index, and only when it carries
// no name bytes. An unknown family writes only out[0].
void sock_ntop_host(const uint8_t* sa, unsigned len, char** out) {
  if (sa == nullptr || len < 2) return;
  const uint8_t family = sa[1];
  if (family == rtdump::FAM_INET) {
    char text[INET_ADDRSTRLEN];
    if (len < rtdump::kSinAddrOffset + 4 || !inet_ntop(AF_INET, sa + rtdump::kSinAddrOffset, text, sizeof text))
      return;
    set_text(out[0], "AF_INET");
    set_text(out[1], text);
  } else if (family == rtsock::FAM_INET6) {
    constexpr unsigned kSin6AddrOffset = 8;
    char text[INET6_ADDRSTRLEN];
    if (len < kSin6AddrOffset + 16 || !inet_ntop(AF_INET6, sa + kSin6AddrOffset, text, sizeof text)) return;
    set_text(out[0], "AF_INET6");
    set_text(out[1], text);
  } else if (family == rtdump::FAM_LINK) {
    if (len < rtdump::kSockaddrDlHeadSize) return;
    const rtdump::sockaddr_dl dl = rtdump::decode_sockaddr_dl_head(sa);
    if (dl.sdl_nlen != 0) return;
    char name[IF_NAMESIZE] = {};
    if (dl.sdl_index == 0 || !if_indextoname(dl.sdl_index, name)) return;
    set_text(out[0], "AF_LINK");
    set_text(out[1], name);
  } else {
    std::snprintf(out[0], kProbeTextSize, "sock_ntop_host: unknown AF_xxx: %d, len %d", family, static_cast<int>(len));
  }
}

void iproute_get_mac(char** out, const char* dst) {
  in_addr addr{};
  if (dst == nullptr || inet_pton(AF_INET, dst, &addr) != 1) {
    VPN_LOG("route probe: '%s' is no IPv4 address", dst ? dst : "");
    return;
  }
  // The socket's read timeout bounds how long the loop below waits for the kernel's answer.
  const int fd = rtsock::rtsock_open(kProbeTimeoutSeconds);
  if (fd < 0) {
    VPN_LOG("create route socket failed, error %d", errno);
    return;
  }
  rtsock_handle sock(fd);
  const int32_t self = static_cast<int32_t>(getpid());
  uint8_t req[kProbeRequestSize] = {};
  rtdump::rt_msghdr h{};
  h.rtm_msglen = kProbeRequestSize;
  h.rtm_version = rtdump::RTM_VERSION;
  h.rtm_type = rtsock::RTM_GET;
  h.rtm_addrs = rtdump::RTA_DST;
  h.rtm_pid = self;
  h.rtm_seq = kProbeSeq;
  rtdump::encode_rt_msghdr(h, req);
  rtdump::sockaddr_in4 sin{};
  sin.sin_len = kSockaddrInSize;
  sin.sin_family = rtdump::FAM_INET;
  sin.sin_addr = addr.s_addr;
  rtdump::encode_sockaddr_in4(sin, req + kRtMsgHdrSize);
  if (rtsock::rtsock_write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
    VPN_LOG("route probe write failed, error %d", errno);
    return;
  }
  uint8_t buf[kProbeReplySize];
  for (;;) {
    const ssize_t n = rtsock::rtsock_read(fd, buf, sizeof buf);
    // Only EINTR is retried here. A timeout or any other error ends the probe with `out`
    // unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      VPN_LOG("route probe read failed, error %d", errno);
      return;
    }
    if (static_cast<std::size_t>(n) < kRtMsgHdrSize) continue;
    const rtdump::rt_msghdr r = rtdump::decode_rt_msghdr(buf);
    // Other traffic on the routing socket, such as other processes' route changes, is skipped
    // until the probe's own answer comes.
    if (r.rtm_type != rtsock::RTM_GET || r.rtm_seq != kProbeSeq || r.rtm_pid != self) continue;
    if (r.rtm_errno != 0) return;  // no route
    std::size_t have = static_cast<std::size_t>(n);
    // The records are parsed only within both the bytes actually read and the message's own
    // length.
    if (r.rtm_msglen < have) have = r.rtm_msglen;
    if (have <= kRtMsgHdrSize) return;
    const uint8_t* slots[kRtaxMax];
    std::size_t lens[kRtaxMax];
    get_rtaddrs(static_cast<int>(r.rtm_addrs), buf + kRtMsgHdrSize, have - kRtMsgHdrSize, slots, lens);
    // Only the gateway record is formatted; a reply without one leaves `out` unchanged.
    if (slots[kRtaxGateway]) sock_ntop_host(slots[kRtaxGateway], static_cast<unsigned>(lens[kRtaxGateway]), out);
    return;
  }
}

int routepath(const char* family, const char* dst, const char* gateway) {
  if (family == nullptr || dst == nullptr || gateway == nullptr) return 0;
  char fam[kProbeTextSize] = {};
  char text[kProbeTextSize] = {};
  char* pair[2] = {fam, text};
  iproute_get_mac(pair, dst);
  // If the probe wrote nothing, `fam` stays empty and the answer is 0, even when `family` is an
  // empty string.
  return std::strcmp(fam, family) == 0 && std::strcmp(text, gateway) == 0 && fam[0] != '\0' ? 1 : 0;
}

void vpn_checkroute(const char* a, const char* family, const char* dst, const char* gateway) {
  // The result of routepath is dropped, so this only runs the probe and its logging.
  if (a && family && dst && gateway) routepath(family, dst, gateway);
}

int backup_route_table(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  // The dump first: a table that cannot be read leaves the old backup.
  std::size_t need = 0;
  if (rtdump::rt_sysctl(rtdump::dump_kind::routes, nullptr, &need) != 0) {
    VPN_LOG("route table dump estimate failed, error %d", errno);
    return -1;
  }
  // A size of 0 still gets a 1-byte buffer, so the dump call has a real buffer to write into.
  std::unique_ptr<uint8_t[]> dump(new (std::nothrow) uint8_t[need ? need : 1]);
  if (!dump) return -1;
  // The second call may report fewer bytes than the estimate; only `len` bytes are parsed.
  std::size_t len = need;
  if (rtdump::rt_sysctl(rtdump::dump_kind::routes, dump.get(), &len) != 0) {
    VPN_LOG("route table dump failed, error %d", errno);
    return -1;
  }
  std::string text = "#The first line is no useful\n";
  walk_route_backup(dump.get(), len, text);

  // Writing to path.tmp and renaming it over the old file means a failed write or close leaves the
  // previous backup in place. The temporary file is removed on failure.
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return -1;
  }
  return 0;
}
