// Pins the link-level address of the next hop towards the gateway as a
// static ARP entry, read from the kernel's ARP table, and takes the pin away
// again: a static entry outliving the session would keep whatever MAC the
// router had at that moment, a replaced router's or a spoofer's, for good.
#include "client/hostnet/arp_pin.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "client/process/change_record.h"
#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/process/log.h"
#include "client/hostnet/route_restore.h"
#include "client/hostnet/route_table.h"
#include "platform/route_dump.h"

namespace {
constexpr const char kLogModule[] = "vpn_version_control";
constexpr size_t kMacBytes = 6;

using namespace rtdump;

// The link-level record starts after the IPv4 record, at its length
// rounded up to 8 (a length of 0 counts as 8).
size_t roundup_sa(size_t len) { return len == 0 ? 8 : ((len + 7) & ~size_t{7}); }

// The entry this session pinned; only a pin that took effect is recorded, so
// nothing else is ever deleted.
struct arp_pin {
  bool set = false;
  uint32_t addr = 0;
  char ifname[IF_NAMESIZE] = {};
  char mac[kMacTextSize] = {};
};
std::mutex g_pin_lock;
arp_pin g_pin;  // under g_pin_lock

// The static entries the table holds for one address.
struct static_entries {
  bool any = false;
  // MAC text of the static entry on the interface asked for (empty: none).
  std::string mac_on_if;
};

// -1 when the table cannot be read.
int find_static(uint32_t addr, unsigned ifindex, static_entries* out) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (read_arp_table(&buf, &len) != 0) return -1;
  walk_arp_entries(buf.get(), len, addr, [&](const arp_link& dl, const rtdump::sockaddr_inarp&,
                                             const rtdump::rt_msghdr& h) {
    if (!(h.rtm_flags & RTF_STATIC)) return;
    out->any = true;
    if (ifindex != 0 && dl.head.sdl_index == ifindex) {
      char text[kMacTextSize] = {};
      print_entry(dl, {}, h, text);
      out->mac_on_if = text;
    }
  });
  return 0;
}

std::string dotted_of(uint32_t addr) {
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  return dotted;
}

// The pin in the record of host changes: "pending" before the arp run,
// "pin" once the table shows it, nothing once it is gone.
void record_pin(const char* kind, uint32_t addr, const char* ifname, const char* mac) {
  if (kind == nullptr) {
    change_record_put("arp", {});
    return;
  }
  change_record_put("arp", {std::string(kind) + " " + record_field(dotted_of(addr)) + " " + record_field(ifname) +
                                " " + record_field(mac)});
}

}  // namespace

