/*
 * Module manager of the real-time kernel: application-module instances,
 * their preamble, the module block, start, stop and unload, the start and
 * callback threads, the callback request queue, and the kernel dispatch of
 * module requests.
 *
 * A module is position-independent host code with the 128-byte preamble at
 * its start. The firmware's module manager reads the image into a block of
 * the module pool (rtos_module_block_alloc) and builds the instance from it
 * (rtos_module_instance_build); start creates the module's threads, which
 * run the module's code unprivileged. The module reaches the firmware only
 * through rtos_module_kernel_call, whose address the start thread hands to
 * the module's start entry as its first argument (the module's instance as
 * the second).
 *
 * Module threads: each one runs module code in user mode and the firmware
 * in privileged mode, between entering and leaving a kernel call. A fault
 * (a synchronous signal: bad access, illegal instruction, arithmetic fault)
 * in user mode ends the module code on that thread and is reported through
 * the fault hook; a fault in privileged mode is the firmware's and keeps
 * its usual effect.
 *
 * Callback requests: the firmware hands a callback message to a started
 * module (rtos_module_callback_request); a queued message with the same
 * module code, handler and ten words is merged (its activation count grows)
 * instead of queued twice; the callback thread calls the handler with the
 * message's eight words (or, when the message names module code, calls that
 * code with the handler, the words and the activation count).
 *
 * Lifetimes: the instance record is the caller's (cleared by the build);
 * the module block comes from the module pool and goes back at unload; the
 * threads and the callback queue come from the object pool at start and go
 * back at stop. Calls need a kernel thread unless said otherwise.
 */
#ifndef RTOS_RTOS_MODULE_H
#define RTOS_RTOS_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTOS_MODULE_ID 0x4D4F4455u /* "MODU"; the bytes "UDOM" in memory */
#define RTOS_MODULE_PREAMBLE_SIZE 128u

/* Preamble: little-endian 32-bit words at these byte offsets. */
#define RTOS_PRE_ID 0u
#define RTOS_PRE_VERSION_MAJOR 4u
#define RTOS_PRE_VERSION_MINOR 8u
#define RTOS_PRE_PREAMBLE_SIZE 12u
#define RTOS_PRE_APPLICATION_ID 16u
#define RTOS_PRE_PROPERTIES 20u     /* bit 0: an address space of its own */
#define RTOS_PRE_START_OFFSET 24u   /* start entry, from the code start */
#define RTOS_PRE_STOP_OFFSET 28u    /* stop entry (0: none) */
#define RTOS_PRE_START_PRIORITY 32u
#define RTOS_PRE_START_THRESHOLD 36u
#define RTOS_PRE_START_STACK 40u
#define RTOS_PRE_CALLBACK_PRIORITY 44u
#define RTOS_PRE_CALLBACK_THRESHOLD 48u
#define RTOS_PRE_CALLBACK_STACK 52u
#define RTOS_PRE_CODE_SIZE 56u      /* bytes of the code image, preamble included */
#define RTOS_PRE_DATA_SIZE 60u      /* zero-filled data behind the code */
#define RTOS_PRE_CODE_ALIGN 64u     /* alignment of the code start (0: 64) */
#define RTOS_PRE_EXTRA_CODE_SIZE 68u /* further image bytes read behind the code */
#define RTOS_PRE_MODULE_ID 120u

#define RTOS_MODULE_PROPERTY_OWN_SPACE 0x1u

/* Instance states. */
#define RTOS_MODULE_UNLOADED 0u
#define RTOS_MODULE_LOADED 1u
#define RTOS_MODULE_STARTED 2u
#define RTOS_MODULE_STOPPED 4u

