// The maker's agent provisioned by a bootstrap server: appsimage in a
// network namespace whose factory tree names only a bootstrap server
// (USE_FACTORY_BS 0), the test server in bootstrap mode on
// 10.64.0.1:5783 and a second one as the DM server on 10.64.0.1:5683
// (plain) or 5684 (DTLS with a pre-shared key).
// The bootstrap's result, certified by "Certificated" in BST/, survives a
// restart (until a firmware update's marker); one that leaves no DM
// server is thrown away.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lwm2m_image.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kBootstrapUri = "coap://10.64.0.1:5783";
constexpr const char *kDmUri = "coap://10.64.0.1:5683";

std::vector<std::pair<std::string, std::string>> bootstrap_only_tree(int dtls = 0) {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=" + std::to_string(dtls) + "\nUSE_FACTORY_BS=0\n"
           "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=0\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", std::string("0_0=") + kBootstrapUri + "\r\n1_0=1\r\n2_0=3\r\n10_0=0\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
// One resource with a value (under 256 bytes), as TLV.
std::string tlv_resource(int id, const std::string &value) {
  if (value.size() < 8) return std::string{char(0xC0 | value.size()), char(id)} + value;
  return std::string{char(0xC8), char(id), char(value.size())} + value;
}
std::string security(const std::string &identity, int ssid) {
  return tlv_resource(0, kDmUri) + tlv_resource(1, std::string(1, '\0')) + tlv_resource(2, "\x03") +
         tlv_resource(3, identity) + tlv_resource(10, std::string(1, char(ssid)));
}

class SystemLwm2mBootstrap : public ::testing::Test {
 protected:
  void boot(int dtls = 0) {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, bootstrap_only_tree(dtls));
    ASSERT_TRUE(net_->ok()) << net_->why();
  }
  // Restarts the image, listing the agent's folders in between and laying
  // the enable marker again (the agent takes it at its start).
  std::string restart_listing(const std::vector<std::string> &folders) {
    const std::string marker = net_->dir() + "/marker";
    testsupport::write_host(marker, "");
    std::vector<std::string> ops;
    for (const std::string &f : folders) ops.insert(ops.end(), {"ls", f});
    ops.insert(ops.end(), {"put", marker, "/lwm2m_b01_enabled"});
    EXPECT_TRUE(net_->restart(ops));
    return net_->last_fsput().out;
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  std::unique_ptr<NetImage> net_;
};

TEST_F(SystemLwm2mBootstrap, ProvisionedByItsBootstrapServerItRegistersAndAfterARestartGoesStraightToItsDmServer) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Lwm2mServerPeer dm(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683", "dm");
  Lwm2mServerPeer bs(net_->ns(), net_->dir(),
                     std::string("--address 10.64.0.1 --port 5783 --bootstrap ") + kDmUri + ",1,60", "bs");
  ASSERT_TRUE(dm.ok() && bs.ok()) << dm.output() << bs.output();
  const std::string request = bs.wait("\"event\":\"bootstrap\"", 60000);
  ASSERT_FALSE(request.empty()) << bs.output() << console();
  EXPECT_EQ(Lwm2mServerPeer::text(request, "query").substr(0, 3), "ep=") << request;
  const std::string done = bs.wait("\"event\":\"bootstrap-done\"", 30000);
  EXPECT_NE(done.find("\"ok\":true"), std::string::npos) << bs.output() << console();
  const std::string reg = dm.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << dm.output() << console();
  EXPECT_NE(Lwm2mServerPeer::text(reg, "query").find("lt=60"), std::string::npos) << reg;
  // Only the bootstrap server ends a bootstrap.
  const std::string finish = dm.ask("post /bs");
  EXPECT_EQ(code(finish), "4.01") << finish;

  // The DM server's own write lands in CUR/ beside the bootstrap's BST/.
  const std::string lifetime = dm.ask("put /1/1/1 0 " + hex_of("45"));
  EXPECT_EQ(code(lifetime), "2.04") << lifetime;
  ASSERT_FALSE(dm.wait("\"query\":\"lt=45\"", 30000).empty()) << "the Update the write brings: " << dm.output();

  // After the restart the kept registration is updated (no second
  // Register) with the lifetime CUR/ kept.
  const std::string listing = restart_listing({"/lwm2m/VRK/BST", "/lwm2m/VRK/CUR"});
  EXPECT_NE(listing.find("Certificated"), std::string::npos) << listing;
  const std::string again = dm.wait("lt=45", 60000);
  EXPECT_NE(again.find("\"event\":\"update\""), std::string::npos) << again << dm.output() << console();
  EXPECT_EQ(bs.wait("\"event\":\"bootstrap\"", 0), "") << "no second Bootstrap-Request: " << bs.output();

  // A firmware update's marker throws the bootstrap's result away at the
  // next start: the module asks for a bootstrap again.
  const std::string marker = net_->dir() + "/fw";
  testsupport::write_host(marker, "");
  ASSERT_TRUE(net_->restart({"put", marker, "/lwm2m/fwUpdated", "put", marker, "/lwm2m_b01_enabled"}));
  EXPECT_FALSE(bs.wait("\"event\":\"bootstrap\"", 60000).empty()) << bs.output() << console();
  EXPECT_NE(console().find("New flashing detected: clean persistency"), std::string::npos) << console();
  EXPECT_FALSE(dm.wait("\"event\":\"register\"", 60000).empty()) << dm.output() << console();
}

// A DM server with a pre-shared key: the module registers with it over
// DTLS with the identity and key the bootstrap server wrote, and what was
// written is stored with its identity and key sealed, never in clear.
TEST_F(SystemLwm2mBootstrap, AProvisionedKeyIsStoredSealed) {
  ASSERT_NO_FATAL_FAILURE(boot(1));
  Lwm2mServerPeer dm(net_->ns(), net_->dir(),
                     "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234", "dm");
  Lwm2mServerPeer bs(net_->ns(), net_->dir(),
                     "--address 10.64.0.1 --port 5783 --bootstrap coaps://10.64.0.1:5684,1,60,dev1,73656372657431323334",
                     "bs");
  ASSERT_TRUE(dm.ok() && bs.ok()) << dm.output() << bs.output();
  const std::string done = bs.wait("\"event\":\"bootstrap-done\"", 60000);
  EXPECT_NE(done.find("\"ok\":true"), std::string::npos) << bs.output() << console();
  const std::string psk = dm.wait("\"event\":\"psk\"", 60000);
  EXPECT_NE(psk.find("\"identity\":\"dev1\",\"known\":true"), std::string::npos) << dm.output() << console();
  const std::string reg = dm.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << dm.output() << console();
  EXPECT_NE(Lwm2mServerPeer::text(reg, "query").find("lt=60"), std::string::npos) << reg;
  std::string log;
  for (int i = 0; i < 100 && (log = console()).find("\"SRV\",\"BOOTSTRAPPED\"") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(log.find("\"SRV\",\"BOOTSTRAPPED\""), std::string::npos) << log;
  ASSERT_TRUE(net_->restart({"cat", "/lwm2m/VRK/BST/0_1"}));
  const std::string security = net_->last_fsput().out;
  EXPECT_EQ(security.find("0_0=coaps://10.64.0.1:5684\r\n"), 0u) << security;
  for (const char *clear : {"dev1", "secret1234", "73656372657431323334", "64657631"})
    EXPECT_EQ(security.find(clear), std::string::npos) << clear << " in " << security;
  const size_t id = security.find("3_0="), key = security.find("5_0=");
  ASSERT_NE(id, std::string::npos) << security;
  ASSERT_NE(key, std::string::npos) << security;
  EXPECT_EQ(security.substr(id + 4, 2), "01") << "the sealed form: " << security;
  EXPECT_EQ(security.substr(key + 4, 2), "01") << "the sealed form: " << security;
}

// A bootstrap server that rewrote only its own Security instance left no
// DM server: no marker, CUR/ and BST/ gone, and the next start asks for a
// bootstrap again.
TEST_F(SystemLwm2mBootstrap, ABootstrapWithoutADmServerIsThrownAway) {
  ASSERT_NO_FATAL_FAILURE(boot());
  {
    Lwm2mServerPeer bs(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5783 --bootstrap-self 1", "bs");
    ASSERT_TRUE(bs.ok()) << bs.output();
    ASSERT_FALSE(bs.wait("\"event\":\"bootstrap\"", 60000).empty()) << bs.output() << console();
    const std::string done = bs.wait("\"event\":\"bootstrap-done\"", 30000);
    EXPECT_NE(done.find("\"ok\":true"), std::string::npos) << bs.output() << console();
    // The invalidation runs on the agent's next pass after the finish.
    std::string log;
    for (int i = 0; i < 100 && (log = console()).find("Unable to find a correct URI") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(log.find("Unable to find a correct URI"), std::string::npos) << log;
  }
  const std::string listing = restart_listing({"/lwm2m/VRK"});
  EXPECT_EQ(listing.find("Certificated"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("BST"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("CUR"), std::string::npos) << listing;
  Lwm2mServerPeer again(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5783 --bootstrap-hold 1", "bs2");
  ASSERT_TRUE(again.ok()) << again.output();
  EXPECT_FALSE(again.wait("\"event\":\"bootstrap\"", 60000).empty()) << again.output() << console();
}

// What a bootstrap server may write: ten instances of objects other than
// access control, an eleventh refused with 5.00 (and not written); an
// identity of 65 bytes refused with 4.00. The client keeps answering.
TEST_F(SystemLwm2mBootstrap, BootstrapWritesPastTheLimitsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Lwm2mServerPeer bs(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5783 --bootstrap-hold 1", "bs");
  ASSERT_TRUE(bs.ok()) << bs.output();
  ASSERT_FALSE(bs.wait("\"event\":\"bootstrap\"", 60000).empty()) << bs.output() << console();
  std::string r = bs.ask("put /0/1 11542 " + hex_of(security(std::string(65, 'i'), 1)));
  EXPECT_EQ(code(r), "4.00") << r << console();
  for (int i = 1; i <= 10; i++) {
    r = bs.ask("put /0/" + std::to_string(i) + " 11542 " + hex_of(security("dev" + std::to_string(i), i)));
    EXPECT_EQ(code(r), "2.04") << i << ": " << r << console();
  }
  r = bs.ask("put /0/11 11542 " + hex_of(security("dev11", 11)));
  EXPECT_EQ(code(r), "5.00") << r << console();
  // An instance already written may be written again.
  r = bs.ask("put /0/3 11542 " + hex_of(security("dev3b", 3)));
  EXPECT_EQ(code(r), "2.04") << r << console();
}

}  // namespace
