// The USB channel of application modules from outside: appsimage with the
// composition that carries SER3 (item 0x56) laid in and examples/usbapp
// loaded. The application's own refusals (second open, read with nothing
// received, a 1,025-byte write, bad ioctls, and the request router's USB
// devices it cannot have) come before it is ready; the
// host then writes on SER3's TCP port: the first packet survives three
// refused reads and comes back, and so does what follows, up to a
// 1,024-byte write, byte-exact. When the host's program goes, the
// application hears of the disconnect. A second application uses SER3
// through the request router's USB devices with events on, and hears the
// CSVT port's attach and DTR changes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_console.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;
constexpr int kEchoMs = 10000;

// A TCP connection to 127.0.0.1:<port>; -1 when refused.
int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes came or the host clock passes `ms`.
std::string read_bytes(int fd, size_t want, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool write_all(int fd, const std::string &s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// appsimage with one application installed and a composition laid in (0:
// the default's); its console lines start "MODULE <bin>: <name>: ".
class UsbModule : public ::testing::Test {
 protected:
  UsbModule(const char *image, const char *bin, const std::string &name, int composition = 0x56)
      : image_(image), bin_(bin), composition_(composition),
        app_{state_, std::string("MODULE ") + bin + ": " + name + ": "} {}
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(state_);
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, image_, bin_);
    ASSERT_EQ(r.code, 0) << r.err;
    if (composition_ == 0) return;
    const auto c = testsupport::lay_in_usb_composition(FSPUT_PATH, tmp_.path(), state_, composition_);
    ASSERT_EQ(c.code, 0) << c.err;
  }
  // SER3's TCP port from the console, or 0.
  int ser3_port(const ImageProcess &img) const {
    const std::string key = "hw: ser3 port tcp 127.0.0.1:";
    for (int i = 0; i < 400; i++) {
      const std::string log = img.console_log();
      const size_t at = log.find(key);
      if (at != std::string::npos) return std::atoi(log.c_str() + at + key.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  const char *image_;
  const char *bin_;
  int composition_;
  testsupport::TempDir tmp_{"usb_app_test_"};
  std::string state_ = tmp_.path() + "/state";
  AppConsole app_;
};

class UsbApp : public UsbModule {
 protected:
  UsbApp() : UsbModule(USBAPP_MODULE_SIGNED_IMAGE, "usbapp.bin", "usbapp") {}
};

class UsbEvents : public UsbModule {
 protected:
  explicit UsbEvents(int composition = 0x56)
      : UsbModule(USBEVENTS_MODULE_SIGNED_IMAGE, "usbevents.bin", "usbevents", composition) {}
};

// The host end of a USB function from `usb info` (its "host_ends" entry),
// once the host has bound it; empty when it is not there within the bound.
std::string bound_host_end(ImageProcess &img, const std::string &function, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string info = img.command("usb info");
    const size_t at = info.find("{\"function\":\"" + function + "\"");
    if (at != std::string::npos) {
      const std::string entry = info.substr(at, info.find('}', at) - at);
      if (entry.find("\"bound\":true") != std::string::npos) return entry;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The default composition: its second modem port (CSVT, "/dev/USB1")
// reports attach changes, which SER3's data-type function does not.
class UsbEventsDefault : public UsbEvents {
 protected:
  UsbEventsDefault() : UsbEvents(0) {}
};

TEST_F(UsbApp, EchoesWhatTheHostWritesOnSer3) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const int port = ser3_port(img);
  ASSERT_NE(port, 0) << img.console_log();
  ASSERT_TRUE(app_.wait_line("refused -160001 -160002 -3", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("usb devices refused", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("ready", kBootMs)) << app_.text();
  const int fd = connect_local(port);
  ASSERT_GE(fd, 0);

  // The first packet: kept through the refused reads, then echoed.
  ASSERT_TRUE(write_all(fd, "hello"));
  EXPECT_EQ(read_bytes(fd, 5, kEchoMs), "hello");
  EXPECT_TRUE(app_.wait_line("kept 5 bytes", kBootMs)) << app_.text();

  // Binary data of every byte value, and a whole 1,024-byte write.
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  ASSERT_TRUE(write_all(fd, all));
  EXPECT_EQ(read_bytes(fd, all.size(), kEchoMs), all);
  std::string big(1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_all(fd, big));
  EXPECT_EQ(read_bytes(fd, big.size(), kEchoMs), big);
  // The program goes: the host resets the function, and the application's
  // disconnect callback runs.
  const size_t disconnects = app_.count("MODULE usbapp.bin: usbapp: disconnect");
  close(fd);
  EXPECT_TRUE(app_.wait_line("disconnect", kBootMs, disconnects + 1)) << app_.text();

  EXPECT_EQ(app_.text().find("usbapp: FAILED"), std::string::npos) << app_.text();
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

// A module that opened "/dev/USB4" (SER3) through the request router
// and turned its handle's events on: what the host writes reaches the
// module as a data event carrying the byte count, under its own handle;
// the module reads and echoes it, and its write's count comes back as the
// write-finished event. A request record of the wrong size, receive
// records too small for an event, and a handler or area outside the
// module are refused first.
TEST_F(UsbEvents, DataAndWriteEventsReachTheModule) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const int port = ser3_port(img);
  ASSERT_NE(port, 0) << img.console_log();
  ASSERT_TRUE(app_.wait_line("open /dev/USB4 ok", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("refused", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("ready", kBootMs)) << app_.text();
  const int fd = connect_local(port);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(write_all(fd, "hello"));
  EXPECT_EQ(read_bytes(fd, 5, kBootMs), "hello");
  EXPECT_TRUE(app_.wait_line("event 0 value 5 on USB4", kBootMs)) << app_.text();
  EXPECT_TRUE(app_.wait_line("event 1 value 5 on USB4", kBootMs)) << app_.text();

  // Every byte value, in as many packets as the host sends: all of it
  // comes back, each packet announced by its own data event.
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  ASSERT_TRUE(write_all(fd, all));
  EXPECT_EQ(read_bytes(fd, all.size(), kBootMs), all);
  close(fd);

  EXPECT_EQ(app_.text().find("on other"), std::string::npos) << app_.text();
  EXPECT_EQ(app_.text().find("usbevents: FAILED"), std::string::npos) << app_.text();
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

// The cable goes and comes back: the module hears both as attach events
// of its own handle, with the new state as the value.
TEST_F(UsbEventsDefault, AttachEventsFollowTheCable) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  ASSERT_TRUE(app_.wait_line("open /dev/USB1 ok", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("ready", kBootMs)) << app_.text();

  const size_t off = app_.count_lines("event 2 value 0 on USB1"), on = app_.count_lines("event 2 value 1 on USB1");
  EXPECT_NE(img.command("usb unplug").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(app_.wait_line("event 2 value 0 on USB1", kBootMs, off + 1)) << app_.text();
  EXPECT_NE(img.command("usb plug").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(app_.wait_line("event 2 value 1 on USB1", kBootMs, on + 1)) << app_.text();

  EXPECT_EQ(app_.text().find("on other"), std::string::npos) << app_.text();
  EXPECT_EQ(app_.text().find("usbevents: FAILED"), std::string::npos) << app_.text();
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

// The host's program opens and closes the CSVT port's terminal: the host
// raises DTR and RTS, then drops them, and the module hears each change as
// a DTR event of its own handle carrying the new level. The port's line
// state agrees.
TEST_F(UsbEventsDefault, DtrEventsCarryTheHostsLevel) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  ASSERT_TRUE(app_.wait_line("open /dev/USB1 ok", kBootMs)) << app_.text();
  ASSERT_TRUE(app_.wait_line("ready", kBootMs)) << app_.text();
  const std::string end = bound_host_end(img, "CSVT", kBootMs);
  const std::string path = testsupport::json_string(end, "pty");
  ASSERT_FALSE(path.empty()) << img.command("usb info");

  const size_t up = app_.count_lines("event 3 value 1 on USB1"), down = app_.count_lines("event 3 value 0 on USB1");
  {
    testsupport::HostPty pty(path);
    ASSERT_TRUE(pty.ok()) << path;
    EXPECT_TRUE(app_.wait_line("event 3 value 1 on USB1", kBootMs, up + 1)) << app_.text();
    const std::string lines = "{\"port\":\"0x021B\",\"bound\":1,\"open\":1,\"enabled\":1,\"dtr\":1";
    EXPECT_NE(img.command("usb info").find(lines), std::string::npos);
  }
  EXPECT_TRUE(app_.wait_line("event 3 value 0 on USB1", kBootMs, down + 1)) << app_.text();
  EXPECT_EQ(app_.count_lines("event 3 value 1 on USB1"), up + 1) << app_.text();

  EXPECT_EQ(app_.text().find("on other"), std::string::npos) << app_.text();
  EXPECT_EQ(app_.text().find("usbevents: FAILED"), std::string::npos) << app_.text();
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

}  // namespace
