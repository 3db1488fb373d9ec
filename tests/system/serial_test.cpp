// Drives the first UART of the real image from its pseudo-terminal and the
// control socket: the host's DTR line, the port map's file on the flash
// image across two boots, and bad input from the host side (bursts past
// the receive FIFO, breaks in mid-frame, bytes while the port is powered
// down for a break). The AT engine is the service on UART1.
#include <fcntl.h>
#include <memory>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_pty.h"
#include "image_process.h"
#include "port_map_file.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr size_t kRdmFileBytes = testsupport::kPortMapFileBytes;
constexpr size_t kFlashPageBytes = 2048;

using Pty = testsupport::HostPty;

// Sends an AT command line and waits for its final answer.
::testing::AssertionResult answers(Pty &pty, const std::string &line, const std::string &want,
                                   int timeout_ms = 5000) {
  pty.clear();
  pty.send(line);
  if (pty.read_until(want, timeout_ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << want << "\" after \"" << line
                                       << "\"; got: " << pty.got();
}

struct Booted {
  explicit Booted(std::vector<std::string> args = {}) : img(std::move(args)) {}
  bool up() {
    if (!img.wait_status("\"all_groups_done\":true", kBootMs)) return false;
    info = img.command("uart 1 info");
    pty = std::make_unique<Pty>(json_string(info, "host"));
    return pty->ok();
  }
  ImageProcess img;
  std::string info;
  std::unique_ptr<Pty> pty;
};

void expect_alive(ImageProcess &img) {
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

// The exact port-map file of a fresh board: the version line, the header
// and one line per device with a service, zero-filled to 2048 bytes.
std::string expected_rdm_file() {
  std::string s = testsupport::kPortMapFileHeader;
  struct Row {
    int id;
    const char *dev;
    const char *srv;
  };
  const Row rows[] = {
      {1, "RDM_UART1_DEV", "RDM_DUN_SRVC"},         {2, "RDM_UART2_DEV", "RDM_DUN_SRVC"},
      {4, "RDM_USB_VEXA_DEV", "RDM_DUN_SRVC"},      {5, "RDM_USB_VEXA2_DEV", "RDM_DUN_SRVC"},
      {7, "RDM_USB_SER1_DEV", "RDM_DIAG_SRVC"},     {11, "RDM_USB_NET_WWAN_DEV", "RDM_DATA_WWAN_SRVC"},
      {12, "RDM_SMD_DS_DEV", "RDM_DATA_SRVC"},      {13, "RDM_SMD_DATA1_DEV", "RDM_DATA_SRVC"},
      {14, "RDM_SMD_DATA2_DEV", "RDM_DATA_SRVC"},   {15, "RDM_SMD_DATA3_DEV", "RDM_DATA_SRVC"},
      {16, "RDM_SMD_DATA4_DEV", "RDM_DATA_SRVC"},   {17, "RDM_SMD_DATA11_DEV", "RDM_DATA_SRVC"},
      {20, "RDM_MUX_PHYSICAL_DEV", "RDM_DATA_MUX_SRVC"},
      {61, "RDM_USB_SER3_DEV", "RDM_DATA_SRVC"},    {103, "RDM_USB_SER4_DEV", "RDM_DATA_SRVC"},
      {104, "RDM_USB_SER5_DEV", "RDM_DATA_SRVC"},   {105, "RDM_USB_SER6_DEV", "RDM_RSP_SRVC"},
      {134, "RDM_USB_SMCT_DEV", "RDM_DATA_SRVC"},   {135, "RDM_USB_DCI_DEV", "RDM_DATA_SRVC"},
      {136, "RDM_USB_IPCR_DEV", "RDM_DATA_SRVC"},   {137, "RDM_USB_LWIP_DEV", "RDM_DATA_SRVC"},
      {138, " ", "RDM_DATA_SRVC"},                   {139, "RDM_M2M_VSD_0_DEV", "RDM_DUN_SRVC"},
      {140, "RDM_M2M_VSD_1_DEV", "RDM_DUN_SRVC"},   {141, "RDM_M2M_VSD_2_DEV", "RDM_DUN_SRVC"},
      {142, "RDM_M2M_VSD_3_DEV", "RDM_DUN_SRVC"},   {143, "RDM_M2M_VSD_4_DEV", "RDM_DUN_SRVC"},
  };
  for (const Row &r : rows)
    s += std::to_string(r.id) + "," + r.dev + "," + r.srv + "," + r.srv + ",\n";
  s.resize(kRdmFileBytes, '\0');
  return s;
}

// Every flash page of the state folder's image that holds the port-map
// file (the file system keeps file data page-aligned in the image).
// Main areas of the programmed pages of the NAND image "<state>/nand.img"
// (empty when there is none). The file keeps the cells inverted; a raw page
// is four codewords of 528 octets whose first 516 are user data, and the
// user octet under the bad-block mark (raw offset 2048) sits in the last
// codeword's swap octet.
std::string nand_main_areas(const std::string &state) {
  constexpr size_t kRaw = 2112, kCw = 528, kUser = 516, kMarkInLastCw = 2048 - 3 * kCw;
  std::ifstream in(state + "/nand.img", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string img = ss.str();
  std::string out;
  for (size_t p = 0; p + kRaw <= img.size(); p += kRaw) {
    std::string raw = img.substr(p, kRaw);
    if (raw.find_first_not_of('\0') == std::string::npos) continue;  // erased
    for (char &c : raw) c = static_cast<char>(~c);
    raw[3 * kCw + kMarkInLastCw] = raw[3 * kCw + kUser];
    for (size_t cw = 0; cw < 4; cw++) out += raw.substr(cw * kCw, cw < 3 ? kUser : kFlashPageBytes - 3 * kUser);
  }
  return out;
}

std::vector<std::string> rdm_copies(const std::string &state) {
  const std::string nand = nand_main_areas(state);
  if (!nand.empty()) {
    std::vector<std::string> out;
    const std::string head = "#Format Version:";
    for (size_t p = 0; p + kRdmFileBytes <= nand.size(); p += kFlashPageBytes)
      if (nand.compare(p, head.size(), head) == 0) out.push_back(nand.substr(p, kRdmFileBytes));
    return out;
  }
  std::ifstream in(state + "/flash.img", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string img = ss.str();
  std::vector<std::string> out;
  const std::string head = "#Format Version:";
  for (size_t p = 0; p + kRdmFileBytes <= img.size(); p += kFlashPageBytes)
    if (img.compare(p, head.size(), head) == 0) out.push_back(img.substr(p, kRdmFileBytes));
  return out;
}


}  // namespace

// The host's DTR wire reaches the DTR pin of the first UART (active low),
// a glitch and steady toggles leave the port working, and with no DTR
// monitor switched on by a client the transmitter is not gated: the AT
// engine answers with DTR dropped as well as raised.
TEST(SystemSerial, DtrFromControlSocketReachesTheFirstUart) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "AT\r", "OK"));

  struct Case {
    int asserted;
    long pin_level;
  };
  for (const Case &c : {Case{1, 0}, Case{0, 1}, Case{1, 0}}) {
    const std::string r = b.img.command("uart 1 dtr " + std::to_string(c.asserted));
    EXPECT_EQ(json_number(r, "dtr"), c.asserted) << r;
    const std::string pin = b.img.command("gpio 49");
    EXPECT_EQ(json_number(pin, "level"), c.pin_level) << pin;
    EXPECT_NE(pin.find("\"output\":false"), std::string::npos) << pin;  // an input of the module
    EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  }
  // A burst of edges shorter than the debounce, ending deasserted.
  for (int i = 0; i < 20; i++) b.img.command(std::string("uart 1 dtr ") + (i % 2 ? "0" : "1"));
  EXPECT_EQ(json_number(b.img.command("uart 1 info"), "dtr"), 0);
  EXPECT_TRUE(answers(pty, "AT\r", "OK"));
  EXPECT_TRUE(b.img.command("uart 1 dtr 2").find("\"ok\":false") != std::string::npos);
  expect_alive(b.img);
}

// First boot writes "rdm_config.csv" with its exact format; a second boot
// over the same state reads it back without changing it, and the AT engine
// is again the service on UART1.
TEST(SystemSerial, PortMapFileIsWrittenOnFirstBootAndKeptAcrossRestart) {
  const testsupport::TempDir state_dir("serial-test-");
  const std::string &state = state_dir.path();
  ASSERT_FALSE(state.empty());
  const std::string want = expected_rdm_file();
  for (int boot = 1; boot <= 2; boot++) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    Booted b({"--state", state});
    ASSERT_TRUE(b.up());
    EXPECT_TRUE(answers(*b.pty, "AT\r", "OK"));
    EXPECT_NE(b.img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(b.img.wait_exit(kBootMs), 0);
    const std::vector<std::string> copies = rdm_copies(state);
    ASSERT_FALSE(copies.empty()) << "no port-map file in the flash image";
    if (!nand_main_areas(state).empty()) {
      // On NAND every rewrite goes to a fresh page: older versions stay
      // behind as garbage until collected, so the current one is among them.
      EXPECT_NE(std::find(copies.begin(), copies.end(), want), copies.end());
    } else {
      for (const std::string &c : copies) EXPECT_EQ(c, want);
    }
  }
}

// Bad input from the host: a burst far past the 64-byte receive FIFO, a
// break in the middle of a command line, bytes sent while the line is
// held in break (the port is powered down for it), short breaks. The
// image never stops and the AT engine answers afterwards.
TEST(SystemSerial, HostSideBadInputNeverStopsTheImage) {
  Booted b;
  ASSERT_TRUE(b.up()) << b.img.console_log();
  Pty &pty = *b.pty;
  ASSERT_TRUE(answers(pty, "ATE0\r", "OK"));

  // 4 KiB without a line end, then a line end and a command.
  std::string burst;
  for (int i = 0; i < 4096; i++) burst += (char)('A' + i % 26);
  pty.send(burst);
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 15000));
  // 4 KiB of any byte values, line ends among them.
  burst.clear();
  for (int i = 0; i < 4096; i++) burst += (char)((i * 37) & 0xFF);
  pty.send(burst);
  pty.drain(500);
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 15000));
  expect_alive(b.img);

  // A break in mid-frame with bytes sent while the line is held down.
  pty.send("AT+CG");
  pty.drain(100);
  std::string r = b.img.command("uart 1 break 1");
  EXPECT_EQ(json_number(r, "break"), 1) << r;
  pty.send("garbage while in break\r");
  pty.drain(300);
  expect_alive(b.img);
  r = b.img.command("uart 1 break 0");
  EXPECT_EQ(json_number(r, "break"), 0) << r;
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 10000));

  // Short breaks, back to back, between and inside lines.
  for (int i = 0; i < 5; i++) {
    pty.send("AT");
    EXPECT_NE(b.img.command("uart 1 break").find("\"ok\":true"), std::string::npos);
  }
  EXPECT_TRUE(answers(pty, "\rAT\r", "OK", 10000));
  expect_alive(b.img);
  EXPECT_NE(b.img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(b.img.wait_exit(kBootMs), 0);
}
