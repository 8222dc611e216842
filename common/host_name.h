// What the package's gateway host name may be, for the daemon that takes it
// and for vpnc_launch that sends it: one rule, so the front end never sends
// a name the daemon refuses.
#pragma once
#include <string_view>

// A host name: labels of 1 to 63 letters, digits and '-', joined by '.',
// with at most one '.' at the end; or an IPv4 or IPv6 address in text form.
bool is_gateway_host_name(std::string_view text);

// `name` without one trailing '.'.
std::string_view without_trailing_dot(std::string_view name);

// True when `text` is an IPv6 address in text form; its bytes in `out`.
struct in6_addr;
bool is_ipv6_text(std::string_view text, in6_addr* out);
