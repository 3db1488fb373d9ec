// Object 10308, the carrier's Connectivity Extension: SIM identities,
// radio figures and the retry settings of the six APN classes (resource
// instance i is class i + 1) with each class's retry state.
//
// The instance data (settings and retry states) is owned by the registry's
// record. The agent's connection handling reaches the retry state through
// Ostrel_ConnExtObject_ResetRetry and _UpdateRetry on its own task.
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_ext_object";
constexpr uint16_t kObject = 10308;
constexpr uint32_t kMaxInstances = 20;
constexpr uint32_t kClasses = 6;
constexpr uint32_t kDefaultRetries = 2, kDefaultPeriod = 0, kDefaultBackOff = 86400;
constexpr int32_t kSinrMin = 7, kSinrMax = 12;

// One class's retry state: the settings handed over last, the attempts
// made in the current round and when the round began.
struct RetryState {
  uint32_t agent, instance, apnClass;
  uint32_t retries, period, backOff;
  uint32_t attempts;
  uint64_t roundStartMs;
};

struct ConnExtData {
  uint32_t retries[kClasses];
  uint32_t period[kClasses];
  uint32_t backOff[kClasses];
  RetryState state[kClasses];
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE;
constexpr ResourceRow kRows[] = {
    {1, "ICCID", KiriResourceType_String, 1, 1, R, false},
    {2, "IMSI", KiriResourceType_String, 1, 1, R, false},
    {3, "MSISDN", KiriResourceType_String, 1, 1, RW, false},
    {4, "APN Retries", KiriResourceType_Integer, 1, 6, RW, false},
    {5, "APN Retry Period", KiriResourceType_Integer, 1, 6, RW, false},
    {6, "APN Retry Back-Off Period", KiriResourceType_Integer, 1, 6, RW, false},
    {7, "SINR", KiriResourceType_Integer, 1, 1, R, false},
    {8, "SRXLEV", KiriResourceType_Integer, 1, 1, R, false},
    {9, "CE LEVEL", KiriResourceType_Integer, 1, 1, R, false},
};

void init_data(void *p, uint16_t instanceId) {
  auto *d = static_cast<ConnExtData *>(p);
  const uint32_t agent = ostrel_lwm2m_get_agent_id(0) < 0 ? 6 : uint32_t(ostrel_lwm2m_get_agent_id(0));
  for (uint32_t i = 0; i < kClasses; i++) {
    d->retries[i] = kDefaultRetries;
    d->period[i] = kDefaultPeriod;
    d->backOff[i] = kDefaultBackOff;
    d->state[i] = {agent, instanceId, i + 1, kDefaultRetries, kDefaultPeriod, kDefaultBackOff, 0, 0};
  }
}

ConnExtData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<ConnExtData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create,
                                                            sizeof(ConnExtData), init_data));
}

int32_t init_callback(void *client, uint16_t) { return Ostrel_ConnExtObject_CreateInstance(client, 0); }

int32_t read_text(LwM2MReadBuffer *b, int32_t rc, const char *text, uint8_t **value, int32_t *size) {
  if (rc != 0) return LWM2M_RESULT_INTERNAL;
  return lwm2mobj::answer_text(b, text, value, size);
}

}  // namespace

extern "C" {

void Ostrel_ConnExtObject_Define(void *client) {
  if (!client) {
    LWM2M_ERROR("Not able to define object %d. NULL client pointer.", kObject);
    return;
  }
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "AT&T Connectivity Extension", 0, 20, kMaxInstances, Ostrel_ConnExtObject_Handler,
                           init_callback},
                          kRows);
  if (!ostrel_lwm2m_static_get_object_entry(client, kObject, 0, nullptr, 0))
    LWM2M_ERROR("Not able to define object %d. HEAP ERR.", kObject);
}

int32_t Ostrel_ConnExtObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, instanceId, &count, true)) return -1;
  static constexpr uint16_t kStart[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  if (count <= kMaxInstances) lwm2mobj::create_instance(c, kObject, instanceId, kStart);
  return 0;
}

