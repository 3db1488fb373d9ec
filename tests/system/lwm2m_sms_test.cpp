// SMS into the maker's LWM2M agent from outside: appsimage in a network
// namespace with the agent registered at the test LWM2M server, whose
// Security instance names the server's SMS number. The network's SMS are
// SMS-DELIVER PDUs that python3-gammu builds (tests/support/sms_pdu.py),
// handed to the modem stand-in with `modem sms deliver` (routed) or
// `modem sms store` (stored and announced). Command SMS are AES-GCM
// under a test key set with `secure lwm2m-keys`, the secondary
// identifier's type 1 choosing that key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fota_board.h"
#include "fota_tools.h"
#include "host_pty.h"
#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"
#include "temp_dir.h"
#include "vsftpd_peer.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr char kServerNumber[] = "+4917012345";
constexpr char kImei[] = "356938035643809";
constexpr char kSmsKey[] = "00112233445566778899aabbccddeeff";
// CON POST /1/0/8 (Registration Update Trigger), message id 0x1234.
constexpr char kExecuteUpdate[] = "40021234B13101300138";

std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
std::string pdu(const std::string &args) { return run("/usr/bin/python3 " SMS_PDU_TOOL " " + args); }
std::string command_text(const std::string &type, const std::string &plain, const std::string &key = kSmsKey) {
  return run("/usr/bin/python3 " SMS_PDU_TOOL " command " + type + " " + kImei + " " + key + " '" + plain + "'");
}
// Fields and their padding of "0" to 96 characters.
std::string padded(const std::string &fields) { return fields + std::string(96 - fields.size(), '0'); }

