/*
 * Start-up sequencer (RCINIT): the constant start-up table, the eight
 * start-up groups run from it at boot, the handshake of started tasks and
 * the termination of the groups in reverse order at shutdown.
 *
 * The table is also the system-wide source of thread priorities and stack
 * sizes: code that creates its own thread looks the numbers up by name.
 * Lookups take no lock (the tables are constant).
 */
#ifndef RCINIT_H
#define RCINIT_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCINIT_GROUP_0 0u
#define RCINIT_GROUP_7 7u
#define RCINIT_GROUP_MAX 8u  /* number of groups; also "no group" / "all done" */
#define RCINIT_GROUP_NONE 8u

/* Entry kinds. */
#define RCINIT_TASK_POLICYFN 1u /* policy selector (unused by the image's table) */
#define RCINIT_TASK_INITFN 2u   /* init function, called once in its group */
#define RCINIT_TASK_ZELT 6u     /* task: a thread of the kernel layer */

#define RCINIT_NULL_PRIO (-2)          /* priority of init functions */
#define RCINIT_AFFINITY_ANY 0xFFu
#define RCINIT_ENTRY_NONE ((uintptr_t)1) /* task block entry word: must not be started */

typedef void (*rcinit_initfn_t)(void);
typedef void (*rcinit_task_t)(uintptr_t arg);
/* A policy selector gets the policy table and returns a policy name (or null). */
typedef const char *(*rcinit_policyfn_t)(const void *policy_table);

/* Per-task record in writable memory. */
typedef struct rcinit_tcb_t {
  zelt_thread_t thread; /* written by the thread creation */
  uintptr_t stack;      /* 0: the kernel layer allocates each stack */
  uintptr_t entry;      /* task main stored when started; RCINIT_ENTRY_NONE: never start */
  uintptr_t reserved[2];
} rcinit_tcb_t;

/* The function of an entry; which member is valid follows from the kind. */
typedef union rcinit_entry_fn {
  rcinit_initfn_t init;     /* kind 2 */
  rcinit_task_t task;       /* kind 6 */
  rcinit_policyfn_t policy; /* kind 1 */
} rcinit_entry_fn;

/* One start-up table entry (constant data). */
typedef struct rcinit_info_t {
  const char *name;
  uint32_t hash; /* ELF hash of the name; printed in messages only */
  uint32_t type; /* RCINIT_TASK_* */
  rcinit_entry_fn entry; /* null for a placeholder / owner-started entry */
  int32_t prio;          /* signed 16-bit value; RCINIT_NULL_PRIO for init functions */
  uint32_t stksz;        /* bytes; 0 for init functions */
  uint32_t cpu_affinity;
  rcinit_tcb_t *handle; /* task block; null for init functions */
} rcinit_info_t;

typedef const rcinit_info_t *RCINIT_INFO;

/* ---- lookups ---------------------------------------------------------- */
/* Case-insensitive, whole-name look-ups over the sorted table. */
RCINIT_INFO rcinit_lookup(const char *name);
int16_t rcinit_lookup_prio(const char *name);      /* 0 when absent */
uint32_t rcinit_lookup_stksz(const char *name);    /* 0 when absent */
uint32_t rcinit_lookup_group(const char *name);    /* 0..7, RCINIT_GROUP_NONE when absent */
/* Task block of a task entry; null for a missing name, another kind or no block. */
rcinit_tcb_t *rcinit_task_block(const char *name);

/* ---- start-up ------------------------------------------------------------ */
/* Entry of the RCINIT thread: runs the groups, waits for "ssr:shutdown",
 * terminates the groups, signals "ssr:ack" and returns. */
void rcinit_main(void);
/* Called by every task the sequencer started once it is ready to run;
 * returns when all tasks of its group have called it. */
void rcinit_handshake_startup(void);
/* From an init function of group 0 only: start the group-0 entry desc
 * (which has no task main of its own) with main and wait for its handshake. */
void rcinit_initfn_spawn_task(RCINIT_INFO desc, rcinit_task_t main);

/* Global start-up signal object (created by rcinit_main) and its power-on
 * gate bits, set all at once by the PMIC's power-on handling. */
#define RCINIT_POWER_ON_GATE_BITS 0x10101u
zelt_signal_t *rcinit_get_signal(void);
void rcinit_power_on_gate_set(void);

/* Sequencer progress: the group byte (0..7, 8 when the walk or the
 * termination is done) and the state word. */