int32_t Ostrel_ConnExtObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                     bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  ConnExtData *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE);
  if (!b || count > kMaxInstances || !d) return LWM2M_RESULT_INTERNAL;
  const int32_t ri = resourceInstanceId < 0 ? 0 : resourceInstanceId;
  // An instance's retry states go with its data.
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_NOT_ALLOWED;
    case KIRI_OP_READ: {
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      char text[LWM2M_READ_TEXT_BYTES] = {};
      switch (resourceId) {
        case 1: {
          char iccid[24] = {};
          const int32_t rc = ostrel_lwm2m_utils_get_iccid(iccid);
          const size_t n = strnlen(iccid, sizeof iccid);
          return read_text(b, rc == 0 && n >= 1 && n <= 20 ? 0 : -1, iccid, value, size);
        }
        case 2: return read_text(b, ostrel_lwm2m_utils_get_imsi(text, sizeof text), text, value, size);
        case 3: return read_text(b, ostrel_lwm2m_utils_get_msisdn(text, sizeof text, 0), text, value, size);
        case 4:
        case 5:
        case 6: {
          if (ri >= int32_t(kClasses)) return LWM2M_RESULT_INTERNAL;
          const uint32_t *v = resourceId == 4 ? d->retries : resourceId == 5 ? d->period : d->backOff;
          return lwm2mobj::answer_i32(b, int32_t(v[ri]), value, size);
        }
        case 7: {
          int32_t sinr = 0;
          if (ostrel_lwm2m_utils_get_sinr(&sinr) != 0) return LWM2M_RESULT_INTERNAL;
          return lwm2mobj::answer_i32(b, sinr < kSinrMin ? kSinrMin : sinr > kSinrMax ? kSinrMax : sinr, value, size);
        }
        case 8: {
          int32_t v = 0;
          if (ostrel_lwm2m_utils_get_srxlev(&v) != 0) return LWM2M_RESULT_INTERNAL;
          return lwm2mobj::answer_i32(b, v, value, size);
        }
        case 9: return lwm2mobj::answer_i32(b, 0, value, size);
        default: return LWM2M_RESULT_INTERNAL;
      }
    }
    case KIRI_OP_WRITE: {
      int64_t v = 0;
      if (!value || !size || !changed || *size < 0 || *size >= 255) return LWM2M_RESULT_INTERNAL;
      if (resourceId < 4 || resourceId > 6 || ri >= int32_t(kClasses) || !lwm2mobj::integer_value(*value, *size, &v) ||
          v < 0 || v > int64_t(UINT32_MAX))
        return LWM2M_RESULT_INTERNAL;
      uint32_t *slot = resourceId == 4 ? d->retries : resourceId == 5 ? d->period : d->backOff;
      *changed = slot[ri] != uint32_t(v);
      slot[ri] = uint32_t(v);
      return LWM2M_RESULT_CHANGED;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t Ostrel_ConnExtObject_ResetRetry(void *client, uint16_t instanceId, uint8_t apnClass) {
  ConnExtData *d = data_of(client, instanceId, nullptr, false);
  if (!d || apnClass < 1 || apnClass > kClasses) return -2;
  RetryState &s = d->state[apnClass - 1];
  s.attempts = 0;
  s.roundStartMs = 0;
  return 0;
}

int32_t Ostrel_ConnExtObject_UpdateRetry(void *client, uint16_t instanceId, uint8_t apnClass) {
  ConnExtData *d = data_of(client, instanceId, nullptr, false);
  if (!d || apnClass < 1 || apnClass > kClasses) return -2;
  const uint32_t i = apnClass - 1u;
  RetryState &s = d->state[i];
  s.retries = d->retries[i];
  s.period = d->period[i];
  s.backOff = d->backOff[i];
  uint64_t now = 0;
  ostrel_lwm2m_utils_os_get_ms_timestamp(&now);
  // A round of retries, then the back-off before the next round.
  if (s.attempts >= s.retries && now - s.roundStartMs >= uint64_t(s.backOff) * 1000u) s.attempts = 0;
  if (s.attempts == 0) s.roundStartMs = now;
  if (s.attempts < s.retries) s.attempts++;
  return 0;
}

}  // extern "C"
