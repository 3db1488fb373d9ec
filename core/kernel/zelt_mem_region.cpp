// Memory regions over the physical pools (least form).
//
// Each pool is a run of 4 KiB pages of simulated RAM with a bitmap of the
// pages in use; a region takes contiguous pages, so its virtual address is
// simply the host address of its first page. The full region layer (virtual
// address space, page tables, the other mapping kinds) replaces this.
//
// Ownership: region records live in a static table; zelt_mem_region_create
// hands one out and zelt_mem_region_delete returns it with its pages. The
// memory of a new region reads as zeroes.
//
// Concurrency: the table and the bitmaps are touched only between kernel
// calls (nothing here blocks, sleeps or calls into the kernel), and on the
// single simulated core a kernel thread is never switched away except at a
// kernel call, so these sections need no lock. Calls made before the kernel
// runs (cold boot) are single-threaded anyway.
#include <bitset>
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_mem.h"

struct zelt_mem_pool {
  const char *name;
  uint32_t base;
  uint32_t pages;
};

struct zelt_mem_region {
  bool in_use;
  zelt_mem_pool *pool;
  uint32_t phys;
  uint32_t pages;
  uint8_t *virt;
  uint8_t mapping;
  uint8_t cache_attr;
  uint8_t perm;
  uint32_t asid;
  rtos_thread *creator;
};

namespace {

constexpr uint32_t kPageShift = 12;
constexpr uint32_t kMaxPoolPages = 128;
constexpr uint32_t kMaxRegions = 256;
constexpr const char *kExecPoolName = "OEM_POOL";  // the only pool for executable regions

// Pools of this layout. The default pool's range follows the default heap.
zelt_mem_pool g_pools[] = {
    {ZELT_MEM_DEFAULT_POOL, 0x81B6D000u, 0x80000u >> kPageShift},
};
std::bitset<kMaxPoolPages> g_used[sizeof g_pools / sizeof g_pools[0]];

zelt_mem_region g_regions[kMaxRegions];
uint32_t g_region_count = 0;

std::bitset<kMaxPoolPages> &used_of(const zelt_mem_pool *p) { return g_used[p - g_pools]; }

bool valid_pool(const zelt_mem_pool *p) {
  for (const zelt_mem_pool &q : g_pools)
    if (&q == p) return true;
  return false;
}

bool valid_region(const zelt_mem_region *r) {
  return r >= g_regions && r < g_regions + kMaxRegions && r->in_use;
}

bool valid_cache_attr(uint32_t a) {
  switch (a) {
    case 0: case 2: case 4: case 5: case 8: case 9: case 14: case 15: case 16:
    case 34: case 35: case 36: case 37:
      return true;
    default:
      return false;
  }
}

bool valid_perm(uint32_t p) {
  return p == 0 || p == ZELT_MEM_PERM_X || p == ZELT_MEM_PERM_R || p == ZELT_MEM_PERM_RW ||
         p == ZELT_MEM_PERM_RWX;
}

uint8_t derive_cache_attr(const zelt_mem_region_attr_t *a) {
  switch (a->cache_mode) {
    case ZELT_MEM_CACHE_DEVICE: return ZELT_MEM_ATTR_DEVICE;
    case ZELT_MEM_CACHE_SHARED_DEVICE: return ZELT_MEM_ATTR_SHARED_DEVICE;
    case ZELT_MEM_CACHE_STRONGLY_ORDERED: return ZELT_MEM_ATTR_STRONGLY_ORDERED;
    case ZELT_MEM_CACHE_USE_ATTR:
      return valid_cache_attr(a->cache_attr) ? a->cache_attr : ZELT_MEM_ATTR_INVALID;
    default: return ZELT_MEM_ATTR_INVALID;
  }
}

uint8_t mode_of_attr(uint8_t a) {
  switch (a) {
    case ZELT_MEM_ATTR_STRONGLY_ORDERED: return ZELT_MEM_CACHE_STRONGLY_ORDERED;
    case ZELT_MEM_ATTR_SHARED_DEVICE: return ZELT_MEM_CACHE_SHARED_DEVICE;
    case ZELT_MEM_ATTR_DEVICE: return ZELT_MEM_CACHE_DEVICE;
    default: return valid_cache_attr(a) ? ZELT_MEM_CACHE_USE_ATTR : ZELT_MEM_CACHE_MODE_OTHER;
  }
}

bool pages_free(const zelt_mem_pool *p, uint32_t first, uint32_t n) {
  const auto &used = used_of(p);
  for (uint32_t i = first; i < first + n; i++)
    if (used[i]) return false;
  return true;
}

// First page of a free run of n pages, or -1.
int64_t take_any(zelt_mem_pool *p, uint32_t n) {
  for (uint32_t first = 0; first + n <= p->pages; first++)
    if (pages_free(p, first, n)) return first;
  return -1;
}

// The run at a given physical address, or -1 when it is outside or taken.
int64_t take_at(zelt_mem_pool *p, uint32_t phys, uint32_t n) {
  if (phys < p->base) return -1;
  uint32_t first = (phys - p->base) >> kPageShift;
  if ((uint64_t)first + n > p->pages || !pages_free(p, first, n)) return -1;
  return first;
}

zelt_mem_region *new_record() {
  for (zelt_mem_region &r : g_regions)
    if (!r.in_use) return &r;
  ERR_FATAL_AT("memory", 225, 0, 0, 0);
}

}  // namespace

