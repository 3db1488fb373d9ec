// Pools: geometry, the system pools, memory levels and statistics, and the
// broken invariants that stop the system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_test_util.h"

using dsmtest::run_in_kernel;
using dsmtest::TestPool;

namespace {

// Exercises item pools through the dsm macros: how many items a block of memory yields, how
// registered thresholds turn changes of the free count into callbacks, and what the statistics
// report. Test bodies run inside run_in_kernel, whose result must be zero. A pool comes from
// TestPool, from memory set up by hand, or from dsm_init. Level callbacks append to the shared
// g_events, which the level test clears between its phases. The last part corrupts items or passes
// bad arguments in death tests and matches the reported fatal site, so those cases depend on the
// exact site text.
struct LevelEvent {
  int32_t level;
  int32_t op;
  uint16_t free_count;
  bool operator==(const LevelEvent &o) const {
    return level == o.level && op == o.op && free_count == o.free_count;
  }
};
std::vector<LevelEvent> g_events;

// The callback gets no user pointer, so events go to the global g_events. The free count is read
// during the call, which lets a test tell at which draw or free the callback ran.
void record_level(dsm_pool_mgmt_table_type *pool, int32_t level, int32_t op) {
  g_events.push_back({level, op, pool->free_count});
}

// One row of the geometry table. The memory is sized for declared items of the adjusted sizes
// want_item_size and want_pad; want_items is how many really fit once alignment and pad have taken
// their share.
struct GeometryCase {
  uint16_t item_size;
  uint16_t pad;
  bool aligned;
  uint16_t want_item_size;
  uint16_t want_pad;
  uint32_t declared;
  uint32_t want_items;
};

}  // namespace

TEST(DsmPool, GeometryFollowsSizePadAndAlignment) {
  // Rounding 0xFFF0 up to a multiple of 32 would give 0x10000, which a uint16_t cannot hold, so
  // that row expects 0xFFE0, the largest multiple that fits. A pad of 9 becomes 40 because 8 is
  // too small and 40 is the next value of the form 32n + 8. No row sets both size and pad, since
  // that combination is fatal.
  const GeometryCase cases[] = {
      {100, 0, true, 128, 8, 10, 10},     // size raised to a multiple of 32
      {128, 0, false, 128, 8, 10, 9},     // 32 bytes off alignment: one item less
      {64, 0, true, 64, 8, 4, 4},
      {0xFFF0, 0, true, 0xFFE0, 8, 2, 2}, // capped
      {0, 0, true, 0, 8, 5, 5},           // duplicate pool
      // Pad: 8 more than a multiple of 32. Lead plus a pad of 40 exceeds the
      // declaration's 31 bytes of slack, so one item less even when aligned.
      {0, 9, true, 0, 40, 5, 4},
      {0, 40, true, 0, 40, 5, 4},
  };
  ASSERT_EQ(run_in_kernel([&] {
              for (const GeometryCase &c : cases) {
                SCOPED_TRACE(testing::Message() << "item " << c.item_size << " pad " << c.pad);
                const uint32_t bytes = DSM_POOL_MEM_SIZE(c.declared, c.want_item_size, c.want_pad);
                // Two spare alignment units cover the rounding up of the start address and the
                // extra 32-byte shift of the unaligned row, so the range given to the pool stays
                // inside the vector.
                std::vector<uint8_t> raw(bytes + 2 * DSM_POOL_ALIGN);
                auto base = (reinterpret_cast<uintptr_t>(raw.data()) + DSM_POOL_ALIGN - 1) /
                            DSM_POOL_ALIGN * DSM_POOL_ALIGN;
                if (!c.aligned) base += 32;
                dsm_pool_mgmt_table_type pool{};
                const uint32_t n = DSM_INIT_POOL(&pool, reinterpret_cast<void *>(base), bytes,
                                                 c.item_size, c.pad, nullptr);
                EXPECT_EQ(n, c.want_items);
                EXPECT_EQ(pool.item_size, c.want_item_size);
                EXPECT_EQ(pool.pad_size, c.want_pad);
                EXPECT_EQ(pool.free_count, n);
                // No threshold has been registered, so there is no current level and the index is
                // -1.
                EXPECT_EQ(pool.level_index, -1);
                // Every item lies inside the memory, its buffer and foot cookie too,
                // and so does the free stack; all n can be drawn, then none.
                auto *end = reinterpret_cast<uint8_t *>(base) + bytes;
                EXPECT_LE(reinterpret_cast<uint8_t *>(pool.free_stack + n), end);
                std::vector<dsm_item_type *> drawn;
                for (uint32_t i = 0; i < n; ++i) {
                  dsm_item_type *item = DSM_NEW_BUFFER(&pool);
                  ASSERT_NE(item, nullptr);
                  drawn.push_back(item);
                  EXPECT_GE(reinterpret_cast<uintptr_t>(item), base);
                  EXPECT_LE(dsmi::foot_cookie(item) + sizeof(uint32_t), end);
                  EXPECT_EQ(item->head_cookie, DSM_HEAD_COOKIE);
                  EXPECT_EQ(item->data, reinterpret_cast<uint8_t *>(item) + DSM_ITEM_HEADER_SIZE);
                  EXPECT_EQ(item->ref_count, 1);
                  // Payloads can be 64-byte aligned throughout the pool only if the base is
                  // aligned, no pad was asked for and the size is a multiple of 64. 0xFFE0 leaves
                  // a remainder of 32, so the capped row skips this check; the duplicate pool
                  // without a pad does not, as 0 % 64 is 0.
                  if (c.aligned && c.pad == 0 && c.want_item_size % 64 == 0) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(item->data) % 64, 0u);
                  }
                }
                EXPECT_EQ(DSM_NEW_BUFFER(&pool), nullptr);
                for (dsm_item_type *item : drawn) DSM_FREE_BUFFER(item);
                EXPECT_EQ(pool.free_count, n);
                // A new pool is initialised for each row in the same kernel run, so its lock is
                // deleted before the record holding the pointer goes out of scope.
                dsmi::delete_lock(pool.lock);
                dsm_pool_list = nullptr;  // the pool record dies with this scope
              }
            }),
            0);
}

