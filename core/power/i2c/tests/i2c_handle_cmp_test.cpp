// The open-device list's compare: bus numbers compared without sign, and a
// null on either side never reads as a match.
#include <gtest/gtest.h>

#include <cstdint>

#include "DDII2C.h"

namespace {

struct OpenDevice {
  uint16_t bus;
  uint16_t pad;
  void *handle;
};

TEST(I2cHandleCompare, UnsignedBusNumbersAndNulls) {
  struct Case {
    uint16_t key, bus;
    int want;
  };
  for (const Case &k : {Case{3, 3, 0}, Case{2, 3, -1}, Case{4, 3, 1}, Case{0x7FFF, 0x8000, -1},
                        Case{0xFFFF, 1, 1}, Case{0, 0xFFFF, -1}}) {
    uint16_t key = k.key;
    OpenDevice dev{k.bus, 0xAAAA, nullptr};
    EXPECT_EQ(ymra_i2c_cmp_id(&key, &dev), k.want) << k.key << " vs " << k.bus;
  }
  uint16_t key = 3;
  OpenDevice dev{3, 0, nullptr};
  EXPECT_EQ(ymra_i2c_cmp_id(nullptr, &dev), -1);
  EXPECT_EQ(ymra_i2c_cmp_id(&key, nullptr), -1);
  EXPECT_EQ(ymra_i2c_cmp_id(nullptr, nullptr), -1);
}

}  // namespace
