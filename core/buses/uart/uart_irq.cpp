// A UART's interrupt record (uart_irq.h), on the kernel heap.
#include "uart_irq.h"

#include <new>

#include "gpioint_dal.h"
#include "memheap.h"
#include "zelt.h"

namespace {

constexpr uint32_t kAccessShared = 1;
constexpr uint32_t kDsrPriority = 2, kDsrContextKind = 0;
// Teardown's wait for queued deferred runs: the pending run takes a
// worker's turn, normally well under a millisecond.
constexpr uint32_t kDrainPollMs = 1, kDrainWaitMs = 2000;

// Calls one entry of the device's function table with the handle as first argument. A null handle
// or table gives -1, so cleanup code can call it for a device that was never attached.
int32_t slot(DalDeviceHandle *h, uint32_t s, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  if (!h || !h->table) return -1;
  return h->table[s](reinterpret_cast<uintptr_t>(h), a, b, c);
}

zelt_mutex_t *new_mutex() {
  auto *m = static_cast<zelt_mutex_t *>(zelt_calloc(1, sizeof(zelt_mutex_t)));
  if (m && zelt_pimutex_init(m) != 0) {
    zelt_free(m);
    return nullptr;
  }
  return m;
}

void free_mutex(zelt_mutex_t *m) {
  if (!m) return;
  zelt_pimutex_destroy(m);
  zelt_free(m);
}

// The entry's deferred-service object runs this: the driver's routine
// with the in-service flag set, then the run is counted off.
void entry_deferred(dsr_obj *dsr, uintptr_t ctx, uintptr_t payload) {
  // The context is the entry itself, as passed to dsr_create, and the driver's routine receives
  // that same context.
  auto *e = reinterpret_cast<uart_interrupt_entry *>(ctx);
  e->in_service = 1;
  if (e->active) e->deferred(dsr, ctx, payload);
  e->in_service = 0;
  // This must be the last access to the entry: once the count reaches 0, entries_drain may return
  // and the entry's memory be freed.
  e->queued.fetch_sub(1);
}

// A queued run still refers to its object and the driver's records: wait
// until every queued run has finished (the entries are inactive by now,
// so each is short).
void entries_drain(uart_interrupt_record *r) {
  for (uint32_t i = 0; i < r->count; i++) {
    uart_interrupt_entry &e = r->entries[i];
    // Clearing this first makes uart_interrupt_defer refuse new runs and lets runs already queued
    // skip the driver's routine, so the count can only fall.
    e.active = 0;
    for (uint32_t waited = 0; e.queued.load() && waited < kDrainWaitMs; waited += kDrainPollMs)
      zelt_sleep(kDrainPollMs);
  }
}

// Also used on a partly built array: zelt_calloc left the unbuilt pointers null, and those are
// skipped. The entries pointer is reset, so a second call returns at once.
void entries_destroy(uart_interrupt_record *r) {
  if (!r->entries) return;
  for (uint32_t i = 0; i < r->count; i++) {
    uart_interrupt_entry &e = r->entries[i];
    if (e.dsr) dsr_object_destroy(e.dsr);
    e.queued.~atomic();
    free_mutex(e.lock);
    free_mutex(e.lock2);
  }
  zelt_free(r->entries);
  r->entries = nullptr;
}

bool entries_create(uart_interrupt_record *r, dsr_callback_t deferred) {
  r->entries = static_cast<uart_interrupt_entry *>(zelt_calloc(r->count, sizeof(uart_interrupt_entry)));
  if (!r->entries) return false;
  for (uint32_t i = 0; i < r->count; i++) {
    uart_interrupt_entry &e = r->entries[i];
    // The memory comes from zelt_calloc, which runs no constructors, so the atomic is constructed
    // in place before its first use.
    new (&e.queued) std::atomic<uint32_t>(0);
    e.lock = new_mutex();
    e.lock2 = new_mutex();
    e.record = r;
    e.deferred = deferred;
    if (!e.lock || !e.lock2 ||
        !dsr_create(&e.dsr, entry_deferred, reinterpret_cast<uintptr_t>(&e), kDsrPriority, kDsrContextKind)) {
      entries_destroy(r);
      return false;
    }
    // Set last, when the locks and the deferred-service object exist; until then
    // uart_interrupt_defer refuses the entry.
    e.active = 1;
  }
  return true;
}

// Interrupt select: nothing to route on this board.
int uart_interrupt_select(uart_interrupt_record *, uint32_t) { return 0; }

}  // namespace

