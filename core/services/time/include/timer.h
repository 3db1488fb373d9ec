/*
 * Timer service: one-shot and periodic software timers on one compare
 * register of the system counter. Timers are caller-owned records, defined
 * once in a group and then armed and stopped any number of times. At expiry
 * a timer sets bits on a kernel-layer signal object (from the timer task)
 * or has a callback run (in the slave task, never in the interrupt).
 *
 * A group can be disabled (its timers are held back, not lost) and marked
 * deferrable (its timers do not wake the processor from sleep).
 *
 * Every call takes the timer mutex and may be made from any thread, never
 * from an interrupt handler.
 *
 * The service owns the kernel's thread-exit hook (installed by timer_init):
 * the wait armings of a thread that ends are dropped (timer_set_wait_64),
 * and so is the signal object of a timer_sleep it was ended in, which lives
 * in the service's memory rather than on the sleeper's stack.
 */
#ifndef TIMER_H
#define TIMER_H

#include <stdint.h>

#include "timetick.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
typedef enum {
  TE_SUCCESS = 0,
  TE_INVALID_PARAMETERS = 6,
  TE_TIMER_NOT_ACTIVE = 14,
} timer_error_type;

/* Notification kinds (bit values). 2 and 16 are accepted by the definition
 * but arming or expiring such a timer is fatal; 32 notifies nothing. */
typedef enum {
  TIMER_NO_NOTIFY_TYPE = 0x00,
  TIMER_NATIVE_OS_SIGNAL_TYPE = 0x01,
  TIMER_NATIVE_OS_SIGNAL2_TYPE = 0x02,
  TIMER_FUNC1_CB_TYPE = 0x04,
  TIMER_FUNC2_CB_TYPE = 0x08,
  TIMER_DALSYS_EVENT_SIGNAL_TYPE = 0x10,
  TIMER_REX_TCB_SIGNAL_TYPE = 0x20,
} timer_notify_type;
#define TIMER_NOTIFY_NONE TIMER_NO_NOTIFY_TYPE
#define TIMER_NOTIFY_SIGNAL TIMER_NATIVE_OS_SIGNAL_TYPE
#define TIMER_NOTIFY_FUNC1 TIMER_FUNC1_CB_TYPE
#define TIMER_NOTIFY_FUNC2 TIMER_FUNC2_CB_TYPE

/* Timer states. */
#define TIMER_STATE_UNDEFINED 0x0FEDCBA8u
#define TIMER_STATE_DEFINED 0x0FEDCBA9u
#define TIMER_STATE_SET 0x0FEDCBAAu
#define TIMER_STATE_EXPIRED 0x0FEDCBABu
#define TIMER_STATE_CLEARED 0x0FEDCBACu

#define TIMER_KERNEL_OWNER_ID 0xABCDABCDu
#define TIMER_KERNEL_OWNER_MARKER 0x0E3E3E30u
#define TIMER_MODULE_OWNER_MARKER 0x0E3E3E31u
#define TIMER_NO_HANDLE 0xFFFFFFFFu
#define TIMER_NOT_SLAVE 255u
/* Expiry that stands for "never": the top of the 56-bit counter range. */
#define TIMER_MAX_EXPIRY 0x00FFFFFF00000000ull

typedef uintptr_t timer_cb_data_type;
typedef void (*timer_t1_cb_type)(timer_cb_data_type data);
typedef void (*timer_t2_cb_type)(uint32_t elapsed_ms, timer_cb_data_type data);

struct timer_internal_struct;

/* Group: a plain static record, all zero at start, owned by its user. */
typedef struct timer_group_struct {
  struct timer_internal_struct *first, *last; /* records held while disabled */
  uint8_t disabled;
  uint8_t deferrable;
  struct timer_group_struct *next;            /* chain of groups named in a definition */
} timer_group_type;

/* Timer record, owned by the caller (a static or a member of its state). */
typedef struct timer_struct {
  timer_group_type *group;       /* null while never defined or after timer_undef */
  zelt_signal_t *sigs_obj;
  uint32_t sigs_mask;
  timer_t1_cb_type func1;
  timer_t2_cb_type func2;
  timer_cb_data_type data;
  uint8_t notify_type;
  uint32_t handle;               /* 1 + engine record index, all-ones when none */
  uint32_t state;
  uint8_t slave_index;
  uint8_t slave_flag;
  /* Pointer-sized here: for a module's timer it holds the address of the
   * module's notification queue (a 32-bit word on the chip). */
  uintptr_t owner_id;
  uint32_t owner_marker;
} timer_type;

typedef timer_type *timer_ptr_type;

/* The built-in groups: the default group (made deferrable by the sleep code,
 * never non-deferrable again) and the group that is never deferrable. */
extern timer_group_type timer_default_group;
extern timer_group_type timer_non_defer_group;

timer_error_type timer_def_osal(timer_type *timer, timer_group_type *group,
                                uint32_t notify_type, void *sigs_func_addr,
                                uintptr_t sigs_mask_data);
