// Power saving, power and "/dev/rtc0" against the modem stand-in and the
// board's power chip.
#include <cstring>
#include <string>

#include "board/board.h"
#include "dms_service_v01.h"
#include "modem/modem_bxp.h"
#include "services_fixture.h"
#include "ymra_atp.h"
#include "ymra_power.h"
#include "ymra_psm.h"
#include "ymra_rtc.h"

namespace {

using svctest::control;
using svctest::Flag;
using svctest::in_image;

struct Events {
  Flag got;
  uint32_t event = 99, size = 0;
  uint8_t result = 0xFF;
  uint32_t value = 0;
  YMRA_PSM_INFO info{};
};

void on_psm(YMRA_PSM_HANDLE *, uint32_t event, uint32_t size, void *payload, uintptr_t user) {
  auto *e = reinterpret_cast<Events *>(user);
  e->event = event;
  e->size = size;
  if (payload && size == sizeof(YMRA_PSM_RESULT_U32)) {
    e->result = static_cast<YMRA_PSM_RESULT_U32 *>(payload)->result;
    e->value = static_cast<YMRA_PSM_RESULT_U32 *>(payload)->value;
  } else if (payload && size == sizeof(YMRA_PSM_RESULT_U8)) {
    e->result = static_cast<YMRA_PSM_RESULT_U8 *>(payload)->result;
    e->value = static_cast<YMRA_PSM_RESULT_U8 *>(payload)->value;
  } else if (payload && size == sizeof(YMRA_PSM_INFO)) {
    std::memcpy(&e->info, payload, sizeof e->info);
  }
  e->got.set();
}

TEST(Psm, ReadsWritesAndTheStatusIndication) {
  in_image([] {
    Events e;
    YMRA_PSM_HANDLE *h = nullptr;
    ASSERT_EQ(-1, ymra_psm_init(nullptr, on_psm, 0));
    ASSERT_EQ(1, ymra_psm_init(&h, on_psm, reinterpret_cast<uintptr_t>(&e)));
    const struct {
      int32_t (*call)(YMRA_PSM_HANDLE *);
      uint32_t event, size;
    } reads[] = {
        {ymra_psm_get_psm_enabled, YMRA_PSM_EV_ENABLED_GET, 2},
        {ymra_psm_get_active_timer, YMRA_PSM_EV_ACTIVE_GET, 8},
        {ymra_psm_get_periodic_timer, YMRA_PSM_EV_PERIODIC_GET, 8},
    };
    for (const auto &r : reads) {
      ASSERT_EQ(1, r.call(h));
      ASSERT_TRUE(e.got.wait());
      EXPECT_EQ(r.event, e.event);
      EXPECT_EQ(r.size, e.size);
      EXPECT_EQ(0, e.result);
    }
    EXPECT_EQ(0x21u, e.value);  // the stand-in's default periodic timer
    EXPECT_EQ(-1, ymra_psm_set_psm_enabled(h, 2));
    ASSERT_EQ(1, ymra_psm_set_periodic_timer(h, 0x47));
    ASSERT_TRUE(e.got.wait());
    EXPECT_EQ(YMRA_PSM_EV_PERIODIC_SET, e.event);
    EXPECT_EQ(1u, e.value);
    ASSERT_EQ(1, ymra_psm_set_psm_enabled(h, 1));
    ASSERT_TRUE(e.got.wait());
    ASSERT_EQ(1, ymra_psm_get_periodic_timer(h));
    ASSERT_TRUE(e.got.wait());
    EXPECT_EQ(0x47u, e.value);
    // A status other than 0 gives no event; status 0 gives event 7 with
    // the periodic timer it carries.
    control("modem psm status 3 9");
    EXPECT_FALSE(e.got.wait(200));
    control("modem psm status 0 77");
    ASSERT_TRUE(e.got.wait());
    EXPECT_EQ(YMRA_PSM_EV_STATUS, e.event);
    EXPECT_EQ(20u, e.size);
    EXPECT_EQ(1, e.info.status_received);
    EXPECT_EQ(1, e.info.periodic_valid);
    EXPECT_EQ(77u, e.info.periodic_timer);
    // A configuration change updates the record without an event.
    control("modem psm cfg 1 5 6");
    EXPECT_FALSE(e.got.wait(200));
    YMRA_PSM_INFO info{};
    ymra_psm_info_get(&info);
    EXPECT_EQ(5u, info.active_timer);
    EXPECT_EQ(6u, info.periodic_timer);
    YMRA_PSM_HANDLE forged = *h;
    EXPECT_EQ(0, ymra_psm_get_active_timer(&forged));
    EXPECT_EQ(1, ymra_psm_deinit(&forged));  // not listed: nothing to do
    EXPECT_EQ(1, ymra_psm_deinit(h));
  });
}

TEST(Psm, AFailedStartReleasesItsClient) {
  in_image([] {
    Events e;
    YMRA_PSM_HANDLE *h = nullptr;
    // The configuration read is answered with an error: the start fails.
    modem_bxp_service_hold_after(DMS_SERVICE_ID_V01, 0);
    ASSERT_EQ(0, ymra_psm_init(&h, on_psm, reinterpret_cast<uintptr_t>(&e)));  // 500 ms, unanswered
    EXPECT_EQ(nullptr, h);
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 0);
    // The client went with it: the modem's indications reach nobody.
    control("modem psm status 0 1");
    EXPECT_FALSE(e.got.wait(200));
  });
}

