// examples/fotaapp downloading its update package through the FOTA API
// (router module 23, sub id 2) from servers on the far end of context 1:
// nginx over HTTPS (a CA made here laid into the CA setting
// "/nv/item_files/ostrel/ssl_cert/", dnsmasq naming server.test) and
// vsftpd over FTP with a user name and password. A download that goes
// through is checked, armed and applied by the agent over the next runs;
// one refused by the server check, or cut by a server killed midway, ends
// with result 7 (HTTPS also with the forced "DOWNLOAD FAILED").
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "app_console.h"
#include "fota_board.h"
#include "fota_tools.h"
#include "host_pty.h"
#include "image_process.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "vsftpd_peer.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

constexpr const char *kApp = "MODULE fotaapp.bin: fotaapp: ";
constexpr const char *kConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=fotaapp.bin\r\nrun=1\r\ndelay=5\r\n";
constexpr const char *kCaSetting = "/nv/item_files/ostrel/ssl_cert/GlobalRootCA.der";
constexpr int kTlsPort = 8443;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// The factory and target images and a raw package of the target.
struct Package {
  testsupport::TempDir dir{"fota_dl_"};
  std::vector<uint8_t> factory, target, bytes;
  Package() {
    factory = testsupport::fota_factory_image(dir.path());
    target = testsupport::fota_changed_target(dir.path(), "DL-2.0", factory);
    testsupport::write_file_bytes(dir.path() + "/t.bin", target);
    bytes = testsupport::fota_package(dir.path(), "pkg.bin", "raw:1:" + dir.path() + "/t.bin");
  }
  bool ok() const { return !target.empty() && !bytes.empty(); }
};

