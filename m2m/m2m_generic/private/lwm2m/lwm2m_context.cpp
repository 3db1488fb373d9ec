// The core context of one LWM2M client and its object tree.
//
// Owner: the one task that drives the client (the agent task that owns it;
// in tests and in the diagnostic test service, their single caller). Every
// operation on a context, its requests included, runs on that task, so
// nothing here takes a lock. The context owns its lists, index, store,
// registry and end points, and frees them in Lwm2mCore_Free.
//
// Whatever exists is recorded twice: in the end-point index (presence) and,
// for objects, instances and resources, as a CoAP end point whose handler
// is the request dispatcher. Objects, instances and resources come into
// existence only through the registration operations below, so the two
// always describe the same set.
#include <cstdio>

#include "lwm2m_bootstrap_data.h"
#include "lwm2m_codec.h"
#include "lwm2m_internal.h"
#include "lwm2m_observe.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

template <typename T> T *entry(Lwm2mList *link) { return reinterpret_cast<T *>(link); }

void port_observers_changed(Lwm2mContext *c, int32_t o, int32_t i, int32_t r) {
  Lwm2mCore_GetPort()->observers_changed(c, o, i, r, 0);
}

// A handler's answer to a delete: the direct form answers 0 (or 202), the
// static-client form 202.
bool delete_succeeded(int32_t answer) { return answer == 0 || answer == LWM2M_RESULT_DELETED; }

bool is_server_requester(int32_t requester) { return requester == LWM2M_REQUESTER_SERVER; }

void format_ipv6(char *out, size_t size, const uint8_t *a) {
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i]) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && !w[j]) j++;
    if (j - i > best_len && j - i > 1) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  size_t pos = 0;
  for (int i = 0; i < 8 && pos < size; i++) {
    if (i == best) {
      pos += static_cast<size_t>(std::snprintf(out + pos, size - pos, i == 0 ? "::" : ":"));
      i += best_len - 1;
      continue;
    }
    pos += static_cast<size_t>(std::snprintf(out + pos, size - pos, "%x%s", w[i], i < 7 && i + 1 != best ? ":" : ""));
  }
}

}  // namespace

namespace lwm2m {

int32_t remove_end_points(Lwm2mContext *c, const char *path) {
  const size_t n = std::strlen(path);
  int32_t rc = -1;
  for (Lwm2mList *p = c->endPoints.next; p != &c->endPoints;) {
    Lwm2mList *next = p->next;
    const char *e = entry<Lwm2mResourceEndPoint>(p)->path;
    if (std::strcmp(e, path) == 0) {
      rc = Lwm2mEndPoints_RemoveResourcePath(&c->endPoints, path);
    } else if (std::strncmp(e, path, n) == 0 && e[n] == '/') {
      Lwm2mEndPoints_RemoveResourcePath(&c->endPoints, e);
    }
    p = next;
  }
  return rc;
}

void remove_entries(Lwm2mContext *c, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!c) return;
  Lwm2mEndPoints_Remove(&c->index, objectId, instanceId, resourceId, -1);
  char path[40];
  if (resourceId == -1)
    std::snprintf(path, sizeof path, "/%d/%d", objectId, instanceId);
  else
    std::snprintf(path, sizeof path, "/%d/%d/%d", objectId, instanceId, resourceId);
  remove_end_points(c, path);
}

}  // namespace lwm2m

extern "C" {

Lwm2mContext *Lwm2mCore_New(void) {
  auto *c = lwm2m::alloc_record<Lwm2mContext>();
  if (!c) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    return nullptr;
  }
  Lwm2mList_Init(&c->servers);
  Lwm2mSecurity_InitList(&c->security);
  Lwm2mList_Init(&c->acl);
  Lwm2mEndPoints_InitList(&c->endPoints);
  Lwm2mList_Init(&c->observations);
  Lwm2mList_Init(&c->bootstrapData);
  Lwm2mList_Init(&c->coapDetails);
  c->store = Lwm2mObjectStore_Create();
  c->definitions = Lwm2mDefinition_NewRegistry();
  c->attributes = Lwm2mObjectStore_NewAttributeStore();
  if (Lwm2mEndPoints_NewIndex(&c->index) != 0 || !c->store || !c->definitions || !c->attributes) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    Lwm2mCore_Free(c);
    return nullptr;
  }
  c->storeObjectHandlers = {Lwm2mCore_StoreDelete, Lwm2mCore_StoreCreateInstance};
  c->storeResourceHandlers = {Lwm2mCore_StoreSetValue, Lwm2mCore_StoreGetValue, nullptr,
                              Lwm2mCore_StoreCreateOptionalResource};
  c->workingDir = 100;
  c->notificationLimit = 3;
  c->queuedNotificationLimit = 3;
  c->bootstrapDataToStore = 1;
  c->bootstrapSocketIndex = 65535;
  c->agentId = 6;
  c->fallbackContentType = LWM2M_CT_TLV;
  return c;
}

