// The platform location API from an application's side: examples/locapp
// in "/mod/appcfg.ini" refuses bad requests, tracks through the engine
// (72-byte records of the modem's fix at callback 4), hands tracking over
// to a second client at 5 s (one modem session left, at 5 s), batches
// until the modem's batch of 12 (BATCH_SIZE in "/location/location.conf")
// is full and gets it read back 5, 5 and 2, oldest first; its tracking
// outlives bad indications and the modem's location service going away and
// back; it adds three geofences with the stand-in refusing the second (one
// collective response), is told of the breach of the first with its own
// id, gets a single shot, the best available position and a single shot
// with no fix; then it faults, and the stopped module leaves no session at
// the modem. MAX_EFS_LOG_COUNT=3 keeps three lines of the engine's ring log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

constexpr int kBootMs = 30000;
constexpr int kStepMs = 30000;
// A shutdown takes about a second; its clients' acknowledgement waits
// (9.5 s each) can stretch it on a starved host.
constexpr int kExitMs = 60000;
constexpr const char *kFix = "modem gnss fix 45.4642 9.19 122 10 87.5 8";

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The stand-in's record once pred holds of it (bounded).
template <typename Pred>
std::string show_until(testsupport::ImageProcess &img, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
  std::string s = img.command("modem gnss show");
  while (!pred(s) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = img.command("modem gnss show");
  }
  return s;
}

size_t sessions(const std::string &show) {
  size_t n = 0;
  for (size_t p = show.find("\"interval\":"); p != std::string::npos; p = show.find("\"interval\":", p + 1)) n++;
  return n;
}

