/*
 * The agent state machine (one LwM2MStateMachine per agent task, kept in
 * the task's slot for the task's life) and the events it raises to the
 * applications through the LWM2M API's handles.
 *
 * An agent is interactive (custom mode 3: switched on and off by
 * ENABLE_REQ and DISABLE_REQ) or autonomous (every carrier agent: it stays
 * DISABLED and counts as active everywhere). Every primitive the agent
 * task takes goes through ostrel_lwm2m_state_machine_update, which
 * releases its payload whatever the outcome. The client core asks the
 * record through the predicates below, on the same task.
 *
 * Events (always to every open handle, newest first): 60 ring {code,
 * context id, 6 bytes}, 61 session end {reason, state}, 62 information
 * {code, data pointer, length, agent id}, 63 server
 * information {status, 0, short server id, 8 zero bytes, agent id}, 64
 * monitoring, 65 notify acknowledgement (62 as YmraLwm2mInfoRecord,
 * whose data pointer has the host's width); each kind has one record per
 * agent task, reused. After a ring, the events of the same pass of the
 * agent loop are dropped (the ring-sent flag, cleared by the tick, a
 * state change and a client-status change).
 *
 * Threads: only the owning agent task runs the update and the predicates,
 * so the record takes no lock. The API's handle list has its own lock.
 */
#ifndef OSTREL_LWM2M_STATE_MACHINE_H
#define OSTREL_LWM2M_STATE_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

enum Lwm2mAgentState {
  LWM2M_SM_NONE = 0,
  LWM2M_SM_DISABLED = 1,
  LWM2M_SM_ACK_WAIT = 2,
  LWM2M_SM_ACTIVE = 3,
  LWM2M_SM_IDLE = 4,
  LWM2M_SM_DEREG_WAIT = 5,
  LWM2M_SM_DEREGISTERING = 6,
  LWM2M_SM_STATE_MAX = 7
};

/* Registration status values of the client and server status. */
enum Lwm2mClientStatus {
  LWM2M_CS_DEREGISTERED = 0,
  LWM2M_CS_BOOTSTRAPPING = 1,
  LWM2M_CS_BOOTSTRAPPED = 2,
  LWM2M_CS_REGISTERING = 3,
  LWM2M_CS_REGISTERED = 4,
  LWM2M_CS_DEREGISTERING = 5,
  LWM2M_CS_SUSPENDED = 6
};

/* State-machine events. */
enum Lwm2mSmEvent {
  SM_EVT_END_SESSION = 1,
  SM_EVT_INFO = 2,
  SM_EVT_SRV_INFO = 3,
  SM_EVT_MONITOR = 4,
  SM_EVT_NFYACK = 5
};

/* API event ids of the indications. */
#define YMRA_LWM2M_CONN_REQ_INFO_IND 60u
#define YMRA_LWM2M_END_SESSION_INFO_IND 61u
#define YMRA_LWM2M_INFO_IND 62u
#define YMRA_LWM2M_SRV_INFO_IND 63u
#define YMRA_LWM2M_MON_INFO_IND 64u
#define YMRA_LWM2M_NFYACK_INFO_IND 65u

/* The record of event 62: the data (valid during the callback) is the
 * 32-bit value of codes 0, 1 and 5, or {4, object, instance, resource,
 * resource instance} (five u16) of code 2; null for 3 and 4. */
typedef struct YmraLwm2mInfoRecord {
  uint8_t code;
  const void *data;
  uint32_t length;
  uint16_t agentId;
} YmraLwm2mInfoRecord;

#define LWM2M_SM_TIMEOUT_DEFAULT_S 5u
#define LWM2M_SM_TIMEOUT_MAX_S 100u
#define LWM2M_SM_EVENT_BYTES 16u
#define LWM2M_SM_RING_BYTES 8u
#define LWM2M_INFO_PAYLOAD_BYTES 20u
#define LWM2M_SM_ANSWER_BYTES 64u

/* The payload of ENABLE_REQ and ENABLE_READ_REQ. */
typedef struct Lwm2mEnablePayload {
  void *handle; /* the API handle that asked, or null */
  uint32_t flag; /* the acknowledgement mode */
  uint8_t cid;
  uint8_t timeout1;
  uint8_t timeout2;
} Lwm2mEnablePayload;

/* The payload of SRV_INFO_IND, REGISTERING_IND, REGISTERED_IND and
 * DEREGISTERED_IND: a server-information code and the short server id. */
typedef struct Lwm2mSrvInfoPayload {
  uint32_t code;
  uint16_t shortServerId;
  uint16_t zero;
} Lwm2mSrvInfoPayload;

/* Server-information codes. */
#define LWM2M_SRV_BOOTSTRAPPING 1u
#define LWM2M_SRV_BOOTSTRAPPED 2u
#define LWM2M_SRV_REGISTRATION 3u
#define LWM2M_SRV_REGISTERED 4u
#define LWM2M_SRV_DEREGISTRATION 5u
#define LWM2M_SRV_DEREGISTERED 6u
#define LWM2M_SRV_SUSPENSION 7u
#define LWM2M_SRV_SUSPENDED 8u
#define LWM2M_SRV_REREGISTRATION 9u
#define LWM2M_SRV_UPDATE 10u

