// Translation tables: descriptor encoding, single-page map, unmap, remap and
// walk, ranges built from pages, and the address-space tables.
//
// Layout (simulated physical memory, inside the image's data): nine
// first-level tables of 4096 entries, one per address space, then a pool of
// 256 second-level tables. The pool is linked through the first word of each
// free table (physical address of the next, 0 at the end) and is set up on
// first use. Each address space owns the second-level tables its own
// first-level table points at: a new module space gets copies of the
// kernel's, never shared ones, so that a module's page cannot appear in the
// kernel's tables or another module's, and freeing one space's table cannot
// leave a dangling pointer in another.
//
// Concurrency: every table edit runs with interrupts disabled on the single
// core; the region layer's memory mutex serialises its callers above.
#include "zelt_page_table.h"

#include <algorithm>

#include "hw/hw.h"
#include "hw/mmu.h"
#include "zelt.h"
#include "zelt_internal.h"
#include "zelt_mem.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kTypeMask = 0x3u;
constexpr uint32_t kL1Table = 0x1u, kL1Section = 0x2u;
constexpr uint32_t kL2Large = 0x1u;
constexpr uint32_t kSupersection = 1u << 18;
constexpr uint32_t kNotGlobalL1 = 1u << 17, kNotGlobalL2 = 1u << 11;
constexpr uint32_t kMinTableAddr = 1024;  // a table pointer below this is no table
constexpr uint32_t kRepeat = 16;          // entries of a 16 MiB or a 64 KiB page
constexpr uint32_t kMaxPermCode = 15, kMaxCacheAttr = 63;
constexpr uint32_t kMaxTlbAsid = 15;
constexpr uint32_t kLine = ZELT_MEM_CACHE_LINE;
constexpr uint32_t kAsidKernel = 0;

uint32_t g_asid_mask = 1;
bool g_l2_ready;
uint32_t g_l2_free_head;
uint32_t g_l2_free_count;
// Tables from this index of the pool up were never handed out since the
// pool was set up: they join no list, so set-up touches none of their RAM.
uint32_t g_l2_fresh;

#define PGT_MSG(...) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

uint32_t l1_entry_pa(uint32_t asid, uint32_t va) { return pgt_l1_base(asid) + (va >> 20) * 4; }
uint32_t l2_entry_pa(uint32_t table, uint32_t va) { return table + ((va >> 12) & 0xFFu) * 4; }

void clean_entries(uint32_t pa, uint32_t count) {
  for (uint32_t l = pa & ~(kLine - 1); l < pa + count * 4; l += kLine)
    hw_cache(HW_DCACHE_CLEAN_LINE, l);
}

// ---- descriptor builders ------------------------------------------------
uint32_t attr_bits(uint32_t attr, unsigned s_pos, unsigned tex_pos) {
  return (attr & 1u) << s_pos | ((attr >> 1) & 1u) << 2 | ((attr >> 2) & 1u) << 3 |
         ((attr >> 3) & 7u) << tex_pos;
}

uint32_t ap_bits(uint32_t code, unsigned xn_pos, unsigned ap_pos, unsigned ap2_pos) {
  return (code & 1u) << xn_pos | ((code >> 1) & 3u) << ap_pos | ((code >> 3) & 1u) << ap2_pos;
}

uint32_t section_desc(uint32_t pa, uint32_t attr, uint32_t code) {
  if (code > kMaxPermCode) ZELT_FATAL_AT("pgtable", 440, code, 0, 0);
  if (attr > kMaxCacheAttr) ZELT_FATAL_AT("pgtable", 441, attr, 0, 0);
  if (pa & (PGT_SIZE_1M - 1)) ZELT_FATAL_AT("pgtable", 442, pa, 0, 0);
  return kL1Section | kNotGlobalL1 | ap_bits(code, 4, 10, 15) | attr_bits(attr, 16, 12) | pa;
}

