// Object 33211 "Ostrel Services Management" (ostrel_service_mgmt_object.h).
#include "ostrel_service_mgmt_object.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_service_mgmt_object";
constexpr uint16_t kObject = 33211;
enum : int32_t { kEnable = 0, kStatus = 1, kPeriod = 2, kCritical = 3 };
constexpr uint32_t kMinimumPeriod = 2;

struct ServiceMgmtData {
  ObjectAnswer answer;
  LwM2MUri entries[OSTREL_CRITICAL_OBSERVATIONS]; /* object 0: empty */
  LwM2MUri compact[OSTREL_CRITICAL_OBSERVATIONS];
  uint32_t compactCount;
};

constexpr ResourceRow kRows[] = {
    {0, "Service Enable", KiriResourceType_Boolean, 3, 3, LWM2M_OP_READ_WRITE, true},
    {1, "Service Status", KiriResourceType_Boolean, 3, 3, LWM2M_OP_READ, false},
    {2, "External Observations Period", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, false},
    {3, "Critical Observations", KiriResourceType_String, 10, 10, LWM2M_OP_READ_WRITE, false},
};

uint32_t agent_of(void *client) {
  const KiriStaticClient *c = client_of(client);
  const int32_t a = c ? Lwm2mCore_GetAgentId(c->context) : -1;
  return a < 0 ? 0u : uint32_t(a);
}

// The stored period, or the default when there is none. (The block's
// first byte is the agent id, 0 for the maker's agent: it says nothing of
// whether a period was stored.)
uint32_t period() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  const uint32_t p = b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_POLLING_PERIOD) : 0;
  return p >= kMinimumPeriod ? p : OSTREL_OBSERVATIONS_PERIOD_DEFAULT;
}

int32_t set_period(void *client, const uint8_t *v, int32_t n) {
  if (!v || n <= 0) {
    LWM2M_ERROR("invalid input parameters");
    return kFailure;
  }
  if (n >= 255) return kBadRequest;
  const uint32_t p = uint32_t(value_i32(v, n));
  if (p < kMinimumPeriod) {
    LWM2M_ERROR("invalid param");
    return kBadRequest;
  }
  LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  if (!b) {
    LWM2M_ERROR("internal error");
    return kNotFound;
  }
  lwm2m_block_put_u32(b, LWM2M_BLOCK_POLLING_PERIOD, p);
  setAgentPollingTime(agent_of(client), p);
  return kChanged;
}

int32_t set_critical(ServiceMgmtData &d, uint32_t index, const uint8_t *v, int32_t n) {
  if (n >= 255) {
    LWM2M_ERROR("invalid param");
    return kFailure;
  }
  LwM2MUri entry = {};
  if (n > 0) {
    char text[256];
    std::memcpy(text, v, size_t(n));
    text[n] = 0;
    unsigned o = 0, i = 0, r = 0;
    char tail = 0;
    if (std::sscanf(text, "/%u/%u/%u%c", &o, &i, &r, &tail) != 3 || o < 1 || o > 65534 || i >= 65535 || r >= 65535 ||
        text[1] < '0' || text[1] > '9') {
      LWM2M_ERROR("invalid param");
      return kBadRequest;
    }
    entry = {uint16_t(o), uint16_t(i), uint16_t(r), 0};
  }
  d.entries[index] = entry;
  d.compactCount = 0;
  for (const LwM2MUri &e : d.entries)
    if (e.object != 0) d.compact[d.compactCount++] = e;
  return kChanged;
}

// Instance 0's record, made when create is set and there is none; count
// gets the object's number of instances.
ServiceMgmtData *Ostrel_ServiceMgmtObject_GetMyData(void *client, bool create, uint32_t *count) {
  return instance_data<ServiceMgmtData>(client, kObject, 0, create, count);
}

}  // namespace

extern "C" {

void Ostrel_ServiceMgmtObject_Define(void *client) {
  if (!client_of(client)) {
    LWM2M_ERROR("Not able to define object %d. NULL client pointer", kObject);
    return;
  }
  define_object(client_of(client), kObject, "Ostrel Services Management", 1, 1, kRows, std::size(kRows),
                Ostrel_ServiceMgmtObject_Handler, Ostrel_ServiceMgmtObject_Init, 1);
}

int32_t Ostrel_ServiceMgmtObject_Init(void *client, uint16_t) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    if (!l.ok()) {
      LWM2M_ERROR("Not able to get the mutex to init the %d object", kObject);
      return -1;
    }
    if (!Ostrel_ServiceMgmtObject_GetMyData(c, true, &n)) {
      LWM2M_ERROR("Not able to manage myData. HEAP ERR");
      return -1;
    }
  }
  if (n > 1) {
    LWM2M_ERROR("Not able to create the resources for %d object", kObject);
    return -1;
  }
  const uint16_t res[] = {0, 1, 2, 3};
  announce(c, kObject, 0, res, std::size(res));
  for (int32_t i = 0; i < int32_t(OSTREL_CRITICAL_OBSERVATIONS); i++)
    Lwm2mCore_WriteResourceValue(c->context, kObject, 0, kCritical, i, reinterpret_cast<const uint8_t *>(""), 0);
  const int32_t p = int32_t(period());
  Lwm2mCore_WriteResourceValue(c->context, kObject, 0, kPeriod, 0, reinterpret_cast<const uint8_t *>(&p), 4);
  return 0;
}

