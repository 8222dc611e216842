// A PAC script the user or the gateway supplies, renamed and guarded by the
// daemon's rules.
#include <cstdio>
#include <string>

#include "client/proxy/pac_text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  const std::string script(reinterpret_cast<const char*>(data), size);
  long changed = 0;
  // The renamed text goes on to the guard step. The quoting step gets at most the first 512 bytes
  // of the raw script and the host-pattern step at most the first 256.
  const std::string renamed = pac_rename_text(script, "FindProxyForURL_vpnc", &changed);
  (void)pac_guarded_file(renamed, "\tif (isInNet(host, \"10.99.0.0\", \"255.255.255.0\"))\n", "FindProxyForURL_vpnc");
  (void)pac_js_quote(script.substr(0, 512));
  (void)pac_host_pattern(script.substr(0, 256));
  // An empty input stops here, so fmemopen is never given a size of zero.
  if (size == 0) return 0;
  std::FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
  char* copied = nullptr;
  std::size_t copied_len = 0;
  // open_memstream sets copied only once out is closed, so the buffer is freed after both fclose
  // calls. copied stays null if the stream never opened.
  std::FILE* out = ::open_memstream(&copied, &copied_len);
  if (in && out) (void)pac_copy_renamed(in, out, "FindProxyForURL_vpnc");
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::free(copied);
  return 0;
}
