// The NoC's bandwidth and saturation fields for a port's bandwidth.
#include <gtest/gtest.h>

#include "icbarb.h"

TEST(IcbNoc, BandwidthAndSaturationFields) {
  struct Case {
    uint64_t bandwidth;
    uint32_t window_ns, f_khz, bw, sat;
  };
  for (Case c : {Case{10000000, 1000, 19200, 67, 1}, Case{0, 1000, 19200, 0, 0},
                 // Past the most the field can hold: both clip.
                 Case{100000000000ull, 1000000, 19200, 0xFFFF, 0x3FF}, Case{10000000, 1000, 0, 0, 0}}) {
    uint32_t bw = 1, sat = 1;
    icb_noc_bandwidth_fields(c.bandwidth, c.window_ns, c.f_khz, &bw, &sat);
    EXPECT_EQ(c.bw, bw) << c.bandwidth << " at " << c.f_khz;
    EXPECT_EQ(c.sat, sat) << c.bandwidth << " at " << c.f_khz;
  }
}
