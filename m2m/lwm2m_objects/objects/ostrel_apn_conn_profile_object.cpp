// Object 11 "APN Connection Profile": one instance per PDP context (the
// instance id is the context id) with its name, APN, enable state,
// authentication and PDN type. The agent's own definition and instance
// set-up (ostrel_lwm2m_static.cpp) run over this handler and data.
//
// The instance data is owned by the registry's record. The APN-disable
// marker of custom mode 1 is a file whose presence disables context 1.
#include <cstdio>
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_primitives.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_apn_conn_profile_object";
constexpr uint16_t kObject = 11;
constexpr uint32_t kMaxInstances = 20;
constexpr size_t kNameChars = 32;
constexpr uint32_t kMarkerAgent = 2;
constexpr uint32_t kMarkerCreated = 72, kMarkerRemoved = 73;

struct ApnData {
  uint8_t cid;
  uint8_t enable;
  uint8_t authType;  // no modem service keeps it: the object does
  char name[kNameChars + 1];
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE;
constexpr ResourceRow kRows[] = {
    {0, "Profile name", KiriResourceType_String, 1, 1, RW, false},
    {1, "APN", KiriResourceType_String, 0, 1, RW, true},
    {3, "Enable status", KiriResourceType_Boolean, 0, 1, RW, true},
    {4, "Authentication Type", KiriResourceType_Integer, 1, 1, RW, true},
    {24, "PDN Type", KiriResourceType_Integer, 0, 1, RW, true},
    {9, "Connection establishment time", KiriResourceType_Time, 2, 2, R, false},
    {10, "Connection establishment result", KiriResourceType_Integer, 2, 2, R, false},
    {11, "Connection establishment reject cause", KiriResourceType_Integer, 2, 2, R, false},
    {12, "Connection end time", KiriResourceType_Time, 2, 2, R, false},
};
constexpr size_t kAlwaysRows = 5;  // 9 to 12 belong to custom mode 1

uint8_t own_cid() { return ostrel_lwm2m_get_task_ctx_id(0); }

void init_data(void *p, uint16_t instanceId) {
  auto *d = static_cast<ApnData *>(p);
  d->cid = uint8_t(instanceId);
  if (lwm2mobj::custom_mode() != 3 && d->cid == own_cid()) std::snprintf(d->name, sizeof d->name, "LwM2M APN");
  else std::snprintf(d->name, sizeof d->name, "APN %u", unsigned(instanceId));
}

ApnData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<ApnData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create,
                                                        sizeof(ApnData), init_data));
}

void marker_path(char *out, size_t size) {
  std::snprintf(out, size, "/%s/%s/%s/%s", "lwm2m", ostrel_lwm2m_get_carrier_name(kMarkerAgent), "config",
                "attApnDis");
}

int32_t read_resource(LwM2MReadBuffer *b, ApnData *d, int32_t resourceId, int32_t ri, uint8_t **value,
                      int32_t *size) {
  const uint32_t mode = lwm2mobj::custom_mode();
  switch (resourceId) {
    case 0: return lwm2mobj::answer_text(b, d->name, value, size);
    case 1: {
      char apn[LWM2M_READ_TEXT_BYTES] = {};
      if (ostrel_lwm2m_utils_get_apn(d->cid, apn, sizeof apn) != 0) return LWM2M_RESULT_INTERNAL;
      if (std::strncmp(apn, "unknown", 7) == 0) apn[0] = 0;
      return lwm2mobj::answer_text(b, apn, value, size);
    }
    case 3: {
      bool on;
      if (mode == 1) {
        if (d->cid == 1) {
          uint8_t disabled = 0;
          if (Ostrel_ApnConnProfileObject_IsDisabled(&disabled) != 0) return LWM2M_RESULT_INTERNAL;
          on = !disabled;
        } else {
          uint8_t flag = 0;
          if (ostrel_lwm2m_utils_pdp_get_enabled(0, d->cid, &flag) != 0) return LWM2M_RESULT_INTERNAL;
          on = flag != 0;
        }
      } else {
        const bool active = ostrel_lwm2m_utils_pdp_is_active(d->cid) == 1;
        on = (d->enable != 0) == active || d->cid == own_cid() ? active : d->enable != 0;
      }
      return lwm2mobj::answer_bool(b, on, value, size);
    }
    case 4: return lwm2mobj::answer_i32(b, d->authType, value, size);
    case 24: {
      uint8_t type = 0;
      if (ostrel_lwm2m_utils_pdp_get_pdn_type(d->cid, &type) != 0) return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, type, value, size);
    }
    case 9:
    case 12: {
      if (mode != 1 || ri < 0 || ri > 1) break;
      uint64_t ms = 0;
      if (ri == 0 && ostrel_lwm2m_utils_pdp_get_event_time(d->cid, resourceId == 9 ? 1 : 0, &ms) != 0)
        return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i64(b, int64_t(ms / 1000u), value, size);
    }
    case 10:
    case 11:
      if (mode != 1 || ri < 0 || ri > 1) break;
      return lwm2mobj::answer_i32(b, ri == 0 && ostrel_lwm2m_utils_pdp_is_active(d->cid) != 1 ? 1 : 0, value, size);
    default: return LWM2M_RESULT_INTERNAL;
  }
  LWM2M_ERROR("Invalid resource instance ID: %d", (int)ri);
  return LWM2M_RESULT_INTERNAL;
}