extern "C" {

void zelt_mem_region_attr_init(zelt_mem_region_attr_t *attr) {
  if (!attr) return;
  attr->mapping = ZELT_MEM_MAP_ANY_PAGES;
  attr->cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  attr->cache_attr = ZELT_MEM_ATTR_WRITEBACK;
  attr->perm = ZELT_MEM_PERM_RW;
  attr->physaddr = ZELT_MEM_NO_ADDR;
  attr->virtaddr = ZELT_MEM_NO_ADDR;
  attr->size = 0;
  attr->asid = 0;
}

int zelt_mem_pool_attach(const char *name, zelt_mem_pool_t *pool) {
  if (!name || !pool) return ZELT_EINVALID;
  for (zelt_mem_pool &p : g_pools)
    if (std::strcmp(p.name, name) == 0) {
      *pool = &p;
      return ZELT_EOK;
    }
  ERR_FATAL_AT("memory", 516, 0, 0, 0);
}

int zelt_mem_region_create(zelt_mem_region_t *region, uint32_t size, zelt_mem_pool_t pool,
                           const zelt_mem_region_attr_t *attr) {
  if (!region || !attr) return ZELT_EINVALID;
  *region = nullptr;
  if (!pool || !valid_pool(pool) || size == 0) return ZELT_EINVALID;

  uint8_t perm = attr->perm;
  if ((perm & ZELT_MEM_PERM_X) && std::strcmp(pool->name, kExecPoolName) != 0)
    perm &= (uint8_t)~ZELT_MEM_PERM_X;
  uint8_t cache_attr = derive_cache_attr(attr);
  // The mapping of such a region could not be built.
  if (cache_attr == ZELT_MEM_ATTR_INVALID || !valid_perm(perm)) return ZELT_ENOMEM;

  bool has_phys = attr->physaddr != ZELT_MEM_NO_ADDR;
  uint32_t phys = attr->physaddr;
  uint64_t bytes = size;
  if (has_phys) {
    bytes += phys & (ZELT_MEM_PAGE_SIZE - 1);  // the region covers the whole first page
    phys &= ~(ZELT_MEM_PAGE_SIZE - 1);
  }
  uint64_t pages64 = (bytes + ZELT_MEM_PAGE_SIZE - 1) >> kPageShift;
  if (pages64 > pool->pages) return ZELT_ENOMEM;
  uint32_t pages = (uint32_t)pages64;

  int64_t first;
  switch (attr->mapping) {
    case ZELT_MEM_MAP_ANY_PAGES:
      if (has_phys || attr->virtaddr != ZELT_MEM_NO_ADDR) ERR_FATAL_AT("memory", 260, 0, 0, 0);
      first = take_any(pool, pages);
      break;
    case ZELT_MEM_MAP_CONTIGUOUS:
      first = has_phys ? take_at(pool, phys, pages) : take_any(pool, pages);
      break;
    case ZELT_MEM_MAP_IDENTITY:
      if (!has_phys) ERR_FATAL_AT("memory", 372, 0, 0, 0);
      first = take_at(pool, phys, pages);
      break;
    case ZELT_MEM_MAP_VIRTUAL_ONLY:
      return ZELT_ENOMEM;  // no virtual address space in this form of the layer
    default:
      ERR_FATAL_AT("memory", 404, attr->mapping, 0, 0);
  }
  if (first < 0) return ZELT_ENOMEM;

  uint32_t pa = pool->base + ((uint32_t)first << kPageShift);
  auto *va = static_cast<uint8_t *>(hw_phys_ptr(pa, pages << kPageShift));
  if (!va) return ZELT_ENOMEM;  // the board has no RAM there
  zelt_mem_region *r = new_record();
  for (uint32_t i = 0; i < pages; i++) used_of(pool)[(size_t)first + i] = true;
  std::memset(va, 0, (size_t)pages << kPageShift);
  *r = zelt_mem_region{true, pool, pa, pages, va, attr->mapping, cache_attr, perm, attr->asid,
                       rtos_thread_identify()};
  g_region_count++;
  *region = r;
  return ZELT_EOK;
}

int zelt_mem_region_delete(zelt_mem_region_t region) {
  if (!region) ERR_FATAL_AT("memory", 431, 0, 0, 0);
  if (!valid_region(region)) return ZELT_EINVALID;  // not a region, or deleted already
  uint32_t first = (region->phys - region->pool->base) >> kPageShift;
  for (uint32_t i = 0; i < region->pages; i++) used_of(region->pool)[first + i] = false;
  region->in_use = false;
  g_region_count--;
  return ZELT_EOK;
}

int zelt_mem_region_attr_get(zelt_mem_region_t region, zelt_mem_region_attr_t *attr) {
  if (!attr || !region || !valid_region(region)) return ZELT_EINVALID;
  attr->mapping = region->mapping;
  attr->cache_mode = mode_of_attr(region->cache_attr);
  attr->cache_attr = region->cache_attr;
  attr->perm = region->perm;
  attr->physaddr = region->phys;
  attr->virtaddr = reinterpret_cast<uintptr_t>(region->virt);
  attr->size = region->pages << kPageShift;
  attr->asid = region->asid;
  return ZELT_EOK;
}

uint32_t zelt_lookup_physaddr(uintptr_t vaddr) {
  for (const zelt_mem_region &r : g_regions) {
    auto base = reinterpret_cast<uintptr_t>(r.virt);
    if (r.in_use && vaddr >= base && vaddr - base < ((uintptr_t)r.pages << kPageShift))
      return r.phys + (uint32_t)(vaddr - base);
  }
  return 0;
}

uint32_t zelt_mem_region_count(void) { return g_region_count; }

int zelt_mem_cache_clean(uintptr_t addr, uint32_t size, uint32_t op, uint32_t cache_type) {
  constexpr uint32_t kDataCache = 1, kInstructionCache = 0;
  constexpr uint32_t kL1Sets = 128, kL1Ways = 4, kL2Sets = 512, kL2Ways = 8;
  if (cache_type != kDataCache && cache_type != kInstructionCache) return ZELT_EINVALID;
  uintptr_t start = addr & ~(uintptr_t)(ZELT_MEM_CACHE_LINE - 1);
  uintptr_t end = (addr + size + ZELT_MEM_CACHE_LINE - 1) & ~(uintptr_t)(ZELT_MEM_CACHE_LINE - 1);
  auto whole_data = [&](hw_cache_op each) {
    for (uint32_t i = 0; i < kL1Sets * kL1Ways; i++) hw_cache(each, i);
    hw_cache(HW_DSB, 0);
    for (uint32_t i = 0; i < kL2Sets * kL2Ways; i++) hw_cache(each, (1u << 31) | i);
    hw_cache(HW_DSB, 0);
  };
  if (cache_type == kInstructionCache) {
    switch (op) {
      case 0: case 1: case 2:
        for (uintptr_t l = start; l < end; l += ZELT_MEM_CACHE_LINE) {
          hw_cache(HW_ICACHE_INVALIDATE_LINE, (uint32_t)l);
          hw_cache(HW_ISB, 0);
        }
        hw_cache(HW_BP_INVALIDATE_ALL, 0);
        break;
      case 3: case 4:
        hw_cache(HW_ICACHE_INVALIDATE_ALL, 0);
        hw_cache(HW_BP_INVALIDATE_ALL, 0);
        break;
      case 5:
        hw_cache(HW_TLB_INVALIDATE_ALL, 0);
        break;
      default:
        break;
    }
    return ZELT_EOK;
  }
  switch (op) {
    case 0:
      for (uintptr_t l = start; l < end; l += ZELT_MEM_CACHE_LINE) hw_cache(HW_DCACHE_CLEAN_LINE, (uint32_t)l);
      hw_cache(HW_DSB, 0);
      break;
    case 1:
      // Partial lines at either end hold bytes outside the range: write
      // them back before they are dropped.
      if (size && (addr & (ZELT_MEM_CACHE_LINE - 1)))
        hw_cache(HW_DCACHE_CLEAN_INVALIDATE_LINE, (uint32_t)start);
      if (size && ((addr + size) & (ZELT_MEM_CACHE_LINE - 1)))
        hw_cache(HW_DCACHE_CLEAN_INVALIDATE_LINE, (uint32_t)(end - ZELT_MEM_CACHE_LINE));
      for (uintptr_t l = start; l < end; l += ZELT_MEM_CACHE_LINE)
        hw_cache(HW_DCACHE_INVALIDATE_LINE, (uint32_t)l);
      hw_cache(HW_DSB, 0);
      break;
    case 2:
      for (uintptr_t l = start; l < end; l += ZELT_MEM_CACHE_LINE)
        hw_cache(HW_DCACHE_CLEAN_INVALIDATE_LINE, (uint32_t)l);
      hw_cache(HW_DSB, 0);
      break;
    case 3:
      whole_data(HW_DCACHE_CLEAN_SETWAY);
      break;
    case 4:
      whole_data(HW_DCACHE_CLEAN_INVALIDATE_SETWAY);
      break;
    case 5:
      hw_cache(HW_TLB_INVALIDATE_ALL, 0);
      break;
    default:
      break;
  }
  return ZELT_EOK;
}

}  // extern "C"
