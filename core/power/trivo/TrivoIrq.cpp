// The serial-engine cores' interrupt hooks (TrivoIrq.h).
#include "TrivoIrq.h"

#include "rtos/rtos.h"

namespace {

void run_work(dsr_obj *, uintptr_t ctx, uintptr_t) {
  auto &h = *reinterpret_cast<TrivoIrqHook *>(ctx);
  if (h.fn) h.fn(h.arg);
}

// In interrupt context: only the deferred work is triggered.
void trampoline(uintptr_t ctx) {
  auto &h = *reinterpret_cast<TrivoIrqHook *>(ctx);
  if (h.work) dsr_enqueue(h.work, 0);
}

}  // namespace

bool TRIVO_IrqRegister(TrivoIrqHook &h, uint32_t irq, void (*fn)(void *), void *arg) {
  // A hook that already has a work item keeps its first irq, fn and arg; the new ones are ignored.
  if (h.work) return true;
  h.irq = irq;
  h.fn = fn;
  h.arg = arg;
  if (dsr_create(&h.work, run_work, reinterpret_cast<uintptr_t>(&h), DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1) {
    h.work = nullptr;
    return false;
  }
  // The line is enabled last, so the first interrupt finds a handler and a filled hook. Both
  // callbacks hold the address of `h`, which must stay put until it is unregistered.
  rtos_isr_install(irq, trampoline, reinterpret_cast<uintptr_t>(&h));
  hw_intc_enable(irq, 1);
  return true;
}

void TRIVO_IrqUnregister(TrivoIrqHook &h) {
  if (!h.work) return;
  // Registration in reverse: the line goes off before the handler and its work item are removed.
  hw_intc_enable(h.irq, 0);
  rtos_isr_install(h.irq, nullptr, 0);
  dsr_object_destroy(h.work);
  h.work = nullptr;
}

void TRIVO_IrqEnable(TrivoIrqHook &h, bool on) {
  if (h.work) hw_intc_enable(h.irq, on ? 1 : 0);
}
