// Where Firefox keeps its prefs.js, as the user's own files and tools say.
#include <cstdio>
#include <string>

#include "client/proxy/proxy_getset.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  const std::string text(reinterpret_cast<const char*>(data), size);
  char out[1024];
  (void)last_prefs_js_line_of(text, out, sizeof out);
  (void)last_prefs_js_line_of(text, out, 64);
  if (size == 0) return 0;
  std::FILE* f = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  (void)last_prefs_js_line(f, out, sizeof out);
  std::fclose(f);
  return 0;
}
