// Atomic word operations: results by case, and atomicity under contention.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zelt.h"

namespace {

TEST(Atomic, ResultsAndStoredValues) {
  volatile uint32_t w = 0;
  EXPECT_EQ(zelt_atomic_dec_return(&w), 0xFFFFFFFFu);  // wraps, no check
  EXPECT_EQ(zelt_atomic_inc_return(&w), 0u);
  EXPECT_EQ(zelt_atomic_inc_return(&w), 1u);
  zelt_atomic_inc(&w);
  EXPECT_EQ(w, 2u);
  zelt_atomic_dec(&w);
  EXPECT_EQ(w, 1u);

  EXPECT_EQ(zelt_atomic_compare_and_set(&w, 1u, 7u), 1);
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(zelt_atomic_compare_and_set(&w, 1u, 9u), 0);
  EXPECT_EQ(w, 7u);

  EXPECT_EQ(zelt_atomic_set(&w, 42u), 42u);  // the value stored, not the old one
  EXPECT_EQ(w, 42u);
  w = 0xFFFFFFFFu;
  zelt_atomic_inc(&w);
  EXPECT_EQ(w, 0u);
}

TEST(Atomic, NoUpdateIsLostUnderContention) {
  volatile uint32_t counter = 0;
  volatile uint32_t cas_wins = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        zelt_atomic_inc_return(&counter);
        zelt_atomic_inc(&counter);
        zelt_atomic_dec(&counter);
        // Compare-and-set increment loop: every win is one increment.
        for (;;) {
          const uint32_t v = cas_wins;
          if (zelt_atomic_compare_and_set(&cas_wins, v, v + 1)) break;
        }
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, uint32_t{kThreads * kRounds});
  EXPECT_EQ(cas_wins, uint32_t{kThreads * kRounds});
}

}  // namespace
