// Heaps: initialisation, allocation and release.
//
// Ownership: the heap's owner supplies the area and the record and keeps
// both for the whole run (a heap is never destroyed); the heap's mutex lives
// in the first bytes of the area (the default heap keeps it outside). A
// block belongs to its caller from mem_malloc until mem_free.
//
// Locking: every change of blocks and bins happens under the heap's lock
// pair; the failure function runs without it. The magic table is written
// only by mem_heap_init, the rings of recent frees under the IRQ mask
// (they are shared by all heaps).
#include <algorithm>
#include <new>

#include "zelt_heap_internal.h"
#include "zelt_internal.h"
#include "zelt_report.h"

namespace memheap {
namespace {

// Blocks start this far past a 16-byte boundary so that the caller's
// pointer (header + 12) is 16-byte aligned, as host code expects.
constexpr uint32_t kBlockPhase = kGranule - kHeader;
// Room taken from the area for the heap's mutex (64 bytes on the chip; the
// kernel's mutex is larger on a 64-bit host).
constexpr uint32_t kLockRoom = (sizeof(zelt_mutex_t) + kGranule - 1) & ~(kGranule - 1);
constexpr uint32_t kMinAreaBytes = 31;
constexpr uint32_t kFallbackMagic = 0x6D656D68u;
constexpr uint32_t kNullFreeRing = 20;
constexpr uint32_t kFreeRing = 1000;

uint32_t g_magic_table[MEM_HEAP_MAX_HEAPS];
uint16_t g_heap_count;

struct FreeRecord {
  mem_heap_state *heap;
  void *ptr;
  uintptr_t thread;
  uintptr_t caller;
};
uintptr_t g_null_frees[kNullFreeRing];
uint32_t g_null_free_next;
FreeRecord g_frees[kFreeRing];
uint32_t g_free_next;

uintptr_t align_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

void draw_keys(mem_heap_state *h, bool one_draw) {
  uint32_t magic = 0;
  uint16_t free_key = 0, used_key = 0;
  if (one_draw) {
    uint8_t buf[8];
    mem_heap_random_fill(buf, sizeof buf);
    std::memcpy(&magic, buf, 4);
    std::memcpy(&free_key, buf + 4, 2);
    std::memcpy(&used_key, buf + 6, 2);
  } else {
    mem_heap_random_fill(&magic, sizeof magic);
    mem_heap_random_fill(&free_key, sizeof free_key);
    mem_heap_random_fill(&used_key, sizeof used_key);
  }
  // A zero magic would read as "never initialised" and let the record be
  // initialised a second time.
  h->magic = magic ? magic : kFallbackMagic;
  h->free_key = free_key;
  h->used_key = used_key;
}

void note_free(mem_heap_state *h, void *p, uintptr_t caller) {
  zelt::IrqMask mask;
  g_frees[g_free_next] = FreeRecord{h, p, addr(zelt_thread_get_id()), caller};
  g_free_next = (g_free_next + 1) % kFreeRing;
}

void note_null_free() {
  zelt::IrqMask mask;
  g_null_frees[g_null_free_next] = addr(zelt_thread_get_id());
  g_null_free_next = (g_null_free_next + 1) % kNullFreeRing;
}

}  // namespace

bool heap_valid(const mem_heap_state *h) {
  return h->magic != 0 && h->slot < MEM_HEAP_MAX_HEAPS && g_magic_table[h->slot] == h->magic;
}

void retire(mem_heap_state *h) {
  if (!heap_valid(h)) return;
  g_magic_table[h->slot] = 0;
  g_heap_count--;
  h->magic = 0;
}

void setup(mem_heap_state *h, void *start, size_t size, mem_heap_fail_fn on_fail,
           const SetupOptions &opt) {
  if (!h) HEAP_FATAL(1271, 0, 0);
  if (heap_valid(h)) return;
  if (g_heap_count >= MEM_HEAP_MAX_HEAPS) HEAP_FATAL(1273, h, g_heap_count);
  *h = mem_heap_state{};
  if (!start) HEAP_FATAL(1289, h, 0);
  if (size == 0) HEAP_FATAL(1290, h, 0);
  if (size < kMinAreaBytes) HEAP_FATAL(1291, h, size);
  size = std::min<size_t>(size, UINT32_MAX);
  const uintptr_t area_start = addr(start), area_end = area_start + size;
  uintptr_t cur = align_up(area_start, kGranule);
  if (!opt.external_mutex) cur += kLockRoom;
  cur += kBlockPhase;
  // An area too small for the lock and one block cannot form a heap (the
  // chip's minimum of 31 bytes does not cover its own lock either).
  if (cur + kGranule > area_end) HEAP_FATAL(1291, h, size);
  if (opt.external_mutex) {
    h->lock = opt.external_mutex;
  } else {
    h->lock = new (reinterpret_cast<void *>(align_up(area_start, kGranule))) zelt_mutex_t{};
  }
  if (zelt_pimutex_init(h->lock) != 0) HEAP_FATAL(1307, h, 0);
  install_std_lock(h);
  if (opt.force_bins || size >= MEM_HEAP_BIN_MIN_AREA) h->flags = MEM_HEAP_FLAG_BINS;
  h->first = h->rover = at(reinterpret_cast<void *>(cur));
  h->area_bytes = static_cast<uint32_t>((area_end - cur) & ~uintptr_t{kGranule - 1});
  h->skipped = static_cast<uint32_t>(size - h->area_bytes);
  draw_keys(h, opt.one_draw);
  uint16_t slot = 0;
  while (g_magic_table[slot] != 0) slot++;  // a free one exists: fewer than the maximum are in use
  h->slot = slot;
  g_magic_table[h->slot] = h->magic;
  g_heap_count++;
  h->on_fail = on_fail;
  std::memset(h->first, 0, kHeader);
  reset_single_block(h);
}

void record_caller(mem_heap_state *h, mem_block_header *b, uintptr_t caller, uint32_t n) {
  if (h->tracked) track_update(b->link, user_of(b), caller, n);
  else b->link = static_cast<uint32_t>(caller);  // low word: a code address on the chip
}

namespace {

// One allocation attempt under the lock.
void *attempt(mem_heap_state *h, uint32_t n, uint32_t needed, uintptr_t caller) {
  lock(h);
  if (!heap_valid(h)) HEAP_FATAL(1618, h, h->magic);
  mem_block_header *b = find_block(h, needed);
  if (!b) {
    unlock(h);
    return nullptr;
  }
  if (b->size == 0) HEAP_FATAL(1631, h, b);
  if (b->size > needed) {
    mem_block_header *rest = at(bytes(b) + needed);
    rest->size = b->size - needed;
    rest->flags = static_cast<uint8_t>(kFreeFlag | (b->flags & kLastFlag));
    b->size = needed;
    b->flags = static_cast<uint8_t>(b->flags & ~kLastFlag);
    h->block_count++;
    release_free(h, rest);
  }
  // A block handed out whole keeps its last flag: the walk wraps after it.
  b->flags = static_cast<uint8_t>(b->flags & kLastFlag);
  b->slack = static_cast<uint8_t>(needed - kHeader - n);
  h->rover = (h->flags & MEM_HEAP_FLAG_BINS) ? b : (is_last(b) ? h->first : at(bytes(b) + b->size));
  h->requested_bytes += n;
  h->block_bytes += b->size;
  if (h->requested_bytes > h->area_bytes) HEAP_FATAL(1673, h, h->requested_bytes);
  h->peak_requested = std::max(h->peak_requested, h->requested_bytes);
  h->largest_request = std::max(h->largest_request, n);
  std::memset(bytes(b) + b->size - kFooterBytes, 0, kFooterBytes);
  write_guard(h, b);
  b->link = h->tracked ? track_alloc(user_of(b), caller, n) : static_cast<uint32_t>(caller);
  unlock(h);
  return user_of(b);
}

}  // namespace

void *malloc_from(mem_heap_state *h, size_t n, uintptr_t caller) {
  if (!h) HEAP_FATAL(1549, 0, 0);
  if (isr_forbidden(h)) HEAP_FATAL(1550, h, 0);
  if (n == 0 || n > h->area_bytes || n >= UINT32_MAX - 27) return nullptr;
  const uint32_t n32 = static_cast<uint32_t>(n);
  const uint32_t needed = needed_size(n32);
  if (void *p = attempt(h, n32, needed, caller)) return p;
  // Second attempt after the failure function had its chance; it is taken
  // out while it runs so that it cannot recurse into itself.
  lock(h);
  mem_heap_fail_fn fn = h->on_fail;
  h->on_fail = nullptr;
  unlock(h);
  if (fn) fn(h, n);
  lock(h);
  h->on_fail = fn;
  unlock(h);
  return attempt(h, n32, needed, caller);
}

void free_to(mem_heap_state *h, void *p, uintptr_t caller) {
  if (!h) HEAP_FATAL(1797, 0, p);
  if (!heap_valid(h)) HEAP_FATAL(1800, h, h->magic);
  if (isr_forbidden(h)) HEAP_FATAL(1801, h, p);
  if (!p) {
    note_null_free();
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_LOW, "mem_free of null on heap %p", (void *)h);
    return;
  }
  if (!h->first) HEAP_FATAL(1823, h, p);
  lock(h);
  mem_block_header *b = block_of(p);
  if (!in_heap(h, b)) HEAP_FATAL(1838, h, p);
  if (is_free(b)) HEAP_FATAL(1843, h, p);
  if (b->size < kHeader) HEAP_FATAL(1846, h, b->size);
  if (b->slack >= kGranule) HEAP_FATAL(1848, h, b->slack);
  if (addr(b) + b->size > heap_end(h)) HEAP_FATAL(1851, h, b->size);
  // A header that no longer matches its guard was overwritten; merging with
  // its bogus size would spread the damage.
  if (!guard_ok(h, b)) HEAP_FATAL(1186, h, b);
  const uint32_t req = b->size - kHeader - b->slack;
  if (req > h->requested_bytes) HEAP_FATAL(1860, h, req);
  h->requested_bytes -= req;
  h->block_bytes -= b->size;
  if (h->requested_bytes > h->area_bytes) HEAP_FATAL(1866, h, h->requested_bytes);
  if (h->tracked) track_release(b->link, p);
  b->flags = static_cast<uint8_t>(kFreeFlag | (b->flags & kLastFlag));
  b->link = 0;
  b->slack = 0;

