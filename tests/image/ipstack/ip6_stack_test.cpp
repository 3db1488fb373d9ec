// IPv6 in the booted image: router advertisements on a data link (what
// is learned, what is refused, what expires), extension headers and
// options, echo and its errors, and neighbour discovery with duplicate
// detection on the LAN. Datagrams in through the link receive entry, what
// the stack sends captured at the interfaces' send hooks; virtual time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "ip6.h"
#include "ip6_internal.h"
#include "ipstack_fixture.h"
#include "net_raw.h"
#include "net_utils.h"
#include "plix_socket.h"

namespace {

using namespace ipstack_fixture;

struct A6 {
  uint8_t b[16];
  explicit A6(const char *text) { EXPECT_EQ(inet_pton(NET_AF_INET6, text, b), 0) << text; }
};

const A6 kUs("2001:db8::2"), kUsLl("fe80::2"), kPeer("2001:db8::1"), kRouter("fe80::1");
const A6 kAllNodes6("ff02::1");
const uint8_t kHostMac[6] = {0x02, 0, 0, 0, 0, 0x30};

// An IPv6 datagram; `ext` (extension headers, their next-header chain set
// by the caller) go between the fixed header and `payload`.
Bytes ip6(const uint8_t *src, const uint8_t *dst, uint8_t nh, const Bytes &ext, const Bytes &payload,
          uint8_t hop = 64) {
  Bytes b(40);
  b[0] = 0x60;
  const size_t plen = ext.size() + payload.size();
  b[4] = static_cast<uint8_t>(plen >> 8);
  b[5] = static_cast<uint8_t>(plen);
  b[6] = nh;
  b[7] = hop;
  std::memcpy(&b[8], src, 16);
  std::memcpy(&b[24], dst, 16);
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// ICMPv6 message with its checksum, for the addresses given.
Bytes icmp6m(const uint8_t *src, const uint8_t *dst, uint8_t type, uint8_t code, const Bytes &body) {
  Bytes m(4);
  m[0] = type;
  m[1] = code;
  m.insert(m.end(), body.begin(), body.end());
  uint32_t s = 0;
  for (int i = 0; i < 16; i += 2) s += (src[i] << 8 | src[i + 1]) + (dst[i] << 8 | dst[i + 1]);
  s += static_cast<uint32_t>(m.size()) + 58;
  const uint16_t c = static_cast<uint16_t>(~sum(m.data(), m.size(), s));
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

Bytes echo_body(uint16_t id, uint16_t seq, size_t n = 8) {
  Bytes b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq)};
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

void be32(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

struct RaSpec {
  uint8_t hop_limit = 255;  // of the IPv6 header
  uint8_t cur_hop = 64;
  uint16_t lifetime = 1800;
  bool prefix = true;
  uint32_t valid = 100, preferred = 50;
  uint32_t mtu = 0;  // 0: no MTU option
  bool zero_length_option = false;
  const uint8_t *src = kRouter.b;
};

Bytes ra(const RaSpec &s) {
  Bytes body(12);  // cur hop, flags, lifetime, reachable, retrans (after type, code, checksum)
  body[0] = s.cur_hop;
  body[2] = static_cast<uint8_t>(s.lifetime >> 8);
  body[3] = static_cast<uint8_t>(s.lifetime);
  if (s.prefix) {
    Bytes o(32);
    o[0] = 3;
    o[1] = 4;
    o[2] = 64;
    o[3] = 0xC0;
    be32(o, 4, s.valid);
    be32(o, 8, s.preferred);
    const A6 p("2001:db8:5::");
    std::memcpy(&o[16], p.b, 16);
    body.insert(body.end(), o.begin(), o.end());
  }
  if (s.mtu) {
    Bytes o(8);
    o[0] = 5;
    o[1] = 1;
    be32(o, 4, s.mtu);
    body.insert(body.end(), o.begin(), o.end());
  }
  if (s.zero_length_option) body.insert(body.end(), {1, 0, 0, 0, 0, 0, 0, 0});
  return ip6(s.src, kAllNodes6.b, 58, {}, icmp6m(s.src, kAllNodes6.b, 134, 0, body), s.hop_limit);
}

void link6_up() {
  net_if_addr_record r{};
  r.family = NET_FAMILY_IPV6;
  std::memcpy(r.addr, kUs.b, 16);
  std::memcpy(r.gateway, kPeer.b, 16);
  ASSERT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), 0);
}

void link6_reset() {
  net_if_cfg_down("rmnet_data0", NET_FAMILY_IPV6);
  link6_up();
  time_sleep_ms(20);
}

ip6_if_info info6(int slot = 0) {
  ip6_if_info i{};
  EXPECT_EQ(ip6_if_info_get(slot, &i), 0);
  return i;
}

std::string text6(const uint8_t *a) {
  char b[48];
  inet_ntop(NET_AF_INET6, a, b, sizeof b);
  std::string s(b);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The IPv6 datagrams sent on a data link (slot 0) since `from`.
std::vector<Bytes> sent6(size_t from = 0) {
  std::vector<Bytes> v;
  for (size_t i = from; i < g_sent.size(); ++i)
    if (g_sent[i].slot == 0 && !g_sent[i].bytes.empty() && (g_sent[i].bytes[0] >> 4) == 6) v.push_back(g_sent[i].bytes);
  return v;
}

TEST(Ip6Stack, RouterAdvertisementsOnADataLink) {
  boot([] {
    link6_up();
    time_sleep_ms(50);
    // The configured addresses, and one router solicitation on the way up.
    ip6_if_info i = info6();
    EXPECT_EQ(i.state, 1u);
    EXPECT_EQ(text6(i.link_local), "fe80::2");
    EXPECT_EQ(text6(i.global[0]), "2001:db8::2");
    bool rs = false;
    for (const Bytes &b : sent6()) rs |= b[6] == 58 && b[40] == 133 && b[24] == 0xFF && b[39] == 2;
    EXPECT_TRUE(rs);

    const struct Case {
      const char *what;
      RaSpec ra;
      bool router, prefix;
      uint32_t mtu;
    } kCases[] = {
        {"good", RaSpec{}, true, true, 1500},
        {"hop limit 254", RaSpec{.hop_limit = 254}, false, false, 1500},
        {"MTU 1400", RaSpec{.mtu = 1400}, true, true, 1400},
        {"MTU 1000 (below 1280)", RaSpec{.mtu = 1000}, true, true, 1500},
        {"MTU 9000 (above the link)", RaSpec{.mtu = 9000}, true, true, 1500},
        {"valid below preferred", RaSpec{.valid = 50, .preferred = 100}, true, false, 1500},
        {"option length 0", RaSpec{.zero_length_option = true}, false, false, 1500},
        {"global source", RaSpec{.src = kPeer.b}, false, false, 1500},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.what);
      link6_reset();
      inject(ra(c.ra));
      i = info6();
      EXPECT_EQ(text6(i.router), c.router ? "fe80::1" : "::");
      ip6_prefix_info p{};
      EXPECT_EQ(ip6_prefix_info_get(0, 0, &p), c.prefix ? 0 : -1);
      EXPECT_EQ(text6(i.global[1]), c.prefix ? "2001:db8:5::2" : "::");
      EXPECT_EQ(i.mtu, c.mtu);
    }

    // A prefix valid for 100 s takes its address with it; the router stays.
    link6_reset();
    inject(ra(RaSpec{}));
    EXPECT_EQ(text6(info6().global[1]), "2001:db8:5::2");
    EXPECT_EQ(ip6_default_hop_limit(), 64);
    time_sleep_ms(99000);
    EXPECT_EQ(text6(info6().global[1]), "2001:db8:5::2");
    time_sleep_ms(3000);
    i = info6();
    EXPECT_EQ(text6(i.global[1]), "::");
    EXPECT_EQ(text6(i.router), "fe80::1");
    ip6_prefix_info p{};
    EXPECT_EQ(ip6_prefix_info_get(0, 0, &p), -1);
    // An advertisement with router lifetime 0 withdraws the router.
    inject(ra(RaSpec{.lifetime = 0, .prefix = false}));
    EXPECT_EQ(text6(info6().router), "::");
  });
}

// The reply (or error) each crafted datagram to this host draws: type of
// the ICMPv6 message sent back, its code and pointer; 0 when nothing.
TEST(Ip6Stack, ExtensionHeadersOptionsAndEchoErrors) {
  boot([] {
    link6_up();
    time_sleep_ms(50);
    const Bytes echo = icmp6m(kPeer.b, kUs.b, 128, 0, echo_body(7, 1));
    auto opts = [](uint8_t nh, uint8_t type) { return Bytes{nh, 0, type, 2, 0, 0, 1, 0}; };
    const struct Case {
      const char *what;
      Bytes datagram;
      uint8_t type, code;
      uint32_t pointer;
    } kCases[] = {
        {"plain echo", ip6(kPeer.b, kUs.b, 58, {}, echo), 129, 0, 0},
        {"unknown option 0x1e skipped", ip6(kPeer.b, kUs.b, 60, opts(58, 0x1E), echo), 129, 0, 0},
        {"unknown option 0x80", ip6(kPeer.b, kUs.b, 60, opts(58, 0x80), echo), 4, 2, 42},
        {"unknown option 0x40 discarded", ip6(kPeer.b, kUs.b, 60, opts(58, 0x40), echo), 0, 0, 0},
        {"unknown option 0xc0 to a group", ip6(kPeer.b, kAllNodes6.b, 60, opts(58, 0xC0),
                                               icmp6m(kPeer.b, kAllNodes6.b, 128, 0, echo_body(7, 2))), 0, 0, 0},
        {"routing type 0, one segment left", ip6(kPeer.b, kUs.b, 43, Bytes{58, 0, 0, 1, 0, 0, 0, 0}, echo), 0, 0, 0},
        {"routing type 0, no segment left", ip6(kPeer.b, kUs.b, 43, Bytes{58, 0, 0, 0, 0, 0, 0, 0}, echo), 129, 0, 0},
        {"hop-by-hop after destination options",
         ip6(kPeer.b, kUs.b, 60, Bytes{0, 0, 1, 4, 0, 0, 0, 0, 58, 0, 1, 4, 0, 0, 0, 0}, echo), 4, 1, 40},
        {"unknown next header", ip6(kPeer.b, kUs.b, 99, {}, Bytes(8)), 4, 1, 6},
        {"bad checksum", [&] {
           Bytes d = ip6(kPeer.b, kUs.b, 58, {}, echo);
           d[42] ^= 1;
           return d;
         }(), 0, 0, 0},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.what);
      const size_t from = g_sent.size();
      inject(c.datagram);
      const std::vector<Bytes> out = sent6(from);
      if (!c.type) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      ASSERT_EQ(out.size(), 1u);
      const Bytes &r = out[0];
      EXPECT_EQ(r[6], 58);
      EXPECT_EQ(r[40], c.type);
      EXPECT_EQ(r[41], c.code);
      EXPECT_EQ(text6(&r[24]), "2001:db8::1");
      if (c.type == 4) {
        EXPECT_EQ(static_cast<uint32_t>(r[44] << 24 | r[45] << 16 | r[46] << 8 | r[47]), c.pointer);
      }
    }

    // Payload length beyond what arrived: a parameter problem pointing at
    // the length, counted as truncated.
    Bytes cut = ip6(kPeer.b, kUs.b, 58, {}, echo);
    cut[5] += 8;
    size_t from = g_sent.size();
    inject(cut);
    std::vector<Bytes> out = sent6(from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][40], 4);
    EXPECT_EQ(out[0][47], 4);
    EXPECT_EQ(net_if_at(0)->ip6_mib[ip6InTruncatedPkts], 1u);

    // An echo to all nodes is answered from the link-local address.
    from = g_sent.size();
    inject(ip6(kPeer.b, kAllNodes6.b, 58, {}, icmp6m(kPeer.b, kAllNodes6.b, 128, 0, echo_body(7, 3))));
    out = sent6(from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][40], 129);
    EXPECT_EQ(text6(&out[0][8]), "fe80::2");

