// The file service this processor hosts for the modem (0xE5), driven by
// the modem stand-in's client from the control socket: file requests,
// the special names and the listing, and the host commands the modem's
// AT parser sends (serial flow control, file delete, the LWM2M marker,
// the power-saving check, power-off).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr long kCtsFlow = 0x08;  // the UART core's transmitter obeys CTS
constexpr long kWriteCreate = 0x41, kReadWriteCreate = 0x42;

struct Booted {
  ImageProcess img;
  bool up = img.wait_status("\"all_groups_done\":true", kBootMs);
  long result(const std::string &line) { return json_number(img.command(line), "result"); }
  long open(const std::string &path, long flags) {
    const std::string r = img.command("modem file open " + path + " " + std::to_string(flags) + " 7");
    EXPECT_EQ(json_number(r, "cookie"), 7) << r;
    return json_number(r, "result") == 0 ? json_number(r, "fd") : -1;
  }
};

TEST(SystemModemFileService, FileRequestsSpecialNamesAndTheListing) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  // A 300-byte file: length 0 reads it whole; 2000 of a 3000-byte file
  // reads 1024 and says so.
  long fd = b.open("./core/f", kReadWriteCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(b.result("modem file write " + std::to_string(fd) + " " + std::string(300, 'a')), 0);
  EXPECT_EQ(b.result("modem file write " + std::to_string(fd)), 2) << "nothing to write";
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  fd = b.open("./core/f", 0);
  std::string r = b.img.command("modem file read " + std::to_string(fd) + " 0");
  EXPECT_EQ(json_number(r, "result"), 0) << r;
  EXPECT_EQ(json_number(r, "count"), 300) << r;
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  fd = b.open("./core/g", kReadWriteCreate);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(b.result("modem file write " + std::to_string(fd) + " " + std::string(1000, 'b')), 0);
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  fd = b.open("./core/g", 0);
  r = b.img.command("modem file read " + std::to_string(fd) + " 2000");
  EXPECT_EQ(json_number(r, "result"), 1) << r;
  EXPECT_EQ(json_number(r, "count"), 1024) << r;
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  r = b.img.command("modem file size ./core/g");
  EXPECT_EQ(json_number(r, "size"), 3000) << r;
  EXPECT_EQ(b.result("modem file size ./core/none"), 1);
  EXPECT_EQ(b.result("modem file close 9"), 1);

  // The listing of ./core: one line per entry, gone at the next close.
  fd = b.open("./core/five", kWriteCreate);
  EXPECT_EQ(b.result("modem file write " + std::to_string(fd) + " 12345"), 0);
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  fd = b.open("./m2m_dir_utils/m2m-list", kReadWriteCreate);
  ASSERT_GE(fd, 0);
  r = b.img.command("modem file read " + std::to_string(fd) + " 0");
  auto hex = [](const std::string &s) {
    static const char k[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += std::string{k[c >> 4], k[c & 15]};
    return h;
  };
  EXPECT_NE(json_string(r, "data").find(hex("M2MLIST:  \"five\",5\n")), std::string::npos) << r;
  EXPECT_NE(json_string(r, "data").find(hex("M2MLIST:  \"f\",300\n")), std::string::npos) << r;
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  EXPECT_EQ(b.result("modem file size ./m2m_dir_utils/m2m-list"), 1) << "removed at the close";

  // The power-saving check's answer: one byte; the check itself answers 0
  // while the notification setting is off.
  EXPECT_EQ(b.result("modem host psmurc-sent-check-req"), 0);
  fd = b.open("psmurc-sent-check-rsp", kReadWriteCreate);
  r = b.img.command("modem file read " + std::to_string(fd) + " 0");
  EXPECT_EQ(json_number(r, "count"), 1) << r;
  EXPECT_EQ(json_string(r, "data"), "00") << r;
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
}

TEST(SystemModemFileService, HostCommandsActOnThisProcessor) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  auto flow = [&] { return (json_number(b.img.command("uart 1 info"), "ctrl") & kCtsFlow) != 0; };
  EXPECT_FALSE(flow());
  // The AT engine opens its UART1 stream, and the second UART's user its
  // stream, once the start-up has ended: both are waited for.
  for (const char *tty : {"/dev/ttyHS0", "/dev/ttyHS1"})
    for (int i = 0; i < 100 && b.result(std::string("modem host stty -F ") + tty + " -crtscts") != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct Case {
    const char *text;
    long result;
  };
  for (const Case &c : {Case{"stty -F /dev/ttyHS0 crtscts", 0}, Case{"stty -F /dev/ttyHS0", 1},
                        Case{"stty -F /dev/ttyHS1 -crtscts", 0}, Case{"stty -F /dev/ttyHS0 unknown", 0},
                        Case{"echo 100 > /sys/devices/78b1000.uart/power/autosuspend_delay_ms", 0},
                        Case{"no such command", 1},
                        Case{"restore profile_00", 0 + 1},  // no Z or &F waits for it
                        Case{"lwm2m-cmd 1,2,3,4,5", 1}, Case{"lwm2m-cfg 1,1,coap://x", 1},
                        Case{"lwm2m-read 1,2,3,4,5", 0}, Case{"lwm2m-skip,7", 1}}) {
    EXPECT_EQ(b.result(std::string("modem host ") + c.text), c.result) << c.text;
  }
  EXPECT_TRUE(flow()) << "stty crtscts on UART1";
  EXPECT_EQ(b.result("modem host stty -F /dev/ttyHS0 -crtscts"), 0);
  EXPECT_FALSE(flow());

  // "pdp_ctx" brings a data context up and down as a data call.
  for (const Case &c : {Case{"pdp_ctx 1,3,apn,,,IP", 1}, Case{"pdp_ctx 1,3", 1}, Case{"pdp_ctx1,3,apn,,,IPV4", 1},
                        Case{"pdp_ctx 2,3,apn,,,IPV4", 1}, Case{"pdp_ctx 1,x,apn,,,IPV4", 1},
                        Case{"pdp_ctx 1,3,apn,,,IPV4,", 1}, Case{"pdp_ctx 1,3,apn,,IPV4", 1},
                        Case{"pdp_ctx 1,3,apn,,,IPV4", 0}}) {
    EXPECT_EQ(b.result(std::string("modem host ") + c.text), c.result) << c.text;
  }
  std::string calls;
  for (int i = 0; i < 100 && (calls = b.img.command("modem call list")).find("\"apn\":\"apn\"") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(calls.find("\"apn\":\"apn\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"families\":[\"v4\"]"), std::string::npos) << calls;
  EXPECT_EQ(b.result("modem host pdp_ctx 0,3"), 0);
  for (int i = 0; i < 100 && (calls = b.img.command("modem call list")).find("\"calls\":[]") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(calls.find("\"calls\":[]"), std::string::npos) << calls;

  // m2m-delete removes a file, never a folder.
  const long fd = b.open("./core/gone", kWriteCreate);
  EXPECT_EQ(b.result("modem file close " + std::to_string(fd)), 0);
  EXPECT_EQ(b.result("modem host m2m-delete ./core/gone"), 0);
  EXPECT_EQ(b.result("modem file size ./core/gone"), 1);
  EXPECT_EQ(b.result("modem host m2m-delete ./core"), 1);
  EXPECT_EQ(b.result("modem host m2m-delete ./core/gone"), 1);

  // The LWM2M agent's marker: made by ",1", gone after ",0".
  EXPECT_EQ(b.result("modem host lwm2m-skip,1"), 0);
  EXPECT_EQ(b.result("modem file size lwm2m_dont_start"), 0);
  EXPECT_EQ(b.result("modem host lwm2m-skip,0"), 0);
  EXPECT_EQ(b.result("modem file size lwm2m_dont_start"), 1);
  EXPECT_EQ(b.result("modem host lwm2m-skip,0"), 0) << "nothing to remove";
}

TEST(SystemModemFileService, ShutdownPowersTheModuleDownAndAnswersOne) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  EXPECT_EQ(b.result("modem host shutdown -P -h now"), 1);
  EXPECT_EQ(b.img.wait_exit(30000), 0) << b.img.console_log();
}

}  // namespace