TEST(LocationApp, ClientsTrackFenceAndShootThroughTheEngine) {
  const testsupport::TempDir tmp("location_app_test_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, LOCAPP_MODULE_SIGNED_IMAGE, "locapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string conf = tmp.path() + "/location.conf";
  // The single shot without a fix is given up after 10 s (the default is a
  // minute): what the client sees of the time-out, sooner.
  testsupport::write_host(conf, "BATCH_SIZE = 12\nMAX_EFS_LOG_COUNT = 3\nSINGLESHOT_TIMEOUT = 10000\n");
  const auto c = testsupport::run_fsput(FSPUT_PATH, tmp.path(),
                                        {"--state", state, "mkdir", "/location", "put", conf, "/location/location.conf"});
  ASSERT_EQ(c.code, 0) << c.err;
  testsupport::AppConsole app(state, "MODULE locapp.bin: locapp: ");
  testsupport::ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("bad requests refused", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting for a fix", kStepMs)) << app.text();
  img.command(kFix);
  ASSERT_TRUE(app.wait_line("fix 45.464200 9.190000 122 72", kStepMs, 3)) << app.text();

  // The second client at 5 s, the first stopped: one session, at 5 s.
  ASSERT_TRUE(app.wait_line("second client", kStepMs)) << app.text();
  const std::string s = show_until(img, [](const std::string &t) {
    return sessions(t) == 1 && has(t, "\"interval\":5000}");
  });
  EXPECT_EQ(sessions(s), 1u) << s;
  EXPECT_TRUE(has(s, "\"interval\":5000}")) << s;
  const std::string second = app.rest("second client ", kStepMs);
  const std::string b = second.substr(0, second.find(' '));
  ASSERT_FALSE(b.empty()) << app.text();

  // The batch full at 12: read back five at a time, oldest first.
  ASSERT_TRUE(app.wait_line("batching stopped", kStepMs)) << app.text();
  EXPECT_TRUE(has(app.text(), "locapp: batch 12 oldest first\n")) << app.text();
  const std::string batch = img.command("modem gnss show");
  EXPECT_TRUE(has(batch, "\"reads\":[5,5,2]")) << batch;

  // Bad indications are dropped; the service goes away and comes back: the
  // engine's client reopens and the second client's tracking resumes.
  ASSERT_TRUE(app.wait_line("waiting for the service", kStepMs)) << app.text();
  const std::string truncated = img.command("modem gnss raw 36 01040000");  // 4 bytes said, 1 held
  EXPECT_TRUE(has(truncated, "\"sent\":1")) << truncated;
  std::string long_nmea = "modem gnss raw 96 01c900";
  for (int i = 0; i < 201; i++) long_nmea += "41";
  EXPECT_TRUE(has(img.command(long_nmea), "\"sent\":1"));
  EXPECT_TRUE(has(img.command("modem gnss sv 80"), "\"sent\":1"));
  // The engine releases its old client while the service is away, so the
  // session at 5 s after it returns is the reopened client's.
  img.command("modem gnss fault gone");
  const std::string gone =
      show_until(img, [](const std::string &t) { return has(t, "\"gone\":true") && sessions(t) == 0; });
  ASSERT_TRUE(has(gone, "\"gone\":true")) << gone;
  ASSERT_EQ(sessions(gone), 0u) << "the engine's old client was not released\n" << gone;
  const std::string fix_of_b = "fix 45.464200 9.190000 122 72 client " + b + "\n";
  const size_t before = app.count(fix_of_b);
  img.command("modem gnss fault off");
  img.command("modem gnss fault geofence 2");  // "off" ended every fault; the module adds its geofences next
  const std::string back = show_until(img, [](const std::string &t) {
    return sessions(t) == 1 && has(t, "\"interval\":5000}");
  });
  EXPECT_TRUE(has(back, "\"interval\":5000}")) << back;
  ASSERT_TRUE(app.wait_line(fix_of_b, kStepMs, before + 1)) << app.text();
  ASSERT_TRUE(app.wait_line("service back", kStepMs)) << app.text();
  EXPECT_FALSE(has(app.text(), "locapp: fix 0.000000")) << "a bad indication reached the module";

  // One collective response for the three geofences: the second refused
  // (a refused add is the engine's failure 1).
  ASSERT_TRUE(app.wait_line("waiting for a breach", kStepMs)) << app.text();
  std::smatch m;
  const std::string text = app.text();
  EXPECT_TRUE(has(text, "locapp: collective 0 1 0\n")) << text;
  EXPECT_EQ(app.count("MODULE locapp.bin: locapp: collective"), 1u) << text;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("locapp: geofences ([0-9]+) ([0-9]+) ([0-9]+)\n"))) << text;
  const std::string first = m[1];
  // Into the first circle: its breach, under the module's own id.
  img.command("modem gnss fix 45.4700 9.19 122 10 87.5 8");
  ASSERT_TRUE(app.wait_line("breach " + first, kStepMs)) << app.text();

  // A single shot and the best available position carry the fix.
  ASSERT_TRUE(app.wait_line("single 0 45.470000 9.190000", kStepMs)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting for no fix", kStepMs)) << app.text();
  img.command("modem gnss nofix");
  ASSERT_TRUE(app.wait_line("done", 3 * kStepMs)) << app.text();
  // The single shot's fix, then the best available position, marked as
  // such (0x200); no fix: the engine's time-out error 9, as a client sees
  // it (10).
  const std::string all = app.text();
  const std::regex single("MODULE locapp.bin: locapp: single 0 45.470000 9.190000 flags 0x([0-9a-f]+)\n");
  std::vector<unsigned long> flags;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), single); it != std::sregex_iterator(); ++it)
    flags.push_back(std::stoul((*it)[1], nullptr, 16));
  ASSERT_EQ(flags.size(), 2u) << all;
  EXPECT_EQ(flags[0] & 0x200, 0u) << all;
  EXPECT_EQ(flags[1] & 0x200, 0x200u) << all;
  EXPECT_TRUE(has(all, "locapp: single 10 0.000000 0.000000")) << all;

  // The module faults with its second client tracking: no session is left.
  const std::string after = show_until(img, [](const std::string &t) { return sessions(t) == 0; });
  EXPECT_EQ(sessions(after), 0u) << after;
  EXPECT_FALSE(has(app.text(), "still running")) << app.text();
  EXPECT_TRUE(has(img.command("modem gnss show"), "\"ok\":true")) << "the image keeps answering";

  // The ring log kept its last three lines, "<slot>=<ms>:<text>".
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  ASSERT_EQ(img.wait_exit(kExitMs), 0) << img.console_log();
  const auto log = testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "cat", "/location/efs_log_file.txt"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_TRUE(std::regex_match(log.out, std::regex("0=[0-9]+:[^\n]+\n1=[0-9]+:[^\n]+\n2=[0-9]+:[^\n]+\n"))) << log.out;
}

}  // namespace
