// The static client's binding, creation and change calls that the maker's
// objects use (ostrel_lwm2m_static_calls.h), over the core's definition
// registry and resource operations.
#include "ostrel_lwm2m_static_calls.h"

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"

extern "C" {

int32_t KiriStaticClient_BindResourceHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                             KiriOperationHandler handler) {
  if (!client) return 31;
  if (!handler) return 19;
  Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(client->context), objectId, resourceId);
  if (!r) return 19;
  r->staticHandler = handler;
  // The handler keeps the values: no pointer storage behind it.
  r->dataBase = nullptr;
  r->dataPointerTable = 0;
  r->dataElementSize = 0;
  r->dataStep = 0;
  return 0;
}

int32_t KiriStaticClient_CreateObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return 31;
  return Lwm2mCore_CreateObjectInstance(client->context, objectId, instanceId) < 0 ? 17 : 0;
}

int32_t KiriStaticClient_CreateResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId) {
  if (!client) return 31;
  return Lwm2mCore_CreateResource(client->context, objectId, instanceId, resourceId) == 0 ? 0 : 17;
}

int32_t KiriStaticClient_ResourceChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId) {
  if (!client || !client->context) return 31;
  Lwm2mCore_GetPort()->observers_changed(client->context, objectId, instanceId, resourceId, 0);
  return 0;
}

}  // extern "C"
