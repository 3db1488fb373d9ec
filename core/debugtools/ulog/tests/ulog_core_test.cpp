// The core and the formatter of the named logs: creation results and ring
// sizes, printf records and their argument limit, groups, multipart
// records, resets, the trace port's writer, and the formatter's text for
// the printf conversions, the dump formats and a short output.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "ULogFront.h"
#include "kernel_harness.h"

namespace {

constexpr uint32_t kAddr = sizeof(void *);

// The records a read returns from the read position on (the read moves
// it), each as the formatter's text without the time stamp; lengths, when
// asked, the records' stored lengths.
std::vector<std::string> lines(ULogHandle h, std::vector<uint32_t> *lengths = nullptr) {
  static char out[70000];
  uint32_t n = 0;
  ulog_read_messages(h, sizeof out, out, &n, 0);
  std::vector<std::string> v;
  for (uint32_t p = 4; p < n;) {
    char text[512];
    uint32_t used = 0;
    EXPECT_EQ(0, ULogParsers_FormatMessage(reinterpret_cast<uint8_t *>(out + p), text, sizeof text, &used));
    if (lengths) lengths->push_back((uint32_t)(uint8_t)out[p + 2] | (uint32_t)(uint8_t)out[p + 3] << 8);
    const char *colon = std::strstr(text, ": ");
    std::string t = colon ? colon + 2 : text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    v.push_back(t);
    p += used;
  }
  return v;
}

TEST(UlogCore, CreationResultsInTheirOrder) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    constexpr uint32_t kFlags = 0x10301u;  // what every power driver passes
    struct Case {
      const char *name;
      uint32_t size, flags, lock;
      int rc;
      bool handle;
    };
    const std::string long_name(24, 'x');
    for (const Case &c : {Case{"Clock Log", 0, kFlags, 1, ULOG_ERR_NOT_INIT, true},
                          Case{"no alloc", 256, kFlags & ~1u, 1, ULOG_ERR_NOT_INIT, true},
                          Case{long_name.c_str(), 256, kFlags, 1, 1, false}, Case{"", 256, kFlags, 1, 1, false},
                          Case{"lock two", 256, kFlags, 2, ULOG_ERR_UNSUPPORTED, false},
                          Case{"other kind", 256, (kFlags & ~0xFFu) | 3u, 1, ULOG_ERR_ALLOC, false}}) {
      ULogHandle h = nullptr;
      EXPECT_EQ(c.rc, ULogCore_CreateLog(&h, c.name, c.size, c.flags, c.lock)) << c.name;
      EXPECT_EQ(c.handle, h != nullptr) << c.name;
    }
    EXPECT_EQ(nullptr, ULogCore_FindLog("lock two")) << "refused before a record is made";
    ULogHandle clock = ULogCore_FindLog("Clock Log");
    ASSERT_NE(nullptr, clock);
    EXPECT_EQ(-1, ULogFront_RealTimeText(clock, "nothing")) << "not enabled without a buffer";
  }));
}