void Lwm2mCore_Free(Lwm2mContext *context) {
  if (!context) return;
  Lwm2mContext *c = context;
  // Records first, each through its own list's free; nothing here calls a
  // handler or the port beyond the allocator. The lists that later parts
  // fill (observations, bootstrap data, CoAP details) are emptied by them.
  Lwm2m_FreeAllObservations(c);
  Lwm2mServer_DestroyList(c);
  while (!Lwm2mList_IsEmpty(&c->security)) {
    Lwm2mList *p = c->security.next;
    Lwm2mList_Remove(p);
    lwm2m::release(p);
  }
  while (!Lwm2mList_IsEmpty(&c->acl)) {
    auto *a = entry<Lwm2mAclInfo>(c->acl.next);
    while (!Lwm2mList_IsEmpty(&a->entries)) {
      Lwm2mList *e = a->entries.next;
      Lwm2mList_Remove(e);
      lwm2m::release(e);
    }
    Lwm2mList_Remove(&a->link);
    lwm2m::release(a);
  }
  Lwm2mCore_ResetBootstrapEntries(c);
  while (!Lwm2mList_IsEmpty(&c->coapDetails)) {
    Lwm2mList *p = c->coapDetails.next;
    Lwm2mList_Remove(p);
    lwm2m::release(p);
  }
  Lwm2mObjectStore_FreeAttributeStore(c->attributes);
  Lwm2mEndPoints_FreeIndex(&c->index);
  Lwm2mObjectStore_Destroy(c->store);
  Lwm2mDefinition_FreeRegistry(c->definitions);
  Lwm2mEndPoints_FreeList(&c->endPoints);
  if (c->ownsStaticClient) lwm2m::release(c->staticClient);
  lwm2m::release(c);
}

uint8_t Lwm2mCore_GetBootstrapState(const Lwm2mContext *context) { return context ? context->bootstrapState : 0; }

void Lwm2mCore_SetBootstrapState(Lwm2mContext *context, uint8_t state) {
  if (!context) return;
  if (context->bootstrapState == LWM2M_BS_BOOTSTRAPPED && state == LWM2M_BS_ABORTED) {
    LWM2M_ERR("Skip update bootstrap status from %d to %d", context->bootstrapState, state);
    return;
  }
  if (state == LWM2M_BS_BOOTSTRAPPED) {
    LWM2M_INFO("BOOTSTRAPPED");
    context->bootstrapSuccesses++;
    context->bootstrapFailures = 0;
  } else if (state == LWM2M_BS_FAILED) {
    context->bootstrapFailures++;
  }
  context->bootstrapState = state;
}

void Lwm2mCore_SetStaticClient(Lwm2mContext *context, void *staticClient) {
  if (context) context->staticClient = staticClient;
}
void *Lwm2mCore_GetStaticClient(const Lwm2mContext *context) { return context ? context->staticClient : nullptr; }
void Lwm2mCore_SetClientData(Lwm2mContext *context, void *clientData) {
  if (context) context->clientData = clientData;
}
void *Lwm2mCore_GetClientData(const Lwm2mContext *context) { return context ? context->clientData : nullptr; }
void Lwm2mCore_SetBootstrapServerFlag(Lwm2mContext *context, uint32_t flag) {
  if (context) context->bootstrapServerFlag = flag;
}
int32_t Lwm2mCore_HasBootstrapServerFlag(const Lwm2mContext *context) {
  return context && context->bootstrapServerFlag != 0;
}

void Lwm2mCore_SetCurrentWorkingDir(Lwm2mContext *context, uint32_t code) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_SetCurrentWorkingDir called with invalid context");
    return;
  }
  context->workingDir = code;
}

uint32_t Lwm2mCore_GetCurrentWorkingDir(const Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_GetCurrentWorkingDir called with invalid context");
    return 100;
  }
  return context->workingDir & 0xFF;
}

