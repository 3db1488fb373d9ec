// Every change of a resource value, every creation of a resource and every
// execution goes through the three operations here, whoever asks (a
// server's request, the configuration loaders, the Security and Access
// Control code, the module API): they find the resource's definition and
// call its direct handler, else its operation handler. The index and the
// observers are touched only after the handler succeeded, so a failed
// handler leaves nothing half done here. Beside them: the default create
// handler, the two completions around a replacing write, persistence
// modes and the static client's resource wrappers.
#include <cstdio>

#include "lwm2m_internal.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

// The operation handler that serves a resource: its own, else its object's.
KiriOperationHandler operation_handler(const Lwm2mContext *c, int32_t objectId, const Lwm2mResourceDefinition *r) {
  if (r->staticHandler) return r->staticHandler;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(c), objectId);
  return d ? d->staticHandler : nullptr;
}

bool in_write_limits(int32_t o, int32_t i, int32_t r, int32_t ri) {
  return o >= 0 && o < 65536 && i >= 0 && i <= 65534 && r >= 0 && r <= 65535 && ri >= 0 && ri <= 65535;
}

void add_resource_instances(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, uint16_t count) {
  for (int32_t ri = 0; ri < count; ri++) Lwm2mEndPoints_AddResourceInstance(Lwm2mCore_GetEndPointIndex(c), o, i, r, ri);
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_WriteResourceValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                     int32_t length) {
  int32_t code;
  bool changed = false;
  const Lwm2mResourceDefinition *r = nullptr;
  if (!in_write_limits(objectId, instanceId, resourceId, resourceInstanceId)) {
    LWM2M_ERR("Invalid Uri /%d/%d/%d/%d", objectId, instanceId, resourceId, resourceInstanceId);
    code = LWM2M_RESULT_INTERNAL;
  } else if (!context) {
    LWM2M_ERR("NULL context for object ID %d resource ID %d", objectId, resourceId);
    code = LWM2M_RESULT_NOT_FOUND;
  } else if (!(r = Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId))) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d", objectId, resourceId);
    code = LWM2M_RESULT_NOT_FOUND;
  } else if (r->handlers.write) {
    code = r->handlers.write(context, objectId, instanceId, resourceId, resourceInstanceId, value, length, &changed) < 0
               ? -1
               : LWM2M_RESULT_CHANGED;
  } else if (KiriOperationHandler h = operation_handler(context, objectId, r)) {
    uint8_t *data = const_cast<uint8_t *>(value);
    int32_t len = length;
    code = h(context->staticClient, KIRI_OP_WRITE, objectId, instanceId, resourceId, resourceInstanceId, &data, &len,
             &changed);
    if (code != LWM2M_RESULT_CHANGED)
      LWM2M_ERR("Write on %d/%d/%d failed, handler returned %d (expected %d)", objectId, instanceId, resourceId, code,
                LWM2M_RESULT_CHANGED);
  } else {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d", objectId, resourceId);
    code = LWM2M_RESULT_NOT_FOUND;
  }
  if (code == LWM2M_RESULT_CHANGED) {
    // A resource first seen here gets its end point too, so the index and
    // the end points keep describing the same set.
    if (!Lwm2mCore_EntityExists(context, objectId, instanceId, resourceId, -1))
      Lwm2mCore_RegisterResource(context, objectId, instanceId, resourceId);
    Lwm2mEndPoints_AddResourceInstance(Lwm2mCore_GetEndPointIndex(context), objectId, instanceId, resourceId,
                                       resourceInstanceId);
    if (changed) {
      Lwm2mCore_GetPort()->observers_changed(context, objectId, instanceId, resourceId, 0);
      const uint16_t path[4] = {static_cast<uint16_t>(objectId), static_cast<uint16_t>(instanceId),
                                static_cast<uint16_t>(resourceId), static_cast<uint16_t>(resourceInstanceId)};
      Lwm2mCore_GetPort()->resource_changed(context, path);
    }
  }
  Lwm2mResult_SetLast(static_cast<int16_t>(code));
  return code == LWM2M_RESULT_CHANGED ? 0 : -1;
}

