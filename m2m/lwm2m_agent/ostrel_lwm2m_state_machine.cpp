// The agent state machine (ostrel_lwm2m_state_machine.h): its record, the
// update that every primitive goes through, the predicates the client core
// asks, and the carrier's APN swap.
//
// The record is made by the agent task at activation and lives in the
// task's slot until reset; only that task touches it. Payloads handed to
// the update are released by it, on every path.
#include "ostrel_lwm2m_state_machine.h"

#include <cstdio>
#include <cstring>

#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sm_response.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_pdp.h"
#include "ymra_rtc.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_state_machine";
constexpr uint32_t kInteractiveMode = 3;
constexpr uint32_t kApnRetryWaitMs = 2000;
constexpr uint32_t kApnSwapPauseMs = 500;
constexpr uint32_t kApnBytes = 128;
constexpr uint32_t kApnRetryAgent = 2;
constexpr char kInvalidMark[] = "INVALID-";
constexpr size_t kInvalidMarkChars = sizeof kInvalidMark - 1;

Lwm2mSetupCheck g_setup_check = nullptr;

LwM2MStateMachine *record() { return static_cast<LwM2MStateMachine *>(ostrel_lwm2m_sm_get()); }

uint8_t clamp_timeout(uint8_t v) {
  return v >= 1 && v <= LWM2M_SM_TIMEOUT_MAX_S ? v : static_cast<uint8_t>(LWM2M_SM_TIMEOUT_DEFAULT_S);
}

bool active(const LwM2MStateMachine *sm) {
  return sm->autonomous || sm->state == LWM2M_SM_ACTIVE || sm->state == LWM2M_SM_ACK_WAIT ||
         sm->state == LWM2M_SM_IDLE;
}

KiriStaticClient *client_of(const LwM2MStateMachine *sm) { return static_cast<KiriStaticClient *>(sm->client); }

void sleep_ms(uint32_t ms) { ymra_os_taskSleep(ymra_os_ms2ticks(ms)); }

// A request of an API handle is done with once its primitive went
// through here (every payload of ids 1 to 40 begins with the handle).
void retire(uint32_t id, void *payload) {
  if (!payload || id < ENABLE_REQ || id > OBJGET) return;
  ostrel_lwm2m_api_release_parts(id, payload);
  ymra_lwm2m_request_retired(*static_cast<ymra_lwm2m_handle **>(payload));
}

int32_t on_enable(LwM2MStateMachine *sm, Lwm2mEnablePayload *p) {
  if (sm->autonomous || sm->state != LWM2M_SM_DISABLED) {
    ostrel_lwm2m_sm_manage_response(sm, ENABLE_REQ, 4, p);
    return 0;
  }
  sm->apnCid = p->cid;
  sm->ackMode = p->flag;
  if (ostrel_lwm2m_cc_store_apn_cid(sm->agentId, p->cid) != 0)
    LWM2M_ERROR("Failed to save apn cid %d for agent %d", (int)p->cid, (int)sm->agentId);
  if (setAgentContext(sm->agentId, p->cid) != 0)
    LWM2M_ERROR("Failed to set apn cid %d for agent %d", (int)p->cid, (int)sm->agentId);
  sm->ackWindow = clamp_timeout(p->timeout1);
  sm->sessionTimeout = clamp_timeout(p->timeout2);
  if (sm->ackMode == 0) {
    ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACTIVE);
    ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_REGISTERING);
  } else {
    ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACK_WAIT);
  }
  KiriStaticClient_Restart(client_of(sm));
  ostrel_lwm2m_sm_manage_response(sm, ENABLE_REQ, 0, p);
  if (sm->ackMode != 0) ostrel_lwm2m_sm_event_ring(sm, 1);
  return 0;
}

