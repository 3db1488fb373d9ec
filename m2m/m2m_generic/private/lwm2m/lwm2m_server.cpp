// The Server object (1): one Lwm2mServerInfo per instance in the context's
// server list, holding the instance's resources and the registration
// bookkeeping (state, update marks, timestamps, location, the list of
// message ids that await an answer, the credentials copied from the
// Security instance of the same short server id). The registration state
// machine, the persistence of the records and the agent's observation
// queue are reached through the port; this file keeps the records, answers
// the object's reads, writes, deletes and executes, and restores and shifts
// the records.
#include <cstdio>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_server_object"

namespace {

Lwm2mServerInfo *server_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mServerInfo *>(p); }

constexpr int32_t kLeastLifetimeS = 12;
constexpr int32_t kDefaultLifetimeS = 86400;
constexpr int32_t kDefaultMaxPeriodS = 86400;
constexpr int32_t kCarrierValue = 30;

bool registered_state(int32_t s) {
  return s == Lwm2mRegistrationState_Registered || s == Lwm2mRegistrationState_Updating ||
         s == Lwm2mRegistrationState_UpdateFailed;
}

void Lwm2mServer_CheckWriteSize(int32_t expected, int32_t given) {
  if (given < expected) LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)", expected, given);
}

void free_nacks(Lwm2mServerInfo *s) {
  while (!Lwm2mList_IsEmpty(&s->nackMids)) {
    Lwm2mList *n = s->nackMids.next;
    Lwm2mList_Remove(n);
    lwm2m::release(n);
  }
}

void free_record(Lwm2mServerInfo *s) {
  free_nacks(s);
  Lwm2mList_Remove(&s->link);
  std::memset(s, 0, sizeof *s);  // the cached credentials go with it
  lwm2m::release(s);
}

uint8_t status_code(int32_t state) {
  switch (state) {
    case 1: case 2: case 7: return 2;
    case 3: return 1;
    case 4: case 5: case 14: return 5;
    case 8: case 9: case 13: return 3;
    case 10: case 11: case 12: return 4;
    default: return 0;
  }
}

struct ResourceRow {
  int32_t id;
  const char *name;
  uint16_t type;
  uint16_t maximum;
  uint16_t minimum;
  uint8_t operations;
};
constexpr ResourceRow kResources[] = {
    {0, "ShortServerID", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ},
    {1, "Lifetime", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE},
    {2, "DefaultMinimumPeriod", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE},
    {3, "DefaultMaximumPeriod", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE},
    {4, "Disable", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE},
    {5, "DisableTimeout", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE},
    {6, "NotificationStoringWhenDisabledorOffline", KiriResourceType_Boolean, 1, 1, LWM2M_OP_READ_WRITE},
    {7, "Binding", KiriResourceType_String, 1, 1, LWM2M_OP_READ_WRITE},
    {8, "RegistrationUpdateTrigger", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE},
};

}  // namespace

