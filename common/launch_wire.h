// The launcher's wire on 127.0.0.1:6666, written once for both ends: the
// 1188-byte configuration package, the 4-byte requests, the statistics reply
// and the "commandline" replies. The daemon reads with it, vpnc_launch
// writes with it. Every field is placed and read by offset, never by casting
// a buffer to a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr uint16_t kLauncherPort = 6666;

// ---------------------------------------------------------------- package

inline constexpr std::size_t kConfigPkgSize = 1188;
inline constexpr uint32_t CONFIG_PKG_MAGIC = 0xFEEDC0DE;

// The outside proxy's kind, as the package's proxy_type byte gives it.
enum : uint8_t { OUTPROXY_NONE = 0, OUTPROXY_HTTP = 1, OUTPROXY_BASIC = 2, OUTPROXY_NTLM = 3 };

// Offsets of the package's fields (integers big-endian, IPv4 addresses in
// network order, texts zero-terminated).
namespace config_pkg_off {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t is_ipv6 = 4;
inline constexpr std::size_t gateway_ip6_text = 8;
inline constexpr std::size_t gateway_ip = 48;
inline constexpr std::size_t gateway_port = 52;
inline constexpr std::size_t proxy_type = 56;
inline constexpr std::size_t proxy_ip = 60;
inline constexpr std::size_t proxy_port = 64;
inline constexpr std::size_t proxy_user = 68;
inline constexpr std::size_t proxy_passwd = 132;
inline constexpr std::size_t session_cookie = 164;  // the text may run on past its field
inline constexpr std::size_t proxy_domain = 420;
inline constexpr std::size_t navtype = 676;
inline constexpr std::size_t hostname = 932;
}  // namespace config_pkg_off

// Their sizes.
namespace config_pkg_len {
inline constexpr std::size_t magic = 4;
inline constexpr std::size_t is_ipv6 = 4;
inline constexpr std::size_t gateway_ip6_text = 40;
inline constexpr std::size_t gateway_ip = 4;
inline constexpr std::size_t gateway_port = 4;
inline constexpr std::size_t proxy_type = 4;
inline constexpr std::size_t proxy_ip = 4;
inline constexpr std::size_t proxy_port = 4;
inline constexpr std::size_t proxy_user = 64;
inline constexpr std::size_t proxy_passwd = 32;
inline constexpr std::size_t session_cookie = 256;
inline constexpr std::size_t proxy_domain = 256;
inline constexpr std::size_t navtype = 256;
inline constexpr std::size_t hostname = 256;
}  // namespace config_pkg_len

// Each field starts where the one before it ends, and the last one ends the package.
#define VPNC_PKG_FOLLOWS(a, b) static_assert(config_pkg_off::a + config_pkg_len::a == config_pkg_off::b)
static_assert(config_pkg_off::magic == 0);
VPNC_PKG_FOLLOWS(magic, is_ipv6);
VPNC_PKG_FOLLOWS(is_ipv6, gateway_ip6_text);
VPNC_PKG_FOLLOWS(gateway_ip6_text, gateway_ip);
VPNC_PKG_FOLLOWS(gateway_ip, gateway_port);
VPNC_PKG_FOLLOWS(gateway_port, proxy_type);
VPNC_PKG_FOLLOWS(proxy_type, proxy_ip);
VPNC_PKG_FOLLOWS(proxy_ip, proxy_port);
VPNC_PKG_FOLLOWS(proxy_port, proxy_user);
VPNC_PKG_FOLLOWS(proxy_user, proxy_passwd);
VPNC_PKG_FOLLOWS(proxy_passwd, session_cookie);
VPNC_PKG_FOLLOWS(session_cookie, proxy_domain);
VPNC_PKG_FOLLOWS(proxy_domain, navtype);
VPNC_PKG_FOLLOWS(navtype, hostname);
#undef VPNC_PKG_FOLLOWS
static_assert(config_pkg_off::hostname + config_pkg_len::hostname == kConfigPkgSize);

// The daemon's record for each text, its zero byte included: a text of this
// length or more is refused by the reader.
namespace config_pkg_dest {
inline constexpr std::size_t gateway_ip6_text = 64;
inline constexpr std::size_t proxy_user = 64;
inline constexpr std::size_t proxy_passwd = 32;
inline constexpr std::size_t session_cookie = 1024;
inline constexpr std::size_t proxy_domain = 100;
inline constexpr std::size_t navtype = 64;
inline constexpr std::size_t hostname = 64;
}  // namespace config_pkg_dest

// A text field as the writer fills it: its text and zero byte stay inside
// the field (a longer cookie would overwrite the fields after it) and fit
// the daemon's record.
struct config_pkg_text_field {
  const char* name;
  std::size_t off;
  std::size_t len;
  std::size_t dest;
  constexpr std::size_t max() const { return (len < dest ? len : dest) - 1; }
};
inline constexpr config_pkg_text_field kPkgGatewayIp6Text{"gateway_ip6_text", config_pkg_off::gateway_ip6_text,
                                                         config_pkg_len::gateway_ip6_text,
                                                         config_pkg_dest::gateway_ip6_text};
