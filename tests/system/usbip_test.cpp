// The booted image's USB port over USB/IP (--usb usbip:PORT): our client's
// descriptor and request tables for compositions laid in as the composition
// item, an unusable composition replaced by the default and written back,
// the system's usbip tool listing the default composition, and a new host
// after a killed one.
//
// The image starts its USB stack, so a device missing from the bus fails
// the case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fsput_tool.h"
#include "host_command.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::TempDir;

constexpr int kBootMs = 30000;
constexpr const char *kItemFolder = "/nv/item_files/hsusb";
constexpr const char *kCompositionItem = "/nv/item_files/hsusb/device_composition";
constexpr uint8_t kDefaultComposition = 0x80;

uint16_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
  close(s);
  return ntohs(a.sin_port);
}

std::string client(uint16_t port, const std::string &args, int *status) {
  return testsupport::run_host(std::string("/usr/bin/python3 ") + USBIP_CLIENT_PY + " --port " + std::to_string(port) +
                                   " " + args + " 2>&1",
                               status);
}

// A state folder with the composition item laid in (none: no item file).
struct Booted {
  TempDir tmp{"usbip_test_"};
  std::string state = tmp.path() + "/state";
  uint16_t port = free_port();
  std::unique_ptr<ImageProcess> img;

  explicit Booted(int item) {
    if (item >= 0) {
      const std::string host = tmp.path() + "/item";
      testsupport::write_host(host, std::string(1, static_cast<char>(item)));
      const auto put =
          testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "mkdir", kItemFolder, "put", host, kCompositionItem});
      EXPECT_EQ(put.code, 0) << put.err;
    }
    img = std::make_unique<ImageProcess>(
        std::vector<std::string>{"--state", state, "--usb", "usbip:" + std::to_string(port)});
    EXPECT_TRUE(img->wait_status("\"all_groups_done\":true", kBootMs)) << img->console_log();
  }
  // The device list as our client prints it ("" when no device appeared).
  std::string listed() {
    int st = -1;
    return client(port, "list", &st);
  }
  // False, with a failure, when the device is not on the image's bus.
  bool on_bus(const std::string &list) {
    if (list.find("1-1") != std::string::npos) return true;
    ADD_FAILURE() << "no device on the image's USB bus: " << list << "\nusb log: " << img->command("usb log");
    stop();
    return false;
  }
  void stop() {
    EXPECT_NE(img->command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img->wait_exit(kBootMs), 0);
    EXPECT_EQ(img->console_log().find("ERR_FATAL"), std::string::npos) << img->console_log();
  }
};

class UsbipImage : public ::testing::TestWithParam<int> {};

// The tables for each composition: descriptors, strings "Ostrel" and
// "Ostrel Zandor", the serial in lower-case hexadecimal, GET_STATUS 02 00
// after SET_FEATURE(remote wake-up), the modem port's line coding 0 baud
// and 5 data bits until set, the stalls, the bulk and unlink cases, bad
// headers and a killed client; the image keeps running through them.
TEST_P(UsbipImage, ClientTables) {
  Booted b(GetParam());
  if (!b.on_bus(b.listed())) return;
  int st = -1;
  const std::string out = client(b.port, "tables --profile image", &st);
  EXPECT_EQ(st, 0) << out << "\nusb log: " << b.img->command("usb log");
  EXPECT_NE(b.img->command("status").find("\"ok\":true"), std::string::npos);
  b.stop();
}

INSTANTIATE_TEST_SUITE_P(Compositions, UsbipImage, ::testing::Values(-1, 0x80, 0x83, 0x56, 0x0F),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param < 0 ? std::string("NoItem") : "Item" + std::to_string(i.param);
                         });

// A composition listing an unusable kind boots the default and rewrites
// the item.
TEST(UsbipImageItem, UnusableCompositionBootsTheDefaultAndIsRewritten) {
  Booted b(0x37);
  const std::string list = b.listed();
  if (!b.on_bus(list)) return;
  EXPECT_NE(list.find(":110a"), std::string::npos) << list;
  b.stop();
  const std::string host = b.tmp.path() + "/item.back";
  const auto get = testsupport::run_fsput(FSPUT_PATH, b.tmp.path(), {"--state", b.state, "get", kCompositionItem, host});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(testsupport::read_host(host), std::string(1, static_cast<char>(kDefaultComposition)));
}

// The system's usbip tool lists the default composition: bus id 1-1, the
// placeholder vendor id, product 0x110A, the diagnostic and modem-type
// interfaces and the network function's vendor interface.
TEST(UsbipImageTool, ListedByTheSystemTool) {
  ASSERT_EQ(access("/usr/sbin/usbip", X_OK), 0) << "no /usr/sbin/usbip (scripts/deps installs Debian's usbip)";
  Booted b(-1);
  if (!b.on_bus(b.listed())) return;
  int st = -1;
  const std::string out =
      testsupport::run_host("/usr/sbin/usbip --tcp-port " + std::to_string(b.port) + " list -r 127.0.0.1 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  for (const char *part : {"1-1", "ffff:110a", "ff/ff/30", "ff/ff/ff", "ff/fe/ff"})
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
  const size_t first = out.find("ff/ff/ff");
  EXPECT_NE(out.find("ff/ff/ff", first + 1), std::string::npos) << "the network function in " << out;
  b.stop();
}

// A host killed in the middle of a 1 MiB bulk OUT to the modem port, whose
// echo it never read: the next host's "AT" gets its own answer and no byte
// of the first host's, whenever the kill falls.
TEST(UsbipImageHandover, TheNextHostGetsOnlyItsOwnAnswer) {
  Booted b(-1);
  if (!b.on_bus(b.listed())) return;
  for (const char *settle : {"0.1", "1"}) {
    int st = -1;
    const std::string out = client(b.port, std::string("handover --settle ") + settle, &st);
    EXPECT_EQ(st, 0) << "after " << settle << " s: " << out << "\nusb log: " << b.img->command("usb log");
  }
  b.stop();
}

// The standard-Ethernet composition (item 0x83) lists the network function
// as a CDC Ethernet communication interface and its data interface.
TEST(UsbipImageItem, StandardEthernetCompositionListsCdcEthernet) {
  Booted b(0x83);
  const std::string list = b.listed();
  if (!b.on_bus(list)) return;
  for (const char *part : {":110b", "02/06/00", "0a/00/00"}) EXPECT_NE(list.find(part), std::string::npos) << part << " in " << list;
  b.stop();
}

}  // namespace
