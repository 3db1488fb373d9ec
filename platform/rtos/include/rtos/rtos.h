/*
 * Real-time kernel of the simulated application processor.
 *
 * One simulated core: every kernel thread is a context of its own (its own
 * stack), and all of them take turns on one host thread: only the thread
 * that holds the simulated CPU runs. The CPU goes to the ready thread
 * with the lowest priority number (FIFO within a priority). A call that
 * readies a more urgent thread hands the CPU over inside that call, so
 * priorities, inheritance and "released together" behave as on the chip.
 *
 * Interrupts: device models raise lines on the interrupt controller
 * (platform/hw); the handler runs on the CPU at the next scheduling point
 * (any kernel call) or at once when the CPU is idle. Handlers run in
 * interrupt context (nesting > 0) and may only use the non-blocking calls.
 *
 * Control blocks are caller-owned and must not move while created; the
 * kernel links them into its lists. Fields marked "read-only" may be read
 * by the kernel layer (the firmware's own code above this kernel); every
 * other field is private to the kernel.
 *
 * Callers: every service must be called on the CPU (a kernel thread, an
 * interrupt handler, or define() of rtos_kernel_run); from any other host
 * thread it returns RTOS_CALLER_ERROR (or does nothing). Only hw_intc_raise,
 * rtos_kernel_stop, rtos_device_busy and rtos_time_get may be used from
 * outside host threads (device models, tests). Blocking waits from an
 * interrupt handler or from define() return RTOS_WAIT_ERROR; mutexes,
 * creation and deletion need a thread (or define()) and return
 * RTOS_CALLER_ERROR otherwise. Timeouts of waits are kernel ticks; a wait that
 * times out returns the object's "not within the wait" status.
 *
 * Time: the kernel counts 10 ms ticks. The tick is produced outside the
 * kernel (the kernel layer programs the generic timer frame and calls
 * rtos_timer_tick() from its interrupt); tests without the kernel layer can
 * ask for a built-in tick in rtos_config.
 */
#ifndef RTOS_RTOS_H
#define RTOS_RTOS_H

#include <stddef.h>
#include <stdint.h>

#include "hw/hw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---------------------------------------------------- */
typedef uint32_t rtos_status;
enum {
  RTOS_SUCCESS = 0x00,
  RTOS_DELETED = 0x01,        /* object deleted while the caller waited */
  RTOS_POOL_ERROR = 0x02,
  RTOS_PTR_ERROR = 0x03,
  RTOS_WAIT_ERROR = 0x04,     /* waiting asked for where waiting is not allowed */
  RTOS_SIZE_ERROR = 0x05,
  RTOS_GROUP_ERROR = 0x06,
  RTOS_NO_EVENTS = 0x07,      /* event flags not satisfied within the wait */
  RTOS_OPTION_ERROR = 0x08,
  RTOS_QUEUE_ERROR = 0x09,
  RTOS_QUEUE_EMPTY = 0x0A,
  RTOS_QUEUE_FULL = 0x0B,
  RTOS_SEMAPHORE_ERROR = 0x0C,
  RTOS_NO_INSTANCE = 0x0D,    /* semaphore count 0 within the wait */
  RTOS_THREAD_ERROR = 0x0E,
  RTOS_PRIORITY_ERROR = 0x0F,
  RTOS_NO_MEMORY = 0x10,      /* pool exhausted within the wait */
  RTOS_DELETE_ERROR = 0x11,
  RTOS_RESUME_ERROR = 0x12,
  RTOS_CALLER_ERROR = 0x13,   /* call not allowed from this context */
  RTOS_SUSPEND_ERROR = 0x14,
  RTOS_TIMER_ERROR = 0x15,
  RTOS_TICK_ERROR = 0x16,
  RTOS_ACTIVATE_ERROR = 0x17,
  RTOS_THRESH_ERROR = 0x18,
  RTOS_SUSPEND_LIFTED = 0x19,
  RTOS_WAIT_ABORTED = 0x1A,
  RTOS_WAIT_ABORT_ERROR = 0x1B,
  RTOS_MUTEX_ERROR = 0x1C,
  RTOS_NOT_AVAILABLE = 0x1D,  /* mutex not obtained within the wait */
  RTOS_NOT_OWNED = 0x1E,
  RTOS_INHERIT_ERROR = 0x1F,
  RTOS_NOT_DONE = 0x20,
};

