// The I2C masters from an application's side: examples/buses in
// "/mod/appcfg.ini" waits until the register-file device at 0x50 on bus 1
// answers (the control socket adds it), writes 16 registers and reads them
// back through its callbacks, and sees instance 13 and 0, a 17th open, a
// missing context and a NACKing address refused. `i2c log` shows the
// address byte, the chunks and STOP. On SPI it reads the flash's JEDEC id
// through 0x103A3, gets its bytes echoed with loopback on, and its 13th
// queued transfer answers 6 (queue full) or 0 (the bus took one first). The image runs on.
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

TEST(BusesApp, I2cAndSpiFromAModule) {
  testsupport::TempDir tmp{"buses_app_test_"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, BUSES_MODULE_SIGNED_IMAGE, "buses.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  AppConsole app{state, "MODULE buses.bin: buses: "};

  ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting for the device", kBootMs)) << app.text();
  EXPECT_NE(img.command("i2c add 1 0x50 regs").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(app.wait_line("i2c read back 16 registers", kBootMs)) << app.text();
  const std::string log = img.command("i2c log");
  EXPECT_NE(log.find("\"op\":\"start\",\"byte\":\"0xa0\",\"ack\":true"), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"write\",\"count\":17"), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"read\",\"count\":16"), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"stop\""), std::string::npos) << log;
  ASSERT_TRUE(app.wait_line("i2c nack 0x1", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("spi id 5a 40 14", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("spi loopback echoed", kBootMs)) << app.text();
  // The 13th is refused (6) only when the bus has taken none of the twelve
  // before it; the driver's own test fills its queue for certain.
  ASSERT_TRUE(app.wait_line("spi 13th queued ", kBootMs)) << app.text();
  const bool answered = app.text().find("spi 13th queued 6") != std::string::npos ||
                        app.text().find("spi 13th queued 0") != std::string::npos;
  EXPECT_TRUE(answered) << app.text();
  const std::string spi = img.command("spi log");
  EXPECT_NE(spi.find("\"out\":\"9f000000\",\"in\":\"ff5a4014\""), std::string::npos) << spi;
  ASSERT_TRUE(app.wait_line("done", kBootMs)) << app.text();
  EXPECT_EQ(app.text().find("buses: FAILED"), std::string::npos) << app.text();

  const std::string crash = img.command("crash");
  EXPECT_EQ(crash.find("\"crash\":true"), std::string::npos) << crash;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << app.text();
}

}  // namespace
