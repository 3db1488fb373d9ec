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

}  // namespace
