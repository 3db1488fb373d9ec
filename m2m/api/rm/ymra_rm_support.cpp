// Callback slots, event delivery into applications, the request-support
// tasks "rmSuppDelete" and "TaskSuppReqInd", and queued calls.
//
// A callback slot is a task with its queue. Delivering an event takes one
// unit of the slot semaphore (at most eight slots in use), then one of the
// three prepared slots or a dynamic slot allocated for this event, binds it
// to the application and posts the event to it. The slot's task hands the
// event to the application's callback thread, so the handler runs in the
// application's own context and unprivileged, and then gives the slot
// back: a prepared slot becomes free, a dynamic one goes to "rmSuppDelete",
// which deletes its task and queue, frees it and returns the unit.
//
// Ownership: prepared slots are static; a dynamic slot (its record, stack
// and queue area in one allocation) belongs to its task until posted to the
// delete queue, then to "rmSuppDelete", which frees it. Locks: the slot
// lock "rmSuppMtx" guards the free flags and the slot count and is never
// held while the table lock is taken; a slot's module field is read and
// written under the table lock only.
//
// Host note: queue messages carry pointer-sized words, so a "six-word"
// message is six uintptr_t (twelve kernel words) here.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_rm_internal.h"
#include "zelt_boot.h"


constexpr uint32_t kWordsPerPtr = sizeof(uintptr_t) / sizeof(uint32_t);

struct ymra_rm_slot {
  rtos_module_instance *module;  // table lock
  bool in_use;                   // slot lock
  bool dynamic;
  bool failed;
  uint8_t number;
  rtos_queue queue;
  rtos_thread task;
  char qname[16];
  char tname[16];
  uintptr_t queue_area[12];  // two events
  uint8_t *stack;
};

namespace {

using namespace ymra_rm;

struct SlotEvent {
  uintptr_t words[5];
  uintptr_t handler;
};
static_assert(sizeof(SlotEvent) == 6 * sizeof(uintptr_t), "six words");

struct SupportRequest {
  uintptr_t w0;
  uintptr_t h;
  uintptr_t w1;
  uintptr_t w2;
  intptr_t result;
  uintptr_t fn;
};
static_assert(sizeof(SupportRequest) == 6 * sizeof(uintptr_t), "six words");

constexpr uint32_t kSlotStackBytes = 3072;
constexpr uint32_t kSlotPriority = 80;
constexpr uint32_t kDeleteStackBytes = 2048;
constexpr uint32_t kDeletePriority = 79;
constexpr uint32_t kSuppReqStackBytes = 3072;
constexpr uint32_t kSuppReqPriority = 80;
constexpr uint32_t kDeleteQueueMessages = 5;
constexpr uint32_t kSuppQueueMessages = 2;
constexpr uint8_t kFirstDynamicNumber = YMRA_RM_PREPARED_SLOTS;
constexpr uint32_t kRetryTicks = 100;  // a failed receive waits a second

bool g_ready;
rtos_mutex g_supp_mtx;
rtos_semaphore g_slot_sem;
rtos_queue g_delete_q;
uintptr_t g_delete_area[kDeleteQueueMessages];
rtos_thread g_delete_task;
uint8_t *g_delete_stack;
ymra_rm_slot g_prepared[YMRA_RM_PREPARED_SLOTS];
uint8_t g_dyn_number = kFirstDynamicNumber;
uint32_t g_dyn_count, g_dyn_peak;
uint32_t g_delivered, g_dropped;

rtos_mutex g_req_mtx;
rtos_queue g_req_q, g_back_q;
SupportRequest g_req_area[kSuppQueueMessages], g_back_area[kSuppQueueMessages];
rtos_thread g_req_task;
uint8_t *g_req_stack;

// The support tasks, their objects and the slots belong to one boot: a later
// boot's start-up makes them again in its own kernel and heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ready = false;
  g_delete_stack = g_req_stack = nullptr;
  for (ymra_rm_slot &s : g_prepared) s = ymra_rm_slot{};
  g_dyn_number = kFirstDynamicNumber;
  g_dyn_count = g_dyn_peak = 0;
  g_delivered = g_dropped = 0;
});

