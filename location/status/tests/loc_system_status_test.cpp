// The system-status store fed with "$PZRN1" sentences: duplicates, the
// five-item history, short and foreign sentences, and both report forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_harness.h"
#include "loc_system_status.h"

namespace {

// "$PZRN1" with 30 values: field n is `base + n`, field 12 is `engine`.
std::string pzrn(uint32_t base, uint32_t engine = 0, size_t values = 30) {
  std::string s = "$PZRN1";
  for (size_t n = 1; n <= values; n++) s += "," + std::to_string(n == 12 ? engine : base + n);
  return s + "*5A\r\n";
}

bool feed(SystemStatus &st, const std::string &s) { return st.setNmeaString(s.c_str(), s.size()); }

TEST(LocSystemStatus, DuplicatesHistoryAndFields) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              SystemStatus st;
              EXPECT_TRUE(feed(st, pzrn(100)));
              EXPECT_FALSE(feed(st, pzrn(100)));  // the same again: nothing
              // Only a kind-3 field changed: list 3 grows, list 1 does not.
              EXPECT_TRUE(feed(st, pzrn(100, 7)));
              SystemStatusReports all;
              st.getReport(all, false);
              EXPECT_EQ(all.list1.size(), 1u);
              ASSERT_EQ(all.list3.size(), 2u);
              EXPECT_EQ(all.list3[1].field9_17[3], 7u);  // field 12
              const auto &t = all.list1[0];
              EXPECT_EQ(t.field1, 101u);
              EXPECT_EQ(t.field3, 103u);
              EXPECT_EQ(t.field7, 107u);
              EXPECT_EQ(t.field23, 123u);
              EXPECT_EQ(t.field24, 124u);
              EXPECT_EQ(all.list3[0].field9_17[0], 109u);
              EXPECT_EQ(all.list3[0].field9_17[8], 117u);
              EXPECT_EQ(all.list3[0].field25_30[0], 125u);
              EXPECT_EQ(all.list3[0].field25_30[5], 130u);
              // Seven different sentences: the newest five, oldest first; an
              // A, B, A run is kept whole since only the newest is compared.
              for (uint32_t i = 1; i <= 7; i++) feed(st, pzrn(1000 * i));
              feed(st, pzrn(1000 * 6));
              st.getReport(all, false);
              ASSERT_EQ(all.list1.size(), 5u);
              const uint32_t want[] = {4001, 5001, 6001, 7001, 6001};
              for (size_t i = 0; i < 5; i++) EXPECT_EQ(all.list1[i].field1, static_cast<uint16_t>(want[i])) << i;
              EXPECT_EQ(all.list3.size(), 5u);
              EXPECT_TRUE(all.list0.empty());
              EXPECT_TRUE(all.list11.empty());
            }),
            0);
}

TEST(LocSystemStatus, RefusedAndShortSentences) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              SystemStatus st;
              EXPECT_FALSE(feed(st, "$GPGGA,1,2,3*00\r\n"));
              EXPECT_FALSE(feed(st, "$PZRN"));
              EXPECT_FALSE(st.setNmeaString(nullptr, 10));
              EXPECT_FALSE(feed(st, "$PZRN2,1,2*00"));          // accepted, not a $PZRN1
              EXPECT_FALSE(feed(st, "$PZRN1" + std::string(4091, ',')));  // over 4096 characters
              SystemStatusReports all;
              st.getReport(all, false);
              EXPECT_TRUE(all.list1.empty());
              // 20 fields: every value 0, stored once, then a duplicate.
              EXPECT_TRUE(feed(st, pzrn(5, 5, 19)));
              EXPECT_FALSE(feed(st, pzrn(6, 6, 19)));
              // Without '*' no field at all: the same zero items.
              EXPECT_FALSE(feed(st, "$PZRN1,1,2,3"));
              st.getReport(all, false);
              ASSERT_EQ(all.list1.size(), 1u);
              EXPECT_EQ(all.list1[0].field1, 0u);
              // Empty fields read 0, "12abc" reads 12; widths cut the value.
              std::string s = "$PZRN1,70000,12abc,,300";
              for (int n = 5; n <= 30; n++) s += ",1";
              EXPECT_TRUE(feed(st, s + "*00\r\n"));
              st.getReport(all, false);
              ASSERT_EQ(all.list1.size(), 2u);
              EXPECT_EQ(all.list1[1].field1, static_cast<uint16_t>(70000));
              EXPECT_EQ(all.list1[1].field2, 12u);
              EXPECT_EQ(all.list1[1].field3, 0u);
              EXPECT_EQ(all.list1[1].field4, static_cast<uint8_t>(300));
            }),
            0);
}

TEST(LocSystemStatus, LatestReportAndTheOneStore) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              EXPECT_EQ(getSystemStatus(nullptr), nullptr);
              int context = 0;
              SystemStatus *st = getSystemStatus(&context);
              ASSERT_NE(st, nullptr);
              EXPECT_EQ(getSystemStatus(nullptr), st);
              SystemStatusReports latest;
              latest.list1.resize(3);  // stale content is replaced
              st->getReport(latest, true);
              EXPECT_TRUE(latest.list1.empty());
              EXPECT_TRUE(latest.list3.empty());
              EXPECT_EQ(st->dumps(), 0u);
              for (uint32_t i = 1; i <= 3; i++) feed(*st, pzrn(10 * i));
              st->getReport(latest, true);
              ASSERT_EQ(latest.list1.size(), 1u);
              ASSERT_EQ(latest.list3.size(), 1u);
              EXPECT_EQ(latest.list1[0].field1, 31u);
              EXPECT_EQ(st->dumps(), 2u);
              EXPECT_TRUE(latest.list2.empty());
            }),
            0);
}

}  // namespace