const LwM2MUri *Ostrel_ServiceMgmtObject_GetCriticalObservations(void *client, uint32_t *count) {
  if (!count) {
    LWM2M_ERROR("invalid parameter");
    return nullptr;
  }
  *count = 0;
  if (!client_of(client)) {
    LWM2M_ERROR("invalid parameter");
    return nullptr;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  ServiceMgmtData *d = Ostrel_ServiceMgmtObject_GetMyData(client_of(client), false, nullptr);
  if (!d || d->compactCount == 0) return nullptr;
  *count = d->compactCount;
  return d->compact;
}

int32_t Ostrel_ServiceMgmtObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                         int32_t *length, bool *changed) {
  if (objectId != kObject) return kFailure;
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  ServiceMgmtData *d = handler_data<ServiceMgmtData>(client, kObject, instanceId, operation, &n);
  if (n > 1 || (!d && operation != KIRI_OP_CREATE_INSTANCE)) return kFailure;
  const uint32_t ri = resourceInstanceId < 0 ? 0 : uint32_t(resourceInstanceId);
  // The single instance stays.
  if (operation == KIRI_OP_DELETE_INSTANCE) return kNotAllowed;
  if (operation == KIRI_OP_CREATE_INSTANCE && !d) return kFailure;
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return kNotAllowed;
    case KIRI_OP_READ: {
      if (!value || !length) return kFailure;
      switch (resourceId) {
        case kEnable: {
          uint8_t on = 0;
          if (ri >= LWM2M_SERVICE_COUNT || ostrel_lwm2m_service_get_enable(agent_of(client), ri, &on) != 0) {
            LWM2M_ERROR("the service %d is not managed", int(ri));
            return kFailure;
          }
          return answer_bool(d->answer, on != 0, value, length);
        }
        case kStatus: {
          uint32_t st = 0;
          if (ri >= LWM2M_SERVICE_COUNT || ostrel_lwm2m_service_get_status(agent_of(client), ri, &st) != 0) {
            LWM2M_ERROR("the service %d is not managed", int(ri));
            return kFailure;
          }
          return answer_i32(d->answer, int32_t(st), value, length);
        }
        case kPeriod: return answer_i32(d->answer, int32_t(period()), value, length);
        case kCritical: {
          if (ri >= OSTREL_CRITICAL_OBSERVATIONS) return kFailure;
          const LwM2MUri &e = d->entries[ri];
          char text[24] = "";
          if (e.object != 0) std::snprintf(text, sizeof text, "/%d/%d/%d", e.object, e.instance, e.resource);
          return answer_text(d->answer, text, value, length);
        }
        default: return kFailure;
      }
    }
    case KIRI_OP_WRITE: {
      if (!value || !length || *length < 0 || (*length > 0 && !*value)) return kFailure;
      int32_t code = kFailure;
      switch (resourceId) {
        case kEnable: {
          const KiriStaticClient *c = client_of(client);
          const uint8_t state = c ? Lwm2mCore_GetBootstrapState(c->context) : 0;
          if ((ri == 1 && (state == 1 || state == 4)) || *length == 0 || *length > 255 ||
              (**value != 0 && **value != 1) || ri >= LWM2M_SERVICE_COUNT)
            return kBadRequest;
          uint8_t done = 0;
          const int32_t rc = ostrel_lwm2m_service_set(agent_of(client), ri, **value, &done);
          code = rc == 0 && done ? kChanged : rc == -2 ? kBadRequest : kFailure;
          break;
        }
        case kStatus: return kBadRequest;
        case kPeriod: code = set_period(client, *value, *length); break;
        case kCritical:
          if (ri >= OSTREL_CRITICAL_OBSERVATIONS || *length > 255) return kBadRequest;
          code = set_critical(*d, ri, *value, *length);
          break;
        default: return kFailure;
      }
      if (code == kChanged && changed) *changed = true;
      return code;
    }
    default: return kFailure;
  }
}

}  // extern "C"
