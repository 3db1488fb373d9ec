// Hardware watchdog register layer. Register writes are single stores; the
// forced-bite flag is the only state and is set once, never cleared (a
// forced bite is the end of the run).
#include "HALdog.h"

#include "err.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kForcedBiteTime = 1;
constexpr uint32_t kBarkRegisterLine = 201;  // the bark registration's own fatal line

// Once bite_forced is set, kicks and disables are ignored; enable_value is
// what arming writes to the enable register.
struct dog_hal_state {
  volatile uint8_t bite_forced;
  uint32_t enable_value;
};
dog_hal_state g_dog = {0, 1};

void write(uint32_t off, uint32_t v) { hw_write32(HW_WDOG_BASE + off, v); }

}  // namespace

extern "C" {

void HALdog_kick(void) {
  if (!g_dog.bite_forced) write(HW_WDOG_RESET, 1);
}

void HALdog_kick_locked(void) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  HALdog_kick();
  rtos_interrupt_control(prev);
}

void HALdog_disable(void) {
  if (!g_dog.bite_forced) write(HW_WDOG_ENABLE, 0);
}

void HALdog_enable(void) {
  write(HW_WDOG_ENABLE, g_dog.enable_value);
  write(HW_WDOG_BITE_TIME, HALDOG_BITE_TIME);
}

void HALdog_set_bark_time(void) { write(HW_WDOG_BARK_TIME, HALDOG_BARK_TIME); }

void HALdog_register_bark_interrupt(void (*handler)(uintptr_t)) {
  // The interrupt controller is always there in this build; a missing
  // handler is the failure the registration can still have.
  if (!handler) ERR_FATAL_AT("HALdog", kBarkRegisterLine, 0, 0, 0);
  rtos_isr_install(HALDOG_BARK_IRQ, handler, 0);
  hw_intc_enable(HALDOG_BARK_IRQ, 1);
}

void HALdog_bite_now(void) {
  write(HW_WDOG_ENABLE, 1);
  write(HW_WDOG_BITE_TIME, kForcedBiteTime);
}

void HALdog_force_bite(void) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // The flag goes first: the bite may reset the chip inside the write.
  g_dog.bite_forced = 1;
  HALdog_bite_now();
  rtos_interrupt_control(prev);
}

int HALdog_bite_forced(void) { return g_dog.bite_forced; }

}  // extern "C"
