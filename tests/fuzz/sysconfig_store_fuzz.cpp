// The stand-in network-services store (preferences and dynamic store files)
// as the DNS, proxy and route steps read it.
#include "platform/sysconfig.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  // The store's root is set once per process. The static initializer makes later inputs skip it.
  static const bool rooted = [] {
    sysconfig_set_root(fuzz_temp_root("store", "Library/Preferences/SystemConfiguration"));
    return true;
  }();
  (void)rooted;
  // The same bytes go into both the preferences file and the dynamic-store file, so each reader
  // parses the input as its own format.
  fuzz_write_file(sysconfig_preferences_path(), data, size);
  fuzz_write_file(sysconfig_dynamic_store_path(), data, size);
  if (SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr)) {
    if (auto services = SCNetworkServiceCopyAll(p)) {
      for (const auto& service : *services) {
        (void)SCNetworkServiceGetName(service);
        (void)SCNetworkServiceGetServiceID(service);
        for (const char* type : {kSCNetworkProtocolTypeDNS, kSCNetworkProtocolTypeIPv4, kSCNetworkProtocolTypeProxies}) {
          // Each service is read for its DNS, IPv4 and proxy protocols, and the router and the DNS
          // server list are taken from each one.
          CFDictionaryRef config = SCNetworkProtocolGetConfiguration(SCNetworkServiceCopyProtocol(service, type));
          (void)CFStringGetText(CFDictionaryGetValue(config, kSCPropNetIPv4Router));
          CFTypeRef servers = CFDictionaryGetValue(config, kSCPropNetDNSServerAddresses);
          // The count comes from the array itself, so each listed server is read as text.
          for (CFIndex i = 0; i < CFArrayGetCount(servers); ++i) (void)CFStringGetText(CFArrayGetValueAtIndex(servers, i));
        }
      }
    }
  }
  // Two dynamic-store keys are read: the global IPv4 state and the IPv4 state of one service.
  if (SCDynamicStoreRef s = SCDynamicStoreCreate("TevraVPN", nullptr, nullptr)) {
    (void)SCDynamicStoreCopyValue(s, "State:/Network/Global/IPv4");
    (void)SCDynamicStoreCopyValue(s, "State:/Network/Service/A/IPv4");
  }
  return 0;
}
