// Simulated physical address space: RAM ranges backed by host memory and the
// register windows of device models.
//
// Both tables are append-only: an entry is filled in completely under
// g_add_lock and only then published by bumping the atomic count (release).
// Lookups read the count (acquire) and go on without a lock, so kernel
// threads and device-model threads can hit memory and registers cheaply.
// Entries are never removed; a power-on reset only zeroes RAM contents.
//
// Register windows are found by a binary search over their bases (after a
// look at what the calling thread found last, below). Each add
// writes a new sorted order of the windows into its own row of g_by_base
// (row n - 1 orders the first n windows) before the count is published, and
// no row is written again, so a reader holding count n reads a whole row.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kMaxRamRanges = 16;
constexpr uint32_t kMaxMmioWindows = 96;

struct RamRange {
  uint32_t base;
  uint32_t size;
  uint8_t *mem;
};

struct MmioWindow {
  uint32_t base;
  uint32_t size;
  hw_mmio_read_fn rd;
  hw_mmio_write_fn wr;
  void *ctx;
};

std::mutex g_add_lock;
RamRange g_ram[kMaxRamRanges];
std::atomic<uint32_t> g_ram_count{0};
MmioWindow g_mmio[kMaxMmioWindows];
std::atomic<uint32_t> g_mmio_count{0};
uint8_t g_by_base[kMaxMmioWindows][kMaxMmioWindows];  // see the top of the file
static_assert(kMaxMmioWindows <= 256, "window indices are bytes");

std::atomic<uint32_t> g_unmapped_reads{0};
std::atomic<uint32_t> g_unmapped_writes{0};
std::atomic<uint32_t> g_last_unmapped{0};

// [pa, pa + len) within [base, base + size), computed without 32-bit wrap.
bool inside(uint32_t base, uint32_t size, uint32_t pa, uint64_t len) {
  return pa >= base && (uint64_t)pa - base + len <= size && pa - base < size;
}

bool overlaps(uint32_t a, uint32_t asize, uint32_t b, uint32_t bsize) {
  return (uint64_t)a < (uint64_t)b + bsize && (uint64_t)b < (uint64_t)a + asize;
}

// Whether a new RAM range or register window [base, base + size) would
// clash with what is there. A RAM range may lie wholly inside a register
// window (a block of memory within a device's space, such as pipe memory in
// an on-chip memory): RAM is looked up first, so it shadows the window
// there. Any other overlap is refused. Caller holds g_add_lock.
bool clashes(uint32_t base, uint32_t size, bool is_ram) {
  for (uint32_t i = 0, n = g_ram_count.load(std::memory_order_relaxed); i < n; i++) {
    const RamRange &r = g_ram[i];
    if (overlaps(base, size, r.base, r.size) && (is_ram || !inside(base, size, r.base, r.size))) return true;
  }
  for (uint32_t i = 0, n = g_mmio_count.load(std::memory_order_relaxed); i < n; i++) {
    const MmioWindow &w = g_mmio[i];
    if (overlaps(base, size, w.base, w.size) && (!is_ram || !inside(w.base, w.size, base, size))) return true;
  }
  return false;
}

// What each thread found last: a driver's accesses come in runs on one
// device's registers or one block of memory. Ranges and windows are never
// removed, so the entries stay valid. RAM is looked up before any window;
// a register access skips that look only while the window holds no RAM
// range (as of the RAM count it was checked at: a range added later, which
// may lie inside the window, makes the thread look again).
struct LastHit {
  const RamRange *ram = nullptr;
  const MmioWindow *window = nullptr;
  uint32_t window_ram_count = 0;
  bool window_ram_free = false;
};
thread_local LastHit tl_last;

const MmioWindow *search_window(uint32_t pa);

// The thread's last window first, then the search.
const MmioWindow *find_window(uint32_t pa) {
  const MmioWindow *w = tl_last.window;
  if (w && inside(w->base, w->size, pa, 4)) return w;
  w = search_window(pa);
  if (w) {
    const uint32_t n = g_ram_count.load(std::memory_order_acquire);
    bool free = true;
    for (uint32_t i = 0; i < n && free; i++) free = !overlaps(w->base, w->size, g_ram[i].base, g_ram[i].size);
    tl_last.window = w;
    tl_last.window_ram_count = n;
    tl_last.window_ram_free = free;
  }
  return w;
}

// The thread's last window when pa lies in it and no RAM can shadow it.
const MmioWindow *last_window_without_ram(uint32_t pa) {
  const LastHit &h = tl_last;
  if (!h.window || !h.window_ram_free || !inside(h.window->base, h.window->size, pa, 4) ||
      h.window_ram_count != g_ram_count.load(std::memory_order_acquire))
    return nullptr;
  return h.window;
}

// Windows do not overlap, so the only candidate is the one with the
// greatest base at or below pa.
const MmioWindow *search_window(uint32_t pa) {
  const uint32_t n = g_mmio_count.load(std::memory_order_acquire);
  if (n == 0) return nullptr;
  const uint8_t *order = g_by_base[n - 1];
  uint32_t lo = 0, hi = n;  // first index whose base is above pa lies in [lo, hi]
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (g_mmio[order[mid]].base <= pa)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return nullptr;
  const MmioWindow &w = g_mmio[order[lo - 1]];
  if (!inside(w.base, w.size, pa, 4)) return nullptr;
  return &w;
}

