// The kit's DTLS-PSK client against `openssl s_server -dtls1_2 -nocert
// -psk` in this process's own network namespace: each suite, data both
// ways, a wrong key, a lost first flight, bad datagrams from the server's
// address, and a resumed session from an exported record; the accepting
// side against the kit's client and `openssl s_client -dtls1_2 -psk`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tls_kit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPort = 4466;
constexpr int kWaitMs = 15000;
constexpr char kKeyHex[] = "73656372657431323334";  // "secret1234"
const Bytes kKey = {'s', 'e', 'c', 'r', 'e', 't', '1', '2', '3', '4'};
const Bytes kIdentity = {'d', 'e', 'v', '1'};
// Random bytes come from the secure world's service, which writes into the
// board's memory: lay the board out before any test draws.
const bool g_board = (hw_board_init(), true);

// A connected UDP socket to the server; what the session sends goes out
// at once unless the test holds it back.
struct Wire {
  int fd = -1;
  bool hold = false;
  std::vector<Bytes> held, sent;
  Wire() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Wire() {
    if (fd >= 0) close(fd);
  }
  static int send(void *arg, const uint8_t *p, size_t n) {
    auto *w = static_cast<Wire *>(arg);
    (w->hold ? w->held : w->sent).emplace_back(p, p + n);
    if (w->hold) return 0;
    return ::send(w->fd, p, n, 0) == ssize_t(n) ? 0 : -1;
  }
  void raw(const Bytes &b) const { (void)!::send(fd, b.data(), b.size(), 0); }
  // The next datagram within ms, or empty.
  Bytes next(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
};

struct Session {
  Wire wire;
  kit_dtls *d = nullptr;
  Session(const std::vector<uint16_t> &suites, const Bytes &key = kKey) {
    kit_dtls_config c{};
    c.suites = suites.empty() ? nullptr : suites.data();
    c.suite_count = suites.size();
    c.identity = kIdentity.data();
    c.identity_len = kIdentity.size();
    c.key = key.data();
    c.key_len = key.size();
    c.send = Wire::send;
    c.arg = &wire;
    d = kit_dtls_new(&c);
  }
  ~Session() { kit_dtls_free(d); }
  // Steps on every datagram that comes, resending each second without
  // one, until the handshake ends; its last result.
  int handshake() {
    int r = kit_dtls_input(d, nullptr, 0, nullptr, 0, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (r == KIT_DTLS_WAIT && std::chrono::steady_clock::now() < end) {
      const Bytes b = wire.next(1000);
      r = b.empty() ? (kit_dtls_resend(d) == 0 ? KIT_DTLS_WAIT : kit_dtls_input(d, nullptr, 0, nullptr, 0, nullptr))
                    : kit_dtls_input(d, b.data(), b.size(), nullptr, 0, nullptr);
    }
    return r;
  }
  bool write(const std::string &text) {
    uint8_t out[1400];
    size_t n = 0;
    if (kit_dtls_seal(d, reinterpret_cast<const uint8_t *>(text.data()), text.size(), out, sizeof out, &n) != 0)
      return false;
    wire.raw(Bytes(out, out + n));
    return true;
  }
  // Plain data of the next datagrams until one brings some.
  std::string read(int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const Bytes b = wire.next(200);
      if (b.empty()) continue;
      uint8_t plain[1400];
      size_t n = 0;
      if (kit_dtls_input(d, b.data(), b.size(), plain, sizeof plain, &n) == KIT_DTLS_DATA)
        return std::string(plain, plain + n);
    }
    return {};
  }
};

struct Server {
  testsupport::TempDir dir{"kit_dtls_"};
  testsupport::Peer peer;
  bool ok;
  Server(const std::string &cipher, const std::string &keyHex = kKeyHex)
      : peer("openssl s_server -dtls1_2 -accept 127.0.0.1:" + std::to_string(kPort) + " -nocert -psk " + keyHex +
                 " -psk_identity dev1 -cipher " + cipher,
             dir.path() + "/server.log") {
    ok = peer.wait_output("ACCEPT");
  }
};

TEST(KitDtls, EachPskSuiteCompletesAndCarriesDataBothWays) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  struct Case {
    const char *cipher;
    uint16_t suite;
  } cases[] = {
      {"PSK-AES128-CCM8", 0xC0A8},
      {"PSK-AES128-CBC-SHA", 0x008C},
      {"ECDHE-PSK-AES128-CBC-SHA256", 0xC037},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.cipher);
    Server srv(k.cipher);
    ASSERT_TRUE(srv.ok) << srv.peer.output();
    Session s({0xC0A8, 0x008C, 0xC037, 0xC0AC});
    ASSERT_NE(s.d, nullptr);
    ASSERT_EQ(s.handshake(), KIT_DTLS_CONNECTED) << srv.peer.output();
    EXPECT_EQ(kit_dtls_suite(s.d), k.suite);
    EXPECT_EQ(kit_dtls_resumed(s.d), 0);
    ASSERT_TRUE(s.write("from the kit\n"));
    EXPECT_TRUE(srv.peer.wait_output("from the kit")) << srv.peer.output();
    srv.peer.feed("from the server\n");
    EXPECT_EQ(s.read(), "from the server\n");
    EXPECT_EQ(kit_dtls_close(s.d), 0);
  }
}

