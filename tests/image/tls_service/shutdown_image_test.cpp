// Shutdown while another firmware thread is inside the same connection:
// a Connect waiting on a server that never answers and a Read waiting on
// a connected `openssl s_server` are released at once with their closed
// status, nothing is freed under them (the sanitizer build watches), and
// the handle is refused afterwards. A socket closed before the shutdown
// (or before the connection moves to another socket) is freed by TCP
// later, and that free touches no connection. The image runs in-process with data
// link 0 on a TUN of the test's own network namespace (Linux 10.64.0.1).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "net_sock_stats.h"
#include "own_netns.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "plix_ssl_engine.h"
#include "ssl_fixture.h"
#include "ssl_peer_util.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kTlsPort = 4433;
constexpr uint16_t kSilentPort = 4436;

// A Linux listener whose connections are accepted and never answered.
class SilentServer {
 public:
  explicit SilentServer(uint16_t port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
  }
  ~SilentServer() {
    if (peer_ >= 0) close(peer_);
    if (listen_ >= 0) close(listen_);
  }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;
  bool ok() const { return ok_; }
  // Bytes the client has sent so far (never waits).
  size_t received() {
    if (peer_ < 0) peer_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
    if (peer_ < 0) return 0;
    char buf[4096];
    const ssize_t n = recv(peer_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? size_t(n) : 0;
  }
  // Resets the accepted connection (a zero linger): the firmware's TCP
  // drops at once a socket it was still closing.
  void reset() {
    if (peer_ < 0) return;
    const linger zero{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    close(peer_);
    peer_ = -1;
  }

 private:
  int listen_ = -1, peer_ = -1;
  bool ok_ = false;
};

// One call made on a firmware thread of its own. Kept on the heap: a call
// that never returns leaves it to its thread.
struct SideCall {
  std::function<int32_t()> call;
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{0};

  static SideCall *start(std::function<int32_t()> f) {
    auto *s = new SideCall{std::move(f)};
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "ssl_side");
    zelt_thread_attr_set_priority(&a, 100);
    zelt_thread_attr_set_stack_size(&a, 65536);
    zelt_thread_t t;
    EXPECT_EQ(zelt_thread_create(&t, &a, entry, s), 0);
    return s;
  }
  static void entry(void *arg) {
    auto *s = static_cast<SideCall *>(arg);
    s->result = s->call();
    s->done = true;
  }
  // Waits up to ms, in kernel sleeps, until the call returned.
  bool wait(int ms) {
    for (int waited = 0; waited < ms && !done; waited += 20) zelt_sleep(2);
    return done;
  }
};

// Socket records the stack holds (a closing one until TCP frees it).
uint32_t socket_records() {
  net_sock_stats st{};
  EXPECT_EQ(net_sock_stats_get(0, &st), 0);
  return st.open_sockets;
}

// Waits up to ms, in kernel sleeps, until the stack holds at most n
// socket records.
bool wait_records(uint32_t n, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (socket_records() <= n) return true;
    zelt_sleep(2);
  }
  return false;
}

// Every call on a handle that was shut down answers -2.
void expect_refused(uint32_t con) {
  char buf[8] = {};
  EXPECT_EQ(plix_Net_SSL_Connect(con), -2);
  EXPECT_EQ(plix_Net_SSL_Read(con, buf, sizeof buf), -2);
  EXPECT_EQ(plix_Net_SSL_Write(con, buf, sizeof buf), -2);
  EXPECT_EQ(plix_Net_SSL_Shutdown(con), -2);
}

class SslShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    ASSERT_TRUE(certs_.ok) << testsupport::read_file(dir_.path() + "/certs.log");
  }
  static void in_image(const std::function<void()> &body) {
    ssltest::in_image([&] {
      ssltest::Context cid1;
      ASSERT_TRUE(cid1.up());
      body();
    });
  }
  // A TLS 1.3 client connection on socket s, over an object holding the CA.
  uint32_t client_con(int32_t s) {
    EXPECT_EQ(sslpeer::store_ca("ca", certs_.text("ca.pem")), 0);
    obj_ = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    EXPECT_EQ(SSL_cert_load(obj_, SSL_CERT_TYPE_CA, "ca"), 0);
    const uint32_t con = plix_Net_SSL_Con_New(obj_, PLIX_SSL_TRANSPORT_TLS);
    EXPECT_NE(con, 0u);
    EXPECT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
    plix_ssl_config cfg{};
    cfg.protocol = 0x34;
    cfg.policy[0] = 1;  // name check
    cfg.policy[1] = 1;  // validity check
    std::strncpy(reinterpret_cast<char *>(cfg.policy + 3), "server.test", 63);
    cfg.server_name = "server.test";
    cfg.server_name_len = uint16_t(std::strlen(cfg.server_name));
    EXPECT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
    return con;
  }

  testsupport::TempDir dir_{"tls_shutdown_"};
  testsupport::Certs certs_{dir_.path()};
  uint32_t obj_ = 0;
};

