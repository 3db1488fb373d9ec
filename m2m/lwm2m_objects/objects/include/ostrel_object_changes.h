/*
 * Changed values of the maker's objects reported to the client core's
 * observations from the agent task only. A report made on another task
 * (the FOTA layer's download and check tasks, the AT engine's callback of
 * the internal AT interface, a timer) waits in a small queue until the
 * agent's loop takes it (Ostrel_MakerObjects_FlushChanges, every pass):
 * the core's observation list is the agent task's alone.
 *
 * The queue holds 32 reports; when it is full a report replaces none and
 * is dropped with a log (the value still reads right; only its
 * notification is lost).
 */
#ifndef OSTREL_OBJECT_CHANGES_H
#define OSTREL_OBJECT_CHANGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_OBJECT_CHANGES_MAX 32u

/* owner: the agent task of the client (the task that made the instance). */
void Ostrel_MakerObjects_ResourceChanged(void *client, uintptr_t owner, uint16_t objectId, uint16_t instanceId,
                                         uint16_t resourceId);
/* Reports the client's queued changes; the number reported. */
uint32_t Ostrel_MakerObjects_FlushChanges(void *client);

#ifdef __cplusplus
}
#endif
#endif
