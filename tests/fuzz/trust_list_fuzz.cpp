// The administrator's trust list of gateways (names and digests).
#include <string_view>

#include "client/guarded/trust_list.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parsed list is asked about one name and one digest. The canonical-name step gets at most
  // the first 300 bytes of the raw text.
  const trusted_gateways t = parse_trusted_gateways(text);
  (void)t.lists_name("gw.example.test");
  (void)t.lists_digest("f3c316e86c621e6b00d304d3ef231e231984a2656a5e2ad69aa8ad84cf2afd70");
  (void)canonical_host_name(text.substr(0, 300));
  return 0;
}
