// A real Linux USB host: a qemu guest attaches a USB/IP device over
// user-mode networking, its option driver binds the vendor-class port and
// AT goes over the guest's ttyUSB; or its cdc_ether binds the USB Ethernet
// function and the guest is a LAN host of the module. One guest boot does
// the whole exchange.
// qemu, Debian's usbip and the unpacked guest kernel come from
// scripts/deps; without them the test fails with what is missing.
#include <gtest/gtest.h>

#include "test_peer_required.h"

#include <cctype>
#include <iostream>
#include <fstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "pty_answers.h"
#include "temp_dir.h"
#include "usb_guest.h"

using testsupport::ChildProcess;

namespace {

constexpr int kGuestMs = 180000;  // boot and attach under TCG, generously
constexpr int kStepMs = 60000;

std::string read_port(const std::string &file, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(file);
    std::string port;
    if (f >> port) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The image's standard output is not kept, so the server's "hw: usb
// usbip ..." line is read back from `usb info`.
bool usb_info_has(testsupport::ImageProcess &img, const std::string &text, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (img.command("usb info").find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The modem port's serial state in `usb info`: true once the port's DTR
// is as wanted.
bool modem_dtr_is(testsupport::ImageProcess &img, int want, int ms, std::string &info) {
  const std::regex dtr("\"port\":\"0x0201\"[^}]*\"dtr\":(true|false|[01])");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    info = img.command("usb info");
    std::smatch m;
    if (std::regex_search(info, m, dtr) && (m[1] == "true" || m[1] == "1") == (want != 0)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// The module itself on the guest's USB, through its USB/IP server: option
// binds the modem and CSVT ports; on the modem's ttyUSB (found by its
// bInterfaceNumber) AT gives OK, ATD*99# gives CONNECT with the carrier
// raised, 64 KiB come back from the modem's far end (on its line test),
// "+++" after a second
// of silence gives OK, and closing the tty drops DTR at the module's port.
TEST(UsbGuest, TheModuleServesAtAndDataModeToTheGuestsOptionDriver) {
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  ASSERT_EQ(files.error, "");
  const int port = free_port();
  ASSERT_GT(port, 0);
  testsupport::ImageProcess img({"--usb", "usbip:" + std::to_string(port)});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 60000)) << img.console_log();
  ASSERT_TRUE(usb_info_has(img, "\"side\":\"usbip\"", 30000)) << img.command("usb info");
  img.command("modem loopback 1");

  // The device as Debian's usbip lists it: its ids and the interfaces of
  // the modem (class 255/255/255) and CSVT (255/254/255) functions.
  const std::string list = testsupport::run_host("usbip --tcp-port " + std::to_string(port) +
                                                 " list -r 127.0.0.1 2>&1");
  std::smatch ids, modem, csvt;
  ASSERT_TRUE(std::regex_search(list, ids, std::regex("1-1: .*\\(([0-9a-f]{4}):([0-9a-f]{4})\\)"))) << list;
  EXPECT_EQ(ids[2], "110a") << list;
  ASSERT_TRUE(std::regex_search(list, modem, std::regex("\\s(\\d+) - .*\\(ff/ff/ff\\)"))) << list;
  ASSERT_TRUE(std::regex_search(list, csvt, std::regex("\\s(\\d+) - .*\\(ff/fe/ff\\)"))) << list;
  const int modem_if = std::stoi(modem[1]);
  const int csvt_if = std::stoi(csvt[1]);

  ChildProcess guest(testsupport::usb_guest_command(
      files, "fwt.port=" + std::to_string(port) + " fwt.id=" + std::string(ids[1]) + ":" + std::string(ids[2]) +
                 " fwt.if=" + std::to_string(modem_if) + " fwt.ports=3 fwt.mode=modem"));
  ASSERT_TRUE(guest.started());
  const auto fail = [&] { return guest.output() + "\n--- image:\n" + img.console_log(); };
  ASSERT_NE(guest.wait_for("GUEST: ATTACHED", kGuestMs), std::string::npos) << fail();
  // Each port's line ("PORT ttyUSBn if NN string"), waited for: the guest
  // prints them one after the other, and the next may not be here yet.
  const auto port_line = [&](int iface) {
    char want[32];
    std::snprintf(want, sizeof want, " if %02x ", iface);
    return guest.wait_line(want, kStepMs);
  };
  EXPECT_NE(port_line(modem_if).find("MODEM"), std::string::npos) << fail();
  EXPECT_NE(port_line(csvt_if).find("CSVT"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: AT ", kStepMs).find("AT OK"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: DIAL ", kStepMs).find("DIAL OK"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: DCD ", kStepMs).find("DCD 1"), std::string::npos) << fail();
  std::string info;
  EXPECT_TRUE(modem_dtr_is(img, 1, 5000, info)) << info;  // the tty is open
  EXPECT_NE(guest.wait_line("GUEST: ECHO ", kStepMs).find("ECHO 65536/65536 SAME"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: ESCAPE ", kStepMs).find("ESCAPE OK"), std::string::npos) << fail();
  const std::string closed = guest.wait_line("GUEST: CLOSED", kStepMs);
  ASSERT_FALSE(closed.empty()) << fail();
  EXPECT_NE(closed.find("CLOSED OK"), std::string::npos) << fail();
  EXPECT_TRUE(modem_dtr_is(img, 0, 10000, info)) << info;
  guest.send("done\n");
  EXPECT_NE(guest.wait_for("GUEST: END", kStepMs), std::string::npos) << fail();
  EXPECT_EQ(guest.output().find("GUEST: FAIL"), std::string::npos) << fail();
  guest.stop(20000);
  EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
}

// The guest's usbip attaches the stand-in device (a modem in miniature),
// option binds it through new_id, and the whole exchange runs on the
// ttyUSB: AT, ATD*99# with the carrier from SERIAL_STATE, 64 KiB echoed,
// "+++" and ATH; the port's DTR and RTS are raised while the tty is open
// and dropped when it closes.
TEST(UsbGuest, OptionBindsTheStandInDeviceAndRunsTheExchange) {
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  ASSERT_EQ(files.error, "");
  testsupport::TempDir dir("usb_guest_");
  ASSERT_FALSE(dir.path().empty());
  const std::string port_file = dir.path() + "/port";
  ChildProcess stub({"/usr/bin/python3", USB_GUEST_DIR "/stub_device.py", port_file, "300"});
  ASSERT_TRUE(stub.started());
  const std::string port = read_port(port_file, 10000);
  ASSERT_FALSE(port.empty()) << stub.output();

  ChildProcess guest(testsupport::usb_guest_command(
      files, "fwt.port=" + port + " fwt.id=fff0:0001 fwt.if=0 fwt.ports=1 fwt.mode=modem"));
  ASSERT_TRUE(guest.started());
  const auto fail = [&] { return guest.output() + "\n--- stub:\n" + stub.output(); };
  ASSERT_NE(guest.wait_for("GUEST: ATTACHED", kGuestMs), std::string::npos) << fail();
  EXPECT_NE(guest.wait_for("GUEST: PORT ttyUSB0 if 00", kStepMs), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: AT ", kStepMs).find("AT OK"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: DIAL ", kStepMs).find("DIAL OK"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: DCD ", kStepMs).find("DCD 1 DSR 1"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: ECHO ", kStepMs).find("ECHO 65536/65536 SAME"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: ESCAPE ", kStepMs).find("ESCAPE OK"), std::string::npos) << fail();
  const std::string closed = guest.wait_line("GUEST: CLOSED", kStepMs);
  ASSERT_FALSE(closed.empty()) << fail();
  EXPECT_NE(closed.find("CLOSED OK"), std::string::npos) << fail();
  const size_t raised = stub.wait_for("stub: line state 0x3", 5000);
  EXPECT_NE(raised, std::string::npos) << fail();
  EXPECT_NE(stub.wait_for("stub: line state 0x0", 5000, raised == std::string::npos ? 0 : raised),
            std::string::npos)
      << fail();
  guest.send("done\n");
  EXPECT_NE(guest.wait_for("GUEST: END", kStepMs), std::string::npos) << fail();
  EXPECT_EQ(guest.output().find("GUEST: FAIL"), std::string::npos) << fail();
  guest.stop(20000);
  EXPECT_NE(stub.wait_for("stub: connection ended", 10000), std::string::npos) << fail();
}

// The guest's cdc_ether binds a CDC Ethernet device in miniature (the
// stand-in's "ecm" kind): usb0 takes the iMACAddress string as its
// address, selects the data interface's setting 1 and has carrier after
// the device's NETWORK_CONNECTION. What the module's function is checked
// against below, so a failure there is the module's.
TEST(UsbGuest, CdcEtherBindsTheStandInEthernetDevice) {
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  ASSERT_EQ(files.error, "");
  testsupport::TempDir dir("usb_guest_");
  ASSERT_FALSE(dir.path().empty());
  const std::string port_file = dir.path() + "/port";
  ChildProcess stub({"/usr/bin/python3", USB_GUEST_DIR "/stub_device.py", port_file, "300", "ecm"});
  ASSERT_TRUE(stub.started());
  const std::string port = read_port(port_file, 10000);
  ASSERT_FALSE(port.empty()) << stub.output();

  ChildProcess guest(testsupport::usb_guest_command(files, "fwt.port=" + port + " fwt.id=fff0:0002 fwt.mode=ecm"));
  ASSERT_TRUE(guest.started());
  const auto fail = [&] { return guest.output() + "\n--- stub:\n" + stub.output(); };
  ASSERT_NE(guest.wait_for("GUEST: ATTACHED", kGuestMs), std::string::npos) << fail();
  const std::string ecm = guest.wait_line("GUEST: ECM ", kStepMs);
  EXPECT_NE(ecm.find(" driver cdc_ether mac 02:00:aa:bb:cc:01"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: LINK ", kStepMs).find("LINK 1"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_for("GUEST: END", kStepMs), std::string::npos) << fail();
  EXPECT_NE(guest.output().find("class 02/06/00 driver cdc_ether"), std::string::npos) << fail();
  EXPECT_EQ(guest.output().find("GUEST: FAIL"), std::string::npos) << fail();
  EXPECT_NE(stub.wait_for("stub: interface 1 alt 1", 5000), std::string::npos) << fail();
  guest.stop(20000);
}

// The module with the standard Ethernet function (item 0x83) on the
// guest's USB and its data call on the WAN side, where nginx serves a
// file: the guest's cdc_ether binds and usb0's address is the function's
// MAC string; udhcpc gets a lease from the module's DHCP server with the
// module as router, the module answers three pings, and the file comes
// down byte for byte through the module's NAT from the WAN address. The
// PC is the guest, so the diagnostic function is the guest's too: the
// guest bridges its ttyUSB to the test's diagnostic port. The LAN's DHCP
// server and NAT are the mobile access point's, which the guest's driver
// starts on the Ethernet function; no other call is held, so its
// auto-connected call is the one on the WAN TUN.
TEST(UsbGuest, TheGuestsCdcEtherTakesALeaseAndDownloadsThroughTheModulesNat) {
  constexpr int kUsbipPort = 3240;  // the namespace's own port space
  constexpr int kWwwPort = 8080;
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  ASSERT_EQ(files.error, "");
  testsupport::NetImage net({"--rmnet0", "tun:tun0", "--usb", "usbip:" + std::to_string(kUsbipPort)},
                            {{testsupport::NetImage::kCompositionItem,
                              std::string(1, static_cast<char>(testsupport::NetImage::kStandardEthernetItem))}},
                            {}, false);
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(usb_info_has(net.img(), "\"side\":\"usbip\"", 30000)) << net.img().command("usb info");
  const std::string info = net.img().command("usb info");
  const size_t at = info.find("\"mac\":\"");
  ASSERT_NE(at, std::string::npos) << info;
  std::string mac;
  for (size_t i = 0; i < 12; i++) {
    mac += static_cast<char>(std::tolower(static_cast<unsigned char>(info[at + 7 + i])));
    if (i % 2 == 1 && i < 11) mac += ':';
  }
  // The ids and the diagnostic function's interface (255/255/48), as usbip
  // lists them.
  std::string list;
  net.ns().run("usbip --tcp-port " + std::to_string(kUsbipPort) + " list -r 127.0.0.1 2>&1", &list);
  std::smatch ids, diag;
  ASSERT_TRUE(std::regex_search(list, ids, std::regex("1-1: .*\\(([0-9a-f]{4}):([0-9a-f]{4})\\)"))) << list;
  ASSERT_TRUE(std::regex_search(list, diag, std::regex("\\s(\\d+) - .*\\(ff/ff/30\\)"))) << list;

  // The WAN side's file, and what it hashes to.
  const std::string www = net.dir() + "/www";
  std::string sum;
  ASSERT_EQ(testsupport::run_argv({"sh", "-c", "mkdir -p " + www + " && head -c 300000 /dev/urandom > " + www +
                                                   "/data.bin && md5sum < " + www + "/data.bin"},
                                  &sum, 10000),
            0);
  sum = sum.substr(0, 32);
  const pid_t nginx = net.ns().spawn(testsupport::nginx_command(www, kWwwPort), www + "/nginx.out");

  std::vector<std::string> argv = net.ns().launcher();
  for (const std::string &a : testsupport::usb_guest_command(
           files,
           "fwt.port=" + std::to_string(kUsbipPort) + " fwt.id=" + std::string(ids[1]) + ":" + std::string(ids[2]) +
               " fwt.mode=ecm fwt.if=" + std::string(diag[1]) + " fwt.diag=" +
               std::to_string(testsupport::NetImage::kDiagPort) + " fwt.url=http://10.64.0.1:" +
               std::to_string(kWwwPort) + "/data.bin",
           testsupport::NetImage::kDiagPort))
    argv.push_back(a);
  ChildProcess guest(argv);
  ASSERT_TRUE(guest.started());
  const auto fail = [&] {
    return guest.output() + "\n--- usb info:\n" + net.img().command("usb info") + "\n--- image:\n" +
           net.img().console_log();
  };
  ASSERT_NE(guest.wait_for("GUEST: ATTACHED", kGuestMs), std::string::npos) << fail();
  const std::string ecm = guest.wait_line("GUEST: ECM ", kStepMs);
  EXPECT_NE(ecm.find("GUEST: ECM usb0 driver cdc_ether mac " + mac), std::string::npos) << ecm << "\n" << fail();
  EXPECT_NE(guest.wait_line("GUEST: LINK ", kStepMs).find("LINK 1"), std::string::npos) << fail();
  ASSERT_NE(guest.wait_for("GUEST: BRIDGE ", kStepMs), std::string::npos) << fail();

  ASSERT_TRUE(net.wait_address(0, "10.64.0.2", 30000)) << net.nettest("interface 0") << fail();
  ASSERT_TRUE(net.wait_address(5, "192.168.225.1")) << net.nettest("interface 5");
  guest.send("go\n");

  const std::string lease = guest.wait_line("GUEST: LEASE ", kStepMs);
  EXPECT_TRUE(std::regex_search(lease, std::regex("LEASE 192\\.168\\.225\\.(2\\d|[3-5]\\d|60) router 192\\.168\\.225\\.1\\b")))
      << lease << "\n" << fail();
  EXPECT_NE(guest.wait_line("GUEST: PING ", kStepMs).find("PING 3/3"), std::string::npos) << fail();
  EXPECT_NE(guest.wait_line("GUEST: DOWNLOAD ", kStepMs).find("DOWNLOAD 300000 " + sum), std::string::npos)
      << fail();
  // The download's connection left from the WAN address.
  const std::string nat = net.nettest("nat table 0");
  EXPECT_NE(nat.find("\"public\": \"10.64.0.2\""), std::string::npos) << nat;
  EXPECT_NE(nat.find("\"private\": \"192.168.225."), std::string::npos) << nat;
  guest.send("done\n");
  EXPECT_NE(guest.wait_for("GUEST: END", kStepMs), std::string::npos) << fail();
  EXPECT_EQ(guest.output().find("GUEST: FAIL"), std::string::npos) << fail();
  guest.stop(20000);
  testsupport::NetNamespace::stop(nginx);
  EXPECT_NE(net.img().command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(net.img().console_log().find("ERR_FATAL"), std::string::npos) << net.img().console_log();
}

namespace {

// The guest's pppd comes from Debian's ppp, which scripts/deps unpacks
// beside the guest's kernel; qemu too may be missing on a machine.
std::string ppp_guest_missing(const testsupport::UsbGuestFiles &files) {
  if (!files.error.empty()) return files.error;
  if (access(USB_GUEST_KERNEL_DIR "/ppp/root/usr/sbin/pppd", X_OK) != 0)
    return "no pppd for the guest (scripts/deps unpacks Debian's ppp into build/guest/ppp)";
  return "";
}

constexpr int kWwwPort = 8080;

// The module of a PPP guest: its data link a TUN where Linux (10.64.0.1)
// is the network's gateway and nginx serves 1 MiB, its context 1 asking
// for PAP (set on UART1). The file's digest in sum.
struct PppModule {
  explicit PppModule(const std::vector<std::string> &args) : net(args, {}, {}, false) {}
  void set_up() {
    ASSERT_TRUE(net.ok()) << net.why();
    uart = testsupport::json_string(net.img().command("uart 1 info"), "host");
    {
      testsupport::HostPty pty(uart);
      ASSERT_TRUE(pty.ok());
      ASSERT_TRUE(testsupport::answers(pty, "ATE0\r", "OK", 10000));
      ASSERT_TRUE(testsupport::answers(pty, "AT+CGDCONT=1,\"IP\",\"internet\"\r", "OK"));
      ASSERT_TRUE(testsupport::answers(pty, "AT+CGAUTH=1,1,\"user\",\"secret\"\r", "OK"));
    }
    const std::string www = net.dir() + "/www";
    ASSERT_EQ(testsupport::run_argv({"sh", "-c", "mkdir -p " + www + " && head -c 1048576 /dev/urandom > " + www +
                                                     "/data.bin && md5sum < " + www + "/data.bin"},
                                    &sum, 10000),
              0);
    sum = sum.substr(0, 32);
    nginx = net.ns().spawn(testsupport::nginx_command(www, kWwwPort), www + "/nginx.out");
  }
  ~PppModule() {
    if (nginx > 0) testsupport::NetNamespace::stop(nginx);
  }
  // The guest's fwt.* settings of a PPP run.
  static std::string params() {
    return "fwt.mode=ppp fwt.user=user fwt.pass=secret fwt.url=http://10.64.0.1:" + std::to_string(kWwwPort) +
           "/data.bin";
  }
  // What every PPP run shows: address and DNS by IPCP, the gateway's
  // answers, the file, PAP, the LCP terminate acked, the port back in
  // command mode and no call left.
  void expect_call(ChildProcess &guest) {
    const auto fail = [&] {
      return guest.output() + "\n--- modem ppp:\n" + net.img().command("modem ppp") + "\n--- image:\n" +
             net.img().console_log();
    };
    const std::string up = guest.wait_line("GUEST: PPP UP ", kGuestMs);
    EXPECT_NE(up.find("PPP UP local 10.64.0.2 remote 10.64.0.1 dns 10.64.0.1"), std::string::npos) << fail();
    EXPECT_NE(guest.wait_line("GUEST: PING ", kStepMs).find("PING 3/3"), std::string::npos) << fail();
    EXPECT_NE(wait_while_moving(guest, "GUEST: DOWNLOAD ").find("DOWNLOAD 1048576 " + sum), std::string::npos)
        << fail();
    EXPECT_NE(guest.wait_for("GUEST: PPP DOWN", kStepMs), std::string::npos) << fail();
    EXPECT_NE(guest.wait_for("GUEST: AT OK", kStepMs), std::string::npos) << fail();
  }
  // The download's line: 1 MiB over a serial line of an emulated guest
  // takes from 12 s to minutes on a loaded host, so the wait ends when
  // the call has moved nothing for a step, not at a fixed time.
  std::string wait_while_moving(ChildProcess &guest, const std::string &want) {
    const auto to_host = [&] {
      const std::string ppp = net.img().command("modem ppp");
      const size_t at = ppp.find("\"ip_to_host\":");
      return at == std::string::npos ? std::string() : ppp.substr(at, ppp.find_first_of(",}", at) - at);
    };
    std::string packets = to_host();
    for (;;) {
      const std::string line = guest.wait_line(want, kStepMs);
      if (!line.empty()) return line;
      const std::string now = to_host();
      if (now.empty() || now == packets) return line;
      packets = now;
    }
  }
  void expect_end(ChildProcess &guest) {
    const auto fail = [&] { return guest.output() + "\n--- image:\n" + net.img().console_log(); };
    EXPECT_NE(guest.wait_for("GUEST: END", kStepMs), std::string::npos) << fail();
    EXPECT_NE(guest.output().find("rcvd [LCP TermAck"), std::string::npos) << fail();
    EXPECT_NE(guest.output().find("PAP authentication succeeded"), std::string::npos) << fail();
    EXPECT_EQ(guest.output().find("GUEST: FAIL"), std::string::npos) << fail();
    EXPECT_EQ(net.img().command("modem ppp").find("\"channel\""), std::string::npos) << fail();
    guest.stop(20000);
    EXPECT_NE(net.img().command("status").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(net.img().console_log().find("ERR_FATAL"), std::string::npos) << net.img().console_log();
  }

  testsupport::NetImage net;
  std::string uart, sum;
  pid_t nginx = -1;
};

}  // namespace

// pppd in the guest on its second serial port, which is the module's
// UART1: chat dials ATD*99# (at 921600 bit/s), pppd authenticates with PAP
// as the context asks (+CGAUTH), IPCP gives it the link's address and
// DNS, the gateway answers three pings, 1 MiB comes down byte for byte,
// and pppd's end is an LCP Terminate-Request the module acks; the port
// then answers AT again and the module holds no call.
TEST(UsbGuest, PppdOnUart1GetsOnlineThroughTheModule) {
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  const std::string missing = ppp_guest_missing(files);
  REQUIRE_TEST_PEER(missing);
  PppModule m({"--rmnet0", "tun:tun0"});
  m.set_up();
  if (HasFatalFailure()) return;
  std::vector<std::string> argv = m.net.ns().launcher();
  for (const std::string &a :
       testsupport::usb_guest_command(files, PppModule::params() + " fwt.tty=ttyS1 fwt.ipr=921600", 0, m.uart))
    argv.push_back(a);
  ChildProcess guest(argv);
  ASSERT_TRUE(guest.started());
  m.expect_call(guest);
  m.expect_end(guest);
}

// The same on the USB modem port through the guest's option driver (the
// module's USB/IP device attached in the guest), then a second call whose
// pppd is killed: the tty's close drops DTR, and under &D2 the module
// ends the call, so the port answers AT at once when it is opened again.
TEST(UsbGuest, PppdOnTheUsbModemPortGetsOnlineAndDtrEndsACall) {
  constexpr int kUsbipPort = 3240;  // the namespace's own port space
  const testsupport::UsbGuestFiles files = testsupport::usb_guest_files();
  const std::string missing = ppp_guest_missing(files);
  REQUIRE_TEST_PEER(missing);
  PppModule m({"--rmnet0", "tun:tun0", "--usb", "usbip:" + std::to_string(kUsbipPort)});
  m.set_up();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(usb_info_has(m.net.img(), "\"side\":\"usbip\"", 30000)) << m.net.img().command("usb info");
  std::string list;
  m.net.ns().run("usbip --tcp-port " + std::to_string(kUsbipPort) + " list -r 127.0.0.1 2>&1", &list);
  std::smatch ids, modem;
  ASSERT_TRUE(std::regex_search(list, ids, std::regex("1-1: .*\\(([0-9a-f]{4}):([0-9a-f]{4})\\)"))) << list;
  ASSERT_TRUE(std::regex_search(list, modem, std::regex("\\s(\\d+) - .*\\(ff/ff/ff\\)"))) << list;
  std::vector<std::string> argv = m.net.ns().launcher();
  for (const std::string &a : testsupport::usb_guest_command(
           files, PppModule::params() + " fwt.drop=1 fwt.port=" + std::to_string(kUsbipPort) + " fwt.id=" +
                      std::string(ids[1]) + ":" + std::string(ids[2]) + " fwt.if=" + std::string(modem[1]) +
                      " fwt.ports=3"))
    argv.push_back(a);
  ChildProcess guest(argv);
  ASSERT_TRUE(guest.started());
  m.expect_call(guest);
  EXPECT_NE(guest.wait_for("GUEST: PPP UP again", kStepMs), std::string::npos) << guest.output();
  EXPECT_NE(guest.wait_for("GUEST: DROP AT OK", kStepMs), std::string::npos)
      << guest.output() << "\n--- usb info:\n" << m.net.img().command("usb info") << "\n--- modem ppp:\n"
      << m.net.img().command("modem ppp") << "\n--- image:\n" << m.net.img().console_log();
  m.expect_end(guest);
}


// ModemManager in the guest on the module's USB device: udev (with the
// rules of tools/udev) makes the MODEM tty the primary AT port and
// ignores the others; ModemManager finds the modem, enables it, sees it
// registered, connects a bearer with --simple-connect, pppd on the
// bearer's port gets online through it, and --simple-disconnect ends it.
TEST(UsbGuest, ModemManagerConnectsTheModule) {
  constexpr int kUsbipPort = 3240;
  // The guest's Debian root is made by scripts/deps with debootstrap.
  const testsupport::UsbGuestFiles files = testsupport::guest_files(MM_GUEST_DIR "/make_initramfs.py");
  REQUIRE_TEST_PEER(files.error);
  PppModule m({"--rmnet0", "tun:tun0", "--usb", "usbip:" + std::to_string(kUsbipPort)});
  m.set_up();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(usb_info_has(m.net.img(), "\"side\":\"usbip\"", 30000)) << m.net.img().command("usb info");
  std::vector<std::string> argv = m.net.ns().launcher();
  for (const std::string &a : testsupport::usb_guest_command(
           files,
           "fwt.port=" + std::to_string(kUsbipPort) +
               " fwt.id=ffff:110a fwt.apn=internet fwt.user=user fwt.pass=secret fwt.url=http://10.64.0.1:" +
               std::to_string(kWwwPort) + "/data.bin",
           0, "", 1536))
    argv.push_back(a);
  ChildProcess guest(argv);
  ASSERT_TRUE(guest.started());
  const auto fail = [&] { return guest.output(); };
  ASSERT_NE(guest.wait_for("GUEST: END", 300000), std::string::npos) << fail();
  const std::string &out = guest.output();
  // udev's tags from the rules: the MODEM tty primary, the others ignored.
  EXPECT_TRUE(std::regex_search(out, std::regex("UDEV ttyUSB\\d+ [^\\n]*ID_MM_PORT_TYPE_AT_PRIMARY=1"))) << fail();
  EXPECT_NE(out.find("(ignored), ttyUSB"), std::string::npos) << fail();
  EXPECT_NE(out.find("manufacturer: Ymra"), std::string::npos) << fail();
  EXPECT_NE(out.find("equipment id: 356938035643809"), std::string::npos) << fail();
  EXPECT_NE(out.find("state: registered"), std::string::npos) << fail();
  EXPECT_NE(out.find("access tech: lte"), std::string::npos) << fail();
  EXPECT_NE(out.find("operator id: 00101"), std::string::npos) << fail();
  // LTE among the current capabilities, and the card's ICCID as +CCID reads it.
  EXPECT_TRUE(std::regex_search(out, std::regex("info: [^\n]*current: [^\n]*lte"))) << fail();
  EXPECT_TRUE(std::regex_search(out, std::regex("sim: [^\n]*iccid: 89882806660004909182"))) << fail();
  for (const char *round : {"1", "2"}) {
    SCOPED_TRACE(round);
    EXPECT_NE(out.find(std::string("connect ") + round + ": successfully connected"), std::string::npos) << fail();
    EXPECT_NE(out.find(std::string("disconnect ") + round + ": successfully disconnected"), std::string::npos)
        << fail();
  }
  const auto count = [&](const std::string &text) {
    size_t n = 0;
    for (size_t p = 0; (p = out.find(text, p)) != std::string::npos; p++) n++;
    return n;
  };
  EXPECT_EQ(count("GUEST: PPP UP local 10.64.0.2 remote 10.64.0.1"), 2u) << fail();
  EXPECT_EQ(count("GUEST: PING 3/3"), 2u) << fail();
  EXPECT_NE(out.find("DOWNLOAD 1048576 " + m.sum), std::string::npos) << fail();
  EXPECT_EQ(out.find("GUEST: FAIL"), std::string::npos) << fail();
  // What the module still refuses of ModemManager's commands, for the log.
  // None of them is a 27.007 command (those begin "AT+C").
  for (size_t p = 0; (p = out.find("GUEST: refused:", p)) != std::string::npos; p++) {
    const std::string line = out.substr(p, out.find('\n', p) - p);
    std::cerr << line << "\n";
    EXPECT_EQ(line.find("AT+C"), std::string::npos) << line;
  }
  EXPECT_EQ(m.net.img().command("modem ppp").find("\"channel\""), std::string::npos);
  guest.stop(20000);
}
