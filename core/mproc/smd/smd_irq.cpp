// The channel interrupt of each processor, suspended across a power
// collapse (smd_irq_suspend / smd_irq_resume in smd.h).
//
// One record per processor: the incoming interrupt line the layer serves
// (none for a processor without channels' interrupts) and whether its
// handler is taken off the interrupt controller now. smd_init fills the
// table from the layer's host table; the two calls change it. While a
// line is suspended nothing the far side sends reaches this processor as
// an interrupt, so the far side's answers to the hand-over before a
// collapse do not end the collapse; the resume registers the handler
// again and raises the line once, because the controller clears a line
// when a handler is registered and the traffic that arrived meanwhile
// would otherwise wait for the next interrupt.
//
// Locking: the table's own mutex, a leaf held only inside these calls,
// which do not wait while holding it (the controller's operations only
// mask interrupts). The idle thread calls them with interrupts masked: it
// runs only when every other thread waits, and none waits holding this
// mutex, so it is always free there.
#include "DALSys.h"
#include "intc_dal.h"
#include "smd.h"
#include "smd_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace smd_internal {
namespace {

constexpr uint32_t kResumeTrigger = INTC_TRIGGER_RISING;

struct IrqRecord {
  uint32_t irq = INTC_INVALID_ID;
  bool suspended = false;
};

struct IrqTable {
  IrqRecord rec[SMD_NUM_HOSTS];
  zelt_mutex_t mutex;
  bool mutex_ready = false;
  DalDeviceHandle *intc = nullptr;
};
IrqTable g_irq;
// The interrupts, their lock and the controller belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_irq = IrqTable{}; });

// The controller is attached at the first use when start-up had none yet.
DalDeviceHandle *controller() {
  if (!g_irq.intc && DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_irq.intc) != 0) g_irq.intc = nullptr;
  return g_irq.intc;
}

}  // namespace

void smd_irq_table_init(const uint32_t *lines) {
  if (!g_irq.mutex_ready) {
    zelt_pimutex_init(&g_irq.mutex);
    g_irq.mutex_ready = true;
  }
  zelt_pimutex_guard l(g_irq.mutex);
  for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++) g_irq.rec[h] = IrqRecord{lines[h] == kNone ? INTC_INVALID_ID : lines[h], false};
  controller();
}

}  // namespace smd_internal

using namespace smd_internal;

namespace {

// Runs change on a processor's record under the table's mutex, with the
// controller, once the index, the table and the controller are there.
template <typename Change>
int32_t with_record(uint32_t host, Change change) {
  if (host >= SMD_NUM_HOSTS || !g_irq.mutex_ready) return SMD_IRQ_BAD_HOST;
  zelt_pimutex_guard l(g_irq.mutex);
  DalDeviceHandle *h = controller();
  if (!h) return SMD_IRQ_NO_CONTROLLER;
  return change(h, g_irq.rec[host]);
}

}  // namespace

extern "C" {

int32_t smd_irq_suspend(uint32_t host) {
  return with_record(host, [](DalDeviceHandle *h, IrqRecord &r) -> int32_t {
    if (r.suspended) return 0;
    if (r.irq == INTC_INVALID_ID) return SMD_IRQ_BAD_HOST;
    if (hsu_dal_interrupt_deregister(h, r.irq) != 0) return SMD_IRQ_FAILED;
    r.suspended = true;
    return 0;
  });
}

int32_t smd_irq_resume(uint32_t host) {
  return with_record(host, [host](DalDeviceHandle *h, IrqRecord &r) -> int32_t {
    if (!r.suspended) return 0;
    if (r.irq == INTC_INVALID_ID) return SMD_IRQ_BAD_HOST;
    if (hsu_dal_interrupt_register(h, r.irq, isr_entry, host, INTC_WORD(0, kResumeTrigger)) != 0) return SMD_IRQ_FAILED;
    r.suspended = false;
    return intc_trigger(h, r.irq) == 0 ? 0 : SMD_IRQ_FAILED;
  });
}

int smd_irq_is_suspended(uint32_t host) {
  if (host >= SMD_NUM_HOSTS || !g_irq.mutex_ready) return 0;
  zelt_pimutex_guard l(g_irq.mutex);
  return g_irq.rec[host].suspended ? 1 : 0;
}

}  // extern "C"
