// examples/netapp in appsimage booted in a network namespace, against
// Linux peers on the far end of context 1 (the TUN of rmnet_data0, Linux
// 10.64.0.1): a name served by dnsmasq resolved over the context through
// the custom name-server file, a line echoed by socat over TCP, an ICMP
// echo through a raw-IP handle answered by Linux, and the context's byte
// totals adding up across a restart on the same state
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app_console.h"
#include "host_pty.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kApp = "MODULE netapp.bin: netapp: ";
constexpr const char *kConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
    "[exe]\r\nname=netapp.bin\r\nrun=1\r\ndelay=1\r\n";
constexpr int kEchoPort = 7007;
constexpr size_t kDnsRecord = 259, kDnsCids = 6;

// The custom name servers: cid 1 asks 10.64.0.1, the others have none.
std::string custom_dns() {
  std::string f(kDnsRecord * kDnsCids, '\0');
  f.replace(1, 9, "10.64.0.1");
  return f;
}

// The rest of the last console line of the application that starts with
// step ("" when none).
std::string last(const std::string &log, const std::string &step) {
  const size_t p = log.rfind(std::string(kApp) + step);
  if (p == std::string::npos) return "";
  const size_t from = p + std::string(kApp).size() + step.size();
  return log.substr(from, log.find('\n', from) - from);
}

// "rc tx rx" of a totals line.
struct Totals {
  long rc = -9, tx = -1, rx = -1;
};
Totals totals(const std::string &rest) {
  Totals t;
  if (std::sscanf(rest.c_str(), "%ld %ld %ld", &t.rc, &t.tx, &t.rx) != 3) t.rc = -9;
  return t;
}

class NetApp : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", "tun:tun0"},
        std::vector<std::pair<std::string, std::string>>{
            {"/mod/netapp.bin", testsupport::read_host(NETAPP_MODULE_SIGNED_IMAGE)},
            {"/mod/appcfg.ini", kConfig},
            {"/mod/netapp.cfg", "sys 10.64.0.1 " + std::to_string(kEchoPort) + " echo.test\n"},
            {"/nv/item_files/ostrel/socket_conf/custom_dns", custom_dns()}});
    ASSERT_TRUE(net_->ok()) << net_->why();
    // The module retries its name query and its connect, so the peers
    // may come after the boot.
    spawned_.push_back(net_->ns().spawn(
        "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=echo.test,10.64.0.1"));
    spawned_.push_back(net_->ns().spawn("socat TCP-LISTEN:" + std::to_string(kEchoPort) +
                                        ",bind=10.64.0.1,reuseaddr,fork PIPE"));
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }

  std::unique_ptr<NetImage> net_;
  std::vector<pid_t> spawned_;
};

TEST_F(NetApp, ResolvesEchoesAndKeepsTotalsAcrossARestart) {
  testsupport::AppConsole app(net_->state(), kApp);
  ASSERT_TRUE(app.wait_line("done", 90000)) << app.text();
  std::string log = app.text();
  EXPECT_EQ(last(log, "resolved echo.test "), "10.64.0.1") << log;
  EXPECT_EQ(last(log, "unknown name -1 errno "), "210") << log;
  EXPECT_EQ(last(log, "tcp echo "), "netapp echo line") << log;
  // Linux answered the echo built whole in the module; the reply came back
  // whole too, its IP header included, after the handle's event told of it.
  EXPECT_EQ(last(log, "raw waiting "), "48") << log;
  EXPECT_EQ(last(log, "raw echo "), "48 from 10.64.0.1") << log;
  const Totals first = totals(last(log, "totals after "));
  ASSERT_EQ(first.rc, 1) << log;
  // The line went out and came back, with headers: more than its bytes
  // each way.
  EXPECT_GT(first.tx, 16) << log;
  EXPECT_GT(first.rx, 16) << log;

  ASSERT_TRUE(net_->restart());
  ASSERT_TRUE(app.wait_line("done", 90000, 2)) << app.text();
  log = app.text();
  // Before the context comes up the totals are the stored ones; after the
  // second call they have grown by its traffic.
  const Totals before = totals(last(log, "totals before "));
  const Totals after = totals(last(log, "totals after "));
  EXPECT_EQ(before.rc, 1) << log;
  EXPECT_EQ(before.tx, first.tx) << log;
  EXPECT_EQ(before.rx, first.rx) << log;
  EXPECT_EQ(after.rc, 1) << log;
  EXPECT_GT(after.tx, first.tx) << log;
  EXPECT_GT(after.rx, first.rx) << log;
  EXPECT_EQ(log.find(std::string(kApp) + "FAILED"), std::string::npos) << log;
}

// The step list given with AT#M2MARG: the next start of the application
// runs those steps only, in their order, one console line each; an unknown
// step ends the run.
TEST(NetAppSteps, RunsTheStepListGivenWithM2marg) {
  constexpr const char *kIdle =
      "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n\r\n"
      "[exe]\r\nname=netapp.bin\r\nrun=0\r\ndelay=0\r\n";
  NetImage net({"--rmnet0", "tun:tun0"}, {{"/mod/netapp.bin", testsupport::read_host(NETAPP_MODULE_SIGNED_IMAGE)},
                                          {"/mod/appcfg.ini", kIdle}});
  ASSERT_TRUE(net.ok()) << net.why();
  testsupport::AppConsole app(net.state(), kApp);
  testsupport::HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  const auto run = [&](const std::string &steps, const std::string &last_line, int n) {
    EXPECT_NE(pty.command("AT#M2MARG=\"netapp.bin\",\"" + steps + "\"\r").find("OK"), std::string::npos);
    EXPECT_NE(pty.command("AT#M2MRUN=0,\"netapp.bin\"\r").find("OK"), std::string::npos);
    EXPECT_NE(pty.command("AT#M2MRUN=1,\"netapp.bin\"\r").find("OK"), std::string::npos);
    return app.wait_line(last_line, 60000, n);
  };
  ASSERT_TRUE(run("nw up raw volume down", "done", 1)) << app.text();
  std::string log = app.text();
  const char *const lines[] = {"steps nw up raw volume down", "nw ok", "up ok", "raw ok", "volume ok", "down ok",
                               "done"};
  size_t at = log.find(std::string(kApp) + "started");
  for (const char *l : lines) {
    const size_t p = log.find(std::string(kApp) + l + "\n", at);
    ASSERT_NE(p, std::string::npos) << l << "\n" << log;
    at = p;
  }
  // One line a step: none of the full run's detail lines.
  EXPECT_EQ(log.find(std::string(kApp) + "cid 1 up"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(kApp) + "FAILED"), std::string::npos) << log;

  ASSERT_TRUE(run("up bogus down", "FAILED bogus -1", 1)) << app.text();
  log = app.text();
  const size_t second = log.find(std::string(kApp) + "steps up bogus down");
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kApp) + "up ok", second), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(kApp) + "down ok", second), std::string::npos) << "the run ends at the unknown step\n"
                                                                                  << log;
}

}  // namespace
