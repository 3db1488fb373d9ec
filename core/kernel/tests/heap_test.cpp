// Guarded heaps: block sizing, release and merging, resize, the failure
// function, statistics, the default heap's tracking, interrupt use and the
// corruption checks that stop the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "heap_harness.h"
#include "zelt_boot.h"
#include "memheap.h"
#include "rtos/rtos.h"

namespace {

// Exercises the heap on static areas of three sizes, so that both search modes and near-exhaustion
// are reached on demand. A body runs on a kernel thread, sets up a heap record over one of these
// areas and compares addresses, block headers and statistics with values worked out from the
// 12-byte header and the 16-byte granule. Later tests use the default heap, which the kernel
// itself allocates from, and an interrupt handler. The death tests damage or misuse a heap in a
// child process and expect a fatal report from a given place.
constexpr size_t kSmallArea = 64 * 1024;   // next fit, no bins
constexpr size_t kBinnedArea = 512 * 1024; // size-class bins
// Tests reuse these bytes, each with a heap record of its own, so a heap left by an earlier test
// must not be touched again once a later one has been set up here.
alignas(16) uint8_t g_area[kBinnedArea];
alignas(16) uint8_t g_area2[4096];
constexpr uint32_t kTestIrqLine = 200;

// The header lies directly before the payload, so this gives the tests read and write access to
// the heap's own bookkeeping.
mem_block_header *header_of(void *p) {
  return reinterpret_cast<mem_block_header *>(static_cast<uint8_t *>(p) - MEM_BLOCK_HEADER_BYTES);
}

// Reading the statistics walks the blocks and stops the system on damage, so each call is a
// consistency check too.
mem_heap_stats stats_of(mem_heap_state *h) {
  mem_heap_stats s{};
  mem_heap_stats_get(h, &s);
  return s;
}

// Runs fn in an interrupt handler, on the CPU at the next scheduling point.
void in_isr(void (*fn)(uintptr_t), uintptr_t arg) {
  // The handler must be installed and the line enabled before it is raised. The sleep supplies the
  // scheduling point, so callers can look at the handler's results as soon as this returns.
  rtos_isr_install(kTestIrqLine, fn, arg);
  hw_intc_enable(kTestIrqLine, 1);
  hw_intc_raise(kTestIrqLine);
  zelt_sleep(1);
}

TEST(Heap, BlockSizeFollowsGranuleAndSlack) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area, kSmallArea, nullptr);
    EXPECT_EQ(16u, mem_heap_granularity(&h));
    EXPECT_EQ(nullptr, mem_malloc(&h, 0));
    struct Case {
      size_t n;
      uint32_t block;
      uint8_t slack;
    } cases[] = {{1, 16, 3}, {4, 16, 0}, {5, 32, 15}, {20, 32, 0}, {100, 112, 0}, {101, 128, 15}};
    // The block is the request plus 12, rounded up to 16, and the slack is what remains: 5 + 12 =
    // 17 gives a block of 32 and a slack of 15, while 20 + 12 = 32 fits exactly.
    for (const Case &c : cases) {
      void *p = mem_malloc(&h, c.n);
      ASSERT_NE(nullptr, p) << c.n;
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16) << "host code expects 16-byte alignment";
      EXPECT_EQ(c.block, header_of(p)->size) << c.n;
      EXPECT_EQ(c.slack, header_of(p)->slack) << c.n;
      std::memset(p, 0xA5, c.n);
    }
    EXPECT_EQ(nullptr, mem_malloc(&h, kSmallArea + 1));
    // With the header and the rounding added, this size wraps round to a tiny number, so a heap
    // that compared only the rounded size would accept it.
    EXPECT_EQ(nullptr, mem_malloc(&h, SIZE_MAX - 20));
  });
}

