// The gateway's first-generation configuration reply, read in pieces.
#include "client/records/config_records.h"
#include "client/records/session_record.h"
#include "client/session/gen1_handlers.h"
#include "tests/fuzz/fuzz_support.h"

// The input is served as a memory stream to a freshly reset session. The receive's result is
// dropped, so every input ends the same way whatever it holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_quiet();
  initial_common_config();
  initial_network_config();
  cfg_mem_stream m = fuzz_stream(data, size);
  cfg_stream s = m.stream();
  vpnc_session sess;
  vpnc_session_reset(&sess);
  (void)config_receive_qn1_on(&sess, &s);
  return 0;
}
