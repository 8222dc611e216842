// The launcher's configuration package as the daemon reads it (any local
// program can connect to 127.0.0.1:6666).
#include <cstring>

#include "client/launcher/launch_package.h"
#include "client/records/session_record.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  config_pkg pkg{};
  std::memcpy(pkg.raw, data, size < kConfigPkgSize ? size : kConfigPkgSize);
  vpnc_session s;
  vpnc_session_reset(&s);
  (void)fill_session_from_pkg(pkg.raw, &s);
  (void)read_proxy_config(&s, &pkg);
  (void)pkg_is_commandline(pkg);
  // the IPv6 text, as a field holds it
  char text[40] = {};
  std::memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);
  (void)translate_javastr2ipv6(text);
  return 0;
}
