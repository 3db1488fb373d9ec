// The Access Control object (2): one Lwm2mAclInfo per instance in the
// context's access-control list, saying for one object instance which
// server may do what with it (entries keyed by short server id, 0 the
// default entry) and which server owns it; and the access check that every
// request of a management server passes.
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_acl_object"

namespace {

Lwm2mAclInfo *acl_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mAclInfo *>(p); }
Lwm2mAclEntry *entry_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mAclEntry *>(p); }

Lwm2mAclEntry *find_entry(Lwm2mAclInfo *record, int32_t shortServerId) {
  return lwm2m::find_first<Lwm2mAclEntry>(
      record->entries, [&](const Lwm2mAclEntry &e) { return e.shortServerId == shortServerId; });
}

void free_entries(Lwm2mAclInfo *record, int32_t shortServerId) {
  for (Lwm2mList *p = record->entries.next; p != &record->entries;) {
    Lwm2mList *next = p->next;
    if (shortServerId == -1 || entry_of(p)->shortServerId == shortServerId) {
      Lwm2mList_Remove(p);
      lwm2m::release(p);
    }
    p = next;
  }
}

void Lwm2mAcl_CheckSourceSize(int32_t expected, int32_t given) {
  if (given < expected) LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)", expected, given);
}

struct ResourceRow {
  int32_t id;
  const char *name;
  uint16_t maximum;
  uint16_t minimum;
  uint8_t operations;
};
constexpr ResourceRow kResources[] = {
    {0, "ObjectID", 1, 1, LWM2M_OP_READ},
    {1, "ObjectInstanceID", 1, 1, LWM2M_OP_READ},
    {2, "ACL", LWM2M_ACL_MAX_RECORDS, 0, LWM2M_OP_READ_WRITE},
    {3, "AccessControlOwner", 1, 1, LWM2M_OP_READ_WRITE},
};

}  // namespace

extern "C" {

int32_t OstrelACL_DefineObject(Lwm2mContext *context) {
  static constexpr Lwm2mObjectHandlers kObject = {OstrelACL_ObjectDeleteHandler, OstrelACL_CreateHandler};
  static constexpr Lwm2mResourceHandlers kResource = {OstrelACL_WriteHandler, OstrelACL_ReadHandler, nullptr,
                                                      Lwm2m_NoOpHandler};
  if (Lwm2mCore_DefineObject(context, "LWM2MAccessControl", LWM2M_ACL_OBJECT, 65535, 0, &kObject) != 0) return -1;
  for (const ResourceRow &r : kResources)
    if (Lwm2mCore_DefineResource(context, r.name, LWM2M_ACL_OBJECT, r.id, KiriResourceType_Integer, r.maximum,
                                 r.minimum, r.operations, &kResource) != 0)
      return -1;
  return 0;
}

Lwm2mAclInfo *Lwm2mAcl_AddInfo(Lwm2mContext *context, int32_t aclInstanceId) {
  if (!context) return nullptr;
  if (Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, aclInstanceId)) return a;
  if (Lwm2mList_Count(&context->acl) >= LWM2M_ACL_MAX_RECORDS) {
    LWM2M_ERR("Failed to add acl info. MAX INSTANCES reached. InstanceID %d.", aclInstanceId);
    return nullptr;
  }
  auto *a = lwm2m::alloc_record<Lwm2mAclInfo>();
  if (!a) {
    LWM2M_ERR("Failed to allocate memory for acl object. InstanceID %d.", aclInstanceId);
    return nullptr;
  }
  Lwm2mList_Init(&a->entries);
  a->aclInstanceId = aclInstanceId;
  Lwm2mList_AddTail(&a->link, &context->acl);
  Lwm2mCore_RequestServerUpdate(context, 65535, LWM2M_UPDATE_OBJECTS);
  return a;
}

Lwm2mAclInfo *Lwm2mAcl_LookupByInstance(Lwm2mContext *context, int32_t aclInstanceId) {
  if (!context) return nullptr;
  return lwm2m::find_first<Lwm2mAclInfo>(context->acl,
                                         [&](const Lwm2mAclInfo &a) { return a.aclInstanceId == aclInstanceId; });
}

Lwm2mAclInfo *Lwm2mAcl_LookupByTarget(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) return nullptr;
  return lwm2m::find_first<Lwm2mAclInfo>(
      context->acl, [&](const Lwm2mAclInfo &a) { return a.objectId == objectId && a.instanceId == instanceId; });
}

Lwm2mAclEntry *Lwm2mAcl_LookupEntry(Lwm2mAclInfo *record, int32_t shortServerId) {
  if (!record) return nullptr;
  if (Lwm2mAclEntry *e = find_entry(record, shortServerId)) return e;
  return find_entry(record, 0);
}

