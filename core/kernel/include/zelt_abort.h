/*
 * The processor's abort handler: a data or prefetch abort taken in abort
 * mode with its fault status and fault address.
 *
 * A user-mode fault while user-fault handling is on (the kernel's flag
 * equal to 1) goes to the kernel's fault-handling thread: the current
 * thread is recorded as the faulting one and the handler thread resumed.
 * Any other abort is recorded in the one abort record (fault address,
 * thread, abort code from the short-descriptor fault status) and stops the
 * system: the first abort writes the caches back, sets the stopped flag
 * and resumes the fault-handling thread; an abort while one is being
 * handled marks the record nested (state 2), writes the record back and
 * stops without resuming anything.
 *
 * The machine steps (current thread, resume, cache maintenance, the halt)
 * are hooks, so the kernel's fault path and tests supply them. The module
 * manager feeds it both kinds of host fault: a module thread's as a
 * user-mode abort, and one taken in the kernel's own mode (a firmware
 * thread, or a module thread inside a kernel call) as a supervisor-mode
 * abort, whose handler step puts the record on the console ("kernel abort:
 * code %u, thread "%s" (0x%08x), fault address 0x%08x") before the host
 * ends the process the way the fault would have.
 */
#ifndef ZELT_ABORT_H
#define ZELT_ABORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_ABORT_RECORD_BYTES 80u
#define ZELT_ABORT_CACHE_MASK 0xF00u /* level-1 and level-2 data caches */
#define ZELT_PSR_MODE_MASK 0x1Fu
#define ZELT_PSR_MODE_USER 0x10u

enum { ZELT_ABORT_NONE = 0, ZELT_ABORT_HANDLING = 1, ZELT_ABORT_NESTED = 2 };

typedef struct zelt_abort_record {
  uint8_t state;
  uint8_t code;
  uint8_t reserved[2];
  uint32_t thread;
  uint32_t fault_address;
  uint32_t kernel_words[17]; /* filled by the kernel */
} zelt_abort_record;

typedef struct zelt_abort_ops {
  uint32_t (*current_thread)(void);
  void (*record_user_fault)(uint32_t thread); /* under the kernel's fault mutex */
  void (*resume_fault_thread)(void);
  void (*clean_caches)(uint32_t mask);
  void (*clean_range)(const void *p, uint32_t bytes);
  void (*halt)(void); /* masks interrupts and stops; may return in a test */
} zelt_abort_ops;

extern zelt_abort_record zelt_abort_rec;
extern volatile uint32_t zelt_user_fault_handling; /* 1: user faults go to the handler thread */
extern volatile uint32_t zelt_system_stopped;

/* The abort code of an ARMv7 short-descriptor fault status: s = status
 * bits 3-0 with status bit 10 as bit 4. */
uint8_t zelt_abort_code(uint32_t fault_status);
/* The fault status a host signal of an aborted thread stands for: a
 * segmentation fault is a section translation fault (0x5), a bus error a
 * synchronous external abort (0x8), a trap a debug event (0x2); any other
 * signal reads as status 0x400, an abort of no listed kind. */
uint32_t zelt_abort_fault_status(uint32_t signal);
/* The handler (saved program status of the aborted mode, fault status,
 * fault address). */
void zelt_abort_handle(const zelt_abort_ops *ops, uint32_t spsr, uint32_t fault_status, uint32_t fault_address);

#ifdef __cplusplus
}
#endif
#endif
