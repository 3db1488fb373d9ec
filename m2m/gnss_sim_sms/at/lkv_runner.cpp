// The LKV service's task runner (lkv_runner.h) on the module API's tasks
// and queues.
#include "lkv_runner.h"

#include <cstdio>
#include <cstring>

#include "ymra_os.h"

namespace {

constexpr int kSlots = 32;
constexpr uint32_t kMsgWords = 3;
constexpr uint32_t kMsgBytes = kMsgWords * 4;

struct Slot {
  YMRA_OS_TASK_HANDLE task;
  YMRA_OS_Q_HANDLE queue;
  lkv_task_handler handler;
  bool used;
  char name[64];
  void *area;
};

Slot g_slots[kSlots];
bool g_ready = false;
YMRA_OS_TASK_HANDLE g_owner = nullptr;

// Every runner task: the next message of its queue, waiting without limit,
// to its handler; a failed receive ends the task.
void task_loop(uintptr_t arg) {
  Slot &s = g_slots[arg];
  for (;;) {
    uint32_t m[kMsgWords] = {};
    if (ymra_os_q_rx(s.queue, m, YMRA_OS_WAIT_FOREVER) != YMRA_OS_SUCCESS) return;
    if (s.handler) s.handler(m[0], m[1], m[2]);
  }
}

void release(Slot &s) {
  if (s.queue) ymra_os_q_deinit(s.queue);
  ymra_os_free(s.area);
  s = Slot{};
}

int checked(int id) {
  if (!g_ready) return -1;
  if (id < 1 || id > kSlots) return -20;
  if (!g_slots[id - 1].used) return -21;
  return 0;
}

}  // namespace

int lkv_runner_init(void) {
  for (Slot &s : g_slots) s = Slot{};
  g_ready = true;
  g_owner = ymra_os_taskGetId();
  return g_owner ? 0 : -1;
}

int lkv_task_create(const char *name, uint32_t stack, uint32_t level, uint32_t queue_len, lkv_task_handler handler) {
  if (!g_ready) return -1;
  if (level < 1 || level > 32) return -2;
  if (stack < 1024 || stack > 32768) return -3;
  if (queue_len < 1 || queue_len > 100) return -4;
  int i = 0;
  while (i < kSlots && g_slots[i].used) i++;
  if (i == kSlots) return -5;
  Slot &s = g_slots[i];
  s.used = true;  // taken while it is made
  s.handler = handler;
  if (name)
    std::snprintf(s.name, sizeof s.name, "%s", name);
  else
    std::snprintf(s.name, sizeof s.name, "Task%d", i + 1);
  s.area = ymra_os_calloc(queue_len * kMsgBytes);
  if (!s.area) {
    release(s);
    return -6;
  }
  YMRA_OS_Q_ATTR_HANDLE qa = nullptr;
  if (ymra_os_q_setAttrItem(&qa, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS, YMRA_OS_Q_ATTR_AREA,
                            YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("Myqueue1"), YMRA_OS_V(kMsgWords),
                            YMRA_OS_V(s.area), YMRA_OS_V(queue_len * kMsgBytes)) != YMRA_OS_SUCCESS) {
    release(s);
    return -7;
  }
  if (ymra_os_q_init(&s.queue, &qa) != YMRA_OS_SUCCESS) {
    s.queue = nullptr;
    release(s);
    return -8;
  }
  const uint32_t prio = 200 + level;
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V(s.name), YMRA_OS_V(stack), YMRA_OS_V(prio), YMRA_OS_V(prio),
                              YMRA_OS_V(1)) != YMRA_OS_SUCCESS) {
    release(s);
    return -9;
  }
  if (ymra_os_taskCreate(&s.task, &ta, task_loop, (uintptr_t)i) != YMRA_OS_SUCCESS) {
    s.task = nullptr;
    release(s);
    return -10;
  }
  return i + 1;
}

int lkv_task_send(int id, uint32_t type, uint32_t param1, uint32_t param2) {
  if (const int rc = checked(id)) return rc;
  const uint32_t m[kMsgWords] = {type, param1, param2};
  return ymra_os_q_tx(g_slots[id - 1].queue, m, YMRA_OS_NO_WAIT, 0) == YMRA_OS_SUCCESS ? 1 : -22;
}

int lkv_task_find(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < kSlots; i++)
    if (g_slots[i].used && std::strcmp(g_slots[i].name, name) == 0) return i;
  return -1;
}

int lkv_task_destroy(int id) {
  if (const int rc = checked(id)) return rc;
  Slot &s = g_slots[id - 1];
  if (const uint32_t rc = ymra_os_taskTerminate(s.task)) return (int)rc;
  if (const uint32_t rc = ymra_os_taskDelete(s.task)) return (int)rc;
  s.task = nullptr;
  if (const uint32_t rc = ymra_os_q_deinit(s.queue)) return (int)rc;
  s.queue = nullptr;
  release(s);
  return 0;
}
