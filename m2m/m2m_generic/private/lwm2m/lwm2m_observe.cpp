// Observations of the client core (lwm2m_observe.h): the observer list of a
// context, change detection on digests with the attribute checks, the
// notification pass with its back-off and forced resends, and the records
// that carry an observation across a restart.
#include "lwm2m_observe.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "lwm2m_codec.h"
#include "lwm2m_digest.h"
#include "lwm2m_internal.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_observe"

namespace {

constexpr uint64_t kShortBackoffMs = 5000;
constexpr uint64_t kLongBackoffMs = 60000;
constexpr int32_t kShortBackoffErrors = 8;
constexpr uint64_t kAckWaitMs = 60000;
constexpr int32_t kMaxForced = 5;

Lwm2mObserveHooks g_hooks = {};

Lwm2mObserver *observer_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mObserver *>(p); }
Lwm2mObserverValue *value_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mObserverValue *>(p); }

bool send_allowed(Lwm2mContext *c) { return !g_hooks.send_allowed || g_hooks.send_allowed(c) == 1; }

int32_t persist(Lwm2mContext *c, const Lwm2mObservationInfo &info, int32_t mode) {
  return g_hooks.persist ? g_hooks.persist(c, &info, mode) : -3;
}

int32_t drop_queued(Lwm2mContext *c, int32_t ssid, int32_t o, int32_t i, int32_t r) {
  return g_hooks.drop_queued ? g_hooks.drop_queued(c, ssid, o, i, r) : 0;
}

uint16_t level(int32_t id) { return id < 0 || id > 65535 ? 65535 : uint16_t(id); }

// The path of an observation is a valid URI: an object, then levels without
// a gap.
bool valid_path(int32_t o, int32_t i, int32_t r) {
  if (o < 0 || o >= 65535) return false;
  if (i < 0 || i >= 65535) return r < 0 || r >= 65535 ? i < 0 || i >= 65535 : false;
  return true;
}

// The attribute entry of (server, path), without creating one.
const Lwm2mAttributeRecord *find_attributes(const Lwm2mContext *c, int32_t ssid, int32_t o, int32_t i, int32_t r) {
  if (!c || !c->attributes) return nullptr;
  for (Lwm2mList *p = c->attributes->next; p != c->attributes; p = p->next) {
    const auto *a = reinterpret_cast<const Lwm2mAttributeRecord *>(p);
    if (a->shortServerId == ssid && a->objectId == o && a->instanceId == i && a->resourceId == r) return a;
  }
  return nullptr;
}

// The effective attributes of a path: each from the most specific level
// that sets it.
struct Effective {
  const Lwm2mAttributeRecord *levels[3] = {};  // resource, instance, object
  const Lwm2mAttributeRecord *with(int32_t attribute) const {
    return Lwm2mObjectStore_InheritAttribute(attribute, levels[0], levels[1], levels[2]);
  }
};

Effective effective(const Lwm2mContext *c, int32_t ssid, int32_t o, int32_t i, int32_t r) {
  Effective e;
  if (r >= 0) e.levels[0] = find_attributes(c, ssid, o, i, r);
  if (i >= 0) e.levels[1] = find_attributes(c, ssid, o, i, -1);
  e.levels[2] = find_attributes(c, ssid, o, -1, -1);
  return e;
}

void periods(Lwm2mContext *c, const Lwm2mObserver &ob, int32_t *pmin, int32_t *pmax) {
  const Effective e = effective(c, ob.shortServerId, ob.objectId, ob.instanceId, ob.resourceId);
  if (const Lwm2mAttributeRecord *a = e.with(LWM2M_ATTR_PMIN)) {
    *pmin = a->pmin;
  } else {
    const int32_t d = Lwm2mServer_GetDefaultMinimumPeriod(c, ob.shortServerId);
    *pmin = d < 0 ? 0 : d;
  }
  if (const Lwm2mAttributeRecord *a = e.with(LWM2M_ATTR_PMAX)) *pmax = a->pmax;
  else *pmax = Lwm2mServer_GetDefaultMaximumPeriod(c, ob.shortServerId);
}

// A 32-bit difference, sign-extended and compared unsigned with elapsed:
// a negative one never counts.
bool below(int32_t period, int64_t lead, uint64_t elapsed) {
  const int32_t d = int32_t(int64_t(period) - lead);
  return uint64_t(int64_t(d)) < elapsed;
}

int64_t as_int(const uint8_t *v, uint32_t n) {
  if (!v) return 0;
  switch (n) {
    case 1: return int8_t(v[0]);
    case 2: { int16_t x; std::memcpy(&x, v, 2); return x; }
    case 4: { int32_t x; std::memcpy(&x, v, 4); return x; }
    case 8: { int64_t x; std::memcpy(&x, v, 8); return x; }
    default: return 0;
  }
}

double as_double(const uint8_t *v, uint32_t n) {
  if (!v) return 0.0;
  if (n == 4) { float f; std::memcpy(&f, v, 4); return f; }
  if (n == 8) { double d; std::memcpy(&d, v, 8); return d; }
  return 0.0;
}

