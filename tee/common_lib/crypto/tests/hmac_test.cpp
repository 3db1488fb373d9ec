// The software HMAC and PBKDF2 through their exports: the RFC 2202 and RFC
// 4231 files, context reuse and copies, the argument rules, RFC 6070 and
// openssl's own PBKDF2 for SHA-256 and SHA-512.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;
using Bytes = std::vector<uint8_t>;

// Computes a MAC without a context. The result has cap bytes whatever the hash, so callers cut it
// to the digest length, pass that length as cap, or compare two results of the same cap. cap must
// be at least the digest length, or the call is refused and the expectation fails.
Bytes one_shot(uint32_t id, const Bytes &key, const Bytes &msg, uint32_t cap = 64) {
  Bytes out(cap);
  SwBufDesc in{const_cast<uint8_t *>(msg.data()), (uint32_t)msg.size()};
  SwBufDesc o{out.data(), cap};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hmac(key.data(), (uint32_t)key.size(), &in, 1, &l, id), SW_RES_OK);
  return out;
}

// Feeds m as a single descriptor and returns the status unchecked, as some tests expect a refusal.
uint32_t update(uint32_t ctx, const Bytes &m) {
  SwBufDesc d{const_cast<uint8_t *>(m.data()), (uint32_t)m.size()};
  return vesk_SW_Hmac_Update(ctx, &d, 1);
}

// The size of out is the capacity offered and is not changed afterwards, so a test picks 31 or 32
// bytes to get a refusal or a result.
uint32_t final(uint32_t ctx, Bytes &out) {
  SwBufDesc o{out.data(), (uint32_t)out.size()};
  SwBufList l{&o, 1};
  return vesk_SW_Hmac_Final(ctx, &l);
}

class SwHmac : public Lib {};

TEST_F(SwHmac, RfcFilesOneShotAndThroughAContextReusedAfterReset) {
  const struct {
    const char *path;
    uint32_t id, len;
  } files[] = {
      {"HMAC/rfc-2202-sha1.txt", SW_HASH_SHA1, 20},     {"HMAC/rfc-4231-sha224.txt", SW_HASH_SHA224, 28},
      {"HMAC/rfc-4231-sha256.txt", SW_HASH_SHA256, 32}, {"HMAC/rfc-4231-sha384.txt", SW_HASH_SHA384, 48},
      {"HMAC/rfc-4231-sha512.txt", SW_HASH_SHA512, 64},
  };
  for (const auto &f : files) {
    int n = 0;
    for (const auto &r : read_records(f.path)) {
      if (!r.has("Key") || !r.has("MD")) continue;
      const Bytes key = hex(r["Key"]), msg = hex(r["Msg"]), want = hex(r["MD"]);
      Bytes got = one_shot(f.id, key, msg);
      // The one-shot result has 64 bytes and is cut to the digest length. The MD in the file must
      // be a full digest, as the two are compared whole.
      got.resize(f.len);
      EXPECT_EQ(got, want) << f.path << " key of " << key.size();

      // A context: a first message, then after a reset the vector's one.
      uint32_t ctx = 0;
      ASSERT_EQ(vesk_SW_Hmac_Init(&ctx, f.id), SW_RES_OK);
      // The key goes in through the hash parameter call, used here with an HMAC handle; there is
      // no separate HMAC call for it in these tests.
      ASSERT_EQ(vesk_SW_Hash_SetParam(ctx, SW_HASH_PARAM_HMAC_KEY, key.data(), (uint32_t)key.size(), f.id), SW_RES_OK);
      Bytes out(f.len);
      ASSERT_EQ(update(ctx, Bytes{1, 2, 3}), SW_RES_OK);
      ASSERT_EQ(final(ctx, out), SW_RES_OK);
      // The key is not set again after this, so the second MAC comes out right only if the reset
      // drops the message but keeps the key. The first MAC in out is simply overwritten.
      ASSERT_EQ(vesk_SW_Hmac_Reset(ctx), SW_RES_OK);
      ASSERT_EQ(update(ctx, msg), SW_RES_OK);
      ASSERT_EQ(final(ctx, out), SW_RES_OK);
      EXPECT_EQ(out, want) << f.path;
      ASSERT_EQ(vesk_SW_Hmac_Deinit(&ctx), SW_RES_OK);
      EXPECT_EQ(ctx, 0u);
      n++;
    }
    EXPECT_GE(n, 2) << f.path;
  }
}