uint32_t supersection_desc(uint32_t pa, uint32_t attr, uint32_t code) {
  if (code > kMaxPermCode) ZELT_FATAL_AT("pgtable", 454, code, 0, 0);
  if (attr > kMaxCacheAttr) ZELT_FATAL_AT("pgtable", 455, attr, 0, 0);
  if (pa & (PGT_SIZE_16M - 1)) ZELT_FATAL_AT("pgtable", 456, pa, 0, 0);
  return kL1Section | kNotGlobalL1 | kSupersection | ap_bits(code, 4, 10, 15) |
         attr_bits(attr, 16, 12) | pa;
}

uint32_t large_desc(uint32_t pa, uint32_t attr, uint32_t code) {
  if (code > kMaxPermCode) ZELT_FATAL_AT("pgtable", 472, code, 0, 0);
  if (attr > kMaxCacheAttr) ZELT_FATAL_AT("pgtable", 473, attr, 0, 0);
  if (pa & (PGT_SIZE_4K - 1)) ZELT_FATAL_AT("pgtable", 474, pa, 0, 0);
  return kL2Large | kNotGlobalL2 | ap_bits(code, 15, 4, 9) | attr_bits(attr, 10, 12) |
         (pa & 0xFFFF0000u);
}

uint32_t small_desc(uint32_t pa, uint32_t attr, uint32_t code) {
  if (code > kMaxPermCode) ZELT_FATAL_AT("pgtable", 486, code, 0, 0);
  if (attr > kMaxCacheAttr) ZELT_FATAL_AT("pgtable", 487, attr, 0, 0);
  if (pa & (PGT_SIZE_4K - 1)) ZELT_FATAL_AT("pgtable", 488, pa, 0, 0);
  return 0x2u | kNotGlobalL2 | ap_bits(code, 0, 4, 9) | attr_bits(attr, 10, 6) | pa;
}

uint32_t table_desc(uint32_t table) {
  if (table & (PGT_L2_BYTES - 1)) ZELT_FATAL_AT("pgtable", 430, table, 0, 0);
  return table | kL1Table;
}

bool is_section(uint32_t e) { return (e & kTypeMask) == kL1Section && !(e & kSupersection); }
bool is_supersection(uint32_t e) { return (e & kTypeMask) == kL1Section && (e & kSupersection); }
bool is_large(uint32_t e) { return (e & kTypeMask) == kL2Large; }
bool is_small(uint32_t e) { return (e & 0x2u) != 0; }

// ---- second-level pool ---------------------------------------------------
// A table word set to v, written only when it holds something else: RAM
// the boot never used reads as zero and stays untouched by a reset.
void put_entry(uint32_t pa, uint32_t v) {
  if (hw_read32(pa) != v) hw_write32(pa, v);
}

void l2_pool_setup() {
  g_l2_free_head = 0;
  g_l2_fresh = 0;
  g_l2_free_count = PGT_L2_TABLES;
  g_l2_ready = true;
}

// A zeroed table, or 0 when the pool is empty.
uint32_t l2_take() {
  if (!g_l2_ready) {
    l2_pool_setup();
    if (!g_l2_ready) ZELT_FATAL_AT("pgtable", 180, 0, 0, 0);
  }
  uint32_t t = g_l2_free_head;
  if (t) {
    g_l2_free_head = hw_read32(t);
    hw_write32(t, 0);
  } else if (g_l2_fresh < PGT_L2_TABLES) {
    t = PGT_L2_POOL_BASE + g_l2_fresh++ * PGT_L2_BYTES;
    for (uint32_t e = 0; e < PGT_L2_ENTRIES; e++) put_entry(t + 4 * e, 0);
  } else {
    return 0;
  }
  g_l2_free_count--;
  return t;
}

// The table's entries are all empty; its first word becomes the link.
void l2_give(uint32_t t) {
  hw_write32(t, g_l2_free_head);
  g_l2_free_head = t;
  g_l2_free_count++;
}

bool l2_empty(uint32_t t) {
  for (uint32_t e = 0; e < PGT_L2_ENTRIES; e++)
    if (hw_read32(t + 4 * e)) return false;
  return true;
}