void Lwm2mCore_SetCoapContext(Lwm2mContext *context, void *coapContext) {
  if (context) context->coapContext = coapContext;
}
void *Lwm2mCore_GetCoapContext(const Lwm2mContext *context) { return context ? context->coapContext : nullptr; }
const Lwm2mObjectHandlers *Lwm2mCore_GetDefaultObjectHandlers(const Lwm2mContext *context) {
  return context ? &context->storeObjectHandlers : nullptr;
}
const Lwm2mResourceHandlers *Lwm2mCore_GetDefaultResourceHandlers(const Lwm2mContext *context) {
  return context ? &context->storeResourceHandlers : nullptr;
}
Lwm2mObjectStore *Lwm2mCore_GetObjectStore(const Lwm2mContext *context) { return context ? context->store : nullptr; }
Lwm2mList *Lwm2mCore_GetAttributeStore(const Lwm2mContext *context) {
  return context ? context->attributes : nullptr;
}
Lwm2mDefinitionRegistry *Lwm2mDefinition_GetRegistry(const Lwm2mContext *context) {
  return context ? context->definitions : nullptr;
}
Lwm2mList *Lwm2mCore_GetAclList(Lwm2mContext *context) { return context ? &context->acl : nullptr; }
Lwm2mList *Lwm2mCore_GetSecurityList(Lwm2mContext *context) { return context ? &context->security : nullptr; }
Lwm2mList *Lwm2mCore_GetServerList(Lwm2mContext *context) { return context ? &context->servers : nullptr; }
Lwm2mTreeNode **Lwm2mCore_GetEndPointIndex(Lwm2mContext *context) { return context ? &context->index : nullptr; }
Lwm2mList *Lwm2mCore_GetResourceEndPoints(Lwm2mContext *context) { return context ? &context->endPoints : nullptr; }
const char *Lwm2mCore_GetAgentDirectory(const Lwm2mContext *context) {
  return context ? context->agentDirectory : nullptr;
}
void Lwm2mCore_SetAgentDirectory(Lwm2mContext *context, const char *directory) {
  // The context's own text given back (a caller re-selecting its working
  // tree) stays as it is: a copy onto itself would be undefined.
  if (!context || !directory || directory == context->agentDirectory) return;
  std::snprintf(context->agentDirectory, sizeof context->agentDirectory, "%s", directory);
}
uint32_t Lwm2mCore_GetBootstrapActivityTime(const Lwm2mContext *context) {
  return context ? context->bootstrapActivityTime : 0;
}
void Lwm2mCore_SetBootstrapActivityTime(Lwm2mContext *context, uint64_t milliseconds) {
  if (context) context->bootstrapActivityTime = static_cast<uint32_t>(milliseconds);
}
uint8_t Lwm2mCore_GetUseFactoryBootstrap(const Lwm2mContext *context) {
  return context ? context->useFactoryBootstrap : 0;
}
void Lwm2mCore_SetUseFactoryBootstrap(Lwm2mContext *context, uint8_t flag) {
  if (context) context->useFactoryBootstrap = flag;
}

int32_t Lwm2mCore_SetEndPointName(Lwm2mContext *context, const char *name) {
  if (!context || !name) return -1;
  const size_t n = std::strlen(name);
  if (n < 1 || n > 127) return -1;
  std::memcpy(context->endPointName, name, n + 1);
  return 0;
}

int32_t Lwm2mCore_GetEndPointName(const Lwm2mContext *context, char *buffer) {
  if (!context || !buffer) return 0;
  const size_t n = std::strlen(context->endPointName);
  std::memcpy(buffer, context->endPointName, n + 1);
  return static_cast<int32_t>(n);
}

int32_t Lwm2mCore_GetBootstrapCount(const Lwm2mContext *context, int32_t failed) {
  if (!context) return -1;
  return static_cast<int32_t>(failed ? context->bootstrapFailures : context->bootstrapSuccesses);
}

void Lwm2mCore_ResetBootstrapCounters(Lwm2mContext *context) {
  if (!context) return;
  context->bootstrapFailures = 0;
  context->bootstrapSuccesses = 0;
}

int32_t Lwm2mCore_MarkBootstrapFinished(Lwm2mContext *context) {
  if (!context) return -ENOENT;
  if (context->bootstrapCompletion != 3) context->bootstrapCompletion = 2;
  return 0;
}

int32_t Lwm2mCore_IsBootstrapDataAbsent(const Lwm2mContext *context, bool *flag) {
  if (!context || !flag) return -ENOENT;
  *flag = context->bootstrapCompletion == 0;
  return 0;
}

