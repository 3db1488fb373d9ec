// The USB stack's memory: one uncached block (pool 0), cut by a bump cursor
// into items for the size-class allocator and into DMA blocks, recycled
// through free lists and never given back to the pool.
//
// Invariants:
// - The pool cursor only grows; it is the high-water mark. A request is
//   granted only while cursor + size stays strictly below the pool size.
// - On this build host pointers are 8 bytes. Pieces are cut in multiples
//   of 8 bytes, starting 4 bytes past an 8-byte boundary: an item's 8-byte
//   header then leaves its user area at 4 mod 8, and the 52-byte guarded
//   header of jos_malloc leaves every caller's area 8-byte aligned. Links
//   kept inside free memory are copied in and out, never dereferenced in
//   place.
// - A free item's first user word links it into its class list. A free DMA
//   block's first word holds kFreeMarker; finding anything else there means
//   someone wrote into freed memory.
// - Items never merge or split: once the cursor is spent, a class whose
//   list is empty takes a free item of a larger class, and a DMA handle
//   whose trace record cannot be had is refused (HSU_ENOMEM) for the
//   caller to retry, never a stop.
// - A live guarded allocation has a release count of 0, the two magic words
//   of its header and the two guard words after its user area; anything
//   else on release stops the system.
//
// No lock of its own: every caller holds the stack lock, and nothing here
// runs in interrupt context.
#include <array>
#include <cstring>

#include "err.h"
#include "hsusb_shared.h"
#include "jos_internal.h"
#include "msg.h"
#include "zelt.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kClassCount = 15;
constexpr uint32_t kBigList = 15;
constexpr uint32_t kGuardOverhead = 64;
constexpr std::array<uint32_t, kClassCount> kClassBase = {16,   32,   64,   128,  256,
                                                          512,  1024, 1536, 2048, 3072,
                                                          4096, 5120, 6144, 8192, 9216};
constexpr uint32_t kSmallestCapacity = 16 + kGuardOverhead;
constexpr uint32_t kPieceAlign = 8;
constexpr uint32_t kPiecePhase = 4;

constexpr uint32_t kHeadMagic = 0x2B1A11CC;
constexpr uint32_t kTailMagic = 0xD4E5EE33;
constexpr uint32_t kGuard1 = 0x3C2B22DD;
constexpr uint32_t kGuard2 = 0xC3D4DD22;
constexpr uint32_t kFreeMarker = 0xAABB00CC;
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kMinDmaBytes = 32;
constexpr uint32_t kMinFragment = 32;
constexpr uint32_t kNoLink = 0xFFFFFFFF;  // the live list's sentinel

constexpr uint32_t kDmaAltKind = 0x01;
constexpr uint32_t kDmaOnePage = 0x02;
constexpr uint32_t kDmaDummy = 0x08;
constexpr uint32_t kFindAnySize = 0x10;

uint32_t class_capacity(uint32_t i) { return kClassBase[i] + kGuardOverhead; }

struct Pool {
  uint32_t cursor;
  uint32_t size;
  uintptr_t virt;
  uint32_t phys;
};
std::array<Pool, 2> g_pools{};

struct ClassStats {
  uint32_t in_use;
  uint32_t max_used;
};
std::array<uintptr_t, 16> g_free_heads{};  // user areas of free items
std::array<ClassStats, 16> g_class_stats{};

// The guarded header, 13 words: magic, name (two words on this host), line,
// size, bytes charged, block and user-area offsets in pool 0, release
// count, serial, next and previous live allocation (pool offsets), tail
// magic.
struct GuardHeader {
  uint32_t head_magic;
  uint32_t name_lo, name_hi;
  uint32_t line;
  uint32_t size;
  uint32_t charged;
  uint32_t block_off;
  uint32_t user_off;
  uint32_t release_count;
  uint32_t serial;
  uint32_t next_off;
  uint32_t prev_off;
  uint32_t tail_magic;
};
static_assert(sizeof(GuardHeader) == 52);

uint32_t g_serial = 0;
uint32_t g_live_head = kNoLink;  // newest live allocation

}  // namespace

