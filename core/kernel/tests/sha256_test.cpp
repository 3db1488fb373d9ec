// The kernel's SHA-256 against the FIPS 180-4 examples, whole and fed in
// uneven pieces (the block buffer, several blocks in one call and the
// padding across a block's end all take part).
#include <gtest/gtest.h>

#include <string>

#include "zelt.h"

namespace {

std::string hex(const uint8_t d[32]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return s;
}

// The digest of msg fed in pieces of `piece` bytes (0: at once).
std::string digest(const std::string &msg, size_t piece) {
  sha256_ctx c;
  sha256_init(&c);
  if (!piece) piece = msg.size() ? msg.size() : 1;
  for (size_t at = 0; at < msg.size(); at += piece) sha256_update(&c, msg.data() + at, std::min(piece, msg.size() - at));
  uint8_t d[32];
  sha256_final(d, &c);
  return hex(d);
}

TEST(Sha256, TheStandardsExamplesWholeAndInPieces) {
  const struct {
    std::string msg, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases)
    for (size_t piece : {0, 1, 63, 64, 65, 1000, 4096})
      EXPECT_EQ(digest(c.msg, piece), c.want) << c.msg.size() << " bytes in pieces of " << piece;
}

}  // namespace
