// The controller driver under the real OS layer and device core, on the
// controller model, inside the kernel: a PC enumerates the device through
// the model's host side. Only the bus layer and its notifications are test
// doubles here: the double hands out the resources and serves the interrupt
// from the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_harness.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "hsu_dcd.h"
#include "tests/host_side.h"

#include "tests/bus_double.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using DcdStack = ktest::BootTest;

using namespace usbtest;

const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};

void start_on_the_model(uint32_t connect_speed = HW_USB_SPEED_HIGH,
                        std::function<void(device_params_t &)> tweak = {}) {
  g_bus = Bus{};
  hw_usb_host_set_connect_speed(connect_speed);
  start_stack_with(kDriverRegistrations, std::move(tweak));
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_NE(g_bus.isr, nullptr);  // the core enabled the controller
  hw_usb_host_vbus(1);
  core_allow_enumeration(0);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  ASSERT_TRUE(info.on_bus);
  ASSERT_EQ(hw_usb_host_reset(), 0);
  pump();
}

TEST_F(DcdStack, APcEnumeratesTheDevice) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              uint8_t d[255] = {};
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x80, 6, 0x0100, 0, 64, d, &len), 0);
              ASSERT_EQ(len, 18u);
              EXPECT_EQ(d[1], 1);
              EXPECT_EQ(d[7], 64);
              EXPECT_EQ(d[8] | d[9] << 8, kVendor);
              EXPECT_EQ(d[10] | d[11] << 8, kProduct);

              ASSERT_EQ(host_control(0x00, 5, 7, 0, 0, nullptr, &len), 0);
              hw_usb_dcd_info info;
              hw_usb_dcd_get_info(&info);
              EXPECT_EQ(info.address, 7u);

              ASSERT_EQ(host_control(0x80, 6, 0x0200, 0, 9, d, &len), 0);
              ASSERT_EQ(len, 9u);
              const uint16_t total = (uint16_t)(d[2] | d[3] << 8);
              ASSERT_EQ(host_control(0x80, 6, 0x0200, 0, 255, d, &len), 0);
              EXPECT_EQ(len, total);
              // The endpoints the driver gave the function's two pipes.
              bool in_ep = false, out_ep = false;
              for (uint32_t i = 0; i + 2 < len; i += d[i] ? d[i] : len) {
                if (d[i + 1] == 5 && d[i + 2] == 0x81) in_ep = true;
                if (d[i + 1] == 5 && d[i + 2] == 0x01) out_ep = true;
              }
              EXPECT_TRUE(in_ep);
              EXPECT_TRUE(out_ep);

              // A value the device does not have is refused; 1 configures.
              EXPECT_EQ(host_control(0x00, 9, 2, 0, 0, nullptr, &len), HW_USB_STALL);
              ASSERT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
              EXPECT_EQ(g_fn.enables, 1);
              uint8_t cfg = 0;
              ASSERT_EQ(host_control(0x80, 8, 0, 0, 1, &cfg, &len), 0);
              EXPECT_EQ(cfg, 1);

              // Unknown requests, also with the largest wLength, stall and
              // EP0 goes on answering.
              EXPECT_EQ(host_control(0xC0, 0x77, 0, 0, 0xFFFF, d, &len), HW_USB_STALL);
              EXPECT_EQ(host_control(0x80, 6, 0x0900, 0, 64, d, &len), HW_USB_STALL);
              ASSERT_EQ(host_control(0x80, 6, 0x0100, 0, 18, d, &len), 0);
              EXPECT_EQ(len, 18u);
            }),
            0);
}

