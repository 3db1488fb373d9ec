// The dial-up call's PPP peer driven as a host drives it: frames in on the
// line, frames and IP packets out. The host side here is a small scripted
// PPP speaker (encoder, deframer, option builders), so every test reads as
// the exchange on the wire.
#include "ppp_peer.h"
#include "ppp_host.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using modem_ppp::Auth;
using modem_ppp::Config;
using modem_ppp::Peer;
using namespace testsupport::ppp;

struct Host final : Line {
  Config cfg;
  std::unique_ptr<Peer> peer;
  std::string line;           // what the peer sent, not yet deframed
  std::vector<Frame> frames;  // deframed
  std::vector<Bytes> net;     // packets the peer handed the network
  uint64_t now = 1000;

  explicit Host(Config c) : cfg(c) {
    peer = std::make_unique<Peer>(
        cfg, [this](const std::string &b) { line += b; },
        [this](const uint8_t *p, size_t n) { net.emplace_back(p, p + n); });
  }
  void deframe() {
    testsupport::ppp::deframe(line, frames);
    for (const Frame &f : frames) ASSERT_TRUE(f.fcs_ok);
  }
  // The next frame of that protocol the peer sent (removed), or none.
  bool take(uint16_t proto, Frame &out) override {
    deframe();
    for (auto it = frames.begin(); it != frames.end(); ++it)
      if (it->proto == proto) {
        out = *it;
        frames.erase(it);
        return true;
      }
    return false;
  }
  void put(const std::string &s) override { peer->input(reinterpret_cast<const uint8_t *>(s.data()), s.size(), now); }
  void put(uint16_t proto, const Bytes &info, uint32_t accm = 0xFFFFFFFFu) { put(frame(proto, info, accm)); }

  Frame open_lcp() {
    peer->start(now);
    Frame req;
    EXPECT_TRUE(testsupport::ppp::open_lcp(*this, req));
    return req;
  }
  uint32_t open_ipcp(uint32_t *dns1 = nullptr) {
    uint32_t addr = 0, dns[2] = {};
    EXPECT_TRUE(testsupport::ppp::open_ipcp(*this, addr, dns));
    if (dns1) *dns1 = dns[0];
    return addr;
  }
};

Config base() {
  Config c;
  c.local4 = 0x0A000202;  // 10.0.2.2
  c.peer4 = 0x0A00020F;   // 10.0.2.15
  c.dns4[0] = 0x0A000203;
  c.dns4[1] = 0x0A000202;
  c.magic = 0x5A5A0001;
  return c;
}

// An ICMP echo request from 10.0.2.15 to 10.0.2.2 (checksums do not matter
// to the peer).
Bytes ping4() {
  Bytes p = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 0, 2, 15, 10, 0, 2, 2, 8, 0, 0, 0, 0, 1, 0, 1};
  return p;
}

// The whole way without authentication: LCP with ACCM and magic, IPCP
// gives the host its address and both DNS servers, IP crosses both ways
// with the host's map of zero (control characters sent raw), an echo is
// answered with this end's magic, and the host's Terminate-Request is
// acked and ends the call.
TEST(PppPeer, NegotiatesCarriesIpAndEndsOnTerminate) {
  Host h(base());
  const Frame req = h.open_lcp();
  bool has_accm = false, has_magic = false;
  for (const auto &[t, v] : options(req.data())) {
    has_accm |= t == 2;
    has_magic |= t == 5 && get32(v.data()) == 0x5A5A0001;
    EXPECT_NE(t, 3) << "no authentication was asked for";
  }
  EXPECT_TRUE(has_accm && has_magic);
  uint32_t dns1 = 0;
  EXPECT_EQ(h.open_ipcp(&dns1), 0x0A00020Fu);
  EXPECT_EQ(dns1, 0x0A000203u);
  EXPECT_TRUE(h.peer->ipv4_open());

  const Bytes ping = ping4();
  h.put(0x0021, ping, 0);
  ASSERT_EQ(h.net.size(), 1u);
  EXPECT_EQ(h.net[0], ping);
  // Towards the host with its map: 0x01 goes raw, the flag escaped.
  Bytes reply = ping;
  reply[20] = 0;
  reply[25] = 0x7E;
  h.peer->from_net(reply.data(), reply.size());
  EXPECT_NE(h.line.find('\x01'), std::string::npos);
  Frame ip;
  ASSERT_TRUE(h.take(0x0021, ip));
  EXPECT_EQ(ip.info, reply);

  h.put(kLcp, cp(9, 7, {0x11, 0x22, 0x33, 0x44, 'h', 'i'}));
  Frame echo;
  ASSERT_TRUE(h.take(kLcp, echo));
  EXPECT_EQ(echo.code(), 10);
  EXPECT_EQ(echo.id(), 7);
  EXPECT_EQ(echo.data(), (Bytes{0x5A, 0x5A, 0x00, 0x01, 'h', 'i'}));

  h.put(kLcp, cp(5, 9, {}));
  Frame ta;
  ASSERT_TRUE(h.take(kLcp, ta));
  EXPECT_EQ(ta.code(), 6);
  EXPECT_EQ(ta.id(), 9);
  EXPECT_TRUE(h.peer->ended());
  EXPECT_EQ(h.peer->counters().ip_to_net, 1u);
  EXPECT_EQ(h.peer->counters().ip_to_host, 1u);
}

