/*
 * The empty forms of the services that are still to come, in one file
 * (ostrel_lwm2m_forms.cpp) where one look shows what the agents do without
 * them: each does nothing and answers as its comment says. The service,
 * once built, replaces its form; the callers stay as they are.
 *
 *  - DTLS: the PSK on the endpoints is not set from here.
 */
#ifndef OSTREL_LWM2M_FORMS_H
#define OSTREL_LWM2M_FORMS_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LwM2MStateMachine;

/* ---- DTLS ----------------------------------------------------------------------------------- */
int32_t KiriStaticClient_SetPskOnEndpoints(void *client, const char *identity, const uint8_t *key,
                                           uint32_t keyLength);

/* ---- observations (task/ostrel_lwm2m_observations.cpp) and what is still to come --------------- */
int32_t KiriStaticClient_HasObsQueue(void *client);
int32_t ostrel_lwm2m_polling_check(void *client, uint8_t pdpChanged);
/* The reload of stored connections at activation: 0 loaded. */
int32_t ostrel_lwm2m_load_conn_info(void *client, uint8_t resume); /* task/ostrel_lwm2m_conn_info.cpp */

#ifdef __cplusplus
}
#endif
#endif