TEST(DsmPool, StartupCreatesTheSystemPoolsOnce) {
  ASSERT_EQ(run_in_kernel([] {
              dsm_init();
              EXPECT_EQ(dsm_small_item_pool.item_count, 127u);
              EXPECT_EQ(dsm_small_item_pool.item_size, 128u);
              EXPECT_EQ(dsm_large_item_pool.item_count, 99u);
              EXPECT_EQ(dsm_large_item_pool.item_size, 1024u);
              EXPECT_EQ(dsm_dup_item_pool.item_count, 99u);
              EXPECT_EQ(dsm_dup_item_pool.item_size, 0u);
              // Thresholds in ascending order; identifiers 6 and 10 as the
              // flow-controlled users expect them.
              const dsm_mem_level_entry_type *lv = dsm_large_item_pool.levels;
              // Read the two arrays as pairs: identifier 0 at 1 free item, 2 at 3, then 3, 6 and 7
              // together at 7, and 10 and 11 together at 11. Identifiers may have gaps, so an
              // identifier is not an index into the table.
              const int8_t ids[] = {0, 2, 3, 6, 7, 10, 11};
              const uint16_t th[] = {1, 3, 7, 7, 7, 11, 11};
              for (int i = 0; i < 7; ++i) {
                EXPECT_EQ(lv[i].level, ids[i]);
                EXPECT_EQ(lv[i].threshold, th[i]);
              }
              // The entry after the last used one carries the empty marker that ends the table.
              EXPECT_EQ(lv[7].level, DSM_MEM_LEVEL_EMPTY);
              EXPECT_EQ(dsm_dup_item_pool.levels[0].threshold, 25u);
              EXPECT_EQ(dsm_dup_item_pool.levels[1].threshold, 50u);
              // level_index is a position in the table, counted from zero, of the highest
              // threshold the free count has reached. With the pool full, that is the twelfth
              // entry.
              EXPECT_EQ(dsm_small_item_pool.level_index, 11);

              // Holding one item makes a rebuild visible: a second initialisation that started the
              // pool afresh would put the free count back to 127 instead of leaving 126.
              dsm_item_type *held = DSM_NEW_BUFFER(DSM_SMALL_ITEM_POOL);
              ASSERT_NE(held, nullptr);
              dsm_init();  // already valid: left alone
              EXPECT_EQ(dsm_small_item_pool.free_count, 126u);
              // Counting list entries shows that the second dsm_init did not link a pool again.
              // Other pools on the list are ignored.
              int listed = 0;
              for (auto *p = dsm_pool_list; p != nullptr; p = p->next_pool) {
                listed += (p == DSM_SMALL_ITEM_POOL || p == DSM_LARGE_ITEM_POOL ||
                           p == DSM_DUP_ITEM_POOL);
              }
              EXPECT_EQ(listed, 3);
              DSM_FREE_BUFFER(held);
            }),
            0);
}

