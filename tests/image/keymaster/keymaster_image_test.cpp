// The key-master application Morvane in the booted image: loaded at
// start-up, reached from kernel code through the client opener (class
// 121), its operations driven with raw CBOR maps and checked against
// libcrypto, its blobs tampered with, and the key-master client the
// stores use.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "keymaster_test_util.h"
#include "km_client.h"
#include "secure/secure_tee.h"
#include "temp_dir.h"

namespace {

using namespace kmtest;

// Runs each test body inside a booted image and compares the service's answers with fixed result
// codes or with the same computation done in libcrypto. A key enters by generate or import and
// comes back as a blob; begin turns the blob and a parameter map into an operation object, which
// takes its data through updates or at finish and then has to be released, because open operations
// are limited to sixteen. The helpers wrap that cycle and convert keys and signatures to the forms
// libcrypto reads. Heap frees the malloc'd buffers that the client calls hand back.
struct Heap {
  uint8_t *p = nullptr;
  uint32_t len = 0;
  ~Heap() { std::free(p); }
};

Bytes gcm_oracle(bool enc, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes *tag) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc);
  // The order matters: the cipher is chosen first without key or IV, then the IV length is set,
  // and only then are key and IV given, since libcrypto reads as many IV bytes as the length in
  // force at that moment.
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr);
  EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv.data(), enc);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), (int)in.size());
  // For decryption the expected tag must be in place before the final call, which does the
  // comparison; for encryption the tag exists only after that call, so it is fetched below.
  if (!enc) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, (int)tag->size(), tag->data());
  EVP_CipherFinal_ex(x, out.data() + n, &m);
  if (enc) {
    tag->resize(16);
    EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  }
  EVP_CIPHER_CTX_free(x);
  out.resize(n + m);
  return out;
}

// Describes a 256-bit AES key that may encrypt and decrypt (purposes 0 and 1) with one mode, one
// padding and a 128-bit tag minimum. Label 62 is present only when the caller may bring its own
// nonce; leaving it out is what makes a later begin with a nonce answer -55.
Bytes aes_params(uint64_t mode, uint64_t pad, bool caller_nonce) {
  Map m;
  m.u(51, 32).u(52, 256).arr(53, {0, 1}).arr(56, {mode}).arr(55, {pad}).u(60, 128);
  if (caller_nonce) m.yes(62);
  return m.done();
}

// The whole encryption or decryption of one operation.
int32_t run_cipher(Service &s, uint32_t purpose, const Bytes &blob, const Bytes &params, const Bytes &in,
                   Bytes *out, Bytes *begin_out = nullptr, std::vector<size_t> splits = {}) {
  BroltObject o{};
  const int32_t r = s.begin(5, purpose, blob, params, &o, begin_out);
  if (r) return r;
  size_t at = 0;
  // splits holds ascending end offsets into the input, not piece lengths, and the input's size
  // closes the list. With 1000 bytes, {100, 517} gives pieces of 100, 417 and 483 bytes; with no
  // splits the whole input goes in one update. Output of every update and of finish gathers in
  // out.
  splits.push_back(in.size());
  for (size_t end : splits) {
    uint32_t consumed = 0;
    const int32_t u = cipher_update(o, Bytes(in.begin() + at, in.begin() + end), out, &consumed);
    if (u) {
      // A failed update still leaves an operation open, so it is released before the error goes
      // back to the caller.
      release(&o);
      return u;
    }
    at = end;
  }
  // The data has all gone through updates, so finish gets none. It still matters for the output:
  // GCM encryption adds its tag here, PKCS#7 its last block, and a wrong tag is reported here.
  const int32_t f = finish(o, {}, out);
  release(&o);
  return f;
}

