// Tasks of the OS layer, the calling task's last error and the short
// critical sections.
//
// A firmware task's thread control block and (unless the creator supplied
// one) its firmware-visible stack live in its handle's allocation; the
// deinit frees them after the thread has ended. An application's task runs
// on a module thread that its module owns; its handle only refers to it.
// The live tasks are chained for ymra_os_taskGetId; the chain is changed
// and walked with interrupts off (one core), never across a kernel wait.
#include <cstring>
#include <new>

#include "os_internal.h"
#include "rtos/rtos_module.h"
#include "zelt_boot.h"

namespace ymra_os {
namespace {

constexpr uint32_t kDefaultStackBytes = 4096;
constexpr uint32_t kMaxPriority = RTOS_MAX_PRIORITIES - 1;

TaskRecord *g_live = nullptr;
// The records live in the module-API pool, which each boot makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_live = nullptr; });

// The last error of a thread that is no task of this layer (a firmware
// thread driving sockets, such as an AT task): its own, as a task's is, so
// it reads what its last call left rather than 0. Every kernel thread
// starts with 0.
thread_local uint32_t t_error_outside_tasks;

void link_live(TaskRecord *r) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  r->next_live = g_live;
  g_live = r;
  rtos_interrupt_control(posture);
}

void unlink_live(TaskRecord *r) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  for (TaskRecord **p = &g_live; *p; p = &(*p)->next_live) {
    if (*p == r) {
      *p = r->next_live;
      break;
    }
  }
  rtos_interrupt_control(posture);
}

TaskRecord *find_live(const rtos_thread *t) {
  if (!t) return nullptr;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  TaskRecord *found = nullptr;
  for (TaskRecord *r = g_live; r; r = r->next_live) {
    if (r->thread == t) {
      found = r;
      break;
    }
  }
  rtos_interrupt_control(posture);
  return found;
}

void task_entry(uintptr_t rec) {
  auto *r = reinterpret_cast<TaskRecord *>(rec);
  r->entry(r->arg);
}

YMRA_OS_RESULT_E check_task(YMRA_OS_TASK_HANDLE handle) {
  if (!handle) return YMRA_OS_ERR_NULL;
  return ymra_os_taskCheckHandle(handle) == 0 ? YMRA_OS_SUCCESS : YMRA_OS_ERR_MAGIC;
}

struct TaskParams {
  uint32_t priority, threshold, slice;
  bool autostart;
};

TaskParams params_of(const AttrRecord &a) {
  TaskParams p{};
  p.priority = static_cast<uint32_t>(a.field[YMRA_OS_TASK_ATTR_PRIORITY]);
  p.threshold = static_cast<uint32_t>(a.field[YMRA_OS_TASK_ATTR_THRESHOLD]);
  // An unset threshold means none: the task is preempted by anything more urgent.
  if (p.threshold == 0 || p.threshold > p.priority) p.threshold = p.priority;
  p.slice = static_cast<uint32_t>(a.field[YMRA_OS_TASK_ATTR_SLICE]);
  p.autostart = a.field[YMRA_OS_TASK_ATTR_AUTOSTART] != 0;
  return p;
}

}  // namespace

TaskRecord *current_task() { return find_live(rtos_thread_identify()); }

SleepObjects take_sleep(SleepObjects &slot) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  const SleepObjects taken = slot;
  slot = SleepObjects{};
  rtos_interrupt_control(posture);
  return taken;
}

YMRA_OS_RESULT_E task_create_module(YMRA_OS_TASK_HANDLE *handle, YMRA_OS_TASK_ATTR_HANDLE *attr,
                                    rtos_module_instance *instance, uintptr_t entry, uintptr_t arg,
                                    uintptr_t stack) {
  if (!handle || !attr || !entry || !instance) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_TASK_ATTR_MAGIC, &a)) return rc;
  const TaskParams p = params_of(*a);
  if (p.priority > kMaxPriority) return RTOS_PRIORITY_ERROR;
  void *mem = ymra_os_calloc(sizeof(TaskRecord));
  if (!mem) return YMRA_OS_ERR_NO_MEMORY;
  auto *r = new (mem) TaskRecord{};
  fill_names(r->h, *a);
  r->module_thread = true;
  r->entry = reinterpret_cast<YMRA_OS_TASK_ENTRY>(entry);
  r->arg = arg;
  r->h.magic = YMRA_OS_TASK_MAGIC;
  rtos_thread *t = nullptr;
  // The module thread runs at once: an application's task always starts.
  const uint32_t stack_size = static_cast<uint32_t>(a->field[YMRA_OS_TASK_ATTR_STACK_SIZE]);
  const uint32_t st = rtos_module_thread_create_on_stack(instance, r->h.name,
                                                         reinterpret_cast<void (*)(uintptr_t)>(entry), arg,
                                                         p.priority, stack, stack_size, &t);
  if (st != RTOS_MODULE_SUCCESS) {
    release_record(r);
    return st;
  }
  r->thread = t;
  r->h.kcb = t;
  link_live(r);
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

}  // namespace ymra_os

using namespace ymra_os;

