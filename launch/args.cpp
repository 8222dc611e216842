// Addresses and host:port texts of vpnc_launch's command line.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "launch/front.h"

std::string ip_address::text() const {
  char t[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, t, sizeof t);
  return t;
}

std::optional<ip_address> parse_ip(std::string_view text) {
  // The brackets are stripped, so "[::1]" parses like "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The copy into buf needs room for a terminator, so texts of INET6_ADDRSTRLEN characters or more
  // are refused.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  ip_address a;
  // IPv4 is tried first; only when it fails is v6 set and the same bytes filled as IPv6.
  if (inet_pton(AF_INET, buf, a.bytes) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes) == 1) return a;
  return std::nullopt;
}

bool decimal(std::string_view t, uint32_t* out) {
  // Up to 10 digits are summed in 64 bits, so no value overflows before the UINT32_MAX check;
  // "4294967296" is refused.
  if (t.empty() || t.size() > 10) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_number(std::string_view t, uint32_t min, uint32_t max, uint32_t* out) {
  uint32_t v = 0;
  if (!decimal(t, &v) || v < min || v > max) return false;
  *out = v;
  return true;
}

// True for texts that inet_aton accepts but parse_ip refuses, such as "127.1" or "10.1".
bool reads_as_short_ipv4(std::string_view text) {
  if (parse_ip(text) || text.empty() || text.size() >= 64) return false;
  const std::string z(text);
  in_addr a{};
  return inet_aton(z.c_str(), &a) != 0;
}

namespace {
bool parse_port(std::string_view t, uint16_t* port) {
  uint32_t v = 0;
  if (!parse_number(t, 1, 65535, &v)) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

bool parse_host_port(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port,
                     std::string* error) {
  std::string_view h = text;
  std::string_view p;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      *error = "no closing ']'";
      return false;
    }
    // "[::1]:8443" gives host "::1" and port text "8443".
    h = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        *error = "text after ']' that is no :PORT";
        return false;
      }
      p = rest.substr(1);
      has_port = true;
    }
    if (!parse_ip(h) || !parse_ip(h)->v6) {
      *error = "no IPv6 address inside [ ]";
      return false;
    }
  } else if (text.find(':') != std::string_view::npos && text.find(':') == text.rfind(':')) {
    const std::size_t colon = text.find(':');
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    has_port = true;
  }
  if (h.empty()) {
    *error = "no host";
    return false;
  }
  *port = default_port;
  if (has_port && !parse_port(p, port)) {
    *error = "the port is not a number from 1 to 65535";
    return false;
  }
  host->assign(h);
  return true;
}
