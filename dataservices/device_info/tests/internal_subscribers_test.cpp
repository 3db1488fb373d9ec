// Internal subscribers: which slots hear which records, in slot order,
// each with its own copy of the record but the source's block; item 29 to
// the slots of bit 0 or 1; and the limits of filling a slot.
#include <gtest/gtest.h>

#include <vector>

#include "devinfo_internal.h"
#include "kernel_harness.h"

namespace {

struct Heard {
  int slot;
  uint8_t item;
  const plix_Device_Info_Record *rec;
  uintptr_t block;
  uint8_t first;
};
std::vector<Heard> g_heard;

template <int N>
void cb(plix_Device_Info_Record *r) {
  g_heard.push_back({N, r->id, r, r->value.addr, r->value.b[0]});
}

std::vector<int> slots_of(uint8_t item) {
  std::vector<int> out;
  for (const Heard &h : g_heard)
    if (h.item == item) out.push_back(h.slot);
  return out;
}

TEST(DeviceInfoInternal, SlotsHearTheirBitsInOrderWithTheSourcesBlock) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    constexpr uint32_t kItem10 = 1u << 6, kItem29 = 1u << 1, kItem61 = 1u << 13;
    EXPECT_EQ(devinfo::device_info_internal_registered(kItem10), 0);
    // Slot numbers follow the order of filling; 2 hears everything.
    ASSERT_EQ(device_info_internal_subscribe(cb<0>, kItem10 | kItem61, 0), 0);
    ASSERT_EQ(device_info_internal_subscribe(cb<1>, kItem29, 0), 1);
    ASSERT_EQ(device_info_internal_subscribe(cb<2>, 1, 0), 2);
    EXPECT_EQ(devinfo::device_info_internal_registered(1ull << 40), 1) << "bit 0 hears any bit";

    plix_Device_Info_Record text;
    devinfo::set_ind_text(text, 10, "-97");
    devinfo::device_info_notify_internal(text, kItem10);
    EXPECT_EQ(slots_of(10), (std::vector<int>{0, 2}));

    devinfo::device_info_notify_internal_reg(1);
    EXPECT_EQ(slots_of(29), (std::vector<int>{1, 2}));
    for (const Heard &h : g_heard)
      if (h.item == 29) {
        EXPECT_EQ(h.first, 1);
      }

    // A record with a block: each slot its own copy, all the same block.
    uint8_t block[4] = {1, 4, 9, 3};
    plix_Device_Info_Record rec{};
    rec.id = 61;
    rec.type = DEVINFO_TYPE_REC4;
    rec.value.addr = reinterpret_cast<uintptr_t>(block);
    g_heard.clear();
    devinfo::device_info_notify_internal(rec, kItem61);
    ASSERT_EQ(slots_of(61), (std::vector<int>{0, 2}));
    for (const Heard &h : g_heard) {
      EXPECT_NE(h.rec, &rec);
      EXPECT_EQ(h.block, reinterpret_cast<uintptr_t>(block));
    }

    // An emptied slot hears nothing and is filled again first.
    device_info_internal_unsubscribe(0);
    g_heard.clear();
    devinfo::device_info_notify_internal(text, kItem10);
    EXPECT_EQ(slots_of(10), (std::vector<int>{2}));
    EXPECT_EQ(device_info_internal_subscribe(cb<3>, kItem10, 0), 0);
    device_info_internal_unsubscribe(7);  // no such slot: ignored
    for (int i = 0; i < 3; i++) device_info_internal_unsubscribe(i);
  }));
}

TEST(DeviceInfoInternal, FillingASlotRefusesBadArgumentsAndASixth) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    EXPECT_EQ(device_info_internal_subscribe(nullptr, 1, 0), DEVINFO_BAD_ARG);
    EXPECT_EQ(device_info_internal_subscribe(cb<0>, 0, 0), DEVINFO_BAD_ARG);
    for (int i = 0; i < DEVINFO_INTERNAL_SUBSCRIBERS; i++) EXPECT_EQ(device_info_internal_subscribe(cb<0>, 0, 1), i);
    EXPECT_EQ(device_info_internal_subscribe(cb<0>, 0, 1), DEVINFO_NO_SLOT);
    // The high word alone registers the handle bits above 31.
    EXPECT_EQ(devinfo::device_info_internal_registered(1ull << 32), 1);
    EXPECT_EQ(devinfo::device_info_internal_registered(1ull << 31), 0);
  }));
}

}  // namespace
