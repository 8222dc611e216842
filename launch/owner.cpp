// Who owns the listener on 127.0.0.1:6666, from the kernel's socket lists
// (/proc/net/tcp and tcp6 on Linux): the launcher port is open to every
// local user, so a program that got there before the daemon would be handed
// the cookie.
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


// 127.0.0.1 or the any address, in either list (an IPv6 socket bound to
// :: or to ::ffff:a.b.c.d takes IPv4 connections too).
bool reaches_loopback(const ip_address& a, bool any_ok) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = a.bytes;
  if (a.v6) {
    static const uint8_t kZero[16] = {};
    if (any_ok && std::memcmp(a.bytes, kZero, 16) == 0) return true;
    if (std::memcmp(a.bytes, kMapped, 12) != 0) return false;
    v4 = a.bytes + 12;
  }
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  static const uint8_t kAny[4] = {0, 0, 0, 0};
  return std::memcmp(v4, kLoopback, 4) == 0 || (any_ok && std::memcmp(v4, kAny, 4) == 0);
}
}  // namespace

std::optional<tcp_entry> parse_proc_net_tcp_line(std::string_view line, bool v6) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
  const auto f = fields(line);
  if (f.size() < 8 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  tcp_entry e;
  uint32_t state;
  if (!address_port(f[1], v6, &e.local, &e.local_port) || !address_port(f[2], v6, &e.remote, &e.remote_port) ||
      !hex_word(f[3], &state) || !decimal(f[7], &e.uid))
    return std::nullopt;
  e.state = static_cast<int>(state);
  return e;
}

owner_verdict judge_listener_owner(const std::vector<tcp_entry>& sockets, uint16_t port, uint16_t ours) {
  constexpr int kListen = 0x0A;
  owner_verdict v;
  v.all_root = true;
  for (const tcp_entry& e : sockets) {
    if (e.local_port != port) continue;
    const bool listener = e.state == kListen && reaches_loopback(e.local, true);
    const bool our_peer = ours != 0 && e.state != kListen && e.remote_port == ours &&
                          reaches_loopback(e.local, false) && reaches_loopback(e.remote, false);
    if (!listener && !our_peer) continue;
    v.known = true;
    if (e.uid != 0 && v.all_root) {
      v.all_root = false;
      v.other_uid = e.uid;
    }
  }
  if (!v.known) v.all_root = false;
  return v;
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
