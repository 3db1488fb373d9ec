// Shared by the AT MQTT and MQTT-SN families: the command at hand with its
// answers, and the parameter conversions of both.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "mqtt_trace.h"
#include "ymra_atp.h"

namespace atmq {

constexpr uint32_t kLineBytes = 256;

// A refusal of the command at hand, traced under the family's source name
// for its commands.
#define REFUSE(c, code, ...)                                                                   \
  do {                                                                                         \
    MQTT_TRACE_AS((c).source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__);                \
    return (c).cme(code);                                                                      \
  } while (0)

struct Cmd {
  ymra_atp_handle_t h;
  uint8_t i;
  const char *source;  // trace source name of the family's commands
  ymra_atp_request_t *r = nullptr;
  char *arg(uint32_t n) const { return n < r->count ? r->params[n] : nullptr; }
  uint32_t count() const { return r->count; }
  void ok() const { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
  void error() const { ymra_atp_release(h, i, YMRA_ATP_RESULT_ERROR, -1, nullptr); }
  void cme(int32_t code) const { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }
  // One information line; false when it does not fit the line buffer.
  bool line(const char *fmt, ...) const __attribute__((format(printf, 2, 3))) {
    char text[kLineBytes];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof text) return false;
    ymra_atp_msgout(h, i, text);
    return true;
  }
  // The answer for an information line of a read form: 0 when it fitted,
  // else 3 (traced).
  int32_t out(bool fitted) const {
    if (fitted) return 0;
    MQTT_TRACE_AS(source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "OutMsg failed");
    return 3;
  }
};

// The first double quote removed, the text ending at the next one.
inline char *unquote(char *t) {
  if (!t) return t;
  char *q = std::strchr(t, '"');
  if (!q) return t;
  std::memmove(q, q + 1, std::strlen(q + 1) + 1);
  if (char *e = std::strchr(q, '"')) *e = '\0';
  return t;
}

inline bool u8(const char *t, uint8_t *v) { return t && at_utils_str_to_u8(t, v) == AT_STR_OK; }
inline bool u32(const char *t, uint32_t *v) { return t && at_utils_str_to_u32(t, v) == AT_STR_OK; }
inline bool flag(const char *t, uint8_t *v) {
  if (!t || (std::strcmp(t, "0") != 0 && std::strcmp(t, "1") != 0)) return false;
  *v = t[0] == '1';
  return true;
}

// Raw bytes to the port: false when the port took fewer.
inline bool tx_all(const Cmd &c, const void *p, uint32_t n) {
  return n == 0 || ymra_atp_tx(c.h, c.i, static_cast<const uint8_t *>(p), static_cast<int32_t>(n)) == (int32_t)n;
}

}  // namespace atmq
