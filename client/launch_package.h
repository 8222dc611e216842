// The launcher's configuration package: its layout and the reading of its
// fields into the session record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/session.h"

inline constexpr std::size_t kConfigPkgSize = 1188;
inline constexpr uint32_t CONFIG_PKG_MAGIC = 0xFEEDC0DE;

// Offsets of the package's fields (integers big-endian, IPv4 addresses in
// network order, texts zero-terminated).
namespace config_pkg_off {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t is_ipv6 = 4;
inline constexpr std::size_t gateway_ip6_text = 8;  // 40 bytes
inline constexpr std::size_t gateway_ip = 48;
inline constexpr std::size_t gateway_port = 52;
inline constexpr std::size_t proxy_type = 56;
inline constexpr std::size_t proxy_ip = 60;
inline constexpr std::size_t proxy_port = 64;
inline constexpr std::size_t proxy_user = 68;       // 64 bytes
inline constexpr std::size_t proxy_passwd = 132;    // 32 bytes
inline constexpr std::size_t session_cookie = 164;  // 256 bytes; the text may run on
inline constexpr std::size_t proxy_domain = 420;    // 256 bytes
inline constexpr std::size_t navtype = 676;         // 256 bytes
inline constexpr std::size_t hostname = 932;        // 256 bytes
}  // namespace config_pkg_off
static_assert(config_pkg_off::hostname + 256 == kConfigPkgSize);

// The package as it arrived; fields are read by offset, never by casting.
struct config_pkg {
  uint8_t raw[kConfigPkgSize];
};
static_assert(sizeof(config_pkg) == kConfigPkgSize);

// Fills the launch fields from one package (the magic is not looked at).
int fill_session_from_pkg(const uint8_t (&pkg)[kConfigPkgSize], vpnc_session* s);
int read_proxy_config(vpnc_session* s, const config_pkg* pkg);
// Whether the package's launch mode is "commandline".
bool pkg_is_commandline(const config_pkg& pkg);
// Parses "[addr]" or "addr"; null when the text is no IPv6 address. Removes a
// closing bracket in place.
uint8_t* translate_javastr2ipv6(char* text);
