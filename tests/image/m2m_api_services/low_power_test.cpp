// Low power in the booted image: the modem's functionality mode (through
// the stand-in's "modem cfun", as AT+CFUN) and, in mode 5, the host's DTR
// power the UART ports down after 100 ms without work and up at once;
// tasks sleep through a low-power period on their handles. The ports are
// read as the control socket shows them ("uart <n> info").
#include <gtest/gtest.h>

#include <string>

#include "hw/uart.h"
#include "at_services.h"
#include "rcevt.h"
#include "services_fixture.h"
#include "ymra_low_power.h"
#include "ymra_uart.h"

namespace {

using svctest::control;

bool has(const std::string &s, const char *text) { return s.find(text) != std::string::npos; }

void sleep_ms(uint32_t ms) { zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(ms)); }

std::string uart_info(int port) { return control("uart " + std::to_string(port) + " info"); }

// The main task opens its low-power handle (and with it LPTask) once the
// start-up groups are done; LPTask applies the mode it finds at once.
void wait_for_low_power() {
  static const bool registered = (hw_uart_register_control_commands(), true);
  (void)registered;
  while (rcevt_getcount_name("initgroups") < 1) sleep_ms(10);
  // The main task raises DSR once the feature commands are registered and
  // the parser runs (virtual time: waiting costs nothing).
  for (uint32_t t = 0; t < 20000 && control("uart 1 info").find("\"dsr\":\"high\"") == std::string::npos; t += 10)
    sleep_ms(10);
  sleep_ms(500);
}

// Polls (virtual time) until the UART's info shows text; false after ms.
bool uart_shows(int port, const char *text, uint32_t ms = 3000) {
  for (uint32_t t = 0; t < ms; t += 10) {
    if (has(uart_info(port), text)) return true;
    sleep_ms(10);
  }
  return false;
}

TEST(LowPower, FunctionalityModeZeroPowersThePortsDownAfterIdleAndOneBringsThemUp) {
  svctest::in_image([] {
    wait_for_low_power();
    ASSERT_TRUE(uart_shows(1, "\"power\":\"on\"")) << uart_info(1);
    EXPECT_TRUE(has(uart_info(1), "\"dsr\":\"high\"")) << uart_info(1);

    EXPECT_TRUE(has(control("modem cfun 0"), "\"cfun\":0"));
    sleep_ms(50);  // inside the inactivity period: still up
    EXPECT_TRUE(has(uart_info(1), "\"power\":\"on\"")) << uart_info(1);
    ASSERT_TRUE(uart_shows(1, "\"power\":\"off\"")) << uart_info(1);
    EXPECT_TRUE(has(uart_info(1), "\"dsr\":\"low\"")) << uart_info(1);

    EXPECT_TRUE(has(control("modem cfun 1"), "\"cfun\":1"));
    ASSERT_TRUE(uart_shows(1, "\"power\":\"on\"", 200)) << uart_info(1);
    EXPECT_TRUE(has(uart_info(1), "\"dsr\":\"high\"")) << uart_info(1);

    // Low power that ends inside the inactivity period leaves the ports up.
    control("modem cfun 0");
    sleep_ms(20);
    control("modem cfun 1");
    sleep_ms(500);
    EXPECT_TRUE(has(uart_info(1), "\"power\":\"on\"")) << uart_info(1);
  });
}

TEST(LowPower, APortThatStillSendsKeepsEveryPortPowered) {
  svctest::in_image([] {
    wait_for_low_power();
    // An application's UART whose far end holds CTS off: its write stays
    // in flight. UART API ports 1..3 are the board's UARTs 3, 4 and 2; the
    // first one the port map left free is taken.
    constexpr int kBoardPort[] = {0, 3, 4, 2};
    YMRA_UART_HANDLE u = YMRA_UART_INVALID_HANDLE;
    int far = 0;
    for (int n = 1; n <= 3 && u == YMRA_UART_INVALID_HANDLE; n++) {
      u = ymra_uart_open(("/dev/tty" + std::to_string(n)).c_str(), 0);
      far = kBoardPort[n];
    }
    ASSERT_NE(u, YMRA_UART_INVALID_HANDLE);
    ASSERT_EQ(0, ymra_uart_ioctl(u, YMRA_UART_IOCTL_SET_FCTL, reinterpret_cast<void *>(uintptr_t{1})));
    ASSERT_EQ(0, ymra_uart_ioctl(u, YMRA_UART_IOCTL_SET_TX_TIMEOUT, reinterpret_cast<void *>(uintptr_t{20})));
    // The far end's host side may come up after the open and start with
    // CTS on: hold it off until the port shows it.
    for (int i = 0; i < 100 && !has(uart_info(far), "\"cts\":0"); i++) {
      hw_uart_set_cts(far, 0);
      sleep_ms(10);
    }
    ASSERT_TRUE(has(uart_info(far), "\"cts\":0")) << uart_info(far);
    const std::string text(HW_UART_FIFO_BYTES + 200, 'x');  // more than the FIFO takes
    ymra_uart_write(u, text.data(), static_cast<uint32_t>(text.size()));
    uint8_t busy = 0;
    ASSERT_EQ(1, ymra_uart_low_power_check(0, &busy));
    EXPECT_EQ(1, busy);

    control("modem cfun 0");
    sleep_ms(1000);  // ten inactivity periods
    EXPECT_TRUE(has(uart_info(1), "\"power\":\"on\"")) << uart_info(1);
    EXPECT_TRUE(has(uart_info(far), "\"power\":\"on\"")) << uart_info(far);

    hw_uart_set_cts(far, 1);  // the write drains; the next expiry finds all idle
    EXPECT_TRUE(uart_shows(1, "\"power\":\"off\"")) << uart_info(1);
    EXPECT_TRUE(uart_shows(far, "\"power\":\"off\"")) << uart_info(far);
    uint8_t on = 1;
    EXPECT_EQ(0, ymra_uart_ioctl(u, YMRA_UART_IOCTL_GET_POWER_STATE, &on));
    EXPECT_EQ(0, on);

    control("modem cfun 1");
    EXPECT_TRUE(uart_shows(1, "\"power\":\"on\"", 200)) << uart_info(1);
    EXPECT_TRUE(uart_shows(far, "\"power\":\"on\"", 200)) << uart_info(far);
    EXPECT_EQ(0, ymra_uart_close(u));
  });
}