extern "C" {

int32_t Lwm2mServer_DefineObject(Lwm2mContext *context) {
  static constexpr Lwm2mObjectHandlers kObject = {Lwm2mServer_DeleteInstanceHandler, Lwm2mServer_CreateInstanceCb};
  static constexpr Lwm2mResourceHandlers kResource = {Lwm2mServer_WriteHandler, Lwm2mServer_ReadHandler, nullptr,
                                                      Lwm2m_NoOpHandler};
  static constexpr Lwm2mResourceHandlers kTrigger = {Lwm2mServer_WriteHandler, Lwm2mServer_ReadHandler,
                                                     Lwm2mServer_RegistrationUpdateTrigger, Lwm2m_NoOpHandler};
  if (Lwm2mCore_DefineObject(context, "LWM2MServer", LWM2M_SERVER_OBJECT, 65535, 0, &kObject) != 0) return -1;
  for (const ResourceRow &r : kResources)
    if (Lwm2mCore_DefineResource(context, r.name, LWM2M_SERVER_OBJECT, r.id, r.type, r.maximum, r.minimum,
                                 r.operations, r.id == 8 ? &kTrigger : &kResource) != 0)
      return -1;
  const uint32_t mode = lwm2m::custom_mode(context);
  if (mode == 3 && Lwm2mCore_DefineResource(context, "BootstrapRequestTrigger", LWM2M_SERVER_OBJECT, 9,
                                            KiriResourceType_None, 1, 0, LWM2M_OP_EXECUTE, &kResource) != 0)
    return -1;
  if (mode == 0 && Lwm2mCore_DefineResource(context, "CustomVZWResource", LWM2M_SERVER_OBJECT, LWM2M_CARRIER_RESOURCE,
                                            KiriResourceType_Integer, 2, 2, LWM2M_OP_READ_WRITE, &kResource) != 0)
    return -1;
  return 0;
}

Lwm2mServerInfo *Lwm2mServer_AddInfo(Lwm2mContext *context, int32_t shortServerId) {
  if (!context) return nullptr;
  if (shortServerId != 65535 && Lwm2mServer_LookupInfo(context, shortServerId)) {
    LWM2M_ERR("Failed to allocate memory for server object (instance %d)", shortServerId);
    return nullptr;
  }
  auto *s = lwm2m::alloc_record<Lwm2mServerInfo>();
  if (!s) {
    LWM2M_ERR("Failed to allocate memory for server object (instance %d)", shortServerId);
    return nullptr;
  }
  Lwm2mList_Init(&s->nackMids);
  s->context = context;
  s->instanceId = -1;
  s->shortServerId = shortServerId;
  s->state = Lwm2mRegistrationState_NotRegistered;
  if (Lwm2mCore_SetServerUrIoFr(s, 0) != 0) LWM2M_ERR("Lwm2mCore_SetServerUrIoFr failed");
  if (Lwm2mCore_SetServerUrIoFrAsDone(s, 0) != 0) LWM2M_ERR("Lwm2mCore_SetServerUrIoFrAsDone failed");
  if (uint8_t *block = context->configBlock) {
    // The least lifetime is raised to 12 s, and the configured lifetime to
    // at least it, in the agent's block as well.
    uint32_t least = lwm2m::cfg_u32(block, lwm2m::kCfgLifetimeLowerBound);
    if (least < kLeastLifetimeS) least = kLeastLifetimeS;
    lwm2m::cfg_set_u32(block, lwm2m::kCfgLifetimeLowerBound, least);
    if (lwm2m::cfg_u32(block, lwm2m::kCfgLifetime) < least) lwm2m::cfg_set_u32(block, lwm2m::kCfgLifetime, least);
    s->minimumLifetime = static_cast<int32_t>(least);
    s->defaultMinimumPeriod = static_cast<int32_t>(lwm2m::cfg_u32(block, lwm2m::kCfgDefaultMinPeriod));
    s->defaultMaximumPeriod = static_cast<int32_t>(lwm2m::cfg_u32(block, lwm2m::kCfgDefaultMaxPeriod));
  } else {
    LWM2M_ERR("Error. Not able to find client configuration: setting default for Pmin and pMax");
    s->minimumLifetime = kLeastLifetimeS;
    s->defaultMinimumPeriod = 0;
    s->defaultMaximumPeriod = kDefaultMaxPeriodS;
  }
  s->lifetime = kDefaultLifetimeS;
  s->disableTimeout = kDefaultLifetimeS;
  std::snprintf(s->binding, sizeof s->binding, "U");
  s->socketIndex = -1;
  s->carrierValue = lwm2m::custom_mode(context) == 0 ? kCarrierValue : 0;
  Lwm2mList_AddTail(&s->link, &context->servers);
  return s;
}

int32_t Lwm2mServer_CreateInstanceCb(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId) {
  if (Lwm2mServer_LookupByInstance(context, instanceId)) return instanceId;
  Lwm2mServerInfo *s = Lwm2mServer_AddInfo(context, 65535);
  if (!s) return -1;
  s->instanceId = instanceId;
  return instanceId;
}

Lwm2mServerInfo *Lwm2mServer_LookupInfo(Lwm2mContext *context, int32_t shortServerId) {
  if (!context) return nullptr;
  Lwm2mServerInfo *last = nullptr;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next)
    if (server_of(p)->shortServerId == shortServerId) last = server_of(p);
  return last;
}

Lwm2mServerInfo *Lwm2mServer_LookupByInstance(Lwm2mContext *context, int32_t instanceId) {
  if (!context) return nullptr;
  return lwm2m::find_first<Lwm2mServerInfo>(context->servers,
                                            [&](const Lwm2mServerInfo &s) { return s.instanceId == instanceId; });
}

