// Compressed images: the delta is made on the decoded images, and the
// engine rewrites the encoded sectors in place, with power cuts at every
// write resumed to the target; the types it refuses and the deltas it
// cannot trust are refused before the image is written.
#include "kd_delta_fixture.h"

#include <functional>
#include <zlib.h>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

constexpr size_t kPartition = 64 * 1024;

// Decoded image bytes that compress: words, with one sector of noise at
// `noise` (stored, as it does not shrink).
Bytes words(size_t n, uint32_t seed, size_t noise = SIZE_MAX) {
  static const char *const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n)
    for (const char *w = kWords[rng() % 8]; *w; w++) b.push_back(uint8_t(*w));
  b.resize(n);
  if (noise < n) {
    Bytes r = random_bytes(std::min<size_t>(4096, n - noise), seed + 1);
    std::copy(r.begin(), r.end(), b.begin() + noise);
  }
  return b;
}

Bytes edited(const Bytes &s, uint32_t seed) {
  Bytes t = s;
  Bytes ins = words(700, seed);
  t.insert(t.begin() + 5000, ins.begin(), ins.end());
  for (size_t i = 0; i < t.size(); i += 331) t[i] ^= 0x40;
  return t;
}

struct Case {
  const char *name;
  Bytes source, target;
  std::string args;
  uint32_t block;
};

std::vector<Case> cases() {
  Bytes s = words(40000, 1, 3 * 4096);
  Bytes shrink(s.begin() + 6000, s.end() - 9000);
  return {
      {"pkzip_stored_gap_marker", s, edited(s, 2), "--compressed 6 --stored-sectors 1 --marker --streams lzma", 4096},
      {"type15_wrapped_level6", s, edited(s, 3), "--compressed 15 --level 6 --wrapped --streams raw", 2048},
      {"squashfs_whole_block_shrinks", s, shrink, "--compressed 7 --streams deflate", 4096},
  };
}

class KdCompressed : public ::testing::TestWithParam<size_t> {};

