// IPv6 multicast memberships of sockets in the booted stack: the socket
// options' values and refusals, group references shared by sockets, and a
// group's datagram on the LAN reaching every joined socket and no other.
#include <gtest/gtest.h>

#include <cstdio>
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

constexpr uint32_t kLanIndex = NET_IF_SLOT_ECM + 1;

struct Req {
  uint8_t group[16];
  uint32_t index;
};

Req req(const char *group, uint32_t index) {
  Req r{};
  EXPECT_EQ(inet_pton(NET_AF_INET6, group, r.group), 0);
  r.index = index;
  return r;
}

int setopt(int32_t handle, int option, const void *value, uint32_t length) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const int rc = ip6_mc_setopt(option, sock_from_handle(handle), value, length);
  net_res_unlock(NET_RES_NET);
  return rc;
}
int setint(int32_t handle, int option, int32_t v) { return setopt(handle, option, &v, 4); }
int getint(int32_t handle, int option) {
  int32_t v = -7;
  uint32_t len = 4;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const int rc = ip6_mc_getopt(option, sock_from_handle(handle), &v, &len);
  net_res_unlock(NET_RES_NET);
  return rc == 0 ? v : -100 - rc;
}
bool has_record(int32_t handle) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const bool r = sock_from_handle(handle)->mcast6_opts != nullptr;
  net_res_unlock(NET_RES_NET);
  return r;
}

int32_t udp6_bound(uint16_t port) {
  const int32_t s = plix_socket(3, 2, 0);
  plix_sockaddr_in6 a{};
  a.family = 3;
  a.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  EXPECT_EQ(plix_bind(s, &a, sizeof a), 0);
  return s;
}

// A UDP datagram from a LAN host to group:port, framed for the group.
Bytes group_frame(const uint8_t group[16], uint16_t port, const Bytes &payload) {
  uint8_t src[16];
  inet_pton(NET_AF_INET6, "fe80::1:30", src);
  Bytes u = udp_from_12345(port, payload);
  uint32_t s = 0;
  for (int i = 0; i < 16; i += 2) s += (src[i] << 8 | src[i + 1]) + (group[i] << 8 | group[i + 1]);
  s += static_cast<uint32_t>(u.size()) + 17;
  uint16_t c = static_cast<uint16_t>(~sum(u.data(), u.size(), s));
  if (c == 0) c = 0xFFFF;
  u[6] = static_cast<uint8_t>(c >> 8);
  u[7] = static_cast<uint8_t>(c);
  Bytes ip(40);
  ip[0] = 0x60;
  ip[4] = static_cast<uint8_t>(u.size() >> 8);
  ip[5] = static_cast<uint8_t>(u.size());
  ip[6] = 17;
  ip[7] = 1;
  std::memcpy(&ip[8], src, 16);
  std::memcpy(&ip[24], group, 16);
  ip.insert(ip.end(), u.begin(), u.end());
  const uint8_t dst[6] = {0x33, 0x33, group[12], group[13], group[14], group[15]};
  const uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x30};
  return eth(dst, host, 0x86DD, ip);
}

TEST(Ip6Mcast, OptionValuesRefusalsAndSharedGroups) {
  boot([] {
    const int32_t a = udp6_bound(7600), b = udp6_bound(7601);
    struct Case {
      int option;
      Req value;
      int rc;
    };
    const Case cases[] = {
        {83, req("2001:db8::1", kLanIndex), 11},  // not a group
        {83, req("ff15::1", 7), 19},              // no such interface
        {83, req("ff15::1", 1), 19},              // a data link: no multicast
        {83, req("ff15::1", kLanIndex), 0},
        {83, req("ff15::1", kLanIndex), 20},      // already joined
        {84, req("ff15::2", kLanIndex), 19},      // not joined
    };
    for (const Case &c : cases) EXPECT_EQ(setopt(a, c.option, &c.value, sizeof c.value), c.rc) << c.option;
    // A second socket's join shares the group record.
    const Req g = req("ff15::1", kLanIndex);
    EXPECT_EQ(setopt(b, 83, &g, sizeof g), 0);
    net_if *lan = slots[NET_IF_SLOT_ECM];
    const auto refs = [&] {
      net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
      uint32_t n = 0;
      for (const Group &e : if6_of(lan)->groups)
        if (e.refs && std::memcmp(e.addr, g.group, 16) == 0) n = e.refs;
      net_res_unlock(NET_RES_NET);
      return n;
    };
    EXPECT_EQ(refs(), 2u);
    EXPECT_EQ(setopt(b, 84, &g, sizeof g), 0);
    EXPECT_EQ(refs(), 1u);
    // Twenty memberships, then 28.
    for (int i = 2; i <= 20; i++) {
      char text[32];
      std::snprintf(text, sizeof text, "ff15::%x", i);
      const Req r = req(text, kLanIndex);
      ASSERT_EQ(setopt(a, 83, &r, sizeof r), 0) << i;
    }
    const Req extra = req("ff15::99", kLanIndex);
    EXPECT_EQ(setopt(a, 83, &extra, sizeof extra), 28);
    // Hop limit, loop, interface; defaults free the record.
    EXPECT_EQ(setint(b, 81, 5), 0);
    EXPECT_EQ(getint(b, 81), 5);
    EXPECT_EQ(setint(b, 81, -1), 0);
    EXPECT_EQ(getint(b, 81), 1);
    EXPECT_EQ(setint(b, 81, 256), 11);
    EXPECT_EQ(setint(b, 82, 2), 11);
    EXPECT_EQ(setint(b, 80, static_cast<int32_t>(kLanIndex)), 0);
    EXPECT_EQ(getint(b, 80), static_cast<int>(kLanIndex));
    EXPECT_TRUE(has_record(b));
    EXPECT_EQ(setint(b, 80, 0), 0);
    EXPECT_FALSE(has_record(b));
    // Closing the socket drops its references.
    EXPECT_EQ(plix_socketclose(a), 0);
    EXPECT_EQ(refs(), 0u);
    EXPECT_EQ(plix_socketclose(b), 0);
  });
}

TEST(Ip6Mcast, AGroupDatagramReachesTheJoinedSocketsOnly) {
  boot([] {
    // Two sockets on one port would need address reuse: the joined and the
    // unjoined socket each have a port, and both ports get the datagram.
    const int32_t joined = udp6_bound(7700), other = udp6_bound(7701);
    const Req g = req("ff15::1", kLanIndex);
    ASSERT_EQ(setopt(joined, 83, &g, sizeof g), 0);
    inject(group_frame(g.group, 7700, {1, 2, 3}), NET_IF_SLOT_ECM);
    inject(group_frame(g.group, 7701, {4, 5, 6}), NET_IF_SLOT_ECM);
    char buf[16];
    plix_timeval tv{1, 0};
    EXPECT_EQ(plix_setsockopt(joined, -1, 0x1006, &tv, sizeof tv), 0);
    EXPECT_EQ(plix_recv(joined, buf, sizeof buf, 0), 3);
    EXPECT_EQ(buf[0], 1);
    plix_timeval shortwait{0, 200000};
    EXPECT_EQ(plix_setsockopt(other, -1, 0x1006, &shortwait, sizeof shortwait), 0);
    EXPECT_LT(plix_recv(other, buf, sizeof buf, 0), 1);
    EXPECT_EQ(plix_socketclose(joined), 0);
    EXPECT_EQ(plix_socketclose(other), 0);
  });
}

}  // namespace
