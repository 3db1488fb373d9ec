// The utility task "utilTask" (deletes OS-layer objects on request, so that
// a task, a timer callback or an application can have an object destroyed
// after it has returned) and the service task "TaskSrvc" (runs posted
// functions).
//
// Ownership: both queues' areas and both stacks are allocated once at their
// init and live for the run. A destroy request owns nothing: the object is
// the OS layer's, and the OS layer's deinit frees it.
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "zelt_boot.h"


namespace {

struct UtilRequest {
  uintptr_t kind;
  uintptr_t handle;
};
struct ServiceJob {
  uintptr_t fn;
  uintptr_t arg1;
  uintptr_t arg2;
};

constexpr uint32_t kUtilMessages = 10, kServiceMessages = 30;
constexpr uint32_t kUtilStackBytes = 2048, kServiceStackBytes = 2048;
constexpr uint32_t kUtilPriority = 254, kServicePriority = 10;
constexpr uint32_t kTickMs = RTOS_TICK_MS;
constexpr uint32_t kUtilRetryMs = 2000, kServiceRetryMs = 1000;

rtos_queue g_util_q, g_service_q;
rtos_thread g_util_task, g_service_task;
bool g_util_ready, g_service_ready;

// The two tasks and their queues are objects of one boot's kernel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_util_ready = g_service_ready = false; });

uint32_t ms_ticks(uint32_t ms) { return ms / kTickMs + 1; }

void destroy(uint32_t kind, void *h) {
  using Deinit = uint32_t (*)(void *);
  static constexpr Deinit kNone = nullptr;
  Deinit fn = kNone;
  switch (kind) {
    case YMRA_UTIL_TASK:
      if (ymra_os_taskTerminate(h) != 0) return;  // delete only after terminate
      fn = ymra_os_taskDelete;
      break;
    case YMRA_UTIL_SEM: fn = ymra_os_sem_deinit; break;
    case YMRA_UTIL_MTX: fn = ymra_os_mtx_deinit; break;
    case YMRA_UTIL_TMR: fn = ymra_os_tmr_deinit; break;
    case YMRA_UTIL_QUEUE: fn = ymra_os_q_deinit; break;
    case YMRA_UTIL_HWTMR: fn = ymra_hwTmr_deinit; break;
    default: break;
  }
  if (fn) fn(h);
}

void ymra_utility_task(uintptr_t) {
  for (;;) {
    UtilRequest r;
    const rtos_status st = rtos_queue_receive(&g_util_q, &r, RTOS_WAIT_FOREVER);
    if (st != RTOS_SUCCESS) {
      rtos_thread_sleep(ms_ticks(kUtilRetryMs));
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "utility Q ERROR %d", (int)st);
      continue;
    }
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "utility: %d", (int)r.kind);
    if (r.kind > YMRA_UTIL_HWTMR) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "invalid: %d", (int)r.kind);
      continue;
    }
    destroy((uint32_t)r.kind, reinterpret_cast<void *>(r.handle));
  }
}

void service_loop(uintptr_t) {
  for (;;) {
    ServiceJob j;
    const rtos_status st = rtos_queue_receive(&g_service_q, &j, RTOS_WAIT_FOREVER);
    if (st != RTOS_SUCCESS) {
      rtos_thread_sleep(ms_ticks(kServiceRetryMs));
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "taskSrvc_Q ERROR %d", (int)st);
      continue;
    }
    if (j.fn) reinterpret_cast<void (*)(uintptr_t, uintptr_t)>(j.fn)(j.arg1, j.arg2);
  }
}

bool start(rtos_queue *q, const char *qname, uint32_t msg_bytes, uint32_t messages, rtos_thread *t,
           const char *tname, void (*entry)(uintptr_t), uint32_t stack_bytes, uint32_t priority) {
  void *area = zelt_malloc(msg_bytes * messages);
  if (!area) return false;
  if (rtos_queue_create(q, qname, msg_bytes / sizeof(uint32_t), area, msg_bytes * messages) != RTOS_SUCCESS) {
    zelt_free(area);
    return false;
  }
  void *stack = zelt_malloc(stack_bytes);
  if (!stack ||
      rtos_thread_create(t, tname, entry, 0, stack, stack_bytes, priority, priority, 0, 1) != RTOS_SUCCESS) {
    zelt_free(stack);
    rtos_queue_delete(q);
    zelt_free(area);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int ymra_rm_util_init(void) {
  if (g_util_ready) return 1;
  if (!start(&g_util_q, "utilQ", sizeof(UtilRequest), kUtilMessages, &g_util_task, "utilTask", ymra_utility_task,
             kUtilStackBytes, kUtilPriority))
    return 0;
  g_util_ready = true;
  return 1;
}

int ymra_rm_service_init(void) {
  if (g_service_ready) return 1;
  if (!start(&g_service_q, "taskSrvQ", sizeof(ServiceJob), kServiceMessages, &g_service_task, "TaskSrvc",
             service_loop, kServiceStackBytes, kServicePriority))
    return 0;
  g_service_ready = true;
  return 1;
}

int32_t ymra_rm_destroy_request(uint32_t kind, void **handle) {
  if (kind > YMRA_UTIL_HWTMR || !handle) return -1;
  if (!g_util_ready) return 1;
  const UtilRequest r{kind, reinterpret_cast<uintptr_t>(*handle)};
  if (rtos_queue_send(&g_util_q, &r, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) return 1;
  *handle = nullptr;
  return 0;
}

int32_t ymra_rm_service_post(void (*fn)(uintptr_t, uintptr_t), uintptr_t arg1, uintptr_t arg2, uint32_t timeout) {
  if (!fn) return -1;
  if (!g_service_ready) return 0;
  const ServiceJob j{reinterpret_cast<uintptr_t>(fn), arg1, arg2};
  return rtos_queue_send(&g_service_q, &j, timeout) == RTOS_SUCCESS ? 1 : 0;
}

}  // extern "C"