TEST_P(KdCompressed, EncodedSectorsRewrittenInPlaceThroughPowerCuts) {
  const Case c = cases()[GetParam()];
  BuiltDelta d = build_delta(c.source, c.target, "--sector-size 4096 " + c.args);
  ASSERT_FALSE(d.delta.empty());
  // Both images really are compressed: flash holds other bytes than the
  // decoded images.
  ASSERT_EQ(d.target_flash.size(), c.target.size());
  ASSERT_NE(d.source_flash, c.source);
  ASSERT_NE(d.target_flash, c.target);

  KdRamFlash clean;
  lay_out(clean, d.source_flash, d, kPartition, c.block);
  ASSERT_EQ(run_engine(clean, d), KD_OK) << clean.trace;
  ASSERT_TRUE(image_is(clean, d.target_flash));
  ASSERT_FALSE(clean.progress.empty());
  EXPECT_EQ(clean.progress.back(), 100u);
  const uint64_t writes = clean.writes;
  ASSERT_GT(writes, 0u);
  clean.arm_cut(-1, KdTear::kNone);
  ASSERT_EQ(run_engine(clean, d), KD_OK) << clean.trace;
  EXPECT_EQ(clean.writes, 0u);

  const KdTear tears[] = {KdTear::kTorn, KdTear::kHalf, KdTear::kErased, KdTear::kNone};
  for (uint64_t w = 0; w < writes; w++) {
    KdRamFlash f;
    lay_out(f, d.source_flash, d, kPartition, c.block);
    f.arm_cut(int64_t(w), tears[w % 4]);
    ASSERT_NE(run_engine(f, d), KD_OK) << "cut at write " << w;
    f.power_on();
    f.trace.clear();
    ASSERT_EQ(run_engine(f, d), KD_OK) << "cut at write " << w << "\n" << f.trace;
    ASSERT_TRUE(image_is(f, d.target_flash)) << "cut at write " << w;
    ASSERT_EQ(f.bad_accesses, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, KdCompressed, ::testing::Range(size_t(0), cases().size()),
                         [](const auto &info) { return std::string(cases()[info.param].name); });

// Raw streams, so that a test can change stream 0, where the image
// descriptors lie (the new image's first).
const BuiltDelta &raw_delta() {
  static const BuiltDelta d = [] {
    Bytes s = words(40000, 1, 3 * 4096);
    return build_delta(s, edited(s, 2), "--sector-size 4096 --compressed 6 --streams raw");
  }();
  return d;
}
constexpr size_t kDescriptor = 116 + 1 + 16; // no excluded ranges, no internal buffers

void set_type(Bytes &d, uint8_t type) { d[16] = uint8_t((d[16] & ~0x1F) | type); }

// The new image's encoder parameter word: behind its one region, the
// closing record, a u16 size per block (all below 0xFFFF), one varint of
// marks and the parameter count.
size_t new_param_word(const Bytes &d) {
  const size_t region = kDescriptor + 6;
  const size_t blocks = (le32(d, region + 6) + 4095) / 4096;
  return region + 28 + 2 * blocks + 1 + 4;
}

struct Refusal {
  const char *name;
  std::function<void(Bytes &)> change;
  uint32_t code;
  const char *says;
};

const Refusal kRefusals[] = {
    {"lzo", [](Bytes &d) { set_type(d, 1); }, KD_ERR_COMPRESSION, "Unsupported compression type 1\n"},
    {"lzma", [](Bytes &d) { set_type(d, 11); }, KD_ERR_COMPRESSION, "Unsupported compression type 11\n"},
    {"lz4", [](Bytes &d) { set_type(d, 14); }, KD_ERR_COMPRESSION, "Unsupported compression type 14\n"},
    {"xz", [](Bytes &d) { set_type(d, 19); }, KD_ERR_COMPRESSION, "Unsupported compression type 19\n"},
    {"unnamed_31", [](Bytes &d) { set_type(d, 31); }, KD_ERR_COMPRESSION, "Unsupported compression type 31\n"},
    // Type 4 only decodes: a new image with compressed blocks cannot be made.
    {"decode_only_core", [](Bytes &d) { set_type(d, 4); }, KD_ERR_COMPRESSION, "cannot encode the block of sector"},
    {"in_place_fail_safe", [](Bytes &d) { d[19] |= 0x20; }, KD_ERR_IFS_COMPRESSED,
     "does not support IFS on compressed images"},
    {"block_size_not_sector", [](Bytes &d) { put_le32(d, kDescriptor + 2, 2048); }, KD_ERR_DELTA,
     "block size is not the sector size"},
    // An encoder that does not give the image's bytes (level 1 for 9) is
    // caught at the first sector it encodes, before that sector is written.
    {"encoder_does_not_reproduce", [](Bytes &d) { d[new_param_word(d) + 1] = 0x01; }, KD_ERR_NOT_TARGET,
     "encodes to"},
    {"region_encoded_length", [](Bytes &d) { put_le32(d, kDescriptor + 6 + 10, le32(d, kDescriptor + 6 + 10) + 1); },
     KD_ERR_DELTA, "region's encoded length"},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class KdCompressedRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(KdCompressedRefused, BeforeTheImageIsWritten) {
  const Refusal &x = GetParam();
  BuiltDelta d = raw_delta();
  ASSERT_FALSE(d.delta.empty());
  x.change(d.delta);
  resign(d.delta);
  KdRamFlash f;
  lay_out(f, d.source_flash, d, kPartition, 4096);
  const Bytes before = f.image;
  EXPECT_EQ(run_engine(f, d), x.code) << f.trace;
  EXPECT_NE(f.trace.find(x.says), std::string::npos) << f.trace;
  EXPECT_EQ(f.image_writes, 0u); // the backup area may hold buffers, the image is untouched
  EXPECT_EQ(f.image, before);
}

INSTANTIATE_TEST_SUITE_P(Table, KdCompressedRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &i) { return std::string(i.param.name); });

// The verbose run names the type, or gives its number when it has no name.
TEST(KdCompressed, VerboseRunNamesTheType) {
  for (auto [type, name] : {std::pair<uint8_t, const char *>{6, "pkzip"}, {18, "romfsreadfilecvecs"}, {15, "15"}}) {
    BuiltDelta d = raw_delta();
    set_type(d.delta, type);
    d.delta[17] |= 0x20; // flags bit 13
    resign(d.delta);
    KdRamFlash f;
    lay_out(f, d.source_flash, d, kPartition, 4096);
    EXPECT_EQ(run_engine(f, d), KD_OK) << f.trace;
    EXPECT_NE(f.trace.find(std::string("Sylvane: compress update type is ") + name + "\n"), std::string::npos)
        << f.trace;
    EXPECT_TRUE(image_is(f, d.target_flash));
  }
}

} // namespace
