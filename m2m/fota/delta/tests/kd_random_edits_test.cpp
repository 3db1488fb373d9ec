// Targets made from random edits of a source (inserts, deletions, swapped
// and rewritten stretches, a shorter image), built with a random mix of the
// builder's options (sector and block sizes, stream kinds, fail-safe,
// marker, sections), applied with power cuts at random writes (some cut
// again while resuming): every run ends with the target. Seeds 122, 223
// and 435 once made the builder's buffer schedule disagree with the
// engine's placement.
#include "kd_delta_fixture.h"

#include <zlib.h>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

Bytes edit(const Bytes &s, std::mt19937 &rng) {
  Bytes t = s;
  for (int i = 0, ops = 2 + rng() % 6; i < ops; i++) {
    size_t n = 1 + rng() % 6000, a = rng() % t.size();
    switch (rng() % 5) {
    case 0: {
      Bytes ins = random_bytes(n, rng());
      t.insert(t.begin() + a, ins.begin(), ins.end());
      break;
    }
    case 1:
      t.erase(t.begin() + a, t.begin() + std::min(t.size(), a + n));
      break;
    case 2: {
      size_t b = rng() % t.size();
      n = std::min({n, t.size() - a, t.size() - b});
      Bytes x(t.begin() + a, t.begin() + a + n), y(t.begin() + b, t.begin() + b + n);
      std::copy(y.begin(), y.end(), t.begin() + a);
      std::copy(x.begin(), x.end(), t.begin() + b);
      break;
    }
    case 3:
      for (size_t k = a; k < std::min(t.size(), a + n); k += 1 + rng() % 40) t[k] ^= uint8_t(1 + rng() % 255);
      break;
    case 4:
      if (t.size() > 20000 && rng() % 2) t.resize(t.size() - n);
      break;
    }
    if (t.size() < 9000) t.insert(t.end(), 9000, 0x33);
  }
  return t;
}

class KdRandomEdits : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KdRandomEdits, EndInTheTargetAfterCuts) {
  const uint32_t seed = GetParam();
  std::mt19937 rng(seed);
  Bytes s = random_bytes(20000 + rng() % 60000, seed);
  for (int r = 0; r < 5; r++) { // repeated stretches, as code has
    size_t a = rng() % (s.size() - 3000), b = rng() % (s.size() - 3000);
    std::copy(s.begin() + a, s.begin() + a + 2000, s.begin() + b);
  }
  Bytes t = edit(s, rng);
  const char *streams[] = {"raw", "lzma", "deflate", "lzma-whole"};
  uint32_t sector = rng() % 3 == 0 ? 8192 : 4096;
  uint32_t block = std::min<uint32_t>(rng() % 2 ? 2048 : 4096, sector);
  std::string args = "--sector-size " + std::to_string(sector) + " --streams " + streams[rng() % 4];
  if (rng() % 2) args += " --fail-safe";
  if (rng() % 3 == 0) args += " --marker";
  int sections = 1 + rng() % 3;
  if (std::min(s.size(), t.size()) < size_t(sections) * sector) sections = 1;
  if (sections > 1) args += " --sections " + std::to_string(sections);
  SCOPED_TRACE(args);
  BuiltDelta d = build_delta(s, t, args);
  ASSERT_FALSE(d.delta.empty());
  const size_t partition = 160 * 1024;
  KdRamFlash clean;
  lay_out(clean, s, d, partition, block);
  ASSERT_EQ(run_engine(clean, d), KD_OK) << clean.trace;
  ASSERT_TRUE(image_is(clean, t));
  for (int c = 0; c < 12; c++) {
    KdRamFlash f;
    lay_out(f, s, d, partition, block);
    uint64_t w = rng() % clean.writes;
    f.arm_cut(int64_t(w), KdTear(rng() % 3));
    run_engine(f, d);
    if (rng() % 2) {
      f.arm_cut(int64_t(rng() % (w + 1)), KdTear(rng() % 3));
      run_engine(f, d);
    }
    f.power_on();
    f.trace.clear();
    ASSERT_EQ(run_engine(f, d), KD_OK) << "cut at write " << w << "\n" << f.trace;
    ASSERT_TRUE(image_is(f, t)) << "cut at write " << w;
    ASSERT_EQ(f.bad_accesses, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KdRandomEdits, ::testing::Values(3u, 11u, 27u, 58u, 122u, 223u, 301u, 435u, 512u));

} // namespace
