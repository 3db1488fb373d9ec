// The assistance download's reading of answers and URLs, and the client's
// settings and daily counters on the file system.
#include <gtest/gtest.h>

#include <string>

#include "efs_api_harness.h"
#include "loc_cfg.h"
#include "pravo_client.h"
#include "pravo_config.h"

namespace {

TEST(PravoDownload, StatusLineToResult) {
  struct Case {
    int status, code;
  } const cases[] = {
      {200, PRAVO_DL_OK},           {301, PRAVO_DL_REDIRECT},     {302, PRAVO_DL_REDIRECT},
      {303, PRAVO_DL_REDIRECT},     {304, PRAVO_DL_REDIRECT},     {307, PRAVO_DL_REDIRECT},
      {308, PRAVO_DL_REDIRECT},     {305, PRAVO_DL_PROTOCOL},     {400, PRAVO_DL_CLIENT_ERROR},
      {401, PRAVO_DL_PROTOCOL},     {402, PRAVO_DL_CLIENT_ERROR}, {404, PRAVO_DL_CLIENT_ERROR},
      {405, PRAVO_DL_CLIENT_ERROR}, {406, PRAVO_DL_CLIENT_ERROR}, {407, PRAVO_DL_PROTOCOL},
      {408, PRAVO_DL_CLIENT_ERROR}, {411, PRAVO_DL_CLIENT_ERROR}, {412, PRAVO_DL_PROTOCOL},
      {413, PRAVO_DL_CLIENT_ERROR}, {415, PRAVO_DL_CLIENT_ERROR}, {416, PRAVO_DL_PROTOCOL},
      {417, PRAVO_DL_CLIENT_ERROR}, {426, PRAVO_DL_CLIENT_ERROR}, {429, PRAVO_DL_PROTOCOL},
      {500, PRAVO_DL_SERVER_ERROR}, {505, PRAVO_DL_SERVER_ERROR}, {506, PRAVO_DL_PROTOCOL},
      {100, PRAVO_DL_PROTOCOL},     {0, PRAVO_DL_PROTOCOL},
  };
  for (const Case &c : cases) EXPECT_EQ(pravo_http_status_code(c.status), c.code) << c.status;
}

TEST(PravoDownload, SchemeAndDurationFromTheFileName) {
  ktest::run_in_kernel([] {
    struct Case {
      const char *path;
      int type;
    } const types[] = {{"/pravo3.bin", 1},   {"/pravo3c.bin", 2},    {"/x/pravo3gb.dat", 2}, {"/pravo3gr.dat", 1},
                       {"/pravo3", 0},       {"/a.b/pravo3c.bin", 0}, {"/other.bin", 0}};
    for (const Case &c : types) EXPECT_EQ(pravo_url_type(c.path, true), c.type) << c.path;
    EXPECT_EQ(pravo_url_type("/pravo3c.bin", false), 0) << "region update off";
    struct Dur {
      uint32_t hours;
      const char *path;
    } const durations[] = {{24, "/pravo3_24h.bin"}, {72, "/pravo3_72h.bin"}, {168, "/pravo3.bin"},
                           {48, "/pravo3_72h.bin"}};
    for (const Dur &d : durations) EXPECT_EQ(pravo_path_with_duration("/pravo3.bin", d.hours, true), d.path) << d.hours;
    EXPECT_EQ(pravo_path_with_duration("/pravo3", 24, true), "/pravo3") << "no dot";
    EXPECT_EQ(pravo_path_with_duration("/pravo3.bin", 24, false), "/pravo3.bin");
    EXPECT_EQ(pravo_integrity_url("http://s.test/dir/pravo3.bin"), "http://s.test/dir/pravo3int.bin");
    EXPECT_EQ(pravo_integrity_url("pravo3.bin"), "pravo3int.bin");
  });
}

void settings(const std::string &text) {
  efs_mkdir("/location", 0755);
  efs_unlink(LOC_CONF_PATH);
  ASSERT_EQ(efsapi::put_file(LOC_CONF_PATH, text), 0);
}

TEST(PravoConfig, RangesDefaultsAndTheTestFlag) {
  efsapi::run([] {
    struct Case {
      const char *conf;
      uint32_t interval, retry, duration, ntpInterval;
      uint8_t throttle;
    } const cases[] = {
        {"", 604800, 300, 72, 86400, 1},
        {"PRAVO_INTERVAL = 86400\nPRAVO_RETRY_INTERVAL = 10\n", 604800, 30, 72, 86400, 1},
        {"PRAVO_INTERVAL = 172800\nDEVICE_PROFILE_TYPE = 4\n", 172800, 300, 24, 86400, 1},
        {"PRAVO_TEST_ENABLED = 1\nPRAVO_INTERVAL = 86400\nPRAVO_RETRY_INTERVAL = 10\nNTP_INTERVAL = 60\n"
         "PRAVO_THROTTLE_ENABLED = 0\nDEVICE_PROFILE_TYPE = 1\n",
         86400, 10, 168, 60, 0},
        {"NTP_INTERVAL = 60\nPRAVO_THROTTLE_ENABLED = 0\nPRAVO_FILE_DURATION_HOURS = 24\nDEVICE_PROFILE_TYPE = 1\n",
         604800, 300, 24, 86400, 1},
    };
    for (const Case &c : cases) {
      settings(c.conf);
      const PravoConfig cfg;
      EXPECT_EQ(cfg.pravoInterval, c.interval) << c.conf;
      EXPECT_EQ(cfg.retryInterval, c.retry) << c.conf;
      EXPECT_EQ(cfg.fileDurationHours(), c.duration) << c.conf;
      EXPECT_EQ(cfg.ntpInterval, c.ntpInterval) << c.conf;
      EXPECT_EQ(cfg.throttleEnabled, c.throttle) << c.conf;
    }
  });
}

TEST(PravoConfig, ServerLists) {
  efsapi::run([] {
    settings("NTP_SERVER = ntp.one.test\n");
    PravoConfig cfg;
    EXPECT_EQ(cfg.ntpServers, (std::vector<std::string>{"ntp.one.test"}));
    cfg.setNtpServers({"a.test", "b.test", "a.test"});
    EXPECT_EQ(cfg.ntpServers, (std::vector<std::string>{"a.test", "b.test"}));
    cfg.setNtpServers({});
    EXPECT_EQ(cfg.ntpServers, (std::vector<std::string>{PRAVO_DEFAULT_NTP_SERVER}));
    cfg.setPravoServers({"http://x/pravo3.bin", "http://x/pravo3.bin"});
    EXPECT_EQ(cfg.pravoServers.size(), 2u) << "duplicates kept";
    const auto shuffled = PravoConfig::shuffle({"1", "2", "3", "4"});
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), std::vector<std::string>{"1", "2", "3", "4"}.begin()));
  });
}