extern "C" {

uint32_t ymra_os_taskCheckHandle(YMRA_OS_TASK_HANDLE handle) {
  if (!handle) return 1;
  const auto a = reinterpret_cast<uintptr_t>(handle);
  const bool in_pool = ymra_os_memPoolCheckAddr(nullptr, handle) == YMRA_OS_SUCCESS;
  const rtos_module_instance *m = in_pool ? nullptr : rtos_module_find_by_address(a);
  if (!in_pool && !(m && (m->state == RTOS_MODULE_LOADED || m->state == RTOS_MODULE_STARTED))) return 1;
  if (!in_pool && a + sizeof(uint32_t) - 1 > m->data_end) return 1;
  return check_magic(handle, YMRA_OS_TASK_MAGIC) == YMRA_OS_SUCCESS ? 0 : 1;
}

YMRA_OS_RESULT_E ymra_os_taskCreate(YMRA_OS_TASK_HANDLE *handle, YMRA_OS_TASK_ATTR_HANDLE *attr,
                                    YMRA_OS_TASK_ENTRY entry, uintptr_t arg) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_TASK_ATTR_MAGIC, &a)) return rc;
  if (!entry) return YMRA_OS_ERR_NULL;
  const TaskParams p = params_of(*a);
  uint32_t stack_size = static_cast<uint32_t>(a->field[YMRA_OS_TASK_ATTR_STACK_SIZE]);
  if (stack_size == 0) stack_size = kDefaultStackBytes;
  void *mem = ymra_os_calloc(sizeof(TaskRecord));
  if (!mem) return YMRA_OS_ERR_NO_MEMORY;
  auto *r = new (mem) TaskRecord{};
  void *stack = reinterpret_cast<void *>(a->field[YMRA_OS_TASK_ATTR_STACK]);
  if (!stack) {
    stack = ymra_os_malloc(stack_size);
    if (!stack) {
      ymra_os_free(r);
      return YMRA_OS_ERR_NO_MEMORY;
    }
    r->stack = stack;
  }
  fill_names(r->h, *a);
  r->entry = entry;
  r->arg = arg;
  r->thread = &r->tcb;
  r->h.kcb = &r->tcb;
  r->h.magic = YMRA_OS_TASK_MAGIC;
  link_live(r);  // before the thread runs, so it finds itself
  const rtos_status st = rtos_thread_create(&r->tcb, r->h.name, task_entry, reinterpret_cast<uintptr_t>(r), stack,
                                            stack_size, p.priority, p.threshold, p.slice,
                                            p.autostart ? RTOS_AUTO_START : RTOS_DONT_START);
  if (st != RTOS_SUCCESS) {
    unlink_live(r);
    ymra_os_free(r->stack);
    release_record(r);
    return st;
  }
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_taskTerminate(YMRA_OS_TASK_HANDLE handle) {
  if (const auto rc = check_task(handle)) return rc;
  auto *r = static_cast<TaskRecord *>(handle);
  const rtos_status st = rtos_thread_terminate(r->thread);
  // A task ended in a sleep leaves its semaphore and timer here.
  if (st == RTOS_SUCCESS) release_sleep(take_sleep(r->sleep));
  return st;
}

YMRA_OS_RESULT_E ymra_os_taskDelete(YMRA_OS_TASK_HANDLE handle) {
  if (const auto rc = check_task(handle)) return rc;
  auto *r = static_cast<TaskRecord *>(handle);
  if (!r->module_thread) {
    const rtos_status st = rtos_thread_delete(&r->tcb);
    if (st != RTOS_SUCCESS) return st;
  } else if (rtos_module_thread_release(r->thread) != RTOS_MODULE_SUCCESS) {
    // Still running (or its module stopped meanwhile, which took it).
    if (r->thread->state != RTOS_COMPLETED && r->thread->state != RTOS_TERMINATED) return RTOS_DELETE_ERROR;
  }
  unlink_live(r);
  release_sleep(take_sleep(r->sleep));  // a task its module's stop ended mid-sleep
  void *stack = r->stack;
  release_record(r);
  ymra_os_free(stack);
  return YMRA_OS_SUCCESS;
}

YMRA_OS_TASK_HANDLE ymra_os_taskGetId(void) { return find_live(rtos_thread_identify()); }

YMRA_OS_RESULT_E ymra_os_taskSetPriority(YMRA_OS_TASK_HANDLE handle, uint32_t priority) {
  if (const auto rc = check_task(handle)) return rc;
  uint32_t old = 0;
  const rtos_status st = rtos_thread_priority_change(static_cast<TaskRecord *>(handle)->thread, priority, &old);
  return st == RTOS_SUCCESS ? YMRA_OS_SUCCESS : st;
}

YMRA_OS_RESULT_E ymra_os_taskSetThreshold(YMRA_OS_TASK_HANDLE handle, uint32_t threshold) {
  if (const auto rc = check_task(handle)) return rc;
  uint32_t old = 0;
  const rtos_status st = rtos_thread_preemption_change(static_cast<TaskRecord *>(handle)->thread, threshold, &old);
  return st == RTOS_SUCCESS ? YMRA_OS_SUCCESS : st;
}

void ymra_os_set_task_error(uint32_t code) {
  if (TaskRecord *r = find_live(rtos_thread_identify())) r->last_error = code;
  else t_error_outside_tasks = code;
}

uint32_t ymra_os_get_task_error(void) {
  const TaskRecord *r = find_live(rtos_thread_identify());
  return r ? r->last_error : t_error_outside_tasks;
}

uint32_t ymra_os_interruptControl(uint32_t disable) {
  return rtos_interrupt_control(disable == 1 ? RTOS_INT_DISABLE : RTOS_INT_ENABLE) == RTOS_INT_DISABLE ? 1 : 0;
}

}  // extern "C"
