// Chip-information words through local and remote handles: a remote
// handle's call goes to its proxy's result-forwarding slot with the
// operation's slot as the operation number.
#include <gtest/gtest.h>

#include <array>

#include "DalChipInfo.h"

namespace {

struct Seen {
  uint32_t slot = 0;
  uintptr_t h = 0, a = 0, b = 0, c = 0;
} g_seen;

// A device's slot answers 1000 + its number through its first argument; a
// proxy's slot 2000 + its number through its third (the result address).
template <uint32_t Base, uint32_t N>
int32_t op(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c) {
  g_seen = {N, h, a, b, c};
  *reinterpret_cast<uint32_t *>(Base == 1000 ? a : c) = Base + N;
  return 0;
}

template <uint32_t Base, uint32_t... I>
constexpr std::array<DalOp, sizeof...(I)> table(std::integer_sequence<uint32_t, I...>) {
  return {op<Base, I>...};
}
const auto kDevice = table<1000>(std::make_integer_sequence<uint32_t, CHIPINFO_SLOT_COUNT>{});
const auto kProxy = table<2000>(std::make_integer_sequence<uint32_t, CHIPINFO_SLOT_COUNT>{});

TEST(ChipInfoHandles, LocalCallsTheSlotAndRemoteForwardsTheSlotNumber) {
  alignas(8) DalDeviceHandle dev{DAL_DEVICE_HANDLE_ID, kDevice.data(), nullptr};
  alignas(8) DalDeviceHandle proxy{DAL_DEVICE_HANDLE_ID, kProxy.data(), nullptr};
  const uintptr_t d = reinterpret_cast<uintptr_t>(&dev), p = reinterpret_cast<uintptr_t>(&proxy);
  auto *remote = reinterpret_cast<DalDeviceHandle *>(p | DAL_REMOTE_BIT);
  for (uint32_t slot : {uint32_t{CHIPINFO_SLOT_CHIP_ID}, uint32_t{CHIPINFO_SLOT_FAMILY}, uint32_t{CHIPINFO_SLOT_VERSION}}) {
    uint32_t out = 0;
    ASSERT_EQ(0, DalChipInfo_Get(&dev, slot, &out));
    EXPECT_EQ(slot, g_seen.slot);
    EXPECT_EQ(d, g_seen.h);
    EXPECT_EQ(1000 + slot, out);

    out = 0;
    ASSERT_EQ(0, DalChipInfo_Get(remote, slot, &out));
    EXPECT_EQ(DAL_PROXY_SLOT_FORWARD_RESULT, g_seen.slot) << "slot " << slot;
    EXPECT_EQ(slot, g_seen.h) << "the operation number";
    EXPECT_EQ(p, g_seen.a) << "the proxy record, bit 0 cleared";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&out), g_seen.c);
    EXPECT_EQ(2000 + DAL_PROXY_SLOT_FORWARD_RESULT, out);
  }
  uint32_t out = 0;
  EXPECT_EQ(-1, DalChipInfo_Get(nullptr, CHIPINFO_SLOT_CHIP_ID, &out));
  EXPECT_EQ(-1, DalChipInfo_Get(reinterpret_cast<DalDeviceHandle *>(DAL_REMOTE_BIT), CHIPINFO_SLOT_CHIP_ID, &out));
  EXPECT_EQ(-1, DalChipInfo_Get(remote, CHIPINFO_SLOT_CHIP_ID, nullptr));
}

}  // namespace