TEST_F(SwHmac, BlockLengthKeyIsUsedAsItIsAndALongerOneHashedFirst) {
  // RFC 2202 case 6 has an 80-byte key (hashed); cut to 64 bytes it is used unhashed,
  // which must differ from HMAC under its digest.
  const Bytes msg = {'a', 'b', 'c'};
  // SHA-1 has 64-byte blocks, so 64 bytes is the longest key used as it stands and 65 the shortest
  // that is replaced by its 20-byte digest.
  const Bytes block(64, 0xAA), longer(65, 0xAA);
  uint32_t h = 0;
  Bytes digest(20);
  ASSERT_EQ(vesk_SW_Hash_Init(&h, SW_HASH_SHA1), SW_RES_OK);
  SwBufDesc d{const_cast<uint8_t *>(longer.data()), (uint32_t)longer.size()}, o{digest.data(), 20};
  SwBufList l{&o, 1};
  ASSERT_EQ(vesk_SW_Hash_Update(h, &d, 1), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Final(h, &l), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Deinit(&h), SW_RES_OK);
  // HMAC hashes an overlong key first, so the 65-byte key and its own SHA-1 digest, given as a
  // key, must yield the same MAC.
  EXPECT_EQ(one_shot(SW_HASH_SHA1, longer, msg), one_shot(SW_HASH_SHA1, digest, msg));
  EXPECT_NE(one_shot(SW_HASH_SHA1, block, msg), one_shot(SW_HASH_SHA1, Bytes(20, 0), msg));
}

TEST_F(SwHmac, ArgumentRules) {
  uint32_t ctx = 5;
  EXPECT_EQ(vesk_SW_Hmac_Init(&ctx, 9), SW_RES_BAD_ARG);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(vesk_SW_Hmac_Init(nullptr, SW_HASH_SHA256), SW_RES_BAD_ARG);
  ASSERT_EQ(vesk_SW_Hmac_Init(&ctx, SW_HASH_SHA256), SW_RES_OK);
  const Bytes key(16, 7);
  // A length of 0 is refused even with a valid pointer, and the context is left without a key, as
  // the next update shows.
  EXPECT_EQ(vesk_SW_Hash_SetParam(ctx, SW_HASH_PARAM_HMAC_KEY, key.data(), 0, SW_HASH_SHA256), SW_RES_BAD_ARG);
  // No key yet: the context refuses to authenticate.
  Bytes out(32);
  EXPECT_EQ(update(ctx, key), SW_RES_FAILURE);
  ASSERT_EQ(vesk_SW_Hash_SetParam(ctx, SW_HASH_PARAM_HMAC_KEY, key.data(), 16, SW_HASH_SHA256), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hmac_Update(ctx, nullptr, 1), SW_RES_BAD_ARG);
  // Both descriptors point into the same run of sevens and differ in length, so the final MAC
  // tells how much was fed: 4 bytes for the first alone, 20 for both.
  SwBufDesc two[2] = {{const_cast<uint8_t *>(key.data()), 4}, {const_cast<uint8_t *>(key.data()), 16}};
  // A count of 0 is an error here, unlike the plain hash update, which accepts a null list with
  // count 0.
  EXPECT_EQ(vesk_SW_Hmac_Update(ctx, two, 0), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Hmac_Update(ctx, two, 2), SW_RES_OK);  // only the first is fed
  // One byte short of a SHA-256 digest.
  Bytes shorter(31);
  EXPECT_EQ(final(ctx, shorter), SW_RES_FAILURE);
  // After the refused Final the message is started over, so the MAC checked below covers one
  // update and not two.
  EXPECT_EQ(vesk_SW_Hmac_Reset(ctx), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hmac_Update(ctx, two, 2), SW_RES_OK);
  ASSERT_EQ(final(ctx, out), SW_RES_OK);
  EXPECT_EQ(out, one_shot(SW_HASH_SHA256, key, Bytes(4, 7), 32));
  SwBufList empty{nullptr, 1};
  EXPECT_EQ(vesk_SW_Hmac_Final(ctx, &empty), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Hmac_Deinit(nullptr), SW_RES_BAD_ARG);
  ASSERT_EQ(vesk_SW_Hmac_Deinit(&ctx), SW_RES_OK);
  EXPECT_NE(vesk_SW_Hmac_Reset(ctx), SW_RES_OK);  // freed handle
  // A null key up to one block is the empty key.
  Bytes a(32), b = one_shot(SW_HASH_SHA256, Bytes(1, 0), {1}, 32);
  uint8_t one = 1;
  SwBufDesc in{&one, 1};
  SwBufDesc o{a.data(), 32};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hmac(nullptr, 64, &in, 1, &l, SW_HASH_SHA256), SW_RES_OK);
  EXPECT_EQ(a, b);  // K0 of a single zero byte equals K0 of no key
  // One byte past the block the key would have to be hashed, which needs real key bytes, so a null
  // pointer is refused.
  EXPECT_EQ(vesk_SW_Hmac(nullptr, 65, &in, 1, &l, SW_HASH_SHA256), SW_RES_BAD_ARG);
}

