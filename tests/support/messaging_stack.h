// Brings the messaging stack of this processor up against the modem
// stand-in (already started by the caller) in the order the start-up table
// runs it: shared memory, deferred work, G-Link and its shared-memory
// transport, the IPC router and the messaging framework. For tests and
// benchmarks that run on a kernel thread without booting the whole image;
// they link the libraries named here.
#pragma once

#include "bxp_csi.h"
#include "dsr.h"
#include "glink.h"
#include "ipc_router.h"
#include "smem.h"

namespace testsupport {

inline void messaging_stack_init() {
  smem_init();
  dsr_init();
  glink_init();
  xport_smem_init();
  ipc_router_init();
  bxp_fw();
}

}  // namespace testsupport