// Random allocations, resizes and frees against a shadow of patterns: no
// block overlaps another, statistics stay consistent (the walk checks them
// fatally), and freeing everything restores one free block.
TEST(Heap, RandomWorkloadKeepsBlocksIntactInBothModes) {
  htest::run([] {
    static mem_heap_state heaps[2];
    const size_t areas[2] = {kSmallArea, kBinnedArea};
    alignas(16) static uint8_t small_area[kSmallArea];
    uint8_t *starts[2] = {small_area, g_area};
    for (int mode = 0; mode < 2; mode++) {
      mem_heap_state *h = &heaps[mode];
      mem_heap_init(h, starts[mode], areas[mode], nullptr);
      EXPECT_EQ(mode == 1, (h->flags & MEM_HEAP_FLAG_BINS) != 0);
      struct Live {
        uint8_t *p;
        size_t n;
        uint8_t tag;
      };
      std::vector<Live> live;
      // A fixed seed for each mode makes every run repeat the same operations, so the operation
      // number in a failure message can be reached again.
      uint32_t seed = 12345 + mode;
      auto rnd = [&](uint32_t m) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped.
        return (seed >> 8) % m;
      };
      auto check = [](const Live &l) {
        for (size_t i = 0; i < l.n; i++)
          if (l.p[i] != l.tag) return false;
        return true;
      };
      uint32_t requested = 0;
      for (int op = 0; op < 4000; op++) {
        const uint32_t what = rnd(10);
        // Of the ten values 0 to 4 allocate, 5 to 7 free and 8 to 9 resize; an empty list forces
        // an allocation, as there is nothing else to pick. Value 0 asks for up to 6000 bytes, to
        // mix large blocks among the small ones.
        if (what < 5 || live.empty()) {
          const size_t n = 1 + rnd(what == 0 ? 6000 : 300);
          auto *p = static_cast<uint8_t *>(mem_malloc(h, n));
          // A full heap is a normal outcome here, so a refusal changes neither the list nor the
          // byte count.
          if (!p) continue;
          const uint8_t tag = static_cast<uint8_t>(op);
          std::memset(p, tag, n);
          live.push_back({p, n, tag});
          requested += n;
        } else if (what < 8) {
          const size_t i = rnd(static_cast<uint32_t>(live.size()));
          ASSERT_TRUE(check(live[i])) << "block overwritten, op " << op;
          mem_free(h, live[i].p);
          requested -= live[i].n;
          live.erase(live.begin() + i);
        } else {
          Live &l = live[rnd(static_cast<uint32_t>(live.size()))];
          ASSERT_TRUE(check(l)) << "block overwritten, op " << op;
          const size_t n = 1 + rnd(800);
          auto *q = static_cast<uint8_t *>(mem_realloc(h, l.p, n));
          // A failed resize leaves the old block in place, so its entry stays as it is and its
          // pattern is checked again later.
          if (!q) continue;
          // Only the shorter of the two lengths must survive; the refill after it gives the whole
          // new length the block's tag for later checks.
          for (size_t k = 0; k < std::min(n, l.n); k++) ASSERT_EQ(l.tag, q[k]) << "resize lost data";
          std::memset(q, l.tag, n);
          requested = requested - l.n + n;
          l.p = q;
          l.n = n;
        }
        if (op % 250 == 0) {
          mem_heap_stats s = stats_of(h);
          // The shadow count adds up requested sizes, so the statistic has to leave out headers
          // and slack.
          EXPECT_EQ(requested, s.used_bytes);
          EXPECT_EQ(live.size(), s.used_blocks);
        }
      }
      for (const Live &l : live) {
        ASSERT_TRUE(check(l));
        mem_free(h, l.p);
      }
      EXPECT_EQ(1u, h->block_count);
      mem_heap_stats s = stats_of(h);
      EXPECT_EQ(h->area_bytes, s.total_bytes);
      // The two figures count differently: free_bytes leaves out the header of the single free
      // block, largest_free includes it.
      EXPECT_EQ(h->area_bytes - MEM_BLOCK_HEADER_BYTES, s.free_bytes);
      EXPECT_EQ(h->area_bytes, s.largest_free);
      EXPECT_GT(s.peak_requested, 0u);
    }
  });
}

