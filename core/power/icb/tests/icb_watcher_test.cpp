// Threshold watchers: which crossings set a flag, that a set flag stays
// until cleared, and what the callback is told.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "icbarb.h"

namespace {

// Runs icb_arb_threshold_check directly on zeroed watchers the tests build themselves, so no
// arbiter node is involved. The callback record copies each report into g_reports and counts calls
// through the watcher's context pointer. The first test feeds a pair of value sets per table row
// and compares flags, call count and report; the second keeps one watcher through a sequence,
// where each check depends on the values and flags the last one left.
std::vector<icb_threshold_report> g_reports;
void record(icb_threshold_watcher *, const icb_threshold_report *r, void *context) {
  g_reports.push_back(*r);
  ++*static_cast<int *>(context);
}

struct Values {
  uint64_t ib, ab, total;
};

TEST(IcbWatcher, CrossingsSetTheirThresholdsFlag) {
  struct Case {
    const char *what;
    uint32_t kind;
    uint8_t both;
    // Indexed as in the watcher, [compared value][threshold]; the second row matters to kind 3
    // alone, so the other kinds leave it zero.
    uint64_t t[2][2];
    Values before, now;
    uint8_t crossed0, crossed1;
  };
  // Reaching a threshold counts as crossing it: Ab going from 499 to 500 sets the flag for 500 and
  // leaves the one for 900 clear.
  const Case cases[] = {
      {"Ab rises onto the first threshold", ICB_WATCH_AB_SUM, 0, {{500, 900}, {}}, {0, 499, 0}, {0, 500, 0}, 1, 0},
      {"Ab rises past both", ICB_WATCH_AB_SUM, 0, {{500, 900}, {}}, {0, 0, 0}, {0, 1000, 0}, 1, 1},
      {"Ab stays above: no crossing", ICB_WATCH_AB_SUM, 0, {{500, 900}, {}}, {0, 600, 0}, {0, 700, 0}, 0, 0},
      {"a fall is no crossing one way", ICB_WATCH_AB_SUM, 0, {{500, 900}, {}}, {0, 600, 0}, {0, 100, 0}, 0, 0},
      {"a fall with both directions", ICB_WATCH_AB_SUM, 1, {{500, 900}, {}}, {0, 600, 0}, {0, 100, 0}, 1, 0},
      {"Ib maximum, not the Ab sum", ICB_WATCH_IB_MAX, 0, {{500, 900}, {}}, {0, 0, 0}, {600, 0, 0}, 1, 0},
      {"Ib watcher ignores Ab", ICB_WATCH_IB_MAX, 0, {{500, 900}, {}}, {0, 0, 0}, {0, 1000, 1000}, 0, 0},
      {"the total", ICB_WATCH_TOTAL, 0, {{500, 900}, {}}, {0, 0, 0}, {0, 0, 950}, 1, 1},
      {"kind 3: Ab against the second pair", ICB_WATCH_IB_AND_AB, 0, {{5000, 9000}, {10, 20}}, {0, 0, 0}, {0, 15, 0}, 1, 0},
      {"kind 3: Ib against the first pair", ICB_WATCH_IB_AND_AB, 0, {{5000, 9000}, {10, 20}}, {0, 0, 0}, {9000, 0, 0}, 1, 1},
      {"an unknown kind compares nothing", 7, 1, {{1, 1}, {1, 1}}, {0, 0, 0}, {5, 5, 5}, 0, 0},
  };
  for (const Case &c : cases) {
    int calls = 0;
    g_reports.clear();
    icb_threshold_watcher w{};
    w.kind = c.kind;
    w.both_directions = c.both;
    std::memcpy(w.thresholds, c.t, sizeof w.thresholds);
    w.callback = record;
    w.context = &calls;
    // This check only plants the previous values. It may set flags itself, and a set flag is not
    // checked again, so both are zeroed before the check under test.
    icb_arb_threshold_check(&w, c.before.ib, c.before.ab, c.before.total);
    w.crossed[0] = w.crossed[1] = 0;  // whatever the first values did
    calls = 0;
    g_reports.clear();
    icb_arb_threshold_check(&w, c.now.ib, c.now.ab, c.now.total);
    EXPECT_EQ(c.crossed0, w.crossed[0]) << c.what;
    EXPECT_EQ(c.crossed1, w.crossed[1]) << c.what;
    EXPECT_EQ(1, w.seen) << c.what;
    // One check makes at most one call, even when both thresholds are crossed, as with Ab going
    // from 0 to 1000.
    EXPECT_EQ((c.crossed0 || c.crossed1) ? 1 : 0, calls) << c.what;
    if (calls) {
      EXPECT_EQ(c.crossed0, g_reports[0].crossed[0]) << c.what;
      EXPECT_EQ(c.now.ab, g_reports[0].ab_sum) << c.what;
      EXPECT_EQ(c.now.ib, g_reports[0].ib_max) << c.what;
      EXPECT_EQ(c.now.total, g_reports[0].total) << c.what;
    }
  }
}

TEST(IcbWatcher, AFlagStaysUntilTheOwnerClearsIt) {
  int calls = 0;
  icb_threshold_watcher w{};
  w.kind = ICB_WATCH_AB_SUM;
  w.both_directions = 1;
  w.thresholds[0][0] = 100;
  w.thresholds[0][1] = 1000;
  w.callback = record;
  w.context = &calls;
  // The zeroed watcher remembers an Ab of 0, so 150 on the very first check already counts as a
  // rise past 100.
  icb_arb_threshold_check(&w, 0, 150, 0);
  EXPECT_EQ(1, calls);
  icb_arb_threshold_check(&w, 0, 50, 0);  // falls back: the flag is set already
  icb_arb_threshold_check(&w, 0, 150, 0);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(150u, w.last_ab_sum) << "values are remembered even without a crossing";
  icb_arb_watcher_clear(&w);
  EXPECT_EQ(0, w.crossed[0]);
  icb_arb_threshold_check(&w, 0, 50, 0);
  EXPECT_EQ(2, calls) << "cleared, the fall is seen";
  // The second threshold's flag is independent of the first's.
  icb_arb_threshold_check(&w, 0, 2000, 0);
  // The fall to 50 set the first flag again and nobody cleared it, so this call comes from the
  // second threshold alone: 50 to 2000 passes 1000.
  EXPECT_EQ(3, calls);
  EXPECT_EQ(1, w.crossed[1]);
}

}  // namespace