TEST(KitDtls, ConfigurationIsChecked) {
  const Bytes long_key(33, 'k');
  kit_dtls_config c{};
  c.identity = kIdentity.data();
  c.identity_len = kIdentity.size();
  c.key = long_key.data();
  c.key_len = long_key.size();
  EXPECT_EQ(kit_dtls_new(&c), nullptr) << "a key above 32 bytes";
  c.key_len = 32;
  const uint16_t unknown[] = {0x002F, 0xC02B};
  c.suites = unknown;
  c.suite_count = 2;
  EXPECT_EQ(kit_dtls_new(&c), nullptr) << "no suite of the four";
  c.identity_len = 0;
  c.suites = nullptr;
  EXPECT_EQ(kit_dtls_new(&c), nullptr) << "no identity";
  EXPECT_EQ(kit_dtls_new(nullptr), nullptr);
  c.identity_len = kIdentity.size();
  kit_dtls *d = kit_dtls_new(&c);
  ASSERT_NE(d, nullptr);
  uint8_t out[64];
  size_t n = 1;
  EXPECT_EQ(kit_dtls_seal(d, out, 4, out, sizeof out, &n), -1) << "not connected";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(kit_dtls_resend(d), -1) << "no flight yet";
  EXPECT_EQ(kit_dtls_session_export(d, out, sizeof out, &n), -1);
  kit_dtls_free(d);
}

// A DTLS server drops the Finished it cannot authenticate (no alert):
// the handshake never completes, however often the flight goes again, and
// the caller's bound ends it.
TEST(KitDtls, AWrongKeyNeverCompletesTheHandshake) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  Server srv("PSK-AES128-CCM8");
  ASSERT_TRUE(srv.ok) << srv.peer.output();
  Session s({}, Bytes{'w', 'r', 'o', 'n', 'g'});
  ASSERT_NE(s.d, nullptr);
  int r = kit_dtls_input(s.d, nullptr, 0, nullptr, 0, nullptr);
  int resends = 0;
  for (int i = 0; i < 12 && r == KIT_DTLS_WAIT && resends < 3; ++i) {
    const Bytes b = s.wire.next(300);
    if (b.empty()) {
      resends += kit_dtls_resend(s.d) == 0;
      continue;
    }
    r = kit_dtls_input(s.d, b.data(), b.size(), nullptr, 0, nullptr);
  }
  EXPECT_EQ(r, KIT_DTLS_WAIT);
  EXPECT_EQ(resends, 3) << "the Finished flight goes again";
  EXPECT_EQ(kit_dtls_connected(s.d), 0);
  uint8_t out[64];
  size_t n = 0;
  EXPECT_EQ(kit_dtls_seal(s.d, out, 4, out, sizeof out, &n), -1);
}

