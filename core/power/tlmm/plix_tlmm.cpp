// The platform pin API (plix_tlmm.h): one handle attached at start-up,
// every call one operation of the pin controller's interface table. Pins a
// module got an id for are recorded with their owner, so another module's
// ids are refused and a module's ids go back when it stops.
#include "plix_tlmm.h"

#include <cstring>

#include "DALSys.h"
#include "plix.h"
#include "tlmm.h"
#include "tlmm_dal.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

// A module's request enters at plix_tlmm_module_request, which checks the caller, its pointers and
// its hold on the id, then goes on to the plix_TLMM calls or straight to the driver's allocate and
// release. The plix_TLMM calls end in op, which picks a slot of the attached handle. Which module
// holds which pin's id is kept in g_module_id. Until plix_tlmm_attach has succeeded, op answers
// PLIX_TLMM_NOT_READY and neither the request handler nor the stop hook is registered.
DalDeviceHandle *g_handle;
bool g_ready;
// Per pin: the module that holds its id (null: none) and that id.
struct ModuleId {
  const rtos_module_instance *owner;
  uint32_t id;
};
ModuleId g_module_id[TLMM_PIN_COUNT];
zelt_lazy_pimutex g_lock;  // guards g_module_id

// A slot answers 0 for success; whatever else it answers becomes PLIX_TLMM_FAIL, so the driver's
// reason is lost here. The fourth slot argument is fixed at 0, so a slot that takes three values
// can't be served through this helper.
int32_t op(uint32_t slot, uintptr_t a, uintptr_t b) {
  if (!g_ready) return PLIX_TLMM_NOT_READY;
  if (!g_handle) return PLIX_TLMM_FAIL;
  const uintptr_t h = reinterpret_cast<uintptr_t>(g_handle);
  return g_handle->table[slot](h, a, b, 0) == 0 ? PLIX_TLMM_OK : PLIX_TLMM_FAIL;
}

bool module_owns(uintptr_t addr, size_t len) { return addr && zelt_module_addr_in_range(addr, len).in_range; }

bool copy_config(uintptr_t addr, plix_tlmm_config *cfg) {
  if (!module_owns(addr, sizeof *cfg)) return false;
  // Later steps work on this copy, so a module that rewrites its memory meanwhile can't change
  // values already read.
  std::memcpy(cfg, reinterpret_cast<const void *>(addr), sizeof *cfg);
  return true;
}

// The id is one this module was given.
bool held_by(const rtos_module_instance *m, uint32_t id) {
  // The driver answers -1 for an id it no longer holds, so the sign test below must come before
  // the pin is used as an index.
  const int pin = TLMM_GpioIdPin(id);
  zelt_pimutex_guard g(g_lock.get());
  return pin >= 0 && g_module_id[pin].owner == m && g_module_id[pin].id == id;
}

void module_stopped(rtos_module_instance *m) {
  zelt_pimutex_guard g(g_lock.get());
  // The driver's own lock is taken inside TLMM_ReleaseGpioId while this one is held. Keep that
  // order: nothing may take g_lock while holding the driver's lock.
  for (ModuleId &r : g_module_id)
    if (r.owner == m) {
      (void)TLMM_ReleaseGpioId(r.id);
      r = ModuleId{};
    }
}

}  // namespace

extern "C" {

void plix_tlmm_init(void) { (void)plix_tlmm_attach(); }

int plix_tlmm_attach(void) {
  // A failed attach leaves g_ready false, so a later call tries again; after success the
  // registrations are not repeated.
  if (g_ready) return 1;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &g_handle) != DAL_SUCCESS) return 0;
  g_ready = true;
  (void)plix_family_register(PLIX_GPIO_FIRST, plix_tlmm_module_request);
  (void)zelt_module_stopped_hook_add(module_stopped);
  return 1;
}

int32_t plix_TLMM_Configure_Gpio(uint32_t id, const plix_tlmm_config *cfg) {
  if (!cfg) return g_ready ? PLIX_TLMM_FAIL : PLIX_TLMM_NOT_READY;
  const TlmmGpioConfig word = TLMM_GPIO_CFG(cfg->pin, cfg->function, cfg->direction, cfg->pull, cfg->drive);
  return op(TLMM_SLOT_ID_CONFIG, id, word);
}

int32_t plix_TLMM_Get_Gpio_ID(const char *name, uint32_t *id) {
  return op(TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(id));
}

int32_t plix_TLMM_Read_Gpio(uint32_t id, uint32_t, uint32_t *level) {
  return op(TLMM_SLOT_ID_IN, id, reinterpret_cast<uintptr_t>(level));
}

int32_t plix_TLMM_Set_Gpio_Output(uint32_t id, uint32_t, uint32_t value) {
  return op(TLMM_SLOT_ID_OUT, id, value == 1 ? 1u : 0u);
}

int32_t plix_tlmm_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t) {
  uint32_t mid = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&mid, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return -1;
  plix_tlmm_config cfg{};
  const auto id = (uint32_t)p0;
  switch (request) {
    case PLIX_TLMM_REQ_GET_ID: {
      // Both pointers are checked before the driver allocates, so no id is taken that can't be
      // handed back.
      if (!copy_config(p0, &cfg) || !module_owns(p1, sizeof(uint32_t))) return -1;
      uint32_t got = 0;
      if (TLMM_GetGpioPinId(cfg.pin, &got) != 0) return PLIX_TLMM_FAIL;
      {
        zelt_pimutex_guard g(g_lock.get());
        // The index is in range because the driver has just accepted this pin.
        g_module_id[cfg.pin] = ModuleId{m, got};
      }
      *reinterpret_cast<uint32_t *>(p1) = got;
      return PLIX_TLMM_OK;
    }
    case PLIX_TLMM_REQ_RELEASE: {
      if (!copy_config(p1, &cfg) || !held_by(m, id)) return -1;
      // The pin is looked up before the release, since afterwards the id names no pin.
      const int pin = TLMM_GpioIdPin(id);
      if (TLMM_ReleaseGpioId(id) != 0) return PLIX_TLMM_FAIL;
      zelt_pimutex_guard g(g_lock.get());
      g_module_id[pin] = ModuleId{};
      return PLIX_TLMM_OK;
    }
    case PLIX_TLMM_REQ_CONFIG:
      if (!copy_config(p1, &cfg) || !held_by(m, id)) return -1;
      return plix_TLMM_Configure_Gpio(id, &cfg);
    case PLIX_TLMM_REQ_OUT:
      if (!held_by(m, id)) return -1;
      return plix_TLMM_Set_Gpio_Output(id, (uint32_t)p1, (uint32_t)a0);
    case PLIX_TLMM_REQ_IN:
      if (!held_by(m, id) || !module_owns(a0, sizeof(uint32_t))) return -1;
      return plix_TLMM_Read_Gpio(id, (uint32_t)p1, reinterpret_cast<uint32_t *>(a0));
    default: return -1;
  }
}

}  // extern "C"
