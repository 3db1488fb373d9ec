// The IP stack in the booted image. A capturing link driver stands in for
// the modem data links and the USB Ethernet function: datagrams go in
// through net_link_receive and what the stack transmits is kept for the
// test to read.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "in_process_image.h"
#include "ipstack.h"
#include "net_filter.h"
#include "net_if.h"
#include "net_link.h"
#include "net_ping.h"
#include "pkt_buf.h"
#include "timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  int slot;
  Bytes bytes;
};
std::vector<Sent> g_sent;
// Echo requests to this address on a data link are answered by the "peer".
uint32_t g_echo_peer;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, x, 4);
  return v;
}

uint16_t sum(const uint8_t *p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &payload, uint8_t ttl = 64,
           uint16_t id = 7, uint16_t frag = 0) {
  Bytes b(20 + payload.size());
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[4] = static_cast<uint8_t>(id >> 8);
  b[5] = static_cast<uint8_t>(id);
  b[6] = static_cast<uint8_t>(frag >> 8);
  b[7] = static_cast<uint8_t>(frag);
  b[8] = ttl;
  b[9] = proto;
  std::memcpy(&b[12], &src, 4);
  std::memcpy(&b[16], &dst, 4);
  const uint16_t c = static_cast<uint16_t>(~sum(b.data(), 20));
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  std::memcpy(&b[20], payload.data(), payload.size());
  return b;
}

Bytes icmp(uint8_t type, uint16_t id, uint16_t seq, size_t payload) {
  Bytes m(8 + payload);
  m[0] = type;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < payload; ++i) m[8 + i] = static_cast<uint8_t>(i);
  const uint16_t c = static_cast<uint16_t>(~sum(m.data(), m.size()));
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

void reseal(Bytes &b) {
  b[10] = b[11] = 0;
  const uint16_t c = static_cast<uint16_t>(~sum(b.data(), (b[0] & 0xF) * 4u));
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
}

int data_send(pkt_buf *p) {
  Bytes b(p->total_len);
  pk_copy_out(p, 0, b.data(), p->total_len);
  const int slot = net_pkt_slot(p);
  pk_free(p);
  g_sent.push_back({slot, b});
  uint32_t dst;
  std::memcpy(&dst, &b[16], 4);
  if (g_echo_peer && dst == g_echo_peer && b[9] == 1 && b[20] == 8) {
    // The peer answers: swap the addresses, type 0.
    Bytes r = b;
    std::memcpy(&r[12], &b[16], 4);
    std::memcpy(&r[16], &b[12], 4);
    reseal(r);
    r[20] = 0;
    r[22] = r[23] = 0;
    const uint16_t c = static_cast<uint16_t>(~sum(&r[20], r.size() - 20));
    r[22] = static_cast<uint8_t>(c >> 8);
    r[23] = static_cast<uint8_t>(c);
    net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
  }
  return 0;
}
int ecm_send(pkt_buf *p) { return data_send(p); }
int open_ok() { return 0; }
void mac(uint8_t out[6]) {
  const uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::memcpy(out, m, 6);
}
const net_link_driver kDriver = {open_ok, data_send, open_ok, mac, ecm_send};

const uint32_t kOurs = ip(10, 64, 0, 2), kGw = ip(10, 64, 0, 1), kPeer = ip(10, 64, 0, 1);
const uint32_t kRemote = ip(8, 8, 8, 8);

void link_up() {
  net_if_addr_record r{};
  r.family = NET_FAMILY_IPV4;
  std::memcpy(r.addr, &kOurs, 4);
  std::memcpy(r.gateway, &kGw, 4);
  const uint32_t mask = ip(255, 255, 255, 252);
  std::memcpy(r.mask, &mask, 4);
  ASSERT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), 0);
}

void inject(const Bytes &b, int slot = 0) {
  net_link_receive(slot, b.data(), static_cast<uint32_t>(b.size()));
  time_sleep_ms(20);
}

uint32_t mib(int word, int slot = 0) {
  uint32_t m[IP_MIB_WORDS];
  ip_mib_get(slot, m);
  return m[word];
}
uint32_t icmpmib(int word, int slot = 0) {
  uint32_t m[ICMP_MIB_WORDS];
  icmp_mib_get(slot, m);
  return m[word];
}