// The bus's life: remote wake-up enabled by the host shows in GET_STATUS;
// a suspend and resume leave EP0 working; an unplug stops the controller
// and disables the function.
TEST_F(DcdStack, RemoteWakeupSuspendAndUnplug) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              uint8_t d[64] = {};
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x00, 5, 3, 0, 0, nullptr, &len), 0);
              ASSERT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
              ASSERT_EQ(host_control(0x00, 3, 1, 0, 0, nullptr, &len), 0);  // SET_FEATURE(remote wake-up)
              ASSERT_EQ(host_control(0x80, 0, 0, 0, 2, d, &len), 0);
              EXPECT_EQ(len, 2u);
              EXPECT_EQ(d[0] & 0x02, 0x02);

              ASSERT_EQ(hw_usb_host_suspend(), 0);
              pump();
              ASSERT_EQ(hw_usb_host_resume(), 0);
              pump();
              ASSERT_EQ(host_control(0x80, 6, 0x0100, 0, 18, d, &len), 0);
              EXPECT_EQ(len, 18u);

              hw_usb_host_vbus(0);
              pump();
              hw_usb_dcd_info info;
              hw_usb_dcd_get_info(&info);
              EXPECT_FALSE(info.run_stop);
              EXPECT_EQ(info.address, 0u);
              // The function was told; starting the controller again on the
              // next plug-in is the bus-notification layer's, on VBUS.
              EXPECT_EQ(g_fn.disables, 1);
              EXPECT_EQ(hw_usb_host_reset(), HW_USB_GONE);
            }),
            0);
}

// A function of two interfaces without endpoints, for function wake: the
// second interface shows the interface number in the notification.
fd_alt_desc g_fw_alts[2] = {{0, nullptr, nullptr, 0}, {0, nullptr, nullptr, 0}};
fd_iface_desc g_fw_ifaces[2];
fd_desc g_fw_desc;
const fd_ops kFwOps = {[](void *) -> fd_desc * { return &g_fw_desc; }, [](void *) { return 0; }, [](void *) {},
                       nullptr, nullptr, nullptr};
int fw_init(core_t *core) {
  for (int i = 0; i < 2; i++) {
    g_fw_ifaces[i] = {};
    g_fw_ifaces[i].alt_ifs = &g_fw_alts[i];
    g_fw_ifaces[i].alt_if_num = 1;
    g_fw_ifaces[i].number = 0xFF;
    g_fw_ifaces[i].if_class = 0xFF;
  }
  g_fw_desc = {SPEED_SUPER, 0, 2, g_fw_ifaces, nullptr};
  return core_register_fd(core, &kFwOps, nullptr);
}
fd_instance_t g_fw_instances[1] = {{FD_VENDOR, 1, fw_init}};
config_param_t g_fw_config = {1, g_fw_instances, nullptr, CONFIG_REMOTE_WAKEUP, 250};

// The notifications the controller sent since `from` of them.
std::vector<uint32_t> notifications_since(uint32_t from) {
  uint32_t all[64];
  const uint32_t n = hw_usb_dcd_notifications(all, 64);
  return n > from ? std::vector<uint32_t>(all + from, all + n) : std::vector<uint32_t>{};
}

// Enumerated and configured at `speed`; the host suspends both interfaces
// with SET_FEATURE(FUNCTION_SUSPEND), wIndex bit 8 suspend, bit 9 function
// remote wake-up. Returns the notification count before any wake.
uint32_t function_suspended_device(uint32_t speed, bool remote_wake) {
  start_on_the_model(speed, [](device_params_t &p) { p.config_param = &g_fw_config; });
  uint32_t len = 0;
  EXPECT_EQ(host_control(0x00, 5, 3, 0, 0, nullptr, &len), 0);
  EXPECT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
  for (uint16_t i = 0; i < 2; i++)
    EXPECT_EQ(host_control(0x01, 3, 0, (uint16_t)(i | 0x100 | (remote_wake ? 0x200 : 0)), 0, nullptr, &len), 0);
  return hw_usb_dcd_notifications(nullptr, 0);
}

// What a function wake does in each state of the bus: the device
// notification per suspended interface (DGCMDPAR interface x 16 + 1) and
// the notification task armed for the repeat. One stack per process: a
// case per test.
struct FwCase {
  const char *name;
  uint32_t speed;
  bool remote_wake;
  int link;        // 0: leave U0; 1 or 2: the host moves the link there
  bool suspended;  // the host suspended the whole device first
  std::vector<uint32_t> sent;
  int armed;
  size_t after_retry;  // notifications once the link is in U0 and the task ran
};
const FwCase kFwCases[] = {
    {"U0", HW_USB_SPEED_SUPER, true, 0, false, {0x01, 0x11}, 1, 4},
    {"LinkInU2", HW_USB_SPEED_SUPER, true, 2, false, {}, 1, 2},
    {"DeviceSuspendedWakesTheHostAndSendsOnResume", HW_USB_SPEED_SUPER, true, 0, true, {0x01, 0x11}, 1, 4},
    {"HighSpeed", HW_USB_SPEED_HIGH, true, 0, false, {}, 0, 0},
    {"NoFunctionRemoteWakeup", HW_USB_SPEED_SUPER, false, 0, false, {}, 0, 0},
};

