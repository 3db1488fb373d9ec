// The thermal log (thermal_log.h): one real-time log per channel.
#include "thermal_log.h"

#include <cstdarg>
#include <cstdio>

#include "ULogCore.h"
#include "ULogFront.h"
#include "err.h"
#include "power_log.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

struct LogRow {
  const char *name;
  uint32_t bytes;
};
constexpr LogRow kLogs[] = {
    {"therm WarningError", 4096}, {"therm Info", 2048}, {"therm Debug", 2048}, {"therm Stats", 2048}};
constexpr uint32_t kChannels = sizeof kLogs / sizeof kLogs[0];
ULogHandle g_logs[kChannels];
// The logs are made once a boot (they live in that boot's heap).
zelt_lazy_pimutex g_init_lock;
bool g_made = false;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (ULogHandle &h : g_logs) h = nullptr;
  g_made = false;
});

}  // namespace

extern "C" {

void thermal_log_init(void) {
  zelt_pimutex_guard l(g_init_lock.get());
  if (g_made) return;
  g_made = true;
  for (uint32_t i = 0; i < kChannels; i++) {
    // Created without a buffer: thermal_log_enable gives each its own.
    const int rc = ULogFront_RealTimeInit(&g_logs[i], kLogs[i].name, 0, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    if (rc != ULOG_ERR_NOT_INIT || !g_logs[i]) ERR_FATAL_AT("thermal_log", __LINE__, i, rc, 0);
    char header[80];
    std::snprintf(header, sizeof header, "Content-Type: text/tagged-log-1.0; title=%s", kLogs[i].name);
    ULogCore_HeaderSet(g_logs[i], header);
  }
}

void thermal_log_enable(uint32_t n) {
  zelt_pimutex_guard l(g_init_lock.get());
  for (uint32_t i = 0; i <= n && i < kChannels; i++) {
    power_log_give_buffer(g_logs[i], kLogs[i].bytes);
  }
}

// Messages name sections, sensors and devices held in parse buffers and on
// stacks, so they are formatted here and stored as text, not as addresses.
void thermal_log_printf(uint32_t channel, uint32_t, const char *fmt, ...) {
  if (channel >= kChannels || !g_logs[channel]) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ULogFront_RealTimeText(g_logs[channel], text);
}

}  // extern "C"

extern "C" void thermal_thread_attr_init(zelt_thread_attr_t *attr, const char *name) {
  zelt_thread_attr_init(attr);
  zelt_thread_attr_set_name(attr, name);
  zelt_thread_attr_set_priority(attr, (uint32_t)zelt_thread_get_current_priority());
  zelt_thread_attr_set_stack_size(attr, 4096);
}

extern "C" void thermal_fatal(const char *what) {
  thermal_log_printf(THERM_LOG_ERR, 1, "%s: thread creation failed", what);
  ERR_FATAL_AT("thermal", __LINE__, 0, 0, 0);
  __builtin_unreachable();
}