void Lwm2mCore_setBootstrapRequired(Lwm2mContext *context, uint8_t flag) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_setBootstrapRequired called with invalid context!");
    return;
  }
  LWM2M_INFO("New BS Required Status %s", flag ? "TRUE" : " FALSE");
  context->bootstrapRequired = flag;
}
uint8_t Lwm2mCore_isBootstrapRequired(const Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERR("Get default value (FALSE) for BS Required Status. Invalid Context.");
    return 0;
  }
  return context->bootstrapRequired;
}
void Lwm2mCore_SetPersistencyEnabled(Lwm2mContext *context, uint8_t flag) {
  if (context) context->persistenceEnabled = flag;
}
uint8_t Lwm2mCore_IsPersistencyEnabled(const Lwm2mContext *context) {
  return context ? context->persistenceEnabled : 0;
}
int32_t Lwm2mCore_GetNotificationLimit(const Lwm2mContext *context) { return context ? context->notificationLimit : 0; }
uint16_t Lwm2mCore_GetBootstrapSocketIndex(const Lwm2mContext *context) {
  return context ? context->bootstrapSocketIndex : 65535;
}
void Lwm2mCore_SetBootstrapSocketIndex(Lwm2mContext *context, uint16_t index) {
  if (context) context->bootstrapSocketIndex = index;
}

int32_t Lwm2mCore_IsDeregistering(Lwm2mContext *context, bool *flag) {
  if (!context || !flag) return -ENOENT;
  *flag = false;
  if (context->bootstrapState != LWM2M_BS_BOOTSTRAPPED) return 0;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    const auto *s = entry<Lwm2mServerInfo>(p);
    if (s->shortServerId != 65535 && s->state == Lwm2mRegistrationState_Deregistering) *flag = true;
  }
  return 0;
}

int32_t Lwm2mCore_IsRegistrationActive(Lwm2mContext *context, bool *flag) {
  if (!context || !flag) return -ENOENT;
  if (context->bootstrapState != LWM2M_BS_BOOTSTRAPPED) {
    *flag = context->bootstrapState != LWM2M_BS_ABORTED;
    return 0;
  }
  *flag = false;
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    const auto *s = entry<Lwm2mServerInfo>(p);
    if (s->shortServerId != 65535 && s->state != Lwm2mRegistrationState_NotRegistered &&
        s->state != Lwm2mRegistrationState_Deregistered)
      *flag = true;
  }
  return 0;
}

Lwm2mList *Lwm2mCore_DeregisterAllServers(Lwm2mContext *context) {
  if (!context) {
    ::lwm2m::log("lwm2m_server_object", __LINE__, 2u, "Lwm2mCore_DeregisterAllServers called with invalid context.");
    return nullptr;
  }
  for (Lwm2mList *p = context->servers.next; p != &context->servers; p = p->next) {
    auto *s = entry<Lwm2mServerInfo>(p);
    if (s->shortServerId != 65535 && s->state != Lwm2mRegistrationState_NotRegistered &&
        s->state != Lwm2mRegistrationState_Deregistering && s->state != Lwm2mRegistrationState_Deregistered)
      s->state = Lwm2mRegistrationState_Deregister;
  }
  return &context->servers;
}

void Lwm2mCore_SetAgent(Lwm2mContext *context, int32_t agentId, uint8_t *configBlock) {
  if (!context) return;
  context->agentId = agentId;
  context->configBlock = configBlock;
}
int32_t Lwm2mCore_GetAgentId(const Lwm2mContext *context) { return context ? context->agentId : 6; }
uint8_t *Lwm2mCore_GetConfigBlock(const Lwm2mContext *context) { return context ? context->configBlock : nullptr; }

void Lwm2mCore_SetContentTypes(Lwm2mContext *context, uint16_t defaultType, uint16_t fallbackType) {
  if (!context) return;
  context->defaultContentType = defaultType;
  context->fallbackContentType = fallbackType;
}
uint16_t Lwm2mCore_GetDefaultContentType(const Lwm2mContext *context) {
  return context ? context->defaultContentType : 0;
}
uint16_t Lwm2mCore_GetFallbackContentType(const Lwm2mContext *context) {
  return context && context->fallbackContentType ? context->fallbackContentType : LWM2M_CT_TLV;
}
void Lwm2mCore_SetConfigPersistent(Lwm2mContext *context, uint8_t flag) {
  if (context) context->configPersistent = flag;
}
uint8_t Lwm2mCore_IsConfigPersistent(const Lwm2mContext *context) { return context ? context->configPersistent : 0; }

