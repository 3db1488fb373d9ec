// The fatal action, the boot-mode register writers and the emergency
// download command. The action is decided once at start-up (the start-up
// thread) and read by the fatal path with interrupts masked; the download
// command's pending mark is set by the diagnostic task and read by the
// timer service's thread, each a single byte store.
#include "err_action.h"

#include <cstring>
#include <iterator>

#include "DalPlatformInfo.h"
#include "HALdog.h"
#include "crash_dump.h"
#include "err.h"
#include "file_seam.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "timer.h"
#include "timetick.h"

namespace {

constexpr const char *kGroup = "err";
constexpr uint32_t kSecureSvc = 254, kSecureCmdMode = 3;
constexpr uint32_t kActions = 3;
constexpr uint32_t kStepUs = 500, kKickSteps = 101;
constexpr uint32_t kCrashWaitUs = 50000, kCrashKickSteps = 100;
constexpr uint16_t kEdlCommand = 1;
constexpr uint32_t kEdlDefaultDelayMs = 50;

const dnt_nv_item kItems[] = {
    {"err_fatal_action", 1, 0},
    {"err_fatal_mproc_timeout_value", 1, 0},
    {"err_hw_reset_detect_enable", 1, 0},
};

uint8_t g_action = 0;
volatile uint8_t g_edl_pending = 0;
timer_type g_edl_timer;

void err_scm_set_mode(uint32_t arg) {
  uint32_t resp = 0;
  scm_call(kSecureSvc, kSecureCmdMode, &arg, sizeof arg, &resp, sizeof resp);
}

// A refused cookie write is fatal: the next boot would start in the wrong
// mode otherwise.
void cookie_write_failed(uint32_t value, int rc) {
  ERR_FATAL_AT("err_action", __LINE__, value, (uint32_t)rc, 0);
}

void edl_timer_expired(timer_cb_data_type) {
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "tms_edl: entering emergency download");
  reset_into_download();
}

void *edl_handler(void *req, uint16_t len) {
  if (g_edl_pending) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "tms_edl: a download is already pending");
    tms_diag_respond(req);
    return nullptr;
  }
  g_edl_pending = 1;
  uint32_t delay_ms;
  if (len == 4) {
    delay_ms = kEdlDefaultDelayMs;
  } else if (len == 5) {
    delay_ms = static_cast<const uint8_t *>(req)[4];
  } else {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "tms_edl: request of %u bytes ignored", (unsigned)len);
    g_edl_pending = 0;
    tms_diag_respond(req);
    return nullptr;
  }
  tms_diag_respond(req);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "tms_edl: emergency download in %u ms", (unsigned)delay_ms);
  timer_set_64(&g_edl_timer, delay_ms, 0, TIME_UNIT_MSEC);
  return nullptr;
}

diagpkt_user_table_entry_type g_edl_row[1];
const diagpkt_user_table_type g_edl_tbl = {0, 0xFF, TMS_DIAG_SUBSYS_EDL, 1, 1, -1, g_edl_row};

}  // namespace

extern "C" {

int err_item_default(uint32_t index, uint32_t size, uint8_t *out) {
  if ((index == ERR_ITEM_FATAL_ACTION || index == ERR_ITEM_HW_RESET_DETECT) && size == 1 && out) {
    *out = 0;
    return 1;
  }
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "err: no default for item %u", (unsigned)index);
  return 0;
}

int err_item_read(uint32_t index, uint32_t size, uint8_t *out) {
  if (dnt_nv_read(index, size, out) == 0) return 1;
  return err_item_default(index, size, out);
}

int err_fatal_action(void) {
  if (!dnt_nv_register(0, ERR_ITEM_FATAL_ACTION, ERR_ITEM_HW_RESET_DETECT, kItems, kGroup)) return 0;
  for (uint32_t i = 0; i < std::size(kItems); i++) dnt_nv_write_default(i, kItems, kGroup, '0');
  return 1;
}

void err_action_init(void) {
  // Read again once the file system serves the settings (this first read
  // may come while it is still mounting, from the early defaults).
  file_seam_on_backend(err_action_read_setting);
  err_action_read_setting();
}

void err_action_read_setting(void) {
  err_fatal_action();
  // A module that an external host drives always ends a fatal error in
  // download mode, whatever the setting says: the host recovers it.
  if (platform_has_external_host()) {
    err_action_set(1);
    dloadwritemagic();
    return;
  }
  uint8_t byte = 0;
  if (!err_item_read(ERR_ITEM_FATAL_ACTION, 1, &byte)) ERR_FATAL_AT("err_action", __LINE__, 0, 0, 0);
  const uint32_t value = (uint32_t)byte - '0';
  err_action_set(value);
  if (value == 1) dloadwritemagic();
  else if (value == 0) dload_clear_magic();
}

