// The maker's own LWM2M objects on a booted image, driven by the test
// LWM2M server over DTLS with pre-shared keys (the module 10.64.0.2 on a
// TUN, the server coaps://10.64.0.1:5684): an AT command run through
// /33206 and its answer read back, one command per write, the identities
// of /33207, the data of /33205 and the critical observations of /33211.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kUri = "coaps://10.64.0.1:5684";
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";
constexpr const char *kText = "0";     // text/plain
constexpr const char *kOpaque = "42";  // application/octet-stream

std::vector<std::pair<std::string, std::string>> agent_files() {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\n"
           "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=60\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0",
           std::string("0_0=") + kUri + "\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=secret1234\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=60\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

std::string hex(const std::string &s) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class SystemLwm2mMakerObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, agent_files());
    ASSERT_TRUE(net_->ok()) << net_->why();
    server_ = std::make_unique<Lwm2mServerPeer>(net_->ns(), net_->dir(), kServerArgs);
    ASSERT_TRUE(server_->ok()) << server_->output();
    reg_ = server_->wait("\"event\":\"register\"", 60000);
    ASSERT_FALSE(reg_.empty()) << server_->output() << console();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // The code and the text of a GET as text/plain.
  std::pair<std::string, std::string> get(const std::string &path) {
    const std::string r = server_->ask("get " + path + " 0");
    return {Lwm2mServerPeer::text(r, "code"), unhex(Lwm2mServerPeer::text(r, "payload"))};
  }
  std::string put(const std::string &path, const std::string &text, const char *format = kText) {
    return Lwm2mServerPeer::text(server_->ask("put " + path + " " + format + " " + hex(text)), "code");
  }
  std::string post(const std::string &path) { return Lwm2mServerPeer::text(server_->ask("post " + path), "code"); }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<Lwm2mServerPeer> server_;
  std::string reg_;
};

TEST_F(SystemLwm2mMakerObjects, AtCommandRunsOneCommandAndAnswers) {
  EXPECT_NE(reg_.find("</33206/0>"), std::string::npos) << reg_;
  EXPECT_EQ("2.04", put("/33206/0/0", "AT+CGMI"));
  EXPECT_EQ("AT+CGMI", get("/33206/0/0").second);
  EXPECT_EQ("2.04", post("/33206/0/4"));
  std::string status;
  for (int i = 0; i < 100 && (status = get("/33206/0/2").second) != "IDLE"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ("IDLE", status) << console();
  // The answer's pieces in TLV: the manufacturer's line, then OK.
  const std::string r = server_->ask("get /33206/0/1 11542");
  EXPECT_EQ("2.05", Lwm2mServerPeer::text(r, "code")) << r;
  const std::string answer = unhex(Lwm2mServerPeer::text(r, "payload"));
  const size_t ok = answer.find("OK");
  EXPECT_NE(ok, std::string::npos) << r;
  EXPECT_NE(answer.find("+CGMI"), std::string::npos) << "the command's echo or the manufacturer line: " << r;
  for (const std::string line : {"AT+CGMI;+CGMM", "AT+CGMI\rAT+CFUN=0", "AT+CGMI\n", "+CGMI"})
    EXPECT_EQ("4.00", put("/33206/0/0", line)) << line;
  EXPECT_EQ("AT+CGMI", get("/33206/0/0").second) << "a refused line keeps the last command";
}

TEST_F(SystemLwm2mMakerObjects, IdsApplicationDataAndServices) {
  const auto imei = get("/33207/0/2");
  EXPECT_EQ("2.05", imei.first);
  EXPECT_EQ(15u, imei.second.size()) << imei.second;
  EXPECT_EQ("", get("/33207/0/3").second) << "the IMEI was never changed";
  EXPECT_EQ("4.05", put("/33207/0/2", "1")) << "read only";

  EXPECT_EQ("2.04", put("/33205/0/1", "downlink", kOpaque));
  const std::string r = server_->ask("get /33205/0/1 42");
  EXPECT_NE(unhex(Lwm2mServerPeer::text(r, "payload")).find("downlink"), std::string::npos) << r;

  EXPECT_EQ("4.00", put("/33211/0/2", "1")) << "a period below 2";
  EXPECT_EQ("2.04", put("/33211/0/2", "2"));
  EXPECT_EQ("2", get("/33211/0/2").second);
}

}  // namespace
