// Observations of the maker's LWM2M agent from outside: appsimage in a
// network namespace with the test LWM2M server on 10.64.0.1:5683; the
// server observes, the agent notifies by the attributes the server set,
// a reset cancels, and while the module's link is down the notifications
// wait in the agent's observation queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class SystemLwm2mObserve : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "600"));
    ASSERT_TRUE(net_->ok()) << net_->why();
    server_ = std::make_unique<Lwm2mServerPeer>(net_->ns(), net_->dir(), "--address 10.64.0.1 --port 5683");
    ASSERT_TRUE(server_->ok()) << server_->output();
    ASSERT_FALSE(server_->wait("\"event\":\"register\"", 60000).empty()) << server_->output() << console();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // The next notification the server got ("" after timeout_ms).
  std::string notification(int timeout_ms) { return server_->wait("\"op\":\"observe\"", timeout_ms); }
  // A write of the Server instance's lifetime, which the observation sees.
  void lifetime(int seconds) {
    const std::string r = server_->ask("put /1/0/1 0 " + hex_of(std::to_string(seconds)), "\"op\":\"put\"");
    ASSERT_EQ(code(r), "2.04") << r;
  }
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<Lwm2mServerPeer> server_;
};

TEST_F(SystemLwm2mObserve, NotifiesByPminAndPmaxAndAResetCancels) {
  Lwm2mServerPeer &server = *server_;
  // A read and an Observe that accept LWM2M JSON get it.
  std::string r = server.ask("get /1/0 11543");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 11543) << r;
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload").rfind(hex_of("{\"bn\":\"/1/0/\",\"e\":[{\"n\":\"0\",\"v\":1"), 0), 0u)
      << r;
  r = server.ask("observe /1/0/6 11543");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 11543) << r;
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload").rfind(hex_of("{\"bn\":\"/1/0/6\",\"e\":[{\"bv\":false"), 0), 0u)
      << r;
  EXPECT_EQ(code(server.ask("cancel /1/0/6", "\"op\":\"cancel\"")), "2.05");
  ASSERT_EQ(code(server.ask("attr /1/0/1 pmin=2&pmax=10")), "2.04");
  const std::string first = server.ask("observe /1/0/1");
  ASSERT_EQ(code(first), "2.05") << first;
  ASSERT_GE(Lwm2mServerPeer::number(first, "observe"), 0) << first;
  const auto t0 = Clock::now();
  // No change: the maximum period brings one (whole seconds past 10).
  std::string n = notification(20000);
  ASSERT_FALSE(n.empty()) << server.output() << console();
  EXPECT_GE(seconds_since(t0), 9.5) << n;
  EXPECT_LE(seconds_since(t0), 14.0) << n;
  long last = Lwm2mServerPeer::number(n, "observe");
  // A change goes out once the minimum period has passed, not before.
  auto t1 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(lifetime(700));
  n = notification(8000);
  ASSERT_FALSE(n.empty()) << server.output() << console();
  EXPECT_LE(seconds_since(t1), 5.0) << n;
  EXPECT_GT(Lwm2mServerPeer::number(n, "observe"), last) << n;
  EXPECT_EQ(Lwm2mServerPeer::text(n, "payload"), "c20102bc") << "the lifetime 700 in TLV: " << n;
  last = Lwm2mServerPeer::number(n, "observe");
  t1 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(lifetime(800));
  n = notification(8000);
  ASSERT_FALSE(n.empty()) << server.output() << console();
  EXPECT_GE(seconds_since(t1), 1.5) << "at most one notification every 2 s: " << n;
  EXPECT_GT(Lwm2mServerPeer::number(n, "observe"), last) << n;

  // The server answers the next notification with a reset: the agent drops
  // the observation, and neither a change nor the maximum period brings
  // another.
  ASSERT_NE(server.ask("reset /1/0/1", "\"event\":\"reset-armed\"").find("\"ok\":true"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(lifetime(900));
  ASSERT_FALSE(server.wait("\"event\":\"reset\"", 8000).empty()) << server.output() << console();
  ASSERT_NO_FATAL_FAILURE(lifetime(1000));
  EXPECT_TRUE(notification(15000).empty()) << server.output();
}

// An observation of a 1,000-byte value (three notifications fit the queue's
// 3,072 bytes). While the module's link is down the notifications go out
// into the void and wait in the queue, the oldest evicted; once the link
// is back they reach the server. While the data call is down they are not
// sent at all, only queued, and the queue pass sends them once the call is
// back and they have waited the registration time-out.
TEST_F(SystemLwm2mObserve, QueuesWhileUnreachableAndSendsWhenBack) {
  Lwm2mServerPeer &server = *server_;
  std::string big(1000, 'q');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  // Downlink Data of /33205/0: one resource with a 16-bit length in TLV.
  const std::string tlv = std::string{char(0xD0), 1, char(big.size() >> 8), char(big.size() & 0xff)} + big;
  ASSERT_EQ(code(server.ask("put /33205/0/1 11542 " + hex_of(tlv))), "2.04");
  ASSERT_EQ(code(server.ask("attr /33205/0/1 pmin=1&pmax=2")), "2.04");
  ASSERT_EQ(code(server.ask("observe /33205/0/1 11542")), "2.05");
  std::string n = notification(10000);
  ASSERT_FALSE(n.empty()) << server.output() << console();
  long before = Lwm2mServerPeer::number(n, "observe");
  size_t at = console().size();
  ASSERT_NE(net_->img().command("net down 0").find("\"link\":0"), std::string::npos);
  // A notification every 2 s fills the queue's three places; the next one
  // evicts the oldest.
  bool evicted = false;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && !evicted;) {
    evicted = console().find("Calling remove for seq", at) != std::string::npos;
    if (!evicted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(evicted) << "the oldest was evicted";
  ASSERT_NE(net_->img().command("net up 0").find("\"link\":0"), std::string::npos);
  // The first notifications of the time the link was down (sent then,
  // and sent again by CoAP until the server answers) reach the server.
  bool late = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && !late;) {
    const long s = Lwm2mServerPeer::number(notification(5000), "observe");
    late = s > before && s <= before + 2;
  }
  EXPECT_TRUE(late) << server.output() << console().substr(at);

  // The data call drops: nothing is sent, everything queued.
  n = notification(10000);
  ASSERT_FALSE(n.empty());
  before = Lwm2mServerPeer::number(n, "observe");
  at = console().size();
  ASSERT_NE(net_->img().command("modem call drop internet").find("\"ok\":true"), std::string::npos);
  bool queued_only = false;
  for (int i = 0; i < 100 && !queued_only; i++) {
    queued_only = console().find("NO NET or CONTEXT", at) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(queued_only) << console().substr(at);
  // The agent brings the call back (its check runs every 30 s); what was
  // queued goes out from the queue once it is old enough.
  bool from_queue = false;
  for (auto end = Clock::now() + std::chrono::seconds(180); Clock::now() < end && !from_queue;) {
    n = notification(5000);
    from_queue = console().find("Send Notify from queue", at) != std::string::npos;
  }
  EXPECT_TRUE(from_queue) << console().substr(at);
}

}  // namespace
