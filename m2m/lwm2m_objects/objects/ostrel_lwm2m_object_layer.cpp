// The definition layer of the maker's objects: the static client's
// definition and creation calls over the core's registry, the read buffer
// of each client, the instance records of the agent's registry, the
// one-shot timers and the carrier name of a task; and the store-backed
// handler that serves an object defined before its own code exists.
//
// The client and its context are driven by their agent task only; the
// registry's lists change under the registry mutex (ostrel_lwm2m_static.h).
// An instance record owns its data: it is freed with the record.
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_files.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_objects.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_object_layer";
constexpr uint8_t kReleased = 255;

int32_t instance_of(int32_t ri) { return ri < 0 ? 0 : ri; }

KiriStaticClient *as_client(void *client) { return static_cast<KiriStaticClient *>(client); }

}  // namespace

extern "C" {

int32_t KiriStaticClient_AddObjectDefinition(KiriStaticClient *client, int32_t objectId, const char *name,
                                             uint16_t minimumInstances, uint16_t maximumInstances) {
  if (!client) return 31;
  if (!client->initialised) return 33;
  if (!name || minimumInstances > maximumInstances) return 19;
  Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(client->context);
  if (!registry) return 3;
  Lwm2mObjectDefinition *d = Lwm2mCore_ObjectDefinitionNew(name, objectId, maximumInstances, minimumInstances,
                                                           nullptr, KiriStaticClient_PointerHandler);
  if (!d) return 4;
  if (Lwm2mDefinition_AddObject(registry, d) != 0) {
    Lwm2mDefinition_FreeObject(d);
    return 3;
  }
  Lwm2mCore_RegisterObject(client->context, objectId);
  Lwm2mObjectStore_GetOrCreateObject(Lwm2mCore_GetObjectStore(client->context), objectId);
  return 0;
}

int32_t KiriStaticClient_AddResourceDefinition(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                               const char *name, uint16_t type, uint16_t minimumInstances,
                                               uint16_t maximumInstances, uint8_t operations) {
  return KiriStaticClient_AddResourceDefinitionWithData(client, name, objectId, resourceId, type, minimumInstances,
                                                        maximumInstances, operations, nullptr, nullptr, 0, 0, 0);
}

int32_t KiriStaticClient_BindObjectHandler(KiriStaticClient *client, int32_t objectId, KiriOperationHandler handler) {
  if (!client) return 31;
  if (!handler) return 19;
  Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(client->context);
  if (!registry) return 3;
  Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(registry, objectId);
  if (!d) return 7;
  return Lwm2mDefinition_SetObjectHandler(d, handler) == 0 ? 0 : 3;
}

int32_t KiriStaticClient_MarkResourcePersistent(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                                uint8_t mode) {
  if (!client || Lwm2mCore_SetResourcePersistencyMode(client->context, objectId, resourceId, mode) != 0) return 3;
  return 0;
}

int32_t ostrel_lwm2m_object_store_handler(void *appContext, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                          int32_t *length, bool *changed) {
  auto *client = static_cast<KiriStaticClient *>(appContext);
  Lwm2mContext *c = client ? client->context : nullptr;
  if (!c) return LWM2M_RESULT_INTERNAL;
  switch (operation) {
    case KIRI_OP_CREATE_INSTANCE:
      return Lwm2mCore_StoreCreateInstance(c, objectId, instanceId) >= 0 ? LWM2M_RESULT_CREATED
                                                                         : LWM2M_RESULT_INTERNAL;
    case KIRI_OP_DELETE_INSTANCE:
      Lwm2mCore_StoreDelete(c, objectId, instanceId, -1, -1);
      return LWM2M_RESULT_DELETED;
    case KIRI_OP_DELETE_RESOURCE:
      Lwm2mCore_StoreDelete(c, objectId, instanceId, resourceId, resourceInstanceId);
      return LWM2M_RESULT_DELETED;
    case KIRI_OP_CREATE_RESOURCE:
      return Lwm2mCore_StoreCreateOptionalResource(c, objectId, instanceId, resourceId) >= 0 ? LWM2M_RESULT_CREATED
                                                                                             : LWM2M_RESULT_INTERNAL;
    case KIRI_OP_READ: {
      const uint8_t *v = nullptr;
      int32_t n = 0;
      if (!value || !length ||
          Lwm2mCore_StoreGetValue(c, objectId, instanceId, resourceId, instance_of(resourceInstanceId), &v, &n) < 0)
        return LWM2M_RESULT_NOT_FOUND;
      *value = const_cast<uint8_t *>(v);
      *length = n;
      return LWM2M_RESULT_CONTENT;
    }
    case KIRI_OP_WRITE:
      if (!value || !length) return LWM2M_RESULT_BAD_REQUEST;
      return Lwm2mCore_StoreSetValue(c, objectId, instanceId, resourceId, instance_of(resourceInstanceId), *value,
                                     *length, changed) < 0
                 ? LWM2M_RESULT_BAD_REQUEST
                 : LWM2M_RESULT_CHANGED;
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_SUCCESS;
    default: return LWM2M_RESULT_BAD_REQUEST;
  }
}

LwM2MReadBuffer *ostrel_lwm2m_read_buffer_get(void *client) {
  KiriStaticClient *c = as_client(client);
  if (!c) return nullptr;
  if (!c->objectData) c->objectData = ymra_os_calloc(sizeof(LwM2MReadBuffer));
  return static_cast<LwM2MReadBuffer *>(c->objectData);
}

int32_t ostrel_lwm2m_read_buffer_reset(LwM2MReadBuffer *buffer) {
  if (!buffer) return -1;
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &buffer->generic);
  std::memset(buffer, 0, sizeof *buffer);
  return 0;
}

