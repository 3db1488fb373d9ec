// The key log of `appsimage --tls-debug` from outside: a TLS 1.3
// connection through nettest's tls commands to `openssl s_server -tls1_3
// -rev -keylogfile` on the far end of context 1, captured on the TUN in
// the test's own network namespace, with `diag_tool.py keylog` writing the
// image's key-log lines as a key-log file during Connect. Its secrets are
// s_server's, and tshark decrypts the capture's application data with it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "net_image.h"
#include "own_netns.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
  return h;
}

TEST(SystemTlsKeyLog, TsharkDecryptsWithTheImagesKeyLog) {
  NetImage net({"--rmnet0", "tun:tun0", "--tls-debug"}, {testsupport::held_call_config("internet", 10)});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, kModule)) << net.nettest("interface 0");
  EXPECT_NE(net.img().command("status").find("\"tls_debug\":true"), std::string::npos);
  testsupport::Certs certs(net.dir());
  ASSERT_TRUE(certs.ok);
  const std::string theirs = net.dir() + "/server.keylog", ours = net.dir() + "/image.keylog",
                    pcap = net.dir() + "/tls.pcap";
  // dumpcap (tshark's capture program) keeps the namespace's user; tcpdump
  // would switch to one the namespace does not map.
  const pid_t capture = net.ns().spawn("dumpcap -q -i tun0 -w " + pcap, pcap + ".log");
  ASSERT_EQ(net.ns().run("for i in $(seq 100); do grep -q Capturing " + pcap + ".log && exit 0; sleep 0.1; done; exit 1",
                         nullptr, 15000), 0)
      << testsupport::read_file(pcap + ".log");
  const pid_t server = net.ns().spawn("openssl s_server -tls1_3 -rev -num_tickets 0 -accept 0.0.0.0:4433 -cert " +
                                          certs.path("server.pem") + " -key " + certs.path("server.key") +
                                          " -keylogfile " + theirs,
                                      net.dir() + "/server.log");
  ASSERT_EQ(net.ns().run("for i in $(seq 100); do grep -q ACCEPT " + net.dir() + "/server.log && exit 0;"
                         " sleep 0.1; done; exit 1", nullptr, 15000), 0);

  auto result = [&](const std::string &cmd, int timeout_s = 5) {
    return NetImage::field(net.nettest(cmd, timeout_s), "result");
  };
  ASSERT_EQ(result("tls store 2 ca " + certs.path("ca.pem")), 0);
  const long obj = result("tls obj new 2");
  ASSERT_NE(obj, 0);
  ASSERT_EQ(result("tls load " + std::to_string(obj) + " 2 ca"), 0);
  const long sock = result("sock open inet stream");
  ASSERT_GT(sock, 0);
  // (-1 may also mean "already connected" after the connect's wait; the
  // handshake's status tells.)
  result("sock connect " + std::to_string(sock) + " 10.64.0.1 4433 5000", 10);
  const long con = result("tls con new " + std::to_string(obj) + " 1");
  ASSERT_NE(con, 0);
  const std::string c = std::to_string(con);
  ASSERT_EQ(result("tls con fd " + c + " " + std::to_string(sock)), 0);
  ASSERT_EQ(result("tls config " + c + " 0x34 name=server.test sni=server.test check=1,1,1"), 0);
  // The handshake in the key-log run's own connection to the port.
  const std::string run = net.diag_output("--pre 'nettest tls connect " + c + "' keylog " + ours + " 1", 30);
  EXPECT_NE(run.find("\"result\": -20007"), std::string::npos) << run;
  EXPECT_NE(run.find("\"kind\": \"keylog\", \"secrets\": 4"), std::string::npos) << run;
  EXPECT_EQ(result("tls write " + c + " 11 'keylogline\\n'"), 11);
  std::string echo;
  for (int i = 0; i < 10 && echo.size() < 12; i++) echo += NetImage::text(net.nettest("tls read " + c + " 1024 2000", 10), "data");
  EXPECT_EQ(echo, "enilgolyek\\n");
  EXPECT_EQ(result("tls shutdown " + c), 0);
  EXPECT_EQ(result("sock close " + std::to_string(sock)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testsupport::NetNamespace::stop(capture);
  testsupport::NetNamespace::stop(server);

  // Every secret of ours is s_server's, under the same label and random.
  const std::string mine = testsupport::read_file(ours), server_log = testsupport::read_file(theirs);
  std::istringstream lines(mine);
  int n = 0;
  for (std::string line; std::getline(lines, line); n++)
    EXPECT_NE(server_log.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << server_log;
  EXPECT_EQ(n, 4) << mine;
  for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                            "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "})
    EXPECT_NE(mine.find(label), std::string::npos) << label;

  // tshark opens the application data both ways with our file alone.
  std::string out;
  EXPECT_EQ(testsupport::run_argv({"tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + ours, "-d",
                                   "tcp.port==4433,tls", "-Y", "data", "-T", "fields", "-e", "data.data"},
                                  &out, 60000),
            0)
      << out;
  std::string summary;
  testsupport::run_argv({"tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + ours, "-d", "tcp.port==4433,tls"},
                        &summary, 60000);
  EXPECT_NE(out.find(hex("keylogline\n")), std::string::npos) << out << summary;
  EXPECT_NE(out.find(hex("enilgolyek\n")), std::string::npos) << out;
}

}  // namespace
