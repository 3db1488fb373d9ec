// The object store of a context: the value bytes of the objects that use
// the context's default handlers, reached by object, instance, resource and
// resource-instance id. The store owns every node and value buffer; a read
// hands out a pointer to the stored bytes, valid until the value is set
// again or deleted. Objects, instances and resources stay in creation
// order, values in ascending resource-instance id. Deleting an object
// deletes its instances and keeps the object node, empty.
#include <cstdio>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_object_store"

namespace {

template <typename T> T *entry(Lwm2mList *link) { return reinterpret_cast<T *>(link); }

void free_value(Lwm2mStoreValue *v) {
  Lwm2mList_Remove(&v->link);
  lwm2m::release(v->value);
  lwm2m::release(v);
}

void free_resource(Lwm2mStoreResource *r) {
  while (!Lwm2mList_IsEmpty(&r->values)) free_value(entry<Lwm2mStoreValue>(r->values.next));
  Lwm2mList_Remove(&r->link);
  lwm2m::release(r);
}

void free_instance(Lwm2mStoreInstance *i) {
  while (!Lwm2mList_IsEmpty(&i->resources)) free_resource(entry<Lwm2mStoreResource>(i->resources.next));
  Lwm2mList_Remove(&i->link);
  lwm2m::release(i);
}

Lwm2mStoreResource *find_resource(const Lwm2mObjectStore *store, int32_t o, int32_t i, int32_t r) {
  return Lwm2mObjectStore_FindResource(Lwm2mObjectStore_FindInstance(Lwm2mObjectStore_FindObject(store, o), i), r);
}

}  // namespace