// Bad frames never reach the network and never come back: a wrong FCS, a
// frame past the MRU, a runt; an unknown protocol gets Protocol-Reject
// naming it; IP before IPCP is open is dropped; IPV6CP of an IPv4 call is
// rejected as a protocol. Each is counted, and the call carries on.
TEST(PppPeer, BadFramesAreCountedAndUnknownProtocolsRejected) {
  Host h(base());
  h.open_lcp();
  const Bytes ping = ping4();
  h.put(0x0021, ping);  // IPCP not open yet
  std::string bad = frame(kIp4, ping);
  bad[bad.size() - 3] ^= 0x01;  // inside the FCS
  h.put(bad);
  h.put("\x7E" + std::string(3000, 'A') + "\x7E");
  h.put("\x7E\xFF\x7E");
  h.put(0x80FD, cp(1, 1, {0x1A, 0x04, 0x78, 0x00}));  // CCP
  h.put(kIpv6cp, cp(1, 1, {1, 10, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(h.net.empty());
  const auto &c = h.peer->counters();
  EXPECT_EQ(c.fcs_errors, 1u);
  EXPECT_EQ(c.too_long, 1u);
  EXPECT_EQ(c.runts, 1u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.protocol_rejects, 2u);
  Frame pr;
  ASSERT_TRUE(h.take(kLcp, pr));
  EXPECT_EQ(pr.code(), 8);
  ASSERT_GE(pr.data().size(), 6u);
  EXPECT_EQ(pr.data()[0], 0x80);
  EXPECT_EQ(pr.data()[1], 0xFD);
  EXPECT_EQ(pr.data()[2], 1);  // the rejected packet follows
  ASSERT_TRUE(h.take(kLcp, pr));
  EXPECT_EQ(pr.data()[1], 0x57);
  Frame none;
  EXPECT_FALSE(h.take(0x0021, none)) << "nothing is echoed";
  EXPECT_EQ(h.open_ipcp(), 0x0A00020Fu);
  h.put(0x0021, ping);
  EXPECT_EQ(h.net.size(), 1u);
}

// The host's own magic number coming back (a looped line) is Nak'ed with
// another; the host's request for this end to authenticate is rejected.
TEST(PppPeer, LoopedMagicIsNakedAndAuthOfThisEndRejected) {
  Host h(base());
  h.peer->start(h.now);
  Frame req;
  ASSERT_TRUE(h.take(kLcp, req));
  h.put(kLcp, cp(1, 3, opt32(5, 0x5A5A0001)));
  Frame nak;
  ASSERT_TRUE(h.take(kLcp, nak));
  EXPECT_EQ(nak.code(), 3);
  ASSERT_EQ(options(nak.data()).size(), 1u);
  EXPECT_NE(get32(options(nak.data())[0].second.data()), 0x5A5A0001u);
  h.put(kLcp, cp(1, 4, {3, 4, 0xC0, 0x23}));
  Frame rej;
  ASSERT_TRUE(h.take(kLcp, rej));
  EXPECT_EQ(rej.code(), 4);
  EXPECT_EQ(rej.data(), (Bytes{3, 4, 0xC0, 0x23}));
}

// PAP as the context asks: the peer's LCP request names PAP, IPCP waits
// for the host's Authenticate-Request; right credentials pass, wrong ones
// get a Nak and end the call with a Terminate-Request.
TEST(PppPeer, PapChecksTheContextsCredentials) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    Config c = base();
    c.auth = Auth::kPap;
    c.user = "user";
    c.password = "secret";
    Host h(c);
    const Frame req = h.open_lcp();
    bool pap = false;
    for (const auto &[t, v] : options(req.data())) pap |= t == 3 && v == Bytes({0xC0, 0x23});
    EXPECT_TRUE(pap);
    Frame none;
    EXPECT_FALSE(h.take(kIpcp, none));
    const std::string pass = right ? "secret" : "guess";
    Bytes d = {4, 'u', 's', 'e', 'r', static_cast<uint8_t>(pass.size())};
    d.insert(d.end(), pass.begin(), pass.end());
    h.put(kPap, cp(1, 1, d));
    Frame ans;
    ASSERT_TRUE(h.take(kPap, ans));
    EXPECT_EQ(ans.code(), right ? 2 : 3);
    if (right) {
      EXPECT_EQ(h.open_ipcp(), 0x0A00020Fu);
    } else {
      Frame tr;
      ASSERT_TRUE(h.take(kLcp, tr));
      EXPECT_EQ(tr.code(), 5);
      EXPECT_EQ(h.peer->counters().auth_failures, 1u);
      h.put(kLcp, cp(6, tr.id(), {}));
      EXPECT_TRUE(h.peer->ended());
    }
  }
}

// CHAP with MD5: the challenge's response is checked against the secret.
TEST(PppPeer, ChapMd5ChecksTheResponse) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    Config c = base();
    c.auth = Auth::kChap;
    c.password = "secret";
    Host h(c);
    h.open_lcp();
    Frame ch;
    ASSERT_TRUE(h.take(kChap, ch));
    ASSERT_EQ(ch.code(), 1);
    const Bytes d = ch.data();
    ASSERT_GE(d.size(), 17u);
    ASSERT_EQ(d[0], 16);
    Bytes in = {ch.id()};
    const std::string secret = right ? "secret" : "nope";
    in.insert(in.end(), secret.begin(), secret.end());
    in.insert(in.end(), d.begin() + 1, d.begin() + 17);
    uint8_t md[16];
    mbedtls_md5_ret(in.data(), in.size(), md);
    Bytes resp = {16};
    resp.insert(resp.end(), md, md + 16);
    resp.insert(resp.end(), {'h', 'o', 's', 't'});
    h.put(kChap, cp(2, ch.id(), resp));
    Frame ans;
    ASSERT_TRUE(h.take(kChap, ans));
    EXPECT_EQ(ans.code(), right ? 3 : 4);
    Frame ipcp;
    EXPECT_EQ(h.take(kIpcp, ipcp), right);
  }
}