  if (b != h->first) {
    uint32_t foot_magic, foot_size;
    std::memcpy(&foot_magic, bytes(b) - kFooterBytes, 4);
    std::memcpy(&foot_size, bytes(b) - 4, 4);
    if (foot_size && foot_size % kGranule == 0 && (foot_size == kGranule || foot_magic == h->magic) &&
        addr(b) - addr(h->first) >= foot_size) {
      mem_block_header *prev = at(bytes(b) - foot_size);
      if (prev->size == foot_size && is_free(prev) && guard_ok(h, prev)) {
        retire_free(h, prev);
        clear_footer(prev);
        h->block_count--;
        prev->size += b->size;
        prev->flags = static_cast<uint8_t>(kFreeFlag | (b->flags & kLastFlag));
        std::memset(b, 0, kHeader);
        b = prev;
      }
    }
  }
  if (!is_last(b) && addr(b) + b->size < heap_end(h)) {
    mem_block_header *next = at(bytes(b) + b->size);
    if (is_free(next)) {
      if (!guard_ok(h, next)) HEAP_FATAL(1936, h, next);
      retire_free(h, next);
      h->block_count--;
      b->size += next->size;
      b->flags = static_cast<uint8_t>(kFreeFlag | (next->flags & kLastFlag));
      std::memset(next, 0, kHeader);
    }
  }
  if (addr(h->rover) > addr(b) && addr(h->rover) < addr(b) + b->size) h->rover = b;
  release_free(h, b);
  if (h->requested_bytes == 0) reset_single_block(h);
  note_free(h, p, caller);
  unlock(h);
}

}  // namespace memheap

using memheap::addr;

extern "C" void mem_heap_init(mem_heap_state *heap, void *start, size_t size,
                              mem_heap_fail_fn on_fail) {
  memheap::setup(heap, start, size, on_fail, memheap::SetupOptions{nullptr, false, false});
}

extern "C" void *mem_malloc(mem_heap_state *heap, size_t size) {
  return memheap::malloc_from(heap, size, addr(__builtin_return_address(0)));
}

extern "C" void mem_free(mem_heap_state *heap, void *p) {
  memheap::free_to(heap, p, addr(__builtin_return_address(0)));
}

extern "C" void *mem_realloc(mem_heap_state *heap, void *p, size_t size) {
  return memheap::realloc_in(heap, p, size, addr(__builtin_return_address(0)));
}

extern "C" void *mem_calloc(mem_heap_state *heap, size_t count, size_t size) {
  return memheap::calloc_from(heap, count, size, addr(__builtin_return_address(0)));
}

extern "C" size_t mem_bounded_copy(void *dst, size_t dst_size, const void *src, size_t src_size) {
  const size_t n = std::min(dst_size, src_size);
  if (n && dst && src) std::memmove(dst, src, n);
  return (dst && src) ? n : 0;
}