// The attribute rules for one move of a value from its reference: 1 when it
// is not to be notified (the reference stays). Integers come as floats,
// floats as doubles; the thresholds are widened to T.
template <typename T>
uint8_t suppress_move(bool equal, T reference, T current, const Effective &e, float step) {
  if (equal) return 1;
  const Lwm2mAttributeRecord *gt = e.with(LWM2M_ATTR_GT);
  const Lwm2mAttributeRecord *lt = e.with(LWM2M_ATTR_LT);
  const Lwm2mAttributeRecord *st = e.with(LWM2M_ATTR_STEP);
  auto crossed = [&](float threshold) { return (reference > T(threshold)) != (current > T(threshold)); };
  if (gt && crossed(gt->gt)) return 0;
  if (lt && crossed(lt->lt)) return 0;
  if (st) return step < st->st ? 1 : 0;
  return gt || lt ? 1 : 0;
}

uint8_t evaluate(uint16_t type, const Lwm2mObserverValue *ref, const uint8_t *value, uint32_t length,
                 const Effective &e) {
  const uint8_t *rv = ref ? ref->value : nullptr;
  const uint32_t rn = ref ? ref->length : 0;
  switch (type) {
    case KiriResourceType_Integer:
    case KiriResourceType_Time:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_TimeArray: {
      const int64_t a = as_int(rv, rn), b = as_int(value, length);
      const int32_t d = int32_t(uint32_t(uint64_t(a)) - uint32_t(uint64_t(b)));
      return suppress_move(a == b, float(a), float(b), e, std::fabs(float(d)));
    }
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      const double a = as_double(rv, rn), b = as_double(value, length);
      const float step = float(std::abs(int32_t(std::trunc(a - b))));
      return suppress_move(a == b, a, b, e, step);
    }
    case KiriResourceType_String:
    case KiriResourceType_Boolean:
    case KiriResourceType_Opaque:
    case KiriResourceType_ObjectLink:
    case KiriResourceType_StringArray:
    case KiriResourceType_BooleanArray:
    case KiriResourceType_OpaqueArray:
    case KiriResourceType_ObjectLinkArray: return 0;
    default: LWM2M_ERR("Unrecognized resource type: %d", int(type)); return 0;
  }
}

// Runs a digest on the caller's context, or on one of its own that it
// finishes into the output (only when the digest succeeded).
template <typename Body> int32_t with_digest(char *output, size_t outputSize, dtls_sha256_ctx *d, Body body) {
  if (d) return body(d);
  dtls_sha256_ctx *own = Lwm2mDigest_Create();
  if (!own) return 3;
  const int32_t rc = body(own);
  Lwm2mDigest_FinishHex(own, rc == 0 ? output : nullptr, outputSize);
  return rc;
}

Lwm2mObservationInfo info_of(const Lwm2mObserver &ob) {
  Lwm2mObservationInfo info = {};
  info.shortServerId = uint16_t(ob.shortServerId);
  info.path[0] = level(ob.objectId);
  info.path[1] = level(ob.instanceId);
  info.path[2] = level(ob.resourceId);
  info.path[3] = 65535;
  return info;
}

// Stores the observation with the Observe number its next notification
// is to carry.
int32_t store(Lwm2mContext *context, const Lwm2mObserver &ob, uint32_t sequence) {
  if (!valid_path(ob.objectId, ob.instanceId, ob.resourceId)) {
    LWM2M_ERR("Store observation info related to /%d/%d/%d-%d (%d) failed. INVALID URI", ob.objectId, ob.instanceId,
              ob.resourceId, -1, ob.shortServerId);
    return -1;
  }
  if (ob.tokenLength < 1 || ob.tokenLength > 128) {
    LWM2M_ERR("Store observation info related to /%d/%d/%d-%d (%d) failed. INVALID TOKEN LEN %d", ob.objectId,
              ob.instanceId, ob.resourceId, -1, ob.shortServerId, ob.tokenLength);
    return -1;
  }
  Lwm2mObservationInfo info = info_of(ob);
  info.token = ob.token;
  info.tokenLength = uint32_t(ob.tokenLength);
  info.lastNotifyTime = ob.lastNotifyTime;
  info.sequence = sequence;
  info.messageId = uint32_t(ob.messageId);
  info.contentType = ob.contentType;
  info.digest = ob.digest;
  info.digestLength = 64;
  for (Lwm2mList *p = ob.values.next; p != &ob.values; p = p->next) {
    const Lwm2mObserverValue *v = value_of(p);
    if (v->resourceInstanceId < 0 || v->resourceInstanceId > 65534 || !v->length) continue;
    if (info.valueCount == LWM2M_OBSERVATION_INFO_VALUES) {
      LWM2M_ERR("Store of failed for /%d/%d/%d-%d (%d). HEAP ERR", ob.objectId, ob.instanceId, ob.resourceId, -1,
                ob.shortServerId);
      break;
    }
    info.values[info.valueCount++] = {uint16_t(v->resourceInstanceId), v->value, v->length};
  }
  const int32_t rc = persist(context, info, 0);
  if (rc != 0 && rc != -3) {
    LWM2M_ERR("Store observation info related to /%d/%d/%d-%d (%d) failed. UPDATE ERROR", ob.objectId, ob.instanceId,
              ob.resourceId, -1, ob.shortServerId);
    return -1;
  }
  return 0;
}

