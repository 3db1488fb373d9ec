// Kernel-layer timers on the kernel's application timers.
//
// Ownership: zelt_timer_create allocates the timer record from the default
// heap and its deferred routine; zelt_timer_delete frees both (the record
// even when the kernel refuses the delete). The handle is the record's
// address; the kernel's timer control block comes first in it, so its first
// word is the control block's identifier.
//
// The kernel calls the expiry function in its timer context: it only sets
// signal bits or queues the timer's deferred routine, which runs the
// callback on the deferred worker. An expiry that comes while the previous
// run is still queued merges into it.
#include <cstdlib>
#include <cstring>

#include "memheap.h"
#include "err.h"
#include "zelt_timer.h"
#include "dsr.h"

namespace {

constexpr uint32_t kKitTimerId = RTOS_TIMER_ID;  // identifier of a live kernel timer block
constexpr uint64_t kKernelTick = ZELT_TICKS_PER_KERNEL_TICK;
constexpr uint64_t kHalfTick = kKernelTick / 2;
constexpr uint8_t kRoutinePriority = 2;
constexpr uint32_t kAttrWordsCopied = 10;  // duration, reload, remaining (2 each), option, type, fn, arg

}  // namespace

struct zelt_timer_obj {
  rtos_timer tcb;
  zelt_timer_attr_t attr;  // the first ten words are the copy taken at creation
  dsr_obj *routine;  // deferred run of the callback, on the interrupt-class workers
};

extern "C" uint32_t zelt_timer_ticks_from_timetick(uint64_t counter_ticks) {
  const uint32_t low = (uint32_t)counter_ticks;  // the low word only
  return (uint32_t)(low / kKernelTick + (low % kKernelTick >= kHalfTick ? 1 : 0));
}

namespace {

void runner(dsr_obj *, uintptr_t context, uintptr_t) {
  auto *rec = reinterpret_cast<zelt_timer_obj *>(context);
  if (!rec) ERR_FATAL_AT("zelt_timer", 122, 0, 0, 0);
  if (rec->attr.type == ZELT_TIMER_NOTIFY_CALLBACK && rec->attr.func_or_signal)
    reinterpret_cast<zelt_timer_cb_t>(rec->attr.func_or_signal)(rec->attr.arg_or_mask);
}

void expiry(uintptr_t input) {
  auto *rec = reinterpret_cast<zelt_timer_obj *>(input);
  if (!rec) ERR_FATAL_AT("zelt_timer", 139, 0, 0, 0);
  switch (rec->attr.type) {
    case ZELT_TIMER_NOTIFY_CALLBACK:
      dsr_enqueue(rec->routine, 0);
      break;
    case ZELT_TIMER_NOTIFY_SIGNAL:
      zelt_signal_set(reinterpret_cast<zelt_signal_t *>(rec->attr.func_or_signal),
                      (uint32_t)rec->attr.arg_or_mask);
      break;
    default:
      ERR_FATAL_AT("zelt_timer", 158, (uint32_t)input, rec->attr.type, 0);
  }
}

}  // namespace

