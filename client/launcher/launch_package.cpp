// The launcher's configuration package: its fields, read by offset, into
// the session record.
#include "client/launcher/launch_package.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/guarded/trust_list.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
// Lines logged by helpers carry the name of the operation they belong to.
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)

// The writer's bounds are the record's fields.
static_assert(sizeof(vpnc_session::proxy_user) == config_pkg_dest::proxy_user);
static_assert(sizeof(vpnc_session::proxy_passwd) == config_pkg_dest::proxy_passwd);
static_assert(sizeof(vpnc_session::session_cookie) == config_pkg_dest::session_cookie);
static_assert(sizeof(vpnc_session::proxy_domain) == config_pkg_dest::proxy_domain);
static_assert(sizeof(vpnc_session::navtype) == config_pkg_dest::navtype);
static_assert(sizeof(vpnc_session::hostname) == config_pkg_dest::hostname);

using pkg_bytes = uint8_t[kConfigPkgSize];

// Copies the text at `off` into `dst` when it is shorter than `cap`.
bool take_text(const pkg_bytes& pkg, std::size_t off, char* dst, std::size_t cap) {
  // A negative length refuses the field, and the length must stay below cap so the closing zero
  // fits: with cap 64, a 63-byte text is taken and a 64-byte one is refused.
  long n = config_pkg_text_len(pkg, off);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) return false;
  std::memcpy(dst, pkg + off, static_cast<std::size_t>(n));
  dst[n] = '\0';
  return true;
}

int proxy_fields(vpnc_session* s, const pkg_bytes& pkg) {
  // Only the field's fourth byte is taken as the type; the first three bytes are not looked at.
  uint8_t type = pkg[config_pkg_off::proxy_type + 3];
  LOG_AS("read_proxy_config", "OUTSIDE_PROXY_TYPE=%d", type);
  // The mode is reset before any check, so a refused proxy leaves PROXYMODE_NONE while proxy_type
  // still holds the type read.
  s->proxy_mode = PROXYMODE_NONE;
  s->proxy_type = type;
  if (type == OUTPROXY_NONE) return 1;

  // Type values above OUTPROXY_NTLM pass this zero check; they store their address and port and
  // then meet the type test further down.
  uint32_t ip = wire_get_raw32(pkg + config_pkg_off::proxy_ip);
  if (ip == 0 && type <= OUTPROXY_NTLM) {
    LOG_AS("read_proxy_config", "outside proxy address 0.0.0.0 is not valid");
    return -1;
  }
  s->proxy_mode = PROXYMODE_OUTSIDE;
  s->proxy_ip = ip;
  s->connect_ip = ip;
  // The port is a big-endian 32-bit word cut to 16 bits: bytes 00 00 1F 90 give 8080.
  s->proxy_port = static_cast<uint16_t>(wire_get_be32(pkg + config_pkg_off::proxy_port));
  s->connect_port = s->proxy_port;
  char iptext[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip, iptext, sizeof iptext);
  // The hostname shown here is the record's value from before this package, because
  // fill_session_from_pkg takes the hostname only after this function.
  LOG_AS("read_proxy_config", "OUTPROXY_ADDR :%s  OUTPROXY_PORT :%d, qn host name %s, type %d", iptext,
         s->proxy_port, s->hostname, type);
  // HTTP proxies carry no credentials. BASIC and NTLM go on to read user and password, and any
  // other type is refused.
  if (type == OUTPROXY_HTTP) return 1;
  if (type != OUTPROXY_BASIC && type != OUTPROXY_NTLM) return -1;

  if (!take_text(pkg, config_pkg_off::proxy_user, s->proxy_user, sizeof s->proxy_user)) {
    LOG_AS("read_proxy_config", "proxy uname is larger than destination's buffer");
    return -1;
  }
  if (!take_text(pkg, config_pkg_off::proxy_passwd, s->proxy_passwd, sizeof s->proxy_passwd)) {
    LOG_AS("read_proxy_config", "proxy passwd is larger than destination's buffer");
    return -1;
  }
  // Only NTLM needs the domain; for BASIC, s->proxy_domain is left as it was.
  if (type == OUTPROXY_NTLM &&
      !take_text(pkg, config_pkg_off::proxy_domain, s->proxy_domain, sizeof s->proxy_domain)) {
    LOG_AS("read_proxy_config", "proxy domain is larger than destination's buffer");
    return -1;
  }
  // The package's domain field, bounded for the log line.
  char src_domain[256] = {};
  long n = config_pkg_text_len(pkg, config_pkg_off::proxy_domain);
  // With no zero byte, or 256 bytes or more, 255 bytes are kept, and the array's zeroed last byte
  // ends the text.
  std::size_t keep = (n < 0 || n >= long(sizeof src_domain)) ? sizeof src_domain - 1 : std::size_t(n);
  std::memcpy(src_domain, pkg + config_pkg_off::proxy_domain, keep);
  LOG_AS("read_proxy_config", "username  :%s, passwd %s, domain %s, source domain %s", s->proxy_user,
         log_secret(s->proxy_passwd, sizeof s->proxy_passwd).c_str(), s->proxy_domain, src_domain);
  return 1;
}
}  // namespace

