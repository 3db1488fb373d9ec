// MD5 and SM3 through vesk_SW_Hash_* and the HMAC on top of them: the
// RFC 1321 and OSCCA vector files whole and in pieces, the padding
// boundaries, the output rules and an openssl cross-check of SM3.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;

// Hashes msg in updates of at most piece bytes and returns a digest of len bytes. With a non-empty
// message piece must not be 0, or the loop would never advance. An empty message makes no Update
// call at all, so Final follows Init directly. 64 bytes with piece 63 go in as 63 and then 1.
std::vector<uint8_t> digest(uint32_t id, const std::vector<uint8_t> &msg, size_t piece, uint32_t len) {
  uint32_t ctx = 0;
  EXPECT_EQ(vesk_SW_Hash_Init(&ctx, id), SW_RES_OK);
  for (size_t at = 0; at < msg.size(); at += piece) {
    SwBufDesc d{const_cast<uint8_t *>(msg.data() + at), (uint32_t)std::min(piece, msg.size() - at)};
    EXPECT_EQ(vesk_SW_Hash_Update(ctx, &d, 1), SW_RES_OK);
  }
  // The buffer is exactly len bytes, so len has to be the hash's full digest size; Final refuses a
  // shorter buffer, as OutputRules shows.
  std::vector<uint8_t> out(len);
  SwBufDesc o{out.data(), len};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &l), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
  return out;
}

class SwMd5Sm3 : public Lib {};

TEST_F(SwMd5Sm3, VectorFilesWholeAndInPieces) {
  struct File {
    const char *path;
    uint32_t id, len;
  } files[] = {{"hashes/MD5/rfc-1321.txt", SW_HASH_MD5, 16}, {"hashes/SM3/oscca.txt", SW_HASH_SM3, 32}};
  for (const File &f : files) {
    int n = 0;
    for (const auto &r : read_records(f.path)) {
      if (!r.has("Msg") || !r.has("MD")) continue;
      std::vector<uint8_t> msg = hex(r["Msg"]);
      // Len counts bits. Cutting to Len / 8 bytes leaves a record with Len 0 truly empty, even if
      // its Msg field holds a placeholder byte.
      msg.resize(std::stoul(r["Len"]) / 8);
      // The first size passes the message whole. 63 and 65 sit on either side of the 64-byte
      // block, so data is carried over between updates at shifting offsets.
      for (size_t piece : {msg.size() ? msg.size() : 1, (size_t)1, (size_t)7, (size_t)63, (size_t)65})
        ASSERT_EQ(digest(f.id, msg, piece, f.len), hex(r["MD"])) << f.path << " Len=" << r["Len"] << " piece=" << piece;
      n++;
    }
    // A file that yields no records would run no comparison and pass, so a minimum count is
    // required.
    EXPECT_GE(n, 5) << f.path;
  }
}

// Padding adds one 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while 56 +
// 9 = 65 spills into another.
TEST_F(SwMd5Sm3, PaddingBoundariesAndLongMessages) {
  // 55 bytes end in one block, 56 need a second; 64 a whole extra block.
  struct Row {
    uint32_t id;
    size_t len;
    char fill;
    const char *want;
  } rows[] = {
      {SW_HASH_MD5, 55, 'a', "ef1772b6dff9a122358552954ad0df65"},
      {SW_HASH_MD5, 56, 'a', "3b0c8ac703f828b04c6c197006d17218"},
      {SW_HASH_MD5, 64, 'a', "014842d480b571495a4a0363793f7367"},
      {SW_HASH_SM3, 55, 'a', "288337eef51eec62e7544d7270424c8dbe656254c99852870a73b2453a6a7fb1"},
  };
  for (const Row &r : rows) {
    const std::vector<uint8_t> msg(r.len, (uint8_t)r.fill);
    const uint32_t dl = r.id == SW_HASH_MD5 ? 16 : 32;
    EXPECT_EQ(digest(r.id, msg, r.len, dl), hex(r.want)) << r.len;
    // Every row: whole equals byte by byte.
    EXPECT_EQ(digest(r.id, msg, 1, dl), digest(r.id, msg, r.len, dl)) << r.len;
  }
  // One million 'a', uneven pieces, against the one-shot result.
  const std::vector<uint8_t> million(1000000, 'a');
  EXPECT_EQ(digest(SW_HASH_MD5, million, 1000000, 16), hex("7707d6ae4e027c70eea2a935c2296f21"));
  // 997 leaves 37 modulo 64, so each update starts at a different block offset from the one
  // before. After 1003 full pieces, 9 bytes remain for the last update.
  EXPECT_EQ(digest(SW_HASH_SM3, million, 997, 32), digest(SW_HASH_SM3, million, 1000000, 32));
  EXPECT_EQ(digest(SW_HASH_SM3, million, 1000000, 32),
            hex("c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"));
}

