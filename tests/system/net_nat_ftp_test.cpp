// The NAT's FTP gateway with real peers: curl on the LAN host (192.168.225.2)
// against pyftpdlib on the WAN side (10.64.0.1, port 21), in active mode
// (PORT) and passive mode (PASV), files both ways byte for byte; and with
// the LAN host as DMZ, a WAN curl fetching from a LAN pyftpdlib in passive
// mode, using the address the server's reply names. The mobile access
// point sets the NAT up (its call auto-connects on the first link, no
// other call being held) and takes the DMZ host as a client's request; its
// settings file starts the DHCP pool at the LAN host's address, as a DMZ
// host must lie in the pool. The size is a parameter: NET_FTP_BYTES
// (default 2,000,000, what CI runs).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

// pyftpdlib is Debian's, for the system's own python.
constexpr const char *kServer = "exec /usr/bin/python3 -m pyftpdlib -w -p 21 ";

class NetNatFtp : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"},
        std::vector<std::pair<std::string, std::string>>{{"/datatx/tembo_config", "DHCP_Start=192.168.225.2\n"}},
        std::vector<std::pair<std::string, std::string>>{}, false);
    ASSERT_TRUE(net_->ok()) << net_->why();
    // The access point's call, once the host's DTR has started it.
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2", 60000)) << net_->nettest("interface 0");
    lan_ = net_->tap_to_lan(
        "ip addr add 192.168.225.2/24 dev tap0 && ip link set tap0 up && ip route add default via 192.168.225.1");
    ASSERT_NE(lan_, nullptr);
    ASSERT_TRUE(net_->wait_address(5, "192.168.225.1"));
    const char *size = std::getenv("NET_FTP_BYTES");
    bytes_ = size && *size ? std::atol(size) : 2000000;
    root_ = net_->dir() + "/ftp";
    ASSERT_EQ(testsupport::run_argv({"mkdir", "-p", root_ + "/wan", root_ + "/lan"}, nullptr, 5000), 0);
    ASSERT_EQ(run_here("head -c " + std::to_string(bytes_) + " /dev/urandom > " + root_ + "/data"), 0);
  }
  int run_here(const std::string &cmd, std::string *out = nullptr) {
    return testsupport::run_argv({"sh", "-c", cmd}, out, 60000);
  }
  // Waits until something listens on port 21 of `ns`.
  void wait_server(NetNamespace &ns, const std::string &addr) {
    for (int i = 0; i < 50; i++) {
      if (ns.run("curl -s -m 2 --list-only ftp://" + addr + "/ >/dev/null") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "no FTP server at " << addr;
  }
  std::string nat_stats() { return net_->nettest("nat table 0"); }

  std::unique_ptr<NetImage> net_;
  NetNamespace *lan_ = nullptr;
  long bytes_ = 0;
  std::string root_;
};

TEST_F(NetNatFtp, ActiveAndPassiveTransfersBothWaysFromTheLan) {
  const pid_t server = net_->ns().spawn(std::string(kServer) + "-i 10.64.0.1 -d " + root_ + "/wan");
  wait_server(net_->ns(), "10.64.0.1");
  ASSERT_EQ(run_here("cp " + root_ + "/data " + root_ + "/wan/down"), 0);
  const int timeout = 60000 + static_cast<int>(bytes_ / 50);
  struct Mode {
    const char *name, *flags;
  };
  for (const Mode &m : {Mode{"active", "--ftp-port - --disable-eprt"}, Mode{"passive", "--disable-epsv"}}) {
    SCOPED_TRACE(m.name);
    std::string out;
    const std::string got = root_ + "/got-" + m.name;
    EXPECT_EQ(lan_->run("curl -sS -m 60 " + std::string(m.flags) + " -o " + got + " ftp://10.64.0.1/down && cmp " +
                            got + " " + root_ + "/data",
                        &out, timeout),
              0)
        << out << nat_stats();
    EXPECT_EQ(lan_->run("curl -sS -m 60 " + std::string(m.flags) + " -T " + root_ + "/data ftp://10.64.0.1/up-" +
                            m.name + " && cmp " + root_ + "/wan/up-" + m.name + " " + root_ + "/data",
                        &out, timeout),
              0)
        << out << nat_stats();
  }
  // Only active mode's PORT commands were rewritten (one per transfer).
  const std::string t = nat_stats();
  EXPECT_NE(t.find("\"ftp_rewrites\": 2"), std::string::npos) << t;
  NetNamespace::stop(server);
}

TEST_F(NetNatFtp, ADmzServerOnTheLanServesAWanClientInPassiveMode) {
  // An address below the pool is refused (internal error), the LAN host's
  // taken.
  const std::string below = net_->ap("dmz 192.168.225.1");
  EXPECT_EQ(NetImage::field(below, "ap_result"), 1) << below;
  EXPECT_EQ(NetImage::field(below, "error"), 3) << below;
  const std::string dmz = net_->ap("dmz 192.168.225.2");
  ASSERT_EQ(NetImage::field(dmz, "result"), 0) << dmz;
  ASSERT_EQ(NetImage::field(dmz, "ap_result"), 0) << dmz;
  const pid_t server = lan_->spawn(std::string(kServer) + "-i 192.168.225.2 -d " + root_ + "/lan");
  ASSERT_EQ(run_here("cp " + root_ + "/data " + root_ + "/lan/down"), 0);
  wait_server(*lan_, "192.168.225.2");
  // The client takes the address of the 227 reply: only the rewritten one
  // is reachable from the WAN side.
  std::string out;
  EXPECT_EQ(net_->ns().run("curl -sS -m 60 --disable-epsv --no-ftp-skip-pasv-ip -o " + root_ +
                               "/got-dmz ftp://10.64.0.2/down && cmp " + root_ + "/got-dmz " + root_ + "/data",
                           &out, 60000 + static_cast<int>(bytes_ / 50)),
            0)
      << out << nat_stats();
  const std::string t = nat_stats();
  EXPECT_NE(t.find("\"ftp_rewrites\": 1"), std::string::npos) << t;
  NetNamespace::stop(server);
}

}  // namespace
