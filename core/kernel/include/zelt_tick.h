/*
 * Kernel tick: the 10 ms tick of the real-time kernel, produced from the
 * kernel timer frame as a one-shot compare value programmed 192,000 counter
 * ticks ahead at every tick, and its resynchronisation after sleep.
 */
#ifndef ZELT_TICK_H
#define ZELT_TICK_H

#include <stdint.h>

#include "hw/hw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_TICK_COUNTER_TICKS ((uint32_t)HW_COUNTER_TICKS_PER_KERNEL_TICK)
#define ZELT_TICK_IRQ 42u

/* Start-up init function (group 0): installs the tick interrupt and starts the rhythm. */
void zelt_timer_task(void);
int zelt_tick_isr(void);
void zelt_tick_read_count(uint64_t *count);
void zelt_tick_set_enable(int enable);
void zelt_tick_program(uint64_t compare, uint64_t now, uint64_t *programmed);
void zelt_sleep_resync_tick(void);
void zelt_tick_restart(uint64_t t);

/* Tick bookkeeping, in counter ticks (read by Idle and by tests). */
typedef struct zelt_tick_state {
  uint64_t last_tick_time;
  uint64_t last_resync_time;
  uint64_t last_idle_entry_time;
  uint64_t pending_time;
  uint32_t catch_up_ticks;
  uint64_t idle_time_total;
} zelt_tick_state;
zelt_tick_state *zelt_tick_state_get(void);

/* The 64-bit time of the system counter (through the kernel timer frame). */
uint64_t zelt_timetick_get(void);

#ifdef __cplusplus
}
#endif
#endif
