// The module as scripts/run boots it: data link 0 on user-mode NAT, whose
// gateway 10.0.2.2 is the host itself. The image runs inside a network
// namespace, so "the host" is the namespace and nothing leaves the machine.
#include <gtest/gtest.h>

#include <string>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::json_number;

TEST(NetSlirp, TheDefaultLinkReachesTheHost) {
  NetImage net({});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.0.2.15")) << net.nettest("interface 0");
  const std::string r = net.nettest("ping4_ext 10.0.2.2");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_NE(r.find("\"text\": \"Ping Reply\""), std::string::npos) << r;
  EXPECT_NE(net.img().command("net info").find("\"link\":0,\"backend\":\"slirp\",\"state\":\"up\""),
            std::string::npos);
}

TEST(NetSlirp, RestrictedKeepsTrafficOnTheHostAndCountsTheRest) {
  NetImage net({"--rmnet0", "slirp,restrict"});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.0.2.15"));
  EXPECT_EQ(NetImage::field(net.nettest("ping4 10.0.2.2"), "result"), 0);
  const long drops = json_number(net.img().command("net stats 0"), "drops");
  EXPECT_EQ(NetImage::field(net.nettest("ping4 192.0.2.1"), "result"), 1);
  const std::string st = net.img().command("net stats 0");
  // The first "drops" is the module's way out (tx).
  EXPECT_EQ(json_number(st, "drops"), drops + 1) << st;
}

}  // namespace
