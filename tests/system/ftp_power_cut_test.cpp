// A power cut while AT#FTPGETF replaces a file of the module: appsimage
// booted in a network namespace (rmnet_data0 a TUN, Linux 10.64.0.1)
// against vsftpd, "/mod/f.bin" holding an old file, and the download of a
// new one over it with the overwrite flag. The power goes at one of the
// points spread over the flash operations such a download takes (measured
// first without a cut, with `nand cut <ops>` on the control socket); a
// fresh process (fsput) then mounts the flash and reads the file back: it
// is the old file or the complete new one, never missing, empty or cut
// short. The points before the download's last flash operation leave the
// old file (the new one takes the name in that operation) and the one
// past it the new; a cut that left neither, or no cut at all inside the
// download, fails.
//
// FTP_POWER_CUT_POINTS sets how many points (default 20); the points run
// FTP_POWER_CUT_JOBS at a time (default 4), each in its own namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boot_and_type.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "net_image.h"
#include "vsftpd_peer.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

constexpr int kCutExit = 75;  // the run's exit at a power cut
constexpr size_t kOldBytes = 3000, kNewBytes = 24000;
constexpr int kMeasureRuns = 3;   // downloads without a cut
constexpr long kPastTheEnd = 50;  // the last point's cut, in downloads' counts