// Returns 0 with the record, -2 when the interrupt controller cannot be attached, and -1 for every
// other failure. On failure *out stays null and the steps already taken are undone.
int uart_interrupt_setup(uart_interrupt_record **out, uint32_t device_id, dsr_callback_t deferred) {
  if (out) *out = nullptr;
  if (!out || !deferred) return -1;
  auto *r = static_cast<uart_interrupt_record *>(zelt_calloc(1, sizeof(uart_interrupt_record)));
  if (!r) return -1;
  r->device_id = device_id;
  r->count = kUartInterruptEntries;
  // Kept apart from the handles, because a device can be attached without being open and only an
  // opened one may be closed.
  bool intc_open = false, gpioint_open = false;
  // Undoes the steps taken, in reverse order.
  const auto fail = [&](int rc) {
    if (gpioint_open) slot(r->gpioint, DAL_SLOT_CLOSE);
    if (intc_open) slot(r->intc, DAL_SLOT_CLOSE);
    if (r->gpioint) DAL_DeviceDetach(r->gpioint);
    if (r->intc) DAL_DeviceDetach(r->intc);
    zelt_free(r);
    return rc;
  };
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &r->intc) != 0 || !r->intc) {
    r->intc = nullptr;
    return fail(-2);
  }
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_GPIOINT, &r->gpioint) != 0 || !r->gpioint) {
    r->gpioint = nullptr;
    return fail(-1);
  }
  // The flag becomes true only when the open call returned 0, so fail closes exactly what was
  // opened.
  if (!(intc_open = slot(r->intc, DAL_SLOT_OPEN, kAccessShared) == 0)) return fail(-1);
  if (!(gpioint_open = slot(r->gpioint, DAL_SLOT_OPEN, kAccessShared) == 0)) return fail(-1);
  if (!entries_create(r, deferred)) return fail(-1);
  uart_interrupt_select(r, 0);
  *out = r;
  return 0;
}

int uart_interrupt_register(uart_interrupt_entry *e, uint32_t id, intc_isr_fn isr, uintptr_t arg) {
  if (!e || !e->record || !e->record->intc || !isr) return -1;
  e->isr = isr;
  e->arg = arg;
  if (intc_register(e->record->intc, id, isr, arg) != 0) return -1;
  e->id = id;
  // Set only after the controller accepted the routine, so teardown does not deregister an entry
  // whose registration failed.
  e->registered = true;
  return 0;
}

int uart_interrupt_register_pin(uart_interrupt_entry *e, uint32_t gpio, uint32_t trigger, intc_isr_fn isr,
                                uintptr_t arg) {
  if (!e || !e->record || !e->record->gpioint || !isr || !gpio) return -1;
  // The controller's slot takes the routine and its context as one record.
  const uintptr_t routine[2] = {reinterpret_cast<uintptr_t>(isr), arg};
  if (slot(e->record->gpioint, GPIOINT_SLOT_REGISTER, gpio, trigger, reinterpret_cast<uintptr_t>(routine)) != 0)
    return -1;
  // The zero id marks a pin entry: uart_interrupt_deregister tests the id first and would
  // otherwise take the interrupt controller's path.
  e->id = 0;
  e->gpio = gpio;
  e->isr = isr;
  e->arg = arg;
  e->registered = true;
  return 0;
}

// Returns 1 when a run was queued and 0 when the entry is inactive or the enqueue did not accept
// it.
int uart_interrupt_defer(uart_interrupt_entry *e, uintptr_t payload) {
  if (!e || !e->active || !e->dsr) return 0;
  // Counted before the enqueue, because the run may start and finish before dsr_enqueue returns.
  // Counting afterwards would let the run's decrement take the count from 0 to its largest value.
  e->queued.fetch_add(1);
  if (dsr_enqueue(e->dsr, payload) == 1) return 1;
  // No run will come from this call to count itself off, so the count is taken back here;
  // otherwise teardown would wait for it in vain.
  e->queued.fetch_sub(1);
  return 0;
}

int uart_interrupt_deregister(uart_interrupt_entry *e) {
  if (!e) return 0;
  uart_interrupt_record *r = e->record;
  if (e->id) {
    if (r && r->intc) hsu_dal_interrupt_deregister(r->intc, e->id);
  } else if (e->gpio) {
    // The routine is passed along with the pin, so e->isr must still hold the value given at
    // registration.
    if (r && r->gpioint) slot(r->gpioint, GPIOINT_SLOT_DEREGISTER, e->gpio, reinterpret_cast<uintptr_t>(e->isr));
  }
  e->registered = false;
  return 0;
}

// The order matters: the sources are deregistered first so that they defer no more work, then
// queued runs are drained, and only then are the entries and the controller handles released.
void uart_interrupt_teardown(uart_interrupt_record *r) {
  if (!r) return;
  if (r->entries)
    for (uint32_t i = 0; i < r->count; i++)
      if (r->entries[i].registered) uart_interrupt_deregister(&r->entries[i]);
  uart_interrupt_select(r, 1);
  if (r->entries) entries_drain(r);
  entries_destroy(r);
  slot(r->gpioint, DAL_SLOT_CLOSE);
  slot(r->intc, DAL_SLOT_CLOSE);
  if (r->gpioint) DAL_DeviceDetach(r->gpioint);
  if (r->intc) DAL_DeviceDetach(r->intc);
  zelt_free(r);
}