// Uses the km_ client calls instead of the raw Service. The sizes follow from the formats: 395
// header bytes and 32 of key make a 427-byte blob, and 1300 bytes of plaintext seal to 1316.
TEST(KeyMaster, LoadedAtStartAndTheStoresClientSealsWithIt) {
  boot([] {
    secure_tee_info info;
    secure_tee_info_get(&info);
    bool listed = false;
    for (uint32_t i = 0; i < info.apps; i++)
      if (std::string(info.app[i].name) == "Morvane" && info.app[i].cls == 121) listed = true;
    EXPECT_TRUE(listed) << "Morvane (class 121) loaded at start-up";

    Heap blob;
    ASSERT_EQ(0, km_generate_key_blob(&blob.p, &blob.len));
    ASSERT_EQ(395u + 32u, blob.len) << "the header and a 256-bit key";
    EXPECT_EQ(0, std::memcmp(blob.p, "DKMK\0\0\0\0", 8));
    const Bytes plain = pattern(1300, 3);
    const uint8_t nonce[KM_NONCE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Heap sealed;
    ASSERT_EQ(0, km_cipher_with_blob(blob.p, blob.len, nonce, plain.data(), 1300, &sealed.p, &sealed.len,
                                     KM_MODE_ENCRYPT));
    ASSERT_EQ(1316u, sealed.len) << "the ciphertext and a whole 16-byte tag";
    Heap opened;
    ASSERT_EQ(0, km_cipher_with_blob(blob.p, blob.len, nonce, sealed.p, sealed.len, &opened.p, &opened.len,
                                     KM_MODE_DECRYPT));
    ASSERT_EQ(1300u, opened.len);
    EXPECT_EQ(0, std::memcmp(opened.p, plain.data(), 1300));
    // A changed byte, or another nonce: the tag does not verify and no
    // plaintext comes out.
    uint8_t other[KM_NONCE_BYTES] = {};
    Heap bad;
    EXPECT_EQ(-30, km_cipher_with_blob(blob.p, blob.len, other, sealed.p, sealed.len, &bad.p, &bad.len,
                                       KM_MODE_DECRYPT));
    // Byte 700 lies within the 1300 bytes of ciphertext, so this time the nonce is right and the
    // data is wrong, yet the code is the same -30. The buffer stays altered, so nothing further
    // down may expect it to open.
    sealed.p[700] ^= 1;
    EXPECT_EQ(-30, km_cipher_with_blob(blob.p, blob.len, nonce, sealed.p, sealed.len, &bad.p, &bad.len,
                                       KM_MODE_DECRYPT));
    EXPECT_EQ(nullptr, bad.p);
    // The stand-in refuses the next begin before Morvane sees it.
    secure_km_reject(1);
    EXPECT_EQ(KM_E_INVALID_KEY_BLOB, km_cipher_with_blob(blob.p, blob.len, nonce, plain.data(), 10, &bad.p,
                                                         &bad.len, KM_MODE_ENCRYPT));
    EXPECT_EQ(nullptr, bad.p);
    // The refusal armed above was for one begin and the encryption used it up: one rejected, none
    // pending. The calls that follow are therefore judged on their own arguments.
    secure_km_stats st;
    secure_km_stats_get(&st);
    EXPECT_EQ(1u, st.rejected);
    EXPECT_EQ(0u, st.pending);
    EXPECT_EQ(-1, km_cipher_with_blob(blob.p, blob.len, nonce, plain.data(), 10, &bad.p, &bad.len, 2));
    // A 64-byte blob of the earlier stand-in service is refused as unusable.
    const Bytes old(64, 0x4B);
    EXPECT_EQ(KM_E_INVALID_KEY_BLOB, km_cipher_with_blob(old.data(), 64, nonce, plain.data(), 10, &bad.p,
                                                         &bad.len, KM_MODE_ENCRYPT));
  });
}

TEST(KeyMaster, WithoutTheImageTheClientFailsAndStartUpGoesOn) {
  // The image directory given to boot holds Farrow alone, so Morvane cannot be loaded from it. The
  // directory object lives in the test body so that it outlasts the boot. That the lambda runs at
  // all shows start-up went on.
  testsupport::TempDir dir("km_images");
  std::filesystem::copy_file(std::string(IN_PROCESS_DEFAULT_TEE_IMAGES) + "/Farrow.mbn", dir.path() + "/Farrow.mbn");
  boot(
      [] {
        Heap blob;
        EXPECT_EQ(-1, km_generate_key_blob(&blob.p, &blob.len));
        EXPECT_EQ(nullptr, blob.p);
      },
      dir.path().c_str());
}

TEST(KeyMaster, EveryBlobRegionIsCoveredAndShortBlobsAreRefused) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    Bytes blob;
    const Bytes params = aes_params(32, 1, true);
    ASSERT_EQ(0, s.generate(params, &blob));
    ASSERT_EQ(427u, blob.size());
    const Bytes begin = Map().u(56, 32).u(60, 128).u(55, 1).done();
    BroltObject o{};
    // The untouched blob has to open first; otherwise the -33 answers below could come from the
    // parameters and not from the changed byte.
    ASSERT_EQ(0, s.begin(5, 0, blob, begin, &o));
    release(&o);
    struct Region {
      const char *what;
      size_t at;
    };
    // One offset for each named part of the 427-byte blob, from its first byte to its last (426),
    // so both the 395-byte header and the key material behind it are probed. A part added to the
    // blob format needs a row here.
    const Region regions[] = {{"magic", 0},        {"format", 8},          {"key id", 16},     {"purposes", 28},
                              {"algorithm", 53},   {"caller nonce", 158},  {"boot state", 259}, {"dates", 311},
                              {"material offset", 319}, {"material size", 323}, {"tag", 327},  {"iv", 339},
                              {"plugin", 355},     {"mac", 363},           {"material", 395},  {"last", 426}};
    for (const Region &r : regions) {
      // Each round starts from a fresh copy and flips a single bit, so a refusal can be put down
      // to that one region. Both begin and characteristics have to notice it, and a refused begin
      // leaves no operation to release.
      Bytes t = blob;
      t[r.at] ^= 0x01;
      EXPECT_EQ(-33, s.begin(5, 0, t, begin, &o)) << r.what;
      EXPECT_EQ(nullptr, o.invoke) << r.what;
      Bytes c;
      EXPECT_EQ(-33, s.characteristics(t, &c)) << r.what;
    }
    // The length has to match exactly: 395 bytes is the header with its key material cut off, and
    // 428 is the whole blob with one byte too many.
    Bytes cut(blob.begin(), blob.begin() + 395), longer = blob;
    longer.push_back(0);
    EXPECT_EQ(-33, s.begin(5, 0, cut, begin, &o)) << "395 bytes";
    EXPECT_EQ(-33, s.begin(5, 0, longer, begin, &o)) << "a byte more";
    // The service is still there.
    EXPECT_EQ(0, s.begin(5, 0, blob, begin, &o));
    release(&o);
  });
}

