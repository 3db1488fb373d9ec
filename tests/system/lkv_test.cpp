// Terrestrial positions from the LKV server, with appsimage booted in a
// network namespace (as the assistance-data tests): GNSS on over AT makes
// the engine and its LKV adapter; the modem stand-in names its cells
// (`modem gnss cells`) and asks for observed data (`modem gnss request
// observed`); dnsmasq names "lkv.test"; tests/support/lkv_server.py decodes
// each request with its own reader, logs it and answers as its mode file
// says. What reached the modem is `modem gnss show`'s record. With
// crowd-sourcing on, `modem gnss cells-data` and `modem gnss scan` give the
// modem's measurement data and cell scan.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_pty.h"
#include "net_image.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

constexpr int kStepMs = 60000;
constexpr const char *kCells = "modem gnss cells 6 208 1 4660 1001 -90 6 208 1 4660 1002 -95";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// Every number that follows key in s, in order.
std::vector<double> numbers(const std::string &s, const std::string &key) {
  std::vector<double> v;
  for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + 1))
    v.push_back(std::strtod(s.c_str() + p + key.size(), nullptr));
  return v;
}

size_t count(const std::string &s, const std::string &t) {
  size_t n = 0;
  for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) n++;
  return n;
}

class LkvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_dir_ = std::make_unique<testsupport::TempDir>("lkv_certs_");
    certs_ = std::make_unique<testsupport::Certs>(certs_dir_->path());
    ASSERT_TRUE(certs_->ok) << testsupport::read_host(certs_dir_->path() + "/certs.log");
    // A server certificate for lkv.test under the tests' CA.
    const std::string d = certs_dir_->path();
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout lkv.key -out lkv.csr"
                           " -subj /CN=lkv.test >>certs.log 2>&1 && echo subjectAltName=DNS:lkv.test > lkv.ext &&"
                           " openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in lkv.csr"
                           " -out lkv.pem -startdate $(date -u -d '-1 day' +%Y%m%d%H%M%SZ) -days 30 -extfile lkv.ext"
                           " >>certs.log 2>&1")
                              .c_str()),
              0)
        << testsupport::read_host(d + "/certs.log");
    std::vector<std::pair<std::string, std::string>> files = {
        {"/location/location.conf",
         "LKV_URL = https://lkv.test\nLKVWWAN_INTERVAL = 10\nPRAVO_TEST_ENABLED = 0\n" + extra_conf()},
        {"/location/dss.conf", "APN = internet\n"},
        {"/location/security/cacerts/lkv_ca_list.bin", certs_->text("ca.pem")}};
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    dir_ = net_->dir() + "/lkv";
    ASSERT_EQ(0, net_->ns().run("mkdir -p " + dir_));
    mode("position");
    spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
          "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=lkv.test,10.64.0.1",
          dir_ + "/dnsmasq.log");
    ASSERT_TRUE(net_->ns().wait_listening("10.64.0.1:53", true)) << "dnsmasq did not start";
    spawn("/usr/bin/python3 " LKV_SERVER_PY " 10.64.0.1 " + d + "/lkv.pem " + d + "/lkv.key " + dir_ + "/mode " +
              dir_ + "/requests.log",
          dir_ + "/server.log");
    bool up = false;
    for (int i = 0; i < 200 && !up; i++) {
      up = has(testsupport::read_host(dir_ + "/server.log"), "ready") &&
           net_->ns().run("dig +time=1 +tries=1 @10.64.0.1 lkv.test +short | grep -q 10.64.0.1") == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << testsupport::read_host(dir_ + "/server.log");
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(pty_->command_final("AT\r", 500), "OK")) {
    }
    ASSERT_TRUE(has(pty_->command_final("AT$GPSP=1\r", 15000), "OK"));
    ASSERT_TRUE(has(net_->img().command(kCells), "\"cells\":2"));
  }
  virtual std::string extra_conf() const { return ""; }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }
  void spawn(const std::string &cmd, const std::string &log) { spawned_.push_back(net_->ns().spawn(cmd, log)); }
  void mode(const std::string &m) { testsupport::write_host(dir_ + "/mode", m + "\n"); }
  std::string requests() { return testsupport::read_host(dir_ + "/requests.log"); }
  std::string show() { return net_->img().command("modem gnss show"); }
  // Asks for observed data; true once the modem holds its n-th cell injection.
  bool ask(int injections) {
    EXPECT_TRUE(has(net_->img().command("modem gnss request observed"), "\"asked\""));
    const std::string want = "\"cells\":" + std::to_string(injections) + ",";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (std::chrono::steady_clock::now() < end) {
      if (has(show(), want)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The request log's n-th line (from 0).
  std::string request(size_t n) {
    const std::string all = requests();
    size_t at = 0;
    for (size_t i = 0; i < n && at != std::string::npos; i++) at = all.find('\n', at) + 1;
    return at == std::string::npos || at >= all.size() ? "" : all.substr(at, all.find('\n', at) - at);
  }
  std::string logs() { return show() + "\n" + requests() + testsupport::read_host(dir_ + "/server.log"); }

  std::unique_ptr<testsupport::TempDir> certs_dir_;
  std::unique_ptr<testsupport::Certs> certs_;
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
  std::string dir_;
  std::vector<pid_t> spawned_;
};

TEST_F(LkvTest, CellsPostedPositionsInjectedAndTheBlacklistHolds) {
  ASSERT_TRUE(ask(1)) << logs();
  const std::string req = requests();
  EXPECT_TRUE(has(req, "\"cid\": 1001")) << req;
  EXPECT_TRUE(has(req, "\"cid\": 1002")) << req;
  EXPECT_TRUE(has(req, "\"mcc\": 208")) << req;
  EXPECT_FALSE(has(req, "\"pcid\": \"0000000000000000\"")) << req;
  EXPECT_TRUE(has(req, "POST /uds/v4/pv5?lkvclientv4 HTTP/1.1")) << req;
  EXPECT_TRUE(has(req, "LKV/2.0/UDSV4/PV5")) << req;
  const std::string s = show();
  EXPECT_TRUE(has(s, "\"cell_entries\":2")) << s;
  EXPECT_TRUE(has(s, "\"cell_result\":0")) << s;
  // The server's places for cells 1001 and 1002, to the format's resolution.
  const std::vector<double> lats = numbers(s, "\"lat\":"), lons = numbers(s, "\"lon\":");
  ASSERT_EQ(lats.size(), 2u) << s;
  EXPECT_NEAR(lats[0], 48.86, 1e-4);
  EXPECT_NEAR(lats[1], 48.87, 1e-4);
  EXPECT_NEAR(lons[0], 2.35, 1e-4);

  // Bad answers: 12 groups keep 10 cells; a cut answer injects no cells.
  mode("groups12");
  ASSERT_TRUE(ask(2)) << logs();
  EXPECT_TRUE(has(show(), "\"cell_entries\":10")) << show();
  mode("cut");
  ASSERT_TRUE(ask(3)) << logs();
  EXPECT_EQ(count(requests(), "\n"), 3u) << requests();

  // Blacklist code 4: the next request ends at once, posting nothing.
  mode("error4");
  ASSERT_TRUE(ask(4)) << logs();
  ASSERT_TRUE(ask(5)) << logs();
  EXPECT_EQ(count(requests(), "\n"), 4u) << requests();
  EXPECT_FALSE(has(show(), "\"cell_result\":0,")) << show();
  EXPECT_TRUE(has(pty_->command_final("AT\r", 2000), "OK"));
}

TEST_F(LkvTest, RetryAfterHoldsTheNextRequestBack) {
  mode("busy");
  ASSERT_TRUE(ask(1)) << logs();
  EXPECT_TRUE(has(show(), "\"cell_result\":8")) << logs();
  mode("position");
  ASSERT_TRUE(ask(2)) << logs();
  EXPECT_EQ(count(requests(), "\n"), 1u) << requests();
  EXPECT_TRUE(has(show(), "\"cell_result\":1,")) << show();
}

// Crowd-sourcing on: the modem's cell list carries measurement data (one
// record naming 1001), so requests send it and may carry stored data sets.
class LkvCrowdTest : public LkvTest {
 protected:
  // Crowd-sourcing needs the OEM and model ids.
  std::string extra_conf() const override {
    return "LKV_MCS_POSITIONING_ENABLED = 1\nOEM_ID = tester\nMODEL_ID = m1\n";
  }
  // The data-set store's stat over diag: "result": 0 while it exists.
  std::string store() { return net_->diag_output("fs stat /location/readonly/lkvwwan_cs_data.db"); }
};

// A record in the modem's measurement form: leading byte 1, an empty cell
// description and one measurement with the identifier id.
std::string record_hex(uint32_t id) {
  char m[9];
  std::snprintf(m, sizeof m, "%02x%02x%02x00", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF);
  return "01" + std::string(40, '0') + "01" + m + std::string(2 * 147, '0');
}

TEST_F(LkvCrowdTest, AWindowFromTheAnswerStoresOneDataSetUploadedOnceThenDeleted) {
  // Three bytes before the first record; the cell list names one record.
  ASSERT_TRUE(has(net_->img().command("modem gnss cells-data 000001" + record_hex(1001)), "\"bytes\":176"));
  ASSERT_TRUE(has(net_->img().command("modem gnss scan 000000" + record_hex(2002)), "\"bytes\":176"));
  EXPECT_TRUE(has(net_->img().command("modem gnss scan 0"), "usage")) << "an odd hex length is refused";
  mode("cs");
  ASSERT_TRUE(ask(1)) << logs();
  std::string req = request(0);
  EXPECT_TRUE(has(req, "\"meas_records\": [{\"leading\": 1, \"mask\": 0, \"ids\": [1001]}]")) << req;
  EXPECT_FALSE(has(req, "cs_sets")) << req;
  EXPECT_TRUE(has(show(), "\"scans\":0,")) << show();

  // The answer opened a window: a fix makes the engine ask a scan, whose
  // record is stored as one data set.
  const std::string fix = net_->img().command("modem gnss fix 48.85 2.35 100 0 0 8");
  ASSERT_FALSE(has(fix, "usage")) << fix;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end && !has(show(), "\"scans\":1,"))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(has(show(), "\"scans\":1,")) << show();
  for (int i = 0; i < 50 && !has(store(), "\"result\": 0"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(has(store(), "\"result\": 0")) << store();
  // No further fix: a window the answers reopen asks no second scan.
  net_->img().command("modem gnss nofix");

  // The next request carries it; its success answer deletes the store, so
  // the one after carries none.
  ASSERT_TRUE(ask(2)) << logs();
  req = request(1);
  EXPECT_TRUE(has(req, "\"cs_sets\": [{\"halves\": [{\"leading\": 1, \"mask\": 0, \"ids\": [2002]}]")) << req;
  const std::vector<double> lat = numbers(req, "\"lat\": "), lon = numbers(req, "\"lon\": ");
  ASSERT_EQ(lat.size(), 1u) << req;
  EXPECT_NEAR(lat[0], 48.85, 1e-4);
  EXPECT_NEAR(lon[0], 2.35, 1e-4);
  EXPECT_TRUE(has(show(), "\"cell_result\":0,")) << show();
  EXPECT_TRUE(has(store(), "\"result\": 2")) << store();
  ASSERT_TRUE(ask(3)) << logs();
  req = request(2);
  EXPECT_TRUE(has(req, "\"meas_records\"")) << req;
  EXPECT_FALSE(has(req, "cs_sets")) << req;
  EXPECT_TRUE(has(show(), "\"scans\":1,")) << show();
  EXPECT_TRUE(has(pty_->command_final("AT\r", 2000), "OK"));
}

}  // namespace
