// Shared by the fuzz targets: the daemon's log kept quiet, no tool ever run,
// and the input cut into pieces the way a stream may deliver it.
#pragma once
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/records/config_records.h"
#include "client/records/session_record.h"
#include "client/session/config_receivers.h"

// Once per process: log lines go nowhere (syslog would drown), and a
// command the parsed text leads to is dropped, never run on this host.
inline void fuzz_quiet() {
  static const bool done = [] {
    vpn_log_set_sink([](int, const char*) {});
    set_command_hook([](const std::string&, bool) {});
    return true;
  }();
  (void)done;
}

// The first byte picks the piece size (1 to 256 bytes a read), the rest is
// the stream.
inline cfg_mem_stream fuzz_stream(const uint8_t* data, std::size_t size) {
  cfg_mem_stream m;
  if (size == 0) return m;
  m.chunk = static_cast<std::size_t>(data[0]) + 1;
  m.input.assign(data + 1, data + size);
  return m;
}

// The session as the configuration exchange finds it: a gateway named and
// addressed, the configuration store empty.
inline void fuzz_session_begin() {
  vpnc_session_reset(&session);
  std::strcpy(session.hostname, "vpn.example.test");
  session.gateway_ip = inet_addr("198.18.0.1");
  session.connect_ip = inet_addr("198.18.0.1");
  initial_common_config();
  initial_network_config();
}

// A path for a new file or folder in $TMPDIR (scripts/fuzz.sh's own,
// removed after the run), else /tmp.
inline std::string fuzz_temp_template(const char* name) {
  const char* dir = ::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vpnc-fuzz-" + name + "-XXXXXX";
}

// A new folder with the folder `sub` in it.
inline std::string fuzz_temp_root(const char* name, const char* sub) {
  std::string tmpl = fuzz_temp_template(name);
  if (!::mkdtemp(tmpl.data())) __builtin_trap();
  std::filesystem::create_directories(tmpl + "/" + sub);
  return tmpl;
}

// The file at `path` holds the bytes, whatever it held before.
inline void fuzz_write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !ok) __builtin_trap();
}
