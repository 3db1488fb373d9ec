// The stack's settings files under "/datatx/", read once at start-up: the
// first run writes them, the second (a restart over the same flash) starts
// with them.
#include <gtest/gtest.h>
#include <hw/nand.h>

#include <string>

#include "ULogFront.h"
#include "dsm.h"
#include "efs.h"
#include "image_child.h"
#include "ipstack_internal.h"
#include "ipstack_fixture.h"
#include "net_filter.h"
#include "plix_socket.h"
#include "temp_dir.h"

namespace {

using namespace ipstack_fixture;

// Stores the text exactly as given, with no newline or terminator added. A failed ASSERT returns
// from this function only, so the calling scenario runs on.
void put(const char *path, const std::string &text) {
  // The result is ignored because later calls find the directory already there; if it is really
  // missing, the open below fails.
  efs_mkdir("/datatx", 0777);
  // Truncation matters when a later run replaces a value: without it, a shorter text would keep
  // the tail of the old one.
  const int fd = efs_open(path, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_WRONLY, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(efs_write(fd, text.data(), static_cast<uint32_t>(text.size())),
            static_cast<int32_t>(text.size()));
  efs_close(fd);
}

// Each call is one boot in a child process, so globals set by one scenario don't reach the next.
// Only the flash image at this path carries over. Returns the child's result, which callers
// compare with 0.
int run_with(const std::string &flash, const std::function<void()> &scenario) {
  return testsupport::run_image_in_child(
      [&] {
        net_link_drivers_set(&kDriver);
        return hw_nand_open(flash.c_str(), nullptr) == 0;
      },
      scenario);
}

TEST(IpStackSettings, FilesTakeEffectAtTheNextStart) {
  testsupport::TempDir dir("ipstack_settings_");
  ASSERT_FALSE(dir.path().empty());
  const std::string flash = dir.path() + "/nand.img";
  // Defaults first: 10 filters, ICMP errors on, a 10 ms TCP tick.
  ASSERT_EQ(run_with(flash,
                     [] {
                       EXPECT_EQ(net_num_filters(), 10u);
                       EXPECT_EQ(icmp_err_enable, 1);
                       // 10 ms reads as 192,000 here, so one millisecond is 19,200 units.
                       EXPECT_EQ(net_tcp_tick_sleep(), 192000u);
                       // The transmit log, no receive log; two data-path
                       // pools of 5000-byte items over 50,000 bytes each.
                       char names[512] = {};
                       ulog_names(names, sizeof names);
                       EXPECT_NE(std::string(names).find("NET_TX_INFO"), std::string::npos) << names;
                       EXPECT_EQ(std::string(names).find("NET_RX_INFO"), std::string::npos) << names;
                       EXPECT_EQ(net_rx_log(), nullptr);
                       for (int which : {1, 2}) {
                         dsm_pool_mgmt_table_type *pool = net_data_pool(which);
                         ASSERT_NE(pool, nullptr);
                         // Nine, not 50,000 / 5000 = 10: an item takes more room than its 5000
                         // bytes of data.
                         EXPECT_EQ(pool->item_count, 9u) << which;
                         dsm_item_type *item = DSM_NEW_BUFFER(pool);
                         ASSERT_NE(item, nullptr);
                         EXPECT_GE(item->capacity, 5000u);
                         DSM_FREE_PACKET(&item);
                       }
                       EXPECT_EQ(net_data_pool(3), nullptr);
                       // Nothing changes in this run, as the files are read only at start-up; the
                       // next run_with sees them.
                       put("/datatx/max_socket_supported", "2");
                       put("/datatx/config_num_filters", "25");
                       put("/datatx/disable_icmp_redir", "1");
                       put("/datatx/config_tcp_tick_sleep_time", "50");
                     }),
            0);
  ASSERT_EQ(run_with(flash,
                     [] {
                       EXPECT_EQ(net_num_filters(), 25u);
                       // 50 ms x 19,200 = 960,000.
                       EXPECT_EQ(net_tcp_tick_sleep(), 960000u);
                       // The socket limit file limits nothing.
                       int32_t socks[3];
                       // Stores each handle while checking it; the third socket goes past the "2"
                       // in the file.
                       for (int32_t &h : socks) EXPECT_GT(h = plix_socket(2, 2, 0), 0);
                       for (int32_t h : socks) plix_socketclose(h);
                       for (int i = 0; i < 25; ++i) {
                         const uint32_t a = ip(10, 9, 0, static_cast<uint8_t>(i + 1));
                         EXPECT_EQ(add_filter_ipv4(reinterpret_cast<const uint8_t *>(&a), 1), 0);
                       }
                       const uint32_t a = ip(10, 9, 1, 1);
                       EXPECT_EQ(add_filter_ipv4(reinterpret_cast<const uint8_t *>(&a), 1), -1);
                       // ICMP errors off: TTL 1 to be forwarded is dropped silently.
                       EXPECT_EQ(icmp_err_enable, 0);
                       link_up();
                       inject(ipv4(kPeer, kRemote, 17, Bytes(8), 1));
                       EXPECT_TRUE(g_sent.empty());
                       // Shows that the packet arrived and was discarded; an empty g_sent alone
                       // would also fit a packet that never reached the stack.
                       EXPECT_EQ(mib(ipOutDiscards), 1u);
                       // Out-of-range and line-ended values keep the defaults.
                       put("/datatx/config_num_filters", "100");
                       // The same number was accepted without the newline.
                       put("/datatx/config_tcp_tick_sleep_time", "50\n");
                       put("/datatx/disable_icmp_redir", "0");
                     }),
            0);
  EXPECT_EQ(run_with(flash,
                     [] {
                       EXPECT_EQ(net_num_filters(), 10u);
                       EXPECT_EQ(net_tcp_tick_sleep(), 192000u);
                       EXPECT_EQ(icmp_err_enable, 1);
                     }),
            0);
}

}  // namespace
