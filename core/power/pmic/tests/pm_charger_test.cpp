// Battery level and charger queries against the ADC model behind the SPMI
// arbiter and the charger's register file behind a transport.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DDIAdc.h"
#include "hw/charger.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "hw/vadc.h"
#include "kernel_harness.h"
#include "zelt_boot.h"
#include "pm.h"
#include "plix.h"
#include "pm_charger.h"
#include "run/control.h"
#include "zelt.h"

namespace {

// The charger on a transport that reaches its register file directly;
// fail_reads makes every read fail (a charger that does not answer).
bool g_fail_reads = false;
const pm_charger_transport kDirect = {
    [](void *) { return 0; }, [](void *) { return 0; },
    [](void *, uint8_t r, uint8_t *v) {
      if (g_fail_reads) return -1;
      *v = hw_charger_read(r);
      return 0;
    },
    [](void *, uint8_t r, uint8_t v) {
      hw_charger_write(r, v);
      return 0;
    },
    nullptr};

const DalDriverRecord *const kDrivers[] = {&adc_dal_driver};
const DalDriverList kDriverList{1, kDrivers};

void in_kernel(const std::function<void()> &body) {
  hw_board_init();
  hw_power_on_reset();
  hw_charger_power_on();
  hw_vadc_attach_alone();
  hw_charger_register_control_commands();
  g_fail_reads = false;
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(ktest::run_in_kernel([&] {
              // Set from a kernel task: the charger's lock is a kernel mutex.
              pm_charger_set_transport(&kDirect);
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kDriverList), 0);
              body();
            }),
            0);
}

TEST(PmCharger, BatteryLevelFollowsTheVoltage) {
  in_kernel([] {
    const struct {
      const char *mv;
      uint32_t level;
    } cases[] = {{"3550", 50}, {"2300", 0}, {"4800", 100}, {"2000", 0}, {"5500", 100}, {"2325", 1}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.mv);
      control::execute(std::string("adc set vbatt ") + c.mv);
      uint32_t level = 999, item7 = 999;
      EXPECT_EQ(pm_module_battery_request(PM_REQ_BATTERY_LEVEL, &level), 0);
      EXPECT_EQ(level, c.level);
      EXPECT_EQ(devinfo_battery_query(DEVINFO_ITEM_BATTERY_LEVEL, &item7), 0);
      EXPECT_EQ(item7, c.level);
    }
    uint32_t v = 0;
    EXPECT_EQ(pm_module_battery_request(PM_REQ_BATTERY_LEVEL, nullptr), PM_MODULE_NULL);
    EXPECT_EQ(pm_module_battery_request(0x10453, &v), 0);
    EXPECT_EQ(devinfo_battery_query(DEVINFO_ITEM_CHARGE_STATE, &v), 0);
    EXPECT_EQ(v, 3u);  // register 0x39 reads 0: (0 & 0x54) is none of the named states
    EXPECT_EQ(devinfo_battery_query(8, &v), -1);
  });
}

TEST(PmCharger, RegisterQueriesMapTheirBits) {
  in_kernel([] {
    control::execute("adc set batt_id 7000");  // the identified battery kind
    uint8_t v = 0xFF;
    ASSERT_EQ(pm_charger_get_reserved(&v), PM_ERR_NONE);
    // The set-up: 0x30 bits 7 and 1, 0x06 bits 0-1, 0x09 bit 5.
    EXPECT_EQ(hw_charger_read(0x30), 0x82);
    EXPECT_EQ(hw_charger_read(0x06), 0x03);
    EXPECT_EQ(hw_charger_read(0x09), 0x20);
    const struct {
      uint8_t reg, value;
      int (*query)(uint8_t *);
      uint8_t want;
    } cases[] = {
        {0x39, 0x04, pm_charger_get_charge_state, 1}, {0x39, 0x10 | 0x01, pm_charger_get_charge_state, 2},
        {0x39, 0x40, pm_charger_get_charge_state, 0}, {0x39, 0x14, pm_charger_get_charge_state, 3},
        {0x38, 0x11, pm_charger_get_input_state, 0},  {0x38, 0x44, pm_charger_get_input_state, 1},
        {0x38, 0x05, pm_charger_get_input_state, 2},  {0x3D, 0x04, pm_charger_get_flag_3d, 1},
        {0x3D, 0x09, pm_charger_get_flag_3d, 0},      {0x3E, 0x02, pm_charger_get_state_3e, 3},  // no VBUS
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.reg * 0x100 + c.value);
      hw_charger_write(c.reg, c.value);
      EXPECT_EQ(c.query(&v), PM_ERR_NONE);
      EXPECT_EQ(v, c.want);
    }
    pm_charger_set_vbus_present(1);
    const struct {
      uint8_t value, want;
    } states[] = {{0x01, 0}, {0x02, 1}, {0x03, 1}, {0x0F, 2}};
    for (const auto &s : states) {
      hw_charger_write(0x3E, s.value);
      EXPECT_EQ(pm_charger_get_state_3e(&v), PM_ERR_NONE);
      EXPECT_EQ(v, s.want) << (int)s.value;
    }
    EXPECT_EQ(pm_charger_get_charge_state(nullptr), PM_ERR_NULL);
    g_fail_reads = true;
    EXPECT_EQ(pm_charger_get_charge_state(&v), PM_ERR_CHARGER_BUS);
  });
}