void free_values(Lwm2mObserver *ob, int32_t ri) {
  for (Lwm2mList *p = ob->values.next; p != &ob->values;) {
    Lwm2mList *next = p->next;
    Lwm2mObserverValue *v = value_of(p);
    if (ri == -1 || v->resourceInstanceId == ri) {
      Lwm2mList_Remove(p);
      lwm2m::release(v->value);
      lwm2m::release(v);
    }
    p = next;
  }
}

void unlink_and_free(Lwm2mObserver *ob) {
  free_values(ob, -1);
  Lwm2mList_Remove(&ob->link);
  lwm2m::release(ob->callbackContext);
  lwm2m::release(ob);
}

}  // namespace

extern "C" {

int32_t Lwm2m_DigestResourceValue(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, char *output,
                                  size_t outputSize, dtls_sha256_ctx *digest, Lwm2mObserver *ob) {
  if (!c) return 3;
  return with_digest(output, outputSize, digest, [&](dtls_sha256_ctx *d) -> int32_t {
    const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(c->definitions, o, r);
    if (!def) {
      LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", o, r);
      return 19;
    }
    if (!c->store) {
      LWM2M_ERR("ERROR: Failed to retrieve context information.");
      return 19;
    }
    const uint8_t *value = nullptr;
    int32_t length = 0;
    // A single-instance resource keeps its value as instance 0.
    if (Lwm2mCore_ReadResource(c, o, i, r, ri < 0 ? 0 : ri, &value, &length) < 0 || (!value && length != 0)) return 3;
    Lwm2mDigest_Update(d, value, size_t(length));
    if (!ob) return 0;
    const Effective e = effective(c, ob->shortServerId, o, i, r);
    Lwm2mObserverValue *ref = Lwm2m_GetResourceObserverValue(ob, r, ri);
    if (!ref) return 0;
    ref->suppress = !ref->value ? 0 : evaluate(def->type, ref, value, uint32_t(length), e);
    if (!ref->suppress) Lwm2m_SetResourceObserverValue(ob, r, ri, value, uint32_t(length));
    return 0;
  });
}

int32_t Lwm2m_DigestResourceInstances(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, char *output,
                                      size_t outputSize, dtls_sha256_ctx *digest, Lwm2mObserver *ob) {
  if (!c) return 3;
  return with_digest(output, outputSize, digest, [&](dtls_sha256_ctx *d) -> int32_t {
    int32_t rc = 0;
    for (int32_t ri = Lwm2mCore_GetNextResourceInstanceId(c, o, i, r, -1); ri >= 0;
         ri = Lwm2mCore_GetNextResourceInstanceId(c, o, i, r, ri))
      if (Lwm2m_DigestResourceValue(c, o, i, r, ri, nullptr, 0, d, ob) != 0) rc = 3;
    return rc;
  });
}

int32_t Lwm2m_DigestResource(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, char *output, size_t outputSize,
                             dtls_sha256_ctx *digest, Lwm2mObserver *ob) {
  if (!c) return 3;
  return with_digest(output, outputSize, digest, [&](dtls_sha256_ctx *d) -> int32_t {
    const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(c->definitions, o, r);
    if (!def) {
      LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", o, r);
      return 19;
    }
    const int32_t rc = Lwm2mDefinition_IsMultiValued(def)
                           ? Lwm2m_DigestResourceInstances(c, o, i, r, nullptr, 0, d, ob)
                           : Lwm2m_DigestResourceValue(c, o, i, r, -1, nullptr, 0, d, ob);
    if (rc == 0 && ob) ob->notifyStatus = uint8_t(Lwm2m_GetNotifyStatus(ob));
    return rc;
  });
}

int32_t Lwm2m_DigestObjectInstance(Lwm2mContext *c, int32_t o, int32_t i, char *output, size_t outputSize,
                                   dtls_sha256_ctx *digest, Lwm2mObserver *ob) {
  if (!c) return 3;
  return with_digest(output, outputSize, digest, [&](dtls_sha256_ctx *d) -> int32_t {
    for (int32_t r = Lwm2mCore_GetNextResourceId(c, o, i, -1); r >= 0; r = Lwm2mCore_GetNextResourceId(c, o, i, r)) {
      const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(c->definitions, o, r);
      if (!def) {
        LWM2M_ERR("ERROR: Failed to determine resource definition - Object %d Resource %d", o, r);
        return 19;
      }
      if (!(def->operations & LWM2M_OP_READ) || (def->operations & LWM2M_OP_EXECUTE)) continue;
      if (const int32_t rc = Lwm2m_DigestResource(c, o, i, r, nullptr, 0, d, ob)) return rc;
    }
    return 0;
  });
}

int32_t Lwm2m_DigestObject(Lwm2mContext *c, int32_t o, char *output, size_t outputSize, dtls_sha256_ctx *digest,
                           Lwm2mObserver *ob) {
  if (!c) return 3;
  return with_digest(output, outputSize, digest, [&](dtls_sha256_ctx *d) -> int32_t {
    if (!Lwm2mDefinition_LookupObject(c->definitions, o)) {
      LWM2M_ERR("ERROR: Failed to determine definition - Object %d ", o);
      return 19;
    }
    for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(c, o, -1); i >= 0;
         i = Lwm2mCore_GetNextObjectInstanceId(c, o, i))
      if (const int32_t rc = Lwm2m_DigestObjectInstance(c, o, i, nullptr, 0, d, ob)) return rc;
    return 0;
  });
}

