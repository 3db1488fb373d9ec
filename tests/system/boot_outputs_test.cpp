// What a booted image leaves for its user: the console log in the state
// folder stays bounded across boots, and the USB modem-type ports' ptys are
// printed each under its own label.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "image_process.h"
#include "temp_dir.h"

namespace {

constexpr int kBootMs = 30000;
constexpr long kLogBound = 1024 * 1024;  // the image rotates its console log at this size

long size_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1L;
}

// A full console log from earlier boots is rotated when the next boot opens
// it; the boots after it append to the new one.
TEST(SystemBootOutputs, ConsoleLogIsRotatedAtItsBound) {
  const testsupport::TempDir state("boot_outputs_");
  ASSERT_FALSE(state.path().empty());
  const std::string log = state.path() + "/console.log";
  {
    std::ofstream f(log);
    f << std::string(kLogBound, '#') << "\n";
  }
  for (int boot = 0; boot < 2; boot++) {
    testsupport::ImageProcess img({"--state", state.path()});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  }
  EXPECT_EQ(kLogBound + 1, size_of(log + ".1"));
  const long now = size_of(log);
  EXPECT_GT(now, 0);
  EXPECT_LT(now, kLogBound);
  EXPECT_EQ(-1L, size_of(log + ".2"));
}

// Runs the image for a few seconds and returns what it printed on stdout.
std::string boot_stdout(const std::string &state) {
  std::string out;
  FILE *p = popen(("timeout 8 " + testsupport::appsimage_path() + " --state " + state + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string pty_after(const std::string &out, const std::string &head) {
  const size_t at = out.find(head);
  if (at == std::string::npos) return "";
  const size_t end = out.find('\n', at);
  return out.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

// The modem port and the CSVT port are told apart on stdout.
TEST(SystemBootOutputs, ModemAndCsvtPtysHaveTheirOwnLabels) {
  const testsupport::TempDir state("boot_outputs_");
  ASSERT_FALSE(state.path().empty());
  const std::string out = boot_stdout(state.path() + "/s");
  const std::string modem = pty_after(out, "hw: usb modem port pty ");
  const std::string csvt = pty_after(out, "hw: usb csvt port pty ");
  EXPECT_EQ(0u, modem.rfind("/dev/", 0)) << out;
  EXPECT_EQ(0u, csvt.rfind("/dev/", 0)) << out;
  EXPECT_NE(modem, csvt) << out;
  // Each pty once: the CSVT port is not announced as a second modem port.
  EXPECT_EQ(out.find("hw: usb modem port pty "), out.rfind("hw: usb modem port pty ")) << out;
}

}  // namespace
