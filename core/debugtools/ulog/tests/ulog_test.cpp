// Named ring-buffer logs: creation rules, records kept in order, the oldest
// pushed out when the ring wraps, oversized messages refused; the reader's
// sessions, loss reports, text form, names, indexes and buffer changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ULogFront.h"
#include "kernel_harness.h"

namespace {

// Each case stands for a fresh boot.
using Ulog = ktest::BootTest;
using UlogReader = ktest::BootTest;

std::string text(ULogHandle h) {
  static char buf[8192];
  ulog_text_snapshot(h, buf, sizeof buf);
  return buf;
}

TEST_F(Ulog, CreateFindAndRefuse) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&a, "RPMMasterLog", 1000, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&b, "RPMMasterLog", 64, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ULogCore_FindLog("RPMMasterLog"));
    EXPECT_EQ(nullptr, ULogCore_FindLog("other"));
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

TEST_F(Ulog, RingKeepsTheNewestWholeMessages) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&h, "small", 200, ULOG_MEM_HEAP, ULOG_LOCK_OS));  // 128 bytes
    for (int i = 0; i < 20; i++) ULogFront_RealTimePrintf(h, 1, "line %d", i);
    // Each record: 12 bytes of header and time, the format's address and
    // the argument word.
    const uint32_t rec = 12 + sizeof(void *) + 4;
    const uint32_t kept = 128 / rec;
    std::string want;
    for (uint32_t i = 20 - kept; i < 20; i++) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(want, text(h));
    EXPECT_EQ(20u, ulog_written(h));
    EXPECT_EQ(20 - kept, ulog_lost(h));
    const std::string big(200, 'x');
    EXPECT_EQ(-1, ULogFront_RealTimeText(h, big.c_str()));  // larger than the ring: refused
    EXPECT_EQ(21 - kept, ulog_lost(h));
    EXPECT_EQ(want, text(h));
    // A snapshot that cannot hold everything keeps the newest whole lines.
    char small[20];
    ulog_text_snapshot(h, small, sizeof small);
    EXPECT_STREQ("line 18\nline 19\n", small);
  }));
}

// The text of every message a read returns (status word first).
struct Read {
  int rc;
  uint32_t status;
  std::string lines;
};
Read read_all(ULogHandle h, uint32_t out_size = 1024, uint32_t limit = 0) {
  static char out[4096];
  uint32_t n = 0;
  Read r{ulog_read_messages(h, out_size, out, &n, limit), 0, ""};
  std::memcpy(&r.status, out, 4);
  for (uint32_t p = 4; p < n;) {
    char text[300];
    uint32_t len = 0;
    EXPECT_EQ(0, ulog_message_to_text(h, out + p, text, sizeof text, &len));
    const char *colon = std::strstr(text, ": ");  // after the time stamp
    r.lines += colon ? colon + 2 : text;
    p += len;
  }
  return r;
}

TEST_F(UlogReader, SessionsLossesAndLargeMessages) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&h, "reader", 128, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    ULogFront_RealTimeText(h, "abc");
    char rec[64];
    uint32_t n = 0;
    ASSERT_EQ(ULOG_OK, ulog_read(h, sizeof rec, rec, &n));
    ASSERT_EQ(4u + 16u, n);  // "abc": 15 bytes, 16 in the ring
    EXPECT_EQ(15u << 16 | ULOG_FORMAT_STRING, (uint32_t)(uint8_t)rec[4] | (uint32_t)(uint8_t)rec[5] << 8 |
                                                  (uint32_t)(uint8_t)rec[6] << 16 | (uint32_t)(uint8_t)rec[7] << 24);
    char text[64];
    uint32_t len = 0;
    ASSERT_EQ(0, ulog_message_to_text(h, rec + 4, text, sizeof text, &len));
    EXPECT_EQ(16u, len);
    EXPECT_EQ(0, std::strncmp(text, "0x", 2));
    EXPECT_STREQ(": abc\n", std::strstr(text, ": "));
    // Nothing new: an empty read.
    EXPECT_EQ("", read_all(h).lines);
    // The writer overtakes the reader: one read reports the loss (15) and
    // goes on from the oldest kept message; the status word says the
    // reader's next message was dropped.
    for (const char *m : {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"})
      ULogFront_RealTimeText(h, m);  // 16 bytes each
    Read r = read_all(h);
    EXPECT_EQ(ULOG_ERR_LOSS, r.rc);
    EXPECT_EQ("", r.lines);
    EXPECT_EQ(1u, r.status & 1u);
    r = read_all(h);
    EXPECT_EQ(ULOG_OK, r.rc);
    EXPECT_EQ(0u, r.status) << "the status word is cleared once read";
    EXPECT_EQ("m2\nm3\nm4\nm5\nm6\nm7\nm8\nm9\n", r.lines);
    // A limit of one message; an output whose rest is too small stops the
    // read; a message larger than the whole output is skipped, and the
    // status word says so.
    for (const char *m : {"w", "x", "y", "z"}) ULogFront_RealTimeText(h, m);  // 16 bytes each
    EXPECT_EQ("w\n", read_all(h, 1024, 1).lines);
    EXPECT_EQ("x\n", read_all(h, 24).lines);
    r = read_all(h, 12);
    EXPECT_EQ("", r.lines);
    EXPECT_EQ(4u, r.status & 4u);
    EXPECT_EQ("z\n", read_all(h).lines);
    // Bad arguments.
    EXPECT_EQ(ULOG_ERR_BAD_ARG, ulog_read(nullptr, sizeof rec, rec, &n));
    EXPECT_EQ(ULOG_ERR_BAD_ARG, ulog_read(h, 3, rec, &n));
    EXPECT_EQ(ULOG_ERR_BAD_ARG, ulog_read(h, sizeof rec, rec, nullptr));
    EXPECT_EQ(-1, ulog_message_to_text(h, "\0\0\x04\0", text, sizeof text, &len)) << "length 4";
  }));
}

