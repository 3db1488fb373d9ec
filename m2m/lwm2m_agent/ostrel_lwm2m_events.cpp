// Events and indications to applications (ostrel_lwm2m_state_machine.h):
// the indication records built from the state machine's events, the ring,
// the server-information sender of the client core and the Server
// object's Disable handler. The handles they go to are the LWM2M API's
// (ymra_lwm2m.cpp).
#include <cstring>

#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_events";
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

// Server status of event 63 from a server-information code; -1 for none.
int32_t server_status_of(uint32_t code) {
  switch (code) {
    case LWM2M_SRV_BOOTSTRAPPING: return LWM2M_CS_BOOTSTRAPPING;
    case LWM2M_SRV_BOOTSTRAPPED: return LWM2M_CS_BOOTSTRAPPED;
    case LWM2M_SRV_REGISTRATION: return LWM2M_CS_REGISTERING;
    case LWM2M_SRV_REGISTERED: return LWM2M_CS_REGISTERED;
    case LWM2M_SRV_DEREGISTRATION: return LWM2M_CS_DEREGISTERING;
    case LWM2M_SRV_DEREGISTERED: return LWM2M_CS_DEREGISTERED;
    case LWM2M_SRV_SUSPENDED: return LWM2M_CS_SUSPENDED;
    default: return -1;
  }
}

