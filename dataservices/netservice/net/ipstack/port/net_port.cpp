// The stack's port to the kernel layer: resource mutexes, signals, tasks,
// sleeps, the clock, the allocator and the panic.
//
// The mutex table is filled once by net_res_init, first thing in the
// stack's start-up, and never freed; before that, lock and unlock answer
// -1 and the caller goes on unlocked (nothing else runs stack code yet).
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "net_port.h"
#include "rtos/rtos.h"
#include "timer.h"
#include "timetick.h"
#include "zelt_mem.h"
#include "zelt_boot.h"

namespace {

zelt_mutex_t *g_res[NET_RES_COUNT];
bool g_create_suspended = false;
bool g_halted = false;
// The mutexes live in the boot's heap: each boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (zelt_mutex_t *&m : g_res) m = nullptr;
  g_create_suspended = g_halted = false;
});

// Cache maintenance of zelt_mem_cache_clean.
constexpr uint32_t kDataCache = 1, kCacheClean = 0, kCacheCleanAll = 3;
// The halted core's busy-wait step.
constexpr uint32_t kHaltSpinUs = 1000;

}  // namespace

extern "C" {

zelt_mutex_t *net_mutex_create(void) {
  auto *m = static_cast<zelt_mutex_t *>(NP_ALLOC(sizeof(zelt_mutex_t)));
  if (!m) return nullptr;
  if (zelt_pimutex_init(m) != 0) {
    NP_FREE(m);
    return nullptr;
  }
  return m;
}

int net_res_init(void) {
  for (uint32_t i = 0; i < NET_RES_COUNT; ++i) {
    if (g_res[i]) continue;
    g_res[i] = net_mutex_create();
    if (!g_res[i]) net_panic("mutex");
  }
  g_create_suspended = false;
  return 0;
}

int net_res_lock(net_resource_id id, uint32_t timeout_ticks) {
  if (id >= NET_RES_COUNT || !g_res[id]) return -1;
  int rc;
  if (timeout_ticks == NET_WAIT_FOREVER) rc = zelt_pimutex_lock(g_res[id]);
  else if (timeout_ticks == 0)  // one attempt, no wait
    rc = rtos_mutex_get(&g_res[id]->m, RTOS_NO_WAIT) == RTOS_SUCCESS ? 0 : -1;
  else
    rc = zelt_pimutex_lock_timed_ext(g_res[id],
                                     static_cast<uint64_t>(static_cast<int64_t>(
                                         static_cast<int32_t>(timeout_ticks))));
  return rc == 0 ? 0 : -2;
}

int net_res_unlock(net_resource_id id) {
  if (id >= NET_RES_COUNT) return 0;
  if (!g_res[id]) return -1;
  zelt_pimutex_unlock(g_res[id]);
  return 0;
}

zelt_signal_t *net_signal_create(void) {
  auto *s = static_cast<zelt_signal_t *>(NP_ALLOC(sizeof(zelt_signal_t)));
  if (!s) return nullptr;
  if (zelt_signal_init(s) != 0) {
    NP_FREE(s);
    return nullptr;
  }
  return s;
}

void net_signal_destroy(zelt_signal_t *s) {
  if (!s) return;
  zelt_signal_destroy(s);
  NP_FREE(s);
}

int net_signal_wait_bits(zelt_signal_t *s, uint32_t mask, int clear_on_return, int wait_all,
                         uint32_t timeout_ticks) {
  if (!s) return ZELT_EINVALID;
  uint32_t opts = (clear_on_return == 1 ? ZELT_SIGNAL_CLEAR : 0) |
                  (wait_all == 1 ? ZELT_SIGNAL_ALL : ZELT_SIGNAL_ANY);
  uint32_t bits = 0;
  const uint64_t t = timeout_ticks == NET_WAIT_FOREVER ? ZELT_TIME_FOREVER : timeout_ticks;
  return zelt_signal_wait_timed_ext(s, mask, opts, &bits, t);
}

int net_signal_wait(zelt_signal_t *s, uint32_t timeout_ticks) {
  return net_signal_wait_bits(s, 1, 1, 0, timeout_ticks);
}

int net_signal_set(zelt_signal_t *s, uint32_t bits) {
  if (s) zelt_signal_set(s, bits);
  return 0;
}

int ipstack_signal_wake(zelt_signal_t *s) { return net_signal_set(s, 1); }

void net_signal_init_copy(zelt_signal_t *slot, zelt_signal_t *scratch) {
  // The kernel object may not move once created: initialise it in place.
  (void)scratch;
  std::memset(slot, 0, sizeof *slot);
  zelt_signal_init(slot);
}

int net_signal_release(zelt_signal_t *s) {
  if (s) zelt_signal_destroy(s);
  return 0;
}

int net_task_create(net_task_entry entry, uint32_t stack_size, const char *name,
                    uint16_t priority, uint32_t spare, void *arg, zelt_thread_t *handle_out) {
  (void)spare;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  if (name) zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, priority);
  zelt_thread_attr_set_stack_size(&a, stack_size);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, entry, arg) != 0) return -1;
  if (g_create_suspended) zelt_thread_suspend(t);
  if (handle_out) *handle_out = t;
  return 0;
}