void Lwm2mObserve_SetHooks(const Lwm2mObserveHooks *hooks) { g_hooks = hooks ? *hooks : Lwm2mObserveHooks{}; }

Lwm2mList *Lwm2mCore_GetObserverList(Lwm2mContext *context) { return context ? &context->observations : nullptr; }

Lwm2mObserver *Lwm2mCore_LookupObserverByServerId(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                                  int32_t instanceId, int32_t resourceId) {
  if (!context) {
    LWM2M_ERR("Invalid context");
    return nullptr;
  }
  if (shortServerId >= 65535) {
    LWM2M_ERR("Invalid shsid %d", shortServerId);
    return nullptr;
  }
  for (Lwm2mList *p = context->observations.next; p != &context->observations; p = p->next) {
    Lwm2mObserver *ob = observer_of(p);
    if (ob->shortServerId == shortServerId && ob->objectId == objectId && ob->instanceId == instanceId &&
        ob->resourceId == resourceId)
      return ob;
  }
  return nullptr;
}

Lwm2mObserver *LookupObserver(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                              int32_t instanceId, int32_t resourceId) {
  if (!context || !address) {
    LWM2M_ERR("LookupObserver failed. INVALID ARGS");
    return nullptr;
  }
  const int32_t ssid = Lwm2mSecurity_GetShsidByAddress(context, address, 1);
  if (ssid < 0 || ssid >= 65535) {
    LWM2M_ERR("LookupObserver failed. INVALID SHSID %d", ssid);
    return nullptr;
  }
  return Lwm2mCore_LookupObserverByServerId(context, ssid, objectId, instanceId, resourceId);
}

Lwm2mObserver *Lwm2mCore_LookupObserverByMessageId(Lwm2mContext *context, const Lwm2mAddress *address,
                                                   int32_t messageId) {
  if (!context || !address) return nullptr;
  for (Lwm2mList *p = context->observations.next; p != &context->observations; p = p->next) {
    Lwm2mObserver *ob = observer_of(p);
    if (ob->messageId == messageId && Lwm2mCore_CompareAddresses(&ob->address, address) == 0) return ob;
  }
  return nullptr;
}

int32_t Lwm2m_Observe(Lwm2mContext *context, const Lwm2mAddress *address, const uint8_t *token, int32_t tokenLength,
                      int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t contentType,
                      Lwm2mNotifyCallback callback, void *callbackContext) {
  if (!context || !address || !token || tokenLength < 0 || tokenLength >= 128) return -1;
  if (objectId <= 0 || !valid_path(objectId, instanceId, resourceId)) {
    LWM2M_ERR("Lwm2m_Observe failed. Invalid resource details /%d/%d/%d", objectId, instanceId, resourceId);
    return -1;
  }
  const int32_t ssid = Lwm2mSecurity_GetShsidByAddress(context, address, 1);
  if (ssid < 0 || ssid >= 65535) {
    LWM2M_ERR("Lwm2m_Observe failed. Invalid SHSID %d", ssid);
    return -1;
  }
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(context, ssid, objectId, instanceId, resourceId);
  if (!ob) {
    ob = lwm2m::alloc_record<Lwm2mObserver>();
    if (!ob) {
      LWM2M_ERR("Error allocating memory\n");
      return -1;
    }
    Lwm2mList_Init(&ob->values);
    Lwm2mList_AddTail(&ob->link, &context->observations);
    ob->objectId = objectId;
    ob->instanceId = instanceId < 0 ? -1 : instanceId;
    ob->resourceId = resourceId < 0 ? -1 : resourceId;
    ob->context = context;
  } else if (ob->callbackContext != callbackContext) {
    lwm2m::release(ob->callbackContext);
  }
  const uint64_t now = lwm2m::now_ms();
  ob->contentType = int16_t(contentType);
  ob->lastNotifyTime = ob->lastSendFailureTime = now;
  ob->callback = callback;
  ob->callbackContext = callbackContext;
  ob->changed = 0;
  ob->tokenLength = tokenLength;
  ob->sequence = 1;
  ob->sendErrors = 0;
  ob->wakeUpSent = 0;
  ob->shortServerId = ssid;
  ob->confirmableSentTime = ob->ackTime = 0;
  ob->forcedCount = 0;
  std::memset(ob->token, 0, sizeof ob->token);
  std::memcpy(ob->token, token, size_t(tokenLength));
  ob->address = *address;
  std::memset(ob->digest, 0, sizeof ob->digest);
  ob->digestValid = 0;
  Lwm2m_UpdateObserversChanged(context, objectId, ob->instanceId, ob->resourceId, 1);
  if (Lwm2m_StoreObservationInfo(context, ssid, objectId, ob->instanceId, ob->resourceId) != 0)
    LWM2M_ERR("Failed storing observation info related to /%d/%d/%d-%d (%d).", objectId, ob->instanceId,
              ob->resourceId, -1, ssid);
  return 0;
}