// Down callbacks fire as the free count drops below a threshold, up
// callbacks as it reaches the threshold again; levels with one threshold
// fire in one call, in table order.
TEST(DsmPool, LevelCallbacksFireOncePerLevelCrossed) {
  ASSERT_EQ(run_in_kernel([] {
              TestPool tp(10, 32);
              ASSERT_EQ(tp.items(), 10u);
              dsm_pool_mgmt_table_type *pool = tp.get();
              // Registered out of order on purpose: the table sorts by threshold into identifiers
              // 0, 1, 2, 3 at 2, 5, 5, 8. All ten items are free, so the last entry, index 3, is
              // current.
              dsm_reg_mem_event_level(pool, 3, 8);
              dsm_reg_mem_event_level(pool, 1, 5);
              dsm_reg_mem_event_level(pool, 2, 5);
              dsm_reg_mem_event_level(pool, 0, 2);
              EXPECT_EQ(pool->level_index, 3);
              for (uint32_t id = 0; id < 4; ++id) {
                dsm_reg_mem_event_cb(pool, id, DSM_MEM_OP_NEW, record_level);
                dsm_reg_mem_event_cb(pool, id, DSM_MEM_OP_FREE, record_level);
              }
              std::vector<dsm_item_type *> held;
              for (int i = 0; i < 10; ++i) held.push_back(DSM_NEW_BUFFER(pool));
              // The draw from an empty pool returns null, and the exact comparison below shows
              // that it adds no event.
              EXPECT_EQ(DSM_NEW_BUFFER(pool), nullptr);
              // Each row is identifier, operation (0 for a draw, 1 for a free) and free count.
              // Going down, the table is walked from its end: the draw from 5 to 4 reports
              // identifier 2 before 1. Going up, the free from 4 to 5 reports 1 before 2.
              const std::vector<LevelEvent> down = {
                  {3, 0, 7}, {2, 0, 4}, {1, 0, 4}, {0, 0, 1}};
              EXPECT_EQ(g_events, down);
              EXPECT_EQ(pool->level_index, -1);
              g_events.clear();
              for (dsm_item_type *it : held) DSM_FREE_BUFFER(it);
              const std::vector<LevelEvent> up = {{0, 1, 2}, {1, 1, 5}, {2, 1, 5}, {3, 1, 8}};
              EXPECT_EQ(g_events, up);
              EXPECT_EQ(pool->level_index, 3);
              EXPECT_EQ(pool->min_free_count, 0u);
              g_events.clear();
            }),
            0);
}

TEST(DsmPool, SecondThresholdForAnIdentifierReplacesAndResorts) {
  ASSERT_EQ(run_in_kernel([] {
              TestPool tp(10, 32);
              dsm_pool_mgmt_table_type *pool = tp.get();
              dsm_reg_mem_event_level(pool, 1, 5);
              dsm_reg_mem_event_level(pool, 2, 7);
              dsm_reg_mem_event_cb(pool, 1, DSM_MEM_OP_NEW, record_level);
              // Moving identifier 1 from 5 to 12 puts it behind identifier 2 at 7. With 10 items
              // free, 7 is reached and 12 is not, so the current index becomes 0.
              dsm_reg_mem_event_level(pool, 1, 12);  // above the free count
              EXPECT_EQ(pool->levels[0].level, 2);
              EXPECT_EQ(pool->levels[1].level, 1);
              EXPECT_EQ(pool->levels[1].threshold, 12u);
              EXPECT_EQ(pool->levels[1].down_cb, &record_level);  // moved with its entry
              // An empty third entry proves that the old threshold was replaced and not kept
              // beside the new one.
              EXPECT_EQ(pool->levels[2].level, DSM_MEM_LEVEL_EMPTY);
              EXPECT_EQ(pool->level_index, 0);
            }),
            0);
}