// The DMA block descriptor; the handle that jdma_alloc gives out.
struct jdma_block {
  uint32_t phys;
  uintptr_t virt;
  uint32_t size;
  uint16_t align;
  uint8_t flags;
  jdma_block *next;
  jdma_block **prev_link;
};

namespace {

struct DmaTrace {
  jdma_block *desc;
  uint8_t tag[5];
  DmaTrace *next;
  DmaTrace **prev_link;
};

jdma_block *g_free_dma = nullptr;
DmaTrace *g_traces = nullptr;
JosMemStats g_stats{};

const char *const kMem = "%s, DJOS_MEM, not_enough_memory_on_pool, need %ld, have %ld";

uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

void store_u32(uintptr_t at, uint32_t v) { std::memcpy(reinterpret_cast<void *>(at), &v, 4); }
uint32_t load_u32(uintptr_t at) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(at), 4);
  return v;
}
void store_ptr(uintptr_t at, uintptr_t v) { std::memcpy(reinterpret_cast<void *>(at), &v, sizeof v); }
uintptr_t load_ptr(uintptr_t at) {
  uintptr_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(at), sizeof v);
  return v;
}

// Item: {size requested, capacity} then the user area.
uint32_t item_capacity(uintptr_t user) { return load_u32(user - 4); }
void item_set_size(uintptr_t user, uint32_t size) { store_u32(user - 8, size); }
uint32_t item_size(uintptr_t user) { return load_u32(user - 8); }

uint32_t class_of(uint32_t size) {
  for (uint32_t i = 0; i < kClassCount; i++)
    if (class_capacity(i) >= size) return i;
  return kBigList;
}

uint32_t class_of_capacity(uint32_t capacity) {
  for (uint32_t i = 0; i < kClassCount; i++)
    if (class_capacity(i) == capacity) return i;
  return kBigList;
}

GuardHeader *header_at(uint32_t off) {
  return reinterpret_cast<GuardHeader *>(g_pools[0].virt + off);
}
uint32_t pool_off(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - g_pools[0].virt);
}

// The sentinel of the live list: a static header with the same magic
// words, the name "head" and size 0.
GuardHeader g_live_sentinel{};

}  // namespace

