/*
 * Primitives: the only message between the outside and an agent task. A
 * primitive is {id, payload}; the payload is a block of the module-API pool
 * (or null) whose layout the id fixes. Once posted it belongs to the
 * receiving agent, which releases it after its state machine handled it;
 * when a post fails it stays with the sender.
 *
 * Queues: "LWM2M_Queue0" for agent 0 (the maker's own), "LWM2M_Queue1"
 * shared by the carrier agents 1-4 (one of them runs at a time); messages
 * of 5 words, 500 bytes of queue: 25 primitives. At the bound a post fails
 * at once ("PRIM Sent failed.", -1): posting never blocks. Queues are made
 * at an agent's activation and never deleted.
 *
 * Wake-up: a post of ENABLE_REQ sets bit 17, of ids 2-18, 25-40, 69 and 70
 * bit 16, in the event group (kind 7) of every agent task; other ids wait
 * for the agent's next pass.
 *
 * Threads: any task posts; only the agent tasks of a queue take from it.
 * The broadcast takes the task table's mutex, so a caller must not hold a
 * section mutex of the common details.
 */
#ifndef OSTREL_LWM2M_PRIMITIVES_H
#define OSTREL_LWM2M_PRIMITIVES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum Lwm2mPrimitiveId {
  MSG_NONE = 0,
  ENABLE_REQ = 1,
  DISABLE_REQ = 2,
  ENABLE_READ_REQ = 3,
  ACK_REQ = 4,
  GET_STAT_REQ = 5,
  NFYACK_STATUS = 6,
  NFYACK_URI = 7,
  NFYACK_LIST = 8,
  FOTA_CFG_REQ = 9,
  FOTA_CFG_READ_REQ = 10,
  FOTA_ACK_REQ = 11,
  FOTA_STATUS_REQ = 12,
  INJKEYS_REQ = 13,
  ODIS_REQ = 14,
  GET_LIST_NUM = 15,
  LIST = 16,
  CIPHER_CFG_REQ = 17,
  CIPHER_CFG_READ_REQ = 18,
  READ_REQ = 25,
  WRITE_REQ = 26,
  EXEC_REQ = 27,
  STS_REQ = 28,
  SET_REQ = 29,
  GET_REQ = 30,
  MON_REQ = 31,
  NEW_INST_REQ = 32,
  GET_TYPE = 33,
  EXIST = 34,
  CUST = 35,
  CFG = 36,
  GET_REG = 37,
  REG = 38,
  OBJSET = 39,
  OBJGET = 40,
  REGISTERING_IND = 60,
  REGISTERED_IND = 61,
  UPDATE_REG_IND = 62,
  SMS_PUSH_IND = 63,
  NOTIFY_IND = 64,
  DEREGISTERED_IND = 65,
  RESET_TOUT_IND = 66,
  INFO_IND = 67,
  SRV_INFO_IND = 68,
  MONITOR_IND = 69,
  NFYACK_IND = 70,
  ERROR_IND = 71,
  APN_ATT_DISABLE = 72,
  APN_ATT_ENABLE = 73,
  APN_ATT_RETRY = 74,
  RING_IND = 75,
  SESSION_END_IND = 76
};

#define AGENT_EV_PRIMITIVE 0x10000u
#define AGENT_EV_ENABLE 0x20000u
#define LWM2M_QUEUE_MSG_WORDS 5u
#define LWM2M_QUEUE_BYTES 500u
#define LWM2M_QUEUE_CAPACITY (LWM2M_QUEUE_BYTES / (LWM2M_QUEUE_MSG_WORDS * 4u))
#define LWM2M_QUEUE_DRAIN_PAUSE_MS 50u

typedef struct LwM2MPrimitive {
  uint32_t id;
  void *payload;
} LwM2MPrimitive;

/* 0 agent 0, 1 any other agent below 5, -1 from 5 on. */
int32_t ostrel_lwm2m_queue_index(uint32_t agent);
/* 0 when made now; -1 for a bad index, a queue that exists, a refusal. */
int32_t ostrel_lwm2m_queue_create(uint32_t agent);
int32_t ostrel_lwm2m_primitive_ready(uint32_t agent);
int32_t ostrel_lwm2m_primitive_send(uint32_t agent, uint32_t id, void *payload);
int32_t ostrel_lwm2m_primitive_receive(uint32_t agent, uint32_t *id, void **payload);
/* Takes the calling agent's primitives into its state machine: at most
 * max (0: all, with a 50 ms pause after each); a drain that empties the
 * queue ends with one MSG_NONE tick. */
int32_t ostrel_lwm2m_primitives_manage(uint32_t max, uint8_t *enable_seen);
int32_t ostrel_lwm2m_agent_ev_init(void);
/* Blocks until primitives arrive and drains them; returns only with
 * return_on_enable once an ENABLE_REQ came. */
int32_t ostrel_lwm2m_primitives_wait(uint8_t return_on_enable);
/* The name of a primitive id for log lines. */
const char *ostrel_lwm2m_primitive_name(uint32_t id);

#ifdef __cplusplus
}
#endif
#endif
