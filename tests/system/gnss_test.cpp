// Positions for the host: the GNSS AT commands over the GNSS API and the
// modem's location service, driven on the first UART with the modem's fix
// set on the control socket; the NMEA read by gpsdecode (URC lines) and by
// gpsd on the pseudo-terminal in data mode (gpspipe -w).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fsput_tool.h"
#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;
constexpr const char *kFix = "modem gnss fix 45.4642 9.19 122 10 87.5 8";

std::string run(const std::string &cmd) { return testsupport::run_host(cmd); }

struct Booted {
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<testsupport::HostPty> pty;
  std::string pty_path;
  bool ok = false;
};

Booted boot(const std::string &state) {
  Booted b;
  b.img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state});
  if (!b.img->wait_status("\"all_groups_done\":true", kBootMs)) return b;
  b.pty_path = json_string(b.img->command("uart 1 info"), "host");
  b.pty = std::make_unique<testsupport::HostPty>(b.pty_path);
  b.ok = b.pty->ok() && b.pty->command_final("AT+CMEE=1\r").find("\r\nOK\r\n") != std::string::npos;
  return b;
}

// The answer of one command line up to its final result.
std::string at(testsupport::HostPty &pty, const std::string &line, int ms = kAnswerMs) {
  pty.clear();
  pty.send(line + "\r");
  static const std::regex final_result("\r\n(OK|ERROR|\\+CME ERROR: [0-9]+)\r\n|CONNECT\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  while (!std::regex_search(pty.got(), final_result)) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) break;
    pty.drain(50);
  }
  return pty.got();
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Reads until `text` has come n times (whole lines), or the time is up.
bool wait_count(testsupport::HostPty &pty, const std::string &text, int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  for (;;) {
    int seen = 0;
    for (size_t p = pty.got().find(text); p != std::string::npos; p = pty.got().find(text, p + 1)) seen++;
    const bool whole = pty.got().size() >= 2 && pty.got().compare(pty.got().size() - 2, 2, "\r\n") == 0;
    if (seen >= n && whole) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    pty.drain(50);
  }
}

// Lays a file into the module's file store before it boots: dir/name.
::testing::AssertionResult lay_in(const std::string &state, const std::string &dir, const std::string &name,
                                  const std::string &data) {
  testsupport::write_host(state + "/" + name, data);
  const auto put = testsupport::run_fsput(FSPUT_PATH, state,
                                          {"--state", state, "mkdir", dir, "put", state + "/" + name, dir + "/" + name});
  if (put.code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << put.err;
}

// The location service's state as the control socket gives it (JSON).
std::string show(ImageProcess &img) { return img.command("modem gnss show"); }
// The engine starts and ends modem sessions on its own task, just after the
// command's answer: the stand-in's record, once it holds text (bounded).
std::string show_with(ImageProcess &img, const std::string &text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  std::string s = show(img);
  while (!has(s, text) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = show(img);
  }
  return s;
}

}  // namespace

// AT$GPSP=1 and a fix: one 1 s session of the location engine at the
// modem, $GPSNMUN lines on the instance that asked, built by the engine
// from the fix, whose sentences gpsdecode reads as that fix; $GPSACP
// answers it; AT$GPSP=0 ends the session.
TEST(SystemGnss, NmeaLinesCarryTheFixAndGpsacpAnswersIt) {
  const testsupport::TempDir state("gnss_");
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  auto &pty = *b.pty;
  EXPECT_TRUE(has(at(pty, "AT$GPSACP"), "$GPSACP: ,,,,,0,,,,,\r\n\r\nOK")) << pty.got();
  ASSERT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nOK\r\n")) << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nERROR\r\n")) << "already on through the commands: " << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSP?"), "$GPSP: 1\r\n")) << pty.got();
  const std::string one = show_with(*b.img, "\"interval\":1000}]");
  EXPECT_TRUE(has(one, "\"sessions\":[{") && has(one, "\"interval\":1000}]")) << "one session at 1 s: " << one;
  b.img->command(kFix);
  ASSERT_TRUE(has(at(pty, "AT$GPSNMUN=1,1,0,0,0,0,0"), "\r\nOK\r\n")) << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSNMUN?"), "$GPSNMUN: 1,1,0,0,0,0,0\r\n")) << pty.got();
  b.img->command(kFix);
  pty.clear();
  ASSERT_TRUE(pty.read_until("$GPSNMUN: $GPGGA,", kAnswerMs)) << pty.got();
  b.img->command(kFix);
  ASSERT_TRUE(pty.read_until("$GPSNMUN: $GPGGA,", kAnswerMs));
  EXPECT_FALSE(has(pty.got(), "GPRMC")) << "only GGA was selected: " << pty.got();
  // The session asks for satellite reports (service mask 0x1F7F) only while
  // GSV is asked (else 0x1F7D); the engine's GSV carries the modem's eight.
  EXPECT_TRUE(has(show(*b.img), "\"mask\":8061,")) << show(*b.img);
  ASSERT_TRUE(has(at(pty, "AT$GPSNMUN=1,0,0,0,1,0,0"), "\r\nOK\r\n")) << pty.got();
  pty.clear();
  ASSERT_TRUE(pty.read_until("$GPSNMUN: $GPGSV,2,1,08,01,45,000,40,02,45,045,40,", kAnswerMs)) << pty.got();
  EXPECT_TRUE(has(show(*b.img), "\"mask\":8063,")) << show(*b.img);
  // gpsdecode needs a date before it reports a fix, and a GSA for its
  // mode: GGA with GSA and RMC.
  ASSERT_TRUE(has(at(pty, "AT$GPSNMUN=1,1,0,1,0,1,0"), "\r\nOK\r\n")) << pty.got();
  pty.clear();
  ASSERT_TRUE(wait_count(pty, "$GPSNMUN: $GPRMC,", 3)) << pty.got();
  EXPECT_TRUE(has(show_with(*b.img, "\"mask\":8061,"), "\"mask\":8061,")) << "GSV off: " << show(*b.img);
  const std::string lines = pty.got();
  // 10 m/s in knots, from the engine's own RMC.
  EXPECT_TRUE(std::regex_search(lines, std::regex("\\$GPRMC,[0-9.]+,A,4527\\.85200,N,00911\\.40000,E,19\\.4,")))
      << lines;

  // gpsdecode reads the sentences (the URC prefix cut off) as the fix.
  std::string nmea;
  for (size_t at_ = lines.find("$GPSNMUN: "); at_ != std::string::npos; at_ = lines.find("$GPSNMUN: ", at_ + 1)) {
    const size_t end = lines.find("\r\n", at_);
    if (end == std::string::npos) break;
    nmea += lines.substr(at_ + 10, end - at_ - 10) + "\r\n";
  }
  const std::string file = state.path() + "/gga.nmea";
  std::ofstream(file) << nmea;
  const std::string json = run("gpsdecode -d < '" + file + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"lat\":([0-9.]+),\"lon\":([0-9.]+)"))) << json << nmea;
  EXPECT_NEAR(std::stod(m[1]), 45.4642, 1e-4);
  EXPECT_NEAR(std::stod(m[2]), 9.19, 1e-4);
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"alt(HAE|MSL)?\":([0-9.]+)"))) << json << nmea;
  EXPECT_NEAR(std::stod(m[2]), 122.0, 0.1);
  EXPECT_TRUE(has(json, "\"mode\":3")) << json;

  // Another instance's read finds no slot of its own.
  const std::string acp = at(pty, "AT$GPSACP");
  EXPECT_TRUE(std::regex_search(acp, std::regex("\\$GPSACP: [0-9]{6}\\.[0-9]{3},4527\\.8520N,00911\\.4000E,0\\.9,122\\.0,3,87\\.5,"
                                                "36\\.0,19\\.4,[0-9]{6},08\r\n")))
      << acp;
  EXPECT_TRUE(has(at(pty, "AT$GPSACP=1"), "+CME ERROR: 4")) << pty.got();
  // Without a fix the modem reports no position, so the engine has no
  // sentence to build.
  b.img->command("modem gnss nofix");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pty.clear();
  EXPECT_FALSE(pty.read_until("$GPSNMUN: $GPGGA,", 2500)) << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSNMUN=0"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at(pty, "AT$GPSP=0"), "\r\nOK\r\n")) << pty.got();
  const std::string none = show_with(*b.img, "\"sessions\":[]");
  EXPECT_TRUE(has(none, "\"sessions\":[]")) << "the session ends: " << none;
}

