// The update partitions and the package check: the areas of "scrub",
// byte-exact reads, refused writes and ids, the memory windows, and the
// check's results over packages of tools/fota.
#include <gtest/gtest.h>

#include <string>

#include "file_seam.h"
#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_tools.h"
#include "temp_dir.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPackageBase = 0x680000;

TEST(FotaPartitions, ScrubHoldsTheBackupAreaThenThePackageArea) {
  EXPECT_EQ(0, fotatest::run([] {
    uint32_t block = 0, size = 0, base = 0, apps = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_APPS, &block, &apps));
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &block, &size));
    EXPECT_EQ(kBlock, block);
    // The four boot images are smaller than the minimum: the package area
    // starts at 0x680000, and ends where the engine's backup sectors begin.
    ASSERT_EQ(1, ymra_fota_base_partition_offset_get(YMRA_FOTA_PART_PACKAGE, &base));
    EXPECT_EQ(kPackageBase, base);
    uint32_t scrub = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &block, &scrub));
    EXPECT_EQ(scrub - kPackageBase - YMRA_FOTA_DELTA_SECTORS_MAX * kBlock, size);
    uint32_t backup = 0;
    ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_APPS_BACKUP, &block, &backup));
    EXPECT_EQ(apps, backup);
    ASSERT_EQ(1, ymra_fota_base_partition_offset_get(YMRA_FOTA_PART_TZ_BACKUP, &base));
    EXPECT_EQ(apps, base);
    std::vector<uint8_t> buf(kBlock, 0x5A);
    EXPECT_EQ(0, ymra_fota_base_partition_block_write(YMRA_FOTA_PART_PACKAGE, size, buf.data())) << "past the area";
    EXPECT_EQ(1, ymra_fota_base_partition_block_write(YMRA_FOTA_PART_PACKAGE, size - kBlock, buf.data()));
    // Ids without a partition fail in every operation.
    for (uint16_t id : {9, 21, 29, 36}) {
      EXPECT_EQ(0, ymra_fota_base_partition_info_get(id, &block, &size)) << id;
      EXPECT_EQ(0, ymra_fota_base_partition_data_read(id, 0, buf.data(), 16)) << id;
      EXPECT_EQ(0, ymra_fota_base_partition_block_write(id, 0, buf.data())) << id;
    }
  }));
}

TEST(FotaPartitions, ByteReadsAreExactAndWritesTakeWholePages) {
  EXPECT_EQ(0, fotatest::run([] {
    std::vector<uint8_t> bytes(3 * 2048);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7 + i / 2048);
    fotatest::program("scrub", kPackageBase, bytes);
    uint8_t out[40];
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, 2030, out, sizeof out));
    EXPECT_EQ(0, std::memcmp(out, bytes.data() + 2030, sizeof out));
    std::vector<uint8_t> big(0x8000 + 2048);
    ASSERT_EQ(1, ymra_fota_base_partition_data_read_pages(YMRA_FOTA_PART_PACKAGE, 3, big.data(), 5000, 0x8000));
    EXPECT_EQ(0, std::memcmp(big.data(), bytes.data() + 3, 5000));
    std::vector<uint8_t> page(2048, 0x11);
    EXPECT_EQ(0, ymra_fota_base_partition_data_write(YMRA_FOTA_PART_PACKAGE, 1000, page.data(), 2048));
    EXPECT_EQ(0, ymra_fota_base_partition_data_write(YMRA_FOTA_PART_PACKAGE, 4096, page.data(), 1000));
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, 0, out, sizeof out));
    EXPECT_EQ(0, std::memcmp(out, bytes.data(), sizeof out)) << "a refused write wrote nothing";
    // The memory windows reach the FOTA pool's window only.
    uint8_t w[8] = {};
    EXPECT_EQ(1, ymra_fota_base_partition_data_read(20, 0x100, w, sizeof w));
    EXPECT_EQ(0, ymra_fota_base_partition_data_read(20, YMRA_FOTA_WINDOW_BYTES - 4, w, sizeof w));
    EXPECT_EQ(0, ymra_fota_base_partition_data_read(19, 0x100, w, sizeof w));
    EXPECT_EQ(1, ymra_fota_base_partition_data_read(19, YMRA_FOTA_WINDOW_BASE, w, sizeof w));
  }));
}

