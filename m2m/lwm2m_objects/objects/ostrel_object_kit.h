// What the maker's object sources share: the declaration of an object from
// its resource table (once per client, its instance-creation callback
// registered every time), the registry mutex held for a scope, the
// get-or-create of an instance's data, and the answer of a read.
//
// Every instance's data is one block of the module-API pool; it starts
// with the object's read area (ObjectAnswer), which holds the value that
// the last read answered until the next call on the same instance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_utils.h"
#include "objects/ostrel_object_lifecycle.h"
#include "ymra_os.h"
#include "ymra_power.h"

namespace lwm2mobj {

constexpr int32_t kCreated = 201, kDeleted = 202, kContent = 205, kChanged = 204, kExecuted = 200;
constexpr int32_t kBadRequest = 400, kNotFound = 404, kNotAllowed = 405, kFailure = 500;

struct ResourceRow {
  uint16_t id;
  const char *name;
  uint16_t type;
  uint16_t minimum, maximum;
  uint8_t operations;
  bool persistent;
};

// The static client of a handler's context word, else the calling task's.
inline KiriStaticClient *client_of(void *client) {
  return static_cast<KiriStaticClient *>(client ? client : ostrel_lwm2m_appconfig_get_client());
}

// Holds the registry mutex for a scope.
using RegistryLock = LwM2MRegistryLock;

// Declares the object once per client: the registry entry (state 1, the
// given maximum), the definitions of the table, the one handler bound to
// the object and to every resource, the persistence marks. always: the
// definitions are made on every call (the entry is still made once). The
// instance-creation callback is registered in every case.
inline void define_object(KiriStaticClient *client, uint16_t objectId, const char *name, uint16_t minimum,
                          uint16_t maximum, const ResourceRow *rows, size_t count, KiriOperationHandler handler,
                          Lwm2mObjCallback create, uint32_t registryMaximum, bool always = false) {
  if (!client) return;
  uint32_t max = registryMaximum;
  const bool existed = ostrel_lwm2m_static_get_object_entry(client, objectId, 0, nullptr, 0) != nullptr;
  if (!existed || always) {
    if (existed || ostrel_lwm2m_static_get_object_entry(client, objectId, 1, &max, 1)) {
      KiriStaticClient_AddObjectDefinition(client, objectId, name, minimum, maximum);
      for (size_t i = 0; i < count; i++) {
        const ResourceRow &r = rows[i];
        KiriStaticClient_AddResourceDefinition(client, objectId, r.id, r.name, r.type, r.minimum, r.maximum,
                                               r.operations);
        KiriStaticClient_BindResourceHandler(client, objectId, r.id, handler);
      }
      KiriStaticClient_BindObjectHandler(client, objectId, handler);
      for (size_t i = 0; i < count; i++)
        if (rows[i].persistent) KiriStaticClient_MarkResourcePersistent(client, objectId, rows[i].id, 1);
    }
  }
  ostrel_lwm2m_add_object_callback(0, create, objectId);
}

// The instance data of (object, instance): with create, the record and a
// zeroed block of size bytes are made when missing (init runs on a new
// block); null when there is none or it can't be had. count receives the
// number of instance records. Call under the registry mutex.
template <typename T>
T *instance_data(void *client, uint32_t objectId, uint32_t instanceId, bool create, uint32_t *count,
                 void (*init)(T *, void *client) = nullptr) {
  LwM2MInstanceRecord *rec = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, count, create ? 1 : 0);
  if (!rec) return nullptr;
  if (!rec->data && create) {
    auto *d = static_cast<T *>(ymra_os_calloc(sizeof(T)));
    if (!d) {
      ostrel_lwm2m_static_remove_instance(client, nullptr, objectId, instanceId);
      return nullptr;
    }
    if (init) init(d, client);
    rec->data = d;
  }
  return static_cast<T *>(rec->data);
}

// The data of the instance a handler call names (made for a create).
template <typename T>
T *handler_data(void *client, uint32_t objectId, int32_t instanceId, int32_t operation, uint32_t *count,
                void (*init)(T *, void *client) = nullptr) {
  return instance_data<T>(client_of(client), objectId, uint32_t(instanceId < 0 ? 0 : instanceId),
                          operation == KIRI_OP_CREATE_INSTANCE, count, init);
}

