// Object 33205 "Ostrel Application Data" (ostrel_app_data_object.h).
#include "ostrel_app_data_object.h"

#include <cstring>
#include <iterator>

#include "ostrel_lwm2m_whitelist.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_app_data_object";
constexpr uint16_t kObject = 33205;
enum : int32_t { kUplink = 0, kDownlink = 1, kAppId = 2 };

struct AppData {
  ObjectAnswer answer;
  uint32_t applicationId;
  LwM2MGenericData downlink;
  LwM2MGenericData read; /* the last read's bytes */
};

constexpr ResourceRow kRows[] = {
    {0, "Uplink Data", KiriResourceType_Opaque, 0, 1, LWM2M_OP_READ, true},
    {1, "Downlink Data", KiriResourceType_Opaque, 0, 1, LWM2M_OP_READ_WRITE, false},
    {2, "Application ID", KiriResourceType_Integer, 0, 1, LWM2M_OP_READ_WRITE, false},
};

uint32_t whitelist_index(void *client) {
  const KiriStaticClient *c = client_of(client);
  const int32_t agent = c ? Lwm2mCore_GetAgentId(c->context) : -1;
  return agent >= 0 && agent < int32_t(LWM2M_WL_SHARED) ? uint32_t(agent) : LWM2M_WL_SHARED;
}

// The record of an instance, made when create is set and there is none;
// count gets the object's number of instances.
AppData *Ostrel_AppDataObject_GetDetails(void *client, uint32_t instanceId, bool create, uint32_t *count) {
  return instance_data<AppData>(client, kObject, instanceId, create, count);
}

void Ostrel_AppDataObject_FreeDetails(AppData &d) {
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d.downlink);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d.read);
}

// The answer of a read from a copy of bytes (the store's value may change
// before the core encodes it).
int32_t answer_bytes(AppData &d, const uint8_t *bytes, uint32_t n, uint8_t **value, int32_t *length) {
  if (n == 0) return answer_text(d.answer, "", value, length);
  if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d.read, bytes, n, 0) != 0) return kFailure;
  *value = d.read.data;
  *length = int32_t(n);
  return kContent;
}

void release_free(void *client, uint32_t objectId, uint32_t instanceId) {
  LwM2MInstanceRecord *rec = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, nullptr, 0);
  if (rec && rec->data) Ostrel_AppDataObject_FreeDetails(*static_cast<AppData *>(rec->data));
}

// The uplink value's entry in the whitelist store, one zero byte at first
// (a value already persisted wins).
void whitelist_uplink(void *client, uint16_t instanceId) {
  const uint8_t zero = 0;
  const LwM2MGenericData v = {1, const_cast<uint8_t *>(&zero)};
  const LwM2MUri path = {kObject, instanceId, kUplink, 0};
  const int32_t rc = ostrel_lwm2m_whitelist_add(whitelist_index(client), &path, &v, KiriResourceType_Opaque);
  if (rc != 0 && rc != 7) LWM2M_ERROR("Failed to add resource /%d/%d/%d to whitelist", kObject, instanceId, kUplink);
}

}  // namespace

