// /etc/hosts as the teardown finds it (any line an administrator or a
// program put there): the session's own lines taken out.
#include <string>
#include <vector>

#include "client/hostnet/hostnet_internal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> ours = {"198.18.0.1\tgw.example.test", "10.99.0.10\tintra.example.test"};
  std::size_t removed = 0;
  const std::string kept = hosts_without_lines(text, ours, &removed);
  if (kept.size() > text.size()) __builtin_trap();
  return 0;
}
