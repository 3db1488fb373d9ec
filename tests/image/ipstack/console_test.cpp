// The stack's debug console in the booted image, on a stand-in driver of
// port 0x0011 that keeps what is transmitted: the settings file's switch,
// a port that cannot be opened, line ends, the 255-character cut and the
// item-sized write.
#include <gtest/gtest.h>

#include <string>

#include "dsm.h"
#include "efs.h"
#include "ipstack_fixture.h"
#include "net_console.h"
#include "sio.h"

namespace {

using namespace ipstack_fixture;

std::string g_out;

uint32_t open_ok(sio_open_type *) { return 0; }
void keep(sio_stream_id_type, sio_port_id_type, dsm_item_type *chain) {
  for (dsm_item_type *i = chain; i; i = i->next_in_packet) g_out.append(reinterpret_cast<char *>(i->data), i->length);
  DSM_FREE_PACKET(&chain);
}
sio_driver_interface g_iface = {open_ok, nullptr, nullptr, keep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void put_config(const char *text) {
  efs_mkdir_parents("/datatx/x");
  const int fd = efs_open(NET_CONSOLE_CONFIG_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, text, std::strlen(text)), static_cast<int>(std::strlen(text)));
  efs_close(fd);
}

TEST(NetConsole, TheSwitchLineEndsAndCuts) {
  g_out.clear();
  boot([] {
    // Without a driver for the port the open fails and the console stays
    // closed.
    put_config("1");
    console_init();
    EXPECT_FALSE(console_is_open());
    sio_device_registration_type reg{};
    reg.port_id = NET_CONSOLE_PORT;
    reg.active = 1;
    reg.driver_interface = &g_iface;
    sio_register_device(&reg);
    // Started without the file: closed, and a "0" keeps it closed.
    EXPECT_FALSE(console_is_open());
    put_config("0");
    console_init();
    EXPECT_FALSE(console_is_open());
    console_printf("not sent\n");
    EXPECT_EQ(g_out, "");

    put_config("1");
    console_init();
    ASSERT_TRUE(console_is_open());
    struct Case {
      const char *text;
      std::string sent;
    };
    const std::string cut(255, 'x');
    const Case cases[] = {
        {"RUDAVUDIDAZORAD done\n", "RUDAVUDIDAZORAD done\r\n"},
        {"a", "a"},
        {"b", "\r\nb"},  // the open line is closed first
        {"abc\ndef", "\r\nabc\r\ndef"},
        {"\n", "\r\n\r\n"},
    };
    for (const Case &c : cases) {
      g_out.clear();
      console_printf("%s", c.text);
      EXPECT_EQ(g_out, c.sent) << c.text;
    }
    g_out.clear();
    console_printf("%s", std::string(300, 'x').c_str());
    EXPECT_EQ(g_out, cut);
    // A write is one item at most.
    g_out.clear();
    console_write(0, "x");
    console_write(3, nullptr);
    EXPECT_EQ(g_out, "");
    console_write(600, std::string(600, 'y').c_str());
    EXPECT_EQ(g_out, std::string(512, 'y'));
  });
}

}  // namespace
