// The client-certificate choice over stored items: the server's schemes
// and named authorities decide, the first item wins a tie, and what is
// taken (or dropped) is what the engine's configuration then holds.
#include <gtest/gtest.h>

#include "../../kit/tests/kit_test_util.h"
#include "../../tls13/tests/tls13_test_util.h"
#include "tls13_cert_port.h"
#include "tls13_crypto_port.h"

using kt::Bytes;

namespace {

// Items: an RSA client (issuer TestCA), a P-256 server key (TestCA), a
// P-384 key under OtherCA; and the P-256 key as a raw public key.
struct Items {
  Bytes rsa, p256, p384, rpk, test_ca_dn, other_ca_dn;
  bool ok = false;
  Items() {
    const kt::Creds &c = kt::creds();
    const std::string d = c.dir.path();
    const bool made = std::system(("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes"
                                   " -keyout p384.key -out p384.csr -subj /CN=p384.test && openssl x509 -req -in"
                                   " p384.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -out p384.pem -days 30"
                                   " >>certs.log 2>&1").c_str()) == 0;
    rsa = kt::stored_item('C', {kt::der_of(d, "client.pem", "cert")}, kt::der_of(d, "client.key", "key"));
    p256 = kt::stored_item('C', {c.cert}, c.key);
    p384 = kt::stored_item('C', {kt::der_of(d, "p384.pem", "cert")}, kt::der_of(d, "p384.key", "key"));
    rpk = kt::stored_item('R', {kt::der_of(d, "ecserver.key", "pub")}, c.key);
    // The authorities' names as a CertificateRequest carries them.
    for (auto [pem, out] : {std::pair{"ca.pem", &test_ca_dn}, std::pair{"ca2.pem", &other_ca_dn}}) {
      kit_chain *ch = kit_chain_new();
      const Bytes der = kt::der_of(d, pem, "cert");
      const uint8_t *dn = nullptr;
      size_t len = 0;
      if (kit_chain_add_der(ch, der.data(), der.size()) == 0 && kit_chain_name_der(ch, 0, 0, &dn, &len) == 0)
        out->assign(dn, dn + len);
      kit_chain_free(ch);
    }
    ok = made && c.ok && !test_ca_dn.empty() && !other_ca_dn.empty();
  }
};

const Items &items() {
  static Items i;
  return i;
}

struct Clock : tls13_clock_cb {
  Clock() { op = [](tls13_clock_cb *) -> uint64_t { return 1; }; }
};

// An engine client connection whose configuration the choice fills.
struct Engine {
  Clock clock;
  const tls13_group *groups[2] = {&tls13_group_secp256r1, nullptr};
  tls13_config cfg{};
  tls13_conn *c = nullptr;
  Engine() {
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = tls13_builtin_suites;
    c = tls13_conn_create(&cfg, 0);
  }
  ~Engine() { tls13_conn_destroy(c); }
};

const Bytes kNoSuchName = {0x30, 0x03, 0x31, 0x01, 0x00};
tls13_bytes no_such_name() { return {kNoSuchName.data(), kNoSuchName.size()}; }

TEST(CertSelect, SchemesAndAuthoritiesChooseTheItem) {
  ASSERT_TRUE(items().ok);
  const Items &it = items();
  const tls13_bytes test_ca{it.test_ca_dn.data(), it.test_ca_dn.size()};
  const tls13_bytes other_ca{it.other_ca_dn.data(), it.other_ca_dn.size()};
  struct Case {
    std::vector<uint16_t> schemes;
    std::vector<tls13_bytes> cas;
    int taken;  // index among rsa, p256, p384; -1 none
  } cases[] = {
      {{0x0804}, {}, 0},                  // RSA-PSS: the RSA item
      {{0x0403}, {}, 1},                  // ECDSA P-256
      {{0x0503, 0x0403}, {}, 1},          // the first item that fits, whatever the scheme order
      {{0x0603}, {}, -1},                 // no P-521 key
      {{0x0403, 0x0503, 0x0804}, {}, 0},  // all fit: the first item
      {{0x0403, 0x0503, 0x0804}, {other_ca}, 2},  // the named issuer wins
      {{0x0804}, {other_ca}, 2},          // a named issuer counts without a fitting scheme (its signer then says 40)
      {{0x0804}, {no_such_name()}, -1},   // names that match no item: none
      {{0x0403}, {test_ca, other_ca}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "first scheme " << std::hex << k.schemes[0] << " cas " << k.cas.size());
    Engine e;
    tls13_config &cfg = e.cfg;
    tls13_conn *c = e.c;
    tls13_port_selector s;
    tls13_port_selector_init(&s);
    for (const Bytes *b : {&it.rsa, &it.p256, &it.p384}) {
      s.items[s.nitems] = b->data();
      s.item_lens[s.nitems++] = uint32_t(b->size());
    }
    // An earlier choice is dropped whatever this one finds.
    cfg.client_chain_count = 7;
    EXPECT_EQ(hal_cert_select(&s.head, c, k.schemes.data(), k.schemes.size(), k.cas.data(), k.cas.size(), 0), 0);
    EXPECT_EQ(s.taken, k.taken);
    EXPECT_EQ(cfg.client_chain_count, k.taken < 0 ? 0u : 1u);
    EXPECT_EQ(cfg.sign_client_verify != nullptr, k.taken >= 0);
    tls13_port_selector_release(&s);
  }
}

TEST(CertSelect, RawPublicKeysAndBadArguments) {
  ASSERT_TRUE(items().ok);
  Engine e;
  tls13_config &cfg = e.cfg;
  tls13_conn *c = e.c;
  tls13_port_selector s;
  tls13_port_selector_init(&s);
  s.rpks[0] = items().rpk.data();
  s.rpk_lens[0] = uint32_t(items().rpk.size());
  s.nrpks = 1;
  const uint16_t ecdsa384[] = {0x0503}, pss[] = {0x0804};
  // An EC key answers any ECDSA scheme's signature byte; RSA-PSS is RSA.
  EXPECT_EQ(hal_cert_select(&s.head, c, ecdsa384, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(s.taken, 0);
  ASSERT_EQ(cfg.client_chain_count, 1u);
  EXPECT_EQ(cfg.client_chain[0].len, kt::der_of(kt::creds().dir.path(), "ecserver.key", "pub").size());
  EXPECT_EQ(hal_cert_select(&s.head, c, pss, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(s.taken, -1);
  EXPECT_EQ(cfg.client_chain_count, 0u);
  // No scheme list, names missing behind a count, no connection: -1.
  EXPECT_EQ(hal_cert_select(&s.head, c, pss, 0, nullptr, 0, 1), -1);
  EXPECT_EQ(hal_cert_select(&s.head, c, pss, 1, nullptr, 2, 1), -1);
  EXPECT_EQ(hal_cert_select(&s.head, nullptr, pss, 1, nullptr, 0, 1), -1);
  // A truncated item is passed over.
  tls13_port_selector t;
  tls13_port_selector_init(&t);
  t.items[0] = items().p256.data();
  t.item_lens[0] = 20;
  t.nitems = 1;
  const uint16_t ecdsa256[] = {0x0403};
  EXPECT_EQ(hal_cert_select(&t.head, c, ecdsa256, 1, nullptr, 0, 0), 0);
  EXPECT_EQ(t.taken, -1);
  tls13_port_selector_release(&s);
  tls13_port_selector_release(&t);
}

}  // namespace