TEST(DsmPool, StatisticsResetTheirWatermarksOnRead) {
  ASSERT_EQ(run_in_kernel([] {
              TestPool tp(6, 32);
              // Three draws take the free count from 6 to 3, and one free brings it to 4. The
              // first read therefore reports low 3, high 6 and current 4.
              dsm_item_type *a = DSM_NEW_BUFFER(tp.get());
              dsm_item_type *b = DSM_NEW_BUFFER(tp.get());
              dsm_item_type *c = DSM_NEW_BUFFER(tp.get());
              DSM_FREE_BUFFER(c);
              dsm_pool_stats_type s{};
              dsm_pool_get_stats(tp.get(), &s);
              EXPECT_EQ(s.pool, tp.get());
              EXPECT_EQ(s.item_count, 6u);
              EXPECT_EQ(s.free_count, 4u);
              EXPECT_EQ(s.low_free_count, 3u);
              EXPECT_EQ(s.high_free_count, 6u);
              // The first read restarted both watermarks at the current count, so without traffic
              // in between they both read 4. min_free_count is separate and keeps the lifetime low
              // of 3.
              dsm_pool_get_stats(tp.get(), &s);
              EXPECT_EQ(s.low_free_count, 4u);
              EXPECT_EQ(s.high_free_count, 4u);
              EXPECT_EQ(tp.get()->min_free_count, 3u);
              DSM_FREE_BUFFER(a);
              DSM_FREE_BUFFER(b);
            }),
            0);
}

TEST(DsmPool, FreedItemsAreRefilledAndTraced) {
  ASSERT_EQ(run_in_kernel([] {
              TestPool tp(2, 32);
              // __LINE__ + 1 stands for the statement directly below, so nothing, not even a
              // comment, may come between the two.
              const uint32_t alloc_line = __LINE__ + 1;
              dsm_item_type *item = DSM_NEW_BUFFER(tp.get());
              ASSERT_NE(item, nullptr);
              EXPECT_STREQ(item->trace_file, "pool_test.cpp");
              EXPECT_EQ(item->trace_line, alloc_line);
              EXPECT_EQ(item->ref_count, 1);
              EXPECT_EQ(item->capacity, 32u);
              item->user_word = 7;
              item->kind = 3;
              std::memset(item->data, 0x11, 32);
              item->length = 32;
              // The same adjacency is needed here. DSM_FREE_BUFFER returns null but leaves the
              // variable item unchanged, which lets the checks below look into the freed item
              // while the pool memory still exists.
              const uint32_t free_line = __LINE__ + 1;
              EXPECT_EQ(DSM_FREE_BUFFER(item), nullptr);
              EXPECT_EQ(item->trace_line, free_line);
              EXPECT_EQ(item->ref_count, 0);
              for (int i = 0; i < 32; ++i) EXPECT_EQ(item->data[i], DSM_DATA_FILL);
              dsm_item_type *again = DSM_NEW_BUFFER(tp.get());
              EXPECT_EQ(again, item);  // a stack: last freed, first out
              // The fields set before the free must not leak to the next owner of the item.
              EXPECT_EQ(again->user_word, 0u);
              EXPECT_EQ(again->kind, 0);
              EXPECT_EQ(again->length, 0u);
              DSM_FREE_BUFFER(again);
            }),
            0);
}

// ---- broken invariants ------------------------------------------------------

struct FatalCase {
  const char *name;
  void (*body)();
  const char *where;  // regex after "ERR_FATAL "
};