TEST(KeyMaster, AesGcmAgreesWithLibcryptoAndKeepsItsNonceRules) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes key = pattern(32, 9), iv = pattern(12, 1), plain = pattern(1000, 5);
    Bytes with_nonce, without;
    // The same key is imported twice, differing only in the caller-nonce permission, so a
    // different answer to the same begin map comes from that permission.
    ASSERT_EQ(0, s.import(aes_params(32, 1, true), 3, key, &with_nonce));
    ASSERT_EQ(0, s.import(aes_params(32, 1, false), 3, key, &without));
    const Bytes begin = Map().u(56, 32).u(60, 128).u(55, 1).bytes(58, iv).done();
    Bytes ct;
    // The cuts at 100 and 517 fall inside 16-byte blocks (4 and 5 bytes in), so the service has to
    // carry its position in a block from one update to the next to match the oracle's single
    // update.
    ASSERT_EQ(0, run_cipher(s, 0, with_nonce, begin, plain, &ct, nullptr, {100, 517}));
    Bytes tag;
    const Bytes want = gcm_oracle(true, key, iv, plain, &tag);
    // The service puts the tag behind the ciphertext, 1016 bytes for 1000 of input, while the
    // oracle returns it separately; hence the comparison in two parts.
    ASSERT_EQ(want.size() + 16, ct.size());
    EXPECT_EQ(want, Bytes(ct.begin(), ct.end() - 16));
    EXPECT_EQ(tag, Bytes(ct.end() - 16, ct.end()));
    // Decryption, the tag gathered across updates.
    Bytes back;
    // The tag fills offsets 1000 to 1015 and the pieces end at 990, 1010 and 1016. The second
    // piece thus carries the last 10 ciphertext bytes with 10 of the tag, and the third the other
    // 6, so the service must hold back the trailing bytes and not decrypt them as data.
    ASSERT_EQ(0, run_cipher(s, 1, with_nonce, begin, ct, &back, nullptr, {990, 1010}));
    EXPECT_EQ(plain, back);
    // A wrong tag: -30 at finish; what the updates released is all there is.
    Bytes bad = ct, partial;
    bad.back() ^= 1;
    EXPECT_EQ(-30, run_cipher(s, 1, with_nonce, begin, bad, &partial));
    // Without CALLER_NONCE a given nonce is refused and one is made.
    EXPECT_EQ(-55, run_cipher(s, 0, without, begin, plain, &ct));
    Bytes out, begin_out;
    ASSERT_EQ(0, run_cipher(s, 0, without, Map().u(56, 32).u(60, 128).u(55, 1).done(), plain, &out, &begin_out));
    ASSERT_EQ(16u, begin_out.size()) << "{58: 12-byte nonce}";
    EXPECT_EQ((Bytes{0xA1, 0x18, 0x3A, 0x4C}), Bytes(begin_out.begin(), begin_out.begin() + 4));
    // Short nonces and bad MAC lengths.
    struct Case {
      const char *what;
      uint32_t purpose;
      Bytes params;
      int32_t want;
    } cases[] = {
        {"8-byte nonce decrypt", 1, Map().u(56, 32).u(60, 128).u(55, 1).bytes(58, pattern(8, 1)).done(), -52},
        {"decrypt without nonce", 1, Map().u(56, 32).u(60, 128).u(55, 1).done(), -52},
        {"17-byte nonce", 0, Map().u(56, 32).u(60, 128).u(55, 1).bytes(58, pattern(17, 1)).done(), -52},
        {"96-bit tag under a 128-bit minimum", 0, Map().u(56, 32).u(60, 96).u(55, 1).done(), -57},
        {"no mode", 0, Map().u(60, 128).u(55, 1).done(), -7},
        {"CBC not allowed by the key", 0, Map().u(56, 2).u(55, 1).done(), -8},
        {"PKCS#7 with GCM", 0, Map().u(56, 32).u(60, 128).u(55, 64).done(), -11},
    };
    // All cases use the key that permits a caller's nonce, so that missing permission cannot be
    // what refuses them. The expected codes are begin's own; no data is ever sent.
    for (const Case &c : cases) {
      BroltObject o{};
      EXPECT_EQ(c.want, s.begin(5, c.purpose, with_nonce, c.params, &o)) << c.what;
      release(&o);
    }
  });
}

