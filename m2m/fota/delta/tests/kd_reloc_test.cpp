// Moved code: branches into code that moved change although the program did
// not. With the relocation tables the delta carries the shifts instead of
// the changed branch bytes; the image still comes out byte for byte, power
// cuts included.
#include "kd_delta_fixture.h"
#include "kd_reloc.h"

#include <zlib.h>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

enum class Isa { kThumb, kArm, kX86 };

// A program: functions of random bytes with calls to other functions'
// starts every 16 bytes, laid out with `gap` bytes inserted after function
// `after` (the build that moved everything behind it).
Bytes layout(Isa isa, uint32_t seed, int after, uint32_t gap) {
  constexpr int kFunctions = 40;
  std::mt19937 rng(seed);
  std::vector<uint32_t> size(kFunctions), start(kFunctions);
  for (auto &s : size) s = 512 + 16 * (rng() % 64);
  uint32_t at = 0;
  for (int f = 0; f < kFunctions; f++) {
    start[f] = at;
    at += size[f] + (f == after ? gap : 0);
  }
  Bytes img(at, 0);
  std::mt19937 fill(seed + 1), calls(seed + 2);
  for (int f = 0; f < kFunctions; f++) {
    for (uint32_t i = 0; i < size[f]; i++) img[start[f] + i] = uint8_t(fill() & 0x07); // nothing that looks like a branch
    for (uint32_t o = 8; o + 8 <= size[f]; o += 16) {
      uint32_t i = start[f] + o, t = start[calls() % kFunctions];
      if (isa == Isa::kThumb) {
        uint32_t off = t - (i + 4);
        uint16_t h1 = uint16_t(0xF000 | ((off >> 12) & 0x7FF)), h2 = uint16_t(0xF800 | ((off >> 1) & 0x7FF));
        img[i] = uint8_t(h1), img[i + 1] = uint8_t(h1 >> 8), img[i + 2] = uint8_t(h2), img[i + 3] = uint8_t(h2 >> 8);
      } else if (isa == Isa::kArm) {
        put_le32(img, i, 0xEB000000u | (((t - (i + 8)) >> 2) & 0xFFFFFF));
      } else {
        img[i - 1] = 0xE8;
        put_le32(img, i, t - i);
      }
    }
  }
  return img;
}

struct IsaCase {
  const char *name;
  Isa isa;
  const char *arg;
};

class KdRelocRoundTrip : public ::testing::TestWithParam<IsaCase> {};

TEST_P(KdRelocRoundTrip, MovedCodeTakesFewerBytesAndComesOutExact) {
  const IsaCase &c = GetParam();
  Bytes src = layout(c.isa, 5, -1, 0), tgt = layout(c.isa, 5, 3, 96);
  BuiltDelta plain = build_delta(src, tgt, "--sector-size 4096 --streams raw");
  BuiltDelta raw = build_delta(src, tgt, std::string("--sector-size 4096 --streams raw --reloc ") + c.arg);
  BuiltDelta reloc = build_delta(src, tgt, std::string("--sector-size 4096 --streams lzma --reloc ") + c.arg);
  ASSERT_FALSE(reloc.delta.empty());
  // Without the tables every moved call is a diff run; with them the diff
  // stream (stream 1, raw) all but vanishes.
  uint32_t diff_plain = le32(plain.delta, 121), diff_reloc = le32(raw.delta, 121);
  EXPECT_LT(diff_reloc * 4, diff_plain) << "diff bytes with tables " << diff_reloc << ", without " << diff_plain;
  EXPECT_LT(raw.delta.size(), plain.delta.size());
  const size_t partition = (tgt.size() + 8 * 4096) & ~size_t(4095);
  KdRamFlash clean;
  lay_out(clean, src, reloc, partition, 4096);
  ASSERT_EQ(run_engine(clean, reloc), KD_OK) << clean.trace;
  ASSERT_TRUE(image_is(clean, tgt));
  for (uint64_t w = 0; w < clean.writes; w += 3) {
    KdRamFlash f;
    lay_out(f, src, reloc, partition, 4096);
    f.arm_cut(int64_t(w), KdTear::kHalf);
    ASSERT_NE(run_engine(f, reloc), KD_OK);
    f.power_on();
    ASSERT_EQ(run_engine(f, reloc), KD_OK) << "cut at " << w << "\n" << f.trace;
    ASSERT_TRUE(image_is(f, tgt)) << "cut at " << w;
  }
}

void PrintTo(const IsaCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Isas, KdRelocRoundTrip,
                         ::testing::Values(IsaCase{"thumb", Isa::kThumb, "thumb"}, IsaCase{"arm", Isa::kArm, "arm"},
                                           IsaCase{"x86", Isa::kX86, "x86"}),
                         [](const auto &i) { return std::string(i.param.name); });

