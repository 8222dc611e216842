// The scutil and networksetup texts the DNS and search-domain steps read
// (the values in them come from DHCP servers and the user's settings).
#include <cstring>
#include <string>

#include "client/hostnet/dns_config.h"
#include "client/hostnet/route_restore.h"
#include "client/hostnet/search_domains.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  static const bool hooked = [] {
    set_dns_read_hook([](const std::string&, std::string* out) {
      *out = g_text;
      return true;
    });
    return true;
  }();
  (void)hooked;
  g_text.assign(reinterpret_cast<const char*>(data), size);
  (void)GetDnsNameManualOrDHCP("Ethernet");
  (void)GetSearchDomainsManualOrDHCP("Ethernet");
  char kept[512] = {};
  int kept_len = 0;
  save_original_searchdomain(kept, &kept_len);
  char servers[512] = {};
  (void)save_original_dnsserver(servers);
  char name[128] = {};
  get_network_service_name("10.77.0.2", name);
  return 0;
}
