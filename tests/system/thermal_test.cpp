// The thermal engine seen from outside: a cold sensor restricts the VDD
// (the modem's "cpuv_restriction_cold" level and both rail floors), a hot
// one caps the CPU, readings reach the diagnostic tool as log 0x14D8, and
// a restarted modem is told the level again. Temperatures are set on the
// TSENS model through the control socket; everything after that runs the
// engine's own road (threshold interrupt, sensor thread, monitor, devices).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app_console.h"
#include "diag_tool.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

// A number after "key": in the object named group ("levels" or
// "received") of `modem tmd`, or at the top of a reply; -1 when absent.
long field(const std::string &s, const std::string &group, const std::string &key) {
  size_t at = group.empty() ? 0 : s.find("\"" + group + "\":{");
  if (at == std::string::npos) return -1;
  at = s.find("\"" + key + "\":", at);
  if (at == std::string::npos) return -1;
  return std::strtol(s.c_str() + at + key.size() + 3, nullptr, 10);
}

// Polls until pred holds (host time, bounded generously: a loaded machine
// must not turn a slow poll into a failure).
template <class F>
bool eventually(F pred, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class Thermal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(img_.wait_status("\"all_groups_done\":true", 30000)) << img_.console_log(); }
  void TearDown() override {
    const std::string r = img_.command("shutdown");
    EXPECT_TRUE(ok(r)) << r << "\n" << img_.console_log().substr(img_.console_log().size() > 6000 ? img_.console_log().size() - 6000 : 0);
    EXPECT_EQ(0, img_.wait_exit(30000));
  }
  long cold_level() { return field(img_.command("modem tmd"), "levels", "cpuv_restriction_cold"); }
  long cold_sent() { return field(img_.command("modem tmd"), "received", "cpuv_restriction_cold"); }
  long floor(int id) { return field(img_.command("rpm value ldoa " + std::to_string(id) + " 0 vfl"), "", "value"); }
  void set(int sensor, int milli_c) {
    const std::string r = img_.command("thermal tsens " + std::to_string(sensor) + " " + std::to_string(milli_c));
    ASSERT_TRUE(ok(r)) << r;
  }
  ImageProcess img_{std::vector<std::string>{"--virtual-time"}};
};

TEST_F(Thermal, ColdRestrictsTheVddAndARestartedModemHearsItAgain) {
  // Start-up holds the restriction until the monitor's first pass finds 30
  // degrees everywhere; then the modem has level 0 and the floors are off.
  ASSERT_TRUE(eventually([&] { return cold_sent() >= 1 && cold_level() == 0 && floor(1) != 256; }))
      << img_.command("modem tmd") << img_.command("rpm show");

  set(0, 4000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 1 && floor(1) == 256 && floor(4) == 256; }))
      << img_.command("modem tmd") << img_.command("rpm value ldoa 1 0 vfl") << img_.command("rpm value ldoa 4 0 vfl");

  const long sent = cold_sent();
  const std::string restart = img_.command("modem restart 500");
  ASSERT_TRUE(ok(restart)) << restart;
  EXPECT_TRUE(eventually([&] { return cold_sent() > sent && cold_level() == 1; })) << img_.command("modem tmd");

  set(0, 11000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 0 && floor(1) != 256 && floor(4) != 256; }))
      << img_.command("modem tmd") << img_.command("rpm value ldoa 1 0 vfl");
}

