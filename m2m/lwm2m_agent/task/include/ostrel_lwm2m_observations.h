/*
 * The agent's side of the observations.
 *
 *  - ostrel_lwm2m_observations_port fills the core's observation entries
 *    (the observation layer of lwm2m_observe.h with the CoAP seam's sender
 *    of lwm2m_notify.h) and the observation hooks (the agent's send gate,
 *    its observation queue, the persistence of observations), and the
 *    hooks of the CoAP details per bearer (lwm2m_coap_details.h: the bearer
 *    in use, the engine's pair, their persistence).
 *  - The polling check, once per loop pass of the agent task: paced to
 *    steps of 2 s, it marks every observed resource as changed once per
 *    polling period (the digest then tells whether it did change) and the
 *    critical resources of object 33211 in the other steps; it hands the
 *    observation queue to the sender 20 s after start or after a change of
 *    the PDP context, then every 2 s while it sends and every 20 s while
 *    there is nothing to send yet, with the registration time-out as the
 *    least age of what it sends.
 *
 * Decisions:
 *  - The poll timers are kept per agent here, not in the client data.
 *  - The queue handler counts "no network or PDP context" as nothing to
 *    send yet, so a queue check while the link is down does not fail.
 *  - Critical resources are marked changed without storing the digest, so
 *    a change of one is notified (storing it would hide the change).
 */
#ifndef OSTREL_LWM2M_OBSERVATIONS_H
#define OSTREL_LWM2M_OBSERVATIONS_H

#include <stdint.h>

#include "lwm2m_port.h"

#ifdef __cplusplus
extern "C" {
#endif

void ostrel_lwm2m_observations_port(Lwm2mCorePort *port);
/* Sends what the agent's observation queue holds older than minAgeMs: 0
 * done (or more to send), 7 nothing to send yet, else the queue's error. */
int32_t KiriStaticClient_HandleNotificationQueue(void *client, uint64_t minAgeMs);
int32_t ostrel_lwm2m_utils_check_critical(void *client);

#ifdef __cplusplus
}
#endif

#endif
