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

// Sectors 1 and 5 swap places (a cycle: one of them must be saved), old
// sector 8 moves into sector 3 and the image ends three sectors earlier, so
// old sectors past the new end are free once sector 3 is written.
Bytes swapped_and_cut(const Bytes &s) {
  const size_t S = 4096;
  Bytes t;
  for (size_t k : {0, 5, 2, 8, 4, 1}) t.insert(t.end(), s.begin() + k * S, s.begin() + (k + 1) * S);
  t.insert(t.end(), s.begin() + 6 * S, s.begin() + 6 * S + 3000);
  for (size_t i = 100; i < t.size(); i += 301) t[i] ^= 1;
  return t;
}

struct Case {
  const char *name;
  Bytes source, target;
  std::string args;
  uint32_t block;
  uint32_t op = KD_OP_UPDATE;
  Bytes device, expect; // what flash holds before and after, when not the source and the target
};

// Device data at a fixed place that the delta leaves out: the module's
// image holds its own bytes there, which the update carries over while the
// code around them moves.
constexpr size_t kExclAt = 20000, kExclSize = 64;
// Ranges {offset, size}, given to the builder in this order.
Case excluded(const Bytes &s, const char *name = "excluded_range_kept",
              std::vector<std::pair<size_t, size_t>> ranges = {{kExclAt, kExclSize}}) {
  Case c{name, s, edited(s, 7), "--sector-size 4096 --streams lzma", 4096};
  c.device = s;
  c.expect = c.target;
  uint32_t seed = 77;
  for (auto [at, n] : ranges) {
    c.args += " --exclude " + std::to_string(at) + ":" + std::to_string(at) + ":" + std::to_string(n);
    Bytes mine = random_bytes(n, seed++);
    std::copy(mine.begin(), mine.end(), c.device.begin() + at);
    std::copy(mine.begin(), mine.end(), c.expect.begin() + at);
  }
  return c;
}
// Several ranges, one sector holding two of them and one across a sector
// start: each is found again by its new offset wherever a sector or a
// signature starts.
Case excluded_several(const Bytes &s) {
  return excluded(s, "excluded_ranges_several", {{33000, 100}, {3000, 16}, {12270, 40}, {20000, 64}, {20100, 8}});
}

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
      {"sections_lzma", s, edited(s, 4), "--sector-size 4096 --streams lzma --sections 3", 4096},
      {"sections_marker_deflate_op5", s, grow, "--sector-size 4096 --streams deflate --sections 3 --marker", 2048,
       KD_OP_UPDATE_SAVE},
      {"fail_safe_lzma", s, edited(s, 5), "--sector-size 4096 --streams lzma --fail-safe", 4096},
      {"fail_safe_marker_raw", s, grow, "--sector-size 4096 --streams raw --fail-safe --marker", 2048},
      {"fail_safe_sections_marker", s, edited(s, 6), "--sector-size 4096 --streams lzma --fail-safe --sections 2 --marker",
       4096},
      {"internal_buffers", s, swapped_and_cut(s), "--sector-size 4096 --streams lzma", 4096},
      {"internal_buffers_fail_safe", s, swapped_and_cut(s), "--sector-size 4096 --streams raw --fail-safe", 2048},
      excluded(s),
      excluded_several(s),
  };
}

// The internal buffer sectors of every section (absolute sector indices).
std::vector<uint32_t> internal_sectors(const Bytes &d) {
  std::vector<uint32_t> out;
  bool several = le32(d, 16) & (1u << 6);
  uint32_t n = several ? le32(d, 52) : 1;
  size_t at = several ? 100 : 0;
  for (uint32_t s = 0; s < n; s++) {
    uint32_t ss = le32(d, at + 40), base = std::min(le32(d, at + 60), le32(d, at + 64)) / ss;
    size_t list = at + 116 + 12 * size_t(le32(d, at + 48));
    for (uint32_t i = 0; i < le32(d, at + 56); i++) out.push_back(base + (d[list + 2 * i] | d[list + 2 * i + 1] << 8));
    at = (at + le32(d, at + 4) + 3) & ~size_t(3);
  }
  return out;
}

class KdRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(KdRoundTrip, PowerCutAtEveryWriteResumesToTheTarget) {
  Case c = cases()[GetParam()];
  BuiltDelta d = build_delta(c.source, c.target, c.args);
  ASSERT_FALSE(d.delta.empty());
  if (c.device.empty()) c.device = c.source;
  if (c.expect.empty()) c.expect = c.target;
  const size_t partition = 64 * 1024;

  const std::vector<uint32_t> inner = internal_sectors(d.delta);
  if (std::string(c.name).find("internal") != std::string::npos) {
    ASSERT_FALSE(inner.empty());
  }
  // After a run that succeeds the image is the target and no buffer data
  // stays in the image.
  auto finished = [&](const KdRamFlash &f) {
    if (!image_is(f, c.expect)) return false;
    for (uint32_t k : inner)
      for (size_t i = 0; i < d.sector; i++)
        if (f.image[k * d.sector + i] != 0xFF) return false;
    return true;
  };