TEST(KitDtls, ALostFirstFlightIsSentAgain) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  Server srv("PSK-AES128-CCM8");
  ASSERT_TRUE(srv.ok) << srv.peer.output();
  Session s({});
  ASSERT_NE(s.d, nullptr);
  s.wire.hold = true;
  EXPECT_EQ(kit_dtls_input(s.d, nullptr, 0, nullptr, 0, nullptr), KIT_DTLS_WAIT);
  ASSERT_EQ(s.wire.held.size(), 1u) << "the ClientHello, dropped";
  EXPECT_TRUE(s.wire.next(300).empty());
  s.wire.hold = false;
  ASSERT_EQ(kit_dtls_resend(s.d), 0);
  ASSERT_EQ(s.wire.sent.size(), 1u);
  EXPECT_EQ(s.wire.sent[0].size(), s.wire.held[0].size());
  EXPECT_EQ(s.handshake(), KIT_DTLS_CONNECTED) << srv.peer.output();
}

TEST(KitDtls, BadDatagramsAreDroppedAndTheSessionGoesOn) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  Server srv("PSK-AES128-CCM8");
  ASSERT_TRUE(srv.ok) << srv.peer.output();
  Session s({});
  ASSERT_NE(s.d, nullptr);
  ASSERT_EQ(s.handshake(), KIT_DTLS_CONNECTED) << srv.peer.output();
  ASSERT_TRUE(s.write("probe\n"));
  const Bytes record = s.wire.sent.empty() ? Bytes{} : s.wire.sent.back();
  uint8_t sealed[1400];
  size_t sealed_len = 0;
  ASSERT_EQ(kit_dtls_seal(s.d, reinterpret_cast<const uint8_t *>("x"), 1, sealed, sizeof sealed, &sealed_len), 0);
  Bytes forged(sealed, sealed + sealed_len);
  forged.back() ^= 0x55;  // the tag no longer matches
  Bytes old_epoch = forged;
  old_epoch[3] = 0;  // epoch 0: plaintext in a connected session
  old_epoch[4] = 0;
  const std::vector<Bytes> bad = {
      {0x45, 0x00, 0x01},                                     // too short for a record
      Bytes(40, 0xAA),                                        // not DTLS
      {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 40, 1, 2},  // length past the end
      forged,                                                 // bad tag
      old_epoch,
      {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 99, 0, 2, 2, 40},  // a plaintext fatal alert
  };
  for (const Bytes &b : bad) {
    uint8_t plain[64];
    size_t n = 7;
    EXPECT_EQ(kit_dtls_input(s.d, b.data(), b.size(), plain, sizeof plain, &n), KIT_DTLS_CONNECTED);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_GE(kit_dtls_dropped(s.d), 4u);
  EXPECT_EQ(kit_dtls_alerts(s.d), 0u);
  EXPECT_EQ(kit_dtls_connected(s.d), 1);
  srv.peer.feed("still here\n");
  EXPECT_EQ(s.read(), "still here\n");
}

uint32_t g_clock_s = 0;
uint32_t test_clock() { return g_clock_s; }

// The session's start comes from the kit's clock and travels with the
// exported record: the resumed session keeps it.
TEST(KitDtls, AnExportedSessionResumesWithAnAbbreviatedHandshake) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  Server srv("PSK-AES128-CCM8");
  ASSERT_TRUE(srv.ok) << srv.peer.output();
  Bytes record;
  uint8_t id[32], master[48];
  size_t id_len = 0;
  kit_set_clock(test_clock);
  g_clock_s = 1000;
  {
    Session s({});
    EXPECT_EQ(kit_dtls_session_start(s.d), -1);
    ASSERT_EQ(s.handshake(), KIT_DTLS_CONNECTED) << srv.peer.output();
    EXPECT_EQ(kit_dtls_session_start(s.d), 1000);
    size_t n = 0;
    uint8_t small[8];
    ASSERT_EQ(kit_dtls_session_export(s.d, small, sizeof small, &n), -2);
    record.resize(n);
    ASSERT_EQ(kit_dtls_session_export(s.d, record.data(), record.size(), &n), 0);
    ASSERT_EQ(kit_dtls_session_fields(s.d, id, &id_len, master), 0);
    EXPECT_GT(id_len, 0u);
    kit_dtls_close(s.d);
  }
  ASSERT_TRUE(srv.peer.wait_output("ACCEPT\n", 2000));
  g_clock_s = 5000;
  Session again({});
  ASSERT_EQ(kit_dtls_session_import(again.d, record.data(), record.size()), 0);
  ASSERT_EQ(again.handshake(), KIT_DTLS_CONNECTED) << srv.peer.output();
  EXPECT_EQ(kit_dtls_resumed(again.d), 1);
  EXPECT_EQ(kit_dtls_session_start(again.d), 1000) << "a resumed session keeps its start";
  kit_set_clock(nullptr);
  uint8_t id2[32], master2[48];
  size_t id2_len = 0;
  ASSERT_EQ(kit_dtls_session_fields(again.d, id2, &id2_len, master2), 0);
  EXPECT_EQ(Bytes(id, id + id_len), Bytes(id2, id2 + id2_len));
  EXPECT_EQ(Bytes(master, master + 48), Bytes(master2, master2 + 48));
  ASSERT_TRUE(again.write("resumed\n"));
  EXPECT_TRUE(srv.peer.wait_output("resumed")) << srv.peer.output();
  Bytes garbled = record;
  garbled.resize(garbled.size() / 2);
  EXPECT_EQ(kit_dtls_session_import(again.d, garbled.data(), garbled.size()), -1);
}

