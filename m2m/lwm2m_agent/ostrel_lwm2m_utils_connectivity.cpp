// The agents' connectivity (ostrel_lwm2m_connectivity.h): PDP contexts and
// the network status.
//
// Locks: the last-action table has its own leaf lock; the bearer table is
// written by the network callback and the agent tasks under the same
// lock. Task slots and common details are the task table's (its accessors
// lock). Nothing is traced while a lock of this file is held.
#include "ostrel_lwm2m_connectivity.h"

#include <cstring>

#include "lwm2m_coap_details.h"
#include "lwm2m_core.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_net.h"
#include "ymra_pdp.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Keeps the agents' PDP contexts and network status in step with the modem. Init calls register
// callbacks with the platform; PDP events stamp the time table and update the activation marks,
// while registration events set the attached flag, the agent's bearer and with it the CoAP
// parameters. The mark stored with each context tells activate and deactivate whether the agent
// itself brought it up, which decides whether they may touch it. Most other functions are queries
// through the current task's handles, so pdp_init and net_init must have run on that task.
constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_connectivity";
constexpr uint32_t kApnChars = 32;
constexpr uint32_t kClasses = 19;
constexpr uint8_t kRegHome = 1, kRegRoaming = 5;

zelt_lazy_pimutex g_lock;
// Times in milliseconds; 0 means no such event since the table was cleared, or a clock that could
// not be read.
struct ActionTimes {
  uint64_t activation, deactivation;
};
// Indexed by cid - 1, so a cid must pass valid_cid before it is used here.
ActionTimes g_times[LWM2M_CID_MAX];
// One entry for each agent 0 to 4. LWM2M_BEARER_NONE is refused as an update, so an agent's first
// valid bearer always differs from its entry and reaches the core.
uint32_t g_bearer[5] = {LWM2M_BEARER_NONE, LWM2M_BEARER_NONE, LWM2M_BEARER_NONE, LWM2M_BEARER_NONE,
                        LWM2M_BEARER_NONE};

// The times and bearers are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (ActionTimes &t : g_times) t = {};
  for (uint32_t &b : g_bearer) b = LWM2M_BEARER_NONE;
});

ymra_pdp_handle pdp_of(uintptr_t task) { return reinterpret_cast<ymra_pdp_handle>(ostrel_lwm2m_get_task_data(task, LWM2M_H_PDP)); }
// A null pointer gives 0, the value this file uses for the current task.
uintptr_t task_of(const uintptr_t *task) { return task ? *task : 0; }

// Callers carry on with 0 when the clock fails. If that 0 is stored with a mark, elapsed_since
// later returns the whole clock value, so the context looks long activated.
uint64_t now_or_zero() {
  uint64_t t = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&t) != 0) {
    LWM2M_ERROR("Error retrieving timestamp info");
    return 0;
  }
  return t;
}

bool valid_cid(uint8_t cid) { return cid >= 1 && cid <= LWM2M_CID_MAX; }

}  // namespace

extern "C" {

// ---- PDP contexts ---------------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_pdp_init(void) {
  // A second init on the same task keeps the handle and only clears the times, so the callback is
  // not registered twice.
  if (pdp_of(0)) {
    zelt_pimutex_guard g(g_lock.get());
    std::memset(g_times, 0, sizeof g_times);
    return 0;
  }
  // The stored value itself is handed over, not the address of its slot. The event callback reads
  // it back as a task handle, and without it a DOWN event is ignored.
  uintptr_t *user = getTaskHandleUserData(0, LWM2M_H_PDP);
  ymra_pdp_handle h = nullptr;
  if (ymra_pdp_init(&h, [](ymra_pdp_handle ph, int32_t e, uint8_t cid, void *u) { ostrel_lwm2m_utils_pdp_event_cb(ph, e, cid, u); },
                    user ? reinterpret_cast<void *>(*user) : nullptr) != 1) {
    LWM2M_ERROR("ymra_pdp_init failed");
    return -1;
  }
  // A null handle is refused even after a reported success, because the other functions take null
  // to mean not initialised.
  if (!h) {
    LWM2M_ERROR("ymra_pdp_init failed - Not well initialized");
    return -1;
  }
  const int32_t rc = setTaskLwm2mHandle(0, LWM2M_H_PDP, reinterpret_cast<uintptr_t>(h));
  if (rc != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_pdp_init failed - Not able to store handle value");
    // A handle that could not be stored would be out of reach for later calls, so it is released
    // here. The storing error is still what the caller gets.
    if (ymra_pdp_deinit(h) != 1) LWM2M_LOG(3u, "ymra_pdp_deinit failed!");
  }
  return rc;
}

