// The secure-socket service from outside: nettest's tls commands on the
// diagnostic port of a booted appsimage, against `openssl s_server -tls1_3
// -rev` on the far end of context 1 (Linux 10.64.0.1, the module
// 10.64.0.2, in the test's own network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net_image.h"
#include "own_netns.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

// Each step as a nettest command: the object, its CA list, a socket, the
// connection, its configuration and options, the handshake, a line each
// way, shutdown and free.
TEST(SystemTlsNettest, StepsThroughTheServiceToARealServer) {
  NetImage net({"--rmnet0", "tun:tun0"}, {testsupport::held_call_config("internet", 10)});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, kModule)) << net.nettest("interface 0");
  EXPECT_NE(net.img().command("status").find("\"tls_debug\":false"), std::string::npos)
      << "debugging aids are off by default";
  testsupport::Certs certs(net.dir());
  ASSERT_TRUE(certs.ok);
  const pid_t server = net.ns().spawn("openssl s_server -tls1_3 -rev -accept 0.0.0.0:4433 -cert " +
                                          certs.path("server.pem") + " -key " + certs.path("server.key"),
                                      net.dir() + "/server.log");
  ASSERT_EQ(net.ns().run("for i in $(seq 100); do grep -q ACCEPT " + net.dir() + "/server.log && exit 0;"
                         " sleep 0.1; done; exit 1", nullptr, 15000), 0);

  auto result = [&](const std::string &cmd, int timeout_s = 5) {
    const std::string r = net.nettest(cmd, timeout_s);
    EXPECT_NE(r.find("\"result\""), std::string::npos) << cmd << ": " << r;
    return NetImage::field(r, "result");
  };
  EXPECT_EQ(result("tls store 2 ca " + certs.path("ca.pem")), 0);
  const long obj = result("tls obj new 2");
  ASSERT_NE(obj, 0);
  EXPECT_EQ(result("tls load " + std::to_string(obj) + " 2 ca"), 0);
  // The server may take a moment to take connections.
  long sock = -1;
  for (int i = 0; i < 20 && sock < 0; i++) {
    sock = result("sock open inet stream");
    ASSERT_GT(sock, 0);
    if (NetImage::field(net.nettest("sock connect " + std::to_string(sock) + " 10.64.0.1 4433 5000", 10), "result") != 0) {
      net.nettest("sock close " + std::to_string(sock));
      sock = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_GT(sock, 0) << "no TCP connection to the server";
  const long con = result("tls con new " + std::to_string(obj) + " 1");
  ASSERT_NE(con, 0);
  const std::string c = std::to_string(con);
  EXPECT_EQ(result("tls con fd " + c + " " + std::to_string(sock)), 0);
  EXPECT_EQ(result("tls config " + c + " 0x34 name=server.test sni=server.test check=1,1,1"), 0);
  EXPECT_EQ(result("tls option " + c + " 4 byte:0x34"), 0);
  EXPECT_EQ(result("tls option " + c + " 2 u32:61"), -2) << "a handshake timeout above 60 s";
  // Without --tls-debug the handshake logs no traffic secret.
  const std::string keylog = net.dir() + "/keylog";
  const std::string run = net.diag_output("--pre 'nettest tls connect " + c + "' keylog " + keylog + " 1", 30);
  EXPECT_NE(run.find("\"result\": -20007"), std::string::npos) << run;
  EXPECT_NE(run.find("\"kind\": \"keylog\", \"secrets\": 0"), std::string::npos) << run;
  EXPECT_EQ(result("tls write " + c + " 22 'abcdefghij\\n'"), 22);
  // The answer comes JSON-escaped.
  const std::string want = "jihgfedcba\\njihgfedcba\\n";
  std::string echo;
  for (int i = 0; i < 10 && echo.size() < want.size(); i++)
    echo += NetImage::text(net.nettest("tls read " + c + " 1024 2000", 10), "data");
  EXPECT_EQ(echo, want) << "each line reversed";
  EXPECT_EQ(result("tls shutdown " + c), 0);
  EXPECT_EQ(result("tls shutdown " + c), -2);
  EXPECT_EQ(result("sock close " + std::to_string(sock)), 0);
  EXPECT_EQ(result("tls obj free " + std::to_string(obj)), 0);
  testsupport::NetNamespace::stop(server);
}

}  // namespace
