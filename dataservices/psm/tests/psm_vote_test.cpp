// The PSM votes and the arithmetic of the client library, on a clock the
// test sets: which active times have an encoding, how windows merge, when
// votes are complete and how they age, and the common PSM time.
#include <gtest/gtest.h>

#include <vector>

#include "psm.h"
#include "psm_internal.h"

namespace {

uint32_t g_now = 1000;
uint32_t test_clock() { return g_now; }

class PsmVotes : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    psm::vote_clock_set(test_clock);
    psm::vote_release_all();
  }
  void TearDown() override {
    psm::vote_release_all();
    psm::vote_clock_set(nullptr);
  }
  static void vote(int32_t id, uint32_t lower, uint32_t upper, uint32_t active = 0, uint32_t modem = 0) {
    ASSERT_EQ(psm::psm_vote_add(id), 0);
    ASSERT_EQ(psm::psm_vote_set(id, active, lower, upper, modem), 0);
  }
  static int64_t psm_time(uint32_t pull = 1800, uint32_t *modem = nullptr) {
    uint32_t t = 0;
    return psm::psm_vote_psm_time(pull, &t, modem) == 0 ? static_cast<int64_t>(t) : -1;
  }
};

psm_window win(uint32_t lo, uint32_t hi, uint8_t modem = 0) {
  psm_window w{};
  w.lower.format = w.upper.format = 1;
  w.lower.seconds = lo;
  w.upper.seconds = hi;
  w.modem_required = modem;
  return w;
}

TEST(PsmClient, RepresentableActiveTimes) {
  for (int32_t t : {0, 2, 62, 120, 180, 1860, 2160, 2520, 11160}) EXPECT_TRUE(psm_active_time_representable(t)) << t;
  for (int32_t t : {-2, 1, 61, 63, 90, 121, 1900, 2100, 2200, 11520}) EXPECT_FALSE(psm_active_time_representable(t)) << t;
}

TEST(PsmClient, MergeWindows) {
  struct Case {
    std::vector<psm_window> in;
    uint32_t lo, hi;
    uint8_t modem;
  } cases[] = {
      {{win(10, 100), win(50, 80), win(90, 200)}, 50, 80, 0},
      {{win(10, 20), win(30, 40)}, 10, 20, 0},
      {{win(90, 200, 1), win(10, 100), win(50, 80)}, 50, 80, 0},  // sorted first; [90,200] is not merged
      {{win(50, 80, 1), win(10, 100)}, 50, 80, 1},                // a merged window's flag counts
      {{win(10, 20), win(30, 40, 1)}, 10, 20, 0},                 // the second is not merged
      {{win(5, 5)}, 5, 5, 0},
  };
  for (Case &c : cases) {
    psm_window_list l{static_cast<int32_t>(c.in.size()), c.in.data()};
    psm_window out{};
    ASSERT_EQ(psm_client_merge_windows(&l, &out), 0);
    EXPECT_EQ(out.lower.seconds, c.lo);
    EXPECT_EQ(out.upper.seconds, c.hi);
    EXPECT_EQ(out.modem_required, c.modem);
    for (size_t i = 1; i < c.in.size(); i++) EXPECT_LE(c.in[i - 1].lower.seconds, c.in[i].lower.seconds);
  }
  std::vector<psm_window> bad = {win(10, 20), win(40, 30)};
  psm_window_list l{2, bad.data()};
  psm_window out{};
  EXPECT_EQ(psm_client_merge_windows(&l, &out), PSM_ERR_WINDOW);
  EXPECT_EQ(psm_client_merge_windows(nullptr, &out), PSM_ERR_WINDOW);
  EXPECT_EQ(psm_client_merge_windows(&l, nullptr), PSM_ERR_WINDOW);
}

TEST_F(PsmVotes, PsmTimeOfTheWindows) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    uint32_t pull;
    int64_t time;
  } cases[] = {
      {{{100, 200}, {150, 300}}, 1800, 150},
      {{{100, 200}, {5000, 6000}}, 1800, 100},  // 5000 - 200 is past the pull duration
      {{{100, 200}, {5000, 6000}}, 5000, 200},
      {{{120, 120}}, 1800, 120},
  };
  for (const Case &c : cases) {
    psm::vote_release_all();
    int32_t id = 0;
    for (auto [lo, hi] : c.windows) vote(id++, lo, hi);
    EXPECT_EQ(psm::psm_vote_all_complete(), 0);
    EXPECT_EQ(psm_time(c.pull), c.time) << c.windows.size() << " windows, pull " << c.pull;
  }
}

TEST_F(PsmVotes, CompletenessAndAgeing) {
  EXPECT_EQ(psm::psm_vote_all_complete(), -1) << "an empty list";
  EXPECT_EQ(psm_time(), -1);
  // The modem's own window not given yet (capability version 2): never
  // complete.
  ASSERT_EQ(psm::psm_vote_add(psm::kAutoVote), 0);
  EXPECT_EQ(psm::psm_vote_all_complete(), -1);
  EXPECT_EQ(psm::psm_vote_set_auto(0), 0);

  vote(0, 100, 200, 10, 1);
  vote(1, 500, 600);
  EXPECT_EQ(psm::psm_vote_all_complete(), 0);
  uint32_t modem = 9;
  // The next window begins within the pull duration of the merged one:
  // the latest wake-up of the merged window.
  EXPECT_EQ(psm_time(1800, &modem), 200);
  EXPECT_EQ(modem, 1u);
  uint32_t a = 0;
  EXPECT_EQ(psm::psm_vote_max_active(&a), 0);
  EXPECT_EQ(a, 10u);

  // 40 s later the windows count from then.
  g_now += 40;
  EXPECT_EQ(psm_time(), 160);
  // Client 0's window runs out, client 1's does not: only the first is
  // cleared, and the list is incomplete again.
  g_now += 100;
  EXPECT_EQ(psm::psm_vote_all_complete(), -1);
  EXPECT_FALSE(psm::vote_has_time(0));
  EXPECT_TRUE(psm::vote_has_time(1));
  EXPECT_EQ(psm::psm_vote_max_active(&a), 0);
  EXPECT_EQ(a, 0u);
}

TEST_F(PsmVotes, UnresponsiveClientsGetTheDefault) {
  vote(0, 300, 400);
  ASSERT_EQ(psm::psm_vote_add(1), 0);  // registered, never voted
  psm::psm_vote_mark_unresponsive();
  EXPECT_EQ(psm::psm_vote_all_complete(), -1);
  EXPECT_EQ(psm::psm_vote_default_unresponsive(600), -1);
  EXPECT_EQ(psm::psm_vote_all_complete(), 0);
  EXPECT_EQ(psm_time(), 400);
  // An acknowledged client is not given the default again.
  psm::psm_vote_clear(1);
  psm::psm_vote_ack(1);
  EXPECT_EQ(psm::psm_vote_default_unresponsive(600), 0);
  EXPECT_EQ(psm::psm_vote_count(false), 2u);
  EXPECT_EQ(psm::psm_vote_set_default(900, 1), 0);
  EXPECT_EQ(psm::psm_vote_count(true), 3u);
  EXPECT_EQ(psm::psm_vote_remove(psm::kDefaultVote), 0);
  EXPECT_EQ(psm::psm_vote_remove(psm::kDefaultVote), -1);
}

}  // namespace