int32_t KiriStaticClient_BindResourceHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                             KiriOperationHandler handler) {
  if (!client) return 31;
  if (!handler) return 19;
  Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(client->context), objectId, resourceId);
  if (!r) return 19;
  r->staticHandler = handler;
  r->dataBase = nullptr;
  r->dataPointerTable = 0;
  r->dataElementSize = 0;
  r->dataStep = 0;
  return 0;
}

int32_t KiriStaticClient_CreateObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return 31;
  return Lwm2mCore_CreateObjectInstance(client->context, objectId, instanceId) == instanceId ? 0 : 17;
}

int32_t KiriStaticClient_CreateResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId) {
  if (!client) return 31;
  return Lwm2mCore_CreateResource(client->context, objectId, instanceId, resourceId) >= 0 ? 0 : 17;
}

int32_t KiriStaticClient_GetObjectInstanceList(KiriStaticClient *client, int32_t objectId, uint16_t *ids,
                                               uint32_t capacity, uint32_t *count) {
  if (!client) return 31;
  uint32_t n = 0;
  bool all = true;
  for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(client->context, objectId, -1); i >= 0;
       i = Lwm2mCore_GetNextObjectInstanceId(client->context, objectId, i)) {
    if (ids && n < capacity) ids[n++] = uint16_t(i);
    else all = false;
  }
  if (count) *count = n;
  return n > 0 && all ? 0 : 1;
}

int32_t KiriStaticClient_IsCoreActive(KiriStaticClient *client, uint8_t *flag) {
  if (!client || !client->context || !flag) return 3;
  const char state = Lwm2mUtil_FirstChar(reinterpret_cast<const char *>(client->context));
  *flag = state == 1 || state == 4 ? 1 : 0;
  return 0;
}

const char *KiriStaticClient_GetConfigDir(KiriStaticClient *client) {
  return client ? Lwm2mCore_GetAgentDirectory(client->context) : nullptr;
}

int32_t KiriStaticClient_SaveObjectList(const char *configDir, int32_t objectId, int32_t instanceId) {
  return configDir && Lwm2mCore_ObjectListAdd(configDir, objectId, instanceId) == 0 ? 0 : 3;
}