int32_t Lwm2mServer_GetShortServerIdByInstance(Lwm2mContext *context, int32_t instanceId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  return s ? int32_t(s->shortServerId) : -1;
}

Lwm2mServerInfo *GetServerObjectByShortServerID(Lwm2mContext *context, int64_t shortServerId) {
  if (shortServerId > 65535) shortServerId = 65535;
  Lwm2mServerInfo *s =
      shortServerId >= 1 ? Lwm2mServer_LookupInfo(context, static_cast<int32_t>(shortServerId)) : nullptr;
  if (!s) LWM2M_ERR("GetServerObjectByShortServerID %d failed", static_cast<int32_t>(shortServerId));
  return s;
}

int32_t Lwm2mServer_ReadHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t **value, int32_t *length) {
  if (!value || !length) return LWM2M_RESULT_CONTENT;
  *value = nullptr;
  *length = -1;
  const Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  if (!s) return LWM2M_RESULT_CONTENT;
  auto field = [&](const void *p, int32_t n) {
    *value = static_cast<const uint8_t *>(p);
    *length = n;
  };
  switch (resourceId) {
    case 0: field(&s->shortServerId, 4); break;
    case 1: field(&s->lifetime, 4); break;
    case 2: field(&s->defaultMinimumPeriod, 4); break;
    case 3: field(&s->defaultMaximumPeriod, 4); break;
    case 5: field(&s->disableTimeout, 4); break;
    case 6: field(&s->notificationStoring, 1); break;
    case 7: field(s->binding, static_cast<int32_t>(std::strlen(s->binding))); break;
    case LWM2M_CARRIER_RESOURCE:
      if (resourceInstanceId == 0) field(&s->carrierFlag, 1);
      else if (resourceInstanceId == 1) field(&s->carrierValue, 4);
      break;
    default: break;
  }
  return LWM2M_RESULT_CONTENT;
}

int32_t Lwm2mServer_WriteHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId,
                                 int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                 int32_t length, bool *changed) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  if (!s || length < 0 || (!value && length)) return -1;
  const int32_t v = static_cast<int32_t>(lwm2m::read_int(value, length));
  int32_t stored = 4;
  switch (resourceId) {
    case 0:
      Lwm2mServer_CheckWriteSize(4, length);
      s->shortServerId = v;
      break;
    case 5:
      Lwm2mServer_CheckWriteSize(4, length);
      s->disableTimeout = v;
      break;
    case 1:
      Lwm2mServer_CheckWriteSize(4, length);
      if (v < s->minimumLifetime || v < kLeastLifetimeS) {
        LWM2M_ERR("Failed writing lifetime. Invalid value received: %d", v);
        return -1;
      }
      s->lifetime = v;
      s->updateReasons |= LWM2M_UPDATE_LIFETIME;
      s->updatePending = 1;
      break;
    case 2:
      Lwm2mServer_CheckWriteSize(4, length);
      if (s->defaultMaximumPeriod != -1 && s->defaultMaximumPeriod < v) {
        LWM2M_ERR("Set server object %d default minimum period greater than default maximum period", instanceId);
        return -1;
      }
      s->defaultMinimumPeriod = v;
      break;
    case 3:
      Lwm2mServer_CheckWriteSize(4, length);
      if (v != -1 && v < s->defaultMinimumPeriod) {
        LWM2M_ERR("Set server object %d default maximum period smaller than default minimum period", instanceId);
        return -1;
      }
      s->defaultMaximumPeriod = v;
      break;
    case 6:
      Lwm2mServer_CheckWriteSize(1, length);
      s->notificationStoring = static_cast<uint8_t>(v != 0);
      stored = 1;
      break;
    case 7: {
      // Text up to the first zero byte; the field keeps its terminator.
      const size_t n = value ? strnlen(reinterpret_cast<const char *>(value), static_cast<size_t>(length)) : 0;
      if (n >= sizeof s->binding) {
        LWM2M_ERR("Failed writing binding. Invalid length %d", length);
        return -1;
      }
      std::memset(s->binding, 0, sizeof s->binding);
      if (n) std::memcpy(s->binding, value, n);
      if (s->state == Lwm2mRegistrationState_Registered) {
        s->updateReasons |= LWM2M_UPDATE_BINDING;
        s->updatePending = 1;
      }
      stored = static_cast<int32_t>(n);
      break;
    }
    case LWM2M_CARRIER_RESOURCE:
      if (resourceInstanceId == 0) {
        Lwm2mServer_CheckWriteSize(1, length);
        s->carrierFlag = static_cast<uint8_t>(v);
        stored = 1;
      } else if (resourceInstanceId == 1) {
        Lwm2mServer_CheckWriteSize(4, length);
        s->carrierValue = v;
      } else {
        return -1;
      }
      break;
    default:
      return -1;
  }
  if (changed) *changed = true;
  if (resourceId <= 7 || lwm2m::custom_mode(context) == 0)
    Lwm2mCore_GetPort()->server_resource_changed(context, instanceId, resourceId);
  return stored;
}