TEST_F(UlogReader, NamesIndexesHeaderAndBuffer) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&a, "first", 256, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    ASSERT_EQ(ULOG_OK, ULogFront_RealTimeInit(&b, "second", 256, ULOG_MEM_HEAP, ULOG_LOCK_NONE));
    // Names, newest first, back to back; a start index skips some.
    char out[32];
    uint32_t total = 0, count = 0;
    ASSERT_EQ(0, ulog_name_list(0, &total, sizeof out, &count, out));
    EXPECT_EQ(2u, total);
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0, std::memcmp("second\0first\0", out, 13));
    ASSERT_EQ(0, ulog_name_list(1, &total, sizeof out, &count, out));
    EXPECT_EQ(1u, count);
    EXPECT_STREQ("first", out);
    EXPECT_EQ(ULOG_ERR_NO_ROOM, ulog_name_list(0, &total, 4, &count, out));
    // Indexes: 1, 2 in order of asking, stable, 0 names none.
    EXPECT_EQ(1u, ulog_index_get(b));
    EXPECT_EQ(2u, ulog_index_get(a));
    EXPECT_EQ(1u, ulog_index_get(b));
    EXPECT_EQ(a, ulog_index_lookup(2));
    EXPECT_EQ(nullptr, ulog_index_lookup(0));
    EXPECT_EQ(nullptr, ulog_index_lookup(3));
    // The header from an offset.
    ASSERT_EQ(0, ULogCore_HeaderSet(a, "Content-Type: text"));
    uint32_t len = 0;
    ASSERT_EQ(0, ulog_header_copy(a, 14, out, sizeof out, &len));
    EXPECT_STREQ("text", out);
    ASSERT_EQ(0, ulog_header_copy(a, 99, out, sizeof out, &len));
    EXPECT_EQ(0u, len);
    // Disable keeps the messages and stops writes; reset empties and enables.
    ULogFront_RealTimePrintf(a, 0, "kept");
    EXPECT_EQ(6, log_buffer_reset(a)) << "enabled already";
    EXPECT_EQ(0, ulog_disable(a));
    EXPECT_EQ(-1, ulog_disable(a));
    ULogFront_RealTimePrintf(a, 0, "dropped");
    EXPECT_EQ("kept\n", text(a));
    EXPECT_EQ(0, log_buffer_reset(a));
    EXPECT_EQ("", text(a));
    // A new size: rounded down, 64 at least, 65536 at most; a log whose
    // writers take no lock keeps its buffer.
    EXPECT_EQ(0, ulog_set_buffer_size(a, 1000));
    ULogFront_RealTimePrintf(a, 0, "after");
    EXPECT_EQ("after\n", text(a));
    EXPECT_EQ(-1, ulog_set_buffer_size(a, 600)) << "512 again";
    EXPECT_EQ(0, ulog_set_buffer_size(a, 0xFFFFFFFFu));
    EXPECT_EQ(-1, ulog_set_buffer_size(a, 65536));
    EXPECT_EQ(-1, ulog_set_buffer_size(b, 4096));
    // No tracer has handed its writer: the trace port is refused.
    EXPECT_EQ(ULOG_ERR_BAD_ARG, ulog_trace_raw(a, 128));
    EXPECT_EQ(-1, ulog_trace_text(a, 1));
    EXPECT_EQ(0, ulog_trace_off(a));
  }));
}

}  // namespace
