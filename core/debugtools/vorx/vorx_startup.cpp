// The trace library's start-up entries: each runs its service's
// initialisation and drops the result, which the service keeps itself.
#include <cstring>

#include "bxp_client.h"
#include "vorx.h"
#include "vorx_startup.h"

namespace {

// The trace-control messaging client's two records: its handle and the
// wait block it sends with. Start-up clears them; a client is made on its
// first use (the debug agent keeps its own, one per processor, and nothing
// else here sends yet).
struct CtrlClient {
  bxp_client_handle handle;
  bxp_client_os_params os;
} g_ctrl_client;

}  // namespace

extern "C" {
int vorx_control_diag(void);

void vorx_rcinit(void) { (void)vorx_init(); }
void vorx_err_rcinit(void) { (void)vorx_err(); }
void tracer_simple_rcinit(void) { (void)tracer_simple(); }
void vorx_bxp_ctrl_client_rcinit(void) {
  std::memset(static_cast<void *>(&g_ctrl_client.handle), 0, sizeof g_ctrl_client.handle);
  std::memset(static_cast<void *>(&g_ctrl_client.os), 0, sizeof g_ctrl_client.os);
}
void vorx_control_rcinit(void) {
  (void)vorx_control();
  (void)vorx_control_diag();
}
}
