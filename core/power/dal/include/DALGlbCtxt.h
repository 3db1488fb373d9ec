/*
 * The global context: shared-memory item 404 (8 KB), where the processors
 * and the boot chain keep small named records (glbctxt_layout.h), guarded
 * by a cross-processor lock. The lock is the spin flag of the first record
 * "dalspinlock", and, when the board names one in the common block's
 * property "GlbCtxtHWMutexNumber", the hardware mutex of that number
 * (CORE_TOP_CSR + n * 0x1000 + 0x5000) taken first. Each try that finds
 * the lock taken sleeps 1 ms; after 501 tries the lock gives up with -1,
 * so a processor that sits on the lock cannot wedge this one.
 *
 * Lock order: the local mutex (this processor's threads), then the
 * cross-processor lock. Not for interrupt handlers.
 */
#ifndef DALGLBCTXT_H
#define DALGLBCTXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DALGLBCTXT_LOCK_TRIES 501u

/* Once per boot: the area, the choice of lock, the "dalspinlock" record.
 * 0, or -1 when the area or the lock cannot be had. */
int32_t DALGLBCTXT_Init(void);
/* The payload of the record `name` (at most 11 characters compared) in
 * *out, null when absent; 0, or -1 when the lock could not be had. */
int32_t DALGLBCTXT_FindCtxt(const char *name, void **out);
/* The payload of the record `name`, made at the chain's end (`bytes` of
 * payload, zeroed) when there is none yet: 0, or -1 when the lock could
 * not be had or the chain has no room. */
int32_t DALGLBCTXT_AllocCtxt(const char *name, uint32_t bytes, void **out);
/* The cross-processor lock around a caller's own walk: 0 or -1. */
int32_t DALGLBCTXT_Lock(void);
void DALGLBCTXT_Unlock(void);

#ifdef __cplusplus
}
#endif
#endif