/* Wait options, in kernel ticks. */
#define RTOS_NO_WAIT 0u
#define RTOS_WAIT_FOREVER 0xFFFFFFFFu

#define RTOS_MAX_PRIORITIES 256u
#define RTOS_THREAD_TLS_SLOTS 16u
#define RTOS_TIMER_WHEEL_SLOTS 32u
#define RTOS_TICK_MS HW_KERNEL_TICK_MS

/* Identifiers in the first word of live objects that the kernel layer checks. */
#define RTOS_BYTE_POOL_ID 0x42595445u /* "BYTE" */
#define RTOS_TIMER_ID 0x4154494Du     /* "ATIM" */

/* System-state values: the kernel layer reads these (see rtos_system_state). */
#define RTOS_STATE_INITIALIZE_IN_PROGRESS 0xF0F0F0F0u
#define RTOS_STATE_INITIALIZE_ALMOST_DONE 0xF0F0F0F1u

/* Event-flag get options. */
#define RTOS_OR 0u
#define RTOS_OR_CLEAR 1u
#define RTOS_AND 2u
#define RTOS_AND_CLEAR 3u
/* Event-flag set options. */
#define RTOS_FLAGS_OR 0u   /* set = set | flags */
#define RTOS_FLAGS_AND 2u  /* set = set & flags */

/* Mutex creation option. */
#define RTOS_NO_INHERIT 0u
#define RTOS_INHERIT 1u

/* Thread creation option. */
#define RTOS_DONT_START 0u
#define RTOS_AUTO_START 1u

/* Timer creation option. */
#define RTOS_NO_ACTIVATE 0u
#define RTOS_AUTO_ACTIVATE 1u

/* Top bit of a timer's reload value: the timer's expiry must not be
 * deferred by sleep, and the idle path leaves it out of its scan. */
#define RTOS_TIMER_NONDEFERRABLE_BIT 0x80000000u

/* Interrupt posture values for rtos_interrupt_control. */
#define RTOS_INT_ENABLE 0x00u
#define RTOS_INT_DISABLE 0x80u

/* Thread states (rtos_thread.state, read-only). */
enum {
  RTOS_READY = 0,
  RTOS_COMPLETED = 1,
  RTOS_TERMINATED = 2,
  RTOS_SUSPENDED = 3,
  RTOS_SLEEP = 4,
  RTOS_QUEUE_SUSP = 5,
  RTOS_SEMAPHORE_SUSP = 6,
  RTOS_EVENT_FLAG = 7,
  RTOS_BLOCK_MEMORY = 8,
  RTOS_BYTE_MEMORY = 9,
  RTOS_MUTEX_SUSP = 13,
  RTOS_WFI_SUSP = 20, /* waiting for an interrupt (rtos_cpu_wait_for_interrupt) */
};

struct rtos_thread;
struct rtos_thread_host; /* private: the context behind a kernel thread */

/* ---- threads ----------------------------------------------------------- */
typedef struct rtos_thread {
  uint32_t id;                         /* marker while created */
  const char *name;                    /* read-only */
  uint32_t state;                      /* read-only */
  uint32_t priority;                   /* read-only: current (may be inherited) */
  uint32_t user_priority;              /* read-only: priority without inheritance */
  uint32_t preempt_threshold;          /* read-only */
  uint32_t user_preempt_threshold;
  uintptr_t tls[RTOS_THREAD_TLS_SLOTS];/* thread-local slots, cleared at creation */
  void *module_instance;               /* module manager's instance, 0 for kernel threads */
  void *stack_start;                   /* firmware-visible stack (see rtos_thread_create) */
  uint32_t stack_size;
  uint32_t run_count;                  /* read-only: times given the CPU */
  void (*entry)(uintptr_t);
  uintptr_t entry_input;
  uint64_t switch_in_time;             /* written by the thread-switch hook of the kernel layer */
  uint64_t run_time_total;             /* ditto */
  /* private */
  struct rtos_thread *ready_next, *ready_prev;
  struct rtos_thread *susp_next, *susp_prev;
  void *susp_object;
  uint32_t susp_kind;
  uintptr_t susp_info[4];
  rtos_status susp_status;
  struct rtos_thread *created_next, *created_prev;
  struct rtos_mutex *owned_mutexes;
  uint32_t owned_mutex_count;
  uint32_t suspend_pending;
  struct rtos_timer_internal *sleep_timer;
  struct rtos_thread_host *host;
} rtos_thread;

