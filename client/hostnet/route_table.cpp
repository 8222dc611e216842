// Route entries: reading the kernel's IPv4 routing table and turning an entry
// into a run of /sbin/route.
#include "client/hostnet/route_table.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/hostnet/route_restore.h"  // rt_del_list
#include "client/records/route_entry.h"
#include "platform/route_dump.h"

namespace {
constexpr const char kLogModule[] = "vpn_route_monitor";

using namespace rtdump;

constexpr uint32_t kLoopbackHost = 0x0100007f;  // 127.0.0.1, network order
constexpr uint32_t kPeerAddr = 0x01010101;      // 1.1.1.1

// Offsets inside one message.
constexpr size_t kDstOff = kRtMsgHdrSize;
constexpr size_t kGwOff = kDstOff + kSockaddrInSize;

// Copies the interface name of `idx` into `out`, zero-filled and terminated. Index 0 or an index
// the system cannot name answers false and leaves `out` as it was, so callers can keep a name they
// set before.
bool name_of_index(unsigned idx, char (&out)[100]) {
  char name[IF_NAMESIZE] = {};
  if (idx == 0 || !if_indextoname(idx, name)) return false;
  std::memset(out, 0, sizeof out);
  std::memcpy(out, name, strnlen(name, sizeof name - 1));
  return true;
}

// Copied byte by byte because the address may sit unaligned in the dump; the value keeps the
// message's network byte order.
uint32_t read_addr(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Both take and skip let the walk go on. Malformed ends it with a log line. stop_fail ends it
// silently, and the walks also use it to stop once they have what they need.
enum class verdict { take, skip, malformed, stop_fail };

// Walks the messages of a dump; `each` sees one whole message inside the
// buffer. The walk ends at a zero length or at a message past the dump.
template <typename Fn>
void walk_messages(const uint8_t* buf, size_t len, const char* func, Fn each) {
  size_t off = 0;
  while (off < len) {
    // Checked before the header is decoded, so a tail shorter than a header is never read.
    if (len - off < kRtMsgHdrSize) {
      vpn_log(kLogModule, __LINE__, func, "routing message at %zu is cut short, walk ended", off);
      return;
    }
    const rt_msghdr h = decode_rt_msghdr(buf + off);
    // A zero length would never advance `off`, a length below the header would read a header past
    // its message, and one past the dump would read outside the buffer. Any of these ends the
    // whole walk; later messages are not tried.
    if (h.rtm_msglen == 0 || h.rtm_msglen > len - off || h.rtm_msglen < kRtMsgHdrSize) {
      vpn_log(kLogModule, __LINE__, func, "routing message at %zu has length %u, walk ended", off,
              h.rtm_msglen);
      return;
    }
    // `each` gets the message's own length, so its bounds checks are against the message and not
    // the rest of the dump.
    switch (each(buf + off, static_cast<size_t>(h.rtm_msglen), h)) {
      case verdict::malformed:
        vpn_log(kLogModule, __LINE__, func, "routing message at %zu is too short for its addresses, walk ended",
                off);
        return;
      case verdict::stop_fail:
        return;
      default:
        break;
    }
    off += h.rtm_msglen;
  }
}

// no_name comes only from a link-layer gateway whose interface index cannot be named. An AF_INET
// gateway falls back to "en0" instead.
enum class gw_decode { ok, malformed, no_name, other_family };

// Fills the gateway fields of `e` from the message's gateway record and tells
// where the netmask record starts (after an AF_INET-sized record for any
// family but AF_LINK).
gw_decode decode_gateway(const uint8_t* m, size_t mlen, const rt_msghdr& h, const char* func,
                         vpn_route_entry& e, size_t* mask_off) {
  *mask_off = kGwOff + kSockaddrInSize;
  // The first two bytes of a sockaddr are its length and family, so the family byte sits at offset
  // 1 of the gateway record.
  if (mlen < kGwOff + 2) return gw_decode::malformed;
  const uint8_t family = m[kGwOff + 1];
  if (family == FAM_INET) {
    if (mlen < kGwOff + kSockaddrInSize) return gw_decode::malformed;
    e.gw_family = FAM_INET;
    e.gateway = decode_sockaddr_in4(m + kGwOff).sin_addr;
    e.ifindex = h.rtm_index;
    // An AF_INET gateway takes the header's interface index. When it has no name, the entry still
    // decodes as ok with "en0".
    if (!name_of_index(h.rtm_index, e.ifname)) {
      vpn_log(kLogModule, __LINE__, func, "get if name failed, set to en0");
      std::snprintf(e.ifname, sizeof e.ifname, "en0");
    }
    return gw_decode::ok;
  }
  if (family != FAM_LINK) return gw_decode::other_family;
  if (mlen < kGwOff + kSockaddrDlSize) return gw_decode::malformed;
  const sockaddr_dl dl = decode_sockaddr_dl_head(m + kGwOff);
  e.gw_family = FAM_LINK;
  // The link record's own index wins; 0 there falls back to the header's. The netmask then follows
  // a sockaddr_dl-sized record rather than an AF_INET-sized one.
  e.ifindex = dl.sdl_index ? dl.sdl_index : h.rtm_index;
  e.if_type = dl.sdl_type;
  *mask_off = kGwOff + kSockaddrDlSize;
  return name_of_index(e.ifindex, e.ifname) ? gw_decode::ok : gw_decode::no_name;
}

}  // namespace

int walk_route_snapshot(const uint8_t* buf, size_t len, route_list& list) {
  const char* func = "route_snapshot_mac";
  walk_messages(buf, len, func, [&](const uint8_t* m, size_t mlen, const rt_msghdr& h) {
    // A link-layer entry is the ARP table's (the next hop's pinned one, say),
    // not a route: deleting it would drop the pin, adding it back would make
    // a route without its link-level address.
    if ((h.rtm_flags & (RTF_WASCLONED | RTF_LLINFO)) || !(h.rtm_flags & RTF_STATIC) || !(h.rtm_addrs & RTA_DST))
      return verdict::skip;
    vpn_route_entry e{};
    e.flags = h.rtm_flags;
    // The whole destination record must be inside the message before it is decoded.
    if (mlen < kGwOff) return verdict::malformed;
    const sockaddr_in4 dst = decode_sockaddr_in4(m + kDstOff);
    if (dst.sin_family != FAM_INET) return verdict::skip;
    e.dst = dst.sin_addr;
    if (e.dst == kLoopbackHost) return verdict::skip;
    if (!(h.rtm_addrs & RTA_GATEWAY)) {
      vpn_log(kLogModule, __LINE__, func, "route entry don't have gateway");
      return verdict::skip;
    }
    size_t mask_off = 0;
    switch (decode_gateway(m, mlen, h, func, e, &mask_off)) {
      case gw_decode::ok:
        break;
      case gw_decode::malformed:
        return verdict::malformed;
      case gw_decode::no_name:
        return verdict::skip;
      case gw_decode::other_family:
        vpn_log(kLogModule, __LINE__, func, "route entry family is %d", m[kGwOff + 1]);
        return verdict::skip;
    }
    // A default route gets mask 0 whatever its mask record says. Otherwise the mask record is
    // used, then /32 for a host route. A network route with neither is not taken.
    if (e.dst == 0) {
      e.netmask = 0;
    } else if (h.rtm_addrs & RTA_NETMASK) {
      if (mlen < mask_off + kSinAddrOffset + 4) return verdict::malformed;
      e.netmask = read_addr(m + mask_off + kSinAddrOffset);
    } else if (h.rtm_flags & RTF_HOST) {
      e.netmask = 0xffffffffu;
    } else {
      return verdict::skip;
    }
    list.push_back(e);
    return verdict::take;
  });
  // Always 0. A malformed message ends the walk, but the entries pushed before it stay in `list`.
  return 0;
}

int walk_route_4one(const uint8_t* buf, size_t len, route_list& list) {
  const char* func = "route_snapshot_4one_mac";
  // Stays -1 unless an entry is pushed, so both an empty dump and a no_name stop answer -1.
  int result = -1;
  walk_messages(buf, len, func, [&](const uint8_t* m, size_t mlen, const rt_msghdr& h) {
    if ((h.rtm_flags & RTF_WASCLONED) || !(h.rtm_flags & RTF_HOST) || !(h.rtm_addrs & RTA_DST) ||
        !(h.rtm_addrs & RTA_GATEWAY))
      return verdict::skip;
    vpn_route_entry e{};
    e.flags = h.rtm_flags;
    // Two bytes past the gateway offset are needed so that decode_gateway can read the family
    // byte.
    if (mlen < kGwOff + 2) return verdict::malformed;
    const sockaddr_in4 dst = decode_sockaddr_in4(m + kDstOff);
    // Only an IPv4 host entry for kPeerAddr is considered; every other entry is skipped.
    if (dst.sin_family != FAM_INET || dst.sin_addr != kPeerAddr) return verdict::skip;
    e.dst = dst.sin_addr;
    size_t mask_off = 0;
    switch (decode_gateway(m, mlen, h, func, e, &mask_off)) {
      case gw_decode::ok:
      case gw_decode::other_family:  // taken without gateway fields
        break;
      case gw_decode::malformed:
        return verdict::malformed;
      case gw_decode::no_name:
        // A link gateway without a name ends the walk with -1; no later entry is tried.
        return verdict::stop_fail;
    }
    if (h.rtm_addrs & RTA_NETMASK) {
      if (mlen < mask_off + kSinAddrOffset + 4) return verdict::malformed;
      e.netmask = read_addr(m + mask_off + kSinAddrOffset);
    } else {
      // No mask record: the entry is treated as /32, as its host flag says.
      e.netmask = 0xffffffffu;
    }
    list.push_back(e);
    result = 0;
    return verdict::stop_fail;  // only the first one is taken
  });
  return result;
}

namespace {
// The 32-bit value whose bytes are the address in network order, read as a
// little-endian integer (127.0.0.1 is 100007F): the backup file's form.
unsigned backup_word(const uint8_t* p) {
  // Built from single bytes, so the same dump gives the same word on any host byte order.
  return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 | static_cast<unsigned>(p[2]) << 16 |
         static_cast<unsigned>(p[3]) << 24;
}
}  // namespace

void walk_route_backup(const uint8_t* buf, size_t len, std::string& out) {
  const char* func = "backup_route_table";
  walk_messages(buf, len, func, [&](const uint8_t* m, size_t mlen, const rt_msghdr& h) {
    if (!(h.rtm_flags & RTF_STATIC) || (h.rtm_flags & RTF_WASCLONED) || !(h.rtm_addrs & RTA_DST))
      return verdict::skip;
    if (mlen < kGwOff) return verdict::malformed;
    const sockaddr_in4 dst = decode_sockaddr_in4(m + kDstOff);
    if (dst.sin_family != FAM_INET || dst.sin_addr == kLoopbackHost) return verdict::skip;
    char name[100] = {};
    // The name comes from the header's index, or "en0" when that index has no name.
    if (!name_of_index(h.rtm_index, name)) std::snprintf(name, sizeof name, "en0");
    unsigned gw = 0;
    // With no gateway record, a netmask record is looked for directly after the destination.
    size_t mask_off = kGwOff;
    if (h.rtm_addrs & RTA_GATEWAY) {
      vpn_route_entry e{};
      // `e` is scratch: decode_gateway is called only for the family and the mask offset. A link
      // gateway without a name is still written.
      switch (decode_gateway(m, mlen, h, func, e, &mask_off)) {
        case gw_decode::malformed:
          return verdict::malformed;
        case gw_decode::other_family:
          return verdict::skip;
        case gw_decode::ok:
        case gw_decode::no_name:
          break;
      }
      // Link-layer gateways are written as gateway 0.
      if (e.gw_family == FAM_INET) gw = backup_word(m + kGwOff + kSinAddrOffset);
    }
    // All ones unless a mask record says otherwise; a default destination always gets 0.
    unsigned mask = 0xFFFFFFFFu;
    if (dst.sin_addr == 0) {
      mask = 0;
    } else if (h.rtm_addrs & RTA_NETMASK) {
      if (mlen < mask_off + kSinAddrOffset + 4) return verdict::malformed;
      mask = backup_word(m + mask_off + kSinAddrOffset);
    }
    uint8_t dst_bytes[4];
    std::memcpy(dst_bytes, &dst.sin_addr, 4);
    char line[256];
    // Eleven fields: name, destination, gateway and flags in hex, three zeros, the mask in hex,
    // three zeros.
    std::snprintf(line, sizeof line, "%s %X %X %X %d %d %d %X %d %d %d\n", name, backup_word(dst_bytes), gw,
                  static_cast<unsigned>(h.rtm_flags), 0, 0, 0, mask, 0, 0, 0);
    out += line;
    return verdict::take;
  });
}

namespace {

// Fetches the routing-table dump: size, buffer, contents.
bool fetch_route_dump(std::unique_ptr<uint8_t[]>& buf, size_t& len, const char* func) {
  size_t need = 0;
  // The first call, with no buffer, only asks how many bytes the dump needs.
  if (rt_sysctl(dump_kind::routes, nullptr, &need) != 0) {
    vpn_log(kLogModule, __LINE__, func, "sysctl: net.route.0.0.dump estimate");
    return false;
  }
  // A size of 0 still gets a one-byte buffer, so the second call is given a real pointer.
  buf.reset(new (std::nothrow) uint8_t[need ? need : 1]);
  if (!buf) {
    vpn_log(kLogModule, __LINE__, func, "malloc failed");
    return false;
  }
  // `len` is in and out: after the call it holds the bytes written, and the walk uses that rather
  // than `need`.
  len = need;
  if (rt_sysctl(dump_kind::routes, buf.get(), &len) != 0) {
    vpn_log(kLogModule, __LINE__, func, "sysctl: net.route.0.0.dump");
    return false;
  }
  return true;
}

}  // namespace

// The text argument is not read. -1 only when the dump cannot be fetched; otherwise the walk's 0.
int route_snapshot_mac(route_list& list, const char*) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (!fetch_route_dump(buf, len, __func__)) return -1;
  return walk_route_snapshot(buf.get(), len, list);
}

