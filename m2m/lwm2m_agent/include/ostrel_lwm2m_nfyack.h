/*
 * The notify-acknowledgement and monitoring lists (ostrel_lwm2m_nfyack.cpp).
 *
 * Notify acknowledgement, per agent 0 to 4: up to six resources
 * {object, instance, resource} and an enable flag; when the client gets
 * (or gives up on) the acknowledgement of a notification of a listed
 * resource while the flag is on, NFYACK_IND goes to the agent, which
 * raises event 65. Each agent's set is guarded by its semaphore
 * "lwm2mNfyAckSem" (made at first use).
 *
 * Monitoring, one list for the system: up to six objects {object, 0, 0,
 * 0} with the API handle that asked; a write of a resource of a listed
 * object (by a server or anyone, the core's change hook) posts
 * MONITOR_IND to agent 0, which raises event 64 naming that handle. Adds
 * hold the object-registry mutex; lookups and removals take it too (the
 * list is read from the client's write path on agent tasks).
 *
 * Paths are LwM2MUri records; -2 is a bad argument throughout.
 */
#ifndef OSTREL_LWM2M_NFYACK_H
#define OSTREL_LWM2M_NFYACK_H

#include <stdint.h>

#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_NFYACK_LIMIT 6u
#define LWM2M_MON_LIMIT 6u

/* The entry of the path's object, instance and resource, appended when
 * absent and add is 1 while the set holds fewer than limit entries; null
 * otherwise. The caller holds the set's lock. */
LwM2MUri *ostrel_lwm2m_nfyack_find(uint32_t agent, const LwM2MUri *path, uint8_t add, uint32_t limit);
/* 0 once the path is gone (also when it was never there), 2 for a bad
 * argument. */
int32_t ostrel_lwm2m_nfyack_remove(uint32_t agent, const LwM2MUri *path);
int32_t ostrel_lwm2m_nfyack_uri(uint32_t agent, uint32_t action, const LwM2MUri *path);
int32_t ostrel_lwm2m_nfyack_status(uint32_t agent, uint8_t set, uint8_t *value);
/* count in: the array's entries (8 bytes each, zero-filled first); out:
 * the entries copied {object, instance, resource, 0}. */
int32_t ostrel_lwm2m_nfyack_get_list(uint32_t agent, uint8_t *array, uint32_t *count);
/* The outcome of a notification of path to the server (1 acknowledged,
 * 0 given up): 0 posted, -1 not (flag off, not listed, queue not live),
 * -2, -102. */
int32_t ostrel_lwm2m_nfyack_send_ind(uint32_t agent, const LwM2MUri *path, uint16_t shortServerId, uint32_t outcome);
int32_t ostrel_lwm2m_obj_if_nfyack_list(uint32_t agent, uint8_t *array, uint32_t *count);
int32_t ostrel_lwm2m_obj_if_nfyack_status(uint32_t agent, uint8_t set, uint8_t *value);
int32_t ostrel_lwm2m_obj_if_nfyack_uri(uint32_t agent, uint32_t action, const LwM2MUri *path);

/* on 1 adds, 0 removes: 0, -1, -2. */
typedef struct LwM2MMonEntry {
  LwM2MUri path;
  uintptr_t owner;
} LwM2MMonEntry;

/* The entry of the path (all four levels), appended when absent, add is
 * set and an owner is given, while the list holds fewer than limit
 * entries; null otherwise. The caller holds the monitoring list's lock. */
LwM2MMonEntry *ostrel_lwm2m_mon_find(uintptr_t owner, const LwM2MUri *path, uint8_t add, uint32_t limit);
/* 0, or 1 when no entry results. */
int32_t ostrel_lwm2m_mon_add(uintptr_t owner, const LwM2MUri *path, uint32_t limit);
/* 0 removed, 6 not in the list, 2 for a null path. */
int32_t ostrel_lwm2m_mon_remove(const LwM2MUri *path);
int32_t ostrel_lwm2m_mon_set(uintptr_t owner, const LwM2MUri *path, uint8_t on, uint32_t limit);
/* The object ids, in list order, at a stride of 8 bytes: 0, -1. */
int32_t ostrel_lwm2m_mon_get_list(uint8_t *array, uint32_t limit);
/* A written path: 0 posted, -1, -3 (not agent 0's, or not monitored). */
int32_t ostrel_lwm2m_mon_send_ind(const LwM2MUri *written);

/* The MONITOR_IND payload. */
typedef struct Lwm2mMonitorPayload {
  uint16_t object, instance, resource, resourceInstance;
  uintptr_t owner;
} Lwm2mMonitorPayload;

#ifdef __cplusplus
}
#endif
#endif