void on_disable(LwM2MStateMachine *sm, void *p) {
  int32_t result = 0;
  bool ring = false;
  switch (sm->state) {
    case LWM2M_SM_NONE: result = 4; break;
    case LWM2M_SM_ACK_WAIT:
    case LWM2M_SM_IDLE:
    case LWM2M_SM_DEREG_WAIT:
      ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_DEREG_WAIT);
      ring = true;
      break;
    case LWM2M_SM_ACTIVE:
      ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_DEREGISTERING);
      ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_DEREGISTERING);
      break;
    default: result = sm->autonomous ? 4 : 0; break;
  }
  ostrel_lwm2m_sm_manage_response(sm, DISABLE_REQ, result, p);
  if (ring) ostrel_lwm2m_sm_event_ring(sm, 6);
}

void on_ack(LwM2MStateMachine *sm, void *p, int64_t now) {
  int32_t result = 4;
  if (sm->state == LWM2M_SM_ACK_WAIT || sm->state == LWM2M_SM_DEREG_WAIT) {
    // The value follows the handle in the payload.
    uint32_t value = 0;
    std::memcpy(&value, static_cast<uint8_t *>(p) + sizeof(void *), sizeof value);
    if (value == 1) {
      if (sm->state == LWM2M_SM_DEREG_WAIT) {
        ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_DEREGISTERING);
        ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_DEREGISTERING);
      } else {
        ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACTIVE);
      }
      sm->lastActivity = now;
      result = 0;
    } else {
      result = 5;
    }
  }
  ostrel_lwm2m_sm_manage_response(sm, ACK_REQ, result, p);
}

// A session opening indication (62, 63, 64): the ring code it opens with.
void on_session_indication(LwM2MStateMachine *sm, uint32_t id, const void *p, int64_t now) {
  if (!(sm->state == LWM2M_SM_ACTIVE || sm->state == LWM2M_SM_IDLE || sm->autonomous)) return;
  if (id == UPDATE_REG_IND) {
    if (p) LWM2M_INFO("%s (%s)!!! (%d)", ostrel_lwm2m_primitive_name(id), ostrel_lwm2m_sm_state_name(sm->state),
                      (int)*static_cast<const uint8_t *>(p));
    else LWM2M_INFO("%s (%s)!!!", ostrel_lwm2m_primitive_name(id), ostrel_lwm2m_sm_state_name(sm->state));
  }
  if (sm->state == LWM2M_SM_IDLE && !sm->autonomous) {
    ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACK_WAIT);
    ostrel_lwm2m_sm_event_ring(sm, id == UPDATE_REG_IND ? 3 : id == SMS_PUSH_IND ? 4 : 5);
    sm->lastActivity = now;
  } else if (id != UPDATE_REG_IND || !p || *static_cast<const uint8_t *>(p) == 0) {
    sm->lastActivity = now;
  }
}

bool no_server_deregistering(LwM2MStateMachine *sm) {
  uint8_t flag = 0;
  return KiriStaticClient_IsDeregistrationOngoing(client_of(sm), &flag) != 0 || flag == 0;
}

void on_deregistered(LwM2MStateMachine *sm, const void *p) {
  ostrel_lwm2m_sm_send_event(sm, SM_EVT_SRV_INFO, 0, p);
  const bool was_active = sm->state == LWM2M_SM_ACTIVE, was_dereg = sm->state == LWM2M_SM_DEREGISTERING;
  if (was_active) {
    if (sm->ackMode == 0) {
      ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACTIVE);
    } else {
      ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_IDLE);
      ostrel_lwm2m_sm_send_event(sm, SM_EVT_END_SESSION, 0, nullptr);
    }
    if (sm->clientStatus == LWM2M_CS_DEREGISTERING && no_server_deregistering(sm))
      ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_DEREGISTERED);
  } else if (was_dereg) {
    if (sm->clientStatus == LWM2M_CS_DEREGISTERING && no_server_deregistering(sm)) {
      ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_DISABLED);
      ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_DEREGISTERED);
    }
    if (sm->ackMode == 1) ostrel_lwm2m_sm_send_event(sm, SM_EVT_END_SESSION, 0, nullptr);
  }
  if ((was_active || was_dereg) && sm->agentId == 0) {
    uint8_t n = 0;
    if (ostrel_lwm2m_sm_get_server_count(sm, &n) == 0 && n <= 1) ostrel_lwm2m_sm_set_server_status(sm, 0);
  }
  sm->deregistrationStarted = 0;
}

