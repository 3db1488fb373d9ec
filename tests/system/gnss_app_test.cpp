// The GNSS API from an application's side: examples/gnssapp in
// "/mod/appcfg.ini" opens a handle of module 3, enables position reports
// and NMEA and starts; the modem's fix set on the control socket reaches it
// as a 144-byte report (event 0) and as sentences (event 1). Bad requests
// are refused and the image runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

constexpr int kBootMs = 30000;

TEST(GnssApp, ReportsAndSentencesOfTheFixReachTheApplication) {
  const testsupport::TempDir tmp("gnss_app_test_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, GNSSAPP_MODULE_SIGNED_IMAGE, "gnssapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(state, "MODULE gnssapp.bin: gnssapp: ");
  testsupport::ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("bad requests refused", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting for a fix", kBootMs)) << app.text();
  img.command("modem gnss fix 45.4642 9.19 122 10 87.5 8");
  ASSERT_TRUE(app.wait_line("done", kBootMs)) << app.text();
  EXPECT_NE(app.text().find("gnssapp: report 144 bytes lat 45464200 lon 9190000 alt 122\n"), std::string::npos)
      << app.text();
  EXPECT_NE(app.text().find("gnssapp: nmea $GPGGA,"), std::string::npos) << app.text();
  EXPECT_NE(app.text().find(",4527.85200,N,00911.40000,E,1,08,"), std::string::npos) << app.text();
}

}  // namespace