extern "C" {

int pool_init(uint32_t index, uintptr_t virt, uint32_t phys, uint32_t size) {
  if (index >= g_pools.size()) return HSU_EINVAL;
  Pool &p = g_pools[index];
  p = {0, size, virt, phys};
  const uint32_t phase = static_cast<uint32_t>(virt % kPieceAlign);
  p.cursor = (kPiecePhase + kPieceAlign - phase) % kPieceAlign;
  return 0;
}

int pool_alloc(uint32_t size, uintptr_t *virt, uint32_t *phys, uint32_t index) {
  Pool &p = g_pools[index];
  const uint32_t need = round_up(size, kPieceAlign);
  if (static_cast<uint64_t>(p.cursor) + need >= p.size) {
    hsu_ulog_4(HSU_LOG_ERR, kMem, "pool_alloc", size, p.size - p.cursor, 0);
    return HSU_ENOMEM;
  }
  if (virt != nullptr) *virt = p.virt + p.cursor;
  if (phys != nullptr) *phys = p.phys + p.cursor;
  p.cursor += need;
  return 0;
}

uintptr_t memp_item_alloc(uint32_t capacity) {
  uintptr_t v = 0;
  if (pool_alloc(capacity + 8, &v, nullptr, 0) != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_MEM, not_enough_memory_on_pool", "memp_item_alloc");
    return 0;
  }
  g_stats.pool_item_bytes += capacity + 8;
  store_u32(v, 0);
  store_u32(v + 4, capacity);
  return v + 8;
}

int jos_mem_init(const jos_mem_options_t *opts) {
  g_free_heads.fill(0);
  g_class_stats.fill({});
  g_stats = {};
  g_free_dma = nullptr;
  g_traces = nullptr;
  g_live_head = kNoLink;
  g_serial = 0;
  g_live_sentinel = {};
  g_live_sentinel.head_magic = kHeadMagic;
  g_live_sentinel.tail_magic = kTailMagic;
  pool_init(0, opts->pool0_virt, opts->pool0_phys, opts->pool0_size);
  pool_init(1, opts->pool1_virt, opts->pool1_phys, opts->pool1_size);
  return 0;
}

// The first free item of the big list that holds size, unlinked; 0 none.
uintptr_t take_big(uint32_t size) {
  uintptr_t prev = 0;
  for (uintptr_t it = g_free_heads[kBigList]; it != 0; prev = it, it = load_ptr(it)) {
    if (item_capacity(it) < size) continue;
    const uintptr_t next = load_ptr(it);
    if (prev == 0) {
      g_free_heads[kBigList] = next;
    } else {
      store_ptr(prev, next);
    }
    return it;
  }
  return 0;
}

// Once the pool has no room left, a free item of a larger class serves:
// items never merge, so a pool spent on other sizes still holds free
// memory, and the request fails only when no free item is large enough.
uintptr_t take_larger(uint32_t cls, uint32_t size) {
  for (uint32_t c = cls + 1; c < kClassCount; c++) {
    const uintptr_t item = g_free_heads[c];
    if (item == 0) continue;
    g_free_heads[c] = load_ptr(item);
    return item;
  }
  return take_big(size);
}

void *jos_block_alloc(uint32_t size, uint32_t flags) {
  uint32_t cls = class_of(size);
  uintptr_t item = 0;
  if (cls < kClassCount) {
    item = g_free_heads[cls];
    if (item != 0) {
      g_free_heads[cls] = load_ptr(item);
    } else {
      item = memp_item_alloc(class_capacity(cls));
      if (item == 0) item = take_larger(cls, size);
    }
  } else {
    item = take_big(size);
    if (item == 0) item = memp_item_alloc(size);
  }
  if (item == 0) return nullptr;
  cls = class_of_capacity(item_capacity(item));  // what the free counts it back to
  item_set_size(item, size);
  ClassStats &s = g_class_stats[cls];
  if (++s.in_use > s.max_used) s.max_used = s.in_use;
  g_stats.ram_in_use += size;
  if (g_stats.ram_in_use > g_stats.ram_max) g_stats.ram_max = g_stats.ram_in_use;
  if (flags & JOS_MEM_CLEAR) std::memset(reinterpret_cast<void *>(item), 0, size);
  return reinterpret_cast<void *>(item);
}

void jos_block_free(void *p) {
  if (p == nullptr) ERR_FATAL_AT("jos_mem", __LINE__, 0, 0, 0);
  const uintptr_t item = reinterpret_cast<uintptr_t>(p);
  const uint32_t cls = class_of_capacity(item_capacity(item));
  g_class_stats[cls].in_use--;
  g_stats.ram_in_use -= item_size(item);
  store_ptr(item, g_free_heads[cls]);
  g_free_heads[cls] = item;
}

void *jos_malloc(uint32_t size, uint32_t flags, const char *fn, uint32_t line) {
  (void)flags;  // the memory is always cleared
  const uint32_t block_bytes = size + kGuardOverhead;
  auto *block = static_cast<uint8_t *>(jos_block_alloc(block_bytes, JOS_MEM_CLEAR));
  if (block == nullptr) return nullptr;
  const uint32_t cls = class_of(block_bytes);
  const uint32_t charged =
      round_up((cls < kClassCount ? class_capacity(cls) : block_bytes) + 8, 4);
  auto *h = reinterpret_cast<GuardHeader *>(block);
  uint8_t *user = block + sizeof(GuardHeader);
  const auto name = reinterpret_cast<uint64_t>(fn);
  *h = {kHeadMagic,
        static_cast<uint32_t>(name),
        static_cast<uint32_t>(name >> 32),
        line,
        size,
        charged,
        pool_off(block),
        pool_off(user),
        0,
        ++g_serial,
        g_live_head,
        kNoLink,
        kTailMagic};
  if (g_live_head != kNoLink) header_at(g_live_head)->prev_off = pool_off(h);
  g_live_head = pool_off(h);
  const uintptr_t guards = reinterpret_cast<uintptr_t>(user) + (size / 4 + 1) * 4;
  store_u32(guards, kGuard1);
  store_u32(guards + 4, kGuard2);
  return user;
}

void jos_free(void *p, const char *fn, uint32_t line) {
  (void)fn;
  (void)line;
  if (p == nullptr) ERR_FATAL_AT("jos_free", __LINE__, 0, 0, 0);
  auto *user = static_cast<uint8_t *>(p);
  auto *h = reinterpret_cast<GuardHeader *>(user - sizeof(GuardHeader));
  if (h->head_magic != kHeadMagic || h->tail_magic != kTailMagic)
    ERR_FATAL_AT("jos_free", __LINE__, reinterpret_cast<uintptr_t>(p), 0, 0);
  const uintptr_t guards = reinterpret_cast<uintptr_t>(user) + (h->size / 4 + 1) * 4;
  if (load_u32(guards) != kGuard1 || load_u32(guards + 4) != kGuard2)
    ERR_FATAL_AT("jos_free", __LINE__, reinterpret_cast<uintptr_t>(p), h->size, 0);
  if (h->release_count != 0)
    ERR_FATAL_AT("jos_free", __LINE__, reinterpret_cast<uintptr_t>(p), h->release_count, 0);
  h->release_count++;
  if (h->prev_off == kNoLink) {
    g_live_head = h->next_off;
  } else {
    header_at(h->prev_off)->next_off = h->next_off;
  }
  if (h->next_off != kNoLink) header_at(h->next_off)->prev_off = h->prev_off;
  jos_block_free(h);
}

void *jos_phys_to_virt(uint32_t paddr) {
  const Pool &p = g_pools[0];
  if (p.size == 0 || paddr < p.phys || paddr - p.phys >= p.size) return nullptr;
  return reinterpret_cast<void *>(p.virt + (paddr - p.phys));
}

}  // extern "C"