void on_srv_info(LwM2MStateMachine *sm, const Lwm2mSrvInfoPayload *p) {
  const uint32_t code = p->code;
  uint8_t ring = 0;
  const bool session_end = sm->state == LWM2M_SM_IDLE && sm->ackMode == 1 && code == LWM2M_SRV_SUSPENDED;
  if (sm->state == LWM2M_SM_IDLE && sm->ackMode == 1) {
    if (code == LWM2M_SRV_BOOTSTRAPPING || code == LWM2M_SRV_REGISTRATION) ring = 1;
    else if (code == LWM2M_SRV_DEREGISTRATION || code == LWM2M_SRV_SUSPENSION) ring = 6;
    else if (code == LWM2M_SRV_REREGISTRATION) ring = 2;
    else if (code == LWM2M_SRV_UPDATE) ring = 3;
  }
  if (sm->agentId == 0) {
    uint8_t n = 0;
    if (ostrel_lwm2m_sm_get_server_count(sm, &n) == 0 && n <= 1) ostrel_lwm2m_sm_client_status_from_srv_info(sm, code);
  }
  if (ring) ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACK_WAIT);
  ostrel_lwm2m_sm_send_event(sm, SM_EVT_SRV_INFO, 0, p);
  if (ring) ostrel_lwm2m_sm_event_ring(sm, ring);
  if (session_end) ostrel_lwm2m_sm_send_event(sm, SM_EVT_END_SESSION, 0, nullptr);
}

int32_t on_apn_retry(LwM2MStateMachine *sm) {
  sleep_ms(kApnRetryWaitMs);
  if (ostrel_lwm2m_get_net_status() == 1) {
    KiriStaticClient *c = client_of(sm);
    const int32_t rc = c ? Lwm2mCore_StoreServerChange(c->context, 65535, 0) : -5;
    if (rc != 0) LWM2M_ERROR("FAILED. RES %d", (int)rc);
    return rc;
  }
  if (!ostrel_lwm2m_primitive_ready(kApnRetryAgent) ||
      ostrel_lwm2m_primitive_send(kApnRetryAgent, APN_ATT_RETRY, nullptr) != 0)
    LWM2M_ERROR("Failed sending primitive");
  return 0;
}

