// Pending-update tree: ordered map of (level byte, key) over a fixed node
// pool, and the two cursors the page-table flush runs side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "err.h"
#include "fs_counters.h"
#include "fs_pm_pending.h"
#include "kernel_harness.h"

namespace {

using Key = std::pair<uint8_t, uint32_t>;  // (level byte, key): the tree's order
struct Val {
  uint32_t value;
  uint8_t tag;
};

class PmPending : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs_malloc_init();
  }
  void init(uint32_t n) { fs_journal_init(&t, n); }
  void put(uint32_t key, uint8_t level, uint32_t value, uint8_t tag) {
    fs_journal_insert(&t, key, level, value, tag);
    model[{level, key}] = {value, tag};
  }
  // Every update the model holds is found with its value and tag, nothing
  // else is, the tree is sound, and an in-order walk gives the model's order.
  void expect_matches_model() {
    ASSERT_EQ(1, fs_journal_check(&t));
    EXPECT_EQ(model.size(), fs_journal_count(&t));
    for (const auto &[k, v] : model) {
      uint32_t value = 0;
      uint8_t tag = 0;
      ASSERT_EQ(1, fs_journal_find(&t, k.second, k.first, &value, &tag)) << int(k.first) << ":" << k.second;
      EXPECT_EQ(v.value, value);
      EXPECT_EQ(v.tag, tag);
    }
    auto it = model.begin();
    for (uint16_t n = fs_journal_minimum(&t, t.root); n != 0; n = fs_journal_successor(&t, n), ++it) {
      ASSERT_NE(model.end(), it);
      EXPECT_EQ(it->first.first, t.levels[n]);
      EXPECT_EQ(it->first.second, t.keys[n]);
    }
    EXPECT_EQ(model.end(), it);
  }
  uint16_t node_of(uint32_t key, uint8_t level) {
    for (uint16_t n = fs_journal_minimum(&t, t.root); n != 0; n = fs_journal_successor(&t, n))
      if (t.keys[n] == key && t.levels[n] == level) return n;
    return 0;
  }

  fs_journal t{};
  std::map<Key, Val> model;
};

TEST_F(PmPending, InsertReplaceFindAndRemoveCases) {
  init(64);
  struct Step {
    char op;  // 'i' insert, 'r' remove, 'f' find (expect found), 'm' find (expect missing)
    uint32_t key;
    uint8_t level;
    uint32_t value;
    uint8_t tag;
  };
  const Step steps[] = {
      {'m', 5, 3, 0, 0},           // empty tree
      {'i', 5, 3, 100, 7},         // first node is the root
      {'f', 5, 3, 100, 7},
      {'m', 5, 67, 0, 0},          // same key, other table: a different update
      {'i', 5, 67, 200, 7},
      {'i', 5, 3, 101, 9},         // same (key, level): replaced in place, no node used
      {'f', 5, 3, 101, 9},
      {'i', 0, 3, 1, 1},           // key 0 and the largest key are ordinary keys
      {'i', 0xFFFFFFFFu, 3, 2, 2},
      {'i', 4, 2, 3, 3},           // a lower level sorts first even with a larger key
      {'i', 0xFFFFFFFEu, 1, 4, 4},
      {'r', 5, 3, 0, 0},           // removing an inner node keeps the others
      {'m', 5, 3, 0, 0},
      {'f', 5, 67, 200, 7},
      {'i', 5, 3, 102, 10},        // reinserting reuses a freed node
      {'f', 5, 3, 102, 10},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << " " << s.key << "/" << int(s.level));
    uint32_t value = 0;
    uint8_t tag = 0;
    switch (s.op) {
      case 'i': put(s.key, s.level, s.value, s.tag); break;
      case 'r': {
        const uint16_t n = node_of(s.key, s.level);
        ASSERT_NE(0, n);
        fs_journal_remove(&t, n);
        model.erase({s.level, s.key});
        break;
      }
      case 'f':
        ASSERT_EQ(1, fs_journal_find(&t, s.key, s.level, &value, &tag));
        EXPECT_EQ(s.value, value);
        EXPECT_EQ(s.tag, tag);
        break;
      case 'm': EXPECT_EQ(0, fs_journal_find(&t, s.key, s.level, &value, &tag)); break;
    }
    expect_matches_model();
  }
  EXPECT_EQ(64u - model.size() - 1, fs_journal_free_count(&t));
  EXPECT_EQ(64u, fs_journal_capacity(&t));
}

TEST_F(PmPending, StaysBalancedAndOrderedThroughRandomInsertsAndRemovals) {
  init(1024);
  std::mt19937 rng(12345);
  for (int round = 0; round < 6000; round++) {
    const uint32_t key = rng() % 700;
    const uint8_t level = (uint8_t)((rng() % 2) * 64 + 1 + rng() % 3);
    if (rng() % 3 != 0 && fs_journal_free_count(&t) > 0) {
      put(key, level, rng(), (uint8_t)rng());
    } else if (!model.empty()) {
      auto it = model.lower_bound({level, key});
      if (it == model.end()) it = model.begin();
      const uint16_t n = node_of(it->first.second, it->first.first);
      ASSERT_NE(0, n);
      fs_journal_remove(&t, n);
      model.erase(it);
    }
    if (round % 500 == 0) expect_matches_model();
  }
  expect_matches_model();
}

