// The host's RTS on UART1 reaching the modem: the booted image's serial
// data bridge holds the first virtual serial device, which the maker's VSD
// API links to UART1; the host's RTS changes (the UART's clear-to-send
// input) then go through the bridge's peripheral thread to the module
// API's UART forwarding client and arrive at the modem stand-in as line
// reports of the maker's service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "at_pty.h"
#include "hw/uart.h"
#include "modem/modem_bxp.h"
#include "mkr_service_v01.h"
#include "ryx_bridge.h"
#include "ymra_vsd.h"
#include "zelt.h"

namespace {

using attest::AtPty;

bool eventually(const std::function<bool()> &done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RtsForward, HostRtsOnUart1ReachesTheModemThroughTheForwardingClient) {
  bool linked = false;
  AtPty pty([&] {
    // The bridge holds the device once the port map's opens are done.
    YMRA_VSD_HANDLE h = nullptr;
    for (int i = 0; i < 2000 && !(h = ymra_vsd_init(0)); i++) zelt_sleep(1);
    if (!h) return;
    uint8_t selector = M2M_VSD_LINK_UART1;
    for (int i = 0; i < 2000 && !linked; i++) {
      linked = ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_LINK, &selector, 1) == 0;
      if (!linked) zelt_sleep(1);
    }
  });
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(linked);
  const uint32_t before = ryx_bridge_rts_forwarded();
  for (int level : {0, 1, 0}) {
    SCOPED_TRACE(level);
    const uint32_t reports = modem_mkr_line_reports();
    hw_uart_set_cts(1, level);
    ASSERT_TRUE(eventually([&] { return modem_mkr_line_reports() > reports; }));
    EXPECT_EQ(level, modem_mkr_line_level(MKR_LINE_CTS));
  }
  // The bridge counts a state once the client has its answer, just after
  // the modem saw it.
  EXPECT_TRUE(eventually([&] { return ryx_bridge_rts_forwarded() == before + 3; })) << ryx_bridge_rts_forwarded();
  hw_uart_set_cts(1, 1);
}

}  // namespace
