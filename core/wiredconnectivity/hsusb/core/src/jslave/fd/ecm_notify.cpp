// The two notifications of an Ethernet-control-model function: the
// network connection (connected or not, no data) and the connection speed
// (downstream and upstream bit rates). Both go out on the function's
// interrupt endpoint (the shared one's owner's while sharing is on),
// addressed to the function's communication interface, the interface the
// host's class driver listens on for them; each
// completion hands the transfer's status to the application's callback
// for it, when one is registered, and frees the request. A notification
// that cannot be queued is freed here and its error returned. Runs under
// the stack lock, like the rest of the function driver.
#include <cstring>

#include "cdc_fd.h"
#include "cdc_fd_internal.h"

namespace {

constexpr uint8_t kNotifyNetworkConnection = 0x00;
constexpr uint8_t kNotifyConnSpeedChange = 0x2A;
constexpr uint16_t kConnSpeedBytes = 8;  // downstream, then upstream, 32 bits each

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void network_connection_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (ctx->cbs.network_connection_sent != nullptr) ctx->cbs.network_connection_sent(st, ctx->app_ctx);
  core_request_free(r);
}

void conn_speed_complete(request_t *r) {
  auto *ctx = static_cast<cdc_ctx *>(r->context);
  const int st = cdc_get_iostatus(r, 1);
  if (ctx->cbs.speed_change_sent != nullptr) ctx->cbs.speed_change_sent(st, ctx->app_ctx);
  core_request_free(r);
}

int send_notification(cdc_ctx *ctx, uint8_t code, uint16_t value, uint16_t len, const void *data,
                      void (*complete)(request_t *)) {
  if (ctx == nullptr || ctx->in_pipe == nullptr) return HSU_ENOPIPE;
  cdc_ctx *carrier = ctx;
  if (ecm_int_ep_sharing_enabled()) {
    carrier = ecm_int_ep_owner();
    if (carrier == nullptr) return HSU_ENOPIPE;
  }
  if (carrier->intr_pipe == nullptr) return HSU_ENOPIPE;
  const uint16_t comm_iface = ctx->desc != nullptr && ctx->desc->interface_count != 0 ? ctx->desc->ifaces[0].number : 0;
  request_t *r = cdc_create_notification(ctx, code, value, comm_iface, len, data);
  if (r == nullptr) return HSU_ENOMEM;
  r->complete = complete;
  const int rc = core_send_data(carrier->core, carrier->intr_pipe, r);
  if (rc != 0) core_request_free(r);
  return rc;
}

}  // namespace

extern "C" {

int ecm_notify_network_connection(cdc_ctx *ctx, int connected) {
  return send_notification(ctx, kNotifyNetworkConnection, connected ? 1 : 0, 0, nullptr, network_connection_complete);
}

int ecm_notify_conn_speed_change(cdc_ctx *ctx, const uint32_t *rates) {
  if (rates == nullptr) return HSU_EINVAL;
  uint8_t data[kConnSpeedBytes];
  put_le32(data, rates[0]);
  put_le32(data + 4, rates[1]);
  return send_notification(ctx, kNotifyConnSpeedChange, 0, kConnSpeedBytes, data, conn_speed_complete);
}

}  // extern "C"
