// Start-up of the IPC router: the core on node 2 and its one link, the
// G-Link channel "IPCRTR" to the modem.
#include "ipc_router.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kWorkerPriority = 47;
constexpr uint32_t kWorkerStackBytes = 6144;

// The link's configuration lives for the run: the adapter copies it.
const ipc_router_xal_glink_config_type kMpssLink = {
    "SMEM", "mpss", "IPCRTR", 0, kWorkerPriority, kWorkerStackBytes, {{128, 16}, {512, 8}, {1152, 5}, {0, 0}}};

bool g_started = false;  // once per boot
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_started = false; });

}  // namespace

extern "C" {

void ipc_router_init(void) {
  if (g_started) return;
  g_started = true;
  ipc_router_core_init(IPC_ROUTER_APPS_NODE);
  ipc_router_locks_init();
  ipc_router_xal_start_xport(&ipc_router_xal_glink_ops, const_cast<ipc_router_xal_glink_config_type *>(&kMpssLink),
                             0, "APSS");
}

}  // extern "C"