void PrintTo(const FwCase &c, std::ostream *os) { *os << c.name; }

class FunctionWake : public ktest::BootTest, public ::testing::WithParamInterface<FwCase> {};

TEST_P(FunctionWake, ByBusState) {
  const FwCase &k = GetParam();
  ASSERT_EQ(ktest::run_in_kernel([&] {
              const uint32_t before = function_suspended_device(k.speed, k.remote_wake);
              ASSERT_FALSE(::testing::Test::HasFailure());
              if (k.link > 0) {
                ASSERT_EQ(hw_usb_host_set_link((uint32_t)k.link), 0);
              }
              if (k.suspended) {
                ASSERT_EQ(hw_usb_host_suspend(), 0);
                pump();
                ASSERT_EQ(core_get_state(core_get_by_idx(0)), 6);
              }
              core_function_request_remote_wakeup_all_iface(0);
              pump();
              EXPECT_EQ(notifications_since(before), k.sent);
              EXPECT_EQ(core_function_wake_scheduled(0), k.armed);
              hw_usb_dcd_info info;
              hw_usb_dcd_get_info(&info);
              EXPECT_EQ(info.link, (uint32_t)k.link);
              // A second request while the wakes are pending sends nothing
              // more: the task repeats them.
              core_function_request_remote_wakeup_all_iface(0);
              pump();
              EXPECT_EQ(notifications_since(before).size(), k.sent.size());
              // The link back in U0, the task's next run sends every
              // pending wake.
              ASSERT_EQ(hw_usb_host_set_link(HW_USB_LINK_U0), 0);
              pump();
              hsu_os_delay_ms(2600);
              EXPECT_EQ(notifications_since(before).size(), k.after_retry);
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(DcdStack, FunctionWake, ::testing::ValuesIn(kFwCases),
                         [](const ::testing::TestParamInfo<FwCase> &i) { return std::string(i.param.name); });

// The notification repeats every 2.5 s until the host addresses the
// interface, and stops when it leaves function suspend; a bus reset
// forgets the function-suspended state.
TEST_F(DcdStack, FunctionWakeRepeatsUntilTheHostAnswers) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const uint32_t before = function_suspended_device(HW_USB_SPEED_SUPER, true);
              ASSERT_FALSE(::testing::Test::HasFailure());
              core_function_request_remote_wakeup_all_iface(0);
              ASSERT_EQ(notifications_since(before), (std::vector<uint32_t>{0x01, 0x11}));
              // Before the 2.5 s nothing more.
              hsu_os_delay_ms(2000);
              EXPECT_EQ(notifications_since(before).size(), 2u);
              // The host answers interface 1 (GET_STATUS); interface 0 is
              // notified again and the task stays armed for it.
              uint8_t d[2] = {};
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x81, 0, 0, 1, 2, d, &len), 0);
              hsu_os_delay_ms(700);
              EXPECT_EQ(notifications_since(before), (std::vector<uint32_t>{0x01, 0x11, 0x01}));
              EXPECT_EQ(core_function_wake_scheduled(0), 1);
              hsu_os_delay_ms(2600);
              EXPECT_EQ(notifications_since(before), (std::vector<uint32_t>{0x01, 0x11, 0x01, 0x01}));
              // The host resumes interface 0: no more notifications.
              ASSERT_EQ(host_control(0x01, 1, 0, 0, 0, nullptr, &len), 0);
              EXPECT_EQ(core_function_wake_scheduled(0), 0);
              hsu_os_delay_ms(3000);
              EXPECT_EQ(notifications_since(before).size(), 4u);

              // After a bus reset nothing is function-suspended any more.
              ASSERT_EQ(hw_usb_host_reset(), 0);
              pump();
              ASSERT_EQ(host_control(0x00, 5, 3, 0, 0, nullptr, &len), 0);
              ASSERT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
              const uint32_t after_reset = hw_usb_dcd_notifications(nullptr, 0);
              core_function_request_remote_wakeup_all_iface(0);
              EXPECT_TRUE(notifications_since(after_reset).empty());
            }),
            0);
}

}  // namespace
