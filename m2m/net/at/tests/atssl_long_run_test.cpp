// A long run of the secure-socket dial: LONG_RUN_CYCLES (default 200)
// cycles of #SSLD in command mode and #SSLH on SSL ID 1, against openssl
// s_server -rev under the name "server.test" (dnsmasq in the test's own
// namespace, the module on a TUN), the server checked against the CA that
// #SSLSECDATA stored; every tenth cycle sends a line and reads it back
// reversed. They end with the image's shared resources where the first
// cycle left them: heap, module-API pool, memory items, timers, threads,
// sockets.
#include <gtest/gtest.h>

#include <string>

#include "at_pty.h"
#include "at_test_commands.h"
#include "own_netns.h"
#include "resource_counts.h"
#include "temp_dir.h"
#include "tun_link.h"

namespace {

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// Writes data after the prompt of a command that announced its size.
std::string prompt(attest::AtPty &at, const std::string &line, const std::string &data) {
  at.send(line);
  const std::string p = at.expect("> ", 5000);
  if (!has(p, "> ")) return p;
  return at.command(data, 15000);
}

TEST(AtSslLongRun, DialHangUpCyclesGiveBackWhatTheyTake) {
  testsupport::TempDir dir("atssl_lr_");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok) << testsupport::read_file(dir.path() + "/certs.log");
  testsupport::TunLink tun;
  ASSERT_TRUE(tun.ok);
  attest::AtPty at([] { attest::register_on_own_task("#TRES", testsupport::tres); });
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n"));
  testsupport::Peer dns(
      "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
      "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=server.test,10.64.0.1",
      dir.path() + "/dns.log");
  testsupport::Peer server("openssl s_server -quiet -rev -accept 4433 -cert " + certs.path("server.pem") + " -key " +
                               certs.path("server.key"),
                           dir.path() + "/server.log");
  ASSERT_TRUE(has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
  const std::string ca = certs.text("ca.pem");
  ASSERT_TRUE(has(prompt(at, "AT#SSLSECDATA=1,1,1," + std::to_string(ca.size()) + "\r", ca + "\x1a"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#SSLSECCFG2=1,4,1,1,0\r"), "\r\nOK\r\n"));
  // Received data announced with its size (#SSLSRING).
  ASSERT_TRUE(has(at.command("AT#SSLCFG=1,1,300,90,100,5,1\r"), "\r\nOK\r\n"));
  auto cycle = [&](int i) {
    std::string d;
    // The server may take a moment to listen at first.
    for (int tries = 0; tries < (i == 0 ? 50 : 1); tries++) {
      d = at.command("AT#SSLD=1,4433,\"server.test\",0,1\r", 30000);
      if (has(d, "\r\nOK\r\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(has(d, "\r\nOK\r\n")) << "cycle " << i << ": " << d << server.output();
    if (i % 10 == 0) {
      std::string sent = prompt(at, "AT#SSLSEND=1\r", "cycle\n\x1a");
      ASSERT_TRUE(has(sent, "\r\nOK\r\n")) << "cycle " << i << ": " << sent;
      // The reversed line's ring may come with the OK or after it.
      if (!has(sent, "SSLSRING: 1,6")) sent += at.expect("SSLSRING: 1,6", 10000);
      ASSERT_TRUE(has(sent, "SSLSRING: 1,6")) << "cycle " << i << ": " << sent;
      ASSERT_TRUE(has(at.command("AT#SSLRECV=1,100\r"), "#SSLRECV: 6\r\nelcyc\n")) << "cycle " << i;
    }
    ASSERT_TRUE(has(at.command("AT#SSLH=1\r", 15000), "\r\nOK\r\n")) << "cycle " << i;
  };
  testsupport::expect_cycles_give_back(at, cycle);
}

}  // namespace
