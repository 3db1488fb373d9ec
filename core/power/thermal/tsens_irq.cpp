// The temperature sensor driver's threshold interrupt (tsens.h): the line
// registered with the interrupt controller as a rising edge, its handler
// waking the deferred worker thread "tsensWorker", which runs tsens_worker.
#include <atomic>

#include "DALSys.h"
#include "hw/tsens.h"
#include "intc_dal.h"
#include "thermal_log.h"
#include "tsens.h"
#include "zelt.h"

namespace {

constexpr uint32_t kIrqBit = 1u;
DalDeviceHandle *g_intc = nullptr;
zelt_signal_t g_sig;
zelt_thread_t g_worker = nullptr;
std::atomic<uint32_t> g_interrupts{0};

void tsens_isr(uintptr_t) {
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
  zelt_signal_set(&g_sig, kIrqBit);
}

void worker(void *) {
  for (;;) {
    zelt_signal_wait(&g_sig, kIrqBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    tsens_worker();
  }
}

}  // namespace

extern "C" int tsens_interrupt_init(void) {
  if (g_worker) return 0;
  zelt_signal_init(&g_sig);
  zelt_thread_attr_t attr;
  thermal_thread_attr_init(&attr, "tsensWorker");
  if (zelt_thread_create(&g_worker, &attr, worker, nullptr) != 0) {
    g_worker = nullptr;
    return -1;
  }
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_intc) != 0 || !g_intc ||
      hsu_dal_interrupt_register(g_intc, HW_TSENS_IRQ, tsens_isr, 0, INTC_WORD(0, INTC_TRIGGER_RISING)) != 0)
    return -1;
  return 0;
}

extern "C" uint32_t tsens_interrupt_count(void) { return g_interrupts.load(std::memory_order_relaxed); }