// One region over everything with one branch move: targets from 0x1000 up
// moved by `shift`; an optional pointer move keyed on values from 0x8000.
struct Tables {
  uint32_t keys[2] = {0, 0x1000}, first[2] = {0, 1}, count[2] = {1, 1}, refs[2] = {0, 1};
  uint32_t shift[2], start[2] = {0, 0}, end[2] = {0x3FFFFFFF, 0x3FFFFFFF};
  uint32_t pkeys[1] = {0x8000}, pfirst[1] = {0}, pcount[1] = {1}, prefs[1] = {0};
  uint32_t pshift[1], pstart[1] = {0}, pend[1] = {0x3FFFFFFF};
  kd::RelocRegion region;
  kd::RelocTables t;
  Tables(uint8_t kind, uint32_t move, uint32_t pointer_shift = 0) {
    shift[0] = 0;
    shift[1] = move;
    pshift[0] = pointer_shift;
    region.kind = kind;
    region.nsub = pointer_shift ? 2 : 1;
    region.sub[0] = {2, 2, keys, first, count, refs, shift, start, end};
    region.sub[1] = {1, 1, pkeys, pfirst, pcount, prefs, pshift, pstart, pend};
    region.P = 0, region.L = 0x3FFFFFFF, region.S = 0, region.T = 0x3FFFFFFF;
    t.nregions = 1;
    t.regions = &region;
    t.current = &region;
  }
};

uint32_t thumb_bl(uint32_t from, uint32_t to) {
  uint32_t off = to - (from + 4);
  return (0xF000 | ((off >> 12) & 0x7FF)) | (0xF800 | ((off >> 1) & 0x7FF)) << 16;
}

TEST(KdRelocFilter, EdgeCases) {
  // A Thumb BL into moved code is rewritten; one whose target lies in the
  // keep range is not, even though a move covers it.
  {
    Tables tb(4, 0x40);
    Bytes b(16, 0);
    put_le32(b, 0, thumb_bl(0x100, 0x2000));
    put_le32(b, 8, thumb_bl(0x108, 0x2000));
    kd::reloc_apply(&tb.t, 0x100, 0x100 + 16 - 3, 0, b.data(), 0x100, 16, 0, 0);
    EXPECT_EQ(le32(b, 0), thumb_bl(0x100, 0x2040));
    EXPECT_EQ(le32(b, 8), thumb_bl(0x108, 0x2040));
    Bytes k(8, 0);
    put_le32(k, 0, thumb_bl(0x100, 0x2000));
    kd::reloc_apply(&tb.t, 0x100, 0x100 + 8 - 3, 0, k.data(), 0x100, 8, 0x1F00, 0x2100);
    EXPECT_EQ(le32(k, 0), thumb_bl(0x100, 0x2000));
  }
  // An ARM PC-relative load whose new offset turns negative: bit 23 clear,
  // magnitude 8 - e.
  {
    Tables tb(5, uint32_t(-0x30));
    Bytes b(8, 0);
    uint32_t ldr = 0xE59F0000u | 0x0FF0; // ldr r0, [pc, #+0xFF0]: target 0x1000 + 0xFF8 from 0x1000
    put_le32(b, 0, ldr);
    kd::reloc_apply(&tb.t, 0x1000, 0x1000 + 8 - 3, 0x1000, b.data(), 0x1000, 8, 0, 0);
    uint32_t w = le32(b, 0);
    // e = shift + d - displacement = -0x30 + 0xFF8 - 0x1000 = -0x38: 8 - e = 0x40.
    EXPECT_EQ(w & (1u << 23), 0u);
    EXPECT_EQ(w & 0xFFF, 0x40u);
    EXPECT_EQ(w & 0xFF7FF000u, ldr & 0xFF7FF000u);
  }
  // A branch in the last 3 bytes of the data is never scanned; kind 0
  // changes nothing.
  {
    Tables tb(6, 0x40);
    Bytes b = {0, 0, 0xE8, 0x00, 0x30, 0x00, 0x00};
    Bytes same = b;
    kd::reloc_apply(&tb.t, 0, 7 - 3, 0, b.data(), 0, 7, 0, 0);
    EXPECT_NE(b, same); // the call at 3 is inside the scan
    Bytes tail = {0, 0, 0, 0, 0xE8, 0x00, 0x30};
    Bytes tail_same = tail;
    kd::reloc_apply(&tb.t, 0, 7 - 3, 0, tail.data(), 0, 7, 0, 0);
    EXPECT_EQ(tail, tail_same);
    Tables off(0, 0x40);
    kd::reloc_apply(&off.t, 0, 7 - 3, 0, same.data(), 0, 7, 0, 0);
    EXPECT_EQ(same, (Bytes{0, 0, 0xE8, 0x00, 0x30, 0x00, 0x00}));
  }
  // A pointer into moved data changes by the pointer shift; the rest stays.
  {
    Tables tb(5, 0, uint32_t(-0x100));
    Bytes b(8, 0);
    put_le32(b, 0, 0x9000);
    put_le32(b, 4, 0x10);
    kd::reloc_apply(&tb.t, 0, 8 - 3, 0, b.data(), 0, 8, 0, 0);
    EXPECT_EQ(le32(b, 0), 0x9100u);
    EXPECT_EQ(le32(b, 4), 0x10u);
  }
}

} // namespace
