// The maker's LWM2M agent over DTLS 1.2 with pre-shared keys: appsimage in
// a network namespace (rmnet0 on a TUN, the module 10.64.0.2, Linux
// 10.64.0.1), its factory tree naming coaps://10.64.0.1:5684 with identity
// "dev1" and key "secret1234", against the test LWM2M server's DTLS
// endpoint (key by identity) and against openssl s_server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kUri = "coaps://10.64.0.1:5684";
constexpr const char *kKey = "secret1234";
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";

std::string ini(const std::string &extra = "") {
  return "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n" + extra +
         "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=20\n";
}

// The factory tree: one server over DTLS with PSK (security mode 0).
std::vector<std::pair<std::string, std::string>> agent_files(const std::string &key = kKey,
                                                             const std::string &extra_ini = "") {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini", ini(extra_ini)},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0",
           std::string("0_0=") + kUri + "\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=" + key + "\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=20\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

class SystemLwm2mDtls : public ::testing::Test {
 protected:
  void boot(const std::vector<std::pair<std::string, std::string>> &files = agent_files()) {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  std::unique_ptr<NetImage> net_;
};

TEST_F(SystemLwm2mDtls, RegistersOverDtlsWithPskAndAnswersOverTheSession) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string psk = server.wait("\"event\":\"psk\"", 60000);
  EXPECT_NE(psk.find("\"identity\":\"dev1\",\"known\":true"), std::string::npos) << psk << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  EXPECT_NE(Lwm2mServerPeer::text(reg, "query").find("&lt=20&b=U&lwm2m=1.0"), std::string::npos) << reg;
  const std::string r = server.ask("get /1/0 11542");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 30000).empty()) << server.output();
}

}  // namespace
