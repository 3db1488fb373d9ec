// Primitives and the agent queues (ostrel_lwm2m_primitives.h).
//
// A message of a queue is five 32-bit words: the id in the first, the
// payload pointer's bytes after it (a pointer is one word on the module,
// two on a 64-bit host; both fit).
#include "ostrel_lwm2m_primitives.h"

#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_primitives";
constexpr uint32_t kQueues = 2;
constexpr uint32_t kMsgBytes = LWM2M_QUEUE_MSG_WORDS * 4u;
static_assert(sizeof(uint32_t) + sizeof(void *) <= kMsgBytes, "a primitive fits a message");

struct Queue {
  YMRA_OS_Q_HANDLE handle;
  uint16_t users;
  char name[16];
};
Queue g_queues[kQueues];

// The queues belong to one boot (their handles to its handle table).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Queue &q : g_queues) q = {};
});

uint32_t wake_bits(uint32_t id) {
  if (id == ENABLE_REQ) return AGENT_EV_ENABLE;
  if ((id >= DISABLE_REQ && id <= CIPHER_CFG_READ_REQ) || (id >= READ_REQ && id <= OBJGET) || id == MONITOR_IND ||
      id == NFYACK_IND)
    return AGENT_EV_PRIMITIVE;
  return 0;
}

// Sets the bits in every agent task's own event group (the groups copied
// under the table's mutex, set after it).
void wake_all(uint32_t bits) {
  uintptr_t groups[LWM2M_TASK_SLOTS];
  const uint32_t n = getAllAgentsTaskData(LWM2M_H_TASK_EV, groups, LWM2M_TASK_SLOTS);
  for (uint32_t i = 0; i < n; i++) ymra_os_ev_set(reinterpret_cast<YMRA_OS_EV_HANDLE>(groups[i]), bits, YMRA_OS_EV_SET);
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_queue_index(uint32_t agent) { return agent == 0 ? 0 : agent < 5 ? 1 : -1; }

int32_t ostrel_lwm2m_queue_create(uint32_t agent) {
  const int32_t q = ostrel_lwm2m_queue_index(agent);
  if (q < 0 || g_queues[q].handle) return -1;
  Queue &e = g_queues[q];
  std::snprintf(e.name, sizeof e.name, "LWM2M_Queue%u", unsigned(q) & 1u);
  YMRA_OS_Q_ATTR_HANDLE attr = nullptr;
  if (ymra_os_q_setAttrItem(&attr, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                            YMRA_OS_Q_ATTR_AREA, YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V(e.name),
                            YMRA_OS_V(LWM2M_QUEUE_MSG_WORDS), YMRA_OS_V(0), YMRA_OS_V(LWM2M_QUEUE_BYTES)) != 0)
    return -1;
  if (ymra_os_q_init(&e.handle, &attr) != 0) {
    ymra_os_q_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    e.handle = nullptr;
    return -1;
  }
  e.users++;
  return 0;
}

int32_t ostrel_lwm2m_primitive_ready(uint32_t agent) {
  const int32_t q = ostrel_lwm2m_queue_index(agent);
  return q >= 0 && g_queues[q].handle && g_queues[q].users ? 1 : 0;
}

int32_t ostrel_lwm2m_primitive_send(uint32_t agent, uint32_t id, void *payload) {
  const int32_t q = ostrel_lwm2m_queue_index(agent);
  if (q < 0) {
    LWM2M_ERROR("PRIM Sent failed. INVALID ARGS ");
    return -1;
  }
  if (!g_queues[q].handle) {
    LWM2M_ERROR("PRIM Sent failed. INVALID HANDLE ");
    return -1;
  }
  uint8_t msg[kMsgBytes] = {};
  std::memcpy(msg, &id, sizeof id);
  std::memcpy(msg + sizeof id, &payload, sizeof payload);
  if (ymra_os_q_tx(g_queues[q].handle, msg, YMRA_OS_NO_WAIT, 0) != 0) {
    LWM2M_ERROR("PRIM Sent failed.");
    return -1;
  }
  if (const uint32_t bits = wake_bits(id)) wake_all(bits);
  return 0;
}

int32_t ostrel_lwm2m_primitive_receive(uint32_t agent, uint32_t *id, void **payload) {
  if (payload) *payload = nullptr;
  const int32_t q = ostrel_lwm2m_queue_index(agent);
  if (q < 0 || !g_queues[q].handle || !id || !payload) return -1;
  uint8_t msg[kMsgBytes] = {};
  if (ymra_os_q_rx(g_queues[q].handle, msg, YMRA_OS_NO_WAIT) != 0) return -1;
  std::memcpy(id, msg, sizeof *id);
  std::memcpy(payload, msg + sizeof *id, sizeof *payload);
  return 0;
}

int32_t ostrel_lwm2m_primitives_manage(uint32_t max, uint8_t *enable_seen) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || agent >= 5) {
    LWM2M_ERROR("Invalid task id: %d", (int)agent);
    return -1;
  }
  if (!enable_seen) {
    LWM2M_ERROR("Bad argument");
    return -2;
  }
  uint32_t count = 0;
  for (;;) {
    uint32_t id = MSG_NONE;
    void *payload = nullptr;
    if (ostrel_lwm2m_primitive_receive(uint32_t(agent), &id, &payload) != 0) {
      id = MSG_NONE;
      payload = nullptr;
    }
    if (id == ENABLE_REQ) *enable_seen = 1;
    const int32_t rc = ostrel_lwm2m_state_machine_update(id, payload);
    if (id == MSG_NONE) return 0;
    count++;
    if (max == 0) {
      // A burst of requests does not starve the other tasks of this priority.
      ymra_os_taskSleep(ymra_os_ms2ticks(LWM2M_QUEUE_DRAIN_PAUSE_MS));
    } else if (count >= max) {
      return rc;
    }
  }
}

