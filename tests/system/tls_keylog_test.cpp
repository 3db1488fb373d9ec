// The key log of `appsimage --tls-debug` from outside: a TLS 1.3
// connection through nettest's tls commands to `openssl s_server -tls1_3
// -rev -keylogfile` on the far end of context 1, captured on the TUN in
// the test's own network namespace, with `diag_tool.py keylog` writing the
// image's key-log lines as a key-log file during Connect. Its secrets are
// s_server's, and tshark decrypts the capture's application data with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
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
  ASSERT_EQ(
      net.ns().run("for i in $(seq 100); do grep -q Capturing " + pcap + ".log && exit 0; sleep 0.1; done; exit 1",
                   nullptr, 15000),
      0)
      << testsupport::read_file(pcap + ".log");
  const pid_t server =
      net.ns().spawn("openssl s_server -tls1_3 -rev -num_tickets 0 -accept 0.0.0.0:4433 -cert " +
                         certs.path("server.pem") + " -key " + certs.path("server.key") + " -keylogfile " + theirs,
                     net.dir() + "/server.log");
  // A second server takes commands ('K': a KeyUpdate asking for ours) and
  // lines to send from a FIFO, and prints what it receives (-rev reads no
  // commands).
  const std::string commands = net.dir() + "/update.in", update_log = net.dir() + "/update.log";
  ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
  const pid_t update_server =
      net.ns().spawn("exec 3<>" + commands +
                         "; exec openssl s_server -tls1_3 -num_tickets 0"
                         " -accept 0.0.0.0:4434 -cert " +
                         certs.path("server.pem") + " -key " + certs.path("server.key") + " <&3",
                     update_log);
  for (const std::string &log : {net.dir() + "/server.log", update_log})
    ASSERT_EQ(net.ns().run("for i in $(seq 100); do grep -q ACCEPT " + log + " && exit 0; sleep 0.1; done; exit 1",
                           nullptr, 15000),
              0)
        << log;

  auto result = [&](const std::string &cmd, int timeout_s = 5) {
    return NetImage::field(net.nettest(cmd, timeout_s), "result");
  };
  ASSERT_EQ(result("tls store 2 ca " + certs.path("ca.pem")), 0);
  const long obj = result("tls obj new 2");
  ASSERT_NE(obj, 0);
  ASSERT_EQ(result("tls load " + std::to_string(obj) + " 2 ca"), 0);
  // A connection to the port, its handshake in the key-log run's own
  // connection to the diagnostic port: the socket and connection handles.
  auto connect = [&](int port, long *sock, std::string *c) {
    *sock = result("sock open inet stream");
    ASSERT_GT(*sock, 0);
    // (-1 may also mean "already connected" after the connect's wait; the
    // handshake's status tells.)
    result("sock connect " + std::to_string(*sock) + " 10.64.0.1 " + std::to_string(port) + " 5000", 10);
    const long con = result("tls con new " + std::to_string(obj) + " 1");
    ASSERT_NE(con, 0);
    *c = std::to_string(con);
    ASSERT_EQ(result("tls con fd " + *c + " " + std::to_string(*sock)), 0);
    ASSERT_EQ(result("tls config " + *c + " 0x34 name=server.test sni=server.test check=1,1,1"), 0);
    const std::string run = net.diag_output("--pre 'nettest tls connect " + *c + "' keylog " + ours + " 1", 30);
    EXPECT_NE(run.find("\"result\": -20007"), std::string::npos) << run;
    EXPECT_NE(run.find("\"kind\": \"keylog\", \"secrets\": 4"), std::string::npos) << run;
  };
  auto read = [&](const std::string &c, size_t want) {
    std::string got;
    for (int i = 0; i < 10 && got.size() < want; i++)
      got += NetImage::text(net.nettest("tls read " + c + " 1024 2000", 10), "data");
    return got;
  };
  auto close = [&](long sock, const std::string &c) {
    EXPECT_EQ(result("tls shutdown " + c), 0);
    EXPECT_EQ(result("sock close " + std::to_string(sock)), 0);
  };
  long sock = 0;
  std::string c;
  connect(4433, &sock, &c);
  EXPECT_EQ(result("tls write " + c + " 11 'keylogline\\n'"), 11);
  EXPECT_EQ(read(c, 12), "enilgolyek\\n");
  close(sock, c);

  // After the server's KeyUpdate with its request, ours leads the next
  // write; tshark derives the updated secrets from the logged ones.
  connect(4434, &sock, &c);
  {
    std::ofstream in(commands);
    in << "K\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    in << "fromserver\n";
  }
  EXPECT_EQ(read(c, 12), "fromserver\\n");
  EXPECT_EQ(result("tls write " + c + " 12 'afterupdate\\n'"), 12);
  EXPECT_EQ(net.ns().run("for i in $(seq 50); do grep -q afterupdate " + update_log +
                             " && exit 0; sleep 0.1; done;"
                             " exit 1",
                         nullptr, 15000),
            0)
      << testsupport::read_file(update_log);
  close(sock, c);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testsupport::NetNamespace::stop(capture);
  testsupport::NetNamespace::stop(server);
  testsupport::NetNamespace::stop(update_server);

  // Every secret of ours (the first connection's four) is s_server's,
  // under the same label and random.
  const std::string mine = testsupport::read_file(ours), server_log = testsupport::read_file(theirs);
  std::istringstream lines(mine);
  int n = 0;
  for (std::string line; n < 4 && std::getline(lines, line); n++)
    EXPECT_NE(server_log.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << server_log;
  EXPECT_EQ(n, 4) << mine;
  for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                            "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "})
    EXPECT_NE(mine.find(label), std::string::npos) << label;

  // tshark opens the application data both ways with our file alone.
  std::string out;
  EXPECT_EQ(
      testsupport::run_argv({"tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + ours, "-d", "tcp.port==4433,tls",
                             "-d", "tcp.port==4434,tls", "-Y", "data", "-T", "fields", "-e", "data.data"},
                            &out, 60000),
      0)
      << out;
  std::string summary;
  testsupport::run_argv({"tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + ours, "-d", "tcp.port==4433,tls", "-d",
                         "tcp.port==4434,tls"},
                        &summary, 60000);
  EXPECT_NE(out.find(hex("keylogline\n")), std::string::npos) << out << summary;
  EXPECT_NE(out.find(hex("enilgolyek\n")), std::string::npos) << out;
  EXPECT_NE(out.find(hex("fromserver\n")), std::string::npos) << out;
  EXPECT_NE(out.find(hex("afterupdate\n")), std::string::npos) << out;
  // Our KeyUpdate, decrypted in the capture.
  std::string ours_update;
  EXPECT_EQ(testsupport::run_argv({"tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + ours, "-d",
                                   "tcp.port==4433,tls", "-d", "tcp.port==4434,tls", "-Y",
                                   "ip.src==10.64.0.2 && tls.handshake.type==24", "-T", "fields", "-e", "frame.number"},
                                  &ours_update, 60000),
            0);
  EXPECT_NE(ours_update.find_first_of("0123456789"), std::string::npos) << "no KeyUpdate of ours decrypted";
}

}  // namespace
