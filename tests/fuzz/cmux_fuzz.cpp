// The 27.010 frame receiver: each input is what the host sends on the lower
// port of a started multiplexer (the in-memory lower port the multiplexer's
// own tests use, tests/support/cmux_lower_port.h), delivered through the
// lower port's receive event; channels 1 to 3 answer "AT\r" as the AT
// engine would. After each input the multiplexer is closed down by DISC on
// the control channel and started afresh, so every input meets the same
// state.
#include <cstring>

#include "cmux.h"
#include "cmux_lower_port.h"
#include "dsr.h"
#include "fuzz_kernel.h"
#include "initiator.h"
#include "vsd.h"
#include "zelt.h"

namespace {

void send(const uint8_t *data, size_t size) {
  cmux_lower::send(data, size);
  fuzz_settle(50);
}

}  // namespace

void fuzz_setup() {
  dsr_init();
  cmux_lower::install();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!CMUX_IsActive() && CMUX_Start(0, 0, 1) != 1) return 0;
  send(data, size);
  // Close down whatever the input left open: DISC on the control channel
  // (after a SABM, so that the control channel is surely open).
  const initiator::Bytes sabm = initiator::frame(0, initiator::SABM);
  const initiator::Bytes disc = initiator::frame(0, initiator::DISC);
  send(sabm.data(), sabm.size());
  send(disc.data(), disc.size());
  cmux_lower::g.host_to_module.clear();
  cmux_lower::g.module_to_host.clear();
  return 0;
}
