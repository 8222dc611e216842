// The outside proxy's 407 (which schemes it offers) and its NTLM challenge.
#include "client/session/http_reply.h"
#include "client/session/ntlm.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  if (size > 65536) return 0;
  (void)proxy_auth_offered(reinterpret_cast<const char*>(data), size);
  uint8_t out[2048];
  (void)create_ntlm_authenticate_message(out, sizeof out, data, static_cast<int>(size), "user", "password",
                                         "DOMAIN");
  return 0;
}