TEST(LowPower, InModeFiveTheHostsDtrMovesThePorts) {
  svctest::in_image([] {
    wait_for_low_power();
    control("uart 1 dtr 1");
    EXPECT_TRUE(has(control("modem cfun 5"), "\"cfun\":5"));
    sleep_ms(500);
    EXPECT_TRUE(has(uart_info(1), "\"power\":\"on\"")) << uart_info(1);  // DTR on: not low power

    control("uart 1 dtr 0");
    EXPECT_TRUE(uart_shows(1, "\"power\":\"off\"")) << uart_info(1);
    EXPECT_TRUE(has(uart_info(1), "\"dsr\":\"low\"")) << uart_info(1);
    control("uart 1 dtr 1");
    EXPECT_TRUE(uart_shows(1, "\"power\":\"on\"", 300)) << uart_info(1);
    EXPECT_TRUE(has(uart_info(1), "\"dsr\":\"high\"")) << uart_info(1);

    // Outside mode 5 the DTR does not count.
    control("modem cfun 1");
    control("uart 1 dtr 0");
    sleep_ms(500);
    EXPECT_TRUE(has(uart_info(1), "\"power\":\"on\"")) << uart_info(1);
    control("uart 1 dtr 1");
  });
}

TEST(LowPower, HandlesSleepThroughALowPowerPeriodAndReadTheMode) {
  svctest::in_image([] {
    wait_for_low_power();
    YMRA_LOW_POWER_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(1, ymra_low_power_init(&a));
    EXPECT_EQ(-1, ymra_low_power_init(&a));  // already holds a handle
    EXPECT_EQ(-1, ymra_low_power_init(nullptr));
    ASSERT_EQ(1, ymra_low_power_init(&b));

    int32_t mode = -1, flag = -1;
    EXPECT_EQ(1, ymra_low_power_get_mode(a, nullptr, &mode));
    EXPECT_EQ(1, mode);
    EXPECT_EQ(1, ymra_low_power_get_mode(a, &flag, nullptr));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(-1, ymra_low_power_get_mode(a, nullptr, nullptr));
    EXPECT_EQ(-1, ymra_low_power_get_mode(nullptr, &flag, &mode));

    // Not in low power: at once, the lapse untouched.
    uint64_t lapse = 77;
    EXPECT_EQ(1, ymra_low_power_task_suspend(a, &lapse));
    EXPECT_EQ(77u, lapse);

    // A period of about two seconds.
    control("modem cfun 0");
    sleep_ms(50);
    EXPECT_EQ(1, ymra_low_power_get_mode(b, &flag, &mode));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0, mode);
    uint64_t slept = 0;
    int rc = -5;
    svctest::Worker w([&] { rc = ymra_low_power_task_suspend(a, &slept); });
    sleep_ms(2000);
    control("modem cfun 1");
    ASSERT_TRUE(w.join());
    EXPECT_EQ(1, rc);
    EXPECT_GE(slept, 1900u);
    EXPECT_LE(slept, 2500u);

    // Releasing one of two handles keeps the service; a released handle is refused.
    EXPECT_EQ(1, ymra_low_power_deinit(a));
    EXPECT_EQ(0, ymra_low_power_deinit(a));
    EXPECT_EQ(0, ymra_low_power_task_suspend(a, &lapse));
    EXPECT_EQ(-1, ymra_low_power_deinit(nullptr));
    control("modem cfun 0");
    EXPECT_TRUE(uart_shows(1, "\"power\":\"off\"")) << uart_info(1);
    control("modem cfun 1");
    EXPECT_TRUE(uart_shows(1, "\"power\":\"on\"", 200)) << uart_info(1);
    EXPECT_EQ(1, ymra_low_power_deinit(b));
  });
}

svctest::Flag *g_nipd = nullptr;
void on_nipd(uintptr_t) {
  if (g_nipd) g_nipd->set();
}

TEST(LowPower, TheModemsStateEightReachesSlotSevenAndNoOtherStateDoes) {
  svctest::in_image([] {
    wait_for_low_power();
    svctest::Flag heard;
    g_nipd = &heard;
    ASSERT_EQ(0, ymra_atp_register_nipd_cb(on_nipd));
    EXPECT_TRUE(has(control("modem state 7"), "\"state\":7"));
    EXPECT_FALSE(heard.wait(300));
    EXPECT_TRUE(has(control("modem state 8"), "\"state\":8"));
    EXPECT_TRUE(heard.wait());
    EXPECT_EQ(0, ymra_atp_register_nipd_cb(nullptr));
    g_nipd = nullptr;
  });
}

}  // namespace
