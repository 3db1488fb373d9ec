// The configuration reader on the file system: the line format as a table
// of lines, the general settings and where reading stops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs_api_harness.h"
#include "loc_cfg.h"

namespace {

void put(const char *path, const std::string &text) {
  efs_mkdir("/location", 0755);
  // The old file is removed first, so a case sees its own text and nothing from the case before. A
  // failed assertion here returns from put, not from the calling test.
  efs_unlink(path);
  ASSERT_EQ(efs_put(path, text.data(), text.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
}

// Each case runs one line through the whole path of loc_read_conf and checks both the number and
// the entry's set mark. "=BATCH_SIZE" is among the refused lines because leading '=' characters
// are skipped, which makes BATCH_SIZE the key and leaves no value.
TEST(LocConf, LineFormat) {
  struct Case {
    const char *line;
    bool set;
    int32_t value;
  } cases[] = {
      {"BATCH_SIZE = 20\n", true, 20},
      {"BATCH_SIZE = 20 # twenty\n", true, 20},
      {"BATCH_SIZE=20\r\n", true, 20},
      {"\tBATCH_SIZE\t=\t-1\n", true, -1},
      {"BATCH_SIZE = abc\n", true, 0},
      {"BATCH_SIZE===7=8\n", true, 7},
      {"BATCH_SIZE = 5", true, 5},  // last line without its newline
      {"#BATCH_SIZE = 20\n", false, 0},
      {"  #BATCH_SIZE = 20\n", false, 0},  // not a comment: its key starts with '#'
      {"=BATCH_SIZE\n", false, 0},
      {"BATCH_SIZE\n", false, 0},
      {"BATCH_SIZE =\n", false, 0},
      {"batch_size = 20\n", false, 0},
      {"\rBATCH_SIZE = 20\n", false, 0},
  };
  efsapi::run([&] {
    for (const auto &c : cases) {
      put("/location/t.conf", c.line);
      // Both start at values the cases do not expect from a parse: 12345 shows that a refused line
      // left the number alone, and a mark that goes from 9 to 0 shows that it was cleared before
      // reading.
      int32_t value = 12345;
      uint8_t set = 9;
      const loc_param_entry table[] = {{"BATCH_SIZE", &value, &set, 'n'}};
      loc_read_conf("/location/t.conf", table, 1);
      EXPECT_EQ(set, c.set ? 1 : 0) << c.line;
      EXPECT_EQ(value, c.set ? c.value : 12345) << c.line;
    }
  });
}

TEST(LocConf, EntriesRefusedAndLongLines) {
  efsapi::run([] {
    // A value pointer of null and a type other than 'n' take nothing.
    int32_t a = 1, b = 1;
    // Two entries share the name A but neither can take a value, so a matching line counts as 0
    // assignments and reading goes on to the line for B.
    const loc_param_entry table[] = {{"A", nullptr, nullptr, 'n'}, {"A", &a, nullptr, 's'}, {"B", &b, nullptr, 'n'}};
    char line[] = "A = 5\n";
    EXPECT_EQ(loc_parse_conf_line(line, table, 3), 0u);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(loc_read_conf_r(-1, table, 3), -1);
    // A 200-byte line is two reads: the tail after byte 159 is a line of
    // its own, and here it sets B.
    std::string longline = "A=" + std::string(157, '7');
    // "A=" and 157 digits make exactly 159 bytes, the most one read takes. The first read thus
    // ends right before "B = 3", which the second read sees as the start of a line.
    longline += "B = 3\n";
    put("/location/t.conf", longline);
    loc_read_conf("/location/t.conf", table, 3);
    EXPECT_EQ(b, 3);
    char small[8];
    const int fd = efs_open("/location/t.conf", EFS_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_NE(efs_gets(small, sizeof small, fd), nullptr);
    // A buffer of 8 holds 7 bytes of the line and the terminator.
    EXPECT_EQ(std::strlen(small), 7u);
    efs_close(fd);
  });
}

TEST(LocConf, GeneralSettingsDefaultsAndDisabled) {
  efsapi::run([] {
    LocGeneralConf conf;
    loc_read_general_conf("/location/none.conf", &conf);
    // Comparing raw bytes works because the structure is 21 consecutive words without padding, as
    // the header asserts.
    EXPECT_EQ(std::memcmp(&conf, &(const LocGeneralConf &)loc_general_conf_defaults(), sizeof conf), 0);
    EXPECT_EQ(conf.LOCATION_ENABLED, 1u);
    EXPECT_EQ(conf.SINGLESHOT_TIMEOUT, 60000u);
    EXPECT_EQ(conf.HIGH_ACCURACY_THRESHOLD, 100u);
    EXPECT_EQ(conf.WIFI_POSITIONING_ENABLED, 1u);
    // Depends on no earlier read in this process having met a DEBUG_LEVEL line, since the word
    // outlives a single test.
    EXPECT_EQ(loc_debug_level(), 255u);
    put(LOC_CONF_PATH, "# engine\nLOCATION_ENABLED = 0\nMAX_EFS_LOG_COUNT = 3\nDEBUG_LEVEL = 4\nTIMESTAMP=1\n");
    loc_read_general_conf(LOC_CONF_PATH, &conf);
    EXPECT_EQ(conf.LOCATION_ENABLED, 0u);
    EXPECT_EQ(conf.MAX_EFS_LOG_COUNT, 3u);
    // BATCH_SIZE is not in the file, so it shows that defaults survive next to settings that were
    // read.
    EXPECT_EQ(conf.BATCH_SIZE, 40u);
    EXPECT_EQ(loc_debug_level(), 4u);
    // Neither DEBUG_LEVEL nor TIMESTAMP is in the general table; they arrive through the second
    // pass over the same file.
    EXPECT_EQ(loc_timestamp(), 1u);
  });
}

// All 21 keys once: reading stops after the 21st, so a 22nd line is not
// read. A key repeated earlier makes the reader stop one key sooner.
TEST(LocConf, ReadingStopsAfterAsManyAssignments) {
  // The names stand in the member order of LocGeneralConf, which lets the test compare key i with
  // word i.
  const char *keys[] = {"LOCATION_ENABLED", "BATCH_SIZE", "BATCH_SESSION_TIMEOUT", "ACCURACY", "MODE",
                        "INTERMEDIATE_POS", "SINGLESHOT_TIMEOUT", "WWAN_ACCURACY_THRESHOLD", "NMEA_PROVIDER",
                        "BATCH_ALL_POS", "PRAVO_INT_DL_WAIT_TIME", "PRAVO_INT_DL_RETRY_LIMIT", "NO_ZPP_BEFORE_WWAN",
                        "DISABLE_NMEA_TIME_CHECK", "NMEA_FOR_INTERMEDIATE_POS", "LOW_ACCURACY_THRESHOLD",
                        "MED_ACCURACY_THRESHOLD", "HIGH_ACCURACY_THRESHOLD", "MAX_EFS_LOG_COUNT",
                        "LKV_MCS_POSITIONING_ENABLED", "WIFI_POSITIONING_ENABLED"};
  efsapi::run([&] {
    std::string all;
    for (int i = 0; i < 21; i++) all += std::string(keys[i]) + "=" + std::to_string(100 + i) + "\n";
    // The extra line would turn BATCH_SIZE from 101 into 1 if it were read.
    put(LOC_CONF_PATH, all + "BATCH_SIZE=1\n");
    LocGeneralConf conf;
    loc_read_general_conf(LOC_CONF_PATH, &conf);
    const uint32_t *words = reinterpret_cast<const uint32_t *>(&conf);
    for (int i = 0; i < 21; i++) EXPECT_EQ(words[i], 100u + i) << keys[i];
    // MODE=7 uses up one of the 21 assignments. The next 20 lines set 100 to 119, overwriting MODE
    // with 104, and the count is reached just before the line for WIFI_POSITIONING_ENABLED.
    put(LOC_CONF_PATH, "MODE=7\n" + all);
    loc_read_general_conf(LOC_CONF_PATH, &conf);
    EXPECT_EQ(conf.MODE, 104u);
    EXPECT_EQ(conf.LKV_MCS_POSITIONING_ENABLED, 119u);
    EXPECT_EQ(conf.WIFI_POSITIONING_ENABLED, 1u);  // not reached: its default
  });
}

// The limits are checked from both sides: 19 nines convert in both directions, while
// 18446744073709551615, although it fits in 64 bits, has 20 digits and reads as 0.
TEST(LocConf, Uint64Texts) {
  struct Case {
    const char *text;
    uint64_t value;
  } cases[] = {{"0", 0}, {"42", 42}, {"9999999999999999999", 9999999999999999999ull},
               {"18446744073709551615", 0}, {"", 0}, {"12a", 0}, {"-1", 0}};
  for (const auto &c : cases) EXPECT_EQ(loc_util_string_to_uint64(c.text), c.value) << c.text;
  EXPECT_EQ(loc_util_uint64_to_string(0), "0");
  EXPECT_EQ(loc_util_uint64_to_string(9999999999999999999ull), "9999999999999999999");
  EXPECT_EQ(loc_util_uint64_to_string(10000000000000000000ull), "");
  char spaces[] = " \t ";
  loc_util_trim_space(spaces);
  // A text of white space alone comes back unchanged, which is why the line parser tests the first
  // character of a value after trimming.
  EXPECT_STREQ(spaces, " \t ");
  char word[] = " \tkey \r\n";
  loc_util_trim_space(word);
  EXPECT_STREQ(word, "key");
}

}  // namespace