/* Results of the module manager. */
#define RTOS_MODULE_SUCCESS 0u
#define RTOS_MODULE_INVALID 0xF0u          /* not a valid instance */
#define RTOS_MODULE_ALIGNMENT_ERROR 0xF1u
#define RTOS_MODULE_NOT_A_MODULE 0xF2u     /* also: a kernel call from a kernel thread */
#define RTOS_MODULE_INVALID_PROPERTIES 0xF3u
#define RTOS_MODULE_INVALID_MEMORY 0xF4u
#define RTOS_MODULE_STATE_ERROR 0xF5u
#define RTOS_MODULE_OUT_OF_MEMORY 0xF6u
#define RTOS_MODULE_CALLER_ERROR 0xF7u     /* e.g. a module stopping itself */
#define RTOS_MODULE_OVERFLOW 0xF8u
#define RTOS_MODULE_NOT_MANAGED 0xF9u      /* the module manager was not started */

/* Kernel services of the module manager (request numbers 1 to 96). */
#define RTOS_MODULE_SVC_SLEEP 1u        /* p0: kernel ticks */
#define RTOS_MODULE_SVC_RELINQUISH 2u
#define RTOS_MODULE_SVC_TIME_GET 3u     /* kernel tick count */
/* Further threads of the calling module (see "Further threads" below). */
#define RTOS_MODULE_SVC_THREAD_CREATE 4u /* p0 rtos_module_thread_params, p1 out uint32_t handle */
#define RTOS_MODULE_SVC_THREAD_DELETE 5u /* p0 handle: the thread ends and goes */
#define RTOS_MODULE_SVC_THREAD_STATE 6u  /* p0 handle: 1 running or waiting, 0 ended */
#define RTOS_MODULE_SVC_LAST 96u
#define RTOS_MODULE_UNKNOWN_SERVICE 29  /* answer for an unknown number */
#define RTOS_MODULE_FIRMWARE_BASE 0x10000u

/* Answer of a kernel call that found no request stack free. */
#define RTOS_MODULE_NO_STACK (-5)

/* Callback message: eighteen words (pointer-sized here), the layout of a
 * firmware callback record. */
typedef struct rtos_module_callback_message {
  uintptr_t callback_id;
  uintptr_t activation_count;
  uintptr_t slot;
  uintptr_t instance;
  uintptr_t module_code;      /* 0: call the handler directly */
  uintptr_t next;
  uintptr_t prev;
  uintptr_t handler;
  uintptr_t words[8];
  uintptr_t reserved[2];
} rtos_module_callback_message;

#define RTOS_MODULE_CALLBACK_QUEUE_DEPTH 32u

struct rtos_module_kit; /* private: threads and queue of a started module */

/* Module instance. Fields up to `kit` are read by the firmware (and the
 * firmware's own fields are written by it); the rest is private. */
typedef struct rtos_module_instance {
  uint32_t id;                 /* RTOS_MODULE_ID while valid */
  uint32_t state;
  uint32_t properties;
  uint32_t asid;               /* the firmware's: 0 none, 1..8 prepared */
  const char *name;
  uintptr_t code_start, code_end; /* inclusive */
  uintptr_t data_start, data_end; /* inclusive */
  const uint8_t *preamble;     /* the start of the code */
  uintptr_t memory_base;       /* the module block */
  uint32_t memory_size;
  uint32_t file_source;        /* the firmware's: where the image came from */
  uintptr_t shared_start;      /* shared window (0 / 0: none) */
  uint32_t shared_length;
  void *load_record;           /* the firmware's */
  uint32_t callbacks_run;      /* messages handed to module code */
  uint32_t callbacks_merged;
  uint32_t callbacks_dropped;  /* queue full, or the module not started */
  uint32_t faults;
  uint32_t starts;
  struct rtos_module_kit *kit; /* null while not started */
  /* private */
  uint32_t stopping;
  struct rtos_module_instance *next_loaded;
} rtos_module_instance;

/* ---- debugger traps ------------------------------------------------------ */
/* The saved context of a module thread stopped at a trap: the host's
 * general registers in the order and sizes a debugger's x86-64 register
 * packet uses (rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8 to r15, rip,
 * eflags, then the six segment selectors). */
