// The signed integer loads: sign widening at each width's limits, and the
// same value at every offset of a byte buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lwm2m_load.h"

namespace {

struct LoadCase {
  std::vector<uint8_t> bytes;
  int64_t value;
};

int64_t Load(const uint8_t *p, size_t width) {
  switch (width) {
    case 1: return lwm2m_load_int8(p);
    case 2: return lwm2m_load_int16(p);
    case 4: return lwm2m_load_int32(p);
    default: return lwm2m_load_int64(p);
  }
}

TEST(Lwm2mLoad, SignedValuesAtEveryOffset) {
  const LoadCase cases[] = {
      {{0xFF}, -1},
      {{0x7F}, 127},
      {{0x80}, -128},
      {{0xFF, 0x7F}, 32767},
      {{0x00, 0x80}, -32768},
      {{0xFE, 0xFF}, -2},
      {{0x00, 0x00, 0x00, 0x80}, INT32_MIN},
      {{0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, INT64_MAX},
      {{0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -4294967295LL},
      {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 0x0102030405060708LL},
  };
  for (const auto &c : cases) {
    for (size_t offset = 0; offset < 8; ++offset) {
      // Neighbouring bytes are set so that a load of the wrong width or at
      // the wrong place shows.
      std::vector<uint8_t> buffer(24, 0xA5);
      std::memcpy(buffer.data() + offset, c.bytes.data(), c.bytes.size());
      EXPECT_EQ(Load(buffer.data() + offset, c.bytes.size()), c.value)
          << "width " << c.bytes.size() << " offset " << offset;
    }
  }
}

}  // namespace
