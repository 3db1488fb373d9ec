// The maker's LWM2M objects from a device-management server: appsimage in
// a network namespace (rmnet0 on a TUN, the module 10.64.0.2) registered
// over DTLS with a pre-shared key to the test LWM2M server on
// coaps://10.64.0.1:5684, which reads, writes and executes the objects of
// the maker's agent (custom mode 3).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;
using Clock = std::chrono::steady_clock;

constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";
constexpr int kResetExit = 3;

std::vector<std::pair<std::string, std::string>> agent_files() {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\n[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n"
           "[SERVER_OBJECT]\nDM_LIFETIME=60\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=secret1234\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=60\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          // Positioning on for the agent (service 0 of its service list).
          {"/lwm2m/VRK/config/serviceMgmt", "0=1\n"},
          {"/lwm2m_b01_enabled", ""}};
}

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The single resources of an instance's TLV: id -> value.
std::map<int, std::string> tlv_resources(const std::string &b) {
  std::map<int, std::string> out;
  for (size_t p = 0; p < b.size();) {
    const uint8_t t = uint8_t(b[p++]);
    int id = uint8_t(b[p++]);
    if (t & 0x20) id = id << 8 | uint8_t(b[p++]);
    size_t n = t & 7;
    for (int k = (t >> 3) & 3; k > 0; k--) n = n << 8 | uint8_t(b[p++]);
    if ((t >> 6) == 3) out[id] = b.substr(p, n);
    p += n;
  }
  return out;
}

std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }

// A deliver PDU made by tests/support/sms_pdu.py.
std::string sms_pdu(const std::string &args) {
  std::string out;
  if (FILE *p = popen(("/usr/bin/python3 " SMS_PDU_TOOL " " + args).c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A resource's value as plain text, read until it satisfies ok (the
// collector and the modem's indications run beside the server's reads).
template <typename Ok>
std::string read_until(Lwm2mServerPeer &server, const std::string &path, Ok ok, int ms = 10000) {
  std::string v;
  for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    v = unhex(Lwm2mServerPeer::text(server.ask("get " + path + " 0"), "payload"));
    if (ok(v)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return v;
}

class SystemLwm2mObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, agent_files());
    ASSERT_TRUE(net_->ok()) << net_->why();
    server_ = std::make_unique<Lwm2mServerPeer>(net_->ns(), net_->dir(), kServerArgs);
    ASSERT_TRUE(server_->ok()) << server_->output();
    ASSERT_FALSE(server_->wait("\"event\":\"register\"", 60000).empty()) << server_->output() << console();
    // Registered on LTE-M, the module's own radio access.
    net_->img().command("modem nw rat 8");
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // What the modem answers to an AT command of its own.
  std::string modem_at(const std::string &cmd) { return net_->img().command("modem at " + cmd); }
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<Lwm2mServerPeer> server_;
};

TEST_F(SystemLwm2mObjects, DeviceObjectIdentityTimeZoneAndReboot) {
  Lwm2mServerPeer &server = *server_;
  std::string r = server.ask("get /3/0 11542");
  ASSERT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 11542) << r;
  const auto device = tlv_resources(unhex(Lwm2mServerPeer::text(r, "payload")));
  const struct {
    int resource;
    const char *command;
  } identity[] = {{0, "+CGMI"}, {1, "+CGMM"}, {2, "+CGSN"}};
  for (const auto &k : identity) {
    ASSERT_TRUE(device.count(k.resource)) << k.resource << " in " << r;
    EXPECT_FALSE(device.at(k.resource).empty()) << k.command;
    EXPECT_NE(modem_at(k.command).find(device.at(k.resource)), std::string::npos) << k.command << " " << r;
  }
  ASSERT_TRUE(device.count(10)) << "MemoryFree";
  EXPECT_GT(device.at(10).size(), 0u);

  EXPECT_EQ(code(server.ask("put /3/0/14 0 " + hex_of("+05:45"))), "2.04");
  r = server.ask("get /3/0/14 0");
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(r, "payload")), "+05:45") << r;
  EXPECT_EQ(code(server.ask("put /3/0/14 0 " + hex_of("+05:40"))), "4.00");
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /3/0/14 0"), "payload")), "+05:45") << "unchanged";

  // Reboot answers at once and the module restarts 4 s later.
  r = server.ask("post /3/0/4");
  const auto asked = Clock::now();
  EXPECT_EQ(code(r), "2.04") << r;
  EXPECT_EQ(kResetExit, net_->img().wait_exit(30000)) << console();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  EXPECT_GE(waited, 3500) << "the reboot waits for the answer to reach the server";
  EXPECT_LE(waited, 15000);
}

