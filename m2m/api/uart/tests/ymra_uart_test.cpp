// The maker UART API over the UART core model: open by path, write to the
// far end, read what the far end sent (blocking, with and without timeout),
// the control requests and the trace output's take-over.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dsr.h"
#include "hw/uart.h"
#include "kernel_harness.h"
#include "ymra_uart.h"
#include "zelt.h"

namespace {

void sleep_ms(uint32_t ms) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

template <typename F>
void run(F body) {
  ASSERT_EQ(ktest::run_in_kernel([&] {
              dsr_init();
              body();
              hw_uart_shutdown();
            }),
            0);
}

TEST(YmraUart, PathsNameThePort) {
  run([] {
    struct Case {
      const char *path;
      int port;  // -1: open fails
    } cases[] = {{"/dev/tty", 0}, {"/dev/tty3", 3}, {"/dev/ttyX", 0}, {"/dev/TTY1", 1},
                 {"/dev/tty24", -1}, {"/dev/ser0", -1}, {nullptr, -1}, {"/dev/tty7", -1}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.path ? c.path : "null");
      YMRA_UART_HANDLE h = ymra_uart_open(c.path, 0);
      if (c.port < 0) {
        EXPECT_EQ(h, YMRA_UART_INVALID_HANDLE);
        continue;
      }
      ASSERT_NE(h, YMRA_UART_INVALID_HANDLE);
      EXPECT_EQ(ymra_uart_port_index(h), c.port);
      EXPECT_EQ(ymra_uart_close(h), 0);
      EXPECT_EQ(ymra_uart_close(h), -1);  // no longer listed
    }
  });
}

TEST(YmraUart, WriteReachesTheFarEndAndReadReturnsWhatItSent) {
  run([] {
    YMRA_UART_HANDLE h = ymra_uart_open("/dev/tty0", 0);
    ASSERT_NE(h, YMRA_UART_INVALID_HANDLE);
    hw_uart_info before{};
    hw_uart_get_info(1, &before);
    EXPECT_EQ(ymra_uart_write(h, "hello", 5), 5);
    sleep_ms(50);
    hw_uart_info after{};
    hw_uart_get_info(1, &after);
    EXPECT_EQ(after.tx_bytes - before.tx_bytes, 5u);
    ASSERT_EQ(hw_uart_inject_rx(1, "abcdef", 6), 0);
    sleep_ms(50);
    char buf[16] = {};
    EXPECT_EQ(ymra_uart_read(h, buf, 4), 4);
    EXPECT_EQ(ymra_uart_read(h, buf + 4, sizeof buf - 4), 2);
    EXPECT_STREQ(buf, "abcdef");
    // Nothing more: a 100 ms receive timeout ends the blocking read with 0.
    ASSERT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_RX_TIMEOUT, reinterpret_cast<void *>(100)), 0);
    EXPECT_EQ(ymra_uart_read(h, buf, sizeof buf), 0);
    EXPECT_EQ(ymra_uart_read(h, nullptr, 4), -1);
    EXPECT_EQ(ymra_uart_write(h, buf, 0), -1);
    EXPECT_EQ(ymra_uart_close(h), 0);
  });
}

