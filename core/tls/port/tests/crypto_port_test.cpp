// The engine's primitives over the kit, through the engine's own
// interfaces: HMAC (RFC 4231), HKDF (RFC 5869), the AEADs (RFC 8439 section
// 2.8.2, the GCM test cases with 96-bit IVs) and the NIST groups' share
// checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../../tls13/tests/tls13_test_util.h"
#include "tls13_crypto_port.h"

using t13::Bytes;
using t13::hex;
using t13::to_hex;

namespace {

// The first final throws the junk away and keeps the keyed context, and the second frees it, so h
// must not be touched after that. Only digest_size bytes are turned into hex, which lets one
// helper serve both hashes: 64 digits for SHA-256, 96 for SHA-384.
std::string hmac(const tls13_hash_kind *k, const Bytes &key, const Bytes &data) {
  tls13_hash *h = tls13_hmac_new(k, key.data(), key.size());
  EXPECT_NE(h, nullptr);
  // Two updates and a reset in between: the context must start again clean.
  h->update(h, reinterpret_cast<const uint8_t *>("junk"), 4);
  // Room for either digest (32 or 48 bytes); the digest of the junk is simply overwritten by the
  // second final.
  uint8_t out[64];
  h->final(h, out, TLS13_HASH_RESET);
  h->update(h, data.data(), data.size() / 2);
  // The second update takes the remainder rather than another half, so data of odd length would
  // lose no byte.
  h->update(h, data.data() + data.size() / 2, data.size() - data.size() / 2);
  h->final(h, out, TLS13_HASH_FREE);
  return to_hex(out, k->digest_size);
}

// Every key here (4 to 25 bytes) is shorter than the hash block, so HMAC pads it with zeros and
// never hashes it first. The text literal in the second case drops its terminating NUL, leaving 28
// bytes; with the NUL the digests would not match.
TEST(CryptoPort, HmacRfc4231) {
  struct Case {
    Bytes key, data;
    const char *s256, *s384;
  } cases[] = {
      {Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {Bytes{'J', 'e', 'f', 'e'}, Bytes(std::begin("what do ya want for nothing?"), std::end("what do ya want for nothing?") - 1),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hmac(&tls13_sha256, c.key, c.data), c.s256);
    EXPECT_EQ(hmac(&tls13_sha384, c.key, c.data), c.s384);
  }
}

TEST(CryptoPort, HkdfRfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    const char *prk, *okm;
  } cases[] = {
      {Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {}, {}, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Fills the second case, left empty in the table, with 80 bytes each: ikm 00 to 4f, salt 60 to
  // af, info b0 to ff.
  for (int i = 0; i < 0x50; ++i) {
    cases[1].ikm.push_back(uint8_t(i));
    cases[1].salt.push_back(uint8_t(0x60 + i));
    cases[1].info.push_back(uint8_t(0xb0 + i));
  }
  for (const Case &c : cases) {
    // okm fits the longest case. 82 bytes take three SHA-256 rounds of expansion (32 + 32 + 18),
    // so the chaining from one round to the next is tested too; 42 bytes take two.
    uint8_t prk[32], okm[82];
    // Salt comes before the input key, and both are byte strings, so a swap would compile and show
    // only as a wrong prk. The last case has an empty salt, which HKDF treats as 32 zero bytes.
    ASSERT_EQ(tls13_hkdf_extract(&tls13_sha256, prk, {c.salt.data(), c.salt.size()},
                                 {c.ikm.data(), c.ikm.size()}),
              0);
    EXPECT_EQ(to_hex(prk, 32), c.prk);
    ASSERT_EQ(tls13_hkdf_expand(&tls13_sha256, okm, c.len, {prk, 32}, {c.info.data(), c.info.size()}), 0);
    EXPECT_EQ(to_hex(okm, c.len), c.okm);
  }
}

// Owns one AEAD context for its lifetime; the single setup in the constructor serves both seal and
// open.
struct Aead {
  tls13_aead *a;
  explicit Aead(const tls13_aead_kind *k, const Bytes &key) {
    // The kind states how large its context is, since its private state may need more than the
    // common tls13_aead head; allocating sizeof(tls13_aead) could be too small.
    a = static_cast<tls13_aead *>(std::calloc(1, k->ctx_size));
    a->alg = k;
    EXPECT_EQ(k->setup(a, 1, key.data()), 0);
  }
  ~Aead() {
    // dispose works on the context, so it has to run before the memory is freed.
    a->dispose(a);
    std::free(a);
  }
  // Sealed in place, as the record layer does: the input sits at the output.
  Bytes seal(const Bytes &nonce, const Bytes &ad, const Bytes &pt) {
    Bytes out = pt;
    // Grows the buffer by the 16-byte tag before any pointer into it is taken.
    out.resize(pt.size() + 16);
    a->encrypt_init(a, nonce.data(), ad.data(), ad.size());
    const size_t w = a->encrypt_update(a, out.data(), out.data(), pt.size());
    // The tag goes right behind what update wrote. For 60 bytes of text w is 60 and the tag fills
    // bytes 60 to 75; a result of exactly 16 shows that update held no text back.
    EXPECT_EQ(a->encrypt_final(a, out.data() + w), 16u);
    return out;
  }
  // Returns the plaintext length, or SIZE_MAX when the input is refused. pt is sized to the whole
  // input, tag included, so the caller trims it afterwards.
  size_t open(const Bytes &nonce, const Bytes &ad, const Bytes &ct, Bytes *pt) {
    pt->assign(ct.size(), 0);
    return a->decrypt(a, pt->data(), ct.data(), ct.size(), nonce.data(), ad.data(), ad.size());
  }
};

TEST(CryptoPort, AeadVectors) {
  const Bytes k3 = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888");
  const Bytes p = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // Ciphertext of the first 60 bytes of p. GCM encrypts as a stream, so the 64-byte case under the
  // same key and nonce starts with the same bytes, then adds 4 more and its own tag.
  const std::string c3 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
  // The AES-256 key is the 16-byte key written twice.
  Bytes k16 = k3;
  k16.insert(k16.end(), k3.begin(), k3.end());
  const char *chacha_pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  Bytes ck;
  for (int i = 0x80; i < 0xa0; ++i) ck.push_back(uint8_t(i));
  struct Case {
    const tls13_aead_kind *kind;
    Bytes key, nonce, ad, pt;
    std::string expect;
  } cases[] = {
      {&tls13_aes128_gcm, Bytes(16, 0), Bytes(12, 0), {}, Bytes(16, 0),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {&tls13_aes128_gcm, k3, iv, {}, p, c3 + "473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {&tls13_aes128_gcm, k3, iv, aad, Bytes(p.begin(), p.begin() + 60),
       c3 + "5bc94fbc3221a5db94fae95ae7121a47"},
      {&tls13_aes256_gcm, k16, iv, aad, Bytes(p.begin(), p.begin() + 60),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {&tls13_chacha20_poly1305, ck, hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"),
       Bytes(chacha_pt, chacha_pt + std::strlen(chacha_pt)),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b6"
       "7ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind->name);
    Aead a(c.kind, c.key);
    const Bytes ct = a.seal(c.nonce, c.ad, c.pt);
    EXPECT_EQ(to_hex(ct), c.expect);
    Bytes pt;
    ASSERT_EQ(a.open(c.nonce, c.ad, ct, &pt), c.pt.size());
    pt.resize(c.pt.size());
    EXPECT_EQ(pt, c.pt);
    Bytes bad = ct;
    bad.back() ^= 1;  // a flipped tag bit
    EXPECT_EQ(a.open(c.nonce, c.ad, bad, &pt), SIZE_MAX);
    // 15 bytes cannot even hold the tag; the length must be checked before 16 is subtracted, or
    // the size would wrap around.
    EXPECT_EQ(a.open(c.nonce, c.ad, Bytes(15, 0), &pt), SIZE_MAX);
  }
}

TEST(CryptoPort, SuiteLookup) {
  EXPECT_EQ(hal_cipher_suite_find(0x1302), &tls13_suite_aes256_gcm_sha384);
  // One past the last built-in id, so the search has to run off the list and give null.
  EXPECT_EQ(hal_cipher_suite_find(0x1304), nullptr);
}

// Two key pairs of one curve agree; malformed or off-curve shares are 51
// and still release the context.
TEST(CryptoPort, NistGroups) {
  for (const tls13_group *g : {&tls13_group_secp256r1, &tls13_group_secp384r1, &tls13_group_secp521r1}) {
    SCOPED_TRACE(g->id);
    tls13_group_keys *a = nullptr, *b = nullptr;
    ASSERT_EQ(g->generate(g, &a), 0);
    ASSERT_EQ(g->generate(g, &b), 0);
    // A copy, because the share is both b's peer value and the base for the malformed shares
    // below.
    const Bytes pa(a->public_key.ptr, a->public_key.ptr + a->public_key.len);
    EXPECT_EQ(pa[0], 0x04);
    tls13_block sa{}, sb{};
    // The 0 keeps a alive for the malformed shares that follow; the 1 passed for b releases its
    // context and nulls the pointer.
    ASSERT_EQ(a->complete(&a, 0, &sa, b->public_key), 0);
    ASSERT_EQ(b->complete(&b, 1, &sb, {pa.data(), pa.size()}), 0);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(sa.len, sb.len);
    EXPECT_EQ(Bytes(sa.ptr, sa.ptr + sa.len), Bytes(sb.ptr, sb.ptr + sb.len));
    // The shared secrets are heap blocks that belong to the caller.
    std::free(sa.ptr);
    std::free(sb.ptr);

    // Each share breaks one rule: shorter lacks the last byte of Y, while compressed keeps the
    // full length and changes only the leading format byte.
    Bytes shorter(pa.begin(), pa.end() - 1), compressed = pa, off = pa, above_p = pa;
    compressed[0] = 0x02;
    off.back() ^= 1;                                            // not on the curve
    // Overwrites just the X half: for P-256 the share is 1 + 32 + 32 bytes, so bytes 1 to 32
    // become ff.
    std::fill(above_p.begin() + 1, above_p.begin() + 1 + (pa.size() - 1) / 2, 0xff);  // X >= p
    for (const Bytes *bad : {&shorter, &compressed, &off, &above_p}) {
      tls13_block s{};
      // Called with 0, so a must survive every failure and stay usable for the next share.
      EXPECT_EQ(a->complete(&a, 0, &s, {bad->data(), bad->size()}), TLS13_DECRYPT_ERROR);
      EXPECT_EQ(s.ptr, nullptr);
    }
    tls13_block s{};
    EXPECT_EQ(a->complete(&a, 1, &s, {shorter.data(), shorter.size()}), TLS13_DECRYPT_ERROR);
    EXPECT_EQ(a, nullptr);
  }
}

}  // namespace

namespace {

// The one-shot responder of every group agrees with the initiator's
// complete; a malformed peer value leaves no block behind.
TEST(CryptoPort, RespondAgreesWithComplete) {
  for (const tls13_group *g : {&tls13_group_x25519, &tls13_group_secp256r1, &tls13_group_secp384r1,
                               &tls13_group_secp521r1}) {
    SCOPED_TRACE(g->id);
    tls13_group_keys *a = nullptr;
    ASSERT_EQ(g->generate(g, &a), 0);
    tls13_block pub{}, s1{}, s2{};
    // The responder makes its own key pair and returns both its public value and the secret in one
    // call; a then reaches the same secret from pub.
    ASSERT_EQ(g->respond(g, &pub, &s1, a->public_key), 0);
    ASSERT_EQ(a->complete(&a, 1, &s2, {pub.ptr, pub.len}), 0);
    EXPECT_EQ(Bytes(s1.ptr, s1.ptr + s1.len), Bytes(s2.ptr, s2.ptr + s2.len));
    // Has the uncompressed-point prefix but the wrong length for every group, X25519's 32 bytes
    // included.
    const uint8_t bad[3] = {4, 1, 2};
    tls13_block p2{}, s3{};
    EXPECT_EQ(g->respond(g, &p2, &s3, {bad, sizeof bad}), TLS13_DECRYPT_ERROR);
    EXPECT_EQ(p2.ptr, nullptr);
    for (void *p : {static_cast<void *>(pub.ptr), static_cast<void *>(s1.ptr), static_cast<void *>(s2.ptr)})
      std::free(p);
  }
}

}  // namespace

#include "tls13_cert_port.h"

namespace {

// The wildcard must cover exactly one label: "a.b" would be two, ".server.test" offers an empty
// one, and "a*" is not a whole label. "server.tes" catches a comparison that stops at the end of
// the shorter name.
TEST(CertPort, NameMatching) {
  struct Case {
    const char *host, *pattern;
    int match;
  } cases[] = {
      {"server.test", "server.test", 1}, {"Server.TEST", "server.test", 1},
      {"a.server.test", "*.server.test", 1}, {"server.test", "*.server.test", 0},
      {"a.b.server.test", "*.server.test", 0}, {".server.test", "*.server.test", 0},
      {"a.server.test", "a*.server.test", 0}, {"a.server.test", "*", 0},
      {"server.tes", "server.test", 0},
  };
  for (const Case &k : cases)
    EXPECT_EQ(tls13_port_name_match(k.host, k.pattern, std::strlen(k.pattern)), k.match)
        << k.host << " vs " << k.pattern;
}

TEST(CertPort, UnusableCaListIsRefused) {
  tls13_port_verifier v;
  // Starts like a stored CA list (AD 01, then a 16-bit count), but the count is nonzero and no
  // certificate follows.
  const uint8_t junk[] = {0xAD, 1, 2, 3};
  EXPECT_EQ(tls13_port_verifier_init(&v, junk, sizeof junk, "x", nullptr), -1);
  EXPECT_EQ(tls13_port_verifier_init(&v, nullptr, 0, "x", nullptr), -1);
}

}  // namespace
