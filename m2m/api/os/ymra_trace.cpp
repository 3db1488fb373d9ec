// Trace call of the module API and its formatter.
//
// The enable table is one byte per class, read without a lock: a class
// switched while a task traces takes effect at that task's next call. All
// classes start on; "/trace_delay" (read once) or the trace command change
// that.
#include "ymra_trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "file_seam.h"
#include "msg.h"

namespace {

constexpr uint32_t kLevels = 5;
constexpr uint32_t kLevelMask[kLevels] = {MSG_LEGACY_FATAL, MSG_LEGACY_ERROR, MSG_LEGACY_HIGH, MSG_LEGACY_MED,
                                          MSG_LEGACY_LOW};
constexpr uint16_t kTraceSsid = MSG_SSID_DFLT;
constexpr size_t kTextBytes = 512;

std::atomic<uint8_t> g_enabled[TC_CLASS_COUNT] = {};
std::atomic<bool> g_defaults_set{false};
std::atomic<bool> g_config_loaded{false};
std::atomic<ymra_trace_sink_fn> g_sink{nullptr};

void ensure_defaults() {
  bool expected = false;
  if (g_defaults_set.compare_exchange_strong(expected, true))
    for (auto &b : g_enabled) b.store(1, std::memory_order_relaxed);
}

const char *base_name(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}

}  // namespace

extern "C" {

// The diagnostic back end: formats the text and sends it as a formatted
// debug message with the level's mask (level 1 the highest).
int32_t ymra_trace_diag(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt,
                        va_list args) {
  (void)trace_class;
  if (level < 1 || level > kLevels || !fmt) return -1;
  char text[kTextBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, fmt, args);
#pragma GCC diagnostic pop
  const uint32_t mask = kLevelMask[level - 1];
  const msg_const_type c = {static_cast<uint16_t>(line), kTraceSsid, mask, "%s", file ? base_name(file) : ""};
  diag_msg_sprintf(&c, text);
  return 0;
}

int32_t ymra_trace_format(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt,
                          va_list args) {
  ymra_trace_sink_fn sink = g_sink.load();
  va_list again;
  va_copy(again, args);
  const int32_t rc = ymra_trace_diag(file, line, trace_class, level, fmt, args);
  if (rc == 0 && sink) {
    // The hook sees the same text the diagnostic record carries.
    char text[kTextBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, fmt, again);
#pragma GCC diagnostic pop
    sink(trace_class, kLevelMask[level - 1], text);
  }
  va_end(again);
  return rc;
}

int32_t ymra_trace_log(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt, ...) {
  if (trace_class >= TC_CLASS_COUNT) return -1;
  ensure_defaults();
  if (g_enabled[trace_class].load(std::memory_order_relaxed) == 0) return 1;
  va_list ap;
  va_start(ap, fmt);
  const int32_t rc = ymra_trace_format(file, line, trace_class, level, fmt, ap);
  va_end(ap);
  return rc;
}

int32_t ymra_trace_user(const char *prefix, const char *file, uint32_t line, uint32_t level, const char *fmt, ...) {
  char text[YMRA_TRACE_USER_BUFFER_BYTES];
  text[0] = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
  }
  if (prefix) ymra_trace_log(file, line, TC_M2M_USER, level, " %s - %s", prefix, text);
  return 0;
}

// The file holds one character per class ('0' off, anything else on); a
// file shorter than the table sets the remaining classes as its last
// character says, so "0" switches every class off and "1" every class on.
void ymra_trace_config_load(void) {
  bool expected = false;
  if (!g_config_loaded.compare_exchange_strong(expected, true)) return;
  ensure_defaults();
  char buf[TC_CLASS_COUNT] = {};
  const int fd = file_seam_open(YMRA_TRACE_CONFIG_FILE);
  if (fd < 0) return;
  const int n = file_seam_read(fd, buf, sizeof buf);
  file_seam_close(fd);
  if (n <= 0) return;
  for (uint32_t i = 0; i < TC_CLASS_COUNT; i++) {
    const char c = buf[i < static_cast<uint32_t>(n) ? i : static_cast<uint32_t>(n) - 1];
    g_enabled[i].store(c == '0' ? 0 : 1, std::memory_order_relaxed);
  }
}

int32_t ymra_trace_set_class(uint32_t trace_class, uint8_t on) {
  if (trace_class >= TC_CLASS_COUNT) return -1;
  ensure_defaults();
  g_enabled[trace_class].store(on ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int32_t ymra_trace_get_class(uint32_t trace_class) {
  if (trace_class >= TC_CLASS_COUNT) return -1;
  ensure_defaults();
  return g_enabled[trace_class].load(std::memory_order_relaxed);
}

void ymra_trace_set_all(uint8_t on) {
  ensure_defaults();
  for (auto &b : g_enabled) b.store(on ? 1 : 0, std::memory_order_relaxed);
}

void ymra_trace_set_sink(ymra_trace_sink_fn sink) { g_sink.store(sink); }

}  // extern "C"
