// The PWM driver against the PWM block model: ids and their generations,
// the frequency and duty limits, and the counts the block runs with.
#include <gtest/gtest.h>

#include <string>

#include "DDIPWM.h"
#include "hw/hw.h"
#include "hw/pwm.h"
#include "kernel_harness.h"
#include "plix.h"
#include "plix_pwm.h"
#include "run/control.h"
#include "zelt_boot.h"

namespace {

// Exercises the PWM driver on the board model from three sides: the typed calls, the module
// requests sent through plix_dispatch, and handles attached by name. Test bodies run through
// in_kernel, which resets the board and the boot state first and installs the device names around
// the body, so that a test can begin with unowned instances. Within a body the order of calls
// matters, since reservations, frequencies and releases change what later calls answer.
const DalStringDevice kPwmNames[] = {
    {"PWM_0", dal_djb2("PWM_0"), 0, &pwm_dal_driver, 0, nullptr},
    {"PWM_1", dal_djb2("PWM_1"), 0, &pwm_dal_driver, 0, nullptr},
    {"PWM_2", dal_djb2("PWM_2"), 0, &pwm_dal_driver, 0, nullptr},
};
const DalStringDeviceTable kPwmDevices{3, kPwmNames};

// A kernel whose device framework knows the three PWM names (or, with
// names false, no string device at all).
void in_kernel(const std::function<void()> &body, bool names = true) {
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(ktest::run_in_kernel([&] {
              DALSYS_SetStringDevices(names ? &kPwmDevices : nullptr);
              body();
              // A fatal assertion inside body returns from body alone, so this line still runs and
              // the table is withdrawn before the kernel run ends.
              DALSYS_SetStringDevices(nullptr);
            }),
            0);
}

TEST(Pwm, OneKilohertzAtHalfDutyRunsWithItsCounts) {
  in_kernel([] {
    uint32_t id = 0;
    ASSERT_EQ(PWM_GetPWMId(2, &id), 0);
    EXPECT_EQ(PWM_SetDutyCycle(id, 50), PWM_ERR_REFUSED);  // no frequency yet
    ASSERT_EQ(PWM_SetFrequency(id, 1000), 0);
    ASSERT_EQ(PWM_SetDutyCycle(id, 50), 0);
    ASSERT_EQ(PWM_Enable(id, 1), 0);
    uint32_t period = 0, high = 0;
    int on = 0;
    ASSERT_EQ(hw_pwm_instance(2, &period, &high, &on), 0);
    // The 19,200,000 Hz clock divided by 1000 Hz gives 19,200 counts a period; the block holds
    // that less one, 19,199. Half of 19,200 is the 9,600 high counts expected next.
    EXPECT_EQ(period, 19199u);
    EXPECT_EQ(high, 9600u);
    EXPECT_EQ(on, 1);
    const std::string shown = control::execute("pwm");
    EXPECT_NE(shown.find("{\"instance\":2,\"enabled\":true,\"period\":19199,\"high\":9600}"), std::string::npos) << shown;
    // A duty change while enabled is taken too.
    ASSERT_EQ(PWM_SetDutyCycle(id, 25), 0);
    ASSERT_EQ(hw_pwm_instance(2, &period, &high, &on), 0);
    // A quarter of the 19,200 counts is 4,800; the period is left as it was.
    EXPECT_EQ(high, 4800u);
    ASSERT_EQ(PWM_Enable(id, 0), 0);
    // The whole register is compared with 0, which holds because instance 2 was the one instance
    // enabled in this run.
    EXPECT_EQ(hw_read32(HW_PWM_BASE + HW_PWM_ENABLE), 0u);
    uint32_t hz = 0;
    EXPECT_EQ(PWM_GetClockFrequency(id, &hz), 0);
    EXPECT_EQ(hz, 19200000u);
    EXPECT_EQ(PWM_GetClockFrequency(id, nullptr), PWM_ERR_ARG);
  });
}

TEST(Pwm, FrequencyAndDutyLimits) {
  in_kernel([] {
    // The rows run in order on one id. At 9,600,000 Hz a period is 2 clock counts, the shortest
    // accepted. Once that frequency is set, repeating it succeeds, but 1000, which a fresh id
    // takes, is refused.
    const struct {
      uint32_t hz;
      int32_t rc;
    } freqs[] = {{9600001, PWM_ERR_REFUSED}, {292, PWM_ERR_REFUSED}, {0, PWM_ERR_REFUSED}, {9600000, 0}, {9600000, 0},
                 {1000, PWM_ERR_REFUSED}};
    uint32_t id = 0;
    ASSERT_EQ(PWM_GetPWMId(0, &id), 0);
    for (const auto &f : freqs) EXPECT_EQ(PWM_SetFrequency(id, f.hz), f.rc) << f.hz;
    // With a period of 2 counts, 49 percent is 0.98 of a count and is refused, 50 percent is
    // exactly one, and 99 percent is 1.98, which still leaves a whole high count. The ends 0 and
    // 100 fail as arguments, whatever the period.
    const struct {
      uint32_t percent;
      int32_t rc;
    } duties[] = {{49, PWM_ERR_REFUSED}, {50, 0}, {0, PWM_ERR_ARG}, {100, PWM_ERR_ARG}, {99, 0}};
    for (const auto &d : duties) EXPECT_EQ(PWM_SetDutyCycle(id, d.percent), d.rc) << d.percent;
    // A second instance is needed because the first one no longer accepts another frequency. 293
    // Hz needs about 65,529 counts a period and passes; 292 Hz, refused above, would need about
    // 65,753, which is past 65,536.
    uint32_t low = 0;
    ASSERT_EQ(PWM_GetPWMId(1, &low), 0);
    EXPECT_EQ(PWM_SetFrequency(low, 293), 0);
  });
}

TEST(Pwm, AnInstanceHasOneOwnerUntilReleased) {
  in_kernel([] {
    // again starts at 1 so that the 0 found after the refused call proves that the call wrote it.
    uint32_t first = 0, again = 1, later = 0;
    ASSERT_EQ(PWM_GetPWMId(4, &first), 0);
    EXPECT_EQ(PWM_GetPWMId(4, &again), -1);
    EXPECT_EQ(again, 0u);
    // An id that is not the owner's (another generation, or a free
    // instance's) is refused everywhere.
    const uint32_t forged = first + (1u << 16);
    EXPECT_EQ(PWM_SetFrequency(forged, 1000), PWM_ERR_REFUSED);
    EXPECT_EQ(PWM_Enable(forged, 1), PWM_ERR_REFUSED);
    // Instance 5 is in range but not reserved, so the id is refused; 10u << 4 further down names
    // an instance past the last one, 9, and is an argument error instead.
    EXPECT_EQ(PWM_SetFrequency(5u << 4, 1000), PWM_ERR_REFUSED);
    EXPECT_EQ(pwm_release_id(forged), -1);
    EXPECT_EQ(pwm_release_id(0), PWM_ERR_ARG);
    EXPECT_EQ(pwm_release_id(first), 0);
    ASSERT_EQ(PWM_GetPWMId(4, &later), 0);
    // Reserving the instance again gives the same low 16 bits under a new generation, which is why
    // the old id in first is refused below.
    EXPECT_NE(later, first);
    EXPECT_EQ(later & 0xFFFFu, first & 0xFFFFu);
    EXPECT_EQ(PWM_SetFrequency(first, 1000), PWM_ERR_REFUSED);
    EXPECT_EQ(PWM_GetPWMId(10, &later), PWM_ERR_ARG);
    EXPECT_EQ(PWM_GetPWMId(0, nullptr), PWM_ERR_ARG);
    EXPECT_EQ(PWM_SetFrequency(10u << 4, 1000), PWM_ERR_ARG);
  });
}

}  // namespace