void boot(const std::function<void()> &scenario) {
  g_sent.clear();
  g_echo_peer = 0;
  net_link_drivers_set(&kDriver);
  ASSERT_EQ(testsupport::run_in_process_image(scenario), 0);
}

TEST(IpStackImage, StartsWithItsInterfacesAndPools) {
  boot([] {
    EXPECT_TRUE(net_stack_is_up());
    net_if_info info;
    ASSERT_EQ(net_if_info_get(4, &info), 0);
    EXPECT_STREQ(info.name, "lo0");
    EXPECT_EQ(info.ip_addr, ip(127, 0, 0, 1));
    EXPECT_EQ(info.netmask, ip(255, 0, 0, 0));
    ASSERT_EQ(net_if_info_get(5, &info), 0);
    EXPECT_STREQ(info.name, "ecm5");
    EXPECT_EQ(info.ip_addr, ip(192, 168, 225, 1));
    EXPECT_EQ(net_if_at(5)->bcast_addr, ip(192, 168, 225, 255));
    ASSERT_EQ(net_if_info_get(0, &info), 0);
    EXPECT_STREQ(info.name, "rmnet_data0");
    EXPECT_EQ(info.admin, 2u);  // data links start down
    EXPECT_EQ(pk_free_bytes(-1), 82048);
    int profile = 0;
    pk_profile_get(nullptr, nullptr, &profile);
    EXPECT_EQ(profile, 1);
    // Invalid addresses are refused; a name nobody has is -1.
    net_if_addr_record r{};
    r.family = NET_FAMILY_IPV4;
    std::memcpy(r.addr, &kOurs, 4);
    EXPECT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), NET_ERR_INVALID_ADDR);
    std::memcpy(r.gateway, &kGw, 4);
    EXPECT_EQ(net_if_set_addresses("rmnet_data9", &r, 1500), -1);
    EXPECT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), 0);
    ASSERT_EQ(net_if_info_get(0, &info), 0);
    EXPECT_EQ(info.admin, 1u);
    EXPECT_EQ(info.oper, 1u);
    EXPECT_EQ(net_if_cfg_down("rmnet_data0", NET_FAMILY_IPV4), 0);
    ASSERT_EQ(net_if_info_get(0, &info), 0);
    EXPECT_EQ(info.admin, 2u);
    EXPECT_EQ(info.ip_addr, 0u);
  });
}