// Each backup copy sits at its own base in "scrub" and goes back to the
// partition it was made from.
TEST(FotaPartitions, BackupCopiesGoBackToTheirOwnPartitions) {
  EXPECT_EQ(0, fotatest::run([] {
    static uint8_t buffer[YMRA_FOTA_SUB_BLOCK];
    const std::vector<uint8_t> apps(2 * kBlock, 0xA1), tz(kBlock, 0x72);
    fotatest::program("apps", 0, apps);
    fotatest::program("tz", 0, tz);
    ASSERT_EQ(1, ymra_fota_partition_copy(YMRA_FOTA_PART_APPS, YMRA_FOTA_PART_APPS_BACKUP, buffer));
    ASSERT_EQ(1, ymra_fota_partition_copy(YMRA_FOTA_PART_TZ, YMRA_FOTA_PART_TZ_BACKUP, buffer));
    fotatest::program("apps", 0, std::vector<uint8_t>(2 * kBlock, 0x00));
    fotatest::program("tz", 0, std::vector<uint8_t>(kBlock, 0x00));
    ASSERT_EQ(1, ymra_fota_partition_copy(YMRA_FOTA_PART_TZ_BACKUP, YMRA_FOTA_PART_TZ, buffer));
    ASSERT_EQ(1, ymra_fota_partition_copy(YMRA_FOTA_PART_APPS_BACKUP, YMRA_FOTA_PART_APPS, buffer));
    std::vector<uint8_t> back(2 * kBlock);
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, 0, back.data(), (uint32_t)back.size()));
    EXPECT_TRUE(back == apps);
    back.resize(kBlock);
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_TZ, 0, back.data(), (uint32_t)back.size()));
    EXPECT_TRUE(back == tz);
  }));
}

