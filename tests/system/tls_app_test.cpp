// examples/tlsapp in appsimage booted in a network namespace: an
// application module stores a PSK table, runs TLS 1.3 through the kernel's
// secure-socket requests to openssl s_server on the far end of context 1,
// and reads the reversed line back.
#include <gtest/gtest.h>

#include <string>

#include "app_console.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kApp = "MODULE tlsapp.bin: tlsapp: ";
constexpr const char *kConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=tlsapp.bin\r\nrun=1\r\ndelay=1\r\n";

TEST(TlsApp, ConnectsEchoesAndReportsEachStep) {
  NetImage net({"--rmnet0", "tun:tun0"},
               {{"/mod/tlsapp.bin", testsupport::read_host(TLSAPP_MODULE_SIGNED_IMAGE)}, {"/mod/appcfg.ini", kConfig}});
  ASSERT_TRUE(net.ok()) << net.why();
  const pid_t server = net.ns().spawn(
      "openssl s_server -tls1_3 -rev -accept 0.0.0.0:4433 -nocert -psk_identity module1"
      " -psk 00112233445566778899aabbccddeeff -num_tickets 0 -ciphersuites TLS_AES_128_GCM_SHA256",
      net.dir() + "/server.log");
  testsupport::AppConsole app(net.state(), kApp);
  ASSERT_TRUE(app.wait_line("done", 90000)) << app.text();
  const std::string log = app.text();
  for (const char *line : {"store 0", "object 1", "load 0", "socket 1", "connection 1", "attach 0", "configure 0",
                           "option 0", "connect -20007", "write 15", "echo slt revo olleh", "shutdown 0", "free 0"})
    EXPECT_NE(log.find(std::string(kApp) + line), std::string::npos) << line << "\n" << log;
  testsupport::NetNamespace::stop(server);
}

}  // namespace