/* Creates a thread. The stack memory belongs to the caller and must stay
 * valid until rtos_thread_delete; host code needs more stack than the
 * firmware figure, so the thread runs on a host stack of its own and
 * the given stack is kept as the firmware-visible stack. Priority and
 * preemption threshold are 0..255 (threshold <= priority). The host stack
 * is max(stack_size, 256 KiB) (1 MiB under AddressSanitizer). No time
 * slicing (time_slice is ignored). A thread that completes or is terminated
 * releases the mutexes it still owns (each goes to its next waiter).
 * Suspending a waiting thread takes effect when its wait ends; resuming it
 * before then returns RTOS_SUSPEND_LIFTED. rtos_thread_priority_change also
 * sets the preemption threshold to the new priority. */
rtos_status rtos_thread_create(rtos_thread *t, const char *name,
                               void (*entry)(uintptr_t), uintptr_t input,
                               void *stack, uint32_t stack_size,
                               uint32_t priority, uint32_t preempt_threshold,
                               uint32_t time_slice, uint32_t auto_start);
rtos_status rtos_thread_delete(rtos_thread *t);    /* only completed or terminated */
rtos_status rtos_thread_resume(rtos_thread *t);
rtos_status rtos_thread_suspend(rtos_thread *t);   /* self or another thread */
rtos_status rtos_thread_terminate(rtos_thread *t); /* self or another thread */
rtos_status rtos_thread_sleep(uint32_t ticks);
rtos_status rtos_thread_relinquish(void);
rtos_status rtos_thread_wait_abort(rtos_thread *t);
rtos_status rtos_thread_priority_change(rtos_thread *t, uint32_t new_priority, uint32_t *old_priority);
rtos_status rtos_thread_preemption_change(rtos_thread *t, uint32_t new_threshold, uint32_t *old_threshold);
rtos_thread *rtos_thread_identify(void);           /* null outside a kernel thread and in interrupts */
/* Created threads (not yet deleted) with that name, or all of them for a
 * null name; 0 off the CPU. */
uint32_t rtos_thread_count_named(const char *name);
/* The host stacks of the created threads, for a debugger or the control
 * socket on any host thread: up to max records, in creation order; -> the
 * number of threads. used_bytes is the stack's high-water mark, from its
 * top to the lowest page the thread has touched; reserved_bytes does
 * not count the guard page below it, which faults on overflow. */
typedef struct rtos_stack_figures {
  char name[32];
  uint32_t firmware_bytes; /* stack_size given at creation */
  uint32_t reserved_bytes;
  uint32_t used_bytes;
} rtos_stack_figures;
uint32_t rtos_thread_host_stacks(rtos_stack_figures *out, uint32_t max);
/* In an interrupt handler: the thread the interrupt was taken from (null
 * when the core was idle); null outside interrupts. */
rtos_thread *rtos_thread_interrupted(void);
/* Thread words: a word that every kernel thread has a copy of, and every
 * host thread outside the kernel too (zero at first). Kernel threads take
 * turns on one host thread and so share its thread_local storage; a value
 * that must follow a kernel thread through its waits (a lock's nesting
 * depth, "this is the engine's own task") lives in a thread word instead.
 * Keys are taken once, at start-up: RTOS_NO_THREAD_WORD when all
 * RTOS_THREAD_WORDS are taken. In an interrupt handler the word is the
 * interrupted context's. */
#define RTOS_THREAD_WORDS 8u
#define RTOS_NO_THREAD_WORD 0xFFFFFFFFu
uint32_t rtos_thread_word_key(void);
uintptr_t *rtos_thread_word(uint32_t key); /* key from rtos_thread_word_key */
/* Hook called on every switch of the running thread, on the CPU with the
 * scheduler's view consistent: (outgoing or null, incoming or null). */
void rtos_thread_switch_hook_set(void (*hook)(rtos_thread *out, rtos_thread *in));
/* Hook called when a thread's entry returns or it is terminated. */
void rtos_thread_exit_hook_set(void (*hook)(rtos_thread *t, uint32_t state));

