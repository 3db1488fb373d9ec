// Heap blocks: guards, footers, the checked walk, the size-class bins and
// the heap locks.
//
// Invariants (every heap):
// - Blocks tile [first, first + area_bytes) without gaps; after the block
//   flagged last the walk wraps to the first block.
// - A free block's guard covers bytes 2..11 with free_key, a used block's
//   bytes 2..7 with used_key (its link word carries the caller and may
//   change without a new guard).
// - Every free block ends in its footer {magic, size} (a 16-byte block only
//   {size}, since the magic would overlay its link word); a used block never
//   shows a valid footer because allocation clears its last 8 bytes.
// - Heaps with bins keep every free block in the bin of its size class,
//   chained through link words in ascending size; next_nonempty[c] is the
//   lowest non-empty bin at or above c, or the top bin when there is none.
#include <cstring>

#include "zelt_heap_internal.h"

namespace memheap {
namespace {

// Upper bounds (inclusive) of the block sizes of bins 0..30; bin 31 holds
// everything larger.
constexpr uint32_t kBinBounds[MEM_HEAP_BIN_COUNT - 1] = {
    16,    32,    48,    80,    96,    128,   144,   192,   224,    256,   288,
    336,   384,   512,   592,   768,   1024,  1536,  2048,  3072,   4096,  6144,
    8192,  12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};

uint32_t bin_class(uint32_t size) {
  uint32_t lo = 0, hi = MEM_HEAP_BIN_COUNT - 1;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (size <= kBinBounds[mid]) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

bool has_bins(const mem_heap_state *h) { return (h->flags & MEM_HEAP_FLAG_BINS) != 0; }

// Link words of free blocks: offset from the first block plus 1, 0 for none.
uint32_t encode(const mem_heap_state *h, const mem_block_header *b) {
  return b ? static_cast<uint32_t>(addr(b) - addr(h->first)) + 1 : 0;
}
mem_block_header *decode(const mem_heap_state *h, uint32_t link) {
  return link ? reinterpret_cast<mem_block_header *>(bytes(h->first) + (link - 1)) : nullptr;
}

uint16_t halfwords_2_to_7(const mem_block_header *b) {
  return static_cast<uint16_t>((b->slack | (b->flags << 8)) ^ (b->size & 0xFFFFu) ^ (b->size >> 16));
}
uint16_t free_guard(const mem_heap_state *h, const mem_block_header *b) {
  return static_cast<uint16_t>(halfwords_2_to_7(b) ^ (b->link & 0xFFFFu) ^ (b->link >> 16) ^
                               h->free_key);
}
uint16_t used_guard(const mem_heap_state *h, const mem_block_header *b) {
  return static_cast<uint16_t>(halfwords_2_to_7(b) ^ h->used_key);
}

void isr_lock(mem_heap_state *h);
void isr_unlock(mem_heap_state *h);

void std_lock(mem_heap_state *h) {
  if (zelt_pimutex_lock(h->lock) != 0) HEAP_FATAL(357, h, 0);
}
void std_unlock(mem_heap_state *h) {
  if (zelt_pimutex_unlock(h->lock) != 0) HEAP_FATAL(367, h, 0);
}

// The interrupt-safe pair: masking interrupts excludes everyone on the one
// core, so it serves interrupt handlers, which may not take a mutex; in
// thread context the heap's mutex is taken as well (never contended, since
// every holder masks first).
void isr_lock(mem_heap_state *h) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  uint8_t held = 0;
  if (!zelt_in_isr_context() && h->lock) {
    if (rtos_mutex_get(&h->lock->m, RTOS_NO_WAIT) != RTOS_SUCCESS) HEAP_FATAL(381, h, 0);
    held = 1;
  }
  h->isr_posture = posture;
  h->isr_mutex_held = held;
}
void isr_unlock(mem_heap_state *h) {
  const uint32_t posture = h->isr_posture;
  if (h->isr_mutex_held) {
    h->isr_mutex_held = 0;
    if (rtos_mutex_put(&h->lock->m) != RTOS_SUCCESS) HEAP_FATAL(393, h, 0);
  }
  rtos_interrupt_control(posture);
}

}  // namespace

uint32_t thread_word() { return static_cast<uint32_t>(addr(zelt_thread_get_id())); }

void lock(mem_heap_state *h) {
  if (h->lock_fn) h->lock_fn(h);
}
void unlock(mem_heap_state *h) {
  if (h->unlock_fn) h->unlock_fn(h);
}
bool isr_forbidden(const mem_heap_state *h) {
  return zelt_in_isr_context() && h->lock_fn && h->lock_fn != isr_lock;
}
void install_std_lock(mem_heap_state *h) {
  h->lock_fn = std_lock;
  h->unlock_fn = std_unlock;
}

bool guard_ok(const mem_heap_state *h, const mem_block_header *b) {
  return b->guard == (is_free(b) ? free_guard(h, b) : used_guard(h, b));
}
void write_guard(const mem_heap_state *h, mem_block_header *b) {
  b->guard = is_free(b) ? free_guard(h, b) : used_guard(h, b);
}

void set_footer(const mem_heap_state *h, mem_block_header *b) {
  uint8_t *end = bytes(b) + b->size;
  if (b->size > kGranule) std::memcpy(end - kFooterBytes, &h->magic, 4);
  std::memcpy(end - 4, &b->size, 4);
}
void clear_footer(mem_block_header *b) {
  const uint32_t n = b->size > kGranule ? kFooterBytes : 4;
  std::memset(bytes(b) + b->size - n, 0, n);
}

mem_block_header *next_block(const mem_heap_state *h, mem_block_header *b) {
  if (!b) HEAP_FATAL(1175, h, 0);
  if (!h) HEAP_FATAL(1176, 0, b);
  if (b->size == 0) HEAP_FATAL(1177, h, b);
  if (addr(b) + b->size > heap_end(h)) HEAP_FATAL(1178, h, b);
  if (b->size % kGranule) HEAP_FATAL(1179, h, b);
  mem_block_header *n = is_last(b) ? h->first : at(bytes(b) + b->size);
  if (!guard_ok(h, n)) {
    if (is_free(n)) HEAP_FATAL(1189, h, n);
    HEAP_FATAL(1186, h, n);
  }
  return n;
}

void bin_insert(mem_heap_state *h, mem_block_header *b) {
  const uint32_t c = bin_class(b->size);
  mem_heap_bin &bin = h->bins[c];
  b->link = 0;
  if (!bin.first) {
    bin.first = bin.last = b;
    bin.count = 1;
    for (uint32_t i = 0; i <= c; i++)
      if (h->bins[i].next_nonempty > c) h->bins[i].next_nonempty = static_cast<uint16_t>(c);
    write_guard(h, b);
    return;
  }
  mem_block_header *prev = nullptr, *cur = bin.first;
  while (cur && cur->size < b->size) {
    if (!in_heap(h, cur)) HEAP_FATAL(908, h, cur);
    if (!guard_ok(h, cur)) HEAP_FATAL(915, h, cur);
    prev = cur;
    cur = decode(h, cur->link);
  }
  if (cur && !in_heap(h, cur)) HEAP_FATAL(908, h, cur);
  b->link = encode(h, cur);
  if (prev) {
    prev->link = encode(h, b);
    write_guard(h, prev);
  } else {
    bin.first = b;
  }
  if (!cur) bin.last = b;
  bin.count++;
  write_guard(h, b);
}

void bin_remove(mem_heap_state *h, mem_block_header *b) {
  const uint32_t c = bin_class(b->size);
  mem_heap_bin &bin = h->bins[c];
  mem_block_header *prev = nullptr, *cur = bin.first;
  while (cur && cur != b) {
    if (!in_heap(h, cur)) HEAP_FATAL(993, h, cur);
    if (!guard_ok(h, cur)) HEAP_FATAL(1002, h, cur);
    prev = cur;
    cur = decode(h, cur->link);
  }
  if (!cur) HEAP_FATAL(1081, h, b);
  mem_block_header *after = decode(h, b->link);
  if (after && !in_heap(h, after)) HEAP_FATAL(993, h, after);
  if (prev) {
    prev->link = encode(h, after);
    write_guard(h, prev);
  } else {
    bin.first = after;
  }
  if (bin.last == b) bin.last = prev;
  bin.count--;
  b->link = 0;
  if (!bin.first) {
    const uint16_t above = c < kNoBin ? h->bins[c + 1].next_nonempty : kNoBin;
    for (uint32_t i = 0; i <= c; i++)
      if (h->bins[i].next_nonempty == c) h->bins[i].next_nonempty = above;
  }
}

// Best fit over the bins: the smallest block of the lowest bin that can
// hold `needed`, taken out of its bin.
mem_block_header *find_in_bins(mem_heap_state *h, uint32_t needed) {
  uint32_t b = h->bins[bin_class(needed)].next_nonempty;
  if (!h->bins[b].first) return nullptr;
  if (h->bins[b].last->size < needed) {
    if (b >= kNoBin) return nullptr;
    b = h->bins[b + 1].next_nonempty;
    if (!h->bins[b].first) return nullptr;
  }
  for (mem_block_header *cur = h->bins[b].first; cur; cur = decode(h, cur->link)) {
    if (!in_heap(h, cur)) HEAP_FATAL(1046, h, cur);
    if (!guard_ok(h, cur)) HEAP_FATAL(1053, h, cur);
    if (cur->size >= needed) {
      bin_remove(h, cur);
      return cur;
    }
  }
  return nullptr;
}

// Next fit from the rover, merging runs of free blocks lazily; at most one
// circuit of the heap.
mem_block_header *find_next_fit(mem_heap_state *h, uint32_t needed) {
  mem_block_header *b = h->rover;
  if (!h->first || !b) HEAP_FATAL(2473, h, 0);
  if (!guard_ok(h, b)) {
    if (is_free(b)) HEAP_FATAL(2477, h, b);
    HEAP_FATAL(2481, h, b);
  }
  for (uint32_t steps = 0; steps < h->block_count;) {
    if (b->size == 0) HEAP_FATAL(2491, h, b);
    if (is_free(b)) {
      if (b->size >= needed) return b;
      mem_block_header *n = next_block(h, b);
      if (n->size == 0) HEAP_FATAL(2492, h, n);
      if (is_free(n) && addr(n) > addr(b)) {
        b->size += n->size;
        b->flags = static_cast<uint8_t>(kFreeFlag | (n->flags & kLastFlag));
        std::memset(n, 0, kHeader);
        h->block_count--;
        write_guard(h, b);
        set_footer(h, b);
        continue;
      }
    }
    b = next_block(h, b);
    h->rover = b;
    steps++;
  }
  return nullptr;
}

void release_free(mem_heap_state *h, mem_block_header *b) {
  b->link = 0;
  b->slack = 0;
  if (has_bins(h)) bin_insert(h, b);
  else write_guard(h, b);
  set_footer(h, b);
}

void retire_free(mem_heap_state *h, mem_block_header *b) {
  if (has_bins(h)) bin_remove(h, b);
}

void reset_single_block(mem_heap_state *h) {
  for (mem_heap_bin &bin : h->bins) bin = mem_heap_bin{nullptr, nullptr, kNoBin, 0};
  mem_block_header *b = h->first;
  b->size = h->area_bytes;
  b->flags = kFreeFlag | kLastFlag;
  h->block_count = 1;
  h->rover = b;
  release_free(h, b);
}

mem_block_header *find_block(mem_heap_state *h, uint32_t needed) {
  return has_bins(h) ? find_in_bins(h, needed) : find_next_fit(h, needed);
}

}  // namespace memheap

extern "C" int mem_heap_use_isr_lock(mem_heap_state *heap) {
  if (!heap) HEAP_FATAL(378, 0, 0);
  heap->lock_fn = memheap::isr_lock;
  heap->unlock_fn = memheap::isr_unlock;
  return 1;
}

extern "C" uint32_t mem_heap_granularity(const mem_heap_state *) { return MEM_HEAP_GRANULARITY; }
