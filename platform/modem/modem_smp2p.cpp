// The modem's half of SMP2P (modem/modem_smsm.h): item 435, written only
// here, and the reading of this processor's item 427 + 1. The lock guards
// both and the listener table; it is a leaf, and listeners are called
// after it is dropped.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "modem/modem_smsm.h"
#include "modem_internal.h"
#include "modem_listeners.h"
#include "smem_layout.h"
#include "smp2p_wire.h"

namespace {

constexpr uint32_t kDoorbellBit = 12 + SMP2P_MODEM_OUT_INTERRUPT;  // target 2, interrupt 2
constexpr uint32_t kAppsItem = SMP2P_ITEM_APPS_BASE + 1;
constexpr uint32_t kMaxListeners = 4;
constexpr const char *kSlaveKernel = "slave-kernel";

using Listeners = modem_internal::Listeners<modem_smp2p_fn, kMaxListeners>;

struct Smp2p {
  std::mutex m;
  uint8_t *item = nullptr;
  uint32_t apps_seen[SMP2P_ENTRIES] = {};
  uint32_t apps_known = 0;
  Listeners listeners;
};
Smp2p g;

uint8_t *apps_item() {
  uint8_t *a = static_cast<uint8_t *>(modem_smem_part_find(kAppsItem, nullptr));
  return (a && smem_le32(a) == SMP2P_MAGIC && a[SMP2P_OFF_VERSION] == SMP2P_VERSION) ? a : nullptr;
}

void ring() {
  smem_memory_barrier();
  hw_intc_raise(SMP2P_MODEM_IN_IRQ);
}

int find(uint8_t *item, const char *name) {
  char n[SMP2P_NAME_LEN] = {};
  std::memcpy(n, name, strnlen(name, SMP2P_NAME_LEN));  // a fixed field, zero-padded
  const uint32_t valid = smem_le16(item + SMP2P_OFF_VALID);
  for (uint32_t i = 0; i < valid && i < SMP2P_ENTRIES; i++)
    if (std::memcmp(smp2p_entry(item, i), n, SMP2P_NAME_LEN) == 0) return (int)i;
  return -1;
}

void doorbell(void *) {
  struct Change {
    std::string name;
    uint32_t value;
  };
  std::vector<Change> changes;
  Listeners ls;
  bool rang = false;
  {
    std::lock_guard<std::mutex> l(g.m);
    uint8_t *a = g.item ? apps_item() : nullptr;
    if (a == nullptr) return;
    // Acknowledge this processor's restart.
    if (a[SMP2P_OFF_FEATURES] & SMP2P_FEATURE_SSR_ACK) {
      const uint32_t af = smem_shared_load32(a + SMP2P_OFF_FLAGS);
      const uint32_t mf = smem_shared_load32(g.item + SMP2P_OFF_FLAGS);
      if (((af & SMP2P_FLAG_RESTART_DONE) != 0) != ((mf & SMP2P_FLAG_RESTART_ACK) != 0)) {
        smem_shared_store32(g.item + SMP2P_OFF_FLAGS, mf ^ SMP2P_FLAG_RESTART_ACK);
        rang = true;
      }
    }
    const uint32_t valid = smem_le16(a + SMP2P_OFF_VALID);
    for (uint32_t i = 0; i < valid && i < SMP2P_ENTRIES; i++) {
      const uint32_t v = smem_shared_load32(smp2p_entry(a, i) + SMP2P_NAME_LEN);
      if (i < g.apps_known && v == g.apps_seen[i]) continue;
      g.apps_seen[i] = v;
      const char *n = reinterpret_cast<const char *>(smp2p_entry(a, i));
      changes.push_back(Change{std::string(n, strnlen(n, SMP2P_NAME_LEN)), v});
    }
    if (valid > g.apps_known) g.apps_known = valid < SMP2P_ENTRIES ? valid : SMP2P_ENTRIES;
    ls = g.listeners;
  }
  if (rang) ring();
  for (const Change &c : changes)
    for (const auto &x : ls.e)
      if (x.fn) x.fn(c.name.c_str(), c.value, x.ctx);
}

}  // namespace

