// The interface configuration and statistics calls in the booted stack:
// IPv4 configuration reads and writes with their refusals, routes added,
// listed and deleted, interface numbers, IPv6 addresses, and counter
// blocks read and reset (the module requests in module_requests_test).
#include <gtest/gtest.h>

#include <cstring>

#include "ipstack_fixture.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "net_if_api.h"

namespace {

using namespace ipstack_fixture;

TEST(IfApi, Ipv4ConfigurationReadsWritesAndRefusals) {
  boot([] {
    uint32_t a = 0, m = 0, g = 0x12345678;
    ASSERT_EQ(plix_Net_IPv4_Config("ecm5", 0, &a, &m, &g), 0);
    EXPECT_EQ(a, ip(192, 168, 225, 1));
    EXPECT_EQ(m, ip(255, 255, 255, 0));
    EXPECT_EQ(g, 0x12345678u);  // the LAN has no gateway: left as given
    struct Case {
      const char *name;
      int command;
      uint32_t address, gateway;
      int rc;
    };
    const Case cases[] = {
        {"ecm5", 1, ip(192, 168, 225, 1), ip(192, 168, 225, 1), -20021},  // address is the gateway
        {"ecm5", 1, 0, 0, -20021},
        {"ecm5", 1, ip(127, 0, 0, 5), 0, -20021},
        {"ecm5", 1, ip(224, 0, 0, 5), 0, -20021},
        {"ecm5", 1, ip(192, 168, 225, 1), ip(255, 255, 255, 255), -20021},
        {"ecm9", 1, ip(192, 168, 1, 1), 0, 1},
        {"ecm5", 2, ip(192, 168, 1, 1), 0, 1},
        {"rmnet_data1", 1, ip(10, 1, 1, 1), ip(10, 1, 1, 2), 0},  // address 0 stays 0
        {"ecm5", 1, ip(192, 168, 226, 1), 0, 0},
    };
    for (const Case &c : cases) {
      uint32_t addr = c.address, mask = ip(255, 255, 255, 0), gw = c.gateway;
      EXPECT_EQ(plix_Net_IPv4_Config(c.name, c.command, &addr, &mask, &gw), c.rc) << c.name << " " << c.command;
    }
    a = 0;
    ASSERT_EQ(plix_Net_IPv4_Config("rmnet_data1", 0, &a, &m, &g), 0);
    EXPECT_EQ(a, 0u);
    ASSERT_EQ(plix_Net_IPv4_Config("ecm5", 0, &a, &m, &g), 0);
    EXPECT_EQ(a, ip(192, 168, 226, 1));
    // The broadcast follows the new address.
    EXPECT_EQ(net::slots[NET_IF_SLOT_ECM]->bcast_addr, ip(192, 168, 226, 255));
  });
}

TEST(IfApi, RoutesNumbersAndAddresses) {
  boot([] {
    const uint32_t d = ip(10, 9, 0, 0), m = ip(255, 255, 0, 0), g = ip(192, 168, 225, 7);
    uint8_t list[4 + 16 * NET_ROUTE_RECORD_BYTES] = {};
    EXPECT_EQ(plix_Net_IPv4_Route("ecm5", 3, &d, &m, &g, list, sizeof list), 1);
    EXPECT_EQ(plix_Net_IPv4_Route("nope", 0, &d, &m, &g, list, sizeof list), 1);
    EXPECT_EQ(plix_Net_IPv4_Route("ecm5", 0, &d, &m, nullptr, list, sizeof list), 1);
    ASSERT_EQ(plix_Net_IPv4_Route("ecm5", 0, &d, &m, &g, list, sizeof list), 0);
    ASSERT_EQ(plix_Net_IPv4_Route("ecm5", 2, &d, &m, &g, list, sizeof list), 0);
    uint32_t count;
    std::memcpy(&count, list, 4);
    bool found = false;
    for (uint32_t i = 0; i < count; i++) {
      uint32_t dest, mask, hop;
      std::memcpy(&dest, list + 8 + 44 * i, 4);
      std::memcpy(&mask, list + 12 + 44 * i, 4);
      std::memcpy(&hop, list + 16 + 44 * i, 4);
      if (dest == d) {
        found = true;
        EXPECT_EQ(mask, m);
        EXPECT_EQ(hop, g);
        EXPECT_STREQ(reinterpret_cast<const char *>(list + 28 + 44 * i), "ecm5");
      }
    }
    EXPECT_TRUE(found) << count;
    EXPECT_EQ(plix_Net_IPv4_Route("ecm5", 1, &d, &m, &g, list, sizeof list), 0);
    EXPECT_EQ(plix_Net_IPv4_Route("ecm5", 1, &d, &m, &g, list, sizeof list), 1);  // nothing left

    int n = 0;
    EXPECT_EQ(net_if_number("ecm5", &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(net_if_number("rmnet_data0", &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(net_if_number("ecm", &n), -2);

    uint8_t g1[16] = {}, ll[16] = {}, rt[16] = {}, g2[16] = {};
    uint32_t plen[4] = {9, 9, 9, 9};
    ASSERT_EQ(plix_Net_IPv6_Config("ecm5", g1, ll, rt, g2, plen), 0);
    EXPECT_EQ(ll[0], 0xFE);
    EXPECT_EQ(ll[1], 0x80);
    EXPECT_EQ(plen[1], 64u);
    EXPECT_EQ(plen[2], 0u);
    EXPECT_EQ(plix_Net_IPv6_Config("lo9", g1, ll, rt, g2, plen), 1);
  });
}

TEST(IfApi, CounterBlocksReadAndReset) {
  boot([] {
    link_up();
    inject(ipv4(kPeer, kOurs, 1, icmp(8, 1, 1, 8)));
    uint32_t b[40];
    struct Case {
      int kind;
      int bytes;
    };
    for (const Case &c : {Case{1, 84}, Case{2, 88}, Case{3, 64}, Case{4, 24}, Case{5, 104}, Case{6, 136}})
      EXPECT_EQ(net_if_stats("rmnet_data0", c.kind, 0, b, sizeof b), c.bytes) << c.kind;
    EXPECT_EQ(net_if_stats("rmnet_data0", 7, 0, b, sizeof b), -1);
    EXPECT_EQ(net_if_stats("rmnet_data0", 1, 0, b, 80), -1);
    EXPECT_EQ(net_if_stats("rmnet_data7", 1, 0, b, sizeof b), -1);
    ASSERT_EQ(net_if_stats("rmnet_data0", 1, 0, b, sizeof b), 84);
    EXPECT_GT(b[ipInReceives], 0u);
    ASSERT_EQ(net_if_stats("rmnet_data0", 1, 1, b, sizeof b), 84);
    EXPECT_EQ(b[ipDefaultTTL], 64u);
    EXPECT_EQ(b[ipInReceives], 0u);
    EXPECT_EQ(b[ipInDelivers], 0u);
    ASSERT_EQ(net_if_stats("rmnet_data0", 3, 1, b, sizeof b), 64);
    EXPECT_EQ(b[1], 1000u);  // the retransmission minimum is kept
    EXPECT_EQ(b[9], 0u);
  });
}

// The USB Ethernet link's calls: a new MAC gives the peer address (last
// byte one lower, across a byte boundary) and a link-local address made
// from it; down and up move "ecm5" and forget the peer; clearing the LAN's
// IPv6 addresses leaves the interface as it was.
TEST(IfApi, EcmLinkCallsMoveTheInterfaceAndItsAddresses) {
  boot([] {
    net_if *n = net_if_at(NET_IF_SLOT_ECM);
    ASSERT_NE(n, nullptr);
    const uint8_t mac[6] = {0x02, 0xA0, 0xC6, 0x12, 0x34, 0x10};
    ecm_set_mac(mac);
    EXPECT_EQ(std::memcmp(n->mac, mac, 6), 0);
    uint8_t peer[6] = {};
    ASSERT_EQ(ecm_peer_mac(peer), 1);
    const uint8_t want_peer[6] = {0x02, 0xA0, 0xC6, 0x12, 0x34, 0x0F};
    EXPECT_EQ(std::memcmp(peer, want_peer, 6), 0);
    ip6_if_info info{};
    ASSERT_EQ(ip6_if_info_get(NET_IF_SLOT_ECM, &info), 0);
    const uint8_t want_ll[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xA0, 0xC6, 0xFF, 0xFE, 0x12, 0x34, 0x10};
    EXPECT_EQ(std::memcmp(info.link_local, want_ll, 16), 0);

    ecm_link_down();
    EXPECT_EQ(n->mib.ifOperStatus, 2u);
    EXPECT_EQ(ecm_peer_mac(peer), 0);
    ecm_link_up();
    EXPECT_EQ(n->mib.ifOperStatus, 1u);
    ecm_clear_lan_ipv6();
    EXPECT_EQ(n->mib.ifOperStatus, 1u);
  });
}

}  // namespace
