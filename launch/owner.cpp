// Who owns the socket that took our connection to 127.0.0.1:6666, from the
// kernel's socket lists (/proc/net/tcp and tcp6 on Linux): the launcher port
// is open to every local user, so a program that got there before the
// daemon would be handed the cookie.
#include <cstdio>
#include <cstring>
#include <utility>

#include "launch/front.h"

namespace {
bool hex_word(std::string_view t, uint32_t* out) {
  if (t.empty() || t.size() > 8) return false;
  uint32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

// "0100007F:1A0A": the address as the kernel's 32-bit words in this machine's
// byte order (so their bytes in memory are the address), then the port.
bool address_port(std::string_view t, bool v6, ip_address* a, uint16_t* port) {
  const std::size_t colon = t.find(':');
  const std::size_t words = v6 ? 4 : 1;
  if (colon != 8 * words) return false;
  a->v6 = v6;
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t w;
    if (!hex_word(t.substr(8 * i, 8), &w)) return false;
    std::memcpy(a->bytes + 4 * i, &w, 4);
  }
  uint32_t p;
  if (!hex_word(t.substr(colon + 1), &p) || p > 0xFFFF) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}


// The same IPv4 address, given as IPv4 or in IPv4-mapped IPv6 form (a
// dual-stack socket lists its IPv4 peers so).
bool same_v4(const ip_address& a, const uint8_t (&v4)[4]) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.v6) return std::memcmp(a.bytes, v4, 4) == 0;
  return std::memcmp(a.bytes, kMapped, 12) == 0 && std::memcmp(a.bytes + 12, v4, 4) == 0;
}
}  // namespace

std::optional<tcp_entry> parse_proc_net_tcp_line(std::string_view line, bool v6) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
  const auto f = fields(line);
  if (f.size() < 8 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  tcp_entry e;
  uint32_t state;
  const std::size_t colon = f[4].find(':');
  if (!address_port(f[1], v6, &e.local, &e.local_port) || !address_port(f[2], v6, &e.remote, &e.remote_port) ||
      !hex_word(f[3], &state) || colon == std::string_view::npos || !hex_word(f[4].substr(0, colon), &e.tx_queue) ||
      !hex_word(f[4].substr(colon + 1), &e.rx_queue) || !decimal(f[7], &e.uid))
    return std::nullopt;
  if (f.size() > 9) {
    for (char c : f[9]) {
      if (c < '0' || c > '9') return std::nullopt;
      e.inode = e.inode * 10 + uint64_t(c - '0');
    }
  }
  e.state = static_cast<int>(state);
  return e;
}

namespace {
constexpr int kEstablished = 0x01, kSynRecv = 0x03;

// The live entry whose local end is (a, a_port) and remote end (b, b_port),
// the addresses IPv4 in either list's form.
const tcp_entry* find_connection(const std::vector<tcp_entry>& sockets, const ip_address& a, uint16_t a_port,
                                 const ip_address& b, uint16_t b_port) {
  if (a.v6 || b.v6) return nullptr;  // the launcher port is IPv4
  uint8_t a4[4], b4[4];
  std::memcpy(a4, a.bytes, 4);
  std::memcpy(b4, b.bytes, 4);
  for (const tcp_entry& e : sockets) {
    // Only a live connection counts: a socket going away (or a time-wait
    // entry, which lists uid 0 whoever held it) proves nothing.
    if ((e.state != kEstablished && e.state != kSynRecv) || e.local_port != a_port || e.remote_port != b_port)
      continue;
    if (same_v4(e.local, a4) && same_v4(e.remote, b4)) return &e;
  }
  return nullptr;
}

ip_address loopback() {
  ip_address a;
  a.bytes[0] = 127;
  a.bytes[3] = 1;
  return a;
}
}  // namespace

owner_verdict judge_listener_owner(const std::vector<tcp_entry>& sockets, uint16_t port, const ip_address& our_addr,
                                   uint16_t our_port) {
  owner_verdict v;
  if (const tcp_entry* e = find_connection(sockets, loopback(), port, our_addr, our_port)) {
    v.known = true;
    v.uid = e->uid;
    v.root = e->uid == 0;
  }
  return v;
}

listener_verdict judge_port_listener(const std::vector<tcp_entry>& sockets, uint16_t port) {
  static constexpr uint8_t kAny[4] = {0, 0, 0, 0};
  static constexpr uint8_t kLoop[4] = {127, 0, 0, 1};
  constexpr int kListen = 0x0A;
  listener_verdict v4, any6;
  for (const tcp_entry& e : sockets) {
    if (e.state != kListen || e.local_port != port) continue;
    listener_verdict* into = nullptr;
    if (same_v4(e.local, kAny) || same_v4(e.local, kLoop)) {
      into = &v4;
    } else if (e.local.v6) {
      bool zero = true;
      for (uint8_t b : e.local.bytes) zero = zero && b == 0;
      if (zero) into = &any6;  // [::]: dual-stack unless IPv6-only, which the list does not tell
    }
    if (into == nullptr) continue;
    // The first non-root one decides: one foreign listener among root's may have taken it.
    if (!into->found || (into->root && e.uid != 0)) *into = listener_verdict{true, e.uid == 0, e.uid, e.inode};
  }
  // An IPv4 listener on the port excludes a dual-stack [::] one: that one is
  // IPv6-only then, and took nothing of ours.
  return v4.found ? v4 : any6;
}

bool peer_read_all(const std::vector<tcp_entry>& sockets, uint16_t port, const ip_address& our_addr,
                   uint16_t our_port) {
  const tcp_entry* theirs = find_connection(sockets, loopback(), port, our_addr, our_port);
  const tcp_entry* ours = find_connection(sockets, our_addr, our_port, loopback(), port);
  return theirs != nullptr && ours != nullptr && theirs->state == kEstablished && theirs->rx_queue == 0 &&
         ours->tx_queue == 0;
}

std::optional<std::vector<tcp_entry>> kernel_tcp_sockets() {
#ifdef __linux__
  std::vector<tcp_entry> out;
  bool any = false;
  for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;  // no IPv6 in this kernel: no tcp6
    any = true;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (auto e = parse_proc_net_tcp_line(l, v6)) out.push_back(*e);
    }
    std::fclose(f);
  }
  if (!any) return std::vector<tcp_entry>{};  // unreadable: nothing known, so nothing trusted
  return out;
#else
  return std::nullopt;
#endif
}
