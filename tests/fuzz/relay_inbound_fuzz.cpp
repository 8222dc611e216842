// The relay's inbound stream from the gateway (IPv4 packets cut across TLS
// records at will) and the gateway's session-kill notice within it; the
// outbound filter over the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "client/process/exit_path.h"
#include "client/process/globals.h"
#include "client/records/config_records.h"
#include "client/records/session_record.h"
#include "client/session/handler_table.h"
#include "client/session/relay.h"
#include "client/session/tunnel_ops.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
// The input that tls_read serves: g_pos advances through g_data, and no single read returns more
// than g_chunk bytes, so packets straddle read boundaries.
const uint8_t* g_data;
std::size_t g_size, g_pos, g_chunk;

int tls_read(void* buf, int len) {
  // Once the input is used up the read reports -1, which ends the relay's pass.
  if (g_pos >= g_size) return -1;
  const std::size_t n = std::min({static_cast<std::size_t>(len), g_size - g_pos, g_chunk});
  std::memcpy(buf, g_data + g_pos, n);
  g_pos += n;
  return static_cast<int>(n);
}
int tls_write(const void*, int len) { return len; }
int tls_pending() { return 0; }
const relay_tls_io kIo{tls_read, tls_write, tls_pending};

// A kill notice ends the process after the teardown: here it ends the input.
struct session_ended {};
// The exit hook throws instead of ending the process, and the catch in the fuzz entry point stops
// the input there.
void ended(int) { throw session_ended{}; }
int dtor(vpnc_session*, int, int, int* done) {
  *done = 1;
  return DTOR_DESTROYED;
}

// A datagram socket pair stands in for the utun device. g_utun[0] becomes the session's tunnel
// descriptor, and drain_utun empties the other end without blocking so its buffer never fills
// across passes or inputs.
int g_utun[2] = {-1, -1};
void drain_utun() {
  char buf[70000];
  while (::recv(g_utun[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  // The pair and the three hooks are set up once per process and kept for every later input.
  if (g_utun[0] < 0) {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_utun) != 0) __builtin_trap();
    relay_set_tls_io(&kIo);
    relay_set_dtor(dtor);
    vpnc_set_exit_hook(ended);
  }
  if (size == 0) return 0;
  g_data = data + 1;
  g_size = size - 1;
  g_pos = 0;
  // The first byte sets the read size. Byte 0 gives 1-byte reads and byte 255 gives 255*64+1 =
  // 16321.
  g_chunk = static_cast<std::size_t>(data[0]) * 64 + 1;
  session.tunfd = g_utun[0];
  m_pExcludeResouceList = nullptr;
  // The relay's carry-over and the exit state are reset, so a packet cut off at the end of the
  // previous input does not shape this one.
  relay_note_generation();
  relay_reset_carry_over();
  vpnc_exit_reset_for_test();
  try {
    while (g_pos < g_size) {
      session.ready_flags = READY_TUNNEL;
      (void)vpn_data_transfer_qn2(&session);
      drain_utun();
    }
  } catch (const session_ended&) {
    // The exit hook threw partway through a pass, so what the relay wrote before the notice is
    // drained here too.
    drain_utun();
  }
  (void)is_session_kill_notice(data, size);
  // DiscardOrNot is checked over the same raw bytes against a list holding one excluded entry with
  // a port range.
  _VPN_RESOURCE_LIST_* excluded = new _VPN_RESOURCE_LIST_{};
  excluded->count = 1;
  excluded->entries[0].ip = 0x0000000a;   // 10.0.0.0
  excluded->entries[0].mask = 0x000000ff;  // /8
  excluded->entries[0].port_match = PORT_MATCH_RANGE;
  excluded->entries[0].ports[0] = 80;
  excluded->entries[0].ports[1] = 443;
  (void)DiscardOrNot(data, size, excluded);
  delete excluded;
  return 0;
}
