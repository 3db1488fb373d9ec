// The firmware update's event lines and the agent's progress lines
// (fota_common_priv.h).
#include "fota_common_priv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "fota_api.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "ymra_atp.h"
#include "ymra_fs.h"
#include "zelt.h"

namespace {

// Builds the update's text lines and broadcasts them through the AT parser. Event lines are
// formatted on the stack and fetch the parser's handle on each call. Progress lines from both
// printf-style wrappers meet in ymra_fota_vprintf, which shares one line buffer and one cached
// handle under g_lock. The threshold starts at zero, so progress lines are dropped until
// ymra_fota_printfInit raises it.
constexpr uint32_t kUrcBytes = 100;
constexpr const char *kPrefix = "[OTA] ";
// The delta engine's messages print one level above the agent's own.
constexpr uint16_t kEngineLevel = 1;

// A null result makes the caller send the generic error line with the event number.
const char *event_text(uint32_t event) {
  switch (event) {
    case 0: return "IDLE STATE";
    case 1: return "UPDATE SUCCESSFUL";
    case 2: case 3: case 4: case 6: case 7: case 9: return "DOWNLOAD FAILED";
    case 5: return "INTEGRITY CHECK FAIL";
    case 8: return "UPDATE FAILED";
    case 10: return "FOTA REBOOT";
    case 11: return "FOTA REQUEST INIT";
    case 12: return "DOWNLOAD STARTED";
    case 13: return "DOWNLOAD COMPLETED";
    case 14: return "INTEGRITY CHECK PASS";
    case 15: return "FOTA REQUEST DROPPED";
    default: return nullptr;
  }
}

// The agent's lines: the threshold of ymra_fota_printfInit, and the AT
// parser's handle, fetched once.
uint16_t g_threshold;
// Set before the first fetch, whatever its outcome, so a failed fetch is not tried again.
bool g_handle_asked;
ymra_atp_handle_t g_atp;
zelt_lazy_pimutex g_lock;

}  // namespace

extern "C" {

// The mode is on if a regular file exists at the path. A failed stat counts as off, not as an
// error, and the call still returns 1.
int32_t ymra_fota_urc_ext_enabled(int *out) {
  if (!out) {
    FOTA_LOG_ERROR("Invalid argument");
    return -1;
  }
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", YMRA_FOTA_EXT_URC_DIR, YMRA_FOTA_EXT_URC_FILE);
  struct efs_stat st{};
  *out = ymra_fs_stat(path, &st) == 0 && EFS_S_ISREG(st.st_mode) ? 1 : 0;
  return 1;
}

// Returns 0 both when sending fails and when the extended mode is off; force skips that check.
// Event 5 without a value gives #OTAEV: "INTEGRITY CHECK FAIL", and event 99 gives #OTAEV: "FOTA
// ERROR",99.
int32_t fota_common_send_urc(uint32_t event, const uint32_t *value, int force) {
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1) {
    FOTA_LOG_ERROR("FOTA URC: could not get a valid atp handle");
    return 0;
  }
  int enabled = 0;
  if (!force && ymra_fota_urc_ext_enabled(&enabled) != 1) {
    FOTA_LOG_ERROR("Failed getting urc extended mode: urc will%s be forced", " not");
    enabled = 0;
  }
  if (!force && !enabled) return 0;
  char line[kUrcBytes];
  if (const char *text = event_text(event)) {
    if (value)
      std::snprintf(line, sizeof line, "#OTAEV: \"%s\",%u", text, (unsigned)*value);
    else
      std::snprintf(line, sizeof line, "#OTAEV: \"%s\"", text);
  } else {
    std::snprintf(line, sizeof line, "#OTAEV: \"FOTA ERROR\",%u", (unsigned)event);
  }
  if (ymra_atp_unsolicited_broadcast(h, line, 0) != 1) {
    FOTA_LOG_ERROR("FOTA URC: error sending unsolicited");
    return 0;
  }
  return 1;
}

int32_t ymra_fota_printfInit(uint16_t, uint16_t verbose) {
  zelt_pimutex_guard g(g_lock.get());
  std::memcpy(ymra_fota_line_buffer(), kPrefix, std::strlen(kPrefix) + 1);
  g_threshold = verbose;
  return 1;
}

int32_t ymra_fota_vprintf(uint16_t level, const char *fmt, va_list ap) {
  // Runs before the filter, so suppressed lines count as activity too.
  fota_activity_tick();
  // The threshold is exclusive: 2 lets levels 0 and 1 through, so the engine's lines need at least
  // 2.
  if (level >= g_threshold || !fmt) return 0;
  zelt_pimutex_guard g(g_lock.get());
  if (!g_handle_asked) {
    g_handle_asked = true;
    if (ymra_atp_get_atp_handle(&g_atp) != 1) {
      g_atp = nullptr;
      FOTA_LOG_ERROR("Fota: no urc will be sent");
    }
  }
  if (!g_atp) return 1;
  char *line = ymra_fota_line_buffer();
  const size_t p = std::strlen(kPrefix);
  std::memcpy(line, kPrefix, p);
  // Text too long for the space after the prefix is cut, still terminated.
  std::vsnprintf(line + p, YMRA_FOTA_REPORT_LINE_BYTES - p, fmt, ap);
  // Sent with the lock held, because line is the shared buffer.
  return ymra_atp_unsolicited_broadcast(g_atp, line, 0);
}

int32_t fota_urc_forward(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int32_t rc = ymra_fota_vprintf(kEngineLevel, fmt, ap);
  va_end(ap);
  return rc;
}

int32_t ymra_fota_printf(uint16_t level, uint32_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int32_t rc = ymra_fota_vprintf(level, fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