void ostrel_lwm2m_utils_pdp_event_cb(void *, int32_t event, uint8_t cid, void *user) {
  LWM2M_LOG(3u, "PDP %s EVENT - CID %d", event == YMRA_PDP_EVENT_UP ? "UP" : "DOWN", (int)cid);
  if (event == YMRA_PDP_EVENT_UP) {
    setPdpUserActivatedByCid(cid);
    if (valid_cid(cid) && ostrel_lwm2m_utils_pdp_set_last_action_time(cid, 1, now_or_zero()) != 0)
      LWM2M_ERROR("Error setting lwm2m pdp activation timestamp");
  } else if (event == YMRA_PDP_EVENT_DOWN && valid_cid(cid) && user) {
    // One reading serves both the table and the mark, so the two records of this drop carry the
    // same time.
    const uint64_t t = now_or_zero();
    if (ostrel_lwm2m_utils_pdp_set_last_action_time(cid, 0, t) != 0)
      LWM2M_ERROR("Error setting lwm2m pdp activation timestamp");
    // Clearing the mark ends the agent's claim on the context, so deactivate will not take down a
    // later one that somebody else brought up.
    if (setTaskPdpActivatedInfo(reinterpret_cast<uintptr_t>(user), cid, 0, t) != 0)
      LWM2M_ERROR("Error resetting lwm2m pdp management option!");
  }
}

// Success means that nothing went wrong, not that the context is up: 0 is also returned when the
// call decides to leave it down. Callers that need the real state must query it.
int32_t ostrel_lwm2m_utils_pdp_activate(uint32_t agent, uint8_t cid) {
  if (ostrel_lwm2m_get_net_status() != 1) {
    LWM2M_ERROR("Context activation fails - NetReg status: %s", "NOK");
    return -1;
  }
  auto h = reinterpret_cast<ymra_pdp_handle>(getAgentTaskData(agent, LWM2M_H_PDP));
  if (!h) {
    LWM2M_ERROR("Failed to activate Cid. INVALID ARGS ");
    return -1;
  }
  char apn[kApnChars + 1] = {};
  if (ymra_pdp_APN_get(h, cid, apn, sizeof apn) != 1) {
    LWM2M_ERROR("ymra_pdp_APN_get fails.");
    return -1;
  }
  uint8_t up = 0;
  if (ymra_pdp_status_get(h, cid, &up) != 1) return -1;
  if (up) return 0;
  uint8_t mark = 0;
  uint64_t when = 0, elapsed = 0;
  if (ostrel_lwm2m_utils_pdp_get_activated_info(agent, cid, &mark, &when) != 0) {
    LWM2M_LOG(3u, "Error retrieving lwm2m pdp management option!");
    // An unreadable mark is treated as no mark, so activation goes ahead.
    mark = 0;
  }
  // The time runs from the activation stored with the mark, not from the drop. For a mark set at
  // 100000 ms, a call at 150000 finds 50000 elapsed and returns, while one at 200000 finds 100000
  // and goes on. If the clock cannot be read, elapsed stays 0 and the context stays down, as it
  // also does for marks above 1.
  if (mark == 1 && ostrel_lwm2m_utils_pdp_elapsed_since(when, &elapsed) != 0) LWM2M_LOG(3u, "Error retrieving time info!");
  // A context the agent brought up that dropped within 90 s stays down.
  if ((mark == 1 && elapsed <= LWM2M_PDP_HOLD_MS) || mark > 1) return 0;
  // An expired mark means the platform may still hold the old activation, so it is ended first. A
  // failure is only logged and the new activation is tried anyway.
  if (mark == 1 && ymra_pdp_deactivate(h, cid) != 1) LWM2M_LOG(3u, "ymra_pdp_deactivate failed");
  LWM2M_LOG(3u, "Activating cid %d for apn %s", (int)cid, apn);
  // The stored type and the family given to the activation are numbered differently: types 0, 2
  // and 3 become families 0, 1 and 2. An unreadable or unknown type keeps family 2.
  uint8_t type = 0;
  uint32_t family = 2;  // IPv4v6
  if (ymra_pdp_type_get(h, cid, &type) != 1)
    LWM2M_ERROR("ymra_pdp_type_get failed, using IPV4V6 as default");
  else if (type == 0)
    family = 0;
  else if (type == 2)
    family = 1;
  else if (type != 3)
    LWM2M_ERROR("ymra_pdp_type_get got neither IPV4 nor IPV6, using IPV4V6 as default");
  LWM2M_LOG(3u, "calling activation");
  if (ymra_pdp_activate(h, cid, apn, nullptr, nullptr, family) != 1) {
    LWM2M_ERROR("ymra_pdp_activate fails.");
    return -1;
  }
  // Set only after the activation was accepted, so a refused one leaves no claim. If storing
  // fails, the context remains up but deactivate will not regard it as the agent's.
  if (ostrel_lwm2m_utils_pdp_set_activated_info(agent, cid, 1, now_or_zero()) != 0)
    LWM2M_LOG(3u, "Error setting lwm2m pdp management option!");
  return 0;
}

