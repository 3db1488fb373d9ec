// The trusted environment from outside: fsput installs the probe module and
// its trusted application (examples/teeprobe) in a fresh state folder,
// appsimage boots with the build's Farrow.mbn, and the module's console
// lines give what each of the TA's commands got through Farrow, the
// framework and the GP session: the file listener, UTC, uptime and heap,
// key derivation, a wait, a long log line; then what a module must not get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app_console.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr const char *kPrefix = "MODULE teeprobe.bin: teeprobe: ";
constexpr const char *kConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=teeprobe.bin\r\nrun=1\r\ndelay=0\r\n";
constexpr const char *kData = "teeprobe wrote this line";

class TeeProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
    const std::string ta = read_host(TEEPROBE_TA_IMAGE);
    ASSERT_GT(ta.size(), 1000u);
    std::string bad = ta;
    bad[bad.size() / 2] ^= 0x01;
    auto r = fsput({"mkdir", "/mod", "put", TEEPROBE_MODULE_IMAGE, "/mod/teeprobe.bin", "put", TEEPROBE_TA_IMAGE,
                    "/mod/teeprobe_ta.mbn", "put", TEEPROBE2_TA_IMAGE, "/mod/teeprobe2_ta.mbn", "put",
                    host_file("bad.mbn", bad), "/mod/teeprobe_bad.mbn", "put", host_file("appcfg.ini", kConfig),
                    "/mod/appcfg.ini"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  testsupport::FsputResult fsput(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state_});
    return testsupport::run_fsput(FSPUT_PATH, tmp_.path(), args);
  }
  std::string host_file(const std::string &name, const std::string &data) {
    const std::string path = tmp_.path() + "/" + name;
    write_host(path, data);
    return path;
  }
  std::string console() const { return read_host(state_ + "/console.log"); }

  // Boots until the probe has run for the n-th time; the `tee` status
  // then, and the image shut down.
  std::string boot(size_t n) {
    ImageProcess img({"--state", state_});
    EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
    EXPECT_TRUE(testsupport::AppConsole(state_, kPrefix).wait_line("done", kBootMs, n)) << console();
    const std::string tee = img.command("tee");
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
    return tee;
  }

  TempDir tmp_{"tee_probe_test_"};
  std::string state_;
};

// The text after "teeprobe: <key>" on the line of the last run.
std::string line_of(const std::string &log, const std::string &key) {
  const std::string k = kPrefix + key;
  const size_t p = log.rfind(k);
  if (p == std::string::npos) return {};
  const size_t end = log.find('\n', p);
  return log.substr(p + k.size(), end == std::string::npos ? std::string::npos : end - p - k.size());
}

long number_after(const std::string &text, const std::string &key) {
  const size_t p = text.find(key);
  return p == std::string::npos ? -99999 : std::strtol(text.c_str() + p + key.size(), nullptr, 10);
}

