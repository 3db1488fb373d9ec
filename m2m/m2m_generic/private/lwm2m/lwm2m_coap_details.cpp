// The CoAP parameters per network bearer (lwm2m_coap_details.h), over the
// context's list of pairs (Lwm2mCore_GetCoapParams / SetCoapParams).
#include "lwm2m_coap_details.h"

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

Lwm2mCoapDetailsHooks g_hooks = {};

uint32_t current_bearer(Lwm2mContext *c) {
  return g_hooks.current_bearer ? g_hooks.current_bearer(c) : LWM2M_COAP_BEARER_NONE;
}

}  // namespace

extern "C" {

void Lwm2mCoapDetails_SetHooks(const Lwm2mCoapDetailsHooks *hooks) {
  g_hooks = hooks ? *hooks : Lwm2mCoapDetailsHooks{};
}

int32_t ostrel_lwm2m_is_coap_bearer(uint32_t bearer) { return bearer == 0 || bearer == 6 || bearer == 7 ? 1 : 0; }

int32_t Lwm2mCore_GetCoapDetails(Lwm2mContext *context, Lwm2mCoapDetails *details) {
  if (!context || !details) return -2;
  return Lwm2mCore_GetCoapParams(context, details);
}

int32_t Lwm2mCore_SetCoapDetails(Lwm2mContext *context, const Lwm2mCoapDetails *details, uint8_t persist) {
  if (!context || !details || !ostrel_lwm2m_is_coap_bearer(details->bearer)) {
    LWM2M_ERR("Invalid arguments context %p, coap Deets %p", static_cast<void *>(context),
              static_cast<const void *>(details));
    return -2;
  }
  const bool now = !persist || current_bearer(context) == details->bearer;
  const int32_t rc = Lwm2mCore_GetPort()->coap_params(context, details->ackTimeout, details->maxRetransmit, now);
  if (rc != 0) {
    LWM2M_ERR("CoAP set params %d", rc);
    return rc;
  }
  if (!persist) return 0;
  if (Lwm2mCore_GetBootstrapState(context) == LWM2M_BS_BOOTSTRAPPED) {
    const int32_t stored = g_hooks.persist ? g_hooks.persist(context, details) : -3;
    if (stored != 0 && stored != -3) {
      LWM2M_ERR("CoAP persistency set params %d", stored);
      return -1;
    }
  } else {
    LWM2M_INFO("Not bootstrapped: CoAP Deets not saved to file");
  }
  // Checked or applied above: the list takes the pair as it is.
  return Lwm2mCore_SetCoapParams(context, details, 1, now) == 0 ? 0 : -1;
}

int32_t Lwm2mCore_LoadCoapDetails(Lwm2mContext *context) {
  if (!context) return -2;
  int32_t rc = 0;
  Lwm2mCoapDetails stored[LWM2M_COAP_DETAILS_MAX] = {};
  int32_t count = 0;
  uint8_t ack = 0, retransmit = 0;
  do {
    Lwm2mCore_ClearCoapParams(context);
    if (g_hooks.load && (rc = g_hooks.load(context, stored, LWM2M_COAP_DETAILS_MAX, &count)) != 0) break;
    for (int32_t k = 0; k < count; k++)
      if (ostrel_lwm2m_is_coap_bearer(stored[k].bearer)) Lwm2mCore_SetCoapParams(context, &stored[k], 1, 0);
    if (!g_hooks.engine_params || (rc = g_hooks.engine_params(context, &ack, &retransmit)) != 0) {
      if (rc == 0) rc = -1;
      break;
    }
    const uint32_t current = current_bearer(context);
    for (uint32_t b = 0; b < LWM2M_COAP_BEARER_NONE; b++) {
      if (!ostrel_lwm2m_is_coap_bearer(b)) continue;
      Lwm2mCoapDetails d = {b, 0, 0};
      if (Lwm2mCore_GetCoapParams(context, &d) == 0 && Lwm2mCore_CoapPairAllowed(d.ackTimeout, d.maxRetransmit)) {
        if (b == current) rc = Lwm2mCore_SetCoapDetails(context, &d, 0);
      } else {
        d = {b, ack, retransmit};
        rc = Lwm2mCore_SetCoapDetails(context, &d, 1);
      }
    }
  } while (false);
  if (rc != 0) LWM2M_ERR("Failed to load coap details, result %d", rc);
  return rc;
}

}  // extern "C"
