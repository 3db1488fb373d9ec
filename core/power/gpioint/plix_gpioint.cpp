// Platform GPIO interrupt client API (plix_gpioint.h) and its module
// requests. Module handlers: one record per registered pin (the pin's
// trampoline and the module's argument), kept until the pin is
// deregistered or the module goes; the controller calls the kernel-side
// handler below, which hands the argument to the module's callback
// thread through the trampoline.
#include "plix_gpioint.h"

#include "gpioint_dal.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

struct ModulePin {
  plix_trampoline_t deliver;
  uintptr_t argument;
  const rtos_module_instance *owner;
};

bool g_attached;
DalDeviceHandle *g_handle;
ModulePin g_module_pin[GPIOINT_PIN_COUNT];
gpioint_isr_fn g_isr[GPIOINT_PIN_COUNT];

int32_t result(int rc) { return rc == 0 ? PLIX_GPIOINT_OK : PLIX_GPIOINT_FAIL; }

void module_isr(uintptr_t gpio) {
  const ModulePin &m = g_module_pin[gpio];
  if (m.deliver) m.deliver(gpio, m.argument, 0, 0, 0, 0, 0, 0);
}

struct Caller {
  rtos_module_instance *inst = nullptr;
  uint32_t id = 0;
  bool module() const { return inst && inst != ZELT_KERNEL_MODULE; }
};

int32_t module_request(uint32_t request, uintptr_t, uintptr_t gpio_word, uintptr_t a0, uintptr_t a1,
                       uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  Caller c;
  if (caller_module_info_get(&c.id, &c.inst) != 0 || !c.module()) return PLIX_GPIOINT_FAIL;
  const auto gpio = (uint32_t)gpio_word;
  if (gpio >= GPIOINT_PIN_COUNT) return PLIX_GPIOINT_FAIL;
  // A pin a module registered is that module's until it deregisters.
  const bool mine = g_module_pin[gpio].owner == c.inst;
  switch (request) {
    case PLIX_GPIOINT_REQ_REGISTER: {
      const uint32_t trigger = (uint32_t)a2 & 0xFFu;
      if (trigger > PLIX_GPIOINT_TRIGGER_MAX) return PLIX_GPIOINT_REFUSED;
      if (g_module_pin[gpio].owner && !mine) return PLIX_GPIOINT_FAIL;
      uintptr_t tramp = 0;
      if (!mine && plix_callback_register(PLIX_GPIOINT_CALLBACK_ID, 0, 0, 0, a0, &tramp) != 0)
        return PLIX_GPIOINT_FAIL;
      if (!mine) g_module_pin[gpio] = ModulePin{reinterpret_cast<plix_trampoline_t>(tramp), a1, c.inst};
      g_module_pin[gpio].argument = a1;
      const int32_t rc = plix_gpioint_register(nullptr, gpio, module_isr, gpio, trigger);
      if (rc != PLIX_GPIOINT_OK && !mine) g_module_pin[gpio] = ModulePin{};
      return rc;
    }
    case PLIX_GPIOINT_REQ_PENDING: {
      if (!a0 || !zelt_module_addr_in_range(a0, sizeof(uint32_t)).in_range) return PLIX_GPIOINT_FAIL;
      return plix_gpioint_is_pending(nullptr, gpio, reinterpret_cast<uint32_t *>(a0));
    }
    default: break;
  }
  if (!mine) return PLIX_GPIOINT_FAIL;
  switch (request) {
    case PLIX_GPIOINT_REQ_DEREGISTER: {
      const int32_t rc = plix_gpioint_deregister(nullptr, gpio);
      if (rc == PLIX_GPIOINT_OK) g_module_pin[gpio] = ModulePin{};
      return rc;
    }
    case PLIX_GPIOINT_REQ_SET_TRIGGER: return plix_gpioint_set_trigger(nullptr, gpio, (uint32_t)a0 & 0xFFu);
    case PLIX_GPIOINT_REQ_ENABLE: return plix_gpioint_enable(nullptr, gpio);
    case PLIX_GPIOINT_REQ_DISABLE: return plix_gpioint_disable(nullptr, gpio);
    case PLIX_GPIOINT_REQ_TRIGGER: return plix_gpioint_trigger(nullptr, gpio);
    default: return PLIX_GPIOINT_FAIL;
  }
}

// The module goes: the pins it registered are given back.
void module_unloaded(rtos_module_instance *m) {
  for (uint32_t gpio = 0; gpio < GPIOINT_PIN_COUNT; gpio++)
    if (g_module_pin[gpio].owner == m) {
      (void)plix_gpioint_deregister(nullptr, gpio);
      g_module_pin[gpio] = ModulePin{};
    }
}

}  // namespace

extern "C" {

void plix_gpioint_init(void) {
  if (g_attached) return;
  // The controller's handle: attaching runs its Init. The API's calls go
  // to the controller directly; the handle keeps the device referenced.
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_GPIOINT, &g_handle) != DAL_SUCCESS) return;
  g_attached = true;
  (void)plix_family_register(PLIX_GPIOINT_FIRST, module_request);
  (void)zelt_module_unloaded_hook_add(module_unloaded);
}

int32_t plix_gpioint_register(void *, uint32_t gpio, gpioint_isr_fn handler, uintptr_t argument,
                              uint32_t trigger) {
  if (!g_attached) return PLIX_GPIOINT_FAIL;
  if (trigger > PLIX_GPIOINT_TRIGGER_MAX) return PLIX_GPIOINT_REFUSED;
  if (handler == module_isr) argument = gpio;  // the module's own argument travels in its record
  const int rc = GPIOIntr_RegisterIsr(gpio, trigger, handler, argument);
  if (rc == 0 && gpio < GPIOINT_PIN_COUNT) g_isr[gpio] = handler;
  return result(rc);
}

int32_t plix_gpioint_deregister(void *, uint32_t gpio) {
  if (!g_attached || gpio >= GPIOINT_PIN_COUNT) return PLIX_GPIOINT_FAIL;
  const int rc = GPIOIntr_DeregisterIsr(gpio, g_isr[gpio]);
  if (rc == 0) g_isr[gpio] = nullptr;
  return result(rc);
}

int32_t plix_gpioint_set_trigger(void *, uint32_t gpio, uint32_t trigger) {
  if (!g_attached) return PLIX_GPIOINT_FAIL;
  if (trigger > PLIX_GPIOINT_TRIGGER_MAX) return PLIX_GPIOINT_REFUSED;
  return result(GPIOIntr_SetTrigger(gpio, trigger));
}

int32_t plix_gpioint_enable(void *, uint32_t gpio) {
  return g_attached ? result(GPIOIntr_EnableInterrupt(gpio)) : PLIX_GPIOINT_FAIL;
}
int32_t plix_gpioint_disable(void *, uint32_t gpio) {
  return g_attached ? result(GPIOIntr_DisableInterrupt(gpio)) : PLIX_GPIOINT_FAIL;
}
int32_t plix_gpioint_trigger(void *, uint32_t gpio) {
  return g_attached ? result(GPIOIntr_TriggerInterrupt(gpio)) : PLIX_GPIOINT_FAIL;
}

int32_t plix_gpioint_is_pending(void *, uint32_t gpio, uint32_t *pending) {
  if (!g_attached) return PLIX_GPIOINT_FAIL;
  if (!pending) return PLIX_GPIOINT_REFUSED;
  return result(GPIOIntr_IsInterruptPending(gpio, pending));
}

}  // extern "C"
