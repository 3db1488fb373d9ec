// IPv4 multicast groups in the booted stack: options 12 and 13 with their
// refusals, group references shared by sockets and told to the driver once
// per group (IPv6 groups too), and a group's datagram on the LAN reaching
// the joined socket only.
#include <gtest/gtest.h>

#include <cstring>

#include "ip6_internal.h"
#include "ipstack_fixture.h"
#include "net_mcast.h"
#include "net_socket.h"
#include "net_utils.h"
#include "plix_socket.h"

namespace {

using namespace ipstack_fixture;
using namespace net;

struct Req4 {
  uint32_t group;
  int32_t index;
};

int lan_index() { return if_index_of(slots[NET_IF_SLOT_ECM]); }

int setopt(int32_t handle, int name, const void *value, int32_t length) {
  const int rc = plix_setsockopt(handle, PLIX_SOL_SOCKET, name, value, length);
  return rc == 0 ? 0 : plix_errno(handle);
}

int32_t udp4_bound(uint16_t port) {
  const int32_t s = plix_socket(2, 2, 0);
  plix_sockaddr_in a{};
  a.family = 2;
  a.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  EXPECT_EQ(plix_bind(s, &a, sizeof a), 0);
  return s;
}

uint32_t refs4(uint32_t group) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  uint32_t n = 0;
  for (const net_mc_group &g : slots[NET_IF_SLOT_ECM]->mc_groups)
    if (g.refs && g.addr == group) n = g.refs;
  net_res_unlock(NET_RES_NET);
  return n;
}

// What the driver heard of one group (the stack's own IPv6 groups come and
// go beside the test's).
std::vector<McUpdate> heard(const Bytes &group) {
  std::vector<McUpdate> v;
  for (const McUpdate &u : g_mc_updates)
    if (u.group == group) v.push_back(u);
  return v;
}

// A UDP datagram (no checksum) from a LAN host to group:port, framed for
// the group's Ethernet address.
Bytes group_frame4(uint32_t group, uint16_t port, const Bytes &payload) {
  const Bytes u = udp_from_12345(port, payload);
  uint8_t g[4];
  std::memcpy(g, &group, 4);
  const uint8_t dst[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>(g[1] & 0x7F), g[2], g[3]};
  const uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x30};
  return eth(dst, host, 0x0800, ipv4(ip(192, 168, 225, 30), group, 17, u, 1));
}

