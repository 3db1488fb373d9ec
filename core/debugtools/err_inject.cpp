// Crash injection: makes the module fail on purpose, to exercise the error
// path, the watchdog and the crash dump without a real fault. The board's
// crash buttons start it (the fatal-error button and the bite button); one
// injection can be pending at a time.
//
// Crash types: 0 err_fatal with this file's record, 1 a forced watchdog
// bite, 2 a read through the null word, 3 an integer division by the zero
// word. This core's loads from address 0 and divisions by zero do not trap
// (the division answers 0), so types 2 and 3 report what they got and
// return, which clears the pending mark.
#include "err_inject.h"

#include "HALdog.h"
#include "err.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "timer.h"

namespace {

constexpr uint16_t kCrashLine = 107;
constexpr uint32_t kTypeCount = 4;

struct InjectState {
  volatile uint8_t pending;
  uint8_t type;
  uint8_t delay_s;
  uint32_t zero;       // the bad address and the zero divisor
  uint32_t read_value;
  float quotient;
};

InjectState g_eic;
timer_type g_crash_timer;
bool g_timer_defined;

void crash(timer_cb_data_type) { eic_crash(); }

void button_fatal(uintptr_t) {
  if (!eic_claim()) return;
  eic_schedule(EIC_CRASH_FATAL, 0);
}

void button_bite(uintptr_t) {
  if (!eic_claim()) return;
  eic_schedule(EIC_CRASH_BITE, 0);
}

}  // namespace

extern "C" {

int eic_claim(void) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  const int ok = !g_eic.pending;
  if (ok) g_eic.pending = 1;
  rtos_interrupt_control(prev);
  if (!ok) MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "eic: an injection is already pending");
  return ok;
}

int eic_pending(void) { return g_eic.pending; }

void eic_schedule(uint32_t type, uint32_t delay_s) {
  if (type >= kTypeCount) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "eic: crash type %u refused", (unsigned)type);
    g_eic.pending = 0;
    return;
  }
  g_eic.type = (uint8_t)type;
  g_eic.delay_s = (uint8_t)delay_s;
  if (delay_s == 0 || !g_timer_defined) {
    eic_crash();
    return;
  }
  timer_set_64(&g_crash_timer, delay_s, 0, TIME_UNIT_SEC);
}

void eic_crash(void) {
  switch (g_eic.type) {
    case EIC_CRASH_FATAL:
      ERR_FATAL_AT("err_inject_crash", kCrashLine, 0, 0, 0);
    case EIC_CRASH_BITE:
      HALdog_force_bite();
      break;
    case EIC_CRASH_NULL_READ:
      g_eic.read_value = hw_read32(g_eic.zero);
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "eic: read 0x%08x through the null pointer",
                  (unsigned)g_eic.read_value);
      break;
    case EIC_CRASH_DIV_ZERO: {
      const uint32_t d = g_eic.zero;
      g_eic.quotient = (float)(d ? 7u / d : 0u);
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "eic: 7 / %u gave %d", (unsigned)d,
                  (int)g_eic.quotient);
      break;
    }
    default:
      break;
  }
  g_eic.pending = 0;
}

void err_inject_crash_init(void) {
  // No start-up injection is configured in this image; the buttons and the
  // crash timer are set up for injections on demand.
  if (!g_timer_defined) {
    timer_def_osal(&g_crash_timer, &timer_default_group, TIMER_NOTIFY_FUNC1,
                   reinterpret_cast<void *>(&crash), 0);
    g_timer_defined = true;
  }
  rtos_isr_install(HW_IRQ_CRASH_BUTTON_FATAL, button_fatal, 0);
  rtos_isr_install(HW_IRQ_CRASH_BUTTON_BITE, button_bite, 0);
  hw_intc_enable(HW_IRQ_CRASH_BUTTON_FATAL, 1);
  hw_intc_enable(HW_IRQ_CRASH_BUTTON_BITE, 1);
}

}  // extern "C"
