/*
 * Boot: reset entry, cold and warm start, the first threads (Idle,
 * kernel_root, RCINIT), power collapse and the exception loop.
 */
#ifndef ZELT_BOOT_H
#define ZELT_BOOT_H

#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Image entry point. On the chip it never returns; here it returns the
 * code the run ended with once the kernel has stopped (power off). */
int zelt_reset_entry(void);
/* State that belongs to one boot of the image (heaps, timer pools,
 * registries): each reset registered here runs at every cold start, before
 * the kernel's first thread, in registration order, and puts that state
 * back to its value when the program was loaded (on the target the C
 * runtime clears and reloads the image's data at each reset). So several
 * boots in one process start alike. A reset keeps what was installed
 * before any boot (the composition's tables and hooks). Registered while
 * the program loads, by a static initialiser beside the state:
 *
 *   [[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset);
 *
 * The same function twice counts once. At most ZELT_BOOT_RESETS; -1 when
 * full, and a boot after a refused registration stops at the kernel's
 * start (ERR_FATAL zelt_init:131, the count and the refused ones). A run
 * of the bare kernel (rtos_kernel_run without this entry) keeps the state
 * unless its starter runs the resets itself. */
#define ZELT_BOOT_RESETS 1024
int zelt_boot_reset_add(void (*reset)(void));
/* Runs every registered reset, as a cold start does first: for a start of
 * the bare kernel that stands for a fresh boot (the kernel-layer test
 * harness runs it before each kernel it starts). */
void zelt_boot_reset_run(void);

/* How the kernel runs on this host (set by the boot loader stand-in before
 * the reset entry). */
void zelt_boot_set_kernel_config(const rtos_config *cfg);

int zelt_power_collapse_enter(uint32_t mode, uintptr_t resume_sp, uint32_t deep);
int zelt_secure_power_collapse(void);
int zelt_wait_for_interrupt(void);
int zelt_psci_cpu_suspend(uintptr_t resume_addr, uint32_t mode, uint32_t deep);
int zelt_exception_wait(uint32_t *instr_addr, uint32_t *extra, uint32_t *fault_addr,
                        uint32_t *cause);
void zelt_init(void);
void coremain_main(void);
void zelt_register_warm_boot_entry(void);

/* A boot-configuration field: 0 the boot mode (bits 0-3 of configuration
 * word 1; 3 is a boot in which the power key's reset stays off), 1 bits 4-6
 * of word 1, 2 bit 1 of word 2; 255 for another field. */
uint32_t kernel_boot_mode(uint32_t field);
#define KERNEL_BOOT_MODE_NO_KEY_RESET 3u

/* Sleep support for the sleep code (interrupts masked by the caller). */
typedef void (*zelt_sleep_hook_fn)(uint64_t duration, uint32_t arg);
void zelt_set_sleep_hook(zelt_sleep_hook_fn hook);
typedef void (*zelt_early_hook_fn)(void);
void zelt_set_early_hook(zelt_early_hook_fn hook);
uint32_t zelt_sleep_advance_clock(uint64_t first, uint32_t tick_len, uint32_t second);
void zelt_sleep_adjust_timers(uint32_t elapsed_ticks);
void zelt_sleep_exit(void);
/* The sleep code marks a timer adjustment pending when it enters a sleep
 * that stops the tick; zelt_sleep_exit applies it once. */
void zelt_sleep_mark_pending_adjust(void);
uint32_t zelt_mask_fiq(void);

/* Earliest armed kernel timer, in kernel ticks from now (all-ones: none). */
uint32_t zelt_idle_next_wakeup_ticks(void);
/* For the sleep hook, when it stopped a kernel timer before sleeping: scans
 * the timers again and programs the kernel timer's compare value to the
 * earliest (or disables it when none is armed). Returns the new duration in
 * counter ticks, all-ones when none. Idle only, interrupts masked. */
uint64_t zelt_idle_reprogram_wakeup(void);

/* A kernel thread faulted: the kernel records the exception and suspends
 * the thread; the exception loop (or the module manager) takes it from there. */
void zelt_exception_raise(rtos_thread *t, uint32_t cause, uint32_t fault_addr,
                          uint32_t instr_addr, uint32_t extra);

/* Boot state, readable by the boot loader stand-in and tests. */
typedef struct zelt_collapse_state {
  uint32_t collapse_mode1;
  uint32_t in_collapse;
  uint32_t secure_collapse;
} zelt_collapse_state;
zelt_collapse_state *zelt_collapse_state_get(void);
/* Warm starts since the last cold start; cold starts since the process
 * began (the boot's generation, which state made once per boot compares). */
uint32_t zelt_warm_start_count(void);
uint32_t zelt_cold_start_count(void);
int zelt_running(void);
rtos_thread *zelt_idle_thread(void);
rtos_thread *zelt_kernel_root_thread(void);

#define ZELT_MODULE_MARKER 0x4D4F4455u /* "MODU" */

/* Copies n bytes from fresh to state, writing only the chunks where they
 * differ: state the last boot left as the program was loaded (all of it on
 * a process's first boot) is not dirtied. */
void zelt_boot_restore_bytes(void *state, const void *fresh, size_t n);

#ifdef __cplusplus
}

#include <type_traits>

/* A boot reset of one plain-data object (a table of records, an engine's
 * state): puts it back to its initial value, T{}, as zelt_boot_restore_bytes
 * does, so the reset of a large table the boot uses a corner of costs no
 * pages. T{} must be a constant (constinit), so the pristine copy is laid
 * out by the compiler, in zero pages when it is all zeroes. */
template <typename T>
void zelt_boot_restore(T &state) {
  static_assert(std::is_trivially_copyable_v<T>, "a boot reset by bytes needs plain data");
  constinit static const T fresh{};
  zelt_boot_restore_bytes(&state, &fresh, sizeof state);
}
#endif
#endif
