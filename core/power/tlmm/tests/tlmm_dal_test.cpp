// The pin controller through its device-access handle and the platform
// pin API, over the GPIO model without a board block (the driver's own
// record, no pin names): inactive configurations, ids held once,
// pins out of range and the output call's values.
#include <gtest/gtest.h>

#include "DALSys.h"
#include "hw/gpio.h"
#include "kernel_harness.h"
#include "plix_tlmm.h"
#include "tlmm.h"
#include "tlmm_dal.h"

namespace {

// Each test runs its body inside the kernel harness through with_tlmm, which registers this
// one-driver list, attaches a handle and detaches it afterwards. The bodies call interface slots
// by number or use the platform and driver calls, then compare the answers with what the GPIO
// model reports for the pin. Pin numbers and configuration words are chosen so that a wrong field
// or level shows up as a different value.
const DalDriverRecord *const kDrivers[] = {&tlmm_dal_driver};
const DalDriverList kList{1, kDrivers};

// The fourth slot argument is fixed at 0, so a group slot called through here gets a count or
// value of 0.
int32_t slot(DalDeviceHandle *h, uint32_t n, uintptr_t a, uintptr_t b = 0) {
  return h->table[n](reinterpret_cast<uintptr_t>(h), a, b, 0);
}
uintptr_t addr(uint32_t *p) { return reinterpret_cast<uintptr_t>(p); }

template <typename F>
void with_tlmm(F body) {
  EXPECT_EQ(0, ktest::run_in_kernel([&] {
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
              DalDeviceHandle *h = nullptr;
              // The version asked for, 0x00010000, is lower than the driver's 0x00010001, and the
              // attach is still expected to succeed.
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_TLMM, 0x00010000, &h));
              // A failed ASSERT in the body leaves just that lambda, so the detach below still
              // runs.
              body(h);
              EXPECT_EQ(0, DAL_DeviceDetach(h));
            }));
}

TEST(TlmmDal, EnableZeroRestoresThePinsInactiveConfigurationAndItsLevel) {
  with_tlmm([](DalDeviceHandle *h) {
    constexpr uint32_t pin = 20;
    // Inactive: output, pull-up, level high (bit 21).
    ASSERT_EQ(0, slot(h, TLMM_SLOT_SET_INACTIVE, pin, TLMM_GPIO_CFG(pin, 0, 1, 3, 0) | (1u << 21)));
    uint32_t word = 0, active = 9;
    ASSERT_EQ(0, slot(h, TLMM_SLOT_GET_INACTIVE, pin, addr(&word)));
    // Bit 21 went in alone and comes back with bit 22 set too: the driver stores level 1 and
    // answers 1 | 2 = 3 in the level field.
    EXPECT_EQ(TLMM_GPIO_CFG(pin, 0, 1, 3, 0) | (TLMM_VALUE_HIGH << 21), word);
    // Active: output driven low, no pull.
    ASSERT_EQ(0, slot(h, TLMM_SLOT_CONFIG, TLMM_GPIO_CFG(pin, 0, 1, 0, 2) | (TLMM_VALUE_LOW << 21), 1));
    EXPECT_EQ(0, hw_gpio_level(pin));
    ASSERT_EQ(0, slot(h, TLMM_SLOT_ACTIVE, pin, addr(&active)));
    EXPECT_EQ(1u, active);
    // With enable 0 the word serves to name the pin. Its pull 0 and drive 2 must not reach the
    // registers, which the pull of 3 below confirms.
    ASSERT_EQ(0, slot(h, TLMM_SLOT_CONFIG_ALT, TLMM_GPIO_CFG(pin, 0, 1, 0, 2), 0));
    EXPECT_EQ(1, hw_gpio_level(pin));
    EXPECT_EQ(3u, hw_gpio_config(pin) & HW_GPIO_CFG_PULL_MASK);
    ASSERT_EQ(0, slot(h, TLMM_SLOT_ACTIVE, pin, addr(&active)));
    EXPECT_EQ(0u, active);
    ASSERT_EQ(0, slot(h, TLMM_SLOT_CURRENT, pin, addr(&word)));
    // The current word is rebuilt from the configuration register, which holds no output level, so
    // the level bits of the inactive word are missing here.
    EXPECT_EQ(TLMM_GPIO_CFG(pin, 0, 1, 3, 0), word);
    // Only the output enable follows a word's direction; the rest stays.
    ASSERT_EQ(0, slot(h, TLMM_SLOT_SET_OE, TLMM_GPIO_CFG(pin, 0, 0, 0, 0)));
    ASSERT_EQ(0, slot(h, TLMM_SLOT_CURRENT, pin, addr(&word)));
    EXPECT_EQ(TLMM_GPIO_CFG(pin, 0, 0, 3, 0), word);
  });
}

