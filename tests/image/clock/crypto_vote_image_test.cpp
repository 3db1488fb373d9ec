// The crypto engine's clock votes in the booted image: each outermost vote
// really takes and gives back the three clocks in the clock driver (their
// counts and their bus domain's users move), the clocks run while voted,
// the votes nest, and the image's time keeps moving while votes come and
// go between timed sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClockDriver.h"
#include "DDIClock.h"
#include "ULogFront.h"
#include "crypto_clk_vote.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "rpm/rpm_standin.h"
#include "timer.h"
#include "timetick.h"

using testsupport::run_in_process_image;

namespace {

constexpr const char *kClocks[] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk", "gcc_crypto_clk"};

TEST(CryptoVoteImage, VotesSwitchTheDriversClocksAndTimeKeepsMoving) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, dal_attach_by_id(DALDEVICEID_CLOCK, &h));
    ClockNode *clk[3] = {};
    for (int i = 0; i < 3; i++) {
      ClockIdType id = 0;
      ASSERT_EQ(CLOCK_SUCCESS, DalClock_GetClockId(h, kClocks[i], &id)) << kClocks[i];
      clk[i] = reinterpret_cast<ClockNode *>(id);
    }
    ClockDomainNode *bus = clk[0]->domain;  // the AHB and AXI clocks' bus domain, shared with other clocks
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(bus, clk[1]->domain);
    ASSERT_EQ(crypto_clk_votes(), 0u);
    // Other clocks share the bus domain (the AT port's UART manages its
    // bus-interface clock there, from its opening on): each vote is
    // counted by what it moves, next to it.
    const auto bus_users = [bus] { return bus->ref_required + bus->ref_suppressible; };
    uint32_t refs[3];
    for (int i = 0; i < 3; i++) refs[i] = clk[i]->refs;

    const uint64_t t0 = timetick_get();
    constexpr int kRounds = 20;
    constexpr uint32_t kSleepMs = 7;  // under a kernel tick and over half of one
    for (int r = 0; r < kRounds; r++) {
      uint32_t before = bus_users();
      ASSERT_EQ(0, crypto_clk_vote_on(CRYPTO_CLK_LEVEL_DEFAULT)) << r;
      EXPECT_EQ(bus_users() - before, 2u) << "the AHB and AXI clocks join the domain, round " << r;
      before = bus_users();
      ASSERT_EQ(0, crypto_clk_vote_on(CRYPTO_CLK_LEVEL_DEFAULT)) << r;
      EXPECT_EQ(bus_users(), before) << "a nested vote takes nothing more, round " << r;
      for (int i = 0; i < 3; i++) EXPECT_EQ(clk[i]->refs, refs[i] + 1) << kClocks[i] << " round " << r;
      time_sleep_ms(kSleepMs);
      before = bus_users();
      ASSERT_EQ(0, crypto_clk_vote_off()) << r;
      EXPECT_EQ(bus_users(), before) << "a nested vote holds the domain, round " << r;
      for (int i = 0; i < 3; i++) EXPECT_EQ(clk[i]->refs, refs[i] + 1) << "a nested vote holds " << kClocks[i];
      before = bus_users();
      ASSERT_EQ(0, crypto_clk_vote_off()) << r;
      EXPECT_EQ(before - bus_users(), 2u) << "the outermost vote gives the domain back, round " << r;
      for (int i = 0; i < 3; i++) EXPECT_EQ(clk[i]->refs, refs[i]) << kClocks[i] << " round " << r;
      time_sleep_ms(kSleepMs);
    }
    const uint64_t slept = timetick_get() - t0;
    std::vector<char> log(1u << 16);
    ulog_text_snapshot(ULogCore_FindLog("Clock Log"), log.data(), log.size());
    EXPECT_EQ(std::string(log.data()).find("Unable to turn ON clock: gcc_crypto"), std::string::npos)
        << "the engine's clocks run while it is voted: " << log.data();
    EXPECT_GE(slept, uint64_t{2 * kRounds * kSleepMs} * (HW_COUNTER_HZ / 1000));
    DAL_DeviceDetach(h);
  }));
}

// The engine's bandwidth on its route (master 23 to memory) as the power
// processor holds it: taken with the first vote, given back with the last.
TEST(CryptoVoteImage, TheOutermostVoteTakesAndGivesBackTheBusBandwidth) {
  EXPECT_EQ(0, run_in_process_image([] {
    constexpr uint32_t kBmas = RPM_FOURCC('b', 'm', 'a', 's'), kBw = RPM_FOURCC('b', 'w', 0, 0);
    const auto master_bw = [&](uint64_t want) {
      uint64_t v = ~0ull;
      for (int i = 0; i < 500; i++) {
        if (rpm_standin_value(kBmas, 23, RPM_ACTIVE_SET, kBw, &v, sizeof v) == 8 && v == want) break;
        time_sleep_ms(1);
      }
      return v;
    };
    crypto_bus_vote_state b{};
    crypto_bus_vote_state_get(&b);
    ASSERT_EQ(crypto_clk_votes(), 0u);
    const uint32_t before = b.requests;
    ASSERT_EQ(0, crypto_clk_vote_on(CRYPTO_CLK_LEVEL_DEFAULT));
    crypto_bus_vote_state_get(&b);
    EXPECT_EQ(1u, b.client);
    EXPECT_EQ(1600000000u, b.ib);
    EXPECT_EQ(55250000u, b.ab);
    EXPECT_EQ(before + 1, b.requests);
    EXPECT_EQ(55250000u, master_bw(55250000u));
    ASSERT_EQ(0, crypto_clk_vote_on(0));  // nested: no request, whatever its level
    ASSERT_EQ(0, crypto_clk_vote_off());
    crypto_bus_vote_state_get(&b);
    EXPECT_EQ(before + 1, b.requests);
    EXPECT_EQ(55250000u, b.ab);
    ASSERT_EQ(-1, crypto_clk_vote_on(3));
    ASSERT_EQ(0, crypto_clk_vote_off());
    crypto_bus_vote_state_get(&b);
    EXPECT_EQ(before + 2, b.requests);
    EXPECT_EQ(0u, b.ib);
    EXPECT_EQ(0u, b.ab);
    EXPECT_EQ(0u, master_bw(0));
    // Level 0 on an idle engine asks for its own bandwidth.
    ASSERT_EQ(0, crypto_clk_vote_on(0));
    EXPECT_EQ(111000000u, master_bw(111000000u));
    ASSERT_EQ(0, crypto_clk_vote_off());
    EXPECT_EQ(0u, master_bw(0));
  }));
}

}  // namespace
