// Object deltas through the delta agent on the board's NAND: targets with
// compressed components (deflate raw and zlib-wrapped at levels 1, 6 and
// 9, and LZMA-alone) rebuilt byte for byte into "apps" from packages of
// tools/fota/fotapkg.py, and the power cut at points spread over a clean
// run (with and without torn pages), each run then resumed until the
// image is the target; cuts that tear the journal's header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_main.h"
#include "hw/nand.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPackageBase = 0x680000;

Bytes read_file(const std::string &path) {
  Bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back((uint8_t)c);
  std::fclose(f);
  return b;
}

struct Case {
  Bytes source, target, package;
};

// Images of a few hundred KiB with a deflate component (zlib level and
// window bits) and an LZMA-alone one whose decoded bytes change, the bytes
// around them changing too (tools/fota/fotacompimg.py); the package from
// fotapkg.py.
Case make_case(int level, int wbits) {
  char tmpl[] = "/tmp/fota_obj_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  const char *tools = std::getenv("FOTA_TOOLS");
  const std::string dir = tools ? tools : "tools/fota";
  FILE *p = popen(("/usr/bin/python3 " + dir + "/fotacompimg.py " + tmp + "/s " + tmp + "/t --level " +
                   std::to_string(level) + " --wbits " + std::to_string(wbits))
                      .c_str(),
                  "r");
  char spec[128] = {};
  EXPECT_TRUE(p && std::fgets(spec, sizeof spec, p));
  if (p) pclose(p);
  std::string comps(spec);
  while (!comps.empty() && (comps.back() == '\n' || comps.back() == '\r')) comps.pop_back();
  const std::string cmd = "/usr/bin/python3 " + dir + "/fotapkg.py -o " + tmp + "/p delta:1:" + tmp + "/s:" + tmp +
                          "/t:" + comps + " > /dev/null";
  EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
  Case c{read_file(tmp + "/s"), read_file(tmp + "/t"), read_file(tmp + "/p")};
  std::system(("rm -rf " + tmp).c_str());
  return c;
}

Bytes entry_of(const Bytes &pkg) { return Bytes(pkg.begin() + 480, pkg.begin() + 480 + 256); }

uint32_t le32_of(const Bytes &b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

Bytes apps(uint32_t len) {
  Bytes b(len);
  EXPECT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, 0, b.data(), len));
  return b;
}

