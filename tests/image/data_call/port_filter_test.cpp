// The applications' port range: "/datatx/apps_emb_port_filter_list" read
// at start-up; with 50000-50100 a call's configure asks the modem for the
// two PDN-sharing rules (TCP and UDP, 50000, 100), which the stand-in
// records, and a re-configure asks for none. With
// "/datatx/enable_internal_ipv6" holding "1" an IPv6 call carries the
// modem's internal address for its link. Sockets bound to port 0 take
// their port from the range once it is configured.
#include <gtest/gtest.h>
#include <hw/nand.h>

#include <cstring>
#include <string>

#include "data_call_client.h"
#include "efs.h"
#include "image_child.h"
#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "net_if.h"
#include "netmgr.h"
#include "plix_socket.h"
#include "temp_dir.h"
#include "ymra_rm.h"

namespace {

using dctest::Call;

// The local port a socket of the type gets when bound to port 0.
uint16_t drawn_port(int32_t type) {
  const int32_t h = plix_socket(PLIX_AF_INET, type, 0);
  EXPECT_GE(h, 0);
  plix_sockaddr_in a{};
  a.family = PLIX_AF_INET;
  EXPECT_EQ(plix_bind(h, &a, sizeof a), 0);
  plix_sockaddr_in got{};
  int32_t len = sizeof got;
  EXPECT_EQ(plix_getsockname(h, &got, &len), 0);
  plix_socketclose(h);
  return static_cast<uint16_t>(got.port >> 8 | (got.port & 0xFF) << 8);
}

void put(const char *path, const std::string &text) {
  efs_mkdir("/datatx", 0777);
  const int fd = efs_open(path, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_WRONLY, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(efs_write(fd, text.data(), static_cast<uint32_t>(text.size())), static_cast<int32_t>(text.size()));
  efs_close(fd);
}

int run_with(const std::string &flash, const std::function<void()> &scenario) {
  return testsupport::run_image_in_child(
      [&] {
        modem_register_control_commands();
        return hw_nand_open(flash.c_str(), nullptr) == 0;
      },
      [&] {
        constexpr uint32_t kSupportReady = 1u << 1;
        while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
        scenario();
      });
}

TEST(PortFilter, ConfigureSendsTheTwoRulesAndReconfigureNone) {
  testsupport::TempDir dir("dcall_port_filter_");
  ASSERT_FALSE(dir.path().empty());
  const std::string flash = dir.path() + "/nand.img";
  ASSERT_EQ(run_with(flash,
                     [] {
                       uint16_t start = 0, count = 0;
                       EXPECT_EQ(netmgr_get_apps_emb_port_filter(&start, &count), -2);
                       Call c;
                       ASSERT_EQ(c.start("internet", 4), 0);
                       ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
                       EXPECT_TRUE(modem_data::filters().empty());  // no range: no request
                       // The protocols' own ranges.
                       const uint16_t tcp = drawn_port(PLIX_SOCK_STREAM), udp = drawn_port(PLIX_SOCK_DGRAM);
                       EXPECT_TRUE(tcp >= 1024 && tcp < 5000) << tcp;
                       EXPECT_GE(udp, 49152);
                       put("/datatx/apps_emb_port_filter_list", "50000-50100");
                       put("/datatx/enable_internal_ipv6", "1\n");
                     }),
            0);
  ASSERT_EQ(run_with(flash,
                     [] {
                       uint16_t start = 0, count = 0;
                       ASSERT_EQ(netmgr_get_apps_emb_port_filter(&start, &count), 0);
                       EXPECT_EQ(start, 50000);
                       EXPECT_EQ(count, 100);
                       for (int32_t type : {PLIX_SOCK_STREAM, PLIX_SOCK_DGRAM})
                         for (int i = 0; i < 20; ++i) {
                           const uint16_t port = drawn_port(type);
                           EXPECT_GE(port, 50000) << type;
                           EXPECT_LT(port, 50100) << type;
                         }
                       EXPECT_EQ(netmgr_global()->internal_ipv6, 0);  // "1" and a newline is not "1"
                       Call c;
                       ASSERT_EQ(c.start("internet", 4), 0);
                       ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
                       const auto f = modem_data::filters();
                       ASSERT_EQ(f.size(), 2u);
                       EXPECT_EQ(f[0].proto, 6);
                       EXPECT_EQ(f[1].proto, 17);
                       for (const auto &r : f) {
                         EXPECT_EQ(r.ip, 4);
                         EXPECT_EQ(r.start, 50000);
                         EXPECT_EQ(r.count, 100);
                         EXPECT_EQ(r.link, 1);
                       }
                       EXPECT_EQ(dctest::control("modem call addr internet v4 10.9.8.7/24 gw 10.9.8.1 dns 10.9.8.53"),
                                 "{\"ok\":true}");
                       EXPECT_EQ(c.next(), DSS_EVT_NET_RECONFIG);
                       EXPECT_EQ(modem_data::filters().size(), 2u);
                       put("/datatx/enable_internal_ipv6", "1");
                     }),
            0);
  // Internal IPv6 on: an IPv6 call's configure asks the modem for the
  // link's internal address (mux id = link), the interface holds it until
  // the call goes down.
  ASSERT_EQ(run_with(flash,
                     [] {
                       EXPECT_EQ(netmgr_global()->internal_ipv6, 1);
                       Call c;
                       ASSERT_EQ(c.start("internet", 6), 0);
                       ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
                       char name[16];
                       ASSERT_EQ(dss_get_device_name(c.h(), name, sizeof name), 0);
                       const net_if *n = net_if_find(name);
                       ASSERT_NE(n, nullptr);
                       const uint8_t mux = static_cast<uint8_t>(name[std::strlen(name) - 1] - '0' + 1);
                       uint8_t want[16] = {0xFD};
                       want[15] = mux;
                       EXPECT_EQ(n->ip6_cfg_valid, 1);
                       EXPECT_EQ(std::memcmp(n->ip6_cfg_addr, want, 16), 0);
                       EXPECT_EQ(dss_stop_data_call(c.h()), 0);
                       EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
                       EXPECT_EQ(n->ip6_cfg_valid, 0);
                     }),
            0);
}

}  // namespace
