// The maker's LWM2M agent from outside: appsimage in a network namespace
// (rmnet0 on a TUN, the module 10.64.0.2, Linux 10.64.0.1) with the test
// LWM2M server on 10.64.0.1:5683, a state folder holding the agent's INI,
// its factory tree and the enable marker. At boot the task "lwm2m" starts
// the agent "VRK", which activates PDP context 1 and registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kIni =
    "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=0\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n"
    "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=20\n";

std::vector<std::pair<std::string, std::string>> agent_files(const std::string &server_uri) {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini", kIni},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=" + server_uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=20\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

class SystemLwm2mAgent : public ::testing::Test {
 protected:
  void boot(const std::string &uri = "coap://10.64.0.1:5683") {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, agent_files(uri));
    ASSERT_TRUE(net_->ok()) << net_->why();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  std::unique_ptr<NetImage> net_;
};

TEST_F(SystemLwm2mAgent, RegistersAtBootAndUpdates) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  EXPECT_NE(reg.find("lt=20"), std::string::npos) << reg;
  const std::string up = server.wait("\"event\":\"update\"", 30000);
  EXPECT_FALSE(up.empty()) << server.output();
  const std::string up2 = server.wait("\"event\":\"update\"", 30000);
  ADD_FAILURE() << server.output() << console();
}

}  // namespace
