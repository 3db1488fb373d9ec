// The maker's LWM2M agent from outside: appsimage in a network namespace
// (rmnet0 on a TUN, the module 10.64.0.2, Linux 10.64.0.1) with the test
// LWM2M server on 10.64.0.1:5683, a state folder holding the agent's INI,
// its factory tree and the enable marker. At boot the task "lwm2m" starts
// the agent "VRK", which activates PDP context 1 and registers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host_pty.h"
#include "image_process.h"
#include "lwm2m_agent_tree.h"
#include "lwm2m_image.h"
#include "lwm2m_server_peer.h"
#include "lwm2m_udp_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

using testsupport::lwm2m_agent_files;

class SystemLwm2mAgent : public ::testing::Test {
 protected:
  void boot(const std::string &uri = "coap://10.64.0.1:5683", const std::string &lifetime = "20",
            const std::vector<std::pair<std::string, std::string>> &more = {}) {
    auto files = lwm2m_agent_files(uri, lifetime);
    files.insert(files.end(), more.begin(), more.end());
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  std::unique_ptr<NetImage> net_;
};

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
// Resource 1 (Downlink Data) holding value (256 bytes to 64 KiB), as TLV.
std::string downlink_tlv(const std::string &value) {
  return std::string{char(0xD0), 1, char(value.size() >> 8), char(value.size() & 0xff)} + value;
}
// One resource with a value (under 256 bytes), as TLV.
std::string tlv_resource(int id, const std::string &value) {
  if (value.size() < 8) return std::string{char(0xC0 | value.size()), char(id)} + value;
  return std::string{char(0xC8), char(id), char(value.size())} + value;
}
std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }

// The agent's debug lines reach UART1 once its bootstrap counts as
// finished (service 1 of its services list, laid in its file).
TEST_F(SystemLwm2mAgent, RegistersAtBootAnswersTheServerAndFollowsItsWrites) {
  ASSERT_NO_FATAL_FAILURE(boot("coap://10.64.0.1:5683", "20", {{"/lwm2m/VRK/config/serviceMgmt", "0=0\r\n1=1\r\n2=0\r\n"}}));
  testsupport::HostPty uart(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
  ASSERT_TRUE(uart.ok());
  Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  const std::string query = Lwm2mServerPeer::text(reg, "query");
  EXPECT_EQ(query.substr(0, 3), "ep=") << reg;
  EXPECT_NE(query.find("&lt=20&b=U&lwm2m=1.0"), std::string::npos) << reg;
  const std::string objects = Lwm2mServerPeer::text(reg, "payload");
  for (const char *o : {"</1/0>", "</16/0>"}) EXPECT_NE(objects.find(o), std::string::npos) << o << " in " << reg;
  EXPECT_TRUE(uart.read_until("LWM2M-VRK:\"REGISTERED\",SSID=1,\"coap://10.64.0.1:5683\"", 10000)) << uart.got();
  EXPECT_EQ(objects.find("</0/"), std::string::npos) << "the Security object is never listed: " << reg;
  // Updates at half the lifetime.
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 30000).empty()) << server.output();
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 30000).empty()) << server.output();

  std::string r = server.ask("get /1/0 11542");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 11542) << r;
  r = server.ask("discover /1/0");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 40) << r;
  r = server.ask("attr /1/0/1 pmin=10&pmax=60");
  EXPECT_EQ(code(r), "2.04") << r;
  // Create /33205/1 (Downlink Data "a") and delete it again.
  r = server.ask("post /33205 11542 080103c10161");
  EXPECT_EQ(code(r), "2.01") << r;
  r = server.ask("get /33205/1/1 11542");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), "c10161") << r;
  r = server.ask("delete /33205/1");
  EXPECT_EQ(code(r), "2.02") << r;
  EXPECT_EQ(code(server.ask("get /33205/1")), "4.04");
  // 1,024 bytes of Downlink Data written in Block1 blocks and read back in
  // Block2 blocks; then 700 bytes in one block.
  for (size_t n : {1024u, 700u}) {
    std::string big;
    for (size_t i = 0; i < n; i++) big += char('a' + i % 26);
    const std::string tlv = downlink_tlv(big);
    r = server.ask("put /33205/0/1 11542 " + hex_of(tlv));
    EXPECT_EQ(code(r), "2.04") << n << ": " << r;
    r = server.ask("get /33205/0/1 11542");
    EXPECT_EQ(code(r), "2.05") << r;
    EXPECT_EQ(Lwm2mServerPeer::number(r, "length"), long(tlv.size())) << r;
    EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), hex_of(tlv));
  }

  // A new lifetime: the next Update carries it. Execute Registration
  // Update Trigger: an Update at once.
  r = server.ask("put /1/0/1 0 " + hex_of("30"));
  EXPECT_EQ(code(r), "2.04") << r;
  std::string up = server.wait("\"event\":\"update\"", 30000);
  EXPECT_EQ(Lwm2mServerPeer::text(up, "query"), "lt=30") << up << server.output();
  r = server.ask("post /1/0/8");
  EXPECT_EQ(code(r), "2.04") << r;
  up = server.wait("\"event\":\"update\"", 5000);
  EXPECT_FALSE(up.empty()) << "an Update at once: " << server.output();

  // Disable with a disable timeout of 20 s: De-register, then Register
  // again after it.
  r = server.ask("put /1/0/5 0 " + hex_of("20"));
  EXPECT_EQ(code(r), "2.04") << r;
  r = server.ask("post /1/0/4");
  EXPECT_EQ(code(r), "2.04") << r;
  const std::string dereg = server.wait("\"event\":\"deregister\"", 10000);
  EXPECT_FALSE(dereg.empty()) << server.output() << console();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string again = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(again.empty()) << server.output() << console();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(18)) << again;
  EXPECT_NE(Lwm2mServerPeer::text(again, "query").find("lt=30"), std::string::npos) << again;
  // A Disable's De-register suspends the registration.
  EXPECT_TRUE(uart.read_until("LWM2M-VRK:\"SUSPENDED\",SSID=1,\"coap://10.64.0.1:5683\"", 5000)) << uart.got();
  // The new registration is stored once the client has taken the server's
  // answer ("REGISTERED" on UART1, then the store): a restart before that
  // would rightly register again.
  EXPECT_TRUE(uart.read_until("LWM2M-VRK:\"REGISTERED\",SSID=1", 30000)) << uart.got();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // A restart on the same folder, the marker laid again: the agent keeps
  // its registration (an Update within the lifetime of CUR/, 30 s, and no
  // second Register), and msgID holds the last message id it sent (four
  // bytes).
  const std::string marker = net_->dir() + "/marker";
  testsupport::write_host(marker, "");
  const size_t heard = server.output().size();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(net_->restart({"put", marker, "/lwm2m_b01_enabled", "cat", "/lwm2m/VRK/config/msgID"})) << net_->why();
  EXPECT_EQ(net_->last_fsput().out.size(), 4u) << net_->last_fsput().out << net_->last_fsput().err;
  const auto restarted = std::chrono::steady_clock::now();
  std::string after;  // what the server heard since the restart
  for (int i = 0; i < 600 && after.find("\"location\":\"/rd/") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = server.output().substr(heard);
  }
  ASSERT_NE(after.find("\"location\":\"/rd/"), std::string::npos) << server.output() << console();
  // A restart that outlasted the lifetime (a slow machine) finds the
  // registration gone at the server: a Register is then the right answer.
  if (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(30)) {
    EXPECT_EQ(after.rfind("{\"event\":\"update\"", after.find("\"location\":\"/rd/")), after.find("{\"event\""))
        << after;
    EXPECT_EQ(after.find("\"event\":\"register\""), std::string::npos) << after;
  }
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, std::chrono::seconds(60)) << after;
}

