// Crash injection: makes the module fail on purpose, to exercise the error
// path, the watchdog and the crash dump without a real fault. The board's
// crash buttons, the debug-tool command 0x1003 (subsystem 37) and the
// configured start-up injection ("tms_eic") start it; one injection can be
// pending at a time. Command 0x100D asks the power processor to abort, with
// a pending mark of its own.
//
// Crash types: 0 err_fatal with this file's record, 1 a forced watchdog
// bite, 2 a read through the null word, 3 an integer division by the zero
// word. This core's loads from address 0 and divisions by zero do not trap
// (the division answers 0), so types 2 and 3 report what they got and
// return, which clears the pending mark.
#include <cstring>

#include "DALProp.h"
#include "err_inject.h"

#include "HALdog.h"
#include "err.h"
#include "err_action.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "timer.h"

namespace {

constexpr uint16_t kCrashLine = 107;
constexpr uint32_t kTypeCount = 4;
constexpr uint16_t kCrashCommand = 3, kRpmCommand = 13;
constexpr uint32_t kMinStartupDelayS = 60;

// The device configuration's node "tms_eic": "eic_crash_enable",
// "eic_crash_type", "eic_crash_delay" (seconds, at least 60).
constexpr const char *kEicNode = "tms_eic";

// A configuration given by eic_set_config (tests) stands for the node's.
struct EicConfig {
  bool given;
  uint32_t enable, type, delay_s;
};
EicConfig g_config = {false, 0, 0, 90};

bool eic_property(const char *name, uint32_t *out) {
  if (g_config.given) {
    *out = std::strcmp(name, "eic_crash_enable") == 0 ? g_config.enable
           : std::strcmp(name, "eic_crash_type") == 0 ? g_config.type
                                                      : g_config.delay_s;
    return true;
  }
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(kEicNode, &h) != 0 || DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 ||
      v.type != DALPROP_ATTR_TYPE_UINT32)
    return false;
  *out = static_cast<uint32_t>(v.value);
  return true;
}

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

struct RpmInjectState {
  volatile uint8_t pending;
  uint8_t type;
  uint8_t delay_s;
};
RpmInjectState g_rpm;
// The power processor's client posts the abort; the image composition
// hands it in (the client sits above the error service).
void (*g_rpm_abort)(void) = nullptr;
timer_type g_rpm_timer;
bool g_rpm_timer_defined;

// Type and delay of a command: byte 4 and byte 5 after the header, 0 and 1
// when absent.
void request_args(const void *req, uint16_t len, uint32_t *type, uint32_t *delay) {
  const auto *q = static_cast<const uint8_t *>(req);
  *type = len > 4 ? q[4] : 0;
  *delay = len > 5 ? q[5] : 1;
}

void *eic_diag_crash(void *req, uint16_t len) {
  if (!eic_claim()) {
    tms_diag_respond(req);
    return nullptr;
  }
  tms_diag_respond(req);
  uint32_t type, delay;
  request_args(req, len, &type, &delay);
  eic_schedule(type, delay);
  return nullptr;
}

void rpm_abort(timer_cb_data_type) { eic_rpm_abort(); }

void *eic_diag_rpm(void *req, uint16_t len) {
  if (g_rpm.pending) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "eic: a power-processor abort is already pending");
    tms_diag_respond(req);
    return nullptr;
  }
  g_rpm.pending = 1;
  tms_diag_respond(req);
  uint32_t type, delay;
  request_args(req, len, &type, &delay);
  eic_rpm_schedule(type, delay);
  return nullptr;
}

diagpkt_user_table_entry_type g_crash_row[1];
const diagpkt_user_table_type g_crash_tbl = {0, 0xFF, TMS_DIAG_SUBSYS, 1, 1, -1, g_crash_row};
diagpkt_user_table_entry_type g_rpm_row[1];
const diagpkt_user_table_type g_rpm_tbl = {0, 0xFF, TMS_DIAG_SUBSYS, 1, 1, -1, g_rpm_row};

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

void eic_set_config(uint32_t enable, uint32_t type, uint32_t delay_s) { g_config = {true, enable, type, delay_s}; }

void eic_read_config(void) {
  uint32_t enable = 0, type = 0, delay = 0;
  if (!eic_property("eic_crash_enable", &enable)) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "eic: no eic_crash_enable in %s", kEicNode);
    return;
  }
  if (!enable) return;
  if (!eic_property("eic_crash_type", &type) || type >= kTypeCount) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "eic: configured crash type %u refused", (unsigned)type);
    return;
  }
  if (!eic_property("eic_crash_delay", &delay))
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "eic: no eic_crash_delay in %s", kEicNode);
  if (delay < kMinStartupDelayS) delay = kMinStartupDelayS;
  if (eic_claim()) eic_schedule(type, delay);
}

void eic_rpm_schedule(uint32_t type, uint32_t delay_s) {
  if (type != 0) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "eic: power-processor abort type %u refused", (unsigned)type);
    g_rpm.pending = 0;
    return;
  }
  g_rpm.type = (uint8_t)type;
  g_rpm.delay_s = (uint8_t)delay_s;
  if (delay_s == 0 || !g_rpm_timer_defined) {
    eic_rpm_abort();
    return;
  }
  timer_set_64(&g_rpm_timer, delay_s, 0, TIME_UNIT_SEC);
}

void eic_set_rpm_abort(void (*post)(void)) { g_rpm_abort = post; }

void eic_rpm_abort(void) {
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "eic: power-processor abort requested (misc 0 \"abrt\")");
  if (g_rpm_abort) g_rpm_abort();
  g_rpm.pending = 0;
}

int eic_rpm_pending(void) { return g_rpm.pending; }

void eic_rpm_init(void) {
  if (g_rpm_timer_defined) return;
  tms_diag(&g_rpm_row[0], kRpmCommand, eic_diag_rpm);
  diagpkt_tbl_insert(&g_rpm_tbl);
  timer_def_osal(&g_rpm_timer, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                 reinterpret_cast<void *>(&rpm_abort), 0);
  g_rpm_timer_defined = true;
}

void err_inject_crash_init(void) {
  if (!g_timer_defined) {
    timer_def_osal(&g_crash_timer, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                   reinterpret_cast<void *>(&crash), 0);
    g_timer_defined = true;
    tms_diag(&g_crash_row[0], kCrashCommand, eic_diag_crash);
    diagpkt_tbl_insert(&g_crash_tbl);
    eic_read_config();
  }
  rtos_isr_install(HW_IRQ_CRASH_BUTTON_FATAL, button_fatal, 0);
  rtos_isr_install(HW_IRQ_CRASH_BUTTON_BITE, button_bite, 0);
  hw_intc_enable(HW_IRQ_CRASH_BUTTON_FATAL, 1);
  hw_intc_enable(HW_IRQ_CRASH_BUTTON_BITE, 1);
}

}  // extern "C"
