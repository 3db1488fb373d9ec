// examples/mqttapp in appsimage booted in a network namespace (Linux
// 10.64.0.1 on the far end of context 1), driven on UART1 as a user does:
// AT#M2MRUN=0, AT#M2MARG with the steps, AT#M2MRUN=1, then the console.
// mosquitto listens on 1884 and the MQTT-SN gateway on 1886 only, so a run
// that reaches them took the address and port from its arguments; the
// receive loop's case runs mosquitto on the default port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_console.h"
#include "host_pty.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kApp = "MODULE mqttapp.bin: mqttapp: ";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// Waits (host time) until file holds text.
bool wait_file(const std::string &file, const std::string &text, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (has(testsupport::read_host(file), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class MqttApp : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"/mod/mqttapp.bin", testsupport::read_host(MQTTAPP_MODULE_SIGNED_IMAGE)}});
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    app_ = std::make_unique<testsupport::AppConsole>(net_->state(), kApp);
    pty_ = std::make_unique<testsupport::HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(pty_->command_final("AT\r", 500), "OK")) {
    }
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }
  pid_t spawn(const std::string &cmd, const std::string &log) {
    const pid_t p = net_->ns().spawn(cmd, log);
    spawned_.push_back(p);
    return p;
  }
  // mosquitto on port (default 1884) with user "tester", password "secret".
  void broker(int port = 1884) {
    const std::string d = net_->dir();
    testsupport::write_host(d + "/mosquitto.conf", "listener " + std::to_string(port) +
                                                       "\nallow_anonymous false\npassword_file " + d + "/passwd\n");
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + d + "/passwd tester secret >/dev/null 2>&1 && chmod 755 " + d +
                           " && chmod 644 " + d + "/passwd " + d + "/mosquitto.conf")
                              .c_str()),
              0);
    // mosquitto run as root drops to its own user, which the namespace
    // cannot do: a nested user namespace runs it unprivileged.
    spawn("unshare -U mosquitto -c " + d + "/mosquitto.conf", d + "/broker.log");
    ASSERT_TRUE(wait_file(d + "/broker.log", "running", 10000)) << testsupport::read_host(d + "/broker.log");
  }
  // The application started afresh with args; the console text it logged
  // from then on, once it holds `last` (or after a failure line or the
  // time-out).
  std::string run(const std::string &args, const std::string &last) {
    const size_t from = app_->text().size();
    EXPECT_TRUE(has(pty_->command_final("AT#M2MRUN=0,\"mqttapp.bin\"\r"), "\r\nOK\r\n"));
    EXPECT_TRUE(has(pty_->command_final("AT#M2MARG=\"mqttapp.bin\",\"" + args + "\"\r"), "\r\nOK\r\n"));
    EXPECT_TRUE(has(pty_->command_final("AT#M2MRUN=1,\"mqttapp.bin\"\r"), "\r\nOK\r\n"));
    const std::string want = std::string(kApp) + last;
    for (int waited = 0; waited < 60000; waited += 20) {
      const std::string log = app_->text().substr(from);
      const size_t p = log.find(want);
      if (p != std::string::npos && log.find('\n', p) != std::string::npos) return log;
      if (has(log, std::string(kApp) + "FAILED") && log.back() == '\n') return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return app_->text().substr(from);
  }
  // The lines, in their order, each whole.
  static void expect_in_order(const std::string &log, std::initializer_list<const char *> lines) {
    size_t at = 0;
    for (const char *l : lines) {
      const size_t p = log.find(std::string(kApp) + l + "\n", at);
      EXPECT_NE(p, std::string::npos) << l << "\n" << log;
      if (p != std::string::npos) at = p;
    }
  }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<testsupport::AppConsole> app_;
  std::unique_ptr<testsupport::HostPty> pty_;
  std::vector<pid_t> spawned_;
};