TEST(Mcast4, OptionRefusalsSharedGroupsAndTheDriverHearsOncePerGroup) {
  boot([] {
    const int32_t a = udp4_bound(7800), b = udp4_bound(7801);
    const uint32_t g = ip(239, 1, 2, 3);
    struct Case {
      int name;
      Req4 value;
      int rc;
    };
    const Case cases[] = {
        {12, {ip(10, 1, 2, 3), lan_index()}, 11},    // not a group
        {12, {g, 9}, 19},                            // no such interface
        {12, {g, if_index_of(slots[0])}, 19},        // a data link: no multicast
        {13, {g, lan_index()}, 19},                  // not joined
        {12, {g, lan_index()}, 0},
        {12, {g, lan_index()}, 20},                  // already joined
    };
    for (const Case &c : cases) EXPECT_EQ(setopt(a, c.name, &c.value, sizeof c.value), c.rc) << c.name;
    const Req4 r{g, lan_index()};
    EXPECT_EQ(setopt(b, 12, &r, sizeof r), 0);
    EXPECT_EQ(refs4(g), 2u);
    const Bytes gb{239, 1, 2, 3};
    ASSERT_EQ(heard(gb).size(), 1u);
    EXPECT_EQ(heard(gb)[0].slot, NET_IF_SLOT_ECM);
    EXPECT_EQ(heard(gb)[0].family, 2);
    EXPECT_EQ(heard(gb)[0].joined, 1);
    EXPECT_EQ(setopt(b, 13, &r, sizeof r), 0);
    EXPECT_EQ(refs4(g), 1u);
    EXPECT_EQ(heard(gb).size(), 1u);
    // Twenty memberships, then 28; the IPv4 TTL option still reads its default.
    for (uint8_t i = 2; i <= 20; i++) {
      const Req4 more{ip(239, 1, 2, i + 10), lan_index()};
      ASSERT_EQ(setopt(a, 12, &more, sizeof more), 0) << int(i);
    }
    const Req4 extra{ip(239, 9, 9, 9), lan_index()};
    EXPECT_EQ(setopt(a, 12, &extra, sizeof extra), 28);
    int32_t ttl = 0, len = 4;
    EXPECT_EQ(plix_getsockopt(a, PLIX_SOL_SOCKET, 10, &ttl, &len), 0);
    EXPECT_EQ(ttl, 1);
    // Closing the socket leaves all its groups: the driver hears each go.
    g_mc_updates.clear();
    EXPECT_EQ(plix_socketclose(a), 0);
    EXPECT_EQ(refs4(g), 0u);
    int left = 0;
    for (const McUpdate &u : g_mc_updates) left += u.family == 2 && u.joined == 0;
    EXPECT_EQ(left, 20);

    // IPv6: two sockets on one group, one notification each way.
    const int32_t c = plix_socket(3, 2, 0), d = plix_socket(3, 2, 0);
    struct {
      uint8_t group[16];
      uint32_t index;
    } r6{};
    ASSERT_EQ(inet_pton(NET_AF_INET6, "ff15::1", r6.group), 0);
    r6.index = NET_IF_SLOT_ECM + 1;
    const Bytes g6(r6.group, r6.group + 16);
    EXPECT_EQ(setopt(c, 0x53, &r6, sizeof r6), 0);
    EXPECT_EQ(setopt(d, 0x53, &r6, sizeof r6), 0);
    ASSERT_EQ(heard(g6).size(), 1u);
    EXPECT_EQ(heard(g6)[0].family, 3);
    EXPECT_EQ(plix_socketclose(c), 0);
    EXPECT_EQ(heard(g6).size(), 1u);
    EXPECT_EQ(plix_socketclose(d), 0);
    ASSERT_EQ(heard(g6).size(), 2u);
    EXPECT_EQ(heard(g6)[1].joined, 0);
    EXPECT_EQ(plix_socketclose(b), 0);
  });
}

TEST(Mcast4, AGroupDatagramReachesTheJoinedSocketOnly) {
  boot([] {
    const int32_t joined = udp4_bound(7900), other = udp4_bound(7901);
    const uint32_t g = ip(239, 1, 2, 3);
    const Req4 r{g, lan_index()};
    ASSERT_EQ(setopt(joined, 12, &r, sizeof r), 0);
    // The other socket joined a different group: the datagram to g on its
    // port, and one to a group nobody joined, find no taker.
    const Req4 r2{ip(239, 1, 2, 4), lan_index()};
    ASSERT_EQ(setopt(other, 12, &r2, sizeof r2), 0);
    const uint32_t addr_errors = mib(ipInAddrErrors, NET_IF_SLOT_ECM);
    inject(group_frame4(g, 7900, {1, 2, 3}), NET_IF_SLOT_ECM);
    inject(group_frame4(g, 7901, {4, 5, 6}), NET_IF_SLOT_ECM);
    inject(group_frame4(ip(239, 7, 7, 7), 7900, {7}), NET_IF_SLOT_ECM);
    char buf[16];
    plix_timeval tv{1, 0};
    EXPECT_EQ(plix_setsockopt(joined, -1, 0x1006, &tv, sizeof tv), 0);
    EXPECT_EQ(plix_recv(joined, buf, sizeof buf, 0), 3);
    EXPECT_EQ(buf[0], 1);
    plix_timeval shortwait{0, 200000};
    EXPECT_EQ(plix_setsockopt(joined, -1, 0x1006, &shortwait, sizeof shortwait), 0);
    EXPECT_LT(plix_recv(joined, buf, sizeof buf, 0), 1);
    EXPECT_EQ(plix_setsockopt(other, -1, 0x1006, &shortwait, sizeof shortwait), 0);
    EXPECT_LT(plix_recv(other, buf, sizeof buf, 0), 1);
    EXPECT_EQ(mib(ipInAddrErrors, NET_IF_SLOT_ECM), addr_errors + 1);
    EXPECT_EQ(plix_socketclose(joined), 0);
    EXPECT_EQ(plix_socketclose(other), 0);
  });
}

}  // namespace