// ---- DMA blocks ---------------------------------------------------------

namespace {

void free_list_push(jdma_block *d) {
  g_stats.free_list_count++;
  if (g_stats.free_list_count > g_stats.free_list_max) g_stats.free_list_max = g_stats.free_list_count;
  if (d->size >= 4) store_u32(d->virt, kFreeMarker);
  hsu_event_log(437, reinterpret_cast<uintptr_t>(d), d->size);
  d->next = g_free_dma;
  d->prev_link = &g_free_dma;
  if (g_free_dma != nullptr) g_free_dma->prev_link = &d->next;
  g_free_dma = d;
}

void free_list_unlink(jdma_block *d) {
  *d->prev_link = d->next;
  if (d->next != nullptr) d->next->prev_link = d->prev_link;
  d->next = nullptr;
  d->prev_link = nullptr;
  g_stats.free_list_count--;
}

uint16_t natural_alignment(uint32_t phys) {
  for (uint32_t bit = 1; bit <= 4096; bit <<= 1)
    if (phys & bit) return static_cast<uint16_t>(bit);
  return 8192;
}

int dma_block_add(uint32_t size, uintptr_t virt, uint32_t phys) {
  if (virt % 4 != 0) ERR_FATAL_AT("dma_block_add", __LINE__, 0, 0, 0);
  g_stats.descriptors_created++;
  auto *d = static_cast<jdma_block *>(jos_malloc(sizeof(jdma_block), 0, "dma_block_add", __LINE__));
  if (d == nullptr) return HSU_ENOMEM;
  d->phys = phys;
  d->virt = virt;
  d->size = size;
  d->align = natural_alignment(phys);
  d->flags = (phys / kPageBytes == (phys + size) / kPageBytes) ? kDmaOnePage : 0;
  free_list_push(d);
  hsu_event_log(441, reinterpret_cast<uintptr_t>(d), size);
  hsu_event_log(444, reinterpret_cast<uintptr_t>(d), g_pools[0].cursor);
  hsu_event_log(442, reinterpret_cast<uintptr_t>(d), g_stats.free_list_count);
  hsu_event_log(443, reinterpret_cast<uintptr_t>(d), g_stats.descriptors_created);
  return 0;
}

void add_fragment(uintptr_t virt, uint32_t phys, uint32_t len) {
  if (len < kMinFragment) return;
  const uint32_t shift = round_up(phys, 4) - phys;
  if (len - shift < kMinFragment) return;
  dma_block_add(len - shift, virt + shift, phys + shift);
}

int dma_block_alloc(uint32_t size, uint32_t align, uint32_t flags) {
  if (size == 0) ERR_FATAL_AT("dma_block_alloc", __LINE__, 0, 0, 0);
  if ((flags & JDMA_ONE_PAGE) && size > kPageBytes) {
    hsu_ulog_1(HSU_LOG_ERR,
               "%s, DJOS_MEM, requested_buffer_not_to_fall_on_page_boundry, buffer_larger_than_a_page",
               "dma_block_alloc");
    return HSU_EINVAL;
  }
  uint32_t n = (size > kMinDmaBytes ? size : kMinDmaBytes) + align - 1;
  if (flags & JDMA_ONE_PAGE) n *= 2;
  const uint32_t cls = class_of(n);
  if (cls < kClassCount) n = class_capacity(cls);
  uintptr_t virt = 0;
  uint32_t phys = 0;
  const int rc = pool_alloc(n, &virt, &phys, 0);
  if (rc != 0) return rc;
  uint32_t lead = 0;
  if (flags & JDMA_ONE_PAGE) {
    const uint32_t in_page = phys % kPageBytes;
    if (size + align + in_page - 1 > kPageBytes) lead = kPageBytes - in_page;
    lead = round_up(phys + lead, align) - phys;
    add_fragment(virt, phys, lead);
    add_fragment(virt + lead + size, phys + lead + size, n - lead - size);
    return dma_block_add(size, virt + lead, phys + lead);
  }
  lead = round_up(phys, align) - phys;
  add_fragment(virt, phys, lead);
  return dma_block_add(n - lead, virt + lead, phys + lead);
}

jdma_block *find_existing(uint32_t size, uint32_t align, uint32_t flags) {
  for (jdma_block *d = g_free_dma; d != nullptr; d = d->next) {
    if (load_u32(d->virt) != kFreeMarker) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, DJOS_MEM, DMA_block 0x%08X or freelist_corrupted",
                 "find_existing", reinterpret_cast<uintptr_t>(d));
      return nullptr;
    }
    const bool kind_ok = ((d->flags & kDmaAltKind) != 0) == ((flags & JDMA_ALT_KIND) != 0);
    const bool page_ok = !(flags & JDMA_ONE_PAGE) || (d->flags & kDmaOnePage);
    const bool not_too_big = d->size <= kSmallestCapacity || (flags & kFindAnySize) ||
                             d->size < 2 * (size + 2 * align);
    if (kind_ok && page_ok && d->align >= align && d->size >= size && not_too_big) {
      free_list_unlink(d);
      return d;
    }
  }
  return nullptr;
}

