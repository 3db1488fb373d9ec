// Generic timer frame registers against the virtual clock: count, compare,
// status, deadlines and one interrupt per arming.
#include <gtest/gtest.h>

#include "hw/hw.h"

namespace {

constexpr uint32_t kFrame = 0x0B021000, kIrq = 40;
constexpr uint32_t kEnable = 1, kMask = 2, kStatus = 4;

class TimerFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_clock_set_virtual(1);
    static const int added = hw_timer_frame_add(kFrame, kIrq);  // once per process
    ASSERT_EQ(0, added);
    hw_write32(kFrame + HW_TIMER_CTL, 0);
    hw_intc_enable(kIrq, 1);
    base_ = hw_clock_now();
  }
  void arm(uint64_t at) {
    hw_write32(kFrame + HW_TIMER_CVAL_HI, (uint32_t)(at >> 32));
    hw_write32(kFrame + HW_TIMER_CVAL_LO, (uint32_t)at);
  }
  uint32_t ctl() { return hw_read32(kFrame + HW_TIMER_CTL); }
  uint64_t base_ = 0;
};

TEST_F(TimerFrame, CountReadsTheClockIn56Bits) {
  hw_clock_advance_to(base_ + 0x123456789ull);
  uint64_t now = hw_clock_now();
  uint64_t cnt = (uint64_t)hw_read32(kFrame + HW_TIMER_CNT_HI) << 32 | hw_read32(kFrame + HW_TIMER_CNT_LO);
  EXPECT_EQ(now & ((1ull << 56) - 1), cnt);
  EXPECT_EQ(0u, hw_read32(kFrame + HW_TIMER_CNT_HI) & 0xFF000000u);
  hw_write32(kFrame + HW_TIMER_CNT_LO, 0);  // read-only
  EXPECT_EQ((uint32_t)now, hw_read32(kFrame + HW_TIMER_CNT_LO));
}

TEST_F(TimerFrame, StatusDeadlineAndOneInterruptPerArming) {
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());  // disabled at power-on
  uint64_t at = base_ + hw::ms_to_ticks(10);
  arm(at);
  EXPECT_EQ(at, (uint64_t)hw_read32(kFrame + HW_TIMER_CVAL_HI) << 32 | hw_read32(kFrame + HW_TIMER_CVAL_LO));
  EXPECT_EQ(2u, hw_timer_frame_compare_writes(kFrame));
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());  // armed but not enabled
  hw_write32(kFrame + HW_TIMER_CTL, kEnable | kStatus);  // status is read-only
  EXPECT_EQ(kEnable, ctl());
  EXPECT_EQ(at, hw_next_deadline());

  uint32_t raised = hw_intc_raise_count(kIrq);
  hw_clock_advance_to(at - 1);
  hw_poll_deadlines();
  EXPECT_EQ(raised, hw_intc_raise_count(kIrq));
  hw_clock_advance_to(at);
  EXPECT_EQ(kEnable | kStatus, ctl());
  hw_poll_deadlines();
  hw_poll_deadlines();
  EXPECT_EQ(raised + 1, hw_intc_raise_count(kIrq));  // once per arming
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());

  // A new compare value arms again; so does an enable write.
  arm(at + 100);
  EXPECT_EQ(at + 100, hw_next_deadline());
  hw_clock_advance_to(at + 100);
  hw_poll_deadlines();
  EXPECT_EQ(raised + 2, hw_intc_raise_count(kIrq));
  hw_write32(kFrame + HW_TIMER_CTL, kEnable);
  hw_poll_deadlines();  // already due: raised at once
  EXPECT_EQ(raised + 3, hw_intc_raise_count(kIrq));
}

TEST_F(TimerFrame, MaskedOrDisabledFramesStayQuiet) {
  uint64_t at = base_ + 1000;
  arm(at);
  hw_write32(kFrame + HW_TIMER_CTL, kEnable | kMask);
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());
  uint32_t raised = hw_intc_raise_count(kIrq);
  hw_clock_advance_to(at + 1);
  hw_poll_deadlines();
  EXPECT_EQ(raised, hw_intc_raise_count(kIrq));
  EXPECT_EQ(kEnable | kMask | kStatus, ctl());  // status shows even when masked

  // Keeping bits 1 and 2 but clearing enable (the idle path's write).
  hw_write32(kFrame + HW_TIMER_CTL, ctl() & 0x6u);
  EXPECT_EQ(kMask | kStatus, ctl());
  hw_poll_deadlines();
  EXPECT_EQ(raised, hw_intc_raise_count(kIrq));
}