// $GPSNMUN mode 3 gives CONNECT and raw sentences on the port, which gpsd
// reads as the fix; with GSV asked, the modem's satellite reports come out
// as GSV and gpsd sees its eight satellites (PRN 1 to 8, SNR 40).
TEST(SystemGnss, DataModeFeedsGpsd) {
  const testsupport::TempDir state("gnss_");
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  ASSERT_TRUE(has(at(*b.pty, "AT$GPSP=1"), "\r\nOK\r\n")) << b.pty->got();
  b.img->command(kFix);
  ASSERT_TRUE(has(at(*b.pty, "AT$GPSNMUN=0,1,0,1,1,1,1"), "\r\nOK\r\n")) << b.pty->got();
  ASSERT_TRUE(has(at(*b.pty, "AT$GPSNMUN=3"), "CONNECT\r\n")) << b.pty->got();
  b.pty->clear();
  ASSERT_TRUE(b.pty->read_until("$GPRMC,", kAnswerMs)) << b.pty->got();
  EXPECT_FALSE(has(b.pty->got(), "$GPSNMUN:")) << "data mode has no prefix";
  EXPECT_TRUE(b.pty->read_until("$GPGSV,", kAnswerMs)) << b.pty->got();
  b.pty.reset();  // gpsd reads the port alone

  std::mt19937 rng(std::random_device{}());
  const int port = 20000 + (int)(rng() % 20000);
  const std::string sock = state.path() + "/gpsd.sock";
  const std::string pid = state.path() + "/gpsd.pid";
  run("gpsd -b -n -F '" + sock + "' -P '" + pid + "' -S " + std::to_string(port) + " '" + b.pty_path + "' 2>&1");
  // The first TPV with a position and the first SKY of a whole cycle of
  // GSV sentences (gpsd that starts reading in the middle of one reports
  // the satellites of its last sentences alone), else the last SKY seen.
  const std::string json = run("timeout 20 gpspipe -w -x 15 localhost:" + std::to_string(port) +
                               " 2>&1 | awk '/\"class\":\"TPV\".*\"lat\"/ && !t {t=$0} "
                               "/\"class\":\"SKY\".*\"PRN\"/ {l=$0} /\"class\":\"SKY\".*\"nSat\":8,/ && !k {k=$0} "
                               "t && k {exit} END {print t; print k ? k : l}'");
  const std::string gpsd_pid = testsupport::read_host(pid);
  if (!gpsd_pid.empty()) kill((pid_t)std::atoi(gpsd_pid.c_str()), SIGTERM);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"lat\":([0-9.]+),\"lon\":([0-9.]+)"))) << json;
  EXPECT_NEAR(std::stod(m[1]), 45.4642, 1e-4);
  EXPECT_NEAR(std::stod(m[2]), 9.19, 1e-4);
  const size_t sky = json.find("\"class\":\"SKY\"");
  ASSERT_NE(sky, std::string::npos) << "no satellites reached gpsd: " << json;
  const std::string sats = json.substr(sky);
  for (int prn = 1; prn <= 8; prn++)
    EXPECT_TRUE(has(sats, "\"PRN\":" + std::to_string(prn) + ",")) << "PRN " << prn << ": " << sats;
  EXPECT_TRUE(has(sats, "\"ss\":40")) << sats;
}

