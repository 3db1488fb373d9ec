// The engine's shared small routines: names, the decimal parser, the file
// reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs_api_harness.h"
#include "loc_util.h"

namespace {

// Checks the shared helpers one by one: name lookups, number parsing, file reading, string joining
// and the slot table. Bad input yields a fixed fallback such as "UNKNOWN", 0 or -1. Only the file
// reader needs the simulated file system, so its body runs inside efsapi::run.
TEST(LocUtil, Names) {
  EXPECT_STREQ(loc_get_msg_q_status_name(-4), "eMSG_Q_UNAVAILABLE_RESOURCE");
  EXPECT_STREQ(loc_get_msg_q_status_name(0), "eMSG_Q_SUCCESS");
  EXPECT_STREQ(loc_get_msg_q_status_name(-6), "UNKNOWN");
  EXPECT_STREQ(loc_get_engine_status_name(0), "PLIX_LOCATION_ENGINE_STATUS_UNKNOWN");
  EXPECT_STREQ(loc_get_engine_status_name(26), "PLIX_LOCATION_ENGINE_STATUS_WEAK_GNSS_SIGNALS");
  EXPECT_STREQ(loc_get_engine_status_name(27), "UNKNOWN");
  EXPECT_STREQ(loc_get_name_from_val(nullptr, 3, 0), "UNKNOWN");
}

TEST(LocUtil, StringToInt) {
  // At most nine digits are accepted, so a result always fits int32_t: ten digits give 0, yet
  // "-999999999" passes because the sign is not counted. Blanks may also stand between sign and
  // digits, and length ends the text early, so "12345" with 3 gives 123.
  struct Case {
    const char *text;
    size_t length;
    int32_t value;
  } cases[] = {
      {"  -42", 5, -42},         {"1234567890", 10, 0},  {"123456789", 9, 123456789},
      {"7x", 2, 7},              {"   ", 3, 0},          {"-", 1, 0},
      {"- 5", 3, -5},            {"-  ", 3, 0},          {"12345", 3, 123},
      {"\t\n9", 3, 9},           {"abc", 3, 0},          {"", 0, 0},
      {"-999999999", 10, -999999999},
  };
  for (const auto &c : cases) EXPECT_EQ(loc_util_string_to_int(c.text, c.length), c.value) << '"' << c.text << '"';
  EXPECT_EQ(loc_util_string_to_int(nullptr, 4), 0);
}

TEST(LocUtil, ReadFile) {
  efsapi::run([] {
    uint8_t *buffer = nullptr;
    // An arbitrary mark: a failed read must leave the length as it was.
    uint32_t length = 77;
    EXPECT_EQ(loc_util_read_file("/location/missing.conf", &buffer, &length), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(loc_util_read_file(nullptr, &buffer, &length), -1);
    EXPECT_EQ(loc_util_read_file("/x", nullptr, &length), -1);
    const std::string text = "LOCATION_ENABLED = 1\n";
    ASSERT_EQ(efs_put("/location/location.conf", text.data(), text.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
    ASSERT_EQ(loc_util_read_file("/location/location.conf", &buffer, &length), 0);
    ASSERT_EQ(length, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), text);
    // The reader allocates the buffer with new[] and the caller owns it.
    delete[] buffer;
  });
}

TEST(LocUtil, Concat) {
  std::string out = "old";
  loc_util_string_concat(&out, "/location/", "efs_log_file.txt");
  EXPECT_EQ(out, "/location/efs_log_file.txt");
  // A null part counts as empty, and the earlier text is replaced, not extended.
  loc_util_string_concat(&out, nullptr, "x");
  EXPECT_EQ(out, "x");
}

// The slot table: an empty one gives -1 and stays empty; the smallest
// value from the start index comes out and moves down by the start.
TEST(LocUtil, SlotsTakeTheSmallestFromTheStart) {
  loc_slots t;
  loc_slots_init(&t);
  EXPECT_EQ(loc_slots_take_min(&t, 0), -1);
  for (uint8_t p : t.present) EXPECT_EQ(p, 0);

  // The index is 32 minus the last argument, and only 1 to 31 are taken.
  loc_slots_put(&t, 7, 30);  // index 2
  loc_slots_put(&t, 3, 1);   // index 31
  loc_slots_put(&t, 9, 0);   // ignored
  loc_slots_put(&t, 9, 32);  // ignored
  EXPECT_EQ(loc_slots_take_min(&t, 2), 3);
  EXPECT_TRUE(t.present[29]);  // 31 - 2
  EXPECT_FALSE(t.present[31]);
  // Taking moves an entry and keeps it, so 3 comes out again.
  EXPECT_EQ(loc_slots_take_min(&t, 2), 3);  // from 29 to 27
  EXPECT_EQ(loc_slots_take_min(&t, 28), -1);
  EXPECT_EQ(loc_slots_take_min(&t, 0), 3);
}

}  // namespace

