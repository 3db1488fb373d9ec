// UDP through the platform socket API in the booted stack: datagrams both
// ways at the sizes that matter (one buffer, the largest unfragmented, the
// first fragmented, a chain), checksums, port-unreachable answers and their
// absence for broadcasts, an unreachable reported on a connected socket,
// truncation, time-outs and bind conflicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ipstack_fixture.h"
#include "ipstack_internal.h"
#include "net_sock_stats.h"
#include "net_socket.h"
#include "net_udp.h"
#include "plix_socket.h"
#include "timer.h"

namespace {

using namespace ipstack_fixture;

// Builds a UDP datagram for ipv4() to wrap. Ports are in host order, while src and dst are copied
// as they lie in memory and so must already be in network order. With with_sum false the checksum
// field stays 0, which in UDP over IPv4 means that the sender computed none.
Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload, uint32_t src, uint32_t dst,
          bool with_sum = true) {
  Bytes u(8 + payload.size());
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(u.size() >> 8);
  u[5] = static_cast<uint8_t>(u.size());
  std::memcpy(&u[8], payload.data(), payload.size());
  if (with_sum) {
    // The pseudo-header of addresses, protocol 17 and UDP length is summed but never sent. Byte 8
    // stays zero, and the length is copied from u[4] and u[5], so those must be filled in first.
    Bytes ph(12);
    std::memcpy(&ph[0], &src, 4);
    std::memcpy(&ph[4], &dst, 4);
    ph[9] = 17;
    ph[10] = u[4];
    ph[11] = u[5];
    // The pseudo-header's sum is the starting value for the datagram's. The checksum field must
    // still be zero here.
    uint16_t c = static_cast<uint16_t>(~sum(u.data(), u.size(), sum(ph.data(), 12)));
    // A checksum that comes out as 0 goes out as 0xFFFF, its equal in one's complement, since 0
    // would read as "no checksum".
    if (c == 0) c = 0xFFFF;
    u[6] = static_cast<uint8_t>(c >> 8);
    u[7] = static_cast<uint8_t>(c);
  }
  return u;
}

// Bytes step by 7 modulo 256, so data put at a wrong place shows: a shift by one full fragment,
// 1480 bytes, changes each byte by 120.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// Swaps the port into network order for a little-endian machine, 7000 (0x1B58) becoming 0x581B.
// The address is taken as given, already in network order, and 0 leaves it unspecified for a bind.
plix_sockaddr_in sa(uint32_t addr, uint16_t port) {
  plix_sockaddr_in a{};
  a.family = 2;
  a.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  a.addr = addr;
  return a;
}

// Port 0 skips the bind. A failure is recorded but does not stop the test, and the caller has to
// close the handle.
int32_t udp_socket(uint16_t port) {
  const int32_t h = plix_socket(2, 2, 0);
  EXPECT_GT(h, 0);
  if (port) {
    const plix_sockaddr_in a = sa(0, port);
    EXPECT_EQ(plix_bind(h, &a, sizeof a), 0);
  }
  return h;
}

// The UDP datagrams sent, reassembled from their fragments (by IP id).
std::vector<Bytes> sent_udp() {
  std::vector<Bytes> out;
  std::vector<std::pair<uint16_t, Bytes>> partial;
  for (const Sent &s : g_sent) {
    const Bytes &b = s.bytes;
    if (b.size() < 20 || b[9] != 17) continue;
    const size_t hl = (b[0] & 0xF) * 4u;
    const uint16_t id = static_cast<uint16_t>((b[4] << 8) | b[5]);
    const uint16_t frag = static_cast<uint16_t>((b[6] << 8) | b[7]);
    // The header counts offsets in units of 8 bytes, so a field of 185 means byte 1480.
    const size_t off = (frag & 0x1FFF) * 8u;
    const bool more = frag & 0x2000;
    if (!more && off == 0) {
      out.emplace_back(b.begin() + hl, b.end());
      continue;
    }
    auto it = std::find_if(partial.begin(), partial.end(), [&](auto &p) { return p.first == id; });
    if (it == partial.end()) {
      partial.push_back({id, {}});
      it = partial.end() - 1;
    }
    // The buffer grows to the end of this piece. For 1473 bytes of data the UDP datagram has 1481:
    // the first fragment makes it 1480 long, the second adds one byte at offset 1480.
    if (it->second.size() < off + b.size() - hl) it->second.resize(off + b.size() - hl);
    std::memcpy(&it->second[off], &b[hl], b.size() - hl);
    // The datagram counts as complete when the fragment without the more-fragments bit is met, so
    // this relies on the stack sending that one last. A missing middle piece would stay as zeros
    // and fail the caller's comparison.
    if (!more) out.push_back(it->second);
  }
  return out;
}