int32_t Lwm2m_FreeObservation(Lwm2mObserver *observation) {
  if (!observation) return 3;
  Lwm2mObserver *ob = observation;
  LWM2M_INFO("Free observation entered for /%d/%d/%d (%d).", ob->objectId, ob->instanceId, ob->resourceId,
             ob->shortServerId);
  free_values(ob, -1);
  if (valid_path(ob->objectId, ob->instanceId, ob->resourceId)) {
    const int32_t rc = persist(ob->context, info_of(*ob), 1);
    if (rc != 0 && rc != -3)
      LWM2M_ERR("Reset persistency info for /%d/%d/%d (%d) failed.", ob->objectId, ob->instanceId, ob->resourceId,
                ob->shortServerId);
    if (drop_queued(ob->context, ob->shortServerId, ob->objectId, ob->instanceId, ob->resourceId) != 0)
      LWM2M_ERR("Reset queue info persistency for /%d/%d/%d (%d) failed", ob->objectId, ob->instanceId,
                ob->resourceId, ob->shortServerId);
  } else {
    LWM2M_ERR("INVALID URI /%d/%d/%d (%d)", ob->objectId, ob->instanceId, ob->resourceId, ob->shortServerId);
  }
  unlink_and_free(ob);
  return 0;
}

void Lwm2m_FreeAllObservations(Lwm2mContext *context) {
  if (!context) return;
  while (!Lwm2mList_IsEmpty(&context->observations)) unlink_and_free(observer_of(context->observations.next));
}

int32_t Lwm2m_FreeObservationsByShsid(Lwm2mContext *context, int32_t shortServerId) {
  int32_t rc = 0;
  if (!context || shortServerId < 1 || shortServerId > 65535) {
    rc = -2;
  } else {
    LWM2M_INFO("Free all Observation by shsid %d required", shortServerId);
    for (Lwm2mList *p = context->observations.next; p != &context->observations;) {
      Lwm2mList *next = p->next;
      if (observer_of(p)->shortServerId == shortServerId && Lwm2m_FreeObservation(observer_of(p)) != 0) rc = -1;
      p = next;
    }
    Lwm2mObservationInfo all = {};
    all.shortServerId = uint16_t(shortServerId);
    all.path[0] = all.path[1] = all.path[2] = all.path[3] = 65535;
    const int32_t stored = persist(context, all, 1);
    if (stored != 0 && stored != -3) LWM2M_ERR("Reset all OBS info for shsid %d failed", shortServerId);
    if (drop_queued(context, shortServerId, -1, -1, -1) != 0)
      LWM2M_ERR("Reset all OBSQUEUE info for shsid %d failed", shortServerId);
  }
  if (rc != 0) LWM2M_ERR("Reset Observation by shsid %d failed. RES %d", shortServerId, rc);
  return rc;
}

int32_t Lwm2m_FreeObservationsByUri(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!context) return -1;
  int32_t rc = 0;
  for (Lwm2mList *p = context->observations.next; p != &context->observations;) {
    Lwm2mList *next = p->next;
    Lwm2mObserver *ob = observer_of(p);
    if (ob->objectId == objectId && ob->instanceId == instanceId && ob->resourceId == resourceId &&
        Lwm2m_FreeObservation(ob) != 0)
      rc = -1;
    p = next;
  }
  return rc;
}

int32_t Lwm2m_FreeObservationsBelow(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!context) return -1;
  int32_t rc = 0;
  for (Lwm2mList *p = context->observations.next; p != &context->observations;) {
    Lwm2mList *next = p->next;
    Lwm2mObserver *ob = observer_of(p);
    if (ob->objectId == objectId && (instanceId < 0 || ob->instanceId == instanceId) &&
        (resourceId < 0 || ob->resourceId == resourceId) && Lwm2m_FreeObservation(ob) != 0)
      rc = -1;
    p = next;
  }
  return rc;
}

int32_t Lwm2m_CancelObserve(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId, int32_t instanceId,
                            int32_t resourceId) {
  Lwm2mObserver *ob = LookupObserver(context, address, objectId, instanceId, resourceId);
  if (!ob) {
    LWM2M_INFO("Cancel Observe /%d/%d/%d. Not Found.", objectId, instanceId, resourceId);
    return -1;
  }
  if (Lwm2m_FreeObservation(ob) != 0) {
    LWM2M_ERR("Cancel Observe /%d/%d/%d. Error.", objectId, instanceId, resourceId);
    return -1;
  }
  return 0;
}

int32_t Lwm2mCore_CancelObserveByMessageId(Lwm2mContext *context, const Lwm2mAddress *address, int32_t messageId) {
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByMessageId(context, address, messageId);
  if (!ob) return -1;
  return Lwm2m_CancelObserve(context, address, ob->objectId, ob->instanceId, ob->resourceId);
}

int32_t Lwm2m_UpdateObserversChanged(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t clearAfterStore) {
  if (!context) return 3;
  int32_t rc = 0;
  for (Lwm2mList *p = context->observations.next; p != &context->observations;) {
    Lwm2mList *next = p->next;
    Lwm2mObserver *ob = observer_of(p);
    p = next;
    if (ob->objectId != objectId) continue;
    if (ob->instanceId != -1 && ob->instanceId != instanceId) continue;
    if (ob->resourceId != -1 && ob->resourceId != resourceId) continue;
    char digest[LWM2M_OBSERVE_DIGEST_BYTES] = {};
    ob->notifyStatus = 0;
    // The reported path is digested, not the observation's own.
    if (resourceId >= 0)
      rc = Lwm2m_DigestResource(context, objectId, instanceId, resourceId, digest, sizeof digest, nullptr, ob);
    else if (instanceId >= 0)
      rc = Lwm2m_DigestObjectInstance(context, objectId, instanceId, digest, sizeof digest, nullptr, ob);
    else
      rc = Lwm2m_DigestObject(context, objectId, digest, sizeof digest, nullptr, ob);
    if (rc != 0) {
      ob->changed = 0;
      continue;
    }
    if (std::memcmp(digest, ob->digest, 64) != 0 && (ob->notifyStatus != 1 || resourceId < 0)) ob->changed = 1;
    if (ob->changed) {
      std::memcpy(ob->digest, digest, 64);
      ob->digest[64] = 0;
      ob->digestValid = 1;
      if (clearAfterStore) ob->changed = 0;
    }
  }
  return rc;
}