// "apps" holds the source, the package area the package, and the state
// record names entry 0 with no record area set up.
void lay_out(const Case &c) {
  Bytes img = c.source;
  img.resize((img.size() + kBlock - 1) / kBlock * kBlock + kBlock, 0xFF);
  fotatest::program("apps", 0, img);
  Bytes area = c.package;
  area.resize((area.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
  fotatest::program("scrub", kPackageBase, area);
  YMRA_FOTA_STATE_RECORD r;
  ASSERT_EQ(1, ymra_fota_state_record_read(&r));
  r.state = 0;
  r.check = 0xFFFF;
  r.word_c = 0xFFFF;
  ASSERT_EQ(1, ymra_fota_state_record_write(&r));
}

uint32_t flash_ops() {
  hw_nand_stats s{};
  hw_nand_get_stats(&s);
  return s.programs + s.erases;
}

TEST(FotaObjectDelta, ComponentsRebuildTheTargetByteForByte) {
  const struct {
    int level, wbits;
  } rows[] = {{1, -15}, {6, -15}, {9, -15}, {1, 15}, {6, 15}, {9, 15}};
  for (const auto &row : rows) {
    SCOPED_TRACE("level " + std::to_string(row.level) + " window bits " + std::to_string(row.wbits));
    const Case c = make_case(row.level, row.wbits);
    ASSERT_GT(c.package.size(), 480u + 256u);
    // Patched on the decoded bytes: the package is far smaller than the
    // components it rebuilds.
    EXPECT_LT(c.package.size(), 100000u);
    EXPECT_EQ(0, fotatest::run([&] {
      lay_out(c);
      Bytes e = entry_of(c.package);
      ASSERT_EQ(2, e[226]);
      ASSERT_EQ(0, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
      // Run again on the finished record: nothing changes.
      ASSERT_EQ(0, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
    }));
  }
}

// The power cut after n flash operations, n spread over a clean run, each
// cut torn after a length drawn over the page and its spare area (every
// other one leaving arbitrary bits after it); the runs that follow (each
// as after a reset) finish the update.
TEST(FotaObjectDelta, EveryCutResumesToTheTarget) {
  const Case c = make_case(6, 15);
  ASSERT_GT(c.package.size(), 480u + 256u);
  EXPECT_EQ(0, fotatest::run([&] {
    Bytes e = entry_of(c.package);
    lay_out(c);
    const uint32_t before = flash_ops();
    ASSERT_EQ(0, fota_agent_delta(e.data()));
    const uint32_t total = flash_ops() - before;
    ASSERT_GT(total, 50u);
    const int points = 40;
    std::mt19937 rng(40);
    const uint32_t raw = hw_nand_raw_page_size();
    for (int i = 0; i < points; i++) {
      const uint32_t cut = (uint32_t)((uint64_t)i * (total - 1) / (points - 1));
      const uint32_t torn = rng() % (raw + 1), noise = i % 2 ? rng() | 1 : 0;
      SCOPED_TRACE("cut after " + std::to_string(cut) + " torn " + std::to_string(torn) + " noise " +
                   std::to_string(noise));
      lay_out(c);
      hw_nand_cut_power_tearing(cut, torn, noise);
      const int first = fota_agent_delta(e.data());
      const bool was_cut = hw_nand_power_is_cut() != 0;
      hw_nand_cancel_power_cut();
      hw_nand_power_restore();
      if (!was_cut) {
        EXPECT_EQ(0, first);
      } else {
        EXPECT_NE(0, first);
        int rc = -1;
        for (int k = 0; k < 3 && rc != 0; k++) rc = fota_agent_delta(e.data());
        ASSERT_EQ(0, rc);
      }
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
    }
  }));
}

// A cut that tears the journal's header page (its first octets programmed,
// the rest arbitrary bits) in the run's first commit: the header reads back
// as a failure, which is a commit that never reached its block, so the
// next run goes on (instead of stopping and losing the attempt). The
// header's program is found by cutting at each operation in turn from the
// start of the run's commits (after the record area's `sectors` erases and
// the state record's write), each commit starting with the header block's
// erase and the journal block's write.
TEST(FotaObjectDelta, ATornJournalHeaderIsACommitNotMade) {
  const Case c = make_case(6, 15);
  EXPECT_EQ(0, fotatest::run([&] {
    Bytes e = entry_of(c.package);
    const uint32_t payload = le32_of(c.package, 480 + 222);
    const uint32_t sectors = le32_of(c.package, payload + 8) & 0x7FFFFFFF;
    uint32_t scrub_block = 0, scrub = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &scrub_block, &scrub));
    lay_out(c);
    YMRA_FOTA_STATE_RECORD r;
    ASSERT_EQ(1, ymra_fota_state_record_read(&r));
    const uint32_t before = flash_ops();
    ASSERT_EQ(1, ymra_fota_state_record_write(&r));
    const uint32_t first_commit = sectors + flash_ops() - before;
    Bytes head(20);
    bool torn = false;
    for (uint32_t cut = first_commit + 3; cut < first_commit + 400 && !torn; cut++) {
      lay_out(c);
      hw_nand_cut_power_tearing(cut, 300, 0x5EED + cut);
      EXPECT_NE(0, fota_agent_delta(e.data()));
      ASSERT_TRUE(hw_nand_power_is_cut());
      hw_nand_cancel_power_cut();
      hw_nand_power_restore();
      torn = ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, scrub - scrub_block, head.data(), 20) == 0;
    }
    ASSERT_TRUE(torn) << "no cut tore the header page";
    ASSERT_EQ(0, fota_agent_delta(e.data()));
    EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
  }));
}

// Payloads whose geometry does not fit the partitions are refused before
// anything is written.
TEST(FotaObjectDelta, BadGeometryAndRamAreRefused) {
  const Case c = make_case(1, -15);
  EXPECT_EQ(0, fotatest::run([&] {
    struct Row {
      const char *what;
      uint32_t at, value;
      int rc;
    };
    const uint32_t payload = 480 + 256;
    {
      // An image in "scrub", where the record area lies, is refused.
      Case bad = c;
      bad.package[480 + 16] = YMRA_FOTA_PART_PACKAGE;
      lay_out(bad);
      Bytes e = entry_of(bad.package);
      EXPECT_EQ(-11, fota_agent_delta(e.data()));
    }
    for (const Row &r : {Row{"sector not the erase block", 4, 0x10000, -12}, Row{"too few sectors", 8, 0x80000004u, -13},
                         Row{"too many sectors", 8, 0x80000015u, -13},
                         Row{"RAM past the pool's window", 0, 0xFFFFFFF0u, -5}}) {
      SCOPED_TRACE(r.what);
      Case bad = c;
      uint32_t off = 0;
      for (int k = 0; k < 4; k++) off |= (uint32_t)bad.package[480 + 222 + k] << (8 * k);
      ASSERT_EQ(payload, off);
      for (int k = 0; k < 4; k++) bad.package[off + r.at + k] = (uint8_t)(r.value >> (8 * k));
      lay_out(bad);
      Bytes e = entry_of(bad.package);
      EXPECT_EQ(r.rc, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.source.size()) == c.source);
    }
  }));
}

}  // namespace
