// The forbidden-networks cleaning setting of appsimage across a restart:
// AT#FPLMN=1,5 on UART1 is kept in its two settings files, and the next
// boot re-creates the cleaning from them (AT#FPLMN? reads 1,5 again);
// AT#FPLMN=0 is kept too, beside the last period.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "boot_and_type.h"
#include "temp_dir.h"

namespace {

using testsupport::boot_and_type;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

TEST(SystemFplmn, TheCleaningSettingSurvivesARestart) {
  testsupport::TempDir tmp("net_fplmn_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN=1,5\r", "AT#FPLMN?\r"}), "#FPLMN: 1,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN?\r"}), "#FPLMN: 1,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN=0\r", "AT#FPLMN?\r"}), "#FPLMN: 0,5"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#FPLMN?\r"}), "#FPLMN: 0,5"));  // the period file keeps the last period
}

}  // namespace