int32_t Lwm2mAcl_GetFreeInstanceId(Lwm2mContext *context) {
  int32_t id = 1;
  while (Lwm2mAcl_LookupByInstance(context, id)) id++;
  return id;
}

int32_t OstrelACL_ReadHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId, const uint8_t **value, int32_t *length) {
  if (!value || !length) return LWM2M_RESULT_INTERNAL;
  *value = nullptr;
  *length = 0;
  Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, instanceId);
  if (!a) return LWM2M_RESULT_CONTENT;
  const void *field = nullptr;
  switch (resourceId) {
    case 0: field = &a->objectId; break;
    case 1: field = &a->instanceId; break;
    case 3: field = &a->owner; break;
    case 2:
      if (Lwm2mAclEntry *e = find_entry(a, resourceInstanceId)) field = &e->access;
      break;
    default: break;
  }
  if (field) {
    *value = static_cast<const uint8_t *>(field);
    *length = 4;
  }
  return LWM2M_RESULT_CONTENT;
}

Lwm2mAclEntry *OstrelACL_AddEntry(Lwm2mAclInfo *record, int32_t shortServerId, const uint8_t *source,
                                  int32_t size) {
  if (!record || !source) return nullptr;
  if (find_entry(record, shortServerId)) {
    LWM2M_ERR("ACL Right instance already exists on list (instanceID %d)", record->aclInstanceId);
    return nullptr;
  }
  auto *e = lwm2m::alloc_record<Lwm2mAclEntry>();
  if (!e) {
    LWM2M_ERR("Failed to allocate memory for acl object (instanceID %d)", record->aclInstanceId);
    return nullptr;
  }
  e->shortServerId = shortServerId;
  e->access = static_cast<uint8_t>(lwm2m::read_int(source, size));
  Lwm2mList_AddTail(&e->link, &record->entries);
  return e;
}

int32_t OstrelACL_WriteHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed) {
  Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, instanceId);
  if (!a || length < 0 || (!value && length)) return -1;
  int32_t stored = 4;
  const int32_t v = static_cast<int32_t>(lwm2m::read_int(value, length));
  switch (resourceId) {
    case 0:
      Lwm2mAcl_CheckSourceSize(4, length);
      a->objectId = v;
      break;
    case 1:
      Lwm2mAcl_CheckSourceSize(4, length);
      a->instanceId = v;
      break;
    case 3:
      Lwm2mAcl_CheckSourceSize(4, length);
      a->owner = v;
      break;
    case 2:
      if (Lwm2mAclEntry *e = find_entry(a, resourceInstanceId)) {
        e->access = static_cast<uint8_t>(v);
      } else if (!value || !OstrelACL_AddEntry(a, resourceInstanceId, value, length)) {
        return -1;
      }
      stored = 1;
      break;
    default:
      LWM2M_ERR("Unhandled write to resource %d", resourceId);
      return -1;
  }
  if (changed) *changed = true;
  return stored;
}

int32_t OstrelACL_CreateHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId) {
  return Lwm2mAcl_AddInfo(context, instanceId) ? instanceId : -1;
}

int32_t Lwm2mAcl_DeleteRecord(Lwm2mContext *context, int32_t aclInstanceId) {
  Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, aclInstanceId);
  if (!a) return 0;
  Lwm2mObjectStore_Delete(context->store, LWM2M_ACL_OBJECT, aclInstanceId, -1, -1);
  lwm2m::remove_entries(context, LWM2M_ACL_OBJECT, aclInstanceId, -1);
  free_entries(a, -1);
  Lwm2mList_Remove(&a->link);
  lwm2m::release(a);
  return 1;
}

int32_t OstrelACL_DeleteInstance(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId) {
  if (!Lwm2mAcl_LookupByInstance(context, instanceId)) return LWM2M_RESULT_DELETED;
  return Lwm2mAcl_DeleteRecord(context, instanceId) == 1 ? LWM2M_RESULT_DELETED : LWM2M_RESULT_INTERNAL;
}

int32_t OstrelACL_ObjectDeleteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId) {
  if (objectId != LWM2M_ACL_OBJECT || !context) {
    LWM2M_ERR("OstrelACL_ObjectDeleteHandler Invalid OIR: %d/%d/%d", objectId, instanceId, resourceId);
    return LWM2M_RESULT_INTERNAL;
  }
  // A resource of an instance: only the ACL entries go (all of them, or the
  // one of a resource instance); the instance stays.
  if (resourceId != -1) {
    Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, instanceId);
    if (a && resourceId == 2) free_entries(a, resourceInstanceId);
    return LWM2M_RESULT_DELETED;
  }
  if (instanceId != -1) return OstrelACL_DeleteInstance(context, objectId, instanceId);
  int32_t result = LWM2M_RESULT_DELETED;
  while (!Lwm2mList_IsEmpty(&context->acl)) {
    const int32_t rc = OstrelACL_DeleteInstance(context, objectId, acl_of(context->acl.next)->aclInstanceId);
    if (rc != LWM2M_RESULT_DELETED) {
      result = rc;
      break;
    }
  }
  return result;
}

