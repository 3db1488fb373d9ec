// The compressed-image agents on the board's partitions: for each variant
// the configure agent expands the image partition's compressed image into
// the FOTA pool, runs a delta made between the expanded images, compresses
// the result into the staging partition (logical 35) byte for byte as the
// codec makes it, and the update agent moves it into the image partition,
// partly covered blocks through the saved block and progress word D (a
// reset in flight puts the old bytes back first). The tests select "apps"
// as every variant's image partition.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "fota_api.h"
#include "fota_clade.h"
#include "fota_cp2.h"
#include "fota_fixture.h"
#include "fota_main.h"
#include "kd_delta_fixture.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPackageBase = 0x680000;
constexpr uint32_t kUpdateAt = 0x100000; // the update payload, behind the configure payload
constexpr uint16_t kImage = YMRA_FOTA_PART_APPS;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> entry(uint16_t type, uint32_t payload, uint32_t size) {
  std::vector<uint8_t> e(256, 0);
  e[16] = uint8_t(kImage);
  put32(e.data() + 218, size);
  put32(e.data() + 222, payload);
  e[226] = uint8_t(type);
  return e;
}

Bytes part(uint16_t id, uint32_t at, uint32_t n) {
  Bytes b(n);
  EXPECT_EQ(1, ymra_fota_base_partition_data_read(id, at, b.data(), n));
  return b;
}

// An image in one variant's format: the expanded bytes, the compressed
// bytes and the descriptor words of the compressed form.
struct Coded {
  Bytes expanded, compressed, descriptor;
};

Coded code(int variant, const Bytes &expanded, uint32_t high, uint32_t low) {
  Coded c{expanded, Bytes(expanded.size() * 2 + 0x10000), {}};
  uint32_t n = 0;
  if (variant == 1) {
    fota_cp2_desc d{};
    d.image_length = uint32_t(expanded.size());
    d.seeds[0] = 0x11111111, d.seeds[1] = 0x2222, d.seeds[2] = 0x33330000, d.seeds[3] = 0x4444;
    EXPECT_EQ(0, fota_cp2_compress(expanded.data(), &d, c.compressed.data(), uint32_t(c.compressed.size()), &n));
    c.descriptor.assign(FOTA_CP2_DESC_BYTES, 0);
    fota_cp2_desc_write(&d, c.descriptor.data());
  } else {
    fota_clade_desc d{};
    d.head_length = uint32_t(expanded.size()) - high - low;
    d.high_length = high;
    d.low_length = low;
    std::vector<uint64_t> work(FOTA_CLADE_CODER_WORK / 8);
    EXPECT_EQ(0, fota_clade_compress(expanded.data(), &d, c.compressed.data(), uint32_t(c.compressed.size()), &n,
                                     reinterpret_cast<uint8_t *>(work.data())));
    const int mode = variant == 0 ? 0 : 1;
    c.descriptor.assign(4 * (mode == 0 ? FOTA_CLADE_DESC_WORDS_0 : FOTA_CLADE_DESC_WORDS_3), 0);
    fota_clade_desc_write(&d, mode, c.descriptor.data());
  }
  c.compressed.resize(n);
  return c;
}

// Source and target images of a variant: the clade ones a head with the
// dictionaries and two regions, the block ones plain words; the target a
// few edited runs of the source.
struct Pair {
  Coded source, target;
};

constexpr uint32_t kHead = FOTA_CLADE_HEAD_MIN + 0x100, kHigh = 64 * 3000, kLow = 64 * 1500;

Pair make_pair(int variant) {
  std::mt19937 rng(variant + 1);
  const uint32_t high = kHigh, low = kLow, head = kHead;
  Bytes s(variant == 1 ? 64 * 5000 : head + high + low);
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    uint32_t r = rng();
    uint32_t w = r % 5 == 0 ? 0 : r % 5 == 1 ? 0x11111111u : (r & 0x0FFFFFFFu);
    put32(&s[i], w);
  }
  Bytes t = s;
  for (size_t at : {size_t(0x8000), size_t(0x20000), s.size() - 0x1000})
    for (size_t i = at; i < at + 0x400 && i < t.size(); i++) t[i] ^= uint8_t(rng());
  return {code(variant, s, high, low), code(variant, t, high, low)};
}

