// The default heap behind the firmware's zelt_malloc family, its allocation
// tracking and its failure recorder.
//
// The memory map publishes the area at start-up; the first zelt_malloc
// zeroes it and builds the heap (bins always on, the mutex outside the area,
// magic and keys from one 8-byte draw). Tracking: each used block's link
// word holds the index of its entry {caller, thread, size, block}; indices
// come from a stack of free ones. Entries and the stack are written under
// the default heap's lock.
#include <atomic>

#include "hw/hw.h"
#include "zelt_boot.h"
#include "zelt_heap_internal.h"
#include "zelt_internal.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kTrackedEntries = MEM_TRACK_UNTRACKED;  // the last index means "no entry"
constexpr uint32_t kThreadAfterAllocs = 15;  // the earliest allocations predate threads

// The memory map's heap range: from above the image to the default physical
// pool, which starts at 0x81B6D000.
constexpr uint32_t kMapHeapStart = 0x81400000u;
constexpr uint32_t kMapHeapEnd = 0x81B6D000u;

enum : int { kNotCreated = 0, kCreating = 1, kReady = 2 };

void *g_area;
size_t g_area_size;
bool g_published;
mem_heap_state g_heap;
zelt_mutex_t g_heap_mutex;
std::atomic<int> g_state{kNotCreated};

mem_track_entry g_entries[MEM_TRACK_ENTRIES];
// Entries at and above this index were never used since the last reset, so
// a reset clears only those below: the table is large, and pages of it no
// allocation reached stay untouched (free indices are taken lowest first).
uint32_t g_entries_used;
// Indices given back, the latest on top; an index never handed out since
// the heap was built is taken from g_fresh upwards once the stack is empty,
// so the stack's pages are written only as far as blocks are freed (the
// order is that of a stack filled with every index, lowest on top).
uint16_t g_free_index[kTrackedEntries];
uint32_t g_free_top;
uint32_t g_fresh;
uint32_t g_alloc_count;

uint32_t g_fail_count;
mem_fail_record g_fail[MEM_FAIL_RECORDS];

void recorder(mem_heap_state *heap, size_t size) {
  const uint32_t n = ++g_fail_count;
  if (n <= MEM_FAIL_RECORDS) {
    mem_fail_record &r = g_fail[n - 1];
    r.heap = heap;
    r.size = static_cast<uint32_t>(size);
    mem_heap_stats_get(heap, &r.stats);
    mem_heap_largest_free_runs(heap, MEM_FAIL_RUNS, r.runs);
  }
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "default heap: no block for %zu bytes, failure %u",
           size, n);
}

void create() {
  if (mem_heap_default_area_get(&g_area, &g_area_size) != 0)
    ZELT_FATAL_AT("vemtheap", 427, memheap::thread_word(), 0, 0);
  zelt_mem_clear(g_area, g_area_size);
  memheap::retire(&g_heap);  // the last boot's heap: its slot is this one's
  g_heap = mem_heap_state{};
  g_free_top = 0;
  g_fresh = 0;
  memheap::setup(&g_heap, g_area, g_area_size, recorder,
                 memheap::SetupOptions{&g_heap_mutex, true, true});
  g_heap.tracked = 1;
}

// A new boot builds the heap afresh on its first use: the area's contents
// belong to the boot that built them (the boot loader reuses the RAM).
// What was published before any boot stays.
void reset_for_boot() {
  g_state.store(kNotCreated);
  for (uint32_t i = 0; i < g_entries_used; i++) g_entries[i] = mem_track_entry{};
  g_entries_used = 0;
  g_alloc_count = 0;
  g_fail_count = 0;
  for (auto &f : g_fail) f = mem_fail_record{};
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

// Creates the heap on first use. A thread that finds another one creating
// it waits a tick at a time so that a less urgent creator can finish.
mem_heap_state *heap() {
  if (g_state.load(std::memory_order_acquire) == kReady) return &g_heap;
  bool mine = false;
  {
    zelt::IrqMask mask;
    if (g_state.load() == kNotCreated) {
      g_state.store(kCreating);
      mine = true;
    }
  }
  if (mine) {
    create();
    g_state.store(kReady, std::memory_order_release);
  }
  while (g_state.load(std::memory_order_acquire) != kReady) zelt_sleep(1);
  return &g_heap;
}

mem_block_header *live_block(const void *p) {
  if (!p || g_state.load(std::memory_order_acquire) != kReady) return nullptr;
  mem_block_header *b = memheap::block_of(const_cast<void *>(p));
  if (!memheap::in_heap(&g_heap, b) || memheap::is_free(b)) return nullptr;
  return b;
}

}  // namespace

