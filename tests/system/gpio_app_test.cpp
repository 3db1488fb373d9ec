// The GPIO pins from an application's side: examples/gpioapp in
// "/mod/appcfg.ini" of a hardware-variant-1 appsimage (its factory record
// says so) opens "/dev/GPIO3", chip GPIO 49 on that variant, and
// "/dev/GPIO1", chip GPIO 28. The control socket drives the pins: "gpio 49
// 1" is the level the application reads, and ten rising edges on pin 3 are
// the ten counts of mode 1 (the serial driver knows the variant from the
// factory record, so chip GPIO 49 is not the first UART's DTR); one rising
// edge on pin 1 is the callback of mode 0, and then the application drives
// that pin low as an output. Bad requests are refused and the image runs
// on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;
constexpr int kPin3 = 49, kPin1 = 28;  // chip GPIOs on variant 1

class GpioApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(state_);
    testsupport::write_host(state_ + "/factory.ini", "hw_config=00010000\n");
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, GPIOAPP_MODULE_SIGNED_IMAGE, "gpioapp.bin");
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string console() const { return app_.text(); }
  bool wait_line(const std::string &step) const { return app_.wait_line(step, kBootMs); }

  static void drive(ImageProcess &img, int pin, int level) {
    const std::string r = img.command("gpio " + std::to_string(pin) + " " + std::to_string(level));
    EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  }

  testsupport::TempDir tmp_{"gpio_app_test_"};
  std::string state_ = tmp_.path() + "/state";
  AppConsole app_{state_, "MODULE gpioapp.bin: gpioapp: "};
};

TEST_F(GpioApp, ReadsCountsAndCallsBackOnTheControlSocketsEdges) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  ASSERT_TRUE(wait_line("waiting for level 1")) << console();
  drive(img, kPin3, 1);
  EXPECT_NE(img.command("gpio " + std::to_string(kPin3)).find("\"level\":1"), std::string::npos);
  ASSERT_TRUE(wait_line("level 1")) << console();

  ASSERT_TRUE(wait_line("counting")) << console();
  // Edges a few milliseconds apart, as a signal the counter is meant for:
  // two edges closer than the interrupt's service are one pending edge to
  // the controller, on the hardware as here, so each next edge waits until
  // the last one's interrupt is serviced (late on a loaded machine).
  for (int i = 0; i < 10; i++) {
    drive(img, kPin3, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drive(img, kPin3, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pin;
    while ((pin = img.command("gpio " + std::to_string(kPin3))).find("\"pending\":0") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(pin.find("\"pending\":0"), std::string::npos) << "edge " << i << " never serviced: " << pin;
  }
  ASSERT_TRUE(wait_line("counted ")) << console();
  EXPECT_NE(console().find("MODULE gpioapp.bin: gpioapp: counted 10\n"), std::string::npos) << console();

  ASSERT_TRUE(wait_line("waiting for a callback")) << console();
  drive(img, kPin1, 0);
  drive(img, kPin1, 1);
  ASSERT_TRUE(wait_line("callback pin 1")) << console();
  // Once the outside lets go, the pin shows what the module drives.
  ASSERT_TRUE(wait_line("wrote 0")) << console();
  const std::string pin = img.command("gpio " + std::to_string(kPin1) + " release");
  EXPECT_NE(pin.find("\"level\":0,\"output\":true"), std::string::npos) << pin;
  EXPECT_TRUE(wait_line("bad requests refused")) << console();
  EXPECT_TRUE(wait_line("done")) << console();

  const std::string crash = img.command("crash");
  EXPECT_EQ(crash.find("\"crash\":true"), std::string::npos) << crash;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

}  // namespace
