// GPIO pins: configuration, levels, edge/level interrupts and the
// direct-connect lines.
//
// State of all pins and lines sits under g_lock (a leaf lock). Interrupt
// lines are raised after the lock is dropped, because the interrupt
// controller may wake the kernel.
#include "hw/gpio.h"

#include <array>
#include <atomic>
#include <mutex>

#include "hw/hw.h"

namespace {

constexpr uint32_t kPullUp = 3;
constexpr uint32_t kNoLine = ~0u;

struct Pin {
  uint32_t cfg = 0;
  uint8_t out = 0;
  int8_t driven = -1;  // outside drive, -1 when released
  uint32_t intr_cfg = 0;
  uint8_t status = 0;
};

std::mutex g_lock;
std::array<Pin, HW_GPIO_PINS> g_pins;
std::array<uint32_t, HW_GPIO_DIRECT_LINES> g_direct{};

int level_of(const Pin &p) {
  if (p.cfg & HW_GPIO_CFG_OE) return p.out;
  if (p.driven >= 0) return p.driven;
  return (p.cfg & HW_GPIO_CFG_PULL_MASK) == kPullUp ? 1 : 0;
}

// The direct-connect line that carries the pin, or kNoLine (summary).
// Caller holds g_lock.
uint32_t direct_line_of(uint32_t pin) {
  if (!(g_pins[pin].intr_cfg & HW_GPIO_INTR_RAW_STATUS)) return kNoLine;
  for (uint32_t k = 0; k < HW_GPIO_DIRECT_LINES; k++)
    if ((g_direct[k] & HW_GPIO_DIRECT_PIN_MASK) == pin) return k;
  return kNoLine;
}

// The line to raise for a change of the pin from old to now (old -1: the
// configuration changed, only a level counts), or kNoLine. Latches the
// summary status. Caller holds g_lock.
uint32_t evaluate(uint32_t pin, int old, int now) {
  Pin &p = g_pins[pin];
  const uint32_t k = direct_line_of(pin);
  if (k != kNoLine) {
    const int active = (g_direct[k] & HW_GPIO_DIRECT_POLARITY) ? 1 : 0;
    return now == active && old != active ? HW_GPIO_DIRECT_IRQ(k) : kNoLine;
  }
  if (!(p.intr_cfg & HW_GPIO_INTR_ENABLE)) return kNoLine;
  const uint32_t detect = (p.intr_cfg & HW_GPIO_INTR_DETECT_MASK) >> HW_GPIO_INTR_DETECT_SHIFT;
  const int high = (p.intr_cfg & HW_GPIO_INTR_POLARITY) ? 1 : 0;
  bool fire = false;
  switch (detect) {
    case HW_GPIO_DETECT_LEVEL: fire = now == high; break;
    case HW_GPIO_DETECT_RISING: fire = old == 0 && now == 1; break;
    case HW_GPIO_DETECT_FALLING: fire = old == 1 && now == 0; break;
    case HW_GPIO_DETECT_BOTH: fire = old >= 0 && old != now; break;
    default: break;
  }
  if (!fire) return kNoLine;
  p.status = 1;
  return HW_GPIO_SUMMARY_IRQ;
}

void raise(uint32_t line) {
  if (line != kNoLine) hw_intc_raise(line);
}

std::array<std::atomic<hw_gpio_listener>, HW_GPIO_PINS> g_listeners{};

template <typename F>
void change(uint32_t pin, F &&f) {
  if (pin >= HW_GPIO_PINS) return;
  uint32_t line;
  int old, now;
  {
    std::lock_guard<std::mutex> g(g_lock);
    Pin &p = g_pins[pin];
    old = level_of(p);
    f(p);
    now = level_of(p);
    line = evaluate(pin, old, now);
  }
  raise(line);
  if (old != now)
    if (hw_gpio_listener l = g_listeners[pin].load()) l(pin, now);
}

uint32_t gpio_read(void *, uint32_t offset) {
  std::lock_guard<std::mutex> g(g_lock);
  if (offset >= HW_GPIO_DIRECT_OFFSET) {
    const uint32_t k = (offset - HW_GPIO_DIRECT_OFFSET) / 4;
    return k < HW_GPIO_DIRECT_LINES ? g_direct[k] : 0;
  }
  const uint32_t pin = offset / HW_GPIO_STRIDE;
  if (pin >= HW_GPIO_PINS) return 0;
  const Pin &p = g_pins[pin];
  switch (offset % HW_GPIO_STRIDE) {
    case HW_GPIO_CFG: return p.cfg;
    case HW_GPIO_IO: return (level_of(p) ? HW_GPIO_IO_IN : 0) | (p.out ? HW_GPIO_IO_OUT : 0);
    case HW_GPIO_INTR_CFG: return p.intr_cfg;
    case HW_GPIO_INTR_STATUS: return p.status;
    default: return 0;
  }
}

// A configuration change: a level trigger whose level already holds, or a
// direct line whose pin already stands at its polarity, fires at once.
// Caller holds g_lock.
uint32_t reevaluate(uint32_t pin) { return evaluate(pin, -1, level_of(g_pins[pin])); }

void gpio_write(void *, uint32_t offset, uint32_t value) {
  if (offset >= HW_GPIO_DIRECT_OFFSET) {
    const uint32_t k = (offset - HW_GPIO_DIRECT_OFFSET) / 4;
    if (k >= HW_GPIO_DIRECT_LINES) return;
    uint32_t line;
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_direct[k] = value & (HW_GPIO_DIRECT_PIN_MASK | HW_GPIO_DIRECT_POLARITY);
      const uint32_t pin = g_direct[k] & HW_GPIO_DIRECT_PIN_MASK;
      line = pin < HW_GPIO_PINS ? reevaluate(pin) : kNoLine;
    }
    raise(line);
    return;
  }
  const uint32_t pin = offset / HW_GPIO_STRIDE;
  if (pin >= HW_GPIO_PINS) return;
  switch (offset % HW_GPIO_STRIDE) {
    case HW_GPIO_CFG: change(pin, [&](Pin &p) { p.cfg = value; }); break;
    case HW_GPIO_IO: change(pin, [&](Pin &p) { p.out = (value & HW_GPIO_IO_OUT) ? 1 : 0; }); break;
    case HW_GPIO_INTR_CFG: {
      uint32_t line;
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_pins[pin].intr_cfg = value;
        line = reevaluate(pin);
      }
      raise(line);
      break;
    }
    case HW_GPIO_INTR_STATUS: {
      // 0 clears the latch; 1 latches it as a firing would (the software
      // trigger) and raises the summary line.
      bool fire;
      {
        std::lock_guard<std::mutex> g(g_lock);
        fire = value & 1;
        g_pins[pin].status = fire ? 1 : 0;
      }
      if (fire) hw_intc_raise(HW_GPIO_SUMMARY_IRQ);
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
  g_direct.fill(0);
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
