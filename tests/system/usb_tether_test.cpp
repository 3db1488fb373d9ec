// The default composition's network function (the vendor interface whose
// frames the module carries to the modem over the data multiplexer's
// channel 8) from both ends: the PC's TAP (--ecm) in one namespace and the
// modem's tether TAP (--tether) in another, one Ethernet segment between
// them. The PC's encapsulated commands reach the control port's stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

class UsbTether : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", "none", "--ecm", "tap:tap0", "--tether", "tap:tap1"});
    ASSERT_TRUE(net_->ok()) << net_->why();
    pc_ = move_tap("tap0", 0, "10.77.0.1/24");
    modem_ = move_tap("tap1", 1, "10.77.0.2/24");
    ASSERT_NE(pc_, nullptr);
    ASSERT_NE(modem_, nullptr);
  }
  NetNamespace *move_tap(const std::string &tap, size_t child, const std::string &address) {
    NetNamespace *ns = net_->ns().child(child);
    if (ns == nullptr || net_->ns().run("ip link set " + tap + " netns " + std::to_string(ns->pid())) != 0 ||
        ns->run("ip addr add " + address + " dev " + tap + " && ip link set " + tap + " up") != 0) {
      ADD_FAILURE() << tap << " not set up";
      return nullptr;
    }
    return ns;
  }
  long device_stat(const std::string &name) { return net_->usb_ethernet_stat(name); }
  std::string diagnostics() {
    std::string a, b;
    if (pc_) pc_->run("ip neigh; ip -s link show tap0; cat /proc/net/snmp | head -4", &a);
    if (modem_) modem_->run("ip neigh; ip -s link show tap1; cat /proc/net/snmp | head -4", &b);
    return a + "\n" + b + "\n" + net_->img().command("usb info") + "\n" + net_->img().command("usb log") + "\n" +
           net_->img().command("modem dmux info");
  }
  std::unique_ptr<NetImage> net_;
  NetNamespace *pc_ = nullptr, *modem_ = nullptr;
};

// Frames go both ways between the two TAPs: the PC's ARP request and ping
// reach the modem's end and its answers come back through the module.
TEST_F(UsbTether, FramesCrossBetweenThePcAndTheModem) {
  std::string out;
  EXPECT_EQ(pc_->run("ping -n -c 3 -W 2 10.77.0.2", &out), 0) << out << diagnostics();
  EXPECT_EQ(modem_->run("ping -n -c 2 -W 2 10.77.0.1", &out), 0) << out << diagnostics();
  const std::string dmux = net_->img().command("modem dmux info");
  EXPECT_EQ(dmux.find("\"tether_in\":0,"), std::string::npos) << dmux;
  EXPECT_EQ(dmux.find("\"tether_out\":0,"), std::string::npos) << dmux;
  EXPECT_GT(device_stat("rx_frames"), 0);
  EXPECT_EQ(device_stat("stack_mode"), 0);
}

// A flood from the PC: what the multiplexer cannot take turns flow off
// (dropped and counted) until it resumes, and the link answers afterwards.
TEST_F(UsbTether, AFloodLeavesTheLinkWorking) {
  std::string out;
  ASSERT_EQ(pc_->run("ping -n -f -c 3000 -s 1400 -W 1 10.77.0.2 > /dev/null; true", &out), 0) << out;
  EXPECT_EQ(pc_->run("ping -n -c 2 -W 2 10.77.0.2", &out), 0) << out << diagnostics();
  EXPECT_EQ(device_stat("flow"), 1);
  EXPECT_NE(net_->img().command("status").find("\"ok\":true"), std::string::npos);
}

// An encapsulated command from the PC is handed to the owner of control
// port 0x307; a malformed one (IN direction, too long) is refused on the
// control endpoint and the frames keep flowing.
TEST_F(UsbTether, EncapsulatedCommandsReachTheControlPort) {
  const long before = device_stat("commands");
  ASSERT_GE(before, 0) << diagnostics();
  EXPECT_NE(net_->img().command("usb encap 0102030405").find("\"ok\":true"), std::string::npos);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (device_stat("commands") == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(device_stat("commands"), before + 1) << diagnostics();
  EXPECT_NE(net_->img().command("usb log").find("encapsulated command of 5 bytes sent"), std::string::npos);
  EXPECT_EQ(net_->img().command("usb encap 012").find("\"ok\":true"), std::string::npos);
  std::string out;
  EXPECT_EQ(pc_->run("ping -n -c 1 -W 2 10.77.0.2", &out), 0) << out << diagnostics();
}

}  // namespace