int32_t Lwm2mServer_DeleteInstance(Lwm2mContext *context, int32_t instanceId) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  if (!s) return -1;
  int32_t rc = 0;
  if (Lwm2mServer_RemoveNackMid(context, s->shortServerId, 0) != 0) rc = -1;
  Lwm2mObjectStore_Delete(context->store, LWM2M_SERVER_OBJECT, instanceId, -1, -1);
  lwm2m::remove_entries(context, LWM2M_SERVER_OBJECT, instanceId, -1);
  free_record(s);
  return rc;
}

int32_t Lwm2mServer_DeleteInstanceHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId,
                                          int32_t resourceId, int32_t /*resourceInstanceId*/) {
  if (!context) return -1;
  // A resource's value lives in the record: deleting the resource drops only
  // its entry from the index, never the instance.
  if (resourceId != -1) return Lwm2mServer_LookupByInstance(context, instanceId) ? 0 : -1;
  if (instanceId != -1) return Lwm2mServer_DeleteInstance(context, instanceId);
  int32_t rc = 0;
  while (!Lwm2mList_IsEmpty(&context->servers))
    if (Lwm2mServer_DeleteInstance(context, server_of(context->servers.next)->instanceId) != 0) rc = -1;
  return rc;
}

int32_t Lwm2mServer_RegistrationUpdateTrigger(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId,
                                              int32_t /*resourceId*/, const uint8_t * /*args*/,
                                              int32_t /*argsLength*/) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  if (s && registered_state(s->state)) Lwm2mServer_MarkUpdate(s, 0);
  return 0;
}

int32_t Lwm2mServer_GetLifetime(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s ? s->lifetime : -1;
}

int32_t Lwm2mServer_GetNotificationStoring(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s ? s->notificationStoring : 0;
}

int32_t Lwm2mServer_GetBinding(Lwm2mContext *context, int32_t shortServerId, char *buffer, int32_t size) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s || !buffer || size <= 0) return -1;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", s->binding);
  return static_cast<int32_t>(std::strlen(buffer));
}

int32_t Lwm2mServer_GetDefaultMinimumPeriod(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s ? s->defaultMinimumPeriod : 0;
}

int32_t Lwm2mServer_GetDefaultMaximumPeriod(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s ? s->defaultMaximumPeriod : 60;
}

namespace {
int32_t get_time(Lwm2mContext *c, int32_t ssid, uint64_t *out, uint64_t Lwm2mServerInfo::*field) {
  if (!c || !out) return -2;
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c, ssid);
  if (!s) return -1;
  *out = s->*field;
  return 0;
}
int32_t set_time(Lwm2mContext *c, int32_t ssid, uint64_t value, uint64_t Lwm2mServerInfo::*field) {
  if (!c) return -2;
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c, ssid);
  if (!s) return -1;
  s->*field = value;
  return 0;
}
}  // namespace

int32_t Lwm2mServer_GetLastActivity(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms) {
  return get_time(context, shortServerId, ms, &Lwm2mServerInfo::lastActivity);
}
int32_t Lwm2mServer_SetLastActivity(Lwm2mContext *context, int32_t shortServerId, uint64_t ms) {
  return set_time(context, shortServerId, ms, &Lwm2mServerInfo::lastActivity);
}
int32_t Lwm2mServer_GetLastResume(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms) {
  return get_time(context, shortServerId, ms, &Lwm2mServerInfo::lastResume);
}
int32_t Lwm2mServer_SetLastResume(Lwm2mContext *context, int32_t shortServerId, uint64_t ms) {
  return set_time(context, shortServerId, ms, &Lwm2mServerInfo::lastResume);
}
int32_t Lwm2mServer_GetDtlsSessionTime(Lwm2mContext *context, int32_t shortServerId, uint64_t *ms) {
  return get_time(context, shortServerId, ms, &Lwm2mServerInfo::dtlsSessionTime);
}
int32_t Lwm2mServer_SetDtlsSessionTime(Lwm2mContext *context, int32_t shortServerId, uint64_t ms) {
  return set_time(context, shortServerId, ms, &Lwm2mServerInfo::dtlsSessionTime);
}
uint64_t Lwm2mServer_GetLastSmsTime(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s ? s->lastSms : 0;
}