TEST_F(SwHmac, CopyFinishesLikeItsSourceAndStaysIndependent) {
  uint32_t src = 0, copy = 0;
  // 100 bytes is under the 128-byte block of SHA-512 but over the 64-byte block of SHA-256, so the
  // two hashes treat this key differently.
  const Bytes key(100, 0x42), head = {1, 2, 3, 4}, tail = {9, 9};
  ASSERT_EQ(vesk_SW_Hmac_Init(&src, SW_HASH_SHA512), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_SetParam(src, SW_HASH_PARAM_HMAC_KEY, key.data(), (uint32_t)key.size(), SW_HASH_SHA512),
            SW_RES_OK);
  ASSERT_EQ(update(src, head), SW_RES_OK);
  // Opened with another hash on purpose: the copy must take over SHA-512 from its source, which
  // the 64-byte result below confirms.
  ASSERT_EQ(vesk_SW_Hmac_Init(&copy, SW_HASH_SHA256), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_SetParam(copy, SW_HASH_PARAM_HMAC_COPY, (const void *)(uintptr_t)src, 4, 0), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hmac_Deinit(&src), SW_RES_OK);  // the copy owns its own hashes and key
  ASSERT_EQ(update(copy, tail), SW_RES_OK);
  Bytes out(64);
  ASSERT_EQ(final(copy, out), SW_RES_OK);
  Bytes msg = head;
  msg.insert(msg.end(), tail.begin(), tail.end());
  // The expected value is the MAC of both parts joined: head was fed to the source before the
  // copy, tail to the copy alone.
  EXPECT_EQ(out, one_shot(SW_HASH_SHA512, key, msg));
  ASSERT_EQ(vesk_SW_Hmac_Deinit(&copy), SW_RES_OK);
}

// openssl's PBKDF2 (a peer tool, run once per case).
Bytes openssl_pbkdf2(const char *digest, const std::string &pass, const std::string &salt, uint32_t iter,
                     uint32_t len) {
  // The values are pasted into a shell command without quotes, so pass and salt must be plain
  // letters and digits. Error output is dropped; a failed run gives no digits, and the caller
  // notices the wrong length.
  const std::string cmd = "openssl kdf -keylen " + std::to_string(len) + " -kdfopt digest:" + digest +
                          " -kdfopt pass:" + pass + " -kdfopt salt:" + salt + " -kdfopt iter:" +
                          std::to_string(iter) + " PBKDF2 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) pclose(p);
  std::string digits;
  // Keeps the hex digits and drops separators and line ends, so "0A:1B" becomes "0A1B" before it
  // is decoded.
  for (char c : text)
    if (isxdigit((unsigned char)c)) digits += c;
  return hex(digits);
}

// Passes explicit lengths, so passwords and salts with NUL bytes inside go through whole.
Bytes pbkdf2(uint32_t id, const std::string &pass, const std::string &salt, uint32_t iter, uint32_t len) {
  Bytes out(len);
  EXPECT_EQ(vesk_SW_pbkdf2(id, pass.data(), (uint32_t)pass.size(), salt.data(), (uint32_t)salt.size(), iter,
                           out.data(), len),
            SW_RES_OK);
  return out;
}

class SwPbkdf2 : public Lib {};