uint16_t Lwm2mCore_GetResourceType(const Lwm2mContext *context, int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_GetResourceType(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
}
int32_t Lwm2mCore_IsResourceExecutable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_IsExecutable(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
}
int32_t Lwm2mCore_IsResourceReadable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_IsReadable(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
}
int32_t Lwm2mCore_IsResourceWritable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_IsWritable(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
}

// ---- the object tree ----------------------------------------------------------------

int32_t Lwm2mCore_AddResourceEndPoint(Lwm2mContext *context, const char *path, Lwm2mRequestHandler handler) {
  if (!context) return -1;
  return Lwm2mEndPoints_AddResourcePath(&context->endPoints, path, handler);
}

void Lwm2mCore_RegisterObject(Lwm2mContext *context, int32_t objectId) {
  if (!context) return;
  char path[16];
  std::snprintf(path, sizeof path, "/%d", objectId);
  Lwm2mCore_AddResourceEndPoint(context, path, Lwm2mCore_DispatchRequest);
  Lwm2mEndPoints_AddObject(&context->index, objectId);
  port_observers_changed(context, objectId, -1, -1);
  Lwm2mCore_GetPort()->set_update_registration(context);
}

int32_t Lwm2mCore_RegisterObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) return LWM2M_RESULT_INTERNAL;
  char path[24];
  std::snprintf(path, sizeof path, "/%d/%d", objectId, instanceId);
  Lwm2mCore_AddResourceEndPoint(context, path, Lwm2mCore_DispatchRequest);
  Lwm2mEndPoints_AddObjectInstance(&context->index, objectId, instanceId);
  port_observers_changed(context, objectId, instanceId, -1);
  Lwm2mCore_GetPort()->set_update_registration(context);
  int32_t result = LWM2M_RESULT_CREATED;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(context->definitions, objectId);
  for (int32_t res = Lwm2mDefinition_GetNextResourceId(d, -1); res >= 0;
       res = Lwm2mDefinition_GetNextResourceId(d, res)) {
    const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResource(d, res);
    if (!r) {
      LWM2M_ERR("No resource definition for object %d resource %d\n", objectId, res);
      result = LWM2M_RESULT_INTERNAL;
      continue;
    }
    if (r->minimumInstances == 0) continue;
    if (Lwm2mCore_CreateResource(context, objectId, instanceId, res) != 0) {
      LWM2M_ERR("Failed to create optional resource for object %d instance %d resource %d\n", objectId, instanceId,
                res);
      result = LWM2M_RESULT_INTERNAL;
    }
  }
  return result;
}

void Lwm2mCore_RegisterResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!context) return;
  char path[32];
  std::snprintf(path, sizeof path, "/%d/%d/%d", objectId, instanceId, resourceId);
  if (Lwm2mCore_AddResourceEndPoint(context, path, Lwm2mCore_DispatchRequest) != 0)
    LWM2M_ERR("Unable to allocate memory for Resource end point %s\n", path);
  Lwm2mEndPoints_AddResource(&context->index, objectId, instanceId, resourceId);
  if (Lwm2mCore_GetResourceType(context, objectId, resourceId) != KiriResourceType_None)
    port_observers_changed(context, objectId, instanceId, resourceId);
}

int32_t Lwm2mCore_DefineObject(Lwm2mContext *context, const char *name, int32_t objectId,
                               uint16_t maximumInstances, uint16_t minimumInstances,
                               const Lwm2mObjectHandlers *handlers) {
  if (!context) return -1;
  if (!Lwm2mDefinition_LookupObject(context->definitions, objectId)) Lwm2mCore_RegisterObject(context, objectId);
  return Lwm2mDefinition_DefineObject(context->definitions, name, objectId, maximumInstances, minimumInstances,
                                      handlers);
}

int32_t Lwm2mCore_DefineResource(Lwm2mContext *context, const char *name, int32_t objectId, int32_t resourceId,
                                 uint16_t type, uint16_t maximumInstances, uint16_t minimumInstances,
                                 uint8_t operations, const Lwm2mResourceHandlers *handlers) {
  return Lwm2mDefinition_DefineResource(Lwm2mDefinition_GetRegistry(context), name, objectId, resourceId, type,
                                        maximumInstances, minimumInstances, operations, handlers, nullptr);
}

int32_t Lwm2mCore_CreateObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) return -1;
  int32_t result;
  if (instanceId == -1) {
    LWM2M_ERR("Create object instance /%d/%d failed. Invalid Instance ID", objectId, instanceId);
    result = LWM2M_RESULT_INTERNAL;
  } else if (Lwm2mEndPoints_Exists(&context->index, objectId, instanceId, -1, -1)) {
    result = LWM2M_RESULT_CREATED;
  } else if (const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(context->definitions, objectId); !d) {
    LWM2M_ERR("No definition for object ID %d\n", objectId);
    result = LWM2M_RESULT_NOT_FOUND;
  } else if (d->handlers.createInstance) {
    const int32_t id = d->handlers.createInstance(context, objectId, instanceId);
    if (id < 0) {
      LWM2M_ERR("Could not create Object /%d/%d\n", objectId, instanceId);
      result = LWM2M_RESULT_INTERNAL;
    } else {
      instanceId = id;
      result = Lwm2mCore_RegisterObjectInstance(context, objectId, id);
    }
  } else if (d->staticHandler) {
    const int32_t answer = d->staticHandler(context->staticClient, KIRI_OP_CREATE_INSTANCE, objectId, instanceId, -1,
                                            -1, nullptr, nullptr, nullptr);
    if (answer != LWM2M_RESULT_CREATED) {
      LWM2M_ERR("Create object /%d/%d failed, handler returned %d (expected %d)\n", objectId, instanceId, answer,
                LWM2M_RESULT_CREATED);
      result = answer;
    } else {
      result = Lwm2mCore_RegisterObjectInstance(context, objectId, instanceId);
    }
  } else {
    LWM2M_ERR("No hander defined for Object ID %d\n", objectId);
    result = LWM2M_RESULT_NOT_FOUND;
  }
  Lwm2mResult_SetLast(static_cast<int16_t>(result));
  return result == LWM2M_RESULT_CREATED ? instanceId : -1;
}

