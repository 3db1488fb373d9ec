// The DTLS layer under an agent task's CoAP instance in the booted image
// on virtual time, against a scripted peer on the loopback that never
// answers: the first flight's resend schedule and the handshake's 60 s
// bound, the request kept (not counted as a failed send) while the
// handshake runs, and datagrams of a peer without a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_coap_harness.h"
#include "lwm2m_dtls.h"
#include "tls_kit.h"
#include "ostrel_lwm2m_crypto.h"
#include "ymra_rtc.h"

namespace {

using coaptest::Agent;
using coaptest::Bytes;
using coaptest::Peer;

constexpr uint16_t kSecurePort = 5684;

lwm2mtest::ClientValues secure_values() {
  lwm2mtest::ClientValues v = coaptest::loopback_values();
  v.security[1].uri = "coaps://127.0.0.1:5684";
  v.security[1].address = lwm2mtest::ipv4(127, 0, 0, 1, kSecurePort);
  v.security[1].identity = "dev1";
  v.security[1].key = "secret1234";
  return v;
}

bool is_client_hello(const Bytes &b) { return b.size() > 25 && b[0] == 22 && b[1] == 0xFE && b[13] == 1; }

TEST(CoapDtls, AnUnansweredHelloIsSentAgainAfter5_10_20SecondsAndTheHandshakeEndsAt60) {
  coaptest::run_agent(
      [](Agent &a) {
        Peer server(kSecurePort);
        coaptest::answers().clear();
        const uint8_t body[] = "</1/0>";
        const uint16_t mid = coap_createCoapPostRequest(a.server(), "coaps://127.0.0.1:5684/rd?ep=e&lt=20", 40, body, 6,
                                                        coaptest::record_answer, 0);
        ASSERT_NE(mid, 0);
        const uint64_t start = coaptest::now_ms();
        std::vector<std::pair<uint64_t, Bytes>> seen;
        a.run_for(62000, &server, &seen);
        std::vector<uint64_t> at;
        for (const auto &s : seen) {
          EXPECT_TRUE(is_client_hello(s.second)) << "only the first flight goes before the handshake";
          // The same handshake message each time, in a record of its own
          // sequence number.
          EXPECT_EQ(Bytes(s.second.begin() + 13, s.second.end()), Bytes(seen[0].second.begin() + 13, seen[0].second.end()));
          at.push_back((s.first - start + 500) / 1000);
        }
        EXPECT_EQ(at, (std::vector<uint64_t>{0, 5, 15, 35}));
        EXPECT_TRUE(coaptest::answers().empty()) << "the request waits; the failed handshake is one failed send";
        EXPECT_EQ(coap_TransactionCount(a.coap), 1u);
        // The next send attempt starts a fresh handshake.
        seen.clear();
        a.run_for(8000, &server, &seen);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(is_client_hello(seen[0].second));
      },
      secure_values(), nullptr, 200000);
}

TEST(CoapDtls, DatagramsFromAServerWithoutASessionAreDroppedAndTheTaskGoesOn) {
  coaptest::run_agent(
      [](Agent &a) {
        Peer server(kSecurePort);
        NetworkAddress *known = NetworkAddress_FromUri("coaps://127.0.0.1:5684", 22, 0);
        ASSERT_NE(known, nullptr);
        const std::vector<Bytes> bad = {
            Bytes(40, 0xAA),
            {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0},  // a ServerHello out of nowhere
            {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40},    // a fatal alert
        };
        for (const Bytes &b : bad) EXPECT_TRUE(a.exchange(server, b, 300).empty()) << "nothing answered";
        DtlsSessionState st{};
        EXPECT_EQ(DTLS_GetSessionState(known, &st), -1) << "no session made for a datagram";
        EXPECT_EQ(DTLS_GetAlertsReceived(nullptr), 0);
        NetworkAddress_Free(&known);
      },
      secure_values());
}

// Eight sessions a task: a ninth peer takes the slot of the session whose
// handshake completed longest ago (here none completed: the first).
TEST(CoapDtls, ANinthPeerReusesASlot) {
  coaptest::run_agent([](Agent &a) {
    std::vector<NetworkAddress *> peers;
    for (int i = 0; i < 9; i++) {
      const std::string uri = "coaps://127.0.0.1:" + std::to_string(5701 + i);
      NetworkAddress *p = NetworkAddress_FromUri(uri.c_str(), int32_t(uri.size()), 0);
      ASSERT_NE(p, nullptr);
      NetworkAddress_SetPSK(p, "dev1", 4, "secret1234", 10);
      peers.push_back(p);
    }
    NetworkSocket *socket = coap_GetSocket(0);
    ASSERT_NE(socket, nullptr);
    const uint8_t plain[] = {0x40, 0x01, 0x00, 0x01};
    for (NetworkAddress *p : peers) {
      uint8_t out[NETWORK_DTLS_BUFFER_BYTES];
      int32_t n = 0;
      EXPECT_EQ(DTLS_Encrypt(p, plain, 4, out, sizeof out, &n, socket), 0) << "a handshake under way";
    }
    DtlsSessionState st{};
    EXPECT_EQ(DTLS_GetSessionState(peers[0], &st), -1) << "the first peer's slot went to the ninth";
    for (size_t i = 1; i < peers.size(); i++) EXPECT_EQ(DTLS_GetSessionState(peers[i], &st), 0) << i;
    for (NetworkAddress *&p : peers) NetworkAddress_Free(&p);
    (void)a;
  }, secure_values());
}

// The cipher mode by its flag, recorded in the agent's CipherList file
// (which new sessions follow); the TLS clock is the clock device's time.
TEST(CoapDtls, TheCipherFlagSetsTheModeFileAndTheTlsClockReadsTheClockDevice) {
  coaptest::run_agent([](Agent &) {
    uint32_t mode = 9;
    EXPECT_EQ(KiriStaticClient_SetCiphers(1), 0);
    ASSERT_EQ(ostrel_lwm2m_cipher_mode_read(0, &mode), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(KiriStaticClient_SetCiphers(0), 0);
    ASSERT_EQ(ostrel_lwm2m_cipher_mode_read(0, &mode), 0);
    EXPECT_EQ(mode, 0u);
    const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
    ASSERT_NE(h, -1);
    ymra_rtc_unix t{};
    ASSERT_EQ(ymra_rtc_ioctl(h, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&t), 0), 0);
    ymra_rtc_close(h);
    const uint32_t now = Tls_CurrentTime();
    EXPECT_GT(now, 0u);
    EXPECT_GE(now, t.seconds);
    EXPECT_LE(now, t.seconds + 2);
  }, secure_values());
}

// The accepting role: a DTLS client (the kit's, on the test's side) whose
// address the cache holds with the PSK completes a handshake with the
// agent task's CoAP instance (a cookie first), and a CoAP request over the
// session gets its answer over it; another identity is refused.
TEST(CoapDtls, AnAcceptedSessionCompletesWithAClientAndCarriesItsRequests) {
  coaptest::run_agent([](Agent &a) {
    constexpr uint16_t kClientPort = 5790;
    const std::string uri = "coaps://127.0.0.1:" + std::to_string(kClientPort);
    NetworkAddress *addr = NetworkAddress_FromUri(uri.c_str(), int32_t(uri.size()), 0);
    ASSERT_NE(addr, nullptr);
    NetworkAddress_SetPSK(addr, "dev1", 4, "secret1234", 10);
    for (const char *identity : {"dev1", "dev2"}) {
      SCOPED_TRACE(identity);
      ASSERT_EQ(DTLS_AcceptSession(addr, coap_GetSocket(0)), 0);
      Peer peer(kClientPort);
      struct Out {
        Peer *peer;
        uint16_t to;
      } out{&peer, a.port()};
      kit_dtls_config c{};
      c.identity = reinterpret_cast<const uint8_t *>(identity);
      c.identity_len = 4;
      c.key = reinterpret_cast<const uint8_t *>("secret1234");
      c.key_len = 10;
      c.send = [](void *arg, const uint8_t *p, size_t n) {
        auto *o = static_cast<Out *>(arg);
        o->peer->send(Bytes(p, p + n), o->to);
        return 0;
      };
      c.arg = &out;
      kit_dtls *client = kit_dtls_new(&c);
      ASSERT_NE(client, nullptr);
      int r = kit_dtls_input(client, nullptr, 0, nullptr, 0, nullptr);
      const uint64_t end = coaptest::now_ms() + 5000;
      while (r == KIT_DTLS_WAIT && coaptest::now_ms() < end) {
        a.step();
        for (Bytes b; !(b = peer.poll()).empty();) r = kit_dtls_input(client, b.data(), b.size(), nullptr, 0, nullptr);
        zelt_sleep(1);
      }
      DtlsSessionState st{};
      ASSERT_EQ(DTLS_GetSessionState(addr, &st), 0);
      if (std::string(identity) == "dev2") {
        EXPECT_EQ(r, KIT_DTLS_FAILED) << "another identity is refused";
        EXPECT_EQ(st.connected, 0);
        uint8_t level = 0, desc = 0;
        kit_dtls_last_alert(client, &level, &desc);
        EXPECT_EQ(desc, 115) << "unknown_psk_identity";
        kit_dtls_free(client);
        continue;
      }
      ASSERT_EQ(r, KIT_DTLS_CONNECTED);
      EXPECT_EQ(st.connected, 1);
      CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x7A01, "3/0/0");
      const Bytes plain = coaptest::encode(m);
      uint8_t sealed[512];
      size_t n = 0;
      ASSERT_EQ(kit_dtls_seal(client, plain.data(), plain.size(), sealed, sizeof sealed, &n), 0);
      peer.send(Bytes(sealed, sealed + n), a.port());
      Bytes answer;
      for (const uint64_t until = coaptest::now_ms() + 3000; answer.empty() && coaptest::now_ms() < until;) {
        a.step();
        for (Bytes b; !(b = peer.poll()).empty();) {
          uint8_t text[1024];
          size_t tn = 0;
          if (kit_dtls_input(client, b.data(), b.size(), text, sizeof text, &tn) == KIT_DTLS_DATA)
            answer.assign(text, text + tn);
        }
        zelt_sleep(1);
      }
      ASSERT_FALSE(answer.empty()) << "an answer over the session";
      CoapMessage reply;
      Bytes storage;
      ASSERT_EQ(coaptest::decode(answer, reply, storage), 0);
      EXPECT_EQ(reply.messageId, 0x7A01);
      EXPECT_EQ(reply.type, COAP_TYPE_ACK);
      kit_dtls_free(client);
    }
    DTLS_Reset(addr);
    NetworkAddress_Free(&addr);
  }, secure_values());
}

}  // namespace
