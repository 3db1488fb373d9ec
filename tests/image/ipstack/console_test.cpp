// The stack's debug console in the booted image, read at the host side of
// its UART: the settings file's switch, line ends, the 255-character cut
// and the item-sized write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsm.h"
#include "efs.h"
#include "host_pty.h"
#include "hw/uart.h"
#include "ipstack_fixture.h"
#include "ipstack.h"
#include "net_console.h"
#include "pkt_buf.h"
#include "sio.h"

namespace {

using namespace ipstack_fixture;
using testsupport::HostPty;

constexpr int kReadMs = 10000;

void put_config(const char *text) {
  efs_mkdir_parents("/datatx/x");
  const int fd = efs_open(NET_CONSOLE_CONFIG_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, text, std::strlen(text)), static_cast<int>(std::strlen(text)));
  efs_close(fd);
}

// What the console's UART sends is read at the far end of its wires, the
// pty the UART model makes when the console's driver enables the core.
TEST(NetConsole, TheSwitchLineEndsAndCuts) {
  boot([] {
    // Started without the file: closed, and a "0" keeps it closed.
    EXPECT_FALSE(console_is_open());
    put_config("0");
    console_init();
    EXPECT_FALSE(console_is_open());
    console_printf("not sent\n");

    put_config("1");
    console_init();
    ASSERT_TRUE(console_is_open());
    HostPty pty(hw_uart_host_path(HW_UART_COUNT));
    ASSERT_TRUE(pty.ok()) << hw_uart_host_path(HW_UART_COUNT);
    struct Case {
      std::string text;
      std::string sent;
    };
    const Case cases[] = {
        {"RUDAVUDIDAZORAD done\n", "RUDAVUDIDAZORAD done\r\n"},
        {"a", "a"},
        {"b", "\r\nb"},  // the open line is closed first
        {"abc\ndef", "\r\nabc\r\ndef"},
        {"\n", "\r\n\r\n"},
        {std::string(300, 'x'), std::string(255, 'x')},  // cut at 255 characters
    };
    // Each piece is checked against everything sent so far: nothing of the
    // closed console's print came first, and nothing comes between.
    std::string all;
    for (const Case &c : cases) {
      console_printf("%s", c.text.c_str());
      all += c.sent;
      EXPECT_TRUE(pty.read_until(all, kReadMs)) << c.text.substr(0, 40);
      EXPECT_EQ(pty.got(), all) << c.text.substr(0, 40);
    }
    // A write is one item at most.
    console_write(0, "x");
    console_write(3, nullptr);
    console_write(600, std::string(600, 'y').c_str());
    all += std::string(512, 'y');
    EXPECT_TRUE(pty.read_until(all, kReadMs));
    pty.drain(200);
    EXPECT_EQ(pty.got(), all);

    // A packet's bytes: a chain of stack buffers converted into items of the
    // second data-path pool (6,000 bytes: two 5000-byte items), in order.
    std::string bytes(6000, 0);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('a' + i % 26);
    pkt_buf *p = nullptr, *last = nullptr;
    for (size_t off = 0; off < bytes.size(); off += 2000) {
      pkt_buf *b = pk_from_data(bytes.data() + off, 2000, 0);
      ASSERT_NE(b, nullptr);
      if (last) {
        last->chain_next = b;
        b->chain_prev = last;
      } else {
        p = b;
      }
      last = b;
    }
    p->total_len = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(console_write_pkt(p), 1);
    all += bytes;
    EXPECT_TRUE(pty.read_until(all, kReadMs));
    // With the pool taken to its last item the conversion gives nothing
    // back half made: nothing is sent, and every item is free again after.
    std::vector<dsm_item_type *> held;
    while (dsm_item_type *it = DSM_NEW_BUFFER(net_data_pool(2))) held.push_back(it);
    ASSERT_FALSE(held.empty());
    DSM_FREE_BUFFER(held.back());
    held.pop_back();
    EXPECT_EQ(console_write_pkt(p), 0);
    EXPECT_EQ(net_pkt_to_items(nullptr), nullptr);
    for (dsm_item_type *it : held) DSM_FREE_BUFFER(it);
    EXPECT_EQ(console_write_pkt(p), 1);
    all += bytes;
    EXPECT_TRUE(pty.read_until(all, kReadMs));
    pty.drain(200);
    EXPECT_EQ(pty.got(), all);
    pk_free(p);
  });
}

}  // namespace
