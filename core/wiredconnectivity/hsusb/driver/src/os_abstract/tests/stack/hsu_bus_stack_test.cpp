// The bus layer under the real OS layer, device core and controller driver,
// on the controller model, with the interrupt controller's device, the
// deferred-service workers, the timer service and "hsu_al_task" running: a
// PC on the model's host side enumerates the device, VBUS reports unplug
// and re-plug it, and suspend and resume drive the delayed low-power
// entry. The low-power sequences themselves are a recording stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "DALProp.h"
#include "DALSys.h"
#include "bus_board.h"
#include "core_harness.h"
#include "hsu_dcd.h"
#include "hsu_os_bus.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "intc_dal.h"
#include "time_harness.h"
#include "zelt.h"

extern const DalPropInfoEntry bus_board_devcfg_table[];

namespace {

// Each case stands for a boot: the boot resets run before it.
using BusStack = ktest::BootTest;

using namespace usbtest;

const InterruptRegisterTable kRegs = {HW_GICD_BASE, 0, HW_GICC_BASE - HW_GICD_BASE, {0, 0}};
const InterruptInitEntry kInit[] = {{INTC_INVALID_ID, 0, nullptr}};
const DalDriverRecord *const kDrivers[] = {&intc_dal_driver};
const DalDriverList kList{1, kDrivers};
uint32_t soc_version(void *, uint32_t) { return 0x20130100u; }

// The low-power stand-in: what the bus layer asked for, and the state it
// answers with.
struct Lpm {
  std::atomic<int> enters{0}, exits{0};
  std::atomic<uint32_t> last_enter_event{99};
  std::atomic<int> in_lpm{0};
  std::atomic<int> vbus{0};
};
Lpm g_lpm;

const hsu_os_bus_lpm_ops_t kLpmOps = {
    [](uint32_t, uint32_t ev) {
      g_lpm.last_enter_event = ev;
      g_lpm.enters++;
      g_lpm.in_lpm = 1;
    },
    [](uint32_t, uint32_t) {
      if (g_lpm.in_lpm.exchange(0)) g_lpm.exits++;
    },
    [](uint32_t) -> int { return g_lpm.vbus; },
    [](uint32_t) -> int { return g_lpm.in_lpm; },
    [](uint32_t) -> int { return 1; },
    nullptr,
};

}  // namespace

// The PHY's L2 permission belongs to the low-power sequences too.
extern "C" void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int) {}

namespace {

const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};
std::function<void()> g_al_task = [] { hsu_al_task_main(0); };
DalDeviceHandle *g_intc = nullptr;

// The time on the slow clock, in ms; sleeps of the kernel's own ticks.
uint64_t now_ms() { return timetick_get_sclk() * 1000 / 32768; }
void sleep_ms(uint32_t ms) {
  const uint64_t until = now_ms() + ms;
  while (now_ms() < until) zelt_sleep(1);
}

template <typename P>
bool wait_for(P pred, int ms = 3000) {
  const uint64_t until = now_ms() + static_cast<uint64_t>(ms);
  while (now_ms() < until) {
    if (pred()) return true;
    zelt_sleep(1);
  }
  return pred();
}

hw_usb_dcd_info info() {
  hw_usb_dcd_info i{};
  hw_usb_dcd_get_info(&i);
  return i;
}

void vbus_report(uintptr_t level) { hsusb_vregmgr_vbus_callback_al_queued(static_cast<uint8_t>(level)); }

// The cable as the PMIC path reports it: the model's VBUS, then the
// level handed to "hsu_al_task".
void cable(bool on) {
  g_lpm.vbus = on;
  hw_usb_host_vbus(on ? 1 : 0);
  hsu_al_task_enqueue_cmd_ex(vbus_report, on ? 1 : 0, 1);
}

// A control transfer as a PC makes it, the firmware answering from its own
// interrupt and stack thread.
int control(uint8_t type, uint8_t req, uint16_t value, uint16_t length, uint8_t *data, uint32_t *len) {
  const uint8_t setup[8] = {type, req, (uint8_t)value, (uint8_t)(value >> 8), 0, 0, (uint8_t)length,
                            (uint8_t)(length >> 8)};
  int r = hw_usb_host_control_start(setup, data);
  for (int i = 0; r == 0 && i < 2000; i++) {
    sleep_ms(1);
    r = hw_usb_host_control_step(len);
    if (r != HW_USB_NAK) return r;
    r = 0;
  }
  return HW_USB_NAK;
}

// The device answers GET_DESCRIPTOR(device) after a bus reset.
void expect_enumerates() {
  ASSERT_TRUE(wait_for([] { return info().run_stop != 0; })) << "the controller was not started";
  ASSERT_EQ(hw_usb_host_reset(), 0);
  uint8_t d[64] = {};
  uint32_t len = 0;
  ASSERT_EQ(control(0x80, 6, 0x0100, 64, d, &len), 0);
  EXPECT_EQ(len, 18u);
  EXPECT_EQ(d[8] | d[9] << 8, kVendor);
}