zelt_thread_t net_task_self(void) { return zelt_thread_get_id(); }
void net_task_suspend(zelt_thread_t t) { zelt_thread_suspend(t ? t : zelt_thread_get_id()); }
void net_task_resume(zelt_thread_t t) {
  if (t) zelt_thread_resume(t);
}

int net_task_exit(zelt_thread_t t) {
  if (t) return -1;
  thread_exit_current(0);
  return 0;
}

void net_task_sleep(uint32_t timeticks) {
  time_sleep_ms(static_cast<uint32_t>(timeticks / hw::kCounterTicksPerMs));
}

void net_task_sleep_tick(void) { zelt_sleep_timetick_nondeferrable(NET_TICKS_10MS); }

void net_task_yield(void) {
  if (!zelt_in_isr_context()) rtos_thread_relinquish();
}

int net_timetick_read(uint32_t out[2]) {
  const uint64_t t = timetick_get();
  out[0] = static_cast<uint32_t>(t);
  out[1] = static_cast<uint32_t>(t >> 32);
  return 0;
}

uint64_t net_time_ms(void) { return timetick_get() / 1000u; }
uint32_t net_now(void) { return static_cast<uint32_t>(net_time_ms()); }

void *NP_ALLOC(uint32_t size) {
  const uint32_t n = (size + 3u) & ~3u;
  return zelt_calloc(1, n ? n : 4);
}
void NP_FREE(void *block) { zelt_free(block); }

void net_crit_enter(void) {}
void net_crit_exit(void) {}
void net_port_preinit(void) {}

void net_panic(const char *text) {
  // The core stops here with interrupts masked, as on the chip: the loop
  // never blocks, so no other thread runs again (waiting for an interrupt
  // would hand the CPU on), the dog task can no longer pet, and the
  // watchdog's bite ends the run. The text goes where a dump reader looks
  // first, and the caches are cleaned so memory shows what the core had.
  rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_halted) {
    uint8_t *cr = err_crash_record();
    if (cr && text) {
      std::memset(cr + ERR_CR_AUX_MESSAGE, 0, ERR_CR_AUX_MESSAGE_SIZE);
      std::strncpy(reinterpret_cast<char *>(cr + ERR_CR_AUX_MESSAGE), text,
                   ERR_CR_AUX_MESSAGE_SIZE - 1);
    }
    zelt_mem_cache_clean(0, 0, kCacheCleanAll, kDataCache);
    g_halted = true;
    zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(&g_halted), sizeof g_halted, kCacheClean, kDataCache);
  }
  for (;;) busywait_us(kHaltSpinUs);
}

uint32_t secure_random_u32(void) {
  uint32_t v = 0;
  mem_heap_random_fill(&v, sizeof v);
  return v;
}

}  // extern "C"
