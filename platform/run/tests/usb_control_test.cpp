// The --usb option and the "usb" commands, driven through the control
// socket's command executor, on the controller model with no firmware
// (the device never pulls up: the host sees VBUS only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "run/control.h"
#include "run/usb_control.h"

namespace {

TEST(UsbControl, HostSideSpecs) {
  struct Case {
    const char *spec;
    bool ok;
    run::UsbSide::Kind kind;
    uint16_t port;
  };
  const Case cases[] = {
      {"host", true, run::UsbSide::host, 3240},     {"none", true, run::UsbSide::none, 3240},
      {"usbip", true, run::UsbSide::usbip, 3240},   {"usbip:4000", true, run::UsbSide::usbip, 4000},
      {"usbip:65535", true, run::UsbSide::usbip, 65535},
      {"usbip:0", false, run::UsbSide::host, 0},    {"usbip:65536", false, run::UsbSide::host, 0},
      {"usbip:12x", false, run::UsbSide::host, 0},  {"usbip:", false, run::UsbSide::host, 0},
      {"usbip:-1", false, run::UsbSide::host, 0},   {"pc", false, run::UsbSide::host, 0},
      {"", false, run::UsbSide::host, 0},
  };
  for (const Case &c : cases) {
    run::UsbSide s;
    std::string err;
    EXPECT_EQ(run::usb_side_parse(c.spec, s, err), c.ok) << c.spec;
    if (c.ok) {
      EXPECT_EQ(s.kind, c.kind) << c.spec;
      EXPECT_EQ(s.port, c.port) << c.spec;
    } else {
      EXPECT_FALSE(err.empty()) << c.spec;
    }
  }
}

bool has(const std::string &reply, const std::string &part) { return reply.find(part) != std::string::npos; }

// Waits for the host's thread to have run a command (its log says so).
bool logged(const std::string &what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!has(control::execute("usb log"), "\"" + what + "\"")) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(UsbControl, CommandsOnTheHost) {
  run::usb_register_control_commands();
  EXPECT_TRUE(has(control::execute("usb info"), "\"ok\":false"));  // no host yet: --usb none
  EXPECT_TRUE(has(control::execute("usb info"), "--usb none"));

  run::UsbSide side;
  std::string err;
  ASSERT_TRUE(run::usb_side_start(side, err)) << err;
  std::string info = control::execute("usb info");
  EXPECT_TRUE(has(info, "\"ok\":true")) << info;
  EXPECT_TRUE(has(info, "\"vbus\":true")) << info;
  EXPECT_TRUE(has(info, "\"on_bus\":false")) << info;  // the firmware never set RUN_STOP
  EXPECT_TRUE(has(info, "\"configured\":false")) << info;

  for (const char *bad : {"usb", "usb dance", "usb info extra"})
    EXPECT_TRUE(has(control::execute(bad), "usage: usb")) << bad;

  ASSERT_TRUE(has(control::execute("usb unplug"), "\"ok\":true"));
  ASSERT_TRUE(logged("unplug"));
  EXPECT_TRUE(has(control::execute("usb info"), "\"vbus\":false"));
  ASSERT_TRUE(has(control::execute("usb plug"), "\"ok\":true"));
  ASSERT_TRUE(logged("plug"));
  EXPECT_TRUE(has(control::execute("usb info"), "\"vbus\":true"));
  // Off the bus, a suspend says so in the log rather than failing the command.
  ASSERT_TRUE(has(control::execute("usb suspend"), "\"ok\":true"));
  EXPECT_TRUE(logged("suspend: not on the bus"));
  run::usb_side_stop();
  EXPECT_TRUE(has(control::execute("usb info"), "\"ok\":false"));
}

// The USB/IP side: a port another program holds is a clear error; on a free
// one the server listens on loopback, "usb info" shows its host end and the
// commands a PC's side would run are the client's.
TEST(UsbControl, UsbipSide) {
  run::usb_register_control_commands();
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&a), &al), 0);
  const uint16_t taken = ntohs(a.sin_port);
  run::UsbSide side;
  std::string err;
  ASSERT_TRUE(run::usb_side_parse("usbip:" + std::to_string(taken), side, err));
  EXPECT_FALSE(run::usb_side_start(side, err));
  EXPECT_TRUE(has(err, "cannot listen on 127.0.0.1:" + std::to_string(taken))) << err;
  close(held);  // now free

  ASSERT_TRUE(run::usb_side_start(side, err)) << err;
  const std::string info = control::execute("usb info");
  EXPECT_TRUE(has(info, "\"side\":\"usbip\"")) << info;
  EXPECT_TRUE(has(info, "\"usbip\":\"127.0.0.1:" + std::to_string(taken) + "\"")) << info;
  EXPECT_TRUE(has(info, "\"imported\":false")) << info;
  EXPECT_TRUE(has(control::execute("usb plug"), "the USB/IP client is the host"));
  EXPECT_TRUE(has(control::execute("usb log"), "\"ok\":true"));
  run::usb_side_stop();
}

}  // namespace
