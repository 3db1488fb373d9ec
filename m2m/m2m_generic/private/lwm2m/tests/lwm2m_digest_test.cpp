// The client core's SHA-256 texts against FIPS 180-4's examples, and the
// semi-octet digits.
#include <gtest/gtest.h>

#include <string>

#include "lwm2m_digest.h"

namespace {

TEST(Lwm2mDigest, FipsExamplesAsLowerCaseText) {
  struct Case {
    std::string data;
    const char *digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case &c : cases) {
    char text[LWM2M_DIGEST_TEXT_BYTES];
    Lwm2mDigest_Data(c.data.data(), c.data.size(), text);
    EXPECT_STREQ(c.digest, text) << c.data;
  }
  // Fed in pieces, a zero-length update among them.
  dtls_sha256_ctx ctx;
  Lwm2mDigest_Init(&ctx);
  Lwm2mDigest_Update(&ctx, "a", 1);
  // A length of zero must add nothing, although the pointer holds a "b".
  Lwm2mDigest_Update(&ctx, "b", 0);
  EXPECT_EQ(0, Lwm2mDigest_Feed(&ctx, "bc", 2));
  // The refused call must leave the context untouched, since the digest below is still that of
  // "abc".
  EXPECT_EQ(-1, Lwm2mDigest_Feed(&ctx, nullptr, 2));
  char text[LWM2M_DIGEST_TEXT_BYTES];
  Lwm2mDigest_End(&ctx, text);
  EXPECT_STREQ(cases[0].digest, text);
  EXPECT_EQ(104u, sizeof(dtls_sha256_ctx));
}

TEST(Lwm2mDigest, SemiOctetDigits) {
  EXPECT_EQ('?', DigitToChar(15));
  EXPECT_EQ('*', DigitToChar(10));
  EXPECT_EQ('@', DigitToChar(13));
  // Each byte holds two digits, low half first: 0x21 gives "12" and 0x43 gives "34". In 0xF5 the 5
  // is kept and the F is filler that yields no character, so three bytes make five digits, even
  // though DigitToChar alone turns 15 into '?'.
  const uint8_t number[] = {0x21, 0x43, 0xF5};
  char text[8];
  EXPECT_EQ(5, DigitsToText(text, number, 3));
  EXPECT_STREQ("12345", text);
  EXPECT_EQ(7u, MaxU32(3, 7));
}

}  // namespace
