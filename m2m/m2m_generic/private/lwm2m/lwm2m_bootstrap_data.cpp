// The bootstrap data of a context (lwm2m_bootstrap_data.h): the list of
// the instances a bootstrap server wrote, its limits, and the completion
// flags that the bootstrap's end reads.
#include "lwm2m_bootstrap_data.h"

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

constexpr int32_t kAclObject = 2;

Lwm2mCoreBootstrapEntry *entry_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mCoreBootstrapEntry *>(p); }

int32_t fail(int16_t code, int32_t rc) {
  Lwm2mResult_SetLast(code);
  return rc;
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_GetMinAclInstances(Lwm2mContext *context, int32_t *count) {
  Lwm2mDefinitionRegistry *registry = context ? Lwm2mDefinition_GetRegistry(context) : nullptr;
  if (!context || !registry || !count) {
    LWM2M_ERR("Invalid arguments, error getting the minimum number of ACL instances");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  int32_t n = 0;
  for (int32_t o = Lwm2mDefinition_GetNextObjectId(registry, -1); o >= 0;
       o = Lwm2mDefinition_GetNextObjectId(registry, o))
    if (o != kAclObject) n += 1 + Lwm2mCore_GetObjectNumInstances(context, o);
  *count = n;
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_AddBootstrapEntry(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  if (!context) {
    LWM2M_ERR("Invalid context, bad arguments");
    return fail(LWM2M_RESULT_BAD_REQUEST, -2);
  }
  if (objectId < 0 || objectId >= 65535 || instanceId < 0 || instanceId > 65534) {
    LWM2M_ERR("Invalid object ID or object instance ID, bad arguments");
    return fail(LWM2M_RESULT_BAD_REQUEST, -2);
  }
  int32_t all = 0, others = 0;
  for (Lwm2mList *p = context->bootstrapData.next; p != &context->bootstrapData; p = p->next) {
    const Lwm2mCoreBootstrapEntry *e = entry_of(p);
    if (e->objectId == objectId && e->instanceId == instanceId) return fail(LWM2M_RESULT_CHANGED, 0);
    all++;
    if (e->objectId != kAclObject) others++;
  }
  if (objectId == kAclObject) {
    int32_t minimum = 0;
    if (Lwm2mCore_GetMinAclInstances(context, &minimum) != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERR("Failed to determine minimum number of Acl Instances");
      return fail(LWM2M_RESULT_INTERNAL, -1);
    }
    if (all >= minimum + LWM2M_BOOTSTRAP_MAX_ENTRIES) {
      LWM2M_ERR("The requested number of bootstrap acl entries is exceeding the maximum allowed (%d)",
                minimum + LWM2M_BOOTSTRAP_MAX_ENTRIES);
      return fail(LWM2M_RESULT_INTERNAL, -1);
    }
  } else if (others >= LWM2M_BOOTSTRAP_MAX_ENTRIES) {
    LWM2M_ERR("The requested number of bootstrap entries is exceeding the maximum allowed (%d)",
              LWM2M_BOOTSTRAP_MAX_ENTRIES);
    return fail(LWM2M_RESULT_INTERNAL, -1);
  }
  auto *e = lwm2m::alloc_record<Lwm2mCoreBootstrapEntry>();
  if (!e) {
    LWM2M_ERR("Memory allocation error");
    return fail(LWM2M_RESULT_INTERNAL, -1);
  }
  Lwm2mList_Init(&e->link);
  e->objectId = objectId;
  e->instanceId = instanceId;
  Lwm2mList_AddTail(&e->link, &context->bootstrapData);
  return fail(LWM2M_RESULT_CHANGED, 0);
}

int32_t Lwm2mCore_HasBootstrapEntryForObject(Lwm2mContext *context, int32_t objectId, uint8_t *flag) {
  if (!flag) {
    LWM2M_ERR("Invalid output, bad arguments");
    return -2;
  }
  *flag = 0;
  if (!context) {
    LWM2M_ERR("Invalid context, bad arguments");
    return -2;
  }
  if (objectId < 0 || objectId > 65534) {
    LWM2M_ERR("Invalid object ID, bad arguments");
    return -2;
  }
  for (Lwm2mList *p = context->bootstrapData.next; p != &context->bootstrapData; p = p->next)
    if (entry_of(p)->objectId == objectId) *flag = 1;
  return 0;
}

int32_t Lwm2mCore_ResetBootstrapEntries(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERR("Invalid context, bad arguments");
    return -2;
  }
  while (!Lwm2mList_IsEmpty(&context->bootstrapData)) {
    Lwm2mList *p = context->bootstrapData.next;
    Lwm2mList_Remove(p);
    lwm2m::release(p);
  }
  Lwm2mList_Init(&context->bootstrapData);
  return 0;
}

Lwm2mList *Lwm2mCore_GetBootstrapEntries(Lwm2mContext *context) { return context ? &context->bootstrapData : nullptr; }

uint8_t Lwm2mCore_GetBootstrapCompletion(const Lwm2mContext *context) {
  return context ? context->bootstrapCompletion : 0;
}
void Lwm2mCore_SetBootstrapCompletion(Lwm2mContext *context, uint8_t completion) {
  if (context) context->bootstrapCompletion = completion;
}
uint8_t Lwm2mCore_GetBootstrapDataToStore(const Lwm2mContext *context) {
  return context ? context->bootstrapDataToStore : 0;
}
void Lwm2mCore_SetBootstrapDataToStore(Lwm2mContext *context, uint8_t flag) {
  if (context) context->bootstrapDataToStore = flag;
}

}  // extern "C"