// Row n of g_by_base: row n - 1 with window n inserted. Caller holds g_add_lock.
void order_by_base(uint32_t n) {
  uint8_t *row = g_by_base[n];
  uint32_t j = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t k = g_by_base[n - 1][i];
    if (j == i && g_mmio[k].base > g_mmio[n].base) row[j++] = (uint8_t)n;
    row[j++] = k;
  }
  if (j == n) row[j] = (uint8_t)n;
}

void note_unmapped(std::atomic<uint32_t> &counter, uint32_t pa) {
  counter.fetch_add(1, std::memory_order_relaxed);
  g_last_unmapped.store(pa, std::memory_order_relaxed);
}

}  // namespace

namespace hw_internal {

void phys_power_on() {
  uint32_t n = g_ram_count.load(std::memory_order_acquire);
  // A private anonymous mapping reads back as zeroes after MADV_DONTNEED,
  // which is cheaper than touching every page.
  for (uint32_t i = 0; i < n; i++) madvise(g_ram[i].mem, g_ram[i].size, MADV_DONTNEED);
  g_unmapped_reads = 0;
  g_unmapped_writes = 0;
  g_last_unmapped = 0;
}

}  // namespace hw_internal

extern "C" {

int hw_phys_add_ram(uint32_t base, uint32_t size) {
  if (size == 0 || (uint64_t)base + size > 0x100000000ull) return -1;
  std::lock_guard<std::mutex> g(g_add_lock);
  uint32_t n = g_ram_count.load(std::memory_order_relaxed);
  if (n >= kMaxRamRanges || clashes(base, size, true)) return -1;
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (mem == MAP_FAILED) return -1;
  g_ram[n] = RamRange{base, size, static_cast<uint8_t *>(mem)};
  g_ram_count.store(n + 1, std::memory_order_release);
  return 0;
}

void *hw_phys_ptr(uint32_t pa, uint32_t len) {
  if (const RamRange *r = tl_last.ram; r && inside(r->base, r->size, pa, len)) return r->mem + (pa - r->base);
  uint32_t n = g_ram_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    const RamRange &r = g_ram[i];
    if (inside(r.base, r.size, pa, len)) {
      tl_last.ram = &r;
      return r.mem + (pa - r.base);
    }
  }
  return nullptr;
}

int hw_phys_zero(uint32_t pa, uint32_t len) {
  uint32_t n = g_ram_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    const RamRange &r = g_ram[i];
    if (!inside(r.base, r.size, pa, len)) continue;
    hw_internal::discard_backing(r.mem, -1, pa - r.base, len);
    return 0;
  }
  return -1;
}

uint32_t hw_phys_addr(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  uint32_t n = g_ram_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    auto m = reinterpret_cast<uintptr_t>(g_ram[i].mem);
    if (a >= m && a - m < g_ram[i].size) return g_ram[i].base + (uint32_t)(a - m);
  }
  return 0;
}

int hw_mmio_add(uint32_t base, uint32_t size, hw_mmio_read_fn rd, hw_mmio_write_fn wr, void *ctx) {
  if (size == 0 || (uint64_t)base + size > 0x100000000ull) return -1;
  std::lock_guard<std::mutex> g(g_add_lock);
  uint32_t n = g_mmio_count.load(std::memory_order_relaxed);
  if (n >= kMaxMmioWindows || clashes(base, size, false)) return -1;
  g_mmio[n] = MmioWindow{base, size, rd, wr, ctx};
  order_by_base(n);
  g_mmio_count.store(n + 1, std::memory_order_release);
  return 0;
}

// RAM is looked up first: its few ranges are where nearly every access goes
// (tables, descriptors, rings), and a range inside a register window
// shadows the window.
uint32_t hw_read32(uint32_t pa) {
  if (const MmioWindow *w = last_window_without_ram(pa)) return w->rd ? w->rd(w->ctx, pa - w->base) : 0;
  if (auto *p = static_cast<const uint8_t *>(hw_phys_ptr(pa, 4)))
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  if (const MmioWindow *w = find_window(pa)) return w->rd ? w->rd(w->ctx, pa - w->base) : 0;
  note_unmapped(g_unmapped_reads, pa);
  return 0;
}

void hw_write32(uint32_t pa, uint32_t value) {
  if (const MmioWindow *w = last_window_without_ram(pa)) {
    if (w->wr) w->wr(w->ctx, pa - w->base, value);
    return;
  }
  if (auto *p = static_cast<uint8_t *>(hw_phys_ptr(pa, 4))) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
    return;
  }
  if (const MmioWindow *w = find_window(pa)) {
    if (w->wr) w->wr(w->ctx, pa - w->base, value);
    return;
  }
  note_unmapped(g_unmapped_writes, pa);
}

uint32_t hw_phys_unmapped_reads(void) { return g_unmapped_reads.load(); }
uint32_t hw_phys_unmapped_writes(void) { return g_unmapped_writes.load(); }
uint32_t hw_phys_last_unmapped(void) { return g_last_unmapped.load(); }

}  // extern "C"
