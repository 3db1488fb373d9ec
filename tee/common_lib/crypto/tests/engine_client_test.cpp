// The crypto-engine C API (vesk_cipher_*, vesk_hash*, vesk_hmac*, vesk_cmac)
// over the trusted OS stand-in's own services (platform/secure): each
// class the library opens is served by the stand-in's object for it. The
// CAVP AES and triple-DES files, the SHA files, RFC 2202/4231 HMAC and
// SP 800-38B CMAC, and the argument rules the library checks itself.
#include <gtest/gtest.h>

#include <map>

#include "farrow_crypto.h"
#include <mbedtls/sha256.h>

#include "secure_tee_internal.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::read_records;
using Bytes = std::vector<uint8_t>;

// Invokes a stand-in object with the library's argument records.
int32_t call(trusted_os::Obj *o, uint32_t op, BroltArg *a, uint32_t counts) {
  // The packed counts word gives the number of input buffers, output buffers and input objects,
  // which lie in that order in the argument array. The copy stops at the eight records args can
  // hold. It carries over just the pointer and size of each record.
  const uint32_t n = BROLT_COUNTS_BI(counts) + BROLT_COUNTS_BO(counts) + BROLT_COUNTS_OI(counts);
  trusted_os::Arg args[8];
  for (uint32_t i = 0; i < n && i < 8; i++) args[i].ptr = a[i].b.ptr, args[i].size = a[i].b.size;
  const int32_t r = o->invoke(trusted_os::Caller{}, op, args, counts);
  // A service may write a size smaller than the capacity it was given, so output sizes go back to
  // the library's records. Outputs start right after the inputs: with one input and one output,
  // just a[1] is updated.
  for (uint32_t i = BROLT_COUNTS_BI(counts); i < BROLT_COUNTS_BI(counts) + BROLT_COUNTS_BO(counts); i++)
    a[i].b.size = args[i].size;
  return r;
}

// Routes the library's engine calls to in-process service objects. SetUp installs one handler per
// class number, each handler creates its object on the first call after an open, and TearDown
// releases what is left. Tests then drive the public C API as usual.
class EngineClient : public cryptotest::Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    // The handlers capture this, so they are valid just as long as the fixture, and cls by value,
    // so each one keeps its own class number.
    for (uint32_t cls : {35u, 36u, 37u, 38u, 39u, 40u, 41u, 42u, 46u, 47u, 60u, 61u})
      host_.classes[cls] = [this, cls](uint32_t op, BroltArg *a, uint32_t counts) {
        // Counted before anything else, so a test can compare the count before and after a call to
        // prove that the library refused an argument without asking the engine.
        invokes_++;
        // A new open of the class is a new context: a fresh stand-in object.
        const size_t opens = std::count(host_.opened.begin(), host_.opened.end(), cls);
        // The first lookup of a class inserts a zero open count and a null object, which the null
        // test below catches.
        auto &slot = objects_[cls];
        // The stored open count tells whether the object belongs to the current open. With one
        // open on record the first call creates the object and later calls reuse it; after a
        // second open the count is 2, so the old object is released and a new one made. A test
        // must therefore not interleave two live contexts of one class, as both would reach the
        // newest object.
        if (!slot.second || slot.first != opens) {
          if (slot.second) slot.second->release(trusted_os::Caller{});
          slot = {opens, trusted_os::crypto_engine_service(cls)};
        }
        return call(slot.second, op, a, counts);
      };
    // Class 11: the stand-in's CMAC behind op 0.
    host_.classes[TEE_OS_CLASS_CRYPTO_DEVICE] = [](uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
      // The handler accepts a single shape, three input buffers and one output, which is why the
      // fixed array of four below is enough.
      if (op != 0 || counts != BROLT_COUNTS(3, 1, 0, 0)) return TEE_OS_EINVAL;
      trusted_os::Arg args[4];
      for (int i = 0; i < 4; i++) args[i].ptr = a[i].b.ptr, args[i].size = a[i].b.size;
      const int32_t r = trusted_os::crypto_cmac(args);
      // The tag is the fourth record, after the three inputs, and its written size must reach the
      // library.
      a[3].b.size = args[3].size;
      return r;
    };
  }
  void TearDown() override {
    // An object is replaced only at the next open of its class, so the last one of each class is
    // still held here and has to be released.
    for (auto &[cls, slot] : objects_)
      if (slot.second) slot.second->release(trusted_os::Caller{});
    Lib::TearDown();
  }

  // Runs one whole message through a new context: key (parameter 0), mode (parameter 2), then the
  // IV (parameter 1) if there is one. With next_iv it also reads back the IV the engine holds
  // afterwards, which must happen before the context is freed.
  Bytes crypt(uint32_t alg, uint32_t mode, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in,
              Bytes *next_iv = nullptr) {
    vesk_cipher_ctx *c = nullptr;
    EXPECT_EQ(vesk_cipher_init(alg, &c), 0);
    EXPECT_EQ(vesk_cipher_set_param(c, 0, key.data(), (uint32_t)key.size()), 0);
    EXPECT_EQ(vesk_cipher_set_param(c, 2, &mode, 4), 0);
    // ECB vectors have no IV, and an empty one means the parameter is not set at all.
    if (!iv.empty()) {
      EXPECT_EQ(vesk_cipher_set_param(c, 1, iv.data(), (uint32_t)iv.size()), 0);
    }
    Bytes out(in.size());
    // Goes in as the capacity and comes back as the length written; no padding is added, so both
    // equal the input length.
    uint32_t n = (uint32_t)out.size();
    EXPECT_EQ((encrypt ? vesk_cipher_encrypt : vesk_cipher_decrypt)(c, in.data(), (uint32_t)in.size(), out.data(), &n), 0);
    EXPECT_EQ(n, in.size());
    if (next_iv) {
      next_iv->assign(iv.size(), 0);
      uint32_t s = (uint32_t)next_iv->size();
      EXPECT_EQ(vesk_cipher_get_param(c, 1, next_iv->data(), &s), 0);
    }
    EXPECT_EQ(vesk_cipher_free_ctx(c), 0);
    return out;
  }

  // Keyed by class number; the value pairs the open count at creation with the object, which the
  // fixture owns until it releases it.
  std::map<uint32_t, std::pair<size_t, trusted_os::Obj *>> objects_;
  int invokes_ = 0;
};