// A creation that fails at one of its buffers says which way in its code
// and status word, and leaves filled only the slots it did not fill itself
// (here a buffer attached beforehand makes that kind's attach fail).
TEST(UlogCore, CreationFailuresGiveTheirStatusAndReleaseWhatTheyAttached) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    constexpr uint32_t kFlags = 0x10301u;
    constexpr uint32_t kNone = 99;  // nothing attached beforehand
    constexpr uint32_t kHeapKind3 = (kFlags & ~0xFFu) | 3u;
    alignas(8) static uint8_t foreign[4][4096];
    struct Case {
      const char *name;
      uint32_t pre_kind, size, flags;
      int rc;
      uint32_t status;
      int data, header, write_state, read_state;  // slots filled afterwards
    };
    const Case cases[] = {
        {"made", kNone, 256, kFlags, ULOG_OK, 3, 1, 1, 1, 1},
        {"no data", kNone, 0, kFlags, ULOG_ERR_NOT_INIT, 1, 0, 1, 1, 1},
        {"no allocate bit", kNone, 256, kFlags & ~1u, ULOG_ERR_NOT_INIT, 1, 0, 1, 0, 0},
        {"kind 3 sized", kNone, 256, kHeapKind3, ULOG_ERR_ALLOC, 8, 0, 0, 0, 0},
        {"kind 3 empty", kNone, 0, kHeapKind3, ULOG_ERR_ALLOC, 8, 0, 0, 0, 0},
        {"data taken", ULOG_BUFFER_DATA, 256, kFlags, ULOG_ERR_ATTACH, 16, 1, 0, 0, 0},
        {"write taken", ULOG_BUFFER_WRITE_STATE, 256, kFlags, ULOG_ERR_ATTACH, 16, 0, 0, 1, 0},
        {"read taken", ULOG_BUFFER_READ_STATE, 256, kFlags, ULOG_ERR_ATTACH, 16, 0, 0, 0, 1},
        {"header taken", ULOG_BUFFER_HEADER, 256, kFlags, ULOG_ERR_ATTACH, 16, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
      if (c.pre_kind != kNone) {
        ULogHandle named = nullptr;
        ASSERT_EQ(0, ULogCore_HandleGet(&named, c.name));
        ASSERT_EQ(0, ULogCore_AssignBuffer(named, c.pre_kind, foreign[c.pre_kind], sizeof foreign[0])) << c.name;
      }
      ULogHandle h = nullptr;
      EXPECT_EQ(c.rc, ULogCore_CreateLog(&h, c.name, c.size, c.flags, ULOG_LOCK_OS)) << c.name;
      EXPECT_EQ(c.rc == ULOG_OK || c.rc == ULOG_ERR_NOT_INIT, h != nullptr) << c.name;
      ULogHandle l = ULogCore_FindLog(c.name);
      ASSERT_NE(nullptr, l) << c.name;
      EXPECT_EQ(c.status, ulog_status(l)) << c.name;
      EXPECT_EQ(c.data, ulog_buffer_attached(l, ULOG_BUFFER_DATA)) << c.name;
      EXPECT_EQ(c.header, ulog_buffer_attached(l, ULOG_BUFFER_HEADER)) << c.name;
      EXPECT_EQ(c.write_state, ulog_buffer_attached(l, ULOG_BUFFER_WRITE_STATE)) << c.name;
      EXPECT_EQ(c.read_state, ulog_buffer_attached(l, ULOG_BUFFER_READ_STATE)) << c.name;
    }
    // A failed creation keeps nothing: the name is created again.
    ULogHandle h = nullptr;
    EXPECT_EQ(ULOG_OK, ULogCore_CreateLog(&h, "kind 3 sized", 256, kFlags, ULOG_LOCK_OS));
    EXPECT_EQ(3u, ulog_status(h));
    EXPECT_EQ(0, ULogFront_RealTimeText(h, "written"));
  }));
}

TEST(UlogCore, BufferAttachmentsCheckTheirKindSizeAndSlot) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    alignas(8) static uint8_t mem[4096];
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(0, ULogCore_HandleGet(&a, "attach a"));
    ASSERT_EQ(0, ULogCore_HandleGet(&b, "attach b"));
    struct Case {
      uint32_t kind;
      uint32_t offset, size;
      int rc;
    };
    const Case cases[] = {
        {ULOG_BUFFER_DATA, 1, 256, -1},          // not a multiple of 4
        {5, 0, 256, -1},                         // no such kind
        {ULOG_BUFFER_DATA, 0, 32, -1},           // rounds up to 64, more than given
        {ULOG_BUFFER_DATA, 0, 100, 0},           // 64 of the 100 bytes
        {ULOG_BUFFER_DATA, 256, 256, -1},        // the slot is filled
        {ULOG_BUFFER_HEADER, 512, 4, -1},        // less than a record
        {ULOG_BUFFER_HEADER, 512, 2048, 0},
        {ULOG_BUFFER_WRITE_STATE, 3072, 7, -1},
        {ULOG_BUFFER_WRITE_STATE, 3072, 8, 0},
        {ULOG_BUFFER_WRITE_STATE, 3080, 8, -1},  // filled
        {ULOG_BUFFER_READ_STATE, 3088, 11, -1},
        {ULOG_BUFFER_READ_STATE, 3088, 12, 0},
        {ULOG_BUFFER_NONE, 0, 0, 0},             // accepted, nothing kept
        {ULOG_BUFFER_NONE, 0, 0, 0},
    };
    for (const Case &c : cases)
      EXPECT_EQ(c.rc, ULogCore_AssignBuffer(a, c.kind, mem + c.offset, c.size)) << c.kind << " " << c.size;
    EXPECT_EQ(-1, ULogCore_AssignBuffer(nullptr, ULOG_BUFFER_DATA, mem, 256));
    ULogHandle group = ULogCore_AddToGroup(a, b);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(ULOG_ERR_GROUP, ULogCore_AssignBuffer(group, ULOG_BUFFER_DATA, mem, 256));
    EXPECT_EQ(0u, ulog_status(a)) << "attaching creates nothing";
  }));
}

