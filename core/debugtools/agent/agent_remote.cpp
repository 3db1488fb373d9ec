// Requests to the other processors' trace-control services (service 0x3C,
// instance = the subsystem id): one client per subsystem, made on first
// use and kept for the run of the image; each request waits at most 10 ms.
// The answer is laid out as the instructions read it: {u32 result, u32
// error, u8 value present}, then the value at 9 (texts: the tag, a
// configuration) or at 12 (numbers, the entity mask).
#include <cstring>

#include "agent_internal.h"
#include "bxp_client.h"
#include "tracectl_v01.h"

namespace da {
namespace {

constexpr uint32_t kRequestWaitMs = 10;
constexpr uint32_t kSubsystems = 11;
bxp_client_handle g_clients[kSubsystems] = {};

const bxp_idl_service_object *svc() {
  return svc_0x3c::bxp_get_service_object(TRACECTL_V01_IDL_MAJOR_VERS, TRACECTL_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

bxp_client_handle client(uint32_t ssid) {
  if (ssid >= kSubsystems) return 0;
  if (!g_clients[ssid] && bxp_client_init_wait(svc(), ssid, nullptr, nullptr, nullptr, kRequestWaitMs,
                                               &g_clients[ssid]) != BXP_NO_ERR)
    g_clients[ssid] = 0;
  return g_clients[ssid];
}

bool text_value(uint16_t msg) { return msg == TRACECTL_GET_TAG_V01 || msg == TRACECTL_GET_ETM_CONFIG_V01; }

}  // namespace

bool remote_present(uint32_t ssid) { return client(ssid) != 0; }

int remote_request(uint32_t ssid, uint16_t msg_id, const uint32_t *words, uint32_t nwords, uint8_t *resp,
                   uint32_t resp_len) {
  bxp_client_handle h = client(ssid);
  if (!h) {
    log(3, "DA: no trace-control client for SS%X", ssid);
    return -1;
  }
  tracectl_req_msg_v01 req{};
  for (uint32_t i = 0; i < nwords && 4 * (i + 1) <= TRACECTL_DATA_MAX_V01; i++) {
    for (int b = 0; b < 4; b++) req.data[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
    req.data_len = 4 * (i + 1);
  }
  tracectl_resp_msg_v01 r{};
  const bxp_client_error rc = bxp_client_send_msg_sync(h, msg_id, &req, sizeof req, &r, sizeof r, kRequestWaitMs);
  std::memset(resp, 0, resp_len);
  if (rc != BXP_NO_ERR || r.resp.result != 0) return -1;
  if (resp_len >= 9) resp[8] = r.value_valid;
  const uint32_t at = text_value(msg_id) ? 9 : 12;
  if (r.value_valid && resp_len > at) {
    const uint32_t n = r.value_len < resp_len - at ? r.value_len : resp_len - at;
    std::memcpy(resp + at, r.value, n);
  }
  return 0;
}

}  // namespace da
