// Secure sockets on the kit in the booted image (data link 0 on a TUN of
// the test's own network namespace, Linux at 10.64.0.1, the module at
// 10.64.0.2): TLS 1.2 and DTLS 1.2/1.0 against `openssl s_server` and a
// TLS 1.2-only `gnutls-serv`, a TLS 1.3 connection handed over to the kit
// when the server speaks TLS 1.2 only.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "own_netns.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "ssl_fixture.h"
#include "ssl_peer_util.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kPort = 4434;

// A connection's configuration: protocol, host checked and sent.
void configure(uint32_t con, uint16_t protocol, char lowest = 0) {
  plix_ssl_config cfg{};
  cfg.protocol = protocol;
  cfg.policy[0] = 1;  // name check
  cfg.policy[1] = 1;  // validity check
  std::strncpy(reinterpret_cast<char *>(cfg.policy + 3), "server.test", 63);
  cfg.server_name = "server.test";
  cfg.server_name_len = 11;
  ASSERT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
  if (lowest) {
    ASSERT_EQ(plix_Net_SSL_Option_Set(con, 4, &lowest, 1), 0);
  }
}

class KitPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    ASSERT_TRUE(certs_.ok) << testsupport::read_file(dir_.path() + "/certs.log");
  }
  void run(const std::string &command, const std::string &ready) {
    peer_.reset();
    peer_ = std::make_unique<Peer>(command, dir_.path() + "/peer" + std::to_string(++runs_) + ".log");
    if (!ready.empty()) {
      ASSERT_TRUE(peer_->wait_output(ready)) << peer_->output();
    }
  }
  std::string s_server(const std::string &flags) const {
    return "openssl s_server -accept 0.0.0.0:" + std::to_string(kPort) + " -cert " + certs_.path("server.pem") +
           " -key " + certs_.path("server.key") + " " + flags;
  }
  std::string gnutls_tls12() const {
    return "gnutls-serv --echo -p " + std::to_string(kPort) + " --x509certfile " + certs_.path("server.pem") +
           " --x509keyfile " + certs_.path("server.key") + " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2";
  }
  uint32_t client() {
    EXPECT_EQ(sslpeer::store_ca("kitca", certs_.text("ca.pem")), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "kitca"), 0);
    return obj;
  }

  testsupport::TempDir dir_{"kit_peer_"};
  testsupport::Certs certs_{dir_.path()};
  std::unique_ptr<Peer> peer_;
  int runs_ = 0;
};

TEST_F(KitPeer, ClientsOnTheKitAgainstTls12AndDtlsServers) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = client();
    struct Case {
      std::string server, ready;
      bool dtls;
      uint16_t protocol;
      char lowest;
      int32_t status;  // 0: any failure
      std::string answer;  // to "hello from the module\n"; empty: the server's stdin line
    } cases[] = {
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x33, 0, -20007, "eludom eht morf olleh\n"},
        {gnutls_tls12(), "Echo Server", false, 0x33, 0, -20007, "hello from the module\n"},
        // A TLS 1.3 connection that meets TLS 1.2 servers continues on the kit.
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x34, '3', -20007, "eludom eht morf olleh\n"},
        {gnutls_tls12(), "Echo Server", false, 0x34, 0, -20007, "hello from the module\n"},
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x34, '4', 0, ""},  // TLS 1.3 only: refused
        {s_server("-dtls1_2"), "ACCEPT", true, 0xED, 0, -20007, ""},
        {s_server("-dtls1 -cipher DEFAULT:@SECLEVEL=0"), "ACCEPT", true, 0xEF, 0, -20007, ""},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(testing::Message() << k.server << " protocol 0x" << std::hex << k.protocol);
      run(k.server, k.ready);
      const int32_t s = sslpeer::dial(kPort, k.dtls);
      ASSERT_GE(s, 0);
      const uint32_t con = plix_Net_SSL_Con_New(obj, k.dtls ? PLIX_SSL_TRANSPORT_DTLS : PLIX_SSL_TRANSPORT_TLS);
      ASSERT_NE(con, 0u);
      ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
      configure(con, k.protocol, k.lowest);
      const int32_t st = plix_Net_SSL_Connect(con);
      if (k.status) {
        ASSERT_EQ(st, k.status) << peer_->output();
      } else {
        EXPECT_TRUE(st < -20010 || st > -20007) << st;
      }
      if (k.status == -20007) {
        const std::string line = "hello from the module\n";
        ASSERT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
        if (k.dtls) {
          EXPECT_TRUE(peer_->wait_output(line)) << peer_->output();
        } else {
          EXPECT_EQ(sslpeer::read_line(con), k.answer);
        }
      }
      EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
      plix_socketclose(s);
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