TEST(KeyMaster, AesBlockModesAgreeWithLibcrypto) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    // 45 bytes are two whole blocks and 13 bytes over, so PKCS#7 has to fill up 3 bytes and the
    // CBC ciphertext is 48 long.
    const Bytes key = pattern(16, 3), iv = pattern(16, 7), plain = pattern(45, 1);
    Map km;
    // One key allows ECB, CBC and CTR (modes 1, 2, 3) with no padding or PKCS#7 (1, 64), so each
    // begin below picks its pair from this set. The map names no key size; the import accepts the
    // 16-byte key without it.
    km.u(51, 32).arr(53, {0, 1}).arr(56, {1, 2, 3}).arr(55, {1, 64}).yes(62);
    Bytes blob;
    ASSERT_EQ(0, s.import(km.done(), 3, key, &blob));
    // Encrypts only, with the key and IV of this test. The 16 spare bytes leave room for the full
    // padding block that PKCS#7 adds to input already a multiple of the block size.
    auto oracle = [&](const EVP_CIPHER *c, bool pad, const Bytes &in) {
      EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.data(), 1);
      EVP_CIPHER_CTX_set_padding(x, pad);
      Bytes out(in.size() + 16);
      int n = 0, m = 0;
      EVP_CipherUpdate(x, out.data(), &n, in.data(), (int)in.size());
      EVP_CipherFinal_ex(x, out.data() + n, &m);
      EVP_CIPHER_CTX_free(x);
      out.resize(n + m);
      return out;
    };
    // CBC with PKCS#7 in uneven pieces, and back.
    const Bytes cbc = Map().u(56, 2).u(55, 64).bytes(58, iv).done();
    Bytes ct, back;
    ASSERT_EQ(0, run_cipher(s, 0, blob, cbc, plain, &ct, nullptr, {5, 21}));
    EXPECT_EQ(oracle(EVP_aes_128_cbc(), true, plain), ct);
    ASSERT_EQ(0, run_cipher(s, 1, blob, cbc, ct, &back, nullptr, {16}));
    EXPECT_EQ(plain, back);
    // CTR in pieces of 5, 5 and 6 bytes gives one update's 16.
    const Bytes ctr = Map().u(56, 3).u(55, 1).bytes(58, iv).done();
    Bytes pieces, whole;
    ASSERT_EQ(0, run_cipher(s, 0, blob, ctr, Bytes(plain.begin(), plain.begin() + 16), &pieces, nullptr, {5, 10}));
    ASSERT_EQ(0, run_cipher(s, 0, blob, ctr, Bytes(plain.begin(), plain.begin() + 16), &whole));
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(oracle(EVP_aes_128_ctr(), false, Bytes(plain.begin(), plain.begin() + 16)), whole);
    // ECB without padding: a partial block is an error at finish.
    const Bytes ecb = Map().u(56, 1).u(55, 1).done();
    EXPECT_EQ(0, run_cipher(s, 0, blob, ecb, Bytes(32, 1), &ct));
    EXPECT_EQ(-21, run_cipher(s, 0, blob, ecb, Bytes(31, 1), &ct));
    // A PKCS#7 block that does not end in its pad length.
    Bytes forged = oracle(EVP_aes_128_cbc(), false, Bytes(16, 0x11));
    Bytes junk;
    EXPECT_EQ(-38, run_cipher(s, 1, blob, cbc, forged, &junk));
  });
}

