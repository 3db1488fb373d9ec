// The agent's side of the observations: the core's observation entries
// and hooks (the core's observation layer, the CoAP seam's sender, the
// agent's send gate and observation queue), and the polling check that
// marks observed and critical resources as changed and drives the sending
// of the observation queue.
#include "ostrel_lwm2m_observations.h"

#include "lwm2m_client.h"
#include "lwm2m_coap.h"
#include "lwm2m_coap_details.h"
#include "lwm2m_notify.h"
#include "lwm2m_observe.h"
#include "lwm2m_request.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_radio.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_service_mgmt_object.h"
#include "ostrel_lwm2m_obs_queue.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_polling";
constexpr int64_t kQueueWaitMs = 20000;
constexpr int64_t kQueueStepMs = 2000;
constexpr uint64_t kPollStepMs = 2000;
constexpr uint32_t kCriticalMax = 10;
// What the queue handler answers when it has nothing to send yet.
constexpr int32_t kNothingYet = 7;

// The poll timers of each agent's client.
struct PollTimers {
  uint64_t lastPoll;
  uint64_t lastQueueCheck;
  int64_t queueInterval = -1;
};
PollTimers g_timers[LWM2M_CARRIER_COUNT];

[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (PollTimers &t : g_timers) t = {};
});

uint32_t agent_of(Lwm2mContext *c) {
  const int32_t a = Lwm2mCore_GetAgentId(c);
  return a < 0 ? 6u : uint32_t(a);
}

int32_t hook_send_allowed(Lwm2mContext *) { return ostrel_lwm2m_utils_send_allowed(); }

// The wake-up ahead of a notification: the acknowledgement window of an
// agent in acknowledgement mode 1 (0 otherwise), and the notification
// indication that lets its state machine ring for a session.
int32_t hook_wake_up_lead(Lwm2mContext *, int32_t *seconds) {
  uint32_t lead = 0;
  if (!seconds || ostrel_lwm2m_sm_get_param(1, &lead) != 0) return -1;
  *seconds = int32_t(lead);
  return 0;
}
int32_t hook_wake_up(Lwm2mContext *c) {
  const uint32_t agent = agent_of(c);
  if (agent >= LWM2M_CARRIER_COUNT || ostrel_lwm2m_primitive_ready(agent) != 1 || !ostrel_lwm2m_sm_get()) return -1;
  return ostrel_lwm2m_primitive_send(agent, NOTIFY_IND, nullptr) == 0 ? 0 : -1;
}

int32_t hook_drop_queued(Lwm2mContext *c, int32_t ssid, int32_t o, int32_t i, int32_t r) {
  LwM2MObsQueueKey k{};
  k.shortServerId = uint16_t(ssid);
  auto level = [](int32_t v) { return v < 0 ? uint16_t(LWM2M_URI_UNSET) : uint16_t(v); };
  k.path = {level(o), level(i), level(r), LWM2M_URI_UNSET};
  return ostrel_lwm2m_obsq_apply(agent_of(c), &k, nullptr, LWM2M_OBSQ_REMOVE, 0);
}

// An observation's change into "obs_cfg": the core's record becomes the
// persistence's, its values the resource-instance entries.
int32_t hook_persist(Lwm2mContext *c, const Lwm2mObservationInfo *info, int32_t mode) {
  ConnPersistenceObsInfo r{};
  Lwm2mList_Init(&r.instances);
  r.shortServerId = info->shortServerId;
  r.uri = {info->path[0], info->path[1], info->path[2], LWM2M_URI_UNSET};
  ConnPersistenceResInstance values[LWM2M_OBSERVATION_INFO_VALUES] = {};
  int32_t rc = 0;
  if (mode == 0) {
    r.notifyTime = info->lastNotifyTime;
    r.sequence = info->sequence;
    r.messageId = info->messageId;
    r.contentFormat = uint16_t(info->contentType);
    // The persistence copies what it keeps: the record only lends the
    // core's buffers.
    r.token = {info->tokenLength, const_cast<uint8_t *>(info->token)};
    if (info->digest) r.lastHashed = {info->digestLength, reinterpret_cast<uint8_t *>(const_cast<char *>(info->digest))};
    for (uint32_t v = 0; v < info->valueCount && v < LWM2M_OBSERVATION_INFO_VALUES; v++) {
      values[v].resourceInstance = info->values[v].resourceInstanceId;
      values[v].value = {info->values[v].length, const_cast<uint8_t *>(info->values[v].value)};
      Lwm2mList_AddTail(&values[v].link, &r.instances);
    }
  }
  rc = ostrel_conn_persistency_update_cfg(agent_of(c), CONN_PERSISTENCE_OBS, &r, uint32_t(mode), nullptr);
  return rc;
}

