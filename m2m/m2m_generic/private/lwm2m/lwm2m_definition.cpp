// The definition registry of a context: which objects and resources exist,
// their types, instance limits, operations, handlers, default values and
// persistence modes. Definitions are made while objects are registered and
// live as long as the context; once linked a definition changes only in its
// static-client handler, its persistence mode and (for resources defined
// through the static client) its handler and data area.
#include "lwm2m_internal.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_definition"

namespace {

// Sensible defaults by type: shared constants, never written.
constexpr uint8_t kZeros[8] = {};
constexpr char kEmptyText[1] = {0};

Lwm2mObjectDefinition *object_of(Lwm2mList *link) { return reinterpret_cast<Lwm2mObjectDefinition *>(link); }
Lwm2mResourceDefinition *resource_of(Lwm2mList *link) {
  return reinterpret_cast<Lwm2mResourceDefinition *>(link);
}

void free_resource(Lwm2mResourceDefinition *r) {
  Lwm2mList_Remove(&r->link);
  Lwm2mTreeNode_Delete(r->defaultValues);
  lwm2m::release(r->name);
  lwm2m::release(r);
}

bool same_object(const Lwm2mObjectDefinition *a, const Lwm2mObjectDefinition *b) {
  return std::strcmp(a->name, b->name) == 0 && a->maximumInstances == b->maximumInstances &&
         a->minimumInstances == b->minimumInstances;
}

}  // namespace

