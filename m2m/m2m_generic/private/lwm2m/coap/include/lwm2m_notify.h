/*
 * Notifications on the CoAP seam: the sender that the observations of the
 * core (lwm2m_observe.h) call when one falls due, the handling of the
 * server's answer to a notification, and the sending of what the agent's
 * observation queue (ostrel_lwm2m_obs_queue.h) holds.
 *
 * Every notification is encoded once (in the observation's accepted
 * format), sent when its server is reachable (registered, the agent's PDP
 * context up), and recorded in the agent's observation queue until the
 * server acknowledges or resets it; the queue pass sends again what has
 * waited long enough, and drops entries whose observation went.
 *
 * Threads: everything runs on the agent task that owns the context.
 *
 * Decisions:
 *  - A notification whose queued copy would be JSON (agent 0, no format
 *    asked) but cannot be encoded in JSON is queued as it was sent.
 */
#ifndef LWM2M_NOTIFY_H
#define LWM2M_NOTIFY_H

#include <stdint.h>

#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_NOTIFY_BUFFER_BYTES 6144

/* The sender of an observation: 0 when the observation counts as notified
 * (sent or queued), else -1. */
int32_t Lwm2mCore_SendNotification(Lwm2mContext *context, const Lwm2mAddress *address, int32_t sequence,
                                   const uint8_t *token, int32_t tokenLength, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId, int32_t contentType, void *callbackContext);
/* Registers (or refreshes) an observation with the sender above. */
int32_t Lwm2mCore_Observe(Lwm2mContext *context, const Lwm2mAddress *address, const uint8_t *token,
                          int32_t tokenLength, int32_t objectId, int32_t instanceId, int32_t resourceId,
                          int32_t contentType);
/* A server's answer to a notification (1 acknowledged, 2 reset, 0 none). */
void Lwm2mCore_HandleNotifyResponse(Lwm2mContext *context, const Lwm2mAddress *address, uint16_t messageId,
                                    int32_t result);
/* 1 when the server can be sent to now. */
int32_t Lwm2mCore_ServerReachable(Lwm2mContext *context, int32_t shortServerId);
/* Sends the queued notifications older than minAgeMs (servers: all, or
 * the one given): 0, -2 null context, -3 no network or PDP context, -5 some
 * left for later, another negative code of the queue. */
int32_t Lwm2mCore_SendQueuedNotifications(uint32_t agent, Lwm2mContext *context, int32_t shortServerId,
                                          uint64_t minAgeMs);

#ifdef __cplusplus
}
#endif

#endif
