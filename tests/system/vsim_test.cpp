// The virtual SIM from outside: examples/simos as "/firmware/simos.bin"
// on a module whose customisation allows it, its personalised files laid
// in; #VSIMSTAT on the first UART, the modem's AT-service requests and its
// remote-SIM service on the control socket, +CIMI and +CCID from the card
// the application plays.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "app_console.h"
#include "fsput_tool.h"
#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::json_string;

constexpr int kBootMs = 30000;
constexpr int kVsimMs = 30000;
constexpr char kImsi[] = "001019876543210";
constexpr char kIccid[] = "89001012345678901234";
constexpr int kRestartExit = 3;
constexpr const char *kGammu = "/usr/bin/gammu";  // the image's exit code when the module restarts itself

struct Module {
  testsupport::TempDir tmp{"vsim_test_"};
  std::string state = tmp.path() + "/state";
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<testsupport::HostPty> pty;

  // The state folder: customisation code, the SimOs image and (personalised)
  // its files. The fsput puts run before the first boot.
  testsupport::FsputResult lay_in(const std::string &code, bool personalised) {
    std::filesystem::create_directories(state + "/modem/nv");
    testsupport::write_host(state + "/modem/nv/50107", code);
    std::vector<std::string> args{"--state", state, "mkdir", "/firmware", "put", SIMOS_MODULE_SIGNED_IMAGE,
                                  "/firmware/simos.bin"};
    if (personalised) {
      testsupport::write_host(tmp.path() + "/ef", "card data");
      testsupport::write_host(tmp.path() + "/perso", "9000");
      for (const char *a : {"mkdir", "/SimOs", "put"}) args.push_back(a);
      args.push_back(tmp.path() + "/ef");
      args.push_back("/SimOs/ef");
      args.push_back("put");
      args.push_back(tmp.path() + "/perso");
      args.push_back("/firmware/vsim_perso");
    }
    return testsupport::run_fsput(FSPUT_PATH, tmp.path(), args);
  }

  bool boot() {
    pty.reset();
    img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state});
    if (!img->wait_status("\"all_groups_done\":true", kBootMs)) return false;
    pty = std::make_unique<testsupport::HostPty>(json_string(img->command("uart 1 info"), "host"));
    return pty->ok() && pty->command_final("AT+CMEE=1\r").find("\r\nOK\r\n") != std::string::npos;
  }

  std::string at(const std::string &line, int ms = kVsimMs) { return pty->command_final(line + "\r", ms); }
  std::string console() const { return testsupport::read_host(state + "/console.log"); }
};

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Ready with the virtual SIM disabled; selecting it (persisted) makes the
// modem read the application's card: +CIMI and +CCID are its own, the
// ATR it saved is #VSIMVER's; deselecting gives the physical card back.
TEST(SystemVsim, SelectingTheVirtualSimMakesTheModemUseTheApplicationsCard) {
  Module m;
  const auto r = m.lay_in("CX1", true);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 2,0,1,0\r\n")) << m.pty->got() << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMVER"), "#VSIMVER: \"3B9F96801FC78031E073FE211B633A204E8300900000\"")) << m.pty->got();
  const std::string physical = m.at("AT+CIMI");
  ASSERT_FALSE(has(physical, kImsi)) << physical;
  EXPECT_EQ(m.img->command("modem vsim select 1 1"), "{\"ok\":true,\"answer\":0}") << m.console();
  testsupport::AppConsole app(m.state, "MODULE Reserved_app: simos: ");
  EXPECT_TRUE(app.wait_line("connect 1", kVsimMs)) << app.text();
  std::string cimi;
  for (int i = 0; i < 100 && !has(cimi, kImsi); i++) {
    cimi = m.at("AT+CIMI");
    if (!has(cimi, kImsi)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(cimi, std::string(kImsi) + "\r\n")) << cimi << m.img->command("modem rsim show");
  EXPECT_TRUE(has(m.at("AT+CCID"), kIccid)) << m.pty->got();
  // A phone tool on the same port sees the played card too.
  ASSERT_EQ(0, access(kGammu, X_OK)) << kGammu << " is missing: scripts/deps installs it";
  const std::string pty_path = json_string(m.img->command("uart 1 info"), "host");
  m.pty.reset();
  const std::string rc = m.tmp.path() + "/gammurc";
  testsupport::write_host(rc, "[gammu]\nport = " + pty_path + "\nconnection = at\n");
  const std::string id = testsupport::run_host("timeout 60 " + std::string(kGammu) + " -c " + rc + " identify 2>&1");
  EXPECT_TRUE(has(id, std::string("SIM IMSI             : ") + kImsi)) << id;
  m.pty = std::make_unique<testsupport::HostPty>(pty_path);
  EXPECT_TRUE(has(app.text(), "simos: bad requests refused")) << app.text();

  EXPECT_EQ(m.img->command("modem vsim select 0"), "{\"ok\":true,\"answer\":0}");
  EXPECT_TRUE(app.wait_line("disconnect 1", kVsimMs)) << app.text();
}

