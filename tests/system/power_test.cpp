// Power votes of a booted image seen from outside: the resource graph's
// log names the nodes start-up created and the rails keep their log.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#include "diag_tool.h"
#include "image_process.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }
bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

TEST(SystemPower, StartUpNodesAreLoggedAndTheRailsAreUp) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string npa = img.command("ulog NPA Log");
  ASSERT_TRUE(ok(npa)) << npa;
  for (const char *node : {"/dev/null", "/core/mutex/lockless_mode", "/protocol/rpm/rpm", "/vdd/cx", "/vdd/mx"})
    EXPECT_TRUE(has(npa, std::string("npa_create_node (node: 0x") ) && has(npa, std::string("(node_name: \\\"") + node + "\\\")"))
        << node << "\n" << npa.substr(0, 4000);
  EXPECT_TRUE(ok(img.command("ulog VCS Log")));
  const std::string show = img.command("rpm show");
  EXPECT_TRUE(ok(show)) << show;
  // The logic rail's level follows the CPU's: from LOW (128) to TURBO (384).
  const std::string level = img.command("rpm value ldoa 1 0 vlvl");
  const size_t at = level.find("\"value\":");
  const unsigned long value = at == std::string::npos ? 0 : std::strtoul(level.c_str() + at + 8, nullptr, 10);
  EXPECT_TRUE(value >= 128 && value <= 384) << level;
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

// A trace sink started from the diagnostic tool holds the trace clock:
// the client "vorx" on "/clk/vorx" votes 1 at the power processor. The
// devices' first use takes the clock only while it readies them: with no
// sink running the vote is 0 again.
TEST(SystemPower, ATraceSinkVotesTheTraceClock) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string port = testsupport::diag_port(img);
  for (const auto &[request, vote] : {std::pair{"4b5a030101", 0}, {"4b5a010106", 1}}) {  // STM on, sink 6 (SD card)
    const auto lines = testsupport::diag_tool(port, std::string("raw ") + request);
    EXPECT_FALSE(testsupport::diag_line(lines, "\"subsys\": 90").empty()) << request;
    const std::string now = img.command("rpm value clk0 1 0 STAT");
    EXPECT_TRUE(has(now, "\"value\":" + std::to_string(vote) + ",")) << request << ": " << now;
  }
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

// The core's power model and the power processor's sleep view through the
// control socket: status carries the time and entries per core state and
// the average current; power stats adds the table; rpm sleep the
// hand-overs. Without the sleep enable item the core only runs and waits.
TEST(SystemPower, StatusPowerAndRpmSleepLines) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string st = img.command("status");
  for (const char *k : {"\"power\":{\"running\":{\"ms\":", "\"wait\":{\"ms\":", "\"collapse\":{\"ms\":",
                        "\"average_ua\":"})
    EXPECT_TRUE(has(st, k)) << k << "\n" << st;
  const std::string stats = img.command("power stats");
  EXPECT_TRUE(ok(stats) && has(stats, "\"crystal_off_entries\":") && has(stats, "\"collapse_crystal_off\":150"))
      << stats;
  EXPECT_TRUE(has(stats, "\"rails\":{\"logic\":{\"level\":") && has(stats, "\"now_ua\":")) << stats;
  EXPECT_FALSE(ok(img.command("power")));
  EXPECT_FALSE(ok(img.command("power stats now")));
  const std::string sleep = img.command("rpm sleep");
  EXPECT_TRUE(ok(sleep) && has(sleep, "\"handovers\":0") && has(sleep, "\"last_wakeup\":\"none\"")) << sleep;
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

}  // namespace