// A handle's trace record is taken before the handle is given out: a spent
// pool then refuses the allocation, which the caller may retry, instead of
// stopping the system.
DmaTrace *trace_new() {
  return static_cast<DmaTrace *>(jos_malloc(sizeof(DmaTrace), 0, "jdma_trace_add", __LINE__));
}

void trace_add(DmaTrace *t, jdma_block *d) {
  t->desc = d;
  hsu_marker_snapshot(t->tag);
  t->next = g_traces;
  t->prev_link = &g_traces;
  if (g_traces != nullptr) g_traces->prev_link = &t->next;
  g_traces = t;
}

void trace_release(DmaTrace *t) {
  *t->prev_link = t->next;
  if (t->next != nullptr) t->next->prev_link = t->prev_link;
  jos_free(t, "jdma_trace_free", __LINE__);
}

bool trace_free(jdma_block *d) {
  for (DmaTrace *t = g_traces; t != nullptr; t = t->next) {
    if (t->desc == d) {
      trace_release(t);
      return true;
    }
  }
  return false;
}

void count_in_use(uint32_t bytes) {
  g_stats.dma_bytes_in_use += bytes;
  g_stats.dma_blocks_in_use++;
  if (g_stats.dma_bytes_in_use > g_stats.dma_bytes_max) g_stats.dma_bytes_max = g_stats.dma_bytes_in_use;
  if (g_stats.dma_blocks_in_use > g_stats.dma_blocks_max) g_stats.dma_blocks_max = g_stats.dma_blocks_in_use;
}

}  // namespace