typedef struct LwM2MStateMachine {
  uint32_t agentId;
  uint8_t state;
  uint8_t clientStatus;
  uint8_t serverStatus;
  uint32_t ackMode;
  uint8_t apnCid;
  uint8_t ackWindow;
  uint8_t sessionTimeout;
  void *client; /* the agent's static client */
  uint8_t autonomous;
  uint8_t ringSent;
  uint8_t deregistrationStarted;
  int64_t lastActivity;
  int64_t ringTime;
  int32_t clock;
  /* The indication records of this agent task, reused. */
  uint8_t ringRecord[LWM2M_SM_RING_BYTES];
  uint8_t eventRecord[6][LWM2M_SM_EVENT_BYTES];
  /* The answer records of the module-API requests (one area, each kind
   * zero-filled in it before its answer), allocated at first use. */
  uint8_t *answers;
} LwM2MStateMachine;

int32_t ostrel_lwm2m_state_machine_init(void *client, uint8_t autonomous);
/* The client setup check that RING_IND runs (the client's, installed by the
 * agent task before its first primitive): (core context, check-context
 * flag, manage flag, activation-error counter or null) -> 0 or 3. */
typedef int32_t (*Lwm2mSetupCheck)(void *context, uint8_t checkContext, uint8_t manage, uint32_t *errors);
void ostrel_lwm2m_sm_set_setup_check(Lwm2mSetupCheck check);
int32_t ostrel_lwm2m_state_machine_update(uint32_t id, void *payload);
LwM2MStateMachine *ostrel_lwm2m_sm_get_record(void);
LwM2MStateMachine *ostrel_lwm2m_sm_get_by_agent_record(uint32_t agent);
void *ostrel_lwm2m_get_client_of_agent(uint32_t agent);
/* 0-4, 5 for null or an unknown client. */
uint32_t ostrel_lwm2m_get_agent_by_client(const void *client);
/* A new array (module-API pool) of the running agents' clients. */
void **ostrel_lwm2m_get_all_clients(uint32_t *count);

int32_t ostrel_lwm2m_sm_exists(void);
int32_t ostrel_lwm2m_sm_is_enabled(void);
int32_t ostrel_lwm2m_sm_is_disabling(void);
/* which 0: the context id; 1: the acknowledgement window (0 in mode 0). */
int32_t ostrel_lwm2m_sm_get_param(uint32_t which, uint32_t *out);
int32_t ostrel_lwm2m_sm_observers_allowed(void);
/* 1 once, when the state is DEREGISTERING and its deregistration did not start. */
int32_t ostrel_lwm2m_sm_take_deregistration(void);

void ostrel_lwm2m_sm_set_state(LwM2MStateMachine *sm, uint8_t state);
int32_t ostrel_lwm2m_sm_set_client_status(LwM2MStateMachine *sm, uint8_t status);
int32_t ostrel_lwm2m_sm_set_server_status(LwM2MStateMachine *sm, uint8_t status);
int32_t ostrel_lwm2m_sm_get_server_count(LwM2MStateMachine *sm, uint8_t *out);
int64_t ostrel_lwm2m_sm_now_ms(LwM2MStateMachine *sm);
void ostrel_lwm2m_sm_set_activity_time(LwM2MStateMachine *sm, int64_t ms);
void ostrel_lwm2m_sm_set_ring_time(LwM2MStateMachine *sm, int64_t ms);
int64_t ostrel_lwm2m_sm_get_activity_time(const LwM2MStateMachine *sm);
int64_t ostrel_lwm2m_sm_get_ring_time(const LwM2MStateMachine *sm);
int32_t ostrel_lwm2m_sm_client_status_from_srv_info(LwM2MStateMachine *sm, uint32_t code);
int32_t ostrel_lwm2m_sm_apn_mark(char *apn, size_t size, uint8_t restore);
int32_t ostrel_lwm2m_sm_get_apn(uint8_t cid, char *buffer, uint32_t size);
int32_t ostrel_lwm2m_sm_set_apn(uint8_t cid, const char *apn);
int32_t ostrel_lwm2m_sm_set_pdp_type(const uintptr_t *task, uint8_t cid, uint32_t type);
const char *ostrel_lwm2m_sm_state_name(uint32_t state);
int32_t ostrel_lwm2m_sm_status_word(char *buffer, size_t size, uint32_t state);
/* Posts DEREGISTERED_IND {6, server 0} to the calling task's agent. */
int32_t ostrel_lwm2m_force_sm_deregistered(void);

/* ---- events ---------------------------------------------------------------------------- */
void ostrel_lwm2m_sm_send_event(LwM2MStateMachine *sm, uint32_t event, uint32_t value, const void *payload);
void ostrel_lwm2m_sm_event_ring(LwM2MStateMachine *sm, uint8_t code);
/* Posts SRV_INFO_IND {code, the server's short server id} to the calling
 * task's agent; server is a core Lwm2mServerInfo or null. */
int32_t ostrel_lwm2m_send_srv_info(const void *server, uint32_t code);

/* The Server object's Disable resource of the context's client: its
 * execute handler suspends the server (state 10) and announces it. */
int32_t ostrel_lwm2m_bind_disable_handler(void *context);

#ifdef __cplusplus
}
#endif
#endif