extern "C" {

void zelt_timer_attr_init(zelt_timer_attr_t *attr) {
  if (attr) std::memset(attr, 0, sizeof *attr);
}

uint32_t zelt_timer_attr_set_duration(zelt_timer_attr_t *attr, uint64_t duration_ticks) {
  const uint32_t k = zelt_timer_ticks_from_timetick(duration_ticks);
  if (attr) attr->duration = k;
  return k;
}

void zelt_timer_attr_set_reload(zelt_timer_attr_t *attr, uint64_t reload_ticks) {
  if (attr) attr->reload = zelt_timer_ticks_from_timetick(reload_ticks);
}

void zelt_timer_attr_set_callback(zelt_timer_attr_t *attr, zelt_timer_cb_t fn, uintptr_t arg) {
  if (!attr) return;
  attr->type = ZELT_TIMER_NOTIFY_CALLBACK;
  attr->func_or_signal = reinterpret_cast<uintptr_t>(fn);
  attr->arg_or_mask = arg;
}

void zelt_timer_attr_set_signal(zelt_timer_attr_t *attr, zelt_signal_t *signal, uint32_t mask) {
  if (!attr) return;
  attr->type = ZELT_TIMER_NOTIFY_SIGNAL;
  attr->func_or_signal = reinterpret_cast<uintptr_t>(signal);
  attr->arg_or_mask = mask;
}

void zelt_timer_attr_set_option(zelt_timer_attr_t *attr, uint32_t option) {
  if (attr) attr->option = option;
}

void zelt_timer_attr_set_options(zelt_timer_attr_t *attr, uint32_t options) { zelt_timer_attr_set_option(attr, options); }

void zelt_timer_attr_set_name(zelt_timer_attr_t *attr, const char *name) {
  if (!attr) return;
  std::memset(attr->name, 0, sizeof attr->name);
  if (name) std::strncpy(attr->name, name, sizeof attr->name - 1);
}

int zelt_timer_create(zelt_timer_t *out, const zelt_timer_attr_t *attr) {
  if (!out || !attr) return ZELT_EINVALID;
  if ((attr->option & ZELT_TIMER_OPT_ONESHOT) && attr->reload != 0) return ZELT_EINVALID;
  const bool run_now = !(attr->option & ZELT_TIMER_OPT_STOPPED);
  auto *rec = static_cast<zelt_timer_obj *>(zelt_calloc(1, sizeof(zelt_timer_obj)));
  if (!rec) return ZELT_ENOMEM;
  if (!dsr_create(&rec->routine, runner, reinterpret_cast<uintptr_t>(rec), kRoutinePriority,
                  DSR_CLASS_ISR)) {
    zelt_free(rec);
    return ZELT_EFATAL;
  }
  static_assert(kAttrWordsCopied * 4 <= sizeof(zelt_timer_attr_t));
  rec->attr.duration = attr->duration;
  rec->attr.reload = attr->reload;
  rec->attr.remaining = attr->remaining;
  rec->attr.option = attr->option;
  rec->attr.type = attr->type;
  rec->attr.func_or_signal = attr->func_or_signal;
  rec->attr.arg_or_mask = attr->arg_or_mask;
  std::memcpy(rec->attr.name, attr->name, sizeof rec->attr.name);
  rec->attr.name[sizeof rec->attr.name - 1] = 0;
  // Kernel tick counts are 32-bit: the words were stored from a 32-bit value.
  if (rtos_timer_create(&rec->tcb, rec->attr.name[0] ? rec->attr.name : "zelt_timer", expiry, reinterpret_cast<uintptr_t>(rec),
                        (uint32_t)attr->duration, (uint32_t)attr->reload,
                        run_now ? RTOS_AUTO_ACTIVATE : RTOS_NO_ACTIVATE) != RTOS_SUCCESS) {
    dsr_object_destroy(rec->routine);
    zelt_free(rec);
    return ZELT_EFATAL;
  }
  *out = rec;
  return ZELT_EOK;
}

int zelt_timer_start(zelt_timer_t timer) {
  if (!timer) return ZELT_EINVALID;
  return rtos_timer_activate(&timer->tcb) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

int zelt_timer_stop(zelt_timer_t timer) {
  if (!timer) return ZELT_EINVALID;
  return rtos_timer_deactivate(&timer->tcb) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

int zelt_timer_restart(zelt_timer_t timer, uint64_t duration_ticks) {
  if (!timer) return ZELT_EINVALID;
  // The stored attributes keep the creation's duration and reload.
  if (rtos_timer_deactivate(&timer->tcb) != RTOS_SUCCESS) return ZELT_EFATAL;
  if (rtos_timer_change(&timer->tcb, zelt_timer_ticks_from_timetick(duration_ticks), 0) != RTOS_SUCCESS)
    return ZELT_EFATAL;
  if (rtos_timer_activate(&timer->tcb) != RTOS_SUCCESS) return ZELT_EFATAL;
  return ZELT_EOK;
}

int zelt_timer_get_attr(zelt_timer_t timer, zelt_timer_attr_t *out) {
  if (!timer || !out) return ZELT_EINVALID;
  uint32_t active = 0, remaining = 0;
  if (rtos_timer_info(&timer->tcb, &active, &remaining, nullptr) != RTOS_SUCCESS)
    return ZELT_EFATAL;
  out->duration = timer->attr.duration;
  out->reload = timer->attr.reload;
  out->option = timer->attr.option;
  out->type = timer->attr.type;
  out->func_or_signal = timer->attr.func_or_signal;
  out->arg_or_mask = timer->attr.arg_or_mask;
  std::memcpy(out->name, timer->attr.name, sizeof out->name);
  out->remaining = (uint64_t)remaining * kKernelTick;
  return ZELT_EOK;
}

int zelt_timer_delete(zelt_timer_t timer) {
  if (!timer) return ZELT_EINVALID;
  uint32_t first_word;
  std::memcpy(&first_word, timer, sizeof first_word);
  if (first_word != kKitTimerId) return ZELT_EINVALID;
  const rtos_status st = rtos_timer_delete(&timer->tcb);
  dsr_object_destroy(timer->routine);
  zelt_free(timer);
  return st == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

zelt_timer_t zelt_timer_create_oneshot_ms(uint32_t ms, zelt_timer_cb_t fn, uintptr_t arg) {
  zelt_timer_attr_t a;
  zelt_timer_attr_init(&a);
  zelt_timer_attr_set_callback(&a, fn, arg);
  zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(ms));
  zelt_timer_attr_set_option(&a, 9);  // one-shot, bit 3
  zelt_timer_t t = nullptr;
  if (zelt_timer_create(&t, &a) != ZELT_EOK) return nullptr;
  zelt_timer_start(t);
  return t;
}

zelt_timer_t zelt_timer_create_signal_ms(const char *name, uint32_t ms, zelt_signal_t *signal, uint32_t mask) {
  zelt_timer_attr_t a;
  zelt_timer_attr_init(&a);
  zelt_timer_attr_set_name(&a, name);
  zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(ms));
  zelt_timer_attr_set_signal(&a, signal, mask);
  zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
  zelt_timer_t t = nullptr;
  return zelt_timer_create(&t, &a) == ZELT_EOK ? t : nullptr;
}

}  // extern "C"
