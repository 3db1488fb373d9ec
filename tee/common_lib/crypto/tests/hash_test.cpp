// The software hashes through vesk_SW_Hash_*: the CAVP SHA files whole
// and in pieces, the argument rules and the handle table's refusals.
#include <gtest/gtest.h>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;

// Hashes msg in updates of at most piece bytes and returns all 64 bytes of the output buffer, so
// callers cut the result to the digest length. piece must not be 0, or the loop would never
// advance on a non-empty message.
std::vector<uint8_t> digest_of(uint32_t id, const std::vector<uint8_t> &msg, size_t piece) {
  uint32_t ctx = 0;
  EXPECT_EQ(vesk_SW_Hash_Init(&ctx, id), SW_RES_OK);
  // An empty message makes no update call at all, so Final right after Init must give the digest
  // of nothing.
  for (size_t at = 0; at < msg.size(); at += piece) {
    // The last piece is whatever remains: 130 bytes in pieces of 63 go in as 63, 63 and 4.
    SwBufDesc d{const_cast<uint8_t *>(msg.data() + at), (uint32_t)std::min(piece, msg.size() - at)};
    EXPECT_EQ(vesk_SW_Hash_Update(ctx, &d, 1), SW_RES_OK);
  }
  // Large enough for SHA-512, the longest digest here; a shorter digest fills just the front.
  std::vector<uint8_t> out(64);
  SwBufDesc o{out.data(), (uint32_t)out.size()};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &l), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
  EXPECT_EQ(ctx, 0u);
  return out;
}

class SwHash : public Lib {};

TEST_F(SwHash, CavpShortAndLongMessagesWholeAndInPieces) {
  struct File {
    const char *path;
    uint32_t id;
    size_t len;
  };
  const File files[] = {
      {"hashes/SHA1/SHA1ShortMsg.rsp", SW_HASH_SHA1, 20},     {"hashes/SHA1/SHA1LongMsg.rsp", SW_HASH_SHA1, 20},
      {"hashes/SHA2/SHA224ShortMsg.rsp", SW_HASH_SHA224, 28}, {"hashes/SHA2/SHA224LongMsg.rsp", SW_HASH_SHA224, 28},
      {"hashes/SHA2/SHA256ShortMsg.rsp", SW_HASH_SHA256, 32}, {"hashes/SHA2/SHA256LongMsg.rsp", SW_HASH_SHA256, 32},
      {"hashes/SHA2/SHA384ShortMsg.rsp", SW_HASH_SHA384, 48}, {"hashes/SHA2/SHA384LongMsg.rsp", SW_HASH_SHA384, 48},
      {"hashes/SHA2/SHA512ShortMsg.rsp", SW_HASH_SHA512, 64}, {"hashes/SHA2/SHA512LongMsg.rsp", SW_HASH_SHA512, 64},
  };
  for (const File &f : files) {
    int n = 0;
    for (const auto &r : read_records(f.path)) {
      if (!r.has("Msg") || !r.has("MD")) continue;
      const size_t bits = std::stoul(r["Len"]);
      std::vector<uint8_t> msg = hex(r["Msg"]);
      msg.resize(bits / 8);
      const std::vector<uint8_t> want = hex(r["MD"]);
      // Whole, then pieces that straddle the block boundaries.
      for (size_t piece : {msg.size() ? msg.size() : 1, (size_t)1, (size_t)63, (size_t)65, (size_t)127}) {
        if (piece == 1 && msg.size() > 300) continue;  // byte by byte only for the short ones
        const auto got = digest_of(f.id, msg, piece);
        ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + f.len), want) << f.path << " Len=" << bits;
      }
      n++;
    }
    // Guards against a file that is read but yields hardly any usable records.
    EXPECT_GT(n, 10) << f.path;
  }
}

TEST_F(SwHash, ArgumentsAndOutputRules) {
  // A non-zero start value shows that the failed Init writes 0 to the handle.
  uint32_t ctx = 77;
  EXPECT_EQ(vesk_SW_Hash_Init(&ctx, 9), SW_RES_BAD_ARG);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(vesk_SW_Hash_Init(nullptr, SW_HASH_SHA256), SW_RES_BAD_ARG);
  ASSERT_EQ(vesk_SW_Hash_Init(&ctx, SW_HASH_SHA256), SW_RES_OK);
  // No descriptors at all is a valid empty update, whereas a descriptor with a null pointer is
  // refused below even though its size is 0.
  EXPECT_EQ(vesk_SW_Hash_Update(ctx, nullptr, 0), SW_RES_OK);
  SwBufDesc null_desc{nullptr, 0};
  EXPECT_EQ(vesk_SW_Hash_Update(ctx, &null_desc, 1), SW_RES_BAD_ARG);
  // A short output is refused and left alone.
  uint8_t small[16];
  memset(small, 0xEE, sizeof small);
  SwBufDesc o{small, sizeof small};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &l), SW_RES_FAILURE);
  for (uint8_t b : small) EXPECT_EQ(b, 0xEE);
  // The refused Final did not free the object, so the handle still has to be released, and that
  // succeeds.
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
  // SHA-1 into 64 bytes writes 20.
  ASSERT_EQ(vesk_SW_Hash_Init(&ctx, SW_HASH_SHA1), SW_RES_OK);
  uint8_t big[64];
  memset(big, 0xEE, sizeof big);
  SwBufDesc ob{big, sizeof big};
  SwBufList lb{&ob, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &lb), SW_RES_OK);
  // Nothing was fed in, so this is the SHA-1 of the empty message.
  EXPECT_EQ(std::vector<uint8_t>(big, big + 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  for (int i = 20; i < 64; i++) EXPECT_EQ(big[i], 0xEE);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_FAILURE);  // word holding 0
  EXPECT_EQ(ctx, 0u);
  // SHA-224 by id 4.
  const auto d224 = digest_of(SW_HASH_SHA224, {'a', 'b', 'c'}, 3);
  EXPECT_EQ(std::vector<uint8_t>(d224.begin(), d224.begin() + 28),
            hex("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"));
}