TEST(Heap, FreeMergesNeighboursIncludingSixteenByteBlocks) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area, kSmallArea, nullptr);
    void *a = mem_malloc(&h, 4);  // 16-byte blocks: footers without magic
    void *b = mem_malloc(&h, 4);
    void *c = mem_malloc(&h, 4);
    void *keep = mem_malloc(&h, 100);
    ASSERT_TRUE(a && b && c && keep);
    // Four used blocks and the free rest of the area.
    EXPECT_EQ(5u, h.block_count);
    mem_free(&h, a);
    mem_free(&h, c);
    // The neighbours of a and c are still in use, so neither release can merge and the count stays
    // at five.
    EXPECT_EQ(5u, h.block_count);
    mem_free(&h, b);  // merges backwards into a and forwards into c
    EXPECT_EQ(3u, h.block_count);
    uint32_t runs[3];
    mem_heap_largest_free_runs(&h, 3, runs);
    std::sort(runs, runs + 3);
    // The three 16-byte blocks now form one run of 48. With the rest of the area that makes two
    // free runs, so the third entry is 0 and sorts first.
    EXPECT_EQ(48u, runs[1]);
    EXPECT_EQ(0u, runs[0]);
    mem_free(&h, nullptr);  // harmless
    mem_free(&h, keep);
    EXPECT_EQ(1u, h.block_count);
  });
}

TEST(Heap, ReallocKeepsGrowsInPlaceMovesAndFrees) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area, kSmallArea, nullptr);
    auto *p = static_cast<uint8_t *>(mem_malloc(&h, 40));
    std::memset(p, 7, 40);
    EXPECT_EQ(p, mem_realloc(&h, p, 40));
    EXPECT_EQ(p, mem_realloc(&h, p, 200)) << "the free space behind it is absorbed";
    // 200 + 12 = 212, rounded up to 224.
    EXPECT_EQ(224u, header_of(p)->size);
    EXPECT_EQ(p, mem_realloc(&h, p, 10)) << "shrinking stays in place";
    EXPECT_EQ(7, p[9]);
    auto *wall = static_cast<uint8_t *>(mem_malloc(&h, 16));
    ASSERT_NE(nullptr, wall);
    auto *q = static_cast<uint8_t *>(mem_realloc(&h, p, 300));
    ASSERT_NE(nullptr, q);
    // The shrink to 10 bytes gave up the rest, so ten bytes are all that the next resize has to
    // carry over.
    for (int i = 0; i < 10; i++) EXPECT_EQ(7, q[i]);
    // The 300 bytes of q and the 16 of wall, as requested, without headers or rounding.
    EXPECT_EQ(316u, stats_of(&h).used_bytes);
    EXPECT_EQ(nullptr, mem_realloc(&h, q, 0)) << "resize to 0 frees";
    EXPECT_EQ(16u, stats_of(&h).used_bytes);
    EXPECT_EQ(nullptr, mem_realloc(&h, wall, kSmallArea));
    void *fresh = mem_realloc(&h, nullptr, 24);
    EXPECT_NE(nullptr, fresh);
  });
}

struct FailProbe {
  int calls = 0;
  void *hold = nullptr;
  mem_heap_state *heap = nullptr;
};
FailProbe g_probe;

// Frees into the heap while mem_malloc is still at work on it, which the heap must allow its
// failure function to do. Clearing the pointer keeps a second call from freeing the same block
// again.
void release_hold(mem_heap_state *h, size_t) {
  g_probe.calls++;
  if (g_probe.hold) mem_free(h, g_probe.hold);
  g_probe.hold = nullptr;
}

