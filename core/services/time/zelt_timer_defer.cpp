// Worker of the deferred timer callbacks. The queue is ordered by
// descending priority, FIFO within a priority, and guarded by disabling
// interrupts, because the kernel's timer context enqueues. Routines come
// from the default heap; the worker never frees one.
#include "memheap.h"
#include "zelt_timer_defer.h"

#include <cstdlib>

#include "zelt.h"

namespace zelt_timer_defer {
namespace {

constexpr uint32_t kWorkerPriority = 4;
constexpr uint32_t kWorkerStack = 2048;
constexpr uint32_t kWorkBit = 0x1;

zelt_signal_t g_sig;
Routine *g_head = nullptr;
bool g_started = false;

void worker(void *) {
  for (;;) {
    zelt_signal_wait(&g_sig, kWorkBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    for (;;) {
      const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
      Routine *r = g_head;
      Routine run{};
      if (r) {
        g_head = r->next;
        r->next = nullptr;
        r->pending = 0;
        run = *r;  // the routine may be destroyed once it is off the queue
      }
      rtos_interrupt_control(posture);
      if (!r) break;
      run.callback(r, run.context, run.payload);
    }
  }
}

bool start_worker() {
  if (g_started) return true;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  const bool first = !g_started;
  g_started = true;
  rtos_interrupt_control(posture);
  if (!first) return true;
  zelt_signal_init(&g_sig);
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "zelt_timer_dsr");
  zelt_thread_attr_set_priority(&a, kWorkerPriority);
  zelt_thread_attr_set_stack_size(&a, kWorkerStack);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, worker, nullptr) != ZELT_EOK) {
    g_started = false;
    return false;
  }
  return true;
}

}  // namespace

int create(Routine **out, void (*cb)(Routine *, uintptr_t, uintptr_t), uintptr_t context,
           uint8_t priority) {
  if (!out || !cb || priority > 2) return 0;
  if (!start_worker()) return 0;
  auto *r = static_cast<Routine *>(zelt_calloc(1, sizeof(Routine)));
  if (!r) return 0;
  r->callback = cb;
  r->context = context;
  r->priority = priority;
  *out = r;
  return 1;
}

int enqueue(Routine *r, uintptr_t payload) {
  if (!r) return 0;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (r->pending) {
    rtos_interrupt_control(posture);
    return 0;
  }
  r->payload = payload;
  r->pending = 1;
  Routine **p = &g_head;
  while (*p && (*p)->priority >= r->priority) p = &(*p)->next;
  r->next = *p;
  *p = r;
  rtos_interrupt_control(posture);
  zelt_signal_set(&g_sig, kWorkBit);
  return 1;
}

void destroy(Routine *r) {
  if (!r) return;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (r->pending) {
    for (Routine **p = &g_head; *p; p = &(*p)->next)
      if (*p == r) {
        *p = r->next;
        break;
      }
  }
  rtos_interrupt_control(posture);
  zelt_free(r);
}

}  // namespace zelt_timer_defer
