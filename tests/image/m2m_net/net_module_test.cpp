// The networking modules from an application's side: examples/netapp in
// the booted image brings PDP context 1 up and down through the router,
// its event reaching the module's handler; echoes a datagram over the
// loopback with a select; reads the error words of a non-blocking read and
// a refused connect; every socket it did not open is refused, so the
// firmware's own socket stays open; and the network service answers its
// registration query with an event and a record it reads; its secure
// socket is made over its own socket only, with a PSK item of its own.
#include <gtest/gtest.h>

#include <string>

#include "hw/hw.h"
#include "in_process_image.h"
#include "listed_module.h"
#include "ymra_rm.h"
#include "ymra_socket.h"
#include "zelt.h"

namespace {

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_console(const std::string &text, uint32_t ms = 300000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (console().find(text) != std::string::npos) return true;
    zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
  }
  return console().find(text) != std::string::npos;
}

TEST(NetModule, SampleApplicationNetworksThroughTheRouter) {
  const int rc = testsupport::run_in_process_image([] {
    constexpr uint32_t kSupportReady = 1u << 1;  // the router's modules are registered
    while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
    // The firmware's own socket, which the module must not reach.
    const int32_t mine = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    ASSERT_GE(mine, 0);
    testsupport::start_listed_module(NETAPP_MODULE_IMAGE, "netapp.bin");
    ASSERT_TRUE(wait_console("netapp: done") || console().find("netapp: FAILED") != std::string::npos) << console();
    const std::string log = console();
    EXPECT_EQ(std::string::npos, log.find("netapp: FAILED")) << log;
    const char *const steps[] = {
        "netapp: cid 1 up",
        "netapp: address ",
        "netapp: select 1",
        "netapp: udp echo ping",
        "netapp: nothing waiting -1 errno ",
        "netapp: refused -1 errno ",
        "netapp: foreign sockets refused",
        "netapp: raw on cid 1 1",
        "netapp: raw handle closed",
        "netapp: registration result 0 state 1 rat ",
        "netapp: network handle closed",
        "netapp: secure socket 0 pending ",
        "netapp: secure objects closed",
        "netapp: data volume 1",
        "netapp: cid 1 down",
        "netapp: done",
    };
    size_t at = 0;
    for (const char *s : steps) {
      const size_t p = log.find(s, at);
      EXPECT_NE(std::string::npos, p) << s << "\n" << log;
      if (p != std::string::npos) at = p;
    }
    // The error words are the module API's codes, not 0.
    EXPECT_EQ(std::string::npos, log.find("nothing waiting -1 errno 0\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("refused -1 errno 0\n")) << log;
    ymra_socket_addr name{};
    int32_t len = 0;
    EXPECT_EQ(ymra_socket_bsd_get_sock_name(mine, &name, &len), 0);  // still open
    EXPECT_EQ(ymra_socket_bsd_close(mine), 0);
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