// One boot of the application with its configuration and files, the
// servers in its namespace, UART1 open for the event lines.
struct DownloadRun {
  std::unique_ptr<NetImage> net;
  std::unique_ptr<HostPty> pty;
  std::vector<pid_t> peers;
  DownloadRun(const std::string &config, std::vector<std::pair<std::string, std::string>> files) {
    files.push_back({"/mod/fotaapp.bin", testsupport::read_host(FOTAAPP_MODULE_SIGNED_IMAGE)});
    files.push_back({"/mod/appcfg.ini", kConfig});
    files.push_back({"/mod/fotaapp.cfg", config});
    files.push_back({"/config/extUrcEn", "1"});
    net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    if (!net->ok()) return;
    for (int i = 0; i < 100 && net->ns().run("ip -4 addr show | grep -q 'inet 10.64.0.1/'") != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty = std::make_unique<HostPty>(testsupport::json_string(net->img().command("uart 1 info"), "host"));
  }
  ~DownloadRun() {
    for (pid_t p : peers) testsupport::NetNamespace::stop(p);
  }
  pid_t spawn(const std::string &cmd, const std::string &log) {
    peers.push_back(net->ns().spawn(cmd, log));
    return peers.back();
  }
};

// The update the download brought: the check passed, the start armed it,
// the agent applied it and the module came up with the target.
void expect_applied(DownloadRun &run, const Package &pkg) {
  testsupport::AppConsole app(run.net->state(), kApp);
  ASSERT_TRUE(app.wait_line("restarting", 120000)) << app.text();
  for (const char *step : {"event 2 value 0 user 5a5a", "armed, state 0", "restarting"})
    EXPECT_EQ(1u, app.count(std::string(kApp) + step)) << step << "\n" << app.text();
  EXPECT_EQ(testsupport::kFotaResetExit, run.net->img().wait_exit(120000)) << app.text();
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(run.net->state(), pkg.target.size());
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble << "\n" << runs.uart;
  EXPECT_EQ(testsupport::fota_sha256_hex(pkg.target), runs.sha256);
  EXPECT_TRUE(has(runs.status, "\"boot\":\"apps DL-2.0 from apps\"")) << runs.status;
}

// ---- HTTPS ------------------------------------------------------------------------------

struct TlsCase {
  const char *name;
  const char *ca;        // laid into the CA setting
  const char *cert;      // the server's certificate (Certs)
  const char *verify;    // the application's verify word: "-" none given
  bool through;
};

class FotaDownloadHttps : public ::testing::TestWithParam<TlsCase> {};

TEST_P(FotaDownloadHttps, ServerCheckedAgainstTheCaSettingAndTheHostName) {
  const TlsCase c = GetParam();
  Package pkg;
  ASSERT_TRUE(pkg.ok()) << "tools/fota did not run";
  testsupport::TempDir certs_dir("fota_dl_certs_");
  const testsupport::Certs certs(certs_dir.path());
  ASSERT_TRUE(certs.ok) << testsupport::read_host(certs_dir.path() + "/certs.log");
  ASSERT_EQ(0, std::system(("openssl x509 -in " + certs.path(c.ca) + " -outform der -out " + certs.path("setting.der"))
                               .c_str()));
  DownloadRun run(std::string("http server.test ") + std::to_string(kTlsPort) + " /pkg.bin 1 " + c.verify + " -\n",
          {{kCaSetting, testsupport::read_host(certs.path("setting.der"))}});
  ASSERT_TRUE(run.net && run.net->ok()) << run.net->why();
  const std::string www = run.net->dir() + "/www";
  ASSERT_EQ(0, run.net->ns().run("mkdir -p " + www));
  testsupport::write_file_bytes(www + "/pkg.bin", pkg.bytes);
  run.spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
            "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=server.test,10.64.0.1 --log-queries",
            www + "/dnsmasq.log");
  // The names are served before the application (started 5 s after the
  // boot) asks.
  bool named = false;
  for (int i = 0; i < 100 && !named; i++) {
    named = run.net->ns().run("dig +time=1 +tries=1 @10.64.0.1 server.test +short | grep -q 10.64.0.1") == 0;
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(named) << testsupport::read_host(www + "/dnsmasq.log");
  const std::string cert = certs.path(std::string(c.cert) + ".pem"), key = certs.path(std::string(c.cert) + ".key");
  run.spawn(testsupport::nginx_command(www, 8080, testsupport::nginx_tls_server(www, kTlsPort, cert, key, "TLSv1.2")),
            www + "/nginx.out");
  ASSERT_TRUE(run.pty && run.pty->ok());
  testsupport::AppConsole app(run.net->state(), kApp);
  ASSERT_TRUE(app.wait_line("download event", 120000)) << app.text();
  const std::string line = app.rest("download event ", 1000);
  if (c.through) {
    EXPECT_EQ("1 result 0 bytes " + std::to_string(pkg.bytes.size()), line)
        << app.text() << testsupport::read_host(www + "/dnsmasq.log") << testsupport::read_host(www + "/nginx.err");
    EXPECT_TRUE(run.pty->read_until("#OTAEV: \"DOWNLOAD STARTED\"", 5000)) << run.pty->got();
    EXPECT_TRUE(run.pty->read_until("#OTAEV: \"DOWNLOAD COMPLETED\"", 5000)) << run.pty->got();
    expect_applied(run, pkg);
  } else {
    EXPECT_EQ("1 result 7 bytes 0", line) << app.text();
    EXPECT_TRUE(run.pty->read_until("#OTAEV: \"DOWNLOAD FAILED\"", 5000)) << run.pty->got();
    EXPECT_FALSE(has(run.pty->got(), "DOWNLOAD COMPLETED"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FotaDownloadHttps,
                         ::testing::Values(TlsCase{"Verified", "ca.pem", "server", "-", true},
                                           TlsCase{"WrongCa", "ca2.pem", "server", "-", false},
                                           TlsCase{"WrongHostName", "ca.pem", "other", "-", false},
                                           TlsCase{"Expired", "ca.pem", "expired", "-", false},
                                           TlsCase{"WrongCaUnverified", "ca2.pem", "server", "0", true}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- FTP --------------------------------------------------------------------------------

std::string ftp_config() { return "ftp ftp://10.64.0.1:2121/pkgs/pkg.bin anonymous dl-secret-word\n"; }

TEST(FotaDownloadFtp, PackageFromVsftpdWithUserAndPasswordIsApplied) {
  Package pkg;
  ASSERT_TRUE(pkg.ok()) << "tools/fota did not run";
  DownloadRun run(ftp_config(), {});
  ASSERT_TRUE(run.net && run.net->ok()) << run.net->why();
  const std::string root = run.net->dir() + "/ftp", etc = run.net->dir() + "/etc";
  ASSERT_EQ(0, run.net->ns().run("mkdir -p " + root + "/pkgs " + etc));
  testsupport::write_file_bytes(root + "/pkgs/pkg.bin", pkg.bytes);
  run.spawn(testsupport::vsftpd_command(etc, root, "", "", true), etc + "/vsftpd.out");
  testsupport::AppConsole app(run.net->state(), kApp);
  ASSERT_TRUE(app.wait_line("download event", 120000)) << app.text() << testsupport::read_host(etc + "/vsftpd.log");
  EXPECT_EQ("1 result 0 bytes " + std::to_string(pkg.bytes.size()), app.rest("download event ", 1000));
  const std::string served = testsupport::read_host(etc + "/vsftpd.log");
  EXPECT_TRUE(has(served, "\"CWD pkgs\"")) << served;
  EXPECT_TRUE(has(served, "\"RETR pkg.bin\"")) << served;
  expect_applied(run, pkg);
}

// A server killed while the package streams in: result 7, nothing armed.
TEST(FotaDownloadFtp, ServerKilledMidTransferEndsWithResult7) {
  std::vector<uint8_t> big(6u << 20);
  std::mt19937 g(7);
  for (auto &b : big) b = static_cast<uint8_t>(g());
  DownloadRun run(ftp_config(), {});
  ASSERT_TRUE(run.net && run.net->ok()) << run.net->why();
  const std::string root = run.net->dir() + "/ftp", etc = run.net->dir() + "/etc";
  ASSERT_EQ(0, run.net->ns().run("mkdir -p " + root + "/pkgs " + etc));
  testsupport::write_file_bytes(root + "/pkgs/pkg.bin", big);
  const pid_t vsftpd = run.spawn(testsupport::vsftpd_command(etc, root, "", "", true), etc + "/vsftpd.out");
  // Killed once the first erase units are in the area.
  bool moving = false;
  for (int i = 0; i < 1200 && !moving; i++) {
    moving = testsupport::json_number(run.net->img().command("fota info"), "committed_blocks") >= 2;
    if (!moving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(moving) << run.net->img().command("fota info");
  // The listener and its session processes: the group it leads.
  ::kill(-vsftpd, SIGKILL);
  testsupport::AppConsole app(run.net->state(), kApp);
  ASSERT_TRUE(app.wait_line("download event", 120000)) << app.text();
  EXPECT_EQ("1 result 7", app.rest("download event ", 1000).substr(0, 10)) << app.text();
  EXPECT_TRUE(app.wait_line("FAILED download 7", 5000)) << app.text();
}

}  // namespace
