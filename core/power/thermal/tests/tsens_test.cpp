// The temperature sensor driver over the controller model: calibration,
// ranges, combined thresholds from two clients and their firing.
#include <gtest/gtest.h>

#include <vector>

#include "hw/hw.h"
#include "hw/tsens.h"
#include "tsens.h"

namespace {

// Checks the sensor driver against a controller model by setting fuses and temperatures, then
// comparing driver results with the threshold registers and the interrupt count. Each test starts
// from a powered-on board with blank fuses, default temperatures and a fresh tsens_init. Callbacks
// are delivered when the test itself calls tsens_worker, so events can be checked step by step.
uint32_t upper_word(uint32_t n) { return hw_read32(HW_TSENS_MPM_BASE + HW_TSENS_THRESHOLD(n)); }

class Tsens : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    // Fuses are cleared before tsens_init because the calibration is taken from them there; a test
    // that changes a fuse has to call tsens_init again.
    for (uint32_t off : {HW_TSENS_FUSE0, HW_TSENS_FUSE1, HW_TSENS_FUSE2}) hw_tsens_set_fuse(off, 0);
    for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) hw_tsens_set_temp(n, HW_TSENS_DEFAULT_MILLI_C);
    ASSERT_EQ(tsens_init(), TSENS_OK);
  }
};

TEST_F(Tsens, CalibrationModesAndRanges) {
  int32_t c = 0;
  ASSERT_EQ(tsens_get_temp(0, &c), TSENS_OK);
  EXPECT_EQ(c, 30) << "code 480 reads 30 degrees";
  tsens_range r{};
  ASSERT_EQ(tsens_get_temp_range(3, &r), TSENS_OK);
  // The range is the temperature at both ends of the 10-bit code, 0 and 1023.
  EXPECT_EQ(r.min_c, tsens_code_to_temp(3, 0));
  EXPECT_EQ(r.max_c, tsens_code_to_temp(3, 1023));
  EXPECT_EQ(r.min_c, -155);
  EXPECT_EQ(tsens_temp_to_code(0, 30), 480u);
  EXPECT_EQ(tsens_get_temp(5, &c), TSENS_NO_SENSOR);
  EXPECT_EQ(tsens_get_temp(32, &c), TSENS_BAD_ARG);

  // One point: base0 120 x 4 plus sensor 1's offset 5 x 4 = 500.
  hw_tsens_set_fuse(HW_TSENS_FUSE0, 120u | 5u << 20);
  hw_tsens_set_fuse(HW_TSENS_FUSE2, 4u << 20);
  tsens_init();
  EXPECT_EQ(tsens_temp_to_code(1, 30), 500u);
  // Two points for sensor 2: 480 at 30 degrees, 720 at 120 (base1 180 x 4).
  hw_tsens_set_fuse(HW_TSENS_FUSE0, 120u);
  hw_tsens_set_fuse(HW_TSENS_FUSE2, 3u << 20 | 180u << 12);
  tsens_init();
  EXPECT_EQ(tsens_temp_to_code(2, 120), 720u);
  // Code 600 lies halfway between 480 and 720, so it reads halfway between 30 and 120 degrees: 75.
  EXPECT_EQ(tsens_code_to_temp(2, 600), 75);
}

TEST_F(Tsens, TwoClientsShareTheLowestUpperThreshold) {
  const int a = tsens_attach(), b = tsens_attach();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(tsens_attach(), -1) << "a third client finds no context";
  std::vector<int> events;
  auto cb = [](const tsens_event *ev, void *data) {
    // Packs type and temperature into one number: an upper event at 91 degrees gives 1091, a lower
    // one at 79 gives 79.
    static_cast<std::vector<int> *>(data)->push_back((int)ev->type * 1000 + ev->deg_c);
  };
  ASSERT_EQ(tsens_set_threshold(a, 4, TSENS_UPPER, 95, cb, &events), TSENS_OK);
  ASSERT_EQ(tsens_set_threshold(b, 4, TSENS_UPPER, 90, cb, &events), TSENS_OK);
  EXPECT_EQ(upper_word(4) >> 10 & 0x3FFu, tsens_temp_to_code(4, 90));
  EXPECT_FALSE(upper_word(4) & HW_TSENS_UPPER_MASK);
  EXPECT_EQ(tsens_set_threshold(a, 4, TSENS_UPPER, 400, cb, &events), TSENS_BAD_ARG) << "outside the range";

  const uint32_t raised = hw_intc_raise_count(HW_TSENS_IRQ);
  // 91 degrees passes b's 90 but not a's 95, so one interrupt and one event are expected.
  hw_tsens_set_temp(4, 91000);
  EXPECT_EQ(hw_intc_raise_count(HW_TSENS_IRQ), raised + 1);
  tsens_worker();
  EXPECT_EQ(events, (std::vector<int>{1091}));
  EXPECT_EQ(upper_word(4) >> 10 & 0x3FFu, tsens_temp_to_code(4, 95)) << "the next threshold is programmed";
  tsens_worker();
  EXPECT_EQ(events.size(), 1u) << "a fired threshold stays quiet until armed again";

  // b's upper threshold has already fired, so disarming a's leaves none to program.
  ASSERT_EQ(tsens_set_threshold(a, 4, TSENS_UPPER, TSENS_DISARM, nullptr, nullptr), TSENS_OK);
  EXPECT_TRUE(upper_word(4) & HW_TSENS_UPPER_MASK) << "disarmed: masked";
  ASSERT_EQ(tsens_set_threshold(b, 4, TSENS_LOWER, 80, cb, &events), TSENS_OK);
  hw_tsens_set_temp(4, 79000);
  tsens_worker();
  EXPECT_EQ(events.back(), 79);
  tsens_detach(a);
  tsens_detach(b);
  // Both contexts were taken above, so this succeeds only if detaching gives them back.
  EXPECT_GT(tsens_attach(), 0);
}

}  // namespace