void count(uint32_t &c) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  c++;
  rtos_interrupt_control(posture);
}

void give_back(ymra_rm_slot *s) {
  if (s->dynamic) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(s);
    if (rtos_queue_send(&g_delete_q, &p, RTOS_WAIT_FOREVER) == RTOS_SUCCESS) return;
    // Without the delete task the slot stays allocated, but its unit must
    // not be lost.
    rtos_semaphore_put(&g_slot_sem);
    return;
  }
  rtos_mutex_get(&g_supp_mtx, RTOS_WAIT_FOREVER);
  s->in_use = false;
  rtos_mutex_put(&g_supp_mtx);
  rtos_semaphore_put(&g_slot_sem);
}

void slot_loop(uintptr_t arg) {
  auto *s = reinterpret_cast<ymra_rm_slot *>(arg);
  for (;;) {
    SlotEvent ev;
    if (rtos_queue_receive(&s->queue, &ev, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) {
      rtos_thread_sleep(kRetryTicks);
      continue;
    }
    bool handed = false;
    {
      zelt_rtos_mutex_guard g(table_lock());
      rtos_module_instance *m = s->module;
      if (m && ymra_rm_module_is_loaded(m) && m->state == RTOS_MODULE_STARTED) {
        rtos_module_callback_message msg{};
        msg.instance = reinterpret_cast<uintptr_t>(m);
        msg.handler = ev.handler;
        std::memcpy(msg.words, ev.words, sizeof ev.words);
        handed = rtos_module_callback_request(m, &msg) == RTOS_MODULE_SUCCESS;
      }
      s->module = nullptr;
      detach_slot_locked(s);
    }
    count(handed ? g_delivered : g_dropped);
    give_back(s);
  }
}

// 0, or the failing step's code; the slot's names come from its number.
int prepare(ymra_rm_slot *s) {
  std::snprintf(s->qname, sizeof s->qname, s->dynamic ? "QsuppDyn%u" : "Qsupp%u", (unsigned)s->number);
  std::snprintf(s->tname, sizeof s->tname, s->dynamic ? "TsuppDyn%u" : "Tsupp%u", (unsigned)s->number);
  if (rtos_queue_create(&s->queue, s->qname, sizeof(SlotEvent) / sizeof(uint32_t), s->queue_area,
                        sizeof s->queue_area) != RTOS_SUCCESS)
    return -ENOENT;
  if (!s->stack) {
    rtos_queue_delete(&s->queue);
    return -ESRCH;
  }
  if (rtos_thread_create(&s->task, s->tname, slot_loop, reinterpret_cast<uintptr_t>(s), s->stack, kSlotStackBytes,
                         kSlotPriority, kSlotPriority, 0, 1) != RTOS_SUCCESS) {
    rtos_queue_delete(&s->queue);
    return -EINTR;
  }
  return 0;
}

void delete_loop(uintptr_t) {
  for (;;) {
    uintptr_t p = 0;
    if (rtos_queue_receive(&g_delete_q, &p, RTOS_WAIT_FOREVER) != RTOS_SUCCESS || !p) continue;
    auto *s = reinterpret_cast<ymra_rm_slot *>(p);
    rtos_thread_terminate(&s->task);
    rtos_thread_delete(&s->task);
    rtos_queue_delete(&s->queue);
    {
      zelt_rtos_mutex_guard g(table_lock());
      detach_slot_locked(s);
    }
    zelt_free(s->stack);
    zelt_free(s);
    rtos_mutex_get(&g_supp_mtx, RTOS_WAIT_FOREVER);
    if (g_dyn_count) g_dyn_count--;
    rtos_mutex_put(&g_supp_mtx);
    rtos_semaphore_put(&g_slot_sem);
  }
}

void support_request_loop(uintptr_t) {
  for (;;) {
    SupportRequest r;
    if (rtos_queue_receive(&g_req_q, &r, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) {
      rtos_thread_sleep(kRetryTicks);
      continue;
    }
    auto fn = reinterpret_cast<ymra_rm_support_fn>(r.fn);
    r.result = fn ? fn((uint16_t)r.h, r.w1, r.w2, r.w0) : -1;
    rtos_queue_send(&g_back_q, &r, RTOS_NO_WAIT);
  }
}

bool start_task(rtos_thread *t, const char *name, void (*entry)(uintptr_t), uint8_t *&stack, uint32_t bytes,
                uint32_t priority) {
  stack = static_cast<uint8_t *>(zelt_malloc(bytes));
  return stack && rtos_thread_create(t, name, entry, 0, stack, bytes, priority, priority, 0, 1) == RTOS_SUCCESS;
}

}  // namespace

namespace ymra_rm {

bool deliver_event(const ymra_rm_event *event) {
  if (!event) return false;
  rtos_module_instance *m = event->instance;
  if (!ymra_rm_caller_code(ymra_rm_caller_of(m), event->handler)) {
    count(g_dropped);
    return false;
  }
  ymra_rm_slot *s = ymra_rm_get_callback_slot(m, RTOS_WAIT_FOREVER);
  if (!s) {
    count(g_dropped);
    return false;
  }
  SlotEvent ev{};
  std::memcpy(ev.words, event->words, sizeof ev.words);
  ev.handler = event->handler;
  bool posted = false;
  {
    zelt_rtos_mutex_guard g(table_lock());
    // The module may have gone while the slot was being had.
    if (s->module == m && ymra_rm_attach_slot(m, s))
      posted = rtos_queue_send(&s->queue, &ev, RTOS_WAIT_FOREVER) == RTOS_SUCCESS;
    if (!posted) {
      s->module = nullptr;
      detach_slot_locked(s);
    }
  }
  if (!posted) {
    count(g_dropped);
    give_back(s);
  }
  return posted;
}

void forget_module_slots_locked(rtos_module_instance *instance, SlotLink *chain) {
  (void)instance;
  while (chain) {
    SlotLink *next = chain->next;
    chain->slot->module = nullptr;
    zelt_free(chain);
    chain = next;
  }
}

}  // namespace ymra_rm

extern "C" {

void ymra_rm_support_init(void) {
  ymra_rm_kernel_hooks_install();
  if (g_ready) return;
  table_lock();
  // Results of the single creations are not checked: a missing part shows
  // as slots that cannot be had, not as a failed start-up.
  rtos_mutex_create(&g_supp_mtx, "rmSuppMtx", RTOS_INHERIT);
  rtos_semaphore_create(&g_slot_sem, nullptr, YMRA_RM_SLOTS_MAX);
  rtos_queue_create(&g_delete_q, "rmSuppQDelete", kWordsPerPtr, g_delete_area, sizeof g_delete_area);
  start_task(&g_delete_task, "rmSuppDelete", delete_loop, g_delete_stack, kDeleteStackBytes, kDeletePriority);
  for (uint32_t i = 0; i < YMRA_RM_PREPARED_SLOTS; i++) {
    ymra_rm_slot &s = g_prepared[i];
    s.number = (uint8_t)i;
    s.stack = static_cast<uint8_t *>(zelt_malloc(kSlotStackBytes));
    s.failed = prepare(&s) != 0;
  }
  rtos_mutex_create(&g_req_mtx, "rmReqSuppMtx", RTOS_INHERIT);
  rtos_queue_create(&g_req_q, "taskSupReq_Q", sizeof(SupportRequest) / sizeof(uint32_t), g_req_area,
                    sizeof g_req_area);
  rtos_queue_create(&g_back_q, "taskSupRBack_Q", sizeof(SupportRequest) / sizeof(uint32_t), g_back_area,
                    sizeof g_back_area);
  start_task(&g_req_task, "TaskSuppReqInd", support_request_loop, g_req_stack, kSuppReqStackBytes, kSuppReqPriority);
  g_ready = true;
}

ymra_rm_slot *ymra_rm_get_callback_slot(rtos_module_instance *instance, uint32_t timeout) {
  if (!g_ready || !instance) return nullptr;
  if (rtos_semaphore_get(&g_slot_sem, timeout) != RTOS_SUCCESS) return nullptr;
  ymra_rm_slot *s = nullptr;
  rtos_mutex_get(&g_supp_mtx, RTOS_WAIT_FOREVER);
  for (ymra_rm_slot &p : g_prepared)
    if (!p.failed && !p.in_use) {
      p.in_use = true;
      s = &p;
      break;
    }
  if (!s) {
    s = static_cast<ymra_rm_slot *>(zelt_calloc(1, sizeof(ymra_rm_slot)));
    if (s) {
      s->dynamic = true;
      s->in_use = true;
      s->number = g_dyn_number;
      g_dyn_number = g_dyn_number == UINT8_MAX ? kFirstDynamicNumber : (uint8_t)(g_dyn_number + 1);
      s->stack = static_cast<uint8_t *>(zelt_malloc(kSlotStackBytes));
      if (prepare(s) != 0) {
        zelt_free(s->stack);
        zelt_free(s);
        s = nullptr;
      } else if (++g_dyn_count > g_dyn_peak) {
        g_dyn_peak = g_dyn_count;
      }
    }
  }
  rtos_mutex_put(&g_supp_mtx);
  if (!s) {
    rtos_semaphore_put(&g_slot_sem);
    return nullptr;
  }
  zelt_rtos_mutex_guard g(table_lock());
  s->module = instance;
  return s;
}

void ymra_deliver_callback(const ymra_rm_event *event) { deliver_event(event); }

uint32_t ymra_rm_dynamic_slots(void) { return g_dyn_count; }
uint32_t ymra_rm_dynamic_slots_peak(void) { return g_dyn_peak; }
uint32_t ymra_rm_events_delivered(void) { return g_delivered; }
uint32_t ymra_rm_events_dropped(void) { return g_dropped; }

int32_t ymra_rm_queued_call(ymra_rm_support_fn fn, uint16_t h, uintptr_t w1, uintptr_t w2, uintptr_t w0,
                            int32_t *result) {
  if (!g_ready || !fn || !result) return -1;
  // The support task itself would wait for its own answer.
  if (rtos_thread_identify() == &g_req_task) {
    *result = fn(h, w1, w2, w0);
    return 0;
  }
  SupportRequest r{w0, h, w1, w2, 0, reinterpret_cast<uintptr_t>(fn)};
  rtos_mutex_get(&g_req_mtx, RTOS_WAIT_FOREVER);
  int32_t rc = -1;
  if (rtos_queue_send(&g_req_q, &r, RTOS_WAIT_FOREVER) == RTOS_SUCCESS &&
      rtos_queue_receive(&g_back_q, &r, RTOS_WAIT_FOREVER) == RTOS_SUCCESS) {
    *result = (int32_t)r.result;
    rc = 0;
  }
  rtos_mutex_put(&g_req_mtx);
  return rc;
}

int32_t ymra_rm_copyback_none(void) { return 0; }

int32_t ymra_rm_set_task_error(int32_t code) {
  constexpr int32_t kNotApiTask = 254;
  if (!ymra_os_taskGetId()) return kNotApiTask;
  ymra_os_set_task_error(YMRA_RM_ERROR_GROUP | ((uint32_t)code & 0xFFFFu));
  return 0;
}

}  // extern "C"
