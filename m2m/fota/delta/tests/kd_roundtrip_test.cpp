// Source to target through the engine over a RAM flash, with a power cut
// at every write of the run and the next run resuming from what flash holds.
#include "kd_delta_fixture.h"

#include <zlib.h>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

// A target made from the source as a new build would be: code inserted
// (everything behind it moves), a stretch rewritten, a stretch dropped and
// scattered single-byte changes.
Bytes edited(const Bytes &src, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes t = src;
  Bytes ins = random_bytes(300, seed + 1);
  t.insert(t.begin() + t.size() / 6, ins.begin(), ins.end());
  for (size_t i = t.size() / 2; i < t.size() / 2 + 50; i++) t[i] = 'x';
  t.erase(t.begin() + 3 * t.size() / 4, t.begin() + 3 * t.size() / 4 + 500);
  for (size_t i = 0; i < t.size(); i += 97 + rng() % 50) t[i] ^= 1;
  return t;
}

struct Case {
  const char *name;
  Bytes source, target;
  std::string args;
  uint32_t block;
};

std::vector<Case> cases() {
  Bytes s = random_bytes(40000, 7);
  Bytes grow = edited(s, 3);
  grow.insert(grow.end(), 9000, 0x5A);
  Bytes shrink(s.begin() + 7000, s.end() - 6000);
  return {
      {"shifted_lzma", s, edited(s, 1), "--sector-size 4096 --streams lzma", 4096},
      {"shifted_raw_two_blocks_per_sector", s, edited(s, 2), "--sector-size 4096 --streams raw", 2048},
      {"grows_deflate", s, grow, "--sector-size 4096 --streams deflate", 4096},
      {"shrinks_lzma_whole_marker", s, shrink, "--sector-size 4096 --streams lzma-whole --marker", 4096},
  };
}

class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, PowerCutAtEveryWriteResumesToTheTarget) {
  Case c = cases()[GetParam()];
  BuiltDelta d = build_delta(c.source, c.target, c.args);
  ASSERT_FALSE(d.delta.empty());
  const size_t partition = 64 * 1024;

  KdRamFlash clean;
  lay_out(clean, c.source, d, partition, c.block);
  ASSERT_EQ(run_engine(clean, d), KD_OK) << clean.trace;
  ASSERT_TRUE(image_is(clean, c.target));
  // Bytes of the last target sector beyond the new size are erased.
  size_t tail_end = (c.target.size() + d.sector - 1) / d.sector * d.sector;
  for (size_t i = c.target.size(); i < tail_end && !(c.args.find("--marker") != std::string::npos); i++)
    ASSERT_EQ(clean.image[i], 0xFF) << i;
  ASSERT_FALSE(clean.progress.empty());
  EXPECT_EQ(clean.progress.back(), 100u);
  for (size_t i = 1; i < clean.progress.size(); i++) EXPECT_GT(clean.progress[i], clean.progress[i - 1]);
  const uint64_t writes = clean.writes;
  ASSERT_GT(writes, 0u);

  const KdTear tears[] = {KdTear::kHalf, KdTear::kErased, KdTear::kNone};
  for (uint64_t w = 0; w < writes; w++) {
    KdRamFlash f;
    lay_out(f, c.source, d, partition, c.block);
    f.arm_cut(int64_t(w), tears[w % 3]);
    ASSERT_NE(run_engine(f, d), KD_OK) << "cut at write " << w;
    // A second cut, inside the resumed run, for every other cut point.
    if (w % 2) {
      f.arm_cut(int64_t(w / 3), tears[(w + 1) % 3]);
      run_engine(f, d);
    }
    f.power_on();
    f.trace.clear();
    ASSERT_EQ(run_engine(f, d), KD_OK) << "cut at write " << w << "\n" << f.trace;
    ASSERT_TRUE(image_is(f, c.target)) << "cut at write " << w;
    ASSERT_EQ(f.bad_accesses, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTrip, ::testing::Range(size_t(0), cases().size()),
                         [](const auto &info) { return std::string(cases()[info.param].name); });

} // namespace
