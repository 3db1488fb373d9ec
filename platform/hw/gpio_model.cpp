// GPIO pins: configuration, levels and edge/level interrupts.
//
// State of all pins sits in one array under g_lock (a leaf lock). The
// summary line is raised after the lock is dropped, because the interrupt
// controller may wake the kernel.
#include "hw/gpio.h"

#include <array>
#include <atomic>
#include <mutex>

#include "hw/hw.h"

namespace {

constexpr uint32_t kPullUp = 3;
constexpr uint32_t kTrigShift = 1;
constexpr uint32_t kTrigMask = 0x7u << kTrigShift;
constexpr uint32_t kIntrEnable = 0x1;

struct Pin {
  uint32_t cfg = 0;
  uint8_t out = 0;
  int8_t driven = -1;  // outside drive, -1 when released
  uint32_t intr_cfg = 0;
  uint8_t status = 0;
};

std::mutex g_lock;
std::array<Pin, HW_GPIO_PINS> g_pins;

int level_of(const Pin &p) {
  if (p.cfg & HW_GPIO_CFG_OE) return p.out;
  if (p.driven >= 0) return p.driven;
  return (p.cfg & HW_GPIO_CFG_PULL_MASK) == kPullUp ? 1 : 0;
}

// Latches the pin's status for a change from old to now; true when the
// summary line should be raised. Caller holds g_lock.
bool evaluate(Pin &p, int old, int now) {
  if (!(p.intr_cfg & kIntrEnable)) return false;
  const uint32_t trig = (p.intr_cfg & kTrigMask) >> kTrigShift;
  bool fire = false;
  switch (trig) {
    case HW_GPIO_TRIG_LEVEL_LOW: fire = now == 0; break;
    case HW_GPIO_TRIG_LEVEL_HIGH: fire = now == 1; break;
    case HW_GPIO_TRIG_RISING: fire = old == 0 && now == 1; break;
    case HW_GPIO_TRIG_FALLING: fire = old == 1 && now == 0; break;
    case HW_GPIO_TRIG_BOTH: fire = old != now; break;
    default: break;
  }
  if (fire) p.status = 1;
  return fire;
}

std::array<std::atomic<hw_gpio_listener>, HW_GPIO_PINS> g_listeners{};

template <typename F>
void change(uint32_t pin, F &&f) {
  if (pin >= HW_GPIO_PINS) return;
  bool raise;
  int old, now;
  {
    std::lock_guard<std::mutex> g(g_lock);
    Pin &p = g_pins[pin];
    old = level_of(p);
    f(p);
    now = level_of(p);
    raise = evaluate(p, old, now);
  }
  if (raise) hw_intc_raise(HW_GPIO_SUMMARY_IRQ);
  if (old != now)
    if (hw_gpio_listener l = g_listeners[pin].load()) l(pin, now);
}

uint32_t gpio_read(void *, uint32_t offset) {
  const uint32_t pin = offset / HW_GPIO_STRIDE;
  if (pin >= HW_GPIO_PINS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  const Pin &p = g_pins[pin];
  switch (offset % HW_GPIO_STRIDE) {
    case HW_GPIO_CFG: return p.cfg;
    case HW_GPIO_IO: return (level_of(p) ? HW_GPIO_IO_IN : 0) | (p.out ? HW_GPIO_IO_OUT : 0);
    case HW_GPIO_INTR_CFG: return p.intr_cfg;
    case HW_GPIO_INTR_STATUS: return p.status;
    default: return 0;
  }
}

void gpio_write(void *, uint32_t offset, uint32_t value) {
  const uint32_t pin = offset / HW_GPIO_STRIDE;
  switch (offset % HW_GPIO_STRIDE) {
    case HW_GPIO_CFG: change(pin, [&](Pin &p) { p.cfg = value; }); break;
    case HW_GPIO_IO: change(pin, [&](Pin &p) { p.out = (value & HW_GPIO_IO_OUT) ? 1 : 0; }); break;
    case HW_GPIO_INTR_CFG:
      // Enabling a level trigger whose level already holds fires at once.
      change(pin, [&](Pin &p) { p.intr_cfg = value; });
      {
        bool raise = false;
        if (pin < HW_GPIO_PINS) {
          std::lock_guard<std::mutex> g(g_lock);
          Pin &p = g_pins[pin];
          const uint32_t trig = (p.intr_cfg & kTrigMask) >> kTrigShift;
          if ((p.intr_cfg & kIntrEnable) &&
              (trig == HW_GPIO_TRIG_LEVEL_LOW || trig == HW_GPIO_TRIG_LEVEL_HIGH))
            raise = evaluate(p, -1, level_of(p));
        }
        if (raise) hw_intc_raise(HW_GPIO_SUMMARY_IRQ);
      }
      break;
    case HW_GPIO_INTR_STATUS: {
      // Bit 0 clears the latch; HW_GPIO_INTR_STATUS_SET latches it as a
      // firing would (the software trigger) and raises the summary line.
      bool raise = false;
      if (pin < HW_GPIO_PINS) {
        std::lock_guard<std::mutex> g(g_lock);
        if (value & 1) g_pins[pin].status = 0;
        if (value & HW_GPIO_INTR_STATUS_SET) {
          g_pins[pin].status = 1;
          raise = true;
        }
      }
      if (raise) hw_intc_raise(HW_GPIO_SUMMARY_IRQ);
      break;
    }
    default: break;
  }
}

void gpio_power_on() {
  std::lock_guard<std::mutex> g(g_lock);
  for (Pin &p : g_pins) {
    const int8_t driven = p.driven;  // the outside world keeps driving across a reset
    p = Pin{};
    p.driven = driven;
  }
}

}  // namespace

extern "C" {

void hw_gpio_set_listener(uint32_t pin, hw_gpio_listener fn) {
  if (pin < HW_GPIO_PINS) g_listeners[pin].store(fn);
}

void hw_gpio_drive(uint32_t pin, int level) { change(pin, [&](Pin &p) { p.driven = level ? 1 : 0; }); }

void hw_gpio_release(uint32_t pin) { change(pin, [](Pin &p) { p.driven = -1; }); }

int hw_gpio_level(uint32_t pin) {
  if (pin >= HW_GPIO_PINS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return level_of(g_pins[pin]);
}

int hw_gpio_is_output(uint32_t pin) {
  if (pin >= HW_GPIO_PINS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return (g_pins[pin].cfg & HW_GPIO_CFG_OE) ? 1 : 0;
}

int hw_gpio_intr_pending(uint32_t pin) {
  if (pin >= HW_GPIO_PINS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_pins[pin].status;
}

uint32_t hw_gpio_config(uint32_t pin) {
  if (pin >= HW_GPIO_PINS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_pins[pin].cfg;
}

void hw_gpio_model_add(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_GPIO_BASE, HW_GPIO_WINDOW_BYTES, gpio_read, gpio_write, nullptr);
    hw_power_on_hook_add(gpio_power_on);
  });
}

}  // extern "C"
