// The block format of the compressed modem images: round trips of images
// with every kind of block, the zero block and the raw block rules, the
// table behind the lists, and metadata that lies.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fota_cp2.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSeeds[4] = {0x12345400, 0xCAFE0000, 0x00010000, 0x7FFF8000};

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Blocks of each kind, in turn: zero, random (raw), seed words with small
// changes (short codes), repeated literals, mixed.
Bytes image(uint32_t blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(blocks * 64, 0);
  for (uint32_t k = 0; k < blocks; k++) {
    uint8_t *p = b.data() + k * 64;
    switch (k % 5) {
      case 0: break;
      case 1:
        for (int i = 0; i < 64; i++) p[i] = (uint8_t)rng();
        break;
      case 2:
        for (int w = 0; w < 16; w++) put32(p + 4 * w, kSeeds[w % 4] | (rng() % 3 == 0 ? rng() & 0x3FF : 0));
        break;
      case 3:
        for (int w = 0; w < 16; w++) put32(p + 4 * w, w < 2 ? rng() | 1 : get32(p + 4 * (w % 2)));
        break;
      default:
        for (int w = 0; w < 16; w++) put32(p + 4 * w, w % 3 ? 0 : rng());
    }
  }
  return b;
}

struct Packed {
  fota_cp2_desc d{};
  Bytes out;
};

Packed pack(const Bytes &img) {
  Packed p;
  p.d.image_length = (uint32_t)img.size();
  std::memcpy(p.d.seeds, kSeeds, sizeof kSeeds);
  p.out.resize(img.size() * 2 + 1024);
  uint32_t n = 0;
  EXPECT_EQ(0, fota_cp2_compress(img.data(), &p.d, p.out.data(), (uint32_t)p.out.size(), &n));
  p.out.resize(n);
  return p;
}

uint32_t meta(const Packed &p, uint32_t k) {
  const uint8_t *m = p.out.data() + p.d.meta_offset + 3 * k;
  return m[0] | m[1] << 8 | m[2] << 16;
}

TEST(FotaCp2, ImagesRoundTripAndBlocksTakeTheirClass) {
  for (uint32_t blocks : {1u, 5u, 37u, 400u}) {
    SCOPED_TRACE(blocks);
    Bytes img = image(blocks, blocks);
    Packed p = pack(img);
    EXPECT_LT(p.out.size(), img.size() + 64 + 3 * blocks + 4 * 64 + 64);
    Bytes back(img.size());
    ASSERT_EQ(0, fota_cp2_expand(p.out.data(), (uint32_t)p.out.size(), &p.d, 0, blocks, back.data()));
    EXPECT_EQ(back, img);
    // Part of the image on its own.
    if (blocks > 10) {
      Bytes part(7 * 64);
      ASSERT_EQ(0, fota_cp2_expand(p.out.data(), (uint32_t)p.out.size(), &p.d, 3, 7, part.data()));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), img.begin() + 3 * 64));
    }
    for (uint32_t k = 0; k < blocks; k++) {
      uint32_t m = meta(p, k), cls = m >> 22;
      if (k % 5 == 0) {
        EXPECT_EQ(0xFFFFFFu, m) << "a zero block has no data";
      } else if (k % 5 == 1) {
        EXPECT_EQ(3u, cls) << "random words code longer than 48 bytes: stored raw";
        EXPECT_EQ(0, std::memcmp(p.out.data() + (m & 0x3FFFFF) * 16, img.data() + k * 64, 64));
      } else {
        EXPECT_LT(cls, 3u) << k;
        EXPECT_LE((fota_cp2_block_bits(img.data() + k * 64, kSeeds) + 7) / 8, (cls + 1) * 16);
      }
    }
  }
}

TEST(FotaCp2, PairTableCountsTheListsAndHoldsTheSeeds) {
  Bytes img = image(37, 5);  // classes with partial last lines
  Packed p = pack(img);
  const uint8_t *t = p.out.data() + p.out.size() - 64;
  for (uint32_t c = 0; c < 4; c++) EXPECT_EQ(0x48 + 16 * c, get32(t + 8 * c));
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(0x100 + 4 * i, get32(t + 32 + 8 * i));
    EXPECT_EQ(kSeeds[i], get32(t + 36 + 8 * i));
  }
  // Each list names exactly the free slots of its class's last line.
  uint32_t used[4] = {};
  for (uint32_t k = 0; k < 37; k++)
    if (meta(p, k) != 0xFFFFFFu) used[meta(p, k) >> 22]++;
  const uint32_t per_line[4] = {4, 2, 1, 1};
  for (uint32_t c = 0; c < 4; c++) {
    uint32_t v = get32(t + 8 * c + 4);
    EXPECT_EQ((per_line[c] - used[c] % per_line[c]) % per_line[c], (v & 0x3F) + 23 * (v >> 6)) << c;
  }
}

TEST(FotaCp2, RefusalsAndMetadataThatLies) {
  Bytes img = image(20, 9);
  Packed p = pack(img);
  Bytes out(20 * 64);
  fota_cp2_desc d = p.d;
  d.seeds[2] = 0;
  EXPECT_EQ(FOTA_CP2_ERR_SEED, fota_cp2_expand(p.out.data(), (uint32_t)p.out.size(), &d, 0, 20, out.data()));
  uint32_t n;
  EXPECT_EQ(FOTA_CP2_ERR_SEED, fota_cp2_compress(img.data(), &d, p.out.data(), (uint32_t)p.out.size(), &n));
  d = p.d;
  d.image_length = 0;
  EXPECT_EQ(FOTA_CP2_ERR_LENGTH, fota_cp2_expand(p.out.data(), (uint32_t)p.out.size(), &d, 0, 1, out.data()));
  EXPECT_EQ(FOTA_CP2_ERR_RANGE, fota_cp2_expand(p.out.data(), (uint32_t)p.out.size(), &p.d, 15, 6, out.data()));
  auto with_meta = [&](uint32_t k, uint32_t m) {
    Bytes bad = p.out;
    uint8_t *q = bad.data() + p.d.meta_offset + 3 * k;
    q[0] = (uint8_t)m, q[1] = (uint8_t)(m >> 8), q[2] = (uint8_t)(m >> 16);
    return fota_cp2_expand(bad.data(), (uint32_t)bad.size(), &p.d, k, 1, out.data());
  };
  EXPECT_EQ(FOTA_CP2_ERR_ALIGN, with_meta(2, 1 | 1u << 22));  // a 32-byte block at 16
  EXPECT_EQ(FOTA_CP2_ERR_ALIGN, with_meta(2, 1 | 2u << 22));  // a 48-byte block at 16
  EXPECT_EQ(FOTA_CP2_ERR_AREA, with_meta(2, (p.d.data_length / 16) | 0u << 22));
  // A block coded into 32 bytes read as a 16-byte one runs out of bits.
  bool tried = false;
  for (uint32_t k = 0; k < 20 && !tried; k++)
    if (meta(p, k) != 0xFFFFFFu && (meta(p, k) >> 22) == 1) {
      EXPECT_EQ(FOTA_CP2_ERR_DECODE, with_meta(k, meta(p, k) & 0x3FFFFF));
      tried = true;
    }
  EXPECT_TRUE(tried) << "the image has a 32-byte block";
}

}  // namespace
