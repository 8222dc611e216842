// /etc/hosts as the session finds it (any line an administrator or a program
// put there): the names it maps, read before the host map goes on, and the
// session's own lines taken out again at the end. The file tools the steps
// call (cp, mv, rm) are not run: the files are laid out as they would leave
// them.
#include <string>
#include <vector>

#include "client/hostnet/host_map.h"
#include "client/hostnet/hostnet_ops.h"
#include "client/records/config_records.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  static const std::string root = [] {
    std::string r = fuzz_temp_root("hosts", "etc");
    hostnet_set_root(r.c_str());
    return r;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> ours = {"198.18.0.1\tgw.example.test", "10.99.0.10\tintra.example.test"};
  std::size_t removed = 0;
  if (hosts_without_lines(text, ours, &removed).size() > text.size()) __builtin_trap();

  // the bring-up: the working copy is the host's file, the map goes onto it
  std::error_code ec;
  std::filesystem::remove(root + "/etc/hosts.bak.tevra", ec);
  fuzz_write_file(root + "/etc/hosts", data, size);
  fuzz_write_file(root + "/etc/hosts.tevra", data, size);
  static _VPN_HOST_MAP_LIST_ list = [] {
    _VPN_HOST_MAP_LIST_ l{};
    l.count = 2;
    std::strcpy(l.entries[0].ip_text, "10.99.0.10");
    std::strcpy(l.entries[0].host_name, "intra.example.test");
    std::strcpy(l.entries[1].ip_text, "10.99.0.11");
    std::strcpy(l.entries[1].host_name, "localhost");
    return l;
  }();
  (void)setHostMap(&list);
  // the end: the file in place holds the input, the backup the host's own
  fuzz_write_file(root + "/etc/hosts", data, size);
  fuzz_write_file(root + "/etc/hosts.bak.tevra", data, size < 64 ? size : 64);
  (void)restoreHostMap();
  return 0;
}