extern "C" {

int jdma_alloc(uint32_t size, uint32_t align, void **vaddr, uint32_t *paddr, uint32_t flags,
               jdma_handle *handle) {
  if (size == 0) {
    auto *d = static_cast<jdma_block *>(jos_malloc(sizeof(jdma_block), 0, "jdma_alloc", __LINE__));
    if (d == nullptr) return HSU_ENOMEM;
    DmaTrace *const t = trace_new();
    if (t == nullptr) {
      jos_free(d, "jdma_alloc", __LINE__);
      return HSU_ENOMEM;
    }
    d->flags = kDmaDummy;
    *handle = d;
    g_stats.dma_blocks_in_use++;
    trace_add(t, d);
    return 0;
  }
  if (size < kMinDmaBytes) size = kMinDmaBytes;
  if (align < 4) align = 4;
  jdma_block *d = find_existing(size, align, flags);
  if (d == nullptr && (flags & JDMA_ALT_KIND)) {
    d = find_existing(size, align, flags & ~JDMA_ALT_KIND);
    hsu_event_log(445, reinterpret_cast<uintptr_t>(d), size);
  }
  if (d == nullptr) {
    const int rc = dma_block_alloc(size, align, flags);
    if (rc == 0) {
      d = g_free_dma;
      free_list_unlink(d);
    } else {
      d = find_existing(size, align, flags | kFindAnySize);
      if (d == nullptr && (flags & JDMA_ALT_KIND))
        d = find_existing(size, align, (flags | kFindAnySize) & ~JDMA_ALT_KIND);
      hsu_event_log(446, reinterpret_cast<uintptr_t>(d), size);
      if (d == nullptr) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_MEM, cannot_find_suitable_buffer_in_freelist", "jdma_alloc");
        return rc;
      }
    }
  }
  if (load_u32(d->virt) != kFreeMarker) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_MEM, new_item_on_freelist_is_corrupted", "jdma_alloc");
    return HSU_ECORRUPT;  // the damaged block is not handed out again
  }
  DmaTrace *const t = trace_new();
  if (t == nullptr) {
    free_list_push(d);
    return HSU_ENOMEM;
  }
  *handle = d;
  if (vaddr != nullptr) *vaddr = reinterpret_cast<void *>(d->virt);
  if (paddr != nullptr) *paddr = d->phys;
  if (flags & JDMA_CLEAR) std::memset(reinterpret_cast<void *>(d->virt), 0, size);
  count_in_use(d->size);
  if (d->phys % align != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_MEM, allocated_buffer_not_fit_requirement", "jdma_alloc");
    jos_free(t, "jdma_trace_free", __LINE__);
    return HSU_EINVAL;
  }
  if ((flags & JDMA_ONE_PAGE) && d->phys / kPageBytes != (d->phys + size) / kPageBytes) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, DJOS_MEM, allocated_buffer_not_fit_requirement, buff 0x%08X, size %u",
               "jdma_alloc", d->phys, size);
    jos_free(t, "jdma_trace_free", __LINE__);
    return HSU_EINVAL;
  }
  trace_add(t, d);
  return 0;
}

void jdma_free(jdma_handle d) {
  if (d == nullptr) ERR_FATAL_AT("jdma_free", __LINE__, 0, 0, 0);
  if (!trace_free(d)) ERR_FATAL_AT("jdma_free", __LINE__, reinterpret_cast<uintptr_t>(d), 0, 0);
  if (d->flags & kDmaDummy) {
    if (d->size != 0) hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_MEM, dummy_not_reset_before_freed", "jdma_free");
    jos_free(d, "jdma_free", __LINE__);
    g_stats.dma_blocks_in_use--;
    return;
  }
  g_stats.dma_bytes_in_use -= d->size;
  g_stats.dma_blocks_in_use--;
  free_list_push(d);
}

void jdma_free_all(void) {
  while (g_free_dma != nullptr) {
    jdma_block *d = g_free_dma;
    free_list_unlink(d);
    jos_free(d, "jdma_free_all", __LINE__);
  }
  if (g_traces != nullptr) trace_release(g_traces);
}

