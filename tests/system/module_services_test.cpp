// The module services from an application's side: the sample application
// m2mservices in "/mod/appcfg.ini" of appsimage reads the identity (the
// factory record's from "<state>/factory.ini" among it), moves
// 2500 bytes of an NV item, sets and reads "/dev/rtc0", reads and sets the
// power-saving timers, hears the modem's power-saving status as event 7
// and restarts the module through the power service; it also lists the
// modem's configuration packages (from "<state>/modem/mbn.ini") and
// selects one. The restart request ends the run with the restart's code and no crash record; the next boot
// finds the clock it set and runs the application again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr int kRestartExitCode = 3;
constexpr const char *kApp = "MODULE m2mservices.bin: m2mservices: ";

class ModuleServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The factory record the board writes when it makes the NAND image:
    // the serial and hardware bytes given here; a bad line keeps its default.
    std::filesystem::create_directories(state_);
    write_host(state_ + "/factory.ini", "# production\nserial = MS-4711-0042\nhw_config=0A0B0C0D\nunit_id=0\n");
    // The modem's configuration packages; the bad line is skipped.
    std::filesystem::create_directories(state_ + "/modem");
    write_host(state_ + "/modem/mbn.ini",
               "# packages\nGeneric_3GPP = 0x0203, Generic 3GPP\nCarrier_X = 0x0105, Carrier X commercial\n"
               "no version here\nactive = Generic_3GPP\n");
    const auto r =
        testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, M2MSERVICES_MODULE_SIGNED_IMAGE, "m2mservices.bin");
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string console() const { return app_.text(); }
  bool wait_line(const std::string &step, size_t n = 1) const { return app_.wait_line(step, kBootMs, n); }

  TempDir tmp_{"module_services_test_"};
  std::string state_ = tmp_.path() + "/state";
  testsupport::AppConsole app_{state_, kApp};
};

TEST_F(ModuleServices, TheSampleApplicationRunsEveryServiceAndRestartsTheModule) {
  {
    ImageProcess img({"--state", state_});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
    ASSERT_TRUE(wait_line("waiting for the power-saving status")) << console();
    const std::string log = console();
    for (const char *line : {"imei 356938035643809", "model YM-L1", "software YM-L1.01.002.B03",
                             "serial MS-4711-0042", "hardware 0A0B0C0D",
                             "nv item 4627 2500 bytes back", "rtc 2024-02-29 12:00", "psm active 36 periodic 71",
                             "pdc 2 packages", "pdc Carrier_X version 105\n", "pdc Generic_3GPP version 203 active",
                             "pdc description Carrier X commercial", "pdc after select Carrier_X version 105 pending"})
      EXPECT_NE(log.find(kApp + std::string(line)), std::string::npos) << line << "\n" << log;
    EXPECT_NE(img.command("modem psm status 0 99").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(wait_line("psm status event 7 periodic 99")) << console();
    EXPECT_TRUE(wait_line("power request of kind 7 answered -1")) << console();
    EXPECT_EQ(img.wait_exit(kBootMs), kRestartExitCode) << console();
  }
  // The NV item is the modem's, kept in its state.
  EXPECT_EQ(read_host(state_ + "/modem/nv/4627").size(), 3000u);
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  EXPECT_TRUE(wait_line("up again after the restart")) << console();
  // The clock's time base set in the first boot came back from its item
  // file: the date, and the time within a minute (the board's clock keeps
  // whole seconds, so a boot may start up to one behind).
  EXPECT_TRUE(wait_line("rtc kept 2024-02-29 1")) << console();
  const std::string log = console();
  EXPECT_TRUE(log.find(kApp + std::string("rtc kept 2024-02-29 12:0")) != std::string::npos ||
              log.find(kApp + std::string("rtc kept 2024-02-29 11:59")) != std::string::npos)
      << log;
  const std::string crash = img.command("crash");
  EXPECT_EQ(crash.find("\"crash\":true"), std::string::npos) << crash;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

}  // namespace