void Lwm2m_ProcessNotifications(Lwm2mContext *context, int32_t limit) {
  if (!context) return;
  const uint64_t now = lwm2m::now_ms();
  int32_t sent = 0;
  for (Lwm2mList *p = context->observations.next; p != &context->observations;) {
    Lwm2mList *next = p->next;
    Lwm2mObserver *ob = observer_of(p);
    p = next;
    int32_t pmin = 0, pmax = 0;
    periods(context, *ob, &pmin, &pmax);
    const uint64_t elapsed = (now - ob->lastNotifyTime) / 1000;
    bool skip = false;
    if (ob->sendErrors > 0) {
      const uint64_t wait = ob->sendErrors <= kShortBackoffErrors ? kShortBackoffMs : kLongBackoffMs;
      if (now - ob->lastSendFailureTime < wait) skip = true;
      else if (ob->sendErrors > kShortBackoffErrors) ob->sendErrors = 0;
    }
    if (!skip) {
      if (ob->ackTime < ob->confirmableSentTime && !Lwm2mServer_GetNotificationStoring(context, ob->shortServerId) &&
          ob->forcedCount < kMaxForced && now - ob->confirmableSentTime > kAckWaitMs) {
        ob->changed = 1;
        ob->ackTime = ob->confirmableSentTime = 0;
        ob->forcedCount++;
        LWM2M_INFO("Ack for notify /%d/%d/%d shsid %d not received. Forcing changed status", ob->objectId,
                   ob->instanceId, ob->resourceId, ob->shortServerId);
      }
      int32_t lead = 0;
      const bool due = (ob->changed && below(pmin, 0, elapsed)) || (pmax > 0 && below(pmax, 0, elapsed));
      const bool allowed = due && send_allowed(context);
      if (!g_hooks.wake_up_lead || g_hooks.wake_up_lead(context, &lead) == 0) {
        const bool close = (ob->changed && below(pmin, lead, elapsed)) || (pmax >= 0 && below(pmax, lead, elapsed));
        // A notification already due that the gate holds wakes the agent
        // too: one whose period is shorter than the lead (a change under
        // pmin 0) has no "ahead of time", and would otherwise wait for a
        // session nobody asked for.
        if ((close || (due && !allowed)) && !ob->wakeUpSent && g_hooks.wake_up && g_hooks.wake_up(context) == 0)
          ob->wakeUpSent = 1;
      }
      if (allowed) {
        LWM2M_INFO("Send notify /%d/%d/%d shsid %d - Elapsed %llu - pMin %d, pMax %d", ob->objectId, ob->instanceId,
                   ob->resourceId, ob->shortServerId, static_cast<unsigned long long>(elapsed), pmin, pmax);
        ob->notifyResult = 0;
        // The sender may release this observation: look it up again after.
        const int32_t o = ob->objectId, i = ob->instanceId, r = ob->resourceId, ssid = ob->shortServerId;
        // The number after this one is stored before this one goes out: a
        // restart at any time after the send goes on above it, never
        // repeats it (a send that fails only leaves a gap). Once sent, the
        // observation is stored again with the message id it went with.
        if (store(context, *ob, uint32_t(ob->sequence) + 1) != 0)
          LWM2M_ERR("Failed storing observation info related to /%d/%d/%d-%d (%d).", o, i, r, -1, ssid);
        if (ob->callback)
          ob->callback(context, &ob->address, ob->sequence, ob->token, ob->tokenLength, o, i, r, ob->contentType,
                       ob->callbackContext);
        ob = Lwm2mCore_LookupObserverByServerId(context, ssid, o, i, r);
        if (ob && ob->notifyResult == 1) {
          LWM2M_INFO("updating last update now and changed false ");
          ob->sequence++;
          ob->changed = 0;
          ob->lastNotifyTime = now;
          ob->wakeUpSent = 0;
          ob->sendErrors = 0;
          sent++;
          if (Lwm2m_StoreObservationInfo(context, ssid, o, i, r) != 0)
            LWM2M_ERR("Failed storing observation info related to /%d/%d/%d-%d (%d).", o, i, r, -1, ssid);
        } else if (ob) {
          ob->sendErrors++;
          ob->lastSendFailureTime = now;
          LWM2M_ERR("/%d/%d/%d Send failed, sentError=%d", o, i, r, ob->sendErrors);
        }
      }
    }
    if (limit > 0 && sent >= limit) {
      LWM2M_INFO("Simultaneous notifies limit reached. Skip to the next time slots");
      return;
    }
  }
}