// The carrier's APN swap (72 disable, 73 enable) between the general
// context and context 1.
int32_t on_apn_swap(LwM2MStateMachine *sm, uint32_t id) {
  const LwM2MAppConfigBlock *block = ostrel_lwm2m_appconfig_get_config_block();
  const uintptr_t task = getAgentTaskHandle(sm->agentId);
  uintptr_t pdp = ostrel_lwm2m_get_task_data(task, LWM2M_H_PDP);
  char *a = static_cast<char *>(ymra_os_malloc(kApnBytes));
  char *b = static_cast<char *>(ymra_os_malloc(kApnBytes));
  int32_t rc = 0;
  if (!a || !b || !block) {
    LWM2M_ERROR("Failed. Internal error.");
  } else if (const uint8_t general = lwm2m_block_get_u8(block, LWM2M_BLOCK_APN_CID); general == 1) {
    LWM2M_ERROR("Failed. Configuration error: gen_apn_cid = %d", (int)general);
  } else {
    const uint8_t from = id == APN_ATT_DISABLE ? general : 1, to = id == APN_ATT_DISABLE ? 1 : general;
    Lwm2mOperatingMode low{1, 0};
    setOperatingMode(task, low);
    LWM2M_INFO("startingApnCid %u - endingApnCid %u", (unsigned)from, (unsigned)to);
    std::memset(a, 0, kApnBytes);
    std::memset(b, 0, kApnBytes);
    uint8_t from_type = 0, to_type = 0;
    if (ostrel_lwm2m_sm_get_apn(from, a, kApnBytes - 1) != 0 || ostrel_lwm2m_sm_get_apn(to, b, kApnBytes - 1) != 0 ||
        ostrel_lwm2m_utils_get_pdp_type_by_cid(&task, from, &from_type) != 0 ||
        ostrel_lwm2m_utils_get_pdp_type_by_cid(&task, to, &to_type) != 0) {
      LWM2M_ERROR("##9 Failed getting APN name");
    } else if (ostrel_lwm2m_sm_apn_mark(b, kApnBytes, id == APN_ATT_ENABLE) == 0) {
      if (ostrel_lwm2m_sm_set_apn(from, "tmp") != 0) {
        LWM2M_ERROR("##8e Failed setting APN on cid %u", (unsigned)from);
      } else {
        sleep_ms(kApnSwapPauseMs);
        if (ostrel_lwm2m_sm_set_apn(to, a) != 0 || ostrel_lwm2m_sm_set_pdp_type(&task, to, from_type) != 0) {
          LWM2M_ERROR("##8d Failed setting APN on cid %u", (unsigned)to);
        } else {
          sleep_ms(kApnSwapPauseMs);
          if (ostrel_lwm2m_sm_set_apn(from, b) != 0 || ostrel_lwm2m_sm_set_pdp_type(&task, from, to_type) != 0) {
            LWM2M_ERROR("##8c Failed setting APN on cid %u", (unsigned)from);
          } else if (getAgentContext(kApnRetryAgent) == from) {
            if (setAgentContext(kApnRetryAgent, to) != 0) LWM2M_ERROR("##8a Failed to save cid %d", (int)to);
            else if (ostrel_lwm2m_cc_store_apn_cid(kApnRetryAgent, to) != 0)
              LWM2M_ERROR("##8b Failed to save apn cid %d", (int)to);
          }
        }
      }
    }
    Lwm2mOperatingMode online{0, 0};
    rc = setOperatingMode(task, online);
    ostrel_lwm2m_utils_pdp_set_enable_status(&task, general, id == APN_ATT_ENABLE ? 1 : 0);
    if (!ostrel_lwm2m_primitive_ready(kApnRetryAgent) ||
        ostrel_lwm2m_primitive_send(kApnRetryAgent, APN_ATT_RETRY, nullptr) != 0)
      LWM2M_ERROR("Failed sending primitive");
  }
  (void)pdp;
  ymra_os_free(a);
  ymra_os_free(b);
  return rc;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_state_machine_init(void *client, uint8_t autonomous) {
  auto *sm = static_cast<LwM2MStateMachine *>(ymra_os_malloc(sizeof(LwM2MStateMachine)));
  if (!sm) return -1;
  const LwM2MAppConfigBlock *block = ostrel_lwm2m_appconfig_get_config_block();
  if (!block) {
    ymra_os_free(sm);
    LWM2M_ERROR("Impossible to retrieve client configurations structure");
    return -1;
  }
  std::memset(sm, 0, sizeof *sm);
  sm->agentId = lwm2m_block_get_u32(block, LWM2M_BLOCK_AGENT_ID);
  if (sm->agentId >= 5) {
    LWM2M_ERROR("STATE MACHINE incorrect init: invalid agent ID (%d)", (int)sm->agentId);
    ymra_os_free(sm);
    return -1;
  }
  sm->state = LWM2M_SM_DISABLED;
  sm->autonomous = autonomous;
  sm->client = client;
  sm->ackWindow = LWM2M_SM_TIMEOUT_DEFAULT_S;
  sm->sessionTimeout = LWM2M_SM_TIMEOUT_DEFAULT_S;
  sm->apnCid = getAgentContext(sm->agentId);
  sm->clock = ymra_rtc_open("/dev/rtc0", 0);
  if (sm->clock == -1 || setTaskStateMachine(sm) != 0) {
    if (sm->clock != -1) ymra_rtc_close(sm->clock);
    ymra_os_free(sm);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_state_machine_update(uint32_t id, void *payload) {
  LwM2MStateMachine *sm = record();
  int32_t rc = 0;
  if (!sm) {
    LWM2M_ERROR("ostrel_lwm2m_state_machine_update: bad ctx! Got %s primitive", ostrel_lwm2m_primitive_name(id));
    retire(id, payload);
    ymra_os_free(payload);
    return -1;
  }
  const int64_t now = ostrel_lwm2m_sm_now_ms(sm);
  auto bad = [&](bool with_for) {
    if (with_for) LWM2M_ERROR("ostrel_lwm2m_state_machine_update: bad parameters for %s primitive", ostrel_lwm2m_primitive_name(id));
    else LWM2M_ERROR("ostrel_lwm2m_state_machine_update: bad parameters! Got %s primitive", ostrel_lwm2m_primitive_name(id));
    rc = -1;
  };
  switch (id) {
    case MSG_NONE:
      sm->ringSent = 0;
      if (sm->state == LWM2M_SM_ACTIVE && sm->ackMode != 0) {
        if (now < sm->ringTime + 1000 * int64_t(sm->ackWindow)) {
          sm->lastActivity = now;
        } else if (now >= sm->lastActivity + 1000 * int64_t(sm->sessionTimeout)) {
          ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_IDLE);
          ostrel_lwm2m_sm_send_event(sm, SM_EVT_END_SESSION, 0, nullptr);
        }
      }
      break;
    case ENABLE_REQ:
      if (!payload) bad(false);
      else rc = on_enable(sm, static_cast<Lwm2mEnablePayload *>(payload));
      break;
    case DISABLE_REQ:
      if (!payload) bad(true);
      else on_disable(sm, payload);
      break;
    case ACK_REQ:
      if (!payload) bad(true);
      else on_ack(sm, payload, now);
      break;
    case WRITE_REQ:
      if (!payload) {
        bad(true);
        break;
      }
      [[fallthrough]];
    case ENABLE_READ_REQ:
    case GET_STAT_REQ:
    case NFYACK_STATUS:
    case NFYACK_URI:
    case NFYACK_LIST:
    case FOTA_CFG_REQ:
    case FOTA_CFG_READ_REQ:
    case FOTA_ACK_REQ:
    case FOTA_STATUS_REQ:
    case INJKEYS_REQ:
    case ODIS_REQ:
    case GET_LIST_NUM:
    case LIST:
    case CIPHER_CFG_REQ:
    case CIPHER_CFG_READ_REQ:
    case READ_REQ:
    case EXEC_REQ:
    case STS_REQ:
    case SET_REQ:
    case GET_REQ:
    case MON_REQ:
    case NEW_INST_REQ:
    case GET_TYPE:
    case EXIST:
    case CUST:
    case CFG:
    case GET_REG:
    case REG:
    case OBJSET:
    case OBJGET: ostrel_lwm2m_sm_manage_response(sm, id, 0, payload); break;
    case REGISTERING_IND:
      ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_REGISTERING);
      ostrel_lwm2m_sm_send_event(sm, SM_EVT_SRV_INFO, 0, payload);
      if (sm->state == LWM2M_SM_IDLE) {
        ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_ACK_WAIT);
        ostrel_lwm2m_sm_event_ring(sm, 1);
      }
      break;
    case REGISTERED_IND:
      sm->lastActivity = now;
      ostrel_lwm2m_sm_set_client_status(sm, LWM2M_CS_REGISTERED);
      ostrel_lwm2m_sm_send_event(sm, SM_EVT_SRV_INFO, 0, payload);
      break;
    case UPDATE_REG_IND:
    case SMS_PUSH_IND:
    case NOTIFY_IND: on_session_indication(sm, id, payload, now); break;
    case DEREGISTERED_IND: on_deregistered(sm, payload); break;
    case RESET_TOUT_IND:
      if (sm->state == LWM2M_SM_ACTIVE || sm->autonomous) sm->lastActivity = now;
      break;
    case INFO_IND: ostrel_lwm2m_sm_send_event(sm, SM_EVT_INFO, 0, payload); break;
    case SRV_INFO_IND:
      if (!payload) bad(true);
      else on_srv_info(sm, static_cast<const Lwm2mSrvInfoPayload *>(payload));
      break;
    case MONITOR_IND:
    case NFYACK_IND:
      if (!payload) {
        LWM2M_ERROR(id == MONITOR_IND ? "Invalid inMsg!" : "invalid inMsg!");
        rc = -1;
      } else if (active(sm)) {
        ostrel_lwm2m_sm_send_event(sm, id == MONITOR_IND ? SM_EVT_MONITOR : SM_EVT_NFYACK, 0, payload);
      } else {
        LWM2M_ERROR(id == MONITOR_IND ? "Client not active!" : "client not active!");
      }
      break;
    case ERROR_IND: ostrel_lwm2m_sm_set_state(sm, LWM2M_SM_DISABLED); break;
    case APN_ATT_DISABLE:
    case APN_ATT_ENABLE: rc = on_apn_swap(sm, id); break;
    case APN_ATT_RETRY: rc = on_apn_retry(sm); break;
    case RING_IND: {
      KiriStaticClient *c = client_of(sm);
      if (!g_setup_check ||
          g_setup_check(c ? c->context : nullptr, uint8_t(ostrel_lwm2m_sm_is_enabled()), 1, nullptr) != 0)
        LWM2M_ERROR("Failed checking the context");
      break;
    }
    default: break;
  }
  retire(id, payload);
  ymra_os_free(payload);
  return rc;
}