extern "C" {

void Ostrel_AppDataObject_Define(void *client) {
  define_object(client_of(client), kObject, "Ostrel Application Data", 0, OSTREL_APP_DATA_MAX_INSTANCES, kRows,
                std::size(kRows), Ostrel_AppDataObject_Handler, Ostrel_AppDataObject_Init,
                OSTREL_APP_DATA_MAX_INSTANCES);
}

int32_t Ostrel_AppDataObject_Init(void *client, uint16_t) { return Ostrel_AppDataObject_CreateInstance(client, 0); }

int32_t Ostrel_AppDataObject_CreateInstance(void *client, uint16_t instanceId) {
  KiriStaticClient *c = client_of(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    if (!l.ok() || !Ostrel_AppDataObject_GetDetails(c, instanceId, true, &n)) {
      LWM2M_ERROR("Failed to allocate Application Data details structure for object instance %d", instanceId);
      return -1;
    }
  }
  if (n > OSTREL_APP_DATA_MAX_INSTANCES) return -1;
  const uint16_t res[] = {0, 1, 2};
  announce(c, kObject, instanceId, res, std::size(res));
  whitelist_uplink(c, instanceId);
  return 0;
}

int32_t Ostrel_AppDataObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t, uint8_t **value, int32_t *length, bool *changed) {
  if (objectId != kObject || instanceId < 0 || instanceId >= 65535) return kFailure;
  const uint16_t inst = uint16_t(instanceId);
  if (operation == KIRI_OP_CREATE_INSTANCE) {
    uint32_t n = 0;
    bool exists;
    {
      RegistryLock l(__LINE__, kLwm2mSrc);
      exists = Ostrel_AppDataObject_GetDetails(client, inst, false, &n) != nullptr;
    }
    if (n > OSTREL_APP_DATA_MAX_INSTANCES) return kFailure;
    if (!exists && n < OSTREL_APP_DATA_MAX_INSTANCES) {
      // The core announces this instance itself once it has the answer.
      RegistryLock l(__LINE__, kLwm2mSrc);
      exists = Ostrel_AppDataObject_GetDetails(client, inst, true, &n) != nullptr;
      if (exists) whitelist_uplink(client, inst);
    }
    return exists ? kCreated : kFailure;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  AppData *d = Ostrel_AppDataObject_GetDetails(client, inst, false, &n);
  if (n > OSTREL_APP_DATA_MAX_INSTANCES) return kFailure;
  if (operation == KIRI_OP_DELETE_INSTANCE) {
    if (n == 0) return kNotAllowed;
    lifecycle(client, operation, kObject, instanceId, release_free);
    if (ostrel_lwm2m_whitelist_remove_instance(whitelist_index(client), kObject, inst) != 0)
      LWM2M_INFO("Failed to remove object instance /%d/%d from whitelist", kObject, inst);
    return kDeleted;
  }
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return kNotAllowed;
    case KIRI_OP_READ: {
      if (!value || !length) return kFailure;
      if (!d) return resourceId == kDownlink ? kContent : kFailure;
      switch (resourceId) {
        case kUplink: {
          const LwM2MUri path = {kObject, inst, kUplink, 0};
          const uint8_t *bytes = nullptr;
          uint32_t size = 0;
          if (ostrel_lwm2m_get_custom(&path, &bytes, &size) != 0) return kFailure;
          return answer_bytes(*d, bytes, size, value, length);
        }
        case kDownlink:
          if (d->downlink.size > OSTREL_APP_DATA_DOWNLINK_MAX) return kFailure;
          return answer_bytes(*d, d->downlink.data, d->downlink.size, value, length);
        case kAppId: return answer_i32(d->answer, int32_t(d->applicationId), value, length);
        default: return kFailure;
      }
    }
    case KIRI_OP_WRITE: {
      if (!d || !value || !length || *length < 0 || (*length > 0 && !*value)) return kFailure;
      bool done = false;
      switch (resourceId) {
        case kUplink: {
          const LwM2MUri path = {kObject, inst, kUplink, 0};
          done = ostrel_lwm2m_set_custom(&path, *value, uint32_t(*length)) == 0;
          break;
        }
        case kDownlink:
          if (uint32_t(*length) > OSTREL_APP_DATA_DOWNLINK_MAX) return kFailure;
          done = *length == 0 ? ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d->downlink) == 0
                              : ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d->downlink, *value,
                                                               uint32_t(*length), 0) == 0;
          break;
        case kAppId:
          // A shorter value replaces only the id's first bytes.
          std::memcpy(&d->applicationId, *value, size_t(*length < 4 ? *length : 4));
          done = true;
          break;
        default: break;
      }
      if (!done) return kFailure;
      if (changed) *changed = true;
      return kChanged;
    }
    default: return kFailure;
  }
}

}  // extern "C"