class SystemLwm2mSms : public ::testing::Test {
 protected:
  void SetUp() override {
    // A long lifetime: no periodic Update comes between the pushes.
    auto files = testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "600");
    for (auto &f : files)
      if (f.first == "/lwm2m/VRK/DEF/0_0") f.second += std::string("9_0=") + kServerNumber + "\r\n";
    files.push_back({"/config/extUrcEn", ""});  // the firmware update's "#OTAEV" lines on the AT ports
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    // The secondary identifier of type 1: the personalisation key serves.
    testsupport::write_host(net_->state() + "/modem_profile.ini", "tid=" + std::string(32, 'a') + ",1\n");
    ASSERT_TRUE(net_->restart()) << net_->why();
    const std::string r = control("secure lwm2m-keys dev1 73656372657431323334 " + std::string(kSmsKey));
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
    server_ = std::make_unique<Lwm2mServerPeer>(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
    ASSERT_TRUE(server_->ok()) << server_->output();
    ASSERT_FALSE(server_->wait("\"event\":\"register\"", 60000).empty()) << server_->output() << console();
  }
  std::string control(const std::string &line) { return net_->img().command(line); }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // Waits (host time) for a console text after from.
  bool console_shows(const std::string &text, size_t from, int ms) {
    for (int i = 0; i < ms / 100; i++) {
      if (console().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The console's SMS and CoAP lines, for a failure's output.
  std::string tail() const {
    return testsupport::lines_with(console(), {"sms", "SMS", "coap", "Event", "STS", "sts", "B01", "b01", "boot", "Agent"});
  }
  std::string deliver(const std::string &hex) { return control("modem sms deliver " + hex); }
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<Lwm2mServerPeer> server_;
};

TEST_F(SystemLwm2mSms, APushFromTheServersNumberRunsItsRequestAndOthersAreLeftStored) {
  // 8-bit binary, 8-bit behind a user-data header (and the second header
  // of three octets that such a push carries), and the request as
  // hexadecimal text in the default alphabet: each brings an Update.
  const std::string pushes[] = {
      pdu(std::string("deliver ") + kServerNumber + " 8bit " + kExecuteUpdate),
      pdu(std::string("deliver ") + kServerNumber + " 8bit 000000" + kExecuteUpdate + " 050003420201"),
      pdu(std::string("deliver ") + kServerNumber + " 7bit " + kExecuteUpdate),
  };
  for (const std::string &p : pushes) {
    ASSERT_FALSE(p.empty());
    const std::string r = deliver(p);
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
    EXPECT_FALSE(server_->wait("\"event\":\"update\"", 8000).empty()) << p << "\n" << server_->output() << tail();
  }
  // The same number without its "+" (national) still is the server's.
  ASSERT_NE(deliver(pdu("deliver 4917012345 8bit " + std::string(kExecuteUpdate))).find("\"ok\":true"),
            std::string::npos);
  EXPECT_FALSE(server_->wait("\"event\":\"update\"", 8000).empty()) << server_->output();

  // A stored push from the server's number is read, run and deleted.
  const std::string stored = pdu(std::string("deliver ") + kServerNumber + " 8bit 40021236B13101300138");
  ASSERT_NE(control("modem sms store 0 " + stored).find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(server_->wait("\"event\":\"update\"", 8000).empty()) << server_->output() << tail();
  EXPECT_EQ(control("modem sms show").find(stored.substr(2)), std::string::npos) << control("modem sms show");

  // From another number, or with two extra leading digits: stored, left
  // there, no Update.
  for (const char *other : {"+4917099999", "+994917012345"}) {
    const std::string r = control("modem sms store 0 " + pdu(std::string("deliver ") + other + " 8bit " + kExecuteUpdate));
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  }
  EXPECT_TRUE(server_->wait("\"event\":\"update\"", 6000).empty()) << server_->output();
  const std::string store = control("modem sms show");
  EXPECT_NE(store.find(pdu("deliver +4917099999 8bit " + std::string(kExecuteUpdate)).substr(2, 30)), std::string::npos)
      << store;

  // A push that names another Server instance (/1/1/8) runs as the sender's
  // server and is refused (4.01, not answered): no Update.
  size_t named = console().size();
  deliver(pdu(std::string("deliver ") + kServerNumber + " 8bit 40021235B13101310138"));
  EXPECT_TRUE(console_shows("names server instance 1", named, 5000)) << tail();
  EXPECT_TRUE(server_->wait("\"event\":\"update\"", 3000).empty()) << server_->output();

  // UCS2 from the server's number: taken out of the road, not run.
  deliver(pdu(std::string("deliver ") + kServerNumber + " ucs2 " + kExecuteUpdate));
  EXPECT_TRUE(server_->wait("\"event\":\"update\"", 5000).empty()) << server_->output();
  EXPECT_NE(console().find("UCS2 alphabet NOT SUPPORTED"), std::string::npos);

  // Malformed units: cut short, an address of 22 digits, a user-data
  // length of 255. Each is dropped and the image goes on.
  const std::string good = pdu(std::string("deliver ") + kServerNumber + " 8bit " + kExecuteUpdate);
  const size_t from = console().size();
  deliver(good.substr(0, good.size() - 12));
  deliver(std::string("0791947101670000") + "00" + "16" + "91" + "9471103254769471103254" + "00" + "04" +
          "62102030405000" + "02" + "0102");
  std::string udl255 = good;
  udl255.replace(udl255.size() - 2 * 10 - 2, 2, "FF");
  deliver(udl255);
  EXPECT_TRUE(console_shows("SMS transfer unit ends early", from, 5000)) << console().substr(from);
  EXPECT_TRUE(console_shows("SMS originating address too long", from, 5000)) << console().substr(from);
  EXPECT_TRUE(server_->wait("\"event\":\"update\"", 3000).empty()) << server_->output();
  deliver(good);
  EXPECT_FALSE(server_->wait("\"event\":\"update\"", 8000).empty()) << "still served: " << server_->output();
}

TEST_F(SystemLwm2mSms, CommandSmsAreVerifiedAppliedOnceAndRefusedWhenAltered) {
  // A changed tag: "SMS DECODE Error", nothing applied.
  std::string b01 = command_text("B01,", padded("0,x,coaps://10.64.0.1:5684,1,"));
  ASSERT_EQ(b01.size(), 160u) << b01;
  std::string altered = b01;
  altered[150] = altered[150] == 'A' ? 'B' : 'A';
  size_t from = console().size();
  deliver(pdu("deliver +15550100999 7bit " + altered));
  EXPECT_TRUE(console_shows("SMS DECODE Error", from, 8000)) << console().substr(from);

  // The last Base64 character changed only in the bits "==" leaves unused.
  std::string loose = b01;
  const char last = loose[157];
  loose[157] = char(last + 1);
  from = console().size();
  deliver(pdu("deliver +15550100999 7bit " + loose));
  EXPECT_TRUE(console_shows("SMS Check Integrity Fail", from, 8000)) << console().substr(from);

  // Under another key: refused.
  from = console().size();
  deliver(pdu("deliver +15550100999 7bit " + command_text("B01,", padded("0,x,coaps://10.64.0.1:5684,1,"),
                                                          "ffeeddccbbaa99887766554433221100")));
  EXPECT_TRUE(console_shows("SMS DECODE Error", from, 8000)) << console().substr(from);

  // "F01," for this module and another version, "FA1," with the same
  // version as the module's: both reach the firmware-update side.
  from = console().size();
  deliver(pdu("deliver +15550100999 7bit " + command_text("FA1,", padded("h,u,p,f,YM-L1.01.002.B03,"))));
  EXPECT_TRUE(console_shows("target sw_version equal to current sw_version", from, 8000)) << console().substr(from);

  // The real one: applied (the bootstrap settings are taken and the
  // module restarts), then the same SMS again is a replay.
  deliver(pdu("deliver +15550100999 7bit " + b01));
  // A restart ends the run with the reset's exit code; boot again on the
  // same state folder. The console log goes on across boots: the new
  // boot's agent is the one after the exit (the first boot's line would
  // let the SMS in before this boot's agent takes messages).
  EXPECT_EQ(net_->img().wait_exit(30000), testsupport::kFotaResetExit) << tail();
  const size_t rebooted = console().size();
  ASSERT_TRUE(net_->restart()) << net_->why();
  ASSERT_TRUE(console_shows("Created task AgentVRK", rebooted, 30000)) << tail();
  const size_t again = console().size();
  deliver(pdu("deliver +15550100999 7bit " + b01));
  EXPECT_TRUE(console_shows("SMS replay: dropped", again, 8000)) << tail();

  // "F01," for this module and another version is accepted; "FA1," for
  // another version reaches the firmware-update API: "FOTA REQUEST INIT"
  // on UART1 (the download from a host where no server listens then fails).
  testsupport::HostPty uart1(testsupport::json_string(control("uart 1 info"), "host"));
  ASSERT_TRUE(uart1.ok());
  from = console().size();
  deliver(pdu("deliver +15550100999 7bit " + command_text("F01,", padded(std::string(kImei) + ",YM-L1.02,"))));
  deliver(pdu("deliver +15550100999 7bit " + command_text("FA1,", padded("10.64.0.1,u,p,pkg.bin,YM-L1.02,"))));
  EXPECT_TRUE(uart1.read_until("#OTAEV: \"FOTA REQUEST INIT\"", 15000)) << uart1.got() << tail();
  const std::string after = console().substr(from);
  for (const char *refused : {"F01 Message", "NOT F01", "NOT FA1", "Start Fota Error", "SMS DECODE Error"})
    EXPECT_EQ(after.find(refused), std::string::npos) << refused << "\n" << tail();
}

// A rest-of-world module with the virtual SIM (examples/simos), the file
// that lets "D01," in, the maker's agent (whose start takes the SMS
// binding) and the personalisation key: its UART1 and the SMS it is handed.
struct D01Module {
  testsupport::TempDir tmp{"lwm2m_sms_d01_"};
  std::unique_ptr<testsupport::ImageProcess> img;
  std::unique_ptr<testsupport::HostPty> uart1;

  bool boot() {
    const std::string state = tmp.path() + "/state";
    std::filesystem::create_directories(state + "/modem/nv");
    testsupport::write_host(state + "/modem/nv/50107", "CX1");
    testsupport::write_host(state + "/modem_profile.ini", "tid=" + std::string(32, 'a') + ",1\n");
    testsupport::write_host(tmp.path() + "/ef", "card data");
    testsupport::write_host(tmp.path() + "/perso", "9000");
    testsupport::write_host(tmp.path() + "/flag", "");
    testsupport::write_host(tmp.path() + "/ini", testsupport::lwm2m_agent_ini());
    const auto fs = testsupport::run_fsput(
        FSPUT_PATH, tmp.path(),
        {"--state", state, "mkdir", "/firmware", "put", SIMOS_MODULE_SIGNED_IMAGE, "/firmware/simos.bin", "mkdir",
         "/SimOs", "put", tmp.path() + "/ef", "/SimOs/ef", "put", tmp.path() + "/perso", "/firmware/vsim_perso", "put",
         tmp.path() + "/flag", "/vs_flag", "mkdir", "/lwm2m/VRK", "put", tmp.path() + "/ini", "/lwm2m/VRK/lwm2m_VRK.ini"});
    if (fs.code != 0) return false;
    img = std::make_unique<testsupport::ImageProcess>(std::vector<std::string>{"--state", state});
    if (!img->wait_status("\"all_groups_done\":true", 30000)) return false;
    uart1 = std::make_unique<testsupport::HostPty>(testsupport::json_string(img->command("uart 1 info"), "host"));
    return uart1->ok() && uart1->command_final("ATE0\r").find("OK") != std::string::npos &&
           img->command("secure lwm2m-keys dev1 73656372657431323334 " + std::string(kSmsKey)).find("\"ok\":true") !=
               std::string::npos;
  }
  bool d01(const std::string &fields) {
    const std::string text = command_text("D01,", padded(fields));
    return text.size() == 160 &&
           img->command("modem sms deliver " + pdu("deliver +15550100999 7bit " + text)).find("\"ok\":true") !=
               std::string::npos;
  }
  std::string apn1() {
    const std::string r = uart1->command_final("AT+CGDCONT?\r");
    const size_t p = r.find("+CGDCONT: 1,");
    return p == std::string::npos ? r : r.substr(p, r.find("\r\n", p) - p);
  }
};

// A "D01," command: the switch to the virtual SIM's profile 1 and its end
// on UART1, as the remote-SIM manager reports it.
TEST(SystemSmsCommand, AD01CommandSwitchesToTheVirtualSim) {
  D01Module m;
  ASSERT_TRUE(m.boot());
  ASSERT_TRUE(m.d01("vsim.apn.example,1,30,x,1,1,"));
  EXPECT_TRUE(m.uart1->read_until("SIMSWITCH: end\r\n", 60000)) << m.uart1->got();
  EXPECT_NE(m.uart1->got().find("SIMSWITCH: Switching to SIM profile 1\r\n"), std::string::npos) << m.uart1->got();
  EXPECT_NE(m.uart1->got().find("SIMSWITCH: SIM registered\r\n"), std::string::npos) << m.uart1->got();
  EXPECT_NE(m.apn1().find("vsim.apn.example"), std::string::npos) << m.apn1();
}

// Without registration ("modem creg 0") in the time-out (5 s: what counts
// is that it passes, not how long it is): "SIM NOT registered" and the way
// back to profile 0 with the former APN.
TEST(SystemSmsCommand, AD01CommandWithoutRegistrationRollsBack) {
  D01Module m;
  ASSERT_TRUE(m.boot());
  const std::string before = m.apn1();
  ASSERT_NE(m.img->command("modem creg 0").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(m.d01("vsim.apn.example,1,5,x,1,0,"));
  EXPECT_TRUE(m.uart1->read_until("SIMSWITCH: Switching to SIM profile 0\r\n", 90000)) << m.uart1->got();
  EXPECT_NE(m.uart1->got().find("SIMSWITCH: Switching to SIM profile 1\r\n"), std::string::npos) << m.uart1->got();
  EXPECT_NE(m.uart1->got().find("SIMSWITCH: SIM NOT registered\r\n"), std::string::npos) << m.uart1->got();
  EXPECT_EQ(before, m.apn1()) << "context 1 is back to its former APN";
}

// An "FA1," command naming vsftpd on the far end of context 1: the SMS
// update downloads the package, checks it, "#OTAEV: \"FOTA REBOOT\"" and
// the update is applied over the next runs.
TEST(SystemSmsCommand, AnFa1CommandDownloadsAndAppliesTheUpdate) {
  testsupport::TempDir pkgdir("lwm2m_sms_fa1_");
  const std::vector<uint8_t> factory = testsupport::fota_factory_image(pkgdir.path());
  const std::vector<uint8_t> target = testsupport::fota_changed_target(pkgdir.path(), "DL-2.0", factory);
  testsupport::write_file_bytes(pkgdir.path() + "/t.bin", target);
  const std::vector<uint8_t> package =
      testsupport::fota_package(pkgdir.path(), "pkg.bin", "raw:1:" + pkgdir.path() + "/t.bin");
  ASSERT_FALSE(target.empty() || package.empty()) << "tools/fota did not run";

  NetImage net({"--rmnet0", "tun:tun0"}, {{"/config/extUrcEn", "1"}, {"/lwm2m/VRK/lwm2m_VRK.ini", testsupport::lwm2m_agent_ini()}});
  ASSERT_TRUE(net.ok()) << net.why();
  testsupport::write_host(net.state() + "/modem_profile.ini", "tid=" + std::string(32, 'a') + ",1\n");
  ASSERT_TRUE(net.restart()) << net.why();
  ASSERT_NE(net.img().command("secure lwm2m-keys dev1 73656372657431323334 " + std::string(kSmsKey)).find("\"ok\":true"),
            std::string::npos);
  for (int i = 0; i < 100 && net.ns().run("ip -4 addr show | grep -q 'inet 10.64.0.1/'") != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string root = net.dir() + "/ftp", etc = net.dir() + "/etc";
  ASSERT_EQ(0, net.ns().run("mkdir -p " + root + "/pkgs " + etc));
  testsupport::write_file_bytes(root + "/pkgs/pkg.bin", package);
  const pid_t vsftpd = net.ns().spawn(testsupport::vsftpd_command(etc, root, "", "", true), etc + "/vsftpd.out");
  testsupport::HostPty uart1(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  ASSERT_TRUE(uart1.ok());

  const std::string fa1 = command_text("FA1,", padded("10.64.0.1:2121,anonymous,dl-secret-word,pkgs/pkg.bin,DL-2.0,"));
  ASSERT_NE(net.img().command("modem sms deliver " + pdu("deliver +15550100999 7bit " + fa1)).find("\"ok\":true"),
            std::string::npos);
  EXPECT_TRUE(uart1.read_until("#OTAEV: \"FOTA REQUEST INIT\"", 15000)) << uart1.got();
  EXPECT_TRUE(uart1.read_until("#OTAEV: \"FOTA REBOOT\"", 180000))
      << uart1.got() << testsupport::read_host(etc + "/vsftpd.log");
  EXPECT_NE(testsupport::read_host(etc + "/vsftpd.log").find("\"RETR pkg.bin\""), std::string::npos);
  EXPECT_EQ(testsupport::kFotaResetExit, net.img().wait_exit(120000));
  testsupport::NetNamespace::stop(vsftpd);
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(net.state(), target.size());
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble << "\n" << runs.uart;
  EXPECT_EQ(testsupport::fota_sha256_hex(target), runs.sha256);
  EXPECT_NE(runs.status.find("\"boot\":\"apps DL-2.0 from apps\""), std::string::npos) << runs.status;
}

// The maker's agent left disabled (no enable marker): a firmware-update
// push changes nothing while no "F01," was accepted, nor does an "F01,"
// for another module; an accepted one enables the agent, which registers.
TEST(SystemSmsCommand, AnAcceptedF01EnablesTheMakersAgent) {
  std::vector<std::pair<std::string, std::string>> files;
  for (auto &f : testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "600"))
    if (f.first != "/lwm2m_b01_enabled") files.push_back(f);
  NetImage net({"--rmnet0", "tun:tun0"}, files);
  ASSERT_TRUE(net.ok()) << net.why();
  testsupport::write_host(net.state() + "/modem_profile.ini", "tid=" + std::string(32, 'a') + ",1\n");
  ASSERT_TRUE(net.restart()) << net.why();
  ASSERT_NE(net.img().command("secure lwm2m-keys dev1 73656372657431323334 " + std::string(kSmsKey)).find("\"ok\":true"),
            std::string::npos);
  Lwm2mServerPeer server(net.ns(), net.dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  EXPECT_TRUE(server.wait("\"event\":\"register\"", 8000).empty()) << "disabled: " << server.output();
  auto deliver = [&](const std::string &text) {
    return net.img().command("modem sms deliver " + pdu("deliver +15550100999 7bit " + text));
  };
  static const char *hex = "0123456789ABCDEF";
  std::string push;
  for (unsigned char c : std::string("FOTA_START:") + kImei) push += std::string{hex[c >> 4], hex[c & 15]};
  deliver(push);
  deliver(command_text("F01,", padded("356938035643800,YM-L1.02,")));
  EXPECT_TRUE(server.wait("\"event\":\"register\"", 6000).empty()) << server.output();
  deliver(command_text("F01,", padded(std::string(kImei) + ",YM-L1.02,")));
  EXPECT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output();
}

}  // namespace
