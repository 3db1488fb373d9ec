// Memory regions, physical pools, the virtual address space, address-space
// ids, the physical lookup and cache maintenance.
//
// Ownership: region records come from two record caches (regions with
// memory, and virtual-only regions); zelt_mem_region_create takes a record
// and its ranges, zelt_mem_region_delete returns them. A region's physical
// range belongs to its pool's allocator and its virtual range to the
// virtual address space while the region lives. Pools, the virtual space
// and the static mappings are built once per cold start and never torn
// down.
//
// Lock order: the memory mutex (priority inheritance) serialises region
// creation, deletion and lookup and every range operation; page-table edits
// below it run with interrupts disabled. The mutex is taken only on kernel
// threads: calls before the kernel runs (cold start, tests without a
// kernel) are single-threaded.
#include <cstring>

#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_mem_region_internal.h"
#include "zelt_page_table.h"
#include "zelt_range.h"
#include "zelt_range_internal.h"
#include "zelt_report.h"

struct zelt_mem_region {
  zelt_mem_region *next;
  uint8_t mapping;
  mem_range *vrange;
  zelt_mem_pool *pool;
  mem_range *prange;
  uint32_t size;
  uint8_t kind;
  uint8_t cache_attr;
  uint8_t perm;
  rtos_thread *creator;
  uintptr_t share_word;  // only regions sharing another region's memory use it
  uint32_t asid;
};

namespace {

using namespace zelt_mem_internal;

struct VirtualOnlyRegion {
  VirtualOnlyRegion *next;
  mem_range *vrange;
  zelt_mem_pool *pool;
  uint32_t size;
  uint32_t asid;
};

constexpr uint32_t kPage = ZELT_MEM_PAGE_SIZE;
constexpr uint32_t kRegionsPerPage = 102, kVirtualOnlyPerPage = 256;
constexpr const char *kExecPoolName = "OEM_POOL";  // the only pool for executable regions

RecordCache<zelt_mem_region, kRegionsPerPage> g_region_cache;
RecordCache<VirtualOnlyRegion, kVirtualOnlyPerPage> g_vonly_cache;
PoolSlot g_pools[kPoolCount];
mem_range_alloc g_vspace;
zelt_mem_region *g_regions;
VirtualOnlyRegion *g_vonly;
uint32_t g_region_count;

rtos_mutex g_mem_mutex;
bool g_mutex_ready;

// True when the caller is a kernel thread and the mutex exists (made on
// first use); outside threads the region calls run alone.
bool mem_lock_usable() {
  if (!rtos_thread_identify()) return false;
  if (!g_mutex_ready) {
    if (rtos_mutex_create(&g_mem_mutex, "zelt_mem", RTOS_INHERIT) != RTOS_SUCCESS) return false;
    g_mutex_ready = true;
  }
  return true;
}

// Calls before the cold start (tests, tools) build the map here, with the
// heap's region, so that no region is handed the heap's pages.
void ensure_built() {
  if (map_built()) return;
  map_build(false);
  heap_region_create();
}

uint64_t end_of(const mem_range *r) { return (uint64_t)r->start + r->size; }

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
      return pgt_cache_attr_valid(a->cache_attr) ? a->cache_attr : ZELT_MEM_ATTR_INVALID;
    default: return ZELT_MEM_ATTR_INVALID;
  }
}

uint8_t mode_of_attr(uint8_t a) {
  switch (a) {
    case ZELT_MEM_ATTR_STRONGLY_ORDERED: return ZELT_MEM_CACHE_STRONGLY_ORDERED;
    case ZELT_MEM_ATTR_SHARED_DEVICE: return ZELT_MEM_CACHE_SHARED_DEVICE;
    case ZELT_MEM_ATTR_DEVICE: return ZELT_MEM_CACHE_DEVICE;
    default: return pgt_cache_attr_valid(a) ? ZELT_MEM_CACHE_USE_ATTR : ZELT_MEM_CACHE_MODE_OTHER;
  }
}