bool name_taken(void *client, const ApnData *self, const char *name) {
  for (uint16_t i = 1; i <= 6; i++) {
    const ApnData *o = data_of(client, i, nullptr, false);
    if (o && o != self && std::strcmp(o->name, name) == 0) return true;
  }
  return false;
}

int32_t write_resource(void *client, ApnData *d, int32_t resourceId, const uint8_t *data, int32_t n) {
  const uint32_t mode = lwm2mobj::custom_mode();
  int64_t v = 0;
  char text[LWM2M_READ_TEXT_BYTES] = {};
  if (n > 0) std::memcpy(text, data, size_t(n));
  switch (resourceId) {
    case 0:
      if (d->cid == 0 || std::strlen(text) > kNameChars) return LWM2M_RESULT_INTERNAL;
      if (name_taken(client, d, text)) {
        LWM2M_ERROR("Profile name already present");
        return LWM2M_RESULT_INTERNAL;
      }
      std::memset(d->name, 0, sizeof d->name);
      std::memcpy(d->name, text, std::strlen(text));
      return LWM2M_RESULT_CHANGED;
    case 1: {
      const uint8_t own = own_cid();
      if (d->cid == 0 || d->cid == own || own < 1 || own > 5) return LWM2M_RESULT_INTERNAL;
      return ostrel_lwm2m_utils_set_apn(d->cid, text) == 0 ? LWM2M_RESULT_CHANGED : LWM2M_RESULT_INTERNAL;
    }
    case 3:
      if (mode != 1) {
        LWM2M_ERROR("Write operation not allowed for this agent");
        return LWM2M_RESULT_INTERNAL;
      }
      if (n != 1) {
        LWM2M_ERROR(d->cid == 1 ? "Invalid data received: not a BOOLEAN" : "Invalid data size: %d", (int)n);
        return LWM2M_RESULT_INTERNAL;
      }
      if (d->cid == 1) {
        uint8_t disabled = 0;
        if (Ostrel_ApnConnProfileObject_IsDisabled(&disabled) != 0) return LWM2M_RESULT_INTERNAL;
        if ((data[0] != 0) == (disabled != 0) && Ostrel_ApnConnProfileObject_ManageMarker(data[0] ? 1 : 0) != 0)
          return LWM2M_RESULT_INTERNAL;
        return LWM2M_RESULT_CHANGED;
      }
      if (d->cid == own_cid()) {
        if (ostrel_lwm2m_utils_pdp_set_state(0, d->cid, data[0] ? 1 : 0) != 0) {
          LWM2M_ERROR("Failed to set state to %d", (int)data[0]);
          return LWM2M_RESULT_INTERNAL;
        }
        d->enable = data[0] ? 1 : 0;
        return LWM2M_RESULT_CHANGED;
      }
      LWM2M_ERROR("Write not enabled for cid %d", (int)d->cid);
      return LWM2M_RESULT_INTERNAL;
    case 4:
      if (d->cid == 0 || !lwm2mobj::integer_value(data, n, &v) || v < 0 || v > 255) return LWM2M_RESULT_INTERNAL;
      d->authType = uint8_t(v);
      return LWM2M_RESULT_CHANGED;
    case 24:
      if (d->cid == 0 || (d->cid == own_cid() && mode == 3) || !lwm2mobj::integer_value(data, n, &v) || v < 0 ||
          v > 255)
        return LWM2M_RESULT_INTERNAL;
      return ostrel_lwm2m_utils_pdp_set_pdn_type(d->cid, uint8_t(v)) == 0 ? LWM2M_RESULT_CHANGED
                                                                         : LWM2M_RESULT_INTERNAL;
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // namespace

extern "C" {

void Ostrel_ApnConnProfileObject_Define(void *client) {
  const size_t rows = lwm2mobj::custom_mode() == 1 ? std::size(kRows) : kAlwaysRows;
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "APN Connection Profile", 0, 20, kMaxInstances, Ostrel_ApnConnProfileObject_Handler,
                           nullptr},
                          std::span(kRows, rows));
}

int32_t Ostrel_ApnConnProfileObject_CreateInstance(void *client, uint16_t contextId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || contextId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, contextId, &count, true) || count > kMaxInstances) return -1;
  static constexpr uint16_t kStart[] = {0, 1, 3, 4, 24};
  static constexpr uint16_t kConnection[] = {9, 10, 11, 12};
  if (!lwm2mobj::create_instance(c, kObject, contextId, kStart)) return -1;
  if (lwm2mobj::custom_mode() == 1)
    for (uint16_t r : kConnection) KiriStaticClient_CreateResource(c, kObject, contextId, r);
  return 0;
}

