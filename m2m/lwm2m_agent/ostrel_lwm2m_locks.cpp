// The nine agent mutexes and the semaphore helpers of ostrel_lwm2m_init.h.
// The mutexes are module-API mutexes, which let their owner take them
// again (nested ownership, as many puts as gets); every agent mutex relies
// on that. They are made once, in index order, by the first of their users
// to start (the LWM2M AT commands, registered before the agents start, or
// the agents' own start-up); a later call finds them made.
#include <atomic>
#include <cstring>

#include "ostrel_lwm2m_init.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_locks";
constexpr uint32_t kSemNameMax = 20;  // a name must be shorter

const char *const kNames[LWM2M_MTX_COUNT] = {"myMtxDtls",       "myMtxAgentObjInit", "myMtxCoapInit",
                                             "myMtxAppConfig",  "myMtxConnConfig",   "myMtxConnStat",
                                             "myMtxAtCommands", "myMtxInitEvents",   "myMtxCoapBw"};

// Written once under g_made_lock; read lock-free by every user.
std::atomic<YMRA_OS_MTX_HANDLE> g_mutexes[LWM2M_MTX_COUNT];
zelt_lazy_pimutex g_made_lock;  // two first users starting at once make one set

// The set is made once per boot: its module-API mutexes live in that boot's
// handle table, so a new boot makes them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (auto &m : g_mutexes) m.store(nullptr, std::memory_order_relaxed);
});

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_mutex_create(YMRA_OS_MTX_HANDLE *out, const char *name, uint32_t inherit) {
  if (!out) {
    LWM2M_ERROR("Agent initialization: Invalid parameters.");
    return 254;
  }
  YMRA_OS_MTX_ATTR_HANDLE attr = nullptr;
  if (ymra_os_mtx_setAttrItem(&attr, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_MTX_ATTR_INHERIT,
                              YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(inherit)) == 0 &&
      ymra_os_mtx_init(out, &attr) == 0)
    return 0;
  LWM2M_ERROR("Agent initialization: Error occurs setting mutex attibutes.");
  if (attr && ymra_os_mtx_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0)) != 0)
    LWM2M_ERROR("Agent initialization: Failed deleting attributes.");
  *out = nullptr;
  return 28;
}

int32_t ostrel_lwm2m_utils_mutexes_init(void) {
  zelt_pimutex_guard made(g_made_lock.get());
  for (uint32_t i = 0; i < LWM2M_MTX_COUNT; i++) {
    if (g_mutexes[i].load(std::memory_order_acquire)) continue;  // made before: the set is made once
    YMRA_OS_MTX_HANDLE m = nullptr;
    if (ostrel_lwm2m_utils_mutex_create(&m, kNames[i], 0) != 0) {
      LWM2M_ERROR("Agent initialization: Error occurs creating mutex.");
      for (uint32_t j = i; j-- > 0;) ymra_os_mtx_deinit(g_mutexes[j].exchange(nullptr));
      return -1;
    }
    g_mutexes[i].store(m, std::memory_order_release);
  }
  return 0;
}

YMRA_OS_MTX_HANDLE ostrel_lwm2m_utils_mutex_get(uint32_t index) {
  return index < LWM2M_MTX_COUNT ? g_mutexes[index].load(std::memory_order_acquire) : nullptr;
}

YMRA_OS_MTX_HANDLE ostrel_lwm2m_static_get_mutex(void) {
  return ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_AGENT_OBJ_INIT);
}

int32_t ostrel_lwm2m_utils_mtx_lock(const char *file, uint32_t line, YMRA_OS_MTX_HANDLE mtx) {
  const int32_t rc = !mtx ? -2 : ymra_os_mtx_get(mtx, YMRA_OS_WAIT_FOREVER) == 0 ? 0 : -1;
  if (rc != 0) ymra_trace_log(file, line, TC_LWM2M, 2, "Error acquiring mutex %p. RES %d", mtx, (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_mtx_unlock(const char *file, uint32_t line, YMRA_OS_MTX_HANDLE mtx) {
  const int32_t rc = !mtx ? -2 : ymra_os_mtx_put(mtx) == 0 ? 0 : -1;
  if (rc != 0) ymra_trace_log(file, line, TC_LWM2M, 2, "Error releasing mutex %p. RES %d", mtx, (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_sem_deinit(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem,
                                      YMRA_OS_SEM_ATTR_HANDLE *attr) {
  int32_t rc = 0;
  if (sem && ymra_os_sem_deinit(sem) != 0) {
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Deinit SEM failed");
    rc = -1;
  }
  if (attr && *attr) {
    const YMRA_OS_RESULT_E r = ymra_os_sem_setAttrItem(attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    if (r != 0) ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "SemAttr delete failed. RES %hu", (unsigned short)r);
    else *attr = nullptr;
  }
  return rc;
}

int32_t ostrel_lwm2m_utils_sem_init(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE *out,
                                    YMRA_OS_SEM_ATTR_HANDLE *attr, const char *name) {
  if (!out || !attr || !name || strnlen(name, kSemNameMax) >= kSemNameMax) {
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Init SEM failed");
    return -2;
  }
  if (*out) return 0;
  const YMRA_OS_RESULT_E r =
      ymra_os_sem_setAttrItem(attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_SEM_ATTR_INITIAL,
                              YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_BINARY), YMRA_OS_V(1),
                              YMRA_OS_V(name));
  if (r != 0) {
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "SemAttr create failed. RES  %hu", (unsigned short)r);
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Init SEM failed");
    return -1;
  }
  if (ymra_os_sem_init(out, attr) != 0) {
    ostrel_lwm2m_utils_sem_deinit(file, line, *out, attr);
    *out = nullptr;
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Init SEM failed");
    return -1;
  }
  *attr = nullptr;  // consumed by the semaphore
  return 0;
}

int32_t ostrel_lwm2m_utils_sem_get(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem) {
  if (!sem) return -2;
  if (ymra_os_sem_get(sem, YMRA_OS_WAIT_FOREVER) != 0) {
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Error acquiring sem %p. RES %d", static_cast<void *>(sem), -1);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_sem_put(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem) {
  if (!sem) return -2;
  if (ymra_os_sem_put(sem) != 0) {
    ostrel_lwm2m_log(file, line, TC_LWM2M, 2, "Error releasing sem %p. RES %d", static_cast<void *>(sem), -1);
    return -1;
  }
  return 0;
}

}  // extern "C"