TEST(YmraUart, ControlRequests) {
  run([] {
    YMRA_UART_HANDLE h = ymra_uart_open("/dev/tty0", 0);
    YMRA_UART_HANDLE h2 = ymra_uart_open("/dev/tty2", 0);
    ASSERT_NE(h, YMRA_UART_INVALID_HANDLE);
    ASSERT_NE(h2, YMRA_UART_INVALID_HANDLE);
    YMRA_UART_CFG cfg{};
    ASSERT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_CFG, &cfg), 0);
    EXPECT_EQ(cfg.speed, 115200u);
    EXPECT_EQ(cfg.char_size, 3);
    // Flow control 2 and a rate the platform refuses change nothing.
    YMRA_UART_CFG bad = cfg;
    bad.flow_control = 2;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_CFG, &bad), -1);
    bad = cfg;
    bad.speed = 14400;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_CFG, &bad), -1);
    uint32_t speed = 0;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_SPEED, &speed), 0);
    EXPECT_EQ(speed, 115200u);
    YMRA_UART_CFG good = cfg;
    good.speed = 57600;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_CFG, &good), 0);
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_SPEED, &speed), 0);
    EXPECT_EQ(speed, 57600u);
    // The rate set is the rate the UART core runs its wire at.
    hw_uart_info info{};
    hw_uart_get_info(1, &info);
    EXPECT_EQ(info.rate, 57600u);
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_SPEED, reinterpret_cast<void *>(460800)), 0);
    hw_uart_get_info(1, &info);
    EXPECT_EQ(info.rate, 460800u);
    for (uint32_t r : {12u, 13u, 41u, 1000u}) EXPECT_EQ(ymra_uart_ioctl(h, r, &speed), -1) << r;
    EXPECT_EQ(ymra_uart_ioctl(h2, YMRA_UART_IOCTL_SET_DTR_FCTL, reinterpret_cast<void *>(1)), -1);
    EXPECT_EQ(ymra_uart_ioctl(h2, YMRA_UART_IOCTL_SET_DTR_FCTL, reinterpret_cast<void *>(0)), 0);
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_DTR_FCTL, reinterpret_cast<void *>(2)), -1);
    uint8_t type = 0;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_PORT_TYPE, &type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(ymra_uart_ioctl(h2, YMRA_UART_IOCTL_GET_PORT_TYPE, &type), 0);
    EXPECT_EQ(type, 1);
    uint32_t def = 0;
    EXPECT_EQ(ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_DEFAULT_SPEED, &def), 0);
    EXPECT_EQ(def, 115200u);
    EXPECT_EQ(ymra_uart_ioctl(YMRA_UART_INVALID_HANDLE, YMRA_UART_IOCTL_GET_SPEED, &speed), -1);
    EXPECT_EQ(ymra_uart_close_request(nullptr), 11);
    EXPECT_EQ(ymra_uart_close_request(h2), 0);
    EXPECT_EQ(ymra_uart_close_request(h2), 16);
    EXPECT_EQ(ymra_uart_close(h), 0);
  });
}

TEST(YmraUart, TraceOutputIsTakenOverAndGivenBack) {
  run([] {
    YMRA_UART_HANDLE trace = ymra_uart_open("/dev/tty0", YMRA_UART_FLAG_TRACE);
    ASSERT_NE(trace, YMRA_UART_INVALID_HANDLE);
    ASSERT_EQ(ymra_uart_ioctl(trace, YMRA_UART_IOCTL_SET_SPEED, reinterpret_cast<void *>(38400)), 0);
    // A plain owner is never taken over.
    YMRA_UART_HANDLE plain = ymra_uart_open("/dev/tty1", 0);
    EXPECT_EQ(ymra_uart_open("/dev/tty1", 0), YMRA_UART_INVALID_HANDLE);
    YMRA_UART_HANDLE user = ymra_uart_open("/dev/tty0", 0);
    ASSERT_NE(user, YMRA_UART_INVALID_HANDLE);
    EXPECT_EQ(ymra_uart_ioctl(trace, YMRA_UART_IOCTL_GET_SPEED, nullptr), -1);  // parked
    uint32_t speed = 0;
    EXPECT_EQ(ymra_uart_ioctl(user, YMRA_UART_IOCTL_GET_SPEED, &speed), 0);
    EXPECT_EQ(speed, 115200u);  // the new opener gets the defaults
    EXPECT_EQ(ymra_uart_open("/dev/tty0", 0), YMRA_UART_INVALID_HANDLE);  // one take-over at a time
    EXPECT_EQ(ymra_uart_close(user), 0);
    EXPECT_EQ(ymra_uart_ioctl(trace, YMRA_UART_IOCTL_GET_SPEED, &speed), 0);
    EXPECT_EQ(speed, 38400u);
    EXPECT_EQ(ymra_uart_write(trace, "log", 3), 3);
    EXPECT_EQ(ymra_uart_close(trace), 0);
    EXPECT_EQ(ymra_uart_close(plain), 0);
  });
}

}  // namespace
