// Sleep and CPU scaling of a booted image seen from outside: with the sleep
// item set and nothing to do the core collapses with the crystal off and
// wakes on time; the CPU clock follows the load, down when idle and up
// while a module spins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

constexpr int kBootMs = 30000;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

// The unsigned number after key in a reply (0 when absent).
unsigned long long number_after(const std::string &s, const std::string &key) {
  const size_t p = s.find(key);
  return p == std::string::npos ? 0 : std::strtoull(s.c_str() + p + key.size(), nullptr, 10);
}

unsigned long long collapse_entries(ImageProcess &img) {
  const std::string st = img.command("status");
  const size_t p = st.find("\"collapse\":{");
  return p == std::string::npos ? 0 : number_after(st.substr(p), "\"entries\":");
}

// Lays the sleep item or the spin module (started spin_delay_s seconds
// after the application manager) into a state folder.
std::string prepare(testsupport::TempDir &tmp, bool sleep_item, int spin_delay_s) {
  const std::string state = tmp.path() + "/state", one = tmp.path() + "/one";
  testsupport::write_host(one, "1");
  std::vector<std::string> args = {"--state", state, "mkdir", "/nv"};
  if (sleep_item)
    for (const std::string &a : {"mkdir", "/nv/item_files/sleep", "put", one.c_str(), "/nv/item_files/sleep/enable"})
      args.push_back(a);
  if (spin_delay_s >= 0) {
    const std::string cfg = tmp.path() + "/appcfg.ini";
    testsupport::write_host(cfg, "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=spin.bin\r\nrun=1\r\ndelay=" +
                                     std::to_string(spin_delay_s) + "\r\n");
    for (const std::string &a : {std::string("mkdir"), std::string("/mod"), std::string("put"),
                                 std::string(SPIN_MODULE_SIGNED_IMAGE), std::string("/mod/spin.bin"),
                                 std::string("put"), cfg, std::string("/mod/appcfg.ini")})
      args.push_back(a);
  }
  const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(), args);
  EXPECT_EQ(0, r.code) << r.err;
  return state;
}

TEST(SystemSleep, IdleCollapsesWithTheCrystalOffAndWakesOnTime) {
  testsupport::TempDir tmp("sleep_test_");
  const std::string state = prepare(tmp, true, -1);
  ImageProcess img({"--virtual-time", "--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const unsigned long long entries0 = collapse_entries(img);
  const std::string rpm0 = img.command("rpm sleep");
  // The first cycles after start-up may collapse locally while the power
  // processor still owes an answer; the hand-overs follow.
  std::string rpm1 = rpm0;
  for (int i = 0; i < 250 && number_after(rpm1, "\"crystal_off\":") <= number_after(rpm0, "\"crystal_off\":"); i++) {
    usleep(20000);
    rpm1 = img.command("rpm sleep");
  }
  EXPECT_GT(number_after(rpm1, "\"crystal_off\":"), number_after(rpm0, "\"crystal_off\":")) << rpm0 << rpm1;
  EXPECT_GT(number_after(rpm1, "\"handovers\":"), number_after(rpm0, "\"handovers\":")) << rpm0 << rpm1;
  EXPECT_GT(collapse_entries(img), entries0) << img.command("status");
  const std::string info = img.command("ulog Sleep Info");
  EXPECT_TRUE(has(info, "Entering modes") && has(info, "Exiting modes")) << info;
  const std::string warn = img.command("ulog Sleep WarningError");
  EXPECT_FALSE(has(warn, "Late sleep exit")) << warn;
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

// Polls "clock cpu" until it reports hz, up to ms; true when it did.
bool cpu_becomes(ImageProcess &img, const std::string &hz, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (has(img.command("clock cpu"), "\"hz\":" + hz + "}")) return true;
    usleep(20000);
  }
  return false;
}

// On the host's clock: the idle image leaves the top level once start-up's
// floor ends, and a module that keeps the core busy brings it back.
TEST(SystemSleep, TheCpuClockFollowsTheLoad) {
  testsupport::TempDir tmp("cpu_scaling_test_");
  const std::string state = prepare(tmp, false, 6);
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  // The floor is 1,000 ms from CPU scaling's start, before start-up ends;
  // a level takes one 50 ms sample once the floor is gone.
  ASSERT_TRUE(cpu_becomes(img, "403200000", 3000)) << img.command("clock cpu") << img.command("ulog CPUDyn0");
  const std::string down = img.command("ulog CPUDyn0");
  EXPECT_TRUE(has(down, "CLASSIC_ALGO") && has(down, "(CurMips: 499) (NewMips: 403)")) << down;
  EXPECT_FALSE(has(img.console_log(), "spin: started")) << "the module starts later";
  ASSERT_TRUE(cpu_becomes(img, "806400000", 15000)) << img.command("clock cpu") << img.console_log();
  EXPECT_TRUE(has(img.console_log(), "spin: started")) << img.console_log();
  const std::string up = img.command("ulog CPUDyn0");
  EXPECT_TRUE(has(up, "(CurMips: 499) (NewMips: 806)")) << up;
  // It stays at the top while the module spins.
  usleep(500000);
  EXPECT_TRUE(has(img.command("clock cpu"), "\"hz\":806400000}"));
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

}  // namespace
