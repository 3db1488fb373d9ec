// The modem's side of shared memory: the layout its boot writes, and its
// own allocations (uncached items of the partition it shares with this
// processor, default-area items), made under hardware mutex 3 like every
// processor's.
#include <cstring>
#include <thread>

#include "crash_dump.h"
#include "hw/hw.h"
#include "modem/modem.h"
#include "modem_internal.h"
#include "smem_layout.h"

namespace {

constexpr uint32_t kLockAlloc = 3;

// The boot chain reserves the application processor's failure-reason
// buffer between the fixed items and the default area; the layout below
// clears it with the rest.
static_assert(BOOT_SFR_PA >= MODEM_SMEM_PHYS_BASE + SMEM_FIXED_ITEMS_END &&
                  BOOT_SFR_PA + BOOT_SFR_BYTES <= MODEM_SMEM_PHYS_BASE + MODEM_SMEM_DEFAULT_AREA_START,
              "the failure-reason buffer lies in the reserved gap of shared memory");

uint8_t *part() { return modem_internal::smem_base() + MODEM_SMEM_MODEM_PART_OFFSET; }

void write_partition(uint8_t *toc_entry, uint32_t off, uint32_t size, uint16_t h0, uint16_t h1) {
  smem_put32(toc_entry + SMEM_TE_OFF_OFFSET, off);
  smem_put32(toc_entry + SMEM_TE_OFF_SIZE, size);
  smem_put16(toc_entry + SMEM_TE_OFF_HOST0, h0);
  smem_put16(toc_entry + SMEM_TE_OFF_HOST1, h1);
  smem_put32(toc_entry + SMEM_TE_OFF_CACHELINE, MODEM_SMEM_CACHE_LINE);
  uint8_t *ph = modem_internal::smem_base() + off;
  smem_put32(ph + SMEM_PH_OFF_MAGIC, SMEM_PART_MAGIC);
  smem_put16(ph + SMEM_PH_OFF_HOST0, h0);
  smem_put16(ph + SMEM_PH_OFF_HOST1, h1);
  smem_put32(ph + SMEM_PH_OFF_SIZE, size);
  smem_put32(ph + SMEM_PH_OFF_FREE_UNCACHED, SMEM_PART_HDR_SIZE);
  smem_put32(ph + SMEM_PH_OFF_FREE_CACHED, size);
}

}  // namespace

namespace modem_internal {

void host_yield() { std::this_thread::yield(); }

uint8_t *smem_base() {
  return static_cast<uint8_t *>(hw_phys_ptr(MODEM_SMEM_PHYS_BASE, MODEM_SMEM_SIZE));
}

// Lays shared memory out as the boot chain leaves it for this processor.
void smem_boot(const modem_config &c) {
  uint8_t *base = smem_base();
  hw_phys_zero(MODEM_SMEM_PHYS_BASE, MODEM_SMEM_SIZE);
  auto *ti = static_cast<uint8_t *>(hw_phys_ptr(MODEM_TARGET_INFO_PHYS, SMEM_TARGET_INFO_SIZE));
  smem_put32(ti + SMEM_TI_OFF_ID, SMEM_TARGET_INFO_ID);
  smem_put32(ti + SMEM_TI_OFF_SIZE, MODEM_SMEM_SIZE);
  smem_put32(ti + SMEM_TI_OFF_BASE, MODEM_SMEM_PHYS_BASE);
  set_target_info(MODEM_TARGET_INFO_PHYS);
  reset_mutexes();

  uint8_t *heap = base + smem_fixed_item_offset(SMEM_ITEM_HEAP_INFO, nullptr);
  smem_put32(heap + SMEM_HEAP_OFF_FREE_OFFSET, MODEM_SMEM_DEFAULT_AREA_START);
  smem_put32(heap + SMEM_HEAP_OFF_REMAINING, MODEM_SMEM_DEFAULT_AREA_END - MODEM_SMEM_DEFAULT_AREA_START);
  uint8_t *ver = base + smem_fixed_item_offset(SMEM_ITEM_VERSION, nullptr);
  smem_put32(ver + SMEM_VERSION_SLOT_MODEM * 4, c.smem_version);

  if (c.partitions) {
    uint8_t *toc = base + MODEM_SMEM_SIZE - SMEM_TOC_SIZE;
    smem_put32(toc + SMEM_TOC_OFF_MAGIC, SMEM_TOC_MAGIC);
    smem_put32(toc + SMEM_TOC_OFF_VERSION, c.toc_version);
    smem_put32(toc + SMEM_TOC_OFF_COUNT, 2);
    write_partition(toc + SMEM_TOC_HDR_SIZE, MODEM_SMEM_MODEM_PART_OFFSET, MODEM_SMEM_MODEM_PART_SIZE,
                    SMEM_HOST_APPS, SMEM_HOST_MODEM);
    write_partition(toc + SMEM_TOC_HDR_SIZE + SMEM_TOC_ENTRY_SIZE, MODEM_SMEM_COMMON_PART_OFFSET,
                    MODEM_SMEM_COMMON_PART_SIZE, SMEM_COMMON_HOST, SMEM_COMMON_HOST);
  }
  smem_memory_barrier();
  smem_shared_store32(heap + SMEM_HEAP_OFF_INITIALIZED, 1);
}

}  // namespace modem_internal