TEST(UlogCore, HeaderLinesAreKeptWholeAndReplaced) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&a, "header a", 256, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&b, "header b", 256, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    auto header = [](ULogHandle h) {
      static char out[1024];
      uint32_t n = 0;
      EXPECT_EQ(0, ulog_header_copy(h, 0, out, sizeof out, &n));
      return std::string(out, n);
    };
    const std::string long_line = "Content-Type: text/tagged-log-1.0; " + std::string(300, 'h');
    EXPECT_EQ(0, ULogCore_HeaderSet(a, long_line.c_str()));
    EXPECT_EQ(long_line, header(a)) << "not cut";
    EXPECT_EQ(0, ULogCore_HeaderSet(a, "short"));
    EXPECT_EQ("short", header(a));
    EXPECT_EQ(-1, ULogCore_HeaderSet(nullptr, "x"));
    ULogHandle group = ULogCore_AddToGroup(a, b);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(0, ULogCore_HeaderSet(group, "ignored"));
    EXPECT_EQ("short", header(a)) << "a group takes no header";
  }));
}

TEST(UlogCore, VectorRecordsAndTheirLimits) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&h, "vector", 1024, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    const uint32_t words[3] = {0x11, 0x22, 0x33};
    static uint8_t many[201];
    EXPECT_EQ(-1, ULogFront_RealTimeVector(h, "0x%08x ", 4, 201, many)) << "more than 200 elements";
    EXPECT_EQ(-1, ULogFront_RealTimeVector(h, "0x%08x ", 3, 1, many)) << "a width of 3";
    EXPECT_EQ(-1, ULogFront_RealTimeVector(h, "0x%08x ", 4, 0, words));
    EXPECT_EQ(0u, ulog_written(h)) << "nothing written for the refused ones";
    EXPECT_EQ(0, ULogFront_RealTimeVector(h, "0x%08x ", 4, 3, words));
    const auto l = lines(h);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ("0x00000011 0x00000022 0x00000033 ", l[0]);
  }));
}

