// Dynamic objects (ostrel_dynamic_object.h): objects and resources defined
// from a description, their instances' value records and the one handler
// that serves them all.
//
// Lock: the registry mutex (ostrel_lwm2m_static_get_mutex), taken around
// every walk or change of an instance's records; it is re-entrant, and the
// registry's own lookups take it again inside. Values handed out by a read
// point into the record (or the whitelist item) and stay valid until the
// next write of that resource, which only the owning agent task makes.
//
// Resources with operations 1 (read) or 2 (write) keep their values in the
// agent's whitelist store, where the application puts what the server
// reads and finds what the server wrote; all others keep them here.
#include "ostrel_dynamic_object.h"

#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_whitelist.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_dynamic_object";
constexpr uint8_t kReady = 2;
constexpr uint32_t kIdNone = 65535;
constexpr uint32_t kMaxTextBytes = 255, kMaxOpaqueBytes = 1024;
constexpr uint32_t kWordBytes = 8, kLinkBytes = 4, kBoolBytes = 1;
constexpr uint8_t kAclFull = 15, kAclReadWrite = 3;
constexpr int32_t kAclEveryone = 65535, kAclDefault = 0;

// One value of a resource instance: data is never null (room >= 1).
struct Value {
  uint8_t *data;
  uint32_t size;
};

struct ResourceValues {
  Lwm2mList link;
  uint16_t resourceId;
  uint32_t count;
  uint32_t type;
  uint32_t operations;
  Value values[OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES];
};

struct DynamicInstance {
  Lwm2mList resources; /* ResourceValues */
};

class RegistryLock {
 public:
  RegistryLock() : mtx_(ostrel_lwm2m_static_get_mutex()) {
    ok_ = mtx_ && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, mtx_) == 0;
  }
  ~RegistryLock() {
    if (ok_) ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, mtx_);
  }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;

 private:
  YMRA_OS_MTX_HANDLE mtx_;
  bool ok_ = false;
};

KiriStaticClient *as_client(void *c) { return static_cast<KiriStaticClient *>(c); }

bool bridged(uint32_t operations) { return operations == LWM2M_OP_READ || operations == LWM2M_OP_WRITE; }

uint32_t initial_bytes(uint32_t type) {
  switch (type) {
    case KiriResourceType_Integer:
    case KiriResourceType_Float:
    case KiriResourceType_Boolean:
    case KiriResourceType_Time: return kWordBytes;
    case KiriResourceType_ObjectLink: return kLinkBytes;
    default: return 1;
  }
}

bool set_value(Value &v, const uint8_t *bytes, uint32_t n) {
  auto *d = static_cast<uint8_t *>(ymra_os_calloc(n ? n : 1));
  if (!d) return false;
  if (n) std::memcpy(d, bytes, n);
  ymra_os_free(v.data);
  v.data = d;
  v.size = n;
  return true;
}

void free_values(ResourceValues *r) {
  for (Value &v : r->values) ymra_os_free(v.data);
  ymra_os_free(r);
}

void free_instance(DynamicInstance *d) {
  if (!d) return;
  while (d->resources.next != &d->resources) {
    Lwm2mList *n = d->resources.next;
    Lwm2mList_Remove(n);
    free_values(reinterpret_cast<ResourceValues *>(n));
  }
  ymra_os_free(d);
}

ResourceValues *find_values(DynamicInstance *d, uint16_t resourceId) {
  if (!d) return nullptr;
  for (Lwm2mList *p = d->resources.next; p != &d->resources; p = p->next)
    if (reinterpret_cast<ResourceValues *>(p)->resourceId == resourceId) return reinterpret_cast<ResourceValues *>(p);
  return nullptr;
}

LwM2MObjectEntry *dynamic_entry(void *client, uint32_t objectId) {
  LwM2MObjectEntry *e = ostrel_lwm2m_static_get_object_entry(client, objectId, 0, nullptr, 0);
  return e && e->state == kReady ? e : nullptr;
}

DynamicInstance *instance_data(void *client, uint16_t objectId, uint16_t instanceId) {
  LwM2MInstanceRecord *r = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, nullptr, 0);
  return r ? static_cast<DynamicInstance *>(r->data) : nullptr;
}

uint32_t agent_of(KiriStaticClient *c) {
  const int32_t a = c && c->context ? Lwm2mCore_GetAgentId(c->context) : 0;
  return a < 0 ? 0 : uint32_t(a);
}

