// The kernel tick, produced from the kernel timer frame: each tick programs
// a one-shot compare value 10 ms (192,000 counter ticks) ahead, so a
// sleeping core gets no periodic interrupt; after sleep the missed ticks are
// applied in one step and the rhythm restarts from the wake-up time.
//
// The compare value is written by the tick interrupt and by the
// resynchronisation on Idle; both run with interrupts disabled around the
// two register writes, so it is never half written.
#include <cstdlib>

#include "memheap.h"
#include "zelt_report.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_tick.h"

namespace {

constexpr uint32_t kFrame = HW_KERNEL_TIMER_FRAME;
constexpr uint32_t kCtlEnable = 0x1, kCtlKeep = 0x6;
constexpr uint32_t kCountHighMask = 0x00FFFFFF;
constexpr uint32_t kTraceTimerEvent = 40;
constexpr uint32_t kTickTriggerRising = 2;

zelt_tick_state g_tick;

// The tick record (frame address and a mutex) of the running tick.
struct TickRecord {
  uint32_t frame;
  zelt_mutex_t mutex;
};
TickRecord *g_record;
// A boot's tick starts from nothing; the record was on the last boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_tick = {};
  g_record = nullptr;
});

void tick_isr_entry(uintptr_t) { zelt_tick_isr(); }

}  // namespace

extern "C" {

zelt_tick_state *zelt_tick_state_get(void) { return &g_tick; }

void zelt_tick_read_count(uint64_t *count) {
  uint32_t hi, lo, hi2;
  do {
    hi = hw_read32(kFrame + HW_TIMER_CNT_HI) & kCountHighMask;
    lo = hw_read32(kFrame + HW_TIMER_CNT_LO);
    hi2 = hw_read32(kFrame + HW_TIMER_CNT_HI) & kCountHighMask;
  } while (hi != hi2);
  *count = ((uint64_t)hi << 32) | lo;
}

uint64_t zelt_timetick_get(void) {
  uint64_t c;
  zelt_tick_read_count(&c);
  return c;
}

void zelt_tick_set_enable(int enable) {
  uint32_t ctl = hw_read32(kFrame + HW_TIMER_CTL);
  hw_write32(kFrame + HW_TIMER_CTL, (ctl & kCtlKeep) | (enable ? kCtlEnable : 0));
}

void zelt_tick_program(uint64_t compare, uint64_t now, uint64_t *programmed) {
  uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (rtos_trace_enabled())
    rtos_trace_event(kTraceTimerEvent, 1, (uint32_t)(compare >> 32), (uint32_t)compare, (uint32_t)now);
  hw_write32(kFrame + HW_TIMER_CVAL_HI, (uint32_t)(compare >> 32));
  hw_write32(kFrame + HW_TIMER_CVAL_LO, (uint32_t)compare);
  if (rtos_trace_enabled())
    rtos_trace_event(kTraceTimerEvent, 2, (uint32_t)(compare >> 32), (uint32_t)compare, (uint32_t)now);
  rtos_interrupt_control(posture);
  if (programmed) *programmed = compare;
}

int zelt_tick_isr(void) {
  zelt_tick_set_enable(0);
  rtos_timer_tick();
  uint64_t now;
  zelt_tick_read_count(&now);
  g_tick.last_tick_time = now;
  zelt_tick_program(now + ZELT_TICK_COUNTER_TICKS, now, nullptr);
  zelt_tick_set_enable(1);
  return 0;
}

void zelt_timer_task(void) {
  // The interrupt controller is attached by installing the handler; the
  // tick record holds the frame and its mutex. Without a record the timer
  // is not started.
  g_record = static_cast<TickRecord *>(zelt_calloc(1, sizeof(TickRecord)));
  if (!g_record) return;
  g_record->frame = kFrame;
  zelt_pimutex_init(&g_record->mutex);
  rtos_isr_install(ZELT_TICK_IRQ, tick_isr_entry, kTickTriggerRising);
  hw_intc_enable(ZELT_TICK_IRQ, 1);
  uint64_t now;
  zelt_tick_read_count(&now);
  g_tick.last_tick_time = now;
  zelt_tick_set_enable(1);
  zelt_tick_program(now + ZELT_TICK_COUNTER_TICKS, now, nullptr);
}

void zelt_tick_restart(uint64_t t) {
  zelt_tick_set_enable(0);
  rtos_thread *idle = zelt_idle_thread();
  uint32_t old = 0;
  if (idle) rtos_thread_priority_change(idle, 0, &old);
  if (*rtos_timer_expired_list()) rtos_timer_process_expired();
  zelt_tick_program(t + ZELT_TICK_COUNTER_TICKS, t, nullptr);
  zelt_tick_set_enable(1);
  if (idle) rtos_thread_priority_change(idle, 255, &old);
}

void zelt_sleep_resync_tick(void) {
  rtos_thread *self = rtos_thread_identify();
  if (self != zelt_idle_thread())
    ZELT_FATAL_AT("zelt_system", 205, (uint32_t)(uintptr_t)self, 0, 0);
  uint64_t now = zelt_timetick_get();
  g_tick.last_resync_time = now;
  // A 32-bit difference counts a wrap of the low word correctly.
  g_tick.pending_time += (uint32_t)((uint32_t)now - (uint32_t)g_tick.last_idle_entry_time);
  g_tick.catch_up_ticks = 0;
  // A lag of one whole tick is a tick to catch up: a sleep that ends exactly
  // one tick after the last one (always so on a clock that stands still
  // while threads run) would otherwise leave the timer it woke for a tick
  // late.
  if (g_tick.pending_time < ZELT_TICK_COUNTER_TICKS) {
    zelt_tick_program(now + ZELT_TICK_COUNTER_TICKS, now, nullptr);
    zelt_tick_set_enable(1);
  } else {
    g_tick.catch_up_ticks = (uint32_t)(g_tick.pending_time / ZELT_TICK_COUNTER_TICKS);
    g_tick.pending_time %= ZELT_TICK_COUNTER_TICKS;
    zelt_sleep_exit();
    zelt_tick_restart(now);
  }
  // The compare value now lies ahead, which drops the timer's level line on
  // the chip; the controller here latches it, so a tick that came due while
  // asleep (the wake-up itself, often) is dropped by hand: its time is in
  // the pending time, and taking it too would count it twice.
  hw_intc_clear(ZELT_TICK_IRQ);
  rtos_interrupt_control(RTOS_INT_ENABLE);
}

}  // extern "C"