// The read area of an instance and the answer of a read from it.
struct ObjectAnswer {
  char text[256];
  int32_t i32;
  int64_t i64;
  double f64;
  uint8_t b;
};

inline int32_t answer_text(ObjectAnswer &a, const char *text, uint8_t **value, int32_t *length) {
  const char *t = text ? text : "";
  const size_t n = std::min(std::strlen(t), sizeof a.text - 1);
  std::memcpy(a.text, t, n);
  a.text[n] = 0;
  *value = reinterpret_cast<uint8_t *>(a.text);
  *length = int32_t(std::strlen(a.text));
  return kContent;
}
inline int32_t answer_i32(ObjectAnswer &a, int32_t v, uint8_t **value, int32_t *length) {
  a.i32 = v;
  *value = reinterpret_cast<uint8_t *>(&a.i32);
  *length = 4;
  return kContent;
}
inline int32_t answer_i64(ObjectAnswer &a, int64_t v, uint8_t **value, int32_t *length) {
  a.i64 = v;
  *value = reinterpret_cast<uint8_t *>(&a.i64);
  *length = 8;
  return kContent;
}
inline int32_t answer_f64(ObjectAnswer &a, double v, uint8_t **value, int32_t *length) {
  a.f64 = v;
  *value = reinterpret_cast<uint8_t *>(&a.f64);
  *length = 8;
  return kContent;
}
inline int32_t answer_bool(ObjectAnswer &a, bool v, uint8_t **value, int32_t *length) {
  a.b = v ? 1 : 0;
  *value = &a.b;
  *length = 1;
  return kContent;
}

// The first up to 4 bytes of a written value, little-endian as stored.
inline int32_t value_i32(const uint8_t *v, int32_t n) {
  int32_t out = 0;
  std::memcpy(&out, v, size_t(n < 4 ? (n < 0 ? 0 : n) : 4));
  return out;
}

// Announces an instance and the resources it has from the start.
inline void announce(KiriStaticClient *client, uint16_t objectId, uint16_t instanceId, const uint16_t *resources,
                     size_t count) {
  KiriStaticClient_CreateObjectInstance(client, objectId, instanceId);
  for (size_t i = 0; i < count; i++) KiriStaticClient_CreateResource(client, objectId, instanceId, resources[i]);
}

}  // namespace lwm2mobj

namespace lwm2mobj {

// A named one-shot timer of the module API calling cb(arg) after ms; 0
// started, -1 not (nothing is left behind then).
inline int32_t start_oneshot(const char *name, uint32_t ms, YMRA_OS_TMR_CB cb, uintptr_t arg) {
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  YMRA_OS_TMR_HANDLE t = nullptr;
  if (ymra_os_tmr_setAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                              YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0),
                              YMRA_OS_V(name), YMRA_OS_V(cb), YMRA_OS_V(arg), YMRA_OS_V(ymra_os_ms2ticks(ms)),
                              YMRA_OS_V(1)) != 0)
    return -1;
  return ymra_os_tmr_init(&t, &ta) == 0 ? 0 : -1;
}

// Restarts the module; back here (false) only when the reboot did not
// happen. before runs once the power handle is open (a marker file, say).
inline bool reboot_module(const char *kLwm2mSrc, void (*before)() = nullptr) {
  YMRA_POWER_HANDLE *p = nullptr;
  if (ymra_power_init(&p, nullptr, 0) != 1) {
    LWM2M_ERROR("Error ymra_power_init");
    return false;
  }
  if (before) before();
  if (ymra_power_reboot(p) != 1) LWM2M_ERROR("Error ymra_power_reboot");
  if (ymra_power_deinit(p) != 1) LWM2M_ERROR("Error ymra_power_deinit");
  return false;
}

// The task's working directory is the current one (20): saves go there.
inline bool current_working_dir(KiriStaticClient *c) { return c && Lwm2mCore_GetCurrentWorkingDir(c->context) == 20; }

}  // namespace lwm2mobj