// The connectivity objects read as a whole; Statistics started, read
// across a transfer and stopped; CoAP Config per bearer; the cellular
// timers refused outside their limits.
TEST_F(SystemLwm2mObjects, ConnectivityObjectsReadWriteAndExecute) {
  Lwm2mServerPeer &server = *server_;
  for (const char *path : {"/4/0", "/6/0", "/10/0", "/500/6", "/500/7", "/7/0"}) {
    const std::string r = server.ask(std::string("get ") + path + " 11542");
    EXPECT_EQ(code(r), "2.05") << path << " " << r;
  }
  std::string r = server.ask("get /11 11542");
  EXPECT_EQ(code(r), "2.05") << r;
  r = server.ask("get /4/0/0 0");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_FALSE(Lwm2mServerPeer::text(r, "payload").empty()) << "the bearer";

  EXPECT_EQ(code(server.ask("post /7/0/6")), "2.04") << "Start";
  // A transfer over the module's context: the server's own reads, some
  // kilobytes each way.
  for (int i = 0; i < 30; i++) {
    r = server.ask("get /3/0 11542");
    if (code(r) != "2.05") {
      std::string each;
      for (int k = 0; k <= 21; k++) each += std::to_string(k) + ":" + code(server.ask("get /3/0/" + std::to_string(k) + " 0")) + " ";
      FAIL() << i << " " << r << " " << each;
    }
  }
  r = server.ask("get /7/0/2 0");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_GT(std::stol(unhex(Lwm2mServerPeer::text(r, "payload"))), 0) << "KiB sent since Start: " << r;
  r = server.ask("get /7/0/3 0");
  EXPECT_GT(std::stol(unhex(Lwm2mServerPeer::text(r, "payload"))), 0) << "KiB received since Start: " << r;
  // Two messages from a number that is not the server's: both counted as
  // received, none of them a push.
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /7/0/1 0"), "payload")), "0") << "none received yet";
  for (const char *text : {"hello", "again"}) {
    const std::string pdu = sms_pdu(std::string("deliver +15550100999 7bit ") + text);
    ASSERT_FALSE(pdu.empty());
    ASSERT_NE(net_->img().command("modem sms deliver " + pdu).find("\"ok\":true"), std::string::npos);
  }
  EXPECT_EQ(read_until(server, "/7/0/1", [](const std::string &v) { return v == "2"; }), "2") << "SMS Rx Counter";
  EXPECT_EQ(code(server.ask("post /7/0/7")), "2.04") << "Stop";

  EXPECT_EQ(code(server.ask("put /500/6/1 0 " + hex_of("2"))), "2.04");
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /500/7/1 0"), "payload")), "2") << "one pair for the bearers";
  EXPECT_EQ(code(server.ask("put /500/6/1 0 " + hex_of("0"))), "4.00");
  EXPECT_EQ(code(server.ask("put /500/6/0 0 " + hex_of("7"))), "4.00") << "a bearer other than the instance's";

  EXPECT_EQ(code(server.ask("put /10/0/4 0 " + hex_of("599"))), "4.00");
  EXPECT_EQ(code(server.ask("put /10/0/5 0 " + hex_of("1"))), "4.00");
  EXPECT_EQ(code(server.ask("put /10/0/4 0 " + hex_of("3600"))), "2.04");
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /10/0/4 0"), "payload")), "3600") << "the modem's PSM timer";
  // APN profile 1: its name written and read back; the name of one profile
  // is refused for another.
  EXPECT_EQ(code(server.ask("put /11/1/0 0 " + hex_of("office"))), "2.04");
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /11/1/0 0"), "payload")), "office");
  r = server.ask("get /11 11542");
  if (r.find("080201") != std::string::npos || code(server.ask("get /11/2/0 0")) == "2.05") {
    EXPECT_EQ(code(server.ask("put /11/2/0 0 " + hex_of("office"))), "4.00") << "a name another profile has";
  }
  EXPECT_EQ(code(server.ask("put /6/0/0 0 " + hex_of("1.5"))), "4.05") << "Location is read-only";
}