TEST(PravoNvItems, DailyCountersRestartOnANewDay) {
  efsapi::run([] {
    PravoNvItems nv;
    EXPECT_EQ(nv.readItem("pravo_db_opened"), "true");
    const std::string today = std::to_string(PravoNvItems::today());
    const std::string yesterday = std::to_string(PravoNvItems::today() - 1);
    struct Case {
      const char *what;
      std::string time, num;
      uint32_t before, after;
      std::string afterNum;
    } const cases[] = {
        {"none yet", "", "", 0, 1, "1"},
        {"today", today, "1", 1, 2, "2"},
        {"yesterday", yesterday, "5", 0, 1, "1"},
    };
    for (const Case &c : cases) {
      const std::string name = std::string("counter ") + c.what;
      if (!c.time.empty()) {
        nv.saveItem(name + "_time", c.time);
        nv.saveItem(name + "_num", c.num);
      }
      EXPECT_EQ(nv.getCount(name), c.before) << c.what;
      nv.incrementCount(name);
      EXPECT_EQ(nv.getCount(name), c.after) << c.what;
      EXPECT_EQ(nv.readItem(name + "_time"), today) << c.what;
      EXPECT_EQ(nv.readItem(name + "_num"), c.afterNum) << c.what;
    }
    EXPECT_EQ(nv.readTime("pravodownloadtime"), -1);
    nv.saveItem("pravodownloadtime", "1800000000");
    EXPECT_EQ(nv.readTime("pravodownloadtime"), 1800000000);
  });
}

TEST(PravoTimer, IntervalsRefusedOrClamped) {
  efsapi::run([] {
    PravoTimer t("pravo test timer");
    t.set(1, [](void *) {}, nullptr);
    EXPECT_FALSE(t.start(0));
    EXPECT_FALSE(t.start(31556953));
    EXPECT_FALSE(t.isStarted());
    EXPECT_TRUE(t.start(5000000));
    EXPECT_EQ(t.intervalSec(), 4294967u) << "held in 32-bit milliseconds";
    EXPECT_TRUE(t.restart(600));
    EXPECT_EQ(t.intervalSec(), 600u);
    t.stop();
    EXPECT_FALSE(t.isStarted());
  });
}

}  // namespace