// Settings that a restart keeps: $GPSSAV's power and slots, $GPSCFG's
// time between fixes (the modem's session runs at 5 s after it).
TEST(SystemGnss, SavedSettingsHoldAcrossARestart) {
  const testsupport::TempDir state("gnss_");
  {
    Booted b = boot(state.path());
    ASSERT_TRUE(b.ok) << b.img->console_log();
    auto &pty = *b.pty;
    EXPECT_TRUE(has(at(pty, "AT$GPSCFG=1,0"), "+CME ERROR: 3"));
    EXPECT_TRUE(has(at(pty, "AT$GPSCFG=1,4294968"), "+CME ERROR: 3"));
    EXPECT_TRUE(has(at(pty, "AT$GPSCFG=0"), "+CME ERROR: 3"));
    EXPECT_TRUE(has(at(pty, "AT$GPSCFG=1,5"), "\r\nOK\r\n")) << pty.got();
    EXPECT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nOK\r\n"));
    EXPECT_TRUE(has(show_with(*b.img, "\"interval\":1000}"), "\"interval\":1000}")) << show(*b.img);
    EXPECT_TRUE(has(at(pty, "AT$GPSNMUN=2,1,0,0,0,0,1"), "\r\nOK\r\n"));
    EXPECT_TRUE(has(at(pty, "AT$GPSSAV"), "\r\nOK\r\n")) << pty.got();
  }
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  const std::string s = show_with(*b.img, "\"interval\":5000}");
  EXPECT_TRUE(has(s, "\"interval\":5000}")) << s;
  EXPECT_TRUE(has(at(*b.pty, "AT$GPSP?"), "$GPSP: 1")) << b.pty->got();
  EXPECT_TRUE(has(at(*b.pty, "AT$GPSNMUN?"), "$GPSNMUN: 2,1,0,0,0,0,1")) << b.pty->got();
  EXPECT_TRUE(has(at(*b.pty, "AT$GPSCFG?"), "$GPSCFG: 0,5,0,")) << b.pty->got();
}

