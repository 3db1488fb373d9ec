// The IP stack in the booted image: datagrams in through the link receive
// entry, what the stack transmits captured at the interfaces' send hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hw/watchdog.h"
#include "in_process_image.h"
#include "ipstack_fixture.h"
#include "net_filter.h"
#include "net_ping.h"
#include "net_port.h"
#include "plix.h"

namespace {

using namespace ipstack_fixture;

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
    // The module-request ranges: ping answers through 0x10296, the socket
    // calls through 0x10277 (a bad family is 1); the ranges of the parts
    // still to come answer -1.
    const plix_handler_t ping = plix_handler_at(0x10296 - PLIX_REQUEST_BASE);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping(0x10296, ip(127, 0, 0, 1), 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    const plix_handler_t sockets = plix_handler_at(0x10277 - PLIX_REQUEST_BASE);
    ASSERT_NE(sockets, nullptr);
    EXPECT_EQ(sockets(0x10277, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    for (uint32_t request : {0x102D0u, 0x102C5u}) {
      const plix_handler_t h = plix_handler_at(request - PLIX_REQUEST_BASE);
      ASSERT_NE(h, nullptr) << std::hex << request;
      EXPECT_EQ(h(request, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    }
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

TEST(IpStackImage, EthernetFramesWithNothingBehindTheHeaderAreDropped) {
  boot([] {
    for (uint32_t len : {1u, 13u, 14u}) {
      const uint32_t drops = net_link_rx_drops(), discards = net_if_at(5)->mib.ifInDiscards;
      Bytes f(len, 0xFF);
      EXPECT_EQ(net_link_receive(5, f.data(), len), -1) << len;
      EXPECT_EQ(net_link_rx_drops(), drops + 1) << len;
      EXPECT_EQ(net_if_at(5)->mib.ifInDiscards, discards + 1) << len;
    }
    Bytes f(15, 0xFF);
    EXPECT_EQ(net_link_receive(5, f.data(), 15), 0);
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

namespace {

// Datagrams that must never be answered with an ICMP error, though each
// would get one were it an ordinary datagram (TTL 1 to be forwarded).
TEST(IpStackImage, NoIcmpErrorAboutErrorsBroadcastsOrLaterFragments) {
  boot([] {
    link_up();
    Bytes error = icmp(3, 0, 0, 28);
    error[2] = error[3] = 0;
    const uint16_t c = static_cast<uint16_t>(~sum(error.data(), error.size()));
    error[2] = static_cast<uint8_t>(c >> 8);
    error[3] = static_cast<uint8_t>(c);
    struct Case {
      const char *what;
      Bytes frame;
      int slot;
    };
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x21};
    const Case cases[] = {
        {"an ICMP error", ipv4(kPeer, kRemote, 1, error, 1), 0},
        {"a later fragment", ipv4(kPeer, kRemote, 17, Bytes(16), 1, 9, 0x2001), 0},
        {"source 0.0.0.0", ipv4(0, kRemote, 17, Bytes(8), 1), 0},
        {"source multicast", ipv4(ip(224, 0, 0, 9), kRemote, 17, Bytes(8), 1), 0},
        {"a link broadcast",
         eth(bcast, host, 0x0800, ipv4(ip(192, 168, 225, 21), kRemote, 17, Bytes(8), 1)), 5},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      g_sent.clear();
      const uint32_t before = mib(ipOutDiscards, k.slot);
      inject(k.frame, k.slot);
      EXPECT_EQ(mib(ipOutDiscards, k.slot), before + 1);
      EXPECT_TRUE(g_sent.empty());
    }
    // An ICMP message shorter than its 8-byte header is an input error.
    inject(ipv4(kPeer, kOurs, 1, Bytes(4)));
    EXPECT_EQ(icmpmib(icmpInErrors), 1u);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// Only an answer from the pinged host with our identifier and sequence is a
// reply; an error quoting our echo ends the ping with its text.
TEST(IpStackImage, PingOutcomes) {
  boot([] {
    link_up();
    struct Case {
      const char *what;
      std::function<Bytes(const Bytes &)> answer;
      int result;
      const char *text;
    };
    const Case cases[] = {
        {"reply", [](const Bytes &b) { return echo_answer(b); }, 0, "Ping Reply"},
        {"reply from another host",
         [](const Bytes &b) {
           Bytes r = echo_answer(b);
           const uint32_t other = ip(10, 64, 0, 3);
           std::memcpy(&r[12], &other, 4);
           reseal(r);
           return r;
         },
         -1, "Request timeout"},
        {"reply with another sequence",
         [](const Bytes &b) {
           Bytes q = b;
           q[27] ^= 1;
           q[22] = q[23] = 0;
           const uint16_t c = static_cast<uint16_t>(~sum(&q[20], q.size() - 20));
           q[22] = static_cast<uint8_t>(c >> 8);
           q[23] = static_cast<uint8_t>(c);
           return echo_answer(q);
         },
         -1, "Request timeout"},
        {"port unreachable quoting the echo",
         [](const Bytes &b) {
           Bytes m = icmp(3, 0, 0, 0);
           m[1] = 3;
           m.insert(m.end(), b.begin(), b.begin() + 28);
           m[2] = m[3] = 0;
           const uint16_t c = static_cast<uint16_t>(~sum(m.data(), m.size()));
           m[2] = static_cast<uint8_t>(c >> 8);
           m[3] = static_cast<uint8_t>(c);
           return ipv4(kPeer, kOurs, 1, m);
         },
         -1, "Destination port unreachable"},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      g_on_send = [&](int slot, const Bytes &b) {
        if (b[9] != 1 || b[20] != 8) return;
        const Bytes r = k.answer(b);
        net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
      };
      ping4_params p{PING_P_ADDR, kPeer, 0, 0, 0, 0};
      ping_outcome o{};
      EXPECT_EQ(ping4_ext(&p, &o), k.result);
      EXPECT_STREQ(o.text, k.text);
    }
    g_on_send = nullptr;
    // Loopback answers itself.
    EXPECT_EQ(ping4(ip(127, 0, 0, 1), 300), 0);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(IpStackImage, ArpResolvesBeforeSendingAndGivesUpAfterThreeRequests) {
  boot([] {
    const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x20};
    const uint32_t host = ip(192, 168, 225, 20), us = ip(192, 168, 225, 1);
    // The LAN host answers ARP requests for its address and echoes.
    g_on_send = [&](int slot, const Bytes &f) {
      if (slot != NET_IF_SLOT_ECM) return;
      if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && std::memcmp(&f[38], &host, 4) == 0) {
        Bytes a(f.begin() + 14, f.end());
        a[7] = 2;
        std::memcpy(&a[8], host_mac, 6);
        std::memcpy(&a[14], &host, 4);
        std::memcpy(&a[18], &f[6], 6);
        std::memcpy(&a[24], &us, 4);
        const Bytes r = eth(&f[6], host_mac, 0x0806, a);
        net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
      } else if (f[12] == 0x08 && f[13] == 0x00 && f[34] == 8) {
        const Bytes r = eth(&f[6], host_mac, 0x0800, echo_answer(Bytes(f.begin() + 14, f.end())));
        net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
      }
    };
    EXPECT_EQ(ping4(host, 32), 0);
    ASSERT_GE(g_sent.size(), 2u);
    EXPECT_EQ(std::memcmp(&g_sent[0].bytes[0], "\xFF\xFF\xFF\xFF\xFF\xFF", 6), 0);  // one request
    EXPECT_EQ(g_sent[0].bytes[13], 0x06);
    EXPECT_EQ(std::memcmp(&g_sent[1].bytes[0], host_mac, 6), 0);  // then the echo
    // A silent address: three requests a second apart, then the packet is
    // released.
    g_sent.clear();
    ping4_params p{PING_P_ADDR | PING_P_TIMEOUT, ip(192, 168, 225, 30), 0, 0, 5000, 0};
    ping_outcome o{};
    EXPECT_EQ(ping4_ext(&p, &o), -1);
    size_t requests = 0;
    for (auto &s : g_sent) requests += s.bytes[13] == 0x06;
    EXPECT_EQ(requests, 3u);
    // The subnet broadcast goes to the broadcast link address without a request.
    g_sent.clear();
    g_on_send = [](int, const Bytes &) {};
    p = ping4_params{PING_P_ADDR | PING_P_TIMEOUT, ip(192, 168, 225, 255), 0, 0, 100, 0};
    ping4_ext(&p, &o);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes[13], 0x00);
    EXPECT_EQ(std::memcmp(&g_sent[0].bytes[0], "\xFF\xFF\xFF\xFF\xFF\xFF", 6), 0);
    time_sleep_ms(2000);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// Pools: sizes chosen by length, double release counted and harmless,
// shared buffers held until the last reference, bad pool requests refused.
TEST(IpStackImage, PacketPoolsHoldTheirInvariants) {
  boot([] {
    pkt_buf *small = pk_alloc(100, 0);
    pkt_buf *mid = pk_alloc(600, 0);
    ASSERT_TRUE(small && mid);
    EXPECT_EQ(small->buf_size, 128u);
    EXPECT_EQ(mid->buf_size, 2020u);
    EXPECT_EQ(pk_alloc(3000, 1), nullptr);
    pk_free(small);
    const int free_before = pk_free_bytes(-1);
    pk_free(small);  // a second release
    EXPECT_EQ(pk_free_bytes(-1), free_before);
    uint32_t errors[4];
    pk_error_counts(errors);
    EXPECT_EQ(errors[2], 1u);
    mid->refs = 2;
    pk_free(mid);
    EXPECT_EQ(pk_free_bytes(-1), free_before);
    pk_free(mid);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
    EXPECT_EQ(pk_init(100, 10), -1);
    EXPECT_EQ(pk_init(128, 61), -1);
    EXPECT_EQ(pk_init(512, 4), -1);  // that size exists
    EXPECT_EQ(pk_init(1024, 4), -1);  // a fourth pool
    EXPECT_EQ(pk_pool_count(), 3);
    // Checksums over a chain split on an odd byte equal the flat sum.
    pkt_buf *a = pk_alloc(128, 1), *b = pk_alloc(128, 1);
    for (int i = 0; i < 33; ++i) a->data[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 40; ++i) b->data[i] = static_cast<uint8_t>(i * 7 + 231);
    a->len = 33;
    b->len = 40;
    a->chain_next = b;
    a->total_len = 73;
    uint8_t flat[73];
    ASSERT_EQ(pk_copy_out(a, 0, flat, 73), 73);
    EXPECT_EQ(pk_cksum(a, 0, 0), sum(flat, 73));
    EXPECT_EQ(pk_trim_tail(a, 74), -1);
    EXPECT_EQ(pk_trim_tail(a, 73), 0);
    EXPECT_EQ(a->total_len, 0u);
    pk_free(a);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
    // Profiles rebuild the pools; a user table too; back to profile 1.
    EXPECT_EQ(pk_profile_switch(2), 0);
    EXPECT_EQ(pk_free_bytes(-1), 4 * 128 + 8 * 512 + 6 * 1520);
    const pk_pool_entry user[] = {{2, 256}, {2, 4096}};
    EXPECT_EQ(pk_profile_set_user(user, 2), 0);
    int profile = 0, entries = 0;
    const pk_pool_entry *table = nullptr;
    pk_profile_get(&table, &entries, &profile);
    EXPECT_EQ(profile, 4);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(pk_free_bytes(-1), 2 * 256 + 2 * 4096);
    const pk_pool_entry odd[] = {{2, 130}};
    EXPECT_EQ(pk_profile_set_user(odd, 1), -1);
    EXPECT_EQ(pk_profile_switch(5), -1);
    EXPECT_EQ(pk_profile_switch(1), 0);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

}  // namespace

namespace {

// Fragments of one datagram put back together by the test's peer: the
// whole datagram once every byte came, else empty.
struct PeerReassembly {
  Bytes header;
  std::vector<uint8_t> data = std::vector<uint8_t>(70000);
  std::vector<bool> have = std::vector<bool>(70000);
  size_t total = 0;
  Bytes add(const Bytes &f) {
    const size_t hl = (f[0] & 0xF) * 4u;
    const uint16_t fw = static_cast<uint16_t>((f[6] << 8) | f[7]);
    const size_t off = (fw & 0x1FFF) * 8u, len = f.size() - hl;
    if (off == 0) header.assign(f.begin(), f.begin() + static_cast<long>(hl));
    if (!(fw & 0x2000)) total = off + len;
    for (size_t i = 0; i < len; ++i) {
      data[off + i] = f[hl + i];
      have[off + i] = true;
    }
    if (!total || header.empty() || !std::all_of(have.begin(), have.begin() + static_cast<long>(total),
                                                  [](bool b) { return b; }))
      return {};
    Bytes whole = header;
    whole.insert(whole.end(), data.begin(), data.begin() + static_cast<long>(total));
    whole[2] = static_cast<uint8_t>(whole.size() >> 8);
    whole[3] = static_cast<uint8_t>(whole.size());
    whole[6] = whole[7] = 0;
    reseal(whole);
    return whole;
  }
};

std::vector<Bytes> split(const Bytes &d, size_t per) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < d.size() - 20; off += per) out.push_back(frag(d, static_cast<uint32_t>(off),
                                                                        static_cast<uint32_t>(std::min(per, d.size() - 20 - off)),
                                                                        off + per < d.size() - 20));
  return out;
}

// Large echoes both ways: the module's reply to an 8000-byte request leaves
// as fragments, and its own 4000-byte ping is answered by a peer that
// reassembles and fragments as a Linux host does.
TEST(IpStackImage, LargeEchoesTravelAsFragments) {
  boot([] {
    link_up();
    PeerReassembly got;
    Bytes reply;
    g_on_send = [&](int, const Bytes &b) {
      Bytes w = got.add(b);
      if (!w.empty()) reply = w;
    };
    // All fragments within the 0.1 s reassembly time.
    for (const Bytes &f : split(ipv4(kPeer, kOurs, 1, icmp(8, 5, 1, 8000 - 28)), 1480))
      net_link_receive(0, f.data(), static_cast<uint32_t>(f.size()));
    time_sleep_ms(20);
    ASSERT_EQ(reply.size(), 8000u);
    EXPECT_GT(g_sent.size(), 5u);
    EXPECT_EQ(reply[20], 0);
    EXPECT_EQ(sum(&reply[20], reply.size() - 20), 0xFFFF);

    // Overlapping pieces (one across a boundary, one inside another) are
    // counted once: the answer carries exactly the request's bytes.
    const Bytes request = ipv4(kPeer, kOurs, 1, icmp(8, 6, 1, 3000 - 28), 64, 0x77);
    std::vector<Bytes> pieces = split(request, 1480);
    pieces.insert(pieces.begin() + 1, frag(request, 1400, 160, true));
    pieces.push_back(frag(request, 16, 64, true));
    for (Bytes &f : pieces) {
      f[4] = 0x00;
      f[5] = 0x77;
      reseal(f);
    }
    got = PeerReassembly{};
    reply.clear();
    for (const Bytes &f : pieces) net_link_receive(0, f.data(), static_cast<uint32_t>(f.size()));
    time_sleep_ms(20);
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), request.begin() + 28));

    PeerReassembly peer;
    g_on_send = [&](int slot, const Bytes &b) {
      Bytes w = peer.add(b);
      if (w.empty()) return;
      for (const Bytes &f : split(echo_answer(w), 1480))
        net_link_receive(slot, f.data(), static_cast<uint32_t>(f.size()));
    };
    EXPECT_EQ(ping4(kPeer, 4000), 0);
    g_on_send = nullptr;
    time_sleep_ms(200);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

}  // namespace

namespace {

// Between the LAN and a data call: a datagram from the LAN host to a remote
// address leaves on the data link with its TTL one lower and a good header
// checksum; the answer comes back to the LAN host through ARP.
TEST(IpStackImage, ForwardsBetweenTheLanAndADataCall) {
  boot([] {
    link_up();
    const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x20};
    const uint32_t host = ip(192, 168, 225, 20);
    const Bytes out = ipv4(host, kRemote, 17, Bytes(32), 9);
    inject(eth(net_if_at(5)->mac, host_mac, 0x0800, out), 5);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].slot, 0);
    EXPECT_EQ(g_sent[0].bytes[8], 8);
    EXPECT_EQ(sum(g_sent[0].bytes.data(), 20), 0xFFFF);
    EXPECT_EQ(mib(ipForwDatagrams, 5), 1u);

    g_sent.clear();
    g_on_send = [&](int slot, const Bytes &f) {
      if (slot == 5 && f[13] == 0x06 && f[21] == 1) {  // answer the ARP request
        Bytes a(f.begin() + 14, f.end());
        a[7] = 2;
        std::memcpy(&a[18], &a[8], 10);
        std::memcpy(&a[8], host_mac, 6);
        std::memcpy(&a[14], &host, 4);
        const Bytes r = eth(&f[6], host_mac, 0x0806, a);
        net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
      }
    };
    inject(ipv4(kRemote, host, 17, Bytes(32), 9));
    ASSERT_EQ(g_sent.size(), 2u);  // the request, then the datagram
    EXPECT_EQ(g_sent[1].slot, 5);
    EXPECT_EQ(std::memcmp(&g_sent[1].bytes[0], host_mac, 6), 0);
    EXPECT_EQ(g_sent[1].bytes[14 + 8], 8);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

}  // namespace

// Without link drivers the data links and the LAN stay down and start-up
// goes on: the stack is up and loopback answers.
TEST(IpStackImage, StartsWithoutItsLinks) {
  g_sent.clear();
  net_link_drivers_set(nullptr);
  ASSERT_EQ(testsupport::run_in_process_image([] {
              EXPECT_TRUE(net_stack_is_up());
              for (int slot : {0, 3, 5}) {
                net_if_info info;
                ASSERT_EQ(net_if_info_get(slot, &info), 0);
                EXPECT_EQ(info.oper, 2u) << info.name;
              }
              EXPECT_EQ(ping4(ip(127, 0, 0, 1), 64), 0);
              EXPECT_EQ(pk_free_bytes(-1), 82048);
            }),
            0);
}

namespace {

Bytes icmp_about(uint8_t type, uint8_t code, uint32_t word, const Bytes &quoted) {
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  std::memcpy(&m[4], &word, 4);
  m.insert(m.end(), quoted.begin(), quoted.begin() + 28);
  const uint16_t c = static_cast<uint16_t>(~sum(m.data(), m.size()));
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

bool has_route_to(uint32_t dst, uint32_t *via) {
  for (int i = 0; i < 16; ++i) {
    ipv4_route_info r;
    if (ipv4_route_info_get(i, &r) == 0 && r.dest == dst && r.proto == 4) {
      *via = r.next_hop;
      return true;
    }
  }
  return false;
}

// A redirect is taken only from the current first hop, for a gateway on
// the receiving interface's subnet; a timestamp request is answered.
TEST(IpStackImage, RedirectsAndTimestamps) {
  boot([] {
    net_if_addr_record r{};
    r.family = NET_FAMILY_IPV4;
    std::memcpy(r.addr, &kOurs, 4);
    std::memcpy(r.gateway, &kGw, 4);
    const uint32_t mask = ip(255, 255, 255, 0);
    std::memcpy(r.mask, &mask, 4);
    ASSERT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), 0);
    const Bytes quoted = ipv4(kOurs, kRemote, 17, Bytes(8));
    uint32_t via = 0;
    inject(ipv4(ip(10, 64, 0, 9), kOurs, 1, icmp_about(5, 1, ip(10, 64, 0, 5), quoted)));
    EXPECT_FALSE(has_route_to(kRemote, &via)) << "not from the gateway";
    inject(ipv4(kGw, kOurs, 1, icmp_about(5, 1, ip(10, 99, 0, 5), quoted)));
    EXPECT_FALSE(has_route_to(kRemote, &via)) << "gateway off the subnet";
    inject(ipv4(kGw, kOurs, 1, icmp_about(5, 1, ip(10, 64, 0, 5), quoted)));
    ASSERT_TRUE(has_route_to(kRemote, &via));
    EXPECT_EQ(via, ip(10, 64, 0, 5));
    EXPECT_EQ(icmpmib(icmpInRedirects), 3u);

    g_sent.clear();
    Bytes ts = icmp(13, 4, 1, 12);
    inject(ipv4(kPeer, kOurs, 1, ts));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes[20], 14);
    EXPECT_EQ(sum(&g_sent[0].bytes[20], g_sent[0].bytes.size() - 20), 0xFFFF);
    EXPECT_EQ(icmpmib(icmpOutTimestampReps), 1u);
  });
}

}  // namespace

namespace {

Bytes lan_arp_request() {
  const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x20};
  const uint32_t host = ip(192, 168, 225, 20), us = ip(192, 168, 225, 1);
  Bytes a(28);
  a[1] = 1;
  a[2] = 0x08;
  a[4] = 6;
  a[5] = 4;
  a[7] = 1;
  std::memcpy(&a[8], host_mac, 6);
  std::memcpy(&a[14], &host, 4);
  std::memcpy(&a[24], &us, 4);
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return eth(bcast, host_mac, 0x0806, a);
}

// The LAN function hands over a frame while the stack is still starting
// (its registration, step 9): the frame waits on the receive queue and is
// answered once the stack is up.
int ecm_register_with_early_frame() {
  const Bytes f = lan_arp_request();
  net_link_receive(NET_IF_SLOT_ECM, f.data(), static_cast<uint32_t>(f.size()));
  return 0;
}
const net_link_driver kEarlyDriver = {open_ok, data_send, ecm_register_with_early_frame, mac, ecm_send, nullptr};

}  // namespace

TEST(IpStackImage, AFrameReceivedDuringStartUpIsServedOnceUp) {
  g_sent.clear();
  g_on_send = nullptr;
  net_link_drivers_set(&kEarlyDriver);
  ASSERT_EQ(testsupport::run_in_process_image([] {
              time_sleep_ms(20);
              ASSERT_EQ(g_sent.size(), 1u);
              EXPECT_EQ(g_sent[0].slot, NET_IF_SLOT_ECM);
              EXPECT_EQ(g_sent[0].bytes[21], 2);  // the ARP reply
            }),
            0);
}

namespace {

std::atomic<int> g_try_result{1};
void try_lock_7(void *) {
  g_try_result = net_res_lock(NET_RES_DNS, 0);
  if (g_try_result == 0) net_res_unlock(NET_RES_DNS);
}

int try_from_other_task() {
  g_try_result = 1;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "try_lock");
  zelt_thread_attr_set_priority(&a, 100);
  zelt_thread_attr_set_stack_size(&a, 4096);
  zelt_thread_t t;
  EXPECT_EQ(zelt_thread_create(&t, &a, try_lock_7, nullptr), 0);
  time_sleep_ms(20);
  return g_try_result;
}

// Resource locks: taken again by their owner (and released as often), a
// single attempt from another task fails at once while held, and numbers
// past 15 are refused.
TEST(IpStackImage, ResourceLocks) {
  boot([] {
    EXPECT_EQ(net_res_lock(16, NET_WAIT_FOREVER), -1);
    EXPECT_EQ(net_res_lock(NET_RES_DNS, NET_WAIT_FOREVER), 0);
    EXPECT_EQ(net_res_lock(NET_RES_DNS, 0), 0);
    EXPECT_EQ(net_res_unlock(NET_RES_DNS), 0);
    EXPECT_EQ(try_from_other_task(), -2);
    EXPECT_EQ(net_res_unlock(NET_RES_DNS), 0);
    EXPECT_EQ(try_from_other_task(), 0);
    // Stack time runs at 19,200 units a second.
    const uint64_t t0 = net_time_ms();
    time_sleep_ms(1000);
    EXPECT_NEAR(static_cast<double>(net_time_ms() - t0), 19200.0, 400.0);
  });
}

// A broken invariant: net_panic holds the CPU with interrupts masked, so
// no other thread runs again (a busy one, one its sleep would wake, the dog
// task) and the watchdog's bite ends the run. On the host's clock, so the
// host-side watch sees the threads standing before the bite comes (it
// ends the run itself when a thread ran on, or no bite came).
TEST(IpStackImage, NetPanicStopsEveryThreadUntilTheWatchdogBites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<uint32_t> g_ticks{0};
  static std::atomic<bool> g_panicking{false};
  EXPECT_EXIT(
      {
        // A host thread, outside the simulated CPU, watches the ticker.
        std::thread([] {
          while (!g_panicking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const uint32_t before = g_ticks;
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          if (g_ticks != before) {
            std::fprintf(stderr, "a thread ran on\n");
            std::_Exit(1);
          }
          std::fprintf(stderr, "no thread ran after the panic\n");
          // The bite is due 390 ms after the last pet, and 3 s of host
          // slack later on the host's clock.
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::fprintf(stderr, "no bite\n");
          std::_Exit(2);
        }).detach();
        testsupport::InProcessImageOptions opt;
        opt.virtual_time = false;
        testsupport::run_in_process_image(
            [] {
              hw_watchdog_state wd{};
              for (int i = 0; i < 500 && wd.bark_time == 0; i++) {
                zelt_sleep(1);
                hw_watchdog_state_get(&wd);
              }
              zelt_thread_t t = nullptr;
              net_task_create(
                  [](void *) {
                    for (;;) {
                      ++g_ticks;
                      net_task_sleep(NET_TICKS_10MS);
                    }
                  },
                  8192, "ticker", 30, 0, nullptr, &t);
              zelt_sleep(50);
              g_panicking = true;
              net_panic("test: broken invariant");
            },
            opt);
      },
      testing::ExitedWithCode(HW_WDOG_BITE_EXIT_CODE), "no thread ran after the panic");
}

}  // namespace
