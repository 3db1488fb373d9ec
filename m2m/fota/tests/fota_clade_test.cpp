// The dictionary format of the compressed modem images: images of every
// mix (words the dictionaries reach with few bits, words none reaches, a
// low region that overflows its units' room, regions that end inside a
// block) code and expand back byte for byte; words no entry matches cost
// 34 bits and push their block to the raw path; a coded image whose
// pointers or exceptions lie outside it is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fota_clade.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// An expanded image: head with three dictionaries, then the regions, whose
// words are dictionary words (with `residual_bits` flipped in the type's
// positions) with probability `hit`, zero or random otherwise.
struct Image {
  Bytes bytes;
  fota_clade_desc d{};
};

Image make_image(uint32_t high, uint32_t low, double hit, uint32_t seed) {
  std::mt19937 rng(seed);
  Image im;
  im.d.head_length = FOTA_CLADE_HEAD_MIN + 256;
  im.d.high_length = high;
  im.d.low_length = low;
  im.bytes.resize(im.d.head_length + high + low);
  for (uint32_t i = 0; i < FOTA_CLADE_HEAD_MIN / 4; i++) put32(&im.bytes[4 * i], rng() & 0x7FFFFFFu);
  std::uniform_real_distribution<double> u(0, 1);
  for (uint32_t at = im.d.head_length; at + 4 <= im.bytes.size(); at += 4) {
    uint32_t w;
    double x = u(rng);
    if (x < hit) {
      // A type-0 word: a dictionary entry with bits put back at 1, then 15.
      uint32_t key = 0;
      std::memcpy(&key, &im.bytes[4 * (rng() % 2048)], 4);
      w = (key & 1) | (rng() & 1) << 1 | (key >> 1) << 2;
      w = (w & 0x7FFF) | (rng() & 1) << 15 | (w >> 15) << 16;
    } else if (x < hit + (1 - hit) / 2) {
      w = 0;
    } else {
      w = rng();
    }
    put32(&im.bytes[at], w);
  }
  return im;
}

struct Src {
  const Bytes *b;
  static int32_t read(void *c, uint32_t off, uint8_t *buf, uint32_t n) {
    const Bytes &b = *static_cast<Src *>(c)->b;
    if (uint64_t(off) + n > b.size()) return -1;
    std::memcpy(buf, b.data() + off, n);
    return 0;
  }
};

Bytes compress(Image &im) {
  Bytes out(im.bytes.size() * 2 + 0x10000);
  std::vector<uint64_t> work(FOTA_CLADE_CODER_WORK / 8);
  uint32_t n = 0;
  EXPECT_EQ(FOTA_CLADE_OK, fota_clade_compress(im.bytes.data(), &im.d, out.data(), uint32_t(out.size()), &n,
                                               reinterpret_cast<uint8_t *>(work.data())));
  out.resize(n);
  return out;
}

int32_t expand(const Bytes &coded, const fota_clade_desc &d, Bytes *out) {
  out->assign(d.head_length + d.high_length + d.low_length, 0xEE);
  Bytes work(8192 + d.exc1_length + d.exc2a_length + d.exc2b_length);
  Src s{&coded};
  return fota_clade_expand(Src::read, &s, &d, out->data(), work.data(), uint32_t(work.size()));
}

TEST(FotaClade, ImagesOfEveryMixRoundTrip) {
  const struct {
    const char *what;
    uint32_t high, low;
    double hit;
  } rows[] = {
      {"dictionary words: short codes, low blocks in the units' room", 64 * 200, 64 * 100, 0.97},
      {"half dictionary words: low blocks overflow", 64 * 300, 64 * 300, 0.6},
      {"random words: raw high and raw low blocks", 64 * 50, 64 * 50, 0.0},
      {"regions ending inside a block, low longer than high", 64 * 31 + 20, 64 * 90 + 12, 0.8},
      {"no low region", 64 * 40, 0, 0.9},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Image im = make_image(r.high, r.low, r.hit, r.high + r.low);
    Bytes coded = compress(im);
    ASSERT_FALSE(coded.empty());
    EXPECT_EQ(coded.size(), im.d.exc2b_offset + im.d.exc2b_length);
    Bytes back;
    ASSERT_EQ(FOTA_CLADE_OK, expand(coded, im.d, &back));
    EXPECT_TRUE(back == im.bytes);
    if (r.hit == 0.0) {
      EXPECT_GT(im.d.exc1_length, 0u) << "raw high blocks keep their last words in the first exception area";
      EXPECT_GT(im.d.exc2b_length, 0u) << "raw low blocks";
    }
    if (r.hit == 0.6) {
      EXPECT_GT(im.d.exc2a_length, 0u) << "overflows";
    }
    if (r.hit > 0.95) {
      EXPECT_EQ(im.d.exc1_length + im.d.exc2b_length, 0u) << "every block coded";
      EXPECT_LT(coded.size() - im.d.code_offset, (r.high + r.low) * 3 / 4) << "128 coded bytes for 192";
    }
    // The descriptor round trip in both sizes.
    for (int mode : {0, 1}) {
      uint8_t words[4 * FOTA_CLADE_DESC_WORDS_0] = {};
      fota_clade_desc again{};
      fota_clade_desc_write(&im.d, mode, words);
      fota_clade_desc_read(words, mode, &again);
      EXPECT_EQ(0, std::memcmp(&again, &im.d, sizeof again));
    }
  }
}

TEST(FotaClade, UnmatchedWordsCostThirtyFourBitsAndTakeTheRawPath) {
  Image im = make_image(64, 64, 0.0, 7);
  std::mt19937 rng(3);
  uint8_t block[64];
  for (int i = 0; i < 16; i++) put32(block + 4 * i, rng() | 0x80000000u); // above every key
  EXPECT_EQ(16u * 34u, fota_clade_block_bits(block, im.bytes.data()));
  std::memcpy(&im.bytes[im.d.head_length], block, 64);
  Bytes coded = compress(im);
  EXPECT_EQ(im.d.exc1_length, 64u) << "one raw high block";
  Bytes back;
  ASSERT_EQ(FOTA_CLADE_OK, expand(coded, im.d, &back));
  EXPECT_TRUE(back == im.bytes);
}

TEST(FotaClade, CodedImagesOutsideTheirBoundsAreRefused) {
  Image im = make_image(64 * 60, 64 * 60, 0.6, 11);
  Bytes coded = compress(im);
  Bytes back;
  fota_clade_desc d;
  Image r = make_image(64 * 4, 64 * 4, 0.0, 5);
  Bytes rc = compress(r);
  fota_clade_desc rd = r.d;
  rd.exc1_length = 0; // its raw high blocks then point outside it
  EXPECT_EQ(FOTA_CLADE_ERR_BOUNDS, expand(rc, rd, &back));
  d = im.d;
  d.code_length -= FOTA_CLADE_UNIT;
  EXPECT_EQ(FOTA_CLADE_ERR_BOUNDS, expand(coded, d, &back));
  d = im.d;
  d.head_length = 16;
  EXPECT_EQ(FOTA_CLADE_ERR_HEAD, expand(coded, d, &back));
  d = im.d;
  d.exc2a_offset = uint32_t(coded.size()); // the overflows unreadable
  EXPECT_NE(FOTA_CLADE_OK, expand(coded, d, &back));
}

}  // namespace
