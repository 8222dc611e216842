// The HTTP reply reader (the gateway's and the outside proxy's replies), the
// reply arriving in pieces of the input's first byte.
#include <algorithm>
#include <cstring>

#include "client/session/http_reply.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
struct pieces {
  const uint8_t* data;
  std::size_t size, pos, chunk;
};
int peek(void* c, char* d, int len) {
  auto* p = static_cast<pieces*>(c);
  const std::size_t n = std::min({static_cast<std::size_t>(len), p->size - p->pos, p->chunk});
  std::memcpy(d, p->data + p->pos, n);
  return static_cast<int>(n);
}
int read(void* c, char* d, int len) {
  const int n = peek(c, d, len);
  static_cast<pieces*>(c)->pos += static_cast<std::size_t>(n);
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  if (size == 0) return 0;
  pieces p{data + 1, size - 1, 0, static_cast<std::size_t>(data[0]) + 1};
  http_transport io{&p, peek, read, true};
  http_rsp rsp{-1};
  int token_len = 0;
  char* token = nullptr;
  (void)read_parse_rsp(io, &rsp, &token_len, &token);
  return 0;
}