TEST_F(SwPbkdf2, Rfc6070) {
  int n = 0;
  for (const auto &r : read_records("KDF/rfc-6070-PBKDF2-SHA1.txt")) {
    if (!r.has("DERIVED_KEY")) continue;
    const uint32_t iter = (uint32_t)std::stoul(r["ITERATIONS"]);
    if (iter > 100000) continue;  // the RFC's 16777216-iteration case takes minutes
    // Copies, because the loop below edits them. Each backslash and zero pair becomes a single NUL
    // byte, so "pass\0word" shrinks from 10 characters to 9 bytes. The search ends because the
    // inserted NUL does not match the pair.
    std::string pass = r["PASSWORD"], salt = r["SALT"];
    // The file writes the NUL bytes of the last case as "\0".
    for (std::string *s : {&pass, &salt})
      for (size_t at; (at = s->find("\\0")) != std::string::npos;) s->replace(at, 2, std::string(1, '\0'));
    EXPECT_EQ(pbkdf2(SW_HASH_SHA1, pass, salt, iter, (uint32_t)std::stoul(r["LENGTH"])), hex(r["DERIVED_KEY"]))
        << "COUNT " << r["COUNT"];
    n++;
  }
  // The RFC has six cases, and the one with 16777216 iterations is skipped above.
  EXPECT_EQ(n, 5);
}

TEST_F(SwPbkdf2, AgreesWithOpensslForSha256AndSha512) {
  // The lengths cover output that ends inside a block: 40 is one SHA-256 block and 8 bytes, 31
  // less than one block, 100 one SHA-512 block and 36 bytes. The last case asks for 8229 bytes,
  // which takes 258 blocks.
  const struct {
    uint32_t id;
    const char *digest;
    uint32_t iter, len;
  } cases[] = {
      {SW_HASH_SHA256, "SHA256", 1, 32},     {SW_HASH_SHA256, "SHA256", 4096, 40},
      {SW_HASH_SHA256, "SHA256", 3, 31},     {SW_HASH_SHA512, "SHA512", 1000, 100},
      {SW_HASH_SHA256, "SHA256", 1, 257 * 32 + 5},  // past 255 blocks: the index keeps all 32 bits
  };
  // 66 characters: longer than a SHA-256 block of 64, so that password is hashed first, but
  // shorter than the 128 of SHA-512, where it is used as it is.
  const std::string pass = "passwordPASSWORDpasswordPASSWORDpasswordPASSWORDpasswordPASSWORDxx";  // past a block
  for (const auto &c : cases) {
    const Bytes want = openssl_pbkdf2(c.digest, pass, "saltSALT", c.iter, c.len);
    // Stops the test when the tool is missing or fails, rather than blaming the library for a
    // mismatch.
    ASSERT_EQ(want.size(), c.len) << "openssl kdf PBKDF2";
    EXPECT_EQ(pbkdf2(c.id, pass, "saltSALT", c.iter, c.len), want) << c.digest << " " << c.iter << " " << c.len;
  }
}

TEST_F(SwPbkdf2, ArgumentRules) {
  uint8_t out[20], pw[4] = {1, 2, 3, 4};
  // Each row changes one thing in an otherwise valid call: a null pointer, a zero length or
  // iteration count, a hash PBKDF2 does not take here, or a huge output length. The last row must
  // be refused before any output is written, since out has just 20 bytes.
  const struct {
    uint32_t id;
    const void *pw;
    uint32_t pw_len;
    const void *salt;
    uint32_t salt_len, iter;
    void *out;
    uint32_t out_len, want;
  } cases[] = {
      {SW_HASH_SHA1, nullptr, 4, pw, 4, 1, out, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 0, pw, 4, 1, out, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 4, nullptr, 4, 1, out, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 4, pw, 0, 1, out, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 4, pw, 4, 0, out, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 4, pw, 4, 1, nullptr, 20, SW_RES_BAD_ARG},
      {SW_HASH_SHA1, pw, 4, pw, 4, 1, out, 0, SW_RES_BAD_ARG},
      {SW_HASH_SHA224, pw, 4, pw, 4, 1, out, 20, SW_RES_UNSUPPORTED},
      {SW_HASH_SHA384, pw, 4, pw, 4, 1, out, 20, SW_RES_UNSUPPORTED},
      {SW_HASH_SHA1, pw, 4, pw, 4, 1, out, 0xFFFFFFFFu - 39, SW_RES_BAD_ARG},
  };
  // On a mismatch the row's index in the table is printed, as the rows have no names.
  for (const auto &c : cases)
    EXPECT_EQ(vesk_SW_pbkdf2(c.id, c.pw, c.pw_len, c.salt, c.salt_len, c.iter, c.out, c.out_len), c.want)
        << &c - cases;
}

}  // namespace
