/*
 * Deferred service routines: interrupt handlers and drivers hand small work
 * objects to worker threads.
 *
 * Two classes: interrupt-level DSRs (queued from interrupt handlers, run by
 * the four "DSR_ISR_%d" workers) and work-loop DSRs (queued from threads,
 * run by the two "DSR_WORKLOOP_%d" workers). A DSR runs at most once per
 * enqueue; queueing a pending DSR again is refused and keeps its payload.
 * Within a class, higher priority (0..2) runs first, equal priorities in
 * enqueue order. The start-up init function dsr_init creates the workers.
 *
 * Ownership: dsr_create allocates the object from the default heap;
 * dsr_object_destroy cancels and frees it. Destroying a DSR while its
 * callback runs is the caller's fault (the worker still holds it).
 */
#ifndef DSR_H
#define DSR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSR_CLASS_ISR 0u
#define DSR_CLASS_WORKLOOP 1u
#define DSR_PRIORITY_LOW 0u
#define DSR_PRIORITY_MEDIUM 1u
#define DSR_PRIORITY_HIGH 2u
#define DSR_ISR_WORKERS 4u
#define DSR_WORKLOOP_WORKERS 2u

typedef struct dsr_obj dsr_obj;
typedef void (*dsr_callback_t)(dsr_obj *dsr, uintptr_t context, uintptr_t payload);

/* context and payload are pointer-sized (32-bit words on the chip): callers
 * pass record addresses in them. */
struct dsr_obj {
  dsr_obj *next;
  dsr_callback_t callback;
  uintptr_t context;
  uintptr_t payload;
  uint8_t priority;
  uint8_t pending;
  uint8_t dsr_class;
};

/* 1 and *dsr set, or 0 (null dsr, null callback, priority 3 or more, a
 * class other than 0 or 1, no memory). */
int dsr_create(dsr_obj **dsr, dsr_callback_t callback, uintptr_t context, uint32_t priority,
               uint32_t dsr_class);
/* 1 when queued; 0 before dsr_init, for null, or when already pending. */
int dsr_enqueue(dsr_obj *dsr, uintptr_t payload);
/* Cancels a pending DSR and frees it; 0 for null, else 1. */
int dsr_object_destroy(dsr_obj *dsr);

/* Start-up init function (table entry "dsr"): creates both worker pools. */
void dsr_init(void);

/* Event bits of a class's workers that are set and not yet taken
 * (diagnostics: which workers have been signalled). */
uint32_t dsr_worker_signals(uint32_t dsr_class);

#ifdef __cplusplus
}
#endif
#endif
