// Sleep and CPU scaling of a booted image seen from outside: with the sleep
// item set and nothing to do the core collapses with the crystal off and
// wakes on time; the CPU clock follows the load, down under a light load
// and up while a module spins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "host_pty.h"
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

// The core's collapses so far, from one status reply: how many began and
// the time spent collapsed, the collapse under way included.
struct Collapses {
  unsigned long long entries = 0, ms = 0;
};
Collapses collapses_of(ImageProcess &img) {
  const std::string st = img.command("status");
  const size_t p = st.find("\"collapse\":{");
  if (p == std::string::npos) return {};
  const std::string c = st.substr(p);
  return {number_after(c, "\"entries\":"), number_after(c, "\"ms\":")};
}

// Lays the sleep item or the spin module (started spin_delay_s seconds
// after the application manager) into a state folder.
std::string prepare(testsupport::TempDir &tmp, bool sleep_item, int spin_delay_s) {
  const std::string state = tmp.path() + "/state", one = tmp.path() + "/one";
  testsupport::write_host(one, "1");
  std::vector<std::string> args = {"--state", state, "mkdir", "/nv"};
  if (sleep_item)
    for (const char *a : {"mkdir", "/nv/item_files/sleep", "put", one.c_str(), "/nv/item_files/sleep/enable"})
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

// Nothing on the USB port: a configured USB device keeps its clocks (and
// so the crystal) on.
TEST(SystemSleep, IdleCollapsesWithTheCrystalOffAndWakesOnTime) {
  testsupport::TempDir tmp("sleep_test_");
  const std::string state = prepare(tmp, true, -1);
  ImageProcess img({"--virtual-time", "--usb", "none", "--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const unsigned long long entries0 = collapses_of(img).entries;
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
  EXPECT_GT(collapses_of(img).entries, entries0) << img.command("status");
  const std::string info = img.command("ulog Sleep Info");
  EXPECT_TRUE(has(info, "Entering modes") && has(info, "Exiting modes")) << info;
  const std::string warn = img.command("ulog Sleep WarningError");
  EXPECT_FALSE(has(warn, "Late sleep exit")) << warn;
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

// Polls the NPA log until it holds text, up to ms; true when it did.
bool npa_log_has(ImageProcess &img, const std::string &text, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (has(img.command("ulog NPA Log"), text)) return true;
    usleep(20000);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string vdd_request(const std::string &client, int request) {
  return "(client_name: \\\"" + client + "\\\") (request: " + std::to_string(request) +
         ") (resource_name: \\\"/core/cpu/vdd\\\")";
}

// The diagnostic tool streaming (a log code on) holds "/core/cpu/vdd" as
// "DIAG_NPA_CLIENT": no deep sleep while it holds, deep sleep again once
// every code is off. A stress test votes as "DIAGTEST_NPA_CLIENT" while it
// runs. On the host's clock: with the tool's port open the virtual clock
// stops, so collapses would not show.
TEST(SystemSleep, DiagnosticStreamingHoldsTheCpuRail) {
  testsupport::TempDir tmp("sleep_diag_test_");
  const std::string state = prepare(tmp, true, -1);
  // The diagnostic port is a USB function, and a configured USB device
  // holds the CPU rail itself unless its item "disable_sleep_voting" is 0:
  // with it 0 the diagnostic vote alone decides.
  const std::string zero = tmp.path() + "/zero";
  testsupport::write_host(zero, std::string(1, '\0'));
  const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                        {"--state", state, "mkdir", "/nv/item_files/hsusb", "put", zero,
                                         "/nv/item_files/hsusb/disable_sleep_voting"});
  ASSERT_EQ(0, r.code) << r.err;
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string port = testsupport::diag_port(img);
  ASSERT_NE(port, "");
  // The core collapses in the window: a new collapse, or one that lasts
  // through most of it (an idle image may stay collapsed for seconds).
  const auto collapses_grow = [&](int ms) {
    const Collapses before = collapses_of(img);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const Collapses now = collapses_of(img);
      if (now.entries > before.entries || now.ms > before.ms + 500) return true;
      usleep(20000);
    }
    return false;
  };
  ASSERT_TRUE(collapses_grow(5000)) << img.command("status");

  auto streaming = std::async(std::launch::async, [&] { return testsupport::diag_tool(port, "logs mask 1 0x4d8", "--linger 5"); });
  EXPECT_TRUE(npa_log_has(img, vdd_request("DIAG_NPA_CLIENT", 1), 3000)) << img.command("ulog NPA Log");
  EXPECT_FALSE(collapses_grow(2000)) << img.command("status");
  streaming.get();

  // Every log code off: the vote goes and the core collapses again.
  testsupport::diag_tool(port, "raw 7300000000000000");
  EXPECT_TRUE(collapses_grow(5000)) << img.command("status") << img.command("ulog NPA Log");

  testsupport::diag_tool(port, "stress 1 20 1 0.5");
  EXPECT_TRUE(npa_log_has(img, vdd_request("DIAGTEST_NPA_CLIENT", 1), 3000)) << img.command("ulog NPA Log");
  EXPECT_TRUE(has(img.command("ulog NPA Log"), "(client_name: \\\"DIAGTEST_NPA_CLIENT\\\") (resource_name: \\\"/core/cpu/vdd\\\")"))
      << "the stress test's vote is released when it ends";
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

// Polls "clock cpu" until it reports hz, up to ms; true when it did. With
// a pty, an "AT" line between two polls gives the core a light load (CPU
// scaling's timers defer, so only a core that wakes takes its samples).
bool cpu_becomes(ImageProcess &img, const std::string &hz, int ms, testsupport::HostPty *pty = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (has(img.command("clock cpu"), "\"hz\":" + hz + "}")) return true;
    if (pty) pty->command_final("AT\r", 1000);
    usleep(20000);
  }
  return false;
}

// The logic rail's level at the power processor ("ldoa" id 1 "vlvl") once
// it satisfies pred, polled up to ms; the last level read.
template <typename Pred>
unsigned long long rail_level_becomes(ImageProcess &img, Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  unsigned long long level = 0;
  do {
    level = number_after(img.command("rpm value ldoa 1 0 vlvl"), "\"value\":");
    if (pred(level)) break;
    usleep(20000);
  } while (std::chrono::steady_clock::now() < end);
  return level;
}

// On the host's clock: under a light load (AT lines; an idle core is not
// woken for CPU scaling) the image leaves the top level once start-up's
// floor is over, and a module that keeps the core busy brings it
// back; the CPU's rail follows, below TURBO (384) at 403.2 MHz and back at
// the top.
TEST(SystemSleep, TheCpuClockFollowsTheLoad) {
  testsupport::TempDir tmp("cpu_scaling_test_");
  const std::string state = prepare(tmp, false, 6);
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  // The floor is 1,000 ms from CPU scaling's start; a level takes one 50 ms
  // sample once the floor is gone.
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(cpu_becomes(img, "403200000", 5000, &pty)) << img.command("clock cpu") << img.command("ulog CPUDyn0");
  const std::string down = img.command("ulog CPUDyn0");
  EXPECT_TRUE(has(down, "CLASSIC_ALGO") && has(down, "(CurMips: 499) (NewMips: 403)")) << down;
  const unsigned long long low = rail_level_becomes(img, [](unsigned long long l) { return l > 0 && l < 384; }, 2000);
  EXPECT_TRUE(low > 0 && low < 384) << low << img.command("rpm show");
  EXPECT_FALSE(has(img.console_log(), "spin: started")) << "the module starts later";
  ASSERT_TRUE(cpu_becomes(img, "806400000", 15000)) << img.command("clock cpu") << img.console_log();
  EXPECT_TRUE(has(img.console_log(), "spin: started")) << img.console_log();
  const std::string up = img.command("ulog CPUDyn0");
  EXPECT_TRUE(has(up, "(CurMips: 499) (NewMips: 806)")) << up;
  EXPECT_EQ(384u, rail_level_becomes(img, [](unsigned long long l) { return l == 384; }, 2000)) << img.command("rpm show");
  // It stays at the top while the module spins.
  usleep(500000);
  EXPECT_TRUE(has(img.command("clock cpu"), "\"hz\":806400000}"));
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kBootMs));
}

}  // namespace