bool valid_pool(const zelt_mem_pool *p) {
  for (const PoolSlot &s : g_pools)
    if (&s.pool == p) return true;
  return false;
}

const char *pool_name(const zelt_mem_pool *p) {
  for (const PoolSlot &s : g_pools)
    if (&s.pool == p) return s.name;
  return "";
}

bool is_region(const zelt_mem_region *r) {
  for (const zelt_mem_region *x = g_regions; x; x = x->next)
    if (x == r) return true;
  return false;
}

VirtualOnlyRegion *as_virtual_only(zelt_mem_region *r) {
  for (VirtualOnlyRegion *x = g_vonly; x; x = x->next)
    if (reinterpret_cast<zelt_mem_region *>(x) == r) return x;
  return nullptr;
}

// A caller's virtual address as a chip address: host addresses of simulated
// RAM stand for the memory behind them, which the kernel maps at the same
// address; anything else wider than 32 bits is no address.
bool chip_vaddr(uintptr_t v, uint32_t *out) {
  if (v > 0xFFFFFFFFu) {
    const uint32_t pa = hw_phys_addr(reinterpret_cast<const void *>(v));
    if (!pa) return false;
    *out = pa;
    return true;
  }
  *out = (uint32_t)v;
  return true;
}

uintptr_t reported_vaddr(const zelt_mem_region *r, uint32_t pa_off) {
  if (void *p = hw_phys_ptr(r->prange->start + pa_off, 1)) return reinterpret_cast<uintptr_t>(p);
  return r->vrange->start + pa_off;
}

zelt_mem_region *region_holding_pa(uint32_t pa) {
  for (zelt_mem_region *r = g_regions; r; r = r->next)
    if (r->prange && pa >= r->prange->start && pa < end_of(r->prange)) return r;
  return nullptr;
}

int create_virtual_only(zelt_mem_region_t *out, uint32_t size, bool has_va, uint32_t va,
                        uint32_t asid) {
  VirtualOnlyRegion *v = g_vonly_cache.take();
  mem_range *vr = has_va ? mem_range_take_at(&g_vspace, size, va) : mem_range_take(&g_vspace, size);
  if (!vr) {
    g_vonly_cache.release(v);
    return ZELT_ENOMEM;
  }
  *v = VirtualOnlyRegion{g_vonly, vr, nullptr, vr->size, asid};
  g_vonly = v;
  *out = reinterpret_cast<zelt_mem_region *>(v);
  return ZELT_EOK;
}

}  // namespace

namespace zelt_mem_internal {

PoolSlot *pool_slots() { return g_pools; }
mem_range_alloc *virtual_space() { return &g_vspace; }

void region_caches_reset() {
  g_region_cache.reset();
  g_vonly_cache.reset();
  g_regions = nullptr;
  g_vonly = nullptr;
  g_region_count = 0;
  g_mutex_ready = false;  // a cold start comes with a fresh kernel
}

void spaces_build() {
  g_vspace = mem_range_alloc{};
  for (const PoolRange &r : kVirtualSpace) mem_range_add(&g_vspace, r.base, r.size);
  uint32_t heap_start, heap_size;
  heap_area(&heap_start, &heap_size);
  for (uint32_t i = 0; i < kPoolCount; i++) {
    PoolSlot &s = g_pools[i];
    std::memset(s.name, 0, sizeof s.name);
    std::strncpy(s.name, kPoolTable[i].name, sizeof s.name - 1);
    s.pool.alloc = mem_range_alloc{};
    bool heap_placed = std::strcmp(s.name, ZELT_MEM_DEFAULT_POOL) != 0;
    for (const PoolRange &r : kPoolTable[i].ranges) {
      if (r.size) {
        mem_range_add(&s.pool.alloc, r.base, r.size);
      } else if (!heap_placed) {
        // The default pool's first free slot holds the heap area.
        if (heap_size == 0) ZELT_FATAL_AT("mem_init", 130, heap_start, 0, 0);
        mem_range_add(&s.pool.alloc, heap_start, heap_size);
        heap_placed = true;
      }
    }
    if (!heap_placed) ZELT_FATAL_AT("mem_init", 126, 0, 0, 0);
  }
}

}  // namespace zelt_mem_internal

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
  ensure_built();
  for (PoolSlot &s : g_pools)
    if (std::strncmp(s.name, name, kPoolNameBytes) == 0) {
      *pool = &s.pool;
      return ZELT_EOK;
    }
  ZELT_FATAL_AT("memory", 516, 0, 0, 0);
}

