// A power cut while the LWM2M agent rewrites its connection files: appsimage
// booted in a network namespace against the test LWM2M server (plain CoAP
// on 10.64.0.1:5683), registered, with /1/0/1 observed. A write of /1/0/1
// rewrites the client tree's Server instance file (made in "CUR/" from the
// factory tree the first time), "srv_cfg" (the Update it brings) and
// "obs_cfg" (the notification). The power goes at one of the points spread over the flash
// operations of that write (measured first without a cut, `nand cut <ops>`
// on the control socket); a fresh process (fsput) then reads both files
// back: each is whole (every section, every line complete), the old one
// or the new, never cut short; a "CUR/" tree, when there is one, holds the
// Security instance with its server URI; and the agent booted on what survived
// updates its registration instead of registering again.
//
// LWM2M_POWER_CUT_POINTS sets how many points (default 6); they run
// LWM2M_POWER_CUT_JOBS at a time (default 3), each in its own namespace.
// The long campaign (DISABLED_Campaign, scripts/power-loss --writer lwm2m)
// draws LWM2M_POWER_LOSS_COUNT points (default 30) at random over the
// write's operations from LWM2M_POWER_LOSS_SEED, each cut torn at a random
// length over the page and its spare area (every other one with arbitrary
// bits after it), LWM2M_POWER_LOSS_JOBS at a time (default 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr int kCutExit = 75;  // the run's exit at a power cut

int env_int(const char *name, int def) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

long nand_ops(NetImage &net) {
  const std::string info = net.img().command("nand info");
  return testsupport::json_number(info, "programs") + testsupport::json_number(info, "erases");
}

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

// A connection file is whole: its sections in order, each data line
// "keys=values" with the section's number of values, CR LF at every end.
// The first section must hold a line for server 1. "" when whole, else why.
struct Section {
  const char *name;
  size_t values;
};
std::string whole(const std::string &file, const std::vector<Section> &sections, const std::string &first_key) {
  if (file.empty()) return "missing or empty";
  if (file.size() < 2 || file.compare(file.size() - 2, 2, "\r\n") != 0) return "not ended by CR LF: cut short";
  size_t next = 0;
  int current = -1;
  bool keyed = false;
  for (size_t p = 0; p < file.size();) {
    const size_t e = file.find("\r\n", p);
    const std::string line = file.substr(p, e - p);
    p = e + 2;
    if (!line.empty() && line[0] == '[') {
      if (next >= sections.size() || line != std::string("[") + sections[next].name + "]") return "header " + line;
      current = int(next++);
      continue;
    }
    const size_t eq = line.find('=');
    if (current < 0 || eq == std::string::npos) return "line " + line;
    if (size_t(std::count(line.begin() + long(eq), line.end(), ',')) + 1 != sections[current].values)
      return "values of " + line;
    if (current == 0 && line.compare(0, first_key.size() + 1, first_key + "=") == 0) keyed = true;
  }
  if (next != sections.size()) return "sections missing";
  return keyed ? "" : "no line of " + first_key;
}

struct Point {
  long cut = -1;  // flash operations before the cut; -1 none
  long torn = 0;  // the octets the cut program leaves programmed
  uint32_t noise = 0;  // its noise seed (0: a clean prefix)
  long ops = -1;  // without a cut: what the write took
  long page = 0;  // and the octets of a page with its spare area
  int exit = -1;
  std::string srv, obs;  // the files read back
  std::string tree;      // what is wrong with the client tree; "" when sound
  bool updated = false;     // after the boot on them: an Update
  bool registered = false;  // or a Register, the registration lost
  std::string silent;       // why the agent said nothing at all
  std::string trouble;
};

// The client tree the agent will load: "CUR/" when it exists (its presence
// selects it), with the Security instance's URI and the Server instance's
// lifetime; "" when sound, else what is wrong.
std::string tree_fault(NetImage &net) {
  const auto ls = testsupport::run_fsput(FSPUT_PATH, net.dir(), {"--state", net.state(), "ls", "/lwm2m/VRK"});
  if (ls.code != 0) return "no agent folder: " + ls.err;
  if (ls.out.find(" CUR\n") == std::string::npos) return "";
  const std::string sec = net.dir() + "/cur0", server = net.dir() + "/cur1";
  const auto r = testsupport::run_fsput(FSPUT_PATH, net.dir(),
                                        {"--state", net.state(), "get", "/lwm2m/VRK/CUR/0_0", sec, "get",
                                         "/lwm2m/VRK/CUR/1_0", server});
  if (r.code != 0) return "CUR/ without its instances: " + r.err + "\n" + ls.out;
  const std::string s = testsupport::read_host(sec), v = testsupport::read_host(server);
  if (s.find("0_0=coap://10.64.0.1:5683\r\n") == std::string::npos) return "Security instance without its URI: " + s;
  if (v.find("\r\n1_0=") == std::string::npos && v.rfind("1_0=", 0) != 0) return "Server instance without its lifetime: " + v;
  return "";
}