// The instance record with its value records, made where missing (the
// registry mutex held). Bridged resources are whitelisted with their
// initial values. Answers the number of records, -1 on failure.
int32_t build_records(KiriStaticClient *client, uint16_t objectId, uint16_t instanceId, uint8_t create) {
  LwM2MObjectEntry *entry = dynamic_entry(client, objectId);
  if (!entry) return -1;
  uint32_t n = 0;
  LwM2MInstanceRecord *rec = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, &n, create);
  if (!rec) return -1;
  auto *d = static_cast<DynamicInstance *>(rec->data);
  if (!d) {
    d = static_cast<DynamicInstance *>(ymra_os_calloc(sizeof(DynamicInstance)));
    if (!d) return -1;
    Lwm2mList_Init(&d->resources);
    rec->data = d;
  }
  int32_t count = 0;
  for (Lwm2mList *p = entry->resources.next; p != &entry->resources; p = p->next) {
    const auto *def = reinterpret_cast<const LwM2MResourceRecord *>(p);
    if (def->resourceId >= kIdNone || def->type < KiriResourceType_None || def->type > KiriResourceType_ObjectLink ||
        def->operations > LWM2M_OP_EXECUTE)
      continue;
    if (find_values(d, uint16_t(def->resourceId))) {
      count++;
      continue;
    }
    auto *r = static_cast<ResourceValues *>(ymra_os_calloc(sizeof(ResourceValues)));
    if (!r) return -1;
    Lwm2mList_Init(&r->link);
    r->resourceId = uint16_t(def->resourceId);
    r->count = def->maximumInstances ? def->maximumInstances : 1;
    if (r->count > OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES) r->count = OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES;
    r->type = def->type;
    r->operations = def->operations;
    bool ok = true;
    for (uint32_t i = 0; ok && i < r->count; i++) {
      const uint32_t bytes = initial_bytes(r->type);
      ok = (r->values[i].data = static_cast<uint8_t *>(ymra_os_calloc(bytes))) != nullptr;
      r->values[i].size = r->type == KiriResourceType_String || r->type == KiriResourceType_Opaque ? 0 : bytes;
    }
    if (!ok) {
      free_values(r);
      return -1;
    }
    Lwm2mList_AddTail(&r->link, &d->resources);
    count++;
    if (!bridged(r->operations)) continue;
    for (uint32_t i = 0; i < r->count; i++) {
      const LwM2MUri uri = {objectId, instanceId, r->resourceId, uint16_t(i)};
      LwM2MGenericData initial = {r->type == KiriResourceType_Boolean ? kBoolBytes : r->values[i].size, r->values[i].data};
      const int32_t rc = ostrel_lwm2m_whitelist_add(agent_of(client), &uri, &initial, r->type);
      if (rc != 0 && rc != 7)
        LWM2M_ERROR("Failed to whitelist resource /%d/%d/%d/%d.", (int)objectId, (int)instanceId,
                    (int)r->resourceId, (int)i);
    }
  }
  return count;
}

int32_t read_value(const ResourceValues *r, int32_t ri, uint8_t **value, int32_t *length) {
  const int32_t i = ri < 0 ? 0 : ri;
  if (i >= int32_t(OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES) || uint32_t(i) >= r->count) return LWM2M_RESULT_INTERNAL;
  const Value &v = r->values[i];
  *value = v.data;
  switch (r->type) {
    case KiriResourceType_Boolean: *length = int32_t(kBoolBytes); break;
    case KiriResourceType_String: *length = int32_t(strnlen(reinterpret_cast<const char *>(v.data), v.size)); break;
    default: *length = int32_t(v.size);
  }
  return LWM2M_RESULT_CONTENT;
}

// A value of 8 bytes as it is, one of 4 widened from the narrow type.
template <typename Wide, typename Narrow>
bool widen(const uint8_t *bytes, uint32_t n, uint8_t out[8]) {
  static_assert(sizeof(Wide) == 8 && sizeof(Narrow) == 4);
  Wide x;
  if (n == 8) {
    std::memcpy(&x, bytes, 8);
  } else if (n == 4) {
    Narrow y;
    std::memcpy(&y, bytes, 4);
    x = Wide(y);
  } else {
    return false;
  }
  std::memcpy(out, &x, 8);
  return true;
}

