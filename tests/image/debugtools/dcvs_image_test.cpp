// Clock-scaling parameter files in the booted image: the start-up sync
// writes each missing default once and keeps what is there, the look-up
// falls back from core "Core0" to "CoreAll" to "Default" to the default,
// and a file of another length counts as missing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dcvs_params.h"
#include "efs.h"
#include "in_process_image.h"

namespace {

constexpr const char kMips[] = "/nv/item_files/apps_dcvs/CoreCpu/Core0/Fixed/MIPS.uint";

uint32_t get_uint(const char *path, int *rc) {
  uint8_t b[4] = {};
  *rc = efs_get(path, b, sizeof b);
  return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
}

uint32_t lookup_mips() {
  uint32_t v = 0;
  dcvs_param_lookup(0, "Fixed", &dcvs_fixed_params[0], &v);
  return v;
}

TEST(DcvsParams, PathsAndTheirLimits) {
  char p[DCVS_PATH_MAX];
  ASSERT_EQ(1, dcvs_path(p, sizeof p, "CoreCpu/Core0/Fixed", "MIPS", ".uint"));
  EXPECT_STREQ(kMips, p);
  ASSERT_EQ(1, dcvs_path(p, sizeof p, "", "x", ".txt"));  // an empty group is skipped
  EXPECT_STREQ("/nv/item_files/apps_dcvs/x.txt", p);
  const std::string long_name(DCVS_PATH_MAX, 'a');
  EXPECT_EQ(0, dcvs_path(p, sizeof p, "CoreCpu", long_name.c_str(), ".uint"));
  char g[DCVS_GROUP_MAX];
  EXPECT_EQ(0, dcvs_group(g, sizeof g, long_name.c_str(), "Fixed"));
}

TEST(DcvsParams, SyncWritesMissingDefaultsAndLookupFallsBack) {
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    // Start-up wrote the default, once: a changed file stays as it is.
    int rc = 0;
    EXPECT_EQ(DCVS_FIXED_MIPS_DEFAULT, get_uint(kMips, &rc));
    EXPECT_EQ(4, rc);
    ASSERT_EQ(1, dcvs_write_uint("CoreCpu/Core0/Fixed", "MIPS", 500));
    dcvs_init();
    EXPECT_EQ(500u, get_uint(kMips, &rc));
    EXPECT_EQ(500u, lookup_mips());
    // Without Core0's file: CoreAll, then Default, then the built-in default.
    ASSERT_EQ(0, efs_unlink(kMips));
    ASSERT_EQ(1, dcvs_write_uint("CoreCpu/Default/Fixed", "MIPS", 300));
    EXPECT_EQ(300u, lookup_mips());
    ASSERT_EQ(1, dcvs_write_uint("CoreCpu/CoreAll/Fixed", "MIPS", 400));
    EXPECT_EQ(400u, lookup_mips());
    // A file of the right name but another length counts as missing.
    ASSERT_EQ(0, efs_put(kMips, "\x01\x02", 2, EFS_O_CREAT, 0777));
    EXPECT_EQ(400u, lookup_mips());
    ASSERT_EQ(0, efs_unlink("/nv/item_files/apps_dcvs/CoreCpu/CoreAll/Fixed/MIPS.uint"));
    ASSERT_EQ(0, efs_unlink("/nv/item_files/apps_dcvs/CoreCpu/Default/Fixed/MIPS.uint"));
    EXPECT_EQ(DCVS_FIXED_MIPS_DEFAULT, lookup_mips());
    // The sync replaces the wrong-length file with the default.
    dcvs_init();
    EXPECT_EQ(DCVS_FIXED_MIPS_DEFAULT, get_uint(kMips, &rc));
    // Texts: six bytes, a shorter one padded.
    const dcvs_param_desc texts[] = {{"Mode", DCVS_PARAM_TEXT, (uintptr_t) "fast"}, {nullptr, 0, 0}};
    dcvs_params_sync("Core0", "Fixed", texts);
    char t[DCVS_TEXT_BYTES];
    ASSERT_EQ(1, dcvs_read_text("CoreCpu/Core0/Fixed", "Mode", t, sizeof t));
    EXPECT_EQ(0, std::memcmp(t, "fast\0\0", 6));
  }));
}

}  // namespace