extern "C" {

Lwm2mObjectStore *Lwm2mObjectStore_Create(void) {
  auto *s = lwm2m::alloc_record<Lwm2mObjectStore>();
  if (!s) {
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return nullptr;
  }
  Lwm2mList_Init(&s->objects);
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return s;
}

void Lwm2mObjectStore_Destroy(Lwm2mObjectStore *store) {
  if (!store) return;
  while (!Lwm2mList_IsEmpty(&store->objects)) {
    auto *o = entry<Lwm2mStoreObject>(store->objects.next);
    while (!Lwm2mList_IsEmpty(&o->instances)) free_instance(entry<Lwm2mStoreInstance>(o->instances.next));
    Lwm2mList_Remove(&o->link);
    lwm2m::release(o);
  }
  lwm2m::release(store);
}

Lwm2mStoreObject *Lwm2mObjectStore_FindObject(const Lwm2mObjectStore *store, int32_t objectId) {
  if (!store) return nullptr;
  return lwm2m::find_first<Lwm2mStoreObject>(store->objects,
                                             [&](const Lwm2mStoreObject &o) { return o.objectId == objectId; });
}

Lwm2mStoreObject *Lwm2mObjectStore_GetOrCreateObject(Lwm2mObjectStore *store, int32_t objectId) {
  if (!store) return nullptr;
  Lwm2mStoreObject *o = Lwm2mObjectStore_FindObject(store, objectId);
  if (!o) {
    o = lwm2m::alloc_record<Lwm2mStoreObject>();
    if (!o) {
      Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
      return nullptr;
    }
    Lwm2mList_Init(&o->instances);
    o->objectId = objectId;
    Lwm2mList_AddTail(&o->link, &store->objects);
  }
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return o;
}

Lwm2mStoreInstance *Lwm2mObjectStore_FindInstance(const Lwm2mStoreObject *object, int32_t instanceId) {
  if (!object) return nullptr;
  return lwm2m::find_first<Lwm2mStoreInstance>(
      object->instances, [&](const Lwm2mStoreInstance &i) { return i.instanceId == instanceId; });
}

Lwm2mStoreInstance *Lwm2mObjectStore_CreateInstance(Lwm2mStoreObject *object, int32_t instanceId) {
  if (!object) return nullptr;
  if (Lwm2mObjectStore_FindInstance(object, instanceId)) {
    Lwm2mResult_SetLast(LWM2M_RESULT_EXISTS);
    return nullptr;
  }
  auto *i = lwm2m::alloc_record<Lwm2mStoreInstance>();
  if (!i) {
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return nullptr;
  }
  Lwm2mList_Init(&i->resources);
  i->instanceId = instanceId;
  Lwm2mList_AddTail(&i->link, &object->instances);
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return i;
}

Lwm2mStoreResource *Lwm2mObjectStore_FindResource(const Lwm2mStoreInstance *instance, int32_t resourceId) {
  if (!instance) return nullptr;
  return lwm2m::find_first<Lwm2mStoreResource>(
      instance->resources, [&](const Lwm2mStoreResource &r) { return r.resourceId == resourceId; });
}

Lwm2mStoreResource *Lwm2mObjectStore_GetOrCreateResource(Lwm2mStoreInstance *instance, int32_t resourceId) {
  if (!instance) return nullptr;
  Lwm2mStoreResource *r = Lwm2mObjectStore_FindResource(instance, resourceId);
  if (!r) {
    r = lwm2m::alloc_record<Lwm2mStoreResource>();
    if (!r) {
      Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
      return nullptr;
    }
    Lwm2mList_Init(&r->values);
    r->resourceId = resourceId;
    Lwm2mList_AddTail(&r->link, &instance->resources);
  }
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return r;
}

Lwm2mStoreValue *Lwm2mObjectStore_FindValue(const Lwm2mStoreResource *resource, int32_t resourceInstanceId) {
  if (!resource) return nullptr;
  return lwm2m::find_first<Lwm2mStoreValue>(
      resource->values, [&](const Lwm2mStoreValue &v) { return v.resourceInstanceId == resourceInstanceId; });
}

int32_t Lwm2mObjectStore_DeleteResourceInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                                int32_t resourceId, int32_t resourceInstanceId) {
  Lwm2mStoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  if (!r) return -1;
  bool freed = false;
  for (Lwm2mList *p = r->values.next; p != &r->values;) {
    Lwm2mList *next = p->next;
    if (entry<Lwm2mStoreValue>(p)->resourceInstanceId == resourceInstanceId) {
      free_value(entry<Lwm2mStoreValue>(p));
      freed = true;
    }
    p = next;
  }
  return freed ? 0 : -1;
}

int32_t Lwm2mObjectStore_DeleteResource(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId) {
  Lwm2mStoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  if (!r) return -1;
  free_resource(r);
  return 0;
}

int32_t Lwm2mObjectStore_DeleteInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId) {
  Lwm2mStoreInstance *i = Lwm2mObjectStore_FindInstance(Lwm2mObjectStore_FindObject(store, objectId), instanceId);
  if (!i) return -1;
  free_instance(i);
  return 0;
}

int32_t Lwm2mObjectStore_DeleteObject(Lwm2mObjectStore *store, int32_t objectId) {
  Lwm2mStoreObject *o = Lwm2mObjectStore_FindObject(store, objectId);
  if (!o) return -1;
  while (!Lwm2mList_IsEmpty(&o->instances)) free_instance(entry<Lwm2mStoreInstance>(o->instances.next));
  return 0;
}

int32_t Lwm2mObjectStore_CreateObjectInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                              uint16_t maximumInstances) {
  Lwm2mStoreObject *o = Lwm2mObjectStore_GetOrCreateObject(store, objectId);
  if (!o) {
    LWM2M_ERR("Failed to create object\n");
    return -1;
  }
  if (Lwm2mList_Count(&o->instances) + 1 > maximumInstances) {
    LWM2M_ERR("Cannot create object instance: object %d already contains a maximum number of instances\n", objectId);
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_ALLOWED);
    return -1;
  }
  if (instanceId == -1) {
    instanceId = 0;
    while (Lwm2mObjectStore_FindInstance(o, instanceId)) instanceId++;
  } else if (Lwm2mObjectStore_FindInstance(o, instanceId)) {
    LWM2M_ERR("Object instance already exists %d\n", objectId);
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_ALLOWED);
    return -1;
  }
  if (!Lwm2mObjectStore_CreateInstance(o, instanceId)) {
    LWM2M_ERR("Failed to create object instance\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return -1;
  }
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return instanceId;
}

