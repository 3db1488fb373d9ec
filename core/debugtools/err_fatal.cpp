// Least form of the error-fatal path: record where and why, tell the debug
// console, reset. The full path (crash callbacks, watchdog bite, dump table)
// replaces the body of err_fatal but keeps this entry.
#include "err.h"

#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {
err_last_record g_last;
}

extern "C" const err_last_record *err_last(void) { return &g_last; }

extern "C" void err_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3) {
  rtos_interrupt_control(RTOS_INT_DISABLE);
  err_last_record r{};
  r.valid = 1;
  const char *file = rec && rec->file ? rec->file : "";
  const char *fmt = rec && rec->fmt ? rec->fmt : ERR_FATAL_FMT;
  r.line = rec ? rec->line : 0;
  std::snprintf(r.file, sizeof r.file, "%s", file);
  // The format is the call site's constant; the parameters are its three words.
  std::snprintf(r.message, sizeof r.message, fmt, (int)p1, (int)p2, (int)p3);
  r.params[0] = p1;
  r.params[1] = p2;
  r.params[2] = p3;
  g_last = r;
  char line[256];
  std::snprintf(line, sizeof line, "ERR_FATAL %s:%u %s", r.file, (unsigned)r.line, r.message);
  hw_console_write(line);
  hw_reset(ERR_FATAL_EXIT_CODE);
}