int32_t Lwm2mCore_GetFreeInstanceId(Lwm2mContext *context, int32_t objectId, int32_t firstId) {
  if (!context || objectId == -1) {
    LWM2M_ERR("Invalid parameter(s): context %p, ObjectID %d", static_cast<void *>(context), objectId);
    return -1;
  }
  if (firstId < -1 || firstId > 65534) {
    LWM2M_ERR("Invalid StartObjectInstanceID %d", firstId);
    return -1;
  }
  int32_t id = firstId == -1 ? 0 : firstId;
  while (id <= 65534 && Lwm2mEndPoints_Exists(&context->index, objectId, id, -1, -1)) id++;
  if (id > 65534) {
    LWM2M_ERR("Invalid result %d", id);
    return -1;
  }
  return id;
}

int32_t Lwm2mCore_Delete(Lwm2mContext *context, int32_t requester, int32_t objectId, int32_t instanceId,
                         int32_t resourceId, int32_t resourceInstanceId, bool forced) {
  if (!context) return LWM2M_RESULT_INTERNAL;
  const bool server = is_server_requester(requester);
  if (resourceId != -1 && server && !forced) return LWM2M_RESULT_NOT_ALLOWED;
  if (objectId == -1) {
    if (requester != LWM2M_REQUESTER_BOOTSTRAP) return LWM2M_RESULT_UNAUTHORIZED;
    for (int32_t o = Lwm2mCore_GetNextObjectId(context, -1); o >= 0;) {
      const int32_t next = Lwm2mCore_GetNextObjectId(context, o);
      Lwm2mCore_Delete(context, requester, o, -1, -1, -1, forced);
      o = next;
    }
    return LWM2M_RESULT_DELETED;
  }
  if (instanceId == -1 && server) return LWM2M_RESULT_NOT_ALLOWED;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(context->definitions, objectId);
  if (!d) {
    LWM2M_ERR("No definitions for object ID %d\n", objectId);
    return LWM2M_RESULT_NOT_FOUND;
  }
  const int32_t count = Lwm2mEndPoints_CountObjectInstances(&context->index, objectId);
  if (!forced && server && d->maximumInstances <= 1 && d->minimumInstances != 0 && count == d->minimumInstances)
    return LWM2M_RESULT_NOT_ALLOWED;
  if (objectId == 3 && requester != LWM2M_REQUESTER_CLIENT) return LWM2M_RESULT_NOT_ALLOWED;
  if (requester != LWM2M_REQUESTER_BOOTSTRAP && requester != LWM2M_REQUESTER_CLIENT && !forced &&
      d->minimumInstances != 0 && count <= d->minimumInstances)
    return LWM2M_RESULT_NOT_ALLOWED;
  if (server && (objectId == LWM2M_SECURITY_OBJECT || objectId == LWM2M_SERVER_OBJECT))
    return LWM2M_RESULT_UNAUTHORIZED;
  if (!Lwm2mEndPoints_Exists(&context->index, objectId, instanceId, resourceId, -1)) return LWM2M_RESULT_NOT_FOUND;

  bool ok;
  if (d->handlers.deleteInstance) {
    ok = delete_succeeded(d->handlers.deleteInstance(context, objectId, instanceId, resourceId, resourceInstanceId));
  } else if (d->staticHandler) {
    const int32_t answer =
        d->staticHandler(context->staticClient, resourceId != -1 ? KIRI_OP_DELETE_RESOURCE : KIRI_OP_DELETE_INSTANCE,
                         objectId, instanceId, resourceId, resourceInstanceId, nullptr, nullptr, nullptr);
    ok = answer == LWM2M_RESULT_DELETED;
    if (!ok)
      LWM2M_ERR("Delete failed, handler returned %d (expected %d)\n", answer, LWM2M_RESULT_DELETED);
  } else {
    ok = false;
  }
  if (!ok) return LWM2M_RESULT_NOT_FOUND;

  char path[48];
  if (resourceInstanceId != -1 && resourceId != -1) {
    Lwm2mEndPoints_Remove(&context->index, objectId, instanceId, resourceId, resourceInstanceId);
  } else if (resourceId != -1) {
    Lwm2mEndPoints_Remove(&context->index, objectId, instanceId, resourceId, -1);
    std::snprintf(path, sizeof path, "/%d/%d/%d", objectId, instanceId, resourceId);
    if (Lwm2mEndPoints_FindResourcePath(&context->endPoints, path) && lwm2m::remove_end_points(context, path) != 0)
      ok = false;
  } else if (instanceId != -1) {
    Lwm2mEndPoints_Remove(&context->index, objectId, instanceId, -1, -1);
    std::snprintf(path, sizeof path, "/%d/%d", objectId, instanceId);
    if (Lwm2mEndPoints_FindResourcePath(&context->endPoints, path) && lwm2m::remove_end_points(context, path) != 0)
      ok = false;
  } else if (objectId != LWM2M_SECURITY_OBJECT) {
    Lwm2mEndPoints_Remove(&context->index, objectId, -1, -1, -1);
  }
  if (resourceId == -1 && requester != LWM2M_REQUESTER_BOOTSTRAP) Lwm2mCore_GetPort()->set_update_registration(context);
  if (resourceInstanceId == -1)
    Lwm2mCore_GetPort()->remove_observations_below(context, objectId, instanceId, resourceId);
  return ok ? LWM2M_RESULT_DELETED : LWM2M_RESULT_NOT_FOUND;
}