/* ---- mutexes ----------------------------------------------------------- */
typedef struct rtos_mutex {
  uint32_t id;
  const char *name;
  uint32_t inherit;            /* RTOS_INHERIT or RTOS_NO_INHERIT */
  rtos_thread *owner;          /* read-only */
  uint32_t ownership_count;    /* read-only: nesting of the owner (recursive) */
  /* private */
  uint32_t original_priority;
  struct rtos_mutex *owned_next, *owned_prev;
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_mutex *created_next, *created_prev;
} rtos_mutex;

rtos_status rtos_mutex_create(rtos_mutex *m, const char *name, uint32_t inherit);
rtos_status rtos_mutex_delete(rtos_mutex *m);
rtos_status rtos_mutex_get(rtos_mutex *m, uint32_t wait_ticks);
rtos_status rtos_mutex_put(rtos_mutex *m);
rtos_status rtos_mutex_prioritize(rtos_mutex *m);

/* ---- counting semaphores ---------------------------------------------- */
typedef struct rtos_semaphore {
  uint32_t id;
  const char *name;
  uint32_t count;              /* read-only */
  /* private */
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_semaphore *created_next, *created_prev;
} rtos_semaphore;

rtos_status rtos_semaphore_create(rtos_semaphore *s, const char *name, uint32_t initial);
rtos_status rtos_semaphore_delete(rtos_semaphore *s);
rtos_status rtos_semaphore_get(rtos_semaphore *s, uint32_t wait_ticks);
rtos_status rtos_semaphore_put(rtos_semaphore *s);
/* Moves the most urgent waiter to the front of the suspension list. */
rtos_status rtos_semaphore_prioritize(rtos_semaphore *s);
/* The count and the number of threads suspended on the semaphore (either
 * pointer may be null). */
rtos_status rtos_semaphore_info(rtos_semaphore *s, uint32_t *count, uint32_t *suspended);

/* ---- message queues (messages of 1 to 64 32-bit words) ------------------ */
typedef struct rtos_queue {
  uint32_t id;
  const char *name;
  uint32_t message_words;      /* read-only */
  uint32_t capacity;           /* read-only: messages */
  uint32_t enqueued;           /* read-only */
  /* private */
  uint32_t *start, *end, *read, *write;
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_queue *created_next, *created_prev;
} rtos_queue;

/* queue_size is in bytes of caller storage; capacity = size / (4 * words). */
rtos_status rtos_queue_create(rtos_queue *q, const char *name, uint32_t message_words,
                              void *storage, uint32_t queue_size);
rtos_status rtos_queue_delete(rtos_queue *q);
rtos_status rtos_queue_send(rtos_queue *q, const void *msg, uint32_t wait_ticks);
rtos_status rtos_queue_front_send(rtos_queue *q, const void *msg, uint32_t wait_ticks);
rtos_status rtos_queue_receive(rtos_queue *q, void *msg, uint32_t wait_ticks);
rtos_status rtos_queue_flush(rtos_queue *q);

/* ---- event-flag groups ------------------------------------------------- */
typedef struct rtos_event_flags {
  uint32_t id;
  const char *name;
  uint32_t current;            /* read-only */
  /* private */
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_event_flags *created_next, *created_prev;
} rtos_event_flags;

rtos_status rtos_event_flags_create(rtos_event_flags *g, const char *name);
rtos_status rtos_event_flags_delete(rtos_event_flags *g);
rtos_status rtos_event_flags_set(rtos_event_flags *g, uint32_t flags, uint32_t set_option);
/* get_option: RTOS_OR, RTOS_OR_CLEAR, RTOS_AND, RTOS_AND_CLEAR. *actual gets
 * the flags as they were when the request was satisfied (before clearing). */
rtos_status rtos_event_flags_get(rtos_event_flags *g, uint32_t requested, uint32_t get_option,
                                 uint32_t *actual, uint32_t wait_ticks);

/* ---- byte pools ---------------------------------------------------------- */
typedef struct rtos_byte_pool {
  uint32_t id;
  const char *name;
  uint32_t available;          /* read-only: free bytes */
  uint32_t fragments;          /* read-only */
  /* private */
  uint8_t *start;
  uint32_t size;
  uint8_t *search;
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_byte_pool *created_next, *created_prev;
} rtos_byte_pool;

