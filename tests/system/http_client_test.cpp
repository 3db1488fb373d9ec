// examples/httpapp in appsimage booted in a network namespace, against
// Linux peers on the far end of context 1 (the TUN of rmnet_data0, Linux
// 10.64.0.1): nginx serves a 1 MiB file (GET byte for byte, HEAD with its
// length and no body), the script server a chunked answer cut across
// reads and the echo of a POST's form parameters; then nginx and the
// script server over TLS 1.3 with certificates made at test time, checked
// against the CA the module stores. The module's session requests run
// through the module-request family, its answers through its delivery
// ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_console.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace {

using testsupport::NetImage;

constexpr const char *kApp = "MODULE httpapp.bin: httpapp: ";
constexpr const char *kConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=httpapp.bin\r\nrun=1\r\ndelay=1\r\n";
constexpr int kNginxPort = 8080, kScriptPort = 8081, kTlsPort = 8443, kTlsScriptPort = 8445;
constexpr size_t kFileBytes = 1 << 20;

uint32_t fnv(const std::string &d) {
  uint32_t h = 2166136261u;
  for (unsigned char c : d) h = (h ^ c) * 16777619u;
  return h;
}

// The script server's pattern (tests/support/http_script_server.py).
std::string pattern(size_t n) {
  std::string p(n, 0);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>('a' + (7 * i + i / 251) % 26);
  return p;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

TEST(HttpClientSystem, ModuleFetchesFromNginxAndTheScriptServer) {
  // A file of bytes that are not all text.
  std::string file(kFileBytes, 0);
  uint32_t x = 12345;
  for (char &c : file) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  testsupport::TempDir certs_dir("httpapp_certs_");
  const testsupport::Certs certs(certs_dir.path());
  ASSERT_TRUE(certs.ok) << testsupport::read_host(certs_dir.path() + "/certs.log");
  ASSERT_EQ(std::system(("openssl x509 -in " + certs.path("ca.pem") + " -outform der -out " + certs.path("ca.der"))
                            .c_str()),
            0);
  NetImage net({"--rmnet0", "tun:tun0"},
               {{"/mod/httpapp.bin", testsupport::read_host(HTTPAPP_MODULE_SIGNED_IMAGE)},
                {"/mod/appcfg.ini", kConfig},
                {"/mod/httpca.der", testsupport::read_host(certs.path("ca.der"))},
                {"/mod/httpapp.cfg", "10.64.0.1 " + std::to_string(kNginxPort) + " " + std::to_string(kScriptPort) +
                                         " /big.bin " + std::to_string(kTlsPort) + " " +
                                         std::to_string(kTlsScriptPort) + " /mod/httpca.der\n"}});
  ASSERT_TRUE(net.ok()) << net.why();
  const std::string dir = net.dir();
  testsupport::write_host(dir + "/big.bin", file);
  // The module retries its connect, so the servers may come after the boot.
  const std::string cert = certs.path("server.pem"), key = certs.path("server.key");
  const pid_t nginx = net.ns().spawn(
      testsupport::nginx_command(dir, kNginxPort, testsupport::nginx_tls_server(dir, kTlsPort, cert, key, "TLSv1.3")),
      dir + "/nginx.log");
  const pid_t script = net.ns().spawn("/usr/bin/python3 " HTTP_SCRIPT_SERVER " 0.0.0.0 " + std::to_string(kScriptPort),
                                      dir + "/script.log");
  const pid_t tls_script = net.ns().spawn("/usr/bin/python3 " HTTP_SCRIPT_SERVER " 0.0.0.0 " + std::to_string(kTlsScriptPort) +
                                              " --tls " + cert + " " + key + " 1.3",
                                          dir + "/tls_script.log");
  testsupport::AppConsole app(net.state(), kApp);
  const bool done = app.wait_line("done", 120000);
  testsupport::NetNamespace::stop(nginx);
  testsupport::NetNamespace::stop(script);
  testsupport::NetNamespace::stop(tls_script);
  const std::string log = app.text();
  ASSERT_TRUE(done) << log << testsupport::read_host(dir + "/nginx.err");
  EXPECT_EQ(app.rest("get ", 1000), "200 " + std::to_string(kFileBytes) + " " + hex(fnv(file))) << log;
  EXPECT_EQ(app.rest("head ", 1000), "200 " + std::to_string(kFileBytes) + " 0") << log;
  EXPECT_EQ(app.rest("crlf ", 1000), "-7") << log;
  EXPECT_EQ(app.rest("foreign ", 1000), "-1") << log;
  const std::string chunked = pattern(34115);
  EXPECT_EQ(app.rest("chunked ", 1000), "200 34115 " + hex(fnv(chunked))) << log;
  EXPECT_EQ(app.rest("post ", 1000), "200 name=a+b%26c&n=%0a") << log;
  EXPECT_EQ(app.rest("tls get ", 1000), "200 " + std::to_string(kFileBytes) + " " + hex(fnv(file))) << log;
  EXPECT_EQ(app.rest("tls chunked ", 1000), "200 34115 " + hex(fnv(chunked))) << log;
  EXPECT_EQ(app.rest("tls wrong name ", 1000), "-8") << log;
  EXPECT_EQ(app.rest("tls foreign context ", 1000), "0") << log;
  // The image runs on.
  EXPECT_TRUE(net.img().wait_status("\"all_groups_done\":true", 5000));
}

}  // namespace
