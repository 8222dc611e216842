// The stand-in network-services store (preferences and dynamic store files)
// as the DNS, proxy and route steps read it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/sysconfig.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
bool write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  static const std::string root = [] {
    char tmpl[] = "/tmp/vpnc-fuzz-store-XXXXXX";
    if (!::mkdtemp(tmpl)) __builtin_trap();
    std::filesystem::create_directories(std::string(tmpl) + "/Library/Preferences/SystemConfiguration");
    sysconfig_set_root(tmpl);
    return std::string(tmpl);
  }();
  (void)root;
  if (!write_file(sysconfig_preferences_path(), data, size) || !write_file(sysconfig_dynamic_store_path(), data, size))
    __builtin_trap();
  if (SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr)) {
    if (auto services = SCNetworkServiceCopyAll(p)) {
      for (const auto& service : *services) {
        (void)SCNetworkServiceGetName(service);
        (void)SCNetworkServiceGetServiceID(service);
        for (const char* type : {kSCNetworkProtocolTypeDNS, kSCNetworkProtocolTypeIPv4, kSCNetworkProtocolTypeProxies}) {
          CFDictionaryRef config = SCNetworkProtocolGetConfiguration(SCNetworkServiceCopyProtocol(service, type));
          (void)CFStringGetText(CFDictionaryGetValue(config, kSCPropNetIPv4Router));
          CFTypeRef servers = CFDictionaryGetValue(config, kSCPropNetDNSServerAddresses);
          for (CFIndex i = 0; i < CFArrayGetCount(servers); ++i) (void)CFStringGetText(CFArrayGetValueAtIndex(servers, i));
        }
      }
    }
  }
  if (SCDynamicStoreRef s = SCDynamicStoreCreate("TevraVPN", nullptr, nullptr)) {
    (void)SCDynamicStoreCopyValue(s, "State:/Network/Global/IPv4");
    (void)SCDynamicStoreCopyValue(s, "State:/Network/Service/A/IPv4");
  }
  return 0;
}
