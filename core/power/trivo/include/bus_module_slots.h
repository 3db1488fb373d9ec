// The handle table both bus drivers keep for application modules: N slots,
// each a driver handle and the module that opened it, under one mutex
// (made by init, on the family's start-up). A handle is slot XOR a
// family's mask; a slot serves only its owner.
#ifndef BUS_MODULE_SLOTS_H
#define BUS_MODULE_SLOTS_H

#include <array>
#include <cstdint>

#include "rtos/rtos_module.h"
#include "zelt.h"

namespace bus {

template <typename Handle, uint32_t N>
struct ModuleSlots {
  struct Slot {
    Handle h{};
    rtos_module_instance *owner = nullptr;
  };
  std::array<Slot, N> slots{};
  zelt_mutex_t mutex{};
  bool ready = false;

  bool init() { return ready || (ready = zelt_pimutex_init(&mutex) == 0); }

  struct Guard {
    explicit Guard(ModuleSlots &t) : t_(t) { zelt_pimutex_lock(&t_.mutex); }
    ~Guard() { zelt_pimutex_unlock(&t_.mutex); }
    ModuleSlots &t_;
  };

  // With the guard held: the first free slot, or N.
  uint32_t free_slot() const {
    for (uint32_t i = 0; i < N; i++)
      if (!slots[i].h) return i;
    return N;
  }
  // With the guard held: whether the module still holds any slot (a
  // completion for a module that has gone delivers nothing).
  bool holds_any(const rtos_module_instance *m) const {
    for (const Slot &s : slots)
      if (s.owner == m) return true;
    return false;
  }
};

}  // namespace bus

#endif