// $GPSR asks one deletion of aiding data; the assistance file goes in
// three parts whose bytes the modem has; a modem that holds its answers
// gives an error, not a wedged command.
TEST(SystemGnss, RestartDeletesAidingDataAndTheAssistanceFileGoesInParts) {
  const testsupport::TempDir state("gnss_");
  std::string data(2500, '\0');
  std::mt19937 rng(7);
  for (char &c : data) c = (char)rng();
  ASSERT_TRUE(lay_in(state.path(), "/GNSS", "pravo.bin", data));
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  auto &pty = *b.pty;
  EXPECT_TRUE(has(at(pty, "AT$GPSR=0"), "+CME ERROR: 100")) << "no tracking to restart: " << pty.got();
  ASSERT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at(pty, "AT$GPSR=0"), "\r\nOK\r\n")) << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSR=3"), "\r\nOK\r\n")) << pty.got();
  EXPECT_TRUE(has(at(pty, "AT$GPSR=4"), "+CME ERROR: 4"));
  EXPECT_TRUE(has(show(*b.img), "\"deletions\":1,")) << show(*b.img);

  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=1"), "+CME ERROR: 4"));
  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=0,0"), "+CME ERROR: 3"));
  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=0"), "\r\nOK\r\n")) << pty.got();
  const std::string want = run("sha256sum '" + state.path() + "/pravo.bin' | cut -c1-64");
  const std::string s = show(*b.img);
  EXPECT_TRUE(has(s, "\"parts\":3,")) << s;
  EXPECT_TRUE(has(s, "\"injected\":2500,\"sha256\":\"" + want.substr(0, 64) + "\"")) << s;

  b.img->command("modem gnss fault hold");
  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=0", 20000), "+CME ERROR: 100")) << pty.got();
  b.img->command("modem gnss fault 94");
  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=0"), "+CME ERROR: 100")) << pty.got();
  b.img->command("modem gnss fault off");
  EXPECT_TRUE(has(at(pty, "AT$AGNSSFINJ=0"), "\r\nOK\r\n")) << pty.got();
  EXPECT_TRUE(has(show(*b.img), "\"parts\":6,"));
  EXPECT_TRUE(has(at(pty, "AT"), "\r\nOK\r\n")) << "the image keeps answering";
}

