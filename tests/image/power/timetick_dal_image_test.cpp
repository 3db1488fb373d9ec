// The system timer device in the booted image: attached by name, its
// frame opened and its frequency read at Init, and its slots answering.
#include <gtest/gtest.h>

#include "DalTimetick.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

// Calls a slot through the handle's own function table, passing the handle first as an integer.
// Output pointers travel as uintptr_t too, and arguments a slot does not need go as zero.
int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, c);
}

TEST(TimetickDalImage, SlotsOverTheBoardsFrame) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *h = nullptr, *again = nullptr;
    ASSERT_EQ(0, DAL_StringDeviceAttachEx(nullptr, DALTIMETICK_NAME, DALTIMETICK_INTERFACE_VERSION, &h));
    // This attach gives no interface version, yet must yield the same handle; each of the two
    // attaches has its own detach at the end.
    ASSERT_EQ(0, DAL_StringDeviceAttach(DALTIMETICK_NAME, &again));
    EXPECT_EQ(h, again) << "one shared client context";
    EXPECT_EQ(63u, hw_timer_ctrl_access(2)) << "Init opened the frame";
    uint32_t freq = 0, vect = 0;
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_FREQ, reinterpret_cast<uintptr_t>(&freq)));
    EXPECT_EQ(static_cast<uint32_t>(HW_COUNTER_HZ), freq);
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_INTVECT, reinterpret_cast<uintptr_t>(&vect)));
    EXPECT_EQ(38u, vect);
    uint64_t a = 0, b = 0, us = 0;
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_64, reinterpret_cast<uintptr_t>(&a)));
    zelt_sleep(2);
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_64, reinterpret_cast<uintptr_t>(&b)));
    EXPECT_GT(b, a);
    // The tick count goes by value and only the result by pointer: 19200000 ticks at 19.2 MHz are
    // one second, so 1000000 microseconds.
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_TICKS_TO_USEC, 19200000u, reinterpret_cast<uintptr_t>(&us)));
    EXPECT_EQ(1000000u, us);
    // Milliseconds across more than a whole second follow the count.
    uint32_t ms1 = 0, ms2 = 0;
    uint64_t t1 = 0, t2 = 0;
    // The millisecond reads enclose the 64-bit reads, so their span also takes in the calls
    // between.
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_MS, reinterpret_cast<uintptr_t>(&ms1)));
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_64, reinterpret_cast<uintptr_t>(&t1)));
    zelt_sleep(150);  // kernel ticks of 10 ms: 1.5 s
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_64, reinterpret_cast<uintptr_t>(&t2)));
    EXPECT_EQ(0, call(h, DALTIMETICK_SLOT_GET_MS, reinterpret_cast<uintptr_t>(&ms2)));
    EXPECT_GE(ms2 - ms1, 1500u);
    // At 19200 ticks per millisecond, 28800000 ticks give 1500; the division drops the fraction,
    // and the tolerance of 2 absorbs that and the enclosing calls.
    EXPECT_NEAR(static_cast<double>((t2 - t1) / 19200), static_cast<double>(ms2 - ms1), 2.0);
    EXPECT_EQ(-1, call(h, DAL_SLOT_SYS_REQUEST));
    DalDeviceHandle *wrong = nullptr;
    EXPECT_NE(0, DAL_StringDeviceAttach("SystemTimerX", &wrong));
    DAL_DeviceDetach(again);
    DAL_DeviceDetach(h);
  }));
}

}  // namespace