TEST_F(EngineClient, AesAndTripleDesMmtFiles) {
  struct File {
    const char *path;
    uint32_t alg, mode;
  };
  // The paths show the numbering: algorithm 0 is AES-128, 1 AES-256 and 2 triple DES; mode 0 is
  // ECB and 1 CBC.
  const File files[] = {
      {"ciphers/AES/ECB/ECBMMT128.rsp", 0, 0}, {"ciphers/AES/CBC/CBCMMT128.rsp", 0, 1},
      {"ciphers/AES/ECB/ECBMMT256.rsp", 1, 0}, {"ciphers/AES/CBC/CBCMMT256.rsp", 1, 1},
      {"ciphers/3DES/ECB/TECBMMT3.rsp", 2, 0}, {"ciphers/3DES/CBC/TCBCMMT3.rsp", 2, 1},
  };
  for (const File &f : files) {
    int n = 0;
    for (const auto &r : read_records(f.path)) {
      if (!r.has("KEY") && !r.has("KEY1")) continue;
      const bool enc = r.section == "ENCRYPT";
      // Triple-DES records list three keys of 8 bytes, joined here into the 24 bytes the engine
      // takes as one key.
      const Bytes key = r.has("KEY") ? hex(r["KEY"]) : hex(r["KEY1"] + r["KEY2"] + r["KEY3"]);
      const Bytes iv = r.has("IV") ? hex(r["IV"]) : Bytes{};
      const Bytes in = hex(enc ? r["PLAINTEXT"] : r["CIPHERTEXT"]), want = hex(enc ? r["CIPHERTEXT"] : r["PLAINTEXT"]);
      Bytes next;
      EXPECT_EQ(crypt(f.alg, f.mode, enc, key, iv, in, iv.empty() ? nullptr : &next), want) << f.path << " " << r["COUNT"];
      if (!iv.empty()) {  // the IV continues the chain: the last ciphertext block
        // The ciphertext is the output when encrypting and the input when decrypting, yet in both
        // directions its last block is the next IV: 16 bytes for AES, 8 for triple DES.
        const Bytes &ct = enc ? want : in;
        EXPECT_EQ(next, Bytes(ct.end() - (long)iv.size(), ct.end()));
      }
      n++;
    }
    // An exact count keeps the test from passing when a file yields no records or just part of
    // them.
    EXPECT_EQ(n, 20) << f.path;
  }
}