  KdRamFlash clean;
  lay_out(clean, c.device, d, partition, c.block);
  ASSERT_EQ(run_engine(clean, d, c.op), KD_OK) << clean.trace;
  ASSERT_TRUE(finished(clean));
  // Bytes of the last target sector beyond the new size are erased.
  size_t tail_end = (c.expect.size() + d.sector - 1) / d.sector * d.sector;
  for (size_t i = c.expect.size(); i < tail_end && !(c.args.find("--marker") != std::string::npos); i++)
    ASSERT_EQ(clean.image[i], 0xFF) << i;
  ASSERT_FALSE(clean.progress.empty());
  EXPECT_EQ(clean.progress.back(), 100u);
  for (size_t i = 1; i < clean.progress.size(); i++) EXPECT_GT(clean.progress[i], clean.progress[i - 1]);
  const uint64_t writes = clean.writes;
  ASSERT_GT(writes, 0u);
  // A fail-safe section writes each of its buffers once.
  if (c.args.find("--fail-safe") != std::string::npos && c.args.find("--sections") == std::string::npos) {
    EXPECT_EQ(clean.backup_writes, uint64_t(d.buffers) * (d.sector / c.block));
  }
  // Run again on the finished image: nothing is written.
  clean.arm_cut(-1, KdTear::kNone);
  ASSERT_EQ(run_engine(clean, d, c.op), KD_OK) << clean.trace;
  EXPECT_EQ(clean.writes, 0u);

  // A torn write (kTorn) reads back as a failure until it is written
  // again: a torn sector is one that holds neither content, a torn buffer
  // one whose step the resumed run does again.
  const KdTear tears[] = {KdTear::kTorn, KdTear::kHalf, KdTear::kTorn, KdTear::kErased, KdTear::kNone};
  for (uint64_t w = 0; w < writes; w++) {
    KdRamFlash f;
    lay_out(f, c.device, d, partition, c.block);
    f.arm_cut(int64_t(w), tears[w % 5]);
    ASSERT_NE(run_engine(f, d, c.op), KD_OK) << "cut at write " << w;
    // A second cut, inside the resumed run, for every other cut point.
    if (w % 2) {
      f.arm_cut(int64_t(w / 3), tears[(w + 1) % 5]);
      run_engine(f, d, c.op);
    }
    f.power_on();
    f.trace.clear();
    ASSERT_EQ(run_engine(f, d, c.op), KD_OK) << "cut at write " << w << "\n" << f.trace;
    ASSERT_TRUE(finished(f)) << "cut at write " << w;
    ASSERT_EQ(f.bad_accesses, 0u);
  }
}

// A delta whose excluded range is not kept by a segment would write bytes
// that no signature covers: refused before any write.
TEST(KdExcludedRange, NotKeptByASegmentIsRefused) {
  Case c = excluded(random_bytes(40000, 7));
  BuiltDelta d = build_delta(c.source, c.target, c.args);
  ASSERT_FALSE(d.delta.empty());
  ASSERT_EQ(le32(d.delta, 48), 1u);
  put_le32(d.delta, 116, kExclAt + 8); // the range moves off its segment
  put_le32(d.delta, 120, kExclAt + 8);
  resign(d.delta);
  KdRamFlash f;
  lay_out(f, c.device, d, 64 * 1024, c.block);
  EXPECT_EQ(run_engine(f, d, KD_OP_UPDATE_ONLY), KD_ERR_DELTA) << f.trace;
  EXPECT_EQ(f.writes, 0u);
}

// Excluded ranges out of order (or overlapping) cannot be searched: refused
// before any write.
TEST(KdExcludedRange, OutOfOrderIsRefused) {
  Case c = excluded_several(random_bytes(40000, 7));
  BuiltDelta d = build_delta(c.source, c.target, c.args);
  ASSERT_FALSE(d.delta.empty());
  ASSERT_EQ(le32(d.delta, 48), 5u);
  std::swap_ranges(d.delta.begin() + 116, d.delta.begin() + 128, d.delta.begin() + 128);
  resign(d.delta);
  KdRamFlash f;
  lay_out(f, c.device, d, 64 * 1024, c.block);
  EXPECT_EQ(run_engine(f, d), KD_ERR_DELTA) << f.trace;
  EXPECT_NE(f.trace.find("is not after the one before it"), std::string::npos) << f.trace;
  EXPECT_EQ(f.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, KdRoundTrip, ::testing::Range(size_t(0), cases().size()),
                         [](const auto &info) { return std::string(cases()[info.param].name); });

} // namespace
