// The maker's own LWM2M objects on a booted image, driven by the test
// LWM2M server over DTLS with pre-shared keys (the module 10.64.0.2 on a
// TUN, the server coaps://10.64.0.1:5684): an AT command run through
// /33206 and its answer read back, one command per write, the identities
// of /33207, the data of /33205 and the period of /33211; and firmware by
// LWM2M: /5/0/1 written with the HTTPS URI of a package that nginx serves
// (a CA made here laid into the CA setting, dnsmasq naming server.test),
// /5/0/3 observed going 1 then 2, /5/0/2 executed: the module restarts,
// the update agent applies the package, the next start reads state 0 with
// result 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "fota_board.h"
#include "fota_tools.h"
#include "host_pty.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kUri = "coaps://10.64.0.1:5684";
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";
constexpr const char *kText = "0";     // text/plain
constexpr const char *kOpaque = "42";  // application/octet-stream
constexpr const char *kCaSetting = "/nv/item_files/ostrel/ssl_cert/GlobalRootCA.der";
constexpr int kTlsPort = 8443;

// The factory tree of the maker's agent: one server over DTLS with PSK;
// extra files beside it.
std::vector<std::pair<std::string, std::string>> agent_files(
    const std::vector<std::pair<std::string, std::string>> &extra = {}) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/lwm2m/VRK/lwm2m_VRK.ini",
       "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\n"
       "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=60\n"},
      {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
      {"/lwm2m/VRK/DEF/0_0",
       std::string("0_0=") + kUri + "\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=secret1234\r\n10_0=1\r\n"},
      {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=60\r\n6_0=0\r\n7_0=U\r\n"},
      {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
      {"/lwm2m_b01_enabled", ""}};
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

std::string hex(const std::string &s) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class SystemLwm2mMakerObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, agent_files());
    ASSERT_TRUE(net_->ok()) << net_->why();
    server_ = std::make_unique<Lwm2mServerPeer>(net_->ns(), net_->dir(), kServerArgs);
    ASSERT_TRUE(server_->ok()) << server_->output();
    reg_ = server_->wait("\"event\":\"register\"", 60000);
    ASSERT_FALSE(reg_.empty()) << server_->output() << console();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // The code and the text of a GET as text/plain.
  std::pair<std::string, std::string> get(const std::string &path) {
    const std::string r = server_->ask("get " + path + " 0");
    return {Lwm2mServerPeer::text(r, "code"), unhex(Lwm2mServerPeer::text(r, "payload"))};
  }
  std::string put(const std::string &path, const std::string &text, const char *format = kText) {
    return Lwm2mServerPeer::text(server_->ask("put " + path + " " + format + " " + hex(text)), "code");
  }
  std::string post(const std::string &path) { return Lwm2mServerPeer::text(server_->ask("post " + path), "code"); }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<Lwm2mServerPeer> server_;
  std::string reg_;
};

