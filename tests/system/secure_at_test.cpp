// #SECK from outside: appsimage booted, AT lines typed on UART1, the host's
// P-256 key made with openssl. The module's key pair lives in Quillon; the
// module public key line is the X coordinate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::TempDir;

// The output of a shell command.
std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The '#SECK: "..."' value of an answer, or "-" when there is none.
std::string seck_value(const std::string &r) {
  const size_t at = r.find("#SECK: \"");
  if (at == std::string::npos) return "-";
  return r.substr(at + 8, r.find('"', at + 8) - at - 8);
}

TEST(SecureAt, SeckAgreesWithAnOpensslKey) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The host's key and its X || Y (the last 64 bytes of the public key's DER).
  const std::string key = tmp.path() + "/host.pem";
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " 2>/dev/null");
  std::string xy = run("openssl pkey -in " + key + " -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_GE(xy.size(), 128u) << xy;
  xy = xy.substr(xy.size() - 128);

  ImageProcess img({"--state", tmp.path() + "/state"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  for (int i = 0; i < 100 && pty.command("AT\r", "OK", 300).find("OK") == std::string::npos; i++) {
  }
  pty.drain(200);

  std::string r = pty.command_final("AT#SECK?\r");
  EXPECT_EQ("", seck_value(r)) << "no key pair yet: " << r;
  EXPECT_NE(std::string::npos, pty.command_final("AT#SECK=?\r").find("\r\nOK\r\n"));
  r = pty.command_final("AT#SECK\r");
  const std::string x = seck_value(r);
  ASSERT_EQ(64u, x.size()) << r;
  EXPECT_EQ(std::string::npos, x.find_first_not_of("0123456789ABCDEF")) << x;
  EXPECT_NE(std::string::npos, r.find("\r\nOK\r\n")) << r;
  EXPECT_NE(std::string::npos, img.command("tee").find("Quillon")) << "loaded by the first command";

  // The agreement answers the same key line; the key pair stays.
  r = pty.command_final("AT#SECK=" + xy + "\r");
  EXPECT_EQ(x, seck_value(r)) << r;
  EXPECT_NE(std::string::npos, r.find("\r\nOK\r\n")) << r;
  EXPECT_EQ(x, seck_value(pty.command_final("AT#SECK?\r")));

  std::string off = xy;
  off.back() = off.back() == '0' ? '1' : '0';
  const struct {
    const char *what;
    std::string line;
  } bad[] = {
      {"a point off the curve", "AT#SECK=" + off + "\r"},
      {"an odd length", "AT#SECK=" + xy.substr(1) + "\r"},
      {"not hexadecimal", "AT#SECK=ZZ\r"},
      {"too long", "AT#SECK=" + xy + "00\r"},
      {"storing needs the item store", "AT#SECK=" + xy + ",7\r"},
  };
  for (const auto &b : bad) {
    r = pty.command_final(b.line);
    EXPECT_NE(std::string::npos, r.find("ERROR")) << b.what << ": " << r;
    EXPECT_EQ("-", seck_value(r)) << b.what;
  }
  EXPECT_NE(std::string::npos, img.command("shutdown").find("\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(30000));
}

}  // namespace