void OstrelACL_DeleteAll(Lwm2mContext *context) {
  if (!context) return;
  OstrelACL_ObjectDeleteHandler(context, LWM2M_ACL_OBJECT, -1, -1, -1);
}

int32_t OstrelACL_DeleteForObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  const Lwm2mAclInfo *a = Lwm2mAcl_LookupByTarget(context, objectId, instanceId);
  if (!a) return LWM2M_RESULT_INTERNAL;
  return OstrelACL_DeleteInstance(context, LWM2M_ACL_OBJECT, a->aclInstanceId);
}

int32_t OstrelACL_WriteInstance(Lwm2mContext *context, int32_t aclInstanceId, int32_t objectId,
                                int32_t instanceId, uint8_t access, int32_t shortServerId, int32_t owner) {
  if (!context) return -1;
  if (Lwm2mCore_CreateObjectInstance(context, LWM2M_ACL_OBJECT, aclInstanceId) < 0) return -1;
  const int32_t o = LWM2M_ACL_OBJECT;
  auto word = [&](int32_t res, int32_t v) {
    return Lwm2mCore_WriteResourceValue(context, o, aclInstanceId, res, 0, reinterpret_cast<const uint8_t *>(&v), 4);
  };
  if (word(0, objectId) || word(1, instanceId) || word(3, owner)) return -1;
  if (!Lwm2mCore_EntityExists(context, o, aclInstanceId, 2, -1) &&
      Lwm2mCore_CreateResource(context, o, aclInstanceId, 2) != 0)
    return -1;
  return Lwm2mCore_WriteResourceValue(context, o, aclInstanceId, 2, shortServerId, &access, 1) == 0 ? 0 : -1;
}

int32_t OstrelACL_SetAccess(Lwm2mContext *context, int32_t objectId, int32_t instanceId, uint8_t access,
                            int32_t shortServerId) {
  if (!context) return -1;
  const Lwm2mAclInfo *a = Lwm2mAcl_LookupByTarget(context, objectId, instanceId);
  const int32_t aclInstanceId = a ? a->aclInstanceId : Lwm2mAcl_GetFreeInstanceId(context);
  const int32_t owner = a ? a->owner : shortServerId;
  return OstrelACL_WriteInstance(context, aclInstanceId, objectId, instanceId, access, shortServerId, owner) == 0
             ? aclInstanceId
             : -1;
}

int32_t ostrel_lwm2m_acl_check(Lwm2mContext *context, int32_t shortServerId, uint32_t operation,
                               int32_t objectId, int32_t instanceId) {
  if (!context) return LWM2M_RESULT_UNAUTHORIZED;
  // Without a configuration block the block's defaults hold: checking on.
  const uint8_t *block = context->configBlock;
  const uint8_t active = block ? block[lwm2m::kCfgAclActive] : 1;
  const uint8_t test = block ? block[lwm2m::kCfgAclTestActive] : 0;
  if (!active && !test) return LWM2M_RESULT_SUCCESS;
  if (objectId == LWM2M_ACL_OBJECT && operation != LWM2M_ACL_WRITE && operation != LWM2M_ACL_DELETE)
    return LWM2M_RESULT_SUCCESS;
  if (test && objectId != LWM2M_ACL_OBJECT && objectId != 16) return LWM2M_RESULT_SUCCESS;
  if (Lwm2mCore_CountServers(context) == 1) return LWM2M_RESULT_SUCCESS;
  const int32_t target = (operation & LWM2M_ACL_CREATE) || instanceId < 0 ? 65535 : instanceId;
  if (objectId == LWM2M_ACL_OBJECT) {
    const Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(context, instanceId);
    return a && a->owner == shortServerId ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_UNAUTHORIZED;
  }
  int32_t answer = LWM2M_RESULT_UNAUTHORIZED;
  Lwm2mList *list = Lwm2mCore_GetAclList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    Lwm2mAclInfo *a = acl_of(p);
    if (a->objectId != objectId || a->instanceId != target) continue;
    if (a->owner == shortServerId) {
      answer = LWM2M_RESULT_SUCCESS;
    } else if (const Lwm2mAclEntry *e = Lwm2mAcl_LookupEntry(a, shortServerId)) {
      answer = (e->access & operation) ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_UNAUTHORIZED;
    }
  }
  return answer;
}

}  // extern "C"
