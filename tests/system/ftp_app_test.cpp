// examples/ftpapp in appsimage booted in a network namespace against
// vsftpd on the far end of context 1 (the TUN of rmnet_data0, Linux
// 10.64.0.1): the module connects, logs in, sizes the file, fetches it
// into its buffer (a file larger than the buffer is refused before any of
// it moves) and into "/mod/ftpapp.dat" (its handler seeing the events in
// order; the large one is first fetched once more and aborted midway by
// the handler), stores its first bytes back, appends to and renames that
// file, stores the local file, lists and reads the names, finds a buffer
// outside its memory and a third handle refused, quits and closes. After an orderly
// shutdown fsput reads the stored file back from the state folder and its
// SHA-256 is compared with the source's.
//
// The large file's size is FTPAPP_TEST_BYTES (1 MiB by default, a few
// seconds; 10485760 for the 10 MiB run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "app_console.h"
#include "net_image.h"
#include "vsftpd_peer.h"

namespace {

using testsupport::NetImage;

constexpr const char *kApp = "MODULE ftpapp.bin: ftpapp: ";
constexpr const char *kConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=ftpapp.bin\r\nrun=1\r\ndelay=1\r\n";
constexpr size_t kBuffer = 512 * 1024;  // examples/ftpapp's buffer

size_t large_bytes() {
  const char *e = std::getenv("FTPAPP_TEST_BYTES");
  return e ? std::strtoul(e, nullptr, 10) : 1u << 20;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

// sha256sum of a host file ("" when it cannot run).
std::string sha256_of(const std::string &path) {
  std::string out;
  if (std::FILE *p = popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) out.assign(buf, 64);
    pclose(p);
  }
  return out;
}

class FtpAppSystem : public testing::TestWithParam<size_t> {};

// One file, fetched both ways: what landed in the module's file system
// equals the source, what the module stored back equals its first bytes.
TEST_P(FtpAppSystem, FetchesIntoItsFileSystemAndStoresBack) {
  const size_t bytes = GetParam();
  // The large file takes long enough for the handler's abort to come midway.
  const bool abort = bytes > kBuffer;
  const std::string data = random_bytes(bytes, (unsigned)bytes);
  NetImage net({"--rmnet0", "tun:tun0"},
               {{"/mod/ftpapp.bin", testsupport::read_host(FTPAPP_MODULE_SIGNED_IMAGE)},
                {"/mod/appcfg.ini", kConfig},
                {"/mod/ftpapp.cfg", std::string("10.64.0.1:2121 anonymous guest f.bin") + (abort ? " abort\n" : "\n")}});
  ASSERT_TRUE(net.ok()) << net.why();
  const std::string root = net.dir() + "/ftp", etc = net.dir() + "/etc";
  ASSERT_EQ(0, net.ns().run("mkdir -p " + root + " " + etc));
  testsupport::write_host(root + "/f.bin", data);
  // vsftpd binds 10.64.0.1, which the TUN has once the held call is up;
  // the module retries its connect meanwhile.
  for (int i = 0; i < 100 && net.ns().run("ip -4 addr show | grep -q 'inet 10.64.0.1/'") != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const pid_t vsftpd = net.ns().spawn(testsupport::vsftpd_command(etc, root), etc + "/vsftpd.out");

  testsupport::AppConsole app(net.state(), kApp);
  // The port is the far side of a TUN: generous for the sanitizer build.
  const bool done = app.wait_line("done", 60000 + (int)(bytes / 50));
  testsupport::NetNamespace::stop(vsftpd);
  const std::string log = app.text();
  ASSERT_TRUE(done) << log << testsupport::read_host(etc + "/vsftpd.log");

  const size_t head = bytes < kBuffer ? bytes : kBuffer;
  EXPECT_EQ(app.rest("size ", 1000), std::to_string(bytes)) << log;
  if (bytes <= kBuffer) {
    EXPECT_EQ(app.rest("got ", 1000), std::to_string(bytes)) << log;
  }
  else
    EXPECT_EQ(app.rest("get refused, ", 1000),
              std::to_string(bytes) + " bytes over the buffer's " + std::to_string(kBuffer))
        << log;
  EXPECT_EQ(app.rest("stored /mod/ftpapp.dat ", 1000), std::to_string(bytes)) << log;
  EXPECT_EQ(app.rest("protected path ", 1000), "-1") << log;
  EXPECT_EQ(app.rest("put ", 1000), std::to_string(head)) << log;
  EXPECT_EQ(app.rest("mdtm ", 1000).substr(0, 3), "14 ") << log;
  EXPECT_EQ(app.rest("foreign buffer ", 1000), "-1") << log;
  // Each transfer's start, data events adding up to its bytes, its end.
  for (const auto &[step, start, moved] : {std::tuple{"get file", 1, bytes}, std::tuple{"put", 4, head}}) {
    const std::string events = app.rest(std::string("events ") + step + ": ", 1000);
    EXPECT_EQ(events.substr(0, 2), std::to_string(start) + " ") << step << "\n" << log;
    const std::string tail = " " + std::to_string(start + 2) + " bytes " + std::to_string(moved) + " so far " +
                             std::to_string(moved) + " ordered 1";
    EXPECT_TRUE(events.size() > tail.size() && events.substr(events.size() - tail.size()) == tail) << step << ": " << events;
  }
  if (abort) {
    EXPECT_EQ(app.rest("abort ", 1000), "1 get 0 then size 1") << log;
  }
  EXPECT_EQ(app.rest("append ", 1000), "1") << log;
  EXPECT_EQ(app.rest("rename ", 1000), "1") << log;
  EXPECT_EQ(app.rest("put file ", 1000), std::to_string(bytes)) << log;
  EXPECT_EQ(app.rest("list has moved ", 1000), "1") << log;
  EXPECT_EQ(app.rest("names have moved ", 1000), "1 put 0") << log;
  EXPECT_EQ(app.rest("list file has file ", 1000), "1") << log;
  EXPECT_EQ(app.rest("second ", 1000), "1 third 0") << log;
  EXPECT_TRUE(testsupport::read_host(root + "/ftpapp_moved.bin") == data.substr(0, head) + "-tail");
  EXPECT_TRUE(testsupport::read_host(root + "/ftpapp_file.bin") == data);
  // The refused fetch sent no RETR: only the file downloads' came.
  const std::string served = testsupport::read_host(etc + "/vsftpd.log");
  size_t retrs = 0;
  for (size_t p = served.find("\"RETR f.bin\""); p != std::string::npos; p = served.find("\"RETR f.bin\"", p + 1)) retrs++;
  EXPECT_EQ(retrs, (bytes <= kBuffer ? 2u : 1u) + (abort ? 1u : 0u)) << served;

  EXPECT_NE(net.img().command("shutdown").find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(0, net.img().wait_exit(30000));
  const std::string back = net.dir() + "/back.bin";
  const auto r = testsupport::run_fsput(FSPUT_PATH, net.dir(), {"--state", net.state(), "get", "/mod/ftpapp.dat", back});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::read_host(back).size(), bytes);
  const std::string want = sha256_of(root + "/f.bin");
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(sha256_of(back), want);
}

// A file the buffer holds, and the large one it cannot.
INSTANTIATE_TEST_SUITE_P(Sizes, FtpAppSystem, testing::Values(size_t{100000}, large_bytes()),
                         [](const testing::TestParamInfo<size_t> &i) {
                           return std::string(i.index == 0 ? "FitsTheBuffer" : "Large");
                         });

}  // namespace