// #VSIMDORMANT=1 while the SimOs application runs restarts the module,
// which then stays dormant (the application does not start); the modem's
// wake request starts it again without a restart. The forms and values
// the commands refuse are answered without changing anything.
TEST(SystemVsim, DormantRestartAndWakeUp) {
  Module m;
  const auto r = m.lay_in("CX1", true);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(m.boot()) << m.console();
  testsupport::AppConsole app(m.state, "MODULE Reserved_app: simos: ");
  const std::pair<const char *, const char *> cases[] = {
      {"AT#VSIMDORMANT=2", "+CME ERROR: 277\r\n"},   {"AT#VSIMDORMANT=12", "+CME ERROR: 36\r\n"},
      {"AT#VSIMDORMANT=1,1", "+CME ERROR: 277\r\n"}, {"AT#VSIMDORMANT=a", "+CME ERROR: 36\r\n"},
      {"AT#VSIMDORMANT?", "#VSIMDORMANT: NOT SET\r\n\r\nOK"}, {"AT#VSIMDORMANT=?", "\r\nOK\r\n"},
      {"AT#VSIMSTAT=?", "\r\nOK\r\n"},             {"AT#VSIMSTAT?", "\r\nERROR\r\n"},
      {"AT#VSIMVER?", "\r\nERROR\r\n"},            {"AT#VSIMVER=?", "\r\nOK\r\n"},
  };
  for (const auto &c : cases) EXPECT_TRUE(has(m.at(c.first), c.second)) << c.first << ": " << m.pty->got();
  // In use: the marker 0 (execute form or value 0) is refused.
  EXPECT_EQ(m.img->command("modem vsim select 1 1"), "{\"ok\":true,\"answer\":0}") << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT"), "+CME ERROR: 3\r\n")) << m.pty->got();
  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT=0"), "+CME ERROR: 3\r\n")) << m.pty->got();
  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT?"), "#VSIMDORMANT: NOT SET")) << m.pty->got();

  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT=1"), "\r\nOK\r\n")) << m.pty->got();
  EXPECT_EQ(m.img->wait_exit(kBootMs), kRestartExit) << m.console();
  const size_t starts = app.count("MODULE Reserved_app: simos: started");
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT?"), "#VSIMDORMANT: SET")) << m.pty->got();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 1,0,1,0\r\n")) << m.pty->got();
  EXPECT_EQ(app.count("MODULE Reserved_app: simos: started"), starts) << "dormant: not started";
  EXPECT_EQ(m.img->command("modem vsim wake"), "{\"ok\":true,\"answer\":0}") << m.console();
  EXPECT_TRUE(app.wait_line("started, IMSI", kVsimMs, starts + 1)) << app.text();
  EXPECT_TRUE(has(m.at("AT#VSIMDORMANT?"), "#VSIMDORMANT: NOT SET")) << m.pty->got();
  EXPECT_EQ(m.img->command("modem vsim wake"), "{\"ok\":true,\"answer\":47}") << "nothing to wake";
  // The wake turns the next select into a persisted enable.
  EXPECT_EQ(m.img->command("modem vsim select 0"), "{\"ok\":true,\"answer\":0}") << m.console();
  EXPECT_TRUE(app.wait_line("connect 1", kVsimMs)) << app.text();
  EXPECT_EQ(m.img->command("modem vsim ready"), "{\"ok\":true,\"answer\":0}");
}