void port_changed(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t flag) {
  Lwm2m_UpdateObserversChanged(c, o, i, r, flag);
}
int32_t port_process(Lwm2mContext *c, int32_t limit) {
  Lwm2m_ProcessNotifications(c, limit);
  return 0;
}
void port_free_server(Lwm2mContext *c, int32_t ssid) { Lwm2m_FreeObservationsByShsid(c, ssid); }
void port_remove_below(Lwm2mContext *c, int32_t o, int32_t i, int32_t r) { Lwm2m_FreeObservationsBelow(c, o, i, r); }
int32_t port_cancel_by_mid(Lwm2mContext *c, const Lwm2mAddress *a, uint16_t mid) {
  return Lwm2mCore_CancelObserveByMessageId(c, a, mid);
}

// The CoAP details' view of the agent: the bearer in use (none while the
// network is down), the engine's pair, the persistence of pairs.
uint32_t details_bearer(Lwm2mContext *c) {
  return ostrel_lwm2m_get_net_status() == 1 ? ostrel_lwm2m_utils_current_bearer(agent_of(c)) : LWM2M_COAP_BEARER_NONE;
}
int32_t details_engine(Lwm2mContext *c, uint8_t *ack, uint8_t *retransmit) {
  auto *h = static_cast<CoapHandle *>(Lwm2mCore_GetCoapContext(c));
  return h ? coap_get_param(h, ack, retransmit) : -1;
}
int32_t details_persist(Lwm2mContext *c, const Lwm2mCoapDetails *d) {
  const ConnPersistenceCoapInfo r = {int32_t(d->bearer), d->ackTimeout, d->maxRetransmit};
  return ostrel_conn_persistency_update_cfg(agent_of(c), CONN_PERSISTENCE_COAP, &r, CONN_PERSISTENCE_SET, nullptr);
}
// The persisted pairs of "coap_cfg"; nothing stored is no pair.
int32_t details_load(Lwm2mContext *c, Lwm2mCoapDetails *out, int32_t capacity, int32_t *count) {
  *count = 0;
  Lwm2mList list;
  Lwm2mList_Init(&list);
  const int32_t rc = ostrel_conn_persistency_load_cfg(agent_of(c), CONN_PERSISTENCE_COAP, &list, nullptr);
  for (Lwm2mList *p = list.next; rc == 0 && p != &list && *count < capacity; p = p->next) {
    const ConnPersistenceCoapInfo &i = reinterpret_cast<ConnPersistenceCoapElement *>(p)->info;
    out[(*count)++] = Lwm2mCoapDetails{uint32_t(i.bearer), i.ackTimeout, i.maxRetransmit};
  }
  ostrel_conn_persistency_reset_cfg_info(CONN_PERSISTENCE_COAP, &list);
  return rc == CONN_PERSISTENCE_NOT_AVAILABLE ? 0 : rc;
}

}  // namespace

