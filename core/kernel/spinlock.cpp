// Inter-processor spinlocks by index. The hardware is behind a driver table
// that the shared-memory code installs; this file adds the local side: other
// threads of this processor are kept out by one mutex, and the owner runs at
// priority 0 while it holds any spinlock, so it cannot be pre-empted while
// another processor spins.
//
// Nesting record: one word, saved priority of the owner in bits 0-15 and the
// nesting depth in bits 16-31, changed only under the spinlock mutex. The
// mutex is recursive in the kernel, so one thread may nest spinlocks; the
// saved priority is restored only when the outermost one is released.
#include "zelt.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kPriorityMask = 0xFFFFu;
constexpr uint32_t kDepthShift = 16;
constexpr uint32_t kDepthOne = 1u << kDepthShift;
constexpr uint32_t kRaisedPriority = 0;

zelt_spinlock_driver g_driver;
zelt_mutex_t g_mutex;
uint32_t g_nesting;

uint32_t depth() { return g_nesting >> kDepthShift; }

void enter_local(rtos_thread *self) {
  zelt_pimutex_lock(&g_mutex);
  if (depth() == 0 && self != nullptr) {
    const uint32_t saved = self->user_priority & kPriorityMask;
    uint32_t old = 0;
    rtos_thread_priority_change(self, kRaisedPriority, &old);
    g_nesting = saved;
  }
  g_nesting += kDepthOne;
}

void leave_local(rtos_thread *self) {
  g_nesting -= kDepthOne;
  if (depth() == 0) {
    if (self != nullptr) {
      uint32_t old = 0;
      rtos_thread_priority_change(self, g_nesting & kPriorityMask, &old);
    }
    g_nesting = 0;
  }
  zelt_pimutex_unlock(&g_mutex);
}

}  // namespace

extern "C" void zelt_spinlock_set_driver(const zelt_spinlock_driver *d) {
  // The kernel refuses to create a mutex that is already live, so calling
  // this again keeps the existing one (and a restarted kernel gets a new one).
  zelt_pimutex_init(&g_mutex);
  if (d != nullptr) {
    g_driver = *d;
  } else {
    g_driver = zelt_spinlock_driver{};
  }
}

extern "C" void spin_lock(uint32_t index) {
  if (index >= g_driver.count) ZELT_FATAL_AT("spinlock", 174, index, g_driver.count, 0);
  enter_local(rtos_thread_identify());
  if (g_driver.lock) g_driver.lock(index);
}

extern "C" void spin_unlock(uint32_t index) {
  if (index >= g_driver.count) ZELT_FATAL_AT("spinlock", 211, index, g_driver.count, 0);
  if (g_driver.held == nullptr || g_driver.held(index) == 0) ZELT_FATAL_AT("spinlock", 218, index, 0, 0);
  // Held by this processor but not entered by this thread: releasing it
  // would free another thread's spinlock and corrupt the nesting record.
  rtos_thread *self = rtos_thread_identify();
  if (depth() == 0 || g_mutex.m.owner != self) ZELT_FATAL_AT("spinlock", 218, index, depth(), 0);
  if (g_driver.release) g_driver.release(index);
  leave_local(self);
}
