/*
 * The bootstrap data of a client context: the object instances a bootstrap
 * server wrote, once each and in arrival order, with their limits, and the
 * completion of a bootstrap (0 none, 2 finished by the server, 3 certified).
 *
 * Limits: at most 10 instances of objects other than access control
 * (object 2); access-control instances up to the minimum count (one per
 * instance of every other object plus one per object, the instances an
 * ACL needs to cover them) plus 10, all entries counted. A write past a
 * limit is answered 5.00 and leaves the list as it was.
 *
 * The list belongs to the context and lives from the first bootstrap write
 * to the bootstrap's end (Lwm2mCore_ResetBootstrapEntries) or the context's
 * free. Runs on the task that drives the context.
 */
#ifndef LWM2M_BOOTSTRAP_DATA_H
#define LWM2M_BOOTSTRAP_DATA_H

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Lwm2mCoreBootstrapEntry {
  Lwm2mList link;
  int32_t objectId;
  int32_t instanceId;
} Lwm2mCoreBootstrapEntry;

#define LWM2M_BOOTSTRAP_MAX_ENTRIES 10

/* 0, -2 bad arguments (last result 400), -1 a limit or memory exhausted
 * (500); an entry already present answers 0. Sets the last result (204 on
 * success). */
int32_t Lwm2mCore_AddBootstrapEntry(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
/* 200 with the count, 400 for bad arguments. */
int32_t Lwm2mCore_GetMinAclInstances(Lwm2mContext *context, int32_t *count);
/* 0 with the flag, -2 for bad arguments. */
int32_t Lwm2mCore_HasBootstrapEntryForObject(Lwm2mContext *context, int32_t objectId, uint8_t *flag);
/* Frees every entry: 0, -2 for a null context. */
int32_t Lwm2mCore_ResetBootstrapEntries(Lwm2mContext *context);
/* The entries' list head (null for a null context). */
Lwm2mList *Lwm2mCore_GetBootstrapEntries(Lwm2mContext *context);

uint8_t Lwm2mCore_GetBootstrapCompletion(const Lwm2mContext *context);
void Lwm2mCore_SetBootstrapCompletion(Lwm2mContext *context, uint8_t completion);
uint8_t Lwm2mCore_GetBootstrapDataToStore(const Lwm2mContext *context);
void Lwm2mCore_SetBootstrapDataToStore(Lwm2mContext *context, uint8_t flag);

#ifdef __cplusplus
}
#endif
#endif