// One context runs through the whole test, so the order of the calls matters: a refused Final, a
// good Final, Reset, then a second message.
TEST_F(SwMd5Sm3, OutputRules) {
  uint32_t ctx = 0;
  ASSERT_EQ(vesk_SW_Hash_Init(&ctx, SW_HASH_MD5), SW_RES_OK);
  // 12 bytes: refused, nothing written.
  uint8_t small[12];
  memset(small, 0xEE, sizeof small);
  SwBufDesc os{small, sizeof small};
  SwBufList ls{&os, 1};
  // The refusal must not use up the context, since the next Final on it still has to give the
  // digest of the empty message.
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &ls), SW_RES_FAILURE);
  for (uint8_t b : small) EXPECT_EQ(b, 0xEE);
  // 64 bytes: 16 written, the rest left alone.
  uint8_t big[64];
  memset(big, 0xEE, sizeof big);
  SwBufDesc ob{big, sizeof big};
  SwBufList lb{&ob, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &lb), SW_RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(big, big + 16), hex("d41d8cd98f00b204e9800998ecf8427e"));
  for (int i = 16; i < 64; i++) EXPECT_EQ(big[i], 0xEE);
  // Reset starts the next message.
  ASSERT_EQ(vesk_SW_Hash_Reset(ctx), SW_RES_OK);
  uint8_t abc[3] = {'a', 'b', 'c'};
  SwBufDesc d{abc, 3};
  ASSERT_EQ(vesk_SW_Hash_Update(ctx, &d, 1), SW_RES_OK);
  // big still holds the previous digest here, so the comparison below also proves that it was
  // overwritten.
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &lb), SW_RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(big, big + 16), hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
}

TEST_F(SwMd5Sm3, HmacOverMd5AndSm3) {
  // RFC 2202 case 2 for HMAC-MD5; HMAC-SM3 against openssl's.
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  SwBufDesc in{const_cast<char *>(msg.data()), (uint32_t)msg.size()};
  // Sized for SM3, the longer of the two. The MD5 result has to be checked before the second call
  // reuses the buffer.
  uint8_t mac[32];
  SwBufDesc o{mac, sizeof mac};
  SwBufList l{&o, 1};
  ASSERT_EQ(vesk_SW_Hmac(key.data(), (uint32_t)key.size(), &in, 1, &l, SW_HASH_MD5), SW_RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), hex("750c783e6ab0b503eaa86e310a5db738"));
  ASSERT_EQ(vesk_SW_Hmac(key.data(), (uint32_t)key.size(), &in, 1, &l, SW_HASH_SM3), SW_RES_OK);
  // printf adds no newline, so openssl sees the same 28 bytes as the call above.
  FILE *p = popen("printf 'what do ya want for nothing?' | openssl dgst -sm3 -hmac Jefe -hex 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  // This must stop the test before the next line, which uses strstr's result without a null check.
  // The 64 characters after "= " are the 32 bytes in hex.
  ASSERT_TRUE(got && strstr(line, "= ")) << "openssl dgst -sm3 -hmac gave no digest: " << line;
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), hex(std::string(strstr(line, "= ") + 2, 64)));
}

}  // namespace
