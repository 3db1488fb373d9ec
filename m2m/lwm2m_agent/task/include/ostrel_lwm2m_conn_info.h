/*
 * The reload of an agent's persisted connection state at activation:
 * servers and their DM connection (SRV), observations (OBS), queued
 * notifications (OBSQUEUE), the CoAP state (COAP) and attributes (ATTR),
 * loaded feature by feature into the client once it runs and its PDP
 * context is up; what failed is loaded again on later passes, only the
 * failed entries, and after more than 7 attempts of the worst feature the
 * loading is given up. A client that is not bootstrapped has nothing valid
 * to load: every feature's persisted data is deleted instead. With the
 * resume flag (a session that is not resumed) observations and CoAP state
 * are dropped too.
 *
 * Features of the record, in this order: 0 SRV, 1 OBS, 2 OBSQUEUE, 3
 * COAP, 4 ATTR; the connection persistence numbers its files 0 SRV, 1 OBS,
 * 2 ATTR, 3 OBSQUEUE, 4 COAP, and deletions go to those.
 *
 * The writing side is here too: the core's records of registration
 * activities and write-attributes become the persistence's, and the
 * handshake information of a server's session is read for them
 * (ostrel_lwm2m_conn_info_port fills those entries of the core's port).
 *
 * Threads: the agent task that owns the client.
 */
#ifndef OSTREL_LWM2M_CONN_INFO_H
#define OSTREL_LWM2M_CONN_INFO_H

#include <stdint.h>

#include "lwm2m_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_CONN_FEATURES 5
#define LWM2M_CONN_GIVE_UP_ATTEMPTS 7

typedef struct LwM2MConnPending {
  void *entries; /* uint16_t short server ids (SRV), Lwm2mConnFilter (OBS, OBSQUEUE, COAP) */
  uint32_t count;
} LwM2MConnPending;

typedef struct LwM2MConnPersistEntry {
  LwM2MConnPending pending;
  uint8_t attempts;
  int32_t result; /* -1 to load, 0 loaded */
} LwM2MConnPersistEntry;

typedef struct LwM2MConnPersistRecord {
  LwM2MConnPersistEntry features[LWM2M_CONN_FEATURES];
} LwM2MConnPersistRecord;

/* Every feature to load (-1), nothing pending, no attempts. */
void ostrel_lwm2m_conn_persistency_init(LwM2MConnPersistRecord *record);
/* One loading pass: 0 finished (loaded or given up), else the result of
 * the first feature still pending; -1 a refused agent, -2 no client or
 * record. */
int32_t ostrel_lwm2m_check_conn_persistency(KiriStaticClient *client, LwM2MConnPersistRecord *record, uint8_t resume);
int32_t ostrel_lwm2m_load_info(KiriStaticClient *client, LwM2MConnPending *pending, uint32_t feature);
int32_t ostrel_lwm2m_load_dm_info(KiriStaticClient *client, LwM2MConnPending *pending, uint8_t resume);
struct Lwm2mCorePort;
void ostrel_lwm2m_conn_info_port(struct Lwm2mCorePort *port);
/* Frees the pending lists of a record. */
void ostrel_lwm2m_conn_persistency_release(LwM2MConnPersistRecord *record);

#ifdef __cplusplus
}
#endif

#endif
