// The interrupt controller's and the GPIO interrupt controller's wake-up
// operations in least form over the interrupt controller and GPIO models:
// per-interrupt and per-pin flag bytes, the wake-up line each is mapped
// to, the stored triggers, and software triggers. The tables are written
// at start-up and with interrupts disabled; a software trigger of a GPIO
// marks it soft-pending (atomically) and raises the GPIO summary line.
#include <atomic>

#include "hw/gpio.h"
#include "hw/hw.h"
#include "mpmint.h"
#include "zelt_boot.h"

namespace {

struct IntRecord {
  uint8_t flags;
  uint8_t line;
  uint8_t trigger;
  bool configured;  // a trigger was set: the wake-up line follows it
};
IntRecord g_irqs[HW_IRQ_LINES];
IntRecord g_gpios[GPIOINT_PINS];
std::atomic<uint32_t> g_soft_pending[GPIOINT_PINS / 32];
// The maps, triggers and soft-pending marks belong to one boot: the next
// boot's start-up maps its lines again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (IntRecord &r : g_irqs) r = IntRecord{};
  for (IntRecord &r : g_gpios) r = IntRecord{};
  for (auto &p : g_soft_pending) p.store(0);
});

}  // namespace

extern "C" {

int InterruptController_MapWakeup(uint32_t irq, uint32_t line) {
  if (irq >= HW_IRQ_LINES || line >= MPM_LINES) return -1;
  g_irqs[irq].flags |= INTC_FLAG_WAKEUP;
  g_irqs[irq].line = (uint8_t)line;
  return 0;
}

int InterruptController_Trigger(uint32_t irq) {
  if (irq >= HW_IRQ_LINES) return -1;
  hw_intc_raise(irq);
  return 0;
}

int InterruptController_TestFlag(uint32_t irq, uint32_t mask) {
  return irq < HW_IRQ_LINES && (g_irqs[irq].flags & mask) ? 1 : 0;
}

int InterruptController_SetWakeupTrigger(uint32_t irq, uint32_t trigger) {
  if (!InterruptController_TestFlag(irq, INTC_FLAG_WAKEUP)) return -1;
  uint32_t detection, polarity;
  switch (trigger) {
    case INTC_TRIGGER_LEVEL_HIGH: detection = MPM_DETECT_LEVEL, polarity = MPM_POLARITY_HIGH; break;
    case INTC_TRIGGER_LEVEL_LOW: detection = MPM_DETECT_LEVEL, polarity = MPM_POLARITY_LOW; break;
    case INTC_TRIGGER_RISING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_RISING; break;
    case INTC_TRIGGER_FALLING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_FALLING; break;
    default: return -1;
  }
  g_irqs[irq].trigger = (uint8_t)trigger;
  mpmint_config_int(g_irqs[irq].line, detection, polarity);
  return 0;
}

int GPIOIntr_MapWakeup(uint32_t gpio, uint32_t line) {
  if (gpio >= GPIOINT_PINS || line >= MPM_LINES) return -1;
  g_gpios[gpio].flags |= GPIOINT_FLAG_WAKEUP;
  g_gpios[gpio].line = (uint8_t)line;
  if (g_gpios[gpio].configured) GPIOIntr_SetMPMTrigger(gpio);
  return 0;
}

void GPIOIntr_SetMPMTrigger(uint32_t gpio) {
  if (gpio >= GPIOINT_PINS) return;
  g_gpios[gpio].flags |= GPIOINT_FLAG_WAKEUP;
  uint32_t detection = MPM_DETECT_LEVEL, polarity = MPM_POLARITY_HIGH;
  switch (g_gpios[gpio].trigger) {
    case GPIOINT_TRIGGER_LOW: polarity = MPM_POLARITY_LOW; break;
    case GPIOINT_TRIGGER_RISING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_RISING; break;
    case GPIOINT_TRIGGER_FALLING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_FALLING; break;
    case GPIOINT_TRIGGER_DUAL_EDGE: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_BOTH; break;
    default: break;
  }
  mpmint_config_gpio_wakeup(gpio, detection, polarity);
}

int GPIOIntr_SetWakeupTrigger(uint32_t gpio, uint32_t trigger) {
  if (gpio >= GPIOINT_PINS) return -1;
  g_gpios[gpio].trigger = (uint8_t)trigger;
  g_gpios[gpio].configured = true;
  if (g_gpios[gpio].flags & GPIOINT_FLAG_WAKEUP) GPIOIntr_SetMPMTrigger(gpio);
  return 0;
}

int GPIOIntr_Trigger(uint32_t gpio) {
  if (gpio >= GPIOINT_PINS) return -1;
  g_soft_pending[gpio / 32].fetch_or(1u << (gpio % 32));
  hw_intc_raise(HW_GPIO_SUMMARY_IRQ);
  return 0;
}

int GPIOIntr_TakeSoftPending(uint32_t gpio) {
  if (gpio >= GPIOINT_PINS) return 0;
  const uint32_t bit = 1u << (gpio % 32);
  return (g_soft_pending[gpio / 32].fetch_and(~bit) & bit) ? 1 : 0;
}

}  // extern "C"