TEST(IpStackImage, AnswersAnEchoWithGoodChecksums) {
  boot([] {
    link_up();
    inject(ipv4(kPeer, kOurs, 1, icmp(8, 0x1234, 1, 56)));
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &r = g_sent[0].bytes;
    EXPECT_EQ(g_sent[0].slot, 0);
    ASSERT_EQ(r.size(), 84u);
    EXPECT_EQ(sum(r.data(), 20), 0xFFFF);
    EXPECT_EQ(sum(&r[20], r.size() - 20), 0xFFFF);
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(std::memcmp(&r[12], &kOurs, 4), 0);
    EXPECT_EQ(std::memcmp(&r[16], &kPeer, 4), 0);
    EXPECT_EQ(icmpmib(icmpInEchos), 1u);
    EXPECT_EQ(icmpmib(icmpOutEchoReps), 1u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// Bad datagrams: each is dropped (or answered) and counted on its word;
// the stack keeps answering and every buffer comes back.
TEST(IpStackImage, BadDatagramsAreCountedAndDropped) {
  boot([] {
    link_up();
    struct Case {
      const char *what;
      Bytes frame;
      int word;
      size_t sent;
    };
    const Bytes good = ipv4(kPeer, kOurs, 1, icmp(8, 1, 1, 16));
    auto bad_sum = good;
    bad_sum[10] ^= 0x55;
    auto too_long = good;
    too_long[3] += 4;
    reseal(too_long);
    auto ihl4 = good;
    ihl4[0] = 0x44;
    reseal(ihl4);
    auto ihl15 = good;
    ihl15[0] = 0x4F;
    auto v5 = good;
    v5[0] = 0x55;
    reseal(v5);
    const Bytes ten(good.begin(), good.begin() + 10);
    const Case cases[] = {
        {"header checksum", bad_sum, ipInHdrErrors, 0},
        {"total length above the frame", too_long, ipInHdrErrors, 0},
        {"IHL 4", ihl4, ipInHdrErrors, 0},
        {"IHL 15", ihl15, ipInHdrErrors, 0},
        {"version 5", v5, ipInHdrErrors, 0},
        {"10-byte header", ten, ipInHdrErrors, 0},
        {"unknown protocol to us", ipv4(kPeer, kOurs, 99, Bytes(8)), ipInUnknownProtos, 1},
        {"unknown protocol to broadcast", ipv4(kPeer, 0xFFFFFFFFu, 99, Bytes(8)),
         ipInUnknownProtos, 0},
        {"TTL 1 forwarded", ipv4(kPeer, kRemote, 17, Bytes(8), 1), ipOutDiscards, 1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      g_sent.clear();
      const uint32_t before = mib(c.word);
      inject(c.frame);
      EXPECT_EQ(mib(c.word), before + 1);
      EXPECT_EQ(g_sent.size(), c.sent);
      if (c.sent) {
        const Bytes &e = g_sent[0].bytes;
        ASSERT_GE(e.size(), 28u + 20u);
        EXPECT_EQ(e[20], c.word == ipOutDiscards ? 11 : 3);
        EXPECT_EQ(sum(&e[20], e.size() - 20), 0xFFFF);
      }
    }
    // A shorter total length than the frame is trimmed and delivered.
    g_sent.clear();
    Bytes padded = good;
    padded.resize(good.size() + 6);
    inject(padded);
    EXPECT_EQ(g_sent.size(), 1u);
    // Still answering, and every buffer came back.
    g_sent.clear();
    inject(good);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

Bytes frag(const Bytes &whole, uint32_t off, uint32_t len, bool more) {
  Bytes payload(whole.begin() + 20 + off, whole.begin() + 20 + off + len);
  uint32_t src, dst;
  std::memcpy(&src, &whole[12], 4);
  std::memcpy(&dst, &whole[16], 4);
  return ipv4(src, dst, whole[9], payload, 64, 0x4242,
              static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8)));
}

TEST(IpStackImage, ReassemblesAndDropsBrokenFragmentSets) {
  boot([] {
    link_up();
    const Bytes whole = ipv4(kPeer, kOurs, 1, icmp(8, 9, 1, 2992));  // 3000 payload
    // Reverse order, with an overlapping duplicate in the middle.
    inject(frag(whole, 1504, 1496, false));
    inject(frag(whole, 1000, 1000, true));
    inject(frag(whole, 0, 1504, true));
    ASSERT_GE(g_sent.size(), 2u);  // the reply leaves as fragments
    size_t bytes = 0;
    for (auto &s : g_sent) {
      EXPECT_EQ(sum(s.bytes.data(), 20), 0xFFFF);
      bytes += s.bytes.size() - 20;
    }
    EXPECT_EQ(bytes, 3000u);
    EXPECT_EQ(mib(ipReasmOKs), 1u);

    struct Case {
      const char *what;
      std::vector<Bytes> frags;
    };
    Bytes past_end = frag(whole, 0, 8, true);
    past_end[6] = 0x1F;  // offset 65528 * ... ends past 65,535
    past_end[7] = 0xFF;
    reseal(past_end);
    const Case cases[] = {
        {"non-last not a multiple of 8", {frag(whole, 0, 1500, true)}},
        {"fragment ending past 65,535", {past_end}},
        {"two last fragments with other totals",
         {frag(whole, 1504, 1496, false), frag(whole, 1000, 1000, false)}},
        {"missing last, first present", {frag(whole, 0, 1504, true)}},
        {"missing last and first", {frag(whole, 1000, 504, true)}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      g_sent.clear();
      for (auto &f : c.frags) inject(f);
      time_sleep_ms(300);  // past the 0.1 s time-out
      EXPECT_EQ(pk_free_bytes(-1), 82048) << "fragments released";
      for (auto &s : g_sent) EXPECT_NE(s.bytes[20], 0) << "no reply from a broken set";
    }
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(IpStackImage, PingMatchesRepliesAndTimesOut) {
  boot([] {
    link_up();
    g_echo_peer = kPeer;
    EXPECT_EQ(ping4(kPeer, 64), 0);
    ping4_params p{PING_P_ADDR | PING_P_SIZE, kPeer, 0, 1400, 0, 0};
    ping_outcome o{};
    EXPECT_EQ(ping4_ext(&p, &o), 0);
    EXPECT_STREQ(o.text, "Ping Reply");
    EXPECT_EQ(ping4(kRemote, 64), 1);  // nobody answers
    EXPECT_EQ(ping4(0, 64), PING_INVALID);
    EXPECT_EQ(ping4(kPeer, 65508), PING_INVALID);
    p = ping4_params{PING_P_ADDR | PING_P_SOURCE, kPeer, ip(1, 2, 3, 4), 0, 0, 0};
    EXPECT_EQ(ping4_ext(&p, &o), -1);
    EXPECT_STREQ(o.text, "Bind Failure");
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(IpStackImage, SourceFilterDropsDeniedPeers) {
  boot([] {
    link_up();
    const Bytes echo = ipv4(kPeer, kOurs, 1, icmp(8, 1, 1, 8));
    EXPECT_EQ(add_filter_ipv4(reinterpret_cast<const uint8_t *>(&kPeer), FILTER_DENY), 0);
    inject(echo);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(mib(ipFilterDrops), 1u);
    // Through the 40-byte request record: remove it, and the echo is answered.
    uint8_t rec[FILTER_RECORD_BYTES] = {};
    rec[0] = 3;
    std::memcpy(rec + 24, &kPeer, 4);
    EXPECT_EQ(filter_record_apply(FILTER_REQ_REMOVE, rec, sizeof rec), 0);
    inject(echo);
    EXPECT_EQ(g_sent.size(), 1u);
    // The default capacity is 10: the eleventh entry fails.
    for (int i = 0; i < 10; ++i) {
      const uint32_t a = ip(10, 9, 0, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(add_filter_ipv4(reinterpret_cast<const uint8_t *>(&a), FILTER_ALLOW), 0);
    }
    const uint32_t a = ip(10, 9, 0, 99);
    EXPECT_EQ(add_filter_ipv4(reinterpret_cast<const uint8_t *>(&a), FILTER_ALLOW), -1);
  });
}

TEST(IpStackImage, ArpAnswersAndResolvesOnTheLan) {
  boot([] {
    const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x20};
    const uint32_t host = ip(192, 168, 225, 20), us = ip(192, 168, 225, 1);
    Bytes f(42);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(&f[6], host_mac, 6);
    f[12] = 0x08; f[13] = 0x06; f[15] = 1; f[16] = 0x08; f[18] = 6; f[19] = 4; f[21] = 1;
    std::memcpy(&f[22], host_mac, 6);
    std::memcpy(&f[28], &host, 4);
    std::memcpy(&f[38], &us, 4);
    inject(f, 5);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].slot, 5);
    EXPECT_EQ(g_sent[0].bytes[21], 2);  // a reply
    EXPECT_EQ(std::memcmp(&g_sent[0].bytes[0], host_mac, 6), 0);
    // The requester is now known: an echo from it is answered at once.
    g_sent.clear();
    Bytes e(14);
    uint8_t our_mac[6];
    std::memcpy(our_mac, net_if_at(5)->mac, 6);
    std::memcpy(&e[0], our_mac, 6);
    std::memcpy(&e[6], host_mac, 6);
    e[12] = 0x08;
    const Bytes d = ipv4(host, us, 1, icmp(8, 3, 1, 8));
    e.insert(e.end(), d.begin(), d.end());
    inject(e, 5);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(std::memcmp(&g_sent[0].bytes[0], host_mac, 6), 0);
    EXPECT_EQ(g_sent[0].bytes[34], 0);  // echo reply after the Ethernet header
    // Short or foreign ARP frames are dropped and counted.
    const uint32_t before = net_if_at(5)->mib.ifInDiscards;
    inject(Bytes(f.begin(), f.begin() + 30), 5);
    Bytes foreign = f;
    foreign[18] = 8;
    inject(foreign, 5);
    EXPECT_EQ(net_if_at(5)->mib.ifInDiscards, before + 2);
    uint32_t st[ARP_STAT_WORDS];
    arp_stats_get(st);
    EXPECT_EQ(st[3], 1u);
  });
}

}  // namespace
