/*
 * Checks a gateway name by hand, after first letting through any text that inet_pton reads as an
 * IPv6 address; a dotted IPv4 address passes as labels of digits.
 */
#include "common/host_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool is_ipv6_text(std::string_view text, in6_addr* out) {
  // A text this long cannot be IPv6 text, so it is refused before the copy into the
  // zero-terminated string that inet_pton needs.
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string z(text);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

bool is_gateway_host_name(std::string_view text) {
  in6_addr a6{};
  if (is_ipv6_text(text, &a6)) return true;
  const std::string_view name = without_trailing_dot(text);
  if (name.empty()) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // An empty label, as in "a..b" or ".a", is refused.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}