    // Packet too big quoting one of this host's datagrams: MTU 1000 gives
    // 1280; one quoting a stranger's source changes nothing.
    Bytes quoted = ip6(kUs.b, kPeer.b, 58, {}, icmp6m(kUs.b, kPeer.b, 129, 0, echo_body(7, 4)));
    Bytes ptb = {0, 0, 0x03, 0xE8};
    Bytes stranger = quoted;
    stranger[23] = 9;
    Bytes bad = ptb;
    bad.insert(bad.end(), stranger.begin(), stranger.end());
    inject(ip6(kPeer.b, kUs.b, 58, {}, icmp6m(kPeer.b, kUs.b, 2, 0, bad)));
    EXPECT_EQ(info6().mtu, 1500u);
    ptb.insert(ptb.end(), quoted.begin(), quoted.end());
    inject(ip6(kPeer.b, kUs.b, 58, {}, icmp6m(kPeer.b, kUs.b, 2, 0, ptb)));
    EXPECT_EQ(info6().mtu, 1280u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// The LAN host's side of neighbour discovery: it answers solicitations
// for its link-local address (as a router with `router`) and echoes.
void lan_host_answers(int slot, const Bytes &f, const A6 &host, const uint8_t *mac = kHostMac, bool router = false) {
  if (slot != NET_IF_SLOT_ECM || f.size() < 14 + 48 || f[12] != 0x86 || f[13] != 0xDD) return;
  const Bytes d(f.begin() + 14, f.end());
  const uint8_t *src = &d[8];
  if (d[6] == 58 && d[40] == 135 && std::memcmp(&d[48], host.b, 16) == 0) {
    Bytes body(20);
    body[0] = router ? 0xE0 : 0x60;  // (router,) solicited, override
    std::memcpy(&body[4], host.b, 16);
    body.insert(body.end(), {2, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]});
    const Bytes na = ip6(host.b, src, 58, {}, icmp6m(host.b, src, 136, 0, body), 255);
    const Bytes r = eth(&f[6], mac, 0x86DD, na);
    net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
  } else if (d[6] == 58 && d[40] == 128 && std::memcmp(&d[24], host.b, 16) == 0) {
    Bytes body(d.begin() + 44, d.end());
    const Bytes rep = ip6(host.b, src, 58, {}, icmp6m(host.b, src, 129, 0, body));
    const Bytes r = eth(&f[6], mac, 0x86DD, rep);
    net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
  }
}

// Routers on the LAN behind a route: a redirect from the current first
// hop of a destination sends its traffic to the target (at the link
// address the redirect carries, or resolved); a redirect from anyone else
// or a malformed one changes nothing; a target that stops being a router
// gives the destination back to its route.
TEST(Ip6Stack, RedirectsGiveTheirDestinationANewFirstHop) {
  boot([] {
    // A source address: the data link with a router.
    link6_up();
    inject(ra(RaSpec{}));
    // The LAN's link-local address, usable after duplicate detection.
    const A6 host("fe80::1:30"), routers("ff02::2");
    const uint8_t mc2[6] = {0x33, 0x33, 0, 0, 0, 2};
    inject(eth(mc2, kHostMac, 0x86DD, ip6(host.b, routers.b, 58, {}, icmp6m(host.b, routers.b, 133, 0, Bytes(4)), 255)),
           NET_IF_SLOT_ECM);
    time_sleep_ms(4500);
    const ip6_if_info lan = info6(NET_IF_SLOT_ECM);
    ASSERT_EQ(lan.ll_flags & IP6_ADDR_USABLE, IP6_ADDR_USABLE);

    const A6 far("2001:db8:99::5"), far2("2001:db8:99::6"), pfx("2001:db8:99::");
    const A6 ra_("fe80::aa"), rb("fe80::bb"), rc("fe80::cc");
    const uint8_t mac_a[6] = {2, 0, 0, 0, 0, 0xAA}, mac_b[6] = {2, 0, 0, 0, 0, 0xBB}, mac_c[6] = {2, 0, 0, 0, 0, 0xCC};
    const uint8_t mac_far[6] = {2, 0, 0, 0, 0, 0x55};
    ASSERT_EQ(ip6_route_command("ecm5", 0, pfx.b, 64, ra_.b, nullptr), 0);
    g_on_send = [&](int slot, const Bytes &f) {
      lan_host_answers(slot, f, ra_, mac_a, true);
      lan_host_answers(slot, f, rb, mac_b, true);
      lan_host_answers(slot, f, rc, mac_c, true);
    };
    // The last byte of the link address an echo to `d` is framed to; -1
    // when none leaves.
    auto hop_of = [&](const A6 &d) {
      const size_t from = g_sent.size();
      ping6_outcome o{};
      ping6(d.b, 0, 8, 100, &o);
      int mac = -1;
      for (size_t i = from; i < g_sent.size(); ++i) {
        const Bytes &b = g_sent[i].bytes;
        if (g_sent[i].slot == NET_IF_SLOT_ECM && b.size() > 54 && b[14 + 6] == 58 && b[54] == 128 &&
            std::memcmp(&b[14 + 24], d.b, 16) == 0)
          mac = b[5];
      }
      return mac;
    };
    const uint8_t *us_mac = net_if_at(NET_IF_SLOT_ECM)->mac;
    struct Redirect {
      const uint8_t *src, *target, *dest;
      const uint8_t *tlla = nullptr;
      uint8_t code = 0, hop_limit = 255;
      size_t cut = 0;  // bytes taken off the end
    };
    auto send = [&](const Redirect &r) {
      Bytes body(36);
      std::memcpy(&body[4], r.target, 16);
      std::memcpy(&body[20], r.dest, 16);
      if (r.tlla) body.insert(body.end(), {2, 1, r.tlla[0], r.tlla[1], r.tlla[2], r.tlla[3], r.tlla[4], r.tlla[5]});
      body.resize(body.size() - r.cut);
      inject(eth(us_mac, mac_a, 0x86DD,
                 ip6(r.src, lan.link_local, 58, {}, icmp6m(r.src, lan.link_local, 137, r.code, body), r.hop_limit)),
             NET_IF_SLOT_ECM);
    };
    EXPECT_EQ(hop_of(far), 0xAA);

    const struct Case {
      const char *what;
      Redirect r;
    } kRefused[] = {
        {"from a router that is not the first hop", {rc.b, rb.b, far.b, mac_b}},
        {"from a global source", {kPeer.b, rb.b, far.b, mac_b}},
        {"code 1", {ra_.b, rb.b, far.b, mac_b, 1}},
        {"hop limit 254", {ra_.b, rb.b, far.b, mac_b, 0, 254}},
        {"a global target other than the destination", {ra_.b, far2.b, far.b, mac_b}},
        {"cut short of the destination", {ra_.b, rb.b, far.b, nullptr, 0, 255, 4}},
    };
    for (const Case &c : kRefused) {
      SCOPED_TRACE(c.what);
      send(c.r);
      EXPECT_EQ(hop_of(far), 0xAA);
    }

    // Taken: the destination goes to the target, at the link address the
    // redirect carries; its neighbours on the same route stay.
    send({ra_.b, rb.b, far.b, mac_b});
    EXPECT_EQ(hop_of(far), 0xBB);
    EXPECT_EQ(hop_of(far2), 0xAA);
    // Without a link address the target is resolved first.
    send({ra_.b, rc.b, far2.b});
    EXPECT_EQ(hop_of(far2), 0xCC);
    // The old first hop may no longer redirect the destination.
    send({ra_.b, rc.b, far.b, mac_c});
    EXPECT_EQ(hop_of(far), 0xBB);

    // fe80::bb says it is no router: the destination is the route's again.
    Bytes na(20);
    na[0] = 0x20;  // override
    std::memcpy(&na[4], rb.b, 16);
    na.insert(na.end(), {2, 1, mac_b[0], mac_b[1], mac_b[2], mac_b[3], mac_b[4], mac_b[5]});
    inject(eth(us_mac, mac_b, 0x86DD, ip6(rb.b, kAllNodes6.b, 58, {}, icmp6m(rb.b, kAllNodes6.b, 136, 0, na), 255)),
           NET_IF_SLOT_ECM);
    EXPECT_EQ(hop_of(far), 0xAA);
    EXPECT_EQ(hop_of(far2), 0xCC);

    // A target equal to the destination: it is on the link.
    send({ra_.b, far.b, far.b, mac_far});
    EXPECT_EQ(hop_of(far), 0x55);
    g_on_send = nullptr;
    EXPECT_EQ(ip6_route_command("ecm5", 1, pfx.b, 64, nullptr, nullptr), 0);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// A capture-all raw IPv6 socket bound to our address takes every datagram
// to it before IPv6 processing (an echo request draws no reply), whole
// with its header; an excluded source, and any datagram once it is
// closed, goes through the stack as before.
TEST(Ip6Stack, CaptureAllRawSocketTakesDatagramsFirst) {
  boot([] {
    link6_up();
    time_sleep_ms(50);
    const int32_t c = plix_socket(3, 3, 255);
    ASSERT_GT(c, 0);
    plix_sockaddr_in6 us{};
    us.family = 3;
    std::memcpy(us.addr, kUs.b, 16);
    ASSERT_EQ(plix_bind(c, &us, sizeof us), 0);
    const int32_t on = 1;
    ASSERT_EQ(plix_setsockopt(c, PLIX_SOL_SOCKET, 2, &on, 4), 0);
    auto echo = [](const uint8_t *src, uint16_t seq) {
      return ip6(src, kUs.b, 58, {}, icmp6m(src, kUs.b, 128, 0, echo_body(9, seq)));
    };
    auto replies = [](size_t from) {
      size_t n = 0;
      for (const Bytes &b : sent6(from)) n += b[6] == 58 && b[40] == 129;
      return n;
    };
    size_t from = g_sent.size();
    const Bytes first = echo(kPeer.b, 1);
    inject(first);
    time_sleep_ms(20);
    uint8_t got[128];
    plix_sockaddr_in6 peer{};
    int32_t pl = sizeof peer;
    ASSERT_EQ(plix_recvfrom(c, got, sizeof got, PLIX_MSG_DONTWAIT, &peer, &pl), static_cast<int32_t>(first.size()));
    EXPECT_EQ(Bytes(got, got + first.size()), first);
    EXPECT_EQ(std::memcmp(peer.addr, kPeer.b, 16), 0);
    EXPECT_EQ(replies(from), 0u);
    // An excluded source is left to the stack.
    net::raw_excl_node ex{};
    const uint16_t fam = 3;
    std::memcpy(ex.record, &fam, 2);
    std::memcpy(ex.record + 8, kPeer.b, 16);
    ASSERT_EQ(plix_setsockopt(c, PLIX_SOL_SOCKET, 0x11, &ex, sizeof ex), 0);
    from = g_sent.size();
    inject(echo(kPeer.b, 2));
    time_sleep_ms(20);
    EXPECT_EQ(replies(from), 1u);
    EXPECT_EQ(plix_recvfrom(c, got, sizeof got, PLIX_MSG_DONTWAIT, &peer, &pl), -1);
    // Closed: the stack answers every source again.
    ASSERT_EQ(plix_socketclose(c), 0);
    from = g_sent.size();
    inject(echo(kPeer.b, 3));
    time_sleep_ms(20);
    EXPECT_EQ(replies(from), 1u);
  });
}

// An application's own IPv6 echo over a raw socket of protocol 0 that
// carries its header: it goes out unchanged, and the reply, which no ping
// of the stack waits for, comes back whole.
TEST(Ip6Stack, RawSocketWithItsOwnHeaderSendsAndReadsWholeDatagrams) {
  boot([] {
    link6_up();
    time_sleep_ms(50);
    inject(ra(RaSpec{}));  // a default router: the way to the peer
    const int32_t s = plix_socket(3, 3, 0);
    ASSERT_GT(s, 0);
    const int32_t on = 1;
    ASSERT_EQ(plix_setsockopt(s, PLIX_SOL_SOCKET, 2, &on, 4), 0);
    plix_sockaddr_in6 us{}, to{};
    us.family = to.family = 3;
    std::memcpy(us.addr, kUs.b, 16);
    std::memcpy(to.addr, kPeer.b, 16);
    ASSERT_EQ(plix_bind(s, &us, sizeof us), 0);
    const Bytes echo = ip6(kUs.b, kPeer.b, 58, {}, icmp6m(kUs.b, kPeer.b, 128, 0, echo_body(0x77, 1)));
    const size_t from = g_sent.size();
    ASSERT_EQ(plix_sendto(s, echo.data(), static_cast<int32_t>(echo.size()), 0, &to, sizeof to),
              static_cast<int32_t>(echo.size()))
        << plix_errno(s);
    time_sleep_ms(20);
    const std::vector<Bytes> out = sent6(from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], echo);
    const Bytes reply = ip6(kPeer.b, kUs.b, 58, {}, icmp6m(kPeer.b, kUs.b, 129, 0, echo_body(0x77, 1)));
    inject(reply);
    uint8_t got[128];
    EXPECT_EQ(plix_recv(s, got, sizeof got, PLIX_MSG_DONTWAIT), static_cast<int32_t>(reply.size()));
    EXPECT_EQ(Bytes(got, got + reply.size()), reply);
    ASSERT_EQ(plix_socketclose(s), 0);
  });
}

TEST(Ip6Stack, NeighbourDiscoveryOnTheLan) {
  boot([] {
    // Duplicate detection of the link-local address (three solicitations
    // a second apart) starts with the LAN's first IPv6 frame, here a router
    // solicitation, and ends before the address is used.
    ip6_if_info lan = info6(NET_IF_SLOT_ECM);
    EXPECT_EQ(text6(lan.link_local), "fe80::200:ff:fe00:10");
    EXPECT_NE(lan.ll_flags & IP6_ADDR_TENTATIVE, 0u);
    time_sleep_ms(3000);
    EXPECT_TRUE(g_sent.empty());
    const A6 host("fe80::1:30"), routers("ff02::2");
    const uint8_t mc2[6] = {0x33, 0x33, 0, 0, 0, 2};
    inject(eth(mc2, kHostMac, 0x86DD, ip6(host.b, routers.b, 58, {}, icmp6m(host.b, routers.b, 133, 0, Bytes(4)), 255)),
           NET_IF_SLOT_ECM);
    time_sleep_ms(4500);
    lan = info6(NET_IF_SLOT_ECM);
    EXPECT_EQ(lan.ll_flags & (IP6_ADDR_USABLE | IP6_ADDR_TENTATIVE), IP6_ADDR_USABLE);
    size_t dad = 0;
    for (const Sent &s : g_sent)
      dad += s.slot == NET_IF_SLOT_ECM && s.bytes.size() > 14 + 40 && s.bytes[14 + 40] == 135 && s.bytes[0] == 0x33;
    EXPECT_EQ(dad, 3u);

    g_on_send = [&](int slot, const Bytes &f) { lan_host_answers(slot, f, host); };
    g_sent.clear();
    ping6_outcome o{};
    EXPECT_EQ(ping6(host.b, NET_IF_SLOT_ECM + 1, 100, 2000, &o), 0);
    ASSERT_GE(g_sent.size(), 2u);
    // A solicitation to the host's solicited-node group, then the echo.
    EXPECT_EQ(std::memcmp(&g_sent[0].bytes[0], "\x33\x33\xFF\x01\x00\x30", 6), 0);
    EXPECT_EQ(std::memcmp(&g_sent[1].bytes[0], kHostMac, 6), 0);
    EXPECT_EQ(text6(o.source), "fe80::200:ff:fe00:10");

    // A silent neighbour: three packets wait, a fourth pushes out the first,
    // three solicitations a second apart, then the entry and its packets go.
    g_on_send = nullptr;
    g_sent.clear();
    const A6 silent("fe80::99");
    const uint32_t drops = net::nd_stats().queued_drops;
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
    for (int k = 0; k < 4; ++k) {
      pkt_buf *p = net::icmp6_alloc(8 + 4);
      p->net = net_if_at(NET_IF_SLOT_ECM);
      p->data[40] = 128;
      EXPECT_EQ(net::icmp6_output(p, lan.link_local, silent.b, 0), 1);
    }
    net_res_unlock(NET_RES_NET);
    EXPECT_EQ(net::nd_stats().queued_drops, drops + 1);
    time_sleep_ms(5000);
    size_t ns = 0, echoes = 0;
    for (const Sent &s : g_sent) {
      ns += s.bytes.size() > 54 && s.bytes[54] == 135;
      echoes += s.bytes.size() > 54 && s.bytes[54] == 128;
    }
    EXPECT_EQ(ns, 3u);
    EXPECT_EQ(echoes, 0u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// A solicitation from the unspecified address for the tentative
// link-local address: someone else has it, and IPv6 goes off on the LAN.
TEST(Ip6Stack, DuplicateDetectionTurnsIpv6OffOnTheLan) {
  boot([] {
    const ip6_if_info lan = info6(NET_IF_SLOT_ECM);
    ASSERT_NE(lan.ll_flags & IP6_ADDR_TENTATIVE, 0u);
    const A6 unspec("::");
    uint8_t group[16];
    net::solicited_node(lan.link_local, group);
    Bytes body(20);
    std::memcpy(&body[4], lan.link_local, 16);
    const Bytes ns = ip6(unspec.b, group, 58, {}, icmp6m(unspec.b, group, 135, 0, body), 255);
    const uint8_t mc[6] = {0x33, 0x33, group[12], group[13], group[14], group[15]};
    inject(eth(mc, kHostMac, 0x86DD, ns), NET_IF_SLOT_ECM);
    const ip6_if_info after = info6(NET_IF_SLOT_ECM);
    EXPECT_EQ(after.state, 0u);
    EXPECT_NE(after.ll_flags & IP6_ADDR_DUPLICATE, 0u);
    ping6_outcome o{};
    const A6 host("fe80::1:30");
    EXPECT_EQ(ping6(host.b, NET_IF_SLOT_ECM + 1, 8, 200, &o), -1);
  });
}

// Tethered IPv6: the LAN host's datagrams go out on the data link as they
// are, the network's advertisements reach the LAN host framed to all
// nodes, datagrams for an address the host announced reach it, others are
// dropped; the withdrawal advertisement ends the prefix in 2 s.
TEST(Ip6Stack, BridgedIpv6BetweenTheLanAndTheDataLink) {
  boot([] {
    link6_up();
    ip6_bridge_set(1, 1);
    time_sleep_ms(50);
    const A6 host("2001:db8::30"), other("2001:db8::31"), unspec("::");
    uint8_t group[16];
    net::solicited_node(host.b, group);
    const uint8_t mc[6] = {0x33, 0x33, group[12], group[13], group[14], group[15]};
    // The host's duplicate detection of its global address: learned, and
    // carried to the network unchanged.
    Bytes body(20);
    std::memcpy(&body[4], host.b, 16);
    const Bytes ns = ip6(unspec.b, group, 58, {}, icmp6m(unspec.b, group, 135, 0, body), 255);
    size_t from = g_sent.size();
    inject(eth(mc, kHostMac, 0x86DD, ns), NET_IF_SLOT_ECM);
    std::vector<Bytes> out = sent6(from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], ns);

    // Advertisements reach the LAN naming the module's LAN MAC as the
    // sender's link address (option 1 of a router's, 2 of a neighbour's),
    // in place of any they had: the data link has no link addresses, and
    // the module is the LAN host's next hop for the network. Length and
    // checksum are made again.
    net_if_info lan{};
    ASSERT_EQ(net_if_info_get(NET_IF_SLOT_ECM, &lan), 0);
    auto as_bridged = [&](const Bytes &d, uint8_t option) {
      Bytes m(d.begin() + 40, d.end());
      const size_t fixed = m[0] == 134 ? 16 : 24;
      Bytes body(m.begin() + 4, m.begin() + static_cast<long>(fixed));
      for (size_t at = fixed; at + 8 <= m.size(); at += m[at + 1] * 8u)
        if (m[at] != option) body.insert(body.end(), m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + m[at + 1] * 8u));
      body.insert(body.end(), {option, 1});
      body.insert(body.end(), lan.mac, lan.mac + 6);
      return ip6(&d[8], &d[24], 58, {}, icmp6m(&d[8], &d[24], m[0], m[1], body), d[7]);
    };
    auto bridged_to_lan = [&](size_t first) {
      for (size_t i = first; i < g_sent.size(); ++i)
        if (g_sent[i].slot == NET_IF_SLOT_ECM && g_sent[i].bytes.size() > 14)
          return Bytes(g_sent[i].bytes.begin() + 14, g_sent[i].bytes.end());
      return Bytes{};
    };
    // The network's advertisement: to the LAN host framed to 33:33:0:0:0:1,
    // and taken by the module too.
    from = g_sent.size();
    const Bytes adv = ra(RaSpec{});
    inject(adv);
    bool framed = false;
    for (size_t i = from; i < g_sent.size(); ++i)
      framed |= g_sent[i].slot == NET_IF_SLOT_ECM && std::memcmp(g_sent[i].bytes.data(), "\x33\x33\0\0\0\x01", 6) == 0 &&
                g_sent[i].bytes[14 + 40] == 134;
    EXPECT_TRUE(framed);
    EXPECT_EQ(bridged_to_lan(from), as_bridged(adv, 1));
    EXPECT_EQ(text6(info6().router), "fe80::1");
    // A neighbour's answer to the host's link-local solicitation, with a
    // link address of the network's own that means nothing on the LAN.
    const A6 host_ll("fe80::1:30");
    Bytes na_body(20);
    na_body[0] = 0x60;  // solicited, override
    std::memcpy(&na_body[4], kPeer.b, 16);
    na_body.insert(na_body.end(), {2, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    const Bytes na = ip6(kPeer.b, host_ll.b, 58, {}, icmp6m(kPeer.b, host_ll.b, 136, 0, na_body), 255);
    from = g_sent.size();
    inject(na);
    EXPECT_EQ(bridged_to_lan(from), as_bridged(na, 2));

    // A datagram for the announced address reaches the host; one for an
    // address never announced is dropped.
    const Bytes echo = ip6(kPeer.b, host.b, 58, {}, icmp6m(kPeer.b, host.b, 128, 0, echo_body(9, 1)));
    from = g_sent.size();
    inject(echo);
    ASSERT_EQ(g_sent.size(), from + 1);
    EXPECT_EQ(g_sent[from].slot, NET_IF_SLOT_ECM);
    EXPECT_EQ(std::memcmp(g_sent[from].bytes.data(), kHostMac, 6), 0);
    EXPECT_EQ(Bytes(g_sent[from].bytes.begin() + 14, g_sent[from].bytes.end()), echo);
    from = g_sent.size();
    inject(ip6(kPeer.b, other.b, 58, {}, icmp6m(kPeer.b, other.b, 128, 0, echo_body(9, 2))));
    EXPECT_EQ(g_sent.size(), from);

    // The withdrawal: router lifetime 0, the network's prefix valid 2 s.
    from = g_sent.size();
    EXPECT_EQ(ip6_lan_send_ra(), 0);
    ASSERT_EQ(g_sent.size(), from + 1);
    const Bytes &w = g_sent[from].bytes;
    EXPECT_EQ(std::memcmp(w.data(), "\x33\x33\0\0\0\x01", 6), 0);
    const size_t m = 14 + 40;
    EXPECT_EQ(w[m], 134);
    EXPECT_EQ(w[m + 6] << 8 | w[m + 7], 0);
    const size_t pfx = m + 16 + 8 + 8;
    EXPECT_EQ(w[pfx], 3);
    EXPECT_EQ(w[pfx + 4] << 24 | w[pfx + 5] << 16 | w[pfx + 6] << 8 | w[pfx + 7], 2);
    EXPECT_EQ(text6(&w[pfx + 16]).substr(0, 13), "2001:db8:5::");
    ip6_bridge_set(0, 0);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// Advertisements from the LAN never make a LAN host the module's router.
TEST(Ip6Stack, AdvertisementsFromTheLanAreIgnored) {
  boot([] {
    RaSpec s;
    const Bytes a = ra(s);
    const uint8_t all[6] = {0x33, 0x33, 0, 0, 0, 1};
    inject(eth(all, kHostMac, 0x86DD, a), NET_IF_SLOT_ECM);
    time_sleep_ms(4500);  // past the LAN's duplicate detection the frame started
    inject(eth(all, kHostMac, 0x86DD, a), NET_IF_SLOT_ECM);
    EXPECT_EQ(text6(info6(NET_IF_SLOT_ECM).router), "::");
    ip6_prefix_info p{};
    EXPECT_EQ(ip6_prefix_info_get(NET_IF_SLOT_ECM, 0, &p), -1);
  });
}

}  // namespace
