// Key databases and the ring log on the file system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs_api_harness.h"
#include "loc_cfg.h"
#include "loc_db.h"

namespace {

constexpr const char *kDb = "/location/readonly/t.db";

// Each case starts on erased flash: the RAM page store outlives a kernel
// run, so the last case's files would otherwise still be there.
class LocDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (hw_page_store_is_open()) hw_page_store_close(0);
  }
};

void setup_dirs() {
  efs_mkdir("/location", 0755);
  efs_mkdir("/location/readonly", 0755);
}

TEST_F(LocDb, UpdatesKeepOrderAndBytes) {
  efsapi::run([] {
    setup_dirs();
    EXPECT_EQ(LocDBIface::set(kDb, "A", "1"), 0);
    EXPECT_EQ(efsapi::read_all(kDb), "A=1\n");
    ASSERT_EQ(LocFSIface::write("B=2\n  C =x\n10=ten\n", 18, kDb, true), 18u);
    // The middle line is replaced in place; the others keep their bytes.
    EXPECT_EQ(LocDBIface::set(kDb, "B", " two "), 0);
    EXPECT_EQ(efsapi::read_all(kDb), "A=1\nB=two\n  C =x\n10=ten\n");
    // "1" is not a prefix match of "10": a new line.
    EXPECT_EQ(LocDBIface::set(kDb, "1", "one"), 0);
    EXPECT_EQ(efsapi::read_all(kDb), "A=1\nB=two\n  C =x\n10=ten\n1=one\n");
    EXPECT_EQ(LocDBIface::set(kDb, "10", "TEN"), 0);
    EXPECT_EQ(efsapi::read_all(kDb), "A=1\nB=two\n  C =x\n10=TEN\n1=one\n");
    // The first and the last line.
    EXPECT_EQ(LocDBIface::set(kDb, "A", "a"), 0);
    EXPECT_EQ(LocDBIface::set(kDb, "1", "uno"), 0);
    EXPECT_EQ(efsapi::read_all(kDb), "A=a\nB=two\n  C =x\n10=TEN\n1=uno\n");
    // No rewrite leaves its new file behind.
    EXPECT_EQ(efsapi::read_all("/location/readonly/t.db.new"), "<open failed 1002>");
  });
}

TEST_F(LocDb, GetAndRefusals) {
  efsapi::run([] {
    setup_dirs();
    std::string v = "unchanged";
    EXPECT_EQ(LocDBIface::get(kDb, "A", &v), -1);  // missing file
    ASSERT_EQ(LocFSIface::write("", 0, kDb, false), 0u);
    EXPECT_EQ(LocDBIface::get(kDb, "A", &v), -1);  // empty file
    const std::string db = "OEM_ID =  acme \nMODEL_ID=\nX=1";
    ASSERT_EQ(LocFSIface::write(db.data(), db.size(), kDb, true), db.size());
    EXPECT_EQ(LocDBIface::get(kDb, "OEM_ID", &v), 0);
    EXPECT_EQ(v, "acme");
    EXPECT_EQ(LocDBIface::get(kDb, "MODEL_ID", &v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(LocDBIface::get(kDb, "X", &v), -1);  // its line has no newline
    EXPECT_EQ(LocDBIface::get(kDb, "OEM", &v), -1);
    EXPECT_EQ(LocDBIface::get(kDb, "OEM_ID =", &v), -1);
    EXPECT_EQ(LocDBIface::get(kDb, "A=B", &v), -1);
    const std::string before = efsapi::read_all(kDb);
    struct Bad {
      const char *key, *value;
    } bad[] = {{"K", "a=b"}, {"K=", "v"}, {"K", "a\nb"}, {"K\nL", "v"}, {" ", "v"}, {"K", " \t"}};
    for (const auto &b : bad) EXPECT_EQ(LocDBIface::set(kDb, b.key, b.value), -1) << b.key << "/" << b.value;
    EXPECT_EQ(efsapi::read_all(kDb), before);
    // A read longer than the buffer reads nothing and leaves no descriptor open.
    char small[4];
    EXPECT_EQ(LocFSIface::read(small, sizeof small, 10, kDb), 0u);
    EXPECT_EQ(efs_desc_open_count(), 0u);
    EXPECT_EQ(LocFSIface::size("/location/none"), -1);
    EXPECT_EQ(LocFSIface::size(kDb), static_cast<int64_t>(db.size()));
  });
}

// MAX_EFS_LOG_COUNT=3 in the settings keeps three lines; the fourth
// replaces key 0.
TEST_F(LocDb, RingLogOfThreeFromSettings) {
  efsapi::run([] {
    setup_dirs();
    const std::string conf = "MAX_EFS_LOG_COUNT = 3\n";
    ASSERT_EQ(LocFSIface::write(conf.data(), conf.size(), LOC_CONF_PATH, false), conf.size());
    LocGeneralConf general;
    loc_read_general_conf(LOC_CONF_PATH, &general);
    location_efs_log_set_capacity(general.MAX_EFS_LOG_COUNT);
    for (const char *text : {"first", "second", "third", "fourth"}) location_efs_log(text);
    const std::string log = efsapi::read_all(LOC_EFS_LOG_PATH);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(log.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << log;
    const char *want[][2] = {{"0=", ":fourth"}, {"1=", ":second"}, {"2=", ":third"}};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(lines[i].rfind(want[i][0], 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(want[i][1]), std::string::npos) << lines[i];
      // The value starts with the time in milliseconds.
      EXPECT_GT(lines[i].find(':'), 2u) << lines[i];
    }
    // Capacity 0: the log is off.
    location_efs_log_set_capacity(0);
    location_efs_log("fifth");
    EXPECT_EQ(efsapi::read_all(LOC_EFS_LOG_PATH), log);
  });
}

}  // namespace