TEST(Power, ASecondRequestIsRefusedAndHandlesAreChecked) {
  in_image([] {
    YMRA_POWER_HANDLE *h = nullptr;
    EXPECT_EQ(-1, ymra_power_init(nullptr, nullptr, 0));
    ASSERT_EQ(1, ymra_power_init(&h, nullptr, 0));
    YMRA_POWER_HANDLE *again = h;
    EXPECT_EQ(-1, ymra_power_init(&again, nullptr, 0));
    YMRA_POWER_HANDLE forged = *h;
    EXPECT_EQ(0, ymra_power_reboot(&forged));
    EXPECT_EQ(0, ymra_power_shutdown(nullptr));
    EXPECT_EQ(0, ymra_power_syshalt(h));
    EXPECT_EQ(0, ymra_power_syshalt_check(h));
    EXPECT_EQ(YMRA_POWER_STATE_IDLE, ymra_power_state());
    // The shutdown is asked for once; the image then powers off in order.
    EXPECT_EQ(1, ymra_power_shutdown(h));
    EXPECT_EQ(YMRA_POWER_STATE_SHUTDOWN, ymra_power_state());
    EXPECT_EQ(0, ymra_power_reboot(h));
    EXPECT_EQ(0, ymra_power_shutdown(h));
  });
}

ymra_rtc_time date(uint16_t y, uint8_t mo, uint8_t d, uint8_t dst = 0, int16_t zone = 0) {
  ymra_rtc_time t{};
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = 12;
  t.minute = 30;
  t.second = 15;
  t.zone = zone;
  t.dst = dst;
  return t;
}