#define RTOS_MODULE_CONTEXT_GPRS 16u
typedef struct rtos_module_context {
  uint64_t gpr[RTOS_MODULE_CONTEXT_GPRS];
  uint64_t rip;
  uint32_t eflags;
  uint32_t seg[6]; /* cs, ss, ds, es, fs, gs */
} rtos_module_context;
#define RTOS_MODULE_EFLAGS_TF 0x100u /* single-step: one instruction, then a step trap */
#define RTOS_MODULE_TRAP_INSN 0xCCu  /* the host's one-byte breakpoint instruction */

/* Kinds of trap handed to the trap hook. */
#define RTOS_MODULE_TRAP_BREAK 1u /* the breakpoint instruction ran: rip is the byte after it */
#define RTOS_MODULE_TRAP_STEP 2u  /* the single-step flag: rip is the next instruction */

/* ---- the firmware's side ---------------------------------------------- */
typedef struct rtos_module_hooks {
  /* Requests from RTOS_MODULE_FIRMWARE_BASE up: (index = request - base). */
  int32_t (*app_request)(uint32_t index, uintptr_t p0, uintptr_t p1, uintptr_t p2);
  /* Entering a kernel call: the stack top for the request, 0 for none. */
  uintptr_t (*stack_get)(uint32_t request);
  /* Leaving a kernel call; and a thread that goes away (stop). */
  void (*stack_release)(void);
  void (*thread_gone)(rtos_thread *t);
  /* Registry of running modules: op 1 adds (before the threads run; a
   * nonzero result fails the start), any other op removes (stop). */
  int (*registry_update)(rtos_module_instance *m, int op);
  /* After stop (threads gone, queue released) and before unload clears
   * the instance: the firmware releases what the module still holds. */
  void (*stopped)(rtos_module_instance *m);
  void (*unloaded)(rtos_module_instance *m);
  /* A fault in module code. Runs on the faulting thread, privileged; the
   * module code of that thread does not resume. */
  void (*thread_fault)(rtos_thread *t, uint32_t cause, uintptr_t fault_addr);
  /* A trap in module code (user mode). Runs on the trapping thread,
   * privileged (as in a kernel call), with the thread's saved context; the
   * hook may park the thread in a kernel wait for as long as the debugger
   * holds it (a stop of the module aborts the wait, and the thread ends when
   * the hook returns). 0: the thread goes on with ctx as it is then. Any
   * other result: a breakpoint instruction is a fault of the thread; a step
   * trap just clears the single-step flag. */
  int (*thread_trap)(rtos_thread *t, uint32_t kind, rtos_module_context *ctx);
  /* A fault taken in the kernel's own mode: a firmware thread's, or a module
   * thread's inside a kernel call. Runs on the faulting thread; when it
   * returns the fault ends the process as it would have without the hook. */
  void (*kernel_fault)(uint32_t cause, uintptr_t fault_addr);
  /* The most urgent priority a module thread may run at (0: no ceiling).
   * A thread created asking for a more urgent one (a smaller number), the
   * start and callback threads of the preamble included, runs at the
   * ceiling, its preemption threshold raised with it, so no module can keep
   * the firmware's own tasks from the processor. priority_clamped (may be
   * null) hears of the first such thread of each start of a module. */
  uint32_t priority_ceiling;
  void (*priority_clamped)(rtos_module_instance *m, const char *thread, uint32_t asked, uint32_t given);
} rtos_module_hooks;
void rtos_module_hooks_set(const rtos_module_hooks *hooks);

/* ---- the module manager ------------------------------------------------ */
/* Module pool (module blocks) over caller memory, made executable, and the
 * object pool (module-manager objects). 0 or an RTOS status. */
rtos_status rtos_module_manager_start(void *module_memory, uint32_t size);
rtos_status rtos_module_object_pool_create(void *memory, uint32_t size);
rtos_byte_pool *rtos_module_object_pool(void); /* null before it exists */
rtos_byte_pool *rtos_module_pool(void);        /* null before it exists */

/* Block sizes from a preamble: 0, RTOS_MODULE_INVALID (no preamble
 * marker), RTOS_MODULE_OVERFLOW. code_area is the code plus the extra code
 * bytes, each rounded up to 4; total adds the alignment slack and the data. */