// IPV6CP on a call with IPv6: a zero interface identifier from the host is
// Nak'ed with the one the network gives it; IPv6 then crosses.
TEST(PppPeer, Ipv6cpGivesAnInterfaceIdentifier) {
  Config c = base();
  c.ipv6 = true;
  const uint8_t mine[8] = {0, 0, 0, 0, 0, 0, 0, 1}, theirs[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  std::memcpy(c.local_iid, mine, 8);
  std::memcpy(c.peer_iid, theirs, 8);
  Host h(c);
  h.open_lcp();
  h.open_ipcp();
  Frame req;
  ASSERT_TRUE(h.take(kIpv6cp, req));
  h.put(kIpv6cp, cp(1, 1, {1, 10, 0, 0, 0, 0, 0, 0, 0, 0}));
  Frame nak;
  ASSERT_TRUE(h.take(kIpv6cp, nak));
  EXPECT_EQ(nak.code(), 3);
  EXPECT_EQ(nak.data(), (Bytes{1, 10, 0, 0, 0, 0, 0, 0, 0, 2}));
  h.put(kIpv6cp, cp(1, 2, nak.data()));
  Frame ack;
  ASSERT_TRUE(h.take(kIpv6cp, ack));
  EXPECT_EQ(ack.code(), 2);
  h.put(kIpv6cp, cp(2, req.id(), req.data()));
  EXPECT_TRUE(h.peer->ipv6_open());
  Bytes v6(40, 0);
  v6[0] = 0x60;
  h.put(0x0057, v6);
  EXPECT_EQ(h.net.size(), 1u);
}

// A host that never answers: the Configure-Request goes again each restart
// time, and after the last one the call ends.
TEST(PppPeer, SilentHostEndsTheCallAfterTheRetries) {
  Config c = base();
  c.max_configure = 3;
  Host h(c);
  h.peer->start(h.now);
  int sent = 0;
  for (int i = 0; i < 10 && !h.peer->ended(); i++) {
    Frame f;
    while (h.take(kLcp, f)) sent++;
    h.now = h.peer->next_deadline_ms();
    h.peer->tick(h.now);
  }
  EXPECT_TRUE(h.peer->ended());
  EXPECT_EQ(sent, 3);
}

}  // namespace
