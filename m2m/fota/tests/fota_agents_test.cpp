// The image agents on the board's partitions: what the raw and LZO agents
// write into "apps" from payloads in the update package area, and the
// payloads each agent refuses (and what it leaves as it was then).
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <string>
#include <vector>

#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_main.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPackageBase = 0x680000;
constexpr uint8_t kOld = 0x3C;  // what "apps" holds before each case

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// A package entry for "apps" of the agent type, its payload at the start
// of the package area.
std::vector<uint8_t> entry(uint16_t type, uint32_t size) {
  std::vector<uint8_t> e(256, 0);
  e[16] = YMRA_FOTA_PART_APPS;
  put32(e.data() + 218, size);
  put32(e.data() + 222, 0);
  e[226] = (uint8_t)type;
  return e;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)((i * 131 + seed * 7) ^ (i >> 9));
  return b;
}

// "apps" back to kOld over its first blocks.
void fill_apps(uint32_t blocks) { fotatest::program("apps", 0, Bytes(blocks * kBlock, kOld)); }

Bytes apps(uint32_t from, uint32_t len) {
  Bytes b(len);
  EXPECT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, from, b.data(), len));
  return b;
}

// An LZO payload of the chunks (each given as its plain and packed bytes).
struct Chunk {
  uint32_t plain_len;
  Bytes packed;
};
Bytes lzo_payload(const std::vector<Chunk> &chunks, char tag_end = '\0') {
  Bytes p(16, 0);
  std::memcpy(p.data(), "CompressorX", 11);
  p[11] = (uint8_t)tag_end;
  for (const Chunk &c : chunks) {
    uint8_t h[8];
    put32(h, c.plain_len);
    put32(h + 4, (uint32_t)c.packed.size());
    p.insert(p.end(), h, h + 8);
    p.insert(p.end(), c.packed.begin(), c.packed.end());
  }
  p.insert(p.end(), 8, 0);  // the end mark
  return p;
}

Bytes lzo_pack(const Bytes &plain) {
  Bytes out(plain.size() + plain.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = out.size();
  EXPECT_EQ(LZO_E_OK, lzo1x_1_compress(plain.data(), plain.size(), out.data(), &n, work.data()));
  out.resize(n);
  return out;
}

// A raw payload writes whole blocks; only a last partial block is padded
// with 0xFF, and the partition beyond the payload stays as it was.
TEST(FotaAgents, RawWritesWholeBlocksAndPadsOnlyALastPartialOne) {
  EXPECT_EQ(0, fotatest::run([] {
    for (uint32_t size : {2 * kBlock, 2 * kBlock + 1}) {
      SCOPED_TRACE(size);
      fill_apps(4);
      const Bytes payload = pattern(size, size);
      Bytes area = payload;
      area.resize((size + kBlock - 1) / kBlock * kBlock, 0xFF);
      fotatest::program("scrub", kPackageBase, area);
      auto e = entry(0, size);
      ASSERT_EQ(0, fota_agent_raw(e.data()));
      EXPECT_TRUE(apps(0, size) == payload);
      const uint32_t end = (size + kBlock - 1) / kBlock * kBlock;
      if (end > size) {
        EXPECT_TRUE(apps(size, end - size) == Bytes(end - size, 0xFF)) << "the pad of the last block";
      }
      EXPECT_TRUE(apps(end, kBlock) == Bytes(kBlock, kOld)) << "the block behind the payload";
    }
    auto e = entry(0, 0);
    EXPECT_EQ(-2, fota_agent_raw(e.data()));
  }));
}

// LZO payloads: chunks of one block each land one after the other; the
// end mark alone writes nothing; a bad tag, a chunk that is not one block
// or does not decode is refused, and the blocks before it stay written.
TEST(FotaAgents, LzoChunksLandBlockByBlockAndBadOnesAreRefused) {
  ASSERT_EQ(LZO_E_OK, lzo_init());
  const Bytes a = pattern(kBlock, 1), b = pattern(kBlock, 2);
  const Chunk ca{kBlock, lzo_pack(a)}, cb{kBlock, lzo_pack(b)};
  Bytes garbled = cb.packed;
  for (size_t i = 20; i < garbled.size(); i += 97) garbled[i] ^= 0xA5;
  const Bytes half(kBlock / 2, 0x11);
  struct Case {
    const char *name;
    Bytes payload;
    int rc;
    uint32_t blocks_written;  // of a then b; the rest keeps kOld
  };
  const Case cases[] = {
      {"two chunks", lzo_payload({ca, cb}), 0, 2},
      {"end mark only", lzo_payload({}), 0, 0},
      {"tag without its NUL", lzo_payload({ca}, 'Y'), -3, 0},
      {"second chunk does not decode", lzo_payload({ca, {kBlock, garbled}}), -8, 1},
      {"chunk of half a block", lzo_payload({{kBlock / 2, lzo_pack(half)}}), -8, 0},
  };
  EXPECT_EQ(0, fotatest::run([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      fill_apps(3);
      Bytes area = c.payload;
      area.resize((area.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
      fotatest::program("scrub", kPackageBase, area);
      auto e = entry(1, (uint32_t)c.payload.size());
      EXPECT_EQ(c.rc, fota_agent_lzo(e.data()));
      EXPECT_EQ(c.blocks_written >= 1, apps(0, kBlock) == a);
      EXPECT_EQ(c.blocks_written >= 2, apps(kBlock, kBlock) == b);
      EXPECT_TRUE(apps(c.blocks_written * kBlock, kBlock) == Bytes(kBlock, kOld));
    }
  }));
}

// The delta agent's payload header: more than 20 backup sectors, or a
// sector size other than the partition's block, is refused before the
// engine runs; "apps" and the backup sectors stay as they were.
TEST(FotaAgents, DeltaHeadersOutsideTheBoardAreRefusedBeforeTheEngine) {
  struct Case {
    const char *name;
    uint32_t ram, sector, sectors;
    int rc;
  };
  const Case cases[] = {
      {"21 backup sectors", 0x100000, kBlock, 21, -2},
      {"sector of half a block", 0x100000, kBlock / 2, 2, -4},
      {"sector size 0", 0x100000, 0, 2, -4},
      {"RAM beyond the pool", 0xFFFFFFF0u, kBlock, 2, -5},
  };
  EXPECT_EQ(0, fotatest::run([&] {
    uint32_t block = 0, scrub = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &block, &scrub));
    const uint32_t backup = scrub - YMRA_FOTA_DELTA_SECTORS_MAX * kBlock;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      fill_apps(1);
      fotatest::program("scrub", backup, Bytes(YMRA_FOTA_DELTA_SECTORS_MAX * kBlock, 0x77));
      Bytes area(kBlock, 0xEE);  // a delta no engine would take
      put32(area.data(), c.ram);
      put32(area.data() + 4, c.sector);
      put32(area.data() + 8, c.sectors);
      fotatest::program("scrub", kPackageBase, area);
      auto e = entry(2, kBlock);
      EXPECT_EQ(c.rc, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps(0, kBlock) == Bytes(kBlock, kOld));
      Bytes back(YMRA_FOTA_DELTA_SECTORS_MAX * kBlock);
      ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, backup, back.data(), (uint32_t)back.size()));
      EXPECT_TRUE(back == Bytes(back.size(), 0x77)) << "the backup sectors";
    }
  }));
}

}  // namespace
