// Fatal errors and debug messages of the kernel layer (see zelt_report.h):
// the handler and the sink the owning services install, and the defaults
// that stand in until they do.
//
// Both pointers are written at start-up, before the threads that report
// exist, and read on every report; an atomic keeps a late install (a
// service's own start-up) from being seen half-written by another core.
#include "zelt_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "hw/watchdog.h"
#include "rtos/rtos.h"

static_assert(ERR_FATAL_EXIT_CODE == HW_WDOG_BITE_EXIT_CODE,
              "a fatal error ends the run with the watchdog bite's exit code");

namespace {

std::atomic<zelt_fatal_handler_t> g_fatal_handler{nullptr};
std::atomic<zelt_msg_sink_t> g_msg_sink{nullptr};

constexpr size_t kFatalMessageBytes = 128;
constexpr size_t kFatalFileBytes = 50;  // as much of the name as the crash record keeps
constexpr size_t kMsgTextBytes = 384;
constexpr size_t kMsgLineBytes = 512;

bool format_is_safe(const char *fmt) {
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    p++;
    while (*p && std::strchr("-+ #0123456789", *p)) p++;
    if (*p == 'l' || *p == 'h') p++;
    if (!*p || !std::strchr("diuxX%", *p)) return false;
  }
  return true;
}

const char *base_name(const char *path) {
  if (!path) return "";
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Nobody took the error over: say where, then reset the board.
[[noreturn]] void default_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3) {
  rtos_interrupt_control(RTOS_INT_DISABLE);
  // The record is packed: read its fields one by one.
  uint16_t line = 0;
  const char *fmt = nullptr;
  const char *file = nullptr;
  if (rec) {
    std::memcpy(&line, &rec->line, sizeof line);
    std::memcpy(&fmt, &rec->fmt, sizeof fmt);
    std::memcpy(&file, &rec->file, sizeof file);
  }
  char name[kFatalFileBytes];
  std::snprintf(name, sizeof name, "%s", file ? file : "");
  char message[kFatalMessageBytes];
  zelt_fatal_expand(message, sizeof message, fmt, p1, p2, p3);
  zelt_fatal_console_line(name, line, message);
  hw_reset(ERR_FATAL_EXIT_CODE);
}

void default_sink(const msg_const_type *c, va_list args) {
  char text[kMsgTextBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, c->fmt, args);
#pragma GCC diagnostic pop
  zelt_msg_console_line(c, text);
}

}  // namespace

extern "C" {

void zelt_fatal_handler_set(zelt_fatal_handler_t handler) { g_fatal_handler.store(handler); }

void zelt_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (zelt_fatal_handler_t h = g_fatal_handler.load()) h(rec, p1, p2, p3);
  // A handler that came back has not stopped anything: stop here.
  default_fatal(rec, p1, p2, p3);
}

void zelt_fatal_expand(char *out, uint32_t size, const char *fmt, uint32_t p1, uint32_t p2,
                       uint32_t p3) {
  if (!out || size == 0) return;
  if (!fmt) fmt = "";
  if (!format_is_safe(fmt)) {
    std::snprintf(out, size, "%s", fmt);
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(out, size, fmt, (int)p1, (int)p2, (int)p3);
#pragma GCC diagnostic pop
}

void zelt_fatal_console_line(const char *file, uint32_t line, const char *message) {
  char text[kFatalFileBytes + kFatalMessageBytes + 32];
  std::snprintf(text, sizeof text, "ERR_FATAL %s:%u %s", file ? file : "", (unsigned)line,
                message ? message : "");
  hw_console_write(text);
}

void zelt_msg_sink_set(zelt_msg_sink_t sink) { g_msg_sink.store(sink); }

void zelt_msg_sprintf(const msg_const_type *c, ...) {
  if (!c || !c->fmt) return;
  va_list ap;
  va_start(ap, c);
  if (zelt_msg_sink_t s = g_msg_sink.load())
    s(c, ap);
  else
    default_sink(c, ap);
  va_end(ap);
}

void zelt_msg_console_line(const msg_const_type *c, const char *text) {
  char line[kMsgLineBytes];
  std::snprintf(line, sizeof line, "MSG %u/%02x %s:%u %s", c->ss_id, (unsigned)c->ss_mask,
                base_name(c->fname), c->line, text ? text : "");
  hw_console_write(line);
}

}  // extern "C"