inline constexpr config_pkg_text_field kPkgProxyUser{"proxy_user", config_pkg_off::proxy_user,
                                                     config_pkg_len::proxy_user, config_pkg_dest::proxy_user};
inline constexpr config_pkg_text_field kPkgProxyPasswd{"proxy_passwd", config_pkg_off::proxy_passwd,
                                                       config_pkg_len::proxy_passwd, config_pkg_dest::proxy_passwd};
inline constexpr config_pkg_text_field kPkgSessionCookie{"session_cookie", config_pkg_off::session_cookie,
                                                         config_pkg_len::session_cookie,
                                                         config_pkg_dest::session_cookie};
inline constexpr config_pkg_text_field kPkgProxyDomain{"proxy_domain", config_pkg_off::proxy_domain,
                                                       config_pkg_len::proxy_domain, config_pkg_dest::proxy_domain};
inline constexpr config_pkg_text_field kPkgNavtype{"navtype", config_pkg_off::navtype, config_pkg_len::navtype,
                                                   config_pkg_dest::navtype};
inline constexpr config_pkg_text_field kPkgHostname{"hostname", config_pkg_off::hostname, config_pkg_len::hostname,
                                                    config_pkg_dest::hostname};
static_assert(kPkgGatewayIp6Text.max() == 39 && kPkgProxyUser.max() == 63 && kPkgProxyPasswd.max() == 31 &&
              kPkgSessionCookie.max() == 255 && kPkgProxyDomain.max() == 99 && kPkgNavtype.max() == 63 &&
              kPkgHostname.max() == 63);

// What the writer puts into a package. Addresses in network order.
struct config_pkg_fields {
  uint32_t is_ipv6 = 0;
  std::string_view gateway_ip6_text;
  uint32_t gateway_ip = 0;
  uint16_t gateway_port = 0;
  uint8_t proxy_type = OUTPROXY_NONE;
  uint32_t proxy_ip = 0;
  uint16_t proxy_port = 0;
  std::string_view proxy_user;
  std::string_view proxy_passwd;
  std::string_view session_cookie;
  std::string_view proxy_domain;
  std::string_view navtype;
  std::string_view hostname;
};

// The first text that does not fit its field (too long, or holding a zero
// byte), or none (`field` null).
struct config_pkg_fault {
  const char* field = nullptr;
  std::size_t max = 0;
};

// Writes the whole package (magic included) into `out`; on a fault `out` is
// left all zero, so no part of a secret stays in it.
config_pkg_fault encode_config_pkg(const config_pkg_fields& f, uint8_t (&out)[kConfigPkgSize]);

// Reading: integers by their encoding, texts up to their first zero byte.
uint32_t wire_get_be32(const uint8_t* p);
void wire_put_be32(uint8_t* p, uint32_t v);
// Four bytes as they stand (an IPv4 address in network order).
uint32_t wire_get_raw32(const uint8_t* p);
void wire_put_raw32(uint8_t* p, uint32_t v);
// Length of the text at `off` up to its first zero byte, or -1 when the
// package ends first.
long config_pkg_text_len(const uint8_t (&pkg)[kConfigPkgSize], std::size_t off);

// --------------------------------------------------------------- requests

// A request is 4 bytes, a big-endian code.
inline constexpr std::size_t kRequestSize = 4;
inline constexpr uint32_t TERMINATE_REQUEST_CODE = 0xDEEDC0DE;
inline constexpr uint32_t STAT_REQUEST_CODE = 0xFEEDC0DE;
void encode_request(uint32_t code, uint8_t (&out)[kRequestSize]);

// The statistics reply: the client address as text (no zero byte when it
// fills its 15 bytes), then the two byte counts as decimal texts.
inline constexpr std::size_t kStatIpField = 15;
inline constexpr std::size_t kStatCountField = 100;
inline constexpr std::size_t kStatReplySize = kStatIpField + 2 * kStatCountField;
static_assert(kStatReplySize == 215);

struct stat_reply {
  char client_ip[kStatIpField + 1];
  uint64_t bytes_in;
  uint64_t bytes_out;
};
// False when a field is no address text or no decimal count.
bool decode_stat_reply(const uint8_t (&in)[kStatReplySize], stat_reply* out);

// "CONNECT OK" / "CONNECT FAIL" with their terminating zero byte.
inline constexpr char kConnectOk[] = "CONNECT OK";
inline constexpr char kConnectFail[] = "CONNECT FAIL";
static_assert(sizeof kConnectOk == 11 && sizeof kConnectFail == 13);
