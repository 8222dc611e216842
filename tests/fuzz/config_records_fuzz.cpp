// The gateway's generation-2 configuration records ('Q' and 'U' replies),
// read in pieces.
#include "client/records/config_records.h"
#include "client/records/session_record.h"
#include "client/session/config_exchange.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  fuzz_session_begin();
  cfg_mem_stream m = fuzz_stream(data, size);
  cfg_stream s = m.stream();
  (void)config_receive_on(&session, &s);
  vpnc_session_reset(&session);
  return 0;
}
