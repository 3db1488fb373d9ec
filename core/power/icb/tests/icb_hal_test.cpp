// The NoC's bandwidth and saturation fields for a port's bandwidth, and
// the port-limiter block's thresholds.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/hw.h"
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

// A limiter block's thresholds over plain memory: which half-word of which
// register each level writes, and what is ignored.
TEST(IcbPortLimiter, LevelsPickTheRegisterAndHalf) {
  constexpr uint32_t kBase = 0x70000000;
  ASSERT_EQ(0, hw_phys_add_ram(kBase, 0x1000));
  const icb_port_limiter block{"LIMITER", kBase, 2, 1};
  struct Case {
    uint32_t port, level;
    uint64_t bandwidth;
    uint32_t offset, value;  // the word afterwards; offset 0: nothing written
  };
  for (Case c : {Case{0, 2, 5000000, 0x20, 5u << 16}, Case{0, 3, 7000000, 0x20, 7},
                 Case{1, 1, 1999999, 0x200 + 0x24, 1}, Case{1, 7, 3000000, 0x200 + 0x18, 3},
                 Case{1, 6, 3000000, 0x200 + 0x18, 3u << 16}, Case{0, 4, 100000000000ull, 0x1C, 0xFFFFu << 16},
                 Case{0, 0, 5000000, 0, 0}, Case{0, 8, 5000000, 0, 0}, Case{2, 2, 5000000, 0, 0}}) {
    std::memset(hw_phys_ptr(kBase, 0x1000), 0, 0x1000);
    icb_port_threshold(&block, c.port, c.level, c.bandwidth);
    const auto *words = static_cast<const uint32_t *>(hw_phys_ptr(kBase, 0x1000));
    for (uint32_t off = 0; off < 0x1000; off += 4)
      EXPECT_EQ(off == c.offset && c.offset ? c.value : 0u, words[off / 4])
          << "port " << c.port << " level " << c.level << " at +0x" << std::hex << off;
  }
  // The other half of a register is kept.
  std::memset(hw_phys_ptr(kBase, 0x1000), 0, 0x1000);
  icb_port_threshold(&block, 0, 2, 5000000);
  icb_port_threshold(&block, 0, 3, 7000000);
  EXPECT_EQ(5u << 16 | 7u, hw_read32(kBase + 0x20));
}