TEST(PmCharger, AnUnusableOrAbsentChargerIsRefused) {
  in_kernel([] {
    // Bit 4 of 0x39 set when the charger is first probed: not usable.
    ASSERT_NE(control::execute("charger set 0x39 0x10").find("\"0x39\":\"0x10\""), std::string::npos);
    uint8_t v = 0;
    EXPECT_EQ(pm_module_battery_request(PM_REQ_RESERVED, &v), PM_MODULE_CHARGER_UNAVAILABLE);
    EXPECT_EQ(pm_charger_get_reserved(nullptr), PM_ERR_CHARGER_UNAVAILABLE);  // usability comes first
    EXPECT_EQ(pm_charger_get_charge_state(&v), PM_ERR_CHARGER_UNAVAILABLE);
    uint32_t state = 0;
    EXPECT_EQ(devinfo_battery_query(DEVINFO_ITEM_CHARGE_STATE, &state), -1);
    EXPECT_EQ(hw_charger_read(0x30), 0x80);  // another battery kind: bit 1 clear
    // No transport: the charger is absent, the level is still answered.
    pm_charger_set_transport(nullptr);
    EXPECT_EQ(pm_charger_get_input_state(&v), PM_ERR_CHARGER_UNAVAILABLE);
    uint32_t level = 0;
    control::execute("adc set vbatt 3550");
    EXPECT_EQ(pm_charger_get_battery_level(&level), PM_ERR_NONE);
    EXPECT_EQ(level, 50u);
    for (const char *bad : {"charger set 0x100 1", "charger set 0x39", "charger get 1"})
      EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos) << bad;
  });
}

}  // namespace

namespace {

TEST(PmCharger, ThePowerRowAnswersThroughTheModuleApi) {
  in_kernel([] {
    plix_handler_table_init();
    plix_register_builtin_handlers();
    ASSERT_EQ(pm_battery_requests_register(), 0);
    control::execute("adc set vbatt 3550");
    uint32_t level = 0;
    EXPECT_EQ(plix_dispatch(PM_REQ_BATTERY_LEVEL - PLIX_REQUEST_BASE, reinterpret_cast<uintptr_t>(&level), 0,
                            PLIX_NO_ARGS),
              0);
    EXPECT_EQ(level, 50u);
    EXPECT_EQ(plix_dispatch(PM_REQ_BATTERY_LEVEL - PLIX_REQUEST_BASE, 0, 0, PLIX_NO_ARGS), PM_MODULE_NULL);
    control::execute("charger set 0x39 0x10");
    pm_charger_set_transport(&kDirect);  // probed anew: not usable
    uint8_t b = 0;
    EXPECT_EQ(plix_dispatch(PM_REQ_RESERVED - PLIX_REQUEST_BASE, reinterpret_cast<uintptr_t>(&b), 0, PLIX_NO_ARGS),
              PM_MODULE_CHARGER_UNAVAILABLE);
  });
}

}  // namespace

