// examples/kmapp from outside: fsput installs the module and its inputs in
// a fresh state folder, appsimage boots with the build's Farrow and
// Morvane, and the outputs the module wrote to /mod/kmapp/ are checked by
// examples/kmapp/kmapp_check.py with the openssl command line and
// python3-cryptography: the exported keys load with openssl pkey, the
// signatures verify with openssl dgst and pkeyutl (one against openssl's
// own public key of an imported PKCS#8 key), a second start decrypts what
// openssl pkeyutl encrypted with OAEP under the kept RSA blob, the GCM
// output opens with AESGCM and the MAC equals Python's hmac.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app_console.h"
#include "fsput_tool.h"
#include "host_command.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::read_host;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr const char *kPrefix = "MODULE kmapp.bin: kmapp: ";
constexpr const char *kConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=kmapp.bin\r\nrun=1\r\ndelay=0\r\n";

// kmapp_check.py STEP DIR: its exit status, its output after it.
std::pair<int, std::string> check(const std::string &step, const std::string &dir) {
  int status = -1;
  std::string out = testsupport::run_host("/usr/bin/python3 " KMAPP_CHECK " " + step + " " + dir + " 2>&1", &status);
  return {status, out};
}

TEST(KmApp, OutputsCheckWithOpensslAndPython) {
  testsupport::TempDir tmp("kmapp_test_");
  const std::string state = tmp.path() + "/state", host = tmp.path() + "/host";
  write_host(tmp.path() + "/appcfg.ini", kConfig);
  auto fsput = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state});
    return testsupport::run_fsput(FSPUT_PATH, tmp.path(), args);
  };
  auto r = fsput({"mkdir", "/mod", "mkdir", "/mod/kmapp", "put", KMAPP_MODULE_IMAGE, "/mod/kmapp.bin", "put",
                  tmp.path() + "/appcfg.ini", "/mod/appcfg.ini"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(0, mkdir(host.c_str(), 0700));
  auto [status, out] = check("inputs", host);
  ASSERT_EQ(0, status) << out;
  for (const char *name : {"msg.bin", "ec.p8", "aes.key", "hmac.key"}) {
    r = fsput({"put", host + "/" + name, std::string("/mod/kmapp/") + name});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
  }
  // One start until the module logs step, then an orderly shutdown.
  auto run = [&](const std::string &step) {
    testsupport::ImageProcess img({"--state", state});
    EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << read_host(state + "/console.log");
    EXPECT_TRUE(testsupport::AppConsole(state, kPrefix).wait_line(step, kBootMs)) << read_host(state + "/console.log");
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0);
  };
  auto get = [&](const std::string &name) {
    auto g = fsput({"get", "/mod/kmapp/" + name, host + "/" + name});
    EXPECT_EQ(g.code, 0) << name << ": " << g.err;
  };
  run("done");
  const std::string log = read_host(state + "/console.log");
  for (const char *step : {"open 0", "ec export 0", "ec sign 0", "rsa export 0", "rsa sign 0", "p8 import 0",
                           "p8 sign 0", "aes encrypt 0", "hmac import 0", "hmac sign 0"})
    EXPECT_NE(log.find(std::string(kPrefix) + step), std::string::npos) << step << "\n" << log;
  for (const char *name : {"ec.spki", "ec.sig", "rsa.spki", "rsa.sig", "p8.sig", "aes.nonce", "aes.ct", "hmac.mac"})
    get(name);
  // The second start finds openssl's OAEP ciphertext and opens it with the
  // RSA blob the first start kept.
  std::tie(status, out) = check("oaep", host);
  ASSERT_EQ(0, status) << out;
  r = fsput({"put", host + "/oaep.ct", "/mod/kmapp/oaep.ct"});
  ASSERT_EQ(r.code, 0) << r.err;
  run("oaep decrypt");
  EXPECT_NE(read_host(state + "/console.log").find(std::string(kPrefix) + "oaep decrypt 0"), std::string::npos);
  get("oaep.pt");
  std::tie(status, out) = check("check", host);
  EXPECT_EQ(0, status) << out;
  for (const char *name : {"ec spki loads", "rsa spki loads", "ec sign verifies", "p8 sign verifies",
                           "rsa pss verifies", "oaep decrypts", "aes-gcm decrypts", "hmac equals python's"})
    EXPECT_NE(out.find(std::string("{\"check\": \"") + name + "\", \"ok\": true"), std::string::npos)
        << name << ": " << out;
}

}  // namespace