// Works on the handle of the agent's task, which need not be the calling task.
int32_t ostrel_lwm2m_utils_pdp_deactivate(uint32_t agent, uint8_t cid) {
  auto h = reinterpret_cast<ymra_pdp_handle>(getAgentTaskData(agent, LWM2M_H_PDP));
  if (!h) return -1;
  uint8_t up = 0;
  if (ymra_pdp_status_get(h, cid, &up) != 1) {
    LWM2M_ERROR("error getting status info.");
    return -1;
  }
  if (up) {
    uint8_t mark = 0;
    if (ostrel_lwm2m_utils_pdp_get_activated_info(agent, cid, &mark, nullptr) != 0) {
      LWM2M_ERROR("Error retrieving lwm2m pdp management option!");
      // Here an unreadable mark errs the other way from activate's: the context is taken as not
      // the agent's and left up.
      mark = 0;
    }
    // A context the user or an application brought up stays up.
    if (mark != 1) return 0;
    LWM2M_LOG(3u, "deactivating context");
    if (ymra_pdp_deactivate(h, cid) != 1) {
      LWM2M_ERROR("ymra_pdp_deactivate fails.");
      return -1;
    }
  }
  // Reached after a successful deactivation and also when the context was already down, so a
  // leftover mark does not hold back the next activation.
  if (ostrel_lwm2m_utils_pdp_set_activated_info(agent, cid, 0, now_or_zero()) != 0)
    LWM2M_ERROR("Error resetting lwm2m pdp management option!");
  return 0;
}

// -2 means the agent has no task; other results come from the task table.
int32_t ostrel_lwm2m_utils_pdp_get_activated_info(uint32_t agent, uint8_t cid, uint8_t *mark, uint64_t *time) {
  const uintptr_t task = getAgentTaskHandle(agent);
  if (!task) return -2;
  return getTaskPdpActivatedInfo(task, cid, mark, time);
}

int32_t ostrel_lwm2m_utils_pdp_set_activated_info(uint32_t agent, uint8_t cid, uint8_t mark, uint64_t time) {
  const uintptr_t task = getAgentTaskHandle(agent);
  if (!task) return -2;
  return setTaskPdpActivatedInfo(task, cid, mark, time);
}

// A stored time ahead of the clock gives 0 rather than a wrapped difference: now 5000 and time
// 7000 yield 0, which keeps activate's hold in force. On a clock error *elapsed is not written.
int32_t ostrel_lwm2m_utils_pdp_elapsed_since(uint64_t time, uint64_t *elapsed) {
  if (!elapsed) return -2;
  uint64_t now = 0;
  const int32_t rc = ostrel_lwm2m_utils_os_get_ms_timestamp(&now);
  if (rc != 0) return rc;
  *elapsed = now > time ? now - time : 0;
  return 0;
}

