// The launcher's configuration package as the daemon reads it into the
// session record; its layout is common/launch_wire.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/records/session_record.h"
#include "common/launch_wire.h"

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
