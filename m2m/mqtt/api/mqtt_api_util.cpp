// Shared by the MQTT and MQTT-SN module APIs: owned string copies, the
// semaphores and the tasks of an instance.
#include "mqtt_api_util.h"

#include <cstring>

#include "mqtt_trace.h"

namespace mqttapi {

namespace {
constexpr uint32_t kTaskStackBytes = 6144;
constexpr uint32_t kTaskEndWaitMs = 5000;
constexpr uint32_t kUseWaitTraceTicks = 5000;
constexpr uint32_t kMsgWords = (sizeof(uintptr_t) + 3) / 4;
using Msg = uintptr_t[kMsgWords * 4 / sizeof(uintptr_t) + 1];
}  // namespace

char *dup(const char *s) {
  const size_t n = std::strlen(s);
  auto *d = static_cast<char *>(ymra_os_malloc(static_cast<uint32_t>(n + 1)));
  if (d) std::memcpy(d, s, n + 1);
  return d;
}

void release(char *&s) {
  if (s) ymra_os_free(s);
  s = nullptr;
}

int32_t replace(char *&slot, const char *value) {
  if (!value) return MQTT_CODE_ERROR_BAD_ARG;
  char *d = dup(value);
  if (!d) return MQTT_CODE_ERROR_MEMORY;
  release(slot);
  slot = d;
  return 0;
}

YMRA_OS_SEM_HANDLE make_sem(const char *name, uint32_t initial, const char *attr_fail, const char *init_fail) {
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  YMRA_OS_SEM_HANDLE s = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(YMRA_OS_SEM_COUNTING),
                              YMRA_OS_V(initial)) != 0) {
    MQTT_ERR("%s", attr_fail);
    return nullptr;
  }
  if (ymra_os_sem_init(&s, &a) != 0) {
    MQTT_ERR("%s", init_fail);
    return nullptr;
  }
  return s;
}

YMRA_OS_TASK_HANDLE make_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry, uintptr_t arg,
                              uint32_t *rc) {
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  YMRA_OS_TASK_HANDLE t = nullptr;
  uint32_t r = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                       YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                       YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V(name),
                                       YMRA_OS_V(kTaskStackBytes), YMRA_OS_V(priority), YMRA_OS_V(priority),
                                       YMRA_OS_V(1));
  if (r == 0) r = ymra_os_taskCreate(&t, &ta, entry, arg);
  if (rc) *rc = r;
  return r == 0 ? t : nullptr;
}

int Family::slot(const void *c) const {
  if (!c) return -1;
  for (int i = 0; i < static_cast<int>(kMaxInstances); i++)
    if (items_[i] == c) return i;
  return -1;
}

bool Family::listed(const void *c) {
  zelt_pimutex_guard g(lock_.get());
  return slot(c) >= 0;
}

void Family::leave(const void *c) {
  zelt_pimutex_guard g(lock_.get());
  const int i = slot(c);
  if (i >= 0 && users_[i] > 0) users_[i]--;
}

void Family::wait_unused(const void *c) {
  const bool on_ping = ping_task_ && ymra_os_taskGetId() == ping_task_;
  const uint8_t own = on_ping ? 1 : 0;
  for (uint32_t waited = 0;; waited++) {
    {
      zelt_pimutex_guard g(lock_.get());
      const int i = slot(c);
      if (i < 0 || users_[i] <= own) return;
    }
    if (waited == kUseWaitTraceTicks) MQTT_ERR("MQTT: a task is still inside the instance, waiting");
    ymra_os_taskSleep(1);
  }
}

uint32_t Family::count() {
  zelt_pimutex_guard g(lock_.get());
  uint32_t n = 0;
  for (void *p : items_) n += p != nullptr;
  return n;
}

bool Family::add(void *c) {
  zelt_pimutex_guard g(lock_.get());
  for (void *&p : items_)
    if (!p) {
      p = c;
      return true;
    }
  return false;
}

void Family::remove(void *c) {
  // Still listed while the others leave, so wait_unused finds its count;
  // the caller's status already keeps new uses out.
  wait_unused(c);
  zelt_pimutex_guard g(lock_.get());
  const int i = slot(c);
  if (i < 0) return;
  items_[i] = nullptr;
  users_[i] = 0;
}

bool Family::make_queue(uint32_t *attr_rc, uint32_t *init_rc) {
  *attr_rc = *init_rc = 0;
  if (queue_) return true;
  YMRA_OS_Q_ATTR_HANDLE qa = nullptr;
  *attr_rc = ymra_os_q_setAttrItem(&qa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                                   YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("ping_queue"),
                                   YMRA_OS_V(kMsgWords), YMRA_OS_V(kMsgWords * 4 * kQueueDepth));
  if (*attr_rc == 0) *init_rc = ymra_os_q_init(&queue_, &qa);
  if (*attr_rc == 0 && *init_rc == 0) return true;
  queue_ = nullptr;
  return false;
}

bool Family::make_ping_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry) {
  if (!ping_task_) ping_task_ = make_task(name, priority, entry, 0);
  return ping_task_ != nullptr;
}

uint32_t Family::post(void *c) {
  const Msg msg = {reinterpret_cast<uintptr_t>(c)};
  return queue_ ? ymra_os_q_tx(queue_, msg, YMRA_OS_NO_WAIT, 0) : YMRA_OS_ERR_NULL;
}

uint32_t Family::take(void **c) {
  Msg msg = {};
  const uint32_t rc = queue_ ? ymra_os_q_rx(queue_, msg, YMRA_OS_WAIT_FOREVER) : YMRA_OS_ERR_NULL;
  if (rc == 0) *c = reinterpret_cast<void *>(msg[0]);
  return rc;
}

void Family::end_shared_when_empty() {
  if (count() != 0) return;
  if (ping_task_) {
    if (const uint32_t rc = ymra_os_taskTerminate(ping_task_))
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Task terminate failed : %d\n", (int)rc);
    if (const uint32_t rc = ymra_os_taskDelete(ping_task_))
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Task destroy failed : %d\n", (int)rc);
  }
  if (queue_) ymra_os_q_deinit(queue_);
  ping_task_ = nullptr;
  queue_ = nullptr;
}

int32_t reap_task(YMRA_OS_TASK_HANDLE &task, YMRA_OS_SEM_HANDLE done) {
  if (!task) return RTOS_SUSPENDED;
  int32_t state = RTOS_COMPLETED;
  if (ymra_os_sem_get(done, ymra_os_ms2ticks(kTaskEndWaitMs)) != 0) {
    state = RTOS_TERMINATED;
    if (const uint32_t rc = ymra_os_taskTerminate(task))
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Task terminate failed : %d\n", (int)rc);
  }
  // A task that gave `done` may still be on its way out: its delete is
  // refused until it has returned.
  uint32_t rc = ymra_os_taskDelete(task);
  for (int i = 0; i < 100 && rc != 0; i++) {
    ymra_os_taskSleep(1);
    rc = ymra_os_taskDelete(task);
  }
  if (rc != 0) {
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Task delete failed : %d\n", (int)rc);
    state = RTOS_READY;
  }
  task = nullptr;
  return state;
}

}  // namespace mqttapi