// Event 1 is the activation and 0 the deactivation. Arguments are checked before the lock is
// taken, since the failures are traced.
int32_t ostrel_lwm2m_utils_pdp_set_last_action_time(uint8_t cid, uint32_t event, uint64_t time) {
  if (!valid_cid(cid)) {
    LWM2M_ERROR("Error. Not able to set pdp LwM2M last action time. Invalid ARGS");
    return -2;
  }
  if (event > 1) {
    LWM2M_ERROR("Error. Not able to set pdp LwM2M last action time. Invalid psp event %d", (int)event);
    return -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  (event ? g_times[cid - 1].activation : g_times[cid - 1].deactivation) = time;
  return 0;
}

int32_t ostrel_lwm2m_utils_pdp_get_last_action_time(uint8_t cid, uint32_t event, uint64_t *time) {
  if (!valid_cid(cid) || !time) {
    LWM2M_ERROR("Error. Not able to get pdp LwM2M last action time. Invalid ARGS");
    return -2;
  }
  if (event > 1) {
    LWM2M_ERROR("Error. Not able to get pdp LwM2M last action time. Invalid psp event %d", (int)event);
    return -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  *time = event ? g_times[cid - 1].activation : g_times[cid - 1].deactivation;
  return 0;
}

// A failed status request also answers 0, so the result cannot tell "down" from "unknown".
int32_t ostrel_lwm2m_utils_is_cid_active(uint8_t cid) {
  uint8_t up = 0;
  ymra_pdp_handle h = pdp_of(0);
  if (!h || ymra_pdp_status_get(h, cid, &up) != 1) {
    LWM2M_ERROR("Unable to get status for cid %d", (int)cid);
    return 0;
  }
  return up ? 1 : 0;
}

// Bit 0 stands for IPv4 and bit 1 for IPv6, so a dual-stack context gives 3. One missing family is
// only logged; the call fails when both are missing. The addresses themselves are discarded.
int32_t ostrel_lwm2m_utils_get_ip_support(uint8_t cid, uint8_t *mask) {
  if (!mask) return -2;
  *mask = 0;
  ymra_pdp_handle h = pdp_of(0);
  uint8_t buffer[16] = {};
  if (ymra_pdp_get_addresses(h, cid, 0, buffer) == 1) *mask |= 1u;
  else LWM2M_LOG(3u, "Error retrieving IPv4 for cid %d", (int)cid);
  if (ymra_pdp_get_addresses(h, cid, 1, buffer) == 1) *mask |= 2u;
  else LWM2M_LOG(3u, "Error retrieving IPv6 for cid %d", (int)cid);
  LWM2M_LOG(3u, "Supporting IP: 0x%x", (unsigned)*mask);
  if (*mask) return 0;
  LWM2M_ERROR("Failed checking IP supported. RES %d", -1);
  return -1;
}

// 0 stands for failure, as there is no separate error result.
uint32_t ostrel_lwm2m_utils_get_ipv4_address(uint8_t cid) {
  uint32_t a = 0;
  if (ymra_pdp_get_addresses(pdp_of(0), cid, 0, &a) != 1) {
    LWM2M_ERROR("Error retrieving IPv4 for cid %d", (int)cid);
    return 0;
  }
  return a;
}

int32_t ostrel_lwm2m_utils_get_ipv6_address(uint8_t cid, uint8_t out[16]) {
  if (!out) return -2;
  if (ymra_pdp_get_addresses(pdp_of(0), cid, 1, out) != 1) {
    LWM2M_ERROR("Error retrieving IPv6 for cid %d", (int)cid);
    LWM2M_ERROR("Failed getting IPv6. RES %d", -1);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_load_ipv4_only(uint32_t agent, uint8_t *flag) {
  if (!flag || agent >= 5) return -2;
  *flag = 0;
  // The flag was cleared first, so a caller that ignores the error goes on with IPv4-only off,
  // unless the getter itself wrote a value.
  const int32_t rc = getAgentIPv4Only(agent, flag);
  if (rc != 0) LWM2M_ERROR("Failed loading IPv4-only setting. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_get_socket_binding(const uintptr_t *task, uint8_t *out) {
  if (!out) {
    LWM2M_ERROR("Invalid param");
    return -2;
  }
  if (getTaskSocketBinding(task_of(task), out) != 0) {
    LWM2M_ERROR("failed retrieving task detail handle - NULL data ptr");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_set_socket_binding(const uintptr_t *task, uint8_t value) {
  if (setTaskSocketBinding(task_of(task), value) != 0) {
    LWM2M_ERROR("failed retrieving task detail handle - NULL data ptr");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_pdp_get_enable_status(const uintptr_t *task, uint8_t cid, uint8_t *out) {
  if (cid > LWM2M_CID_MAX) {
    LWM2M_ERROR("Unable to get pdp enable status. Inavlid cid");
    return -2;
  }
  if (!out || ymra_pdp_getEnabling(pdp_of(task_of(task)), cid, out) != 1) {
    LWM2M_ERROR("Error getting the pdp enable status to %s for cid %d", out ? "TRUE" : "FALSE", (int)cid);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_pdp_set_enable_status(const uintptr_t *task, uint8_t cid, uint8_t flag) {
  if (cid > LWM2M_CID_MAX) {
    LWM2M_ERROR("Unable to set pdp enable status. Inavlid cid");
    return -2;
  }
  if (ymra_pdp_setEnabling(pdp_of(task_of(task)), cid, flag) != 1) {
    LWM2M_ERROR("Error setting the pdp enable status to %s for cid %d", flag ? "TRUE" : "FALSE", (int)cid);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_pdp_stats_cid(const uintptr_t *task, uint8_t cid, Lwm2mPdpStats *out) {
  if (!out) {
    LWM2M_ERROR("NULL lwm2m_pdp_stats");
    return -2;
  }
  ymra_pdp_handle h = pdp_of(task_of(task));
  // Checked before the record is cleared: without a handle *out keeps its old contents, while a
  // failed statistics request leaves it all zero.
  if (!h) {
    LWM2M_ERROR("NULL pdp_handle");
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  YMRA_PDP_STATS st{};
  const int32_t rc = ymra_pdp_stats(h, cid, YMRA_PDP_STATS_LAST, &st);
  if (rc != 1) {
    LWM2M_ERROR("ymra_pdp_stats failure %d", (int)rc);
    return -1;
  }
  // The order is fixed, because ostrel_lwm2m_utils_pdp_stats_cids adds the counters of several
  // contexts by index.
  out->counters[0] = st.bytes_sent;
  out->counters[1] = st.bytes_received;
  out->counters[2] = st.packets_sent;
  out->counters[3] = st.packets_received;
  out->value = st.mtu;
  return 0;
}

// All or nothing over cids 1 to highest: one context that cannot be read resets the total to zero
// and fails the call, so partial sums are never returned.
int32_t ostrel_lwm2m_utils_pdp_stats_cids(const uintptr_t *task, uint8_t highest, Lwm2mPdpStats *total) {
  if (!total || !valid_cid(highest)) {
    LWM2M_ERROR("invalid parameters: lwm2m_pdp_total_stats %p, max_cid_number %hu", static_cast<void *>(total),
                (unsigned short)highest);
    return -2;
  }
  std::memset(total, 0, sizeof *total);
  for (uint8_t cid = 1; cid <= highest; cid++) {
    uint8_t type = 0;
    Lwm2mPdpStats one{};
    // The type is not used. Reading it serves as a check that the context can be queried.
    if (ostrel_lwm2m_utils_get_pdp_type_by_cid(task, cid, &type) != 0) {
      std::memset(total, 0, sizeof *total);
      LWM2M_ERROR("ostrel_lwm2m_utils_get_pdp_type_by_cid failure");
      return -1;
    }
    if (ostrel_lwm2m_utils_pdp_stats_cid(task, cid, &one) != 0) {
      std::memset(total, 0, sizeof *total);
      LWM2M_ERROR("ostrel_lwm2m_utils_pdp_stats_cid failure");
      return -1;
    }
    for (int i = 0; i < 4; i++) total->counters[i] += one.counters[i];
    // The MTU is not summed; the largest one wins. Contexts with 1400 and 1500 give 1500.
    if (one.value > total->value) total->value = one.value;
  }
  return 0;
}

// Converts in place and must be applied exactly once: 100 becomes 1, and a second call would turn
// that 1 into 0. Codes 2 and 3 are the same in both numberings, and an unknown code is left
// unchanged with -1.
int32_t ostrel_lwm2m_utils_pdp_code_to_index(uint8_t *code) {
  if (!code) return -1;
  switch (*code) {
    case 1: *code = 0; return 0;
    case 100: *code = 1; return 0;
    case 2: case 3: return 0;
    default: return -1;
  }
}

// The inverse of code_to_index, with the same caution: 0 becomes 1, and a second call would make
// it 100.
int32_t ostrel_lwm2m_utils_pdp_index_to_code(uint8_t *code) {
  if (!code) return -1;
  switch (*code) {
    case 0: *code = 1; return 0;
    case 1: *code = 100; return 0;
    case 2: case 3: return 0;
    default: return -1;
  }
}

int32_t ostrel_lwm2m_utils_apnclass2cid(uint8_t apnClass, uint8_t *cid) {
  ymra_pdp_handle h = pdp_of(0);
  if (!cid || !h || ymra_pdp_apnclass_to_cid(h, apnClass, cid) != 1) {
    LWM2M_ERROR("ostrel_lwm2m_utils_apnclass2cid failed");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_get_apn_of_class(uint8_t apnClass, char *buffer, uint32_t length) {
  uint8_t cid = 0;
  if (ostrel_lwm2m_utils_apnclass2cid(apnClass, &cid) != 0) return -1;
  auto h = pdp_of(0);
  return buffer && ymra_pdp_APN_get(h, cid, buffer, length) == 1 ? 0 : -1;
}

// Classes without a cid or a readable APN are passed over silently in the count. The comparison
// covers at most length characters, so a length shorter than the APN matches by prefix: with
// length 3, "abc" matches "abcd".
int32_t ostrel_lwm2m_utils_count_classes_with_apn(const char *apn, uint32_t length, uint8_t skipped) {
  if (!apn) return 0;
  int32_t n = 0;
  for (uint8_t c = 1; c <= kClasses; c++) {
    if (c == skipped) continue;
    char other[kApnChars + 1] = {};
    if (ostrel_lwm2m_utils_get_apn_of_class(c, other, sizeof other) == 0 && std::strncmp(other, apn, length) == 0) n++;
  }
  return n;
}

int32_t ostrel_lwm2m_utils_set_apn_of_class(uint8_t apnClass, const char *apn) {
  if (!apn || std::strlen(apn) >= 64) return -1;
  uint8_t cid = 0;
  if (ostrel_lwm2m_utils_apnclass2cid(apnClass, &cid) != 0) return -1;
  return ymra_pdp_APN_set(pdp_of(0), cid, apn) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_update_class3_apn(void) {
  constexpr uint8_t kClass3 = 3;
  ymra_pdp_handle h = pdp_of(0);
  if (!h) {
    LWM2M_LOG(3u, "Skip setting new APN profile for class %d. Invalid handle", (int)kClass3);
    return -1;
  }
  char apn1[kApnChars + 1] = {}, apn3[kApnChars + 1] = {}, attach[kApnChars + 1] = {};
  // This read comes before the agent check, so an unreadable APN on cid 1 is a quiet success for
  // any agent.
  if (ymra_pdp_APN_get(h, 1, apn1, sizeof apn1) != 1) return 0;
  if (ostrel_lwm2m_get_agent_id(0) != 1 || ostrel_lwm2m_utils_get_apn_of_class(kClass3, apn3, sizeof apn3) != 0 ||
      ymra_pdp_get_attach_APN(h, attach, sizeof attach) != 1) {
    LWM2M_ERROR("Error retrieving APN details for class %d.", (int)kClass3);
    return -1;
  }
  // The write is the last operand, so it runs only when class 3 and the attach APN are both set,
  // cid 1 has no APN, no other class uses the attach APN and class 3 does not hold it yet. The
  // branch is entered only if that write then fails; when a condition is not met, nothing changes
  // and the call succeeds.
  if (apn3[0] && attach[0] && !apn1[0] && ostrel_lwm2m_utils_count_classes_with_apn(attach, kApnChars, kClass3) == 0 &&
      std::strncmp(apn3, attach, kApnChars) != 0 && ostrel_lwm2m_utils_set_apn_of_class(kClass3, attach) != 0) {
    LWM2M_ERROR("Error setting new APN profile for class %d.", (int)kClass3);
    return -1;
  }
  return 0;
}

// ---- network status and bearer ----------------------------------------------------------------

int32_t ostrel_lwm2m_utils_net_init(void **handle, void **group, void *slot) {
  // All three pointers or none. With none, the handles go into the current task's slot; with
  // three, the caller receives them and slot is what the callback gets as its user value.
  const int given = (handle != nullptr) + (group != nullptr) + (slot != nullptr);
  if (given != 0 && given != 3) return -2;
  void *user = given ? slot : getTaskEntry(0);
  YMRA_OS_EV_HANDLE g = nullptr;
  ymra_net_handle h = nullptr;
  int32_t rc = 0;
  if (ostrel_lwm2m_utils_os_ev_init(&g) != 0 || !g) {
    LWM2M_ERROR("OS EV INIT FAILED");
    rc = -1;
  } else if (ymra_net_init(&h, [](ymra_net_handle nh, uint32_t e, uint32_t n, void *r, void *u) { ostrel_lwm2m_utils_net_event_cb(nh, e, n, r, u); }, user) != 1 || !h) {
    LWM2M_ERROR("YMRA_NET INIT FAILED");
    rc = -1;
  }
  if (rc == 0 && given == 0) {
    // Both handles are stored or neither: if one fails, both entries are set back to 0 before the
    // objects are released below.
    if (setTaskLwm2mHandle(0, LWM2M_H_NET_EV, reinterpret_cast<uintptr_t>(g)) != 0 ||
        setTaskLwm2mHandle(0, LWM2M_H_NET, reinterpret_cast<uintptr_t>(h)) != 0) {
      if (setTaskLwm2mHandle(0, LWM2M_H_NET, 0) != 0) LWM2M_LOG(3u, "Failed to reset LWM2M NET handle for current task");
      if (setTaskLwm2mHandle(0, LWM2M_H_NET_EV, 0) != 0)
        LWM2M_LOG(3u, "Failed to reset LWM2M NET OS handle for current task");
      rc = -1;
    }
  }
  // Indications are switched on only after the handles are in the slot, because the callback finds
  // its event group there.
  if (rc == 0 && (ymra_net_enable_ind(h, YMRA_NET_REG_STATUS_IND, 1) != 1 ||
                  ymra_net_enable_ind(h, YMRA_NET_MODE_PREFERENCE_IND, 1) != 1))
    rc = -1;
  if (rc == 0) {
    if (given) {
      *handle = h;
      *group = g;
    }
    return 0;
  }
  if (g && ostrel_lwm2m_utils_os_ev_deinit(g) != 0) LWM2M_ERROR("YMRA_NET OS deinit failed");
  if (h && ymra_net_deinit(h) != 1) LWM2M_ERROR("YMRA_NET deinit failed");
  LWM2M_ERROR("LWM2M NET INIT FAILED %d", (int)rc);
  return rc;
}

void ostrel_lwm2m_utils_net_event_cb(void *handle, uint32_t event, uint32_t, void *response, void *user) {
  auto *slot = static_cast<LwM2MTaskEntry *>(user);
  const unsigned hid = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
  if (!slot || !response) {
    LWM2M_ERROR("Error updating Network Data %x", hid);
    return;
  }
  // May be null, in which case the event is still handled but nobody is woken.
  auto *group = reinterpret_cast<YMRA_OS_EV_HANDLE>(slot->lwm2mHandles[LWM2M_H_NET_EV]);
  if (event == YMRA_NET_REG_STATUS_IND) {
    const auto *r = static_cast<const YMRA_NET_REG_STATUS_INFO *>(response);
    if (r->result != 0) {
      LWM2M_ERROR("YMRA_NET_REG_STATUS_IND got error %d", (int)r->result);
      return;
    }
    if (r->state == kRegHome || r->state == kRegRoaming) {
      setNetAttached(1);
      // A negative agent id becomes a large number here, which the check before the ring
      // indication rejects.
      const uint32_t agent = uint32_t(slot->agentId);
      // A failed bearer update is only logged; the agent is still told about the registration.
      if (ostrel_lwm2m_utils_update_net_bearer(agent, ostrel_lwm2m_utils_rat_to_bearer(r->rat)) != 0)
        LWM2M_ERROR("Net Bearer not updated");
      if (agent < 5) ostrel_lwm2m_primitive_send(agent, RING_IND, nullptr);
    } else {
      setNetAttached(0);
    }
    // Leaves before the signal at the end, so a registration change does not wake a task waiting
    // in refresh_srxlev for its cell list.
    return;
  }
  if (event == YMRA_NET_GET_CURRENT_CELL_LIST_RESP) {
    // The serving cell's SRXLEV is not in this service's cell records: the
    // refresh answers a failure.
    setTaskLwm2mNETHandleLastResult(slot->taskHandle, -1);
  } else if (event == YMRA_NET_MODE_PREFERENCE_IND) {
    const auto *r = static_cast<const YMRA_NET_MODE_PREFERENCE *>(response);
    if (r->result != 0) LWM2M_ERROR("YMRA_NET_MODE_PREFERENCE_IND got error %d", (int)r->result);
  } else {
    LWM2M_ERROR("H %x - Unexpected NET callback! (%d)", hid, (int)event);
  }
  // The signal comes last, so a woken waiter finds the result already stored.
  if (group) ostrel_lwm2m_utils_os_ev_set(group, LWM2M_SIGNAL_MASK_NET);
}

int32_t ostrel_lwm2m_utils_get_rat(uint8_t *rat) {
  if (!rat) return -2;
  YMRA_NET_REG_STATUS_INFO r{};
  if (ymra_net_utils_get_reg_status(&r) != 1 || r.result != 0) return -1;
  *rat = r.rat;
  return 0;
}

// One of the serving operator's two codes (the MCC, or the MNC).
static int32_t operator_code(uint16_t *out, bool mcc) {
  if (!out) return -2;
  YMRA_NET_OPERATOR o{};
  // The same request that the cellular readers name kOperatorOp.
  if (ymra_net_utils_request(3, &o, nullptr) != 1 || o.result != 0) {
    LWM2M_LOG(3u, "Error retrieving network operator info.");
    return -1;
  }
  *out = mcc ? o.mcc : o.mnc;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_mcc(uint16_t *out) { return operator_code(out, true); }
int32_t ostrel_lwm2m_utils_get_mnc(uint16_t *out) { return operator_code(out, false); }

// Only RATs 0, 2, 8 and 9 have a bearer (0, 2, 6 and 7). Others give LWM2M_BEARER_NONE, which
// update_net_bearer refuses.
uint32_t ostrel_lwm2m_utils_rat_to_bearer(uint32_t rat) {
  switch (rat) {
    case 0: return 0;
    case 2: return 2;
    case 8: return 6;
    case 9: return 7;
    default: LWM2M_LOG(3u, "Unknown rat %d", (int)rat); return LWM2M_BEARER_NONE;
  }
}

// Unlike the RAT reader, this writes its output on failure too: *bearer is then LWM2M_BEARER_NONE.
int32_t ostrel_lwm2m_utils_get_network_bearer(uint32_t *bearer) {
  if (!bearer) return -2;
  uint8_t rat = 0xFF;
  const int32_t rc = ostrel_lwm2m_utils_get_rat(&rat);
  *bearer = rc == 0 ? ostrel_lwm2m_utils_rat_to_bearer(rat) : LWM2M_BEARER_NONE;
  if (*bearer == LWM2M_BEARER_NONE) {
    LWM2M_ERROR("GET NETWORK BEARER FAILED %d, rat=%d", (int)rc, (int)rat);
    return -1;
  }
  return 0;
}

// Answers the bearer last recorded for the agent without asking the modem. Use get_network_bearer
// for the live one.
uint32_t ostrel_lwm2m_utils_current_bearer(uint32_t agent) {
  if (agent >= 5) return LWM2M_BEARER_NONE;
  zelt_pimutex_guard g(g_lock.get());
  return g_bearer[agent];
}

int32_t ostrel_lwm2m_utils_update_net_bearer(uint32_t agent, uint32_t bearer) {
  if (bearer >= LWM2M_BEARER_NONE) {
    LWM2M_ERROR("Invalid netBearer %d", (int)bearer);
    return -2;
  }
  // Answers 0 so that the network callback logs no error for an agent that does not pass the
  // check.
  if (!ostrel_lwm2m_cc_check_task(agent, 0)) return 0;
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  auto *client = cfg ? static_cast<KiriStaticClient *>(cfg->client) : nullptr;
  if (!client) {
    LWM2M_ERROR("NULL app task details");
    return -1;
  }
  uint32_t previous;
  {
    zelt_pimutex_guard g(g_lock.get());
    previous = g_bearer[agent];
    // Registration reports repeat, and an unchanged bearer costs no work in the core.
    if (previous == bearer) return 0;
    // Recorded before the core is asked, so the lock can be dropped around calls that may take
    // long or trace. The old value is kept to undo this.
    g_bearer[agent] = bearer;
  }
  Lwm2mCoapDetails rec{bearer, 0, 0};
  const int32_t got = Lwm2mCore_GetCoapParams(client->context, &rec);
  int32_t rc = 0;
  if (got == -5) {
    rc = 1;  // no parameters for the bearer: the previous stay in force
  } else if (got != 0) {
    LWM2M_ERROR("taskID %s: persistency not retrieved", ostrel_lwm2m_get_carrier_name(agent));
    rc = -1;
  } else if (Lwm2mCore_SetCoapParams(client->context, &rec, 0, 1) != 0) {
    LWM2M_ERROR("taskID %s: netBearer %d not updated", ostrel_lwm2m_get_carrier_name(agent), (int)bearer);
    rc = -1;
  }
  // The old bearer is put back on errors and also when no parameters exist, so the next report
  // tries again. With 6 recorded and 7 reported, a -5 from the core restores 6 and returns 0, and
  // the next report of 7 asks the core once more.
  if (rc != 0) {
    zelt_pimutex_guard g(g_lock.get());
    g_bearer[agent] = previous;
  }
  return rc < 0 ? -1 : 0;
}

// record is input and output: its bearer field selects which parameters are read and must be set
// by the caller.
int32_t ostrel_lwm2m_utils_get_coap_params(uint32_t agent, Lwm2mCoapDetails *record) {
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  auto *client = cfg ? static_cast<KiriStaticClient *>(cfg->client) : nullptr;
  if (!client || !record || record->bearer >= LWM2M_BEARER_NONE) {
    LWM2M_ERROR("Invalid arguments");
    return -2;
  }
  return Lwm2mCore_GetCoapParams(client->context, record);
}

int32_t ostrel_lwm2m_utils_set_coap_params(uint32_t agent, const Lwm2mCoapDetails *record) {
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  auto *client = cfg ? static_cast<KiriStaticClient *>(cfg->client) : nullptr;
  if (!client || !record || record->bearer >= LWM2M_BEARER_NONE) {
    LWM2M_ERROR("Invalid arguments");
    return -2;
  }
  // Applied when its bearer is the one in use, persisted once bootstrapped.
  return Lwm2mCore_SetCoapDetails(client->context, record, 1);
}

int32_t ostrel_lwm2m_utils_get_reg_status(uint8_t *state) {
  if (!state) return -2;
  YMRA_NET_REG_STATUS_INFO r{};
  if (ymra_net_utils_get_reg_status(&r) != 1 || r.result != 0) return -1;
  *state = r.state;
  return 0;
}

int32_t ostrel_lwm2m_utils_is_registered(uint8_t *flag) {
  if (!flag) return -2;
  uint8_t state = 0;
  if (ostrel_lwm2m_utils_get_reg_status(&state) != 0) {
    LWM2M_LOG(3u, "Error retrieving network status info.");
    return -1;
  }
  *flag = state == kRegHome || state == kRegRoaming ? 1 : 0;
  return 0;
}

int32_t ostrel_lwm2m_utils_refresh_srxlev(void) {
  uint8_t rat = 0;
  // Outside RATs 7 to 9 there is nothing to refresh, so this succeeds without a request, and
  // get_srxlev answers 0 for the same RATs.
  if (ostrel_lwm2m_utils_get_rat(&rat) != 0 || rat < 7 || rat > 9) {
    LWM2M_LOG(3u, "srxlev not available for current rat, going to get 0 value");
    return 0;
  }
  auto h = reinterpret_cast<ymra_net_handle>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NET));
  auto g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NET_EV));
  if (!h || !g || ymra_net_get_current_cell_list(h) != 1) return -1;
  uint32_t got = 0;
  int32_t last = -1;
  // Blocks until the network callback sets the bit, so it must not be called from that callback.
  // The outcome is then read from the task's slot, where the callback left it.
  if (ostrel_lwm2m_utils_os_ev_wait(g, LWM2M_SIGNAL_MASK_NET, &got) != 0 ||
      getTaskLwm2mNETHandleLastResult(0, &last) != 0)
    return -1;
  return last;
}

int32_t ostrel_lwm2m_utils_get_srxlev(int32_t *out) {
  if (!out) return -2;
  uint8_t rat = 0;
  if (ostrel_lwm2m_utils_get_rat(&rat) != 0 || rat < 7 || rat > 9) {
    LWM2M_LOG(3u, "srxlev not available for current rat, returning 0 value");
    *out = 0;
    return 0;
  }
  int32_t last = -1;
  uint32_t value = 0;
  // A value is handed out only if the last refresh ended with 0. Its low 16 bits are signed:
  // 0xFFF6 is -10.
  if (getTaskLwm2mNETHandleLastResult(0, &last) != 0 || last != 0 || getTaskLwm2mNETHandleData(0, 0, &value) != 0)
    return -1;
  *out = static_cast<int16_t>(value);
  return 0;
}

// Dual mode is not supported: the checks around a firmware update only log.
int32_t ostrel_lwm2m_utils_isDualModeEnabled(uint32_t agent) {
  if (agent >= 5) LWM2M_ERROR("ostrel_lwm2m_utils_isDualModeEnabled bad arguments");
  return 0;
}
int32_t ostrel_lwm2m_utils_isNetAllowedFota(uint32_t) { return 1; }
int32_t ostrel_lwm2m_utils_getNetSwitchErrorState(uint32_t) { return 0; }
// Accepts and stores nothing, so the getter above keeps answering 0.
int32_t ostrel_lwm2m_utils_setNetSwitchErrorState(uint32_t, uint32_t) { return 0; }
int32_t ostrel_lwm2m_utils_updateIsNetAllowedFota(uint32_t, uint32_t) { return 0; }
int32_t ostrel_lwm2m_utils_init_times(uint32_t) { return 0; }
int32_t ostrel_lwm2m_utils_check_switch_to_catm(uint32_t) {
  LWM2M_LOG(3u, "CHECK SWITCH TO CATM - FOTA CASE");
  return 0;
}
int32_t ostrel_lwm2m_utils_check_switch_to_nbiot(uint32_t) {
  LWM2M_LOG(3u, "CHECK SWITCH TO NB-IOT - FOTA CASE");
  return 0;
}

}  // extern "C"
