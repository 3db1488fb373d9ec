/*
 * The hooks of the observations (task/ostrel_lwm2m_observations.cpp) and
 * of the connection reload (task/ostrel_lwm2m_conn_info.cpp), declared in
 * one place for the agent's parts and the client core that call them.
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

/* ---- observations and connection reload ------------------------------------------------------ */
int32_t KiriStaticClient_HasObsQueue(void *client);
int32_t ostrel_lwm2m_utils_polling_check(void *client, uint8_t pdpChanged);
/* The reload of stored connections at activation: 0 loaded. */
int32_t ostrel_lwm2m_load_conn_info(void *client, uint8_t resume); /* task/ostrel_lwm2m_conn_info.cpp */

#ifdef __cplusplus
}
#endif
#endif