TEST(SockUdp, DatagramsGoBothWaysAtEverySizeWithGoodChecksums) {
  boot([] {
    link_up();
    const int32_t h = udp_socket(7000);
    // 1472 is the 1500-byte MTU less 20 bytes of IP and 8 of UDP header, so 1473 is the first size
    // that needs two fragments. 8000 makes 8008 bytes of IP payload and six fragments.
    for (size_t size : {size_t{1}, size_t{1472}, size_t{1473}, size_t{8000}}) {
      SCOPED_TRACE(size);
      // sent_udp() reads the whole list, so the previous size's reply must go first.
      g_sent.clear();
      const Bytes data = pattern(size, static_cast<uint8_t>(size));
      // In: fragments as the peer's IP would send them.
      const Bytes dgram = ipv4(kPeer, kOurs, 17, udp(9000, 7000, data, kPeer, kOurs));
      if (dgram.size() <= 1500) {
        inject(dgram);
      } else {
        const Bytes body(dgram.begin() + 20, dgram.end());
        // Each piece except the last must be a multiple of 8 bytes, and 1480 is the largest that
        // fits the MTU. For 8000 bytes the last piece starts at 7400 (offset field 925) and holds
        // 608.
        for (size_t off = 0; off < body.size(); off += 1480) {
          const size_t n = std::min<size_t>(1480, body.size() - off);
          const bool more = off + n < body.size();
          // The pieces share identification 99, which ties them together. The UDP checksum was
          // computed over the whole datagram before the split, so it only holds if reassembly is
          // right.
          inject(ipv4(kPeer, kOurs, 17, Bytes(body.begin() + off, body.begin() + off + n), 64, 99,
                      static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8))));
        }
      }
      Bytes got(9000);
      plix_sockaddr_in from{};
      int32_t fromlen = sizeof from;
      ASSERT_EQ(plix_recvfrom(h, got.data(), static_cast<int32_t>(got.size()), 0, &from, &fromlen),
                static_cast<int32_t>(size));
      got.resize(size);
      EXPECT_EQ(got, data);
      EXPECT_EQ(from.addr, kPeer);
      EXPECT_EQ(from.port, sa(0, 9000).port);
      EXPECT_EQ(fromlen, 16);
      // Out: the same bytes back to the peer.
      const plix_sockaddr_in to = sa(kPeer, 9000);
      ASSERT_EQ(plix_sendto(h, data.data(), static_cast<int32_t>(size), 0, &to, sizeof to),
                static_cast<int32_t>(size))
          << plix_errno(h);
      time_sleep_ms(20);
      const std::vector<Bytes> out = sent_udp();
      ASSERT_EQ(out.size(), 1u);
      const Bytes &u = out[0];
      ASSERT_EQ(u.size(), size + 8);
      EXPECT_EQ((u[0] << 8) | u[1], 7000);
      EXPECT_EQ((u[2] << 8) | u[3], 9000);
      Bytes ph(12);
      std::memcpy(&ph[0], &kOurs, 4);
      std::memcpy(&ph[4], &kPeer, 4);
      ph[9] = 17;
      ph[10] = u[4];
      ph[11] = u[5];
      // Summed with its checksum field included, an intact datagram gives 0xFFFF.
      EXPECT_EQ(sum(u.data(), u.size(), sum(ph.data(), 12)), 0xFFFF);
      EXPECT_EQ(Bytes(u.begin() + 8, u.end()), data);
    }
    EXPECT_EQ(plix_socketclose(h), 0);
    time_sleep_ms(20);
    net::mbuf_figures f;
    net::mbuf_figures_get(&f);
    // With the socket closed no mbuf may remain in use, and the packet pools must be back at their
    // full figure. A buffer lost on either path, fragments included, shows here.
    EXPECT_EQ(f.in_use, 0u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(SockUdp, UnboundPortsAnswerUnreachableButBroadcastsDoNot) {
  boot([] {
    link_up();
    // The last address of the /30 that holds both the peer and the module, hence the subnet's
    // broadcast address.
    const uint32_t bcast = ip(10, 64, 0, 3);
    struct Case {
      uint32_t dst;
      bool answered;
    } cases[] = {{kOurs, true}, {bcast, false}, {0xFFFFFFFFu, false}};
    for (const Case &c : cases) {
      g_sent.clear();
      // The checksum is made for the case's own destination, so silence on a broadcast cannot come
      // from a bad checksum.
      inject(ipv4(kPeer, c.dst, 17, udp(9000, 4444, pattern(10, 1), kPeer, c.dst)));
      size_t unreach = 0;
      // Counts ICMP (protocol 1) messages of type 3, code 3. Bytes 20 and 21 are type and code
      // because the IP header is taken to have no options.
      for (const Sent &s : g_sent)
        if (s.bytes.size() > 21 && s.bytes[9] == 1 && s.bytes[20] == 3 && s.bytes[21] == 3) ++unreach;
      EXPECT_EQ(unreach, c.answered ? 1u : 0u) << c.dst;
    }
  });
}

TEST(SockUdp, AFloodAtOnePortHoldsAQuarterOfTheBuffersTheRestIsDroppedAndCounted) {
  boot([] {
    link_up();
    const int32_t h = udp_socket(7001);
    net::sock_figures before{};
    // The drop counter is compared as a difference, so drops from before the flood do not matter.
    net::sock_figures_get(&before);
    const uint32_t bound = net::so_dgram_queue_buffers();
    EXPECT_EQ(bound, net::pk_total_count() / 4);
    // Small datagrams that a byte bound alone would take by the hundred:
    // each record holds its address's buffer and its data's.
    for (int i = 0; i < 300; ++i) inject(ipv4(kPeer, kOurs, 17, udp(9000, 7001, pattern(20, uint8_t(i)), kPeer, kOurs)));
    time_sleep_ms(20);
    EXPECT_GE(pk_free_buffers(), net::pk_total_count() - bound) << "the rest of the stack keeps its share";
    net::sock_figures after{};
    net::sock_figures_get(&after);
    // At two buffers a record, bound / 2 datagrams fit, rounded down. With a bound of 19, nine are
    // queued and 291 dropped.
    EXPECT_EQ(after.dgram_queue_drops - before.dgram_queue_drops, 300u - bound / 2);
    net_sock_stats st{};
    ASSERT_EQ(net_sock_stats_get(0, &st), 0);
    EXPECT_EQ(st.socket_queue_drops, after.dgram_queue_drops) << "the diagnostic counters show them";
    // A ping is answered meanwhile.
    g_sent.clear();
    inject(ipv4(kPeer, kOurs, 1, icmp(8, 0x77, 1, 32)));
    const bool echoed = std::any_of(g_sent.begin(), g_sent.end(), [](const Sent &x) {
      return x.bytes.size() > 20 && x.bytes[9] == 1 && x.bytes[20] == 0;
    });
    EXPECT_TRUE(echoed);
    // What was queued reads back in order, then the queue takes again.
    Bytes got(64);
    plix_sockaddr_in from{};
    int32_t fromlen = sizeof from;
    // The datagrams kept are the earliest ones: once the queue is full, new arrivals are dropped
    // and what is queued stays.
    for (uint32_t i = 0; i < bound / 2; ++i) {
      ASSERT_EQ(plix_recvfrom(h, got.data(), 64, 0, &from, &fromlen), 20) << i;
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), pattern(20, uint8_t(i))) << i;
    }
    inject(ipv4(kPeer, kOurs, 17, udp(9000, 7001, pattern(20, 0xAB), kPeer, kOurs)));
    ASSERT_EQ(plix_recvfrom(h, got.data(), 64, 0, &from, &fromlen), 20);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), pattern(20, 0xAB));
    EXPECT_EQ(plix_socketclose(h), 0);
    time_sleep_ms(20);
    net::mbuf_figures f;
    net::mbuf_figures_get(&f);
    EXPECT_EQ(f.in_use, 0u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(SockUdp, AnUnreachableSetsErrorSevenOnAConnectedSocket) {
  boot([] {
    link_up();
    const int32_t h = udp_socket(0);
    const plix_sockaddr_in to = sa(kPeer, 9001);
    ASSERT_EQ(plix_connect(h, &to, sizeof to), 0);
    g_sent.clear();
    ASSERT_EQ(plix_send(h, "x", 1, 0), 1);
    time_sleep_ms(20);
    ASSERT_EQ(g_sent.size(), 1u);
    // The peer answers port unreachable quoting our datagram.
    const Bytes quoted(g_sent[0].bytes.begin(), g_sent[0].bytes.begin() + 28);
    Bytes msg(8);
    msg[0] = 3;
    msg[1] = 3;
    msg.insert(msg.end(), quoted.begin(), quoted.end());
    // ICMP over IPv4 has no pseudo-header, so the sum covers the message alone, its checksum field
    // still zero.
    const uint16_t c = static_cast<uint16_t>(~sum(msg.data(), msg.size()));
    msg[2] = static_cast<uint8_t>(c >> 8);
    msg[3] = static_cast<uint8_t>(c);
    inject(ipv4(kPeer, kOurs, 1, msg));
    EXPECT_EQ(plix_errno(h), 7);
    char buf[4];
    // An empty queue would give error 6 on a non-blocking receive; the pending error 7 comes
    // first.
    EXPECT_EQ(plix_recv(h, buf, sizeof buf, PLIX_MSG_DONTWAIT), -1);
    EXPECT_EQ(plix_errno(h), 7);
    EXPECT_EQ(plix_socketclose(h), 0);
  });
}

TEST(SockUdp, ShortBuffersTruncateTimeOutsExpireAndPortsConflict) {
  boot([] {
    link_up();
    const int32_t h = udp_socket(7100);
    inject(ipv4(kPeer, kOurs, 17, udp(9000, 7100, pattern(100, 3), kPeer, kOurs)));
    inject(ipv4(kPeer, kOurs, 17, udp(9000, 7100, pattern(5, 4), kPeer, kOurs, false)));
    uint8_t buf[200];
    EXPECT_EQ(plix_recv(h, buf, 10, 0), 10);  // the rest of the first is gone
    EXPECT_EQ(buf[0], pattern(100, 3)[0]);
    EXPECT_EQ(plix_recv(h, buf, sizeof buf, 0), 5);  // checksum 0: accepted
    EXPECT_EQ(buf[0], pattern(5, 4)[0]);
    EXPECT_EQ(plix_recv(h, buf, sizeof buf, PLIX_MSG_DONTWAIT), -1);
    EXPECT_EQ(plix_errno(h), 6);
    // 200,000 microseconds, so the blocking receive below gives up after 0.2 s, with the same
    // error 6 as the non-blocking one.
    const plix_timeval tv = {0, 200000};
    ASSERT_EQ(plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1006, &tv, sizeof tv), 0);
    EXPECT_EQ(plix_recv(h, buf, sizeof buf, 0), -1);
    EXPECT_EQ(plix_errno(h), 6);

    // Bind conflicts: a second socket on the port fails with 20 unless it
    // asks for reuse (socket-level option 4).
    const int32_t h2 = plix_socket(2, 2, 0);
    const plix_sockaddr_in a = sa(0, 7100);
    EXPECT_EQ(plix_bind(h2, &a, sizeof a), -1);
    EXPECT_EQ(plix_errno(h2), 20);
    const int32_t on = 1;
    ASSERT_EQ(plix_setsockopt(h2, PLIX_SOL_SOCKET, 4, &on, sizeof on), 0);
    // It is enough that the second socket asks for reuse; the first, still bound to 7100, never
    // did.
    EXPECT_EQ(plix_bind(h2, &a, sizeof a), 0);
    // A destination of 8 bytes is refused with 11.
    EXPECT_EQ(plix_sendto(h2, "x", 1, 0, &a, 8), -1);
    EXPECT_EQ(plix_errno(h2), 11);
    // An unconnected send without destination.
    EXPECT_EQ(plix_send(h2, "x", 1, 0), -1);
    EXPECT_EQ(plix_errno(h2), 14);
    // Ephemeral ports come from 49152-65535.
    const int32_t h3 = plix_socket(2, 2, 0);
    plix_sockaddr_in me{};
    int32_t len = sizeof me;
    // No bind came before, yet a port must be reported here.
    ASSERT_EQ(plix_getsockname(h3, &me, &len), 0);
    const uint16_t port = static_cast<uint16_t>((me.port >> 8) | (me.port << 8));
    EXPECT_GE(port, 49152);
    for (int32_t x : {h, h2, h3}) EXPECT_EQ(plix_socketclose(x), 0);
  });
}

TEST(SockUdp, Ipv6EndpointsShareThePortSpaceAndRefuseBadScopes) {
  boot([] {
    link_up();
    plix_sockaddr_in6 any6{};
    any6.family = 3;
    // The mask drops the bits that the left shift pushes above 16: 7500 (0x1D4C) gives 0x1D4C1D,
    // then 0x4C1D.
    any6.port = static_cast<uint16_t>(((7500 >> 8) | (7500 << 8)) & 0xFFFF);
    const int32_t a = plix_socket(3, 2, 0);
    ASSERT_GT(a, 0);
    ASSERT_EQ(plix_bind(a, &any6, sizeof any6), 0);
    // The same port on the unspecified address again, and over IPv4.
    const int32_t b = plix_socket(3, 2, 0);
    EXPECT_EQ(plix_bind(b, &any6, sizeof any6), -1);
    EXPECT_EQ(plix_errno(b), 20);
    const int32_t c = udp_socket(0);
    const plix_sockaddr_in v4 = sa(0, 7500);
    EXPECT_EQ(plix_bind(c, &v4, sizeof v4), -1);
    EXPECT_EQ(plix_errno(c), 20);
    // A link-local destination with a scope id of 7 or more.
    plix_sockaddr_in6 ll{};
    ll.family = 3;
    // Port 9000 (0x2328) with its bytes already swapped. The address built below is fe80::1.
    ll.port = 0x2823;
    ll.addr[0] = 0xFE;
    ll.addr[1] = 0x80;
    ll.addr[15] = 1;
    ll.scope_id = 7;
    EXPECT_EQ(plix_sendto(a, "x", 1, 0, &ll, sizeof ll), -1);
    EXPECT_EQ(plix_errno(a), 11);
    // A 16-byte record on an IPv6 socket.
    EXPECT_EQ(plix_sendto(a, "x", 1, 0, &v4, sizeof v4), -1);
    EXPECT_EQ(plix_errno(a), 11);
    plix_sockaddr_in6 name{};
    int32_t len = sizeof name;
    ASSERT_EQ(plix_getsockname(a, &name, &len), 0);
    EXPECT_EQ(len, 28);
    EXPECT_EQ(name.family, 3);
    EXPECT_EQ(name.port, any6.port);
    // The sockets whose bind was refused are still open and need closing too.
    for (int32_t x : {a, b, c}) EXPECT_EQ(plix_socketclose(x), 0);
  });
}

}  // namespace