// The modem's request for assistance data reaches the engine, whose
// download outcome (this engine has no download: failed) is the $AGNSS
// URC while the report flag is set, and nothing while it is clear.
TEST(SystemGnss, AssistanceDownloadOutcomeIsReportedWhileTheFlagIsSet) {
  const testsupport::TempDir state("gnss_");
  // The engine's configuration as the firmware lays it in.
  ASSERT_TRUE(lay_in(state.path(), "/location", "location.conf", "PRAVO_FILE_DURATION_HOURS=24"));
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  auto &pty = *b.pty;
  const char *kFailed = "$AGNSS: GNSS Assistance download failed\r\n";
  ASSERT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nOK\r\n")) << pty.got();
  ASSERT_TRUE(has(at(pty, "AT$GPSNMUN=1,1,0,0,0,0,0"), "\r\nOK\r\n")) << pty.got();
  ASSERT_TRUE(has(at(pty, "AT$AGNSSCFG=0,1,0"), "\r\nOK\r\n")) << pty.got();
  // A server the assistance client refuses at once: every download fails.
  ASSERT_TRUE(has(b.img->command("modem gnss pravo-servers ftp://none.test/pravo3.bin"), "\"servers\":1"));
  pty.clear();
  // The engine registers for the modem's requests on its own task after
  // AT$GPSP=1 has answered: until then the modem asks nobody.
  bool asked = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
       !asked && std::chrono::steady_clock::now() < end;) {
    asked = has(b.img->command("modem gnss request pravo"), "\"asked\":1");
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(asked) << "the engine registered for it";
  // The fix's sentences come after the request on the same client: once
  // they are here, the request has been handled.
  b.img->command(kFix);
  ASSERT_TRUE(pty.read_until("$GPSNMUN: $GPGGA,", kAnswerMs)) << pty.got();
  EXPECT_FALSE(has(pty.got(), "$AGNSS:")) << "flag clear: " << pty.got();

  ASSERT_TRUE(has(at(pty, "AT$AGNSSCFG=0,1,1"), "\r\nOK\r\n")) << pty.got();
  pty.clear();
  b.img->command("modem gnss request pravo");
  EXPECT_TRUE(pty.read_until(kFailed, kAnswerMs)) << pty.got();
  EXPECT_FALSE(has(pty.got(), "successfully")) << pty.got();

  // Without tracking the engine has no client to tell. It ends its session
  // on its own task just after the answer: the request waits for that.
  ASSERT_TRUE(has(at(pty, "AT$GPSP=0"), "\r\nOK\r\n")) << pty.got();
  const std::string none = show_with(*b.img, "\"sessions\":[]");
  ASSERT_TRUE(has(none, "\"sessions\":[]")) << "the session ends: " << none;
  pty.clear();
  b.img->command("modem gnss request pravo");
  EXPECT_TRUE(has(at(pty, "AT"), "\r\nOK\r\n"));
  EXPECT_FALSE(has(pty.got(), "$AGNSS:")) << pty.got();
}

// Forms and values the commands refuse, each with its error.
TEST(SystemGnss, BadInputGetsItsError) {
  const testsupport::TempDir state("gnss_");
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  const std::pair<const char *, const char *> cases[] = {
      {"AT$GPSP", "+CME ERROR: 4"},          {"AT$GPSP=2", "+CME ERROR: 4"},
      {"AT$GPSP=?", "$GPSP: (0,1)\r\n"},     {"AT$GPSSW", "$GPSSW: 1:0:0\r\n"},
      {"AT$GPSNMUN=4", "+CME ERROR: 4"},     {"AT$GPSNMUN=1,1,0", "+CME ERROR: 4"},
      {"AT$GPSNMUN=1,2,0,0,0,0,0", "+CME ERROR: 4"},
      {"AT$GPSNMUNEX=0,0,0,0,0,0,0,1", "\r\nOK\r\n"},
      {"AT$GPSNMUNEX?", "$GPSNMUNEX: 0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"},
      {"AT$GNSSNMEA=3", "+CME ERROR: 4"},    {"AT$GNSSNMEA=1,200", "\r\nOK\r\n"},
      {"AT$GNSSNMEA?", "$GNSSNMEA: 1,0\r\n"}, {"AT$GNSSNMEA=0,3", "\r\nOK\r\n"},
      {"AT$GNSSNMEA?", "$GNSSNMEA: 0,3\r\n"}, {"AT$GPSDPO=3", "+CME ERROR: 3"},
      {"AT$GPSDPO=?", "$GPSDPO: (0-2)\r\n"},  {"AT$AGNSS=1,1", "+CME ERROR: 3"},
      {"AT$AGNSS=0,2", "+CME ERROR: 4"},     {"AT$AGNSS=0", "+CME ERROR: 4"},
      {"AT$AGNSSCFG=0,2,0", "+CME ERROR: 3"}, {"AT$AGNSSCFG=0,0,3", "+CME ERROR: 4"},
      {"AT$AGNSSFINJ=0", "+CME ERROR: 100"}, {"AT$GPSSAV=1", "+CME ERROR: 4"},
      {"AT$GPSRST?", "+CME ERROR: 4"},       {"AT$GPSCFG=5,1", "+CME ERROR: 3"},
  };
  for (const auto &c : cases) EXPECT_TRUE(has(at(*b.pty, c.first), c.second)) << c.first << " got: " << b.pty->got();
}

