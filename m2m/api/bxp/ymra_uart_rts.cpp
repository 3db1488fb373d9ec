// The UART forwarding client (ymra_uart_rts.h) over the module-wide client
// of service 0xEB. It keeps no state of its own: the client is the one the
// module's messaging layer keeps for the run.
#include "ymra_uart_rts.h"

#include "bxp_client.h"
#include "mkr_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_trace.h"

namespace {

constexpr const char *kFile = "ymra_uart_rts";
constexpr uint32_t kReportMs = 1000;

}  // namespace

extern "C" {

int ymra_uart_rts_client_init(void) { return ymra_bxp_svc_eb_open(); }

int ymra_uart_rts_forward(uint32_t state) {
  ymra_bxp_client_t client = ymra_bxp_svc_eb_client();
  if (client == 0 && ymra_uart_rts_client_init() == 0) client = ymra_bxp_svc_eb_client();
  if (client == 0) {
    ymra_trace_log(kFile, __LINE__, TC_UART, YMRA_TRACE_LEVEL_ERROR, "ymra_uart_rts_forward: no client");
    return -1;
  }
  mkr_line_state_req_msg_v01 req{};
  req.line = MKR_LINE_CTS;
  req.level = state ? 1u : 0u;
  mkr_line_state_resp_msg_v01 resp{};
  const int32_t rc =
      bxp_client_send_msg_sync(client, MKR_LINE_STATE_REQ_V01, &req, sizeof req, &resp, sizeof resp, kReportMs);
  if (rc != BXP_NO_ERR) {
    ymra_trace_log(kFile, __LINE__, TC_UART, YMRA_TRACE_LEVEL_ERROR, "ymra_uart_rts_forward: send failed %d",
                   (int)rc);
    return -2;
  }
  if (resp.resp.result != 0 || resp.line != req.line || resp.level != req.level) {
    ymra_trace_log(kFile, __LINE__, TC_UART, YMRA_TRACE_LEVEL_ERROR, "ymra_uart_rts_forward: not echoed (%d, %d)",
                   (int)resp.resp.result, (int)resp.level);
    return -3;
  }
  return 0;
}

}  // extern "C"