TEST(TlmmDal, PinsNotBelowTheCountAndMissingArgumentsAreRefused) {
  with_tlmm([](DalDeviceHandle *h) {
    uint32_t out = 7;
    struct Case {
      const char *what;
      uint32_t slot;
      uintptr_t a, b;
    };
    const Case cases[] = {
        {"configure, pin == count", TLMM_SLOT_CONFIG, TLMM_GPIO_CFG(TLMM_PIN_COUNT, 0, 0, 0, 0), 1},
        {"drive, pin == count", TLMM_SLOT_OUT, TLMM_GPIO_CFG(TLMM_PIN_COUNT, 0, 1, 0, 0), 1},
        {"read, pin == count", TLMM_SLOT_IN, TLMM_GPIO_CFG(TLMM_PIN_COUNT, 0, 0, 0, 0), addr(&out)},
        {"valid, pin == count", TLMM_SLOT_VALID, TLMM_GPIO_CFG(TLMM_PIN_COUNT, 0, 0, 0, 0), addr(&out)},
        {"inactive, pin == count", TLMM_SLOT_SET_INACTIVE, TLMM_PIN_COUNT, TLMM_GPIO_CFG(0, 0, 0, 0, 0)},
        {"id never given", TLMM_SLOT_ID_OUT, 0x1234, 1},
        {"group without words", TLMM_SLOT_CONFIG_GROUP, 1, 0},
        {"no name", TLMM_SLOT_GET_ID_BY_NAME, 0, addr(&out)},
        {"no pin-name devices on this board", TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>("TLMM_GPIO_62"), addr(&out)},
        {"system request", DAL_SLOT_SYS_REQUEST, 0, 0},
    };
    // The group case passes null words with a count of 0, so it is the pointer that gets refused.
    // Id 0x1234 matches no pin record.
    for (const Case &c : cases) EXPECT_EQ(-1, slot(h, c.slot, c.a, c.b)) << c.what;
    EXPECT_EQ(0, slot(h, TLMM_SLOT_VALID, TLMM_GPIO_CFG(TLMM_PIN_COUNT - 1, 0, 0, 0, 0), addr(&out)));
    // Since out started at 7, the 0 proves the slot wrote its answer.
    EXPECT_EQ(0u, out);
  });
}

TEST(TlmmDal, AnIdIsHeldOnceAndThePlatformApiDrivesLowForAnyValueButOne) {
  with_tlmm([](DalDeviceHandle *) {
    EXPECT_EQ(1, plix_tlmm_attach());
    constexpr uint32_t pin = 33;
    uint32_t id = 0, again = 5, level = 9;
    ASSERT_EQ(0, TLMM_GetGpioPinId(pin, &id));
    EXPECT_EQ(-1, TLMM_GetGpioPinId(pin, &again));
    // The refused call still clears the caller's id, from 5 to 0.
    EXPECT_EQ(0u, again);
    const plix_tlmm_config out_cfg{pin, 0, 1, 0, 0};
    ASSERT_EQ(PLIX_TLMM_OK, plix_TLMM_Configure_Gpio(id, &out_cfg));
    // Each low value follows a 1, so 2 and 0 must really pull the pin down from high to pass.
    for (const auto &[value, want] : {std::pair{1u, 1}, {2u, 0}, {1u, 1}, {0u, 0}}) {
      ASSERT_EQ(PLIX_TLMM_OK, plix_TLMM_Set_Gpio_Output(id, pin, value));
      EXPECT_EQ(want, hw_gpio_level(pin)) << "value " << value;
    }
    const plix_tlmm_config in_cfg{pin, 0, 0, 0, 0};
    ASSERT_EQ(PLIX_TLMM_OK, plix_TLMM_Configure_Gpio(id, &in_cfg));
    hw_gpio_drive(pin, 1);
    ASSERT_EQ(PLIX_TLMM_OK, plix_TLMM_Read_Gpio(id, pin, &level));
    EXPECT_EQ(1u, level);
    // The neighbouring id decodes to pin 33 as well, but the record holds a different number, so
    // it is refused.
    EXPECT_EQ(PLIX_TLMM_FAIL, plix_TLMM_Configure_Gpio(id + 1, &in_cfg));
    EXPECT_EQ(PLIX_TLMM_FAIL, plix_TLMM_Get_Gpio_ID("GPIO_33", &again));
    ASSERT_EQ(0, TLMM_ReleaseGpioId(id));
    EXPECT_EQ(PLIX_TLMM_FAIL, plix_TLMM_Set_Gpio_Output(id, pin, 1));
  });
}

}  // namespace