// The Disable resource of the Server object: suspends the server for its
// disable timeout.
int32_t disable_execute(Lwm2mContext *context, int32_t, int32_t instanceId, int32_t, const uint8_t *, int32_t) {
  Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, instanceId);
  if (s && s->state != Lwm2mRegistrationState_NotRegistered && s->state != Lwm2mRegistrationState_Deregistered) {
    s->state = Lwm2mRegistrationState_SuspendRequested;
    ostrel_lwm2m_send_srv_info(s, LWM2M_SRV_SUSPENSION);
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- state-machine events ---------------------------------------------------------------------------

void ostrel_lwm2m_sm_send_event(LwM2MStateMachine *sm, uint32_t event, uint32_t value, const void *payload) {
  if (!sm || event < SM_EVT_END_SESSION || event > SM_EVT_NFYACK) return;
  uint8_t *r = sm->eventRecord[event];
  std::memset(r, 0, LWM2M_SM_EVENT_BYTES);
  const auto *p = static_cast<const uint8_t *>(payload);
  uint32_t id = 0, size = LWM2M_SM_EVENT_BYTES;
  // The data of an information event lies in this frame: valid during the
  // callbacks.
  uint8_t data[10] = {};
  switch (event) {
    case SM_EVT_END_SESSION:
      r[0] = static_cast<uint8_t>(value);
      r[1] = sm->state;
      id = YMRA_LWM2M_END_SESSION_INFO_IND;
      size = 2;
      break;
    case SM_EVT_INFO: {
      if (!p) {
        LWM2M_ERROR("Event Notification request without the event Info payload!");
        return;
      }
      // The data lies in this frame: valid during the callbacks.
      YmraLwm2mInfoRecord info{};
      info.code = p[0];
      if (p[0] == 0 || p[0] == 1 || p[0] == 5) {
        std::memcpy(data, p + 4, 4);
        info.length = 4;
      } else if (p[0] == 2) {
        // The executed path: words 1 to 4 of the indication (object,
        // instance, resource, resource instance), each given in 16 bits.
        put16(data, 4);
        for (int i = 0; i < 4; i++) {
          uint32_t word = 0;
          std::memcpy(&word, p + 4 + 4 * i, 4);
          put16(data + 2 + 2 * i, static_cast<uint16_t>(word));
        }
        info.length = 10;
      }
      info.data = info.length ? data : nullptr;
      info.agentId = static_cast<uint16_t>(ostrel_lwm2m_get_agent_by_client(sm->client));
      if (!sm->ringSent) ostrel_lwm2m_api_send_event(nullptr, YMRA_LWM2M_INFO_IND, &info, sizeof info);
      return;
    }
    case SM_EVT_SRV_INFO: {
      if (!p) return;
      uint32_t code = 0;
      uint16_t ssid = 0;
      std::memcpy(&code, p, 4);
      std::memcpy(&ssid, p + 4, 2);
      const int32_t status = server_status_of(code);
      if (status < 0) return;
      r[0] = static_cast<uint8_t>(status);
      put16(r + 2, ssid);
      put16(r + 12, static_cast<uint16_t>(ostrel_lwm2m_get_agent_by_client(sm->client)));
      id = YMRA_LWM2M_SRV_INFO_IND;
      break;
    }
    case SM_EVT_MONITOR: {
      // {object, instance, resource, resource instance, owner}
      if (!p) return;
      YMRA_LWM2M_MON_INFO m{};
      m.code = 4;
      std::memcpy(&m.object, p, 8);
      std::memcpy(&m.owner, p + 8, sizeof m.owner);
      if (!sm->ringSent) ostrel_lwm2m_api_send_event(nullptr, YMRA_LWM2M_MON_INFO_IND, &m, sizeof m);
      return;
    }
    case SM_EVT_NFYACK: {
      // {object, instance, resource, 0, agent id, short server id, outcome}
      if (!p) return;
      YMRA_LWM2M_NFYACK_INFO n{};
      n.code = 3;
      std::memcpy(&n.object, p, 6);
      std::memcpy(&n.agent, p + 8, 4);
      uint32_t outcome = 0;
      std::memcpy(&outcome, p + 12, 4);
      n.acknowledged = outcome ? 1 : 0;
      if (!sm->ringSent) ostrel_lwm2m_api_send_event(nullptr, YMRA_LWM2M_NFYACK_INFO_IND, &n, sizeof n);
      return;
    }
    default: return;
  }
  if (!sm->ringSent) ostrel_lwm2m_api_send_event(nullptr, id, r, size);
}

void ostrel_lwm2m_sm_event_ring(LwM2MStateMachine *sm, uint8_t code) {
  if (!sm || sm->ringSent) return;
  std::memset(sm->ringRecord, 0, sizeof sm->ringRecord);
  const bool session = code == 1 || code == 2 || code == 3 || code == 5 || code == 6;
  sm->ringTime = session ? ostrel_lwm2m_sm_now_ms(sm) : 0;
  sm->ringRecord[0] = code;
  sm->ringRecord[1] = sm->apnCid;
  ostrel_lwm2m_api_send_event(nullptr, YMRA_LWM2M_CONN_REQ_INFO_IND, sm->ringRecord, sizeof sm->ringRecord);
  sm->ringSent = 1;
}

int32_t ostrel_lwm2m_send_srv_info(const void *server, uint32_t code) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || agent >= 5 || !ostrel_lwm2m_primitive_ready(uint32_t(agent))) {
    LWM2M_ERROR("Error sending SRV-INFO primitive. NotReady");
    return -1;
  }
  if (!ostrel_lwm2m_sm_exists()) {
    LWM2M_ERROR("Error sending SRV-INFO primitive. SM-ERR");
    return -1;
  }
  auto *p = static_cast<Lwm2mSrvInfoPayload *>(ymra_os_calloc(sizeof(Lwm2mSrvInfoPayload)));
  if (!p) return -1;
  p->code = code;
  if (server) p->shortServerId = static_cast<uint16_t>(static_cast<const Lwm2mServerInfo *>(server)->shortServerId);
  if (ostrel_lwm2m_primitive_send(uint32_t(agent), SRV_INFO_IND, p) != 0) {
    ymra_os_free(p);
    LWM2M_ERROR("Error sending SRV-INFO primitive");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_bind_disable_handler(void *context) {
  auto *c = static_cast<Lwm2mContext *>(context);
  Lwm2mResourceDefinition *d =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(c), LWM2M_SERVER_OBJECT, 4);
  if (!d) return -1;
  d->handlers.execute = disable_execute;
  return 0;
}

}  // extern "C"