int route_snapshot_4one_mac(route_list& list, const char*) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (!fetch_route_dump(buf, len, __func__)) return -1;
  return walk_route_4one(buf.get(), len, list);
}

int route_table_has(uint32_t net, uint32_t mask, const char* scope) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (!fetch_route_dump(buf, len, __func__)) return -1;
  bool found = false;
  walk_messages(buf.get(), len, __func__, [&](const uint8_t* m, size_t mlen, const rt_msghdr& h) {
    // The kernel replaces a cloned entry on an add of its key, and a
    // link-layer entry is the ARP table's: neither is a route that stands.
    if ((h.rtm_flags & (RTF_WASCLONED | RTF_LLINFO)) || !(h.rtm_addrs & RTA_DST) || !(h.rtm_addrs & RTA_GATEWAY))
      return verdict::skip;
    // Scoped and unscoped entries of one destination and mask are different
    // routes, and so are scoped ones of different interfaces.
    const bool scoped = (h.rtm_flags & RTF_IFSCOPE) != 0;
    // An entry of the other scope kind is passed over with take, so the walk continues past it.
    if (scoped != (scope != nullptr)) return verdict::take;
    if (mlen < kGwOff + 2) return verdict::malformed;
    const sockaddr_in4 dst = decode_sockaddr_in4(m + kDstOff);
    if (dst.sin_family != FAM_INET) return verdict::skip;
    // The gateway family is read only to find the mask offset and, for a link gateway, its
    // interface index; an AF_INET gateway keeps the header's index.
    const uint8_t family = m[kGwOff + 1];
    unsigned idx = h.rtm_index;
    size_t mask_off = kGwOff + kSockaddrInSize;
    if (family == FAM_LINK) {
      if (mlen < kGwOff + kSockaddrDlSize) return verdict::malformed;
      const sockaddr_dl dl = decode_sockaddr_dl_head(m + kGwOff);
      if (dl.sdl_index) idx = dl.sdl_index;
      mask_off = kGwOff + kSockaddrDlSize;
    }
    uint32_t m_mask = 0xffffffffu;
    if (dst.sin_addr == 0) {
      m_mask = 0;
    } else if (h.rtm_addrs & RTA_NETMASK) {
      if (mlen < mask_off + kSinAddrOffset + 4) return verdict::malformed;
      m_mask = read_addr(m + mask_off + kSinAddrOffset);
    }
    char name[100];
    if ((dst.sin_addr & m_mask) == net && m_mask == mask &&
        (!scope || (name_of_index(idx, name) && std::strncmp(name, scope, sizeof name) == 0))) {
      found = true;
      return verdict::stop_fail;
    }
    return verdict::take;
  });
  // A malformed message ends the walk and answers 0 for what was seen so far; only a failed fetch
  // gives -1.
  return found ? 1 : 0;
}

