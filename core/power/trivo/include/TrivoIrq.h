// A serial-engine core's service interrupt and the bounded wait of a
// transfer on an event, shared by the I2C and SPI drivers.
//
// The interrupt's trampoline runs in interrupt context and only triggers a
// deferred work item; the work item calls the bus's service function (its
// service and input/output steps), which signals the waiting transfer.
#ifndef TRIVO_IRQ_H
#define TRIVO_IRQ_H

#include <cstdint>

#include "dsr.h"
#include "hw/hw.h"
#include "zelt.h"

struct TrivoIrqHook {
  uint32_t irq = 0;
  dsr_obj *work = nullptr;
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
};

// Installs the trampoline on `irq` and enables the line; true when the
// work item was made (or the hook is already registered).
bool TRIVO_IrqRegister(TrivoIrqHook &h, uint32_t irq, void (*fn)(void *), void *arg);
// Disables the line, removes the trampoline and destroys the work item
// (never while the work may run: the work item is freed).
void TRIVO_IrqUnregister(TrivoIrqHook &h);
// The registered line switched on or off; the hook stays.
void TRIVO_IrqEnable(TrivoIrqHook &h, bool on);

// Waits on bit 0 of `sig` (cleared on each wake) until done() holds,
// running step() after each wake; the budget (microseconds of the platform
// clock) bounds it. True when done() held, false when the budget ran out.
template <typename Done, typename Step>
bool TRIVO_WaitSignal(zelt_signal_t &sig, uint64_t budget_us, Done done, Step step) {
  const uint64_t deadline = hw_clock_now() + budget_us * (HW_COUNTER_HZ / 1000000u);
  while (!done()) {
    const uint64_t now = hw_clock_now();
    if (now >= deadline) return false;
    // The kernel's timeouts count whole ticks: a wait shorter than one
    // would end at once, so it waits at least a tick and the budget is
    // checked against the clock.
    uint64_t wait = deadline - now;
    if (wait < HW_COUNTER_TICKS_PER_KERNEL_TICK) wait = HW_COUNTER_TICKS_PER_KERNEL_TICK;
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(&sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, wait) == 0) step();
  }
  return true;
}

#endif