int32_t Lwm2mCore_CreateResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  int32_t code;
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  if (!r) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d\n", objectId, resourceId);
    code = LWM2M_RESULT_NOT_FOUND;
  } else if (Lwm2mCore_EntityExists(context, objectId, instanceId, resourceId, -1)) {
    LWM2M_ERR("Resource already exists %d/%d/%d\n", objectId, instanceId, resourceId);
    code = LWM2M_RESULT_NOT_ALLOWED;
  } else if (!Lwm2mCore_EntityExists(context, objectId, instanceId, -1, -1)) {
    LWM2M_ERR("Object instance %d/%d does not exist for resource %d \n", objectId, instanceId, resourceId);
    code = LWM2M_RESULT_NOT_ALLOWED;
  } else if (r->handlers.create) {
    if (r->handlers.create(context, objectId, instanceId, resourceId) == 0) {
      Lwm2mCore_RegisterResource(context, objectId, instanceId, resourceId);
      if (lwm2m::custom_mode(context) == 0 && objectId == LWM2M_SERVER_OBJECT &&
          resourceId == LWM2M_CARRIER_RESOURCE && r->minimumInstances > 0)
        add_resource_instances(context, objectId, instanceId, resourceId, r->maximumInstances);
    }
    code = LWM2M_RESULT_CREATED;
  } else if (KiriOperationHandler h = operation_handler(context, objectId, r)) {
    code = h(context->staticClient, KIRI_OP_CREATE_RESOURCE, objectId, instanceId, resourceId, -1, nullptr, nullptr,
             nullptr);
    if (code == LWM2M_RESULT_CREATED) {
      Lwm2mCore_RegisterResource(context, objectId, instanceId, resourceId);
      if (r->minimumInstances > 0) add_resource_instances(context, objectId, instanceId, resourceId, r->maximumInstances);
    } else {
      LWM2M_ERR("Create resource %d/%d/%d failed, handler returned %d (expected %d)\n", objectId, instanceId,
                resourceId, code, LWM2M_RESULT_CREATED);
    }
  } else {
    LWM2M_ERR("Resource definition for object ID %d resource ID %d does not have a handler\n", objectId, resourceId);
    code = LWM2M_RESULT_NOT_FOUND;
  }
  Lwm2mResult_SetLast(static_cast<int16_t>(code));
  return code == LWM2M_RESULT_CREATED ? 0 : -1;
}

int32_t Lwm2mCore_ExecuteResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, const uint8_t *args, int32_t argsLength) {
  if (!context) return -1;
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  if (!r) return -1;
  if (r->handlers.execute) return r->handlers.execute(context, objectId, instanceId, resourceId, args, argsLength);
  KiriOperationHandler h = operation_handler(context, objectId, r);
  if (!h) return -1;
  uint8_t *data = const_cast<uint8_t *>(args);
  int32_t len = argsLength;
  const int32_t answer = h(context->staticClient, KIRI_OP_EXECUTE, objectId, instanceId, resourceId,
                           resourceInstanceId, &data, &len, nullptr);
  if (answer == LWM2M_RESULT_SUCCESS) return 1;
  LWM2M_ERR("Execute on %d/%d/%d failed, handler returned %d (expected %d)\n", objectId, instanceId, resourceId, answer,
            LWM2M_RESULT_SUCCESS);
  return -1;
}

int32_t Lwm2mCore_StoreCreateOptionalResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId) {
  if (!context) return -1;
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  if (!r) {
    LWM2M_ERR("No definition for object ID %d Resource ID %d\n", objectId, resourceId);
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
    return -1;
  }
  if (Lwm2mObjectStore_CreateResource(Lwm2mCore_GetObjectStore(context), objectId, instanceId, resourceId) < 0)
    return -1;
  if (r->defaultValues) {
    for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(r->defaultValues); c;
         c = Lwm2mTreeNode_GetNextChild(r->defaultValues, c))
      Lwm2mCore_WriteResourceValue(context, objectId, instanceId, resourceId, c->id, c->value, c->valueLength);
    return 0;
  }
  if (Lwm2mDefinition_IsMultiValued(r) && r->minimumInstances == 0) return 0;
  int32_t result = 0;
  const int32_t count = r->minimumInstances ? r->minimumInstances : 1;
  for (int32_t ri = 0; ri < count; ri++) {
    const uint8_t *value = nullptr;
    int32_t length = 0;
    Lwm2mDefinition_GetSensibleDefault(r, &value, &length);
    if (Lwm2mEndPoints_AddResourceInstance(Lwm2mCore_GetEndPointIndex(context), objectId, instanceId, resourceId,
                                           ri) != 0) {
      result = -1;
      continue;
    }
    Lwm2mCore_WriteResourceValue(context, objectId, instanceId, resourceId, ri, value, length);
    result = 0;
  }
  return result;
}

