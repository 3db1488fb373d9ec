// A second boot in the same process starts as the first did: state that
// outlives a power-off (a kernel object, a registry slot, a once-only flag,
// a handle into the last boot's heap) shows as a start-up error the first
// boot did not log, or as a module-request family it no longer registers.
// This binary boots twice in its one case, so its first boot is the
// process's first.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hw/hw.h"
#include "image_console.h"
#include "in_process_image.h"
#include "zelt.h"

namespace {

// What one boot's console says, with numbers and addresses folded so that
// two boots compare line by line.
struct BootLines {
  std::set<std::string> errors;    // messages of error or fatal level, fatal-error lines
  std::set<std::string> requests;  // the module-request families registered ("Start ID - n")
};

BootLines boot_once() {
  hw_console_clear();
  // Long enough of the image's time for the start-up that follows the
  // start-up groups (the module API's main task and its features).
  EXPECT_EQ(testsupport::run_in_process_image([] { zelt_sleep_timetick(5000ull * hw::kCounterTicksPerMs); }), 0);
  static const std::regex kError(R"(^(MSG \d+/(08|10|18) |ERR_FATAL ))");
  static const std::regex kNumber(R"(0x[0-9a-fA-F]+|\d+)");
  BootLines b;
  std::istringstream in(testsupport::console_text());
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, kError)) b.errors.insert(std::regex_replace(line, kNumber, "N"));
    if (line.rfind("Start ID - ", 0) == 0) b.requests.insert(line);
  }
  return b;
}

std::string lines_of(const std::set<std::string> &s) {
  std::string out;
  for (const std::string &l : s) out += "  " + l + "\n";
  return out;
}

TEST(BootAgain, ASecondBootLogsNoErrorTheFirstDidNotAndRegistersTheSameRequests) {
  const BootLines first = boot_once();
  ASSERT_FALSE(first.requests.empty()) << "no module-request registration seen: the console's form changed";
  const BootLines second = boot_once();
  std::set<std::string> new_errors;
  for (const std::string &l : second.errors)
    if (!first.errors.count(l)) new_errors.insert(l);
  EXPECT_TRUE(new_errors.empty()) << "errors of the second boot only:\n" << lines_of(new_errors);
  EXPECT_TRUE(second.requests == first.requests) << "first boot:\n"
                                                 << lines_of(first.requests) << "second boot:\n"
                                                 << lines_of(second.requests);
}

}  // namespace
