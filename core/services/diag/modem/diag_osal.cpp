// The diagnostic OS layer (diag_osal.h).
#include "diag_osal.h"

#include <cstring>

#include "hw/hw.h"

namespace {

struct Entry {
  zelt_thread_t id;
  osal_tcb_t *tcb;
};

Entry g_table[OSAL_MAX_THREADS];
uint32_t g_count = 0;
zelt_lazy_pimutex g_table_lock;
timer_group_type g_diag_timer_group;

// A record still in the table is one of an earlier kernel start (the
// image boots again in the same process): its entry goes, its kernel
// objects went with that kernel. Under the table lock.
void forget(osal_tcb_t *tcb) {
  for (Entry &e : g_table)
    if (e.tcb == tcb) {
      e = {};
      g_count--;
    }
}

}  // namespace

extern "C" {

int osal_create_thread(osal_tcb_t *tcb, const osal_thread_attr_t *attr) {
  if (!tcb || !attr || !attr->start_func) return 2;
  zelt_lock_guard hold(g_table_lock.get());
  forget(tcb);
  if (g_count >= OSAL_MAX_THREADS) {
    hw_console_write(" osal_create_thread() failed since we reached maximum thread count \n");
    return 1;
  }
  Entry *slot = nullptr;
  for (Entry &e : g_table)
    if (!e.tcb) {
      slot = &e;
      break;
    }
  if (!slot) return 2;
  if (zelt_signal_init(&tcb->sigs) != 0) return 1;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_stack_size(&a, attr->stack_size > 8 ? attr->stack_size - 8 : attr->stack_size);
  zelt_thread_attr_set_priority(&a, attr->priority);
  if (attr->name) zelt_thread_attr_set_name(&a, attr->name);
  if (zelt_thread_create(&tcb->thread_id, &a, attr->start_func, attr->arg) != 0) {
    zelt_signal_destroy(&tcb->sigs);
    return 1;
  }
  *slot = {tcb->thread_id, tcb};
  g_count++;
  zelt_pimutex_init(&tcb->mutex);
  zelt_signal_set(&tcb->sigs, OSAL_THREAD_STARTED_SIG);
  return 0;
}

void osal_register_thread(zelt_thread_t id, osal_tcb_t *tcb) {
  if (!tcb) return;
  zelt_lock_guard hold(g_table_lock.get());
  forget(tcb);
  for (Entry &e : g_table)
    if (!e.tcb) {
      e = {id, tcb};
      tcb->thread_id = id;
      zelt_pimutex_init(&tcb->mutex);
      g_count++;
      return;
    }
}

int osal_delete_thread(osal_tcb_t *tcb) {
  if (!tcb) return 2;
  zelt_lock_guard hold(g_table_lock.get());
  for (Entry &e : g_table) {
    if (e.tcb != tcb) continue;
    e = {};
    g_count--;
    zelt_signal_destroy(&tcb->sigs);
    zelt_pimutex_destroy(&tcb->mutex);
    return 0;
  }
  return 1;
}

uint32_t osal_thread_count(void) {
  zelt_lock_guard hold(g_table_lock.get());
  return g_count;
}

int osal_thread_started(osal_tcb_t *tcb) {
  if (!tcb) return 2;
  if (!(zelt_signal_get(&tcb->sigs) & OSAL_THREAD_STARTED_SIG)) return 2;
  zelt_signal_clear(&tcb->sigs, OSAL_THREAD_STARTED_SIG);
  return 0;
}

int osal_set_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *prev) {
  if (!tcb) return 2;
  if (prev) *prev = zelt_signal_get(&tcb->sigs);
  return zelt_signal_set(&tcb->sigs, mask) == 0 ? 0 : 1;
}

int osal_reset_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *prev) {
  if (!tcb) return 2;
  if (prev) *prev = zelt_signal_get(&tcb->sigs);
  return zelt_signal_clear(&tcb->sigs, mask) == 0 ? 0 : 1;
}

int osal_get_sigs(osal_tcb_t *tcb, uint32_t *result) {
  if (!tcb || !result) return 2;
  *result = zelt_signal_get(&tcb->sigs);
  return 0;
}

int osal_wait_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *result) {
  if (!tcb) return 2;
  const uint32_t bits = zelt_signal_wait(&tcb->sigs, mask, ZELT_SIGNAL_ANY);
  if (result) *result = bits;
  return 0;
}

int osal_timed_wait(osal_tcb_t *tcb, uint32_t mask, osal_timer_t *timer, uint32_t time, uint32_t unit,
                    uint32_t *result) {
  if (!tcb || !timer) return 2;
  if (timer_set(&timer->timer, time, 0, unit) != TE_SUCCESS) return 1;
  return osal_wait_sigs(tcb, mask, result);
}

int osal_create_timer(osal_timer_t *timer, void (*callback)(uintptr_t ctx), uintptr_t ctx) {
  if (!timer || !callback) return 2;
  std::memset(&timer->timer, 0, sizeof timer->timer);
  timer->err = timer_def_osal(&timer->timer, &g_diag_timer_group, TIMER_FUNC1_CB_TYPE,
                              reinterpret_cast<void *>(callback), ctx);
  return timer->err == TE_SUCCESS ? 0 : 1;
}

int osal_create_signal_timer(osal_timer_t *timer, osal_tcb_t *tcb, uint32_t mask) {
  if (!timer || !tcb) return 2;
  std::memset(&timer->timer, 0, sizeof timer->timer);
  timer->err = timer_def_osal(&timer->timer, &g_diag_timer_group, TIMER_NATIVE_OS_SIGNAL_TYPE, &tcb->sigs, mask);
  return timer->err == TE_SUCCESS ? 0 : 1;
}

int osal_set_timer(osal_timer_t *timer, uint32_t ms) {
  if (!timer) return 2;
  return timer_set(&timer->timer, ms, 0, TIME_UNIT_MSEC) == TE_SUCCESS ? 0 : 1;
}

int osal_reset_timer(osal_timer_t *timer) {
  if (!timer) return 2;
  timer_clr(&timer->timer, TIME_UNIT_MSEC);
  return 0;
}

uint32_t osal_timer_remaining(osal_timer_t *timer) { return timer ? timer_get(&timer->timer, TIME_UNIT_MSEC) : 0; }

zelt_thread_t osal_thread_self(void) { return zelt_thread_get_id(); }

int osal_thread_join(osal_tcb_t *tcb, int *status) {
  if (!tcb) return 2;
  return zelt_thread_join(tcb->thread_id, status) == 0 ? 0 : 1;
}

int osal_thread_set_priority(uint32_t priority) {
  const zelt_thread_t self = zelt_thread_get_id();
  const int old = zelt_thread_get_priority(self);
  zelt_thread_set_priority(self, priority);
  return old;
}

void osal_set_thread_name(const char *name) {
  zelt_thread_attr_t discarded;
  zelt_thread_attr_init(&discarded);
  if (name) zelt_thread_attr_set_name(&discarded, name);
}

}  // extern "C"
