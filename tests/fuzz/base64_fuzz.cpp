// base64: the NTLM challenge's token as the proxy sent it.
#include <cstring>

#include "client/session/base64.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  if (size > 4096) return 0;
  uint8_t out[kBase64DecodeMax + 16];
  const int n = base64_decode(reinterpret_cast<const char*>(data), static_cast<int>(size), out, kBase64DecodeMax);
  if (n > kBase64DecodeMax) __builtin_trap();
  // what decodes encodes back to a text that decodes to the same bytes
  if (n > 0) {
    char text[2 * kBase64DecodeMax];
    const int t = base64_encode(out, n, text, sizeof text);
    uint8_t again[kBase64DecodeMax + 16];
    if (t <= 0 || base64_decode(text, t, again, kBase64DecodeMax) != n || std::memcmp(out, again, static_cast<std::size_t>(n)) != 0)
      __builtin_trap();
  }
  return 0;
}