TEST(Heap, FailureFunctionRunsOnceBeforeTheRetry) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area2, sizeof g_area2, release_hold);
    EXPECT_EQ(nullptr, mem_malloc(&h, sizeof g_area2 * 2));
    EXPECT_EQ(0, g_probe.calls) << "a request beyond the heap skips the failure function";
    g_probe.hold = mem_malloc(&h, 2000);
    ASSERT_NE(nullptr, g_probe.hold);
    // The held block takes 2016 bytes and this one needs 2512, together more than the 4096 of the
    // area, so the first search has to fail.
    void *big = mem_malloc(&h, 2500);
    EXPECT_EQ(1, g_probe.calls);
    EXPECT_NE(nullptr, big) << "the retry finds the memory the failure function freed";
    // Nothing is held any more, so the failure function is called but frees nothing, and the retry
    // fails as well.
    EXPECT_EQ(nullptr, mem_malloc(&h, 2500));
    EXPECT_EQ(2, g_probe.calls);
    EXPECT_EQ(release_hold, h.on_fail) << "restored after the call";
  });
}

TEST(Heap, CallocZeroesAndRefusesOverflowingProducts) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area, kSmallArea, nullptr);
    auto *p = static_cast<uint8_t *>(mem_malloc(&h, 64));
    // Leaves non-zero bytes in the freed memory, so that the zeroes seen below come from
    // mem_calloc and not from an untouched area.
    std::memset(p, 0xFF, 64);
    mem_free(&h, p);
    auto *z = static_cast<uint8_t *>(mem_calloc(&h, 8, 8));
    ASSERT_NE(nullptr, z);
    for (int i = 0; i < 64; i++) EXPECT_EQ(0, z[i]);
    // 1024 times 0x400000 is exactly 2^32: it fits a 64-bit size but not a 32-bit one. The next
    // product overflows size_t itself.
    EXPECT_EQ(nullptr, mem_calloc(&h, 1024, 0x400000));
    EXPECT_EQ(nullptr, mem_calloc(&h, SIZE_MAX / 2, 4));
    char console[8192];
    hw_console_snapshot(console, sizeof console);
    EXPECT_NE(nullptr, std::strstr(console, "calloc overflow: count 1024 size 4194304 product 4294967296"));
  });
}

TEST(Heap, SecondInitLeavesAValidHeapUntouched) {
  htest::run([] {
    static mem_heap_state h;
    mem_heap_init(&h, g_area, kSmallArea, nullptr);
    void *p = mem_malloc(&h, 50);
    const mem_heap_state before = h;
    // Offers a different area on purpose; had it been adopted, the record would differ and p would
    // no longer belong to the heap when it is freed.
    mem_heap_init(&h, g_area2, sizeof g_area2, nullptr);
    EXPECT_EQ(0, std::memcmp(&before, &h, sizeof h));
    mem_free(&h, p);
  });
}

TEST(Heap, KeysComeFromTheSecureWorld) {
  htest::run([] {
    static mem_heap_state a, b;
    mem_heap_init(&a, g_area, kSmallArea, nullptr);
    mem_heap_init(&b, g_area2, sizeof g_area2, nullptr);
    EXPECT_NE(0u, a.magic);
    EXPECT_NE(a.magic, b.magic);
    EXPECT_EQ(a.slot + 1, b.slot);  // slots in creation order (the default heap came first)
  });
}

// Every boot builds the default heap afresh; it takes the slot the last
// boot's heap gave back, so a process may boot more often than there are
// heap slots (the 32nd boot ended in a fatal error).
TEST(Heap, DefaultHeapOfEachBootTakesTheLastOnesSlot) {
  for (uint32_t boot = 0; boot < MEM_HEAP_MAX_HEAPS + 4; boot++) {
    SCOPED_TRACE(boot);
    zelt_boot_reset_run();  // what a cold start clears first
    htest::run([] {
      void *p = zelt_malloc(64);
      ASSERT_NE(nullptr, p);
      zelt_free(p);
    });
    // A failed assertion leaves only the function it stands in, so without this check the loop
    // would go on booting after a failure.
    if (HasFatalFailure()) return;
  }
}