int32_t KiriStaticClient_SaveObjectInstance(const char *configDir, KiriStaticClient *client, int32_t objectId,
                                            int32_t instanceId) {
  if (!configDir || !client) return 3;
  return Lwm2mCore_StoreObjectInstance(configDir, client->context, objectId, instanceId) == 0 ? 0 : 3;
}

void ostrel_lwm2m_static_remove_instance(void *client, LwM2MInstanceRelease release, uint32_t objectId,
                                         uint32_t instanceId) {
  LwM2MInstanceRecord *r = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, nullptr, 0);
  if (!r) return;
  // The release runs before the record leaves the list, so that it can
  // still find its data; the mark keeps a second removal from running it.
  if (r->released != kReleased) {
    r->released = kReleased;
    if (release) release(client, objectId, instanceId);
  }
  {
    lwm2mobj::RegistryLock l(__LINE__, kLwm2mSrc);
    Lwm2mList_Remove(&r->link);
  }
  ymra_os_free(r->data);
  ymra_os_free(r);
}

int32_t ostrel_lwm2m_utils_os_timer_start(YMRA_OS_TMR_HANDLE *handle, uint32_t milliseconds, YMRA_OS_TMR_CB callback,
                                          uintptr_t argument) {
  if (!handle || !callback) return -1;
  *handle = nullptr;
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_tmr_setAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                                        YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC,
                                        YMRA_OS_V(0), YMRA_OS_V("lwm2mObjTmr"), YMRA_OS_V(callback),
                                        YMRA_OS_V(argument), YMRA_OS_V(ymra_os_ms2ticks(milliseconds)),
                                        YMRA_OS_V(0));
  YMRA_OS_TMR_HANDLE t = nullptr;
  if (rc == 0) rc = ymra_os_tmr_init(&t, &ta);
  ymra_os_tmr_setAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  if (rc != 0) return -1;
  if (ymra_os_tmr_start(t) != 0) {
    ymra_os_tmr_deinit(t);
    return -1;
  }
  *handle = t;
  return 0;
}

int32_t ostrel_lwm2m_utils_os_timer_stop(YMRA_OS_TMR_HANDLE handle) {
  if (!handle) return -1;
  ymra_os_tmr_stop(handle);
  return ymra_os_tmr_deinit(handle) == 0 ? 0 : -1;
}

int32_t KiriStaticClient_ResourceChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId) {
  if (!client || !client->context) return 31;
  Lwm2mCore_GetPort()->observers_changed(client->context, objectId, instanceId, resourceId, 0);
  return 0;
}

}  // extern "C"

namespace lwm2mobj {

uint32_t custom_mode() { return ostrel_lwm2m_appconfig_get_custom_mode(); }

int32_t lifecycle(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                  LwM2MInstanceRelease release) {
  switch (operation) {
    case KIRI_OP_CREATE_INSTANCE:
    case KIRI_OP_CREATE_RESOURCE: return LWM2M_RESULT_CREATED;
    case KIRI_OP_DELETE_RESOURCE: return LWM2M_RESULT_DELETED;
    case KIRI_OP_DELETE_INSTANCE:
      ostrel_lwm2m_static_remove_instance(client, release, uint32_t(objectId), uint32_t(instanceId));
      return LWM2M_RESULT_DELETED;
    case KIRI_OP_READ:
    case KIRI_OP_WRITE:
    case KIRI_OP_EXECUTE: return -1;
    default: return LWM2M_RESULT_INTERNAL;
  }
}

void define_object(KiriStaticClient *client, const ObjectSpec &spec, std::span<const ResourceRow> rows) {
  if (!client) return;
  uint32_t max = spec.registryMaximum;
  if (!ostrel_lwm2m_static_get_object_entry(client, spec.id, 0, &max, 1)) {
    if (ostrel_lwm2m_static_get_object_entry(client, spec.id, 1, &max, 1)) {
      KiriStaticClient_AddObjectDefinition(client, spec.id, spec.name, spec.minimum, spec.maximum);
      for (const ResourceRow &r : rows)
        if (KiriStaticClient_AddResourceDefinition(client, spec.id, r.id, r.name, r.type, r.minimum, r.maximum,
                                                   r.operations) == 0)
          KiriStaticClient_BindResourceHandler(client, spec.id, r.id, r.handler ? r.handler : spec.handler);
      KiriStaticClient_BindObjectHandler(client, spec.id, spec.handler);
      for (const ResourceRow &r : rows)
        if (r.persistent) KiriStaticClient_MarkResourcePersistent(client, spec.id, r.id, 1);
    }
  }
  if (spec.init) ostrel_lwm2m_add_object_callback(0, spec.init, spec.id);
}

bool create_instance(KiriStaticClient *client, uint16_t objectId, uint16_t instanceId,
                     std::span<const uint16_t> resources) {
  if (!client) return false;
  if (KiriStaticClient_CreateObjectInstance(client, objectId, instanceId) != 0) return false;
  for (uint16_t r : resources) KiriStaticClient_CreateResource(client, objectId, instanceId, r);
  return true;
}

void *instance_data(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count, bool create, size_t size,
                    void (*init)(void *data, uint16_t instanceId)) {
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (!l.ok()) return nullptr;
  uint32_t n = 0;
  LwM2MInstanceRecord *r = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, &n, create ? 1 : 0);
  if (count) *count = n;
  if (!r) return nullptr;
  if (!r->data && create && size) {
    r->data = ymra_os_calloc(uint32_t(size));
    if (r->data && init) init(r->data, instanceId);
  }
  return r->data;
}