namespace {

// The USB side's set-up over the same charger: its register values, the
// battery kinds at the edges of the identified range, and a charger that
// does not answer (nothing written, the failure counted).
TEST(PmCharger, UsbSideSetUpAndBatteryKinds) {
  in_kernel([] {
    const struct {
      const char *batt_id;
      uint8_t r30;  // 0x30 after both set-ups
    } kinds[] = {// the range is 6375..8625 ohms; a code of the battery-id channel is
                 // about 4 ohms there, so the edges are taken 12 ohms either side
                 {"6363", 0x80}, {"6387", 0x82}, {"8613", 0x82}, {"8637", 0x80}};
    for (const auto &k : kinds) {
      SCOPED_TRACE(k.batt_id);
      hw_charger_power_on();
      pm_charger_set_transport(&kDirect);
      hw_charger_write(0x04, 0xF1);
      hw_charger_write(0x06, 0xC3);
      control::execute(std::string("adc set batt_id ") + k.batt_id);
      ASSERT_EQ(pmapp_usb_charger_setup(), 0);
      EXPECT_EQ(hw_charger_read(0x30), k.r30);
      EXPECT_EQ(hw_charger_read(0x09), 0x01);
      EXPECT_EQ(hw_charger_read(0x04), 0xF2);  // bits 0-1 := 2, the rest kept
      EXPECT_EQ(hw_charger_read(0x06), 0xE3);  // bits 4-5 := 2
      uint8_t v = 0;
      ASSERT_EQ(pm_charger_get_reserved(&v), PM_ERR_NONE);  // the apps side's own set-up
      EXPECT_EQ(hw_charger_read(0x30), k.r30);
      ASSERT_EQ(pmapp_usb_bxp_send_sync(0x30, &v), 0);
      EXPECT_EQ(v, k.r30);
    }
    // VBUS as the USB side reports it.
    hw_charger_write(0x3E, 0x01);
    uint8_t v = 0xFF;
    pm_charger_set_vbus_present(0);
    ASSERT_EQ(pm_charger_get_state_3e(&v), PM_ERR_NONE);
    EXPECT_EQ(v, 3);
    pm_charger_set_vbus_present(1);
    ASSERT_EQ(pm_charger_get_state_3e(&v), PM_ERR_NONE);
    EXPECT_EQ(v, 0);

    uint32_t before[3], after[3];
    pm_usb_charger_counters(before);
    g_fail_reads = true;
    hw_charger_write(0x09, 0x55);
    EXPECT_EQ(pm_usb_charger_configure(), PM_ERR_CHARGER_CLOSE);
    EXPECT_EQ(hw_charger_read(0x09), 0x55);  // nothing written after the failed read
    EXPECT_EQ(pmapp_usb_bxp_send_sync(0x30, &v), PM_ERR_CHARGER_CLOSE);
    EXPECT_EQ(pmapp_usb_bxp_send_sync(0x30, nullptr), PM_ERR_NULL);
    pm_usb_charger_counters(after);
    EXPECT_EQ(after[0], before[0] + 2);
    // Without a transport there is nothing to attach.
    pm_charger_set_transport(nullptr);
    EXPECT_EQ(pmapp_usb_charger_attach(), PM_ERR_CHARGER_BUS);
    EXPECT_EQ(pm_usb_charger_write_reg(0x09, 1), PM_ERR_CHARGER_CLOSE);
    pm_usb_charger_counters(after);
    EXPECT_EQ(after[2], (uint32_t)PM_ERR_CHARGER_CLOSE);
  });
}

// A query that waits inside the charger's lock (its bus transfer waiting
// for the bus) gives the core to the other tasks: one that asks for the
// lock meanwhile waits for it as a kernel task, and both answer once the
// transfer ends. A lock that blocked the waiting task's host thread would
// keep the core from every task, and nothing after the second query's
// start would run.
zelt_signal_t g_gate, g_done;
volatile bool g_gated = false, g_parked = false;
const pm_charger_transport kGated = {
    [](void *) { return 0; }, [](void *) { return 0; },
    [](void *, uint8_t r, uint8_t *v) {
      if (r == 0x38 && g_gated) {
        g_gated = false;
        g_parked = true;
        zelt_signal_wait(&g_gate, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      }
      *v = hw_charger_read(r);
      return 0;
    },
    [](void *, uint8_t r, uint8_t v) {
      hw_charger_write(r, v);
      return 0;
    },
    nullptr};

TEST(PmCharger, AQueryWaitingInsideTheLockLetsTheOtherTasksRun) {
  in_kernel([] {
    ASSERT_EQ(zelt_signal_init(&g_gate), 0);
    ASSERT_EQ(zelt_signal_init(&g_done), 0);
    pm_charger_set_transport(&kGated);
    hw_charger_write(0x38, 0x44);
    hw_charger_write(0x3D, 0x04);
    uint8_t input = 0xFF, flag = 0xFF;
    int rc_input = -1, rc_flag = -1;
    std::function<void()> holder = [&] {
      rc_input = pm_charger_get_input_state(&input);
      zelt_signal_set(&g_done, 1);
    };
    std::function<void()> other = [&] {
      rc_flag = pm_charger_get_flag_3d(&flag);
      zelt_signal_set(&g_done, 2);
    };
    g_gated = true;
    ktest::spawn("holder", ktest::kBodyPriority, &holder);
    while (!g_parked) zelt_sleep(1);  // the holder waits inside the lock
    ktest::spawn("other", ktest::kBodyPriority, &other);
    zelt_sleep(5);  // the other task asks for the lock and waits
    EXPECT_EQ(rc_flag, -1) << "the lock is still held";
    zelt_signal_set(&g_gate, 1);
    zelt_signal_wait(&g_done, 3, ZELT_SIGNAL_ALL | ZELT_SIGNAL_CLEAR);
    EXPECT_EQ(rc_input, PM_ERR_NONE);
    EXPECT_EQ(input, 1);
    EXPECT_EQ(rc_flag, PM_ERR_NONE);
    EXPECT_EQ(flag, 1);
  });
}

}  // namespace