int route_table_read(route_list& out) {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  if (!fetch_route_dump(buf, len, __func__)) return -1;
  walk_messages(buf.get(), len, __func__, [&](const uint8_t* m, size_t mlen, const rt_msghdr& h) {
    if ((h.rtm_flags & (RTF_WASCLONED | RTF_LLINFO)) || !(h.rtm_addrs & RTA_DST) || !(h.rtm_addrs & RTA_GATEWAY))
      return verdict::skip;
    if (mlen < kGwOff + 2) return verdict::malformed;
    const sockaddr_in4 dst = decode_sockaddr_in4(m + kDstOff);
    if (dst.sin_family != FAM_INET) return verdict::skip;
    vpn_route_entry e{};
    e.flags = h.rtm_flags;
    e.dst = dst.sin_addr;
    unsigned idx = h.rtm_index;
    size_t mask_off = kGwOff + kSockaddrInSize;
    const uint8_t family = m[kGwOff + 1];
    if (family == FAM_INET) {
      if (mlen < kGwOff + kSockaddrInSize) return verdict::malformed;
      e.gw_family = FAM_INET;
      e.gateway = decode_sockaddr_in4(m + kGwOff).sin_addr;
    } else if (family == FAM_LINK) {
      if (mlen < kGwOff + kSockaddrDlSize) return verdict::malformed;
      const sockaddr_dl dl = decode_sockaddr_dl_head(m + kGwOff);
      if (dl.sdl_index) idx = dl.sdl_index;
      mask_off = kGwOff + kSockaddrDlSize;
      e.gw_family = FAM_LINK;
    } else {
      // Gateways of any family but AF_INET and AF_LINK are left out.
      return verdict::skip;
    }
    // The result is not checked: an index without a name leaves `ifname` empty from the zeroed
    // entry.
    name_of_index(idx, e.ifname);
    if (e.dst == 0) {
      e.netmask = 0;
    } else if (h.rtm_addrs & RTA_NETMASK) {
      if (mlen < mask_off + kSinAddrOffset + 4) return verdict::malformed;
      e.netmask = read_addr(m + mask_off + kSinAddrOffset);
    } else {
      e.netmask = 0xffffffffu;
    }
    out.push_back(e);
    return verdict::take;
  });
  return 0;
}