// The customisation decides: a code outside the list marks the virtual SIM
// unavailable ("not WW"); with a listed code that marker is removed and the
// module restarts. A select refused meanwhile leaves the personalisation.
TEST(SystemVsim, CustomisationDecidesTheAvailability) {
  Module m;
  ASSERT_EQ(m.lay_in("AB1", true).code, 0);
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 3,0,1,0\r\n")) << m.pty->got();
  EXPECT_EQ(m.img->command("modem vsim select 1 1"), "{\"ok\":true,\"answer\":94}");
  m.img->send_signal(SIGTERM);
  m.img->wait_exit(kBootMs);
  testsupport::write_host(m.state + "/modem/nv/50107", "CX2");
  m.img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", m.state});
  EXPECT_EQ(m.img->wait_exit(kBootMs), kRestartExit) << "\"not WW\" removed: restart" << m.console();
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 2,0,1,0\r\n")) << m.pty->got();
}

// A select without persist changes the card in use until the next
// start-up, which applies the stored selection again.
TEST(SystemVsim, ASelectWithoutPersistLastsUntilTheRestart) {
  Module m;
  ASSERT_EQ(m.lay_in("CX1", true).code, 0);
  ASSERT_TRUE(m.boot()) << m.console();
  const std::string physical = m.at("AT+CIMI");
  EXPECT_EQ(m.img->command("modem vsim select 1 0"), "{\"ok\":true,\"answer\":0}") << m.console();
  std::string cimi;
  for (int i = 0; i < 100 && !has(cimi, kImsi); i++) {
    cimi = m.at("AT+CIMI");
    if (!has(cimi, kImsi)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(cimi, kImsi)) << cimi;
  m.img->send_signal(SIGTERM);
  m.img->wait_exit(kBootMs);
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 2,0,1,0\r\n")) << m.pty->got();
  EXPECT_EQ(m.at("AT+CIMI"), physical);
}

// A stored selection of the virtual SIM without its SimOs files: the
// start-up stores the physical SIM and restarts; the next one runs with
// the virtual SIM disabled (ready, not personalised).
TEST(SystemVsim, ASelectionWithoutSimOsFilesIsUndoneAtStartup) {
  Module m;
  ASSERT_EQ(m.lay_in("CX1", false).code, 0);
  testsupport::write_host(m.tmp.path() + "/sel", std::string(1, '\x01'));
  auto r = testsupport::run_fsput(FSPUT_PATH, m.tmp.path(),
                                  {"--state", m.state, "put", m.tmp.path() + "/sel", "/firmware/vsim"});
  ASSERT_EQ(r.code, 0) << r.err;
  m.img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", m.state});
  EXPECT_EQ(m.img->wait_exit(kBootMs), kRestartExit) << m.console();
  m.img.reset();
  r = testsupport::run_fsput(FSPUT_PATH, m.tmp.path(), {"--state", m.state, "get", "/firmware/vsim", m.tmp.path() + "/got"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::read_host(m.tmp.path() + "/got"), std::string(1, '\0'));
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 2,0,0,0\r\n")) << m.pty->got();
}

// A refused personalisation's answer in /firmware/vsim_perso_err: #VSIMSTAT
// shows personalisation 2 and the text's first 40 bytes.
TEST(SystemVsim, StatShowsTheFirstFortyBytesOfThePersonalisationError) {
  Module m;
  ASSERT_EQ(m.lay_in("CX1", false).code, 0);
  const std::string err = std::string(40, 'E') + "0123456789";
  testsupport::write_host(m.tmp.path() + "/err", err);
  const auto r = testsupport::run_fsput(FSPUT_PATH, m.tmp.path(),
                                        {"--state", m.state, "put", m.tmp.path() + "/err", "/firmware/vsim_perso_err"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(m.boot()) << m.console();
  EXPECT_TRUE(has(m.at("AT#VSIMSTAT"), "#VSIMSTAT: 2,0,2," + std::string(40, 'E') + "\r\n")) << m.pty->got();
}

}  // namespace