TEST_F(SystemLwm2mMakerObjects, AtCommandRunsOneCommandAndAnswers) {
  EXPECT_NE(reg_.find("</33206/0>"), std::string::npos) << reg_;
  EXPECT_EQ("2.04", put("/33206/0/0", "AT+CGMI"));
  EXPECT_EQ("AT+CGMI", get("/33206/0/0").second);
  EXPECT_EQ("2.04", post("/33206/0/4"));
  std::string status;
  for (int i = 0; i < 100 && (status = get("/33206/0/2").second) != "IDLE"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ("IDLE", status) << console();
  // The answer's pieces in TLV: the manufacturer's line, then OK.
  const std::string r = server_->ask("get /33206/0/1 11542");
  EXPECT_EQ("2.05", Lwm2mServerPeer::text(r, "code")) << r;
  const std::string answer = unhex(Lwm2mServerPeer::text(r, "payload"));
  const size_t ok = answer.find("OK");
  EXPECT_NE(ok, std::string::npos) << r;
  // The manufacturer AT+CGMI gives a host on UART1.
  testsupport::HostPty uart(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
  ASSERT_TRUE(uart.ok());
  const std::string typed = uart.command("AT+CGMI\r");
  std::string maker;
  for (size_t p = 0; p < typed.size() && maker.empty();) {
    size_t e = typed.find_first_of("\r\n", p);
    if (e == std::string::npos) e = typed.size();
    const std::string line = typed.substr(p, e - p);
    if (!line.empty() && line != "AT+CGMI" && line != "OK") maker = line;
    p = e + 1;
  }
  ASSERT_FALSE(maker.empty()) << typed;
  EXPECT_NE(answer.find(maker), std::string::npos) << maker << " in " << r;
  for (const std::string line : {"AT+CGMI;+CGMM", "AT+CGMI\rAT+CFUN=0", "AT+CGMI\n", "+CGMI"})
    EXPECT_EQ("4.00", put("/33206/0/0", line)) << line;
  EXPECT_EQ("AT+CGMI", get("/33206/0/0").second) << "a refused line keeps the last command";
}

TEST_F(SystemLwm2mMakerObjects, IdsApplicationDataAndServices) {
  const auto imei = get("/33207/0/2");
  EXPECT_EQ("2.05", imei.first) << reg_ << "\n" << server_->output() << console();
  EXPECT_EQ(15u, imei.second.size()) << imei.second;
  EXPECT_EQ("", get("/33207/0/3").second) << "the IMEI was never changed";
  EXPECT_EQ("4.05", put("/33207/0/2", "1")) << "read only";

  EXPECT_EQ("2.04", put("/33205/0/1", "downlink", kOpaque));
  const std::string r = server_->ask("get /33205/0/1 42");
  EXPECT_NE(unhex(Lwm2mServerPeer::text(r, "payload")).find("downlink"), std::string::npos) << r;

  EXPECT_EQ("4.00", put("/33211/0/2", "1")) << "a period below 2";
  EXPECT_EQ("2.04", put("/33211/0/2", "2"));
  EXPECT_EQ("2", get("/33211/0/2").second);
}

// ---- Firmware Update (5) over HTTPS ----------------------------------------------------

std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }
std::string put_text(Lwm2mServerPeer &server, const std::string &path, const std::string &text) {
  return code(server.ask("put " + path + " 0 " + hex(text)));
}

// The package, nginx serving it over HTTPS (server.test, the CA laid
// into the CA setting), dnsmasq and the registered server: what both
// firmware tests start from.
struct FirmwareBed {
  testsupport::TempDir pkg_dir{"lwm2m_fw_"};
  std::vector<uint8_t> target;
  std::unique_ptr<testsupport::Certs> certs;
  std::unique_ptr<NetImage> net;
  std::string www;
  std::vector<pid_t> peers;
  std::unique_ptr<Lwm2mServerPeer> server;
  std::string trouble;  // why the bed is not up; "" when it is

  // withPackage: a firmware package made with tools/fota and served.
  explicit FirmwareBed(bool withPackage = true) {
    std::vector<uint8_t> pkg;
    if (withPackage) make_package(pkg);
    if (!trouble.empty()) return;
    serve(pkg);
  }
  void make_package(std::vector<uint8_t> &pkg) {
    const std::vector<uint8_t> factory = testsupport::fota_factory_image(pkg_dir.path());
    target = testsupport::fota_changed_target(pkg_dir.path(), "LW-2.0", factory);
    testsupport::write_file_bytes(pkg_dir.path() + "/t.bin", target);
    pkg = testsupport::fota_package(pkg_dir.path(), "pkg.bin", "raw:1:" + pkg_dir.path() + "/t.bin");
    if (pkg.empty()) trouble = "tools/fota did not run";
  }
  void serve(const std::vector<uint8_t> &pkg) {
    certs = std::make_unique<testsupport::Certs>(pkg_dir.path());
    if (!certs->ok ||
        std::system(("openssl x509 -in " + certs->path("ca.pem") + " -outform der -out " + certs->path("setting.der"))
                        .c_str()) != 0) {
      trouble = testsupport::read_host(pkg_dir.path() + "/certs.log");
      return;
    }
    net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                     agent_files({{kCaSetting, testsupport::read_host(certs->path("setting.der"))}}));
    if (!net->ok()) {
      trouble = net->why();
      return;
    }
    www = net->dir() + "/www";
    if (net->ns().run("mkdir -p " + www) != 0) {
      trouble = "no www folder";
      return;
    }
    if (!pkg.empty()) testsupport::write_file_bytes(www + "/pkg.bin", pkg);
    peers.push_back(net->ns().spawn(
        "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=server.test,10.64.0.1",
        www + "/dnsmasq.log"));
    // The download asks for server.test: not before dnsmasq serves it.
    if (!net->ns().wait_listening("10.64.0.1:53", true)) ADD_FAILURE() << "dnsmasq did not start";
    peers.push_back(net->ns().spawn(
        testsupport::nginx_command(www, 8080,
                                   testsupport::nginx_tls_server(www, kTlsPort, certs->path("server.pem"),
                                                                 certs->path("server.key"), "TLSv1.2")),
        www + "/nginx.out"));
    server = std::make_unique<Lwm2mServerPeer>(net->ns(), net->dir(), std::string(kServerArgs) + " --idle 2");
    if (!server->ok() || server->wait("\"event\":\"register\"", 60000).empty())
      trouble = "no registration: " + server->output();
  }
  ~FirmwareBed() {
    server.reset();
    for (pid_t x : peers) testsupport::NetNamespace::stop(x);
  }
  std::string uri(const std::string &file = "pkg.bin") const {
    return "https://server.test:" + std::to_string(kTlsPort) + "/" + file;
  }
  std::string console() const { return testsupport::read_host(net->state() + "/console.log"); }

  // After /5/0/2: the module restarts, the update agent applies the
  // package, and the client, back, reads state 0 with result 1.
  void applied_and_back() {
    Lwm2mServerPeer &s = *server;
    EXPECT_GE(net->img().wait_exit(30000), 0) << "the module restarts after the Update";
    const testsupport::FotaRuns runs = testsupport::fota_run_until_up(net->state(), target.size());
    ASSERT_TRUE(runs.trouble.empty()) << runs.trouble << "\n" << runs.uart;
    EXPECT_EQ(testsupport::fota_sha256_hex(target), runs.sha256);
    // The server lets the old association go, as one that outlives a
    // module's restart does.
    ASSERT_FALSE(s.ask("drop", "\"event\":\"dropped\"").empty()) << s.output();
    ASSERT_FALSE(s.wait("\"state\":\"gone\"", 10000).empty()) << s.output();
    const std::string marker = net->dir() + "/marker";
    testsupport::write_host(marker, "");
    ASSERT_TRUE(net->restart({"put", marker, "/lwm2m_b01_enabled"})) << net->why();
    // The client comes back (a Register or an Update).
    std::string again;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (again.find("\"register\"") == std::string::npos && again.find("\"update\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      again = s.wait("\"event\":\"", 5000);
    const std::string c = console();
    ASSERT_TRUE(again.find("\"register\"") != std::string::npos || again.find("\"update\"") != std::string::npos)
        << s.output() << testsupport::last_bytes(c, 20000);
    const std::string state = s.ask("get /5/0/3 0");
    EXPECT_EQ("30", Lwm2mServerPeer::text(state, "payload")) << state;
    const std::string result = s.ask("get /5/0/5 0");
    EXPECT_EQ("31", Lwm2mServerPeer::text(result, "payload")) << result;
  }
};

TEST(SystemLwm2mFirmwareObject, PackageByHttpsDownloadedCheckedAndApplied) {
  FirmwareBed bed;
  ASSERT_EQ(bed.trouble, "");
  Lwm2mServerPeer &server = *bed.server;
  EXPECT_EQ("2.05", code(server.ask("observe /5/0/3 0")));
  // Schemes it cannot use: written (2.04), with the result saying why.
  for (const auto &[bad, result] : {std::pair<std::string, const char *>{"coap://10.64.0.1/pkg.bin", "39"},
                                    {"tftp://10.64.0.1/pkg.bin", "37"}}) {
    EXPECT_EQ("2.04", code(server.ask("put /5/0/1 0 " + hex(bad)))) << bad;
    EXPECT_EQ(result, Lwm2mServerPeer::text(server.ask("get /5/0/5 0"), "payload")) << bad;
  }
  EXPECT_EQ("2.04", code(server.ask("put /5/0/1 0 " + hex(bed.uri()))));
  EXPECT_FALSE(server.wait("\"payload\":\"31\"", 60000).empty()) << "state 1: " << server.output();
  EXPECT_EQ("4.00", code(server.ask("put /5/0/1 0 " + hex("https://server.test/other.bin")))) << "while downloading";
  EXPECT_FALSE(server.wait("\"payload\":\"32\"", 120000).empty())
      << "state 2: " << server.output() << testsupport::read_host(bed.www + "/nginx.err");
  EXPECT_EQ("2.04", code(server.ask("post /5/0/2")));
  bed.applied_and_back();
}

// The host asked first: with AT#LWM2MFOTACFG mode 1 the agent rings the
// host ("#LWM2MFOTARING") when a server starts a download, downloads
// nothing while the acknowledgement is pending (AT#LWM2MFOTASTATE shows
// the time left), and goes on once AT#LWM2MFOTAACK gives it.
TEST(SystemLwm2mFirmwareObject, HostAskedModeWaitsForTheAcknowledgement) {
  FirmwareBed bed;
  ASSERT_EQ(bed.trouble, "");
  Lwm2mServerPeer &server = *bed.server;
  testsupport::HostPty uart(testsupport::json_string(bed.net->img().command("uart 1 info"), "host"));
  ASSERT_TRUE(uart.ok());
  uart.command_final("ATE0\r");
  EXPECT_NE(uart.command_final("AT#LWM2MFOTACFG=0,1\r", 20000).find("\r\nOK\r\n"), std::string::npos);
  const std::string cfg = uart.command_final("AT#LWM2MFOTACFG?\r", 20000);
  EXPECT_NE(cfg.find("#LWM2MFOTACFG: 0,1,0"), std::string::npos) << cfg;
  std::string state = uart.command_final("AT#LWM2MFOTASTATE=0\r", 20000);
  EXPECT_NE(state.find(",0\r\n\r\nOK"), std::string::npos) << "nothing pending: " << state;

  EXPECT_EQ("2.05", code(server.ask("observe /5/0/3 0")));
  uart.clear();
  EXPECT_EQ("2.04", code(server.ask("put /5/0/1 0 " + hex(bed.uri()))));
  ASSERT_TRUE(uart.read_until("#LWM2MFOTARING: 0,\"DOWNLOAD\"", 60000)) << uart.got() << bed.console();
  // Waiting: the package stays on the server (state 1, never 2), the time
  // left counts down from the window.
  EXPECT_TRUE(server.wait("\"payload\":\"32\"", 8000).empty()) << "downloaded before the acknowledgement";
  EXPECT_EQ("31", Lwm2mServerPeer::text(server.ask("get /5/0/3 0"), "payload"));
  state = uart.command_final("AT#LWM2MFOTASTATE=0\r", 20000);
  const size_t at = state.find("#LWM2MFOTASTATE: ");
  ASSERT_NE(at, std::string::npos) << state;
  const long long left = std::atoll(state.substr(state.rfind(',', state.find("\r\n", at)) + 1).c_str());
  EXPECT_GT(left, 0) << state;
  EXPECT_LE(left, 7LL * 24 * 3600) << state;

  EXPECT_NE(uart.command_final("AT#LWM2MFOTAACK=0,1\r", 20000).find("\r\nOK\r\n"), std::string::npos);
  EXPECT_FALSE(server.wait("\"payload\":\"32\"", 120000).empty())
      << "state 2 after the acknowledgement: " << server.output() << bed.console();
  EXPECT_EQ("2.04", code(server.ask("post /5/0/2")));
  bed.applied_and_back();
}

// ---- Software Management (9) over HTTPS ----------------------------------------------------

// A manifest naming one main application; its package checksum is the
// SHA-256 of the manifest without the checksum's own line (wrong: any
// other digest).
std::string manifest(const std::string &base, const std::string &app, const std::vector<uint8_t> &bytes, bool wrong) {
  const std::string body = "{\n\"name\": \"swapp\",\n\"version\": \"1.2\",\n\"executable_baseline\": \"any\",\n"
                           "\"baseUrl\": \"" + base + "\",\n\"files\": [{\"dest\": \"" + app + "\", \"src\": \"" + app +
                           "\", \"type\": \"main app\", \"size\": " + std::to_string(bytes.size()) +
                           ", \"checksum\": \"" + testsupport::fota_sha256_hex(bytes) + "\"}]\n}\n";
  std::string digest = testsupport::fota_sha256_hex(std::vector<uint8_t>(body.begin(), body.end()));
  if (wrong) digest[7] = digest[7] == '0' ? '1' : '0';
  return body.substr(0, 2) + "\"package_checksum\": \"" + digest + "\",\n" + body.substr(2);
}

// The Update State and Result of /9/0, "state,result", once they read
// want (or the time is up).
std::string sw_state(Lwm2mServerPeer &server, const std::string &want, int seconds) {
  std::string now;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    now = unhex(Lwm2mServerPeer::text(server.ask("get /9/0/7 0"), "payload")) + "," +
          unhex(Lwm2mServerPeer::text(server.ask("get /9/0/9 0"), "payload"));
    if (now == want || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return now;
}

// A server installs a signed module from an HTTPS manifest with the
// agent's manifest code: the module is in "/mod/" after the restart that
// Install brings, /9/0 reads state 4 with result 2, and the host runs it
// (AT#M2MRUN lists it); a manifest whose checksum line is wrong ends in
// state 0 with result 53.
TEST(SystemLwm2mSwMgmtObject, SignedModuleInstalledFromAnHttpsManifest) {
  FirmwareBed bed(false);
  ASSERT_EQ(bed.trouble, "");
  Lwm2mServerPeer &server = *bed.server;
  const std::vector<uint8_t> app = testsupport::read_file_bytes(LWM2MAPP_MODULE_SIGNED_IMAGE);
  ASSERT_FALSE(app.empty());
  testsupport::write_file_bytes(bed.www + "/swapp.bin", app);
  const std::string base = bed.uri("");
  testsupport::write_host(bed.www + "/bad.json", manifest(base, "swapp.bin", app, true));
  testsupport::write_host(bed.www + "/manifest.json", manifest(base, "swapp.bin", app, false));

  EXPECT_EQ("2.04", put_text(server, "/9/0/3", bed.uri("bad.json")));
  EXPECT_EQ("0,53", sw_state(server, "0,53", 60)) << bed.console();

  EXPECT_EQ("2.04", put_text(server, "/9/0/3", bed.uri("manifest.json")));
  ASSERT_EQ("3,0", sw_state(server, "3,0", 120)) << "delivered: " << server.output() << bed.console();
  EXPECT_EQ("swapp", unhex(Lwm2mServerPeer::text(server.ask("get /9/0/0 0"), "payload")));
  EXPECT_EQ("2.04", code(server.ask("post /9/0/4"))) << "Install";
  EXPECT_GE(bed.net->img().wait_exit(30000), 0) << "the module restarts after Install";
  const auto ls = testsupport::run_fsput(FSPUT_PATH, bed.net->dir(), {"--state", bed.net->state(), "ls", "/mod"});
  EXPECT_NE(ls.out.find(" swapp.bin\n"), std::string::npos) << ls.out << ls.err;

  ASSERT_FALSE(server.ask("drop", "\"event\":\"dropped\"").empty()) << server.output();
  ASSERT_TRUE(bed.net->restart()) << bed.net->why();
  std::string again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (again.find("\"register\"") == std::string::npos && again.find("\"update\"") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    again = server.wait("\"event\":\"", 5000);
  ASSERT_FALSE(again.empty()) << server.output() << bed.console();
  EXPECT_EQ("4,2", sw_state(server, "4,2", 30)) << "installed";
  testsupport::HostPty uart(testsupport::json_string(bed.net->img().command("uart 1 info"), "host"));
  ASSERT_TRUE(uart.ok());
  // Installed is not yet run: the host runs it, and the loader takes the
  // signed module.
  EXPECT_EQ(uart.command_final("AT#M2MRUN?\r", 20000).find("\"swapp.bin\""), std::string::npos);
  EXPECT_NE(uart.command_final("AT#M2MRUN=1,\"swapp.bin\"\r", 20000).find("\r\nOK\r\n"), std::string::npos);
  const std::string list = uart.command_final("AT#M2MRUN?\r", 20000);
  EXPECT_NE(list.find("#M2MRUN: \"swapp.bin\",1"), std::string::npos) << list;
}

}  // namespace
