// The module's USB Ethernet function from the PC's side: "ecm5" on the host
// model's TAP (composition item 0x83) with the LAN host in a second
// namespace. Oversized frames and floods from the host are dropped and
// counted with the link still answering; frames the module sends while the
// host has suspended the bus wait and go out after the resume; the
// function's MAC string is the host's address and the module's is its
// neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

class UsbEthernet : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "none", "--ecm", "tap:tap0"});
    ASSERT_TRUE(net_->ok()) << net_->why();
    // A large MTU lets the LAN host send frames larger than the function takes.
    lan_ = net_->lan_on_tap0("mtu 16500");
    ASSERT_NE(lan_, nullptr) << net_->why();
  }
  long device_stat(const std::string &name) { return net_->usb_ethernet_stat(name); }
  bool lan_pings_module() { return lan_->run("ping -n -c 1 -W 2 192.168.225.1") == 0; }
  std::unique_ptr<NetImage> net_;
  NetNamespace *lan_ = nullptr;
};

// Frames larger than the function takes (16,385 bytes, and 16,384 bytes,
// which fill the receive buffers exactly and end in a zero-length packet)
// are each dropped once and counted, and the next frame is the module's
// again.
TEST_F(UsbEthernet, OversizedFramesAreDroppedAndCounted) {
  ASSERT_TRUE(lan_pings_module());
  const long drops = device_stat("rx_drops");
  ASSERT_GE(drops, 0) << net_->img().command("usb info");
  const std::string script = R"PY(
import socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tap0", 0))
me = s.getsockname()[4]
for size in (16385, 16384):
    s.send(b"\xff" * 6 + me + b"\x08\x00" + bytes(size - 14))
)PY";
  std::string out;
  ASSERT_EQ(lan_->run("/usr/bin/python3 -c '" + std::string(script) + "'", &out), 0) << out;
  EXPECT_TRUE(lan_pings_module());
  EXPECT_EQ(device_stat("rx_drops") - drops, 2) << net_->img().command("usb info");
  EXPECT_NE(net_->img().command("status").find("\"ok\":true"), std::string::npos);
}

// A flood from the LAN host: the module takes what it can, the rest waits
// in the PC's queue (and the TAP's, bounded by the kernel), and the link
// answers afterwards.
TEST_F(UsbEthernet, AFloodLeavesTheLinkWorking) {
  std::string out;
  ASSERT_EQ(lan_->run("ping -n -f -c 3000 -s 1400 -W 1 192.168.225.1 > /dev/null; true", &out), 0) << out;
  EXPECT_TRUE(lan_pings_module());
  EXPECT_GT(device_stat("rx_frames"), 0);
  EXPECT_NE(net_->img().command("status").find("\"ok\":true"), std::string::npos);
}

// While the host has suspended the bus, the module's frames wait in the
// deferred queue; after the resume they reach the LAN host.
TEST_F(UsbEthernet, FramesSentWhileSuspendedGoOutAfterTheResume) {
  ASSERT_TRUE(lan_pings_module());
  ASSERT_NE(net_->img().command("usb suspend").find("\"ok\":true"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long tx_drops = device_stat("tx_drops");
  // The module pings the LAN host; its request cannot leave now.
  std::thread ping([&] { net_->nettest("ping4_ext 192.168.225.2 timeout=3000", 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_NE(net_->img().command("usb resume").find("\"ok\":true"), std::string::npos);
  ping.join();
  EXPECT_EQ(device_stat("tx_drops"), tx_drops) << net_->img().command("usb info");
  EXPECT_EQ(device_stat("deferred"), 0);
  EXPECT_TRUE(lan_pings_module()) << net_->img().command("usb info") << net_->img().command("usb log");
}

// The function's MAC string (iMACAddress) is the host's address: six
// bytes, last digit 0; the module's own address is the same but for its
// last bit.
TEST_F(UsbEthernet, MacStringIsTheHostsAddressAndTheModulesIsItsNeighbour) {
  const std::string info = net_->img().command("usb info");
  const size_t at = info.find("\"mac\":\"");
  ASSERT_NE(at, std::string::npos) << info;
  const std::string mac = info.substr(at + 7, 12);
  EXPECT_EQ(mac.back(), '0');
  const std::string iface = net_->nettest("interface 5");
  const size_t m = iface.find("\"mac\": \"");
  ASSERT_NE(m, std::string::npos) << iface;
  std::string module = iface.substr(m + 8, 17);
  module.erase(std::remove(module.begin(), module.end(), ':'), module.end());
  for (char &c : module) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(module.substr(0, 11), mac.substr(0, 11));
  EXPECT_EQ(module.back(), '1');
}

}  // namespace
