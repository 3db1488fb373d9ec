// The PMIC driver's start-up against register files behind the SPMI
// arbiter: detection of the seven positions, the target information, the
// records discovery builds, GPIO enable, and the RTC and its alarm service.
#include <gtest/gtest.h>

#include <vector>

#include "zelt_bytes.h"

#include <array>
#include <atomic>

#include "DALProp.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "kernel_harness.h"
#include "zelt_boot.h"
#include "pm.h"
#include "pm_pon.h"
#include "time_harness.h"
#include "pm_rtc.h"
#include "pm_target.h"
#include "pm_virtual_platform.h"
#include "pm_vreg.h"
#include "zelt.h"

extern const DalPropInfoEntry pm_board_devcfg_table[];

namespace {

constexpr int kSlaves = 10;
std::array<std::array<uint8_t, 0x10000>, kSlaves> g_regs{};
std::atomic<int> g_clock_reads{0};

// Slave sid's registers; slave 0 has PON, RTC (0x60, its alarm 0x61), GPIOs 0xC0..0xC3
// besides its revision peripheral.
template <int Sid>
const hw_spmi_slave_ops kSlave = {
    [](void *, uint8_t p) -> int {
      return p == 0x01 ||
             (Sid == 0 && (p == 0x08 || p == 0x1E || p == 0x60 || p == 0x61 || p == 0xA0 || (p >= 0xC0 && p <= 0xC3))) ||
             (Sid == 4 && ((p >= 0x14 && p <= 0x26) || p == 0x40 || p == 0x41 || (p >= 0x50 && p <= 0x52)));
    },
    [](void *, uint16_t a) -> uint8_t {
      if (Sid == 0 && a == 0x6048) g_clock_reads++;
      return g_regs[Sid][a];
    },
    [](void *, uint16_t a, uint8_t v) { g_regs[Sid][a] = v; }, nullptr};

void revision(int sid, uint8_t minor, uint8_t major, uint8_t type, uint8_t model) {
  g_regs[sid][0x102] = minor;
  g_regs[sid][0x103] = major;
  g_regs[sid][0x104] = type;
  g_regs[sid][0x105] = model;
}

void periph(int sid, uint8_t p, uint8_t type, uint8_t subtype) {
  g_regs[sid][p << 8 | 4] = type;
  g_regs[sid][p << 8 | 5] = subtype;
}

void set_clock(uint32_t secs, uint16_t ms) {
  for (int i = 0; i < 4; i++) g_regs[0][0x6048 + i] = (uint8_t)(secs >> (8 * i));
  g_regs[0][0x6062] = (uint8_t)ms;
  g_regs[0][0x6063] = (uint8_t)(ms >> 8);
}

bool g_virtual_platform = false;

// Position 0 is the board's model 3 with its peripherals; positions 1, 2,
// 4 test the revision corrections, position 3 answers with another type.
void booted(const std::function<void()> &body) {
  for (auto &r : g_regs) r.fill(0);
  revision(0, 0, 2, 0x51, 3);
  revision(2, 0, 1, 0x51, 1);
  revision(4, 5, 0, 0x51, 8);
  revision(6, 0, 2, 0x50, 3);
  revision(8, 0, 2, 0x51, 1);
  periph(0, 0x01, 0x51, 0x03);
  periph(0, 0x08, 0x01, 0x04);
  periph(0, 0x60, 0x07, 0x01);
  for (uint8_t p = 0xC0; p <= 0xC3; p++) periph(0, p, 0x10, 0x01);
  periph(0, 0xA0, 0x11, 0x01);  // an MPP
  periph(0, 0x1E, 0x14, 0x19);  // VBUS
  // PMIC 2 (model 8, major 1 after correction): SMPS at 0x14 (subtype 10,
  // digital major 2, range register 1200), 0x17, 0x1A, 0x1D, 0x20, one of
  // subtype 11 at 0x23; LDOs 0x40 (subtype 0x31, range 3300) and 0x41;
  // clock buffers in slots 0, 1 (subtype 13) and 2.
  periph(4, 0x14, 0x03, 10);
  g_regs[4][0x1401] = 2;
  g_regs[4][0x1440] = 1200 & 0xFF;
  g_regs[4][0x1441] = 1200 >> 8;
  for (uint8_t p = 0x17; p <= 0x20; p += 3) periph(4, p, 0x03, 8);
  g_regs[4][0x2045] = 0x03;  // the fifth's mode byte
  periph(4, 0x23, 0x03, 11);
  periph(4, 0x40, 0x04, 0x31);
  g_regs[4][0x4040] = 3300 & 0xFF;
  g_regs[4][0x4041] = 3300 >> 8;
  periph(4, 0x41, 0x04, 0x10);
  periph(4, 0x50, 0x06, 1);
  periph(4, 0x51, 0x06, 13);
  periph(4, 0x52, 0x06, 2);
  hw_board_init();
  hw_power_on_reset();
  hw_spmi_slave_add(0, &kSlave<0>);
  hw_spmi_slave_add(2, &kSlave<2>);
  hw_spmi_slave_add(4, &kSlave<4>);
  hw_spmi_slave_add(6, &kSlave<6>);
  hw_spmi_slave_add(8, &kSlave<8>);
  hw_spmi_map_channels();
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(ktest::run_in_kernel([&] {
              pmtest::map_chip_version();
              DALSYS_SetPropertyInfoTable(pm_board_devcfg_table);
              if (g_virtual_platform) {
                ASSERT_GE(DALSYS_RegisterDriverList(&pmtest::kVirtualPlatform), 0);
              }
              dsr_init();
              ttest::start_timer_service();
              pm_init();
              body();
            }),
            0);
}

TEST(PmTarget, DetectionCorrectsRevisionsAndTheTargetSetFollowsTheModel) {
  booted([] {
    const struct {
      uint32_t pmic, model, major, minor;
      int rc;
    } cases[] = {
        {0, 3, 2, 0, 0},
        {1, 1, 2, 0, 0},   // model 1 below major 2: one up
        {2, 8, 1, 5, 0},   // major 0 becomes 1
        {3, 0, 0, 0, 0},   // type byte 0x50: no PMIC
        {4, 1, 2, 0, 0},   // model 1 at major 2 stays
        {7, 0, 0, 0, PM_ERR_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.pmic);
      pm_pmic_info info{};
      ASSERT_EQ(pm_get_pmic_info(c.pmic, &info), c.rc);
      if (c.rc) continue;
      EXPECT_EQ(info.model, c.model);
      EXPECT_EQ(info.major, c.major);
      EXPECT_EQ(info.minor, c.minor);
    }
    EXPECT_EQ(pm_get_pmic_info(0, nullptr), PM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(pm_get_pmic_model(7), 0x7FFFFFFFu);
    // An absent position keeps slave id 0xFFFFFFFF, plus the slave index.
    uint32_t sid = 0;
    ASSERT_EQ(pm_get_slave_id(3, 1, &sid), 0);
    EXPECT_EQ(sid, 0u);
    EXPECT_EQ(pm_get_slave_id(0, 2, &sid), PM_ERR_NOT_SUPPORTED);
    const pm_slave_record *rec = pm_get_slave_record(2, 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->slave_id, 5u);
    EXPECT_EQ(rec->pmic, 2u);
    EXPECT_EQ(pm_get_slave_record(7, 0), nullptr);

    ASSERT_STREQ(pm_target_name(), "/apps/Halbrin");
    uint32_t n = 0;
    const uint32_t *press = pm_target_get_property(PM_PROP_PWRKEY_LONG_PRESS_MS, &n);
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press[0], 1000u);
    EXPECT_EQ(pm_target_get_property(0x99, nullptr), nullptr);
    EXPECT_EQ(pm_target_get_pmic_property(PM_PROP_GPIO_COUNT, 0), 4u);
    EXPECT_EQ(pm_target_get_pmic_property(PM_PROP_GPIO_COUNT, 3), 0u);  // no PMIC there
    EXPECT_EQ(pm_target_get_pmic_property(PM_PROP_GPIO_COUNT, 7), 0u);
    EXPECT_EQ(pm_target_get_pmic_property(0x99, 0), 0u);
    const uint32_t *gpio = pm_common_get_property(PM_PROP_GPIO_LAYOUT, &n);
    ASSERT_NE(gpio, nullptr);
    EXPECT_EQ(n, 3u);
  });
}

// A virtual platform takes "/apps/Dravel" whatever PMIC 0 says, skips
// discovery (no records, no peripheral types) and the power key.
TEST(PmTarget, AVirtualPlatformTakesItsOwnSetAndSkipsDiscovery) {
  g_virtual_platform = true;
  struct Back {
    ~Back() { g_virtual_platform = false; }  // the next case boots a real target
  } back;
  booted([] {
    EXPECT_STREQ(pm_target_name(), "/apps/Dravel");
    EXPECT_EQ(pm_get_pmic_model(0), 3u);  // detection still runs
    uint8_t type = 0, subtype = 0;
    EXPECT_EQ(pm_get_peripheral_type(0, 0, 0x60, &type, &subtype), PM_ERR_ABSENT);
    EXPECT_EQ(pm_rtc_get_record(0), nullptr);
    EXPECT_EQ(pm_smps_get_record(2), nullptr);
    EXPECT_EQ(pm_gpio_enable(0, 0, 1), PM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(pm_pon_pwrkey_init([] {}), 0);
    EXPECT_EQ(g_regs[0][0x815], 0x00);  // the key's interrupt left alone
  });
}

TEST(PmTarget, PeripheralInformationAndItsAbsence) {
  booted([] {
    const pm_slave_record *s0 = pm_get_slave_record(0, 0);
    ASSERT_NE(s0, nullptr);
    g_regs[0][0x0800] = 0x11;  // revision 1 .. 4 at registers 0..3
    g_regs[0][0x0801] = 0x22;
    g_regs[0][0x0802] = 0x33;
    g_regs[0][0x0803] = 0x44;
    pm_periph_info info{};
    info.base = 0x0800;
    ASSERT_EQ(pm_read_peripheral_info(s0, &info), 0);
    EXPECT_EQ(info.type, 0x01);
    EXPECT_EQ(info.subtype, 0x04);
    EXPECT_EQ(info.rev2, 0x22);
    EXPECT_EQ(info.rev4, 0x44);
    info.base = 0x0900;  // no channel serves it: the bus error
    EXPECT_EQ(pm_read_peripheral_info(s0, &info), 9);
    g_regs[0][0xC104] = 0;  // GPIO 1's type byte cleared: absent
    info.base = 0xC100;
    EXPECT_EQ(pm_read_peripheral_info(s0, &info), PM_ERR_ABSENT);
    g_regs[0][0xC104] = 0x10;
    g_regs[0][0xC106] = 0x01;  // the subtype repeated in the next byte: absent
    EXPECT_EQ(pm_read_peripheral_info(s0, &info), PM_ERR_ABSENT);
    EXPECT_EQ(pm_read_peripheral_info(nullptr, &info), 107);
  });
}

TEST(PmRecords, EachKindDiscoveryFoundHasItsRecord) {
  booted([] {
    const pm_vreg_record *smps = pm_smps_get_record(2);
    ASSERT_NE(smps, nullptr);
    EXPECT_EQ(pm_smps_get_record(0), nullptr);
    EXPECT_EQ(smps->count, 4u);
    // Subtype 10: the range from its first register; the others the common table.
    const auto *range = static_cast<const pm_vreg_range *>(smps->entries[0].range);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(smps->entries[0].hw_range, 1);
    EXPECT_EQ(smps->entries[0].first_register, 1);
    EXPECT_EQ(range->max, 1200000u);
    EXPECT_EQ(range->step, 1000u);
    uint32_t n = 0;
    EXPECT_EQ(smps->entries[1].range, pm_common_get_property(7, &n));
    // On {model 8, major 1} the fifth SMPS by address takes index 3.
    EXPECT_EQ(smps->entries[3].base, 0x2000);
    EXPECT_EQ(smps->entries[3].mode, 0x03);
    EXPECT_EQ(smps->entries[3].present, 1);
    const pm_vreg_record *ldo = pm_ldo_get_record(2);
    ASSERT_NE(ldo, nullptr);
    EXPECT_EQ(ldo->subtypes[0], 0x31);
    EXPECT_EQ(ldo->subtypes[1], 0x10);
    ASSERT_NE(ldo->entries[0].range, nullptr);
    EXPECT_EQ(static_cast<const pm_vreg_range *>(ldo->entries[0].range)->max, 3300000u);
    EXPECT_EQ(ldo->entries[1].hw_range, 0);
    // Subtype 13 makes no entry; model 8 maps clock kind 12 to slot 2.
    const pm_clk_record *clk = pm_clk_get_record(2);
    ASSERT_NE(clk, nullptr);
    EXPECT_EQ(clk->subtype[0], 1);
    EXPECT_EQ(clk->subtype[1], 0);
    EXPECT_EQ(clk->subtype[2], 2);
    EXPECT_EQ(clk->slot_of_kind[3], 3);
    EXPECT_EQ(clk->slot_of_kind[12], 2);
    // The MPP record: each analog bus starts with the MPP count (none).
    const pm_mpp_record *mpp = pm_mpp_get_record(0);
    ASSERT_NE(mpp, nullptr);
    EXPECT_EQ(mpp->count, 2);
    ASSERT_EQ(mpp->buses, 3);
    for (int b = 0; b < 3; b++) EXPECT_EQ(mpp->bus_mpp[b], 2u);
    EXPECT_EQ(mpp->mpp_bus[1], 0u);
    const pm_vbus_record *vbus = pm_vbus_get_record(0);
    ASSERT_NE(vbus, nullptr);
    EXPECT_EQ(vbus->count, 1);
    EXPECT_EQ(pm_vbus_get_record(2), nullptr);
  });
}

TEST(PmGpio, AStaticAnalogInputSetsTheModeAndEnables) {
  booted([] {
    EXPECT_EQ(pm_gpio_set_static_analog(0, 2), 0);
    EXPECT_EQ(g_regs[0][0xC240], 0x40);
    EXPECT_EQ(g_regs[0][0xC246] & 0x80, 0x80);
    EXPECT_EQ(pm_gpio_set_static_analog(0, 4), PM_ERR_INDEX);
    EXPECT_EQ(pm_gpio_set_static_analog(1, 0), PM_ERR_NOT_SUPPORTED);
  });
}

TEST(PmGpio, EnableWritesBitSevenOfTheGpiosEnableRegister) {
  booted([] {
    g_regs[0][0xC346] = 0x05;
    const struct {
      uint32_t pmic, gpio, enable;
      int rc;
      uint16_t reg;
      uint8_t value;
    } cases[] = {
        {0, 0, 1, 0, 0xC046, 0x80}, {0, 3, 1, 0, 0xC346, 0x85}, {0, 3, 0, 0, 0xC346, 0x05},
        {0, 4, 1, PM_ERR_INDEX, 0, 0}, {0, 0, 2, PM_ERR_INVALID, 0, 0}, {1, 0, 1, PM_ERR_NOT_SUPPORTED, 0, 0},
        {7, 0, 1, PM_ERR_NOT_SUPPORTED, 0, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.gpio * 10 + c.enable);
      EXPECT_EQ(pm_gpio_enable(c.pmic, c.gpio, c.enable), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(g_regs[0][c.reg], c.value);
      }
    }
  });
}

TEST(PmRtc, TheAlarmCarriesMillisecondsAndItsStatusReadsTheClockOnlyWhenSet) {
  booted([] {
    set_clock(5000, 999);
    const pm_rtc_time one_ms{0, 1};
    ASSERT_EQ(pm_rtc_alarm_after(&one_ms), 0);
    pm_rtc_time alarm{};
    ASSERT_EQ(pm_rtc_get_alarm(0, &alarm), 0);
    EXPECT_EQ(alarm.sec, 5001u);
    EXPECT_EQ(alarm.msec, 0u);
    EXPECT_EQ(g_regs[0][0x6046] & 0x80, 0x80);  // the clock enabled
    EXPECT_EQ(pm_rtc_alarm_after(nullptr), PM_ERR_INVALID);
    EXPECT_EQ(pm_rtc_get_time(1, &alarm), PM_ERR_NOT_SUPPORTED);  // no RTC record there
    EXPECT_EQ(pm_rtc_get_time(0, nullptr), PM_ERR_INVALID);

    uint8_t set = 9;
    uint32_t expired = 9;
    const int before = g_clock_reads;
    ASSERT_EQ(pm_rtc_alarm_status(&set, &expired), 0);
    EXPECT_EQ(set, 0);
    EXPECT_EQ(expired, 0u);
    EXPECT_EQ(g_clock_reads, before);
    const uint32_t zero = 0;
    EXPECT_EQ(pm_rtc_alarm_arm(nullptr), -1);
    EXPECT_EQ(pm_rtc_alarm_arm(&zero), -1);
    const uint32_t hour = 3600;
    ASSERT_EQ(pm_rtc_alarm_arm(&hour), 1);
    ASSERT_EQ(pm_rtc_alarm_status(&set, &expired), 0);
    EXPECT_EQ(set, 1);
    EXPECT_EQ(expired, 0u);
    set_clock(5000 + 3600, 0);
    ASSERT_EQ(pm_rtc_alarm_status(&set, &expired), 0);
    EXPECT_EQ(expired, 1u);
  });
}

std::atomic<int> g_fired{0};
zelt_signal_t g_fired_signal;

// The clock at 7000 s, a counting power action, and a request for 1 s.
bool request_alarm_at_7001() {
  set_clock(7000, 0);
  g_fired = 0;  // the count of this case's actions only
  zelt_signal_init(&g_fired_signal);
  pm_rtc_alarm_action_set([] {
    g_fired++;
    zelt_signal_set(&g_fired_signal, 1);
  });
  const uint32_t secs = 1;
  return pm_rtc_alarm_arm(&secs) == 1;
}

// The power action ran within 10 s.
bool alarm_fired() {
  uint32_t bits = 0;
  return zelt_signal_wait_timed(&g_fired_signal, 1, ZELT_SIGNAL_ANY, &bits, 10 * 19200000ull) == 0;
}

TEST(PmRtc, TheAlarmServiceRunsThePowerActionOnceAtTheAlarmsTime) {
  booted([] {
    ASSERT_TRUE(request_alarm_at_7001());
    set_clock(7001, 0);  // the clock reaches the alarm while the task waits
    ASSERT_TRUE(alarm_fired());
    EXPECT_EQ(g_fired, 1);
    uint8_t set = 1;
    uint32_t expired = 0;
    ASSERT_EQ(pm_rtc_alarm_status(&set, &expired), 0);
    EXPECT_EQ(set, 0);  // the request is used up
  });
}

// The alarm's registers moved later behind the service's back: at the
// request's time it finds the alarm not expired, looks again each second
// (not in a spin), and fires once the clock reaches the alarm.
TEST(PmRtc, AnAlarmMovedLaterIsWaitedForWithoutSpinning) {
  booted([] {
    ASSERT_TRUE(request_alarm_at_7001());
    const pm_rtc_time later{9000, 0};
    ASSERT_EQ(pm_rtc_set_alarm(0, &later), 0);
    set_clock(7001, 0);
    const int reads = g_clock_reads;
    ttest::sleep_ms(3000);
    EXPECT_EQ(g_fired, 0);
    EXPECT_LT(g_clock_reads - reads, 20);
    set_clock(9000, 0);
    ASSERT_TRUE(alarm_fired());
    EXPECT_EQ(g_fired, 1);
  });
}

std::atomic<int> g_long_presses{0};
zelt_signal_t g_long_signal;

void key(bool down) {
  g_regs[0][0x810] = down ? 1 : 0;
  hw_spmi_peripheral_irq(0, 0x08, 0x01);
}

// The messaging request replies {message word, status} through the sender
// the image set, to the client that asked; a reply that cannot go out (no
// sender, or the send failing) answers 3, the alarm armed all the same.
struct Reply {
  void *client = nullptr;
  uint32_t msg = 0;
  std::vector<uint8_t> bytes;
};
Reply g_reply;
int g_send_result = 0;

TEST(PmRtc, TheAlarmRequestRepliesThroughTheRegisteredSender) {
  booted([] {
    set_clock(9000, 0);
    const uint32_t zero = 0, ten = 10;
    int client = 0;
    EXPECT_EQ(pm_rtc_alarm_request(&client, 0x21, &ten), 3) << "no sender yet";
    pm_rtc_alarm_reply_set([](void *c, uint32_t msg, const void *reply, uint32_t len) {
      const auto *b = static_cast<const uint8_t *>(reply);
      g_reply = {c, msg, std::vector<uint8_t>(b, b + len)};
      return g_send_result;
    });
    const struct {
      const uint32_t *seconds;
      int send_result, answer;
      uint32_t status;
    } cases[] = {{&ten, 0, 0, 1}, {&zero, 0, 0, 0xFFFFFFFFu}, {nullptr, 0, 0, 0xFFFFFFFFu}, {&ten, -5, 3, 1}};
    for (const auto &k : cases) {
      g_reply = {};
      g_send_result = k.send_result;
      EXPECT_EQ(pm_rtc_alarm_request(&client, 0x21, k.seconds), k.answer);
      EXPECT_EQ(g_reply.client, &client);
      EXPECT_EQ(g_reply.msg, 0x21u);
      ASSERT_EQ(g_reply.bytes.size(), 8u);
      EXPECT_EQ(zelt_get_le32(g_reply.bytes.data()), 0x21u);
      EXPECT_EQ(zelt_get_le32(g_reply.bytes.data() + 4), k.status);
    }
    pm_rtc_time alarm{};
    ASSERT_EQ(pm_rtc_get_alarm(0, &alarm), 0);
    EXPECT_EQ(alarm.sec, 9010u);
    pm_rtc_alarm_reply_set(nullptr);
  });
}

TEST(PmPwrKey, OnlyAReleaseAfterTheLongPressCallsTheCallback) {
  booted([] {
    g_regs[0][0x843] = 0x80;  // reset source 0 enabled at power-on
    zelt_signal_init(&g_long_signal);
    ASSERT_EQ(pm_pon_pwrkey_init([] {
                g_long_presses++;
                zelt_signal_set(&g_long_signal, 1);
              }),
              0);
    EXPECT_EQ(g_regs[0][0x843], 0x00);
    EXPECT_EQ(g_regs[0][0x811] & 1, 1);  // both edges
    EXPECT_EQ(g_regs[0][0x812] & 1, 1);
    EXPECT_EQ(g_regs[0][0x813] & 1, 1);
    EXPECT_EQ(g_regs[0][0x815], 0x01);
    // A short press: nothing for the client, and reset source 0 stays off.
    key(true);
    ttest::sleep_ms(200);
    key(false);
    ttest::sleep_ms(50);
    EXPECT_EQ(g_long_presses, 0);
    EXPECT_EQ(g_regs[0][0x843], 0x00);
    // The PON's interrupt with the key up and no press under way re-arms
    // reset source 0, once.
    hw_spmi_peripheral_irq(0, 0x08, 0x02);
    ttest::sleep_ms(50);
    EXPECT_EQ(g_regs[0][0x843], 0x80);
    EXPECT_EQ(g_regs[0][0x840], 15);  // 10256 ms
    EXPECT_EQ(g_regs[0][0x841], 7);   // 2000 ms
    // Held past the long-press time (1000 ms): the release calls back, once.
    key(true);
    ttest::sleep_ms(1100);
    EXPECT_EQ(g_long_presses, 0);
    key(false);
    uint32_t bits = 0;
    ASSERT_EQ(zelt_signal_wait_timed(&g_long_signal, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, 10 * 19200000ull), 0);
    EXPECT_EQ(g_long_presses, 1);
    EXPECT_EQ(pm_pon_pwrkey_init([] { g_long_presses += 10; }), 0);  // only the callback changes
  });
}

}  // namespace
