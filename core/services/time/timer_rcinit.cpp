// The start-up sequencer's termination timers on the timer service (the
// group timer and the bailout timer, rcinit.h): timers of a non-deferrable
// group of their own, each setting its bit on the termination's signal
// object from the timer task. The termination owns the storage and defines
// and undefines the timers once per shutdown.
#include <new>

#include "rcinit.h"
#include "zelt_boot.h"
#include "timer.h"

namespace {

timer_group_type g_term_group;
// The group joins the service's chain of its boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_term_group = timer_group_type{}; });

static_assert(sizeof(timer_type) <= RCINIT_TERM_TIMER_BYTES, "a termination timer fits its storage");

timer_type *timer_in(void *storage) { return static_cast<timer_type *>(storage); }

int define(void *storage, zelt_signal_t *signal, uint32_t mask) {
  timer_group_set_deferrable(&g_term_group, 0);
  timer_group_enable(&g_term_group);
  timer_type *t = new (storage) timer_type{};
  return timer_def_osal(t, &g_term_group, TIMER_NATIVE_OS_SIGNAL_TYPE, signal, mask) == TE_SUCCESS ? 0 : -1;
}

void arm_ms(void *storage, uint32_t ms) { timer_set(timer_in(storage), ms, 0, TIME_UNIT_MSEC); }
uint32_t stop_ms(void *storage) { return timer_clr(timer_in(storage), TIME_UNIT_MSEC); }
void undefine(void *storage) { timer_undef(timer_in(storage)); }

const rcinit_term_timer_ops kOps = {define, arm_ms, stop_ms, undefine};

}  // namespace

extern "C" const rcinit_term_timer_ops *timer_rcinit_term_ops(void) { return &kOps; }