void err_action_set(uint32_t value) {
  err_scm_set_mode(0);
  if (value >= kActions) return;
  g_action = (uint8_t)value;
  if (value == 2) err_scm_set_mode(1);
}

uint8_t err_action_get(void) { return g_action; }

int tz_write_dload_cookie(const uint32_t *cookie) {
  const int rc = scm_io_write(BOOT_MODE_REG_PA, *cookie);
  if (rc != 0) cookie_write_failed(*cookie, rc);
  return 0;
}

int tz_write_dload_cookie_nolock(const uint32_t *cookie) {
  const int rc = scm_io_write_nolock(BOOT_MODE_REG_PA, *cookie);
  if (rc != 0) cookie_write_failed(*cookie, rc);
  return 0;
}

namespace {
// The boot mode for the next boot, then the chip resets through a forced
// bite with interrupts masked; the one pet after it cannot stop the bite.
[[noreturn]] void bite_into(uint32_t boot_mode) {
  tz_write_dload_cookie(&boot_mode);
  rtos_interrupt_control(RTOS_INT_DISABLE);
  HALdog_force_bite();
  HALdog_kick();
  for (;;) {
  }
}
bool g_tms_msg_ready = false;
}  // namespace

void reset_into_download(void) { bite_into(BOOT_MODE_EMERGENCY_DOWNLOAD); }
void dload_reset(void) { bite_into(BOOT_MODE_DOWNLOAD); }

void tms_utils_msg_init(void) { g_tms_msg_ready = true; }
int tms_utils_msg_ready(void) { return g_tms_msg_ready ? 1 : 0; }

int dloadwritemagic(void) {
  const uint32_t cookie = BOOT_MODE_DOWNLOAD;
  return tz_write_dload_cookie(&cookie);
}
int dload_clear_magic(void) {
  const uint32_t cookie = BOOT_MODE_NORMAL;
  return tz_write_dload_cookie(&cookie);
}
void dloadwritemagic_init(void) { dloadwritemagic(); }
void dload_err_set_magic(void) {
  const uint32_t cookie = BOOT_MODE_DOWNLOAD;
  tz_write_dload_cookie_nolock(&cookie);
}
void dload_err_clear_magic(void) {
  const uint32_t cookie = BOOT_MODE_NORMAL;
  tz_write_dload_cookie_nolock(&cookie);
}

namespace {
void busywait_pet(uint32_t us, uint32_t kick_steps) {
  for (uint32_t step = 1; us > 0; step++) {
    const uint32_t d = us < kStepUs ? us : kStepUs;
    busywait_us(d);
    us -= d;
    if (step % kick_steps == 0) HALdog_kick();
  }
}
}  // namespace

void err_busywait_pet(uint32_t us) { busywait_pet(us, kKickSteps); }

void wdog_bite(void) { HALdog_bite_now(); }

uint32_t crash_download_mode(void) { return err_action_get(); }

void crash_state_save(const void *crash_context) {
  if (!crash_context) return;
  uint8_t *rec = err_crash_record();
  std::memcpy(rec + ERR_CR_REGS, crash_context, ERR_CR_REG_WORDS * sizeof(uint32_t));
}

void crash_reset(const void *crash_context) {
  crash_state_save(crash_context);
  const uint32_t mode = crash_download_mode();
  if (mode == 0) dload_err_clear_magic();
  else if (mode == 1) dload_err_set_magic();
  busywait_pet(kCrashWaitUs, kCrashKickSteps);
  wdog_bite();
  for (;;) {
  }
}

void tms_diag(diagpkt_user_table_entry_type *row, uint16_t command, diagpkt_handler handler) {
  if (!row) return;
  const uint16_t code = (uint16_t)(TMS_IMAGE_ID * 256u + command);
  *row = diagpkt_user_table_entry_type{code, code, handler, 0};
}

void tms_diag_respond(const void *req) {
  const auto *q = static_cast<const uint8_t *>(req);
  void *r = diagpkt_subsys_alloc(q[1], (uint16_t)(q[2] | q[3] << 8), 4);
  if (!r) return;
  std::memcpy(r, q, 4);
  diagpkt_rsp_commit(r);
}

void tms_edl_init(void) {
  static bool done = false;
  if (done) return;
  done = true;
  tms_diag(&g_edl_row[0], kEdlCommand, edl_handler);
  diagpkt_tbl_insert(&g_edl_tbl);
  timer_def_osal(&g_edl_timer, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                 reinterpret_cast<void *>(&edl_timer_expired), 0);
}

}  // extern "C"