namespace {

// Sends a request the way a module's call arrives: the number less its base, two direct
// parameters, and the address of a block of further words. The block's first word is a0 and the
// rest are zero.
int32_t req(uint32_t request, uintptr_t p0, uintptr_t p1 = 0, uintptr_t a0 = 0) {
  uintptr_t block[PLIX_ARG_WORDS] = {a0};
  return plix_dispatch(request - PLIX_REQUEST_BASE, p0, p1, reinterpret_cast<uintptr_t>(block));
}

TEST(PlixPwm, TheModuleRequestsDriveTheDriver) {
  in_kernel([] {
    plix_handler_table_init();
    plix_register_builtin_handlers();
    uint32_t id = 0;
    EXPECT_EQ(req(PLIX_PWM_GET_ID, 1, 3, reinterpret_cast<uintptr_t>(&id)), -1);  // before "plix_pwm"
    plix_pwm();
    // One argument is wrong in each row: device 3 is past 2, instance 10 is past 9, and the last
    // row has no place for the id.
    const struct {
      uintptr_t device, instance;
      bool out;
      int32_t rc;
    } bad[] = {{3, 0, true, -2}, {0, 10, true, -2}, {0, 0, false, -2}};
    for (const auto &b : bad)
      EXPECT_EQ(req(PLIX_PWM_GET_ID, b.device, b.instance, b.out ? reinterpret_cast<uintptr_t>(&id) : 0), b.rc);
    ASSERT_EQ(req(PLIX_PWM_GET_ID, 1, 3, reinterpret_cast<uintptr_t>(&id)), 0);
    // Bits 0 to 3 hold the device and bits 4 to 11 the instance, so device 1 with instance 3 gives
    // 0x31 in the low 12 bits.
    EXPECT_EQ(id & 0xFu, 1u);
    EXPECT_EQ((id >> 4) & 0xFFu, 3u);
    uint32_t again = 0;
    EXPECT_EQ(req(PLIX_PWM_GET_ID, 1, 3, reinterpret_cast<uintptr_t>(&again)), -1);
    EXPECT_EQ(req(PLIX_PWM_SET_FREQUENCY, id, 1000), 0);
    EXPECT_EQ(req(PLIX_PWM_SET_DUTY_CYCLE, id, 50), 0);
    EXPECT_EQ(req(PLIX_PWM_ENABLE, id, 1), 0);
    EXPECT_EQ(req(PLIX_PWM_SET_DUTY_CYCLE, id, 100), -1);
    uint32_t hz = 0;
    EXPECT_EQ(req(PLIX_PWM_GET_CLOCK_FREQUENCY, id, reinterpret_cast<uintptr_t>(&hz)), 0);
    EXPECT_EQ(hz, 19200000u);
    EXPECT_EQ(req(PLIX_PWM_ENABLE, 0, 1), -2);
    EXPECT_EQ(req(PLIX_PWM_ENABLE, id + 1, 1), -2);  // another device's number
    EXPECT_EQ(req(PLIX_PWM_RELEASE_ID, id), 0);
    // The released id is refused like a malformed one, while the instance itself can be reserved
    // again by the next request.
    EXPECT_EQ(req(PLIX_PWM_ENABLE, id, 0), -2);
    EXPECT_EQ(req(PLIX_PWM_GET_ID, 1, 3, reinterpret_cast<uintptr_t>(&again)), 0);
    EXPECT_EQ(req(0x104A7, 0), -1);
  });
}

TEST(PwmDevice, EachNameAttachesTheOneBlockAndAnUnknownNameIsNotFound) {
  in_kernel([] {
    DalDeviceHandle *h[3] = {};
    for (int d = 0; d < 3; d++) ASSERT_EQ(DAL_StringDeviceAttachEx(nullptr, kPwmNames[d].name, PWM_DAL_VERSION, &h[d]), 0);
    DalDeviceHandle *none = nullptr;
    EXPECT_EQ(DAL_StringDeviceAttach("PWM_3", &none), DAL_ERROR_DEVICE_NOT_FOUND);
    // The names share the block: an instance reserved through one is taken for the others.
    uint32_t id = 0, other = 0;
    ASSERT_EQ(DalPWM_GetPWMId(h[0], 2, &id), 0);
    EXPECT_EQ(DalPWM_GetPWMId(h[2], 2, &other), -1);
    EXPECT_EQ(DalPWM_SetFrequency(h[1], id, 1000), 0);
    EXPECT_EQ(DalPWM_SetDutyCycle(h[1], id, 50), 0);
    uint32_t hz = 0;
    EXPECT_EQ(DalPWM_GetClockFrequency(h[2], id, &hz), 0);
    EXPECT_EQ(hz, 19200000u);
    EXPECT_EQ(DalPWM_ReleaseId(h[0], id), 0);
    // The first release ended the ownership, so the same id cannot be released twice, even through
    // the handle that reserved it.
    EXPECT_EQ(DalPWM_ReleaseId(h[0], id), -1);
    for (DalDeviceHandle *x : h) EXPECT_EQ(DAL_DeviceDetach(x), 0);
  });
}

TEST(PlixPwm, AnIdIsRefusedWhenItsDeviceCannotBeAttached) {
  in_kernel(
      [] {
        plix_handler_table_init();
        plix_register_builtin_handlers();
        plix_pwm();
        uint32_t id = 0;
        // Device 0 and instance 1 are both in range, so the answer is -1 for the failed attach and
        // not the -2 of a bad argument.
        EXPECT_EQ(req(PLIX_PWM_GET_ID, 0, 1, reinterpret_cast<uintptr_t>(&id)), -1);
      },
      false);
}

}  // namespace
