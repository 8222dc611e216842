// The launcher's wire: explicit byte encoding of the package, the requests
// and the statistics reply.
#include "common/launch_wire.h"

#include <cstring>
#include <utility>

uint32_t wire_get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void wire_put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The bytes keep the order they stand in, so an address in network order stays in network order;
// memcpy also reads an unaligned pointer without fault.
uint32_t wire_get_raw32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void wire_put_raw32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A text with no zero byte before the package ends gives -1. A text may run on into the fields
// after its own, so callers compare the length with their own bound.
long config_pkg_text_len(const uint8_t (&pkg)[kConfigPkgSize], std::size_t off) {
  if (off >= kConfigPkgSize) return -1;
  const void* z = std::memchr(pkg + off, 0, kConfigPkgSize - off);
  return z ? static_cast<const uint8_t*>(z) - (pkg + off) : -1;
}

namespace {
// The text and its zero byte inside the field; the field was zeroed.
bool put_text(uint8_t (&pkg)[kConfigPkgSize], const config_pkg_text_field& f, std::string_view text) {
  // No zero byte is written: the package was wiped, and max() leaves room for the zero inside both
  // the field and the daemon's record (the cookie: 255 characters).
  if (text.size() > f.max() || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(pkg + f.off, text.data(), text.size());
  return true;
}

// The stores go through a volatile pointer, so they are not dropped as dead when the buffer is not
// read again.
void wipe(uint8_t* p, std::size_t n) {
  volatile uint8_t* v = p;
  while (n-- > 0) *v++ = 0;
}
}  // namespace

config_pkg_fault encode_config_pkg(const config_pkg_fields& f, uint8_t (&out)[kConfigPkgSize]) {
  // Zeroing first gives every text its terminator and every unused byte a known value.
  wipe(out, sizeof out);
  const std::pair<const config_pkg_text_field*, std::string_view> texts[] = {
      {&kPkgGatewayIp6Text, f.gateway_ip6_text}, {&kPkgProxyUser, f.proxy_user},
      {&kPkgProxyPasswd, f.proxy_passwd},         {&kPkgSessionCookie, f.session_cookie},
      {&kPkgProxyDomain, f.proxy_domain},         {&kPkgNavtype, f.navtype},
      {&kPkgHostname, f.hostname},
  };
  for (const auto& [field, text] : texts) {
    if (!put_text(out, *field, text)) {
      // A half-written package would still hold the texts already copied, passwords included; the
      // wipe clears them before the fault is returned.
      wipe(out, sizeof out);
      return {field->name, field->max()};
    }
  }
  wire_put_be32(out + config_pkg_off::magic, CONFIG_PKG_MAGIC);
  wire_put_be32(out + config_pkg_off::is_ipv6, f.is_ipv6);
  // The addresses come in network order and go in raw; the port and proxy type are widened to
  // 32-bit big-endian.
  wire_put_raw32(out + config_pkg_off::gateway_ip, f.gateway_ip);
  wire_put_be32(out + config_pkg_off::gateway_port, f.gateway_port);
  wire_put_be32(out + config_pkg_off::proxy_type, f.proxy_type);
  wire_put_raw32(out + config_pkg_off::proxy_ip, f.proxy_ip);
  wire_put_be32(out + config_pkg_off::proxy_port, f.proxy_port);
  return {};
}

void encode_request(uint32_t code, uint8_t (&out)[kRequestSize]) { wire_put_be32(out, code); }

namespace {
// A text that fills `n` bytes, or ends with zero bytes only; its length.
bool field_text(const uint8_t* p, std::size_t n, std::size_t* len) {
  std::size_t i = 0;
  while (i < n && p[i] != 0) ++i;
  *len = i;
  for (std::size_t j = i; j < n; ++j)
    if (p[j] != 0) return false;
  return true;
}

bool decimal(const uint8_t* p, std::size_t n, uint64_t* out) {
  std::size_t len;
  if (!field_text(p, n, &len) || len == 0 || len > 20) return false;
  uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    const uint64_t d = p[i] - '0';
    // Overflow check before the multiply: with v = 1844674407370955161, digit 6 is refused (the
    // result would pass UINT64_MAX) and digit 5 gives exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}
}  // namespace

bool decode_stat_reply(const uint8_t (&in)[kStatReplySize], stat_reply* out) {
  std::size_t len;
  // A 15-character address fills the field with no zero byte; client_ip has 16 bytes, so its
  // terminator still fits. Only digits and dots are checked, not the address's form.
  if (!field_text(in, kStatIpField, &len) || len == 0) return false;
  for (std::size_t i = 0; i < len; ++i)
    if ((in[i] < '0' || in[i] > '9') && in[i] != '.') return false;
  std::memcpy(out->client_ip, in, len);
  out->client_ip[len] = '\0';
  return decimal(in + kStatIpField, kStatCountField, &out->bytes_in) &&
         decimal(in + kStatIpField + kStatCountField, kStatCountField, &out->bytes_out);
}