int32_t write_value(ResourceValues *r, int32_t ri, const uint8_t *bytes, int32_t length, bool *changed) {
  const int32_t i = ri < 0 ? 0 : ri;
  if (i >= int32_t(OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES) || uint32_t(i) >= r->count || length < 0)
    return LWM2M_RESULT_INTERNAL;
  Value &v = r->values[i];
  const uint32_t n = uint32_t(length);
  uint8_t word[kWordBytes] = {};
  switch (r->type) {
    case KiriResourceType_String:
    case KiriResourceType_ObjectLink:
      if (n > kMaxTextBytes) return LWM2M_RESULT_INTERNAL;
      break;
    case KiriResourceType_Opaque:
      if (n > kMaxOpaqueBytes) return LWM2M_RESULT_INTERNAL;
      break;
    case KiriResourceType_Integer:
      if (!widen<int64_t, int32_t>(bytes, n, word)) {
        LWM2M_ERROR("Wrong integer byte size: %d", (int)length);
        return LWM2M_RESULT_INTERNAL;
      }
      bytes = word;
      length = 8;
      break;
    case KiriResourceType_Float:
      if (!widen<double, float>(bytes, n, word)) {
        LWM2M_ERROR("Wrong float byte size: %d", (int)length);
        return LWM2M_RESULT_INTERNAL;
      }
      bytes = word;
      length = 8;
      break;
    case KiriResourceType_Boolean:
      if (n < 1) return LWM2M_RESULT_INTERNAL;
      word[0] = bytes[0];
      bytes = word;
      length = 8;
      break;
    case KiriResourceType_Time:
      if (n != 8) {
        LWM2M_ERROR("Wrong Time byte size: %d", (int)length);
        return LWM2M_RESULT_INTERNAL;
      }
      break;
    default: return LWM2M_RESULT_INTERNAL;
  }
  const bool same = v.size == uint32_t(length) && std::memcmp(v.data, bytes, size_t(length)) == 0;
  if (!same && !set_value(v, bytes, uint32_t(length))) return LWM2M_RESULT_INTERNAL;
  if (changed) *changed = !same;
  return LWM2M_RESULT_CHANGED;
}