int32_t Lwm2mServer_GetSocketIndex(Lwm2mContext *context, int32_t shortServerId, uint16_t *index) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s || !index) {
    LWM2M_ERR("Failed retrieving socket idx: context %p, shsid %d, index %p. RES %d", static_cast<void *>(context),
              shortServerId, static_cast<void *>(index), -2);
    return -2;
  }
  *index = static_cast<uint16_t>(s->socketIndex);
  return 0;
}

int32_t Lwm2mServer_SetSocketIndex(Lwm2mContext *context, int32_t shortServerId, int32_t index) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s || index < 0) {
    LWM2M_ERR("Set socket idx failed. RES %d", -2);
    return -2;
  }
  s->socketIndex = static_cast<int16_t>(index);
  return 0;
}

int32_t Lwm2mServer_IsSuspending(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s && s->state >= Lwm2mRegistrationState_SuspendRequested && s->state <= Lwm2mRegistrationState_Suspended;
}
int32_t Lwm2mServer_IsNotRegistered(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  return s && (s->state == Lwm2mRegistrationState_NotRegistered || s->state == Lwm2mRegistrationState_Deregistered);
}
int32_t Lwm2mServer_IsRegistered(Lwm2mContext *context, int32_t shortServerId) {
  return Lwm2mServerInfo_IsRegistered(Lwm2mServer_LookupInfo(context, shortServerId));
}
int32_t Lwm2mServer_IsRegisteredForAgent(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s) return 0;
  return Lwm2mCore_GetAgentId(context) == 1 ? s->state == Lwm2mRegistrationState_Registered
                                             : registered_state(s->state);
}
int32_t Lwm2mServer_IsUpdating(Lwm2mContext *context, int32_t shortServerId) {
  return Lwm2mServerInfo_IsUpdating(Lwm2mServer_LookupInfo(context, shortServerId));
}
int32_t Lwm2mServerInfo_IsRegistered(const Lwm2mServerInfo *server) { return server && registered_state(server->state); }
int32_t Lwm2mServerInfo_IsUpdating(const Lwm2mServerInfo *server) {
  return server && server->state == Lwm2mRegistrationState_Updating;
}

int32_t Lwm2mServer_GetTimeSinceRegistration(Lwm2mContext *context, uint64_t *ms) {
  if (!context || !ms) return -2;
  bool any = false;
  uint64_t latest = 0;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    const Lwm2mServerInfo *s = server_of(p);
    if (!registered_state(s->state)) continue;
    any = true;
    if (s->lastRegistered > latest) latest = s->lastRegistered;
  }
  if (!any) return -1;
  const uint64_t now = lwm2m::now_ms();
  *ms = now > latest ? now - latest : 0;
  return 0;
}

int32_t Lwm2mServer_AddNackMid(Lwm2mContext *context, int32_t shortServerId, uint16_t messageId) {
  int32_t rc = 0;
  Lwm2mServerInfo *s = nullptr;
  if (!context) {
    rc = -2;
  } else if (!(s = Lwm2mServer_LookupInfo(context, shortServerId))) {
    rc = -5;
  } else if (auto *n = lwm2m::alloc_record<Lwm2mNackMid>()) {
    n->messageId = messageId;
    Lwm2mList_AddTail(&n->link, &s->nackMids);
  } else {
    rc = -102;
  }
  if (rc)
    LWM2M_ERR("Add NACK mid %hu for shsid %hu failed. RES %d", messageId, static_cast<uint16_t>(shortServerId), rc);
  return rc;
}

