/*
 * What the LWM2M objects layer gives the client and the agent, in its
 * least form (the full service takes it over once built):
 *  - the static client's definition calls, thin forms over the core's
 *    definition registry;
 *  - the store-backed object handler that serves an object defined through
 *    them until its own object code exists: values in the core context's
 *    object store, every operation answered with its expected code;
 *  - the LWM2M unsolicited lines on the AT ports.
 *
 * Results of the definition calls: 0, 3 internal failure or refused, 4 no
 * memory, 7 not defined, 19 bad definition parameters, 31 no client, 33
 * not initialised.
 */
#ifndef OSTREL_LWM2M_OBJECTS_H
#define OSTREL_LWM2M_OBJECTS_H

#include <stdint.h>

#include "lwm2m_request.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t KiriStaticClient_AddObjectDefinition(KiriStaticClient *client, int32_t objectId, const char *name,
                                             uint16_t minimumInstances, uint16_t maximumInstances);
int32_t KiriStaticClient_AddResourceDefinition(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                               const char *name, uint16_t type, uint16_t minimumInstances,
                                               uint16_t maximumInstances, uint8_t operations);
int32_t KiriStaticClient_BindObjectHandler(KiriStaticClient *client, int32_t objectId, KiriOperationHandler handler);
/* KiriStaticClient_MarkResourcePersistent: lwm2m_request.h. */

/* The store-backed handler (appContext: the static client). */
int32_t ostrel_lwm2m_object_store_handler(void *appContext, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                          int32_t *length, bool *changed);

/* Kinds of the LWM2M lines: 1 "#LWM2MRING: \"<text>\"", 2 "#LWM2MEND:
 * <text>", 4 "#LWM2MINFO: \"GEN\",<text>"; text of at most 63 characters.
 * 1 broadcast to every AT instance, 0 not sent, -1 bad arguments. */
#define ATLWM2M_IND_RING 1u
#define ATLWM2M_IND_END 2u
#define ATLWM2M_IND_INFO 4u
int32_t atlwm2m_send_broadcast_ind(uint32_t kind, const char *text);

#ifdef __cplusplus
}
#endif
#endif
