/*
 * The static client's calls through which the maker's objects bind their
 * one handler to each resource, announce instances and resources to the
 * client core, report a changed value to the observers, and drop an
 * instance record of the agent's registry.
 *
 * Results: 0; 31 no client; 19 null handler or an object or resource that
 * is not defined; 17 the core refused the creation.
 */
#ifndef OSTREL_LWM2M_STATIC_CALLS_H
#define OSTREL_LWM2M_STATIC_CALLS_H

#include <stdint.h>

#include "lwm2m_request.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t KiriStaticClient_BindResourceHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                             KiriOperationHandler handler);
/* 0 also when the instance exists already (the handler is not asked again). */
int32_t KiriStaticClient_CreateObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t KiriStaticClient_CreateResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId);
/* Marks the observations of the resource as changed; 0, 31. */
int32_t KiriStaticClient_ResourceChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId);

/* Called once for a record before it goes. */
typedef void (*Lwm2mInstanceRelease)(void *client, uint32_t objectId, uint32_t instanceId);
/* Finds the record (never creates it), unlinks it, calls release (when
 * given) and frees the record and its data; 0, or -1 when there is none. */
int32_t ostrel_lwm2m_static_remove_instance(void *client, Lwm2mInstanceRelease release, uint32_t objectId,
                                            uint32_t instanceId);

#ifdef __cplusplus
}
#endif
#endif
