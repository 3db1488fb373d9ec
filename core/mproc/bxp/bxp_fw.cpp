// Start-up of the messaging framework: the framework service's registry,
// the client locks, the module requests of the messaging client, the
// service and client transports over the IPC router, and the framework
// service's own message handlers. The tables live beside the code that
// reads them (bxp_client.cpp, bxp_csi.cpp). The hosted services' start-up
// entry is in bxp_hosted.cpp.
#include "bxp_cci_shim.h"
#include "bxp_client.h"
#include "bxp_csi.h"
#include "zelt_boot.h"

namespace {
bool g_started = false;  // once per boot
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_started = false; });
}  // namespace

extern "C" {

void bxp_fw(void) {
  if (g_started) return;
  g_started = true;
  bxp_fw_registry_init();
  bxp_fw_client_locks_init();
  bxp_fw_module_api_init();
  bxp_fw_client_xport_register(&bxp_ipc_service_xport, nullptr);
  bxp_fw_xport_register(&bxp_ipc_client_xport, nullptr);
  for (const bxp_fw_msg_handler_entry &h : bxp_fw_msg_handlers) bxp_fw_msg_handler_add(h.msg_id, h.handler);
}

}  // extern "C"