int32_t Lwm2m_SetNotifyResult(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                              int32_t instanceId, int32_t resourceId, uint8_t result) {
  Lwm2mObserver *ob = LookupObserver(context, address, objectId, instanceId, resourceId);
  if (!ob) return -2;
  ob->notifyResult = result;
  return 0;
}

int32_t Lwm2m_SetNotifySent(Lwm2mContext *context, const Lwm2mAddress *address, int32_t objectId,
                            int32_t instanceId, int32_t resourceId, int32_t messageId) {
  Lwm2mObserver *ob = LookupObserver(context, address, objectId, instanceId, resourceId);
  if (!ob) return -1;
  ob->messageId = messageId;
  ob->confirmableSentTime = lwm2m::now_ms();
  ob->forcedCount = 0;
  return 0;
}

int32_t Lwm2m_UpdateAckInfo(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                            int32_t resourceId, int32_t messageId) {
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(context, shortServerId, objectId, instanceId, resourceId);
  if (!ob) {
    LWM2M_ERR("Update ACK info for Observe /%d/%d/%d - msgID %d failed. RES %d", objectId, instanceId, resourceId,
              messageId, -1);
    return -1;
  }
  if (ob->messageId != messageId) return -5;
  ob->ackTime = lwm2m::now_ms();
  return 0;
}

int32_t Lwm2m_StoreObservationInfo(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId) {
  if (!context || shortServerId < 1 || shortServerId > 65535) {
    LWM2M_ERR("Store observation info related to /%d/%d/%d-%d (%d) failed. INVALID ARGS", objectId, instanceId,
              resourceId, -1, shortServerId);
    return -2;
  }
  const Lwm2mObserver *ob =
      Lwm2mCore_LookupObserverByServerId(context, shortServerId, objectId, instanceId, resourceId);
  if (!ob) {
    LWM2M_ERR("Store observation info related to /%d/%d/%d-%d (%d) failed. NOT FOUND", objectId, instanceId,
              resourceId, -1, shortServerId);
    return -1;
  }
  return store(context, *ob, uint32_t(ob->sequence));
}

int32_t Lwm2m_UpdateNotifyInfo(Lwm2mContext *context, const Lwm2mObservationInfo *info, Lwm2mNotifyCallback callback,
                               void *callbackContext) {
  if (!context || !info) return -2;
  const int32_t ssid = info->shortServerId;
  const int32_t o = info->path[0], i = info->path[1] == 65535 ? -1 : info->path[1],
                r = info->path[2] == 65535 ? -1 : info->path[2];
  char uri[256] = {};
  if (!info->token || info->tokenLength < 1 || info->tokenLength > 128 ||
      Lwm2m_GetServerURI(context, ssid, uri, sizeof uri) <= 0 || ssid < 1 || ssid >= 65535 ||
      !valid_path(o, i, r) || o == 0) {
    LWM2M_ERR("Update notify info related to /%d/%d/%d (%d) failed. INVALID DETAILS", o, i, r, ssid);
    return -1;
  }
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(context, ssid, o, i, r);
  if (ob && ob->lastNotifyTime >= info->lastNotifyTime) return 0;
  if (!ob) {
    ob = lwm2m::alloc_record<Lwm2mObserver>();
    if (!ob) {
      LWM2M_ERR("Update observe info related to /%d/%d/%d (%d) failed. HEAP ERR", o, i, r, ssid);
      return -1;
    }
    Lwm2mList_Init(&ob->values);
    Lwm2mList_AddTail(&ob->link, &context->observations);
    ob->objectId = o;
    ob->instanceId = i;
    ob->resourceId = r;
    ob->context = context;
  }
  ob->contentType = info->contentType;
  ob->lastNotifyTime = ob->lastSendFailureTime = info->lastNotifyTime;
  ob->callback = callback;
  ob->callbackContext = callbackContext;
  ob->changed = 0;
  ob->tokenLength = int32_t(info->tokenLength);
  std::memcpy(ob->token, info->token, info->tokenLength);
  ob->sequence = int32_t(info->sequence);
  ob->messageId = int32_t(info->messageId);
  ob->sendErrors = 0;
  ob->wakeUpSent = 0;
  ob->shortServerId = ssid;
  ob->confirmableSentTime = ob->ackTime = 0;
  ob->forcedCount = 0;
  if (info->digest && info->digestLength && info->digestLength <= 64) {
    std::memset(ob->digest, 0, sizeof ob->digest);
    std::memcpy(ob->digest, info->digest, info->digestLength);
    ob->digestValid = 1;
  } else {
    LWM2M_INFO("Update notify info related to /%d/%d/%d (%d) skip value details. INVALID LEN %d", o, i, r, ssid,
               int(info->digestLength));
  }
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, ssid);
  if (s && (s->addressValid[0] || s->addressValid[1])) ob->address = s->address;
  for (uint32_t k = 0; k < info->valueCount && k < LWM2M_OBSERVATION_INFO_VALUES; k++) {
    const Lwm2mObservationInfoValue &v = info->values[k];
    const int32_t ri = v.resourceInstanceId == 65535 ? -1 : v.resourceInstanceId;
    if (Lwm2m_SetObserverValue(ob, ri, v.value, v.length) != 0)
      LWM2M_ERR("Update notify info related to /%d/%d/%d-%d (%d) skip instance value details. SETUP ERROR", o, i, r,
                ri, ssid);
  }
  return 0;
}