void ostrel_lwm2m_sm_set_setup_check(Lwm2mSetupCheck check) { g_setup_check = check; }

LwM2MStateMachine *ostrel_lwm2m_sm_get_record(void) { return record(); }

LwM2MStateMachine *ostrel_lwm2m_sm_get_by_agent_record(uint32_t agent) {
  return static_cast<LwM2MStateMachine *>(ostrel_lwm2m_sm_get_by_agent(agent));
}

void *ostrel_lwm2m_get_client_of_agent(uint32_t agent) {
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  return cfg ? cfg->client : nullptr;
}

uint32_t ostrel_lwm2m_get_agent_by_client(const void *client) {
  if (!client) return 5;
  for (uint32_t a = 0; a < 5; a++)
    if (ostrel_lwm2m_get_client_of_agent(a) == client) return a;
  return 5;
}

void **ostrel_lwm2m_get_all_clients(uint32_t *count) {
  if (count) *count = 0;
  uint32_t n = 0;
  LwM2MAppConfig **cfgs = getActiveAgentConfigs(&n);
  if (!cfgs || n == 0) {
    ymra_os_free(cfgs);
    return nullptr;
  }
  auto **out = static_cast<void **>(ymra_os_calloc(n * sizeof(void *)));
  uint32_t k = 0;
  if (out)
    for (uint32_t i = 0; i < n; i++)
      if (cfgs[i] && cfgs[i]->client) out[k++] = cfgs[i]->client;
  ymra_os_free(cfgs);
  if (out && count) *count = k;
  return out;
}