TEST_F(TeeProbe, CommandsReachTheNormalWorldAndTheTrustedOsAndBadInputIsRefused) {
  const long before = (long)std::time(nullptr);
  const std::string tee = boot(1);
  const long after = (long)std::time(nullptr);
  const std::string log = console();
  ASSERT_EQ(line_of(log, "session = "), "0") << log;
  EXPECT_EQ(line_of(log, "null = "), "0");

  // The file listener: written, read back, stat'd and listed.
  const std::string file = line_of(log, "file /teeprobe/probe.txt: ");
  EXPECT_NE(file.find("wrote 24, read 24 same, size 24"), std::string::npos) << file;
  EXPECT_NE(file.find("entries: "), std::string::npos) << file;
  EXPECT_NE(file.find("probe.txt"), std::string::npos) << file;
  EXPECT_NE(file.find("result 0"), std::string::npos) << file;

  // UTC through the time listener, within 2 s of the host.
  const std::string utc = line_of(log, "utc ");
  EXPECT_NE(utc.find("result 0"), std::string::npos) << utc;
  const long seconds = std::strtol(utc.c_str(), nullptr, 10);
  EXPECT_GE(seconds, before - 2) << utc;
  EXPECT_LE(seconds, after + 2) << utc;

  // Uptime and the heap's statistics: the parts add up to the total.
  const std::string st = line_of(log, "uptime ");
  EXPECT_GT(std::strtol(st.c_str(), nullptr, 10), 0) << st;
  const long total = number_after(st, "total "), used = number_after(st, "used "), free_b = number_after(st, "free "),
             headers = number_after(st, "headers "), slack = number_after(st, "slack ");
  EXPECT_GT(total, 60000) << st;
  EXPECT_EQ(total, used + free_b + headers + slack) << st;
  EXPECT_NE(st.find("result 0"), std::string::npos) << st;

  // Two derived keys, different from each other and from another probe's.
  const std::string k1 = line_of(log, "kdf first "), k2 = line_of(log, "kdf second ");
  ASSERT_GE(k1.size(), 65u) << log;
  ASSERT_GE(k2.size(), 65u) << log;
  EXPECT_NE(k1.substr(0, 32), k1.substr(33, 32));
  EXPECT_NE(k1.substr(0, 65), k2.substr(0, 65));
  EXPECT_NE(k1.find("result 0 0"), std::string::npos) << k1;

  // A 100 ms wait through the wait listener.
  const std::string wait = line_of(log, "wait 100 ms took ");
  // The listener sleeps in 10 ms kernel ticks, the first of which may be
  // partly gone when the sleep begins: 90 ms is the least a 100 ms wait
  // takes by the secure clock.
  const long took = std::strtol(wait.c_str(), nullptr, 10);
  EXPECT_GE(took, 90) << wait;
  EXPECT_LT(took, 1000) << wait;
  EXPECT_NE(wait.find("result 0"), std::string::npos) << wait;
  EXPECT_EQ(line_of(log, "log 250 characters result "), "0");
  // The trusted OS's log reaches diagnostics in lines of 99 characters.
  const std::string l99 = std::string(99, 'L'), l52 = std::string(52, 'L');
  EXPECT_NE(log.find(" " + l99 + "\n"), std::string::npos) << log;
  const size_t at = log.find(" " + l99 + "\n");
  const size_t second = log.find(" " + l99 + "\n", at + 1), third = log.find(" " + l52 + "\n", at + 1);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(second, third);

  // A 9,000-byte read: read() asks twice (8,000 and 1,000); one listener
  // request for 9,000 bytes gets 8,000, the listener's chunk.
  EXPECT_EQ(line_of(log, "read 9000 asked got "), "9000, one request 8000 result 0") << log;

  // Refused: 4-byte entries, a handle the module does not own, an image
  // with one byte changed.
  EXPECT_EQ(line_of(log, "entry size 4 = "), "-4");
  // A request for a listener nobody registered: the normal world answers
  // it with status -1 and the invocation fails (-124); the TA runs on.
  EXPECT_EQ(line_of(log, "unregistered listener = "), "-124 result ffff3024") << log;
  EXPECT_EQ(line_of(log, "still running = "), "0");
  EXPECT_EQ(line_of(log, "foreign handle = "), "-4");
  EXPECT_NE(line_of(log, "bad image = "), "") << log;
  EXPECT_NE(line_of(log, "bad image = "), "0");

  EXPECT_NE(tee.find("\"farrow\":true"), std::string::npos) << tee;

  // A GP session from one TA to the other: opened, the peer's UTC command
  // run through it, closed.
  const std::string peer = line_of(log, "peer open ");
  EXPECT_EQ(peer.rfind("0 invoke 0 utc ", 0), 0u) << peer;
  EXPECT_GE(number_after(peer, "utc "), before - 2) << peer;
  // The peer's client is the first probe: a trusted application with its
  // identifier (u=74656570..., whose first word reads 70656574).
  EXPECT_NE(peer.find(" client f0000000 70656574 result 0"), std::string::npos) << peer;

  // The file is in the normal world's file system.
  const std::string back = tmp_.path() + "/probe.back";
  auto r = fsput({"get", "/teeprobe/probe.txt", back});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_host(back), kData);

  // The keys are the same after a restart.
  boot(2);
  EXPECT_EQ(line_of(console(), "kdf first "), k1);
}

// FIPS mode: the TA's library runs the full crypto self-test when the TA
// loads, the image's integrity record first (teesign's value over the
// Farrow the loader mapped), and the status service keeps the pass.
TEST_F(TeeProbe, FipsModeRunsTheFullCryptoSelfTestIncludingTheImagesIntegrity) {
  {
    ImageProcess img({"--state", state_});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
    ASSERT_TRUE(testsupport::AppConsole(state_, kPrefix).wait_line("done", kBootMs, 1)) << console();
    EXPECT_NE(img.command("tee fips 1").find("\"ok\":true"), std::string::npos);
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
  }
  const std::string tee = boot(2);
  EXPECT_NE(tee.find("\"fips\":1"), std::string::npos) << tee;
  const std::string log = console();
  EXPECT_EQ(line_of(log, "session = "), "0") << log;
  EXPECT_EQ(log.find("crypto selftest failed"), std::string::npos) << log;
  const std::string kept = read_host(state_ + "/secure/tee_selftest.ini");
  EXPECT_NE(kept.find("=2"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("=3"), std::string::npos) << kept;
}

}  // namespace