// On the host's clock, with the spin module keeping the CPU at its top level.
TEST(ThermalHot, HotCapsTheBusyCpu) {
  testsupport::TempDir tmp("thermal_hot_");
  const std::string state = tmp.path() + "/state";
  const auto installed = testsupport::install_app(FSPUT_PATH, tmp.path(), state, SPIN_MODULE_SIGNED_IMAGE, "spin.bin");
  ASSERT_EQ(0, installed.code) << installed.err;
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  auto cpu_hz = [&] { return field(img.command("clock cpu"), "", "hz"); };
  auto set = [&](int sensor, int milli_c) {
    const std::string r = img.command("thermal tsens " + std::to_string(sensor) + " " + std::to_string(milli_c));
    EXPECT_TRUE(ok(r)) << r;
  };
  ASSERT_TRUE(eventually([&] { return cpu_hz() == 806400000; })) << "the CPU at its top level: " << img.command("clock cpu");
  // The three CPU sections ask 1190400, 1094400 and 800000 kHz; the CPU
  // takes the highest level not above the lowest ceiling.
  set(4, 99000);
  EXPECT_TRUE(eventually([&] { return cpu_hz() == 499200000; })) << img.command("clock cpu");
  set(4, 95000);
  EXPECT_TRUE(eventually([&] { return cpu_hz() == 806400000; })) << img.command("clock cpu");

  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

// Readings reach the diagnostic tool as log 0x14D8 while it asks for them.
TEST_F(Thermal, ReadingsReachTheDiagnosticTool) {
  const std::string port = testsupport::diag_port(img_);
  ASSERT_NE(port, "");
  auto listening = std::async(std::launch::async, [&] {
    return testsupport::diag_tool(port, "logs mask 1 0x4d8", "--linger 10 --until '0x14d8'");
  });
  // Each crossing fires the sensor's threshold and logs a reading; keep
  // crossing until the tool, once its mask is in, has seen one.
  for (int t = 99000; listening.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready;
       t = t == 99000 ? 95000 : 99000)
    set(4, t);
  const auto lines = listening.get();
  std::string all;
  for (const auto &l : lines) all += l;
  EXPECT_NE(testsupport::diag_line(lines, "\"code\": \"0x14d8\""), "") << all;
}

// Bad input on the control socket: an unknown sensor and a temperature out
// of range are refused, and the engine runs on.
TEST_F(Thermal, BadSensorCommandsAreRefused) {
  for (const char *bad : {"thermal tsens 5 30000", "thermal tsens -1 30000", "thermal tsens 0 x", "thermal tsens"})
    EXPECT_FALSE(ok(img_.command(bad))) << bad;
  set(0, 4000);
  EXPECT_TRUE(eventually([&] { return cold_level() == 1; })) << img_.command("modem tmd");
}

// Boots an image whose file system holds text as the thermal configuration
// file, runs check on it, then shows the built-ins still run: a cold sensor
// 0 restricts the VDD.
template <class F>
void with_config_file(const std::string &text, F &&check) {
  testsupport::TempDir tmp("thermal_file_");
  const std::string state = tmp.path() + "/state", conf = tmp.path() + "/thermal-engine.conf";
  testsupport::write_host(conf, text);
  const auto put = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                          {"--state", state, "mkdir", "/nv/item_files/thermal-engine", "put", conf,
                                           "/nv/item_files/thermal-engine/thermal-engine.conf"});
  ASSERT_EQ(0, put.code) << put.err;
  ImageProcess img({"--virtual-time", "--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  auto cold = [&] { return field(img.command("modem tmd"), "levels", "cpuv_restriction_cold"); };
  ASSERT_TRUE(eventually([&] { return cold() == 0; })) << img.command("modem tmd");
  check(img);

  const std::string r = img.command("thermal tsens 0 4000");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_TRUE(eventually([&] { return cold() == 1; })) << img.command("modem tmd");
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

// A configuration file with a one-line change of a built-in, a section on
// a sensor that does not exist and one whose action names no device: the
// log says so, the bad sections stay out and the built-ins keep running.
TEST(ThermalFile, BadSectionsAreLoggedAndTheBuiltInsRun) {
  with_config_file("[CPU-MONITOR0]\nthresholds 98000\n\n"
                   "[BAD-SENSOR]\nalgo_type monitor\nsensor tsens_tz_sensor7\nthresholds 50000\n"
                   "thresholds_clr 45000\nactions cpu\naction_info 800000\n\n"
                   "[BAD-ACTION]\nalgo_type monitor\nsensor tsens_tz_sensor1\nthresholds 50000\n"
                   "thresholds_clr 45000\nactions fan\naction_info 1\n",
                   [](ImageProcess &img) {
                     // The engine reads its file as it starts, which a loaded
                     // host may hold back past the built-ins' first levels.
                     std::string warn;
                     for (const char *line :
                          {"Unknown sensor tsens_tz_sensor7", "Unknown action 'fan'", "Error adding device"})
                       EXPECT_TRUE(eventually([&] {
                         warn = img.command("ulog therm WarningError");
                         return warn.find(line) != std::string::npos;
                       })) << line << "\n" << warn;
                     const std::string info = img.command("ulog therm Info");
                     EXPECT_NE(info.find("Import CPU-MONITOR0"), std::string::npos) << info;
                     EXPECT_EQ(info.find("Import BAD-SENSOR"), std::string::npos) << info;
                   });
}

// Whole files the engine cannot use, each with its warning line: one too
// large for the 2,048-byte buffer, one whose section header has no "]", and
// a section whose two thresholds name 17 devices (the image has nine: the
// others are unknown, and the section cannot get its device clients).
TEST(ThermalFile, UnusableFilesAreLoggedAndTheBuiltInsRun) {
  const std::string change = "[CPU-MONITOR0]\nthresholds 98000\n";
  const struct {
    std::string text, warning;
  } cases[] = {
      {change + std::string(2049 - change.size(), '\n'), "Config file too large (2049 bytes), max 2047"},
      {"[CPU-MONITOR0\nthresholds 98000\n",
       "Failed to parse config file '/nv/item_files/thermal-engine/thermal-engine.conf'"},
      {"[SEVENTEEN]\nalgo_type monitor\nsensor tsens_tz_sensor1\nthresholds 50000 60000\n"
       "thresholds_clr 45000 55000\n"
       "actions cpu+modem+modem_cx+modem_proc+modem_proc_current+vdd_restriction+mx_min_request+none "
       "cx_min_request+fan0+fan1+fan2+fan3+fan4+fan5+fan6+fan7\n"
       "action_info 1+1+1+1+1+1+1+1 1+1+1+1+1+1+1+1\n",
       "Error adding device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.warning);
    with_config_file(c.text, [&](ImageProcess &img) {
      std::string warn;
      EXPECT_TRUE(eventually([&] {
        warn = img.command("ulog therm WarningError");
        return warn.find(c.warning) != std::string::npos;
      })) << warn;
    });
  }
}

}  // namespace
