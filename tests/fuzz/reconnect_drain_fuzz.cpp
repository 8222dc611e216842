// A reconnection's drain of the gateway's configuration records, with the
// utun device and the route operations standing in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "client/records/config_records.h"
#include "client/records/session_record.h"
#include "client/hostnet/route_restore.h"
#include "client/records/route_entry.h"
#include "client/session/config_drain.h"
#include "client/session/config_exchange.h"
#include "client/session/relay.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
int open_device() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
int address_device(vpnc_session*) { return 0; }
int peer_route(route_list&, const char*) { return 0; }
int delete_route(const vpn_route_entry&, int, int) { return 0; }
constexpr reconnect_tun_ops kOps = {open_device, address_device, peer_route, delete_route};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  drain_set_tun_ops(&kOps);
  fuzz_session_begin();
  clientip_store(m_pNetConfigFlag, inet_addr("10.9.0.5"));
  session.tunfd = open_device();
  cfg_mem_stream m = fuzz_stream(data, size);
  cfg_stream s = m.stream();
  (void)exhaust_config_reply_on(&session, &s);
  if (session.tunfd >= 0) ::close(session.tunfd);
  session.tunfd = -1;
  // The device a drain replaced is parked until a main-loop pass closes it:
  // this is that pass, or the parked numbers pile up input after input.
  relay_close_retired_tunfds();
  rt_del_list.clear();
  vpnc_session_reset(&session);
  return 0;
}
