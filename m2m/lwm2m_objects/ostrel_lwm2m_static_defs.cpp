// The static client's definition calls (ostrel_lwm2m_objects.h), thin
// forms over the core's definition registry, and the store-backed object
// handler. The client and its context are driven by their agent task only.
#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_objects.h"

namespace {

int32_t instance_of(int32_t ri) { return ri < 0 ? 0 : ri; }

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

}  // extern "C"