// Test names carry the case; keep the byte dump out of them.
void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

class DsmPoolFatal : public testing::TestWithParam<FatalCase> {};

namespace {

alignas(64) uint8_t g_mem[DSM_POOL_MEM_SIZE(4, 64, 8) + 64];
dsm_pool_mgmt_table_type g_pool;

// Builds the pool anew over g_mem on each call, so a case that calls it twice initialises the same
// record twice. Items have 64-byte buffers, the size the overrun and length cases count on.
dsm_pool_mgmt_table_type *small_pool() {
  DSM_INIT_POOL(&g_pool, g_mem, sizeof g_mem, 64, 0, nullptr);
  return &g_pool;
}

const FatalCase kFatalCases[] = {
    {"HeadCookie",
     [] {
       dsm_item_type *item = DSM_NEW_BUFFER(small_pool());
       item->head_cookie = 0;
       DSM_FREE_BUFFER(item);
     },
     "dsmi:194"},
    {"FootCookieOverrun",
     [] {
       dsm_item_type *item = DSM_NEW_BUFFER(small_pool());
       // The head cookie stays intact, so the check has to get as far as the foot cookie behind
       // the 64 bytes to notice the damage.
       std::memset(item->data, 0, 64 + 4);  // four bytes past the buffer
       DSM_FREE_BUFFER(item);
     },
     "dsmi:202"},
    {"DataOutsideBuffer",
     [] {
       dsm_item_type *item = DSM_NEW_BUFFER(small_pool());
       item->data -= 1;
       DSM_FREE_BUFFER(item);
     },
     "dsmi:224"},
    {"LengthBeyondEnd",
     [] {
       dsm_item_type *item = DSM_NEW_BUFFER(small_pool());
       item->length = 65;
       DSM_FREE_BUFFER(item);
     },
     "dsmi:234"},
    {"NullPool", [] { DSM_NEW_BUFFER(nullptr); }, "dsmi:285"},
    {"LowPoolAddress",
     [] { DSM_NEW_BUFFER(reinterpret_cast<dsm_pool_mgmt_table_type *>(0x80)); }, "dsmi:286"},
    {"UninitialisedPool",
     [] {
       static dsm_pool_mgmt_table_type never{};
       DSM_NEW_BUFFER(&never);
     },
     "dsmi:291"},
    {"ItemSizeAndPad",
     [] { DSM_INIT_POOL(&g_pool, g_mem, sizeof g_mem, 64, 8, nullptr); }, "dsm_pool:203"},
    {"CallbackWithoutThreshold",
     [] { dsm_reg_mem_event_cb(small_pool(), 4, DSM_MEM_OP_NEW, record_level); },
     "dsm_pool:375"},
    {"LevelIdentifierTooLarge", [] { dsm_reg_mem_event_level(small_pool(), 25, 1); },
     "dsmi:321"},
    {"BadOperation",
     [] {
       dsm_reg_mem_event_level(small_pool(), 4, 1);
       // Operation 2 is neither of the two known values, 0 for a draw and 1 for a free.
       dsm_reg_mem_event_cb(small_pool(), 4, 2, record_level);
     },
     "dsmi:351"},
    {"StatsWithoutRecord", [] { dsm_pool_get_stats(small_pool(), nullptr); }, "dsm_pool:717"},
};

}  // namespace

TEST_P(DsmPoolFatal, StopsTheSystem) {
  // The threadsafe style runs the test binary again for the child process, so the fatal stop
  // happens outside the parent and leaves its state alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase &c = GetParam();
  EXPECT_DSM_FATAL(std::string(c.where), c.body());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(DsmPool, DsmPoolFatal, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase> &i) { return i.param.name; });

TEST(DsmPoolDeath, DoubleFreeNamesTheFirstFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        run_in_kernel([] {
          dsm_item_type *item = DSM_NEW_BUFFER(small_pool());
          DSM_FREE_BUFFER(item);
          DSM_FREE_BUFFER(item);
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "freed twice, last op pool_test.cpp:[0-9]+.*ERR_FATAL dsmi:421");
}