extern "C" {

Lwm2mDefinitionRegistry *Lwm2mDefinition_NewRegistry(void) {
  auto *r = lwm2m::alloc_record<Lwm2mDefinitionRegistry>();
  if (r) Lwm2mList_Init(&r->objects);
  return r;
}

void Lwm2mDefinition_FreeRegistry(Lwm2mDefinitionRegistry *registry) {
  if (!registry) return;
  while (!Lwm2mList_IsEmpty(&registry->objects)) Lwm2mDefinition_FreeObject(object_of(registry->objects.next));
  lwm2m::release(registry);
}

Lwm2mObjectDefinition *Lwm2mCore_ObjectDefinitionNew(const char *name, int32_t objectId, uint16_t maximumInstances,
                                                     uint16_t minimumInstances, const Lwm2mObjectHandlers *handlers,
                                                     KiriOperationHandler staticHandler) {
  auto *d = lwm2m::alloc_record<Lwm2mObjectDefinition>();
  char *copy = lwm2m::copy_text(name ? name : "");
  if (!d || !copy) {
    lwm2m::release(d);
    lwm2m::release(copy);
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return nullptr;
  }
  Lwm2mList_Init(&d->link);
  Lwm2mList_Init(&d->resources);
  d->name = copy;
  d->objectId = static_cast<uint32_t>(objectId);
  d->maximumInstances = maximumInstances;
  d->minimumInstances = minimumInstances;
  if (handlers) d->handlers = *handlers;
  d->staticHandler = staticHandler;
  return d;
}

int32_t Lwm2mDefinition_AddObject(Lwm2mDefinitionRegistry *registry, Lwm2mObjectDefinition *definition) {
  if (!registry || !definition) return -1;
  Lwm2mObjectDefinition *existing = Lwm2mDefinition_LookupObject(registry, static_cast<int32_t>(definition->objectId));
  if (existing) {
    Lwm2mResult_SetLast(same_object(existing, definition) ? LWM2M_RESULT_DEFINED_SAME
                                                          : LWM2M_RESULT_DEFINED_DIFFERENT);
    return -1;
  }
  Lwm2mList_AddTail(&definition->link, &registry->objects);
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return 0;
}

int32_t Lwm2mDefinition_DefineObject(Lwm2mDefinitionRegistry *registry, const char *name, int32_t objectId,
                                     uint16_t maximumInstances, uint16_t minimumInstances,
                                     const Lwm2mObjectHandlers *handlers) {
  if (!registry) return -1;
  if (!name) {
    LWM2M_ERR("objName is NULL\n");
    return -1;
  }
  if (objectId < 0 || objectId >= 65536) {
    LWM2M_ERR("object ID out of range\n");
    return -1;
  }
  Lwm2mObjectDefinition *d =
      Lwm2mCore_ObjectDefinitionNew(name, objectId, maximumInstances, minimumInstances, handlers, nullptr);
  if (!d) return -1;
  if (Lwm2mDefinition_AddObject(registry, d) != 0) {
    Lwm2mDefinition_FreeObject(d);
    return -1;
  }
  return 0;
}

Lwm2mResourceDefinition *Lwm2mDefinition_NewResourceDefinition(Lwm2mObjectDefinition *object, const char *name,
                                                               int32_t resourceId, uint16_t type,
                                                               uint16_t maximumInstances, uint16_t minimumInstances,
                                                               uint8_t operations,
                                                               const Lwm2mResourceHandlers *handlers,
                                                               const Lwm2mTreeNode *defaultValues) {
  if (!object) return nullptr;
  auto *r = lwm2m::alloc_record<Lwm2mResourceDefinition>();
  char *copy = lwm2m::copy_text(name ? name : "");
  Lwm2mTreeNode *defaults = defaultValues ? Lwm2mTreeNode_CopyTree(defaultValues) : nullptr;
  if (!r || !copy || (defaultValues && !defaults)) {
    lwm2m::release(r);
    lwm2m::release(copy);
    Lwm2mTreeNode_Delete(defaults);
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return nullptr;
  }
  Lwm2mList_Init(&r->link);
  r->name = copy;
  r->resourceId = static_cast<uint32_t>(resourceId);
  r->type = type;
  r->maximumInstances = maximumInstances;
  r->minimumInstances = minimumInstances;
  r->operations = operations;
  if (handlers) r->handlers = *handlers;
  r->defaultValues = defaults;
  Lwm2mList_AddTail(&r->link, &object->resources);
  return r;
}

int32_t Lwm2mDefinition_DefineResource(Lwm2mDefinitionRegistry *registry, const char *name, int32_t objectId,
                                       int32_t resourceId, uint16_t type, uint16_t maximumInstances,
                                       uint16_t minimumInstances, uint8_t operations,
                                       const Lwm2mResourceHandlers *handlers, const Lwm2mTreeNode *defaultValues) {
  if (!registry) {
    LWM2M_ERR("registry is NULL\n");
    return -1;
  }
  if (resourceId < 0 || resourceId >= 65536) {
    LWM2M_ERR("resource ID out of range\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_BAD_REQUEST);
    return -1;
  }
  if ((operations & LWM2M_OP_EXECUTE) && type != KiriResourceType_None) {
    LWM2M_ERR("Executable resource must be type None\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_BAD_REQUEST);
    return -1;
  }
  if ((operations & LWM2M_OP_EXECUTE) && maximumInstances >= 2) {
    LWM2M_ERR("Executable resource must be single-instance\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_BAD_REQUEST);
    return -1;
  }
  if (Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId)) {
    LWM2M_ERR("Resource is already defined\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_DEFINED_SAME);
    return -1;
  }
  Lwm2mObjectDefinition *object = Lwm2mDefinition_LookupObject(registry, objectId);
  if (!object) {
    LWM2M_ERR("Failed to retrieve object definition\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
    return -1;
  }
  if (!Lwm2mDefinition_NewResourceDefinition(object, name, resourceId, type, maximumInstances, minimumInstances,
                                             operations, handlers, defaultValues)) {
    LWM2M_ERR("Unable to allocate memory\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return -1;
  }
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return 0;
}

Lwm2mObjectDefinition *Lwm2mDefinition_LookupObject(const Lwm2mDefinitionRegistry *registry, int32_t objectId) {
  if (!registry || objectId < 0) return nullptr;
  return lwm2m::find_first<Lwm2mObjectDefinition>(registry->objects, [&](const Lwm2mObjectDefinition &d) {
    return d.objectId == static_cast<uint32_t>(objectId);
  });
}

Lwm2mResourceDefinition *Lwm2mDefinition_LookupResource(const Lwm2mObjectDefinition *object, int32_t resourceId) {
  if (!object || resourceId < 0) return nullptr;
  return lwm2m::find_first<Lwm2mResourceDefinition>(object->resources, [&](const Lwm2mResourceDefinition &r) {
    return r.resourceId == static_cast<uint32_t>(resourceId);
  });
}

Lwm2mResourceDefinition *Lwm2mDefinition_LookupResourceById(const Lwm2mDefinitionRegistry *registry,
                                                            int32_t objectId, int32_t resourceId) {
  return Lwm2mDefinition_LookupResource(Lwm2mDefinition_LookupObject(registry, objectId), resourceId);
}

int32_t Lwm2mDefinition_GetNextObjectId(const Lwm2mDefinitionRegistry *registry, int32_t previousId) {
  if (!registry) return -1;
  Lwm2mList *p = registry->objects.next;
  if (previousId != -1) {
    Lwm2mObjectDefinition *prev = Lwm2mDefinition_LookupObject(registry, previousId);
    if (!prev) return -1;
    p = prev->link.next;
  }
  return p == &registry->objects ? -1 : static_cast<int32_t>(object_of(p)->objectId);
}

int32_t Lwm2mDefinition_GetNextResourceId(const Lwm2mObjectDefinition *object, int32_t previousId) {
  if (!object) return -1;
  Lwm2mList *p = object->resources.next;
  if (previousId != -1) {
    Lwm2mResourceDefinition *prev = Lwm2mDefinition_LookupResource(object, previousId);
    if (!prev) return -1;
    p = prev->link.next;
  }
  return p == &object->resources ? -1 : static_cast<int32_t>(resource_of(p)->resourceId);
}

uint16_t Lwm2mDefinition_GetResourceType(const Lwm2mDefinitionRegistry *registry, int32_t objectId,
                                         int32_t resourceId) {
  Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  if (!r) return KiriResourceType_Invalid;
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return r->type;
}

int32_t Lwm2mDefinition_IsExecutable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  return r ? ((r->operations & LWM2M_OP_EXECUTE) != 0) : -1;
}

int32_t Lwm2mDefinition_IsReadable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  return r ? ((r->operations & LWM2M_OP_READ) != 0) : 0;
}

int32_t Lwm2mDefinition_IsWritable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  return r ? ((r->operations & LWM2M_OP_WRITE) != 0) : -1;
}

int32_t Lwm2mDefinition_IsMultipleInstance(const Lwm2mObjectDefinition *object) {
  return object && object->maximumInstances > 1;
}

int32_t Lwm2mDefinition_IsMultiValued(const Lwm2mResourceDefinition *resource) {
  return resource && (resource->maximumInstances > 1 ||
                      (resource->type >= KiriResourceType_StringArray && resource->type <= KiriResourceType_ObjectLinkArray));
}

int32_t Lwm2mDefinition_IsOptional(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  return r && r->minimumInstances == 0;
}

int32_t Lwm2mDefinition_SetObjectHandler(Lwm2mObjectDefinition *object, KiriOperationHandler handler) {
  if (!object) {
    LWM2M_ERR("objectDefinition is NULL\n");
    return -1;
  }
  object->staticHandler = handler;
  return 0;
}

int32_t Lwm2mDefinition_GetPersistenceMode(const Lwm2mResourceDefinition *resource, uint8_t *mode) {
  if (!resource || !mode) {
    LWM2M_ERR("Invalid arguments");
    return -2;
  }
  *mode = resource->persistenceMode;
  return 0;
}

int32_t Lwm2mDefinition_SetPersistenceMode(Lwm2mResourceDefinition *resource, uint8_t mode) {
  if (!resource || mode > 2) {
    LWM2M_ERR("Invalid arguments");
    return -2;
  }
  resource->persistenceMode = mode;
  return 0;
}

int32_t Lwm2mDefinition_GetSensibleDefault(const Lwm2mResourceDefinition *resource, const uint8_t **value,
                                           int32_t *length) {
  if (!resource || !value || !length) return 0;
  *value = nullptr;
  *length = 0;
  switch (resource->type) {
    case KiriResourceType_None:
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      break;
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
      *value = reinterpret_cast<const uint8_t *>(kEmptyText);
      *length = 1;
      break;
    case KiriResourceType_Integer:
    case KiriResourceType_Time:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_TimeArray:
      *value = kZeros;
      *length = 8;
      break;
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray:
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray:
      *value = kZeros;
      *length = 4;
      break;
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
      *value = kZeros;
      *length = 1;
      break;
    default:
      LWM2M_ERR("Invalid resource type %d\n", resource->type);
      break;
  }
  return 0;
}

void Lwm2mDefinition_FreeObject(Lwm2mObjectDefinition *object) {
  if (!object) return;
  while (!Lwm2mList_IsEmpty(&object->resources)) free_resource(resource_of(object->resources.next));
  Lwm2mList_Remove(&object->link);
  lwm2m::release(object->name);
  lwm2m::release(object);
}

Lwm2mTreeNode *Lwm2mJson_GetObjectNode(Lwm2mTreeNode *parent, const Lwm2mDefinitionRegistry *registry,
                                       int32_t objectId) {
  if (Lwm2mTreeNode *found = Lwm2mTreeNode_FindChild(parent, objectId)) return found;
  Lwm2mTreeNode *node = Lwm2mTreeNode_Create();
  if (!node) return nullptr;
  Lwm2mTreeNode_SetID(node, objectId);
  Lwm2mTreeNode_SetType(node, LWM2M_NODE_OBJECT);
  if (Lwm2mTreeNode_SetDefinition(node, Lwm2mDefinition_LookupObject(registry, objectId)) != 0)
    ::lwm2m::log("lwm2m_json", __LINE__, 2u, "Failed to set definition Object %d", objectId);
  if (parent) Lwm2mTreeNode_AddChild(parent, node);
  return node;
}

Lwm2mTreeNode *Lwm2mJson_GetObjectInstanceNode(Lwm2mTreeNode *objectNode, int32_t instanceId) {
  if (Lwm2mTreeNode *found = Lwm2mTreeNode_FindChild(objectNode, instanceId)) return found;
  Lwm2mTreeNode *node = Lwm2mTreeNode_Create();
  if (!node) return nullptr;
  Lwm2mTreeNode_SetID(node, instanceId);
  Lwm2mTreeNode_SetType(node, LWM2M_NODE_OBJECT_INSTANCE);
  Lwm2mTreeNode_SetDefinition(node, Lwm2mTreeNode_GetDefinition(objectNode));
  if (objectNode) Lwm2mTreeNode_AddChild(objectNode, node);
  return node;
}

Lwm2mTreeNode *Lwm2mJson_GetResourceNode(Lwm2mTreeNode *parent, const Lwm2mDefinitionRegistry *registry,
                                         int32_t objectId, int32_t resourceId) {
  if (Lwm2mTreeNode *found = Lwm2mTreeNode_FindChild(parent, resourceId)) return found;
  Lwm2mTreeNode *node = Lwm2mTreeNode_Create();
  if (!node) return nullptr;
  Lwm2mTreeNode_SetID(node, resourceId);
  Lwm2mTreeNode_SetType(node, LWM2M_NODE_RESOURCE);
  if (Lwm2mTreeNode_SetDefinition(node, Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId)) != 0)
    ::lwm2m::log("lwm2m_json", __LINE__, 2u, "Failed to set definition Object %d Resource %d", objectId,
                 resourceId);
  if (parent) Lwm2mTreeNode_AddChild(parent, node);
  return node;
}

// ---- static-client forms ------------------------------------------------------------

int32_t KiriStaticClient_AddResourceDefinitionWithData(KiriStaticClient *client, const char *name, int32_t objectId,
                                                       int32_t resourceId, uint16_t type, uint16_t minimumInstances,
                                                       uint16_t maximumInstances, uint8_t operations,
                                                       KiriOperationHandler handler, uint8_t *dataBase,
                                                       uint8_t pointerTable, uint32_t elementSize, uint32_t step) {
  if (!client) return 31;
  if (!client->initialised) return 33;
  if (!name || minimumInstances > maximumInstances) {
    ::lwm2m::log("lwm2m_static", __LINE__, 2u, "One or more Define parameters are invalid\n");
    return 19;
  }
  Lwm2mObjectDefinition *object = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(client->context), objectId);
  if (!object) {
    ::lwm2m::log("lwm2m_static", __LINE__, 2u, "objFormat is NULL\n");
    return 19;
  }
  Lwm2mResourceDefinition *r =
      (resourceId < 0 || resourceId >= 65536 || Lwm2mDefinition_LookupResource(object, resourceId))
          ? nullptr
          : Lwm2mDefinition_NewResourceDefinition(object, name, resourceId, type, maximumInstances, minimumInstances,
                                                  operations, nullptr, nullptr);
  if (!r) {
    ::lwm2m::log("lwm2m_static", __LINE__, 2u, "resourceDefinition is NULL\n");
    return 19;
  }
  r->staticHandler = handler;
  r->dataBase = dataBase;
  r->dataPointerTable = pointerTable;
  r->dataElementSize = elementSize;
  r->dataStep = step;
  return 0;
}

int32_t KiriStaticClient_PointerHandler(void *clientWord, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t /*resourceInstanceId*/, uint8_t **value,
                                        int32_t *length, bool *changed) {
  auto *client = static_cast<KiriStaticClient *>(clientWord);
  const Lwm2mDefinitionRegistry *registry = client ? Lwm2mDefinition_GetRegistry(client->context) : nullptr;
  if (!Lwm2mDefinition_LookupObject(registry, objectId) || instanceId < 0 || operation >= 7)
    return LWM2M_RESULT_BAD_REQUEST;
  switch (operation) {
    case KIRI_OP_CREATE_INSTANCE:
    case KIRI_OP_CREATE_RESOURCE:
      return LWM2M_RESULT_CREATED;
    case KIRI_OP_DELETE_INSTANCE:
    case KIRI_OP_DELETE_RESOURCE:
      return LWM2M_RESULT_DELETED;
    case KIRI_OP_EXECUTE:
      return LWM2M_RESULT_BAD_REQUEST;
    default:
      break;
  }
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId);
  if (!r || !value || !length || !r->dataBase) return LWM2M_RESULT_BAD_REQUEST;
  uint8_t *element;
  if (r->dataPointerTable) {
    std::memcpy(&element, r->dataBase + sizeof(void *) * static_cast<size_t>(instanceId), sizeof element);
  } else {
    element = r->dataBase + static_cast<size_t>(r->dataStep) * static_cast<size_t>(instanceId);
  }
  if (operation == KIRI_OP_READ) {
    *value = element;
    *length = (r->type == KiriResourceType_String || r->type == KiriResourceType_StringArray)
                  ? static_cast<int32_t>(strnlen(reinterpret_cast<const char *>(element), r->dataElementSize))
                  : static_cast<int32_t>(r->dataElementSize);
    return LWM2M_RESULT_CONTENT;
  }
  if (*length < 0 || static_cast<uint32_t>(*length) > r->dataElementSize) return LWM2M_RESULT_BAD_REQUEST;
  std::memset(element, 0, r->dataElementSize);
  if (*length) std::memcpy(element, *value, static_cast<size_t>(*length));
  if (changed) *changed = true;
  return LWM2M_RESULT_CHANGED;
}

}  // extern "C"