LwM2MInstanceRecord *instance_record(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count) {
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (!l.ok()) return nullptr;
  return ostrel_lwm2m_static_get_instance(client, objectId, instanceId, count, 0);
}

int32_t answer_text(LwM2MReadBuffer *b, const char *text, uint8_t **value, int32_t *size) {
  std::snprintf(b->text, sizeof b->text, "%s", text ? text : "");
  *value = reinterpret_cast<uint8_t *>(b->text);
  *size = int32_t(std::strlen(b->text));
  return LWM2M_RESULT_CONTENT;
}

int32_t answer_i32(LwM2MReadBuffer *b, int32_t v, uint8_t **value, int32_t *size) {
  b->integer = v;
  *value = reinterpret_cast<uint8_t *>(&b->integer);
  *size = 4;
  return LWM2M_RESULT_CONTENT;
}

int32_t answer_i64(LwM2MReadBuffer *b, int64_t v, uint8_t **value, int32_t *size) {
  b->integer64 = v;
  *value = reinterpret_cast<uint8_t *>(&b->integer64);
  *size = 8;
  return LWM2M_RESULT_CONTENT;
}

int32_t answer_double(LwM2MReadBuffer *b, double v, uint8_t **value, int32_t *size) {
  b->real = v;
  *value = reinterpret_cast<uint8_t *>(&b->real);
  *size = 8;
  return LWM2M_RESULT_CONTENT;
}

int32_t answer_bool(LwM2MReadBuffer *b, bool v, uint8_t **value, int32_t *size) {
  b->boolean = v ? 1 : 0;
  *value = &b->boolean;
  *size = 1;
  return LWM2M_RESULT_CONTENT;
}

int32_t answer_bytes(LwM2MReadBuffer *b, const uint8_t *bytes, uint32_t count, uint8_t **value, int32_t *size) {
  if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &b->generic, bytes, count, 0) != 0)
    return LWM2M_RESULT_INTERNAL;
  *value = b->generic.data;
  *size = int32_t(b->generic.size);
  return LWM2M_RESULT_CONTENT;
}

bool integer_value(const uint8_t *data, int32_t size, int64_t *out) {
  if (!data || !out) return false;
  if (size == 8) {
    std::memcpy(out, data, 8);
  } else if (size == 4) {
    int32_t v;
    std::memcpy(&v, data, 4);
    *out = v;
  } else if (size == 2) {
    int16_t v;
    std::memcpy(&v, data, 2);
    *out = v;
  } else if (size == 1) {
    *out = int8_t(data[0]);
  } else {
    return false;
  }
  return true;
}

}  // namespace lwm2mobj
