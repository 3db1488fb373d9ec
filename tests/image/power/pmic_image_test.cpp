// The PMIC in the booted image: a messaging request arms the RTC alarm and
// is answered, and the service's task "pm_alarm" runs the power action once
// the clock reaches the alarm; the ADC's GPIO-routed channels find their
// GPIOs set up as static analog inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <chrono>
#include <vector>

#include "DDIAdc.h"
#include "in_process_image.h"
#include "pm_comm.h"
#include "pm_rtc.h"
#include "zelt.h"
#include "zelt_bytes.h"

using testsupport::run_in_process_image;

namespace {

std::atomic<int> g_fired{0};
std::vector<uint8_t> g_reply;

TEST(PmicImage, ARequestedAlarmFiresOnceInTheBootedImage) {
  EXPECT_EQ(0, run_in_process_image([] {
    pm_rtc_alarm_action_set([] { g_fired++; });
    pm_rtc_alarm_reply_set([](void *, uint32_t, const void *reply, uint32_t len) {
      const auto *b = static_cast<const uint8_t *>(reply);
      g_reply.assign(b, b + len);
      return 0;
    });
    const uint32_t one = 1;
    ASSERT_EQ(0, pm_rtc_alarm_request(nullptr, 0, &one));
    ASSERT_EQ(8u, g_reply.size());
    EXPECT_EQ(1u, zelt_get_le32(g_reply.data() + 4)) << "armed";
    // The clock runs on: the alarm is due a second on (the wait is bounded
    // on the host clock).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_fired == 0 && std::chrono::steady_clock::now() < until)
      zelt_sleep(20);
    EXPECT_EQ(1, g_fired.load());
    uint8_t set = 1;
    uint32_t expired = 0;
    EXPECT_EQ(0, pm_rtc_alarm_status(&set, &expired));
    EXPECT_EQ(0, set) << "the request is used up";
    pm_rtc_alarm_action_set(nullptr);
  }));
}

TEST(PmicImage, TheAdcsGpioRoutedChannelsHaveStaticAnalogInputs) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &h));
    // GPIOs 1 and 2 carry channels; GPIO 3 carries none and stays as it was.
    for (const auto [gpio, mode] : {std::pair{1u, 0x40}, std::pair{2u, 0x40}, std::pair{3u, 0x00}}) {
      uint8_t v = 0xFF, en = 0;
      ASSERT_EQ(0, pm_comm_read_byte(0, (uint16_t)(0xC040 + 0x100 * gpio), &v, 0));
      ASSERT_EQ(0, pm_comm_read_byte(0, (uint16_t)(0xC046 + 0x100 * gpio), &en, 0));
      EXPECT_EQ(mode, v) << gpio;
      EXPECT_EQ(mode ? 0x80 : 0x00, en & 0x80) << gpio;
    }
    AdcInputPropertiesType pa{};
    ASSERT_EQ(0, DalAdc_GetChannel(h, "PA_THERM", &pa));
    DAL_DeviceDetach(h);
  }));
}

}  // namespace
