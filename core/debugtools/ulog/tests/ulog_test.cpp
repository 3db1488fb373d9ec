// Named ring-buffer logs: creation rules, records kept in order, the oldest
// pushed out when the ring wraps, oversized messages refused.
#include <gtest/gtest.h>

#include <string>

#include "ULogFront.h"
#include "kernel_harness.h"

namespace {

std::string text(ULogHandle h) {
  static char buf[8192];
  ulog_text_snapshot(h, buf, sizeof buf);
  return buf;
}

TEST(Ulog, CreateFindAndRefuse) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&a, "RPMMasterLog", 1000, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&b, "RPMMasterLog", 64, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ulog_find("RPMMasterLog"));
    EXPECT_EQ(nullptr, ulog_find("other"));
    struct Bad {
      const char *name;
      uint32_t mem, lock;
    };
    for (const Bad &c : {Bad{"", 1, 1}, Bad{"a-name-of-twenty-four-ch", 1, 1}, Bad{"x", 0, 1}, Bad{"x", 1, 2}}) {
      ULogHandle h = a;
      EXPECT_EQ(ULOG_ERR_PARAM, ULogFront_RealTimeInit(&h, c.name, 128, c.mem, c.lock)) << c.name;
      EXPECT_EQ(nullptr, h);
    }
    char names[64];
    ulog_names(names, sizeof names);
    EXPECT_STREQ("RPMMasterLog\n", names);
  }));
}

TEST(Ulog, RingKeepsTheNewestWholeMessages) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&h, "small", 200, ULOG_MEM_HEAP, ULOG_LOCK_OS));  // 128 bytes
    for (int i = 0; i < 20; i++) ULogFront_RealTimePrintf(h, 1, "line %d", i);
    // Each record: 12 bytes of header and time, "line NN" and a NUL, rounded to 20.
    EXPECT_EQ("line 14\nline 15\nline 16\nline 17\nline 18\nline 19\n", text(h));
    EXPECT_EQ(20u, ulog_written(h));
    EXPECT_EQ(14u, ulog_lost(h));
    const std::string big(200, 'x');
    ULogFront_RealTimePrintf(h, 1, "%s", big.c_str());  // larger than the ring: refused
    EXPECT_EQ(15u, ulog_lost(h));
    EXPECT_EQ("line 14\nline 15\nline 16\nline 17\nline 18\nline 19\n", text(h));
    // A snapshot that cannot hold everything keeps the newest whole lines.
    char small[20];
    ulog_text_snapshot(h, small, sizeof small);
    EXPECT_STREQ("line 18\nline 19\n", small);
  }));
}

}  // namespace