int zelt_mem_region_create(zelt_mem_region_t *region, uint32_t size, zelt_mem_pool_t pool,
                           const zelt_mem_region_attr_t *attr) {
  if (!region || !attr) return ZELT_EINVALID;
  *region = nullptr;
  ensure_built();
  const bool vonly = attr->mapping == ZELT_MEM_MAP_VIRTUAL_ONLY;
  // A pool that is not one of ours would be written through: refuse it.
  if (!vonly && (!pool || !valid_pool(pool))) return ZELT_EINVALID;

  uint8_t perm = attr->perm;
  if ((perm & ZELT_MEM_PERM_X) && (!pool || std::strcmp(pool_name(pool), kExecPoolName) != 0))
    perm &= (uint8_t)~ZELT_MEM_PERM_X;
  const uint8_t cache_attr = derive_cache_attr(attr);

  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  const bool has_pa = attr->physaddr != ZELT_MEM_NO_ADDR;
  const bool has_va = attr->virtaddr != ZELT_MEM_NO_ADDR;
  uint32_t pa = attr->physaddr, va = 0;
  if (has_va && !chip_vaddr(attr->virtaddr, &va)) return ZELT_EINVALID;
  uint64_t bytes = size;
  if (has_pa) {
    bytes += pa & (kPage - 1);  // the region covers the whole first page
    pa &= ~(kPage - 1);
  }
  va &= ~(kPage - 1);
  bytes = (bytes + kPage - 1) & ~(uint64_t)(kPage - 1);
  if (bytes == 0 || bytes > 0xFFFFF000u) return ZELT_ENOMEM;
  const uint32_t pages_bytes = (uint32_t)bytes;

  if (vonly) return create_virtual_only(region, pages_bytes, has_va, va, attr->asid);

  zelt_mem_region *r = g_region_cache.take();
  mem_range *pr = nullptr, *vr = nullptr;
  mem_range_alloc *pa_alloc = &pool->alloc;
  switch (attr->mapping) {
    case ZELT_MEM_MAP_ANY_PAGES:
      if (has_pa || has_va) ZELT_FATAL_AT("memory", 260, attr->physaddr, 0, 0);
      pr = mem_range_take(pa_alloc, pages_bytes);
      if (pr) {
        vr = mem_range_take_at(&g_vspace, pages_bytes, pr->start);
        if (!vr) vr = mem_range_take(&g_vspace, pages_bytes);
      }
      break;
    case ZELT_MEM_MAP_CONTIGUOUS:
      pr = has_pa ? mem_range_take_at(pa_alloc, pages_bytes, pa) : mem_range_take(pa_alloc, pages_bytes);
      if (pr) {
        if (has_va) {
          vr = mem_range_take_at(&g_vspace, pages_bytes, va);
        } else {
          vr = mem_range_take_at(&g_vspace, pages_bytes, pr->start);
          if (!vr) vr = mem_range_take(&g_vspace, pages_bytes);
        }
      }
      break;
    case ZELT_MEM_MAP_IDENTITY:
      if (!has_pa) ZELT_FATAL_AT("memory", 372, 0, 0, 0);
      pr = mem_range_take_at(pa_alloc, pages_bytes, pa);
      if (pr) vr = mem_range_take_at(&g_vspace, pages_bytes, pa);
      break;
    default:
      ZELT_FATAL_AT("memory", 404, attr->mapping, 0, 0);
  }
  int rc = ZELT_ENOMEM;
  if (pr && vr && cache_attr != ZELT_MEM_ATTR_INVALID && valid_perm(perm))
    rc = pgt_map_range(vr->start, pr->start, pages_bytes, cache_attr, perm, attr->asid);
  if (!pr || !vr || rc != 0) {
    if (vr) mem_range_give(&g_vspace, vr);
    if (pr) mem_range_give(pa_alloc, pr);
    g_region_cache.release(r);
    return ZELT_ENOMEM;
  }
  *r = zelt_mem_region{g_regions, attr->mapping, vr,   pool, pr, pages_bytes, attr->mapping,
                       cache_attr, perm,         rtos_thread_identify(), 0, attr->asid};
  g_regions = r;
  g_region_count++;
  // New memory reads as zeroes, whatever an earlier user left there.
  if (void *p = hw_phys_ptr(pr->start, pages_bytes)) zelt_mem_clear(p, pages_bytes);
  *region = r;
  return ZELT_EOK;
}

