// Secure-socket connections in the booted image: what a connection needs
// of its object, the configuration and option checks, and the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "in_process_image.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "ssl_test_util.h"

namespace {

using ssl_test::store_psk;

// Leaves every other field zero, so a case sets only what it is about.
plix_ssl_config config(uint16_t protocol) {
  plix_ssl_config c{};
  c.protocol = protocol;
  return c;
}

// Most steps share the two connections tls and dtls, both made from obj. The object needs its
// credential before the first connection is made, and it can be freed only after the last one is
// shut down.
TEST(SslConnections, ObjectsConfigurationOptionsAndSlots) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    const uint32_t bare = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_NE(0u, bare);
    EXPECT_EQ(0u, plix_Net_SSL_Con_New(bare, PLIX_SSL_TRANSPORT_TLS)) << "nothing to check a server with";
    ASSERT_EQ(0, store_psk("psk", "id:0102"));
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(0, SSL_cert_load(obj, SSL_CERT_TYPE_PSK, "psk"));
    EXPECT_EQ(0u, plix_Net_SSL_Con_New(obj, 3));
    // No object has this handle.
    EXPECT_EQ(0u, plix_Net_SSL_Con_New(0x1234, PLIX_SSL_TRANSPORT_TLS));
    const uint32_t tls = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
    const uint32_t dtls = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_DTLS);
    ASSERT_NE(0u, tls);
    ASSERT_NE(0u, dtls);
    // Holds as long as tls or dtls exists; the same call succeeds at the end of the test, once all
    // connections are shut down.
    EXPECT_EQ(-6, plix_Net_SSL_Obj_Free(obj)) << "used by a connection";
    EXPECT_EQ(-1, SSL_cert_load(obj, SSL_CERT_TYPE_PSK, "psk")) << "credentials stay while in use";

    // Configuration checks.
    struct Cfg {
      // 0x99 in the last row is a handle that no connection has.
      uint32_t con;
      uint16_t protocol, suite, fragment, negotiation_off;
      const char *sni;
      int32_t expect;
    } cfgs[] = {
        {dtls, 0x34, 0, 0, 0, nullptr, -2},       {tls, 0xED, 0, 0, 0, nullptr, -2},
        {dtls, 0xED, 0, 0, 0, nullptr, 0},        {dtls, 0xEF, 0, 0, 0, nullptr, 0},
        {tls, 0x33, 0, 3000, 0, nullptr, -2},     {tls, 0x33, 0, 3000, 1, nullptr, 0},
        {tls, 0x33, 0, 1024, 0, nullptr, 0},      {tls, 0x33, 0, 20000, 1, nullptr, 0},
        {tls, 0x34, 0, 0, 0, "1.2.3.4", -2},      {tls, 0x34, 0, 0, 0, "::1", -2},
        {tls, 0x34, 0, 0, 0, "fe80::1", -2},      {tls, 0x34, 0, 0, 0, "server.test", 0},
        {tls, 0x34, 0, 0, 0, "1.2.3.4.example", 0}, {tls, 0x34, 0x1301, 0, 0, nullptr, 0},
        {tls, 0x33, 0x1301, 0, 0, nullptr, -2},   {tls, 0x33, 0xC02F, 0, 0, nullptr, 0},
        {tls, 0x33, 0x1234, 0, 0, nullptr, -2},   {0x99, 0x33, 0, 0, 0, nullptr, -2},
    };
    // The protocol must suit the transport: 0x34 fails on dtls and 0xED on tls. A fragment of 3000
    // passes only with negotiation off, because the TLS extension can express just 512, 1024, 2048
    // and 4096. A server name may not be an IP literal, yet "1.2.3.4.example" is a host name and
    // passes. Suite 0x1301 belongs to TLS 1.3, so it goes with 0x34 and not with 0x33.
    for (const Cfg &k : cfgs) {
      plix_ssl_config c = config(k.protocol);
      c.suites[0] = k.suite;
      c.max_fragment_length = k.fragment;
      c.fragment_negotiation_off = k.negotiation_off;
      c.server_name = k.sni;
      c.server_name_len = k.sni ? (uint16_t)std::strlen(k.sni) : 0;
      EXPECT_EQ(k.expect, plix_Net_SSL_Configure(k.con, &c))
          << std::hex << k.protocol << " suite " << k.suite << " fragment " << std::dec << k.fragment << " "
          << (k.sni ? k.sni : "");
    }
    EXPECT_EQ(-2, plix_Net_SSL_Configure(tls, nullptr));

    // Options (tls is configured for TLS 1.3 now).
    plix_ssl_config c13 = config(0x34);
    // The last row accepted for tls asked for 0x33 with a suite of its own, so the connection is
    // configured again before its options are tried.
    ASSERT_EQ(0, plix_Net_SSL_Configure(tls, &c13));
    // Numeric options are passed as four bytes, lowest first: 86400 is 0x15180 and becomes 0x80,
    // 0x51, 0x01, 0x00.
    auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    struct Opt {
      uint32_t con, id;
      std::vector<uint8_t> value;
      int32_t expect;
    } opts[] = {
        {tls, 2, u32(0), -2},   {tls, 2, u32(61), -2},   {tls, 2, u32(60), 0},    {tls, 1, u32(86401), -2},
        {tls, 1, u32(86400), 0}, {tls, 3, u32(2), -2},   {tls, 3, u32(1), 0},     {tls, 4, {'4'}, 0},
        {tls, 4, {'5'}, -2},     {dtls, 4, {'1'}, -2},   {tls, 5, {29, 23, 24, 25, 29, 23}, -2},
        {tls, 5, {23, 30}, -2},  {tls, 5, {29, 23}, 0},  {dtls, 5, {29}, -2},     {tls, 6, {1}, 0},
        {tls, 6, {2}, -2},       {tls, 8, {1}, -2},      {dtls, 8, {1}, 0},       {tls, 9, {1}, 0},
        {tls, 12, {1}, 0},       {tls, 13, {1}, -2},     {tls, 0, {'a', 0}, 0},   {tls, 0, {'a', 'b'}, -2},
        {tls, 2, {}, -2},
    };
    // The rows sit on the limits: option 2 takes 60 but neither 0 nor 61, and option 1 takes 86400
    // but not 86401. Option 0 is text that must bring its terminating NUL. Options 4 and 5 are
    // refused on dtls in these rows, while option 8 is accepted there and refused on tls. The
    // empty value goes in as a null pointer with length 0.
    for (const Opt &k : opts)
      EXPECT_EQ(k.expect, plix_Net_SSL_Option_Set(k.con, k.id, k.value.empty() ? nullptr : k.value.data(),
                                                  (uint32_t)k.value.size()))
          << "option " << k.id << " bytes " << k.value.size();

    // Sockets: only an open one attaches.
    EXPECT_EQ(-2, plix_Net_SSL_Fd_Set(tls, 12345));
    const int32_t s = plix_socket(2, 1, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(0, plix_Net_SSL_Fd_Set(tls, s));
    EXPECT_EQ(-2, plix_Net_SSL_Fd_Set(0x77, s));
    // Closed while still attached to tls, whose shutdown below must return 0 all the same.
    plix_socketclose(s);

    // Ten connections at most; a shutdown frees a slot and the object.
    std::vector<uint32_t> cons{tls, dtls};
    // The list starts with tls and dtls, so the loop adds eight more before the call returns 0.
    for (uint32_t h; (h = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS)) != 0;) cons.push_back(h);
    EXPECT_EQ(10u, cons.size());
    ASSERT_EQ(0, plix_Net_SSL_Shutdown(cons.back()));
    EXPECT_EQ(-2, plix_Net_SSL_Shutdown(cons.back()));
    // Overwrites the handle that was just shut down, so the final loop meets only live
    // connections; a second shutdown of the old one would return -2.
    cons.back() = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
    EXPECT_NE(0u, cons.back());
    for (uint32_t h : cons) EXPECT_EQ(0, plix_Net_SSL_Shutdown(h));
    EXPECT_EQ(0, plix_Net_SSL_Obj_Free(obj));
  }));
}

}  // namespace