int32_t Lwm2mServer_RemoveNackMid(Lwm2mContext *context, int32_t shortServerId, uint16_t messageId) {
  int32_t rc = 0;
  Lwm2mServerInfo *s = nullptr;
  if (!context) {
    rc = -2;
  } else if (!(s = Lwm2mServer_LookupInfo(context, shortServerId))) {
    rc = -5;
  } else {
    for (Lwm2mList *p = s->nackMids.next; p != &s->nackMids;) {
      Lwm2mList *next = p->next;
      auto *n = reinterpret_cast<Lwm2mNackMid *>(p);
      if (messageId == 0 || n->messageId == messageId) {
        if (messageId == 0 && Lwm2mCore_GetPort()->coap_reset_mid(context, n->messageId) != 0) {
          LWM2M_ERR("fail reset NACK mid %hu", n->messageId);
          rc = -1;
        }
        Lwm2mList_Remove(p);
        lwm2m::release(n);
      }
      p = next;
    }
  }
  if (rc)
    LWM2M_ERR("Remove NACK mid %hu for shsid %hu failed. RES %d", messageId, static_cast<uint16_t>(shortServerId), rc);
  return rc;
}

int32_t Lwm2mServer_SetupFullRegistration(Lwm2mContext *context, int32_t shortServerId) {
  int32_t rc = 0;
  Lwm2mServerInfo *s = nullptr;
  if (!context) {
    rc = -2;
  } else if (!(s = Lwm2mServer_LookupInfo(context, shortServerId))) {
    rc = -1;
  } else {
    Lwm2mCore_GetPort()->free_observations_of_server(context, shortServerId);
    s->state = Lwm2mRegistrationState_Register;
    s->srvInfoSent = 0;
    s->updateOngoing = 0;
  }
  if (rc) LWM2M_ERR("Failed to setup info before full reg for %d", shortServerId);
  return rc;
}

int32_t Lwm2mServer_SetRegistrationDetails(Lwm2mContext *context, int32_t shortServerId, int32_t state,
                                           const Lwm2mServerPersistRecord *details) {
  int32_t rc = 0;
  Lwm2mServerInfo *s = nullptr;
  if (!context || !details) {
    rc = -2;
  } else if (!(s = Lwm2mServer_LookupInfo(context, shortServerId))) {
    LWM2M_ERR("Unknown short server id %d", shortServerId);
    rc = -1;
  } else {
    if (state != 16) s->state = state;
    s->lastRegistered = details->lastRegistered;
    s->lastAttempt = details->lastAttempt;
    s->lastActivity = details->lastActivity;
    if (Lwm2mCore_SetServerUrIoFr(s, details->urIoFr) != 0) LWM2M_ERR("Lwm2mCore_SetServerUrIoFr failed");
    s->socketIndex = static_cast<int16_t>(details->socketIndex);
    s->socketAux = details->socketAux;
    std::memset(s->location, 0, sizeof s->location);
    const size_t n = strnlen(details->location, sizeof details->location);
    if (n < 1 || n > 128)
      LWM2M_ERR("Invalid token of size %d", static_cast<int32_t>(n));
    else
      std::memcpy(s->location, details->location, n);
    const uint64_t now = lwm2m::now_ms();
    if ((s->state == 3 || s->state == 8 || s->state == 9 || s->state == 13) && s->lifetime >= 0 &&
        now > s->lastRegistered && now - s->lastRegistered > static_cast<uint64_t>(s->lifetime) * 1000) {
      LWM2M_INFO("Lifetime expired. Required full reg for shsid %d", shortServerId);
      Lwm2mServer_SetupFullRegistration(context, shortServerId);
    }
  }
  if (rc) LWM2M_ERR("Set new registration details failed for shsid %d. RES %d", shortServerId, rc);
  return rc;
}

int32_t Lwm2mServer_StoreRegistrationActivity(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s) {
    LWM2M_ERR("UNKNOWN SERVER %d", shortServerId);
    return -1;
  }
  Lwm2mServerPersistRecord record = {};
  record.shortServerId = static_cast<uint16_t>(s->shortServerId);
  record.marker = 1;
  record.lastRegistered = s->lastRegistered;
  record.lastAttempt = s->lastAttempt;
  record.lastActivity = s->lastActivity;
  record.status = status_code(s->state);
  const size_t n = strnlen(s->location, sizeof s->location);
  if (n >= 1 && n <= 128) {
    std::memcpy(record.location, s->location, n);
    record.locationLength = static_cast<uint32_t>(n);
  }
  record.socketAux = s->socketAux;
  record.socketIndex = static_cast<uint16_t>(s->socketIndex);
  record.urIoFr = s->urIoFr;
  if (s->state == Lwm2mRegistrationState_Registered) {
    const int32_t hs = Lwm2mCore_GetPort()->dtls_handshake_info(context, shortServerId, record.handshake);
    if (hs != 0) LWM2M_ERR("Get HS info for server %d failed. RES %d", shortServerId, hs);
    record.handshakeValid = hs == 0;
  }
  const int32_t rc = Lwm2mCore_GetPort()->store_server_registration(context, &record);
  if (rc != 0 && rc != -3) {
    LWM2M_ERR("Store REG Activity failed. ERR %d", rc);
    return rc;
  }
  return 0;
}