TEST_F(SwHash, StaleForeignAndMadeUpHandlesAreRefused) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(vesk_SW_Hash_Init(&a, SW_HASH_SHA256), SW_RES_OK);
  // Deinit sets a to 0, so the old handle value has to be saved first.
  const uint32_t stale = a;
  ASSERT_EQ(vesk_SW_Hash_Deinit(&a), SW_RES_OK);
  // The freed slot is taken again by a new object: the old handle stays refused.
  ASSERT_EQ(vesk_SW_Hash_Init(&b, SW_HASH_SHA256), SW_RES_OK);
  // The low 16 bits are equal because the slot is the same one. The refusals below therefore
  // depend on the upper bits, which must differ between two uses of a slot.
  EXPECT_EQ(b & 0xFFFF, stale & 0xFFFF);
  uint8_t x = 1;
  SwBufDesc d{&x, 1};
  EXPECT_EQ(vesk_SW_Hash_Update(stale, &d, 1), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Hash_Reset(stale), SW_RES_FAILURE);
  // Deinit takes a pointer and clears the word on success; a separate copy lets the test see that
  // a refusal leaves it as it was.
  uint32_t s = stale;
  EXPECT_EQ(vesk_SW_Hash_Deinit(&s), SW_RES_FAILURE);
  EXPECT_EQ(s, stale);
  EXPECT_EQ(vesk_SW_Hash_Update(0x12345678u, &d, 1), SW_RES_FAILURE);
  // A cipher handle is not a hash handle, nor the other way round.
  uint32_t c = 0;
  ASSERT_EQ(vesk_SW_Cipher_Init(&c, SW_CIPHER_AES128), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Update(c, &d, 1), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Cipher_Reset(b), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&c), SW_RES_OK);
  // The hash handle still works after the calls refused around it.
  EXPECT_EQ(vesk_SW_Hash_Deinit(&b), SW_RES_OK);
}

TEST_F(SwHash, CopyIsIndependentAndResetStartsAFreshMessage) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(vesk_SW_Hash_Init(&a, SW_HASH_SHA256), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Init(&b, SW_HASH_SHA1), SW_RES_OK);
  uint8_t ab[2] = {'a', 'b'}, c = 'c', d = 'd';
  SwBufDesc dab{ab, 2}, dc{&c, 1}, dd{&d, 1};
  ASSERT_EQ(vesk_SW_Hash_Update(a, &dab, 1), SW_RES_OK);
  // The source handle travels by value in the pointer argument, with size 4. The target was opened
  // as SHA-1 but takes over the algorithm and state of the source, so it continues after "ab" as
  // SHA-256.
  ASSERT_EQ(vesk_SW_Hash_SetParam(b, SW_HASH_PARAM_COPY, (const void *)(uintptr_t)a, 4, SW_HASH_SHA256), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Update(a, &dc, 1), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Update(b, &dd, 1), SW_RES_OK);
  uint8_t oa[32], ob[32];
  SwBufDesc da{oa, 32}, db{ob, 32};
  SwBufList la{&da, 1}, lb{&db, 1};
  ASSERT_EQ(vesk_SW_Hash_Final(a, &la), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Final(b, &lb), SW_RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(oa, oa + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The copy got "d" while the source got "c", so this is SHA-256 of "abd"; shared state would
  // spoil both digests.
  EXPECT_EQ(std::vector<uint8_t>(ob, ob + 32), hex("a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9"));
  // Reused after final without a reset: not the digest of the new message.
  uint8_t abc[3] = {'a', 'b', 'c'};
  SwBufDesc dabc{abc, 3};
  // Update and Final after a Final report success, so the return codes do not reveal a forgotten
  // reset; just the digest does.
  ASSERT_EQ(vesk_SW_Hash_Update(a, &dabc, 1), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Final(a, &la), SW_RES_OK);
  EXPECT_NE(std::vector<uint8_t>(oa, oa + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  ASSERT_EQ(vesk_SW_Hash_Reset(a), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Update(a, &dabc, 1), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Hash_Final(a, &la), SW_RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(oa, oa + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(vesk_SW_Hash_Deinit(&a), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&b), SW_RES_OK);
}

}  // namespace
