// Debug-message senders, console form: format the constant's text with its
// arguments and write one line "ssid/mask file:line text" to the debug console.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "msg.h"

namespace {

const char *base_name(const char *path) {
  if (!path) return "";
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void emit(const msg_const_type *c, const char *text) {
  char line[512];
  std::snprintf(line, sizeof line, "MSG %u/%02x %s:%u %s", c->ss_id, c->ss_mask,
                base_name(c->fname), c->line, text);
  hw_console_write(line);
}

void vsend(const msg_const_type *c, va_list ap) {
  if (!c || !c->fmt) return;
  char text[384];
  std::vsnprintf(text, sizeof text, c->fmt, ap);
  emit(c, text);
}

void send_words(const msg_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (!c || !c->fmt) return;
  char text[384];
  // Text messages carry 32-bit words; formats read them as int-sized values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, c->fmt, a1, a2, a3);
#pragma GCC diagnostic pop
  emit(c, text);
}

}  // namespace

extern "C" void diag_msg_sprintf(const msg_const_type *c, ...) {
  va_list ap;
  va_start(ap, c);
  vsend(c, ap);
  va_end(ap);
}
extern "C" void msg_send(const msg_const_type *c) { send_words(c, 0, 0, 0); }
extern "C" void msg_send_1(const msg_const_type *c, uint32_t a1) { send_words(c, a1, 0, 0); }
extern "C" void msg_send_2(const msg_const_type *c, uint32_t a1, uint32_t a2) {
  send_words(c, a1, a2, 0);
}
extern "C" void msg_send_3(const msg_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3) {
  send_words(c, a1, a2, a3);
}