// #LKV: disabled it answers TIMEOUT; #LKVENA=1 restarts the module, after
// which #LKV gives the modem's best position in a line of its own.
TEST(SystemGnss, LkvAnswersThePositionOnceEnabled) {
  const testsupport::TempDir state("gnss_");
  {
    Booted b = boot(state.path());
    ASSERT_TRUE(b.ok) << b.img->console_log();
    auto &pty = *b.pty;
    const std::pair<const char *, const char *> cases[] = {
        {"AT#LKV=?", "\r\nOK\r\n"},          {"AT#LKV?", "\r\nERROR\r\n"},
        {"AT#LKV=1", "\r\nERROR\r\n"},       {"AT#LKVEN=?", "#LKVEN: (0-1)\r\n"},
        {"AT#LKVENA=?", "#LKVENA: (0-1)\r\n"}, {"AT#LKVEN=a", "+CME ERROR: 3"},
        {"AT#LKVEN=5", "\r\nERROR\r\n"},     {"AT#LKVEN", "\r\nERROR\r\n"},
        {"AT#LKVEN?", "#LKVEN: 0\r\n"},
    };
    for (const auto &c : cases) EXPECT_TRUE(has(at(pty, c.first), c.second)) << c.first << " got: " << pty.got();
    ASSERT_TRUE(has(at(pty, "AT#LKV"), "\r\nOK\r\n")) << pty.got();
    EXPECT_TRUE(pty.read_until("#LKV: TIMEOUT\r\n", kAnswerMs)) << pty.got();
    ASSERT_TRUE(has(at(pty, "AT#LKVENA=1"), "\r\nOK\r\n")) << pty.got();
  }
  // The engine gives up a single shot that gets no position after 10 s
  // (within the command's 30 s).
  ASSERT_TRUE(lay_in(state.path(), "/location", "location.conf", "SINGLESHOT_TIMEOUT=10000\n"));
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  EXPECT_TRUE(has(at(*b.pty, "AT#LKVENA?"), "#LKVENA: 1\r\n")) << b.pty->got();
  b.img->command(kFix);
  ASSERT_TRUE(has(at(*b.pty, "AT#LKV"), "\r\nOK\r\n")) << b.pty->got();
  EXPECT_TRUE(b.pty->read_until("#LKV: 45.464200, 9.190000, 122.00, 5.00\r\n", kAnswerMs)) << b.pty->got();
  // One request at a time: while a held modem keeps the first, a second is
  // refused. The engine gives up a single shot the modem never starts (no
  // result), so the line is the time-out's, once; then the command is free
  // again.
  b.img->command("modem gnss fault hold");
  ASSERT_TRUE(has(at(*b.pty, "AT#LKV"), "\r\nOK\r\n")) << b.pty->got();
  EXPECT_TRUE(has(at(*b.pty, "AT#LKV"), "+CME ERROR: 3")) << b.pty->got();
  EXPECT_TRUE(b.pty->read_until("#LKV: TIMEOUT\r\n", 45000)) << b.pty->got();
  EXPECT_FALSE(b.pty->read_until("#LKV: TIMEOUT\r\n#LKV", 1000)) << "one line: " << b.pty->got();
  // A modem that refuses the request: the engine's failure response ends
  // the single shot without a result, and the line is the time-out's.
  b.img->command("modem gnss fault 94");
  b.pty->clear();
  ASSERT_TRUE(has(at(*b.pty, "AT#LKV"), "\r\nOK\r\n")) << b.pty->got();
  EXPECT_TRUE(b.pty->read_until("#LKV: TIMEOUT\r\n", 45000)) << b.pty->got();
  b.img->command("modem gnss fault off");
  ASSERT_TRUE(has(at(*b.pty, "AT#LKV"), "\r\nOK\r\n")) << b.pty->got();
  EXPECT_TRUE(b.pty->read_until("#LKV: 45.464200, 9.190000, 122.00, 5.00\r\n", kAnswerMs)) << b.pty->got();
}

