// `scutil --proxy` as the outside-proxy steps read it (its values are the
// user's own settings). The tool's text comes from a file by `cat`: one
// process per read, as the daemon runs it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/proxy/proxy.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  static const std::string path = [] {
    std::string tmpl = fuzz_temp_template("scutil");
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) __builtin_trap();
    ::close(fd);
    static const std::string cmd = "cat " + tmpl + "\n";
    proxy_set_scutil_command(cmd.c_str());
    return tmpl;
  }();
  fuzz_write_file(path, data, size);
  saved_settings_round_begin();
  std::string host, port, script, bypass;
  (void)getproxy("HTTPProxy :", "HTTPPort :", "HTTPEnable :", &host, &port);
  (void)GetSavedUserProxyScriptFileName(&script);
  (void)getbypass(&bypass);
  return 0;
}