int32_t Lwm2m_ObserversTimeAlignment(Lwm2mContext *context, uint64_t deltaMs, int32_t forward) {
  int32_t rc = 0;
  if (!context) {
    rc = -2;
  } else if (!Lwm2mList_IsEmpty(&context->observations)) {
    int32_t visited = 0;
    for (Lwm2mList *p = context->observations.next; p != &context->observations; p = p->next) {
      Lwm2mObserver *ob = observer_of(p);
      for (uint64_t *t : {&ob->lastNotifyTime, &ob->lastSendFailureTime, &ob->confirmableSentTime, &ob->ackTime})
        *t = forward ? *t + deltaMs : *t - deltaMs;
      LWM2M_INFO("Time alignment %s of %llu ms for obs /%d/%d/%d (shsid %d)", forward ? "forward" : "backward",
                 static_cast<unsigned long long>(deltaMs), ob->objectId, ob->instanceId, ob->resourceId,
                 ob->shortServerId);
      visited++;
    }
    if (!visited) rc = -1;
  }
  if (rc != 0) LWM2M_ERR("Time alignment fails. RES %d", rc);
  return rc;
}

Lwm2mObserverValue *Lwm2m_GetResourceObserverValue(Lwm2mObserver *observation, int32_t resourceId,
                                                   int32_t resourceInstanceId) {
  if (!observation) return nullptr;
  for (Lwm2mList *p = observation->values.next; p != &observation->values; p = p->next)
    if (value_of(p)->resourceId == resourceId && value_of(p)->resourceInstanceId == resourceInstanceId)
      return value_of(p);
  auto *v = lwm2m::alloc_record<Lwm2mObserverValue>();
  if (!v) return nullptr;
  v->resourceId = resourceId;
  v->resourceInstanceId = resourceInstanceId;
  Lwm2mList_AddTail(&v->link, &observation->values);
  return v;
}

Lwm2mObserverValue *Lwm2m_GetObserverValue(Lwm2mObserver *observation, int32_t resourceInstanceId) {
  return observation ? Lwm2m_GetResourceObserverValue(observation, observation->resourceId, resourceInstanceId)
                     : nullptr;
}

int32_t Lwm2m_SetObserverValue(Lwm2mObserver *observation, int32_t resourceInstanceId, const uint8_t *value,
                               uint32_t length) {
  return observation ? Lwm2m_SetResourceObserverValue(observation, observation->resourceId, resourceInstanceId,
                                                      value, length)
                     : 3;
}

int32_t Lwm2m_SetResourceObserverValue(Lwm2mObserver *observation, int32_t resourceId, int32_t resourceInstanceId,
                                       const uint8_t *value, uint32_t length) {
  Lwm2mObserverValue *v = Lwm2m_GetResourceObserverValue(observation, resourceId, resourceInstanceId);
  if (!v) return 3;
  uint8_t *copy = nullptr;
  if (length) {
    copy = static_cast<uint8_t *>(lwm2m::alloc_zeroed(length));
    if (!copy) return 3;
    if (value) std::memcpy(copy, value, length);
  }
  lwm2m::release(v->value);
  v->value = copy;
  v->length = length;
  return 0;
}

void Lwm2m_FreeObserverValues(Lwm2mObserver *observation, int32_t resourceInstanceId) {
  if (observation) free_values(observation, resourceInstanceId);
}

int32_t Lwm2m_GetNotifyStatus(const Lwm2mObserver *observation) {
  if (!observation) {
    LWM2M_ERR("Get notify status failed. INVALID ARGS");
    return 1;
  }
  for (Lwm2mList *p = observation->values.next; p != &observation->values; p = p->next)
    if (!value_of(p)->suppress) return 0;
  return 1;
}

int32_t Lwm2mCore_GetQueuedNotificationLimit(const Lwm2mContext *context) {
  return context ? context->queuedNotificationLimit : 0;
}

int32_t Lwm2mCore_EncodePath(Lwm2mContext *context, int32_t requester, int32_t objectId, int32_t instanceId,
                             int32_t resourceId, int32_t accept, uint64_t baseTimeMs, uint8_t lineBreak,
                             uint8_t *output, int32_t size, uint16_t *used) {
  if (!context || !output || size <= 0 || !used) return -1;
  const int32_t oir[3] = {objectId, instanceId, resourceId};
  const int32_t levels = resourceId >= 0 ? 3 : instanceId >= 0 ? 2 : 1;
  Lwm2mTreeNode *tree = nullptr;
  const int32_t built = Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, context, requester != LWM2M_REQUESTER_CLIENT ? 1 : 0, oir, levels);
  if (built != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(tree);
    return -404;
  }
  Lwm2mSerdesContext *serdes = nullptr;
  if (SerdesContext_New(&serdes) != 0) LWM2M_ERR("Failed to init serdesContext");
  SerdesContext_SetBaseTime(serdes, baseTimeMs);
  SerdesContext_SetLineBreak(serdes, lineBreak);
  const int32_t n = Lwm2mCore_SerialiseWithFallback(context, tree, accept, oir, levels, used, output, size, serdes);
  if (serdes && SerdesContext_Free(serdes) != 0) LWM2M_ERR("Failed to deinit serdesContext");
  Lwm2mTreeNode_Delete(tree);
  return n < 0 ? -1 : n;
}

}  // extern "C"