// The network registration and the data call under the agent: its attach
// flag follows "modem creg", Updates go on; a dropped call is brought up
// again by the agent and the registration goes on over it.
TEST_F(SystemLwm2mAgent, FollowsTheNetworkRegistrationAndBringsADroppedCallBack) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  auto console_has = [&](const std::string &text, size_t from, int seconds = 10) {
    for (int i = 0; i < seconds * 10; i++) {
      if (console().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  size_t at = console().size();
  EXPECT_NE(net_->img().command("modem creg 0").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(console_has("NET REG STATUS CHANGES TO NOK", at)) << console().substr(at);
  at = console().size();
  EXPECT_NE(net_->img().command("modem creg 1").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(console_has("NET REG STATUS CHANGES TO OK", at)) << console().substr(at);
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 30000).empty()) << server.output();

  at = console().size();
  EXPECT_NE(net_->img().command("modem call drop internet").find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(console_has("LWM2MPDP CHANGE TO DOWN", at)) << console().substr(at);
  // The agent's check of its context runs every 30 s.
  EXPECT_TRUE(console_has("Ctx down. It should be activated again!", at, 40)) << console().substr(at);
  EXPECT_TRUE(console_has("LWM2MPDP CHANGE TO UP", at)) << console().substr(at);
  ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
  const std::string after = server.wait("\"event\":\"update\"", 30000);
  EXPECT_FALSE(after.empty()) << server.output() << console().substr(at);
}

// A server name in place of the address, resolved over PDP context 1 by
// dnsmasq on the network's side.
TEST_F(SystemLwm2mAgent, RegistersWithAServerNamedByTheContextsNameServer) {
  ASSERT_NO_FATAL_FAILURE(boot("coap://dm.test:5683"));
  const pid_t dns = net_->ns().spawn(
      "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
      "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=dm.test,10.64.0.1");
  Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 90000);
  testsupport::NetNamespace::stop(dns);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  EXPECT_EQ(Lwm2mServerPeer::text(reg, "peer"), "10.64.0.2:6002") << reg;
}

// Bad input from the registered server's address and port (the test's
// UDP socket there, once the server registered the agent and went away;
// a lifetime of an hour keeps the registration, and Updates away, while
// the test runs):
// each datagram is answered or dropped as the table says, datagrams from
// another port are dropped, a burst of 1,000 requests is served within
// bounded transactions, and the agent goes on serving.
TEST_F(SystemLwm2mAgent, BadInputFromTheServersAddressIsAnsweredOrDroppedAndServingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(boot("coap://10.64.0.1:5683", "3600"));
  long port = 0;
  {
    Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
    ASSERT_TRUE(server.ok()) << server.output();
    const std::string reg = server.wait("\"event\":\"register\"", 60000);
    ASSERT_FALSE(reg.empty()) << server.output() << console();
    ASSERT_NE(Lwm2mServerPeer::text(reg, "query").find("&lt=3600&"), std::string::npos) << reg;
    const std::string peer = Lwm2mServerPeer::text(reg, "peer");
    port = std::stol(peer.substr(peer.find(':') + 1));
  }
  testsupport::Lwm2mUdpPeer udp(*net_, "10.64.0.2", port);
  const std::string get = testsupport::kLwm2mGetLifetime;
  EXPECT_EQ(udp.run(5683, "send " + get).substr(0, 8), "6045aa01");
  EXPECT_EQ(testsupport::lwm2m_bad_datagram_mismatches(udp, 5683), "");
  EXPECT_EQ(udp.run(5999, "send " + get + " 4000aa20"), "-\n-\n") << "another port: dropped";
  // How much of a burst gets through depends on how fast the host runs the
  // image (on a loaded host, at times none); once the client has served
  // what came, a plain read is answered again. The backlog is worked off at
  // the pace the host gives the image, so the wait is bounded on its clock.
  RecordProperty("burst_answered", udp.run(5683, "burst 1000"));
  std::string again;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (again.substr(0, 8) != "6045aa01" && std::chrono::steady_clock::now() < end) again = udp.run(5683, "send " + get);
  EXPECT_EQ(again.substr(0, 8), "6045aa01") << console();
}

// A factory tree that names only a bootstrap server: the agent asks it for
// its bootstrap (POST /bs?ep=...), and the server's writes reach the client.
TEST_F(SystemLwm2mAgent, AsksTheBootstrapServerOfItsFactoryTree) {
  net_ = std::make_unique<NetImage>(
      std::vector<std::string>{"--rmnet0", "tun:tun0"},
      std::vector<std::pair<std::string, std::string>>{
          {"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=0\n[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=0\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=coap://10.64.0.1:5683\r\n1_0=1\r\n2_0=3\r\n10_0=0\r\n"},
          {"/lwm2m_b01_enabled", ""}});
  ASSERT_TRUE(net_->ok()) << net_->why();
  Lwm2mServerPeer server(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string bs = server.wait("\"event\":\"bootstrap\"", 60000);
  ASSERT_FALSE(bs.empty()) << server.output() << console();
  EXPECT_EQ(Lwm2mServerPeer::text(bs, "query").substr(0, 3), "ep=") << bs;
  // The bootstrap server writes a management server's Security and Server
  // instances (the Bootstrap-Finish comes with DTLS).
  const std::string security = tlv_resource(0, "coap://10.64.0.1:5683") + tlv_resource(1, std::string(1, '\0')) +
                               tlv_resource(2, "\x03") + tlv_resource(10, "\x01");
  std::string r = server.ask("put /0/1 11542 " + hex_of(security));
  EXPECT_EQ(code(r), "2.04") << r << console();
  const std::string srv = tlv_resource(0, "\x01") + tlv_resource(1, "\x14") + tlv_resource(6, std::string(1, '\0')) +
                          tlv_resource(7, "U");
  r = server.ask("put /1/0 11542 " + hex_of(srv));
  EXPECT_EQ(code(r), "2.04") << r << console();
}

// The start at boot by the files present: which agents the task "lwm2m"
// creates, what it says when it creates none, and an agent whose INI file
// has run out.
TEST(SystemLwm2mAgentStart, TheMarkersAndTheIniFileDecideWhichAgentsStart) {
  const auto ini = lwm2m_agent_files("coap://10.64.0.1:5683");
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char *says;
    bool created;
  } cases[] = {
      {ini, "Created task AgentVRK", true},
      {{{"/lwm2m_skip", ""}, ini[0]}, "Any lwm2m agent is being skipped by AT command!", false},
      {{{"/lwm2m_dont_start", ""}, ini[0]}, "lwm2m 'VRK' agent is being skipped", false},
      {{}, "INI file DOESN'T exist. Bye bye LWM2M...", false},
      {{{"/lwm2m/VRK/lwm2m_VRK.ini", "[GENERAL]\nAGENT_ID=0\nAGENT_RUN_OUT=1\n"}},
       "Activation of agent 0 denied.", true},
  };
  for (const Case &c : cases) {
    testsupport::Lwm2mImage img(c.files);
    ASSERT_TRUE(img.ok()) << c.says;
    std::string log;
    for (int i = 0; i < 100 && (log = img.console()).find(c.says) == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(log.find(c.says), std::string::npos) << c.says;
    EXPECT_EQ(log.find("Created task Agent") != std::string::npos, c.created) << c.says;
  }
}

}  // namespace