// A Connect waiting for a server hello that never comes returns -20012 as
// soon as another thread shuts the connection down (not after its 60 s
// handshake time-out), and the object is free to go at once.
TEST_F(SslShutdown, ReleasesConnectWaitingOnSilentServer) {
  SilentServer silent(kSilentPort);
  ASSERT_TRUE(silent.ok());
  in_image([&] {
    const int32_t s = sslpeer::dial(kSilentPort);
    ASSERT_GE(s, 0);
    const uint32_t con = client_con(s);
    SideCall *side = SideCall::start([con] { return plix_Net_SSL_Connect(con); });
    // The hello went out: Connect now waits for the answer.
    for (int i = 0; i < 500 && !silent.received(); i++) zelt_sleep(2);
    ASSERT_GT(silent.received(), 0u) << "no client hello";
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    ASSERT_TRUE(side->wait(10000)) << "Connect still waits after the shutdown";
    EXPECT_EQ(side->result, PLIX_SSL_ERR_CLOSED);
    delete side;
    expect_refused(con);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj_), 0);
    EXPECT_EQ(plix_socketclose(s), 0);
  });
}

// A Read waiting on a connected connection (no receive time-out, nothing
// sent) returns the socket's failure once the connection is shut down.
TEST_F(SslShutdown, ReleasesReadWaitingOnConnectedPeer) {
  Peer server("openssl s_server -tls1_3 -rev -num_tickets 0 -accept 0.0.0.0:" + std::to_string(kTlsPort) +
                  " -cert " + certs_.path("server.pem") + " -key " + certs_.path("server.key"),
              dir_.path() + "/server.log");
  ASSERT_TRUE(sslpeer::wait_output(server, "ACCEPT")) << server.output();
  in_image([&] {
    const int32_t s = sslpeer::dial(kTlsPort);
    ASSERT_GE(s, 0);
    const uint32_t con = client_con(s);
    ASSERT_EQ(plix_Net_SSL_Connect(con), PLIX_SSL_CONNECTED) << server.output();
    SideCall *side = SideCall::start([con] {
      char buf[256];
      return plix_Net_SSL_Read(con, buf, sizeof buf);
    });
    zelt_sleep(30);  // the reader is inside the socket's receive
    EXPECT_FALSE(side->done);
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    ASSERT_TRUE(side->wait(10000)) << "Read still waits after the shutdown";
    EXPECT_EQ(side->result, -1);
    delete side;
    expect_refused(con);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj_), 0);
    EXPECT_EQ(plix_socketclose(s), 0);
  });
}

// A socket dialled to the silent server and accepted there (one byte
// sent, so that the Linux side takes it).
int32_t held_socket(SilentServer &silent) {
  const int32_t s = sslpeer::dial(kSilentPort);
  if (s < 0) return s;
  const char probe = 0;
  EXPECT_EQ(plix_send(s, &probe, 1, 0), 1);
  for (int i = 0; i < 500 && !silent.received(); i++) zelt_sleep(2);
  EXPECT_GT(silent.received(), 0u) << "the silent server never took the socket";
  return s;
}

// The socket closed first, then the connection shut down: TCP keeps the
// closing socket's record until the peer's reset, and that later free
// touches no connection (the sanitizer build watches).
TEST_F(SslShutdown, SocketClosedBeforeShutdown) {
  SilentServer silent(kSilentPort);
  ASSERT_TRUE(silent.ok());
  in_image([&] {
    const int32_t s = held_socket(silent);
    ASSERT_GE(s, 0);
    const uint32_t con = client_con(s);
    const uint32_t records = socket_records();
    EXPECT_EQ(plix_socketclose(s), 0);
    EXPECT_EQ(socket_records(), records) << "the record went at once: nothing is left to touch";
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    silent.reset();
    EXPECT_TRUE(wait_records(records - 1, 10000)) << "the closed socket was never freed";
    expect_refused(con);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj_), 0);
  });
}

// A connection whose socket was closed moves to a new one: the old
// record's later free leaves it alone, and it connects there.
TEST_F(SslShutdown, ConnectionMovesOffClosedSocket) {
  SilentServer silent(kSilentPort);
  ASSERT_TRUE(silent.ok());
  Peer server("openssl s_server -tls1_3 -rev -num_tickets 0 -accept 0.0.0.0:" + std::to_string(kTlsPort) +
                  " -cert " + certs_.path("server.pem") + " -key " + certs_.path("server.key"),
              dir_.path() + "/server.log");
  ASSERT_TRUE(sslpeer::wait_output(server, "ACCEPT")) << server.output();
  in_image([&] {
    const int32_t old_socket = held_socket(silent);
    ASSERT_GE(old_socket, 0);
    const uint32_t con = client_con(old_socket);
    const uint32_t records = socket_records();
    EXPECT_EQ(plix_socketclose(old_socket), 0);
    const int32_t s = sslpeer::dial(kTlsPort);
    ASSERT_GE(s, 0);
    EXPECT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
    silent.reset();
    // The old record goes, the new socket's stays.
    ASSERT_TRUE(wait_records(records, 10000)) << "the closed socket was never freed";
    EXPECT_EQ(plix_ssl_con_socket(con), s);
    EXPECT_EQ(plix_Net_SSL_Connect(con), PLIX_SSL_CONNECTED) << server.output();
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj_), 0);
    EXPECT_EQ(plix_socketclose(s), 0);
  });
}

}  // namespace
