// Start-up of the messaging framework: the client and service cores with
// their transports over the IPC router.
#include "bxp_client.h"
#include "bxp_csi.h"

namespace {
bool g_fw_started = false;
bool g_service_started = false;
}  // namespace

extern "C" {

void bxp_fw_init(void) {
  if (g_fw_started) return;
  g_fw_started = true;
  bxp_csi_capability_init();
  bxp_cci_init();
  bxp_cci_xport_register(&bxp_cci_xport_ipc_router_ops, nullptr);
  bxp_csi_xport_register(&bxp_csi_xport_ipc_router_ops, nullptr);
}

// The services hosted on this processor register after the framework is
// up (start-up group 1); none is built yet, so this only makes sure the
// service side is ready for them.
void bxp_fw_service_init(void) {
  if (g_service_started) return;
  g_service_started = true;
  bxp_csi_init();
}

}  // extern "C"
