// The kit adapter through its operations table, sans-I/O: a kit client
// against a kit server in the same process, the wire in the test's hands
// (split, re-cut, dropped or altered), and the hand-over of a TLS 1.3
// ClientHello that a TLS 1.2 server answered.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../tls13/tests/tls13_test_util.h"
#include "kit_test_util.h"
#include "tls13_crypto_port.h"

using kt::Bytes;
using kt::Conn;

namespace {

constexpr uint8_t kServer = PLIX_SSL_ROLE_SERVER, kClient = PLIX_SSL_ROLE_CLIENT;
constexpr uint8_t kTls = PLIX_SSL_TRANSPORT_TLS, kDtls = PLIX_SSL_TRANSPORT_DTLS;

void give_server_cert(Conn &s) { s.side.cert_item = &kt::creds().cert_item, s.side.ca = &kt::creds().ca_list; }
void give_client_ca(Conn &c) { c.side.ca = &kt::creds().ca_list; }

// Start and Accept as the service runs them, then the wire until done.
void handshake(Conn &cli, Conn &srv, size_t chunk = 0) {
  ASSERT_TRUE(cli.create());
  ASSERT_TRUE(srv.create());
  ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
  kt::svc_send(&cli.c, cli.c.socket, cli.ops.out(&cli.c), cli.ops.out_len(&cli.c));
  srv.run(0);
  ASSERT_EQ(srv.last, PLIX_SSL_STEP_NEED_INPUT);
  kt::pump(cli, srv, chunk);
}

// Both sides made, the client started: the server's answer to its hello.
Bytes first_flight(Conn &cli, Conn &srv) {
  give_client_ca(cli);
  give_server_cert(srv);
  if (!cli.create() || !srv.create() || cli.ops.start(&cli.c) != PLIX_SSL_IN_PROGRESS) return {};
  srv.feed(cli.ops.out(&cli.c), cli.ops.out_len(&cli.c));
  return srv.take_wire();
}

void write(Conn &from, const std::string &text) {
  ASSERT_EQ(from.ops.write(&from.c, from.c.socket, reinterpret_cast<const uint8_t *>(text.data()),
                           uint32_t(text.size())),
            int32_t(text.size()));
}

std::string plain(const Conn &c) { return std::string(c.plain.begin(), c.plain.end()); }

// The extensions of the first ClientHello in a flight: type -> data.
std::map<uint16_t, Bytes> hello_extensions(const Bytes &w, bool dtls) {
  std::map<uint16_t, Bytes> exts;
  size_t at = (dtls ? 13 : 5) + (dtls ? 12 : 4) + 2 + 32;
  at += 1 + w.at(at);                       // session id
  if (dtls) at += 1 + w.at(at);             // cookie
  at += 2 + (size_t(w.at(at)) << 8 | w.at(at + 1));  // suites
  at += 1 + w.at(at);                       // compression
  const size_t end = at + 2 + (size_t(w.at(at)) << 8 | w.at(at + 1));
  for (at += 2; at + 4 <= end;) {
    const uint16_t type = uint16_t(w[at] << 8 | w[at + 1]);
    const size_t len = size_t(w[at + 2]) << 8 | w[at + 3];
    exts[type] = Bytes(w.begin() + long(at + 4), w.begin() + long(at + 4 + len));
    at += 4 + len;
  }
  return exts;
}

TEST(KitAdapter, EveryVersionCompletesAndCarriesDataBothWays) {
  ASSERT_TRUE(kt::creds().ok);
  struct Case {
    uint8_t transport;
    uint16_t protocol;
    uint16_t suite;  // 0: the kit's default list
  } cases[] = {
      {kTls, 0x31, 0},      {kTls, 0x32, 0xC009}, {kTls, 0x33, 0},      {kTls, 0x33, 0xC02B},
      {kTls, 0x33, 0xCC14}, {kDtls, 0xEF, 0},     {kDtls, 0xED, 0},     {kDtls, 0xED, 0xC02C},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "protocol 0x" << std::hex << k.protocol << " suite 0x" << k.suite);
    Conn cli(kClient, k.transport, k.protocol), srv(kServer, k.transport, k.protocol);
    give_client_ca(cli);
    give_server_cert(srv);
    cli.c.suites[0] = k.suite;
    cli.c.server_name = const_cast<char *>("server.test");
    cli.c.server_name_len = 11;
    handshake(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    ASSERT_TRUE(srv.ops.complete(&srv.c));
    EXPECT_EQ(cli.side.chain_seen, 2u);  // the policy saw the server's chain
    write(cli, "ping from the client");
    kt::pump(cli, srv);
    EXPECT_EQ(plain(srv), "ping from the client");
    // More than a datagram holds: DTLS sends it as several.
    const std::string big(3000, 'x');
    write(srv, big);
    if (k.transport == kDtls) {
      EXPECT_GE(srv.side.datagrams.size(), 3u);
      for (const Bytes &d : srv.side.datagrams) EXPECT_LE(d.size(), 1460u);
    }
    kt::pump(cli, srv);
    EXPECT_TRUE(plain(cli) == big) << plain(cli).size() << " bytes";
    EXPECT_GT(cli.ops.overhead(&cli.c), 0u);
  }
}

TEST(KitAdapter, ConfigureChecksAndFragmentDefaults) {
  ASSERT_TRUE(kt::creds().ok);
  {  // what the kit cannot run on the transport is refused
    Conn tls13(kClient, kTls, 0x34), dtls_on_tls(kClient, kTls, 0xED), tls_on_dtls(kClient, kDtls, 0x33);
    for (Conn *c : {&tls13, &dtls_on_tls, &tls_on_dtls}) {
      c->c.kit = c->ops.create(&c->c);
      ASSERT_NE(c->c.kit, nullptr);
      EXPECT_EQ(c->ops.configure(&c->c), -2);
    }
  }
  {  // a stream connection offers 1024-byte fragments with negotiation
    Conn cli(kClient, kTls, 0x33);
    give_client_ca(cli);
    ASSERT_TRUE(cli.create());
    ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
    const auto exts = hello_extensions(Bytes(cli.ops.out(&cli.c), cli.ops.out(&cli.c) + cli.ops.out_len(&cli.c)), false);
    ASSERT_TRUE(exts.count(1));
    EXPECT_EQ(exts.at(1), Bytes{2});
    EXPECT_FALSE(exts.count(35));  // sessions resume by id from the session file, never by ticket
  }
  {  // DTLS on a datagram socket: the datagram size, no negotiation
    Conn cli(kClient, kDtls, 0xED);
    give_client_ca(cli);
    ASSERT_TRUE(cli.create());
    ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
    const auto exts = hello_extensions(Bytes(cli.ops.out(&cli.c), cli.ops.out(&cli.c) + cli.ops.out_len(&cli.c)), true);
    EXPECT_FALSE(exts.count(1));
    EXPECT_EQ(cli.ops.max_fragment(&cli.c), 1460u);
    EXPECT_FALSE(cli.ops.stream(&cli.c));
  }
  {  // a configured length is offered as configured
    Conn cli(kClient, kTls, 0x33);
    give_client_ca(cli);
    cli.c.max_fragment = 512;
    ASSERT_TRUE(cli.create());
    ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
    const auto exts = hello_extensions(Bytes(cli.ops.out(&cli.c), cli.ops.out(&cli.c) + cli.ops.out_len(&cli.c)), false);
    ASSERT_TRUE(exts.count(1));
    EXPECT_EQ(exts.at(1), Bytes{1});
  }
}

// The server's flight re-cut into 512-byte records (how a peer with small
// maximum fragments sends) and delivered in 100-byte segments: the kit
// library takes no handshake message split over records, so the adapter
// merges them first; an incomplete message waits for its bytes.
TEST(KitAdapter, AFlightInSmallRecordsIsMergedBeforeTheKitSeesIt) {
  ASSERT_TRUE(kt::creds().ok);
  for (bool recount : {false, true}) {
    SCOPED_TRACE(recount);
    Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
    cli.recount = srv.recount = recount;
    give_client_ca(cli);
    give_server_cert(srv);
    ASSERT_TRUE(cli.create());
    ASSERT_TRUE(srv.create());
    ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
    const Bytes hello(cli.ops.out(&cli.c), cli.ops.out(&cli.c) + cli.ops.out_len(&cli.c));
    const Bytes small_hello = kt::rechop(hello, 60);
    for (size_t at = 0; at < small_hello.size(); at += 37)
      srv.feed(small_hello.data() + at, std::min<size_t>(37, small_hello.size() - at));
    const Bytes flight = kt::rechop(srv.take_wire(), 512);
    ASSERT_GT(flight.size(), 1000u);
    // Everything but the last record's last byte: nothing reaches the kit
    // beyond whole messages, and the last message waits.
    for (size_t at = 0; at + 1 < flight.size(); at += 100)
      cli.feed(flight.data() + at, std::min<size_t>(100, flight.size() - 1 - at));
    EXPECT_EQ(cli.last, PLIX_SSL_STEP_NEED_INPUT);
    EXPECT_TRUE(cli.take_wire().empty());
    cli.feed(flight.data() + flight.size() - 1, 1);
    EXPECT_FALSE(cli.side.wire.empty());  // the client's second flight
    kt::pump(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    write(srv, "after the merge");
    const Bytes data = srv.take_wire();  // protected records pass as they come, in any segments
    for (size_t at = 0; at < data.size(); at += 4) cli.feed(data.data() + at, std::min<size_t>(4, data.size() - at));
    EXPECT_EQ(plain(cli), "after the merge");
  }
}

// Any cut of the server's flight into records and of the records into
// segments gives the same handshake.
TEST(KitAdapter, EveryRecordAndSegmentSizeCompletes) {
  ASSERT_TRUE(kt::creds().ok);
  for (size_t record : {1, 7, 300, 16384}) {
    for (size_t segment : {1, 99, 1460}) {
      SCOPED_TRACE(testing::Message() << "records of " << record << ", segments of " << segment);
      Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
      const Bytes flight = kt::rechop(first_flight(cli, srv), record);
      ASSERT_FALSE(flight.empty());
      for (size_t at = 0; at < flight.size(); at += segment)
        cli.feed(flight.data() + at, std::min(segment, flight.size() - at));
      kt::pump(cli, srv);
      EXPECT_TRUE(cli.ops.complete(&cli.c));
      EXPECT_TRUE(srv.ops.complete(&srv.c));
    }
  }
}

// Bytes of the server's flight changed one at a time: each connection ends
// in a result (an alert, an error or a wait), never a crash or a hang.
TEST(KitAdapter, AMutatedFlightEndsInAResult) {
  ASSERT_TRUE(kt::creds().ok);
  Bytes flight;
  {
    Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
    flight = first_flight(cli, srv);
    ASSERT_FALSE(flight.empty());
  }
  uint32_t seed = 12345;
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    Bytes m = flight;
    const size_t at = (seed >> 8) % m.size();
    m[at] ^= uint8_t(1u << ((seed >> 4) & 7));
    Conn cli(kClient, kTls, 0x33);
    give_client_ca(cli);
    ASSERT_TRUE(cli.create());
    ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
    cli.feed(m.data(), m.size());
    failed += cli.ops.unusable(&cli.c);
    EXPECT_FALSE(cli.ops.complete(&cli.c));
  }
  EXPECT_GT(failed, 200);  // most changes are refused at once; the rest wait for bytes
}

TEST(KitAdapter, ThePolicyDecidesOverTheServersChain) {
  ASSERT_TRUE(kt::creds().ok);
  {  // an alert the policy asks for ends the handshake on both sides
    std::map<std::string, Bytes> sessions;
    Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
    give_client_ca(cli);
    give_server_cert(srv);
    cli.side.sessions = &sessions;
    cli.side.verify_alert = 48;
    cli.side.verify_result = -20010;
    handshake(cli, srv);
    EXPECT_TRUE(cli.alert_sent);
    EXPECT_EQ(cli.alert_desc, 48);
    EXPECT_EQ(srv.last, PLIX_SSL_STEP_PEER_ALERT);
    EXPECT_EQ(srv.alert_desc, 48);
    EXPECT_TRUE(cli.ops.unusable(&cli.c));
    EXPECT_EQ(cli.side.drops, 1);  // a fatal alert deletes the session file
    EXPECT_TRUE(sessions.empty());
  }
  {  // a failed check without the alert is reported, not fatal
    Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
    give_client_ca(cli);
    give_server_cert(srv);
    cli.side.verify_result = -20009;
    handshake(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    EXPECT_EQ(cli.c.verify_status, -20009);
  }
}

TEST(KitAdapter, ACompletedHandshakeLeavesItsSessionRecordAndOffersIt) {
  ASSERT_TRUE(kt::creds().ok);
  std::map<std::string, Bytes> sessions;
  Bytes id;
  {
    Conn cli(kClient, kTls, 0x33), srv(kServer, kTls, 0x33);
    give_client_ca(cli);
    give_server_cert(srv);
    cli.side.sessions = &sessions;
    cli.side.verify_result = -20008;
    handshake(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    EXPECT_FALSE(cli.ops.resumed(&cli.c));
    EXPECT_EQ(cli.ops.stored_status(&cli.c), 0);
    ASSERT_EQ(sessions.size(), 1u);
    const Bytes &rec = sessions.begin()->second;
    ASSERT_EQ(rec.size(), PLIX_SSL_SESSION_RECORD);
    EXPECT_EQ(rec[PLIX_SSL_SES_ID_LEN], 32);
    EXPECT_EQ(rec[PLIX_SSL_SES_EMS], 1);
    uint32_t created;
    std::memcpy(&created, rec.data() + PLIX_SSL_SES_CREATED, 4);
    EXPECT_EQ(created, kt::svc_now());  // the module's time, not the host's
    id.assign(rec.begin(), rec.begin() + 32);
  }
  // The next connection offers the stored id (the kit server keeps no
  // cache, so it answers with a full handshake).
  Conn cli(kClient, kTls, 0x33);
  give_client_ca(cli);
  cli.side.sessions = &sessions;
  ASSERT_TRUE(cli.create());
  ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
  const uint8_t *h = cli.ops.out(&cli.c);
  ASSERT_EQ(h[5 + 4 + 2 + 32], 32);
  EXPECT_EQ(Bytes(h + 5 + 4 + 2 + 32 + 1, h + 5 + 4 + 2 + 32 + 33), id);
  EXPECT_EQ(cli.c.stored_status, -20008);
}

TEST(KitAdapter, PskTablesAndAServerWithoutCredentials) {
  ASSERT_TRUE(kt::creds().ok);
  for (uint8_t transport : {kTls, kDtls}) {
    SCOPED_TRACE(int(transport));
    const uint16_t protocol = transport == kTls ? 0x33 : 0xED;
    Conn cli(kClient, transport, protocol), srv(kServer, transport, protocol);
    cli.side.psk = srv.side.psk = &kt::creds().psk_table;
    handshake(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    EXPECT_EQ(cli.side.chain_seen, 0u);  // no certificate in a PSK suite
    write(cli, "psk");
    kt::pump(cli, srv);
    EXPECT_EQ(plain(srv), "psk");
  }
  // A server object with neither certificate nor PSK table.
  Conn srv(kServer, kTls, 0x33);
  srv.side.ca = &kt::creds().ca_list;
  ASSERT_TRUE(srv.create());
  srv.run(0);
  EXPECT_EQ(srv.last, PLIX_SSL_STEP_KIT_11);
}

TEST(KitAdapter, DtlsRetransmitsAnUnansweredFlight) {
  ASSERT_TRUE(kt::creds().ok);
  Conn cli(kClient, kDtls, 0xED), srv(kServer, kDtls, 0xED);
  give_client_ca(cli);
  give_server_cert(srv);
  ASSERT_TRUE(cli.create());
  ASSERT_TRUE(srv.create());
  EXPECT_EQ(cli.ops.retransmit_s(&cli.c), 30u);  // no flight yet
  ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
  const Bytes first(cli.ops.out(&cli.c), cli.ops.out(&cli.c) + cli.ops.out_len(&cli.c));
  EXPECT_EQ(cli.ops.retransmit_s(&cli.c), 1u);
  // The flight is lost; after the interval a step without input sends it
  // again (same message, a later record number).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cli.run(0);
  ASSERT_EQ(cli.side.datagrams.size(), 1u);
  const Bytes again = cli.side.datagrams[0];
  ASSERT_EQ(again.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin() + 13, first.end(), again.begin() + 13));
  EXPECT_FALSE(std::equal(first.begin(), first.begin() + 13, again.begin()));
  EXPECT_GE(cli.ops.retransmit_s(&cli.c), 1u);
  srv.run(0);
  kt::pump(cli, srv);
  EXPECT_TRUE(cli.ops.complete(&cli.c));
  EXPECT_TRUE(srv.ops.complete(&srv.c));
}

// ---- the hand-over -------------------------------------------------------------

struct Clock : tls13_clock_cb {
  Clock() { op = [](tls13_clock_cb *) -> uint64_t { return 1700000000000ull; }; }
};

// A TLS 1.3 ClientHello that also offers TLS 1.2, from our engine.
struct Tls13Hello {
  Clock clock;
  const tls13_group *groups[2] = {&tls13_group_secp256r1, nullptr};
  tls13_config cfg{};
  tls13_hello_options opts{};
  tls13_conn *conn = nullptr;
  Bytes record, client_random;
  Tls13Hello() {
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = tls13_builtin_suites;
    opts.versions[0] = 0x0304;
    opts.versions[1] = 0x0303;
    conn = tls13_conn_create(&cfg, 0);
    tls13_set_sni_name(conn, "server.test", 0);
    uint8_t small[64];
    tls13_buf out;
    tls13_buf_setup(&out, small, sizeof small);
    size_t none = 0;
    tls13_drive_handshake(conn, &out, nullptr, &none, &opts);
    record.assign(out.base, out.base + out.length);
    tls13_buf_wipe_free(&out);
    const tls13_bytes cr = tls13_conn_client_random(conn);
    client_random.assign(cr.ptr, cr.ptr + cr.len);
  }
  ~Tls13Hello() { tls13_conn_destroy(conn); }
};

TEST(KitAdapter, ATls12AnswerToOurTls13HelloContinuesOnTheKit) {
  ASSERT_TRUE(kt::creds().ok);
  for (bool sentinel : {false, true}) {
    SCOPED_TRACE(sentinel);
    Tls13Hello hello;
    ASSERT_GT(hello.record.size(), 5u);
    Conn srv(kServer, kTls, 0x33);
    give_server_cert(srv);
    ASSERT_TRUE(srv.create());
    srv.run(0);
    srv.feed(hello.record.data(), hello.record.size());
    Bytes flight = srv.take_wire();
    ASSERT_FALSE(flight.empty());
    ASSERT_EQ(flight[5], 2);  // ServerHello
    if (sentinel) {
      const uint8_t down[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
      std::memcpy(&flight[5 + 4 + 2 + 24], down, 8);
    }
    // The service's fallback: protocol 0x33 on the kit, configured, then
    // the hand-over of our hello and the server's bytes.
    Conn cli(kClient, kTls, 0x33);
    give_client_ca(cli);
    cli.c.server_name = const_cast<char *>("server.test");
    cli.c.server_name_len = 11;
    ASSERT_TRUE(cli.create());
    ASSERT_EQ(plix_ssl_kit_take_over(&cli.c, hello.client_random.data(), hello.record.data() + 5,
                                     hello.record.size() - 5, flight.data(), flight.size()),
              0);
    cli.run(0);
    if (sentinel) {
      EXPECT_TRUE(cli.alert_sent);
      EXPECT_EQ(cli.alert_desc, 47);
      EXPECT_EQ(cli.alert_level, 2);
      continue;
    }
    kt::pump(cli, srv);
    ASSERT_TRUE(cli.ops.complete(&cli.c));
    ASSERT_TRUE(srv.ops.complete(&srv.c));
    EXPECT_EQ(cli.side.chain_seen, 2u);
    write(cli, "handed over");
    write(srv, "and back");
    kt::pump(cli, srv);
    EXPECT_EQ(plain(srv), "handed over");
    EXPECT_EQ(plain(cli), "and back");
  }
}

TEST(KitAdapter, TheHandOverIsRefusedOnceTheKitHasStarted) {
  Tls13Hello hello;
  Conn cli(kClient, kTls, 0x33);
  give_client_ca(cli);
  ASSERT_TRUE(cli.create());
  ASSERT_EQ(cli.ops.start(&cli.c), PLIX_SSL_IN_PROGRESS);
  EXPECT_EQ(plix_ssl_kit_take_over(&cli.c, hello.client_random.data(), hello.record.data() + 5,
                                   hello.record.size() - 5, nullptr, 0),
            PLIX_SSL_ERR_ENGINE);
  Conn other(kClient, kTls, 0x33);
  ASSERT_TRUE(other.create());
  const Bytes junk(40, 0xAA);
  EXPECT_EQ(plix_ssl_kit_take_over(&other.c, hello.client_random.data(), junk.data(), junk.size(), nullptr, 0),
            PLIX_SSL_ERR_ENGINE);
}

}  // namespace
