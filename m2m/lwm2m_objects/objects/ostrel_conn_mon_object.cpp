// Object 4 "Connectivity Monitoring": bearer, signal, cell, addresses and
// APNs of the module, each read on demand from the agent's readers. The
// instance data is the custom mode at creation (owned by the registry's
// record).
#include <cstdio>
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ymra_socket.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_mon_object";
constexpr uint16_t kObject = 4;
constexpr uint16_t kApn = 7, kLacTac = 28000, kCarrierApn = 30000;
constexpr uint8_t kNoAgentCid = 6;
constexpr uint32_t kMaxBearers = 8;

struct ConnMonData {
  uint32_t customMode;
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE;

void init_data(void *d, uint16_t) { static_cast<ConnMonData *>(d)->customMode = lwm2mobj::custom_mode(); }

ConnMonData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<ConnMonData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create,
                                                            sizeof(ConnMonData), init_data));
}

int32_t init_callback(void *client, uint16_t) { return Ostrel_ConnMonObject_CreateInstance(client, 0); }

// The common checks and the operations every handler of the object answers
// alike; -1 when the operation is the caller's to serve.
int32_t common(void *client, int32_t operation, int32_t objectId, int32_t instanceId, LwM2MReadBuffer **b,
               ConnMonData **d) {
  *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE);
  const bool exists = lwm2mobj::instance_record(client, kObject, uint16_t(instanceId), nullptr) != nullptr;
  if (!*b || count > 1 || !exists) return LWM2M_RESULT_INTERNAL;
  return lwm2mobj::lifecycle(client, operation, kObject, instanceId);
}

// The address of the agent's context as text; empty when it has none.
void address_text(void *client, int32_t ri, char *out, size_t size) {
  out[0] = 0;
  const uint32_t agent = ostrel_lwm2m_get_agent_by_client(client);
  const uint8_t cid = agent < 5 ? ostrel_lwm2m_get_task_ctx_id(0) : kNoAgentCid;
  if (ri == 1) {
    const uint32_t a = ostrel_lwm2m_utils_get_ipv4_address(cid);
    if (a && !ymra_socket_bsd_inet_ntop(2, &a, out, size)) out[0] = 0;
  } else if (ri == 0) {
    uint8_t v6[16] = {};
    static const uint8_t kZero[16] = {};
    if (ostrel_lwm2m_utils_get_ipv6_address(cid, v6) == 0 && std::memcmp(v6, kZero, 16) != 0 &&
        !ymra_socket_bsd_inet_ntop(10, v6, out, size))
      out[0] = 0;
  }
}

}  // namespace

extern "C" {

void Ostrel_ConnMonObject_Define(void *client) {
  const uint32_t mode = lwm2mobj::custom_mode();
  const uint16_t apnInstances = mode == 0 ? 1 : 6;
  const ResourceRow rows[] = {
      {0, "Network Bearer", KiriResourceType_Integer, 1, 1, R, false},
      {1, "Available Network", KiriResourceType_Integer, 1, 2, R, false},
      {2, "Radio Signal Strength", KiriResourceType_Integer, 1, 1, R, false},
      {3, "Link Quality", KiriResourceType_Integer, 0, 1, R, false},
      {4, "IP Addresses", KiriResourceType_StringArray, 2, 2, R, false},
      {kApn, "APN", KiriResourceType_String, apnInstances, apnInstances, R, false, Ostrel_ConnMonObject_ApnHandler},
      {8, "Cell ID", KiriResourceType_Integer, 0, 1, R, false},
      {9, "SMNC", KiriResourceType_Integer, 0, 1, R, false},
      {10, "SMCC", KiriResourceType_Integer, 0, 1, R, false},
      {kLacTac, "LAC_TAC", KiriResourceType_Integer, 0, 1, R, false},
      {kCarrierApn, "APN", KiriResourceType_String, 3, 3, RW, true, Ostrel_ConnMonObject_ApnHandler},
  };
  // The last two rows belong to custom modes 3 and 0.
  ResourceRow chosen[std::size(rows)];
  size_t n = 0;
  for (const ResourceRow &r : rows)
    if ((r.id != kLacTac || mode == 3) && (r.id != kCarrierApn || mode == 0)) chosen[n++] = r;
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "Connectivity Monitoring", 0, 1, 1, Ostrel_ConnMonObject_Handler, init_callback},
                          std::span(chosen, n));
}

int32_t Ostrel_ConnMonObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, instanceId, &count, true)) return -1;
  if (count <= 1) {
    static constexpr uint16_t kStart[] = {0, 1, 2, 3, 4, 7, 8, 9, 10};
    lwm2mobj::create_instance(c, kObject, instanceId, kStart);
    const uint32_t mode = lwm2mobj::custom_mode();
    if (mode == 3) KiriStaticClient_CreateResource(c, kObject, instanceId, kLacTac);
    if (mode == 0) KiriStaticClient_CreateResource(c, kObject, instanceId, kCarrierApn);
  }
  return 0;
}