int env_int(const char *name, int fallback) {
  const char *e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

long nand_ops(NetImage &net) {
  const std::string info = net.img().command("nand info");
  return testsupport::json_number(info, "programs") + testsupport::json_number(info, "erases");
}

struct Point {
  long cut = -1;          // flash operations before the cut; -1 none
  long ops = -1;          // without a cut: what the download took
  int exit = -1;          // how the run ended
  std::string file;       // "/mod/f.bin" as the next mount finds it
  bool read = false;      // fsput could read it
  std::string trouble;    // why the point could not be run
};

// One run: boot with the old file, the session open, the cut armed (when
// asked), the download over the old file, the end of the run, and the
// file as a fresh process mounts it.
Point run_point(long cut, const std::string &old_bytes, const std::string &new_bytes) {
  Point pt;
  pt.cut = cut;
  NetImage net({"--rmnet0", "tun:tun0"}, {{"/mod/f.bin", old_bytes}});
  if (!net.ok()) {
    pt.trouble = net.why();
    return pt;
  }
  const std::string root = net.dir() + "/ftp", etc = net.dir() + "/etc";
  net.ns().run("mkdir -p " + root + " " + etc);
  testsupport::write_host(root + "/new.bin", new_bytes);
  for (int i = 0; i < 100 && net.ns().run("ip -4 addr show | grep -q 'inet 10.64.0.1/'") != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const pid_t vsftpd = net.ns().spawn(testsupport::vsftpd_command(etc, root), etc + "/vsftpd.out");
  HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  if (!pty.ok() || !testsupport::at_ready(pty)) {
    pt.trouble = "no AT port";
    testsupport::NetNamespace::stop(vsftpd);
    return pt;
  }
  pty.command_final("AT+CMEE=1\r");
  const std::string act = pty.command_final("AT#SGACT=1,1\r", 30000);
  bool open = false;
  std::string last;
  for (int i = 0; has(act, "OK") && i < 50 && !open; i++) {
    last = pty.command_final("AT#FTPOPEN=\"10.64.0.1:2121\",\"anonymous\",\"guest\",1\r", 20000);
    open = has(last, "\r\nOK\r\n");
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!open) {
    pt.trouble = "no session: " + act + last;
    testsupport::NetNamespace::stop(vsftpd);
    return pt;
  }
  const long before = nand_ops(net);
  if (cut >= 0) net.img().command("nand cut " + std::to_string(cut));
  // The answer, or the end of the run at the cut.
  pty.clear();
  pty.send("AT#FTPGETF=\"new.bin\",\"f.bin\",0,1\r");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && !has(pty.got(), "\r\nOK\r\n") &&
         !has(pty.got(), "ERROR") && net.img().wait_exit(20) < 0)
    pty.drain(20);
  const std::string answer = pty.got();
  if (has(answer, "\r\nOK\r\n")) {
    pt.ops = nand_ops(net) - before;
    net.img().command("nand cut off");
    net.img().command("shutdown");
  }
  pt.exit = net.img().wait_exit(30000);
  testsupport::NetNamespace::stop(vsftpd);
  const std::string back = net.dir() + "/back.bin";
  const auto r = testsupport::run_fsput(FSPUT_PATH, net.dir(), {"--state", net.state(), "get", "/mod/f.bin", back});
  pt.read = r.code == 0;
  if (pt.read) pt.file = testsupport::read_host(back);
  if (pt.exit != kCutExit && !has(answer, "\r\nOK\r\n")) pt.trouble = "the download answered " + answer;
  return pt;
}

TEST(FtpPowerCut, ReplacedFileIsTheOldOrTheCompleteNewAtEveryCut) {
  const std::string old_bytes = random_bytes(kOldBytes, 1), new_bytes = random_bytes(kNewBytes, 2);
  const int points = std::max(2, env_int("FTP_POWER_CUT_POINTS", 20));
  const int jobs = std::max(1, env_int("FTP_POWER_CUT_JOBS", 4));
  // A download's count of flash operations follows how the data arrived
  // (the size of each read): on a loaded host one download took three
  // times the flash operations of another. The downloads without a cut
  // run side by side and the fewest operations any of them took stand for
  // the download: a cut run that reads in smaller pieces only moves its
  // last operation later, so the points spread over that count still fall
  // inside it.
  std::vector<Point> measures(kMeasureRuns);
  {
    std::vector<std::thread> runs;
    for (Point &m : measures) runs.emplace_back([&] { m = run_point(-1, old_bytes, new_bytes); });
    for (auto &r : runs) r.join();
  }
  long ops = -1;
  for (const Point &m : measures) {
    ASSERT_TRUE(m.trouble.empty()) << m.trouble;
    ASSERT_EQ(m.exit, 0);
    ASSERT_TRUE(m.read && m.file == new_bytes) << "without a cut the new file is there";
    ASSERT_GT(m.ops, 0) << "the download wrote nothing to the flash";
    ops = ops < 0 ? m.ops : std::min(ops, m.ops);
  }
  // From the download's first flash operation to its last, and one point
  // far past any count a download took, whose download ends before the
  // cut comes.
  std::vector<Point> done(points);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; j++)
    workers.emplace_back([&] {
      for (int i; (i = next++) < points;)
        done[i] = run_point(i < points - 1 ? i * ops / (points - 1) : kPastTheEnd * ops, old_bytes, new_bytes);
    });
  for (auto &w : workers) w.join();
  int old_seen = 0, new_seen = 0;
  for (const Point &pt : done) {
    const std::string where = "cut after " + std::to_string(pt.cut) + " of " + std::to_string(ops);
    EXPECT_TRUE(pt.trouble.empty()) << where << ": " << pt.trouble;
    EXPECT_TRUE(pt.exit == kCutExit || pt.exit == 0) << where << ": exit " << pt.exit;
    EXPECT_TRUE(pt.read) << where << ": the file is missing";
    const bool is_old = pt.file == old_bytes, is_new = pt.file == new_bytes;
    EXPECT_TRUE(is_old || is_new) << where << ": " << pt.file.size() << " bytes, neither the old file nor the new";
    old_seen += is_old;
    new_seen += is_new;
  }
  std::printf("ftp power cut: %d points over %ld flash operations: %d old, %d new\n", points, ops, old_seen, new_seen);
  EXPECT_GT(old_seen, points / 2) << "the cuts did not come inside the download";
  EXPECT_GT(new_seen, 0) << "the download past its last flash operation did not leave the new file";
}

}  // namespace
