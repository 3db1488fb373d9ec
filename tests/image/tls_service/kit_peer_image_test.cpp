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

// A connection's configuration: protocol, the host checked and the server
// name sent (none when null).
void configure(uint32_t con, uint16_t protocol, char lowest = 0, const char *checked = "server.test",
               const char *sent = "server.test") {
  plix_ssl_config cfg{};
  cfg.protocol = protocol;
  cfg.policy[0] = 1;  // name check
  cfg.policy[1] = 1;  // validity check
  std::strncpy(reinterpret_cast<char *>(cfg.policy + 3), checked, 63);
  cfg.server_name = sent;
  cfg.server_name_len = sent ? uint16_t(std::strlen(sent)) : 0;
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
      ASSERT_TRUE(sslpeer::wait_output(*peer_, ready)) << peer_->output();
    }
  }
  std::string s_server(const std::string &flags, const std::string &cert = "server") const {
    return "openssl s_server -accept 0.0.0.0:" + std::to_string(kPort) + " -cert " + certs_.path(cert + ".pem") +
           " -key " + certs_.path(cert + ".key") + " " + flags;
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

  // A server object with the module's certificate and the CA list.
  uint32_t server() {
    EXPECT_EQ(sslpeer::store_cert("kitsrv", certs_.text("server.pem"), certs_.text("server.key")), 0);
    EXPECT_EQ(sslpeer::store_ca("kitca", certs_.text("ca.pem")), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_SERVER);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CERT, "kitsrv"), 0);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "kitca"), 0);
    return obj;
  }
  // On an accepted connection (the client a peer fed on stdin): a line
  // each way, then a read that ends with the socket's time-out.
  void lines_both_ways(uint32_t con, int32_t s) {
    ASSERT_EQ(sslpeer::receive_timeout(s, 5), 0);
    peer_->feed("hello from the client\n");
    EXPECT_EQ(sslpeer::read_line(con), "hello from the client\n") << peer_->output();
    const std::string line = "hello from the module\n";
    ASSERT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
    EXPECT_TRUE(sslpeer::wait_output(*peer_, line)) << peer_->output();
    ASSERT_EQ(sslpeer::receive_timeout(s, 1), 0);
    char buf[64];
    EXPECT_LT(plix_Net_SSL_Read(con, buf, sizeof buf), 0) << "a read with nothing to read ends";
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
      std::string answer;  // to "hello from the module\n"; empty: the line fed to the server
    } cases[] = {
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x33, 0, -20007, "eludom eht morf olleh\n"},
        {gnutls_tls12(), "Echo Server", false, 0x33, 0, -20007, "hello from the module\n"},
        // A TLS 1.3 connection that meets TLS 1.2 servers continues on the kit.
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x34, '3', -20007, "eludom eht morf olleh\n"},
        {gnutls_tls12(), "Echo Server", false, 0x34, 0, -20007, "hello from the module\n"},
        {s_server("-tls1_2 -rev"), "ACCEPT", false, 0x34, '4', -20002, ""},  // TLS 1.3 only: refused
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
        ASSERT_EQ(sslpeer::receive_timeout(s, 5), 0);
        if (k.answer.empty()) {
          EXPECT_TRUE(sslpeer::wait_output(*peer_, line)) << peer_->output();
          peer_->feed("hello from the server\n");
          EXPECT_EQ(sslpeer::read_line(con), "hello from the server\n") << peer_->output();
        } else {
          EXPECT_EQ(sslpeer::read_line(con), k.answer);
        }
        // Nothing more comes: the read ends with the socket's time-out.
        ASSERT_EQ(sslpeer::receive_timeout(s, 1), 0);
        char buf[64];
        EXPECT_LT(plix_Net_SSL_Read(con, buf, sizeof buf), 0);
      }
      EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
      plix_socketclose(s);
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// The servers' handshake records re-cut into records of 1 and 3 bytes
// (tls_record_splitter.py between the module and the server): a TLS 1.2
// server on the kit, the same server answering a TLS 1.3 hello (the hand
// over to the kit), and a TLS 1.3 server on the TLS 1.3 engine.
TEST_F(KitPeer, HandshakesOverServerRecordsOfAnySize) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = client();
    const struct {
      const char *flags;
      uint16_t protocol;
      char lowest;
    } cases[] = {{"-tls1_2 -rev", 0x33, 0}, {"-tls1_2 -rev", 0x34, '3'}, {"-tls1_3 -rev", 0x34, '4'}};
    uint16_t port = kPort + 100;
    for (const auto &k : cases) {
      for (const int size : {1, 3}) {
        SCOPED_TRACE(testing::Message() << k.flags << " protocol 0x" << std::hex << k.protocol << ", records of "
                                        << std::dec << size);
        run(s_server(k.flags), "ACCEPT");
        const std::string listen = std::to_string(++port);
        testsupport::Peer splitter("/usr/bin/python3 " TLS_SPLITTER " 10.64.0.1 " + listen + " 10.64.0.1 " +
                                       std::to_string(kPort) + " " + std::to_string(size),
                                   dir_.path() + "/split" + listen + ".log");
        ASSERT_TRUE(sslpeer::wait_output(splitter, "listening"));
        const int32_t s = sslpeer::dial(port);
        ASSERT_GE(s, 0);
        const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
        ASSERT_NE(con, 0u);
        ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
        configure(con, k.protocol, k.lowest);
        EXPECT_EQ(plix_Net_SSL_Connect(con), -20007) << peer_->output();
        const std::string line = "hello from the module\n";
        if (plix_Net_SSL_Write(con, line.data(), int32_t(line.size())) == int32_t(line.size())) {
          ASSERT_EQ(sslpeer::receive_timeout(s, 5), 0);
          EXPECT_EQ(sslpeer::read_line(con), "eludom eht morf olleh\n");
        }
        EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
        plix_socketclose(s);
      }
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A TLS 1.3 hello from an object with a client certificate carries the id
// of the TLS 1.2 session the kit stored for that credential: the second
// connection to a TLS 1.2 server resumes after the hand-over, with the
// first one's status.
TEST_F(KitPeer, HandOverResumesTheStoredTls12Session) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = client();
    ASSERT_EQ(sslpeer::store_cert("kitcli", certs_.text("client.pem"), certs_.text("client.key")), 0);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CERT, "kitcli"), 0);
    run(s_server("-tls1_2"), "ACCEPT");
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i ? "second connection" : "first connection");
      const int32_t s = sslpeer::dial(kPort);
      ASSERT_GE(s, 0);
      const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
      ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
      configure(con, 0x34);
      ASSERT_EQ(plix_Net_SSL_Connect(con), -20007) << peer_->output();
      const std::string line = "resume me " + std::to_string(i) + "\n";
      ASSERT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
      EXPECT_TRUE(sslpeer::wait_output(*peer_, line)) << peer_->output();
      EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
      plix_socketclose(s);
      ASSERT_EQ(Is_SSL_cert_file_exist("kitcli__server.test.session", SSL_CERT_TYPE_CERT), 0)
          << "the kit's session file";
    }
    const std::string log = peer_->output();
    const size_t reused = log.find("Reused session-id");
    EXPECT_NE(reused, std::string::npos) << log;
    EXPECT_EQ(log.find("Reused session-id", reused + 1), std::string::npos) << "only the second resumed\n" << log;
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A TLS 1.2 session is kept by the name it was checked against (the server
// name sent, else the checked name): one whose check failed for
// server.test (the certificate names other.test) does not answer for a
// connection checking other.test, which makes a full handshake and passes;
// each name then resumes its own with its own status. A server name other
// than the checked one keeps and offers no session.
TEST_F(KitPeer, Tls12SessionsAnswerOnlyForTheNameTheyWereCheckedAgainst) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = client();
    run(s_server("-tls1_2", "other"), "ACCEPT");
    struct Step {
      const char *checked, *sent;
      int32_t status;
      size_t reused;  // "Reused session-id" lines so far
    } steps[] = {
        {"server.test", nullptr, -20009, 0},        // full handshake, kept for server.test
        {"other.test", nullptr, -20007, 0},         // not resumed from server.test's session
        {"other.test", nullptr, -20007, 1},         // resumed from its own
        {"server.test", nullptr, -20009, 2},        // resumed from its own, its status kept
        {"other.test", "server.test", -20007, 2},   // names differ: full handshake, nothing kept
        {"other.test", "other.test", -20007, 3},    // the sent name is the checked one: resumed
    };
    int i = 0;
    for (const Step &k : steps) {
      SCOPED_TRACE(testing::Message() << "step " << i << " checking " << k.checked << " sending "
                                      << (k.sent ? k.sent : "no name"));
      const int32_t s = sslpeer::dial(kPort);
      ASSERT_GE(s, 0);
      const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
      ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
      configure(con, 0x33, 0, k.checked, k.sent);
      ASSERT_EQ(plix_Net_SSL_Option_Set(con, 0, "names", 6), 0);  // the session base
      EXPECT_EQ(plix_Net_SSL_Connect(con), k.status) << peer_->output();
      const std::string line = "step " + std::to_string(i++) + "\n";
      ASSERT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
      EXPECT_TRUE(sslpeer::wait_output(*peer_, line)) << peer_->output();
      EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
      plix_socketclose(s);
      const std::string log = peer_->output();
      size_t reused = 0;
      for (size_t at = log.find("Reused session-id"); at != std::string::npos;
           at = log.find("Reused session-id", at + 1))
        reused++;
      EXPECT_EQ(reused, k.reused) << log;
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A module server: `openssl s_client -tls1_2` connects, verifies the
// module's certificate, and lines go both ways through Accept, Read and
// Write.
TEST_F(KitPeer, ModuleServerAcceptsTls12Client) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = server();
    ASSERT_NE(obj, 0u);

    const int32_t l = plix_socket(PLIX_AF_INET, PLIX_SOCK_STREAM, 0);
    plix_sockaddr_in a{};
    a.family = PLIX_AF_INET;
    a.port = uint16_t(kPort >> 8 | kPort << 8);
    ASSERT_EQ(plix_bind(l, &a, sizeof a), 0);
    ASSERT_EQ(plix_listen(l, 1), 0);
    ASSERT_EQ(sslpeer::receive_timeout(l, 20), 0);  // bounds the accept
    run("openssl s_client -connect 10.64.0.2:" + std::to_string(kPort) + " -tls1_2 -CAfile " +
            certs_.path("ca.pem") + " -verify_return_error -verify_hostname server.test -servername server.test",
        "");
    const int32_t s = plix_accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0) << peer_->output();
    const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
    ASSERT_NE(con, 0u);
    ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
    plix_ssl_config cfg{};
    cfg.protocol = 0x33;
    ASSERT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
    ASSERT_EQ(plix_Net_SSL_Accept(con), -20007) << peer_->output();
    EXPECT_TRUE(sslpeer::wait_output(*peer_, "Verify return code: 0 (ok)")) << peer_->output();

    lines_both_ways(con, s);

    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    plix_socketclose(s);
    plix_socketclose(l);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A module server over a datagram socket: `openssl s_client -dtls1_2`
// sends its hello to the bound, unconnected socket; Accept serves that
// client (answers go back to it, whoever else sends to the port), and
// datagrams go both ways.
TEST_F(KitPeer, ModuleServerAcceptsDtls12Client) {
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const uint32_t obj = server();
    ASSERT_NE(obj, 0u);

    const int32_t s = plix_socket(PLIX_AF_INET, PLIX_SOCK_DGRAM, 0);
    plix_sockaddr_in a{};
    a.family = PLIX_AF_INET;
    a.port = uint16_t(kPort >> 8 | kPort << 8);
    ASSERT_EQ(plix_bind(s, &a, sizeof a), 0);
    const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_DTLS);
    ASSERT_NE(con, 0u);
    ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
    plix_ssl_config cfg{};
    cfg.protocol = 0xED;
    ASSERT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
    run("openssl s_client -connect 10.64.0.2:" + std::to_string(kPort) + " -dtls1_2 -CAfile " +
            certs_.path("ca.pem") + " -verify_return_error -verify_hostname server.test",
        "");
    ASSERT_EQ(plix_Net_SSL_Accept(con), -20007) << peer_->output();
    EXPECT_TRUE(sslpeer::wait_output(*peer_, "Verify return code: 0 (ok)")) << peer_->output();

    // A stranger's datagram to the same port: the connection keeps its
    // client, so what the module writes still goes there.
    testsupport::Peer stranger("/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                               ".sendto(b'x' * 40, ('10.64.0.2', " + std::to_string(kPort) + ")); print('sent')\"",
                               dir_.path() + "/stranger.log");
    ASSERT_TRUE(sslpeer::wait_output(stranger, "sent")) << stranger.output();
    zelt_sleep(20);  // 200 ms for it to arrive

    lines_both_ways(con, s);

    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    plix_socketclose(s);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