int32_t ostrel_lwm2m_agent_ev_init(void) {
  YMRA_OS_EV_HANDLE g = nullptr;
  YMRA_OS_EV_ATTR_HANDLE attr = nullptr;
  if (ymra_os_ev_setAttrItem(&attr, 2, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V("lwm2mAgentEv")) != 0 ||
      ymra_os_ev_init(&g, &attr) != 0) {
    if (attr) ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_TASK_EV, reinterpret_cast<uintptr_t>(g)) != 0) {
    ymra_os_ev_deinit(g);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_primitives_wait(uint8_t return_on_enable) {
  auto *g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_TASK_EV));
  if (!g) return -1;
  for (;;) {
    uint32_t got = 0;
    if (ymra_os_ev_get(g, AGENT_EV_PRIMITIVE | AGENT_EV_ENABLE, YMRA_OS_EV_OR_CLEAR, &got, YMRA_OS_WAIT_FOREVER) != 0)
      return -1;
    uint8_t enabled = 0;
    if (ostrel_lwm2m_primitives_manage(0, &enabled) != 0) {
      LWM2M_INFO("failed to manage primitives");
      enabled = 0;
    }
    if (return_on_enable && ((got & AGENT_EV_ENABLE) || enabled)) return 0;
  }
}

const char *ostrel_lwm2m_primitive_name(uint32_t id) {
  static constexpr const char *kLow[] = {
      "MSG_NONE",          "ENABLE_REQ",      "DISABLE_REQ", "ENABLE_READ_REQ", "ACK_REQ",       "GET_STAT_REQ",
      "NFYACK_STATUS",     "NFYACK_URI",      "NFYACK_LIST", "FOTA_CFG_REQ",    "FOTA_CFG_READ_REQ",
      "FOTA_ACK_REQ",      "FOTA_STATUS_REQ", "INJKEYS_REQ", "ODIS_REQ",        "GET_LIST_NUM",  "LIST",
      "CIPHER_CFG_REQ",    "CIPHER_CFG_READ_REQ"};
  static constexpr const char *kApi[] = {"READ_REQ", "WRITE_REQ", "EXEC_REQ", "STS REQ", "SET_REQ", "GET_REQ",
                                         "MON_REQ",  "NEW_INST_REQ", "GET_TYPE", "EXIST", "CUST",    "CFG",
                                         "GET_REG",  "REG",          "OBJSET",   "OBJGET"};
  static constexpr const char *kInd[] = {"REGISTERING_IND", "REGISTERED_IND", "UPDATE_REG_IND", "SMS_PUSH_IND",
                                         "NOTIFY_IND",      "DEREGISTERED_IND", "RESET_TOUT_IND", "INFO_IND",
                                         "SRV_INFO_IND",    "MONITOR_IND",    "NFYACK_IND",     "ERROR_IND",
                                         "APN_ATT_DISABLE", "APN_ATT_ENABLE", "APN_ATT_RETRY",  "RING_IND",
                                         "SESSION_END_IND", "PRIMS_MAX"};
  if (id <= CIPHER_CFG_READ_REQ) return kLow[id];
  if (id >= READ_REQ && id <= OBJGET) return kApi[id - READ_REQ];
  if (id >= REGISTERING_IND && id <= SESSION_END_IND) return kInd[id - REGISTERING_IND];
  if (id > SESSION_END_IND) return "PRIMS_MAX";
  return "NOT_ASSIGNED";
}

}  // extern "C"
