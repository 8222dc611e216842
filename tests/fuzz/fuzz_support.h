// Shared by the fuzz targets: the daemon's log kept quiet, no tool ever run,
// and the input cut into pieces the way a stream may deliver it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/process/command_runner.h"
#include "client/process/log.h"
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