extern "C" {

void modem_smp2p_boot(void) {
  auto *item = static_cast<uint8_t *>(modem_smem_part_alloc(SMP2P_ITEM_MODEM, SMP2P_ITEM_SIZE));
  if (item == nullptr) return;
  std::memset(item, 0, SMP2P_ITEM_SIZE);
  smem_put32(item + SMP2P_OFF_MAGIC, SMP2P_MAGIC);
  item[SMP2P_OFF_FEATURES] = SMP2P_FEATURE_SSR_ACK;
  smem_put16(item + SMP2P_OFF_WRITER, 1);
  smem_put16(item + SMP2P_OFF_READER, 0);
  smem_put16(item + SMP2P_OFF_TOTAL, SMP2P_ENTRIES);
  std::strncpy(reinterpret_cast<char *>(smp2p_entry(item, 0)), kSlaveKernel, SMP2P_NAME_LEN);
  smem_put16(item + SMP2P_OFF_VALID, 1);
  smem_memory_barrier();
  item[SMP2P_OFF_VERSION] = SMP2P_VERSION;
  {
    std::lock_guard<std::mutex> l(g.m);
    g.item = item;
    g.apps_known = 0;
  }
  static std::once_flag once;
  std::call_once(once, [] { modem_ipcint_listen(kDoorbellBit, doorbell, nullptr); });
}

int modem_smp2p_set(const char *name, uint32_t clear, uint32_t set) {
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.item == nullptr || name == nullptr || name[0] == 0) return -1;
    int i = find(g.item, name);
    if (i < 0) {
      const uint32_t valid = smem_le16(g.item + SMP2P_OFF_VALID);
      if (valid >= SMP2P_ENTRIES) return -1;
      uint8_t *e = smp2p_entry(g.item, valid);
      std::memset(e, 0, SMP2P_ENTRY_SIZE);
      std::strncpy(reinterpret_cast<char *>(e), name, SMP2P_NAME_LEN);
      smem_memory_barrier();
      smem_put16(g.item + SMP2P_OFF_VALID, (uint16_t)(valid + 1));
      i = (int)valid;
    }
    uint8_t *v = smp2p_entry(g.item, (uint32_t)i) + SMP2P_NAME_LEN;
    smem_shared_store32(v, (smem_shared_load32(v) & ~clear) | set);
  }
  ring();
  return 0;
}

int modem_smp2p_apps_value(const char *name, uint32_t *value) {
  std::lock_guard<std::mutex> l(g.m);
  uint8_t *a = apps_item();
  if (a == nullptr || name == nullptr || value == nullptr) return -1;
  const int i = find(a, name);
  if (i < 0) return -1;
  *value = smem_shared_load32(smp2p_entry(a, (uint32_t)i) + SMP2P_NAME_LEN);
  return 0;
}

void modem_smp2p_republish(void) {
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.item == nullptr) return;
    const uint32_t valid = smem_le16(g.item + SMP2P_OFF_VALID);
    for (uint32_t i = 0; i < valid && i < SMP2P_ENTRIES; i++)
      smem_shared_store32(smp2p_entry(g.item, i) + SMP2P_NAME_LEN, 0);
    const uint32_t f = smem_shared_load32(g.item + SMP2P_OFF_FLAGS);
    smem_shared_store32(g.item + SMP2P_OFF_FLAGS, f ^ SMP2P_FLAG_RESTART_DONE);
  }
  ring();
}

int modem_smp2p_listen(modem_smp2p_fn fn, void *ctx) {
  std::lock_guard<std::mutex> l(g.m);
  return g.listeners.add(fn, ctx);
}

}  // extern "C"

namespace modem_internal {

void smp2p_control_register() {
  modem_control::add("smp2p", "<bits> (the whole value of slave-kernel)",
                     [](const std::vector<std::string> &args, std::string &error) {
                       char *end = nullptr;
                       const unsigned long v =
                           args.size() == 1 ? std::strtoul(args[0].c_str(), &end, 0) : 0;
                       if (args.size() != 1 || args[0].empty() || *end != 0 || v > 0xFFFFFFFFul) {
                         error = "usage: modem smp2p <bits 0..0xFFFFFFFF>";
                         return std::string();
                       }
                       if (modem_smp2p_set(kSlaveKernel, 0xFFFFFFFFu, (uint32_t)v) != 0) error = "SMP2P is not up";
                       return std::string("\"slave-kernel\":") + std::to_string(v);
                     });
}

}  // namespace modem_internal
