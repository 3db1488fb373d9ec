/*
 * The TA's log: a line is formatted inside the TA and handed as text to
 * the environment object, which owns the log. The mask test comes before
 * any formatting; both buffers are on the caller's stack.
 */
#include <stdio.h>

#include "farrow_internal.h"

enum {
  kPrefixBytes = 120, /* the format with its "<level>name: " prefix */
  kLineBytes = 160,   /* the finished text; at most 159 characters go out */
};

static const char *app_name(void) {
  const LibraryContext *c = farrow_ctx();
  return c && c->props && c->props->app_name ? c->props->app_name : "";
}

/* A format cut at the buffer's end may end inside a conversion ("%ll");
 * that conversion is dropped so that no argument is read as something it
 * is not. */
static void cut_open_conversion(char *fmt) {
  size_t open = (size_t)-1;
  for (size_t i = 0; fmt[i]; i++) {
    if (fmt[i] != '%') continue;
    if (fmt[i + 1] == '%') {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (fmt[j] && strchr("-+ #0123456789.*hlLqjzt", fmt[j])) j++;
    if (!fmt[j]) {
      open = i;
      break;
    }
    i = j;
  }
  if (open != (size_t)-1) fmt[open] = 0;
}

void vesk_log_emit(const char *format, va_list ap) {
  char line[kLineBytes];
  const int n = vsnprintf(line, sizeof line, format, ap);
  if (n < 0) return;
  const size_t len = (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 1;
  BroltArg a[1];
  brolt_in(&a[0], line, len);
  (void)brolt_invoke(farrow_ctx()->env, TEE_OS_ENV_LOG, a, BROLT_COUNTS(1, 0, 0, 0));
}

void vesk_vlog(uint32_t level, const char *format, va_list ap) {
  const LibraryContext *c = farrow_ctx();
  if (!c || (c->log_mask & level) == 0) return;
  /* The caller's conversions are expanded in the second step, after the
   * prefix is in place; a '%' in the TA's name is doubled so that it
   * cannot become a conversion of the caller's arguments. */
  char name[48];
  size_t k = 0;
  for (const char *p = app_name(); *p && k + 2 < sizeof name; p++) {
    if (*p == '%') name[k++] = '%';
    name[k++] = *p;
  }
  name[k] = 0;
  char fmt[kPrefixBytes];
  const int n = snprintf(fmt, sizeof fmt, "<%u>%s: %s", (unsigned)level, name, format);
  if (n < 0) return;
  if ((size_t)n >= sizeof fmt) cut_open_conversion(fmt);
  vesk_log_emit(fmt, ap);
}

void vesk_log(uint32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vesk_vlog(level, format, ap);
  va_end(ap);
}

void vesk_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vesk_log_emit(format, ap);
  va_end(ap);
}

void vesk_log_set_mask(uint32_t mask) { farrow_ctx()->log_mask = (uint8_t)(mask & 0x1F); }
uint8_t vesk_log_get_mask(void) { return farrow_ctx()->log_mask; }

/* A text line as it stands, up to what the environment takes in one line
 * (TEE_OS_LOG_MAX_TEXT): for a TA whose lines are longer than a
 * formatted line carries. */
void vesk_log_write(const char *text, uint32_t length) {
  if (!text) return;
  BroltArg a[1];
  brolt_in(&a[0], text, length < TEE_OS_LOG_MAX_TEXT ? length : TEE_OS_LOG_MAX_TEXT);
  (void)brolt_invoke(farrow_ctx()->env, TEE_OS_ENV_LOG, a, BROLT_COUNTS(1, 0, 0, 0));
}