int zelt_mem_region_delete(zelt_mem_region_t region) {
  if (!region) ZELT_FATAL_AT("memory", 431, 0, 0, 0);
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  if (VirtualOnlyRegion *v = as_virtual_only(region)) {
    if (v->pool) return ZELT_ENOMEM;
    for (VirtualOnlyRegion **at = &g_vonly; *at; at = &(*at)->next)
      if (*at == v) {
        *at = v->next;
        break;
      }
    mem_range_give(&g_vspace, v->vrange);
    g_vonly_cache.release(v);
    return ZELT_EOK;
  }
  if (!is_region(region)) return ZELT_EINVALID;  // not a region, or deleted already
  for (zelt_mem_region **at = &g_regions; *at; at = &(*at)->next)
    if (*at == region) {
      *at = region->next;
      break;
    }
  g_region_count--;
  pgt_unmap_range(region->vrange->start, region->prange->start, region->size, region->asid);
  mem_range_give(&region->pool->alloc, region->prange);
  mem_range_give(&g_vspace, region->vrange);
  g_region_cache.release(region);
  return ZELT_EOK;
}

int zelt_mem_region_attr_get(zelt_mem_region_t region, zelt_mem_region_attr_t *attr) {
  if (!attr || !region) return ZELT_EINVALID;
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  if (VirtualOnlyRegion *v = as_virtual_only(region)) {
    zelt_mem_region_attr_init(attr);
    attr->mapping = ZELT_MEM_MAP_VIRTUAL_ONLY;
    attr->virtaddr = v->vrange->start;
    attr->size = v->size;
    attr->asid = v->asid;
    return ZELT_EOK;
  }
  if (!is_region(region)) return ZELT_EINVALID;
  attr->mapping = region->mapping;
  attr->cache_mode = mode_of_attr(region->cache_attr);
  attr->cache_attr = region->cache_attr;
  attr->perm = region->perm;
  attr->physaddr = region->prange->start;
  attr->virtaddr = reported_vaddr(region, 0);
  attr->size = region->size;
  attr->asid = region->asid;
  return ZELT_EOK;
}

int zelt_mem_region_create_uncached(zelt_mem_region_t *region, uint32_t size, zelt_mem_region_attr_t *got) {
  zelt_mem_pool_t pool = nullptr;
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0) return ZELT_ENOMEM;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.perm = ZELT_MEM_PERM_RW;
  zelt_mem_region_t r = nullptr;
  if (const int rc = zelt_mem_region_create(&r, size, pool, &a); rc != 0) return rc;
  if (const int rc = zelt_mem_region_attr_get(r, got); rc != 0) {
    zelt_mem_region_delete(r);
    return rc;
  }
  *region = r;
  return 0;
}