#define RCINIT_STATE_STARTING 1u
#define RCINIT_STATE_POLICY 2u
#define RCINIT_STATE_STACK_SIZE 3u
#define RCINIT_STATE_STACK_ALLOC 4u
#define RCINIT_STATE_STACK_ASSIGN 5u
#define RCINIT_STATE_INITFN 6u
#define RCINIT_STATE_TASKS 7u
#define RCINIT_STATE_HANDSHAKE 8u
#define RCINIT_STATE_RELEASE 9u
#define RCINIT_STATE_RUNNING 10u
#define RCINIT_STATE_TERMINATING 11u
#define RCINIT_STATE_TERM_NOTIFIED 12u
#define RCINIT_STATE_TERM_WAITING 13u
#define RCINIT_STATE_TERM_CALLBACKS 14u
#define RCINIT_STATE_FINISHED 254u
#define RCINIT_STATE_ALL_DONE 255u

typedef struct rcinit_status {
  uint32_t group;          /* group byte */
  uint32_t state;          /* state word */
  uint32_t all_groups_done;/* 1 once group 7 of the start-up walk has completed */
} rcinit_status;
rcinit_status rcinit_status_get(void);

/* ---- services the sequencer calls ----------------------------------------
 * The start-up machinery depends on no service library: each service below
 * is a function the image installs before the kernel starts (null, the
 * default, leaves it out). */
/* Software trace events (the tracer's numbered events): 46 + g as group g
 * begins (no argument); 57 before and 58 after each init function (group,
 * the function's address); 66 at each task's handshake (group, the task's
 * name hash). Addresses are given as their low 32 bits, as on the chip. */
#define RCINIT_TRACE_GROUP_BEGIN 46u
#define RCINIT_TRACE_INITFN_ENTER 57u
#define RCINIT_TRACE_INITFN_EXIT 58u
#define RCINIT_TRACE_HANDSHAKE 66u
typedef void (*rcinit_trace_fn)(uint32_t event, uint32_t nargs, uint32_t a0, uint32_t a1);
void rcinit_trace_set(rcinit_trace_fn fn);
/* The hardware-configuration byte reader, called once with index 1 once
 * "ssr:ack" has been signalled; its result is ignored. */
typedef uint8_t (*rcinit_hw_config_fn)(uint32_t index);
void rcinit_hw_config_reader_set(rcinit_hw_config_fn fn);
/* The device configuration: 1 and the 32-bit value of a property of a
 * configuration entry, 0 when the entry or the property is absent. The
 * termination settings come from the entry "tms_rcinit" (below). */
typedef int (*rcinit_devcfg_fn)(const char *entry, const char *property, uint32_t *value);
void rcinit_devcfg_reader_set(rcinit_devcfg_fn fn);
/* The termination's group and bailout timers on the timer service: each
 * one lives in RCINIT_TERM_TIMER_BYTES of the termination's storage, is
 * defined in the service's non-deferrable group of the termination, and
 * sets mask on signal when it expires. Without them the termination uses
 * the kernel's own timers (kernel-only tests). */
#define RCINIT_TERM_TIMER_BYTES 128u
typedef struct rcinit_term_timer_ops {
  int (*define)(void *timer, zelt_signal_t *signal, uint32_t mask); /* 0 when defined */
  void (*arm_ms)(void *timer, uint32_t ms);
  uint32_t (*stop_ms)(void *timer); /* stops; the milliseconds that were left */
  void (*undefine)(void *timer);
} rcinit_term_timer_ops;
void rcinit_term_timers_set(const rcinit_term_timer_ops *ops);

/* ---- termination ------------------------------------------------------ */
/* Runs the termination of all groups (7 down to 0). Called by rcinit_main. */
void rcinit_term(void);
/* Registers fn on the termination callbacks of group ("rci:tfcb:<group>");
 * groups above 7 are ignored. */
void rcinit_register_termfn_group(uint32_t group, void (*fn)(void));
#define rcinit_register_term(group, fn) rcinit_register_termfn_group((group), (fn))

/* Termination settings, read from the device-configuration entry
 * "tms_rcinit" when the walk begins (properties "rcinit_term_err_fatal_enable",
 * "rcinit_term_latency_enable", "rcinit_term_timeout" and
 * "rcinit_term_timeout_group_0" to "_7"; each present one replaces its
 * default). Each setter stores the new value and returns the previous one. */
#define RCINIT_TERM_TIMEOUT_DEFAULT_MS 8500u
#define RCINIT_TERM_TIMEOUT_GROUP_0_MS 2000u
#define RCINIT_TERM_TIMEOUT_GROUP_MID_MS 250u
#define RCINIT_TERM_TIMEOUT_GROUP_7_MS 5000u
uint32_t rcinit_term_err_fatal_enable_set(uint32_t enable);
uint32_t rcinit_term_latency_enable_set(uint32_t enable);
uint32_t rcinit_term_timeout_set(uint32_t ms);
/* Groups above 7 are ignored (returns 0). */
uint32_t rcinit_term_timeout_group_set(uint32_t group, uint32_t ms);

#ifdef __cplusplus
}
#endif
#endif
