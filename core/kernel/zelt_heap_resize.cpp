// Heaps: resize, zeroed allocation and statistics.
#include <algorithm>

#include "zelt.h"
#include "zelt_heap_internal.h"
#include "zelt_report.h"

namespace memheap {
namespace {

constexpr uint64_t kCallocCountLimit = 1024;
constexpr uint64_t kCallocSizeLimit = 0x400000;

// Grows b in place by absorbing the free blocks behind it; true when done.
bool grow_in_place(mem_heap_state *h, mem_block_header *b, uint32_t needed) {
  if (is_last(b) || addr(b) + b->size >= heap_end(h)) return false;
  mem_block_header *nb = next_block(h, b);
  if (!is_free(nb) || addr(nb) <= addr(b)) return false;
  const uint32_t missing = needed - b->size;
  retire_free(h, nb);
  while (nb->size < missing && !is_last(nb)) {
    mem_block_header *more = next_block(h, nb);
    if (!is_free(more) || addr(more) <= addr(nb)) break;
    retire_free(h, more);
    nb->size += more->size;
    nb->flags = static_cast<uint8_t>(kFreeFlag | (more->flags & kLastFlag));
    std::memset(more, 0, kHeader);
    h->block_count--;
  }
  if (addr(h->rover) > addr(nb) && addr(h->rover) < addr(nb) + nb->size) h->rover = nb;
  if (nb->size < missing) {
    release_free(h, nb);  // back into its bin, with its new size
    return false;
  }
  const uint32_t rest = nb->size - missing;
  const uint8_t last = static_cast<uint8_t>(nb->flags & kLastFlag);
  mem_block_header *tail = nullptr;
  if (rest) {
    tail = at(bytes(nb) + missing);
    tail->size = rest;
    tail->flags = static_cast<uint8_t>(kFreeFlag | last);
  } else {
    h->block_count--;
    b->flags = static_cast<uint8_t>(b->flags | last);
  }
  if (h->rover == nb) h->rover = tail ? tail : b;
  std::memset(nb, 0, kHeader);
  b->size += missing;
  if (tail) release_free(h, tail);
  return true;
}

}  // namespace

void *realloc_in(mem_heap_state *h, void *p, size_t n, uintptr_t caller) {
  if (!h) HEAP_FATAL(2080, 0, p);
  if (isr_forbidden(h)) HEAP_FATAL(2081, h, p);
  if (!heap_valid(h)) HEAP_FATAL(2082, h, h->magic);
  const int64_t room = int64_t{h->area_bytes} - h->requested_bytes - kHeader;
  if (room < 0 || static_cast<uint64_t>(room) < n) return nullptr;
  if (!p) return malloc_from(h, n, caller);
  if (n == 0) {
    free_to(h, p, caller);
    return nullptr;
  }
  if (!h->first) HEAP_FATAL(2108, h, p);
  mem_block_header *b = block_of(p);
  if (!in_heap(h, b)) HEAP_FATAL(2121, h, p);
  if (is_free(b)) HEAP_FATAL(2125, h, p);
  if (!guard_ok(h, b)) HEAP_FATAL(2120, h, p);
  const uint32_t n32 = static_cast<uint32_t>(n);
  const uint32_t old = b->size - kHeader - b->slack;
  if (old == n32) return p;
  const uint32_t needed = needed_size(n32);
  const uint8_t slack = static_cast<uint8_t>(needed - kHeader - n32);

  lock(h);
  if (needed <= b->size) {
    if (b->size > needed) {
      // The tail becomes a free block of its own; it is not merged with a
      // free successor here (the next walk or free does that).
      mem_block_header *tail = at(bytes(b) + needed);
      tail->size = b->size - needed;
      tail->flags = static_cast<uint8_t>(kFreeFlag | (b->flags & kLastFlag));
      b->flags = static_cast<uint8_t>(b->flags & ~kLastFlag);
      b->size = needed;
      h->block_count++;
      release_free(h, tail);
    }
    h->requested_bytes += n32 - old;
    h->block_bytes += n32 - old;
    if (h->requested_bytes > h->area_bytes) HEAP_FATAL(2355, h, h->requested_bytes);
  } else if (grow_in_place(h, b, needed)) {
    h->requested_bytes += n32 - old;
    h->block_bytes += n32 - old;
    if (h->requested_bytes > h->area_bytes) HEAP_FATAL(2261, h, h->requested_bytes);
    if (b->size != needed) HEAP_FATAL(2277, h, b->size);
  } else {
    unlock(h);
    void *q = malloc_from(h, n, caller);
    if (!q) return nullptr;
    std::memcpy(q, p, old);
    free_to(h, p, caller);
    return q;
  }
  h->peak_requested = std::max(h->peak_requested, h->requested_bytes);
  h->largest_request = std::max(h->largest_request, n32);
  b->slack = slack;
  write_guard(h, b);
  record_caller(h, b, caller, n32);
  unlock(h);
  return p;
}

void *calloc_from(mem_heap_state *h, size_t count, size_t size, uintptr_t caller) {
  const unsigned __int128 product = static_cast<unsigned __int128>(count) * size;
  if ((count >= kCallocCountLimit || size >= kCallocSizeLimit) && product > UINT32_MAX) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "calloc overflow: count %zu size %zu product %llu",
             count, size, static_cast<unsigned long long>(std::min<unsigned __int128>(product, UINT64_MAX)));
    return nullptr;
  }
  if (product > UINT32_MAX) return nullptr;
  if (h && isr_forbidden(h)) HEAP_FATAL(1486, h, 0);
  void *p = malloc_from(h, static_cast<size_t>(product), caller);
  // A large block's whole pages are given back rather than written: they
  // read as zeroes and cost nothing until used.
  if (p) zelt_mem_clear(p, static_cast<size_t>(product));
  return p;
}