TEST(KeyMaster, HmacAgreesWithLibcrypto) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes key = pattern(32, 4), msg = pattern(300, 2);
    Bytes blob;
    // The key signs and verifies (purposes 2 and 3) with digest 4, SHA-256, and accepts no MAC
    // under 160 bits. That minimum decides the cases below: 20 bytes just meet it, 16 bytes do
    // not.
    ASSERT_EQ(0, s.import(Map().u(51, 128).arr(53, {2, 3}).arr(54, {4}).u(60, 160).done(), 3, key, &blob));
    uint8_t want[32];
    unsigned wl = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), msg.data(), msg.size(), want, &wl);
    BroltObject o{};
    ASSERT_EQ(0, s.begin(4, 2, blob, Map().u(60, 256).done(), &o));
    Bytes mac;
    ASSERT_EQ(0, finish(o, msg, &mac));
    release(&o);
    EXPECT_EQ(Bytes(want, want + 32), mac);
    struct Case {
      const char *what;
      Bytes mac;
      int32_t rc;
      uint32_t flag;
    } cases[] = {
        {"the MAC", mac, 0, 1},
        {"its first 20 bytes", Bytes(mac.begin(), mac.begin() + 20), 0, 1},
        {"a changed byte", [&] { Bytes b = mac; b[3] ^= 1; return b; }(), 0, 0},
        {"16 bytes under a 160-bit minimum", Bytes(mac.begin(), mac.begin() + 16), -57, 0},  // flag unwritten
    };
    for (const Case &c : cases) {
      ASSERT_EQ(0, s.begin(4, 3, blob, Map().done(), &o)) << c.what;
      // Starts at 0 so that a flag the service leaves unwritten reads as not verified. A MAC that
      // does not match is no error: the call answers 0 with the flag 0, so a caller has to look at
      // both.
      uint32_t flag = 0;
      EXPECT_EQ(c.rc, finish_verify(o, msg, c.mac, &flag)) << c.what;
      EXPECT_EQ(c.flag, flag) << c.what;
      release(&o);
    }
    // A MAC shorter than the key's minimum is refused at begin.
    EXPECT_EQ(-57, s.begin(4, 2, blob, Map().u(60, 128).done(), &o));
  });
}