Point run_point(long cut, long torn = 0, uint32_t noise = 0) {
  Point pt;
  pt.cut = cut;
  pt.torn = torn;
  pt.noise = noise;
  NetImage net({"--rmnet0", "tun:tun0"}, testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "60"));
  if (!net.ok()) {
    pt.trouble = net.why();
    return pt;
  }
  Lwm2mServerPeer server(net.ns(), net.dir(), "--address 10.64.0.1 --port 5683");
  if (!server.ok() || server.wait("\"event\":\"register\"", 60000).empty()) {
    pt.trouble = "no registration: " + server.output();
    return pt;
  }
  if (Lwm2mServerPeer::text(server.ask("observe /1/0/1"), "code") != "2.05") {
    pt.trouble = "no observation: " + server.output();
    return pt;
  }
  // The files the registration and the observation wrote have settled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = nand_ops(net);
  if (cut >= 0)
    net.img().command("nand cut " + std::to_string(cut) + " " + std::to_string(torn) + " " + std::to_string(noise));
  server.command("put /1/0/1 0 " + hex_of("61"));
  const bool notified = !server.wait("\"payload\":\"c1013d\"", cut >= 0 ? 8000 : 20000).empty();
  if (cut < 0) {
    // The Update and the notification, then what the rewrites took.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pt.ops = nand_ops(net) - before;
    const std::string info = net.img().command("nand info");
    pt.page = testsupport::json_number(info, "page_size") + testsupport::json_number(info, "spare_size");
    if (!notified) pt.trouble = "no notification: " + server.output();
    net.img().command("shutdown");
  } else if (net.img().wait_exit(20) < 0) {
    net.img().command("nand cut off");
    net.img().command("shutdown");
  }
  pt.exit = net.img().wait_exit(30000);
  net.stop();
  const std::string srv = net.dir() + "/srv_cfg", obs = net.dir() + "/obs_cfg";
  const auto r = testsupport::run_fsput(FSPUT_PATH, net.dir(),
                                        {"--state", net.state(), "get", "/lwm2m/VRK/config/srv_cfg", srv, "get",
                                         "/lwm2m/VRK/config/obs_cfg", obs});
  if (r.code != 0) pt.trouble += " fsput: " + r.err;
  pt.srv = testsupport::read_host(srv);
  pt.obs = testsupport::read_host(obs);
  pt.tree = tree_fault(net);
  // The agent starts again from what survived: its first word to the
  // server after the boot.
  const size_t mark = server.output().size();
  // The agent's enable marker goes at each start: it is laid in again.
  const std::string marker = net.dir() + "/marker";
  testsupport::write_host(marker, "");
  if (!net.restart({"put", marker, "/lwm2m_b01_enabled"})) {
    pt.trouble += " no boot after the cut: " + net.why();
    return pt;
  }
  // A client that lost its registration registers again; one that kept
  // it updates it when its lifetime (61 s) asks, without registering. (The
  // server cannot reach the module first: its link is a new one.)
  std::string after;
  for (int i = 0; i < 900 && after.find("\"location\":\"/rd/") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = server.output().substr(mark);
  }
  pt.updated = after.find("\"event\":\"update\"") != std::string::npos;
  pt.registered = after.find("\"event\":\"register\"") != std::string::npos;
  if (!pt.updated && !pt.registered) {
    // No word at all: why, as the agent said it.
    const std::string console = testsupport::read_host(net.state() + "/console.log");
    pt.silent = console.find("Failed to write server uri") != std::string::npos ? "its server URI lost"
                                                                                : "nothing from the agent after the boot";
  }
  return pt;
}

const std::vector<Section> kSrv = {{"REGISTRATION_STATUS", 8}, {"DTLS_INFO", 13}};
const std::vector<Section> kObs = {{"NOTIFY_DEETS", 8}, {"NOTIFY_RESINST_DEETS", 2}};