TEST_F(PmPending, PoolOfNHoldsNMinusOneUpdatesAndTheNextInsertIsFatal) {
  init(1024);
  for (uint32_t i = 0; i < 1023; i++) put(i * 3, 2, i, 1);
  EXPECT_EQ(0u, fs_journal_free_count(&t));
  put(6, 2, 77, 2);  // a replacement still fits
  expect_matches_model();
  KTEST_EXPECT_FATAL(fs_journal_insert(&t, 1, 2, 0, 0));
}

TEST_F(PmPending, TagCursorVisitsOneLogPagesUpdatesInOrderAndCanRemoveThem) {
  init(128);
  for (uint32_t k = 0; k < 40; k++) put(k, (uint8_t)(k % 2 ? 67 : 3), k * 10, (uint8_t)(k % 3));
  fs_journal_tag_start(&t, 1);
  std::vector<Key> seen;
  while (fs_journal_tag_next(&t, 1)) {
    uint32_t key;
    uint8_t level, tag;
    fs_journal_tag_current(&t, &key, &level, nullptr, &tag);
    EXPECT_EQ(1, tag);
    seen.push_back({level, key});
  }
  std::vector<Key> want;
  for (const auto &[k, v] : model)
    if (v.tag == 1) want.push_back(k);
  EXPECT_EQ(want, seen);
  for (const Key &k : want) model.erase(k);
  expect_matches_model();
  KTEST_EXPECT_FATAL(fs_journal_tag_current(&t, nullptr, nullptr, nullptr, nullptr));
}

// The flush pattern: the tag cursor picks an update, the range cursor folds
// and removes every update of that page's range. The tag cursor must stay
// valid and still find the rest of its tag, including updates the range
// visit removed being passed over rather than revisited.
TEST_F(PmPending, RangeVisitThatRemovesAsItGoesKeepsTheTagCursorValid) {
  init(256);
  for (uint32_t k = 0; k < 120; k++) put(k, 2, k, (uint8_t)(k % 4 == 0 ? 9 : 5));
  for (uint32_t k = 0; k < 20; k++) put(k, 66, k, 9);  // the other table, same page range
  fs_journal_tag_start(&t, 9);
  std::vector<Key> tag_visits;
  int ranges = 0;
  while (fs_journal_tag_next(&t, 1)) {
    uint32_t key;
    uint8_t level;
    fs_journal_tag_current(&t, &key, &level, nullptr, nullptr);
    tag_visits.push_back({level, key});
    const uint32_t first = key & ~31u, last = first | 31u;
    fs_journal_range_start(&t, level, first, last);
    while (fs_journal_range_next(&t, 1)) {
      uint32_t rk;
      uint8_t rl;
      fs_journal_range_current(&t, &rk, &rl, nullptr, nullptr);
      EXPECT_EQ(level, rl);
      EXPECT_GE(rk, first);
      EXPECT_LE(rk, last);
      EXPECT_NE(key, rk);  // the tag cursor's own node is passed over
    }
    ranges++;
    ASSERT_EQ(1, fs_journal_check(&t));
  }
  // One tag visit per 32-key page of each level: the rest of the page's
  // tagged updates went with the range.
  const std::vector<Key> want = {{2, 0}, {2, 32}, {2, 64}, {2, 96}, {66, 0}};
  EXPECT_EQ(want, tag_visits);
  EXPECT_EQ(5, ranges);
  EXPECT_EQ(0u, fs_journal_count(&t));
  EXPECT_EQ(1, fs_journal_check(&t));
}

TEST_F(PmPending, RangeCursorStopsAtTheFirstNodeOutsideAndRemoveRangeClearsOnlyItsRange) {
  init(64);
  for (uint32_t k : {10u, 11u, 12u, 20u, 21u}) put(k, 1, k, 0);
  put(11, 2, 0, 0);  // same key, next level
  fs_journal_range_start(&t, 1, 11, 20);
  std::vector<uint32_t> keys;
  while (fs_journal_range_next(&t, 0)) {
    uint32_t k;
    fs_journal_range_current(&t, &k, nullptr, nullptr, nullptr);
    keys.push_back(k);
  }
  EXPECT_EQ((std::vector<uint32_t>{11, 12, 20}), keys);
  KTEST_EXPECT_FATAL(fs_journal_range_current(&t, nullptr, nullptr, nullptr, nullptr));

  EXPECT_EQ(3u, fs_journal_remove_range(&t, 1, 11, 20));
  for (uint32_t k : {11u, 12u, 20u}) model.erase({1, k});
  expect_matches_model();
}

}  // namespace
