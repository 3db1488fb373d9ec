// Secure-socket configurations, certificate items and the connection set-up
// steps that fail before any byte is sent, in the booted image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_api_fixture.h"
#include "ssl_internal.h"
#include "ymra_ssl.h"

namespace {

// Drives the secure-socket API in the booted image with no server, so each expectation is a return
// code, a returned handle or a field of a configuration. Most bodies run inside on_api_task, and
// the tables there run in order against shared state: one configuration, one socket or the named
// certificate store. Configurations and contexts are created first, items are stored by type and
// name and then loaded into a context, and ymra_ssl_secure_socket joins configuration, context and
// socket, which is where many bad combinations show. psk builds the item data for the pre-shared
// key cases; it keeps the pointer to the text, so the text must outlive the item data.
YMRA_SSL_CERT_DATA psk(const char *text) {
  YMRA_SSL_CERT_DATA d{};
  d.psk.len = (uint32_t)std::strlen(text);
  d.psk.text = text;
  return d;
}

TEST(NetSslApi, ConfigurationOptions) {
  nettest_api::on_api_task([] {
    const uint8_t suites[] = {49};
    int32_t rc = 0;
    // The array is valid but the count is 0: an empty suite list is refused with -6 and no handle.
    EXPECT_EQ(ymra_ssl_create_config(2, 1, suites, 0, &rc), nullptr);
    EXPECT_EQ(rc, -6);
    ymra_ssl_config_handle tls = ymra_ssl_create_config(YMRA_SSL_TLS_1_2, 1, suites, 1, &rc);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(rc, 0);
    char host[] = "a.test", other[] = "b.test";
    uint32_t v = 1;
    ymra_socket_addr peer{};
    // Rows share the configuration tls, so their order counts. The domain name and the SNI can
    // each be set once: host gives 0, then other gives -1 and the first value stays, as the string
    // checks after the loop confirm. Command 6 is unknown and gives -1, while a null configuration
    // or argument gives -6.
    struct Case {
      ymra_ssl_config_handle cfg;
      uint32_t cmd;
      void *arg;
      int32_t rc;
    } cases[] = {
        {nullptr, 0, host, -6}, {tls, 0, nullptr, -6}, {tls, 6, &v, -1},
        {tls, YMRA_SSL_OPT_DOMAIN_NAME, host, 0}, {tls, YMRA_SSL_OPT_DOMAIN_NAME, other, -1},
        {tls, YMRA_SSL_OPT_SNI, host, 0},         {tls, YMRA_SSL_OPT_SNI, other, -1},
        {tls, YMRA_SSL_OPT_DTLS_PEER, &peer, 0},  {tls, YMRA_SSL_OPT_DTLS_FAMILY, &v, -6},
        {tls, YMRA_SSL_OPT_HS_TIMEOUT, &v, 0},    {tls, YMRA_SSL_OPT_MIN_VERSION, &v, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(ymra_ssl_config(c.cfg, c.cmd, c.arg), c.rc) << c.cmd;
    EXPECT_STREQ(tls->sni, "a.test");
    EXPECT_STREQ(tls->domain_name, "a.test");
    EXPECT_EQ(tls->io_ctx, nullptr);  // the DTLS peer of a TLS configuration is not kept

    // The family is read when the peer is given: a peer given first stays IPv4.
    ymra_ssl_config_handle dtls = ymra_ssl_create_config(YMRA_SSL_DTLS_1_2, 1, suites, 1, &rc);
    ASSERT_NE(dtls, nullptr);
    ymra_socket_addr p6{};
    p6.family = YMRA_AF_INET6;
    p6.port = 0x1234;
    // The address itself says IPv6, yet its stored length is 16, the IPv4 size, because the family
    // option is not set yet. Giving the same peer again after the option yields 28, the IPv6 size.
    EXPECT_EQ(ymra_ssl_config(dtls, YMRA_SSL_OPT_DTLS_PEER, &p6), 0);
    EXPECT_EQ(ymra_ssl_config(dtls, YMRA_SSL_OPT_DTLS_FAMILY, &v), 0);
    ASSERT_NE(dtls->io_ctx, nullptr);
    EXPECT_EQ(dtls->io_ctx->peer_len, 16u);
    EXPECT_EQ(ymra_ssl_config(dtls, YMRA_SSL_OPT_DTLS_PEER, &p6), 0);
    EXPECT_EQ(dtls->io_ctx->peer_len, 28u);
    EXPECT_EQ(dtls->io_ctx->ipv6, 1u);
    EXPECT_EQ(ymra_ssl_delete_config(tls), 0);
    EXPECT_EQ(ymra_ssl_delete_config(dtls), 0);
    EXPECT_EQ(ymra_ssl_delete_config(nullptr), -6);
    EXPECT_EQ(ymra_ssl_delete_ctxt(nullptr), 0);  // still balances the library's count
  });
}

TEST(NetSslApi, ConnectionSetUpFailures) {
  nettest_api::on_api_task([] {
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 0);
    ASSERT_GT(s, 0);
    // rc is the code expected from ymra_ssl_secure_socket, not from creating the configuration,
    // which has to succeed in every row.
    struct Case {
      const char *what;
      uint32_t version;
      std::vector<uint8_t> suites;
      int32_t min_version;  // -1: not set
      int32_t rc;
    } cases[] = {
        {"TLS 1.0 has a context of its own", YMRA_SSL_TLS_1_0, {26}, -1, 0},
        {"TLS 1.0 takes a minimum of TLS 1.0", YMRA_SSL_TLS_1_0, {26}, 0, 0},
        {"TLS 1.0 refuses a minimum above it", YMRA_SSL_TLS_1_0, {26}, 2, -1},
        {"TLS 1.0 without a suite its library has", YMRA_SSL_TLS_1_0, {49, 50, 57}, -1, -1},
        {"no suite the library names", YMRA_SSL_TLS_1_2, {0, 1, 57, 200}, -1, -1},
        {"a minimum above TLS 1.3", YMRA_SSL_ANY_VERSION, {49}, 4, -6},
        {"a minimum of TLS 1.0 stands as 1.1", YMRA_SSL_ANY_VERSION, {49, 40}, 0, 0},
        {"suites the library lacks drop out", YMRA_SSL_TLS_1_2, {2, 8, 40}, -1, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      int32_t rc = 0;
      ymra_ssl_config_handle cfg =
          ymra_ssl_create_config(c.version, 0, c.suites.data(), (uint8_t)c.suites.size(), &rc);
      ASSERT_NE(cfg, nullptr);
      // The option's own result is left unchecked; an unusable minimum such as 4 has to show in
      // the set-up result below.
      if (c.min_version >= 0) ymra_ssl_config(cfg, YMRA_SSL_OPT_MIN_VERSION, (void *)&c.min_version);
      ymra_ssl_ctxt_handle ctx = ymra_ssl_create_ctxt();
      // 99 is no expected result, so a set-up call that leaves rc unwritten fails the comparison.
      rc = 99;
      ymra_ssl_conn_handle conn = ymra_ssl_secure_socket(cfg, ctx, s, &rc);
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(conn != nullptr, c.rc == 0);
      // Shutting down a null connection gives 0, so refused rows can pass conn unchecked. It comes
      // before the configuration and context are deleted.
      EXPECT_EQ(ymra_ssl_shutdown(conn), conn ? -1 : 0);  // no handshake: no close-notify to send
      EXPECT_EQ(ymra_ssl_delete_config(cfg), 0);
      EXPECT_EQ(ymra_ssl_delete_ctxt(ctx), 0);
    }
    int32_t rc = 0;
    // The result pointer may be null as well: the call still returns a null connection.
    EXPECT_EQ(ymra_ssl_secure_socket(nullptr, nullptr, s, nullptr), nullptr);
    EXPECT_EQ(ymra_ssl_secure_socket(nullptr, nullptr, s, &rc), nullptr);
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(ymra_ssl_connect(nullptr), -6);
    char b[4];
    EXPECT_EQ(ymra_ssl_read(nullptr, b, 4), -6);
    EXPECT_EQ(ymra_ssl_write(nullptr, b, 4), -6);
    EXPECT_EQ(ymra_ssl_get_pending_bytes(s, nullptr), -6);
    ymra_socket_bsd_close(s);
  });
}

TEST(NetSslApi, CertificateItems) {
  nettest_api::on_api_task([] {
    const char pem[] = "-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n";
    // The length leaves out the string's terminating zero.
    YMRA_SSL_CA_ENTRY good{reinterpret_cast<const uint8_t *>(pem), sizeof pem - 1};
    YMRA_SSL_CA_ENTRY empty{reinterpret_cast<const uint8_t *>(pem), 0};
    YMRA_SSL_CERT_DATA ca{};
    // Two good entries do not save the chain: the empty third one makes the whole store call fail
    // with -1.
    ca.ca.count = 3;
    ca.ca.entries[0] = ca.ca.entries[1] = &good;
    ca.ca.entries[2] = &empty;
    YMRA_SSL_CERT_DATA ca_ok{};
    ca_ok.ca.count = 1;
    ca_ok.ca.entries[0] = &good;
    YMRA_SSL_CERT_DATA ca_none{};
    // Only entry 0 is filled; the count of 11, one above the limit, is what has to be refused.
    YMRA_SSL_CERT_DATA ca_many = ca_ok;
    ca_many.ca.count = 11;
    YMRA_SSL_CERT_DATA no_key{};
    no_key.client.cert = good.data;
    no_key.client.cert_len = good.len;
    struct Case {
      const char *what;
      uint8_t type;
      YMRA_SSL_CERT_DATA data;
      const char *name;
      int32_t rc;
    } cases[] = {
        {"a CA chain", 0, ca_ok, "one", 0},
        {"the same again", 0, ca_ok, "one", -6},
        {"the same name as a PSK", 2, psk("id:00ff"), "one", 0},
        {"a third entry of length 0", 0, ca, "three", -1},
        {"more than ten entries", 0, ca_many, "many", -1},
        {"a chain without entries", 0, ca_none, "none", 0},
        {"a client without its key", 1, no_key, "cli", -1},
        {"an unknown type", 3, ca_ok, "x", -1},
        {"a key without identity", 2, psk("A0b1"), "k1", 0},
        {"an odd digit count", 2, psk("id:abc"), "k2", -6},
        {"not hexadecimal", 2, psk("id:zz"), "k3", -6},
        {"an empty identity", 2, psk(":abcd"), "k4", -6},
        {"no key digits", 2, psk("id:"), "k5", -6},
    };
    // Order matters, since the second "one" is a duplicate only after the first is stored. Names
    // are unique per type, so a PSK may also be called "one". Key text is identity, colon,
    // hexadecimal digits, or digits alone: "id:00ff" passes, "id:abc" has three digits and fails.
    // Four items remain afterwards and are deleted below.
    for (const Case &c : cases) EXPECT_EQ(ymra_ssl_cert_store(c.type, c.data, c.name), c.rc) << c.what;

    ymra_ssl_ctxt_handle ctx = ymra_ssl_create_ctxt();
    EXPECT_EQ(ymra_ssl_cert_load(ctx, 0, "missing"), -55);
    EXPECT_EQ(ymra_ssl_cert_load(nullptr, 0, "one"), -6);
    // Attaching before the library context exists succeeds even for an
    // item that will not load: the failure shows at connection set-up.
    EXPECT_EQ(ymra_ssl_cert_load(ctx, 0, "none"), 0);
    const uint8_t suites[] = {40};
    int32_t rc = 0;
    ymra_ssl_config_handle cfg = ymra_ssl_create_config(YMRA_SSL_TLS_1_2, 1, suites, 1, &rc);
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 0);
    // The attached chain "none" has no entries, so set-up fails here with -1 although storing and
    // attaching it both gave 0.
    EXPECT_EQ(ymra_ssl_secure_socket(cfg, ctx, s, &rc), nullptr);
    EXPECT_EQ(rc, -1);
    // The PEM text that is no certificate is refused when it loads.
    EXPECT_EQ(ymra_ssl_cert_load(ctx, 0, "one"), -1);
    EXPECT_EQ(ymra_ssl_cert_delete(0, "one"), 0);
    EXPECT_EQ(ymra_ssl_cert_delete(0, "one"), -1);
    // Deleting the CA item "one" left the PSK of that name in place.
    EXPECT_EQ(ymra_ssl_cert_delete(2, "one"), 0);
    // The first letter picks the type: "k1" is deleted as a PSK (2), "none" as a CA chain (0).
    for (const char *n : {"none", "k1"}) EXPECT_EQ(ymra_ssl_cert_delete(n[0] == 'k' ? 2 : 0, n), 0);
    ymra_socket_bsd_close(s);
    ymra_ssl_delete_config(cfg);
    ymra_ssl_delete_ctxt(ctx);
  });
}

TEST(NetSslApi, ResultTranslationAndModemSwitch) {
  // Library codes do not map by sign: 1, 6 and even -397 become 0, while a library 0 becomes -1.
  const struct {
    int32_t lib, api;
  } codes[] = {{1, 0}, {6, 0}, {-397, 0}, {-343, -18}, {-308, -1}, {0, -1}};
  for (const auto &c : codes) EXPECT_EQ(ymra_ssl_translate_return_code(c.lib), c.api) << c.lib;
  EXPECT_EQ(ymra_ssl_release_handle(0, 0), 11);
  EXPECT_EQ(ymra_ssl_release_handle(1, 3), 15);
  nettest_api::on_api_task([] {
    // Here 1 means success and 0 failure, unlike the calls above that return 0 on success.
    EXPECT_EQ(atssl_set_ssl_modem_state(1), 1);
    EXPECT_EQ(atssl_set_ssl_modem_state(0), 1);
    EXPECT_EQ(atssl_set_ssl_modem_state(2), 0);  // the modem answers ERROR
    EXPECT_EQ(svctest::control("modem applock ssl 1"), "{\"ok\":true}");
    EXPECT_EQ(atssl_set_ssl_modem_state(1), 0);  // LOCKED
    // The lock has to be lifted again; the same request that just failed then succeeds, which
    // shows that the lock alone caused the failure.
    svctest::control("modem applock ssl 0");
    EXPECT_EQ(atssl_set_ssl_modem_state(1), 1);
  });
}

}  // namespace
