// The rmnet control channel from a USB host (our USB/IP client) on the
// default composition: DTR binds the modem's control channel to the USB
// function's end point {5, 8}; a data-format request naming {2, 0x1234}
// reaches the modem as {5, 8} and is answered; the bound-ports answer comes
// back with the host's end point; short, over-long and garbage messages are
// counted; a flood of 10,000 whose answers are never fetched leaves the
// queues bounded, the channel working and the AT port answering; DTR
// dropped releases the binding and a later message opens it on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"

namespace {

using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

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

TEST(UsbRmnetCtl, HostDrivesTheModemsDataServicesThroughTheBridge) {
  const uint16_t port = free_port();
  ImageProcess img({"--usb", "usbip:" + std::to_string(port)});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  int st = -1;
  const std::string out = testsupport::run_host(std::string("/usr/bin/python3 ") + RMNET_CTL_HOST_PY + " " +
                                                    USBIP_CLIENT_DIR + " " + std::to_string(port) + " " +
                                                    img.state_dir() + "/control.sock 2>&1",
                                                &st);
  if (st != 0) {
    // Whether the image is still there, where its threads wait if it is,
    // and the end of its console.
    const int code = img.wait_exit(100);
    ADD_FAILURE() << out << "\nimage " << (code < 0 ? "running" : "exited with " + std::to_string(code))
                  << "\nusb info: " << img.command("usb info") << "\nmodem tether: " << img.command("modem tether")
                  << "\nusb log: " << img.command("usb log") << "\n"
                  << (code < 0 ? img.thread_stacks() : "") << "\nconsole:\n"
                  << testsupport::last_bytes(img.console_log(), 12000);
  }
  for (const char *step : {"ok dtr binds", "ok data format reaches", "ok bound ports", "ok short, over-long",
                           "ok a flood", "ok dtr dropped", "ok a message while closed"})
    EXPECT_NE(out.find(step), std::string::npos) << step << " in\n" << out;
  testsupport::HostPty at(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(at.ok());
  EXPECT_NE(at.command("AT\r").find("OK"), std::string::npos) << at.got();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

}  // namespace