int32_t Ostrel_ApnConnProfileObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                            int32_t *size, bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  ApnData *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE && instanceId < 65535);
  if (!b || count > kMaxInstances || (operation != KIRI_OP_CREATE_INSTANCE && !d)) return LWM2M_RESULT_INTERNAL;
  if (operation == KIRI_OP_CREATE_INSTANCE && !d) return LWM2M_RESULT_INTERNAL;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_NOT_ALLOWED;
    case KIRI_OP_READ:
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      return read_resource(b, d, resourceId, resourceInstanceId, value, size);
    case KIRI_OP_WRITE: {
      if (!size || *size < 0 || *size >= 255 || !value || (*size && !*value) || !changed) return LWM2M_RESULT_INTERNAL;
      const int32_t rc = write_resource(client, d, resourceId, *value, *size);
      if (rc == LWM2M_RESULT_CHANGED) *changed = true;
      return rc;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t Ostrel_ApnConnProfileObject_IsDisabled(uint8_t *flag) {
  if (!flag) return -2;
  char path[64];
  marker_path(path, sizeof path);
  *flag = ostrel_lwm2m_utils_files_exists(path) == 0 ? 1 : 0;
  return 0;
}

int32_t Ostrel_ApnConnProfileObject_ManageMarker(uint8_t enable) {
  char path[64];
  marker_path(path, sizeof path);
  const int32_t rc = enable ? ostrel_lwm2m_utils_files_remove(path) : ostrel_lwm2m_utils_files_create(path);
  if (rc != 0) {
    LWM2M_ERROR("Failed managing marker file. RES %d", (int)rc);
    return -1;
  }
  if (ostrel_lwm2m_primitive_ready(kMarkerAgent) &&
      ostrel_lwm2m_primitive_send(kMarkerAgent, enable ? kMarkerRemoved : kMarkerCreated, nullptr) != 0)
    LWM2M_ERROR("Failed sending primitive");
  return 0;
}

int32_t Ostrel_ApnConnProfileObject_GetEnable(void *client, uint16_t instanceId, LwM2MApnEnable *out) {
  if (!out) return -2;
  *out = {};
  uint8_t *value = nullptr;
  int32_t size = 0;
  if (Ostrel_ApnConnProfileObject_Handler(client, KIRI_OP_READ, kObject, instanceId, 3, 0, &value, &size, nullptr) !=
          LWM2M_RESULT_CONTENT ||
      size != 1 || !value)
    return -1;
  out->valid = 1;
  out->value = value[0];
  return 0;
}

int32_t Ostrel_ApnConnProfileObject_ListInstances(void *client, uint16_t *ids, uint32_t capacity, uint32_t *count) {
  if (!ids || !count || capacity < kMaxInstances) return -2;
  KiriStaticClient_GetObjectInstanceList(static_cast<KiriStaticClient *>(client), kObject, ids, capacity, count);
  return 0;
}

}  // extern "C"