rtos_status rtos_byte_pool_create(rtos_byte_pool *p, const char *name, void *start, uint32_t size);
rtos_status rtos_byte_pool_delete(rtos_byte_pool *p);
rtos_status rtos_byte_allocate(rtos_byte_pool *p, void **memory, uint32_t size, uint32_t wait_ticks);
rtos_status rtos_byte_release(void *memory);
/* The pool outlives this run of the kernel: a later run in the same process
 * lists it again, its blocks as they were (a pool made once per process over
 * memory that stays, the way the module-API pool is). Its deletion ends
 * that. RTOS_POOL_ERROR for a pool not created, RTOS_SIZE_ERROR when too
 * many are kept. */
rtos_status rtos_byte_pool_keep(rtos_byte_pool *p);

/* ---- block pools --------------------------------------------------------- */
typedef struct rtos_block_pool {
  uint32_t id;
  const char *name;
  uint32_t block_size;         /* read-only */
  uint32_t total;              /* read-only */
  uint32_t available;          /* read-only */
  /* private */
  uint8_t *start;
  uint32_t size;
  uint8_t *free_list;
  rtos_thread *susp_list;
  uint32_t susp_count;
  struct rtos_block_pool *created_next, *created_prev;
} rtos_block_pool;

rtos_status rtos_block_pool_create(rtos_block_pool *p, const char *name, uint32_t block_size,
                                   void *start, uint32_t size);
rtos_status rtos_block_pool_delete(rtos_block_pool *p);
rtos_status rtos_block_allocate(rtos_block_pool *p, void **block, uint32_t wait_ticks);
rtos_status rtos_block_release(void *block);

/* ---- application timers on the 32-slot wheel ----------------------------
 * A timer armed for t ticks (t >= 1; 0 is taken as 1) gets remaining_ticks =
 * t and is placed t - 1 slots past the current slot (rtos_timer_current_slot,
 * the slot due at the next tick) when t <= 32, else 31 slots past it. At each
 * tick the current slot is processed and the current slot moves on by one:
 * its timers with remaining_ticks <= 32 expire, the others are re-inserted
 * (as by rtos_timer_insert) with remaining_ticks - 32.
 *
 * Hence, for a timer k slots past the current slot (k = 0..31) with
 * remaining count r, the ticks left until it expires are
 *     k + 1                 when r <= 32,
 *     r - (32 - k) + 1      when r > 32.
 * (Counting k from the slot processed last, k' = k + 1, this reads k' and
 * r - (32 - k').)  For a timer with r <= 32, r is the count it was armed
 * with and says nothing more about its expiry.
 *
 * Lists: each wheel slot and the expired list are circular, doubly linked
 * lists through active_next/active_prev; a slot head of null is an empty
 * slot; walk from the head until active_next comes back to the head.
 * list_head of an armed timer points at the head pointer of its list.
 *
 * Expired timers go to the expired list; the list is processed by the
 * kernel's system timer thread ("System Timer Thread", priority 0), which
 * re-arms periodic timers with reload_ticks (top bit masked) and then calls
 * each expiry function. Thread sleeps and wait timeouts are timers on the
 * same wheel (owner = the thread); the tick ends them at once, and when
 * moved to the expired list they end when it is processed. The kernel layer
 * may read the wheel and move timers (sleep adjustment) under
 * RTOS_INT_DISABLE posture through the calls below.
 *
 * An inactive application timer keeps in remaining_ticks what activate will
 * arm it with: the initial ticks (create, change) or what was left
 * (deactivate; a periodic timer deactivated while due keeps its reload). A
 * one-shot timer that expired has 0 there and needs rtos_timer_change before
 * it can be activated again. rtos_timer_change on an active timer re-arms it
 * with the new initial ticks. */
typedef struct rtos_timer_internal {
  uint32_t remaining_ticks;    /* see above; 0 on the expired list */
  uint32_t reload_ticks;       /* 0 one-shot; top bit = non-deferrable */
  void (*expiry)(uintptr_t);
  uintptr_t expiry_input;
  struct rtos_timer_internal *active_next, *active_prev;
  struct rtos_timer_internal **list_head; /* wheel slot or expired list; null when inactive */
  void *owner;                 /* the rtos_timer, or the thread for a sleep/timeout timer */
} rtos_timer_internal;

typedef struct rtos_timer {
  uint32_t id;
  const char *name;
  rtos_timer_internal internal;
  struct rtos_timer *created_next, *created_prev;
} rtos_timer;