// The write measured without a cut: what it takes, and that it is sound.
Point measure() {
  Point measured = run_point(-1);
  EXPECT_TRUE(measured.trouble.empty()) << measured.trouble;
  EXPECT_EQ(measured.exit, 0);
  EXPECT_TRUE(measured.updated && !measured.registered) << "without a cut the boot updates";
  EXPECT_GT(measured.ops, 0) << "the write changed nothing on the flash";
  EXPECT_EQ(whole(measured.srv, kSrv, "1"), "") << measured.srv;
  EXPECT_EQ(whole(measured.obs, kObs, "1_1_0_1"), "") << measured.obs;
  EXPECT_EQ(measured.tree, "");
  return measured;
}

// The points, `jobs` at a time.
void run_points(std::vector<Point> &done, int jobs) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; j++)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < done.size();) done[i] = run_point(done[i].cut, done[i].torn, done[i].noise);
    });
  for (auto &w : workers) w.join();
}

// What is wrong with a point ("" when nothing): both files whole, the tree
// sound, and what survived holds the registration: never a second
// Register, and the agent never left silent (its tree keeps the server URI).
std::string fault(const Point &pt) {
  std::string why = pt.trouble;
  if (pt.exit != kCutExit && pt.exit != 0) why += " exit " + std::to_string(pt.exit);
  const std::string srv = whole(pt.srv, kSrv, "1"), obs = whole(pt.obs, kObs, "1_1_0_1");
  if (!srv.empty()) why += " srv_cfg " + srv + ":\n" + pt.srv;
  if (!obs.empty()) why += " obs_cfg " + obs + ":\n" + pt.obs;
  if (!pt.tree.empty()) why += " client tree: " + pt.tree;
  if (pt.registered) why += " registered again";
  if (!pt.silent.empty()) why += " silent: " + pt.silent;
  else if (!pt.updated) why += " no update";
  return why;
}

TEST(Lwm2mPowerCut, ConnectionFilesAreWholeAtEveryCutAndTheAgentGoesOnFromThem) {
  const Point measured = measure();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int points = std::max(2, env_int("LWM2M_POWER_CUT_POINTS", 6));
  std::vector<Point> done(static_cast<size_t>(points));
  for (int i = 0; i < points; i++) done[size_t(i)].cut = i * measured.ops / (points - 1);
  run_points(done, std::max(1, env_int("LWM2M_POWER_CUT_JOBS", 3)));
  int cuts = 0, updated = 0;
  for (const Point &pt : done) {
    EXPECT_EQ(fault(pt), "") << "cut after " << pt.cut << " of " << measured.ops;
    cuts += pt.exit == kCutExit;
    updated += pt.updated;
  }
  EXPECT_GT(cuts, 0) << "no cut fell inside the write";
  EXPECT_GT(updated, 0) << "no point updated after its boot";
}

// The long campaign of scripts/power-loss --writer lwm2m: random points
// over the write's operations, random tears (see the header).
TEST(Lwm2mPowerCut, DISABLED_Campaign) {
  const Point measured = measure();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int count = std::max(1, env_int("LWM2M_POWER_LOSS_COUNT", 30));
  const unsigned seed = (unsigned)env_int("LWM2M_POWER_LOSS_SEED", (int)std::time(nullptr));
  std::mt19937 g(seed);
  std::vector<Point> done(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    done[size_t(i)].cut = long(g() % uint32_t(measured.ops + 1));
    done[size_t(i)].torn = long(g() % uint32_t(measured.page + 1));
    done[size_t(i)].noise = i % 2 ? g() | 1 : 0;
  }
  run_points(done, std::max(1, env_int("LWM2M_POWER_LOSS_JOBS", 4)));
  int failed = 0;
  for (const Point &pt : done) {
    const std::string why = fault(pt);
    if (why.empty()) continue;
    failed++;
    ADD_FAILURE() << "seed " << seed << ", cut after " << pt.cut << " of " << measured.ops << ", " << pt.torn
                  << " octets torn, noise " << pt.noise << ":" << why;
  }
  // The tally line of scripts/power-loss.
  std::printf("power-loss lwm2m: %d points over %ld flash operations (seed %u), %d failed\n", count, measured.ops,
              seed, failed);
}

}  // namespace
