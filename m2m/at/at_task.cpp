// Feature modules' AT tasks and the command registry.
//
// An AT task is a kernel-layer thread "AtpTask%d" with its queue
// "AtpTaskQueue%d"; it runs the handlers and delegations of the commands
// registered on it, one request at a time, in the order the parser posted
// them. Tasks and registrations live for the whole run (nothing is freed):
// a registration is a slot of a fixed table, found by name without regard
// to case, and registering a name again rewrites its slot.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "at_internal.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "zelt_boot.h"

struct atptask {
  uint32_t index;
  char name[ZELT_THREAD_NAME_SIZE];
  char queue_name[24];
  rtos_queue queue;
  uint32_t storage[8 * 32];
  zelt_thread_t thread;
};

namespace atp {
namespace {

constexpr uint32_t kMaxTasks = 24;
constexpr uint32_t kMaxCommands = 256;
constexpr uint32_t kDefaultStackBytes = 8192;
constexpr uint32_t kDefaultPriority = 180;

enum TaskKind : uint32_t { kRunHandler = 1, kRunDelegation = 2 };

// One request to an AT task (8 words of the queue).
struct TaskMsg {
  uint32_t kind;
  uint8_t inst;
  uint8_t indication;
  uint16_t pad;
  const Registration *reg;
  ymra_atp_handle_t handle;
  void *data;
};
static_assert(sizeof(TaskMsg) == 32, "AT task message is 8 queue words");
constexpr uint32_t kTaskMsgWords = sizeof(TaskMsg) / 4;

atptask g_tasks[kMaxTasks];
uint32_t g_task_count;
Registration g_regs[kMaxCommands];
uint32_t g_reg_count;

// The tasks are threads and queues of one boot's kernel, and the boot's
// start-up registers its commands on them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (atptask &t : g_tasks) t = atptask{};
  g_task_count = 0;
  for (Registration &r : g_regs) r = Registration{};
  g_reg_count = 0;
});

void task_main(void *arg) {
  atptask *t = static_cast<atptask *>(arg);
  for (;;) {
    TaskMsg m{};
    if (rtos_queue_receive(&t->queue, &m, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) continue;
    if (!m.reg) continue;
    if (m.kind == kRunHandler && m.reg->handler) m.reg->handler(m.handle, m.inst);
    if (m.kind == kRunDelegation) {
      if (m.reg->delegation)
        m.reg->delegation(m.handle, m.inst, m.indication, m.data);
      else if (m.data)
        zelt_free(m.data);
    }
  }
}

bool post_task(atptask *t, const TaskMsg &m) {
  return t && rtos_queue_send(&t->queue, &m, RTOS_NO_WAIT) == RTOS_SUCCESS;
}

}  // namespace

const Registration *find_registration(const char *name, uint32_t len) {
  zelt_pimutex_guard g(&g_engine.lock);
  for (uint32_t i = 0; i < g_reg_count; ++i)
    if (std::strlen(g_regs[i].name) == len && strncasecmp(g_regs[i].name, name, len) == 0)
      return &g_regs[i];
  return nullptr;
}

bool task_post_handler(const Registration *r, ymra_atp_handle_t h, uint8_t inst) {
  return post_task(r->task, TaskMsg{kRunHandler, inst, 0, 0, r, h, nullptr});
}

bool task_post_delegation(const Registration *r, ymra_atp_handle_t h, uint8_t inst,
                          uint8_t indication, void *data) {
  return post_task(r->task, TaskMsg{kRunDelegation, inst, indication, 0, r, h, data});
}

}  // namespace atp

using namespace atp;

extern "C" int32_t atptask_init(atptask_handle_t *out, uint32_t priority, uint32_t stack_size) {
  if (!out) return 0;
  if (!engine_start()) return 0;
  zelt_pimutex_guard g(&g_engine.lock);
  for (uint32_t i = 0; i < g_task_count; ++i)
    if (*out == &g_tasks[i]) return 1;  // already made: reuse
  if (g_task_count >= kMaxTasks) return 0;
  atptask *t = &g_tasks[g_task_count];
  t->index = g_task_count;
  std::snprintf(t->name, sizeof t->name, "AtpTask%u", t->index);
  std::snprintf(t->queue_name, sizeof t->queue_name, "AtpTaskQueue%u", t->index);
  if (rtos_queue_create(&t->queue, t->queue_name, kTaskMsgWords, t->storage, sizeof t->storage) !=
      RTOS_SUCCESS)
    return 0;
  if (!priority) {
    const int16_t p = rcinit_lookup_prio("m2m_app");
    priority = p > 0 ? static_cast<uint32_t>(p) : kDefaultPriority;
  }
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, t->name);
  zelt_thread_attr_set_priority(&a, priority);
  zelt_thread_attr_set_stack_size(&a, stack_size ? stack_size : kDefaultStackBytes);
  if (zelt_thread_create(&t->thread, &a, task_main, t) != ZELT_EOK) {
    rtos_queue_delete(&t->queue);
    return 0;
  }
  g_task_count++;
  *out = t;
  return 1;
}

extern "C" int32_t atptask_register(ymra_atp_handle_t h, const char *name, uint32_t flags,
                                    ymra_atp_handler_t handler, ymra_atp_delegation_t delegation,
                                    atptask_handle_t task) {
  if (!task) return -1;
  if (!name || !*name || !handler || !engine_start()) return 0;
  const uint32_t len = static_cast<uint32_t>(std::strlen(name));
  if (len >= sizeof(Registration::name)) return 0;
  zelt_pimutex_guard g(&g_engine.lock);
  Registration *slot = nullptr;
  for (uint32_t i = 0; i < g_reg_count && !slot; ++i)
    if (strcasecmp(g_regs[i].name, name) == 0) slot = &g_regs[i];
  if (!slot) {
    if (g_reg_count >= kMaxCommands) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "AT register %s: table full", name);
      return 0;
    }
    slot = &g_regs[g_reg_count++];
  }
  std::memcpy(slot->name, name, len + 1);
  slot->flags = flags;
  slot->handler = handler;
  slot->delegation = delegation;
  slot->task = task;
  slot->handle = h;
  return 1;
}