int line_enabled(uint32_t id) {
  uint32_t on = 0;
  g_intc->table[INTC_SLOT_IS_ENABLED](reinterpret_cast<uintptr_t>(g_intc), id, reinterpret_cast<uintptr_t>(&on),
                                      0);
  return static_cast<int>(on);
}

// Starts the stack as the configuration selector does, with the bus layer
// in the OS-layer start, releases the stack lock and starts "hsu_al_task".
void start() {
  static const int added = hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
  (void)added;
  DALSYS_SetPropertyInfoTable(bus_board_devcfg_table);
  DALSYS_Init();
  ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
  ASSERT_EQ(DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_intc), 0);
  g_lpm.enters = g_lpm.exits = 0;
  g_lpm.in_lpm = 0;
  g_lpm.vbus = 0;  // each case starts without a cable
  hsu_os_bus_set_lpm_ops(&kLpmOps);
  // Above the body (lower runs first), as in the start-up table.
  ktest::spawn("hsu_al_task", ktest::kBodyPriority - 1, &g_al_task);

  start_stack_with(kDriverRegistrations, {}, [](jstart_options_t &o) {
    o.bus_init = hsu_os_bus_init;
    o.bus_uninit = hsu_os_bus_uninit;
  });
  if (::testing::Test::HasFatalFailure()) return;
  hsu_al_lock_leave();
}

void in_stack(const std::function<void()> &body) {
  ASSERT_EQ(ttest::run([&] {
              start();
              if (::testing::Test::HasFatalFailure()) return;
              body();
            }),
            0);
}

// The core's enable set up the controller interrupt through the bus layer:
// its line and the two further lines of this bus kind are live.
TEST_F(BusStack, InterruptsSetUpAndTornDownWithTheController) {
  in_stack([] {
    ASSERT_TRUE(hsu_os_bus_interrupts_registered(0));
    for (uint32_t id : {HSU_IRQ_CORE, HSU_IRQ_PWR_EVT, HSU_IRQ_ASYNC_WAKEUP}) EXPECT_EQ(line_enabled(id), 1) << id;

    HSU_LOCK();
    core_disable_by_idx(0);
    HSU_UNLOCK();
    EXPECT_FALSE(hsu_os_bus_interrupts_registered(0));
    for (uint32_t id : {HSU_IRQ_CORE, HSU_IRQ_PWR_EVT, HSU_IRQ_ASYNC_WAKEUP}) EXPECT_EQ(line_enabled(id), 0) << id;

    // Registering again finds every line free.
    HSU_LOCK();
    EXPECT_EQ(core_enable_by_idx(0), 0);
    HSU_UNLOCK();
    EXPECT_TRUE(hsu_os_bus_interrupts_registered(0));
    for (uint32_t id : {HSU_IRQ_CORE, HSU_IRQ_PWR_EVT, HSU_IRQ_ASYNC_WAKEUP}) EXPECT_EQ(line_enabled(id), 1) << id;
  });
}

// VBUS high starts the controller, a repeated high is filtered, VBUS low
// stops it and schedules the low-power entry, and the re-plug restarts
// the controller so that the PC enumerates the device again.
TEST_F(BusStack, ReplugThroughVbusReportsReenumerates) {
  in_stack([] {
    cable(true);
    expect_enumerates();
    uint32_t len = 0;
    ASSERT_EQ(control(0x00, 5, 5, 0, nullptr, &len), 0);
    EXPECT_EQ(info().address, 5u);

    hsu_al_task_enqueue_cmd_ex(vbus_report, 1, 1);  // the same level again
    sleep_ms(50);
    EXPECT_EQ(info().address, 5u) << "a repeated VBUS high restarted the controller";

    cable(false);
    ASSERT_TRUE(wait_for([] { return info().run_stop == 0; }));
    EXPECT_TRUE(wait_for([] { return hsu_os_bus_mode(0) == HSU_OS_BUS_MODE_DISCONNECTED; }));
    EXPECT_TRUE(hsu_os_bus_lpm_entry_scheduled(0));

    cable(true);
    expect_enumerates();
    EXPECT_FALSE(hsu_os_bus_lpm_entry_scheduled(0));
    EXPECT_EQ(info().address, 0u);
    ASSERT_EQ(control(0x00, 5, 6, 0, nullptr, &len), 0);
    EXPECT_EQ(info().address, 6u);
  });
}