int32_t Ostrel_ConnMonObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                     bool *) {
  LwM2MReadBuffer *b = nullptr;
  ConnMonData *d = nullptr;
  const int32_t answered = common(client, operation, objectId, instanceId, &b, &d);
  if (answered >= 0) return answered;
  if (operation != KIRI_OP_READ) return LWM2M_RESULT_NOT_ALLOWED;
  if (!value || !size) return LWM2M_RESULT_INTERNAL;
  switch (resourceId) {
    case 0: {
      uint32_t v = 0;
      if (ostrel_lwm2m_utils_get_network_bearer(&v) != 0) return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, int32_t(v), value, size);
    }
    case 1: {
      uint32_t list[kMaxBearers] = {}, n = 0;
      if (resourceInstanceId < 0 || resourceInstanceId > 1 ||
          ostrel_lwm2m_utils_get_available_bearers(list, kMaxBearers, &n) != 0 || n == 0)
        return LWM2M_RESULT_INTERNAL;
      // An index past the list reads its last entry.
      const uint32_t i = uint32_t(resourceInstanceId) < n ? uint32_t(resourceInstanceId) : n - 1;
      return lwm2mobj::answer_i32(b, int32_t(list[i]), value, size);
    }
    case 2:
    case 3: {
      int32_t v = 0;
      if ((resourceId == 2 ? ostrel_lwm2m_utils_get_signal_strength(&v) : ostrel_lwm2m_utils_get_link_quality(&v)) != 0)
        return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, v, value, size);
    }
    case 4: {
      char text[64] = {};
      if (d) address_text(client, resourceInstanceId, text, sizeof text);
      return lwm2mobj::answer_text(b, text, value, size);
    }
    case 8:
    case kLacTac: {
      uint32_t v = 0;
      if ((resourceId == 8 ? ostrel_lwm2m_utils_get_cell_id(&v) : ostrel_lwm2m_utils_get_lac_tac(&v)) != 0)
        return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, int32_t(v), value, size);
    }
    case 9:
    case 10: {
      uint32_t mnc = 0, mcc = 0;
      if (ostrel_lwm2m_utils_get_smnc_smcc(&mnc, &mcc) != 0) return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, int32_t(resourceId == 9 ? mnc : mcc), value, size);
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t Ostrel_ConnMonObject_ApnHandler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                        int32_t *size, bool *changed) {
  LwM2MReadBuffer *b = nullptr;
  ConnMonData *d = nullptr;
  const int32_t answered = common(client, operation, objectId, instanceId, &b, &d);
  if (answered >= 0) return answered;
  const bool mode0 = lwm2mobj::custom_mode() == 0;
  const int ri = resourceInstanceId < 0 ? 0 : resourceInstanceId;
  if (operation == KIRI_OP_EXECUTE) return LWM2M_RESULT_NOT_ALLOWED;
  if (operation == KIRI_OP_READ) {
    if (!value || !size) return LWM2M_RESULT_INTERNAL;
    char apn[LWM2M_READ_TEXT_BYTES + 8] = {};
    int32_t rc;
    if (mode0) {
      if ((resourceId == kApn && ri != 0) || ri > 2) return LWM2M_RESULT_INTERNAL;
      static constexpr uint8_t kClasses[] = {2, 3, 6};
      rc = ostrel_lwm2m_utils_get_apn_of_class(kClasses[ri], apn, sizeof apn);
    } else {
      if (resourceId != kApn || ri >= 6) return LWM2M_RESULT_INTERNAL;
      rc = ostrel_lwm2m_utils_get_apn(uint8_t(ri + 1), apn, sizeof apn);
    }
    if (rc != 0) {
      if (resourceId != kApn) return LWM2M_RESULT_INTERNAL;
      apn[0] = 0;
    }
    if (std::strlen(apn) > 255) return LWM2M_RESULT_INTERNAL;
    if (std::strncmp(apn, "unknown", 7) == 0) apn[0] = 0;
    return lwm2mobj::answer_text(b, apn, value, size);
  }
  // Write: the carrier resource 30000 of custom mode 0 only.
  if (!mode0 || resourceId != kCarrierApn) {
    LWM2M_ERROR("Write on /%d/%d/%d-%d failed. Unknown ResourceID.", kObject, (int)instanceId, (int)resourceId, ri);
    return LWM2M_RESULT_INTERNAL;
  }
  if (!d) {
    LWM2M_ERROR("Write on /%d/%d/%d-%d failed. Data not found.", kObject, (int)instanceId, (int)resourceId, ri);
    return LWM2M_RESULT_INTERNAL;
  }
  if (!value || !size || !changed || *size < 0 || *size >= 255) return LWM2M_RESULT_INTERNAL;
  if (ri == 0) {
    LWM2M_ERROR("Write on /%d/%d/%d-%d is not allowed.", kObject, (int)instanceId, (int)resourceId, ri);
    *changed = true;
    return LWM2M_RESULT_CHANGED;
  }
  if (ri > 2) {
    LWM2M_ERROR("Write on /%d/%d/%d-%d failed. Unknown ResourceInstanceID. ", kObject, (int)instanceId,
                (int)resourceId, ri);
    return LWM2M_RESULT_INTERNAL;
  }
  char apn[64] = {};
  if (*size > 63 || (*size && !*value)) return LWM2M_RESULT_INTERNAL;
  if (*size) std::memcpy(apn, *value, size_t(*size));
  const uint8_t apnClass = ri == 1 ? 3 : 6;
  if (ostrel_lwm2m_utils_set_apn_of_class(apnClass, apn) != 0) {
    LWM2M_ERROR("Not writing Data on /%d/%d/%d-%d. Some error occurs.", kObject, (int)instanceId, (int)resourceId, ri);
    return LWM2M_RESULT_INTERNAL;
  }
  *changed = true;
  return LWM2M_RESULT_CHANGED;
}

}  // extern "C"
