// The ADC and the temperature sensors from an application's side:
// examples/adcapp in "/mod/appcfg.ini" reads the battery, the amplifier's
// thermistor and the averaged crystal channel by name, and every
// temperature sensor, with the simulated world at its power-on values
// (3800 mV, 25 degrees everywhere). The image runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

TEST(AdcApp, ChannelsByNameAndTemperatureSensorsFromAModule) {
  testsupport::TempDir tmp{"adc_app_test_"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, ADCAPP_MODULE_SIGNED_IMAGE, "adcapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  AppConsole app{state, "MODULE adcapp.bin: adcapp: "};

  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("done", kBootMs)) << app.text();
  const std::string text = app.text();
  EXPECT_EQ(text.find("adcapp: FAILED"), std::string::npos) << text;
  EXPECT_NE(text.find("VBATT = 3800"), std::string::npos) << text;
  EXPECT_NE(text.find("PA_THERM = 25"), std::string::npos) << text;
  // 25 degrees in 1/1024 degrees, within the curve's interpolation.
  const size_t xo = text.find("XO_THERM_GPS = ");
  ASSERT_NE(xo, std::string::npos) << text;
  EXPECT_NEAR(std::stoi(text.substr(xo + 15)), 25600, 60) << text;
  EXPECT_NE(text.find("tsens 4 = "), std::string::npos) << text;

  const std::string crash = img.command("crash");
  EXPECT_EQ(crash.find("\"crash\":true"), std::string::npos) << crash;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << app.text();
}

}  // namespace