void ether_print(const unsigned char* b, char* text) {
  std::snprintf(text, kMacTextSize, "%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void print_entry(const arp_link& dl, const sockaddr_inarp&, const rt_msghdr&, char* text) {
  // Fewer than six address bytes are no MAC.
  if (dl.head.sdl_alen < kMacBytes) return;
  if (static_cast<size_t>(dl.head.sdl_nlen) + kMacBytes > dl.data_len) return;
  ether_print(dl.data + dl.head.sdl_nlen, text);
}

int walk_arp_dump(const uint8_t* buf, size_t len, uint32_t addr, arp_callback cb, char* text) {
  return walk_arp_entries(buf, len, addr,
                          [&](const arp_link& dl, const sockaddr_inarp& in, const rt_msghdr& h) { cb(dl, in, h, text); });
}

int walk_arp_entries(const uint8_t* buf, size_t len, uint32_t addr, const arp_visit& visit) {
  size_t off = 0;
  while (off < len) {
    if (len - off < kRtMsgHdrSize) {
      VPN_LOG("ARP message at %zu is cut short, walk ended", off);
      return 0;
    }
    const rt_msghdr h = decode_rt_msghdr(buf + off);
    if (h.rtm_msglen == 0 || h.rtm_msglen > len - off) {
      VPN_LOG("ARP message at %zu has length %u, walk ended", off, h.rtm_msglen);
      return 0;
    }
    const uint8_t* m = buf + off;
    const size_t mlen = h.rtm_msglen;
    if (mlen < kRtMsgHdrSize + kSockaddrInarpSize) {
      VPN_LOG("ARP message at %zu is too short for its addresses, walk ended", off);
      return 0;
    }
    const sockaddr_inarp in = decode_sockaddr_inarp(m + kRtMsgHdrSize);
    const size_t dl_off = kRtMsgHdrSize + roundup_sa(in.sin_len);
    if (dl_off + kSockaddrDlHeadSize > mlen) {
      VPN_LOG("ARP message at %zu is too short for its addresses, walk ended", off);
      return 0;
    }
    if (addr == 0 || in.sin_addr == addr) {
      arp_link dl{decode_sockaddr_dl_head(m + dl_off), m + dl_off + kSockaddrDlHeadSize,
                  mlen - dl_off - kSockaddrDlHeadSize};
      visit(dl, in, h);
    }
    off += mlen;
  }
  return 0;
}

int read_arp_table(std::unique_ptr<uint8_t[]>* out, size_t* len) {
  // A table that cannot be read pins nothing; the daemon goes on.
  size_t need = 0;
  if (rt_sysctl(dump_kind::arp, nullptr, &need) != 0) {
    VPN_LOG("route-sysctl-estimate");
    return -1;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[need ? need : 1]);
  if (!buf) {
    VPN_LOG("malloc");
    return -1;
  }
  size_t got = need;
  if (rt_sysctl(dump_kind::arp, buf.get(), &got) != 0) {
    VPN_LOG("actual retrieval of routing table");
    return -1;
  }
  *out = std::move(buf);
  *len = got;
  return 0;
}

int search(unsigned long addr, arp_callback cb, char* text) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (read_arp_table(&buf, &len) != 0) return -1;
  return walk_arp_dump(buf.get(), len, static_cast<uint32_t>(addr), cb, text);
}

void getGwMac(unsigned long ip, char* mac) { search(ip, print_entry, mac); }

void sethost_mac(unsigned long ip, const char* ifname) {
  const uint32_t addr = static_cast<uint32_t>(ip);
  if (addr == 0) {
    // Address 0 would match every entry and pin 0.0.0.0.
    VPN_LOG("no IPv4 next hop, no ARP entry pinned");
    return;
  }
  if (!ifname || !ifname_is_shell_safe(ifname, sizeof qn_route.ifname)) {
    VPN_LOG("interface name not usable, no ARP entry pinned");
    return;
  }
  // A static entry the host keeps for its router is the host's own: left
  // as it is, and nothing is recorded to undo.
  static_entries before;
  if (find_static(addr, 0, &before) == 0 && before.any) {
    VPN_LOG("%s already has a static ARP entry of the host's own: left as it is, nothing pinned",
            dotted_of(addr).c_str());
    return;
  }
  char mac[kMacTextSize] = {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    getGwMac(addr, mac);
    sleep(1);
    if (mac[0]) break;
  }
  if (!mac[0]) return;

  const std::string dotted = dotted_of(addr);
  char cmd[kCommandBufferSize];
  const int n = std::snprintf(cmd, sizeof cmd, "/usr/sbin/arp -s %s %s ifscope %s", dotted.c_str(), mac, ifname);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
    VPN_LOG("arp command too long, not run");
    return;
  }
  record_pin("pending", addr, ifname, mac);
  forknexec(cmd, 2);
  // Recorded for the undo only when the table shows the pin in place.
  static_entries after;
  const unsigned ifindex = if_nametoindex(ifname);
  if (ifindex == 0 || find_static(addr, ifindex, &after) != 0 || after.mac_on_if != mac) {
    VPN_LOG("ARP entry of %s not pinned (the table does not show it), nothing to undo", dotted.c_str());
    record_pin(nullptr, 0, nullptr, nullptr);
    return;
  }
  record_pin("pin", addr, ifname, mac);
  std::lock_guard<std::mutex> lk(g_pin_lock);
  g_pin.set = true;
  g_pin.addr = addr;
  std::snprintf(g_pin.ifname, sizeof g_pin.ifname, "%s", ifname);
  std::snprintf(g_pin.mac, sizeof g_pin.mac, "%s", mac);
  VPN_LOG("ARP entry of %s pinned to %s on %s; removed again at the end", dotted.c_str(), mac, ifname);
}