timer_error_type timer_set_64(timer_type *timer, uint64_t time, uint64_t reload, uint32_t unit);
/* One-shot arming that ends a wait of the calling thread (a sleep): should
 * that thread end first (terminated by another), the arming goes with it,
 * so a killed sleeper leaves no engine record armed and no expiry reaches
 * its memory. Otherwise as timer_set_64 without reload. */
timer_error_type timer_set_wait_64(timer_type *timer, uint64_t time, uint32_t unit);
/* 32-bit form: unit 0 counts sleep-clock ticks (x 586). */
timer_error_type timer_set(timer_type *timer, uint32_t time, uint32_t reload, uint32_t unit);
/* Status form of the stop: 0, or 14 when the timer was not armed. */
timer_error_type timer_stop(timer_type *timer, uint32_t unit, uint64_t *rem_time);
/* Stops and returns the remaining time (32-bit; unit 0 = sleep-clock ticks). */
uint32_t timer_clr(timer_type *timer, uint32_t unit);
uint64_t timer_clr_64(timer_type *timer, uint32_t unit);
uint64_t timer_get_64(timer_type *timer, uint32_t unit);
uint32_t timer_get(timer_type *timer, uint32_t unit);
timer_error_type timer_undef(timer_type *timer);
/* Absolute expiry (counter ticks) of an armed timer; 0 when not armed. */
uint64_t timer_get_expiry(timer_type *timer);
/* Engine records of the fixed pool (64) that timers hold now: armed, or
 * held in a disabled group; arming with none free stops the system.
 * Diagnostics and tests: work that ends must give back what it took. */
uint32_t timer_records_in_use(void);
/* The same figure read without the service's lock: for a look from a host
 * thread that is no kernel thread (the control socket). */
uint32_t timer_records_peek(void);

void timer_group_set_deferrable(timer_group_type *group, int flag);
void timer_group_disable(timer_group_type *group);
void timer_group_enable(timer_group_type *group);

/* Sleep code: before sleeping / after waking. While deferred, the compare
 * register holds the first non-deferrable expiry (disabled when there is
 * none), so deferrable timers wait for the next wake-up that something else
 * causes; the undeferral expires the ones that came due meanwhile. */
uint64_t timer_defer_match(void);
uint32_t timer_defer_match_sclk(void);
void timer_undefer_match(void);
/* The idle thread's form of timer_defer_match: it must not block, so it
 * defers only when the timer mutex is free at once (a thread blocked while
 * holding it leaves the register as it is). 1 and the ticks until the first
 * non-deferrable expiry when it deferred (pair it with timer_undefer_match),
 * else 0. */
int timer_defer_match_nowait(uint64_t *ticks);

/* Blocks the calling thread for the time (non_deferrable 1: the timer
 * wakes the processor). */
void timer_sleep(uint64_t time, uint32_t unit, int non_deferrable);
void time_sleep_ms(uint32_t ms);

/* Thin wrappers of the power-saving daemon, in milliseconds; each returns 0. */
int timer_psm_sleep_ms(uint32_t ms);
int timer_psm_undef(timer_type *timer);
int timer_psm_restart_ms(timer_type *timer, uint32_t ms);
int timer_psm_def_and_set_ms(timer_type *timer, timer_t1_cb_type cb, timer_cb_data_type data,
                             uint32_t ms);
int timer_psm_stop(timer_type *timer);

/* Start-up init functions (table entries "timer_init", "timer_task",
 * "timer_slave1" in group 0, "timer_post_init" in group 2). */
void timer_init(void);
void timer_task(void);
void timer_slave1(void);
void timer_post_init(void);
/* Task mains of the owner-started entries "timer" and "tmr_slave1". */
void timer_task_main(uintptr_t unused);
void timer_slave_task_main(uintptr_t unused);

/* Mutex "MUTEX_PLIX_TIMER" of the module timer requests (created by timer_init). */
zelt_mutex_t *timer_plix_mutex(void);

/* Called back by the power-resource framework when "/clk/cpu" exists. */
void timer_clk_client(void);

/* Power-resource binding of the timer service; any pointer may be null. */
typedef struct timer_npa_binding_type {
  void *(*create_client)(const char *resource, const char *client_name);
  void (*issue_request)(void *client, uint32_t value);
  void (*complete_request)(void *client);
  void (*on_available)(const char *resource, void (*cb)(void));
} timer_npa_binding_type;
void timer_set_npa_binding(const timer_npa_binding_type *binding);

/* The start-up sequencer's termination timers on this service (the image
 * installs them with rcinit_term_timers_set). */
struct rcinit_term_timer_ops;
const struct rcinit_term_timer_ops *timer_rcinit_term_ops(void);

/* Expiry path of timers owned by an application module (owner_id not the
 * kernel's); installed by the module timer requests. */
typedef void (*timer_module_hook_type)(timer_type *timer);
void timer_set_module_hook(timer_module_hook_type hook);

#ifdef __cplusplus
}
#endif
#endif