int32_t Lwm2mObjectStore_CreateResource(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId) {
  Lwm2mStoreInstance *i = Lwm2mObjectStore_FindInstance(Lwm2mObjectStore_FindObject(store, objectId), instanceId);
  if (!i) {
    LWM2M_ERR("Failed to lookup object instance\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
    return -1;
  }
  return Lwm2mObjectStore_GetOrCreateResource(i, resourceId) ? resourceId : -1;
}

int32_t Lwm2mObjectStore_SetResourceInstanceValue(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId, int32_t resourceInstanceId, uint32_t size,
                                                  const uint8_t *source, uint32_t offset, uint32_t length,
                                                  bool *changed) {
  if (changed) *changed = false;
  Lwm2mStoreObject *o = Lwm2mObjectStore_FindObject(store, objectId);
  if (!o) {
    LWM2M_ERR("Failed to lookup object %d\n", objectId);
    return -1;
  }
  Lwm2mStoreInstance *i = Lwm2mObjectStore_FindInstance(o, instanceId);
  if (!i) {
    LWM2M_ERR("Failed to lookup object %d instance %d\n", objectId, instanceId);
    return -1;
  }
  Lwm2mStoreResource *r = Lwm2mObjectStore_FindResource(i, resourceId);
  if (!r) {
    LWM2M_ERR("Failed to lookup object %d instance %d resource %d\n", objectId, instanceId, resourceId);
    return -1;
  }
  Lwm2mStoreValue *v = Lwm2mObjectStore_FindValue(r, resourceInstanceId);
  if (!v) {
    v = lwm2m::alloc_record<Lwm2mStoreValue>();
    uint8_t *buffer = size ? static_cast<uint8_t *>(lwm2m::alloc_zeroed(size)) : nullptr;
    if (!v || (size && !buffer)) {
      lwm2m::release(v);
      LWM2M_ERR("Failed to allocate memory\n");
      Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
      return -1;
    }
    v->value = buffer;
    v->size = size;
    v->resourceInstanceId = resourceInstanceId;
    Lwm2mList *after = &r->values;  // behind the last node whose id is not greater
    for (Lwm2mList *p = r->values.next; p != &r->values && entry<Lwm2mStoreValue>(p)->resourceInstanceId <= resourceInstanceId;
         p = p->next)
      after = p;
    Lwm2mList_InsertAfter(&v->link, after);
  } else if (v->size != size) {
    uint8_t *buffer = size ? static_cast<uint8_t *>(lwm2m::alloc_zeroed(size)) : nullptr;
    if (size && !buffer) {
      LWM2M_ERR("Failed to realloc memory\n");
      Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
      return -1;
    }
    lwm2m::release(v->value);
    v->value = buffer;
    v->size = size;
  }
  if (!((offset < size) || (offset == 0 && size == 0)) || offset + length > size) {
    Lwm2mResult_SetLast(LWM2M_RESULT_BAD_REQUEST);
    return -1;
  }
  if (length && std::memcmp(v->value + offset, source, length) != 0) {
    std::memcpy(v->value + offset, source, length);
    if (changed) *changed = true;
  }
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return static_cast<int32_t>(length);
}

int32_t Lwm2mObjectStore_GetResourceInstanceValue(const Lwm2mObjectStore *store, int32_t objectId,
                                                  int32_t instanceId, int32_t resourceId,
                                                  int32_t resourceInstanceId, const uint8_t **value, int32_t *size) {
  Lwm2mStoreValue *v = Lwm2mObjectStore_FindValue(find_resource(store, objectId, instanceId, resourceId),
                                                  resourceInstanceId);
  if (!v) {
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
    return -1;
  }
  if (!value || !size) {
    LWM2M_ERR("ValueBuffer or ValueBufferSize is NULL\n");
    Lwm2mResult_SetLast(LWM2M_RESULT_INTERNAL);
    return -1;
  }
  *value = v->value;
  *size = static_cast<int32_t>(v->size);
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return *size;
}

int32_t Lwm2mObjectStore_Delete(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId) {
  if (objectId == -1) return -1;
  if (instanceId == -1) return Lwm2mObjectStore_DeleteObject(store, objectId);
  if (resourceId == -1) return Lwm2mObjectStore_DeleteInstance(store, objectId, instanceId);
  if (resourceInstanceId == -1) return Lwm2mObjectStore_DeleteResource(store, objectId, instanceId, resourceId);
  return Lwm2mObjectStore_DeleteResourceInstance(store, objectId, instanceId, resourceId, resourceInstanceId);
}

int32_t Lwm2mObjectStore_Exists(const Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                int32_t resourceId) {
  if (objectId == -1) return 0;
  Lwm2mStoreObject *o = Lwm2mObjectStore_FindObject(store, objectId);
  if (instanceId == -1) return o != nullptr;
  Lwm2mStoreInstance *i = Lwm2mObjectStore_FindInstance(o, instanceId);
  if (resourceId == -1) return i != nullptr;
  return Lwm2mObjectStore_FindResource(i, resourceId) != nullptr;
}

int32_t Lwm2mObjectStore_GetInstanceCount(const Lwm2mObjectStore *store, int32_t objectId) {
  Lwm2mStoreObject *o = Lwm2mObjectStore_FindObject(store, objectId);
  return o ? Lwm2mList_Count(&o->instances) : 0;
}

const char *Lwm2mObjectStore_PathText(int32_t objectId, int32_t instanceId, int32_t resourceId) {
  static char text[64];  // shared by all callers: valid until the next call
  std::memset(text, 0, sizeof text);
  if (instanceId == -1)
    std::snprintf(text, sizeof text, "%d", objectId);
  else if (resourceId == -1)
    std::snprintf(text, sizeof text, "%d/%d", objectId, instanceId);
  else
    std::snprintf(text, sizeof text, "%d/%d/%d", objectId, instanceId, resourceId);
  return text;
}

// ---- the context's default handlers -------------------------------------------------

int32_t Lwm2mCore_StoreCreateInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId);
  if (!d) {
    LWM2M_ERR("No definition for object ID %d\n", objectId);
    Lwm2mResult_SetLast(LWM2M_RESULT_NOT_FOUND);
    return -1;
  }
  return Lwm2mObjectStore_CreateObjectInstance(Lwm2mCore_GetObjectStore(context), objectId, instanceId,
                                               d->maximumInstances);
}

int32_t Lwm2mCore_StoreDelete(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId) {
  return Lwm2mObjectStore_Delete(Lwm2mCore_GetObjectStore(context), objectId, instanceId, resourceId,
                                 resourceInstanceId);
}

int32_t Lwm2mCore_StoreGetValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t **value, int32_t *length) {
  return Lwm2mObjectStore_GetResourceInstanceValue(Lwm2mCore_GetObjectStore(context), objectId, instanceId,
                                                   resourceId, resourceInstanceId, value, length);
}

int32_t Lwm2mCore_StoreSetValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed) {
  if (length < 0 || (length && !value)) return -1;
  return Lwm2mObjectStore_SetResourceInstanceValue(Lwm2mCore_GetObjectStore(context), objectId, instanceId,
                                                   resourceId, resourceInstanceId, static_cast<uint32_t>(length),
                                                   value, 0, static_cast<uint32_t>(length), changed);
}

}  // extern "C"
