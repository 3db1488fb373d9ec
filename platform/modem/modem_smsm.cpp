// The modem's half of SMSM (modem/modem_smsm.h). The lock guards the
// remembered copy of this processor's word and the listener table; it is
// a leaf, and listeners are called after it is dropped.
#include <mutex>

#include "hw/hw.h"
#include "modem/modem.h"
#include "modem/modem_smsm.h"
#include "modem_listeners.h"
#include "smem_layout.h"
#include "smsm_wire.h"

namespace {

constexpr uint32_t kDoorbellBit = 12 + SMSM_MODEM_OUT_INTERRUPT;  // target 2, interrupt 1
constexpr uint32_t kMaxListeners = 4;

using Listeners = modem_internal::Listeners<modem_smsm_fn, kMaxListeners>;

struct Smsm {
  std::mutex m;
  uint8_t *states = nullptr;
  uint8_t *masks = nullptr;
  uint32_t apps_seen = 0;
  uint32_t rings = 0;
  Listeners listeners;
};
Smsm g;

uint8_t *mask_word(uint32_t entry, uint32_t host) {
  return g.masks + (entry * SMSM_DEFAULT_HOSTS + host) * 4;
}

void doorbell(void *) {
  Listeners ls;
  uint32_t old_state, new_state;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.states == nullptr) return;
    old_state = g.apps_seen;
    new_state = smem_shared_load32(g.states + SMSM_APPS_STATE * 4);
    g.apps_seen = new_state;
    ls = g.listeners;
  }
  if (old_state == new_state) return;
  for (const auto &x : ls.e)
    if (x.fn) x.fn(old_state, new_state, x.ctx);
}

}  // namespace

extern "C" {

void modem_smsm_boot(void) {
  auto *info = static_cast<uint8_t *>(modem_smem_default_alloc(SMSM_ITEM_SIZE_INFO, SMSM_ITEM_SIZE_INFO_BYTES));
  auto *states = static_cast<uint8_t *>(modem_smem_default_alloc(SMSM_ITEM_STATES, SMSM_DEFAULT_ENTRIES * 4));
  auto *masks = static_cast<uint8_t *>(
      modem_smem_default_alloc(SMSM_ITEM_INTR_MASK, SMSM_DEFAULT_HOSTS * SMSM_DEFAULT_ENTRIES * 4));
  if (!info || !states || !masks) return;
  smem_put32(info, SMSM_DEFAULT_HOSTS);
  smem_put32(info + 4, SMSM_DEFAULT_ENTRIES);
  {
    std::lock_guard<std::mutex> l(g.m);
    g.states = states;
    g.masks = masks;
    g.apps_seen = 0;
    g.rings = 0;
  }
  smem_shared_store32(states + SMSM_MODEM_STATE * 4, MODEM_SMSM_BOOT_STATE);
  // The modem hears every change of this processor's word.
  smem_shared_store32(mask_word(SMSM_APPS_STATE, SMSM_MODEM_HOST), 0xFFFFFFFFu);
  static std::once_flag once;
  std::call_once(once, [] { modem_ipcint_listen(kDoorbellBit, doorbell, nullptr); });
  smem_memory_barrier();
}

uint32_t modem_smsm_get(uint32_t entry) {
  if (g.states == nullptr || entry >= SMSM_DEFAULT_ENTRIES) return 0;
  return smem_shared_load32(g.states + entry * 4);
}

void modem_smsm_set_clear(uint32_t clear, uint32_t set) {
  if (g.states == nullptr) return;
  uint8_t *w = g.states + SMSM_MODEM_STATE * 4;
  const uint32_t old_state = smem_shared_load32(w);
  const uint32_t new_state = (old_state & ~clear) | set;
  smem_shared_store32(w, new_state);
  smem_memory_barrier();
  if (smem_shared_load32(mask_word(SMSM_MODEM_STATE, SMSM_APPS_HOST)) & (old_state ^ new_state)) {
    {
      std::lock_guard<std::mutex> l(g.m);
      g.rings++;
    }
    hw_intc_raise(SMSM_MODEM_IN_IRQ);
  }
}

uint32_t modem_smsm_rings(void) {
  std::lock_guard<std::mutex> l(g.m);
  return g.rings;
}

int modem_smsm_listen(modem_smsm_fn fn, void *ctx) {
  std::lock_guard<std::mutex> l(g.m);
  return g.listeners.add(fn, ctx);
}

}  // extern "C"