TEST(UlogCore, CreationSizesAndResults) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    struct Size {
      uint32_t asked, got;
    };
    int i = 0;
    for (const Size &c : {Size{16384, 16384}, Size{100, 64}, Size{100000, 65536}}) {
      ULogHandle h = nullptr;
      const std::string name = "size" + std::to_string(i++);
      ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&h, name.c_str(), c.asked, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
      // A ring of the size holds records up to it: fill with 16-byte text
      // records and count what stays.
      for (uint32_t k = 0; k < c.got / 16 + 4; k++) ULogFront_RealTimeText(h, "abcd");
      EXPECT_EQ(c.got / 16, (uint32_t)lines(h).size()) << c.asked;
    }
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&a, "twice", 256, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    EXPECT_EQ(ULOG_ERR_EXISTS, ULogCore_CreateLog(&b, "twice", 64, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ULOG_ERR_ENABLED, ULogCore_EnableLog(a));
    struct Bad {
      ULogHandle *out;
      uint32_t flags, lock;
      int rc;
    };
    ULogHandle x = nullptr;
    for (const Bad &c : {Bad{nullptr, ULOG_MEM_DEFAULT, 1, ULOG_ERR_BAD_ARG}, Bad{&x, ULOG_MEM_HEAP, 1, ULOG_ERR_BAD_ARG},
                         Bad{&x, ULOG_MEM_DEFAULT | 0x20000u, 1, ULOG_ERR_UNSUPPORTED},
                         Bad{&x, ULOG_MEM_DEFAULT, 2, ULOG_ERR_UNSUPPORTED}})
      EXPECT_EQ(c.rc, ULogCore_CreateLog(c.out, "bad", 128, c.flags, c.lock)) << c.flags << " " << c.lock;
    EXPECT_EQ(nullptr, ULogCore_FindLog("bad"));
    EXPECT_EQ(-1, ULogCore_EnableLog(nullptr));
  }));
}

TEST(UlogCore, PrintfRecordsResetAndGroups) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&a, "ga", 1024, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&b, "gb", 1024, ULOG_MEM_DEFAULT, ULOG_LOCK_NONE));
    // Ten arguments: header, time, the format's address and ten words.
    EXPECT_EQ(0, ULogFront_RealTimePrintf(a, 10, "%d%d%d%d%d%d%d%d%d%d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    EXPECT_EQ(-1, ULogFront_RealTimePrintf(a, 11, "%d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
    EXPECT_EQ(-1, ULogFront_RealTimePrintf(nullptr, 0, "x"));
    std::vector<uint32_t> len;
    EXPECT_EQ(std::vector<std::string>{"0123456789"}, lines(a, &len));
    EXPECT_EQ(std::vector<uint32_t>{12 + kAddr + 40}, len);
    // A reset empties the log and says so in the next read's status word.
    ASSERT_EQ(0, ULogCore_ResetLog(a));
    char out[64];
    uint32_t n = 0;
    ulog_read_restart(a);
    ulog_read(a, sizeof out, out, &n);
    EXPECT_EQ(4u, n);
    EXPECT_EQ(8u, (uint32_t)(uint8_t)out[0] & 8u);
    // Groups: a log added to itself stays the log; two logs make a group
    // whose records reach both; a removed member no longer gets them.
    EXPECT_EQ(a, ULogCore_AddToGroup(a, a));
    ULogHandle g = ULogCore_AddToGroup(a, b);
    ASSERT_NE(nullptr, g);
    EXPECT_NE(a, g);
    EXPECT_EQ(0, ULogFront_RealTimePrintf(g, 1, "both %d", 7));
    EXPECT_EQ(0, ULogFront_RealTimeText(g, "text"));
    EXPECT_EQ((std::vector<std::string>{"both 7", "text"}), lines(a));
    EXPECT_EQ((std::vector<std::string>{"both 7", "text"}), lines(b));
    // A multipart record through the group: the first contained record's
    // "%m" takes the next one.
    ASSERT_EQ(1, ULogCore_MultipartBegin(g));
    ULogFront_RealTimePrintf(g, 1, "outer %d: %m", 1);
    ULogFront_RealTimeText(g, "inner");
    ULogCore_MultipartEnd(g);
    EXPECT_EQ(std::vector<std::string>{"outer 1: inner"}, lines(b));
    EXPECT_EQ(std::vector<std::string>{"outer 1: inner"}, lines(a));
    EXPECT_EQ(g, ULogCore_RemoveFromGroup(g, b));
    EXPECT_EQ(nullptr, ULogCore_RemoveFromGroup(a, a));
    ULogFront_RealTimeText(g, "only a");
    EXPECT_EQ(std::vector<std::string>{"only a"}, lines(a));
    EXPECT_TRUE(lines(b).empty());
    // A disabled member is skipped. Whether a writer's records would be
    // kept follows the same state: a writer that asks first loses nothing
    // an enabled log would have kept.
    ULogCore_AddToGroup(g, b);
    EXPECT_EQ(1, ulog_wants_records(a));
    ASSERT_EQ(0, ulog_disable(a));
    EXPECT_EQ(0, ulog_wants_records(a));
    EXPECT_EQ(1, ulog_wants_records(g));
    EXPECT_EQ(0, ulog_wants_records(nullptr));
    ULogFront_RealTimeText(g, "only b");
    EXPECT_TRUE(lines(a).empty());
    EXPECT_EQ(std::vector<std::string>{"only b"}, lines(b));
    ASSERT_EQ(0, log_buffer_reset(a));
    EXPECT_EQ(1, ulog_wants_records(a));
  }));
}

