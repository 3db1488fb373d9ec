// The power chip of a booted image seen from outside: the firmware finds
// both of its SPMI slaves at start-up, and the inventory, the clock, the
// analog world and the PWM block answer on the control socket. A module's
// battery requests reach the charger over I2C bus 2.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

TEST(SystemPmic, StartUpReadsBothSlavesOverSpmi) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string log = img.command("spmi log");
  ASSERT_NE(log.find("\"ok\":true"), std::string::npos) << log;
  // Detection: the revision bytes of slave 0 (minor, major, type 0x51, model).
  EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":0,\"addr\":\"0x0102\",\"bytes\":\"00025103\"}"), std::string::npos)
      << log;
  // Discovery: the seven information bytes of each peripheral of both slaves.
  EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":1,\"addr\":\"0x0100\",\"bytes\":\"00000002510300\"}"), std::string::npos)
      << log;
  EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":0,\"addr\":\"0x0800\",\"bytes\":\"00000000010400\"}"), std::string::npos)
      << log;
  // The rails are the power processor's: "rpm show" lists those it holds votes for.
  const std::string rpm = img.command("rpm show");
  EXPECT_NE(rpm.find("\"rails\":["), std::string::npos) << rpm;
  const std::string inv = img.command("pmic");
  EXPECT_NE(inv.find("{\"slave\":0,\"peripheral\":\"0x60\",\"type\":\"0x07\",\"subtype\":\"0x01\"}"), std::string::npos)
      << inv;
  EXPECT_NE(img.command("rtc set 1700000000").find("\"rtc\":1700000000"), std::string::npos);
  // The analog world and the PWM block answer beside it.
  EXPECT_NE(img.command("adc set vbatt 3550").find("\"vbatt_mv\":3550"), std::string::npos);
  EXPECT_NE(img.command("pwm").find("{\"instance\":0,\"enabled\":false,\"period\":0,\"high\":0}"), std::string::npos);
  EXPECT_NE(img.command("charger set 0x39 0x10").find("\"0x39\":\"0x10\""), std::string::npos);
  EXPECT_NE(img.command("spmi nonsense").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  // The power key is PON interrupt 0: the power-off sequence starts.
  EXPECT_NE(img.command("key").find("\"ok\":true"), std::string::npos);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; i++) {
    seen = img.console_log().find("sys_m: power key") != std::string::npos;
    if (!seen) usleep(20000);
  }
  EXPECT_TRUE(seen) << img.console_log();
}

// The charger is probed and found unusable (register 0x39 bit 4) at the
// first query: the module's request 0x10450 answers -210001, the battery
// level is still answered from the ADC, and the bus carried the charger's
// address byte.
TEST(SystemPmic, UnusableChargerRefusesTheModulesChargerRequests) {
  testsupport::TempDir tmp{"pmic_test_"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, BATTERY_MODULE_SIGNED_IMAGE, "battery.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app{state, "MODULE battery.bin: battery: "};
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting", 30000)) << app.text();
  EXPECT_NE(img.command("charger set 0x39 0x10").find("\"0x39\":\"0x10\""), std::string::npos);
  EXPECT_NE(img.command("adc set vbatt 3550").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(img.command("i2c add 1 0x50 regs").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(app.wait_line("done", 30000)) << app.text();
  EXPECT_NE(app.text().find("request 1044d = 0 value 50"), std::string::npos) << app.text();
  EXPECT_NE(app.text().find("request 10450 = -210001"), std::string::npos) << app.text();
  EXPECT_NE(app.text().find("request 1044e = -210001"), std::string::npos) << app.text();
  const std::string log = img.command("i2c log");
  EXPECT_NE(log.find("\"byte\":\"0x24\",\"ack\":true"), std::string::npos) << log;
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
}

// The power chip's clock has its own supply: it runs on while the process
// is killed and while it is not running, so a restart finds the host's time
// (the state folder's "rtc" file holds when it was written), not the time
// it had at the last boot.
TEST(SystemPmic, TheClockRunsOnWhileTheImageIsKilled) {
  testsupport::TempDir tmp{"pmic_rtc_"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto host_s = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The clock's whole seconds, read between two host times: on a loaded
  // host the answer can take its time, so the clock's offset from the
  // host is known to lie within what the two times allow.
  struct Read {
    double before, after;
    long long rtc;
  };
  const auto read_rtc = [&](ImageProcess &img) {
    Read r{host_s(), 0, -1};
    const std::string j = img.command("rtc");
    r.after = host_s();
    const auto at = j.find("\"rtc\":");
    if (at != std::string::npos) r.rtc = std::atoll(j.c_str() + at + 6);
    return r;
  };
  Read first{};
  {
    ImageProcess img({"--state", state});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
    const long long set = (long long)std::time(nullptr) - 100;  // set back, so the file is the clock's only source
    ASSERT_NE(img.command("rtc set " + std::to_string(set)).find("\"ok\":true"), std::string::npos);
    first = read_rtc(img);
    ASSERT_GE(first.rtc, 0);
    img.send_signal(SIGKILL);
    img.wait_exit(10000);
  }
  sleep(3);
  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const Read second = read_rtc(img);
  // The offset (clock minus host) from the first read, widened by the half
  // second the power-on rounds the clock to, bounds the second read.
  const double low = first.rtc - first.after - 0.5, high = first.rtc + 1 - first.before + 0.5;
  EXPECT_GE(second.rtc, (long long)std::floor(second.before + low)) << "the clock lost the time it was killed";
  EXPECT_LE(second.rtc, (long long)std::floor(second.after + high)) << "the clock ran ahead of the host";
}

}  // namespace