uint32_t rtos_module_block_size(const uint8_t preamble[RTOS_MODULE_PREAMBLE_SIZE],
                                uint32_t *code_area, uint32_t *total);
/* A block from the module pool without waiting, zero-filled: 0,
 * RTOS_MODULE_NOT_MANAGED, RTOS_MODULE_OUT_OF_MEMORY. */
uint32_t rtos_module_block_alloc(uint32_t size, void **block);
void rtos_module_block_release(void *block);
/* Code address inside a block, aligned as the preamble asks. */
uintptr_t rtos_module_code_address(void *block, const uint8_t preamble[RTOS_MODULE_PREAMBLE_SIZE]);

/* Builds a loaded instance (state 1) over a block whose code (preamble
 * first) is at code; the block goes back to the pool at unload. */
uint32_t rtos_module_instance_build(rtos_module_instance *m, const char *name, void *block,
                                    uint32_t block_size, uintptr_t code);
/* Start (state 1 or 4): creates the callback queue "Module Callback Request
 * Queue", the threads "Module Start Thread" and "Module Callback Request
 * Thread", sets state 2, registers the module and lets the threads run. */
uint32_t rtos_module_start(rtos_module_instance *m);
/* Stop (state 2): state 4, the threads end (a thread inside a kernel call
 * ends when it leaves it; a wait it is in is aborted), the queue goes, the
 * registry forgets the module. Not from one of the module's own threads. */
uint32_t rtos_module_stop(rtos_module_instance *m);
/* Unload (state 1 or 4): the block goes back, the instance is cleared. */
uint32_t rtos_module_unload(rtos_module_instance *m);

/* Instance of a module thread, null for any other thread (or outside one). */
rtos_module_instance *rtos_module_of_thread(const rtos_thread *t);
/* A loaded instance whose module window holds addr, or null. */
rtos_module_instance *rtos_module_find_by_address(uintptr_t addr);
/* Whether the thread runs privileged (inside a kernel call). */
int rtos_module_thread_privileged(const rtos_thread *t);
/* The thread's own kernel stack, and the stack base of the current call. */
int rtos_module_thread_kernel_stack(const rtos_thread *t, uintptr_t *start, uintptr_t *end);
void rtos_module_thread_set_stack_base(rtos_thread *t, uintptr_t base);
uintptr_t rtos_module_thread_stack_base(const rtos_thread *t);

/* A callback message for a started module: merged with an equal queued
 * one, else queued. Any context, interrupt handlers included. 0, or
 * RTOS_MODULE_STATE_ERROR (not started) / RTOS_QUEUE_FULL (dropped). */
uint32_t rtos_module_callback_request(rtos_module_instance *m,
                                      const rtos_module_callback_message *msg);
/* Failure counter shared with the firmware's callback registrations. */
uint32_t *rtos_module_callback_failures(void);

/* The kernel-call entry: what module code calls (request, p0, p1, p2). */
typedef int32_t (*rtos_module_kernel_call_fn)(uint32_t request, uintptr_t p0, uintptr_t p1,
                                              uintptr_t p2);
int32_t rtos_module_kernel_call(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2);

