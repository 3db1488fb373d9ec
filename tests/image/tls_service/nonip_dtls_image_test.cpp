// DTLS over a non-IP data socket (family 11, type 4) in the booted image:
// the socket is bound to a non-IP call of the modem stand-in, the secure
// connection is attached to it, and the stand-in's non-IP blocks are
// relayed from here to `openssl s_server -dtls1_2` on this namespace's
// loopback and back. The server's flights reach the connection through the
// stack's hook for the other socket family's datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data_call_client.h"
#include "modem/modem_data.h"
#include "own_netns.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "ssl_fixture.h"
#include "ssl_peer_util.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kServerPort = 5599;
constexpr const char *kApn = "nidd";  // the stand-in's non-IP APN
constexpr int32_t kLevel = 0xFFFF, kBindCall = 0x10000;

// Carries the stand-in's uplink blocks to the server as datagrams and the
// server's datagrams back as downlink blocks, until stopped.
class Relay {
 public:
  Relay() : thread_([this] { run(); }) {}
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  uint32_t up() const { return up_; }
  uint32_t down() const { return down_; }

 private:
  void run() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    size_t sent = modem_data::nipd_sent().size();
    while (!stop_) {
      const auto blocks = modem_data::nipd_sent();
      for (; sent < blocks.size(); sent++) {
        if (::send(fd, blocks[sent].data.data(), blocks[sent].data.size(), 0) > 0) up_++;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        uint8_t buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        std::string error;
        if (n > 0 && modem_data::nonip_data(kApn, std::vector<uint8_t>(buf, buf + n), error) > 0) down_++;
      }
    }
    ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> up_{0}, down_{0};
  std::thread thread_;
};

TEST(NonIpDtls, HandshakeAndDataOverANonIpDataSocket) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("ssl_nonip_");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  // Datagrams of at most 1200 bytes: each fits one non-IP block.
  Peer server("openssl s_server -dtls1_2 -mtu 1200 -naccept 1 -accept 127.0.0.1:" + std::to_string(kServerPort) +
                  " -cert " + certs.path("server.pem") + " -key " + certs.path("server.key"),
              dir.path() + "/server.log");
  ASSERT_TRUE(sslpeer::wait_output(server, "ACCEPT")) << server.output();
  Relay relay;
  ssltest::in_image([&] {
    dctest::Call call;
    ASSERT_EQ(call.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    ASSERT_EQ(call.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, kApn), 0);
    ASSERT_EQ(dss_start_data_call(call.h()), 0);
    ASSERT_EQ(call.next(), DSS_EVT_NET_CONN);
    const int32_t s = plix_socket(PLIX_AF_NONIP, PLIX_SOCK_NONIP, 254);
    ASSERT_GT(s, 0);
    const uint32_t h = call.h();
    ASSERT_EQ(plix_setsockopt(s, kLevel, kBindCall, &h, sizeof h), 0);

    ASSERT_EQ(sslpeer::store_ca("nonipca", certs.text("ca.pem")), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_NE(obj, 0u);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "nonipca"), 0);
    const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_DTLS);
    ASSERT_NE(con, 0u);
    ASSERT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
    plix_ssl_config cfg{};
    cfg.protocol = 0xED;  // DTLS 1.2 on the kit
    cfg.policy[0] = 1;    // name check
    cfg.policy[1] = 1;    // validity check
    std::strncpy(reinterpret_cast<char *>(cfg.policy + 3), "server.test", 63);
    ASSERT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
    ASSERT_EQ(plix_Net_SSL_Connect(con), -20007) << server.output();
    EXPECT_GT(relay.down(), 0u) << "the server's flights came in as non-IP blocks";

    const std::string line = "over non-IP data\n";
    ASSERT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
    EXPECT_TRUE(sslpeer::wait_output(server, line)) << server.output();
    server.feed("and back\n");
    ASSERT_EQ(sslpeer::receive_timeout(s, 5), 0);
    EXPECT_EQ(sslpeer::read_line(con), "and back\n");
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    plix_socketclose(s);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