int32_t execute(uint16_t objectId, uint16_t instanceId, uint16_t resourceId, int32_t ri, KiriStaticClient *client) {
  if (!ostrel_lwm2m_sm_exists()) return LWM2M_RESULT_INTERNAL;
  auto *msg = static_cast<Ostrel_DynamicExecuteMsg *>(ymra_os_calloc(sizeof(Ostrel_DynamicExecuteMsg)));
  if (!msg) return LWM2M_RESULT_INTERNAL;
  msg->kind = OSTREL_DYNAMIC_EXECUTE_KIND;
  msg->objectId = objectId;
  msg->instanceId = instanceId;
  msg->resourceId = resourceId;
  msg->resourceInstanceId = ri < 0 ? 0 : uint32_t(ri);
  if (ostrel_lwm2m_primitive_send(agent_of(client), INFO_IND, msg) != 0) {
    if (ymra_os_free(msg) != YMRA_OS_SUCCESS) LWM2M_ERROR("error freeing info msg pointer");
    return LWM2M_RESULT_INTERNAL;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t delete_instance(KiriStaticClient *client, uint16_t objectId, uint16_t instanceId) {
  LwM2MObjectEntry *entry = dynamic_entry(client, objectId);
  if (!entry) return LWM2M_RESULT_INTERNAL;
  {
    RegistryLock lock;
    for (Lwm2mList *p = entry->instances.next; p != &entry->instances; p = p->next) {
      auto *rec = reinterpret_cast<LwM2MInstanceRecord *>(p);
      if (rec->instanceId != instanceId) continue;
      Lwm2mList_Remove(p);
      free_instance(static_cast<DynamicInstance *>(rec->data));
      ymra_os_free(rec);
      break;
    }
  }
  if (ostrel_lwm2m_whitelist_remove_instance(agent_of(client), objectId, instanceId) > 1)
    LWM2M_INFO("Failed to remove object instance /%d/%d from whitelist", (int)objectId, (int)instanceId);
  return LWM2M_RESULT_DELETED;
}

// The instance-creation callback of every dynamic object: its known
// instances get their resources.
int32_t on_object_init(void *client, uint16_t objectId) {
  if (!client) return 0;
  LwM2MObjectEntry *entry = dynamic_entry(client, objectId);
  if (!entry) return 0;
  for (Lwm2mList *p = entry->instances.next; p != &entry->instances; p = p->next)
    Ostrel_DynamicObject_CreateResources(client, objectId,
                                         uint16_t(reinterpret_cast<LwM2MInstanceRecord *>(p)->instanceId), nullptr, 0);
  return 0;
}

}  // namespace

extern "C" {

int32_t Ostrel_DynamicObject_Define(void *client, const Ostrel_DynamicObjectDesc *d) {
  KiriStaticClient *c = as_client(client);
  if (!c || !d || d->objectId >= kIdNone || !d->name[0]) return -1;
  if (ostrel_lwm2m_static_get_object_entry(c, d->objectId, 0, nullptr, 0) ||
      (c->context && Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(c->context), d->objectId)))
    return 0;
  uint8_t hide = 0;
  if (KiriStaticClient_GetHideObjectRange(c, &hide) != 0) {
    LWM2M_ERROR("Getting hide obj range error: skip dynamic object");
    return -3;
  }
  if (hide && d->objectId >= OSTREL_HIDDEN_FIRST_OBJECT && d->objectId <= OSTREL_HIDDEN_LAST_OBJECT) {
    LWM2M_INFO("Hide obj in range: skip dynamic object");
    return -3;
  }
  const uint16_t minimum = d->minimumInstances > 1 ? 1 : d->minimumInstances;
  uint32_t maximum = d->maximumInstances < minimum ? minimum : d->maximumInstances;
  if (maximum > OSTREL_DYNAMIC_MAX_INSTANCES) maximum = OSTREL_DYNAMIC_MAX_INSTANCES;
  if (!ostrel_lwm2m_static_get_object_entry(c, d->objectId, 1, &maximum, kReady)) return -1;
  if (KiriStaticClient_AddObjectDefinition(c, d->objectId, d->name, minimum, uint16_t(maximum)) != 0 ||
      KiriStaticClient_BindObjectHandler(c, d->objectId, Ostrel_DynamicObject_Handler) != 0) {
    LWM2M_ERROR("Error defining object %d in the client", (int)d->objectId);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_define_dynamic_resource(void *client, const Ostrel_DynamicResourceDesc *d) {
  KiriStaticClient *c = as_client(client);
  if (!c || !d || d->objectId >= kIdNone || d->resourceId >= kIdNone) return -1;
  int32_t rc = 0;
  LwM2MResourceRecord key{};
  key.resourceId = d->resourceId;
  // Resources go into objects defined from descriptions only: a built-in
  // object keeps its own handlers.
  if (!dynamic_entry(c, d->objectId)) {
    rc = -1;
  } else if (const LwM2MResourceRecord *known = ostrel_lwm2m_static_get_resource_entry(c, d->objectId, &key, 0)) {
    rc = known->type == d->type ? 0 : -2;
  } else if (!d->name[0] || d->type < KiriResourceType_None || d->type > KiriResourceType_ObjectLink ||
             d->operations > LWM2M_OP_EXECUTE) {
    rc = -1;
  } else {
    const uint16_t minimum = d->minimumInstances > 1 ? 1 : d->minimumInstances;
    uint16_t maximum = d->maximumInstances < minimum ? minimum : d->maximumInstances;
    if (maximum > OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES) maximum = OSTREL_DYNAMIC_MAX_RESOURCE_INSTANCES;
    key.maximumInstances = maximum;
    key.type = d->type;
    key.operations = d->operations;
    if (!ostrel_lwm2m_static_get_resource_entry(c, d->objectId, &key, 1) ||
        KiriStaticClient_AddResourceDefinition(c, d->objectId, d->resourceId, d->name, uint16_t(d->type), minimum,
                                               maximum, uint8_t(d->operations)) != 0 ||
        KiriStaticClient_SetResourceOperationHandler(c, d->objectId, d->resourceId, Ostrel_DynamicObject_Handler, 0,
                                                     0, 0, 0) != 0) {
      rc = -1;
    } else if (bridged(d->operations)) {
      // The whitelist store keeps these values itself.
      KiriStaticClient_MarkResourcePersistent(c, d->objectId, d->resourceId, 1);
    }
  }
  ostrel_lwm2m_add_object_callback(0, on_object_init, d->objectId);
  return rc;
}

int32_t Ostrel_DynamicObject_CreateResources(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count,
                                             uint8_t create) {
  KiriStaticClient *c = as_client(client);
  if (count) *count = 0;
  if (!c || !c->context || objectId >= kIdNone || instanceId >= kIdNone) return -1;
  int32_t n;
  {
    RegistryLock lock;
    n = build_records(c, objectId, instanceId, create);
  }
  if (n < 0) return -1;
  if (count) *count = uint32_t(n);
  if (!Lwm2mCore_EntityExists(c->context, objectId, instanceId, -1, -1)) {
    if (!create) return 0;
    if (Lwm2mCore_CreateObjectInstance(c->context, objectId, instanceId) < 0) return -1;
  }
  // The core hears of each resource once the instance exists.
  DynamicInstance *d = instance_data(c, objectId, instanceId);
  if (!d) return -1;
  for (Lwm2mList *p = d->resources.next; p != &d->resources; p = p->next) {
    const uint16_t r = reinterpret_cast<ResourceValues *>(p)->resourceId;
    if (!Lwm2mCore_EntityExists(c->context, objectId, instanceId, r, -1) &&
        Lwm2mCore_CreateResource(c->context, objectId, instanceId, r) != 0)
      LWM2M_ERROR("Failed to create resource /%d/%d/%d", (int)objectId, (int)instanceId, (int)r);
  }
  return 0;
}

int32_t Ostrel_DynamicObject_CreateInstance(void *client, uint16_t objectId, uint16_t instanceId) {
  KiriStaticClient *c = as_client(client);
  if (!c || !c->context || objectId >= kIdNone || instanceId >= kIdNone) return -1;
  if (ostrel_lwm2m_static_is_object_ready(c, objectId) != 0) return -2;
  if (Ostrel_DynamicObject_CreateResources(c, objectId, instanceId, nullptr, 1) != 0) return -1;
  OstrelACL_SetAccess(c->context, objectId, instanceId, kAclFull, kAclEveryone);
  // Both answer the Access Control instance id, -1 on failure.
  return OstrelACL_SetAccess(c->context, objectId, instanceId, kAclReadWrite, kAclDefault) >= 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_static_create_dynamic_instance(void *client, uint16_t objectId, uint16_t instanceId) {
  // The write that follows a server's Create saves the instance and the
  // object list through the client's own persistence.
  return Ostrel_DynamicObject_CreateInstance(client, objectId, instanceId);
}

int32_t Ostrel_DynamicObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                     bool *changed) {
  KiriStaticClient *c = as_client(client);
  if (!c || objectId < 0 || objectId >= int32_t(kIdNone) || instanceId < 0 || instanceId >= int32_t(kIdNone) ||
      !dynamic_entry(c, uint32_t(objectId)))
    return LWM2M_RESULT_INTERNAL;
  const auto o = uint16_t(objectId), i = uint16_t(instanceId);
  switch (operation) {
    case KIRI_OP_CREATE_INSTANCE: {
      RegistryLock lock;
      return build_records(c, o, i, 1) >= 0 ? LWM2M_RESULT_CREATED : LWM2M_RESULT_INTERNAL;
    }
    case KIRI_OP_DELETE_INSTANCE: return delete_instance(c, o, i);
    case KIRI_OP_CREATE_RESOURCE: return LWM2M_RESULT_CREATED;
    case KIRI_OP_DELETE_RESOURCE: return LWM2M_RESULT_DELETED;
    case KIRI_OP_READ:
    case KIRI_OP_WRITE:
    case KIRI_OP_EXECUTE: break;
    default: return LWM2M_RESULT_INTERNAL;
  }
  if (resourceId < 0 || resourceId >= int32_t(kIdNone)) return LWM2M_RESULT_INTERNAL;
  const auto r = uint16_t(resourceId);
  if (operation == KIRI_OP_EXECUTE) return execute(o, i, r, resourceInstanceId, c);
  RegistryLock lock;
  ResourceValues *rv = find_values(instance_data(c, o, i), r);
  if (!rv || !value || !length) return LWM2M_RESULT_INTERNAL;
  if (bridged(rv->operations)) {
    const LwM2MUri uri = {o, i, r, uint16_t(resourceInstanceId < 0 ? 0 : resourceInstanceId)};
    if (operation == KIRI_OP_READ) {
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      if (ostrel_lwm2m_get_custom(&uri, &data, &size) != 0) return LWM2M_RESULT_INTERNAL;
      *value = const_cast<uint8_t *>(data);
      *length = int32_t(size);
      return LWM2M_RESULT_CONTENT;
    }
    if (*length < 0 || ostrel_lwm2m_set_custom(&uri, *value, uint32_t(*length)) != 0) return LWM2M_RESULT_INTERNAL;
    if (changed) *changed = true;
    return LWM2M_RESULT_CHANGED;
  }
  if (operation == KIRI_OP_READ) return read_value(rv, resourceInstanceId, value, length);
  return write_value(rv, resourceInstanceId, *value, *length, changed);
}

}  // extern "C"