rtos_status rtos_timer_create(rtos_timer *t, const char *name, void (*expiry)(uintptr_t),
                              uintptr_t input, uint32_t initial_ticks, uint32_t reload_ticks,
                              uint32_t auto_activate);
rtos_status rtos_timer_delete(rtos_timer *t);
rtos_status rtos_timer_activate(rtos_timer *t);
rtos_status rtos_timer_deactivate(rtos_timer *t);
rtos_status rtos_timer_change(rtos_timer *t, uint32_t initial_ticks, uint32_t reload_ticks);
/* Remaining ticks of an active timer (0 when inactive). */
rtos_status rtos_timer_info(rtos_timer *t, uint32_t *active, uint32_t *remaining_ticks,
                            uint32_t *reload_ticks);

/* A CPU busy-wait of `counter_ticks` ticks of the free-running counter.
 * On virtual time the counter stands still while a thread runs, so the
 * spin is charged to the clock here at once, as the CPU would spend it; on
 * real time nothing happens here and the caller spins on the counter. The
 * firmware's busy-wait calls this before it spins, so it never needs to
 * know which kind of time it runs on. While a device model reports work
 * (rtos_device_busy), the charge waits for it, for as much host time as
 * the spin lasts at most: devices keep working while the CPU spins. */
void rtos_spin_ticks(uint64_t counter_ticks);

/* Kernel tick count (wraps at 2^32). */
uint32_t rtos_time_get(void);
void rtos_time_set(uint32_t ticks);
/* One kernel tick: advance the tick count and the wheel, move due timers to
 * the expired list and wake the system timer thread; sleep timeouts expire
 * here too. Called from the tick interrupt. */
void rtos_timer_tick(void);
/* Wheel access for the kernel layer's idle scan and sleep adjustment. */
rtos_timer_internal **rtos_timer_wheel(void);     /* RTOS_TIMER_WHEEL_SLOTS heads */
uint32_t rtos_timer_current_slot(void);           /* index of the slot due at the next tick */
rtos_timer_internal **rtos_timer_expired_list(void);
/* Removes an active timer from wherever it is linked / inserts it with the
 * given tick count (as rtos_timer_activate does) / appends it to the
 * expired list. Interrupts must be disabled (posture RTOS_INT_DISABLE). */
void rtos_timer_unlink(rtos_timer_internal *ti);
void rtos_timer_insert(rtos_timer_internal *ti, uint32_t ticks);
void rtos_timer_move_to_expired(rtos_timer_internal *ti);
/* Runs the expired-timer list now, on the calling thread (tick restart). */
void rtos_timer_process_expired(void);

/* ---- interrupts ------------------------------------------------------ */
/* Sets the interrupt posture (RTOS_INT_ENABLE or RTOS_INT_DISABLE) of the
 * calling context and returns the previous one. The posture belongs to each
 * thread's context (saved and restored across switches); handlers run with
 * it disabled. While disabled, pending interrupts are not taken and no other
 * thread preempts the caller (a blocking call still gives up the CPU).
 * Enabling takes pending interrupts at once. */
uint32_t rtos_interrupt_control(uint32_t posture);
/* The calling context's posture, unchanged (RTOS_INT_ENABLE off the CPU,
 * as rtos_interrupt_control would report it); takes no interrupts. */
uint32_t rtos_interrupt_posture(void);
/* Nesting depth of interrupt handlers currently running on the CPU. */
uint32_t rtos_interrupt_nesting(void);
uint32_t rtos_system_state(void);  /* 0 running, RTOS_STATE_* during init, else nesting */
/* Handler table: the interrupt controller model calls the kernel's
 * dispatcher; the kernel runs the registered handler of a pending line. */
typedef void (*rtos_isr)(uintptr_t arg);
void rtos_isr_install(uint32_t line, rtos_isr isr, uintptr_t arg);
/* Blocks the calling thread (state RTOS_WFI_SUSP) until an interrupt
 * arrives (WFI); returns at once when one is already pending, whatever the
 * caller's posture. With interrupts enabled the wait ends once a handler
 * has run; with them disabled a pending line ends it without being taken,
 * and no handler runs until the caller enables interrupts again. */
void rtos_cpu_wait_for_interrupt(void);