// The check over packages of tools/fota, source and destination, with the
// result each ends with. Packages whose digests hold but whose inside does
// not (an offset past the end, 1,000 entries, partition 99, a raw image
// whose own digest is wrong, a length over its payload), cut ones, an
// empty area, and unsigned or wrongly signed ones are refused by both
// checks, and nothing can be armed after them.
TEST(FotaCheck, PackagesPassOrFailWithTheirCodes) {
  testsupport::TempDir dir("fota_check_");
  const std::vector<uint8_t> source = testsupport::fota_factory_image(dir.path());
  ASSERT_FALSE(source.empty()) << "tools/fota did not run";
  std::vector<uint8_t> body(source.begin() + 64, source.end());
  for (size_t i = 0; i < 4096; i++) body[0x30000 + i] ^= 0x5A;
  const std::vector<uint8_t> target = testsupport::fota_app_image(dir.path(), "T-1", body);
  body[10] ^= 1;
  const std::vector<uint8_t> other = testsupport::fota_app_image(dir.path(), "O-1", body);
  testsupport::write_file_bytes(dir.path() + "/target.bin", target);
  testsupport::write_file_bytes(dir.path() + "/other.bin", other);
  const std::string d = dir.path();
  ASSERT_EQ(0, std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/other.pem").c_str()));
  constexpr uint8_t kLayout = YMRA_FOTA_RESULT_LAYOUT, kMismatch = YMRA_FOTA_RESULT_MISMATCH;
  constexpr uint8_t kSignature = YMRA_FOTA_RESULT_SIGNATURE;
  enum Cut { kWhole, kHalf, kEmpty };
  struct Case {
    const char *name, *args;
    uint8_t source_check, destination_check;
    Cut cut = kWhole;
  };
  const Case cases[] = {
      {"raw", "raw:1:T", YMRA_FOTA_RESULT_OK, kMismatch},
      {"no tag", "--bad tag raw:1:T", YMRA_FOTA_RESULT_NO_TAG, YMRA_FOTA_RESULT_NO_TAG},
      {"header", "--bad header raw:1:T", kMismatch, kMismatch},
      {"destination digest", "--bad digest raw:1:T", kMismatch, kMismatch},
      {"delta", "delta:1:S:T", YMRA_FOTA_RESULT_OK, kMismatch},
      {"delta for another source", "delta:1:O:T", kMismatch, kMismatch},
      {"offset past the end", "--bad offset raw:1:T", kLayout, kLayout},
      {"1000 entries", "--bad count raw:1:T", kLayout, kLayout},
      {"partition 99", "--bad partition delta:1:S:T", kLayout, kLayout},
      {"length over the payload", "--bad length raw:1:T", kLayout, kLayout},
      {"delta's backup sectors", "--bad delta delta:1:S:T", kLayout, kLayout},
      {"image's own digest", "--bad image raw:1:T", kMismatch, kMismatch},
      {"cut in half", "raw:1:T", kMismatch, kMismatch, kHalf},
      {"empty area", "raw:1:T", YMRA_FOTA_RESULT_NO_TAG, YMRA_FOTA_RESULT_NO_TAG, kEmpty},
      {"unsigned", "--unsigned raw:1:T", YMRA_FOTA_RESULT_UNSIGNED, YMRA_FOTA_RESULT_UNSIGNED},
      {"another key", "--key OTHER raw:1:T", kSignature, kSignature},
      {"a byte flipped after signing", "--bad signature raw:1:T", kSignature, kSignature},
  };
  std::vector<std::vector<uint8_t>> packages;
  testsupport::write_file_bytes(d + "/source.bin", source);
  for (const Case &c : cases) {
    std::string args = c.args;
    for (auto [from, to] : {std::pair{std::string(":T"), ":" + d + "/target.bin"}, std::pair{std::string(":S"), ":" + d + "/source.bin"},
                            std::pair{std::string(":O"), ":" + d + "/other.bin"},
                            std::pair{std::string("OTHER"), d + "/other.pem"}})
      for (size_t at; (at = args.find(from)) != std::string::npos;) args.replace(at, from.size(), to);
    packages.push_back(testsupport::fota_package(d, "p.bin", args));
    ASSERT_FALSE(packages.back().empty()) << c.name;
    if (c.cut == kHalf) packages.back().resize(packages.back().size() / 2);
  }
  EXPECT_EQ(0, fotatest::run([&] {
    fotatest::program("apps", 0, source);
    YMRA_FOTA_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&h, nullptr, 0));
    for (size_t i = 0; i < packages.size(); i++) {
      // A cut package lies alone in the area, as a download leaves it.
      if (cases[i].cut != kWhole) {
        ASSERT_EQ(1, ymra_fota_partition_erase(h, YMRA_FOTA_PART_PACKAGE)) << cases[i].name;
      }
      if (cases[i].cut != kEmpty) fotatest::program("scrub", kPackageBase, packages[i]);
      uint8_t code = 0;
      // The destination check first: it copies nothing and leaves the
      // record alone.
      ymra_fota_update_package_check(h, YMRA_FOTA_CHECK_DESTINATION);
      ymra_fota_result_get(h, &code);
      EXPECT_EQ(cases[i].destination_check, code) << cases[i].name;
      EXPECT_EQ(1, ymra_fota_state_is_idle());
      ymra_fota_update_package_check(h, YMRA_FOTA_CHECK_SOURCE);
      ymra_fota_result_get(h, &code);
      EXPECT_EQ(cases[i].source_check, code) << cases[i].name;
      EXPECT_EQ(code == YMRA_FOTA_RESULT_OK ? 1 : 0, ymra_fota_start(h)) << cases[i].name;
      ymra_fota_state_clear(h);
      ymra_fota_reset(h);
    }
    // A passed source check made the backup copy of "apps"; nothing
    // wrote "apps" itself.
    std::vector<uint8_t> copy(source.size());
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, 0, copy.data(), (uint32_t)copy.size()));
    EXPECT_TRUE(copy == source);
    ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, 0, copy.data(), (uint32_t)copy.size()));
    EXPECT_TRUE(copy == source);
    // allow_unsigned, the setting of unsigned modules, lets the unsigned
    // package through; a wrong signature still is not.
    ASSERT_EQ(0, file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1", 1));
    for (size_t i = 0; i < packages.size(); i++) {
      const std::string name = cases[i].name;
      if (name != "unsigned" && name != "another key") continue;
      fotatest::program("scrub", kPackageBase, packages[i]);
      EXPECT_EQ(name == "unsigned" ? 1 : 0, ymra_fota_update_package_check(h, YMRA_FOTA_CHECK_SOURCE)) << name;
      ymra_fota_reset(h);
    }
    ASSERT_EQ(0, file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "0", 1));
    fotatest::program("scrub", kPackageBase, packages[0]);
    EXPECT_EQ(0, ymra_fota_update_package_check(h, 2));
    uint8_t code = 0;
    ymra_fota_result_get(h, &code);
    EXPECT_EQ(YMRA_FOTA_RESULT_BAD_ACTION, code);
  }));
}

}  // namespace
