// Start-up of the messaging framework: the client and service cores with
// their transports over the IPC router, and the module requests of the
// messaging client. The hosted services' start-up
// entry is in bxp_hosted.cpp.
#include "bxp_cci_shim.h"
#include "bxp_client.h"
#include "bxp_csi.h"

namespace {
bool g_fw_started = false;
}  // namespace

extern "C" {

void bxp_fw_init(void) {
  if (g_fw_started) return;
  g_fw_started = true;
  bxp_csi_capability_init();
  bxp_cci_init();
  bxp_cci_xport_register(&bxp_cci_xport_ipc_router_ops, nullptr);
  bxp_csi_xport_register(&bxp_csi_xport_ipc_router_ops, nullptr);
  bxp_cci_shim_init();
}

}  // extern "C"
