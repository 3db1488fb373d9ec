// Object 500 "CoAP Config": the CoAP ACK timeout and retransmission count
// of the client, one instance per network bearer the module supports. The
// two values are the client's, shared by every instance: a write sets them
// for every supported bearer, within what the CoAP layer accepts.
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_coap_config_object";
constexpr uint16_t kObject = 500;
constexpr uint32_t kMaxInstances = 8, kBearers = 8;
// The CoAP defaults while the client keeps no pair of its own.
constexpr uint8_t kDefaultAckTimeout = 2, kDefaultMaxRetransmit = 4;

using lwm2mobj::ResourceRow;
constexpr uint8_t RW = LWM2M_OP_READ_WRITE;
constexpr ResourceRow kRows[] = {
    {0, "Network Bearer", KiriResourceType_Integer, 1, 1, RW, true},
    {1, "ACK_TIMEOUT", KiriResourceType_Integer, 1, 1, RW, true},
    {3, "MAX_RETRANSMIT", KiriResourceType_Integer, 1, 1, RW, true},
};

Lwm2mContext *context_of(void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  return c ? c->context : nullptr;
}

Lwm2mCoapDetails params_of(void *client, uint32_t bearer) {
  Lwm2mCoapDetails d{bearer, kDefaultAckTimeout, kDefaultMaxRetransmit};
  if (Lwm2mCore_GetCoapParams(context_of(client), &d) != 0) {
    LWM2M_INFO("CoAP Deets not retrieved");
    d = {bearer, kDefaultAckTimeout, kDefaultMaxRetransmit};
  }
  return d;
}

int32_t write_param(void *client, int32_t resourceId, int64_t v) {
  if (v < 1 || v > 255) {
    LWM2M_ERROR("param value %ld", (long)v);
    return LWM2M_RESULT_INTERNAL;
  }
  uint32_t current = 0;
  ostrel_lwm2m_utils_get_network_bearer(&current);
  for (uint32_t bearer = 0; bearer < kBearers; bearer++) {
    if (!ostrel_lwm2m_utils_is_bearer_supported(bearer)) continue;
    Lwm2mCoapDetails d = params_of(client, bearer);
    (resourceId == 1 ? d.ackTimeout : d.maxRetransmit) = uint8_t(v);
    if (Lwm2mCore_SetCoapParams(context_of(client), &d, 1, bearer == current ? 1 : 0) != 0) {
      LWM2M_ERROR("fail setting CoAP details");
      return LWM2M_RESULT_INTERNAL;
    }
  }
  return LWM2M_RESULT_CHANGED;
}

}  // namespace

extern "C" {

void Ostrel_CoapConfigObject_Define(void *client) {
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "CoAP Config", 0, 8, kMaxInstances, Ostrel_CoapConfigObject_Handler, nullptr},
                          kRows);
}

int32_t Ostrel_CoapConfigObject_CreateInstances(void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c) return -1;
  static constexpr uint16_t kStart[] = {0, 1, 3};
  for (uint16_t bearer = 0; bearer < kBearers; bearer++) {
    if (!ostrel_lwm2m_utils_is_bearer_supported(bearer)) continue;
    if (lwm2mobj::instance_data(c, kObject, bearer, nullptr, true, 1)) lwm2mobj::create_instance(c, kObject, bearer, kStart);
  }
  return 0;
}

int32_t Ostrel_CoapConfigObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t, uint8_t **value, int32_t *size, bool *changed) {
  if (instanceId < 0 || !ostrel_lwm2m_utils_is_bearer_supported(uint32_t(instanceId))) {
    LWM2M_ERROR("Obj Instance ID %d", (int)instanceId);
    return LWM2M_RESULT_INTERNAL;
  }
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  void *d = lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), &count, operation == KIRI_OP_CREATE_INSTANCE, 1);
  if (!b || count > kMaxInstances || !d) {
    LWM2M_ERROR("Obj ID %d, Instances %u, CoAPConfigObj %p, operation %d, appContext %p", (int)objectId,
                (unsigned)count, d, (int)operation, client);
    return LWM2M_RESULT_INTERNAL;
  }
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ: {
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      if (resourceId == 0) return lwm2mobj::answer_i32(b, instanceId, value, size);
      const Lwm2mCoapDetails p = params_of(client, uint32_t(instanceId));
      if (resourceId == 1) return lwm2mobj::answer_i32(b, p.ackTimeout, value, size);
      if (resourceId == 3) return lwm2mobj::answer_i32(b, p.maxRetransmit, value, size);
      return LWM2M_RESULT_INTERNAL;
    }
    case KIRI_OP_WRITE: {
      int64_t v = 0;
      if (!value || !size || !changed || (*size != 4 && *size != 8) || !lwm2mobj::integer_value(*value, *size, &v)) {
        LWM2M_ERROR("dataSize %d", size ? (int)*size : -1);
        return LWM2M_RESULT_INTERNAL;
      }
      if (resourceId == 0) {
        if (v != instanceId || !ostrel_lwm2m_utils_is_bearer_supported(uint32_t(v))) {
          LWM2M_ERROR("param value %d, obj instance ID %ld", (int)v, (long)instanceId);
          return LWM2M_RESULT_INTERNAL;
        }
        return LWM2M_RESULT_CHANGED;
      }
      if (resourceId != 1 && resourceId != 3) return LWM2M_RESULT_INTERNAL;
      const int32_t rc = write_param(client, resourceId, v);
      if (rc == LWM2M_RESULT_CHANGED) *changed = true;
      return rc;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