int32_t ostrel_lwm2m_sm_exists(void) { return record() ? 1 : 0; }

int32_t ostrel_lwm2m_sm_is_enabled(void) {
  const LwM2MStateMachine *sm = record();
  return !sm || sm->autonomous || sm->state >= LWM2M_SM_ACK_WAIT ? 1 : 0;
}

int32_t ostrel_lwm2m_sm_is_disabling(void) {
  const LwM2MStateMachine *sm = record();
  return sm && !sm->autonomous && (sm->state == LWM2M_SM_DEREG_WAIT || sm->state == LWM2M_SM_DEREGISTERING) ? 1 : 0;
}

int32_t ostrel_lwm2m_sm_get_param(uint32_t which, uint32_t *out) {
  const LwM2MStateMachine *sm = record();
  if (!sm || !out) return -1;
  if (which == 0) {
    *out = sm->apnCid;
    return 0;
  }
  if (which != 1) return -1;
  if (sm->ackMode == 1) {
    *out = sm->ackWindow;
    return 0;
  }
  *out = 0;
  if (sm->ackMode == 0) return 0;
  LWM2M_ERROR("Invalid ackMode: %u", (unsigned)sm->ackMode);
  return -1;
}

int32_t ostrel_lwm2m_sm_observers_allowed(void) {
  const LwM2MStateMachine *sm = record();
  return sm && !sm->ringSent && sm->state <= LWM2M_SM_DISABLED ? 0 : 1;
}

int32_t ostrel_lwm2m_sm_take_deregistration(void) {
  LwM2MStateMachine *sm = record();
  if (!sm || sm->state != LWM2M_SM_DEREGISTERING || sm->deregistrationStarted) return 0;
  sm->deregistrationStarted = 1;
  return 1;
}

