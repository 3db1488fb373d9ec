/*
 * Object 33211 "Ostrel Services Management": a server switches three module
 * services (0 positioning, 1 the service of the agent's initialisation, 2
 * the PDP context managed by the user) through the agent's service list,
 * sets the period of the agent's own watch (resource 2, at least 2 s,
 * default 1800, kept in the task's configuration block) and names up to
 * ten critical observations "/object/instance/resource" that the watch
 * marks as changed.
 */
#ifndef OSTREL_SERVICE_MGMT_OBJECT_H
#define OSTREL_SERVICE_MGMT_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_CRITICAL_OBSERVATIONS 10u
#define OSTREL_OBSERVATIONS_PERIOD_DEFAULT 1800u

void Ostrel_ServiceMgmtObject_Define(void *client);
int32_t Ostrel_ServiceMgmtObject_Init(void *client, uint16_t objectId);
/* The set critical observations of instance 0 in index order and their
 * number (0 and null without an instance or for null arguments). */
const LwM2MUri *Ostrel_ServiceMgmtObject_GetCriticalObservations(void *client, uint32_t *count);
int32_t Ostrel_ServiceMgmtObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                         int32_t *length, bool *changed);

#ifdef __cplusplus
}
#endif
#endif