// Turns the service's raw signature, r and s in equal halves (32 bytes each for P-256), into the
// DER form libcrypto verifies.
Bytes der_signature(const Bytes &rs) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  const size_t l = rs.size() / 2;
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too; only the DER buffer
  // that libcrypto allocates is released separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), (int)l, nullptr), BN_bin2bn(rs.data() + l, (int)l, nullptr));
  unsigned char *der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool openssl_verifies(EVP_PKEY *pub, const Bytes &msg, const Bytes &der) {
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(m, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

// Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. If a step fails the test is marked failed and whatever was gathered, possibly nothing, is
// returned.
Bytes sign(Service &s, const Bytes &blob, const Bytes &msg) {
  BroltObject o{};
  EXPECT_EQ(0, s.begin(4, 2, blob, Map().u(54, 4).done(), &o));
  Bytes sig;
  EXPECT_EQ(0, finish(o, msg, &sig));
  release(&o);
  return sig;
}

TEST(KeyMaster, EcP256SignsExportsAndImports) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    Bytes blob;
    ASSERT_EQ(0, s.generate(Map().u(51, 3).u(52, 256).arr(53, {2, 3}).arr(54, {4}).done(), &blob));
    Bytes spki;
    ASSERT_EQ(0, s.export_key(blob, &spki));
    // 27 fixed bytes, compared below, and then the point's two 32-byte coordinates: 27 + 64 = 91.
    ASSERT_EQ(91u, spki.size());
    const Bytes alg = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                       0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    EXPECT_EQ(alg, Bytes(spki.begin(), spki.begin() + alg.size()));
    // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a separate
    // variable.
    const unsigned char *p = spki.data();
    EVP_PKEY *pub = d2i_PUBKEY(nullptr, &p, (long)spki.size());
    ASSERT_NE(nullptr, pub);
    const Bytes msg = pattern(200, 8);
    const Bytes sig = sign(s, blob, msg);
    ASSERT_EQ(64u, sig.size());
    EXPECT_TRUE(openssl_verifies(pub, msg, der_signature(sig)));
    EVP_PKEY_free(pub);
    // Its own verification: the signature, longer, shorter, changed.
    struct Case {
      const char *what;
      Bytes sig;
      int32_t rc;
      uint32_t flag;
    } cases[] = {
        {"the signature", sig, 0, 1},
        {"with bytes after it", [&] { Bytes b = sig; b.push_back(7); return b; }(), 0, 1},
        {"63 bytes", Bytes(sig.begin(), sig.end() - 1), 0, 0},
        {"a changed byte", [&] { Bytes b = sig; b[40] ^= 1; return b; }(), 0, 0},
    };
    // Verification reads the first 64 bytes and ignores what follows. A signature that is too
    // short or altered still answers 0 and shows only in the flag.
    for (const Case &c : cases) {
      BroltObject o{};
      ASSERT_EQ(0, s.begin(4, 3, blob, Map().u(54, 4).done(), &o));
      uint32_t flag = 0;
      EXPECT_EQ(c.rc, finish_verify(o, msg, c.sig, &flag)) << c.what;
      EXPECT_EQ(c.flag, flag) << c.what;
      release(&o);
    }
    // A PKCS#8 key made by libcrypto signs for libcrypto's public key.
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(nullptr, k);
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(k);
    unsigned char *der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    const Bytes pk8(der, der + n);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    Bytes imported;
    ASSERT_EQ(0, s.import(Map().u(51, 3).arr(53, {2}).arr(54, {4}).done(), 1, pk8, &imported));
    EXPECT_TRUE(openssl_verifies(k, msg, der_signature(sign(s, imported, msg))));
    // The same key with another public point: not a key pair.
    Bytes wrong = pk8;
    // The public point ends the encoded key, so changing the last byte leaves the private half as
    // it was. The import parameters are those that just succeeded, so the -44 is due to the
    // mismatch.
    wrong[wrong.size() - 1] ^= 1;
    Bytes refused;
    EXPECT_EQ(-44, s.import(Map().u(51, 3).arr(53, {2}).arr(54, {4}).done(), 1, wrong, &refused));
    EVP_PKEY_free(k);
  });
}

