// CoreMutex: lock handles of two kinds (a kernel priority-inheritance mutex
// per handle, or the one shared do-nothing handle) and the global lockless
// mode that code locking through handles checks first.
#include <atomic>

#include "CoreUtils.h"
#include "err.h"
#include "memheap.h"
#include "zelt.h"

namespace {

std::atomic<bool> g_lockless{false};

int os_lock(void *impl) { return impl ? zelt_pimutex_lock(static_cast<zelt_mutex_t *>(impl)) : -4; }
int zelt_pimutex_try_lock(void *impl) {
  if (!impl) return -4;
  // A zero timeout does not wait: taken or busy.
  return zelt_pimutex_lock_timed(static_cast<zelt_mutex_t *>(impl), 0) == 0 ? 0 : -7;
}
int os_unlock(void *impl) { return impl ? zelt_pimutex_unlock(static_cast<zelt_mutex_t *>(impl)) : -4; }
int os_destroy(void *impl) {
  if (!impl) return -4;
  zelt_pimutex_destroy(static_cast<zelt_mutex_t *>(impl));
  zelt_free(impl);
  return 0;
}
int nop(void *) { return 0; }

constexpr CoreMutexOps kOsOps = {os_lock, zelt_pimutex_try_lock, os_unlock, os_destroy};
constexpr CoreMutexOps kNoneOps = {nop, nop, nop, nop};
CoreMutex g_none = {nullptr, &kNoneOps, 0};

}  // namespace

extern "C" {

CoreMutex *CoreMutex_Create(uint32_t kind, uint32_t attributes) {
  if (kind == CORE_MUTEX_KIND_NONE) return &g_none;
  auto *m = static_cast<CoreMutex *>(zelt_calloc(1, sizeof(CoreMutex)));
  if (!m) ERR_FATAL_AT("CoreMutex", __LINE__, kind, attributes, 0);
  if (attributes & CORE_MUTEX_ATTR_UNSUPPORTED) ERR_FATAL_AT("CoreMutex", __LINE__, kind, attributes, -1);
  m->attributes = static_cast<uint8_t>(attributes);
  auto *impl = static_cast<zelt_mutex_t *>(zelt_calloc(1, sizeof(zelt_mutex_t)));
  if (!impl || zelt_pimutex_init(impl) != 0) {
    zelt_free(impl);
    zelt_free(m);
    return nullptr;
  }
  m->impl = impl;
  m->ops = &kOsOps;
  return m;
}

void CoreMutex_Destroy(CoreMutex *m) {
  if (!m || m == &g_none) return;
  if (!m->ops || !m->ops->destroy) ERR_FATAL_AT("CoreMutex", __LINE__, 0, 0, 0);
  m->ops->destroy(m->impl);
  zelt_free(m);
}

void Core_MutexLock(CoreMutex *m) {
  if (m && !g_lockless.load(std::memory_order_relaxed)) m->ops->lock(m->impl);
}
void Core_MutexUnlock(CoreMutex *m) {
  if (m && !g_lockless.load(std::memory_order_relaxed)) m->ops->unlock(m->impl);
}
int Core_MutexTryLock(CoreMutex *m) {
  if (!m) return -4;
  if (g_lockless.load(std::memory_order_relaxed)) return 0;
  return m->ops->try_lock(m->impl);
}

void CoreMutex_LocklessModeEnable(void) { g_lockless = true; }
void CoreMutex_LocklessModeDisable(void) { g_lockless = false; }
int CoreMutex_LocklessMode(void) { return g_lockless ? 1 : 0; }

void CoreThread_SetPriority(void *thread, uint32_t core_priority) {
  zelt_thread_set_priority(static_cast<zelt_thread_t>(thread), (255u - core_priority) & 0xFFFFu);
}
uint32_t CoreThread_GetPriority(void) {
  return 255u - static_cast<uint32_t>(zelt_thread_get_priority(zelt_thread_get_id()));
}

}  // extern "C"