namespace {

// Walks every block, each run of adjacent free blocks counted as one, and
// hands each used block and free run to the visitor. Returns the blocks
// seen. Called under the lock.
template <typename Visit>
uint32_t walk_runs(mem_heap_state *h, Visit visit) {
  if (!h->first) return 0;
  uint32_t seen = 0, run = 0;
  mem_block_header *b = h->first;
  for (;;) {
    if (++seen > h->block_count) HEAP_FATAL(2742, h, seen);
    if (is_free(b)) {
      run += b->size;
    } else {
      if (run) visit(nullptr, run);
      run = 0;
      visit(b, b->size);
    }
    if (is_last(b)) break;
    b = next_block(h, b);
  }
  if (run) visit(nullptr, run);
  return seen;
}

}  // namespace

}  // namespace memheap

using namespace memheap;

extern "C" void mem_heap_stats_get(mem_heap_state *h, mem_heap_stats *s) {
  if (!h || !s) HEAP_FATAL(2741, h, s);
  lock(h);
  mem_heap_stats st{};
  st.total_bytes = h->area_bytes;
  const uint32_t seen = walk_runs(h, [&](mem_block_header *used, uint32_t size) {
    st.blocks++;
    st.header_bytes += kHeader;
    if (used) {
      st.used_blocks++;
      st.used_bytes += size - kHeader - used->slack;
      st.slack_bytes += used->slack;
    } else {
      st.free_bytes += size - kHeader;
      st.largest_free = std::max(st.largest_free, size);
    }
  });
  st.peak_requested = h->peak_requested;
  st.largest_request = h->largest_request;
  if (st.used_bytes != h->requested_bytes) HEAP_FATAL(2740, h, st.used_bytes);
  if (seen == 0) HEAP_FATAL(2741, h, 0);
  if (st.header_bytes + st.used_bytes + st.free_bytes + st.slack_bytes != h->area_bytes)
    HEAP_FATAL(2743, h, st.header_bytes + st.used_bytes + st.free_bytes + st.slack_bytes);
  unlock(h);
  *s = st;
}

extern "C" void mem_heap_largest_free_runs(mem_heap_state *h, uint32_t n, uint32_t *runs) {
  if (!h || !runs || n == 0) return;
  std::fill(runs, runs + n, 0u);
  lock(h);
  walk_runs(h, [&](mem_block_header *used, uint32_t size) {
    if (used) return;
    uint32_t *smallest = std::min_element(runs, runs + n);
    if (size > *smallest) *smallest = size;
  });
  unlock(h);
}
