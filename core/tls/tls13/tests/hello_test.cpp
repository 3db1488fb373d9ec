// What the ClientHello carries for each configuration, and how
// EncryptedExtensions answers to max_fragment_length are taken.
#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_server.h"

using namespace t13;

namespace {

// Reads the ClientHello back from the wire and compares its suites, extensions and shares with
// what the configuration asked for. The helpers take a whole record and skip its header, and u16s
// turns a byte list into 16-bit values after a given prefix. The later tests also let the scripted
// server answer, to see how the client treats its own settings afterwards.
std::vector<uint16_t> u16s(const Bytes &b, size_t skip) {
  std::vector<uint16_t> v;
  // Testing i + 1 against the size keeps an empty list and an odd last byte from being read past
  // the end.
  for (size_t i = skip; i + 1 < b.size(); i += 2) v.push_back(uint16_t(b[i] << 8 | b[i + 1]));
  return v;
}

std::vector<uint16_t> suites_of(const Bytes &ch) {
  // Skips the five-byte record header and the four-byte message header, so ch must hold at least
  // nine bytes or the length wraps. The reads below follow the field order: version, random,
  // session id, suites.
  tls13::Reader rd{ch.data() + 5 + 4, ch.size() - 9};
  rd.be(2);
  const uint8_t *p;
  rd.take(32, &p);
  rd.vec(1);
  tls13::Reader s = rd.vec(2);
  return u16s(Bytes(s.p, s.p + s.n), 0);
}

ParsedHello parsed(const Bytes &ch) { return parse_client_hello(Bytes(ch.begin() + 5, ch.end())); }

TEST(ClientHello, TlsOneThreeOnlyAndCompatibleForms) {
  Client only;
  const Bytes a = only.hello();
  const ParsedHello ha = parsed(a);
  EXPECT_EQ(suites_of(a), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  EXPECT_FALSE(ha.exts.count(23));
  EXPECT_EQ(u16s(ha.exts.at(13), 2).size(), 9u);

  Client compat;
  // The order in the array is the order on the wire, as the supported_versions check below shows.
  compat.opts.versions[0] = 0x0304;
  compat.opts.versions[1] = 0x0303;
  const Bytes b = compat.hello();
  const ParsedHello hb = parsed(b);
  EXPECT_EQ(suites_of(b), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xC030, 0xC02F, 0x009F,
                                                 0xC09F, 0x009E, 0xC09E, 0xCC14, 0xCC13, 0xCC15, 0x00FF}));
  EXPECT_EQ(hb.exts.at(43), (Bytes{4, 3, 4, 3, 3}));
  EXPECT_TRUE(hb.exts.count(23));  // extended_master_secret
  const std::vector<uint16_t> sigs = u16s(hb.exts.at(13), 2);
  // Two more schemes than the nine offered for TLS 1.3 alone.
  EXPECT_EQ(sigs.size(), 11u);
  EXPECT_EQ(sigs.back(), 0x0203);

  Client psk_suites;
  psk_suites.opts = compat.opts;
  psk_suites.cfg.offer_psk_suites = 1;
  psk_suites.cfg.renegotiation_mode = 1;  // the extension only, no SCSV
  const Bytes c = psk_suites.hello();
  EXPECT_EQ(suites_of(c).size(), 3u + 55u);
  // A single zero byte: the length of an empty renegotiated_connection.
  EXPECT_EQ(parsed(c).exts.at(0xFF01), (Bytes{0}));
}

TEST(ClientHello, OneKeyShareForEveryGroup) {
  Client cl;
  // The list ends at the null pointer, which has to stay last.
  const tls13_group *groups[5] = {&tls13_group_x25519, &tls13_group_secp256r1, &tls13_group_secp384r1,
                                  &tls13_group_secp521r1, nullptr};
  cl.cfg.groups = groups;
  const ParsedHello h = parsed(cl.hello());
  tls13::Reader rd{h.exts.at(51).data(), h.exts.at(51).size()};
  tls13::Reader list = rd.vec(2);
  std::vector<size_t> sizes;
  // Each entry is a two-byte group followed by a share behind a two-byte length.
  while (list.n) {
    list.be(2);
    sizes.push_back(list.vec(2).n);
  }
  // The last three are uncompressed points, one byte plus two coordinates: 1 + 2 * 32 = 65, 1 + 2
  // * 48 = 97 and 1 + 2 * 66 = 133.
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 65, 97, 133}));
  EXPECT_EQ(u16s(h.exts.at(10), 2), (std::vector<uint16_t>{0x1d, 0x17, 0x18, 0x19}));
}

TEST(ClientHello, MaxFragmentLength) {
  struct Case {
    uint16_t configured;
    int echo;  // -1: not answered
    int expect;
    uint16_t after;
  } cases[] = {{1024, 2, 0, 1024}, {1024, 3, 47, 1024}, {1024, -1, 0, 16384}, {512, 1, 0, 512}};
  // Code 1 stands for 512 and 2 for 1024. An echo has to match the request: 3 for 1024 fails with
  // 47. Without an answer the limit does not apply, and the client writes 16384 back into its
  // configuration.
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.configured << " echo " << k.echo);
    Client cl;
    cl.cfg.max_fragment_length = k.configured;
    ScriptedServer srv;
    if (k.echo >= 0) srv.on_ee_exts = [&](std::vector<Bytes> &e) { e.push_back(ext(1, {uint8_t(k.echo)})); };
    const Bytes ch = cl.hello();
    EXPECT_EQ(parsed(ch).exts.at(1), (Bytes{uint8_t(k.configured == 1024 ? 2 : 1)}));
    EXPECT_EQ(cl.feed(srv.answer(ch)), k.expect);
    EXPECT_EQ(cl.cfg.max_fragment_length, k.after);
  }
  Client bad;
  bad.cfg.max_fragment_length = 1000;
  // Created by hand, because the error is expected from the very first drive call, which needs no
  // input.
  bad.c = tls13_conn_create(&bad.cfg, 0);
  size_t none = 0;
  EXPECT_EQ(tls13_drive_handshake(bad.c, &bad.out, nullptr, &none, &bad.opts), TLS13_BAD_FRAGMENT_LENGTH);
}

// The compatibility change_cipher_spec goes once, in plaintext, before the
// client's protected Finished.
TEST(ClientHello, CompatibilityChangeCipherSpec) {
  Client cl;
  cl.cfg.flags |= compat_ccs;
  ScriptedServer srv;
  ASSERT_EQ(cl.feed(srv.answer(cl.hello())), 0);
  const Bytes flight = cl.take();
  ASSERT_GT(flight.size(), 6u);
  // The record has to be cut off before the server reads the Finished, which starts at byte 6.
  EXPECT_EQ(Bytes(flight.begin(), flight.begin() + 6), (Bytes{20, 3, 3, 0, 1, 1}));
  EXPECT_TRUE(srv.accept_client_finished(Bytes(flight.begin() + 6, flight.end())));
}

}  // namespace
