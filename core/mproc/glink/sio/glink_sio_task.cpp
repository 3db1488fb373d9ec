// Work queue and task of the G-Link serial bridge.
//
// Sixty-four work items are preallocated on the free queue; when it runs
// dry an item comes from the default heap and is freed after it ran. One
// mutex (g_qm) serves the free and the pending queue, so a unique post can
// look for a twin and append atomically. The task runs items one at a time,
// in posting order, and only while the modem link is up.
#include <cstring>

#include "err.h"
#include "glink_sio_internal.h"
#include "memheap.h"
#include "queue.h"
#include "rcinit.h"
#include "zelt.h"

namespace glink_sio {
namespace {

constexpr const char *kErrFile = "glink_sio.c";
constexpr const char *kTaskName = "glink_sio_task";
constexpr uint32_t kItemCount = 64;
constexpr uint32_t kWorkSignal = 0x1;

// One deferred call: a function and its argument, run later by the task.
struct glink_sio_task_cmd {
  q_link_entry link;
  WorkFn fn;
  void *arg;
  uint8_t dynamic;
};

glink_sio_task_cmd g_items[kItemCount];
q_type g_free;
q_type g_pending;
zelt_mutex_t g_qm;
zelt_signal_t g_sig;
bool g_task_ready;

glink_sio_task_cmd *take_next() {
  zelt_pimutex_guard g(&g_qm);
  return static_cast<glink_sio_task_cmd *>(q_get(&g_pending));
}

void task_entry(void *) { glink_sio_task(0); }

}  // namespace

void work_queue_init() {
  zelt_pimutex_init(&g_qm);
  zelt_signal_init(&g_sig);
  q_init(&g_free);
  q_init(&g_pending);
  std::memset(g_items, 0, sizeof g_items);
  for (glink_sio_task_cmd &it : g_items) q_put(&g_free, q_link(&it, &it.link));
}

bool glink_sio_task_queue_call(WorkFn fn, void *arg, PostMode mode) {
  zelt_pimutex_guard g(&g_qm);
  if (mode == PostMode::kUnique) {
    for (auto *it = static_cast<glink_sio_task_cmd *>(q_check(&g_pending)); it != nullptr;
         it = static_cast<glink_sio_task_cmd *>(q_next(&g_pending, &it->link)))
      if (it->fn == fn && it->arg == arg) return false;
  }
  auto *it = static_cast<glink_sio_task_cmd *>(q_get(&g_free));
  if (it == nullptr) {
    it = static_cast<glink_sio_task_cmd *>(zelt_calloc(1, sizeof(glink_sio_task_cmd)));
    if (it == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
    it->dynamic = 1;
  }
  it->fn = fn;
  it->arg = arg;
  q_put(&g_pending, q_link(it, &it->link));
  return true;
}

void post(WorkFn fn, void *arg, PostMode mode) {
  if (glink_sio_task_queue_call(fn, arg, mode)) wake_task();
}

void wake_task() { zelt_signal_set(&g_sig, kWorkSignal); }

void start_task() {
  RCINIT_INFO desc = rcinit_lookup(kTaskName);
  const rcinit_status st = rcinit_status_get();
  if (desc != nullptr && st.group == RCINIT_GROUP_0 && st.state == RCINIT_STATE_INITFN) {
    rcinit_initfn_spawn_task(desc, glink_sio_task);
    return;
  }
  // Started outside the start-up sequence (tests): the same numbers.
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, kTaskName);
  zelt_thread_attr_set_priority(&a, static_cast<uint32_t>(rcinit_lookup_prio(kTaskName)));
  zelt_thread_attr_set_stack_size(&a, rcinit_lookup_stksz(kTaskName));
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, task_entry, nullptr) != ZELT_EOK) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
}

}  // namespace glink_sio

extern "C" {

void glink_sio_task(uintptr_t) {
  using namespace glink_sio;
  g_task_ready = true;
  rcinit_handshake_startup();
  for (;;) {
    zelt_signal_wait(&g_sig, kWorkSignal, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    while (!link_down()) {
      glink_sio_task_cmd *it = take_next();
      if (it == nullptr) break;
      it->fn(it->arg);
      if (it->dynamic) {
        zelt_free(it);
      } else {
        zelt_pimutex_guard g(&g_qm);
        q_put(&g_free, q_link(it, &it->link));
      }
    }
  }
}

void glink_sio_init(void) {
  using namespace glink_sio;
  work_queue_init();
  start_task();
  glink_sio_bridge_init();
}

}  // extern "C"