// A navtype of 64 bytes or more, or one with no zero byte, counts as not "commandline".
bool pkg_is_commandline(const config_pkg& pkg) {
  char mode[64];
  return take_text(pkg.raw, config_pkg_off::navtype, mode, sizeof mode) &&
         std::strcmp(mode, "commandline") == 0;
}

uint8_t* translate_javastr2ipv6(char* text) {
  // Each call overwrites this one static buffer, so the caller must copy the result before the
  // next call.
  static uint8_t addr6[16];
  if (text == nullptr) return nullptr;
  if (*text == '[') ++text;
  std::size_t len = std::strlen(text);
  // The closing bracket is cut in place: "[::1]" leaves "[::1" in the caller's text and parses
  // "::1".
  if (len > 0 && text[len - 1] == ']') text[len - 1] = '\0';
  // The buffer is cleared first, so a failed parse never leaves an earlier address behind.
  std::memset(addr6, 0, sizeof addr6);
  if (inet_pton(AF_INET6, text, addr6) != 1) return nullptr;
  return addr6;
}

int read_proxy_config(vpnc_session* s, const config_pkg* pkg) { return proxy_fields(s, pkg->raw); }

int fill_session_from_pkg(const uint8_t (&pkg)[kConfigPkgSize], vpnc_session* s) {
  // Any nonzero word selects the IPv6 text path.
  s->is_ipv6 = static_cast<int32_t>(wire_get_be32(pkg + config_pkg_off::is_ipv6));
  if (s->is_ipv6 != 0) {
    // The text may run past its 40 bytes; no IPv6 text is anywhere near 64.
    char text[config_pkg_dest::gateway_ip6_text] = {};
    uint8_t* addr = nullptr;
    if (take_text(pkg, config_pkg_off::gateway_ip6_text, text, sizeof text))
      addr = translate_javastr2ipv6(text);
    if (addr == nullptr) {
      LOG_AS("read_config", "Failed to translate java ip string to ipv6 format");
      return -1;
    }
    static const uint8_t kAny[16] = {};
    if (std::memcmp(addr, kAny, sizeof kAny) == 0) {
      LOG_AS("read_config", "gateway address :: is not valid");
      return -1;
    }
    std::memcpy(s->gateway_ip6, addr, sizeof s->gateway_ip6);
    // A zero connect_ip marks that there is no IPv4 target.
    s->connect_ip = 0;
  } else {
    std::memset(s->gateway_ip6, 0, sizeof s->gateway_ip6);
    uint32_t ip = wire_get_raw32(pkg + config_pkg_off::gateway_ip);
    if (ip == 0) {
      LOG_AS("read_config", "gateway address 0.0.0.0 is not valid");
      return -1;
    }
    s->gateway_ip = ip;
    s->connect_ip = ip;
    // The address is logged as a little-endian word, and the hostname is not yet taken from this
    // package.
    LOG_AS("read_config", "QN_HOSTNAME := 0x%0x, qnname %s", load_le32(pkg + config_pkg_off::gateway_ip),
           s->hostname);
  }

  uint32_t port = wire_get_be32(pkg + config_pkg_off::gateway_port);
  s->gateway_port = static_cast<uint16_t>(port);
  s->connect_port = s->gateway_port;
  LOG_AS("read_config", "QN_port := ntoh 0x%0x, old: 0x%0x", port,
         load_le32(pkg + config_pkg_off::gateway_port));

  if (!take_text(pkg, config_pkg_off::session_cookie, s->session_cookie, sizeof s->session_cookie)) {
    LOG_AS("read_config", "source cookie length is larger then destination");
    return -1;
  }
  LOG_AS("read_config", "SESSION COOKIE : %s", log_secret(s->session_cookie, sizeof s->session_cookie).c_str());

  // This must come after the gateway part: a proxy overwrites connect_ip and connect_port, so
  // connections go to the proxy instead of the gateway.
  if (proxy_fields(s, pkg) < 0) return -1;

  // A navtype that is too long is refused without a log line.
  if (!take_text(pkg, config_pkg_off::navtype, s->navtype, sizeof s->navtype)) return -1;

  if (!take_text(pkg, config_pkg_off::hostname, s->hostname, sizeof s->hostname)) {
    LOG_AS("read_config", "source hostname length is larger then destination");
    return -1;
  }
  // Any local process may send a package: the name goes into the proxy's
  // CONNECT line, the requests' Host header and the certificate check, so
  // it is a host name or nothing.
  if (s->hostname[0] != '\0' && !is_gateway_host_name(s->hostname)) {
    LOG_AS("read_config", "gateway host name \"%s\" is not a host name, package refused",
           log_escaped(s->hostname).c_str());
    // The name is cleared so the refused text does not stay in the record.
    s->hostname[0] = '\0';
    return -1;
  }
  LOG_AS("read_config", "NAVTYPE := %s", s->navtype);
  // The return is 0 when every field was taken. On -1, the fields stored before the refusal remain
  // in s.
  return 0;
}