int32_t Lwm2mServer_TimeAlignment(Lwm2mContext *context, uint64_t deltaMs, int32_t forward) {
  if (!context) return -2;
  int32_t shifted = 0;
  auto shift = [&](uint64_t &t) { t = forward ? t + deltaMs : (t > deltaMs ? t - deltaMs : 0); };
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    Lwm2mServerInfo *s = server_of(p);
    shift(s->lastAttempt);
    shift(s->lastRegistered);
    shift(s->lastSms);
    shift(s->lastActivity);
    LWM2M_INFO("Time alignment %s of %llu ms for server %d", forward ? "forward" : "backward",
               static_cast<unsigned long long>(deltaMs), s->shortServerId);
    shifted++;
  }
  if (!shifted) {
    LWM2M_ERR("Lwm2mServer_TimeAlignment fails. Error %d", -1);
    return -1;
  }
  return 0;
}

int32_t Lwm2mServer_QueueNotification(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                      int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId,
                                      int32_t sequence, uint8_t forced, const uint8_t *value, uint32_t valueLength,
                                      uint32_t extra) {
  if (!forced && !Lwm2mServer_GetNotificationStoring(context, shortServerId)) return -3;
  auto cap = [](int32_t v) { return static_cast<uint16_t>(v < 0 || v > 65535 ? 65535 : v); };
  Lwm2mQueuedNotification entry = {};
  entry.shortServerId = shortServerId;
  entry.path[0] = cap(objectId);
  entry.path[1] = cap(instanceId);
  entry.path[2] = cap(resourceId);
  entry.path[3] = cap(resourceInstanceId);
  entry.path[4] = 65535;
  entry.sequence = sequence;
  entry.timeMs = lwm2m::now_ms();
  entry.extra = extra;
  entry.forced = forced;
  if (!forced) {
    entry.value = value;
    entry.valueLength = valueLength;
  }
  const int32_t rc = Lwm2mCore_GetPort()->queue_notification(context, &entry);
  if (rc != 0 && rc != -3)
    LWM2M_ERR("Failed queuing obs seq %d for /%d/%d/%d ( %d ). RES %d", sequence, objectId, instanceId, resourceId,
              shortServerId, rc);
  return rc;
}

int32_t Lwm2mServer_SyncSecurityInfo(Lwm2mContext *context, int32_t shortServerId) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
  if (!s) return -1;
  std::memset(s->identity, 0, sizeof s->identity);
  std::memset(s->serverPublicKey, 0, sizeof s->serverPublicKey);
  std::memset(s->secretKey, 0, sizeof s->secretKey);
  s->identityLength = s->serverPublicKeyLength = s->secretKeyLength = 0;
  const int32_t id = Lwm2mSecurity_GetIdentity(context, shortServerId, s->identity, sizeof s->identity);
  if (id < 0) return -1;
  s->identityLength = static_cast<uint32_t>(id);
  s->serverPublicKeyLength =
      static_cast<uint32_t>(Lwm2mSecurity_GetServerPublicKey(context, shortServerId, s->serverPublicKey,
                                                             sizeof s->serverPublicKey));
  const int32_t key = Lwm2mSecurity_GetSecretKey(context, shortServerId, s->secretKey, sizeof s->secretKey);
  s->secretKeyLength = key > 0 ? static_cast<uint32_t>(key) : 0;
  return 0;
}

void Lwm2mServer_DestroyList(Lwm2mContext *context) {
  if (!context) return;
  while (!Lwm2mList_IsEmpty(&context->servers)) free_record(server_of(context->servers.next));
}

}  // extern "C"