void *jdma_virt(jdma_handle h) { return h ? reinterpret_cast<void *>(h->virt) : nullptr; }
uint32_t jdma_phys(jdma_handle h) { return h ? h->phys : 0; }
uint32_t jdma_size(jdma_handle h) { return h ? h->size : 0; }

const JosMemStats *jos_mem_stats(void) { return &g_stats; }
uint32_t jos_pool_cursor(uint32_t index) { return g_pools[index].cursor; }
uint32_t jos_class_in_use(uint32_t cls) { return g_class_stats[cls].in_use; }

int usb_alloc_memory(uint32_t size, void **vaddr, uint32_t *paddr) {
  zelt_mem_region_t region = nullptr;
  zelt_mem_pool_t pool = nullptr;
  zelt_mem_region_attr_t attr;
  zelt_mem_region_attr_init(&attr);
  attr.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  attr.perm = ZELT_MEM_PERM_RWX;
  attr.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  zelt_mem_region_attr_t got{};
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0 ||
      zelt_mem_region_create(&region, size, pool, &attr) != 0 ||
      zelt_mem_region_attr_get(region, &got) != 0) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, uncached mem alloc failed size (%d)", "usb_alloc_memory", size);
    return 0;
  }
  // Zeroed without writing pages that already read as zero (a new region's).
  zelt_mem_clear(reinterpret_cast<void *>(got.virtaddr), size);
  if (vaddr != nullptr) *vaddr = reinterpret_cast<void *>(got.virtaddr);
  if (paddr != nullptr) *paddr = got.physaddr;
  hsu_ulog_4(HSU_LOG_ERR, "%s, vir_addr 0x%X, phy_addr 0x%X, size %u", "usb_alloc_memory",
             got.virtaddr, got.physaddr, size);
  return 1;
}

}  // extern "C"

namespace {

constexpr uint16_t kMemReportSsid = 42;
constexpr uint32_t kMemReportMask = 0x04;

#define MEM_TEXT(name, text) \
  constexpr msg_const_type name = {__LINE__, kMemReportSsid, kMemReportMask, text, "jos_mem.cpp"}

MEM_TEXT(kBlank, "\n");
MEM_TEXT(kTitle, "Memory utilization:\n");
MEM_TEXT(kRamUsage, "RAM buffer usage: %ld\n");
MEM_TEXT(kMaxTitle, "Actual Max use:\n");
MEM_TEXT(kMaxUse, "RAM: %ld DMA: %ld Total: %ld\n");
MEM_TEXT(kStatsTitle, "Dumping RAM allocation statistics:\n");
MEM_TEXT(kClassLine, "  %d: Size %4d in use %3d max used %3d\n");
MEM_TEXT(kDmaLine, "Total dma entries %d, max on free list: %d \n");

}  // namespace

// The memory report, one text debug message a line (diagnostic subsystem
// 42), each with as many words as its format converts.
extern "C" void dump_mem_status(void) {
  msg_send_text_n(&kBlank, 0);
  msg_send_text_n(&kTitle, 0);
  msg_send_text_n(&kBlank, 0);
  msg_send_text_n(&kRamUsage, 1, g_stats.pool_item_bytes);
  hsu_ulog_2(HSU_LOG_ERR, "%s, DJOS_MEM, debug_overhead_%ld_byte_per_malloc", "dump_mem_status", kGuardOverhead);
  msg_send_text_n(&kBlank, 0);
  msg_send_text_n(&kMaxTitle, 0);
  msg_send_text_n(&kMaxUse, 3, g_stats.ram_max, g_stats.dma_bytes_max, g_stats.ram_max + g_stats.dma_bytes_max);
  msg_send_text_n(&kBlank, 0);
  msg_send_text_n(&kStatsTitle, 0);
  for (uint32_t i = 0; i < 16; i++)
    msg_send_text_n(&kClassLine, 4, i, i < kClassCount ? class_capacity(i) : 0, g_class_stats[i].in_use,
                 g_class_stats[i].max_used);
  msg_send_text_n(&kBlank, 0);
  msg_send_text_n(&kDmaLine, 2, g_stats.descriptors_created, g_stats.free_list_max);
  msg_send_text_n(&kBlank, 0);
}