// A package from tools/fota/fotapkg.py with the variant's configure and
// update entries for the pair's expanded images (its coders are the
// tool's own, in Python: the staged image must still be the module's).
Bytes tool_package(int variant, const Pair &p, uint32_t head, uint32_t high) {
  const char *tools = std::getenv("FOTA_TOOLS");
  std::string dir = tools ? tools : "tools/fota";
  char tmpl[] = "/tmp/fota_cp2_XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  write_file(tmp + "/s", p.source.expanded);
  write_file(tmp + "/t", p.target.expanded);
  std::string spec = variant == 1 ? "cp2:1:" : "clade:1:" + std::to_string(variant) + ":";
  char regions[64];
  std::snprintf(regions, sizeof regions, " --clade-regions 0x%x:0x%x", head, high);
  std::string cmd = "/usr/bin/python3 " + dir + "/fotapkg.py -o " + tmp + "/p" + regions + " " + spec + tmp + "/s:" + tmp + "/t";
  int rc = std::system(cmd.c_str());
  Bytes pkg = read_file(tmp + "/p");
  std::system(("rm -rf " + tmp).c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return pkg;
}

std::vector<uint8_t> package_entry(const Bytes &pkg, int i) {
  return std::vector<uint8_t>(pkg.begin() + 480 + 256 * i, pkg.begin() + 480 + 256 * (i + 1));
}

Bytes update_payload(int variant, uint32_t length, uint32_t dst, uint32_t src) {
  Bytes h(44, 0);
  const int at = variant == 1 ? 8 : variant == 2 ? 16 : 0;
  put32(&h[at], length);
  put32(&h[variant == 2 ? 24 : at + 4], dst);
  if (variant == 2) put32(&h[20], src);
  put32(&h[40], kBlock);
  return h;
}

void program_package(const Bytes &configure, const Bytes &update) {
  Bytes area(kUpdateAt + kBlock, 0xFF);
  std::copy(configure.begin(), configure.end(), area.begin());
  std::copy(update.begin(), update.end(), area.begin() + kUpdateAt);
  fotatest::program("scrub", kPackageBase, area);
}

void set_word_d(uint16_t v) {
  YMRA_FOTA_STATE_RECORD r;
  ASSERT_EQ(1, ymra_fota_state_record_read(&r));
  r.word_d = v;
  ASSERT_EQ(1, ymra_fota_state_record_write(&r));
}

TEST(FotaCp2Agents, EveryVariantStagesTheUpdatedImageAndMovesIt) {
  const struct {
    int variant, configure_type, update_type;
  } rows[] = {{0, 8, 9}, {1, 10, 11}, {3, 13, 14}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.variant);
    const Pair p = make_pair(r.variant);
    const Bytes pkg = tool_package(r.variant, p, kHead, kHigh);
    ASSERT_GT(pkg.size(), 480u + 512u);
    const uint32_t L = uint32_t(p.target.compressed.size());
    EXPECT_EQ(0, fotatest::run([&] {
      fota_cp2_partition_select(kImage);
      Bytes img = p.source.compressed;
      img.resize((img.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
      fotatest::program("apps", 0, img);
      Bytes area = pkg;
      area.resize((area.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
      fotatest::program("scrub", kPackageBase, area);
      auto ce = package_entry(pkg, 0), ue = package_entry(pkg, 1);
      ASSERT_EQ(r.configure_type, ce[226]);
      ASSERT_EQ(r.update_type, ue[226]);
      ASSERT_EQ(0, fota_agent_cp2_configure(ce.data(), r.variant));
      EXPECT_TRUE(part(35, 0, L) == p.target.compressed) << "the staged image is the module's coder's";
      ASSERT_EQ(0, fota_agent_cp2_update(ue.data(), r.variant));
      EXPECT_TRUE(part(kImage, 0, L) == p.target.compressed);
      fota_cp2_partition_select(0);
    }));
  }
}

// Variant 2 moves from an offset of the staging partition to an offset
// inside a block; a reset while the partly covered first block was in
// flight (word D 0xFFFE, its old bytes in the last block of "scrub")
// restores it first and the move then completes.
TEST(FotaCp2Agents, MovesThroughPartlyCoveredBlocksAndResume) {
  EXPECT_EQ(0, fotatest::run([&] {
    fota_cp2_partition_select(kImage);
    const Bytes old_image = random_bytes(3 * kBlock, 9), staged = random_bytes(kBlock + 5000, 10);
    fotatest::program("apps", 0, old_image);
    Bytes st(2 * kBlock, 0xFF);
    std::copy(staged.begin(), staged.end(), st.begin() + 0x300);
    fotatest::program("scrub", 0, st);
    const uint32_t dst = 0x1234, src = 0x300, len = uint32_t(staged.size());
    program_package(Bytes(76, 0), update_payload(2, len, dst, src));
    Bytes want = old_image;
    std::copy(staged.begin(), staged.end(), want.begin() + dst);

    // The reset: the first block half written, its old bytes saved.
    uint32_t block = 0, scrub = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &block, &scrub));
    fotatest::program("scrub", scrub - kBlock, Bytes(old_image.begin(), old_image.begin() + kBlock));
    Bytes torn(old_image.begin(), old_image.begin() + kBlock);
    std::fill(torn.begin() + 0x2000, torn.end(), 0x00);
    ASSERT_EQ(1, ymra_fota_base_partition_block_write(kImage, 0, torn.data()));
    set_word_d(0xFFFE);

    auto ue = entry(12, kUpdateAt, 44);
    ASSERT_EQ(0, fota_agent_cp2_update(ue.data(), 2));
    EXPECT_TRUE(part(kImage, 0, uint32_t(want.size())) == want);
    YMRA_FOTA_STATE_RECORD rec;
    ASSERT_EQ(1, ymra_fota_state_record_read(&rec));
    EXPECT_EQ(0xFFFF, rec.word_d);
    // Bad variants and a move past the partition are refused.
    EXPECT_EQ(-3, fota_agent_cp2_update(ue.data(), 4));
    EXPECT_EQ(-2, fota_cp2_move(0, 0, 0x7FFFFFFF, Bytes(kBlock).data(), 2));
    fota_cp2_partition_select(0);
  }));
}

TEST(FotaCp2Agents, PoolAreasEndAtTheWindowsEnd) {
  EXPECT_EQ(0, fotatest::run([&] {
    fota_region r = nullptr;
    void *a = nullptr;
    ASSERT_EQ(0, fota_pool_map(&r, 0, YMRA_FOTA_WINDOW_BYTES - 0x40000, 0x100000, &a));
    zelt_mem_region_attr_t got{};
    ASSERT_EQ(0, zelt_mem_region_attr_get(r, &got));
    EXPECT_EQ(0x40000u, got.size);
    EXPECT_EQ(YMRA_FOTA_WINDOW_BASE + YMRA_FOTA_WINDOW_BYTES - 0x40000, got.physaddr);
    fota_pool_free(r);
    EXPECT_EQ(-2, fota_pool_map(&r, 0, 0, 0, &a));
    EXPECT_EQ(-1, fota_pool_map(&r, 0, 0, 16, nullptr));
    EXPECT_EQ(-3, fota_pool_map(nullptr, 0, 0, 16, &a));
  }));
}

}  // namespace