// A fix of the modem's positioning engine reaches the Location object.
TEST_F(SystemLwm2mObjects, LocationAfterAFix) {
  Lwm2mServerPeer &server = *server_;
  EXPECT_EQ(std::stod(unhex(Lwm2mServerPeer::text(server.ask("get /6/0/0 0"), "payload"))), 0.0) << "no fix yet";
  net_->img().command("modem gnss fix 45.5 9.25 120 10 90 8");
  std::string lat;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && lat.rfind("45.5", 0) != 0;) {
    lat = unhex(Lwm2mServerPeer::text(server.ask("get /6/0/0 0"), "payload"));
    if (lat.rfind("45.5", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(lat.rfind("45.5", 0), 0u) << lat << server.output();
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /6/0/1 0"), "payload")).rfind("9.25", 0), 0u);
  const std::string r = server.ask("get /6/0 11542");
  EXPECT_EQ(code(r), "2.05") << r;
}

// Custom mode 2 (the operator agent "TMO", chosen by NV item 50107) over
// plain CoAP: the server finds Cell Based Location (33209) and no other of
// the maker's range; what it writes there reads back.
TEST(SystemLwm2mCustomMode2, CellBasedLocationIsServedAndWritten) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/lwm2m/TMO/lwm2m_TMO.ini",
       "[GENERAL]\nAGENT_ID=4\nAPN_CID=1\nDTLS_ENABLED=0\nSMS_IN_REG=0\nEP_NAME=tmo-test\n[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n"
       "[SERVER_OBJECT]\nDM_LIFETIME=60\n"},
      {"/lwm2m/TMO/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
      {"/lwm2m/TMO/DEF/0_0", "0_0=coap://10.64.0.1:5683\r\n1_0=0\r\n2_0=3\r\n10_0=1\r\n"},
      {"/lwm2m/TMO/DEF/1_0", "0_0=1\r\n1_0=60\r\n6_0=0\r\n7_0=U\r\n"},
      {"/lwm2m/TMO/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"}};
  NetImage net({"--rmnet0", "tun:tun0"}, files, {{"50107", "TMO"}});
  ASSERT_TRUE(net.ok()) << net.why();
  Lwm2mServerPeer server(net.ns(), net.dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << testsupport::read_host(net.state() + "/console.log");
  EXPECT_NE(reg.find("</33209/0>"), std::string::npos) << reg;
  for (const char *hidden : {"</33205", "</33206", "</33207", "</33211", "</9/"})
    EXPECT_EQ(reg.find(hidden), std::string::npos) << hidden << " in " << reg;

  EXPECT_EQ(code(server.ask("get /33209/0 11542")), "2.05");
  // Latitude as a 4-byte float (48.5) and FixType as an integer, in TLV.
  EXPECT_EQ(code(server.ask("put /33209/0/10 11542 c40a42420000")), "2.04");
  EXPECT_EQ(code(server.ask("put /33209/0/13 11542 c10d02")), "2.04");
  EXPECT_EQ(std::stod(unhex(Lwm2mServerPeer::text(server.ask("get /33209/0/10 0"), "payload"))), 48.5);
  EXPECT_EQ(unhex(Lwm2mServerPeer::text(server.ask("get /33209/0/13 0"), "payload")), "2");
}

}  // namespace