struct Captured {
  std::vector<std::string> pieces;
} g_trace;

int capture(uint32_t, uint32_t options, const void *data, uint32_t len) {
  EXPECT_EQ(3u, options);
  g_trace.pieces.emplace_back(static_cast<const char *>(data), len);
  return 0;
}

TEST(UlogCore, TracePortTakesRecordsOrText) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULOG_OK, ULogCore_CreateLog(&h, "traced", 256, ULOG_MEM_DEFAULT, ULOG_LOCK_OS));
    ulog_trace_writer_set(capture);
    ASSERT_EQ(0, ulog_trace_raw(h, 5));
    ULogFront_RealTimeText(h, "abc");  // header piece, then the characters
    ASSERT_EQ(2u, g_trace.pieces.size());
    EXPECT_EQ(12u, g_trace.pieces[0].size());
    EXPECT_EQ(15u, (uint8_t)g_trace.pieces[0][2]) << "the total length ORed into the first word";
    EXPECT_EQ("abc", g_trace.pieces[1]);
    ASSERT_EQ(1, ULogCore_MultipartBegin(h));
    ULogCore_MultipartEnd(h);
    EXPECT_EQ(7, g_trace.pieces[2][0]);
    EXPECT_EQ(8, g_trace.pieces[3][0]);
    ASSERT_EQ(0, ulog_trace_text(h, 5));
    ULogFront_RealTimePrintf(h, 1, "n=%d", 42);
    EXPECT_NE(std::string::npos, g_trace.pieces.back().find(": n=42\n"));
    EXPECT_TRUE(lines(h).empty()) << "nothing went to the ring";
    ASSERT_EQ(0, ulog_trace_off(h));
    ULogFront_RealTimeText(h, "ring");
    EXPECT_EQ(std::vector<std::string>{"ring"}, lines(h));
    ulog_trace_writer_set(nullptr);
    EXPECT_EQ(-1, ulog_trace_raw(h, 5));
  }));
}

// Builds one record by hand: format word, time stamp 0x1234, payload.
std::vector<uint8_t> record(uint32_t format, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r(12, 0);
  r[0] = (uint8_t)format;
  r[4] = 0x34;
  r[5] = 0x12;
  r.insert(r.end(), payload.begin(), payload.end());
  const uint32_t len = (uint32_t)r.size();
  r[2] = (uint8_t)len;
  r[3] = (uint8_t)(len >> 8);
  return r;
}
void put_word(std::vector<uint8_t> &v, uint64_t w, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i++) v.push_back((uint8_t)(w >> (8 * i)));
}

std::string format(const std::vector<uint8_t> &r, uint32_t out_size = 512) {
  char out[512];
  uint32_t used = 0;
  ULogParsers_FormatMessage(r.data(), out, out_size, &used);
  return out;
}