bool ifname_is_shell_safe(const char* s, size_t max) {
  const size_t n = strnlen(s, max);
  // n == max means no terminator within `max`, which is refused like an empty name.
  if (n == 0 || n == max) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Appends to a fixed buffer; remembers when something did not fit.
struct line_builder {
  char* out;
  size_t size;
  size_t used = 0;
  bool overflow = false;

  // Once anything has failed to fit, later adds do nothing. The buffer keeps the pieces that did
  // fit until the caller clears it.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out + used, size - used, fmt, ap);
    va_end(ap);
    // vsnprintf answers the length it wanted. A length that reaches the remaining space means the
    // text was cut, so `used` grows only by whole pieces.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      overflow = true;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

struct quad {
  char text[16];
  explicit quad(uint32_t net_order) {
    const auto* b = reinterpret_cast<const unsigned char*>(&net_order);
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
};

}  // namespace

int build_route_command(const vpn_route_entry& e, bool add, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  const char* verb = add ? "add" : "delete";
  line_builder b{out, out_size};
  // A default route always goes by gateway address. No interface name is checked or written,
  // whatever its gateway family.
  if (e.dst == 0) {
    b.add("/sbin/route %s default %s", verb, quad(e.gateway).text);
  } else {
    const bool via_if = e.gw_family != FAM_INET;
    const bool scoped = (e.flags & RTF_IFSCOPE) != 0;
    // The interface name is checked only when it will appear on the line: an interface next hop or
    // an -ifscope.
    if ((via_if || scoped) && !ifname_is_shell_safe(e.ifname, sizeof e.ifname)) return -1;
    if (e.flags & RTF_HOST)
      b.add("/sbin/route %s -host %s ", verb, quad(e.dst).text);
    else
      b.add("/sbin/route %s -net %s ", verb, quad(add ? e.dst : (e.dst & e.netmask)).text);
    const bool host = (e.flags & RTF_HOST) != 0;
    if (!via_if) {
      if (host)
        b.add("-gateway %s", quad(e.gateway).text);
      else
        b.add("-netmask %s -gateway %s", quad(e.netmask).text, quad(e.gateway).text);
    } else {
      if (host)
        b.add("-interface %s", e.ifname);
      else
        b.add("-netmask %s -interface %s", quad(e.netmask).text, e.ifname);
    }
    if (e.flags & RTF_CLONING) b.add(" -cloning");
    if (scoped) b.add(" -ifscope %s", e.ifname);
  }
  // Cleared so that a cut-off command line is never handed on to be run.
  if (b.overflow) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {

// Runs the route command of `e`; the tool's exit status (-1 when no command
// could be built or run). `how` tells whether it ran, was skipped for want of
// time or was cut at its bound (a cut run may have changed the table).
int run_route(const vpn_route_entry& e, bool add, const char* func, run_outcome* how = nullptr) {
  // One byte longer than ifname, so the copy is terminated for the logs even when the name fills
  // the field.
  char name[sizeof e.ifname + 1] = {};
  std::memcpy(name, e.ifname, strnlen(e.ifname, sizeof e.ifname));
  char cmd[kCommandBufferSize];
  run_outcome ran = run_outcome::ran;
  // Set before the build, so a refused build reports ran together with -1.
  if (how) *how = ran;
  if (build_route_command(e, add, cmd, sizeof cmd) != 0) {
    vpn_log(kLogModule, __LINE__, func, "route command for %s refused: interface name '%s' not usable",
            quad(e.dst).text, name);
    return -1;
  }
  const int status = forknexec_status(cmd, &ran);
  if (how) *how = ran;
  if (ran == run_outcome::ran)
    vpn_log(kLogModule, __LINE__, func, "Route execute '%s' flag is %0x, if is %s", cmd, e.flags, name);
  else if (ran == run_outcome::skipped)
    vpn_log(kLogModule, __LINE__, func, "Route skipped '%s': not run, no time left", cmd);
  else
    vpn_log(kLogModule, __LINE__, func, "Route cut '%s': stopped at its bound, it may have taken effect", cmd);
  return status;
}

}  // namespace

// Answers 0 whatever the tool's status; the kind and via arguments are not read.
int add_route_mac(const vpn_route_entry& e, int, int) {
  run_route(e, true, __func__);
  return 0;
}

int del_route_mac(const vpn_route_entry& e, int, int) { return run_route(e, false, __func__); }

int add_route_checked(const vpn_route_entry& e, run_outcome* how) { return run_route(e, true, "add_route_mac", how); }

bool same_route_key(const vpn_route_entry& a, const vpn_route_entry& b) {
  const uint32_t mask_a = a.dst == 0 ? 0 : a.netmask;
  const uint32_t mask_b = b.dst == 0 ? 0 : b.netmask;
  if (mask_a != mask_b || (a.dst & mask_a) != (b.dst & mask_b)) return false;
  const bool scoped_a = a.dst != 0 && (a.flags & RTF_IFSCOPE);
  const bool scoped_b = b.dst != 0 && (b.flags & RTF_IFSCOPE);
  return scoped_a == scoped_b && (!scoped_a || std::strncmp(a.ifname, b.ifname, sizeof a.ifname) == 0);
}

bool same_route(const vpn_route_entry& a, const vpn_route_entry& b) {
  if (!same_route_key(a, b)) return false;
  const bool via_a = a.gw_family == FAM_INET;
  const bool via_b = b.gw_family == FAM_INET;
  if (via_a != via_b) return false;
  // Routes through a gateway compare by its address; routes through an interface compare by its
  // name.
  return via_a ? a.gateway == b.gateway : std::strncmp(a.ifname, b.ifname, sizeof a.ifname) == 0;
}

bool route_listed(const route_list& list, const vpn_route_entry& e) {
  return std::any_of(list.begin(), list.end(), [&](const vpn_route_entry& r) { return same_route(r, e); });
}

bool add_route_owned(const vpn_route_entry& e) {
  const uint32_t mask = e.dst == 0 ? 0 : e.netmask;
  const uint32_t net = e.dst & mask;
  // The scope the command gives the route (a default route never has one).
  char scope[sizeof e.ifname + 1] = {};
  const bool scoped = e.dst != 0 && (e.flags & RTF_IFSCOPE);
  if (scoped) std::memcpy(scope, e.ifname, strnlen(e.ifname, sizeof e.ifname));
  // The restore deletes by destination, mask and scope: with such a route
  // of the host's own there, that delete would take the host's route. Where
  // the table leaves a doubt the add runs, and the kernel judges.
  if (route_table_has(net, mask, scoped ? scope : nullptr) == 1) {
    // `ours` only picks the wording of the log line; either way nothing is added and false is
    // answered.
    const bool ours = std::any_of(rt_del_list.begin(), rt_del_list.end(),
                                  [&](const vpn_route_entry& r) { return same_route_key(r, e); });
    vpn_log(kLogModule, __LINE__, "add_route_mac", "route to %s/%s%s%s is %s, not added", quad(net).text,
            quad(mask).text, scoped ? " scoped to " : "", scope,
            ours ? "one this set-up added already" : "the host's own");
    return false;
  }
  run_outcome how = run_outcome::ran;
  // The pending add goes into the record before the tool runs, so a run ending without its
  // teardown still leaves it to be taken back.
  routes_record(&e);
  const int status = run_route(e, true, "add_route_mac", &how);
  if (status == 0) return true;
  // A skipped run never started, so the table is as it was and nothing is claimed.
  if (how == run_outcome::skipped) return false;
  // The tool may change the table and then fail or hang (the real one in
  // the reverse look-ups of its printout): the table tells. The key was
  // free before the add, so a route there now is this add's.
  const int stands = route_table_has(net, mask, scoped ? scope : nullptr);
  // An unreadable table counts as ours only after a cut run; a refused run with an unreadable
  // table is not recorded.
  if (stands == 1 || (stands == -1 && how == run_outcome::cut)) {
    vpn_log(kLogModule, __LINE__, "add_route_mac", "route to %s/%s %s (%d), but %s: recorded", quad(net).text,
            quad(mask).text, how == run_outcome::cut ? "not finished at its bound" : "refused by the route tool",
            status, stands == 1 ? "it stands" : "the table cannot be read");
    return true;
  }
  vpn_log(kLogModule, __LINE__, "add_route_mac", "route to %s/%s refused by the route tool (%d), not recorded",
          quad(net).text, quad(mask).text, status);
  return false;
}

void add_route_recorded(const vpn_route_entry& e) {
  // A record kept through a repair may stand for this very route already.
  if (add_route_owned(e) && !route_listed(rt_del_list, e)) rt_del_list.push_back(e);
  // The record is rewritten without a pending entry, whether the add was kept or not.
  routes_record(nullptr);
}