TEST_F(MqttApp, RunsTheMqttOrTheMqttSnDemoAgainstTheAddressGiven) {
  broker();
  const std::string d = net_->dir();
  spawn("mosquitto_sub -h 127.0.0.1 -p 1884 -u tester -P secret -v -q 2 -t app/echo", d + "/sub.log");
  // The gateway ends when its input does: a pipe that stays open.
  spawn("sleep 1000000 | /usr/bin/python3 " SN_GATEWAY " 1886", d + "/gateway.log");
  ASSERT_TRUE(wait_file(d + "/gateway.log", "ready", 10000)) << testsupport::read_host(d + "/gateway.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mosquitto_sub subscribed

  std::string log = run("mqtt 10.64.0.1 1884", "done");
  expect_in_order(log, {"cid 1 up", "mqtt broker 10.64.0.1 1884", "connected 1", "subscribed",
                        "qos 0 echo 3000 same 1", "qos 1 echo 3000 same 1", "qos 2 echo 3000 same 1",
                        "publish qos 3 -1", "disconnected 0", "kept 1", "done"});
  EXPECT_FALSE(has(log, "sn gateway")) << log;
  EXPECT_FALSE(has(log, "FAILED")) << log;
  std::string seen;
  for (int i = 0; i < 100; i++) {
    seen = testsupport::read_host(d + "/sub.log");
    if (std::count(seen.begin(), seen.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 3) << seen.substr(0, 300);

  log = run("sn 10.64.0.1 1886", "done");
  expect_in_order(log, {"cid 1 up", "sn gateway 10.64.0.1 1886", "sn connected 2", "sn registered 33",
                        "sn subscribed 33", "sn echo snhello type 0", "sn qos -1 normal -1", "sn disconnected 0",
                        "sn kept 1", "done"});
  EXPECT_FALSE(has(log, "mqtt broker")) << log;
  EXPECT_FALSE(has(log, "FAILED")) << log;
  EXPECT_TRUE(has(testsupport::read_host(d + "/gateway.log"), "PUB app/sn 1 snhello"))
      << testsupport::read_host(d + "/gateway.log");
}

// Arguments that do not fit name the first word not understood and run
// nothing; a step that fails names itself. The image answers on after each.
TEST_F(MqttApp, ABadArgumentOrAFailedStepEndsTheRunWithItsLine) {
  struct Case {
    const char *args, *line;
    bool runs;  // the context was brought up: a step ran
  };
  const Case cases[] = {
      {"bogus", "FAILED args 1", false},
      {"mqtt 10.64.0.1 70000", "FAILED args 3", false},
      {"mqtt 10.64.0.1 0", "FAILED args 3", false},
      {"mqtt 1884", "FAILED args 2", false},
      {"sn sn", "FAILED args 2", false},
      {"mqtt sn mqtt", "FAILED args 3", false},
      {"mqtt 10.64.0.1 1884 x", "FAILED args 4", false},
      {"mqtt 10.64.0.1 1999", "FAILED connect ", true},  // nobody listens there
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string log = run(c.args, c.line);
    EXPECT_TRUE(has(log, std::string(kApp) + c.line)) << log;
    EXPECT_EQ(has(log, "cid 1 up"), c.runs) << log;
    EXPECT_FALSE(has(log, std::string(kApp) + "done")) << log;
    EXPECT_TRUE(has(pty_->command_final("AT\r", 5000), "\r\nOK\r\n"));
  }
  const std::string r = pty_->command_final("AT#M2MRUN?\r");
  EXPECT_TRUE(has(r, "#M2MRUN: \"mqttapp.bin\",1,")) << r;
}

// The application's receive loop against a broker that sends a thousand
// small QoS 1 messages as fast as it may: every one reaches the
// application. The broker keeps at most 20 messages unacknowledged (its
// default), so the later ones come only for acknowledgements of the
// earlier.
TEST_F(MqttApp, AThousandQos1MessagesAllReachTheApplication) {
  broker(1883);  // the receive loop's broker is the default one
  const std::string d = net_->dir();
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "r" + std::to_string(i) + "\n";
  testsupport::write_host(d + "/lines", lines);
  const size_t from = app_->text().size();
  const std::string started = run("recv 1000 1 7", "waiting run 7");
  ASSERT_TRUE(has(started, std::string(kApp) + "waiting run 7")) << started;
  spawn("mosquitto_pub -h 127.0.0.1 -u tester -P secret -q 1 -t app/bench -l <" + d + "/lines", d + "/pub.log");
  app_->wait_line("done run 7", 120000);
  const std::string log = app_->text().substr(from);
  EXPECT_TRUE(has(log, std::string(kApp) + "received 1000 ticks")) << log;
  EXPECT_TRUE(has(log, std::string(kApp) + "done run 7")) << log;
}

}  // namespace
