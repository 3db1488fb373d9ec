// The bridge's client of the modem's port-mapping service: waits for the
// service through a notifier, creates the client (ten tries), and binds the
// modem's control channel "DATA40_CNTL" to the host's USB data end point
// when the host raises DTR, releasing it when DTR drops.
#include <cstring>

#include "bxp_client.h"
#include "ds_services_v01.h"
#include "msg.h"
#include "ryx.h"

namespace {

constexpr uint32_t kTries = 10, kTryMs = 1000, kReqMs = 1000;

ryx_ctx *g_ctx;
bxp_client_handle g_notifier;

void ryx_dpm_service_event(bxp_client_handle, const bxp_idl_service_object *, uint32_t, void *) {
  ryx_post(RYX_CMD_DPM_UP, -1, nullptr);
}

void control_port(dpm_control_port_v01 &p) {
  std::memset(p.port_name, 0, sizeof p.port_name);
  std::memcpy(p.port_name, RYX_MODEM_CHANNEL_NAME, sizeof RYX_MODEM_CHANNEL_NAME - 1);
  p.ep_type = g_ctx->periph_ep_type;
  p.iface_id = g_ctx->periph_ep_id;
}

template <typename Req>
int send(uint16_t msg, const Req &q, const char *what) {
  ds_result_resp_msg_v01 r{};
  const bxp_client_error e = bxp_client_send_msg_sync(g_ctx->dpm_client, msg, &q, sizeof q, &r, sizeof r, kReqMs);
  if (e != BXP_NO_ERR || r.resp.result != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm: %s failed: send %d, result %d, error %d", what, (int)e,
                (int)r.resp.result, (int)r.resp.error);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

uint32_t ryx_dpm_init(ryx_ctx *ctx) {
  if (ctx == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_init: null context");
    return 4;
  }
  g_ctx = ctx;
  return 0;
}

int ryx_dpm_start(ryx_ctx *ctx) {
  g_ctx = ctx;
  const bxp_idl_service_object *svc = dpm_get_service_object_v01();
  if (svc == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_start: no port-mapping service object");
    return -1;
  }
  bxp_client_error e = bxp_client_notifier_init(svc, nullptr, &g_notifier);
  if (e != BXP_NO_ERR) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_start: notifier failed (%d)", (int)e);
    return e;
  }
  e = bxp_client_register_notify_cb(g_notifier, ryx_dpm_service_event, nullptr);
  if (e != BXP_NO_ERR) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_start: notify callback failed (%d)", (int)e);
  return e;
}

int ryx_dpm_client_create(void) {
  if (g_ctx == nullptr) return -1;
  if (g_ctx->dpm_ready) return 0;  // a repeated service event
  for (uint32_t i = 0; i < kTries; i++) {
    bxp_client_handle h = 0;
    if (bxp_client_init_wait(dpm_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr, kTryMs,
                             &h) != BXP_NO_ERR) {
      if (h != 0) bxp_client_release(h);
      continue;
    }
    g_ctx->dpm_client = h;
    g_ctx->dpm_ready = 1;
    if (g_notifier != 0 && bxp_client_release(g_notifier) != BXP_NO_ERR) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_client_create: notifier release failed");
      g_notifier = 0;
      return -1;
    }
    g_notifier = 0;
    return 0;
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_dpm_client_create: no port-mapping client after %u tries",
              (unsigned)kTries);
  return -1;
}

int ryx_dpm_open(void) {
  if (g_ctx == nullptr || !g_ctx->dpm_ready) return -1;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "Sending to modem  SMD channel %s, Peripheral type %d, peripheral id %d",
              RYX_MODEM_CHANNEL_NAME, (int)g_ctx->periph_ep_type, (int)g_ctx->periph_ep_id);
  dpm_open_port_req_msg_v01 q{};
  q.control_ports_valid = 1;
  q.control_ports_len = 1;
  control_port(q.control_ports[0]);
  q.hw_data_ports_valid = 1;
  q.hw_data_ports_len = 1;
  q.hw_data_ports[0].ep_type = g_ctx->periph_ep_type;
  q.hw_data_ports[0].iface_id = g_ctx->periph_ep_id;
  return send(DPM_OPEN_PORT_REQ_V01, q, "open");
}

int ryx_dpm_close(void) {
  if (g_ctx == nullptr || !g_ctx->dpm_ready) return -1;
  dpm_close_port_req_msg_v01 q{};
  q.control_ports_valid = 1;
  q.control_ports_len = 1;
  control_port(q.control_ports[0]);
  q.data_eps_valid = 1;
  q.data_eps_len = 1;
  q.data_eps[0] = {g_ctx->periph_ep_type, g_ctx->periph_ep_id};
  return send(DPM_CLOSE_PORT_REQ_V01, q, "close");
}

}  // extern "C"
