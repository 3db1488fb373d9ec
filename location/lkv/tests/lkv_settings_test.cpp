// The LKV client's settings, its blacklist item and the device identifier.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "efs_api_harness.h"
#include "lkv_settings.h"
#include "loc_clock.h"
#include "loc_db.h"

namespace {

void conf(const std::string &text) {
  efs_mkdir("/location", 0770);
  efs_unlink("/location/location.conf");
  ASSERT_EQ(efsapi::put_file("/location/location.conf", text), 0);
}

TEST(LkvSettings, CrowdSourcingNeedsBothIdentitiesAndTheFlag) {
  efsapi::run([] {
    const struct {
      const char *text;
      uint8_t cs;
    } cases[] = {
        {"", 0},
        {"OEM_ID = acme\n", 0},
        {"OEM_ID = acme\nMODEL_ID =   \n", 0},
        {"OEM_ID = acme\nMODEL_ID = m1\n", 1},
        {"OEM_ID = acme\nMODEL_ID = m1\nLKV_MCS_POSITIONING_ENABLED = 0\n", 0},
    };
    for (const auto &c : cases) {
      conf(c.text);
      EXPECT_EQ(LkvWwanConfig().crowdSourcing(), c.cs) << c.text;
    }
    conf("LKVWWAN_INTERVAL = 3\nLKV_URL = https://lkv.test/x\nLKV_TAG = t9\n");
    const LkvWwanConfig cfg;
    EXPECT_EQ(cfg.dataCallWaitSec(), 3u);
    EXPECT_EQ(cfg.url(), "https://lkv.test/x");
    EXPECT_EQ(cfg.tag(), "t9");
    EXPECT_EQ(cfg.oemId(), " ");
    EXPECT_EQ(cfg.retryIntervalSec(), 1u);
    EXPECT_EQ(cfg.attemptLimit(), 5u);
  });
}

TEST(LkvSettings, BlacklistItemAndTheItemFileMarks) {
  efsapi::run([] {
    efs_unlink(LKV_NV_ITEMS_PATH);
    {
      LkvWwanNvItems items;
      EXPECT_EQ(items.readItem("pravo_db_opened"), "true");
      EXPECT_EQ(items.blacklistTime(), LKV_BLACKLIST_NOT_SET);
      items.setBlacklistTime(100);
      const uint64_t now = loc_engine_time_ms(false) / 1000;
      EXPECT_GE(items.blacklistTime() + 1, now + 100);
      EXPECT_LE(items.blacklistTime(), now + 100);
    }
    std::string v;
    ASSERT_EQ(LocDBIface::get(LKV_NV_ITEMS_PATH, "pravo_db_opened", &v), 0);
    EXPECT_EQ(v, "false");
  });
}

TEST(LkvSettings, ThePcidIsMadeOnceKeptAcrossBootsAndDiffersPerDevice) {
  efsapi::run([] {
    efs_unlink(LKV_PCID_PATH);
    lkv_pcid_forget();
    const uint64_t first = lkv_pcid_get();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(LocFSIface::size(LKV_PCID_PATH), 8);
    struct efs_stat st;
    ASSERT_EQ(efs_stat(LKV_PCID_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    lkv_pcid_forget();  // a new boot reads the file
    EXPECT_EQ(lkv_pcid_get(), first);
    efs_unlink(LKV_PCID_PATH);  // another device
    lkv_pcid_forget();
    EXPECT_NE(lkv_pcid_get(), first);
  });
}

}  // namespace
