// AT+CMUX: the decisions of the command, apart from the AT engine so that
// the engine's handler only moves parameters in and the result out.
//
// Set form AT+CMUX=<mode>[,<subset>[,<port_speed>[,<N1>]]]: mode 0 and
// subset 0 only; port_speed 1..6 is checked and not used (the lower port
// keeps its speed); N1 1..1500, 127 when absent. While the multiplexer is
// already running (an AT session on a channel asks again) the command is
// refused with CME error 3 and N1 is left alone, so a running session's
// frame size never changes under it.
#include <cstdio>
#include <cstring>

#include "cmux.h"
#include "msg.h"

namespace {

constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kMaxParams = 4;
constexpr int kPortSpeedMax = 6;

// Value of a string of decimal digits, or -1 (empty, other characters, or
// past the largest value any parameter takes).
long digits(const char *s) {
  if (!s || !*s) return -1;
  long v = 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 100000) return -1;
  }
  return v;
}

void fail(cmux_at_result *out, int cme) {
  out->ok = 0;
  out->cme = cme;
  out->line[0] = '\0';
}

}  // namespace

extern "C" void cmux_at_execute(int form, int count, const char *const *params, int flow, int at_port,
                                int (*save_port_setting)(int at_port), cmux_at_result *out) {
  if (!out) return;
  out->ok = 1;
  out->cme = 0;
  out->line[0] = '\0';
  switch (form) {
    case CMUX_AT_FORM_READ:
      std::snprintf(out->line, sizeof out->line, "+CMUX: 0,0,%d,%d", 1, CMUX_GetN1());
      return;
    case CMUX_AT_FORM_TEST:
      std::snprintf(out->line, sizeof out->line, "+CMUX: (0),(0),(1-6),(1-%d)", CMUX_N1_MAX);
      return;
    case CMUX_AT_FORM_SET: break;
    default: fail(out, kCmeNotSupported); return;
  }
  if (count < 1 || count > kMaxParams || !params) return fail(out, kCmeNotSupported);
  if (CMUX_IsActive()) return fail(out, kCmeNotAllowed);
  int n1 = CMUX_N1_DEFAULT;
  if (count == 4) {
    const long v = digits(params[3]);
    if (v < 1 || v > CMUX_N1_MAX) return fail(out, kCmeNotSupported);
    n1 = static_cast<int>(v);
  }
  if (count >= 3 && params[2] && *params[2]) {
    const long v = digits(params[2]);
    if (v < 1 || v > kPortSpeedMax) return fail(out, kCmeNotSupported);
  }
  if (count >= 2 && digits(params[1]) != 0) return fail(out, kCmeNotSupported);
  if (digits(params[0]) != 0) return fail(out, kCmeNotSupported);
  const int old_n1 = CMUX_GetN1();
  if (CMUX_SetN1(n1) != 0) return fail(out, kCmeNotSupported);
  if (save_port_setting) save_port_setting(at_port);
  if (CMUX_Start(0, flow, at_port) != 1) {
    CMUX_SetN1(old_n1);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "CMUX_Start refused on AT port %d", at_port);
    return fail(out, kCmeNotSupported);
  }
}