void ostrel_lwm2m_sm_set_state(LwM2MStateMachine *sm, uint8_t state) {
  if (!sm) return;
  sm->state = state;
  sm->ringSent = 0;
}

int32_t ostrel_lwm2m_sm_set_client_status(LwM2MStateMachine *sm, uint8_t status) {
  if (!sm) {
    LWM2M_ERROR("Failed changing client SM. RES %d", -2);
    return -2;
  }
  sm->clientStatus = status;
  sm->ringSent = 0;
  if (status != LWM2M_CS_DEREGISTERED) return 0;
  auto *info = static_cast<uint8_t *>(ymra_os_calloc(LWM2M_INFO_PAYLOAD_BYTES));
  if (!info) return -102;
  info[0] = 4;  // the client is disabled
  if (ostrel_lwm2m_primitive_send(sm->agentId, INFO_IND, info) != 0) ymra_os_free(info);
  ostrel_lwm2m_utils_debug_urc_agent(sm->agentId, "CLIENT_DISABLED", 1);
  return 0;
}

int32_t ostrel_lwm2m_sm_set_server_status(LwM2MStateMachine *sm, uint8_t status) {
  if (!sm || status >= 7) return -2;
  sm->serverStatus = status;
  return 0;
}

int32_t ostrel_lwm2m_sm_get_server_count(LwM2MStateMachine *sm, uint8_t *out) {
  int32_t rc = 0;
  KiriStaticClient *c = sm ? client_of(sm) : nullptr;
  if (!sm || !out) rc = -2;
  else if (!c || !c->context) rc = -1;
  else *out = static_cast<uint8_t>(Lwm2mList_Count(Lwm2mCore_GetServerList(c->context)));
  if (rc) LWM2M_ERROR("Failed getting server num. RES %d", (int)rc);
  return rc;
}

int64_t ostrel_lwm2m_sm_now_ms(LwM2MStateMachine *sm) {
  if (!sm || sm->clock == -1) return 0;
  ymra_rtc_unix t{};
  if (ymra_rtc_ioctl(sm->clock, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&t), 0) != 0) return 0;
  return int64_t(t.seconds) * 1000 + t.milliseconds;
}

void ostrel_lwm2m_sm_set_activity_time(LwM2MStateMachine *sm, int64_t ms) {
  if (sm) sm->lastActivity = ms;
}
void ostrel_lwm2m_sm_set_ring_time(LwM2MStateMachine *sm, int64_t ms) {
  if (sm) sm->ringTime = ms;
}
int64_t ostrel_lwm2m_sm_get_activity_time(const LwM2MStateMachine *sm) { return sm ? sm->lastActivity : 0; }
int64_t ostrel_lwm2m_sm_get_ring_time(const LwM2MStateMachine *sm) { return sm ? sm->ringTime : 0; }

int32_t ostrel_lwm2m_sm_client_status_from_srv_info(LwM2MStateMachine *sm, uint32_t code) {
  if (!sm) return -1;
  int32_t rc = 0;
  if (sm->clientStatus == LWM2M_CS_DEREGISTERING && code != LWM2M_SRV_DEREGISTERED) {
    LWM2M_ERROR("Unexpected indication while deregistering");
    return 0;
  }
  switch (code) {
    case LWM2M_SRV_BOOTSTRAPPING:
    case LWM2M_SRV_BOOTSTRAPPED:
    case LWM2M_SRV_REGISTERED:
    case LWM2M_SRV_SUSPENDED: {
      const uint8_t st = code == LWM2M_SRV_SUSPENDED ? uint8_t(LWM2M_CS_SUSPENDED) : static_cast<uint8_t>(code);
      ostrel_lwm2m_sm_set_client_status(sm, st);
      sm->serverStatus = st;
      break;
    }
    case LWM2M_SRV_REGISTRATION:
    case LWM2M_SRV_REREGISTRATION: sm->serverStatus = LWM2M_CS_REGISTERING; break;
    case LWM2M_SRV_DEREGISTRATION:
    case LWM2M_SRV_SUSPENSION: sm->serverStatus = LWM2M_CS_DEREGISTERING; break;
    case LWM2M_SRV_UPDATE: break;
    default: rc = -1; break;
  }
  if (rc) LWM2M_ERROR("Failed setting Client status. Event %d", (int)code);
  return rc;
}