int32_t Lwm2mCore_CompleteInstanceForReplace(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                             Lwm2mTreeNode *instanceNode) {
  if (!context) {
    LWM2M_ERR("Error context input arg is NULL");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (!instanceNode) {
    LWM2M_ERR("Error root node input arg is NULL");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId);
  if (!d) return LWM2M_RESULT_SUCCESS;
  for (Lwm2mList *p = d->resources.next; p != &d->resources; p = p->next) {
    const auto *r = reinterpret_cast<const Lwm2mResourceDefinition *>(p);
    const int32_t res = static_cast<int32_t>(r->resourceId);
    if (Lwm2mTreeNode_FindChild(instanceNode, res)) continue;
    // Only what the server may write is settled: read-only and executable
    // resources keep their values.
    if (!(r->operations & LWM2M_OP_WRITE)) continue;
    if (r->minimumInstances == 0) {
      if (Lwm2mCore_EntityExists(context, objectId, instanceId, res, -1))
        Lwm2mCore_Delete(context, LWM2M_REQUESTER_SERVER, objectId, instanceId, res, -1, true);
      continue;
    }
    Lwm2mTreeNode *node = r->defaultValues ? Lwm2mTreeNode_CopyTree(r->defaultValues) : Lwm2mTreeNode_Create();
    if (!node) return LWM2M_RESULT_INTERNAL;
    node->type = LWM2M_NODE_RESOURCE;
    node->id = res;
    node->definition = r;
    if (!r->defaultValues && !Lwm2mDefinition_IsMultiValued(r)) {
      Lwm2mTreeNode *ri = Lwm2mTreeNode_Create();
      if (!ri) {
        Lwm2mTreeNode_Delete(node);
        return LWM2M_RESULT_INTERNAL;
      }
      ri->type = LWM2M_NODE_RESOURCE_INSTANCE;
      ri->id = 0;
      ri->definition = r;
      const uint8_t *value = nullptr;
      int32_t length = 0;
      Lwm2mDefinition_GetSensibleDefault(r, &value, &length);
      if (value) Lwm2mTreeNode_SetValue(ri, value, static_cast<uint16_t>(length));
      Lwm2mTreeNode_AddChild(node, ri);
    }
    Lwm2mTreeNode_AddChild(instanceNode, node);
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_RemoveAbsentResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                                int32_t resourceId, const Lwm2mTreeNode *resourceNode) {
  if (!context) {
    LWM2M_ERR("Error context input arg is NULL");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (!resourceNode) {
    LWM2M_ERR("Error root node input arg is NULL");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  if (!Lwm2mDefinition_IsMultiValued(r)) return LWM2M_RESULT_SUCCESS;
  int32_t ri = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, -1);
  while (ri >= 0) {
    const int32_t next = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, ri);
    if (!Lwm2mTreeNode_FindChild(resourceNode, ri))
      Lwm2mCore_Delete(context, LWM2M_REQUESTER_SERVER, objectId, instanceId, resourceId, ri, true);
    ri = next;
  }
  return LWM2M_RESULT_SUCCESS;
}

// ---- persistence modes --------------------------------------------------------------

int32_t Lwm2mCore_GetResourcePersistencyMode(Lwm2mContext *context, int32_t objectId, int32_t resourceId,
                                             uint8_t *mode) {
  if (!context || !mode) return -2;
  int32_t rc = 0;
  const Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(context);
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  if (!registry) {
    LWM2M_ERR("Invalid definiton registry");
    rc = -1;
  } else if (!r) {
    LWM2M_ERR("Missing Resource definition");
    rc = -1;
  } else if (Lwm2mDefinition_GetPersistenceMode(r, mode) != 0) {
    LWM2M_ERR("Missing persistency mode");
    rc = -1;
  }
  if (rc) LWM2M_ERR("Retrieve persistency option failed for /%d/X/%d. RES %d", objectId, resourceId, rc);
  return rc;
}

int32_t Lwm2mCore_SetResourcePersistencyMode(Lwm2mContext *context, int32_t objectId, int32_t resourceId,
                                             uint8_t mode) {
  if (!context || mode > 2) {
    LWM2M_ERR("Invalid arguments");
    return -2;
  }
  Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(context);
  if (!registry) {
    LWM2M_ERR("Failed to find definiton registry");
    return -1;
  }
  Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  if (!r) {
    LWM2M_ERR("Failed to find resource definition for /%d/x/%d", objectId, resourceId);
    return -1;
  }
  if (Lwm2mDefinition_SetPersistenceMode(r, mode) != 0) {
    LWM2M_ERR("Failed to set resource persistency mode for /%d/x/%d", objectId, resourceId);
    return -1;
  }
  return 0;
}

int32_t Lwm2mCore_IsResourceOptional(Lwm2mContext *context, int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_IsOptional(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
}

// ---- the static client's wrappers ---------------------------------------------------

int32_t KiriStaticClient_WriteResourceValue(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                            int32_t length) {
  if (!client) return 255;
  return Lwm2mCore_WriteResourceValue(client->context, objectId, instanceId, resourceId, resourceInstanceId, value,
                                      length) == 0
             ? 0
             : 255;
}

int32_t KiriStaticClient_ExecuteResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, const uint8_t *args,
                                         int32_t argsLength) {
  return Lwm2mCore_ExecuteResource(client ? client->context : nullptr, objectId, instanceId, resourceId,
                                   resourceInstanceId, args, argsLength);
}

int32_t KiriStaticClient_SetSecurityServerUri(KiriStaticClient *client, const char *uri) {
  if (!client || !uri) return 1;
  return Lwm2mCore_WriteResourceValue(client->context, LWM2M_SECURITY_OBJECT, client->bootstrapShortServerId, 0, 0,
                                      reinterpret_cast<const uint8_t *>(uri),
                                      static_cast<int32_t>(std::strlen(uri))) == 0
             ? 0
             : 1;
}

int32_t KiriStaticClient_SetResourceOperationHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                                     KiriOperationHandler handler, uintptr_t word0, uintptr_t word1,
                                                     uintptr_t word2, uintptr_t word3) {
  if (!client) {
    LWM2M_INFO("client is NULL\n");
    return 31;
  }
  const Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(client->context);
  if (!Lwm2mDefinition_LookupObject(registry, objectId)) {
    LWM2M_INFO("objFormat is NULL\n");
    return 19;
  }
  Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  if (!r) {
    LWM2M_INFO("resourceDefinition is NULL\n");
    return 19;
  }
  r->staticHandler = handler;
  r->handlerWords[0] = word0;
  r->handlerWords[1] = word1;
  r->handlerWords[2] = word2;
  r->handlerWords[3] = word3;
  return 0;
}

int32_t KiriStaticClient_MarkResourcePersistent(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                                uint8_t mode) {
  if (!client || Lwm2mCore_SetResourcePersistencyMode(client->context, objectId, resourceId, mode) != 0) {
    LWM2M_ERR("Set resource persistency failed");
    return 3;
  }
  return 0;
}

int32_t KiriStaticClient_SetSecurityKeys(KiriStaticClient *client, const char *identity, const uint8_t *key,
                                         int32_t keyLength) {
  if (!client || !identity || !key || keyLength < 1 || !client->initialised) return 1;
  const int32_t instance = client->bootstrapShortServerId;
  if (Lwm2mCore_WriteResourceValue(client->context, LWM2M_SECURITY_OBJECT, instance, 3, 0,
                                   reinterpret_cast<const uint8_t *>(identity),
                                   static_cast<int32_t>(std::strlen(identity))) != 0)
    return 3;
  if (Lwm2mCore_WriteResourceValue(client->context, LWM2M_SECURITY_OBJECT, instance, 5, 0, key, keyLength) != 0)
    return 3;
  return 0;
}

}  // extern "C"
