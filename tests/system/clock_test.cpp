// The clocks of a booted image seen from outside: the clock controller's
// model answers what the clock driver left running (the CPU at its initial
// level), its faults, and the chip models beside it (the power processor's
// table, the modem's hold of a hardware mutex, the buses' QoS files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

// The power processor's value for a key, polled (votes travel on their own
// thread): the first answer that holds want, else the last one.
std::string rpm_value_becomes(ImageProcess &img, const std::string &what, const std::string &want) {
  std::string r;
  for (int i = 0; i < 200; i++) {
    r = img.command("rpm value " + what);
    if (r.find(want) != std::string::npos) break;
    usleep(20000);
  }
  return r;
}

TEST(SystemClock, TheCpuRunsAtItsInitialLevelAndClocksAnswerByName) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  EXPECT_EQ("{\"ok\":true,\"on\":true,\"hz\":806400000}", img.command("clock cpu"));
  EXPECT_EQ("{\"ok\":true,\"on\":true,\"hz\":50000000}", img.command("clock gcc_blsp1_ahb_clk"));
  const std::string all = img.command("clock");
  ASSERT_TRUE(ok(all)) << all;
  EXPECT_NE(all.find("{\"name\":\"gcc_spmi_ser_clk\",\"on\":true,\"hz\":19200000}"), std::string::npos) << all;
  EXPECT_NE(all.find("{\"name\":\"gcc_gp2_clk\",\"on\":false,\"hz\":0}"), std::string::npos) << all;
  // A fault holds a branch on or off whatever the firmware wrote.
  EXPECT_TRUE(ok(img.command("clock fault gcc_gp2_clk stuck-on")));
  EXPECT_NE(img.command("clock gcc_gp2_clk").find("\"on\":true"), std::string::npos);
  EXPECT_TRUE(ok(img.command("clock fault gcc_blsp1_ahb_clk stuck-off")));
  EXPECT_EQ("{\"ok\":true,\"on\":false,\"hz\":0}", img.command("clock gcc_blsp1_ahb_clk"));
  EXPECT_TRUE(ok(img.command("clock fault gcc_blsp1_ahb_clk off")));
  EXPECT_EQ("{\"ok\":true,\"on\":true,\"hz\":50000000}", img.command("clock gcc_blsp1_ahb_clk"));
  for (const char *bad : {"clock no_such_clk", "clock fault gcc_gp2_clk sideways", "clock fault nope off",
                          "clock a b", "rpm value clk0 1", "rpm value clk0 1 9 STAT", "modem hwmutex 8 hold",
                          "modem hwmutex 1 grab", "bus", "bus qos extra"})
    EXPECT_FALSE(ok(img.command(bad))) << bad;
  const std::string npa = img.command("ulog NPA Log");
  EXPECT_NE(npa.find("npa_create_node (node: 0x"), std::string::npos) << npa;
  EXPECT_NE(npa.find("(node_name: \\\"/node/clk/cpu\\\")"), std::string::npos) << npa;
  const std::string log = img.command("ulog Clock Log");
  EXPECT_NE(log.find("Content-Type: text/tagged-log-1.0;"), std::string::npos) << log;
  EXPECT_TRUE(ok(img.command("bus qos")));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

TEST(SystemClock, ThePowerProcessorsTableAndTheModemsHardwareMutex) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  // Once start-up has ended the power processor may scale its clocks.
  EXPECT_NE(rpm_value_becomes(img, "clk0 2 0 Enab", "\"value\":1,").find("\"value\":1,"), std::string::npos);
  // The CPU's rail at the power processor; its level follows the CPU's.
  EXPECT_NE(rpm_value_becomes(img, "ldoa 1 0 vlvl", "\"value\":").find("\"value\":"), std::string::npos);
  // The table holds what this processor sent; an absent key is an error.
  EXPECT_FALSE(ok(img.command("rpm value clk0 7 0 Enab")));
  EXPECT_EQ("{\"ok\":true,\"owner\":2}", img.command("modem hwmutex 5 hold"));
  EXPECT_EQ("{\"ok\":true,\"owner\":2}", img.command("modem hwmutex 5 hold"));
  EXPECT_EQ("{\"ok\":true,\"owner\":0}", img.command("modem hwmutex 5 release"));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

// The USB sink runs while a host reads the trace port, which only some
// compositions have (item 0x45 has it): unplugged, it stops and lets the
// clock go.
TEST(SystemClock, ARunningTraceSinkHoldsTheTraceClock) {
  testsupport::TempDir tmp("clock_trace_");
  const std::string state = tmp.path() + "/state";
  const auto laid = testsupport::lay_in_usb_composition(FSPUT_PATH, tmp.path(), state, 0x45);
  ASSERT_EQ(0, laid.code) << laid.err;
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string port = testsupport::diag_port(img);
  testsupport::diag_tool(port, "raw 4b5a010106");  // the SD card's sink runs
  const std::string on = rpm_value_becomes(img, "clk0 1 0 STAT", "\"value\":1,");
  EXPECT_NE(on.find("\"value\":1,"), std::string::npos) << on;
  testsupport::diag_tool(port, "raw 4b5a010103");  // the USB sink, its host reading the port
  EXPECT_NE(rpm_value_becomes(img, "clk0 1 0 STAT", "\"value\":1,").find("\"value\":1,"), std::string::npos);
  EXPECT_TRUE(ok(img.command("usb unplug")));  // the port goes: no sink runs
  const std::string off = rpm_value_becomes(img, "clk0 1 0 STAT", "\"value\":0,");
  EXPECT_NE(off.find("\"value\":0,"), std::string::npos) << off;
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(60000));
}

}  // namespace