uint32_t zelt_mem_region_vaddr(zelt_mem_region_t region) {
  if (!region) return ZELT_MEM_NO_ADDR;
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  if (VirtualOnlyRegion *v = as_virtual_only(region)) return v->vrange->start;
  return is_region(region) ? region->vrange->start : ZELT_MEM_NO_ADDR;
}

int zelt_mem_region_find(zelt_mem_region_t *region, uintptr_t vaddr, uint32_t paddr) {
  if (!region) return ZELT_EINVALID;
  const bool has_va = vaddr != ZELT_MEM_NO_ADDR, has_pa = paddr != ZELT_MEM_NO_ADDR;
  if (has_va == has_pa) return ZELT_EINVALID;
  ensure_built();
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  *region = nullptr;
  if (has_pa) {
    *region = region_holding_pa(paddr);
    return *region ? ZELT_EOK : ZELT_ENOMEM;
  }
  if (vaddr > 0xFFFFFFFFu) {  // a host address: the region that holds its memory
    const uint32_t pa = hw_phys_addr(reinterpret_cast<const void *>(vaddr));
    *region = pa ? region_holding_pa(pa) : nullptr;
    return *region ? ZELT_EOK : ZELT_ENOMEM;
  }
  const uint32_t va = (uint32_t)vaddr;
  for (zelt_mem_region *r = g_regions; r; r = r->next)
    if (va >= r->vrange->start && va < end_of(r->vrange)) {
      *region = r;
      return ZELT_EOK;
    }
  for (VirtualOnlyRegion *v = g_vonly; v; v = v->next)
    if (va >= v->vrange->start && va < end_of(v->vrange)) {
      *region = reinterpret_cast<zelt_mem_region *>(v);
      return ZELT_EOK;
    }
  return ZELT_ENOMEM;
}

int zelt_mem_region_query(uintptr_t *vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                          uint32_t perm) {
  if (!vaddr) return ZELT_EINVALID;
  *vaddr = ZELT_MEM_NO_ADDR;
  ensure_built();
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  zelt_mem_region *r = region_holding_pa(paddr);
  if (!r) return ZELT_ENOMEM;
  if ((uint64_t)paddr + size > end_of(r->prange) || r->cache_attr != cache_attr || r->perm != perm)
    return -2;
  *vaddr = reported_vaddr(r, paddr - r->prange->start);
  return ZELT_EOK;
}

uint32_t zelt_mem_region_count(void) { return g_region_count; }

int zelt_mapping_create_ext(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                            uint32_t perm, uint32_t asid) {
  ensure_built();
  return pgt_map_range(vaddr, paddr, size, cache_attr, perm, asid);
}

int zelt_mapping_create(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t cache_attr,
                        uint32_t perm) {
  return zelt_mapping_create_ext(vaddr, paddr, size, cache_attr, perm, ZELT_ASID_KERNEL);
}

int zelt_mapping_remove_ext(uint32_t vaddr, uint32_t paddr, uint32_t size, uint32_t asid) {
  ensure_built();
  return pgt_unmap_range(vaddr, paddr, size, asid);
}

int zelt_mapping_remove(uint32_t vaddr, uint32_t paddr, uint32_t size) {
  return zelt_mapping_remove_ext(vaddr, paddr, size, ZELT_ASID_KERNEL);
}

uint32_t zelt_lookup_physaddr(uintptr_t vaddr) {
  ensure_built();
  if (vaddr > 0xFFFFFFFFu) {
    const uint32_t pa = hw_phys_addr(reinterpret_cast<const void *>(vaddr));
    return pa && region_holding_pa(pa) ? pa : 0;
  }
  uint32_t page_pa, page_size;
  if (zelt_mem_lookup((uint32_t)vaddr, &page_pa, &page_size, nullptr, nullptr, nullptr) != 0) return 0;
  return page_pa + ((uint32_t)vaddr & (page_size - 1));
}