TEST(KeyMaster, BoundaryCodesAndBadMaps) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes aes = aes_params(32, 1, true);
    Bytes blob;
    ASSERT_EQ(0, s.generate(aes, &blob));
    Bytes p = aes, out(500);
    // The last argument packs the buffer counts, inputs in the low digit and outputs in the next:
    // 0x11 is one of each, 0x13 three inputs and one output. Here 0x12 announces two inputs where
    // one is passed.
    EXPECT_EQ(2, s.call(0, {&p}, {&out}, nullptr, 0x12)) << "wrong counts";
    Bytes empty;
    EXPECT_EQ(-38, s.call(0, {&empty}, {&out}, nullptr, 0x11)) << "empty parameters";
    Bytes three(3), key(32);
    EXPECT_EQ(2, s.call(1, {&p, &three, &key}, {&out}, nullptr, 0x13)) << "a 3-byte format";
    BroltObject o{};
    // Operation 4 goes with purposes 2 and 3 (sign, verify) and operation 5 with 0 and 1 (encrypt,
    // decrypt). Both calls cross the pairs and get -3.
    EXPECT_EQ(-3, s.begin(4, 1, blob, Map().done(), &o));
    EXPECT_EQ(-3, s.begin(5, 3, blob, Map().done(), &o));
    EXPECT_EQ(nullptr, o.invoke);
    struct Case {
      const char *what;
      Bytes params;
      int32_t want;
    } cases[] = {
        {"label 63", Map().u(51, 32).u(52, 128).u(63, 1).done(), -38},
        {"label 0 (the identity)", Map().u(51, 32).u(52, 128).bytes(0, Bytes(4, 1)).done(), -40},
        {"algorithm 2", Map().u(51, 2).done(), -38},
        {"a top-level integer first", Bytes{0x01, 0xA1, 0x18, 0x33, 0x18, 0x20}, -38},
        {"six purposes", Map().u(51, 32).u(52, 128).arr(53, {0, 1, 0, 1, 0, 1}).done(), -2},
        {"RSA-1024", Map().u(51, 1).u(52, 1024).u(59, 65537).arr(53, {2}).done(), -6},
        {"RSA exponent 17", Map().u(51, 1).u(52, 2048).u(59, 17).arr(53, {2}).done(), -38},
        {"AES-100", Map().u(51, 32).u(52, 100).done(), -6},
        {"EC 256 on P-384", Map().u(51, 3).u(52, 256).u(57, 2).done(), -38},
        {"GCM without a MAC minimum", Map().u(51, 32).u(52, 128).arr(56, {32}).done(), -58},
        {"HMAC of two digests", Map().u(51, 128).u(52, 256).arr(54, {4, 5}).u(60, 128).done(), -12},
    };
    for (const Case &c : cases) {
      Bytes b;
      EXPECT_EQ(c.want, s.generate(c.params, &b)) << c.what;
    }
    // The blob's room: exactly 395 + the key material, one byte less -29.
    Bytes pp = aes, exact(427), short_(426);
    EXPECT_EQ(0, s.call(0, {&pp}, {&exact}, nullptr, 0x11));
    EXPECT_EQ(-29, s.call(0, {&pp}, {&short_}, nullptr, 0x11));
    // Characteristics: 395 bytes of room at least, the nine entries.
    Bytes c;
    // The room asked for is that of the whole 395-byte header, although the map returned here is
    // only 36 bytes long. One byte less is refused whatever the real result would need.
    EXPECT_EQ(-29, s.characteristics(blob, &c, 394));
    ASSERT_EQ(0, s.characteristics(blob, &c, 395));
    const Bytes want = {0xA9, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x00, 0x01,
                        0x18, 0x36, 0x80, 0x18, 0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20, 0x18, 0x39, 0x00,
                        0x18, 0x3A, 0x01, 0x18, 0x3B, 0x00};
    EXPECT_EQ(want, c);
    // Sixteen open operations at most (signatures, which hold a digest
    // each: the application's heap has room for sixteen of them).
    Bytes ec_key;
    ASSERT_EQ(0, s.generate(Map().u(51, 3).u(52, 256).arr(53, {2}).arr(54, {4}).done(), &ec_key));
    const Bytes sign = Map().u(54, 4).done();
    std::vector<BroltObject> open(16);
    for (size_t i = 0; i < open.size(); i++) ASSERT_EQ(0, s.begin(4, 2, ec_key, sign, &open[i])) << i;
    EXPECT_EQ(-31, s.begin(4, 2, ec_key, sign, &o));
    EXPECT_EQ(nullptr, o.invoke);
    // Giving up one of the sixteen must make room for exactly the begin that was just refused,
    // which shows that release returns the slot.
    release(&open[0]);
    EXPECT_EQ(0, s.begin(4, 2, ec_key, sign, &o));
    release(&o);
    for (auto &x : open) release(&x);
    // Class 120 is no class of Morvane.
    EXPECT_EQ(nullptr, IOpener_open(s.opener, 120).invoke);
  });
}

