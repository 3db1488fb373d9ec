// Range allocator of the physical pools and the virtual address space, the
// kernel page list, and the lookup of an address across address spaces.
//
// Ownership: range records come from the range cache. A record is either
// free (in the free list of its size class, taken == 0), handed out (held by
// a region, taken == 1), or briefly detached while a take or a merge works
// on it. Records absorbed by a give back or a merge return to the cache.
// The address list links each range cut by a split next to the range it was
// cut from, so that giving a piece back can re-join its free neighbours;
// ranges added separately meet only in the merge pass.
//
// Concurrency: every call runs under the region layer's memory mutex.
#include "zelt_range.h"

#include "hw/hw.h"
#include "zelt.h"
#include "zelt_page_table.h"
#include "zelt_range_internal.h"

namespace {

using zelt_mem_internal::RecordCache;

constexpr uint32_t kPage = 4096u;
constexpr uint32_t kRangesPerPage = 146;
constexpr uint32_t kDetached = 2;  // out of every free list while being worked on

RecordCache<mem_range, kRangesPerPage> g_ranges;
uint32_t g_pages_left = zelt_mem_internal::kKernelPages;

uint64_t end_of(const mem_range *r) { return (uint64_t)r->start + r->size; }

uint32_t round_pages(uint32_t size) {
  uint64_t s = ((uint64_t)size + kPage - 1) & ~(uint64_t)(kPage - 1);
  return s > 0xFFFFF000u ? 0xFFFFF000u : (uint32_t)s;
}

void free_unlink(mem_range_alloc *a, mem_range *r) {
  mem_range_list &l = a->free_lists[mem_range_class(r->size)];
  if (r->free_prev) r->free_prev->free_next = r->free_next; else l.head = r->free_next;
  if (r->free_next) r->free_next->free_prev = r->free_prev; else l.tail = r->free_prev;
  r->free_next = r->free_prev = nullptr;
  r->taken = kDetached;
}

// Ranges of equal size keep the order in which they were given back.
void free_insert(mem_range_alloc *a, mem_range *r) {
  mem_range_list &l = a->free_lists[mem_range_class(r->size)];
  mem_range *at = l.head;
  while (at && at->size <= r->size) at = at->free_next;
  r->free_next = at;
  r->free_prev = at ? at->free_prev : l.tail;
  if (r->free_prev) r->free_prev->free_next = r; else l.head = r;
  if (at) at->free_prev = r; else l.tail = r;
  r->taken = 0;
}

bool addr_linked(const mem_range_alloc *a, const mem_range *r) {
  return r->addr_prev || r->addr_next || a->addr.head == r;
}

void addr_unlink(mem_range_alloc *a, mem_range *r) {
  if (!addr_linked(a, r)) return;
  if (r->addr_prev) r->addr_prev->addr_next = r->addr_next; else a->addr.head = r->addr_next;
  if (r->addr_next) r->addr_next->addr_prev = r->addr_prev; else a->addr.tail = r->addr_prev;
  r->addr_next = r->addr_prev = nullptr;
}

void addr_insert_after(mem_range_alloc *a, mem_range *pos, mem_range *r) {
  r->addr_prev = pos;
  r->addr_next = pos->addr_next;
  if (pos->addr_next) pos->addr_next->addr_prev = r; else a->addr.tail = r;
  pos->addr_next = r;
}

void addr_insert_before(mem_range_alloc *a, mem_range *pos, mem_range *r) {
  r->addr_next = pos;
  r->addr_prev = pos->addr_prev;
  if (pos->addr_prev) pos->addr_prev->addr_next = r; else a->addr.head = r;
  pos->addr_prev = r;
}

mem_range *new_record(uint32_t start, uint32_t size) {
  mem_range *r = g_ranges.take();
  r->start = start;
  r->size = size;
  r->taken = kDetached;
  return r;
}

mem_range *find_by_size(mem_range_alloc *a, uint32_t size) {
  for (uint32_t c = mem_range_class(size); c < MEM_RANGE_CLASSES; c++)
    for (mem_range *r = a->free_lists[c].head; r; r = r->free_next)
      if (r->size >= size) return r;
  return nullptr;
}

mem_range *find_containing(mem_range_alloc *a, uint32_t addr, uint32_t size) {
  for (uint32_t c = 0; c < MEM_RANGE_CLASSES; c++)
    for (mem_range *r = a->free_lists[c].head; r; r = r->free_next)
      if (r->start <= addr && (uint64_t)addr + size <= end_of(r)) return r;
  return nullptr;
}

// Cuts [at, at + size) out of the detached free range r. On failure (no
// record for a piece) the free range is given back as it was.
mem_range *split(mem_range_alloc *a, mem_range *r, uint32_t at, uint32_t size) {
  mem_range *cur = r;
  if (r->start < at) {
    const uint32_t old_size = r->size;
    const uint32_t old_end = (uint32_t)(end_of(r) - 1) + 1;
    r->size = at - r->start;
    mem_range_give(a, r);
    // The cache is fatal when empty, so the restore below is for a cache
    // that could fail softly; kept so the allocator never loses a range.
    mem_range *n = new_record(at, old_end - at);
    if (!n) {
      free_unlink(a, r);
      r->size = old_size;
      mem_range_give(a, r);
      return nullptr;
    }
    if (addr_linked(a, r)) addr_insert_after(a, r, n);
    cur = n;
  }
  if (cur->size > size) {
    cur->start = at + size;
    cur->size -= size;
    mem_range_give(a, cur);
    mem_range *t = new_record(at, size);
    if (!t) {
      free_unlink(a, cur);
      cur->start = at;
      cur->size += size;
      mem_range_give(a, cur);
      return nullptr;
    }
    if (addr_linked(a, cur)) addr_insert_before(a, cur, t);
    cur = t;
  }
  cur->taken = 1;
  return cur;
}

}  // namespace

