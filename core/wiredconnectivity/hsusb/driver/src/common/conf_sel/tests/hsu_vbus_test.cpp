// VBUS detection against a register file standing in for the PMIC's first
// slave with its USB peripheral (0xC0) behind the SPMI arbiter, beside the
// modem stand-in and this processor's messaging stack: the level at
// registration, edges raised as the peripheral's interrupt, the
// interrupt's configuration, and each level reported to the
// power-management side's service (message 0x27).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "DDISpmi.h"
#include "control_from_kernel.h"
#include "dsr.h"
#include "messaging_stack.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "hsu_vbus.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "kernel_harness.h"
#include "pm_comm.h"
#include "zelt.h"

namespace {

// The power chip is reached through the SPMI driver's device.
const DalStringDevice kSpmiName[] = {
    {SPMI_DEVICE_NAME, dal_djb2(SPMI_DEVICE_NAME), 0, &spmi_dal_driver, 0, nullptr}};
const DalStringDeviceTable kSpmiDevice{1, kSpmiName};

std::array<uint8_t, 0x10000> g_regs{};
std::atomic<uint32_t> g_clears{0};

const hw_spmi_slave_ops kSlave0 = {
    [](void *, uint8_t p) -> int { return p == 0xC0; },
    [](void *, uint16_t a) -> uint8_t { return g_regs[a]; },
    [](void *, uint16_t a, uint8_t v) {
      if (a == 0xC014) g_clears++;
      g_regs[a] = v;
    },
    nullptr};

std::vector<uint8_t> g_levels;
zelt_signal_t g_reported;

void record(uint8_t level) {
  g_levels.push_back(level);
  zelt_signal_set(&g_reported, 1);
}

// The cable: the real-time status bit and the peripheral's interrupt.
void plug(bool on) {
  g_regs[0xC010] = on ? 1 : 0;
  hw_spmi_peripheral_irq(0, 0xC0, 1);
}


// The modem's record of the reports, as its control command shows it.
std::string modem_pmapp() { return testsupport::control_from_kernel("modem pmapp"); }

// The messages go through the modem stand-in's host threads: the wait is
// bounded on the host's clock (a kernel tick of virtual time can pass in
// far less).
template <typename P>
bool wait_for(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    zelt_sleep(1);
  }
  return pred();
}

// A report: the deferred service's callback, on a worker thread.
bool wait_report() {
  if (!wait_for([] { return (zelt_signal_get(&g_reported) & 1) != 0; })) return false;
  zelt_signal_clear(&g_reported, 1);
  return true;
}

void run(const std::function<void()> &body) {
  g_regs.fill(0);
  g_regs[0xC010] = 1;  // a host is already there at start
  hw_board_init();
  hw_power_on_reset();
  hw_spmi_slave_add(0, &kSlave0);
  hw_spmi_map_channels();
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  ASSERT_EQ(ktest::run_in_kernel([&] {
              modem_config c;
              modem_config_default(&c);
              ASSERT_EQ(0, modem_start(&c));
              testsupport::messaging_stack_init();
              bxp_fw_service_init();
              zelt_signal_init(&g_reported);
              DALSYS_SetStringDevices(&kSpmiDevice);
              ASSERT_EQ(pm_comm_init(), 0);
              body();
            }),
            0);
}

TEST(HsuVbus, LevelAtRegistrationThenEveryEdgeReportedToThePowerSide) {
  run([] {
              ASSERT_EQ(pmapp_usb_vbus_register(record), 0);
              // Reported during registration, before any interrupt.
              ASSERT_EQ(g_levels, std::vector<uint8_t>{1});
              zelt_signal_clear(&g_reported, 1);
              EXPECT_EQ(g_regs[0xC011], 1);
              EXPECT_EQ(g_regs[0xC013], 1);  // direct detection
              EXPECT_EQ(g_regs[0xC046], 0x80);
              const uint32_t runs = pmapp_usb_dsr_run_count();
              // The power side hears levels once its messaging client has
              // connected (the level at that moment goes first): the edges
              // wait for it.
              ASSERT_TRUE(wait_for([] { return pmapp_usb_bxp_sent_count() >= 1; }));

              plug(false);
              ASSERT_TRUE(wait_report()) << "the unplug";
              plug(true);
              ASSERT_TRUE(wait_report()) << "the plug";
              EXPECT_EQ(g_levels, (std::vector<uint8_t>{1, 0, 1}));
              EXPECT_EQ(pmapp_usb_vbus_level(), 1);
              // The run goes on past its callback: counted once it ends.
              EXPECT_TRUE(wait_for([runs] { return pmapp_usb_dsr_run_count() >= runs + 2; }));
              EXPECT_EQ(pmapp_usb_dsr_run_count(), runs + 2);
              // Each run clears the latched interrupt (and the set-up once).
              EXPECT_EQ(g_clears.load(), 1u + 3u);
              // A second registration changes nothing.
              EXPECT_EQ(pmapp_usb_vbus_register(nullptr), 0);
              plug(false);
              ASSERT_TRUE(wait_report()) << "the second unplug";
              EXPECT_EQ(g_levels.back(), 0);

              // The power side saw the first report (at registration) and
              // then each edge, the last one low.
              EXPECT_TRUE(wait_for([] { return pmapp_usb_bxp_sent_count() >= 4; }));
              EXPECT_EQ(pmapp_usb_bxp_last_sent(), 0);
              EXPECT_NE(modem_pmapp().find("\"vbus\":0,\"reports\":4"), std::string::npos)
                  << modem_pmapp();
  });
}

}  // namespace