EVP_PKEY *rsa_from_spki(const Bytes &spki) {
  const unsigned char *p = spki.data();
  return d2i_PUBKEY(nullptr, &p, (long)spki.size());
}

Bytes pkcs8_of(EVP_PKEY *k) {
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(k);
  unsigned char *der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// With pss unset libcrypto's default, PKCS#1 v1.5, applies. The padding has to be chosen between
// the init and the verification, and the salt length of 32 is the size of a SHA-256 digest. pc
// belongs to m and is freed with it.
bool rsa_verifies(EVP_PKEY *pub, bool pss, const Bytes &msg, const Bytes &sig) {
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  bool ok = EVP_DigestVerifyInit(m, &pc, EVP_sha256(), nullptr, pub) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, 32) == 1;
  ok = ok && EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

TEST(KeyMaster, RsaKeysAgreeWithLibcrypto) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    Bytes blob;
    ASSERT_EQ(0, s.generate(Map().u(51, 1).u(52, 2048).u(59, 65537).arr(53, {2, 3, 0, 1}).arr(54, {4})
                                .arr(55, {3, 2, 5, 4}).done(),
                            &blob));
    Bytes spki;
    ASSERT_EQ(0, s.export_key(blob, &spki));
    // 24 fixed bytes, compared below, and 270 for the encoded modulus and exponent.
    ASSERT_EQ(294u, spki.size());
    const Bytes head = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
    EXPECT_EQ(head, Bytes(spki.begin(), spki.begin() + head.size()));
    EVP_PKEY *pub = rsa_from_spki(spki);
    ASSERT_NE(nullptr, pub);
    const Bytes msg = pattern(500, 6);
    // PSS-SHA256 through the service, verified by libcrypto.
    BroltObject o{};
    ASSERT_EQ(0, s.begin(4, 2, blob, Map().u(54, 4).u(55, 3).done(), &o));
    Bytes sig;
    ASSERT_EQ(0, finish(o, msg, &sig));
    release(&o);
    ASSERT_EQ(256u, sig.size());
    EXPECT_TRUE(rsa_verifies(pub, true, msg, sig));
    // OAEP-SHA256 (MGF1 with SHA-1) made by libcrypto decrypts.
    const Bytes secret = pattern(40, 1);
    EVP_PKEY_CTX *ec = EVP_PKEY_CTX_new(pub, nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ec));
    EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ec, EVP_sha256());
    // Has to be set explicitly: left alone, libcrypto would use the OAEP digest, SHA-256, for MGF1
    // as well, and the service could not decrypt the result.
    EVP_PKEY_CTX_set_rsa_mgf1_md(ec, EVP_sha1());
    size_t ct_len = 256;
    Bytes ct(256);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ec, ct.data(), &ct_len, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(ec);
    Bytes plain;
    ASSERT_EQ(0, run_cipher(s, 1, blob, Map().u(54, 4).u(55, 2).done(), ct, &plain));
    EXPECT_EQ(secret, plain);
    Bytes bad = ct, none;
    bad[10] ^= 1;
    EXPECT_EQ(-1000, run_cipher(s, 1, blob, Map().u(54, 4).u(55, 2).done(), bad, &none));
    EVP_PKEY_free(pub);

    // A PKCS#8 key of libcrypto signs PKCS#1 v1.5 for libcrypto's public key.
    EVP_PKEY *k = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, k);
    Bytes imported;
    ASSERT_EQ(0, s.import(Map().u(51, 1).arr(53, {2}).arr(54, {4}).arr(55, {5}).done(), 1, pkcs8_of(k), &imported));
    ASSERT_EQ(0, s.begin(4, 2, imported, Map().u(54, 4).u(55, 5).done(), &o));
    // finish adds to the buffer it is given, and sig still holds the 256-byte PSS signature from
    // above.
    sig.clear();
    ASSERT_EQ(0, finish(o, msg, &sig));
    release(&o);
    EXPECT_TRUE(rsa_verifies(k, false, msg, sig));
    EVP_PKEY_free(k);
    // Keys below 2048 bits are not imported.
    EVP_PKEY *small = EVP_RSA_gen(1024);
    Bytes refused;
    EXPECT_EQ(-6, s.import(Map().u(51, 1).arr(53, {2}).done(), 1, pkcs8_of(small), &refused));
    EVP_PKEY_free(small);
  });
}

}  // namespace