// ---- the accepting side ----

// The test's identity and key, sending through send.
kit_dtls_config psk_config(int (*send)(void *, const uint8_t *, size_t), void *arg, const Bytes &identity = kIdentity) {
  kit_dtls_config c{};
  c.identity = identity.data();
  c.identity_len = identity.size();
  c.key = kKey.data();
  c.key_len = kKey.size();
  c.send = send;
  c.arg = arg;
  return c;
}

// A session of either side whose datagrams go into a queue of the test.
struct Side {
  std::vector<Bytes> out;
  kit_dtls *d = nullptr;
  static int send(void *arg, const uint8_t *p, size_t n) {
    static_cast<Side *>(arg)->out.emplace_back(p, p + n);
    return 0;
  }
  Side(bool accept, const Bytes &identity = kIdentity, const std::string &client = "127.0.0.1:5684") {
    kit_dtls_config c = psk_config(send, this, identity);
    c.accept = accept ? 1 : 0;
    c.client_id = reinterpret_cast<const uint8_t *>(client.data());
    c.client_id_len = client.size();
    d = kit_dtls_new(&c);
  }
  ~Side() { kit_dtls_free(d); }
  // Hands every queued datagram to the other side: its last result.
  int deliver(Side &to, std::vector<Bytes> *seen = nullptr) {
    int r = kit_dtls_connected(to.d) ? KIT_DTLS_CONNECTED : KIT_DTLS_WAIT;
    std::vector<Bytes> q;
    q.swap(out);
    for (const Bytes &b : q) {
      if (seen) seen->push_back(b);
      r = kit_dtls_input(to.d, b.data(), b.size(), nullptr, 0, nullptr);
    }
    return r;
  }
};

// Exchanges flights until neither side has anything to send.
void run_handshake(Side &client, Side &server, std::vector<Bytes> *fromClient = nullptr) {
  kit_dtls_input(client.d, nullptr, 0, nullptr, 0, nullptr);
  for (int i = 0; i < 20 && (!client.out.empty() || !server.out.empty()); i++) {
    client.deliver(server, fromClient);
    server.deliver(client);
  }
}

