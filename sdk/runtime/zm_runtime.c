/* The small C runtime of an application module: start-up (relocation,
 * the kernel-call entry), the memory and string routines the compiler may
 * call, a little formatter and the wrappers of the module API.
 *
 * The start-up code runs before the module's relocations are applied, so
 * it reaches its own data only through position-relative addresses of
 * hidden symbols (no pointer in initialised data). */
#include <stdarg.h>

#include "zelt_module.h"

/* Starts a module and gives its code a thin layer over the kernel-call entry. _zm_start patches
   the image, stores the entry and instance word, then hands over to module_main, so the wrappers
   work only from that point on. The wrappers pack their arguments into words or small stack
   records, go through zm_call or zm_request and mostly hand the result back unchanged. Formatted
   logging runs through vformat into a stack line and then zm_log. */
#define R_X86_64_RELATIVE 8u

typedef struct {
  uint64_t offset;
  uint64_t info;
  int64_t addend;
} zm_rela;

extern const uint8_t __zm_image_start[] __attribute__((visibility("hidden")));
extern zm_rela __zm_rela_start[] __attribute__((visibility("hidden")));
extern zm_rela __zm_rela_end[] __attribute__((visibility("hidden")));

zm_kernel_call_fn zm_kernel_call;
uintptr_t zm_instance;

void _zm_start(zm_kernel_call_fn entry, uintptr_t instance) {
  const uintptr_t base = (uintptr_t)__zm_image_start;
  /* The image is linked as if at address 0, so each relative entry stores base plus addend. With
     base 0x10000, offset 0x200 and addend 0x80, the word at 0x10200 becomes 0x10080. The low half
     of info is the relocation type; other types are passed over. */
  for (zm_rela *r = __zm_rela_start; r < __zm_rela_end; r++)
    if ((uint32_t)r->info == R_X86_64_RELATIVE) *(uint64_t *)(base + r->offset) = base + (uint64_t)r->addend;
  zm_kernel_call = entry;
  zm_instance = instance;
  module_main();
}

size_t zm_strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

void *memcpy(void *dst, const void *src, size_t n) {
  uint8_t *d = dst;
  const uint8_t *s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  uint8_t *d = dst;
  const uint8_t *s = src;
  /* The copy direction keeps overlapping ranges intact: upwards when dst lies below src, otherwise
     from the last byte down, so no source byte is overwritten before it is read. */
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  volatile uint8_t *d = dst;  /* volatile: not turned back into a memset call */
  while (n--) *d++ = (uint8_t)c;
  return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
  const uint8_t *x = a, *y = b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

/* Counts every character but stores it only while a byte remains for the terminator, so *at ends
   as the full untruncated length. A size of 0 stores nothing. */
static void put(char *buf, size_t size, size_t *at, char c) {
  if (*at + 1 < size) buf[*at] = c;
  (*at)++;
}

static void put_num(char *buf, size_t size, size_t *at, uint64_t v, unsigned base) {
  char tmp[24];
  int n = 0;
  /* Digits come out lowest first and are then printed backwards: 305 is collected as 5, 0, 3. The
     do loop gives 0 one digit, and 24 bytes hold the 20 decimal digits of the largest 64-bit
     value. */
  do {
    tmp[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n) put(buf, size, at, tmp[--n]);
}

static int vformat(char *buf, size_t size, const char *fmt, va_list ap) {
  size_t at = 0;
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      put(buf, size, &at, *fmt);
      continue;
    }
    fmt++;
    int longer = 0;
    while (*fmt == 'l') {
      longer = 1;
      fmt++;
    }
    switch (*fmt) {
      case 'u': put_num(buf, size, &at, longer ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10); break;
      case 'x': put_num(buf, size, &at, longer ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16); break;
      case 'd': {
        long v = longer ? va_arg(ap, long) : va_arg(ap, int);
        if (v < 0) {
          put(buf, size, &at, '-');
          /* Negating v + 1 first avoids overflow for the smallest long. For -5 this is 4, then 5. */
          put_num(buf, size, &at, (uint64_t)(-(v + 1)) + 1, 10);
        } else {
          put_num(buf, size, &at, (uint64_t)v, 10);
        }
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        while (s && *s) put(buf, size, &at, *s++);
        break;
      }
      case 'c': put(buf, size, &at, (char)va_arg(ap, int)); break;
      case '%': put(buf, size, &at, '%'); break;
      default: return -1;
    }
  }
  /* With size 8 and 12 characters, seven are kept, buf[7] ends the text and the result is 12. */
  if (size) buf[at < size ? at : size - 1] = '\0';
  return (int)at;
}