TEST(Heap, DefaultHeapTracksCallersAndRecordsFailures) {
  htest::run([] {
    void *p = zelt_malloc(100);
    ASSERT_NE(nullptr, p);
    EXPECT_NE(0u, hw_phys_addr(p)) << "blocks lie in simulated RAM";
    const mem_track_entry *e = mem_track_lookup(p);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(100u, e->size);
    EXPECT_NE(0u, e->caller);
    mem_track_set_caller(p, 0x1234, 100);
    EXPECT_EQ(0x1234u, mem_track_lookup(p)->caller);
    p = zelt_realloc(p, 5000);
    ASSERT_NE(nullptr, p);
    // Growing from 100 to 5000 bytes may move the block, so the lookup uses the new pointer and
    // expects the entry to have followed it.
    EXPECT_EQ(5000u, mem_track_lookup(p)->size);
    EXPECT_TRUE(mem_default_heap()->flags & MEM_HEAP_FLAG_BINS);
    zelt_free(p);
    EXPECT_EQ(nullptr, mem_track_lookup(p));

    // Fits the area, but not with its header: no block, so the recorder runs.
    const uint32_t too_big = mem_default_heap()->area_bytes - 8;
    // The 12-byte header is larger than the 8 bytes left over, so this needs four bytes more than
    // the area has.
    EXPECT_EQ(nullptr, zelt_malloc(too_big));
    EXPECT_EQ(1u, mem_heap_default_fail_count());
    const mem_fail_record *r = mem_heap_default_fail_record(0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(too_big, r->size);
    // The largest free run is what the kernel's own blocks leave of the area.
    EXPECT_LT(r->runs[0], too_big);
    EXPECT_GT(r->runs[0], mem_default_heap()->area_bytes / 2);
    zelt_free(nullptr);
  });
}

mem_heap_state g_isr_heap;
void *g_isr_block;
void isr_alloc(uintptr_t) { g_isr_block = mem_malloc(&g_isr_heap, 32); }

TEST(Heap, InterruptSafeHeapServesInterruptHandlers) {
  htest::run([] {
    mem_heap_init(&g_isr_heap, g_area, kSmallArea, nullptr);
    // Switched straight after the set-up, before any block is handed out, so that the handler's
    // allocation and the thread's release use the same kind of lock.
    EXPECT_EQ(1, mem_heap_use_isr_lock(&g_isr_heap));
    in_isr(isr_alloc, 0);
    ASSERT_NE(nullptr, g_isr_block);
    mem_free(&g_isr_heap, g_isr_block);  // thread context, same lock pair
    EXPECT_EQ(1u, g_isr_heap.block_count);
  });
}

// ---- corruption and misuse stop the system ------------------------------

mem_heap_state g_h;
// Initialising a valid heap again changes nothing, so these helpers rely on each death test
// running in its own child process, where g_h starts out zeroed.
void init_small() { mem_heap_init(&g_h, g_area, kSmallArea, nullptr); }
void init_binned() { mem_heap_init(&g_h, g_area, kBinnedArea, nullptr); }

TEST(HeapDeath, DoubleFree) {
  EXPECT_FATAL_AT(([] {
                    init_small();
                    void *p = mem_malloc(&g_h, 10);
                    // A used block next to p keeps it from merging with the free rest, so its
                    // header still stands when the second free looks at it.
                    mem_malloc(&g_h, 10);
                    mem_free(&g_h, p);
                    mem_free(&g_h, p);
                  }),
                  "memheap:1843");
}

TEST(HeapDeath, OverwrittenUsedHeaderIsCaughtAtFree) {
  EXPECT_FATAL_AT(([] {
                    init_small();
                    auto *p = static_cast<uint8_t *>(mem_malloc(&g_h, 10));
                    // The real size is 32. As 64 is a multiple of the granule too, the number
                    // alone does not look wrong.
                    header_of(p)->size = 64;  // a stray write
                    mem_free(&g_h, p);
                  }),
                  "memheap:1186");
}

TEST(HeapDeath, OverwrittenFreeHeaderIsCaughtByTheNextWalk) {
  EXPECT_FATAL_AT(([] {
                    init_small();
                    auto *p = static_cast<uint8_t *>(mem_malloc(&g_h, 10));
                    // The 32-byte block has 20 bytes behind its header, so 22 zeroes spill two
                    // bytes into the next one.
                    std::memset(p, 0, 22);  // overruns into the guard of the free block behind it
                    mem_heap_stats s;
                    mem_heap_stats_get(&g_h, &s);
                  }),
                  "memheap:1189");
}

TEST(HeapDeath, OverwrittenBinnedBlockIsCaughtByTheSearch) {
  EXPECT_FATAL_AT(([] {
                    init_binned();
                    void *a = mem_malloc(&g_h, 100);
                    mem_malloc(&g_h, 100);
                    mem_free(&g_h, a);
                    // The damaged block is free and sits in a bin; asking for the same size again
                    // makes the search come across it.
                    header_of(a)->link ^= 0x40;
                    mem_malloc(&g_h, 100);
                  }),
                  "memheap:1053");
}

TEST(HeapDeath, FreeOfAForeignPointer) {
  EXPECT_FATAL_AT(([] {
                    init_small();
                    static uint8_t other[64];
                    mem_free(&g_h, other + 16);
                  }),
                  "memheap:1838");
}

TEST(HeapDeath, UninitialisedHeapRecord) {
  EXPECT_FATAL_AT(([] {
                    // A static record starts as zeroes, so the free must stop on the record
                    // although the pointer lies in a real area.
                    static mem_heap_state never;
                    mem_free(&never, g_area + 16);
                  }),
                  "memheap:1800");
}

TEST(HeapDeath, ThirtySecondHeap) {
  EXPECT_FATAL_AT(([] {
                    static mem_heap_state heaps[MEM_HEAP_MAX_HEAPS + 1];
                    alignas(16) static uint8_t areas[MEM_HEAP_MAX_HEAPS + 1][256];
                    // The default heap already holds a slot, so the slots run out before the loop
                    // does.
                    for (auto i = 0u; i <= MEM_HEAP_MAX_HEAPS; i++)
                      mem_heap_init(&heaps[i], areas[i], sizeof areas[i], nullptr);
                  }),
                  "memheap:1273");
}

TEST(HeapDeath, AreaTooSmallForItsLock) {
  EXPECT_FATAL_AT(([] { mem_heap_init(&g_h, g_area, 40, nullptr); }), "memheap:1291");
}

void isr_default_malloc(uintptr_t) { zelt_malloc(8); }

TEST(HeapDeath, DefaultHeapFromAnInterruptHandler) {
  // The default heap has not been switched to the interrupt-safe lock, so an allocation in a
  // handler has to stop the system.
  EXPECT_FATAL_AT(([] { in_isr(isr_default_malloc, 0); }), "memheap:1550");
}

// The default heap comes up at the first allocation, which the kernel's own
// thread creation makes; so the area is withdrawn before any kernel runs.
TEST(HeapDeath, DefaultHeapWithoutItsArea) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Written out by hand because EXPECT_FATAL_AT publishes a valid area itself. The exit with 0
  // makes the test fail if the kernel comes up after all.
  EXPECT_EXIT(
      {
        ktest::echo_console();
        hw_board_init();
        mem_heap_default_area_publish(nullptr, 0);
        ktest::run_in_kernel([] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL vemtheap:427");
}

}  // namespace