void *zelt_mem_host_ptr(uint32_t vaddr, uint32_t len) {
  pgt_walk_result w;
  if (pgt_walk(vaddr, ZELT_ASID_KERNEL, &w) != 0) return nullptr;
  if ((uint64_t)(vaddr & (w.size - 1)) + len > w.size) return nullptr;  // crosses the page
  return hw_phys_ptr(w.pa + (vaddr & (w.size - 1)), len);
}

int zelt_asid_alloc(void) {
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  const uint32_t mask = zelt_asid_mask();
  const uint32_t next = 32u - (uint32_t)__builtin_clz(mask);  // one above the highest in use
  if (next > ZELT_ASID_MAX) return ZELT_EFATAL;
  zelt_asid_mask_set(mask | 1u << next);
  return (int)next;
}

int zelt_asid_remove(uint32_t id) {
  zelt_rtos_mutex_guard lock(&g_mem_mutex, mem_lock_usable());
  if (id < 1 || id > ZELT_ASID_MAX || !zelt_asid_in_use(id)) return ZELT_EFATAL;
  zelt_asid_mask_set(zelt_asid_mask() & ~(1u << id));
  return ZELT_EOK;
}

int zelt_mem_cache_clean(uintptr_t addr, uint32_t size, uint32_t op, uint32_t cache_type) {
  constexpr uint32_t kDataCache = 1, kInstructionCache = 0;
  constexpr uint32_t kL1Sets = 128, kL1Ways = 4, kL2Sets = 512, kL2Ways = 8;
  constexpr uint32_t kLine = ZELT_MEM_CACHE_LINE;
  if (cache_type != kDataCache && cache_type != kInstructionCache) return ZELT_EINVALID;
  // Lines are named by their chip address.
  uint32_t chip = 0;
  if (!chip_vaddr(addr, &chip)) chip = (uint32_t)addr;
  const uint32_t start = chip & ~(kLine - 1);
  const uint64_t end = ((uint64_t)chip + size + kLine - 1) & ~(uint64_t)(kLine - 1);
  // One operation per line (or set and way), each range in one call.
  auto whole_data = [&](hw_cache_op each) {
    hw_cache_lines(each, 0, kL1Sets * kL1Ways);
    hw_cache(HW_DSB, 0);
    hw_cache_lines(each, 1u << 31, kL2Sets * kL2Ways);
    hw_cache(HW_DSB, 0);
  };
  auto lines = [&](hw_cache_op each, bool isb) {
    if (!isb) {
      hw_cache_lines(each, start, (uint32_t)((end - start) / kLine));
      return;
    }
    for (uint64_t l = start; l < end; l += kLine) {
      hw_cache(each, (uint32_t)l);
      hw_cache(HW_ISB, 0);
    }
  };
  if (cache_type == kInstructionCache) {
    switch (op) {
      case 0: case 1: case 2:
        lines(HW_ICACHE_INVALIDATE_LINE, true);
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
      lines(HW_DCACHE_CLEAN_LINE, false);
      hw_cache(HW_DSB, 0);
      break;
    case 1:
      // Partial lines at either end hold bytes outside the range: write
      // them back before they are dropped.
      if (size && (chip & (kLine - 1))) hw_cache(HW_DCACHE_CLEAN_INVALIDATE_LINE, start);
      if (size && ((chip + size) & (kLine - 1)))
        hw_cache(HW_DCACHE_CLEAN_INVALIDATE_LINE, (uint32_t)(end - kLine));
      lines(HW_DCACHE_INVALIDATE_LINE, false);
      hw_cache(HW_DSB, 0);
      break;
    case 2:
      lines(HW_DCACHE_CLEAN_INVALIDATE_LINE, false);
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