bool size_valid(uint32_t size) {
  return size == PGT_SIZE_4K || size == PGT_SIZE_64K || size == PGT_SIZE_1M || size == PGT_SIZE_16M;
}

// ---- one page in one address space ----------------------------------------
int map_one(uint32_t va, uint32_t pa, uint32_t size, uint32_t attr, uint32_t code, uint32_t asid) {
  zelt::IrqMask mask;
  const uint32_t l1 = l1_entry_pa(asid, va);
  int rc = ZELT_EOK;
  if (size == PGT_SIZE_16M) {
    for (uint32_t i = 0; i < kRepeat; i++)
      if (hw_read32(l1 + 4 * i)) {
        PGT_MSG("Re-mapping an existing mapping for a 16M page! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
        return PGT_EEXISTS;
      }
    const uint32_t d = supersection_desc(pa, attr, code);
    for (uint32_t i = 0; i < kRepeat; i++) hw_write32(l1 + 4 * i, d);
    clean_entries(l1, kRepeat);
  } else if (size == PGT_SIZE_1M) {
    if (hw_read32(l1)) {
      PGT_MSG("Re-mapping an existing mapping for a 1M page! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
      return PGT_EEXISTS;
    }
    hw_write32(l1, section_desc(pa, attr, code));
    clean_entries(l1, 1);
  } else if (size == PGT_SIZE_64K || size == PGT_SIZE_4K) {
    uint32_t e = hw_read32(l1);
    if (e == 0) {
      if (const uint32_t t = l2_take()) {
        e = table_desc(t);
        hw_write32(l1, e);
        clean_entries(l1, 1);
      }
    } else if ((e & kTypeMask) != kL1Table) {
      PGT_MSG("Re-mapping an existing mapping! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
      return PGT_EEXISTS;
    }
    const uint32_t table = e & ~(PGT_L2_BYTES - 1);
    if (table < kMinTableAddr) {
      PGT_MSG("No valid subtree addr for the VA! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
      return ZELT_ENOMEM;
    }
    if (size == PGT_SIZE_64K) {
      const uint32_t first = l2_entry_pa(table, va);
      for (uint32_t i = 0; i < kRepeat; i++)
        if (hw_read32(first + 4 * i)) {
          PGT_MSG("Re-mapping an existing mapping for a 64K page! vaddr:0x%x paddr:0x%x", va, pa);
          return PGT_EEXISTS;
        }
      const uint32_t d = large_desc(pa, attr, code);
      for (uint32_t i = 0; i < kRepeat; i++) hw_write32(first + 4 * i, d);
      clean_entries(first, kRepeat);
    } else {
      const uint32_t at = l2_entry_pa(table, va);
      if (hw_read32(at)) {
        PGT_MSG("Re-mapping an existing mapping for a 4K page! vaddr:0x%x paddr:0x%x", va, pa);
        return PGT_EEXISTS;
      }
      hw_write32(at, small_desc(pa, attr, code));
      clean_entries(at, 1);
    }
  } else {
    PGT_MSG("Unhandled page size!! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
    rc = ZELT_EINVALID;
  }
  hw_cache(HW_DSB, 0);
  return rc;
}

int unmap_one(uint32_t va, uint32_t size, uint32_t asid) {
  zelt::IrqMask mask;
  const uint32_t l1 = l1_entry_pa(asid, va);
  const uint32_t e = hw_read32(l1);
  if (size == PGT_SIZE_16M) {
    for (uint32_t i = 0; i < kRepeat; i++)
      if (!is_supersection(hw_read32(l1 + 4 * i))) {
        PGT_MSG("Mem Unmap failed: Not a valid 16M page entry! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
        return PGT_ENOMAPPING;
      }
    pgt_invalidate_tlb_page(va, asid);
    for (uint32_t i = 0; i < kRepeat; i++) hw_write32(l1 + 4 * i, 0);
    clean_entries(l1, kRepeat);
  } else if (size == PGT_SIZE_1M) {
    if (!is_section(e)) {
      PGT_MSG("Mem Unmap failed: Not a valid 1M page entry! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
      return PGT_ENOMAPPING;
    }
    pgt_invalidate_tlb_page(va, asid);
    hw_write32(l1, 0);
    clean_entries(l1, 1);
  } else {
    if ((e & kTypeMask) == 0) {
      PGT_MSG("Mem Unmap failed: Not a valid L1 PT entry! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
      return PGT_ENOMAPPING;
    }
    if ((e & kTypeMask) != kL1Table) {
      PGT_MSG("Mem Unmap failed: Other mappings exist! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
      return ZELT_EFATAL;
    }
    const uint32_t table = e & ~(PGT_L2_BYTES - 1);
    if (table < kMinTableAddr) {
      PGT_MSG("Mem Unmap failed: No L2 pagetable! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
      return ZELT_EFATAL;
    }
    const uint32_t at = l2_entry_pa(table, va);
    uint32_t count;
    if (size == PGT_SIZE_64K) {
      for (uint32_t i = 0; i < kRepeat; i++)
        if (!is_large(hw_read32(at + 4 * i))) {
          PGT_MSG("Mem Unmap failed: Mapping doesn't exist for 64K page! entry_ptr:0x%x vaddr:0x%x", at, va);
          return PGT_ENOMAPPING;
        }
      count = kRepeat;
    } else if (size == PGT_SIZE_4K) {
      if (!is_small(hw_read32(at))) {
        PGT_MSG("Mem Unmap failed: Mapping doesn't exist for 4K page! entry_ptr:0x%x vaddr:0x%x", at, va);
        return PGT_ENOMAPPING;
      }
      count = 1;
    } else {
      PGT_MSG("Mem Unmap failed: Invalid size! entry_ptr:0x%x vaddr:0x%x size;0x%x", l1, va, size);
      return ZELT_EFATAL;
    }
    pgt_invalidate_tlb_page(va, asid);
    for (uint32_t i = 0; i < count; i++) hw_write32(at + 4 * i, 0);
    clean_entries(at, count);
    if (l2_empty(table)) {
      hw_write32(l1, 0);
      clean_entries(l1, 1);
      l2_give(table);
    }
  }
  hw_cache(HW_DSB, 0);
  return ZELT_EOK;
}

uint32_t class_of_bit(uint32_t bitpos) {
  const uint32_t c = (bitpos - 12) / 4;
  return c > 3 ? 3 : c;
}
constexpr uint32_t kClassSize[4] = {PGT_SIZE_4K, PGT_SIZE_64K, PGT_SIZE_1M, PGT_SIZE_16M};

// Largest page for the remaining size and both addresses' alignment.
uint32_t page_for(uint32_t va, uint32_t pa, uint32_t remaining) {
  uint32_t c = class_of_bit(31u - (uint32_t)__builtin_clz(remaining));
  if (va) c = std::min(c, class_of_bit((uint32_t)__builtin_ctz(va)));
  if (pa) c = std::min(c, class_of_bit((uint32_t)__builtin_ctz(pa)));
  return kClassSize[c];
}

// Empties a module space's first-level table and returns the second-level
// tables it owns to the pool.
void release_space(uint32_t id) {
  zelt::IrqMask mask;
  const uint32_t base = PGT_TABLES_BASE + id * PGT_L1_BYTES;
  for (uint32_t i = 0; i < PGT_L1_ENTRIES; i++) {
    const uint32_t at = base + 4 * i;
    const uint32_t e = hw_read32(at);
    if (!e) continue;
    if ((e & kTypeMask) == kL1Table && (e & ~(PGT_L2_BYTES - 1)) >= kMinTableAddr) {
      const uint32_t t = e & ~(PGT_L2_BYTES - 1);
      for (uint32_t k = 0; k < PGT_L2_ENTRIES; k++) hw_write32(t + 4 * k, 0);
      l2_give(t);
    }
    hw_write32(at, 0);
  }
  clean_entries(base, PGT_L1_ENTRIES);
  hw_cache(HW_DSB, 0);
}

}  // namespace

extern "C" {

uint32_t pgt_l1_base(uint32_t asid) { return PGT_TABLES_BASE + asid * PGT_L1_BYTES; }

void pgt_reset(void) {
  for (uint32_t a = 0; a < PGT_ASID_COUNT; a++)
    for (uint32_t i = 0; i < PGT_L1_ENTRIES; i++) put_entry(pgt_l1_base(a) + 4 * i, 0);
  g_l2_ready = false;
  g_l2_free_head = 0;
  g_l2_fresh = 0;
  g_l2_free_count = 0;
  g_asid_mask = 1;
}

uint32_t pgt_l2_free_count(void) { return g_l2_ready ? g_l2_free_count : PGT_L2_TABLES; }

uint32_t zelt_asid_mask(void) { return g_asid_mask; }
void zelt_asid_mask_set(uint32_t mask) { g_asid_mask = mask | 1u; }
int zelt_asid_in_use(uint32_t id) { return id < PGT_ASID_COUNT && (g_asid_mask >> id & 1u) ? 1 : 0; }

int pgt_cache_attr_valid(uint32_t a) {
  switch (a) {
    case 0: case 2: case 4: case 5: case 8: case 9: case 14: case 15: case 16:
    case 34: case 35: case 36: case 37:
      return 1;
    default:
      return 0;
  }
}

int pgt_perm_code(uint32_t perm, uint32_t asid) {
  const bool user = asid != kAsidKernel;
  switch (perm) {
    case 0: return user ? 3 : 0;
    case ZELT_MEM_PERM_X: return user ? 14 : 10;
    case ZELT_MEM_PERM_R: return user ? 15 : 11;
    case ZELT_MEM_PERM_RW: return user ? 7 : 3;
    case ZELT_MEM_PERM_RWX: return user ? 6 : 2;
    default: return -1;
  }
}

int pgt_map_page(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                 uint32_t asid) {
  if (asid >= PGT_ASID_COUNT) {
    PGT_MSG("Invalid page asid! vaddr:0x%x paddr:0x%x size:0x%x asid:%d", va, pa, size, asid);
    return ZELT_EINVALID;
  }
  if (!size_valid(size)) {
    PGT_MSG("Invalid page size! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
    return ZELT_EINVALID;
  }
  if (va & (size - 1)) {
    PGT_MSG("Invalid virt addr! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
    return ZELT_EINVALID;
  }
  if (pa & (size - 1)) {
    PGT_MSG("Invalid phys addr! vaddr:0x%x paddr:0x%x size:0x%x", va, pa, size);
    return ZELT_EINVALID;
  }
  const int code = pgt_perm_code(perm, asid);
  if (code < 0) {
    PGT_MSG("Invalid perm! vaddr:0x%x paddr:0x%x perm:0x%x asid:%d", va, pa, perm, asid);
    return ZELT_EINVALID;
  }
  if (!pgt_cache_attr_valid(cache_attr)) {
    PGT_MSG("Invalid cache attr! vaddr:0x%x paddr:0x%x cache_attribs:0x%x", va, pa, cache_attr);
    return ZELT_EINVALID;
  }
  const int rc = map_one(va, pa, size, cache_attr, (uint32_t)code, asid);
  if (rc != 0 || asid != kAsidKernel) return rc;
  // Kernel mappings appear in every module space too, with the kernel's
  // privileged-only permissions, exactly as the copy of the kernel's table
  // that a new space starts from: a module must not gain user access to
  // kernel memory because the kernel mapped it after the module started.
  for (uint32_t id = 1; id < PGT_ASID_COUNT; id++)
    if (zelt_asid_in_use(id)) map_one(va, pa, size, cache_attr, (uint32_t)code, id);
  return ZELT_EOK;
}

int pgt_unmap_page(uint32_t va, uint32_t size, uint32_t asid) {
  if (!size_valid(size)) {
    PGT_MSG("Invalid page size! vaddr:0x%x size:0x%x asid :%d", va, size, asid);
    return ZELT_EINVALID;
  }
  if (va & (size - 1)) {
    PGT_MSG("Invalid virt addr! vaddr:0x%x size:0x%x asid:%d", va, size, asid);
    return ZELT_EINVALID;
  }
  if (asid >= PGT_ASID_COUNT) {
    PGT_MSG("Invalid page asid! vaddr:0x%x size:0x%x asid:0x%x ", va, size, asid);
    return ZELT_EINVALID;
  }
  const int rc = unmap_one(va, size, asid);
  if (rc != 0 || asid != kAsidKernel) return rc;
  for (uint32_t id = 1; id < PGT_ASID_COUNT; id++) {
    if (!zelt_asid_in_use(id)) continue;
    pgt_walk_result w;
    if (pgt_walk(va, id, &w) != 0) {
      PGT_MSG("Mem unmap failed: no valid mapping in asid: %d vaddr:0x%x, size:0x%x", id, va, size);
      continue;
    }
    unmap_one(va, size, id);
  }
  return ZELT_EOK;
}

int pgt_remap_page(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                   uint32_t asid) {
  if (!size_valid(size)) {
    PGT_MSG("Invalid page size! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
    return ZELT_EINVALID;
  }
  if (va & (size - 1)) {
    PGT_MSG("Invalid virt addr! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
    return ZELT_EINVALID;
  }
  if (pa & (size - 1)) {
    PGT_MSG("Invalid phys addr! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
    return ZELT_EINVALID;
  }
  const int code = asid < PGT_ASID_COUNT ? pgt_perm_code(perm, asid) : -1;
  if (asid < PGT_ASID_COUNT && code < 0) {
    PGT_MSG("Invalid permission! vaddr : 0x%x, paddr : 0x%x, perm : 0x%x ", va, pa, perm);
    return ZELT_EINVALID;
  }
  if (!pgt_cache_attr_valid(cache_attr)) {
    PGT_MSG("Invalid cache attr! vaddr : 0x%x, paddr : 0x%x, cache_attr : 0x%x ", va, pa, cache_attr);
    return ZELT_EINVALID;
  }
  if (asid >= PGT_ASID_COUNT) {
    PGT_MSG("Invalid page asid! vaddr : 0x%x, paddr : 0x%x, size : 0x%x, asid : %d", va, pa, size, asid);
    return ZELT_EINVALID;
  }
  zelt::IrqMask mask;
  const uint32_t l1 = l1_entry_pa(asid, va);
  const uint32_t e = hw_read32(l1);
  if (size == PGT_SIZE_16M) {
    for (uint32_t i = 0; i < kRepeat; i++)
      if (!is_supersection(hw_read32(l1 + 4 * i))) {
        PGT_MSG("Trying to Remap a non-existing mapping SIZE_16M ! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
        return PGT_EEXISTS;
      }
    const uint32_t d = supersection_desc(pa, cache_attr, (uint32_t)code);
    for (uint32_t i = 0; i < kRepeat; i++) hw_write32(l1 + 4 * i, d);
    clean_entries(l1, kRepeat);
  } else if (size == PGT_SIZE_1M) {
    if (!is_section(e)) {
      PGT_MSG("Trying to Remap a non-existing mapping SIZE_1M ! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
      return PGT_EEXISTS;
    }
    hw_write32(l1, section_desc(pa, cache_attr, (uint32_t)code));
    clean_entries(l1, 1);
  } else {
    if ((e & kTypeMask) != kL1Table) {
      PGT_MSG("Trying to Remap a non-existing mapping! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
      return PGT_EEXISTS;
    }
    const uint32_t table = e & ~(PGT_L2_BYTES - 1);
    if (table < kMinTableAddr) {
      PGT_MSG("L1 Page Table entry creation failed! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
      return ZELT_ENOMEM;
    }
    const uint32_t at = l2_entry_pa(table, va);
    if (size == PGT_SIZE_64K) {
      for (uint32_t i = 0; i < kRepeat; i++)
        if (!is_large(hw_read32(at + 4 * i))) {
          PGT_MSG("Trying to Remap a non-existing mapping SIZE_64K ! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
          return PGT_EEXISTS;
        }
      const uint32_t d = large_desc(pa, cache_attr, (uint32_t)code);
      for (uint32_t i = 0; i < kRepeat; i++) hw_write32(at + 4 * i, d);
      clean_entries(at, kRepeat);
    } else {
      if (!is_small(hw_read32(at))) {
        PGT_MSG("Trying to Remap a non-existing mapping SIZE_4K ! vaddr : 0x%x, paddr : 0x%x, size : 0x%x ", va, pa, size);
        return PGT_EEXISTS;
      }
      hw_write32(at, small_desc(pa, cache_attr, (uint32_t)code));
      clean_entries(at, 1);
    }
  }
  pgt_invalidate_tlb_page(va, asid);
  hw_cache(HW_DSB, 0);
  return ZELT_EOK;
}

int pgt_walk(uint32_t va, uint32_t asid, pgt_walk_result *out) {
  if (asid >= PGT_ASID_COUNT) {
    PGT_MSG("Invalid page asid! vaddr:0x%x paddr:0x%x size:0x%x asid:0x%x", va, 0u, 0u, asid);
    return ZELT_EINVALID;
  }
  pgt_walk_result w{};
  uint32_t d;
  {
    zelt::IrqMask mask;
    const uint32_t e = hw_read32(l1_entry_pa(asid, va));
    if ((e & kTypeMask) == kL1Table) {
      const uint32_t table = e & ~(PGT_L2_BYTES - 1);
      if (table < kMinTableAddr) ZELT_FATAL_AT("pgtable", 815, va, e, asid);
      d = hw_read32(l2_entry_pa(table, va));
      if (is_large(d)) {
        w.size = PGT_SIZE_64K;
        w.pa = d & 0xFFFF0000u;
        w.perm_code = (d >> 15 & 1u) | (d >> 4 & 3u) << 1 | (d >> 9 & 1u) << 3;
        w.cache_attr = (d >> 10 & 1u) | (d >> 2 & 1u) << 1 | (d >> 3 & 1u) << 2 | (d >> 12 & 7u) << 3;
      } else if (is_small(d)) {
        w.size = PGT_SIZE_4K;
        w.pa = d & 0xFFFFF000u;
        w.perm_code = (d & 1u) | (d >> 4 & 3u) << 1 | (d >> 9 & 1u) << 3;
        w.cache_attr = (d >> 10 & 1u) | (d >> 2 & 1u) << 1 | (d >> 3 & 1u) << 2 | (d >> 6 & 7u) << 3;
      } else {
        return ZELT_ENOMEM;
      }
    } else if ((e & kTypeMask) == kL1Section) {
      d = e;
      w.size = (e & kSupersection) ? PGT_SIZE_16M : PGT_SIZE_1M;
      w.pa = e & ~(w.size - 1);
      w.perm_code = (e >> 4 & 1u) | (e >> 10 & 3u) << 1 | (e >> 15 & 1u) << 3;
      w.cache_attr = (e >> 16 & 1u) | (e >> 2 & 1u) << 1 | (e >> 3 & 1u) << 2 | (e >> 12 & 7u) << 3;
    } else {
      return PGT_ENOMAPPING;
    }
  }
  if (!size_valid(w.size)) {
    PGT_MSG("Page Table entry has invalid page size! vaddr:0x%x paddr:0x%x size:0x%x", va, w.pa, w.size);
    return ZELT_ENOMEM;
  }
  if (w.pa & (w.size - 1)) {
    PGT_MSG("Page Table entry has invalid phys addr! vaddr:0x%x paddr:0x%x size:0x%x", va, w.pa, w.size);
    return ZELT_ENOMEM;
  }
  if (!pgt_cache_attr_valid(w.cache_attr)) {
    PGT_MSG("Page Table entry has invalid cache attr! vaddr:0x%x paddr:0x%x cache_attr:0x%x", va, w.pa, w.cache_attr);
    return ZELT_ENOMEM;
  }
  if (out) *out = w;
  return ZELT_EOK;
}

void pgt_invalidate_tlb_page(uint32_t va, uint32_t asid) {
  if (asid > kMaxTlbAsid) ZELT_FATAL_AT("pgtable", 547, va, asid, 0);
  hw_mmu_tlb_invalidate_mva(va & ~(PGT_SIZE_4K - 1), asid);
}

int pgt_find_mapping(uint32_t va, pgt_walk_result *out, uint32_t *asid) {
  constexpr uint32_t kUserRwx = 6;
  for (uint32_t id = PGT_ASID_COUNT - 1; id >= 1; id--) {
    pgt_walk_result w;
    if (zelt_asid_in_use(id) && pgt_walk(va, id, &w) == 0 && w.perm_code == kUserRwx) {
      if (out) *out = w;
      if (asid) *asid = id;
      return ZELT_EOK;
    }
  }
  if (asid) *asid = kAsidKernel;
  return pgt_walk(va, kAsidKernel, out);
}

int pgt_map_range(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t perm,
                  uint32_t asid) {
  if (size & (PGT_SIZE_4K - 1)) ZELT_FATAL_AT("memory", 124, va, pa, size);
  uint32_t done = 0;
  while (done < size) {
    const uint32_t page = page_for(va + done, pa + done, size - done);
    const int rc = pgt_map_page(va + done, pa + done, page, cache_attr, perm, asid);
    if (rc != 0) {
      // Take back what this call mapped, page by page as it was made.
      for (uint32_t undo = 0; undo < done;) {
        const uint32_t p = page_for(va + undo, pa + undo, size - undo);
        pgt_unmap_page(va + undo, p, asid);
        undo += p;
      }
      return rc;
    }
    done += page;
  }
  return ZELT_EOK;
}

int pgt_unmap_range(uint32_t va, uint32_t pa, uint32_t size, uint32_t asid) {
  if (size & (PGT_SIZE_4K - 1)) ZELT_FATAL_AT("memory", 177, va, pa, size);
  int rc = ZELT_EOK;
  for (uint32_t done = 0; done < size;) {
    const uint32_t page = page_for(va + done, pa + done, size - done);
    const int r = pgt_unmap_page(va + done, page, asid);
    if (r != 0) rc = r;
    done += page;
  }
  return rc;
}

int zelt_asid_table_init(uint32_t id) {
  if (id == kAsidKernel || !zelt_asid_in_use(id)) return ZELT_EINVALID;
  release_space(id);  // a second init must not leak the first one's tables
  zelt::IrqMask mask;
  for (uint32_t i = 0; i < PGT_L1_ENTRIES; i++) {
    uint32_t e = hw_read32(pgt_l1_base(kAsidKernel) + 4 * i);
    if ((e & kTypeMask) == kL1Table) {
      const uint32_t from = e & ~(PGT_L2_BYTES - 1);
      const uint32_t to = l2_take();
      if (!to) {
        e = 0;  // no table left: this megabyte stays unmapped in the module's space
      } else {
        for (uint32_t k = 0; k < PGT_L2_ENTRIES; k++) put_entry(to + 4 * k, hw_read32(from + 4 * k));
        e = table_desc(to) | (e & (PGT_L2_BYTES - 1) & ~kTypeMask);
      }
    }
    put_entry(pgt_l1_base(id) + 4 * i, e);
  }
  clean_entries(pgt_l1_base(id), PGT_L1_ENTRIES);
  hw_cache(HW_DSB, 0);
  return ZELT_EOK;
}

int zelt_asid_table_clear(uint32_t id) {
  if (id == kAsidKernel || !zelt_asid_in_use(id)) return ZELT_EFATAL;
  release_space(id);
  hw_cache(HW_TLB_INVALIDATE_ALL, 0);
  return ZELT_EOK;
}

}  // extern "C"