int32_t Lwm2mCore_ReadResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t **value, int32_t *length) {
  if (!context) {
    LWM2M_ERR("NULL context for object ID %d resource ID %d", objectId, resourceId);
    return -1;
  }
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(context->definitions, objectId, resourceId);
  if (!r || !value || !length) return -1;
  *value = nullptr;
  *length = 0;
  if (r->handlers.read) {
    // Direct read handlers answer their length (the store) or 205 (the
    // core's own objects) with the value in the outputs; negative fails.
    if (r->handlers.read(context, objectId, instanceId, resourceId, resourceInstanceId, value, length) < 0 ||
        *length < 0)
      return -1;
    return *length;
  }
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(context->definitions, objectId);
  KiriOperationHandler h = r->staticHandler ? r->staticHandler : (d ? d->staticHandler : nullptr);
  if (!h) return -1;
  uint8_t *data = nullptr;
  const int32_t answer =
      h(context->staticClient, KIRI_OP_READ, objectId, instanceId, resourceId, resourceInstanceId, &data, length,
        nullptr);
  if (answer != LWM2M_RESULT_CONTENT) {
    LWM2M_ERR("Read on %d/%d/%d failed, handler returned %d (expected %d)\n", objectId, instanceId, resourceId,
              answer, LWM2M_RESULT_CONTENT);
    return -1;
  }
  *value = data;
  return *length;
}

int32_t Lwm2mCore_EntityExists(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId) {
  if (!context) return 0;
  return Lwm2mEndPoints_Exists(&context->index, objectId, instanceId, resourceId, resourceInstanceId);
}

int32_t Lwm2mCore_GetNextObjectId(Lwm2mContext *context, int32_t objectId) {
  if (!context) return -1;
  Lwm2mEndPointIterator it;
  Lwm2mEndPoints_SetIterator(&it, 0, objectId, -1, -1, -1);
  return Lwm2mEndPoints_GetNextObjectId(&context->index, &it);
}

int32_t Lwm2mCore_GetNextObjectInstanceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) return -1;
  Lwm2mEndPointIterator it;
  Lwm2mEndPoints_SetIterator(&it, 0, objectId, instanceId, -1, -1);
  return Lwm2mEndPoints_GetNextObjectInstanceId(&context->index, &it);
}

int32_t Lwm2mCore_GetNextResourceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!context) return -1;
  Lwm2mEndPointIterator it;
  Lwm2mEndPoints_SetIterator(&it, 0, objectId, instanceId, resourceId, -1);
  return Lwm2mEndPoints_GetNextResourceId(&context->index, &it);
}

int32_t Lwm2mCore_GetNextResourceInstanceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId) {
  if (!context) return -1;
  Lwm2mEndPointIterator it;
  Lwm2mEndPoints_SetIterator(&it, 0, objectId, instanceId, resourceId, resourceInstanceId);
  return Lwm2mEndPoints_GetNextResourceInstanceId(&context->index, &it);
}