/* ---- further threads ---------------------------------------------------- */
/* Besides its start and callback threads a started module has up to
 * RTOS_MODULE_EXTRA_THREADS further threads, each running module code
 * entry(input) in user mode; they end with the module (its stop ends every
 * one, as it ends the start thread) and their records go back then.
 *
 * The module creates them itself through the kernel service
 * RTOS_MODULE_SVC_THREAD_CREATE, with p0 the address of this record and p1
 * that of a 32-bit word for the thread's handle, both in the module's own
 * memory (the handle's word in its data). The entry must lie in the
 * module's code, the stack in its data (at least 256 bytes: the thread's
 * module code runs there, so what it keeps in locals is module memory), the
 * priority below RTOS_MAX_PRIORITIES; the name, when given, is read from
 * the module's memory and kept (RTOS_MODULE_THREAD_NAME_BYTES - 1
 * characters at most). Results: 0; RTOS_MODULE_INVALID_MEMORY for a
 * record, handle word, entry, stack or name outside those ranges;
 * RTOS_MODULE_INVALID_PROPERTIES for the priority; RTOS_MODULE_OUT_OF_MEMORY
 * when every slot is taken (or the object pool is empty).
 *
 * A handle names a thread of the calling module only: a value that is no
 * handle, another module's handle or the handle of a thread that was
 * deleted or has ended and been reclaimed answers RTOS_MODULE_INVALID.
 * RTOS_MODULE_SVC_THREAD_DELETE (p0 handle) ends the thread (one inside a
 * kernel call ends when it leaves it; a wait it is in is aborted) and gives
 * its slot back; a thread deleting itself gets RTOS_MODULE_CALLER_ERROR.
 * RTOS_MODULE_SVC_THREAD_STATE (p0 handle) answers 1 while the thread
 * exists, 0 once its code has returned. A thread whose code has returned
 * keeps its slot until the next creation reclaims it. */
#define RTOS_MODULE_EXTRA_THREADS 16u
#define RTOS_MODULE_THREAD_NAME_BYTES 32u
typedef struct rtos_module_thread_params {
  uintptr_t entry;      /* void entry(uintptr_t input), in the module's code */
  uintptr_t input;
  uintptr_t stack;      /* lowest address of the stack, in the module's data */
  uint32_t stack_size;  /* bytes */
  uint32_t priority;    /* lower runs first */
  uintptr_t name;       /* text, or 0 */
} rtos_module_thread_params;

/* The same from firmware code (tools, the module API's tasks): a thread of
 * a started module running entry(input), on the host stack (module code of
 * tests and benchmarks). It gets no handle and keeps its slot until the
 * module stops or the creator releases it (rtos_module_thread_release). */
uint32_t rtos_module_thread_create(rtos_module_instance *m, const char *name,
                                   void (*entry)(uintptr_t), uintptr_t input, uint32_t priority,
                                   rtos_thread **out);

/* The same on a stack inside the module's own data window: the thread's
 * module code runs on [stack, stack + size), so what it keeps in locals is
 * module memory. A range outside the window (or under 256 bytes) gives
 * RTOS_MODULE_INVALID. */
uint32_t rtos_module_thread_create_on_stack(rtos_module_instance *m, const char *name,
                                            void (*entry)(uintptr_t), uintptr_t input, uint32_t priority,
                                            uintptr_t stack, uint32_t size, rtos_thread **out);

/* Gives back the slot and the record of a further thread whose code has
 * ended (t is invalid afterwards): 0; RTOS_MODULE_STATE_ERROR while it
 * runs; RTOS_MODULE_INVALID for any other thread. */
uint32_t rtos_module_thread_release(rtos_thread *t);

/* The kernel threads of a started module (start, callback, further ones)
 * that have not ended: up to max into out; returns how many there are. */
uint32_t rtos_module_threads(rtos_module_instance *m, rtos_thread **out, uint32_t max);

/* Loaded instances (tests). */
uint32_t rtos_module_loaded_count(void);
/* The loaded instance at address m, or null: m is compared with the loaded
 * list, never read, so any number may be asked about. Any thread. */
rtos_module_instance *rtos_module_loaded_lookup(uintptr_t m);
/* What a debugger's user needs to know of a loaded instance. */
typedef struct rtos_module_summary {
  uintptr_t instance;
  char name[48];
  uint32_t state;
  uint32_t module_id; /* the preamble's */
  uintptr_t code_start, code_end, data_start, data_end; /* inclusive */
  uintptr_t entry;    /* the start entry */
} rtos_module_summary;
/* The loaded instances, newest first: up to max of them into out; returns
 * how many are loaded. Any thread, kernel or not (the control socket). */
uint32_t rtos_module_loaded_snapshot(rtos_module_summary *out, uint32_t max);

#ifdef __cplusplus
}
#endif
#endif
