// An image update cut short whose image then comes back as the source while
// the backup area keeps what the cut run left: the compressed-image
// configure agents rebuild their expanded image in RAM from the flash after
// a reset, and run the same delta over it again. The rerun must reach the
// target from there, whatever the backup area holds.
#include "kd_delta_fixture.h"

#include <zlib.h>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

TEST(KdRestart, ASourceImageAgainBesideALeftOverBackupArea) {
  constexpr uint32_t kBlock = 4096;
  const Bytes source = random_bytes(24 * kBlock, 21);
  Bytes target = source;
  for (size_t at : {size_t(3 * kBlock + 17), size_t(11 * kBlock), size_t(20 * kBlock + 900)})
    for (size_t i = at; i < at + 1500; i++) target[i] ^= 0x5A;
  target.insert(target.begin() + 8 * kBlock, 2000, 0x33); // a shift: sectors read others
  const size_t partition = 32 * kBlock;
  for (const char *args : {"--sector-size 0x1000", "--sector-size 0x1000 --marker"}) {
    SCOPED_TRACE(args);
    BuiltDelta d = build_delta(source, target, args);
    ASSERT_FALSE(d.delta.empty());
    KdRamFlash clean;
    lay_out(clean, source, d, partition, kBlock);
    ASSERT_EQ(run_engine(clean, d), KD_OK) << clean.trace;
    ASSERT_TRUE(image_is(clean, target));
    const uint64_t writes = clean.writes;
    for (uint64_t w = 0; w < writes; w++) {
      SCOPED_TRACE(w);
      KdRamFlash f;
      lay_out(f, source, d, partition, kBlock);
      f.arm_cut(int64_t(w), KdTear::kHalf);
      ASSERT_NE(run_engine(f, d), KD_OK);
      f.power_on();
      f.image.assign(partition, 0xFF); // the image rebuilt from the flash: the source again
      std::copy(source.begin(), source.end(), f.image.begin());
      f.trace.clear();
      ASSERT_EQ(run_engine(f, d), KD_OK) << f.trace;
      ASSERT_TRUE(image_is(f, target));
    }
  }
}

}  // namespace