extern "C" {

void ostrel_lwm2m_observations_port(Lwm2mCorePort *port) {
  if (!port) return;
  port->observe = Lwm2mCore_Observe;
  port->cancel_observe = Lwm2m_CancelObserve;
  port->observers_changed = port_changed;
  port->remove_observations_below = port_remove_below;
  port->process_observers = port_process;
  port->free_observations_of_server = port_free_server;
  port->observers_time_alignment = Lwm2m_ObserversTimeAlignment;
  port->cancel_observe_by_mid = port_cancel_by_mid;
  port->notify_result = Lwm2mCore_HandleNotifyResponse;
  Lwm2mObserveHooks hooks{};
  hooks.send_allowed = hook_send_allowed;
  hooks.wake_up_lead = hook_wake_up_lead;
  hooks.wake_up = hook_wake_up;
  hooks.persist = hook_persist;
  hooks.drop_queued = hook_drop_queued;
  Lwm2mObserve_SetHooks(&hooks);
  Lwm2mCoapDetailsHooks details{};
  details.current_bearer = details_bearer;
  details.engine_params = details_engine;
  details.persist = details_persist;
  details.load = details_load;
  Lwm2mCoapDetails_SetHooks(&details);
}

int32_t KiriStaticClient_HasObsQueue(void *client) { return client ? 1 : 0; }

int32_t KiriStaticClient_HandleNotificationQueue(void *client, uint64_t minAgeMs) {
  auto *k = static_cast<KiriStaticClient *>(client);
  if (!k || !k->context) return -2;
  const uint32_t agent = agent_of(k->context);
  const int32_t rc = Lwm2mCore_SendQueuedNotifications(agent, k->context, 0, minAgeMs);
  if (rc == -3) return kNothingYet;
  if (rc == 0) {
    uint32_t items = 0, bytes = 0;
    ostrel_lwm2m_obsq_stats(agent, &items, &bytes);
    return items ? 0 : kNothingYet;
  }
  return rc == -5 ? 0 : rc;
}

int32_t ostrel_lwm2m_utils_check_critical(void *client) {
  auto *k = static_cast<KiriStaticClient *>(client);
  if (!k) return -2;
  uint32_t count = 0;
  const LwM2MUri *list = Ostrel_ServiceMgmtObject_GetCriticalObservations(client, &count);
  int32_t rc = 0;
  if (list && count <= kCriticalMax) {
    for (uint32_t e = 0; e < count; e++) {
      const LwM2MUri &entry = list[e];
      if (ostrel_lwm2m_static_is_object_ready(client, entry.object) == 0) continue;  // dynamic
      if (Lwm2m_UpdateObserversChanged(k->context, entry.object, entry.instance, entry.resource, 0) != 0) {
        LWM2M_ERROR("Mark critical change failed. RES %d", -1);
        rc = -1;
      }
    }
  }
  if (rc != 0) LWM2M_ERROR("Check for changes on critical resources failed. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_polling_check(void *client, uint8_t force) {
  auto *k = static_cast<KiriStaticClient *>(client);
  if (!k || !k->context) return -2;
  const uint32_t agent = agent_of(k->context);
  const LwM2MAppConfigBlock *block = ostrel_lwm2m_appconfig_get_config_block();
  const uint32_t period = block ? lwm2m_block_get_u32(block, LWM2M_BLOCK_POLLING_PERIOD) : 0;
  if (!block || period < 2 || agent >= LWM2M_CARRIER_COUNT) return 0;
  PollTimers &t = g_timers[agent];
  int32_t rc = 0;
  uint64_t now = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&now) != 0) {
    rc = -1;
    LWM2M_ERROR("Check for changes failed. RES %d", (int)rc);
    return rc;
  }
  if (t.queueInterval < 0 || force) {
    LWM2M_INFO("Wait %d before checking obs queue", int(kQueueWaitMs));
    t.queueInterval = kQueueWaitMs;
    t.lastQueueCheck = now;
  }
  uint64_t timeValue = Lwm2m_GetRegistrationTimeout(k->context);
  uint64_t sinceRegistration = 0;
  if (agent == 1 && Lwm2mServer_GetTimeSinceRegistration(k->context, &sinceRegistration) == 0 &&
      sinceRegistration < timeValue) {
    t.queueInterval = kQueueStepMs;
    timeValue = sinceRegistration;
  }
  if (int64_t(now - t.lastQueueCheck) >= t.queueInterval) {
    const int32_t handled = KiriStaticClient_HandleNotificationQueue(client, timeValue);
    t.queueInterval = kQueueStepMs;
    if (handled == 0 || handled == kNothingYet) {
      t.lastQueueCheck = now;
      if (handled == kNothingYet) t.queueInterval = kQueueWaitMs;
    } else {
      rc = -1;
    }
  }
  if (now - t.lastPoll >= kPollStepMs) {
    const uint32_t cycle = getTaskPollingCycle();
    const bool full = cycle % (period / 2) == 0;
    LWM2M_LOG(4u, "Poll step %u: %s", unsigned(cycle), full ? "observed resources" : "critical resources");
    if (full) {
      if (KiriStaticClient_MarkAllObservationsChanged(k) != 0) rc = -1;
    } else {
      ostrel_lwm2m_utils_check_critical(client);
    }
    t.lastPoll = now;
  }
  if (rc != 0) LWM2M_ERROR("Check for changes failed. RES %d", (int)rc);
  return rc;
}

}  // extern "C"