/* ---- event trace ------------------------------------------------------- */
/* Enables the event-trace buffer: an object registry of registry_entries
 * entries at the buffer's start, then records of 32 bytes to its end.
 * Registry entry (little-endian): +0 kind (RTOS_TRACE_OBJ_*, 0 = free),
 * +4 reserved, +8 object address (64 bits), +16 name (NUL-terminated,
 * NUL-padded, at most RTOS_TRACE_NAME_SIZE - 1 characters). Record: thread
 * word (0xF0F0F0F0 during initialisation, 0xFFFFFFFF in an interrupt, else
 * the low 32 bits of the running thread's address, 0 when idle), event id,
 * counter high, counter low, info1..info4. Enabling clears the buffer and
 * registers every object already created; objects are registered when
 * created and removed when deleted while tracing is on. RTOS_SIZE_ERROR when
 * not even one record fits after the registry. */
#define RTOS_TRACE_REGISTRY_ENTRY_SIZE 48u
#define RTOS_TRACE_NAME_SIZE 32u
#define RTOS_TRACE_RECORD_SIZE 32u
enum {
  RTOS_TRACE_OBJ_THREAD = 1,
  RTOS_TRACE_OBJ_TIMER = 2,
  RTOS_TRACE_OBJ_QUEUE = 3,
  RTOS_TRACE_OBJ_SEMAPHORE = 4,
  RTOS_TRACE_OBJ_EVENT_FLAGS = 5,
  RTOS_TRACE_OBJ_BLOCK_POOL = 6,
  RTOS_TRACE_OBJ_BYTE_POOL = 7,
  RTOS_TRACE_OBJ_MUTEX = 8,
};
rtos_status rtos_trace_enable(void *buffer, uint32_t size, uint32_t registry_entries);
rtos_status rtos_trace_disable(void);
int rtos_trace_enabled(void);
uint32_t rtos_trace_filter(void);  /* bit 0 set: thread-switch records wanted */
void rtos_trace_filter_set(uint32_t mask);
/* Appends one 32-byte record {thread word, event id, time high, time low,
 * info1..info4}, wrapping to the start of the record area at its end and
 * calling the full callback when the area wrapped. */
void rtos_trace_event(uint32_t event_id, uint32_t info1, uint32_t info2, uint32_t info3,
                      uint32_t info4);
void rtos_trace_full_notify(void (*cb)(void *buffer));
/* Registry: name and kind of every created object, so a trace reader can
 * resolve addresses. Returns the registry slot or -1 when full. */
int rtos_trace_object_register(uint32_t kind, const void *object, const char *name);
void rtos_trace_object_unregister(const void *object);
/* Snapshot access for tests and the host tool: the buffer (null when
 * disabled), its size and the byte offset of the next record. */
const uint8_t *rtos_trace_buffer(uint32_t *size, uint32_t *write_offset);

/* ---- running the kernel ------------------------------------------------ */
typedef struct rtos_config {
  int virtual_time;        /* nonzero: the clock jumps to the next deadline when idle */
  int builtin_tick;        /* nonzero: the kernel ticks itself every 10 ms (tests) */
} rtos_config;

/* Starts the kernel on the calling host thread: system state is
 * RTOS_STATE_INITIALIZE_IN_PROGRESS while define(arg) runs (create the first
 * threads there), then scheduling starts and the calling host thread becomes
 * the CPU's idle context. Returns the code given to rtos_kernel_stop once the
 * kernel has been stopped (-1 when a kernel is already running). Threads
 * still alive at that point stay parked for the rest of the process; all
 * kernel state (objects, handlers, hooks, trace, tick count) is reset, so a
 * later rtos_kernel_run starts afresh. Handlers and hooks installed before
 * the run are kept for it. */
int rtos_kernel_run(const rtos_config *config, void (*define)(void *arg), void *arg);
/* Stops the kernel (from a kernel thread, an interrupt or an outside host
 * thread); rtos_kernel_run returns code (the first code given wins). Called
 * from a kernel thread it does not return: the thread stays parked. A thread
 * running when the stop comes from elsewhere parks at its next kernel call. */
void rtos_kernel_stop(int code);
int rtos_kernel_running(void);

/* Device models mark themselves busy while they have work in flight, so
 * virtual time does not jump past it (any host thread; the idle context is
 * woken when the count drops to 0). */
void rtos_device_busy(int delta);

#ifdef __cplusplus
}
#endif
#endif
