/*
 * The observation queue of each agent: the notifications a server could
 * not be sent (no data connection, server not registered), kept with their
 * payload, sequence number and message id until the client core sends
 * them from here and the server acknowledges them.
 *
 * Per agent at most 3,072 bytes of payload in all and 2,048 bytes each: a
 * notification that does not fit evicts the oldest ones first; one with
 * the key (server, path) and sequence number of a queued one replaces it.
 * Every change goes to the connection persistence (feature OBSQUEUE) unless
 * the caller rebuilds the queue from it.
 *
 * Threads: all calls for one agent come from that agent's task; the
 * agent's semaphore "LwM2MObsQueueSem<agent>" serialises them.
 *
 * Results: 0, -1 failure, -2 bad argument, -5 not found, -101 operation
 * rejected, -102 no memory.
 *
 * Decisions:
 *  - One record per queued notification holds its payload (the queue's
 *    order is the list's, oldest first), and the agents' queues are a table
 *    by agent id, each with its own semaphore, so no global list and no
 *    global semaphore are needed.
 *  - A refused payload over 2,048 bytes logs the per-item limit.
 */
#ifndef OSTREL_LWM2M_OBS_QUEUE_H
#define OSTREL_LWM2M_OBS_QUEUE_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBSQ_BUDGET_BYTES 3072u
#define LWM2M_OBSQ_ITEM_BYTES 2048u
#define LWM2M_OBSQ_ADD 0u
#define LWM2M_OBSQ_REMOVE 1u

typedef struct LwM2MObsQueueKey {
  uint16_t shortServerId;
  LwM2MUri path; /* a path that is not valid stands for every path of the server (removal only) */
} LwM2MObsQueueKey;

typedef struct LwM2MObsQueueSeqInfo {
  uint32_t payloadLength;
  const uint8_t *payload;
  uint32_t content; /* content format */
  uint64_t time;    /* ms, when the notification was produced */
  uint32_t messageId; /* 0: not sent yet */
  uint32_t sequence;
} LwM2MObsQueueSeqInfo;

/* A retrieved notification: one record per key, its sequences below. */
typedef struct LwM2MObsSequence {
  Lwm2mList link;
  LwM2MGenericData payload;
  uint32_t content;
  uint64_t firstTime;
  uint32_t messageId;
  uint32_t sequence;
} LwM2MObsSequence;

typedef struct LwM2MObsNotifyInfo {
  Lwm2mList link;
  LwM2MObsQueueKey key;
  Lwm2mList sequences; /* LwM2MObsSequence */
} LwM2MObsNotifyInfo;

/* Adds or updates (op 0, info required), removes one (op 1 with info) or
 * every notification of the key (op 1 without info; with a key whose path
 * is not valid: every one of the server). */
int32_t ostrel_lwm2m_obsq_apply(uint32_t agent, const LwM2MObsQueueKey *key, const LwM2MObsQueueSeqInfo *info,
                                uint32_t op, uint8_t noPersist);
/* A new list (*list must be null; the caller releases it with
 * ostrel_lwm2m_obsq_list_reset and ymra_os_free) of the
 * notifications queued more than minAgeMs ago, newest first, with copies
 * of their payloads; *empty (may be null) tells whether the queue held
 * nothing at all. No queue: 0 and *list stays null. */
int32_t ostrel_lwm2m_obsq_retrieve(uint32_t agent, uint64_t minAgeMs, Lwm2mList **list, uint8_t *empty);
/* Merges (op 0: adds or updates by sequence number or message id, copying
 * the payloads) or removes (op 1; a record without sequences removes every
 * notification of its key) the sequences of record into a notify list; a
 * key whose path is not valid removes every record of its server (op 1
 * only). A record left empty is freed. 0; -1 when a sequence failed or for
 * a server-wide add; -2 for null arguments, a bad op or server id; -102. */
int32_t ostrel_lwm2m_obsq_live_update(Lwm2mList *list, const LwM2MObsNotifyInfo *record, uint32_t op);
/* Releases a record's sequences (and their payloads), leaving the list
 * empty: 0, or -2 for null. */
int32_t ostrel_lwm2m_obsq_info_reset(Lwm2mList *sequences);
/* Releases a record's sequences and unlinks the record (not freed). */
int32_t ostrel_lwm2m_obsq_item_reset(LwM2MObsNotifyInfo *record);
/* Releases every record of a list and leaves the head empty. */
int32_t ostrel_lwm2m_obsq_list_reset(Lwm2mList *head);
/* The queue's figures (tests and diagnostics): items and payload bytes. */
int32_t ostrel_lwm2m_obsq_stats(uint32_t agent, uint32_t *items, uint32_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
