// "time_ipc" in the booted image against the modem stand-in's network time
// service: a base the modem moves ("modem time <base> <ms>") is taken over
// and base 1 makes one status query; changes of a base coalesce into one
// item write of the latest offset (the next boot reads it back:
// time_ipc_restart_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "efs.h"
#include "in_process_image.h"
#include "modem/modem_control.h"
#include "run/control.h"
#include "time_genoff.h"
#include "time_ipc.h"
#include "time_ipc_waits.h"
#include "zelt.h"

namespace {

// The scenario runs more urgently than "time_ipc" (140), so what it does
// in a row happens before the task runs.
constexpr unsigned kUrgent = 100;

int run(const std::function<void()> &body) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  testsupport::InProcessImageOptions opt;
  opt.scenario_priority = kUrgent;
  return testsupport::run_in_process_image(body, opt);
}


long json_long(const std::string &json, const std::string &key) {
  const size_t p = json.find("\"" + key + "\":");
  return p == std::string::npos ? -1 : std::strtol(json.c_str() + p + key.size() + 3, nullptr, 10);
}

int64_t stored_offset(uint32_t base) {
  char path[64];
  std::snprintf(path, sizeof path, TIME_IPC_ITEM_PATH, time_genoff_file_name(base));
  uint8_t b[8] = {};
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return -1;
  const int n = efs_read(fd, b, sizeof b);
  efs_close(fd);
  if (n != 8) return -1;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
  return (int64_t)v;
}

TEST(TimeIpcImage, TheModemsBasesAreTakenOverAndBaseOneIsQueriedOnce) {
  EXPECT_EQ(0, run([] {
    ASSERT_TRUE(wait_for([] { return stats().client_started == 1; }));
    const std::string before = control::execute("modem time");
    EXPECT_EQ(json_long(before, "turn_ons"), 1) << before;
    const time_ipc_stats s0 = stats();
    struct Row {
      uint32_t base;
      long ms;
      bool changes;
      uint32_t queries;
    };
    // Base 1 asks the service's status; others do not; 13 is no base.
    const Row rows[] = {{1, 123456, true, 1}, {3, -5000, true, 0}, {12, 42, true, 0}};
    uint32_t queries = s0.queries, indications = s0.indications;
    for (const Row &r : rows) {
      const std::string a =
          control::execute("modem time " + std::to_string(r.base) + " " + std::to_string(r.ms));
      EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
      indications++;
      queries += r.queries;
      ASSERT_TRUE(wait_for([&] { return stats().indications == indications && stats().queries == queries; }))
          << r.base;
      EXPECT_EQ(time_genoff_offset(r.base), r.ms) << r.base;
      EXPECT_TRUE(time_genoff_is_valid(r.base));
    }
    zelt_sleep(20);
    EXPECT_EQ(stats().queries, queries) << "one query for one change of base 1";
    EXPECT_EQ(json_long(control::execute("modem time"), "queries"), (long)(queries - s0.queries));
    EXPECT_EQ(stats().status_valid, 1);
    // The modem's values are not written back nor sent again.
    EXPECT_EQ(stats().writes, s0.writes);
    EXPECT_NE(control::execute("modem time 13 1").find("usage"), std::string::npos);
  }));
}

TEST(TimeIpcImage, TwoChangesOfABaseGiveOneItemWriteOfTheLaterOffset) {
  int64_t kept = 0;
  EXPECT_EQ(0, run([&] {
    ASSERT_TRUE(wait_for([] { return stats().client_started == 1; }));
    const time_ipc_stats s0 = stats();
    const uint32_t sets0 = (uint32_t)json_long(control::execute("modem time"), "sets");
    uint64_t now = 0;
    ASSERT_EQ(0, time_genoff_get(3, &now, TIME_FMT_MSEC));
    const uint64_t first = now + 60000, second = now + 120000;
    ASSERT_EQ(0, time_genoff_set(3, &first, TIME_FMT_MSEC));
    ASSERT_EQ(0, time_genoff_set(3, &second, TIME_FMT_MSEC));
    kept = time_genoff_offset(3);
    ASSERT_TRUE(wait_for([&] { return stats().writes == s0.writes + 1 && stats().sends == s0.sends + 1; }));
    zelt_sleep(20);
    EXPECT_EQ(stats().writes, s0.writes + 1);
    EXPECT_EQ(stats().write_failures, s0.write_failures);
    EXPECT_EQ(stored_offset(3), kept);
    // The modem heard the latest value once.
    EXPECT_EQ(json_long(control::execute("modem time"), "sets"), (long)sets0 + 1);
  }));
}

}  // namespace
