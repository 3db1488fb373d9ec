// File programming on the diagnostic port against the modem stand-in:
// without the boot loader's programming flag eleven 0x55 bytes change
// nothing; after `boot xfp 0x20` and a restart they switch the port, a
// chunked transfer with its checksum lands in the modem's file store and is
// saved under its data type's index, the file mode makes a directory and
// writes a padded file into the flash file system, and a wrong checksum
// closes without a save. The same protocol on the UART: after three 0x55
// bytes on the data port "/dev/tty0" it programs the modem and writes files,
// with its log lines on "/dev/tty1", while the diagnostic port keeps serving
// the tool and no longer switches. Mode 0x10 opens only the log port, and a
// status byte the data port cannot send ends in "XFP_174" and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "hw/uart.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::diag_line;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

// The port of the boot that wrote the n-th port line of the state's console.
std::string nth_port(const ImageProcess &img, size_t n) {
  const std::string key = "hw: diag port tcp ";
  for (int i = 0; i < 400; i++) {
    const std::string log = img.console_log();
    size_t at = std::string::npos, seen = 0;
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) at = p, seen++;
    if (seen >= n) return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::vector<std::string> statuses(const std::vector<std::string> &lines) {
  std::vector<std::string> s;
  const std::string key = "\"status\": \"";
  for (const auto &l : lines) {
    const size_t at = l.find(key);
    if (at != std::string::npos) s.push_back(l.substr(at + key.size(), l.find('"', at + key.size()) - at - key.size()));
  }
  return s;
}

// What a case that found the programming session silent prints: where
// the image's threads wait, what the USB host saw, and the console's end.
std::string silence_report(ImageProcess &img) {
  return "usb: " + img.command("usb info") + "\n" + img.thread_stacks() + "\nconsole end:\n" +
         testsupport::last_bytes(img.console_log(), 6000);
}

std::string hex(const std::string &bytes) {
  std::string h;
  char b[3];
  for (unsigned char c : bytes) std::snprintf(b, sizeof b, "%02x", c), h += b;
  return h;
}

// Asks the first boot for the programming boot (mode byte in hex, 0x20 by
// default), boots again on its state and waits for the modem's diagnostic
// service; *port is the new boot's diagnostic port.
void reboot_programming(ImageProcess &first, std::unique_ptr<ImageProcess> &second, std::string *port,
                        const std::string &mode = "20") {
  EXPECT_NE(std::string::npos, first.command("boot xfp " + mode).find("0x" + mode));
  EXPECT_NE(std::string::npos, first.command("shutdown").find("\"ok\":true"));
  ASSERT_EQ(0, first.wait_exit(kBootMs));
  second = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", first.state_dir()});
  ASSERT_TRUE(second->wait_status("\"all_groups_done\":true", kBootMs)) << first.console_log();
  // The console of a boot on the first one's state goes to its folder, after the first boot's.
  *port = nth_port(first, 2);
  ASSERT_FALSE(port->empty()) << first.console_log();
  // The modem's diagnostic service is up once it has sent its first control message.
  for (int i = 0; i < 100 && second->command("modem diag masks").find("control messages 0") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST(SystemXfp, ProgrammingAndFileModeNeedTheBootFlag) {
  const std::string data = "configuration block of forty bytes here!";  // 40 bytes: 4 frames of 8-word chunks
  ASSERT_EQ(data.size(), 40u);
  const std::string file = "twenty-one bytes long";  // odd: padded
  const std::string session = "start ; prog 18 8 " + hex(data) + " ; files on ; mkdir /xfpdir ; put /xfpdir/a.bin 8 " +
                              hex(file) + " ; rm /xfpdir/none ; files off";

  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kBootMs)) << first.console_log();
  const std::string port1 = nth_port(first, 1);
  ASSERT_FALSE(port1.empty()) << first.console_log();
  // No flag: nothing answers, and the port still serves requests.
  EXPECT_EQ(statuses(testsupport::diag_tool(port1, "xfp start", "--timeout 1")), std::vector<std::string>{"none"});
  EXPECT_NE("", diag_line(testsupport::diag_tool(port1, "raw 00"), "\"kind\": \"version\""));
  std::unique_ptr<ImageProcess> boot2;
  std::string port2;
  ASSERT_NO_FATAL_FAILURE(reboot_programming(first, boot2, &port2));
  ImageProcess &second = *boot2;

  const auto lines = testsupport::diag_tool(port2, "xfp '" + session + "'");
  const std::vector<std::string> want = {
      "0xa0",                                  // start
      "0xa0", "0xa0", "0xa0", "0xa0", "0xa0",  // four pieces and the checksum (close and save)
      "0xa0",                                  // files on
      "0xa0", "0xa0",                          // mkdir
      "0xa0", "0xa0", "0xa0", "0xa0", "0xa0", "0xa0",  // put: path, open, three pieces, checksum
      "0xa0", "0xa0",                          // rm of a missing path
      "0xa0",                                  // files off
  };
  EXPECT_EQ(statuses(lines), want) << silence_report(second);
  const std::string files = second.command("modem diag files");
  EXPECT_NE(std::string::npos, files.find("GIAX:40:" + hex(data))) << files;
  EXPECT_NE(std::string::npos, files.find("saved 2")) << files;  // data type 18
  // A wrong checksum closes without a save; the protocol then ignores frames.
  EXPECT_EQ(statuses(testsupport::diag_tool(port2, "xfp prog 16 8 0011 badsum")), (std::vector<std::string>{"0xa0", "0xb6"}));
  EXPECT_EQ(statuses(testsupport::diag_tool(port2, "xfp test", "--timeout 1")), std::vector<std::string>{"none"});
  EXPECT_EQ(second.command("modem diag files").find("saved 2 "), std::string::npos);
  EXPECT_NE(std::string::npos, second.command("boot xfp off").find("off"));
  EXPECT_NE(std::string::npos, second.command("shutdown").find("\"ok\":true"));
  ASSERT_EQ(0, second.wait_exit(kBootMs));

  testsupport::TempDir tmp("xfp_test_");
  const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                        {"--state", first.state_dir(), "get", "/xfpdir/a.bin", tmp.path() + "/a.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::read_host(tmp.path() + "/a.bin"), file);
}

// The image's UART n pty, host end, once the firmware has opened the UART.
std::string uart_pty(ImageProcess &img, int n) {
  for (int i = 0; i < 400; i++) {
    const std::string host = testsupport::json_string(img.command("uart " + std::to_string(n) + " info"), "host");
    if (!host.empty()) return host;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(SystemXfp, UartTransportNeedsTheBootFlag) {
  const std::string data = "modem configuration over the uart!!!";  // 36 bytes: 3 frames of 8-word chunks
  ASSERT_EQ(data.size(), 36u);
  const std::string file = "uart file, odd length";  // 21 bytes: padded
  ImageProcess first;
  ASSERT_TRUE(first.wait_status("\"all_groups_done\":true", kBootMs)) << first.console_log();
  {
    // No flag: the 0x55 bytes are line noise to the AT port, which answers on.
    testsupport::HostPty at(uart_pty(first, 1));
    ASSERT_TRUE(at.ok());
    at.send("UUU\rAT\r");
    EXPECT_TRUE(at.read_until("OK\r\n", 10000)) << at.got();
  }
  std::unique_ptr<ImageProcess> boot2;
  std::string port2;
  ASSERT_NO_FATAL_FAILURE(reboot_programming(first, boot2, &port2));
  ImageProcess &second = *boot2;
  testsupport::HostPty log(uart_pty(second, 3));
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(log.read_until("XFP_WAIT", 20000)) << log.got();
  const std::string session = "start 3 ; prog 17 8 " + hex(data) + " ; files on ; put /uart.bin 8 " + hex(file) +
                              " ; files off";
  const auto lines = testsupport::diag_tool(uart_pty(second, 1), "xfp '" + session + "'");
  const std::vector<std::string> want = {
      "0xa0",                          // start
      "0xa0", "0xa0", "0xa0", "0xa0",  // three pieces and the checksum (close and save)
      "0xa0",                          // files on
      "0xa0", "0xa0", "0xa0", "0xa0", "0xa0", "0xa0",  // put: path, open, three pieces, checksum
      "0xa0",                          // files off
  };
  EXPECT_EQ(statuses(lines), want);
  const std::string files = second.command("modem diag files");
  EXPECT_NE(std::string::npos, files.find("GIAX:36:" + hex(data))) << files;
  EXPECT_NE(std::string::npos, files.find("saved 1")) << files;  // data type 17
  // The log port carries the banner and the protocol's lines.
  EXPECT_TRUE(log.read_until("AFS_MODE_END", 5000)) << log.got();
  EXPECT_NE(std::string::npos, log.got().find("XFPlog"));
  EXPECT_NE(std::string::npos, log.got().find("CMD_PROG"));
  // The diagnostic port serves requests and does not switch any more.
  EXPECT_EQ(statuses(testsupport::diag_tool(port2, "xfp start", "--timeout 1")), std::vector<std::string>{"none"});
  EXPECT_NE("", diag_line(testsupport::diag_tool(port2, "raw 00"), "\"kind\": \"version\""));
  // The main task held by the protocol still lets the system shut down.
  EXPECT_NE(std::string::npos, second.command("boot xfp off").find("off"));
  EXPECT_NE(std::string::npos, second.command("shutdown").find("\"ok\":true"));
  ASSERT_EQ(0, second.wait_exit(kBootMs));

  testsupport::TempDir tmp("xfp_uart_test_");
  const auto r = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                        {"--state", first.state_dir(), "get", "/uart.bin", tmp.path() + "/u.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::read_host(tmp.path() + "/u.bin"), file);
}

// A normal boot, then the programming boot of a mode on its state, with
// the log port "/dev/tty1" open.
class SystemXfpUart : public ::testing::Test {
 protected:
  // Boots into mode (hex) and reads the log port until text arrives.
  void boot_into(const std::string &mode, const std::string &text) {
    ASSERT_TRUE(first_.wait_status("\"all_groups_done\":true", kBootMs)) << first_.console_log();
    ASSERT_NO_FATAL_FAILURE(reboot_programming(first_, second_, &port_, mode));
    log_ = std::make_unique<testsupport::HostPty>(uart_pty(*second_, 3));
    ASSERT_TRUE(log_->ok());
    ASSERT_TRUE(log_->read_until(text, 20000)) << log_->got();
  }

  ImageProcess first_;
  std::unique_ptr<ImageProcess> second_;
  std::string port_;  // the programming boot's diagnostic port
  std::unique_ptr<testsupport::HostPty> log_;
};

// Mode 0x10 opens the log port and nothing else: the banner, no status byte,
// the data port never opened (and so no AT port either), the diagnostic port
// a plain one; the parked main task still lets the system shut down.
TEST_F(SystemXfpUart, LogOnlyModeOpensTheLogPortAlone) {
  ASSERT_NO_FATAL_FAILURE(boot_into("10", "XFPlog"));
  // The other modes open the data port right after the banner; these
  // exchanges give this one the time to have done so.
  EXPECT_EQ(statuses(testsupport::diag_tool(port_, "xfp start", "--timeout 1")), std::vector<std::string>{"none"});
  EXPECT_NE("", diag_line(testsupport::diag_tool(port_, "raw 00"), "\"kind\": \"version\""));
  const std::string data = second_->command("uart 1 info");
  EXPECT_EQ("off", testsupport::json_string(data, "power")) << data;
  EXPECT_EQ(0, testsupport::json_number(data, "tx_bytes")) << data;
  log_->drain(200);
  EXPECT_EQ(std::string::npos, log_->got().find("XFP_")) << log_->got();
  EXPECT_NE(std::string::npos, second_->command("boot xfp off").find("off"));
  EXPECT_NE(std::string::npos, second_->command("shutdown").find("\"ok\":true"));
  EXPECT_EQ(0, second_->wait_exit(kBootMs)) << first_.console_log();
}

// A status byte the data port cannot send stops the protocol: its code on
// the log port, then a restart. With hardware flow control (mode 0x31) the
// host holding CTS low stops the line; the statuses fill the transmit FIFO,
// the next one stays in the transmitter and the one after it finds the port
// still busy.
TEST_F(SystemXfpUart, UnsentStatusLogsItsCodeAndRestarts) {
  constexpr int kResetExitCode = 3;
  const std::string test_cmd("\x54\x41\x02\x00\x32\x41", 6);  // the six-byte test command, answered 0xA0
  std::string commands;
  for (uint32_t i = 0; i < HW_UART_FIFO_BYTES + 8; i++) commands += test_cmd;
  ASSERT_NO_FATAL_FAILURE(boot_into("31", "XFP_WAIT"));
  testsupport::HostPty data(uart_pty(*second_, 1));
  ASSERT_TRUE(data.ok());
  // A quiet line starts the protocol with its first status.
  ASSERT_TRUE(data.read_until("\xa0", 40000)) << log_->got();
  EXPECT_NE(std::string::npos, second_->command("uart 1 cts 0").find("\"cts\":0"));
  data.send(commands);
  EXPECT_TRUE(log_->read_until("\n\rXFP_174\n\r", 30000)) << log_->got();
  EXPECT_EQ(kResetExitCode, second_->wait_exit(kBootMs)) << first_.console_log();
}

}  // namespace
