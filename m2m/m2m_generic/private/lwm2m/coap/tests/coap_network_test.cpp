// The network seam and the instance's address operations in the image:
// server URIs and what they resolve to, the shared address cache with its
// references, its bound and its keys, the PSK fields, and the switch of a
// task's socket index.
#include <gtest/gtest.h>

#include <string>

#include "lwm2m_coap_harness.h"

namespace {

using coaptest::Agent;

TEST(CoapNetwork, ServerUrisResolveToTheirAddressPortAndSecurity) {
  coaptest::run_agent([](Agent &) {
    struct Case {
      const char *uri;
      bool resolves;
      uint16_t port;
      uint8_t secure;
    } cases[] = {
        {"coap://127.0.0.1", true, 5683, 0},         {"coaps://127.0.0.2", true, 5684, 1},
        {"coap://127.0.0.3:1234/rd?x", true, 1234, 0}, {"http://127.0.0.1:80", false, 0, 0},
        {"coap:/127.0.0.1:5683", false, 0, 0},       {"coap://:5683", false, 0, 0},
        {"coap://127.0.0.1:/rd", false, 0, 0},       {"coap://[2001:db8::1]:5683", false, 0, 0},
        {"coap://127.0.0.1:70000", false, 0, 0},     {"coap://[::]:5683", true, 5683, 0},
    };
    for (const Case &k : cases) {
      NetworkAddress *a = NetworkAddress_FromUri(k.uri, int32_t(std::strlen(k.uri)), std::strchr(k.uri, '[') ? 1 : 0);
      EXPECT_EQ(a != nullptr, k.resolves) << k.uri;
      if (!a) continue;
      EXPECT_EQ(ymra_socket_bsd_ntohs(a->address.port), k.port) << k.uri;
      EXPECT_EQ(a->secure, k.secure) << k.uri;
      NetworkAddress_Free(&a);
    }
    EXPECT_EQ(NetworkAddress_CacheCount(), 0u) << "every address was released";
    EXPECT_NE(NetworkAddress_FromIPAddress("0.0.0.0", 1), nullptr);
    EXPECT_EQ(NetworkAddress_FromIPAddress("10.0.0.1", 1), nullptr);
  });
}

TEST(CoapNetwork, TheCacheSharesRecordsByKeyAndIsBounded) {
  coaptest::run_agent([](Agent &) {
    const uint32_t before = NetworkAddress_CacheCount();
    const char *uri = "coap://127.0.0.9:5683";
    NetworkAddress *a = NetworkAddress_FromUri(uri, 21, 0), *b = NetworkAddress_FromUri(uri, 21, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->referenceCount, 2u);
    EXPECT_EQ(NetworkAddress_Lookup(uri, 21, 0), a);
    // Another port of the same host is another server.
    NetworkAddress *other = NetworkAddress_FromUri("coap://127.0.0.9:5685", 21, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, a);
    NetworkAddress_Free(&other);
    // The PSK: 128 bytes are refused, the same value again keeps its copy.
    const std::string long_identity(128, 'i');
    NetworkAddress_SetPSK(a, long_identity.c_str(), 128, "key", 3);
    EXPECT_EQ(a->pskIdentity, nullptr);
    NetworkAddress_SetPSK(a, "id", 2, "key", 3);
    const char *kept = a->pskIdentity;
    NetworkAddress_SetPSK(a, "id", 2, "key", 3);
    EXPECT_EQ(a->pskIdentity, kept);
    int32_t ready = 0;
    EXPECT_EQ(NetworkAddress_VerifySetup(a, &ready), 0);
    EXPECT_EQ(ready, 1);
    NetworkAddress_Free(&b);
    EXPECT_EQ(NetworkAddress_CacheCount(), before + 1);
    NetworkAddress_Free(&a);
    EXPECT_EQ(NetworkAddress_CacheCount(), before);
    EXPECT_EQ(NetworkAddress_Lookup(uri, 21, 0), nullptr);

    // An eleventh address is not cached, but works.
    NetworkAddress *held[11] = {};
    for (int i = 0; i < 11; i++) {
      const std::string u = "coap://127.0.1." + std::to_string(i + 1) + ":5683";
      held[i] = NetworkAddress_FromUri(u.c_str(), int32_t(u.size()), 0);
      ASSERT_NE(held[i], nullptr) << u;
    }
    EXPECT_EQ(NetworkAddress_CacheCount(), NETWORK_ADDRESS_CACHE_SLOTS);
    EXPECT_EQ(NetworkAddress_CacheLookup(held[10], nullptr, 0), nullptr);
    for (NetworkAddress *&h : held) NetworkAddress_Free(&h);
    EXPECT_EQ(NetworkAddress_CacheCount(), 0u);
  });
}

TEST(CoapNetwork, SocketIndexSwitchAndAddressComparison) {
  coaptest::run_agent([](Agent &a) {
    // Two sockets (IPv4, IPv6) over a context that offers IPv4 alone.
    int32_t index = 0;
    EXPECT_EQ(coap_NetworkSocketSwitch(a.slot, &index, 0), 0);
    EXPECT_EQ(index, 0) << "IPv6 is not offered";
    index = -1;
    EXPECT_EQ(coap_NetworkSocketSwitch(a.slot, &index, 0), 0);
    EXPECT_EQ(index, 0);
    index = -1;
    EXPECT_EQ(coap_NetworkSocketSwitch(a.slot, &index, 1), -1);
    index = 2;
    EXPECT_EQ(coap_NetworkSocketSwitch(a.slot, &index, 0), -1);
    EXPECT_EQ(coap_NetworkSocketSwitch(LWM2M_TASK_SLOTS, &index, 0), -2);
    ASSERT_EQ(setAgentIPv4Only(0, 1), 0);
    index = 0;
    EXPECT_EQ(coap_NetworkSocketSwitch(a.slot, &index, 0), 0);
    EXPECT_EQ(index, 0);
    setAgentIPv4Only(0, 0);

    ymra_socket_addr x = coaptest::Peer::loopback(5683), y = coaptest::Peer::loopback(5684), z{};
    EXPECT_EQ(coap_CompareAddresses(&x, &x), 0);
    EXPECT_EQ(coap_CompareAddresses(&x, &y), -1);
    EXPECT_EQ(coap_CompareAddresses(&y, &x), 1);
    z.family = YMRA_AF_INET6;
    EXPECT_EQ(coap_CompareAddresses(&x, &z), -1);
    EXPECT_EQ(coap_CompareAddresses(&z, &x), -1);

    // A second instance of the task is refused; none opens on a bad address.
    CoapSocketDescription d[2];
    coap_TaskSocketDescriptions(a.slot, 0, d);
    EXPECT_EQ(coap_Init(d, 2), nullptr);
  });
}

}  // namespace