namespace {
// Why the pin stayed ("" : it is gone), and whether it was gone before.
std::string g_pin_left_why;
bool g_pin_found_gone = false;
}  // namespace

bool restore_host_mac() {
  arp_pin pin;
  {
    std::lock_guard<std::mutex> lk(g_pin_lock);
    pin = std::exchange(g_pin, arp_pin{});
  }
  g_pin_left_why.clear();
  g_pin_found_gone = false;
  if (!pin.set) return false;
  const std::string dotted = dotted_of(pin.addr);
  // Only our own entry goes: one the host or someone else set since (another
  // MAC) stays, and one already gone needs nothing.
  static_entries now;
  const unsigned ifindex = if_nametoindex(pin.ifname);
  if (ifindex == 0) {
    VPN_LOG("%s is gone, and the ARP entry of %s pinned on it with it", pin.ifname, dotted.c_str());
    g_pin_found_gone = true;
    record_pin(nullptr, 0, nullptr, nullptr);
    return true;
  }
  if (find_static(pin.addr, ifindex, &now) == 0) {
    if (now.mac_on_if.empty()) {
      VPN_LOG("pinned ARP entry of %s is no longer there", dotted.c_str());
      g_pin_found_gone = true;
      record_pin(nullptr, 0, nullptr, nullptr);
      return true;
    }
    if (now.mac_on_if != pin.mac) {
      VPN_LOG("static ARP entry of %s now holds %s, not the pinned %s: left as it is", dotted.c_str(),
              now.mac_on_if.c_str(), pin.mac);
      g_pin_left_why = "the static entry now holds another MAC";
      record_pin(nullptr, 0, nullptr, nullptr);
      return true;
    }
  } else {
    VPN_LOG("ARP table not readable, the pinned entry of %s is deleted all the same", dotted.c_str());
  }
  char cmd[kCommandBufferSize];
  std::snprintf(cmd, sizeof cmd, "/usr/sbin/arp -d %s ifscope %s", dotted.c_str(), pin.ifname);
  forknexec(cmd, 0);
  // What the table shows settles it for the end's left-over line: a pin
  // that stayed is counted there, one that went is not, also after a cut run.
  static_entries left;
  const bool table_read = find_static(pin.addr, ifindex, &left) == 0;
  const bool stayed = table_read && left.mac_on_if == pin.mac;
  if (stayed) {
    VPN_LOG("pinned ARP entry of %s on %s could not be removed", dotted.c_str(), pin.ifname);
    g_pin_left_why = "arp -d did not remove it";
  } else {
    VPN_LOG("pinned ARP entry of %s on %s removed", dotted.c_str(), pin.ifname);
    record_pin(nullptr, 0, nullptr, nullptr);
  }
  if (table_read) end_change_checked(cmd, !stayed);
  return true;
}

void arp_pin_take_back(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::vector<std::string> f = record_fields(line);
    in_addr a{};
    if (f.size() != 4 || (f[0] != "pin" && f[0] != "pending") || inet_pton(AF_INET, f[1].c_str(), &a) != 1 ||
        f[2].size() >= IF_NAMESIZE || f[3].size() >= kMacTextSize) {
      take_back_note("ARP line '" + line + "'", "not understood");
      continue;
    }
    const std::string item = "ARP pin of " + f[1] + " to " + f[3] + " on " + f[2];
    {
      std::lock_guard<std::mutex> lk(g_pin_lock);
      g_pin.set = true;
      g_pin.addr = a.s_addr;
      std::snprintf(g_pin.ifname, sizeof g_pin.ifname, "%s", f[2].c_str());
      std::snprintf(g_pin.mac, sizeof g_pin.mac, "%s", f[3].c_str());
    }
    restore_host_mac();
    if (g_pin_found_gone)
      take_back_gone(item);
    else
      take_back_note(item, g_pin_left_why.empty() ? nullptr : g_pin_left_why.c_str());
  }
}
