// The application watchdog from an application's side: examples/wdogapp
// watches two of its tasks and kicks one; the other expires, the
// application's handler is called, and two checks later the firmware stops
// the application (it leaves the loaded modules). The same with a pin as
// the tick (wdoggpio, "/dev/GPIO1", chip GPIO 28 on hardware variant 1):
// each rising edge from the control socket's "gpio 28 0|1" is one tick,
// and nothing happens between edges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;
constexpr int kStopMs = 20000;
constexpr int kPin1 = 28;  // chip GPIO of "/dev/GPIO1" on variant 1
constexpr int kEdgeGapMs = 20;

struct Variant {
  const char *image;
  const char *name;
  bool pin;
};

class AppWatchdog : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(state_);
    testsupport::write_host(state_ + "/factory.ini", "hw_config=00010000\n");
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, GetParam().image, GetParam().name);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // True once the application has left the loaded modules.
  static bool wait_unloaded(ImageProcess &img, const std::string &name, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (img.command("module list").find(name) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static void rising_edge(ImageProcess &img) {
    for (int level : {0, 1}) {
      const std::string r = img.command("gpio " + std::to_string(kPin1) + " " + std::to_string(level));
      EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
      std::this_thread::sleep_for(std::chrono::milliseconds(kEdgeGapMs));
    }
  }

  testsupport::TempDir tmp_{"app_watchdog_test_"};
  std::string state_ = tmp_.path() + "/state";
  AppConsole app_{state_, std::string("MODULE ") + GetParam().name + ": wdogapp: "};
};

TEST_P(AppWatchdog, AnUnkickedTaskCallsBackThenStopsTheApplication) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("watching", kBootMs)) << app_.text();
  if (GetParam().pin) {
    // Without edges no tick comes: the application keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(app_.text().find("expired"), std::string::npos) << app_.text();
    ASSERT_NE(img.command("module list").find(GetParam().name), std::string::npos);
    // Two checks count task 2 down, the third finds it expired.
    for (int i = 0; i < 3; i++) rising_edge(img);
  }
  ASSERT_TRUE(app_.wait_line("expired task 2 user 0x55", kStopMs)) << app_.text();
  if (GetParam().pin)
    for (int i = 0; i < 3; i++) rising_edge(img);
  EXPECT_TRUE(wait_unloaded(img, GetParam().name, kStopMs)) << img.command("module list");
  // The image runs on, with no crash.
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << app_.text();
}

INSTANTIATE_TEST_SUITE_P(Ticks, AppWatchdog,
                         ::testing::Values(Variant{WDOGAPP_MODULE_SIGNED_IMAGE, "wdogapp.bin", false},
                                           Variant{WDOGGPIO_MODULE_SIGNED_IMAGE, "wdoggpio.bin", true}),
                         [](const auto &info) { return std::string(info.param.pin ? "Pin" : "Internal"); });

}  // namespace