TEST(Rtc, RecordChecks) {
  const struct {
    ymra_rtc_time t;
    int valid;
  } cases[] = {
      {date(2001, 2, 29), 0}, {date(2000, 2, 29), 1}, {date(2096, 2, 29), 1}, {date(2023, 2, 29), 0},
      {date(2024, 2, 29), 1}, {date(1999, 6, 1), 0},  {date(2100, 6, 1), 0},  {date(2024, 4, 31), 0},
      {date(2024, 13, 1), 0}, {date(2024, 6, 1, 3), 0}, {date(2024, 6, 1, 255), 1},
      {date(2024, 6, 1, 0, 97), 0}, {date(2024, 6, 1, 0, -96), 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.valid, ymra_rtc_time_valid(&c.t)) << c.t.year << "-" << (int)c.t.month << "-" << (int)c.t.day;
}

TEST(Rtc, DeviceRequests) {
  in_image([] {
    EXPECT_EQ(-1, ymra_rtc_open("/dev/rtc1", 0));
    EXPECT_EQ(-1, ymra_rtc_open("/dev/tty0", 0));
    const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
    ASSERT_NE(-1, h);
    // 29 February 2024 with a zone of +8 quarter hours; DST 255 writes the zone only.
    ymra_rtc_time t = date(2024, 2, 29, 255, 8);
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&t), 0));
    ymra_rtc_time back{};
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(&back), 0));
    EXPECT_EQ(2024, back.year);
    EXPECT_EQ(2, back.month);
    EXPECT_EQ(29, back.day);
    EXPECT_EQ(12, back.hour);
    EXPECT_EQ(8, back.zone);
    EXPECT_EQ(0, back.dst);  // never written
    ymra_rtc_time bad = date(2023, 2, 29);
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&bad), 0));
    // UNIX seconds: the first accepted value is 6 January 1980.
    uint32_t secs = YMRA_RTC_GPS_EPOCH_UNIX - 1;
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_SET_UNIX_TIME, reinterpret_cast<uintptr_t>(&secs), 0));
    secs = YMRA_RTC_GPS_EPOCH_UNIX;
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_SET_UNIX_TIME, reinterpret_cast<uintptr_t>(&secs), 0));
    ymra_rtc_unix u{}, utc{};
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&u), 0));
    EXPECT_LE(u.seconds - YMRA_RTC_GPS_EPOCH_UNIX, 1u);
    // With the zone flag 0 (the item's default) the UTC time is two hours less.
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_GET_UTC_TIME, reinterpret_cast<uintptr_t>(&utc), 0));
    EXPECT_NEAR((double)u.seconds - 7200.0, (double)utc.seconds, 1.0);
    // An alarm for now is refused; one a minute ahead is kept.
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&t), 0));
    ymra_rtc_time now{};
    ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(&now), 0));
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_SET_ALARM, reinterpret_cast<uintptr_t>(&now), 1));
    ymra_rtc_time later = now;
    later.minute = (uint8_t)(now.minute + 1);
    EXPECT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_SET_ALARM, reinterpret_cast<uintptr_t>(&later), 1));
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_SET_ALARM, reinterpret_cast<uintptr_t>(&later), 0));
    EXPECT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_CLEAR_ALARM, 1, 0));
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, 7, 0, 0));
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, 0, 0));
    EXPECT_EQ(0, ymra_rtc_close(h));
    EXPECT_EQ(-1, ymra_rtc_close(h));
    EXPECT_EQ(-1, ymra_rtc_ioctl(h, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&u), 0));
  });
}

// The start-up's wake-up check: with the power chip's status 0x80 and
// power saving on, a clock in 2000 holds the AT engine back about 2 s; a
// clock in 2001 does not.
uint64_t ms_until_at_engine() {
  uint64_t start = 0, ms = 0;
  EXPECT_EQ(0, testsupport::run_in_process_image([&] {
              start = hw::ticks_to_ms(hw_clock_now());
              ymra_atp_handle_t h = nullptr;
              while (ymra_atp_get_atp_handle(&h) != 1 || !h) zelt_sleep(1);
              ms = hw::ticks_to_ms(hw_clock_now()) - start;
            }));
  return ms;
}

// One boot per test: the image boots once per process here.
uint64_t boot_with(const char *pon, const char *rtc) {
  static const bool registered = (board_register_control_commands(), modem_register_control_commands(), true);
  (void)registered;
  control("modem psm cfg 1 36 33");
  control(std::string("power pon ") + pon);
  control(std::string("rtc set ") + rtc);
  return ms_until_at_engine();
}

constexpr const char *kJune2000 = "959860800", *kJune2001 = "991396800";

TEST(WakeUpCheck, AClockIn2000HoldsTheStartUpTwoSeconds) { EXPECT_GE(boot_with("80", kJune2000), 1900u); }
TEST(WakeUpCheck, AClockIn2001DoesNot) { EXPECT_LT(boot_with("80", kJune2001), 1000u); }
TEST(WakeUpCheck, ThePowerKeyBitNeverWaits) { EXPECT_LT(boot_with("84", kJune2000), 1000u); }

}  // namespace