int zm_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int32_t zm_log(const char *text) { return zm_call(ZM_LOG, (uintptr_t)text, zm_strlen(text), ZM_NO_ARGS); }

int32_t zm_logf(const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  vformat(line, sizeof line, fmt, ap);
  va_end(ap);
  return zm_log(line);
}

/* Kernel services take a plain 0 as p2, while platform requests need ZM_NO_ARGS there. Five ticks
   sleep about 50 ms. */
void zm_sleep_ticks(uint32_t ticks) { zm_call(ZM_SVC_SLEEP, ticks, 0, 0); }

int32_t zm_thread_create(uint32_t *handle, void (*entry)(uintptr_t), uintptr_t input, void *stack,
                         uint32_t stack_size, uint32_t priority, const char *name) {
  zm_thread_params p;
  memset(&p, 0, sizeof p);
  p.entry = (uintptr_t)entry;
  p.input = input;
  p.stack = (uintptr_t)stack;
  p.stack_size = stack_size;
  p.priority = priority;
  p.name = (uintptr_t)name;
  return zm_call(ZM_SVC_THREAD_CREATE, (uintptr_t)&p, (uintptr_t)handle, 0);
}

int32_t zm_thread_delete(uint32_t handle) { return zm_call(ZM_SVC_THREAD_DELETE, handle, 0, 0); }
/* Here 0 means the thread's code has returned, not success; error results are positive too, so
   compare with 1 to learn that it exists. */
int32_t zm_thread_state(uint32_t handle) { return zm_call(ZM_SVC_THREAD_STATE, handle, 0, 0); }

uint64_t zm_timetick(void) {
  uint32_t hi = 0, lo = 0;
  zm_call(ZM_TIMETICK_GET, (uintptr_t)&hi, (uintptr_t)&lo, ZM_NO_ARGS);
  return (uint64_t)hi << 32 | lo;
}

int32_t zm_time_of_day(uint32_t format, void *out16) { return zm_call(ZM_TIME_OF_DAY, format, (uintptr_t)out16, ZM_NO_ARGS); }

int32_t zm_timer_queue_create(uintptr_t *queue) { return zm_call(ZM_TIMER_QUEUE, (uintptr_t)queue, 0, ZM_NO_ARGS); }

int32_t zm_timer_create(uint32_t *handle, const zm_timer_attr *attr, uintptr_t queue) {
  /* The queue is argument word w2; the initialiser zeroes the other nine words of the block. */
  uintptr_t args[ZM_ARG_WORDS] = {queue};
  return zm_request(ZM_TIMER_CREATE, (uintptr_t)handle, (uintptr_t)attr, args);
}

int32_t zm_timer_start_ms(uint32_t handle, uint64_t ms, uint64_t reload_ms) {
  zm_timer_start s;
  memset(&s, 0, sizeof s);
  s.time = ms;
  s.reload = reload_ms;
  s.unit = ZM_UNIT_MSEC;
  return zm_call(ZM_TIMER_START, handle, (uintptr_t)&s, ZM_NO_ARGS);
}

int32_t zm_timer_stop(uint32_t handle) { return zm_call(ZM_TIMER_STOP, handle, 0, ZM_NO_ARGS); }
int32_t zm_timer_delete(uint32_t handle) { return zm_call(ZM_TIMER_DELETE, handle, 0, ZM_NO_ARGS); }

/* Handles one notice per call, so a module calls it in a loop. The callback runs on the calling
   thread, and a notice without a function still returns 0. */
int32_t zm_timer_wait_and_run(uintptr_t queue) {
  zm_timer_notice n = {0, 0};
  const int32_t rc = zm_call(ZM_TIMER_WAIT, queue, (uintptr_t)&n, ZM_NO_ARGS);
  if (rc == 0 && n.func) ((void (*)(uintptr_t))n.func)(n.data);
  return rc;
}
