// examples/lwm2mapp through router module 25 against the test LWM2M server
// in the namespace (plain CoAP on 10.64.0.1:5683): the maker's agent is
// interactive (no enable marker), so it registers only once the
// application enabled it with acknowledgement mode 1 and acknowledged the
// ring that "#LWM2MRING: \"REG\"" shows on UART1; the application's calls
// and their answers, the session's end ("#LWM2MEND: 0"), the monitoring
// event of the server's write, whose notification waits out of the
// session for the ring "NOT" and its ACK, and the De-register of the
// disable; after
// a restart, the endpoint name the application injected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app_console.h"
#include "host_pty.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kApp = "MODULE lwm2mapp.bin: lwm2mapp: ";
constexpr const char *kIni =
    "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=0\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\nLWM2MW_TEST_ACTIVE=1\n"
    "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=20\n";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

TEST(Lwm2mApp, EnablesAcknowledgesAndDrivesTheAgentThroughRouterModule25) {
  const std::string uri = "coap://10.64.0.1:5683";
  NetImage net({"--rmnet0", "tun:tun0"},
               {{"/lwm2m/VRK/lwm2m_VRK.ini", kIni},
                {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
                {"/lwm2m/VRK/DEF/0_0", "0_0=" + uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=1\r\n"},
                {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=20\r\n6_0=0\r\n7_0=U\r\n"},
                {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
                // Bootstrap finished (service 1): the agent's debug lines are on.
                {"/lwm2m/VRK/config/serviceMgmt", "0=0\r\n1=1\r\n2=0\r\n"},
                {"/mod/lwm2mapp.bin", testsupport::read_host(LWM2MAPP_MODULE_SIGNED_IMAGE)}});
  ASSERT_TRUE(net.ok()) << net.why();
  Lwm2mServerPeer server(net.ns(), net.dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  testsupport::HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !has(pty.command_final("AT\r", 500), "OK")) {
  }
  testsupport::AppConsole app(net.state(), kApp);
  const std::string console_path = net.state() + "/console.log";
  auto console = [&] { return testsupport::read_host(console_path); };
  ASSERT_TRUE(has(pty.command_final("AT#M2MRUN=1,\"lwm2mapp.bin\"\r"), "\r\nOK\r\n"));

  // Refusals before anything is posted.
  ASSERT_TRUE(app.wait_line("outside buffer -1", 60000)) << app.text();
  EXPECT_EQ(1u, app.count(std::string(kApp) + "foreign handle -1")) << app.text();
  // Enabled: state 2 (waiting for the ACK) and the ring of the
  // registration, on the AT port too.
  ASSERT_TRUE(app.wait_line("ring 1", 60000)) << app.text() << console();
  EXPECT_EQ(1u, app.count(std::string(kApp) + "injkeys result 0")) << app.text();
  EXPECT_EQ(1u, app.count(std::string(kApp) + "enabled result 0 state 2")) << app.text();
  EXPECT_TRUE(pty.read_until("#LWM2MRING: \"REG\"", 10000)) << pty.got();
  // Nothing registers before the ACK (the application waits 2 s with
  // it); after it the registration goes on.
  ASSERT_TRUE(app.wait_line("acking", 20000)) << app.text();
  EXPECT_FALSE(has(server.output(), "\"event\":\"register\"")) << server.output();
  ASSERT_TRUE(app.wait_line("acked result 0 state 3", 20000)) << app.text();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  ASSERT_TRUE(app.wait_line("calls done,", 90000)) << app.text() << console();
  for (const char *line : {"read /1/0/1 result 0 length 4 value 20 in own buffer", "write /1/0/1 result 0",
                           "exec /1/0/8 result 0", "newinst /16/1 result 0", "exist /16 result 0 exists 1",
                           "objset /16/1 result 0", "monitoring object 1 result 0",
                           "nfyack list result 0 entries 1 first /1/0/1",
                           // The Device object's /3/0/17 is whitelisted.
                           "set /3/0/17 result 0", "get /3/0/17 result 0 length 1 first X", "sts result 0"})
    EXPECT_EQ(1u, app.count(std::string(kApp) + line)) << line << "\n" << app.text();
  EXPECT_TRUE(has(app.text(), std::string(kApp) + "list result 0 first /1/0, 2 of /16")) << app.text();
  // Object get answers LWM2M JSON, which object set takes back.
  EXPECT_TRUE(has(app.text(), std::string(kApp) + "objget /16/0 status 0 length 42 text {\"bn\":\"/16/0/\",\"e\":["))
      << app.text();
  // The written lifetime reaches the server with the next Update.
  const std::string up = server.wait("lt=30", 30000);
  EXPECT_FALSE(up.empty()) << server.output();

  // The window and the idle time-out pass: the session ends.
  ASSERT_TRUE(app.wait_line("session end 0", 60000)) << app.text() << console();
  EXPECT_TRUE(pty.read_until("#LWM2MEND: 0", 10000)) << pty.got();
  // The server observes the lifetime and writes it: the monitoring names
  // the handle. Out of the session the notification is held: the agent
  // rings for it, and only after the ACK does it reach the server, whose
  // acknowledgement reaches the list's owner.
  const std::string ob = server.ask("observe /1/0/1");
  EXPECT_EQ(Lwm2mServerPeer::text(ob, "code"), "2.05") << ob;
  const std::string w = server.ask("put /1/0/1 0 3430");  // "40"
  EXPECT_EQ(Lwm2mServerPeer::text(w, "code"), "2.04") << w;
  ASSERT_TRUE(app.wait_line("monitor /1/0/1 mine", 30000)) << app.text() << console();
  EXPECT_TRUE(pty.read_until("#LWM2MRING: \"NOT\"", 30000)) << pty.got() << console();
  ASSERT_TRUE(app.wait_line("ring 5", 30000)) << app.text() << console();
  EXPECT_FALSE(has(server.output(), "\"op\":\"notify\"")) << "held before the ACK\n" << server.output();
  ASSERT_TRUE(app.wait_line("acked result 0 state 3", 20000, 2)) << app.text() << console();
  EXPECT_TRUE(app.wait_line("nfyack /1/0/1 acknowledged 1", 30000)) << app.text() << console();
  ASSERT_TRUE(app.wait_line("notification session end 0", 60000)) << app.text() << console();
  // With pmax 8 the next notification falls due out of the session: the
  // agent rings for it ahead of time, and the ACK opens a session.
  const std::string at = server.ask("attr /1/0/1 pmax=8", "\"op\":\"attr\"");
  EXPECT_EQ(Lwm2mServerPeer::text(at, "code"), "2.04") << at;
  EXPECT_TRUE(pty.read_until("#LWM2MRING: \"NOT\"", 30000)) << pty.got() << console();
  ASSERT_TRUE(app.wait_line("ring 5", 30000, 2)) << app.text() << console();
  // The disable (out of the session: ring, ACK) de-registers.
  ASSERT_TRUE(app.wait_line("done", 60000)) << app.text() << console();
  EXPECT_EQ(3u, app.count(std::string(kApp) + "acked result 0 state 3"))
      << "registration, held notification and notification\n"
      << app.text();
  EXPECT_TRUE(has(app.text(), std::string(kApp) + "disabled result 0")) << app.text();
  for (const char *line : {"disable heard by 1 and 1", "closed second handle 1", "stale handle -1"})
    EXPECT_EQ(1u, app.count(std::string(kApp) + line)) << line << "\n" << app.text();
  EXPECT_FALSE(server.wait("\"event\":\"deregister\"", 30000).empty()) << server.output() << console();
  EXPECT_TRUE(pty.read_until("LWM2M-VRK:\"DEREGISTERED\",SSID=1,\"coap://10.64.0.1:5683\"", 10000)) << pty.got();
  EXPECT_EQ(0u, app.count(std::string(kApp) + "FAILED")) << app.text();
  // The module stopped with a read due: its handle goes, the answer is
  // dropped, and the image answers on.
  ASSERT_TRUE(app.wait_line("left with a read due 1", 10000)) << app.text();
  EXPECT_TRUE(has(pty.command_final("AT#M2MRUN=0,\"lwm2mapp.bin\"\r"), "\r\nOK\r\n")) << pty.got();
  for (int i = 0; i < 100 && !has(console(), "of a stopped module released"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(has(console(), "of a stopped module released")) << console();
  EXPECT_TRUE(has(pty.command_final("AT\r", 5000), "\r\nOK\r\n")) << pty.got();

  // Across a restart (the enable marker laid in) the agent registers with
  // the injected endpoint name; the injected values are kept sealed and
  // the custom value stays.
  const std::string marker = net.dir() + "/marker";
  testsupport::write_host(marker, "");
  // The inserted server's pending instance names it with the injected
  // keys, sealed; it is taken out again so that the restart stays with the
  // plain server.
  ASSERT_TRUE(net.restart({"cat", "/lwm2m/custom/3_0_17_0", "cat", "/lwm2m/VRK/0_0_STS_NC", "cat",
                           "/lwm2m/VRK/config/conp1", "cat", "/lwm2m/VRK/config/conp2", "cat",
                           "/lwm2m/VRK/config/conp3", "rm", "/lwm2m/VRK/0_0_STS_NC", "put", marker,
                           "/lwm2m_b01_enabled"}))
      << net.why();
  const std::string files = net.last_fsput().out;
  EXPECT_EQ(0u, files.rfind("X0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=3\r\n3_0=01", 0))
      << "the custom value, then the pending instance: " << files;
  EXPECT_TRUE(has(files, "\r\n5_0=01")) << files;
  for (const char *clear : {"lwm2mapp-ep", "lwm2mapp-id", "73656372657431323334", "secret1234"})
    EXPECT_FALSE(has(files, clear)) << clear << "\n" << files;
  EXPECT_FALSE(server.wait("ep=lwm2mapp-ep", 60000).empty()) << server.output() << console();
}

}  // namespace
