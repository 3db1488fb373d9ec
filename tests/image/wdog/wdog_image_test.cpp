// The application watchdog with pins as its tick, in the booted image of a
// hardware-variant-1 module ("/dev/GPIO3" is chip GPIO 49, driven as the
// control socket's "gpio 49 0|1" does): two handles with one trigger share
// the pin and another trigger is refused; disabling one of two sharers
// leaves the pin armed for the other; every rising edge is one tick of the
// enabled handles; a pin-ticked handle without callback reboots at the
// check that finds its expiry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hw/gpio.h"
#include "in_process_image.h"
#include "temp_dir.h"
#include "ymra_wdog.h"
#include "zelt.h"

namespace {

constexpr uint32_t kChipPin3 = 49;
constexpr uint32_t kRising = 0, kFalling = 1;

std::vector<uintptr_t> g_reboots;
void on_reboot(uintptr_t source) { g_reboots.push_back(source); }

void rising_edges(int n) {
  for (int i = 0; i < n; i++) {
    hw_gpio_drive(kChipPin3, 1);
    zelt_sleep(1);
    hw_gpio_drive(kChipPin3, 0);
    zelt_sleep(1);
  }
}

uint32_t info(YMRA_WDOG_CTX *h, uint32_t selector) {
  uint32_t v = 0;
  EXPECT_EQ(1, ymra_wdog_get_info(h, selector, 0, &v));
  return v;
}

void scenario() {
  ymra_wdog_reboot_hook_set(on_reboot);
  YMRA_WDOG_CTX *a = ymra_wdog_create(nullptr, 0, nullptr);
  YMRA_WDOG_CTX *b = ymra_wdog_create(nullptr, 0, nullptr);
  YMRA_WDOG_CTX *c = ymra_wdog_create(nullptr, 0, nullptr);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(1, ymra_wdog_attach_gpio(a, "/dev/GPIO3", kRising));
  EXPECT_EQ(1, ymra_wdog_attach_gpio(b, "/dev/gpio3", kRising)) << "shares the pin";
  EXPECT_EQ(0, ymra_wdog_attach_gpio(c, "/dev/GPIO3", kFalling)) << "another trigger";
  EXPECT_EQ(1, info(a, 4));
  EXPECT_EQ(0, info(c, 4));
  // Both on the pin: no internal tick runs.
  ASSERT_EQ(1, ymra_wdog_enable(a, 1, 1));
  ASSERT_EQ(1, ymra_wdog_enable(b, 1, 1));
  EXPECT_EQ(0, ymra_wdog_attach_gpio(a, "/dev/GPIO3", kRising)) << "enabled";
  rising_edges(2);
  EXPECT_EQ(2u, info(a, 0));
  EXPECT_EQ(2u, info(b, 0));
  // One sharer disabled: the pin stays armed for the other.
  ASSERT_EQ(1, ymra_wdog_disable(a));
  rising_edges(3);
  EXPECT_EQ(2u, info(a, 0));
  EXPECT_EQ(5u, info(b, 0));
  EXPECT_TRUE(g_reboots.empty()) << "handles without tasks never expire";
  // A task of time-out 1 on b, never kicked: the second check finds it
  // expired and, without a callback, the pin path reboots.
  ASSERT_EQ(1, ymra_wdog_add_task(b, 5, 1));
  rising_edges(1);
  EXPECT_TRUE(g_reboots.empty());
  rising_edges(1);
  ASSERT_EQ(1u, g_reboots.size());
  EXPECT_NE(0u, g_reboots[0]) << "the pin's path";
  EXPECT_EQ(5u, info(b, 9));
  // Released, the last user closes the pin: it opens again.
  EXPECT_EQ(1, ymra_wdog_release(a));
  EXPECT_EQ(1, ymra_wdog_release(b));
  EXPECT_EQ(1, ymra_wdog_attach_gpio(c, "/dev/GPIO3", kFalling));
  EXPECT_EQ(1, ymra_wdog_release(c));
}

TEST(WdogImage, PinsSharedArmedAndTicking) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/factory.ini") << "hw_config=00010000\n";
  const std::string nand = dir.path() + "/nand.img";
  testsupport::InProcessImageOptions opt;
  opt.nand_image = nand.c_str();
  EXPECT_EQ(testsupport::run_in_process_image(scenario, opt), 0);
}

}  // namespace