// The start-up timer, armed once the stack has started: a module without
// a cable enters low power a period later (the software vote), and a cable
// plugged afterwards leaves it and enumerates. With the cable in the timer
// is not armed (its expiry would do nothing), and a cable plugged while it
// runs stops it; nothing is entered either way.
TEST_F(BusStack, StartupTimerEntersLowPowerOnlyWithoutACable) {
  in_stack([] {
    const uint64_t armed = now_ms();
    hsu_os_bus_start_lpm_timer();
    EXPECT_TRUE(hsu_os_bus_startup_timer_running(0));
    ASSERT_TRUE(wait_for([] { return g_lpm.enters == 1; }));
    EXPECT_GE(now_ms() - armed + 1, 1000u) << "entered before the period";  // +1: whole ms read
    EXPECT_EQ(g_lpm.last_enter_event, 0u);

    cable(true);
    ASSERT_TRUE(wait_for([] { return g_lpm.exits == 1; }));
    expect_enumerates();

    hsu_os_bus_start_lpm_timer();
    EXPECT_FALSE(hsu_os_bus_startup_timer_running(0)) << "armed with the cable in";
    cable(false);
    ASSERT_TRUE(wait_for([] { return info().run_stop == 0; }));
    hsu_os_bus_start_lpm_timer();
    EXPECT_TRUE(hsu_os_bus_startup_timer_running(0));
    g_lpm.vbus = true;
    hsu_al_task_enqueue_cmd_ex(vbus_report, 1, 1);
    EXPECT_TRUE(wait_for([] { return !hsu_os_bus_startup_timer_running(0); })) << "a plugged cable left it running";
    sleep_ms(1200);
    EXPECT_EQ(g_lpm.enters, 1) << "entered with the cable in";
  });
}

// A bus suspend enters low power a second later (the software vote); the
// resume's interrupt in low power is handled by leaving it, the interrupts
// registered again, and the device answers. A resume while the entry is
// still scheduled cancels it.
TEST_F(BusStack, SuspendSchedulesLowPowerAndResumeLeavesIt) {
  in_stack([] {
    cable(true);
    expect_enumerates();
    uint32_t len = 0;
    ASSERT_EQ(control(0x00, 9, 1, 0, nullptr, &len), 0);

    const uint64_t suspended = now_ms();  // before the bus suspend, so the delay is a lower bound
    ASSERT_EQ(hw_usb_host_suspend(), 0);
    ASSERT_TRUE(wait_for([] { return hsu_os_bus_mode(0) == HSU_OS_BUS_MODE_SUSPENDED; }));
    EXPECT_TRUE(hsu_os_bus_lpm_entry_scheduled(0));
    ASSERT_TRUE(wait_for([] { return g_lpm.enters == 1; }));
    EXPECT_GE(now_ms() - suspended + 1, 1000u) << "entered before the delay";  // +1: whole ms read
    EXPECT_EQ(g_lpm.last_enter_event, 0u);  // the software vote

    ASSERT_EQ(hw_usb_host_resume(), 0);
    ASSERT_TRUE(wait_for([] { return g_lpm.exits == 1; }));
    EXPECT_TRUE(wait_for([] { return hsu_os_bus_interrupts_registered(0) != 0; }));
    uint8_t d[64] = {};
    ASSERT_EQ(control(0x80, 6, 0x0100, 18, d, &len), 0);
    EXPECT_EQ(len, 18u);
    EXPECT_TRUE(wait_for([] { return hsu_os_bus_mode(0) == HSU_OS_BUS_MODE_RESUME_COMPLETED; }));

    // Suspended and resumed before the entry is due: it is cancelled.
    ASSERT_EQ(hw_usb_host_suspend(), 0);
    ASSERT_TRUE(wait_for([] { return hsu_os_bus_mode(0) == HSU_OS_BUS_MODE_SUSPENDED; }));
    EXPECT_TRUE(hsu_os_bus_lpm_entry_scheduled(0));
    ASSERT_EQ(hw_usb_host_resume(), 0);
    ASSERT_TRUE(wait_for([] { return hsu_os_bus_mode(0) == HSU_OS_BUS_MODE_RESUME_COMPLETED; }));
    EXPECT_FALSE(hsu_os_bus_lpm_entry_scheduled(0));
    sleep_ms(1200);
    EXPECT_EQ(g_lpm.enters, 1);
  });
}

// A remote wake-up asked for within 10 ms of the suspend is put off (try
// again) and allowed once the 10 ms have passed; without VBUS it is refused.
TEST_F(BusStack, RemoteWakeupWaitsForTheMinimumDelayAfterSuspend) {
  in_stack([] {
    cable(true);
    expect_enumerates();
    ASSERT_EQ(hw_usb_host_suspend(), 0);
    // Watched closely: the first ask comes well within the 10 ms.
    const uint64_t asked = now_ms();
    while (hsu_os_bus_mode(0) != HSU_OS_BUS_MODE_SUSPENDED && now_ms() - asked < 100) zelt_sleep_timetick(200);
    ASSERT_LT(now_ms() - asked, 5u);
    HSU_LOCK();
    EXPECT_EQ(hsu_os_notify(0, NOTIFY_DEVICE_REMOTE_WAKEUP), HSU_EAGAIN);
    HSU_UNLOCK();
    sleep_ms(12);
    HSU_LOCK();
    EXPECT_EQ(hsu_os_notify(0, NOTIFY_DEVICE_REMOTE_WAKEUP), 0);
    HSU_UNLOCK();
    g_lpm.vbus = 0;
    HSU_LOCK();
    EXPECT_EQ(hsu_os_notify(0, NOTIFY_DEVICE_REMOTE_WAKEUP), HSU_EFAIL);
    HSU_UNLOCK();
  });
}

}  // namespace

const InterruptConfigData g_bus_intc_config = {0, 256, kInit, &kRegs};