TEST(UlogParsers, ConversionsDumpsAndShortOutput) {
  static const uint32_t stored = 42;
  struct Case {
    const char *fmt;
    std::vector<std::pair<uint64_t, uint32_t>> args;  // value and its bytes
    const char *text;
  };
  const Case cases[] = {
      {"%d %s", {{5, 4}, {0, kAddr}}, "5 <NULL REFERENCE>"},
      {"a=%d b=%d", {{1, 4}}, "a=1 b=<Format Specified Without Arg>"},
      {"%llx %d", {{0x1122334455667788ull, 8}, {7, 4}}, "1122334455667788 7"},
      {"%&d", {{(uint64_t)(uintptr_t)&stored, kAddr}}, "42"},
      {"100%%", {}, "100 "},
      {"%s!", {{(uint64_t)(uintptr_t) "str", kAddr}}, "str!"},
      {"[%5u|%-3x|%08X]", {{12, 4}, {10, 4}, {0xAB, 4}}, "[   12|a  |000000AB]"},
      {"%n%ld", {{1, 4}, {3, 4}}, "3"},  // "%n" stores nothing; 'l' takes the stored word
      {"%k", {}, "<bad printf format>"},
      {"%m", {}, "<Mutipart Err>"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> p;
    put_word(p, (uint64_t)(uintptr_t)c.fmt, kAddr);
    for (auto [v, n] : c.args) put_word(p, v, n);
    EXPECT_EQ(std::string("0x0000000000001234: ") + c.text + "\n", format(record(1, p))) << c.fmt;
  }
  // A null format, nine words with a break after eight, bytes, and a
  // decimal time stamp.
  std::vector<uint8_t> p;
  put_word(p, 0, kAddr);
  EXPECT_EQ("0x0000000000001234: <NULL REFERENCE FORMAT STRING>\n", format(record(1, p)));
  p.clear();
  for (uint32_t i = 1; i <= 9; i++) put_word(p, i, 4);
  EXPECT_EQ(
      "0x0000000000001234: 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 "
      "0x00000008 \n            0x00000009 \n",
      format(record(4, p)));
  EXPECT_EQ("4660: 0x00000001 0x00000002 \n", format(record(5, {1, 0, 0, 0, 2, 0, 0, 0})));
  std::vector<uint8_t> raw = {0, 0, 7, 0, 0xAB, 0x01, 0x7F};
  EXPECT_EQ("- AB, 01, 7F, \n", format(raw));
  // Twenty bytes of output: no room for the time stamp.
  EXPECT_EQ("<...>", format(record(3, {'a'}), 20));
  // Lengths outside 5..1024 are refused with an empty text.
  char out[16] = "x";
  uint32_t used = 0;
  const uint8_t short_rec[4] = {3, 0, 4, 0};
  EXPECT_EQ(-1, ULogParsers_FormatMessage(short_rec, out, sizeof out, &used));
  EXPECT_STREQ("", out);
}

TEST(UlogFront, SharedApplicationLogAndLocklessMode) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    auto call = [](uint32_t level, uint32_t nargs, const char *text, const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      const int rc = iotapp_info_log(level, nargs, text, fmt, ap);
      va_end(ap);
      return rc;
    };
    EXPECT_EQ(1, call(1, 0, "ignored", "%s"));
    EXPECT_EQ(nullptr, ULogCore_FindLog("IOTAPP_INFO"));
    EXPECT_EQ(0, call(2, 0, "as text", "%s"));
    EXPECT_EQ(0, call(2, 1, nullptr, "value %d", 9));
    ULogHandle h = ULogCore_FindLog("IOTAPP_INFO");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ((std::vector<std::string>{"as text", "value 9"}), lines(h));
    ULogHandle again = nullptr;
    EXPECT_EQ(ULOG_ERR_EXISTS, ULogFront_RealTimeOpen(&again, "IOTAPP_INFO", 4096, 0x10301, 1));
    EXPECT_EQ(h, again);
    // Lockless mode: the switch is logged and writes go on.
    EXPECT_EQ(1u, coremutex_lockless_mode_toggle(nullptr, nullptr, 1));
    EXPECT_EQ(0, call(2, 0, "lockless", "%s"));
    EXPECT_EQ(0u, coremutex_lockless_mode_toggle(nullptr, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"lockless"}, lines(h));
    EXPECT_EQ((std::vector<std::string>{"coremutex_lockless_mode_toggle: locks disabled",
                                         "coremutex_lockless_mode_toggle: locks enabled"}),
              lines(ULogCore_FindLog("NPA Log")));
  }));
}

}  // namespace