TEST_F(TimerFrame, EarliestOfSeveralFramesAndPowerOn) {
  constexpr uint32_t kOther = 0x0B022000;
  ASSERT_EQ(0, hw_timer_frame_add(kOther, kIrq + 1));
  EXPECT_EQ(-1, hw_timer_frame_add(kOther, kIrq + 1));
  arm(base_ + 500);
  hw_write32(kFrame + HW_TIMER_CTL, kEnable);
  hw_write32(kOther + HW_TIMER_CVAL_LO, (uint32_t)(base_ + 300));
  hw_write32(kOther + HW_TIMER_CVAL_HI, (uint32_t)((base_ + 300) >> 32));
  hw_write32(kOther + HW_TIMER_CTL, kEnable);
  EXPECT_EQ(base_ + 300, hw_next_deadline());

  hw_power_on_reset();
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());
  EXPECT_EQ(0u, ctl() & kEnable);
  EXPECT_EQ(0u, hw_timer_frame_compare_writes(kFrame));
}

}  // namespace

namespace {

// The always-on block's hold: a frame due meanwhile stays quiet, the only
// deadline is the wake-up, raised once; on release the late frame fires.
TEST_F(TimerFrame, AHoldKeepsFramesQuietUntilItsWakeUp) {
  constexpr uint32_t kWakeIrq = 201;
  hw_intc_enable(kWakeIrq, 1);
  const uint64_t due = base_ + 1000, wake = base_ + 5000;
  arm(due);
  hw_write32(kFrame + HW_TIMER_CTL, kEnable);
  hw_timer_frames_hold(wake, kWakeIrq);
  EXPECT_EQ(wake, hw_next_deadline());
  const uint32_t frame0 = hw_intc_raise_count(kIrq), wake0 = hw_intc_raise_count(kWakeIrq);
  hw_clock_advance_to(due);
  hw_poll_deadlines();
  EXPECT_EQ(frame0, hw_intc_raise_count(kIrq));
  hw_clock_advance_to(wake);
  hw_poll_deadlines();
  hw_poll_deadlines();
  EXPECT_EQ(wake0 + 1, hw_intc_raise_count(kWakeIrq));
  EXPECT_EQ(frame0, hw_intc_raise_count(kIrq));
  EXPECT_EQ(UINT64_MAX, hw_next_deadline());
  hw_timer_frames_release();
  EXPECT_EQ(due, hw_next_deadline());
  hw_poll_deadlines();
  EXPECT_EQ(frame0 + 1, hw_intc_raise_count(kIrq));
  hw_intc_clear(kIrq);
  hw_intc_clear(kWakeIrq);
}

}  // namespace

// In host time the poll skips most clock reads while a deadline is ahead;
// it still raises a deadline at the first poll once the clock has passed
// it, and an earlier compare value written meanwhile at once.
TEST_F(TimerFrame, InHostTimeAGuardedPollNeverHoldsADueDeadline) {
  constexpr uint32_t kHostFrame = kFrame, kHostIrq = kIrq;
  hw_clock_set_virtual(0);
  auto arm = [](uint64_t at) {
    hw_write32(kHostFrame + HW_TIMER_CVAL_HI, (uint32_t)(at >> 32));
    hw_write32(kHostFrame + HW_TIMER_CVAL_LO, (uint32_t)at);
    hw_write32(kHostFrame + HW_TIMER_CTL, kEnable);
  };
  const uint32_t raised = hw_intc_raise_count(kHostIrq);
  // Far ahead: polls for 30 ms (past the guard's calibration) raise nothing.
  arm(hw_clock_now() + hw::ms_to_ticks(60000));
  for (uint64_t end = hw_clock_now() + hw::ms_to_ticks(30); hw_clock_now() < end;) hw_poll_deadlines();
  EXPECT_EQ(raised, hw_intc_raise_count(kHostIrq));
  // An earlier deadline, already due: the next poll raises it.
  arm(hw_clock_now());
  hw_poll_deadlines();
  EXPECT_EQ(raised + 1, hw_intc_raise_count(kHostIrq));
  // One 2 ms ahead: quiet until the clock passes it, raised by the first
  // poll after.
  const uint64_t at = hw_clock_now() + hw::ms_to_ticks(2);
  arm(at);
  while (hw_clock_now() < at) {
    hw_poll_deadlines();
    if (hw_clock_now() < at) {
      EXPECT_EQ(raised + 1, hw_intc_raise_count(kHostIrq));
    }
  }
  hw_poll_deadlines();
  EXPECT_EQ(raised + 2, hw_intc_raise_count(kHostIrq));
  hw_write32(kHostFrame + HW_TIMER_CTL, 0);
  hw_clock_set_virtual(1);
}