extern "C" {

void *modem_smem_part_find(uint16_t item, uint32_t *size) {
  uint8_t *p = part();
  if (smem_le32(p + SMEM_PH_OFF_MAGIC) != SMEM_PART_MAGIC) return nullptr;
  const uint32_t free_u = smem_shared_load32(p + SMEM_PH_OFF_FREE_UNCACHED);
  for (uint32_t off = SMEM_PART_HDR_SIZE; off + SMEM_ITEM_HDR_SIZE <= free_u;) {
    const uint8_t *h = p + off;
    if (smem_le16(h + SMEM_IH_OFF_CANARY) != SMEM_ITEM_CANARY) return nullptr;
    const uint32_t isize = smem_le32(h + SMEM_IH_OFF_SIZE);
    if (smem_le16(h + SMEM_IH_OFF_ID) == item) {
      if (size) *size = (isize - smem_le16(h + SMEM_IH_OFF_PAD_DATA) + 7) & ~7u;
      return p + off + SMEM_ITEM_HDR_SIZE;
    }
    off += isize + SMEM_ITEM_HDR_SIZE;
  }
  return nullptr;
}

void *modem_smem_part_alloc(uint16_t item, uint32_t size) {
  modem_hw_mutex_lock(kLockAlloc);
  void *found = modem_smem_part_find(item, nullptr);
  if (found) {
    modem_hw_mutex_unlock(kLockAlloc);
    return found;
  }
  uint8_t *p = part();
  const uint32_t free_u = smem_shared_load32(p + SMEM_PH_OFF_FREE_UNCACHED);
  const uint32_t free_c = smem_shared_load32(p + SMEM_PH_OFF_FREE_CACHED);
  const uint32_t data = (size + 7) & ~7u;
  const uint32_t block = data + SMEM_ITEM_HDR_SIZE;
  // Keep clear of the pages the cached side may use.
  if ((uint64_t)free_u + block > (free_c & ~0xFFFu)) {
    modem_hw_mutex_unlock(kLockAlloc);
    return nullptr;
  }
  uint8_t *h = p + free_u;
  std::memset(h, 0, block);
  smem_put16(h + SMEM_IH_OFF_CANARY, SMEM_ITEM_CANARY);
  smem_put16(h + SMEM_IH_OFF_ID, item);
  smem_put32(h + SMEM_IH_OFF_SIZE, data);
  smem_put16(h + SMEM_IH_OFF_PAD_DATA, (uint16_t)(data - size));
  smem_memory_barrier();
  smem_shared_store32(p + SMEM_PH_OFF_FREE_UNCACHED, free_u + block);
  modem_hw_mutex_unlock(kLockAlloc);
  return h + SMEM_ITEM_HDR_SIZE;
}

void *modem_smem_default_alloc(uint16_t item, uint32_t size) {
  uint8_t *base = modem_internal::smem_base();
  uint8_t *heap = base + smem_fixed_item_offset(SMEM_ITEM_HEAP_INFO, nullptr);
  uint8_t *entry = base + smem_fixed_item_offset(SMEM_ITEM_ALLOC_TABLE, nullptr) + item * SMEM_ALLOC_ENTRY_SIZE;
  size = (size + 7) & ~7u;
  modem_hw_mutex_lock(kLockAlloc);
  void *r = nullptr;
  if (smem_shared_load32(entry + SMEM_AE_OFF_ALLOCATED) == 1) {
    r = base + smem_le32(entry + SMEM_AE_OFF_OFFSET);
  } else if (smem_le32(heap + SMEM_HEAP_OFF_REMAINING) >= size) {
    const uint32_t off = smem_le32(heap + SMEM_HEAP_OFF_FREE_OFFSET);
    smem_put32(heap + SMEM_HEAP_OFF_FREE_OFFSET, off + size);
    smem_put32(heap + SMEM_HEAP_OFF_REMAINING, smem_le32(heap + SMEM_HEAP_OFF_REMAINING) - size);
    smem_put32(entry + SMEM_AE_OFF_OFFSET, off);
    smem_put32(entry + SMEM_AE_OFF_SIZE, size);
    smem_memory_barrier();
    smem_shared_store32(entry + SMEM_AE_OFF_ALLOCATED, 1);
    r = base + off;
  }
  modem_hw_mutex_unlock(kLockAlloc);
  return r;
}

void modem_config_default(modem_config *c) {
  *c = modem_config{};
  c->partitions = 1;
  c->toc_version = SMEM_TOC_VERSION;
  c->smem_version = 0x000B2002u;
  c->glink = 1;
  c->glink_version_count = 1;
  c->glink_versions[0] = 1;
  c->glink_features[0] = 0x3;
  c->glink_fifo_at_boot = 1;
  c->state_bits = 1;
}

}  // extern "C"