// The first hello gets a cookie, the second (with it) the handshake; data
// goes both ways; a client naming another identity is refused with
// unknown_psk_identity, and a client that starts over from the same
// address gets a new handshake on the connected session.
TEST(KitDtls, TheAcceptingSideCompletesWithTheKitsClientAndRefusesAnotherIdentity) {
  {
    Side client(false), server(true);
    ASSERT_NE(client.d, nullptr);
    ASSERT_NE(server.d, nullptr);
    std::vector<Bytes> hellos;
    run_handshake(client, server, &hellos);
    ASSERT_EQ(kit_dtls_connected(client.d), 1);
    ASSERT_EQ(kit_dtls_connected(server.d), 1);
    EXPECT_EQ(kit_dtls_suite(server.d), 0xC0A8);
    ASSERT_GE(hellos.size(), 2u);
    EXPECT_EQ(hellos[0][13], 1) << "a ClientHello";
    EXPECT_EQ(hellos[1][13], 1) << "the ClientHello again, with the cookie";
    uint8_t sealed[256], plain[64];
    size_t n = 0, m = 0;
    ASSERT_EQ(kit_dtls_seal(client.d, reinterpret_cast<const uint8_t *>("ping"), 4, sealed, sizeof sealed, &n), 0);
    ASSERT_EQ(kit_dtls_input(server.d, sealed, n, plain, sizeof plain, &m), KIT_DTLS_DATA);
    EXPECT_EQ(std::string(plain, plain + m), "ping");
    ASSERT_EQ(kit_dtls_seal(server.d, reinterpret_cast<const uint8_t *>("pong"), 4, sealed, sizeof sealed, &n), 0);
    ASSERT_EQ(kit_dtls_input(client.d, sealed, n, plain, sizeof plain, &m), KIT_DTLS_DATA);
    EXPECT_EQ(std::string(plain, plain + m), "pong");
    // The client restarts from the same address: a fresh handshake.
    Side again(false);
    run_handshake(again, server);
    EXPECT_EQ(kit_dtls_connected(again.d), 1);
    EXPECT_EQ(kit_dtls_connected(server.d), 1);
  }
  {
    const Bytes other = {'d', 'e', 'v', '2'};
    Side client(false, other), server(true);
    run_handshake(client, server);
    EXPECT_EQ(kit_dtls_connected(server.d), 0);
    EXPECT_EQ(kit_dtls_input(server.d, nullptr, 0, nullptr, 0, nullptr), KIT_DTLS_FAILED);
    uint8_t level = 0, desc = 0;
    kit_dtls_last_alert(client.d, &level, &desc);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(desc, 115) << "unknown_psk_identity";
  }
  // An accepting side needs the client's address for its cookies.
  kit_dtls_config c = psk_config(Side::send, nullptr);
  c.accept = 1;
  EXPECT_EQ(kit_dtls_new(&c), nullptr);
}

// The accepting side against `openssl s_client -dtls1_2 -psk`: the suite
// it agrees and data both ways.
TEST(KitDtls, TheAcceptingSideServesOpensslsClient) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort + 1);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  testsupport::TempDir dir{"kit_dtls_srv_"};
  testsupport::Peer client("sleep 30 | openssl s_client -dtls1_2 -connect 127.0.0.1:" + std::to_string(kPort + 1) +
                               " -psk " + kKeyHex + " -psk_identity dev1 -cipher PSK-AES128-CCM8",
                           dir.path() + "/client.log");
  // The first datagram names the client; the socket is then connected to
  // it and serves as a Wire does.
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, kWaitMs), 0) << client.output();
  uint8_t buf[4096];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const ssize_t first = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
  ASSERT_GT(first, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&from), fl), 0);
  Wire wire;
  close(wire.fd);
  wire.fd = fd;
  kit_dtls_config c = psk_config(Wire::send, &wire);
  c.accept = 1;
  c.client_id = reinterpret_cast<const uint8_t *>(&from);
  c.client_id_len = fl;
  kit_dtls *d = kit_dtls_new(&c);
  ASSERT_NE(d, nullptr);
  int r = kit_dtls_input(d, buf, size_t(first), nullptr, 0, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (r == KIT_DTLS_WAIT && std::chrono::steady_clock::now() < end) {
    const Bytes b = wire.next(1000);
    if (!b.empty()) r = kit_dtls_input(d, b.data(), b.size(), nullptr, 0, nullptr);
  }
  ASSERT_EQ(r, KIT_DTLS_CONNECTED) << client.output();
  EXPECT_EQ(kit_dtls_suite(d), 0xC0A8);
  EXPECT_TRUE(client.wait_output("PSK-AES128-CCM8")) << client.output();
  uint8_t out[256];
  size_t n = 0;
  ASSERT_EQ(kit_dtls_seal(d, reinterpret_cast<const uint8_t *>("from the kit\n"), 13, out, sizeof out, &n), 0);
  wire.raw(Bytes(out, out + n));
  EXPECT_TRUE(client.wait_output("from the kit")) << client.output();
  kit_dtls_free(d);
}

}  // namespace