int32_t Lwm2mCore_GetObjectNumInstances(Lwm2mContext *context, int32_t objectId) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_GetObjectNumInstances called with invalid context");
    return 0;
  }
  return Lwm2mEndPoints_CountObjectInstances(&context->index, objectId);
}

int32_t Lwm2mCore_GetNumResources(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_GetNumResources called with invalid context");
    return 0;
  }
  return Lwm2mEndPoints_CountResources(&context->index, objectId, instanceId);
}

int32_t Lwm2mCore_GetNumResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId) {
  if (!context) {
    LWM2M_ERR("Lwm2mCore_GetNumResourceInstances called with invalid context");
    return 0;
  }
  return Lwm2mEndPoints_CountResourceInstances(&context->index, objectId, instanceId, resourceId);
}

int32_t Lwm2mCore_CountResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId) {
  int32_t n = 0;
  for (int32_t ri = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, -1); ri >= 0;
       ri = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, ri))
    n++;
  return n;
}

int32_t Lwm2mCore_ListObjectInstances(Lwm2mContext *context, int32_t objectId, int32_t *ids, int32_t capacity,
                                      int32_t *count) {
  if (!context || !ids || !count) return LWM2M_RESULT_INTERNAL;
  const int32_t expected = Lwm2mCore_GetObjectNumInstances(context, objectId);
  if (expected == 0 || expected > capacity) return LWM2M_RESULT_INTERNAL;
  int32_t n = 0;
  for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1); i >= 0 && n < capacity;
       i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, i))
    ids[n++] = i;
  *count = n;
  return n == expected ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_INTERNAL;
}

int32_t Lwm2mCore_CountRegistrationLinks(Lwm2mContext *context, int32_t *count) {
  if (!context || !count) {
    LWM2M_ERR("Invalid parameters");
    return LWM2M_RESULT_INTERNAL;
  }
  int32_t n = 0;
  for (int32_t o = Lwm2mDefinition_GetNextObjectId(context->definitions, -1); o >= 0;
       o = Lwm2mDefinition_GetNextObjectId(context->definitions, o)) {
    if (o == LWM2M_SECURITY_OBJECT) continue;
    const int32_t instances = Lwm2mCore_GetObjectNumInstances(context, o);
    n += instances ? instances : 1;
  }
  *count = n;
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_Process(Lwm2mContext *context) {
  const Lwm2mCorePort *port = Lwm2mCore_GetPort();
  if (context && port->client_may_run(context)) {
    if (context->bootstrapState == LWM2M_BS_BOOTSTRAPPED) port->update_registration_states(context);
    if (context->bootstrapState != LWM2M_BS_BOOTSTRAPPED) port->process_bootstrap(context);
    uint8_t observe = 1;
    if (port->persistency_check(context, &observe) != 0) {
      LWM2M_INFO("Warning! not able to retrieve SRVOBS status info. Using default value (true)");
      observe = 1;
    }
    if (observe) port->process_observers(context, context->notificationLimit);
  }
  return 1000;
}

// ---- addresses ----------------------------------------------------------------------

int32_t Lwm2mCore_CompareAddresses(const Lwm2mAddress *a, const Lwm2mAddress *b) {
  if (!a || !b) {
    ::lwm2m::log("lwm2m_util_hivebay", __LINE__, 2u, "Lwm2mCore_CompareAddresses fails. INVALID ARGS");
    return -1;
  }
  size_t n;
  if (a->family == LWM2M_AF_INET && b->family == LWM2M_AF_INET) {
    n = 4;
  } else if (a->family == LWM2M_AF_INET6 && b->family == LWM2M_AF_INET6) {
    n = 16;
  } else {
    ::lwm2m::log("lwm2m_util_hivebay", __LINE__, 2u, "Unsupported address family %u", a->family);
    return -1;
  }
  if (std::memcmp(a->addr, b->addr, n) != 0) return -1;
  if (a->port == b->port) return 0;
  return a->port > b->port ? 1 : -1;
}

const char *Lwm2mCore_AddressToString(const Lwm2mAddress *address) {
  static char text[64];  // shared by all callers: valid until the next call
  if (!address) return "Error";
  if (address->family == LWM2M_AF_INET) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", address->addr[0], address->addr[1], address->addr[2],
                  address->addr[3], address->port);
  } else if (address->family == LWM2M_AF_INET6) {
    char host[48];
    format_ipv6(host, sizeof host, address->addr);
    std::snprintf(text, sizeof text, "[%s]:%d", host, address->port);
  } else {
    ::lwm2m::log("lwm2m_util_hivebay", __LINE__, 2u, "Unsupported address family: %d\n", address->family);
    text[0] = 0;
  }
  return text;
}

}  // extern "C"
