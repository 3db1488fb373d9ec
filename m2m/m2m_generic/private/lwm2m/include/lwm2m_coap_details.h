/*
 * The CoAP retransmission parameters of a client per network bearer: one
 * pair (ACK time-out in seconds, most retransmissions) for each of the
 * bearers 0 (GSM), 6 (LTE-M) and 7 (NB-IoT), kept in the context, applied
 * to the client's CoAP engine when their bearer is the one in use, and
 * persisted (feature COAP of the connection persistence) once the client
 * is bootstrapped. A pair is accepted when ack x (2^(retransmissions+1) - 1)
 * stays within 90 s, or with no retransmission at all.
 *
 * What it needs of the agent comes through Lwm2mCoapDetailsHooks: the
 * bearer in use (8 none or the network down), the engine's pair now, and
 * the persistence of the pairs. A null hook: no bearer, no engine pair,
 * nothing persisted ("not stored", -3) or loaded.
 *
 * Results: 0, -1, -2 bad arguments (a bearer other than 0, 6 or 7), -5 no
 * pair for the bearer, or the CoAP layer's refusal.
 */
#ifndef LWM2M_COAP_DETAILS_H
#define LWM2M_COAP_DETAILS_H

#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_COAP_BEARER_NONE 8u
#define LWM2M_COAP_DETAILS_MAX 8

typedef struct Lwm2mCoapDetailsHooks {
  uint32_t (*current_bearer)(Lwm2mContext *context);
  int32_t (*engine_params)(Lwm2mContext *context, uint8_t *ackTimeout, uint8_t *maxRetransmit);
  /* 0 stored, -3 not stored, other negative on failure. */
  int32_t (*persist)(Lwm2mContext *context, const Lwm2mCoapDetails *details);
  /* The persisted pairs: 0 and *count of them (no file: 0 and none). */
  int32_t (*load)(Lwm2mContext *context, Lwm2mCoapDetails *out, int32_t capacity, int32_t *count);
} Lwm2mCoapDetailsHooks;

void Lwm2mCoapDetails_SetHooks(const Lwm2mCoapDetailsHooks *hooks);
/* 1 for the bearers a pair is kept for. */
int32_t ostrel_lwm2m_is_coap_bearer(uint32_t bearer);
int32_t Lwm2mCore_GetCoapDetails(Lwm2mContext *context, Lwm2mCoapDetails *details);
int32_t Lwm2mCore_SetCoapDetails(Lwm2mContext *context, const Lwm2mCoapDetails *details, uint8_t persist);
int32_t Lwm2mCore_LoadCoapDetails(Lwm2mContext *context);

#ifdef __cplusplus
}
#endif

#endif