namespace zelt_mem_internal {

uint32_t kernel_page_take() {
  if (g_pages_left == 0) ZELT_FATAL_AT("heap", 79, 0, 0, 0);
  return kKernelPages - g_pages_left--;
}

void kernel_pages_reset() { g_pages_left = kKernelPages; }

}  // namespace zelt_mem_internal

extern "C" {

uint32_t mem_range_class(uint32_t size) {
  if (size < kPage) size = kPage;
  return 4u - (uint32_t)__builtin_clz(size) / 4u;
}

uint32_t mem_range_class_align(uint32_t cls) { return 1u << (12 + 4 * cls); }

int mem_range_add(mem_range_alloc *a, uint32_t start, uint32_t size) {
  if (!a || size == 0) return ZELT_EFAILED;
  mem_range *r = new_record(start, round_pages(size));
  if (!r) return ZELT_EFAILED;
  mem_range_give(a, r);
  return ZELT_EOK;
}

mem_range *mem_range_take(mem_range_alloc *a, uint32_t size) {
  if (!a || size == 0) return nullptr;
  size = round_pages(size);
  mem_range *r = find_by_size(a, size);
  if (!r) {
    mem_range_merge(a);
    r = find_by_size(a, size);
    if (!r) return nullptr;
  }
  free_unlink(a, r);
  const uint32_t align = mem_range_class_align(mem_range_class(size));
  const uint64_t aligned = ((uint64_t)r->start + align - 1) & ~(uint64_t)(align - 1);
  const uint32_t at = aligned + size <= end_of(r) ? (uint32_t)aligned : (uint32_t)(end_of(r) - size);
  return split(a, r, at, size);
}

mem_range *mem_range_take_at(mem_range_alloc *a, uint32_t size, uint32_t addr) {
  if (!a || size == 0) return nullptr;
  size = round_pages(size);
  mem_range *r = find_containing(a, addr, size);
  if (!r) {
    if (a->merged) return nullptr;
    mem_range_merge(a);
    r = find_containing(a, addr, size);
    if (!r) return nullptr;
  }
  free_unlink(a, r);
  return split(a, r, addr, size);
}

void mem_range_give(mem_range_alloc *a, mem_range *r) {
  if (!a || !r) return;
  r->taken = kDetached;
  if (!a->addr.head) {
    a->addr.head = a->addr.tail = r;
    r->addr_next = r->addr_prev = nullptr;
  }
  a->merged = 0;
  if (mem_range *p = r->addr_prev; p && p->taken == 0 && end_of(p) == r->start) {
    r->start = p->start;
    r->size += p->size;
    free_unlink(a, p);
    addr_unlink(a, p);
    g_ranges.release(p);
  }
  if (mem_range *n = r->addr_next; n && n->taken == 0 && end_of(r) == n->start) {
    r->size += n->size;
    free_unlink(a, n);
    addr_unlink(a, n);
    g_ranges.release(n);
  }
  free_insert(a, r);
}

void mem_range_merge(mem_range_alloc *a) {
  if (!a || a->merged) return;
  // Every free range into one list sorted by start (insertion sort),
  // linked through the free links.
  mem_range *sorted = nullptr;
  for (mem_range_list &l : a->free_lists) {
    while (mem_range *r = l.head) {
      free_unlink(a, r);
      mem_range **at = &sorted;
      while (*at && (*at)->start < r->start) at = &(*at)->free_next;
      r->free_next = *at;
      *at = r;
    }
  }
  while (mem_range *r = sorted) {
    sorted = r->free_next;
    r->free_next = nullptr;
    if (sorted && end_of(r) == sorted->start) {
      sorted->start = r->start;
      sorted->size += r->size;
      addr_unlink(a, r);
      g_ranges.release(r);
      continue;
    }
    mem_range_give(a, r);
  }
  a->merged = 1;
}

void mem_caches_init(void) {
  zelt_mem_internal::kernel_pages_reset();
  g_ranges.reset();
  zelt_mem_internal::region_caches_reset();
  zelt_mem_internal::spaces_build();
}

uint32_t mem_range_records_in_use(void) { return g_ranges.in_use(); }
uint32_t mem_kernel_pages_left(void) { return g_pages_left; }

int pgt_perm_from_code(uint32_t code) {
  switch (code) {
    case 0: return 0;
    case 2: case 6: return 7;
    case 3: case 7: return 6;
    case 10: case 14: return 1;
    case 11: case 15: return 4;
    default: return -1;
  }
}

int zelt_mem_lookup(uint32_t va, uint32_t *page_pa, uint32_t *page_size, uint32_t *cache_attr,
                    uint32_t *perm, uint32_t *asid) {
  int rc = ZELT_ENOMEM;
  for (uint32_t id = 0; id < PGT_ASID_COUNT; id++) {
    if (!zelt_asid_in_use(id)) continue;
    pgt_walk_result w;
    rc = pgt_walk(va, id, &w);
    if (rc != 0) continue;
    if (page_pa) *page_pa = w.pa;
    if (page_size) *page_size = w.size;
    if (cache_attr) *cache_attr = w.cache_attr;
    if (perm) *perm = (uint32_t)pgt_perm_from_code(w.perm_code);
    if (asid) *asid = id;
    return ZELT_EOK;
  }
  return rc;
}

}  // extern "C"