// The $GNSSNMEA style: GGA as received, RMC readdressed GNRMC with a new
// checksum, a GSA with satellites held and sent as GNGSA.
TEST(SystemGnss, GnssnmeaStyleReaddressesSentences) {
  const testsupport::TempDir state("gnss_");
  Booted b = boot(state.path());
  ASSERT_TRUE(b.ok) << b.img->console_log();
  auto &pty = *b.pty;
  ASSERT_TRUE(has(at(pty, "AT$GPSP=1"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at(pty, "AT$GNSSNMEA=1,7"), "\r\nOK\r\n")) << pty.got();
  b.img->command(kFix);
  pty.clear();
  ASSERT_TRUE(wait_count(pty, "$GNRMC,", 2)) << pty.got();
  const std::string got = pty.got();
  EXPECT_TRUE(has(got, "\r\n$GPGGA,")) << got;
  EXPECT_TRUE(has(got, "\r\n$GNGSA,A,3,01,02,03,04,05,06,07,08,")) << got;
  EXPECT_FALSE(has(got, "$GPRMC") || has(got, "$GPGSA") || has(got, "GSV") || has(got, "$GPSNMUN")) << got;
  // Every line's checksum holds after the change of address.
  for (size_t p = got.find('$'); p != std::string::npos; p = got.find('$', p + 1)) {
    const size_t star = got.find('*', p), end = got.find("\r\n", p);
    if (star == std::string::npos || end == std::string::npos || star > end) continue;
    unsigned x = 0;
    for (size_t i = p + 1; i < star; i++) x ^= (unsigned char)got[i];
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    EXPECT_EQ(got.substr(star + 1, 2), hex) << got.substr(p, end - p);
  }
}

// The status files as the start finds them: "1" powers on, "1\n" does not;
// a $GNSSNMEA file of another size is rewritten with the defaults; a slot
// of instance 3 with mode 1 and bit 8 restores, a mode digit 3 fails the
// start, after which the commands answer errors.
TEST(SystemGnss, StatusFilesDecideTheStart) {
  struct Case {
    const char *gpsp, *nmea, *want_cmd, *want;
  };
  std::string nmea5;
  for (int i = 0; i < 5; i++) nmea5 += "-20000000000";
  const Case cases[] = {
      {"1", nullptr, "AT$GPSP?", "$GPSP: 1\r\n"},
      {"1\n", nullptr, "AT$GPSP?", "$GPSP: 0\r\n"},
      {"0", "-2000000", "AT$GNSSNMEA?", "$GNSSNMEA: 0,0\r\n"},
      {"0", "+31000000001-20000000000-20000000000-20000000000-20000000000", "AT$GPSCFG?", "$GPSCFG: 0,1,0,"},
      {"0", "+33000000001-20000000000-20000000000-20000000000-20000000000", "AT$GPSCFG?", "+CME ERROR: 100"},
  };
  for (const Case &c : cases) {
    const testsupport::TempDir state("gnss_");
    testsupport::write_host(state.path() + "/gpsp", c.gpsp);
    std::vector<std::string> args = {"--state", state.path(), "mkdir", "/GNSS", "put", state.path() + "/gpsp",
                                     "/GNSS/GPSP_status"};
    if (c.nmea) {
      testsupport::write_host(state.path() + "/nmea", c.nmea);
      args.insert(args.end(), {"put", state.path() + "/nmea", "/GNSS/GNSSNMEA_status"});
    }
    const auto put = testsupport::run_fsput(FSPUT_PATH, state.path(), args);
    ASSERT_EQ(put.code, 0) << put.err;
    {
      Booted b = boot(state.path());
      ASSERT_TRUE(b.ok) << b.img->console_log();
      EXPECT_TRUE(has(at(*b.pty, c.want_cmd), c.want)) << c.gpsp << " / " << (c.nmea ? c.nmea : "") << ": "
                                                        << b.pty->got();
    }
    if (c.nmea && std::string(c.nmea).size() != 60) {
      const auto cat = testsupport::run_fsput(FSPUT_PATH, state.path(), {"--state", state.path(), "cat", "/GNSS/GNSSNMEA_status"});
      EXPECT_EQ(cat.out, nmea5) << "rewritten with the defaults";
    }
  }
}