int32_t ostrel_lwm2m_sm_apn_mark(char *apn, size_t size, uint8_t restore) {
  int32_t rc = 0;
  if (!apn || size == 0) {
    rc = -2;
  } else if (!restore) {
    if (apn[0]) {
      char *copy = static_cast<char *>(ymra_os_malloc(size));
      if (!copy) {
        rc = -102;
      } else {
        std::snprintf(copy, size, "%s%s", kInvalidMark, apn);
        std::memcpy(apn, copy, size);
        apn[size - 1] = 0;
        ymra_os_free(copy);
      }
    }
  } else if (std::strstr(apn, kInvalidMark) && size > kInvalidMarkChars + 1) {
    const size_t keep = strnlen(apn + kInvalidMarkChars, size - kInvalidMarkChars - 1);
    std::memmove(apn, apn + kInvalidMarkChars, keep);
    std::memset(apn + keep, 0, size - keep);
  }
  if (rc) LWM2M_ERROR("Failed managing APNs. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_sm_get_apn(uint8_t cid, char *buffer, uint32_t size) {
  auto pdp = reinterpret_cast<ymra_pdp_handle>(ostrel_lwm2m_get_task_data(0, LWM2M_H_PDP));
  return pdp && buffer && ymra_pdp_APN_get(pdp, cid, buffer, size) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_sm_set_apn(uint8_t cid, const char *apn) {
  auto pdp = reinterpret_cast<ymra_pdp_handle>(ostrel_lwm2m_get_task_data(0, LWM2M_H_PDP));
  return pdp && apn && ymra_pdp_APN_set(pdp, cid, apn) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_sm_set_pdp_type(const uintptr_t *task, uint8_t cid, uint32_t type) {
  auto pdp = reinterpret_cast<ymra_pdp_handle>(ostrel_lwm2m_get_task_data(task ? *task : 0, LWM2M_H_PDP));
  return pdp && ymra_pdp_type_set(pdp, cid, type) == 1 ? 0 : -1;
}

const char *ostrel_lwm2m_sm_state_name(uint32_t state) {
  static constexpr const char *kNames[] = {"NONE", "DISABLED", "ACK_WAIT", "ACTIVE", "IDLE", "DEREG_WAIT", "DEREGISTERING"};
  return state < LWM2M_SM_STATE_MAX ? kNames[state] : "STATE_MAX";
}

int32_t ostrel_lwm2m_sm_status_word(char *buffer, size_t size, uint32_t state) {
  if (!buffer || size == 0) return 0;
  const char *w = "DIS";
  int32_t known = 1;
  switch (state) {
    case LWM2M_SM_NONE:
    case LWM2M_SM_DISABLED: break;
    case LWM2M_SM_ACK_WAIT:
    case LWM2M_SM_DEREG_WAIT: w = "WAIT"; break;
    case LWM2M_SM_ACTIVE: w = "ACTIVE"; break;
    case LWM2M_SM_IDLE: w = "IDLE"; break;
    case LWM2M_SM_DEREGISTERING: w = "DEREG"; break;
    default: known = 0; break;
  }
  std::snprintf(buffer, size, "\"%s\"", w);
  return known;
}

int32_t ostrel_lwm2m_force_sm_deregistered(void) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  auto *p = static_cast<Lwm2mSrvInfoPayload *>(ymra_os_calloc(sizeof(Lwm2mSrvInfoPayload)));
  if (!p) return -102;
  p->code = LWM2M_SRV_DEREGISTERED;
  if (agent < 0 || agent >= 5 || ostrel_lwm2m_primitive_send(uint32_t(agent), DEREGISTERED_IND, p) != 0) {
    LWM2M_ERROR("Error forcing SM to deregistered.");
    ymra_os_free(p);
    return -1;
  }
  return 0;
}

}  // extern "C"
