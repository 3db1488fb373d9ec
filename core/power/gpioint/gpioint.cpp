// The GPIO interrupt controller, least form (gpioint.h): summary-routed
// pins only. A pin record holds its routine, context, trigger and enabled
// mark; registering programs the pin's trigger, clears a stale status and
// enables it; the summary handler serves every latched, enabled pin once
// per interrupt, lowest pin first.
#include "gpioint.h"

#include "hw/gpio.h"
#include "hw/hw.h"
#include "mpmint.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {


struct PinRecord {
  gpioint_isr_fn isr;
  uintptr_t context;
  uint32_t spurious;
  uint8_t trigger;
  bool enabled;
};

PinRecord g_pin[GPIOINT_PIN_COUNT];
zelt_mutex_t g_lock;
bool g_ready;
uint32_t g_enabled_count, g_spurious;

uint32_t reg(uint32_t pin, uint32_t off) { return HW_GPIO_BASE + pin * HW_GPIO_STRIDE + off; }

// The client's trigger as the pin's detection and polarity: level high
// (0, 1), level low (0, 0), rising (1, 1), falling (2, 1), both (3, kept:
// no polarity is written here).
uint32_t hw_trigger(uint32_t t) {
  static constexpr uint32_t kMap[] = {
      HW_GPIO_DETECT_LEVEL << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_LEVEL << HW_GPIO_INTR_DETECT_SHIFT,
      HW_GPIO_DETECT_RISING << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_FALLING << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_BOTH << HW_GPIO_INTR_DETECT_SHIFT};
  return kMap[t];
}
bool is_edge(uint32_t t) { return t >= GPIOINT_TRIGGER_RISING; }

void program(uint32_t pin, bool on) {
  const PinRecord &r = g_pin[pin];
  hw_write32(reg(pin, HW_GPIO_INTR_CFG), hw_trigger(r.trigger) | (on ? HW_GPIO_INTR_ENABLE : 0));
}

bool valid(uint32_t gpio, const char *what) {
  if (g_ready && gpio < GPIOINT_PIN_COUNT) return true;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s : This GPIO %u is not supported", what, (unsigned)gpio);
  return false;
}

void mark_enabled(PinRecord &r, bool on) {
  if (r.enabled == on) return;
  r.enabled = on;
  g_enabled_count += on ? 1 : (uint32_t)-1;
}

void summary_isr(uintptr_t) {
  for (uint32_t pin = 0; pin < GPIOINT_PIN_COUNT; pin++) {
    PinRecord &r = g_pin[pin];
    // A wake-up the power processor kept is re-raised as a soft pending mark.
    const bool soft = GPIOIntr_TakeSoftPending(pin) != 0;
    if (!r.enabled || !(soft || hw_read32(reg(pin, HW_GPIO_INTR_STATUS)) != 0)) continue;
    if (!r.isr) {
      r.spurious++;
      g_spurious++;
      program(pin, false);
      mark_enabled(r, false);
      hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
      continue;
    }
    const bool edge = is_edge(r.trigger);
    if (edge) hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
    r.isr(r.context);
    if (!edge) hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
  }
}

}  // namespace

extern "C" {

void gpioint_init(void) {
  if (g_ready) return;
  if (zelt_pimutex_init(&g_lock) != 0) return;
  for (PinRecord &r : g_pin) r = PinRecord{};
  rtos_isr_install(HW_GPIO_SUMMARY_IRQ, summary_isr, 0);
  hw_intc_enable(HW_GPIO_SUMMARY_IRQ, 1);
  g_ready = true;
}

int GPIOIntr_RegisterIsrEx(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context, uint32_t) {
  gpioint_init();
  if (!valid(gpio, "GPIOIntr_RegisterIsr") || !isr || trigger > GPIOINT_TRIGGER_BOTH) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.isr && r.isr != isr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIOIntr_RegisterIsr:This GPIO %u is already assigned",
                (unsigned)gpio);
    return -1;
  }
  program(gpio, false);
  r.isr = isr;
  r.context = context;
  r.trigger = (uint8_t)trigger;
  (void)GPIOIntr_SetWakeupTrigger(gpio, trigger);
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 0);
  mark_enabled(r, true);
  program(gpio, true);
  return 0;
}

int GPIOIntr_RegisterIsr(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context) {
  return GPIOIntr_RegisterIsrEx(gpio, trigger, isr, context, 0);
}

int GPIOIntr_DeregisterIsr(uint32_t gpio, gpioint_isr_fn isr) {
  if (!valid(gpio, "GPIOIntr_DeregisterIsr")) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.isr != isr) return -1;
  program(gpio, false);
  mark_enabled(r, false);
  r.isr = nullptr;
  r.context = 0;
  return 0;
}

int GPIOIntr_SetTrigger(uint32_t gpio, uint32_t trigger) {
  if (!valid(gpio, "GPIOIntr_SetTrigger") || trigger > GPIOINT_TRIGGER_BOTH) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  r.trigger = (uint8_t)trigger;
  (void)GPIOIntr_SetWakeupTrigger(gpio, trigger);
  program(gpio, r.enabled);
  return 0;
}

int GPIOIntr_EnableInterrupt(uint32_t gpio) {
  if (!valid(gpio, "GPIO Interrupt Controller")) return -1;
  zelt_pimutex_guard g(&g_lock);
  mark_enabled(g_pin[gpio], true);
  program(gpio, true);
  return 0;
}

int GPIOIntr_DisableInterrupt(uint32_t gpio) {
  if (!valid(gpio, "GPIOIntr_DisableInterrupt")) return -1;
  zelt_pimutex_guard g(&g_lock);
  program(gpio, false);
  mark_enabled(g_pin[gpio], false);
  return 0;
}

int GPIOIntr_TriggerInterrupt(uint32_t gpio) {
  if (!valid(gpio, "GPIO Interrupt Controller")) return -1;
  if (!g_pin[gpio].isr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "GPIOIntr_TriggerInterrupt:This GPIO %u does not have a client ",
                (unsigned)gpio);
    return 0;
  }
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 1);
  return 0;
}

int GPIOIntr_IsInterruptPending(uint32_t gpio, uint32_t *pending) {
  if (!valid(gpio, "GPIOIntr_IsInterruptPending") || !pending) return -1;
  *pending = hw_read32(reg(gpio, HW_GPIO_INTR_STATUS)) != 0 ? 1 : 0;
  return 0;
}

int GPIOIntr_IsInterruptSet(uint32_t gpio, uint32_t *pending) { return GPIOIntr_IsInterruptPending(gpio, pending); }

int GPIOIntr_ClearInterrupt(uint32_t gpio) {
  if (!valid(gpio, "GPIOIntr_ClearInterrupt")) return -1;
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 0);
  return 0;
}

uint32_t gpioint_enabled_count(void) { return g_enabled_count; }
uint32_t gpioint_spurious_count(void) { return g_spurious; }

}  // extern "C"