namespace memheap {

uint32_t track_alloc(void *p, uintptr_t caller, uint32_t size) {
  uint32_t index;
  if (g_free_top > 0) index = g_free_index[--g_free_top];
  else if (g_fresh < kTrackedEntries) index = g_fresh++;
  else return MEM_TRACK_UNTRACKED;
  if (index >= g_entries_used) g_entries_used = index + 1;
  g_alloc_count++;
  g_entries[index] = mem_track_entry{
      0, caller, g_alloc_count > kThreadAfterAllocs ? addr(zelt_thread_get_id()) : 0, size, addr(p)};
  return index;
}

void track_update(uint32_t index, void *p, uintptr_t caller, uint32_t size) {
  if (index >= kTrackedEntries || g_entries[index].block != addr(p)) return;
  g_entries[index].caller = caller;
  g_entries[index].size = size;
}

void track_release(uint32_t index, void *p) {
  if (index >= kTrackedEntries || g_entries[index].block != addr(p)) return;
  g_entries[index] = mem_track_entry{};
  g_free_index[g_free_top++] = static_cast<uint16_t>(index);
}

}  // namespace memheap

using memheap::addr;

extern "C" void mem_heap_default_area_publish(void *start, size_t size) {
  g_area = start;
  g_area_size = size;
  g_published = true;
}

extern "C" int mem_heap_default_area_get(void **start, size_t *size) {
  if (!start || !size) return -1;
  if (!g_published) {
    // Nothing published: the memory map's own heap range, when the board
    // backs it with simulated RAM.
    void *p = hw_phys_ptr(kMapHeapStart, kMapHeapEnd - kMapHeapStart);
    if (!p) return -1;
    g_area = p;
    g_area_size = kMapHeapEnd - kMapHeapStart;
    g_published = true;
  }
  if (!g_area || g_area_size == 0) return -1;
  *start = g_area;
  *size = g_area_size;
  return 0;
}

extern "C" mem_heap_state *mem_default_heap(void) { return heap(); }

extern "C" void *zelt_malloc(size_t size) {
  // The default heap has the standard lock pair: not for interrupt handlers.
  if (zelt_in_isr_context()) HEAP_FATAL(1550, &g_heap, size);
  return memheap::malloc_from(heap(), size, addr(__builtin_return_address(0)));
}

extern "C" void *zelt_calloc(size_t count, size_t size) {
  if (zelt_in_isr_context()) HEAP_FATAL(1486, &g_heap, size);
  return memheap::calloc_from(heap(), count, size, addr(__builtin_return_address(0)));
}

extern "C" void *zelt_realloc(void *p, size_t size) {
  if (zelt_in_isr_context()) HEAP_FATAL(2081, &g_heap, p);
  return memheap::realloc_in(heap(), p, size, addr(__builtin_return_address(0)));
}

extern "C" void zelt_free(void *p) {
  if (g_state.load(std::memory_order_acquire) != kReady) {
    if (!p) return;
    HEAP_FATAL(1823, &g_heap, p);
  }
  memheap::free_to(&g_heap, p, addr(__builtin_return_address(0)));
}

extern "C" void mem_track_set_caller(void *p, uintptr_t caller, size_t size) {
  mem_block_header *b = live_block(p);
  if (!b) return;
  memheap::lock(&g_heap);
  memheap::track_update(b->link, p, caller, static_cast<uint32_t>(size));
  memheap::unlock(&g_heap);
}

extern "C" const mem_track_entry *mem_track_lookup(const void *p) {
  mem_block_header *b = live_block(p);
  if (!b || b->link >= kTrackedEntries || g_entries[b->link].block != addr(p)) return nullptr;
  return &g_entries[b->link];
}

extern "C" uint32_t mem_heap_default_fail_count(void) { return g_fail_count; }

extern "C" const mem_fail_record *mem_heap_default_fail_record(uint32_t index) {
  return index < MEM_FAIL_RECORDS && index < g_fail_count ? &g_fail[index] : nullptr;
}
