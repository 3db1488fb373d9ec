/*
 * The answers to module-API requests (ostrel_lwm2m_sm_response.cpp): the
 * state machine hands each request that passed it here, on the agent
 * task, with the result it decided; the request is carried out and its
 * answer record (sdk/include/ymra_lwm2m_api.h) raised on the asking
 * handle (every open handle for ENABLE_REQ and DISABLE_REQ). Buffers the
 * caller named are written before the event. The records are one per
 * agent task, reused; they are valid during the callback only.
 *
 * OBJGET answers LWM2M JSON when the client's codecs serialise 11543,
 * else the TLV encoding as upper-case hexadecimal text; OBJSET takes
 * either back (a text that does not open with "{" is taken as that hex).
 */
#ifndef OSTREL_LWM2M_SM_RESPONSE_H
#define OSTREL_LWM2M_SM_RESPONSE_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ymra_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LwM2MStateMachine;

/* The registration timers of the client (its library sets them at the
 * agent's port install): the time to the next Update of the only server,
 * and the update interval of a lifetime. */
typedef struct Lwm2mUpdateTimes {
  int32_t (*remaining)(Lwm2mContext *context, uint64_t *ms);
  uint64_t (*update_interval)(int32_t lifetimeS, uint32_t agent);
} Lwm2mUpdateTimes;
void ostrel_lwm2m_sm_set_update_times(const Lwm2mUpdateTimes *times);

void ostrel_lwm2m_sm_manage_response(struct LwM2MStateMachine *sm, uint32_t id, int32_t result, void *payload);
/* The parts a payload of the id owns (data copies, records, keys; keys
 * wiped): released, the payload itself stays. */
void ostrel_lwm2m_api_release_parts(uint32_t id, void *payload);
/* STS_REQ with level count 5: the agent's persisted state removed. 0, -1, -2. */
int32_t ostrel_lwm2m_sm_clean_agent(uint32_t agent);
int32_t ostrel_lwm2m_sm_cust(const Lwm2mCustRecord *record);
/* The object instance made in the client and saved: 0, else -1. */
int32_t ostrel_lwm2m_create_instance(void *client, uint32_t object, uint32_t instance);
/* The workers of READ_REQ, WRITE_REQ, STS_REQ (create-write), EXEC_REQ
 * and GET_TYPE, through the resource access by agent
 * (ostrel_lwm2m_obj_if.h) on the record's agent: each does nothing unless
 * *result is 0 (the type worker: unless reserved is 0), answers 4 in the
 * states NONE and beyond DEREGISTERING, else 0 or 1; the read worker
 * copies the value into the request's buffer, 5 when it does not fit. */
void ostrel_lwm2m_sm_read_worker(struct LwM2MStateMachine *sm, Lwm2mResourcePayload *request, uint8_t *result,
                                 uint16_t *type, uint32_t *length);
void ostrel_lwm2m_sm_write_worker(struct LwM2MStateMachine *sm, Lwm2mResourcePayload *request, uint8_t *result,
                                  uint16_t *type);
void ostrel_lwm2m_sm_create_worker(struct LwM2MStateMachine *sm, Lwm2mResourcePayload *request, uint8_t *result);
void ostrel_lwm2m_sm_exec_worker(struct LwM2MStateMachine *sm, Lwm2mResourcePayload *request, uint8_t *result);
/* The answer's type byte (and a 2-byte request buffer) from the resource's
 * definition: result 0, 1 unknown, 4 refused. */
void ostrel_lwm2m_res_type_worker(struct LwM2MStateMachine *sm, Lwm2mResourcePayload *request,
                                  YMRA_LWM2M_GET_TYPE_RES_T *answer, uint32_t reserved);
/* CIPHER_CFG_READ_REQ and FOTA_CFG_READ_REQ: one entry per agent with a
 * client whose configuration reads, into the request's array, and the
 * answer's result, array and count; 0, -1 none, -2 no array or capacity.
 * FOTA_STATUS_REQ: the request's three-word status record filled; 0, -1,
 * -2 without a record. */
int32_t ostrel_lwm2m_sm_cipher_cfg_read(const Lwm2mBufferPayload *request, YMRA_LWM2M_CFG_ENTRY_RES_T *answer);
int32_t ostrel_lwm2m_sm_fota_cfg_read(const Lwm2mBufferPayload *request, YMRA_LWM2M_CFG_ENTRY_RES_T *answer);
int32_t ostrel_lwm2m_sm_fota_status(const Lwm2mBufferPayload *request);
/* The client's cipher list: 1 the extended list (0xC037, 0xC0AC, 0xC0A8,
 * 0x008C), 0 the PSK pair (0xC0A8, 0x008C). 0, or -1. */
int32_t KiriStaticClient_SetCipherRestriction(uint8_t on);

#ifdef __cplusplus
}
#endif
#endif