TEST_F(EngineClient, CipherArgumentRules) {
  // Starts as a non-null value so the check after the failed init proves that the pointer was
  // cleared.
  vesk_cipher_ctx *c = reinterpret_cast<vesk_cipher_ctx *>(1);
  EXPECT_EQ(vesk_cipher_init(3, &c), -1);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(vesk_cipher_init(0, &c), 0);
  const int before = invokes_;
  // Read as little-endian, the low word is 1, a valid mode, and the high word is not zero, so the
  // refusal can come only from the upper half.
  const uint8_t wide[8] = {1, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(vesk_cipher_set_param(c, 2, wide, 8), -1);  // upper half not zero: never sent
  EXPECT_EQ(vesk_cipher_set_param(c, 2, wide, 2), -1);
  EXPECT_EQ(invokes_, before);
  const uint8_t ok8[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(vesk_cipher_set_param(c, 2, ok8, 8), 0);
  uint32_t mode = 0, size = 4;
  EXPECT_EQ(vesk_cipher_get_param(c, 2, &mode, &size), 0);
  EXPECT_EQ(mode, 1u);
  // The mode is a 4-byte value, so a capacity of 2 is refused rather than filled with part of it.
  size = 2;
  EXPECT_EQ(vesk_cipher_get_param(c, 2, &mode, &size), -1);
  // No key yet: the engine refuses the call.
  uint8_t buf[16] = {}, out[16];
  uint32_t n = 16;
  EXPECT_EQ(vesk_cipher_encrypt(c, buf, 16, out, &n), -1);
  EXPECT_EQ(vesk_cipher_set_param(c, 0, buf, 15), -1);  // AES-128 takes 16 bytes
  EXPECT_EQ(vesk_cipher_free_ctx(c), 0);
  EXPECT_EQ(vesk_cipher_free_ctx(nullptr), -1);
}

TEST_F(EngineClient, HashesOnTheShaFiles) {
  struct File {
    const char *path;
    uint32_t alg, len;
  };
  // These hash numbers are not the HMAC ones used in the next test: here 3 is SHA-224 and 4
  // SHA-384, there 3 is SHA-384 and 4 SHA-512.
  const File files[] = {{"hashes/SHA1/SHA1ShortMsg.rsp", 1, 20}, {"hashes/SHA2/SHA256ShortMsg.rsp", 2, 32},
                        {"hashes/SHA2/SHA224ShortMsg.rsp", 3, 28}, {"hashes/SHA2/SHA384ShortMsg.rsp", 4, 48},
                        {"hashes/SHA2/SHA512ShortMsg.rsp", 5, 64}};
  for (const File &f : files)
    for (const auto &r : read_records(f.path)) {
      if (!r.has("MD")) continue;
      Bytes msg = hex(r["Msg"]);
      // Len counts bits. The empty message is written in the files as one zero byte with Len 0, so
      // the resize is what makes it empty.
      msg.resize(std::stoul(r["Len"]) / 8);
      Bytes d(f.len);
      ASSERT_EQ(vesk_hash(f.alg, msg.data(), (uint32_t)msg.size(), d.data(), f.len), 0);
      EXPECT_EQ(d, hex(r["MD"])) << f.path << " Len=" << r["Len"];
    }
  vesk_hash_ctx *h = nullptr;
  // An unknown hash number gives 1, while the cipher init above reports an unknown algorithm with
  // -1.
  EXPECT_EQ(vesk_hash_init(6, &h), 1);
  ASSERT_EQ(vesk_hash_init(2, &h), 0);
  const uint16_t two = 1;
  EXPECT_EQ(vesk_hash_set_param(h, 0, &two, 2), 1);
  uint8_t small[16];
  EXPECT_EQ(vesk_hash_final(h, small, sizeof small), -1);  // shorter than the digest
  EXPECT_EQ(vesk_hash_free_ctx(h), 0);
}

TEST_F(EngineClient, HmacRfcFilesAndCmacSp80038b) {
  struct File {
    const char *path;
    uint32_t alg, len;
  };
  const File files[] = {{"HMAC/rfc-2202-sha1.txt", 1, 20}, {"HMAC/rfc-4231-sha256.txt", 2, 32},
                        {"HMAC/rfc-4231-sha384.txt", 3, 48}, {"HMAC/rfc-4231-sha512.txt", 4, 64}};
  for (const File &f : files) {
    int n = 0;
    for (const auto &r : read_records(f.path)) {
      if (!r.has("Key") || !r.has("Msg")) continue;
      const Bytes key = hex(r["Key"]), msg = hex(r["Msg"]), want = hex(r["MD"]);
      // Four extra bytes of 0xEE follow the digest, so a write past its end shows up.
      Bytes mac(f.len + 4, 0xEE);
      ASSERT_EQ(vesk_hmac(f.alg, msg.data(), (uint32_t)msg.size(), key.data(), (uint32_t)key.size(), mac.data()), 0);
      // Just as many bytes as the record lists are compared, so a record with a truncated MAC is
      // checked as a prefix.
      EXPECT_EQ(Bytes(mac.begin(), mac.begin() + (long)want.size()), want) << f.path << " " << r["Msg"].substr(0, 16);
      EXPECT_EQ(mac[f.len], 0xEE) << "exactly the digest size is asked for";
      n++;
    }
    EXPECT_GE(n, 6) << f.path;
  }
  for (const auto &[path, alg] : {std::pair{"CMAC/nist-800-38b-aes128.txt", 1u}, {"CMAC/nist-800-38b-aes256.txt", 2u}}) {
    int n = 0;
    for (const auto &r : read_records(path)) {
      if (!r.has("KEY")) continue;
      const Bytes key = hex(r["KEY"]), msg = hex(r["MESSAGE"]);
      uint8_t mac[16];
      ASSERT_EQ(vesk_cmac(alg, msg.data(), (uint32_t)msg.size(), key.data(), (uint32_t)key.size(), mac, 16), 0);
      EXPECT_EQ(Bytes(mac, mac + 16), hex(r["OUTPUT"])) << path << " " << r["COUNT"];
      n++;
    }
    EXPECT_EQ(n, 4);
  }
  const Bytes key(16, 1);
  uint8_t mac[16];
  EXPECT_EQ(vesk_cmac(3, key.data(), 16, key.data(), 16, mac, 16), -1);  // sent as 99, refused
  EXPECT_EQ(vesk_cmac(2, key.data(), 16, key.data(), 16, mac, 16), -1);  // AES-256 with a 16-byte key
}

TEST_F(EngineClient, MissingRandomServiceGivesNoBytes) {
  host_.classes.erase(TEE_OS_CLASS_RANDOM);
  host_.missing.push_back(TEE_OS_CLASS_RANDOM);
  uint8_t b[8];
  // The two calls report the same failure differently: the first returns the number of bytes
  // delivered, the second a status.
  EXPECT_EQ(vesk_prng_getdata(b, 8), 0u);
  EXPECT_EQ(vesk_get_random_bytes(b, 8), -1);
}

// The stand-in's combined hash-and-cipher: the digest covers the ciphertext.
TEST(EngineService, HashAndCipherDigestTheCiphertext) {
  using trusted_os::Arg;
  using trusted_os::Caller;
  // The service objects are called directly, without the library or the fixture, so this test must
  // release both itself.
  trusted_os::Obj *cipher = trusted_os::crypto_engine_service(35), *hash = trusted_os::crypto_engine_service(39);
  ASSERT_TRUE(cipher && hash);
  uint8_t key[16] = {7}, param[4] = {0, 0, 0, 0}, mode[8] = {2, 0, 0, 0, 1, 0, 0, 0}, iv[16] = {9};
  Arg a[4];
  a[0].ptr = param, a[0].size = 4, a[1].ptr = key, a[1].size = 16;
  // The last argument is the counts word: 0x2 is two inputs, 0x1 one input, and 0x121 one input,
  // two outputs and one object.
  ASSERT_EQ(cipher->invoke(Caller{}, 2, a, 0x2), 0);
  // a[0] still points at param, so changing this byte turns the next call from setting the key
  // into setting the IV; the size of 16 in a[1] fits both.
  param[0] = 1;
  a[1].ptr = iv;
  ASSERT_EQ(cipher->invoke(Caller{}, 2, a, 0x2), 0);
  a[0].ptr = mode, a[0].size = 8;
  ASSERT_EQ(cipher->invoke(Caller{}, 0, a, 0x1), 0);
  uint8_t in[32] = {1, 2, 3}, out[32], digest[32];
  a[0].ptr = in, a[0].size = 32, a[1].ptr = out, a[1].size = 32, a[2].ptr = digest, a[2].size = 32, a[3].obj = cipher;
  ASSERT_EQ(hash->invoke(Caller{}, 4, a, 0x121), 0);
  uint8_t want[32];
  // Computed over out, not in: a digest of the plaintext would fail the comparison. The final 0
  // selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(out, 32, want, 0);
  EXPECT_EQ(Bytes(digest, digest + 32), Bytes(want, want + 32));
  a[3].obj = hash;  // not a cipher
  EXPECT_NE(hash->invoke(Caller{}, 4, a, 0x121), 0);
  cipher->release(Caller{});
  hash->release(Caller{});
}

}  // namespace
