// Power loss under the image's own writers: each writer takes a state it
// made and synced (the old one) to a new one, with the power cut at one of
// the flash operations of that step (a program or an erase, torn after a
// random number of octets over the page and its spare area, the octets
// after that holding arbitrary bits of the program half the time). A fresh
// process then boots the image on the same flash and reads the writer's
// state back: every part of it is the old or the new one, whole, and a
// step that ran to its end left the new one.
//
// Writers: "nv" (item files under /nv/item_files, one small and one that
// spans pages), "mobileap" (the access point's settings file rewritten
// beside and renamed), "lwm2m" (the LWM2M agent's server and
// observation files, each merged and rewritten), "golden" (a second golden copy stored over the first; the
// check loses the file system first, so the start-up restores from the
// copy in force).
//
// Each writer is measured first without a cut: its old and new states and
// the flash operations of its step. The CI slice spreads
// POWER_LOSS_WRITER_POINTS points (default 24) over the step, tears drawn
// from POWER_LOSS_SEED (default fixed, printed); the long campaign
// (DISABLED_Campaign, scripts/power-loss --writer NAME; the writer lwm2m
// there drives the running image from outside instead,
// tests/system/lwm2m_power_cut_test.cpp) draws its points at random. A failing point is printed as POWER_LOSS_POINT=writer,cut,torn,
// noise for DISABLED_OnePoint, which runs it again and keeps its folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "efs.h"
#include "fs_golden.h"
#include "hw/nand.h"
#include "in_process_image.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_init.h"
#include "tembo_internal.h"

namespace {

constexpr int kCutExit = HW_NAND_POWER_CUT_EXIT_CODE;
constexpr int kRunFailed = 3;
constexpr uint32_t kNoCut = 0xFFFFFFFFu;
constexpr uint32_t kRawPage = 2048 + 64;  // the board's part: page and spare area
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kLogBlocks = 8;  // the file system's log region, at the end of its partition
constexpr uint32_t kFixedSeed = 20261231;
constexpr uint32_t kSlicePoints = 24;
constexpr uint32_t kRequestWaitMs = 5000;
constexpr uint32_t kKeptFailures = 5;
constexpr const char *kSep = "\n--part--\n";

uint32_t env_u32(const char *name, uint32_t fallback) {
  const char *v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

uint32_t nand_ops() {
  hw_nand_stats s{};
  hw_nand_get_stats(&s);
  return s.programs + s.erases;
}

std::string host_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void host_write(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = s.find(kSep, from)) != std::string::npos; from = at + std::strlen(kSep))
    parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); i++) s += (i ? kSep : "") + parts[i];
  return s;
}

std::string read_efs(const std::string &path) { return agenttest::get_file(path); }

// ---- writers -----------------------------------------------------------------------------

struct Writer {
  const char *name;
  bool agent_task;                                   // runs on an LWM2M agent task of agent 0
  std::function<void()> prepare;                      // the old state
  std::function<void()> step;                         // old -> new
  std::function<std::vector<std::string>()> state;    // the state's parts as read back
  std::function<void(const std::string &flash)> lose;  // host side, before the check's boot (may be empty)
};

// nv: item files, written whole by efs_put.
constexpr const char *kItemSmall = "/nv/item_files/power_loss/small";
constexpr const char *kItemLarge = "/nv/item_files/power_loss/large";
std::string item_bytes(char tag, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(tag + i * 13);
  return s;
}
void put_item(const char *path, const std::string &v) {
  EXPECT_EQ(0, efs_put(path, v.data(), static_cast<uint32_t>(v.size()), EFS_O_CREAT | EFS_O_AUTODIR, 0644)) << path;
}
std::string get_item(const char *path, size_t n) {
  std::string v(n, '\0');
  const int r = efs_get(path, v.data(), static_cast<uint32_t>(n));
  return r == static_cast<int>(n) ? v : "<get " + std::to_string(r) + ">";
}

// mobileap: the settings file.
void write_settings(uint32_t autoconnect, int32_t lease) {
  tembo_cfg *c = tembo_cfg_get();
  c->autoconnect = static_cast<int32_t>(autoconnect);
  c->roaming = static_cast<int32_t>(autoconnect);
  c->dhcp_lease = lease;
  EXPECT_EQ(0, tembo_cfg_write());
}

// lwm2m: the server file of agent 0.
constexpr const char *kSrvFile = "lwm2m/VRK/config/srv_cfg";
constexpr const char *kObsFile = "lwm2m/VRK/config/obs_cfg";
ConnPersistenceSrvInfo registration(uint16_t ssid, const char *token, int32_t state) {
  ConnPersistenceSrvInfo r{};
  r.shortServerId = ssid;
  r.regPresent = 1;
  r.reg.state = state;
  r.reg.token = {uint32_t(std::strlen(token)), reinterpret_cast<uint8_t *>(const_cast<char *>(token))};
  r.reg.registrationTime = 1000u * ssid;
  r.reg.value16 = -1;
  return r;
}
void register_server(uint16_t ssid, const char *token, int32_t state) {
  ConnPersistenceSrvInfo r = registration(ssid, token, state);
  EXPECT_EQ(0, ostrel_conn_persistency_update_cfg(0, CONN_PERSISTENCE_SRV, &r, CONN_PERSISTENCE_SET, nullptr));
}
// An observation of /3/0/<resource> by server 1, at its notification `sequence`.
void observe(uint16_t resource, uint32_t sequence) {
  static const char kToken[] = "\x01\x02\x03";
  ConnPersistenceObsInfo o{};
  Lwm2mList_Init(&o.instances);
  o.shortServerId = 1;
  o.uri = {3, 0, resource, LWM2M_URI_UNSET};
  o.token = {3, reinterpret_cast<uint8_t *>(const_cast<char *>(kToken))};
  o.sequence = sequence;
  EXPECT_EQ(0, ostrel_conn_persistency_update_cfg(0, CONN_PERSISTENCE_OBS, &o, CONN_PERSISTENCE_SET, nullptr));
}

// golden: a listed item file, stored in a golden copy.
constexpr const char *kListed = "/nv/item_files/ostrel/gpiodtrcfg";
void put_byte(const char *path, uint8_t v) { EXPECT_EQ(efs_put(path, &v, 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0); }
void store_golden_copy() {
  EXPECT_EQ(efs_image_request("/", EFS_IMAGE_LIST0), 0);
  uint32_t pending = 1, result = 0;
  fs_golden_copy_request_wait(kRequestWaitMs, &pending, &result);
  EXPECT_EQ(pending, 0u) << "the image request was never served";
  EXPECT_EQ(result, 0u);
}
// The next start finds no file system: its log region, where every
// superblock copy lives, reads erased.
void lose_file_system(const std::string &flash) {
  if (hw_nand_open(flash.c_str(), nullptr) != 0) return;
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
  uint32_t first = 0, count = 0;
  if (hw_nand_partition_find(t, n, "efs2apps", &first, &count) == 0)
    for (uint32_t b = first + count - kLogBlocks; b < first + count; b++) (void)hw_nand_raw_erase(b);
  hw_nand_close();
}

const std::vector<Writer> &writers() {
  static const std::vector<Writer> w = {
      {"nv", false,
       [] {
         put_item(kItemSmall, item_bytes('o', 4));
         put_item(kItemLarge, item_bytes('O', 3000));
       },
       [] {
         put_item(kItemSmall, item_bytes('n', 4));
         put_item(kItemLarge, item_bytes('N', 3000));
       },
       [] { return std::vector<std::string>{get_item(kItemSmall, 4), get_item(kItemLarge, 3000)}; }, nullptr},
      {"mobileap", false,
       [] {
         tembo_cfg_reset();
         write_settings(0, 3600);
       },
       [] { write_settings(1, 7200); }, [] { return std::vector<std::string>{read_efs(TEMBO_CFG_PATH)}; }, nullptr},
      {"lwm2m", true,
       [] {
         agenttest::mkdirs("lwm2m/VRK/config");
         register_server(1, "/rd/1", 1);
         register_server(2, "/rd/2", 1);
         observe(13, 4);
       },
       [] {
         register_server(1, "/rd/1-moved-to-a-longer-location", 3);
         observe(13, 5);
       },
       [] { return std::vector<std::string>{read_efs(kSrvFile), read_efs(kObsFile)}; }, nullptr},
      {"golden", false,
       [] {
         put_byte(kListed, 1);
         store_golden_copy();
         put_byte(kListed, 2);
       },
       [] { store_golden_copy(); },
       [] {
         uint8_t v = 0;
         return std::vector<std::string>{efs_get(kListed, &v, 1) == 1 ? std::to_string(v) : "<none>"};
       },
       lose_file_system},
  };
  return w;
}

const Writer *writer_named(const std::string &name) {
  for (const Writer &w : writers())
    if (name == w.name) return &w;
  return nullptr;
}

// ---- one run of the image -------------------------------------------------------------------

// Runs body in the booted image (on an agent task for the agent's writer).
int in_image(const Writer &w, const std::function<void()> &body) {
  if (!w.agent_task) return testsupport::run_in_process_image(body);
  return agenttest::boot([&] {
    agenttest::on_task([&] {
      EXPECT_EQ(0, setTaskAgentId(0, 0));
      body();
    });
  });
}

// Waits until the image's other writers (services writing their files
// after the start) leave the flash alone for a while.
void settle() {
  uint32_t last = nand_ops();
  for (int i = 0, still = 0; i < 40 && still < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t now = nand_ops();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

struct Point {
  uint32_t cut = kNoCut;
  uint32_t torn = 0;
  uint32_t noise = 0;
  std::string text() const {
    return std::to_string(cut) + "," + std::to_string(torn) + "," + std::to_string(noise);
  }
};

int run_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The writer's run: the old state made and synced, then the step (and a
// sync) with the cut armed. Writes the step's flash operations to `ops`.
int write_run(const Writer &w, const std::string &dir, bool with_step, const Point &pt) {
  return run_child([&] {
    hw_console_set_file((dir + "/console_write.log").c_str());
    if (hw_nand_open((dir + "/nand.img").c_str(), nullptr) != 0) return kRunFailed;
    const int code = in_image(w, [&] {
      w.prepare();
      EXPECT_EQ(0, efs_sync("/"));
      settle();
      if (!with_step) return;
      const uint32_t start = nand_ops();
      if (pt.cut != kNoCut) {
        hw_nand_set_power_cut_handler([] { _exit(kCutExit); });
        hw_nand_cut_power_tearing(pt.cut, pt.torn, pt.noise);
      }
      w.step();
      EXPECT_EQ(0, efs_sync("/"));
      host_write(dir + "/ops", std::to_string(nand_ops() - start));
    });
    std::fflush(nullptr);
    return code == 0 && !::testing::Test::HasFailure() ? 0 : kRunFailed;
  });
}

// The check's run: the state read back into `state` (parts joined).
int read_run(const Writer &w, const std::string &dir) {
  if (w.lose) w.lose(dir + "/nand.img");
  return run_child([&] {
    hw_console_set_file((dir + "/console_check.log").c_str());
    if (hw_nand_open((dir + "/nand.img").c_str(), nullptr) != 0) return kRunFailed;
    std::vector<std::string> parts;
    const int code = in_image(w, [&] { parts = w.state(); });
    host_write(dir + "/state", joined(parts));
    std::fflush(nullptr);
    return code == 0 ? 0 : kRunFailed;
  });
}

std::string make_dir(const char *writer) {
  std::string t = ::testing::TempDir() + "power_loss_" + writer + "_XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

void remove_dir(const std::string &dir) {
  for (const char *f : {"/nand.img", "/ops", "/state", "/console_write.log", "/console_check.log"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

std::string tail(const std::string &path, size_t lines = 12) {
  std::istringstream in(host_read(path));
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += "    " + all[i] + "\n";
  return out;
}

// What the writer leaves without a cut: its old and new states and the
// flash operations of its step.
struct Measure {
  std::vector<std::string> old_state, new_state;
  uint32_t ops = 0;
  std::string error;
};

// The step is measured three times and its fewest flash operations kept:
// background work (a sync, a timer's write) can add an operation to one
// run, and a point past the end of the shortest run would not cut it.
Measure measure(const Writer &w) {
  Measure m;
  for (const bool step : {false, true, true, true}) {
    const std::string dir = make_dir(w.name);
    const int a = write_run(w, dir, step, Point{});
    const int b = a == 0 ? read_run(w, dir) : -1;
    if (a != 0 || b != 0) {
      m.error = std::string(w.name) + ": the run without a cut ended with " + std::to_string(a) + "/" +
                std::to_string(b) + "\n" + tail(dir + "/console_write.log") + tail(dir + "/console_check.log");
      remove_dir(dir);
      return m;
    }
    (step ? m.new_state : m.old_state) = split(host_read(dir + "/state"));
    if (step) {
      const auto ops = static_cast<uint32_t>(std::strtoul(host_read(dir + "/ops").c_str(), nullptr, 10));
      m.ops = m.ops == 0 ? ops : std::min(m.ops, ops);
    }
    remove_dir(dir);
  }
  if (m.old_state == m.new_state) m.error = std::string(w.name) + ": the step leaves the state as it was";
  return m;
}

// One point: "" when the state read back is the old or the new one part by
// part (the new one when the step ran to its end), else what is wrong.
// The folder is left for the caller.
std::string run_point(const Writer &w, const Measure &m, const Point &pt, const std::string &dir) {
  const int a = write_run(w, dir, true, pt);
  if (a != 0 && a != kCutExit)
    return "the writer's run ended with " + std::to_string(a) + "\n" + tail(dir + "/console_write.log");
  const int b = read_run(w, dir);
  if (b != 0) return "the check's run ended with " + std::to_string(b) + "\n" + tail(dir + "/console_check.log");
  const std::vector<std::string> got = split(host_read(dir + "/state"));
  if (got.size() != m.new_state.size()) return "the state read back has " + std::to_string(got.size()) + " parts";
  for (size_t i = 0; i < got.size(); i++) {
    const bool is_old = got[i] == m.old_state[i], is_new = got[i] == m.new_state[i];
    if (a == 0 && !is_new) return "part " + std::to_string(i) + " is not the new one after a step that ended";
    if (!is_old && !is_new)
      return "part " + std::to_string(i) + " is neither old nor new (" + std::to_string(got[i].size()) +
             " octets: \"" + got[i].substr(0, 80) + "\")";
  }
  return "";
}

// A tear drawn for a point: any length over the page and its spare area,
// and arbitrary bits after it for half the points.
void draw_tear(std::mt19937 &r, Point &pt) {
  pt.torn = r() % (kRawPage + 1);
  pt.noise = r() % 2 ? (r() | 1u) : 0u;
}

struct Tally {
  uint32_t points = 0, cut = 0, failed = 0;
  uint32_t shorter = 0;  // points past the end of a shorter run of the step
  std::string uncut;     // the points that did not cut the step
};

// Runs the points `jobs` at a time, each in a child of its own.
// `report` off: failures are only counted (the check's own test).
Tally run_points(const Writer &w, const Measure &m, const std::vector<Point> &points, uint32_t jobs,
                 bool report = true) {
  Tally t;
  struct Running {
    pid_t pid;
    Point pt;
    std::string dir;
  };
  std::vector<Running> running;
  uint32_t kept = 0;
  auto reap = [&] {
    int status = 0;
    const pid_t pid = wait(&status);
    auto it = std::find_if(running.begin(), running.end(), [&](const Running &x) { return x.pid == pid; });
    if (it == running.end()) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    t.points++;
    // A step that ran to its end before the point (its own count of flash
    // operations is at or below the point's) was shorter this time: its
    // background work differs from run to run. A longer step not cut took
    // another road.
    const auto ops = static_cast<uint32_t>(std::strtoul(host_read(it->dir + "/ops").c_str(), nullptr, 10));
    if (code == 2) t.cut++;
    else if (code == 0 && ops != 0 && ops <= it->pt.cut) t.shorter++;
    else t.uncut += " " + it->pt.text();
    if (code != 0 && code != 2 && !report) {
      t.failed++;
      std::remove((it->dir + "/why").c_str());
      remove_dir(it->dir);
    } else if (code != 0 && code != 2) {
      t.failed++;
      const bool keep = kept++ < kKeptFailures;
      ADD_FAILURE() << w.name << ": POWER_LOSS_POINT=" << w.name << "," << it->pt.text() << " failed: "
                    << host_read(it->dir + "/why") << (keep ? "\n  state kept in " + it->dir : std::string());
      if (!keep) remove_dir(it->dir);
      std::remove((it->dir + "/why").c_str());
    } else {
      remove_dir(it->dir);
    }
    running.erase(it);
  };
  for (const Point &pt : points) {
    while (running.size() >= jobs) reap();
    const std::string dir = make_dir(w.name);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string why = run_point(w, m, pt, dir);
      if (!why.empty()) host_write(dir + "/why", why);
      const bool cut = host_read(dir + "/ops").empty();
      _exit(!why.empty() ? 1 : cut ? 2 : 0);
    }
    running.push_back({pid, pt, dir});
  }
  while (!running.empty()) reap();
  return t;
}

uint32_t jobs_default(uint32_t fallback) { return std::max(1u, env_u32("POWER_LOSS_JOBS", fallback)); }

class WriterSlice : public ::testing::TestWithParam<std::string> {};

// CI: points spread over the step's flash operations, tears drawn from a
// fixed seed. Every point lies inside the step, so every one must cut it.
TEST_P(WriterSlice, EveryCutLeavesTheOldOrTheNewState) {
  const Writer &w = *writer_named(GetParam());
  const Measure m = measure(w);
  ASSERT_TRUE(m.error.empty()) << m.error;
  ASSERT_GT(m.ops, 0u) << w.name << ": the step does not reach the flash";
  const uint32_t count = std::max(1u, env_u32("POWER_LOSS_WRITER_POINTS", kSlicePoints));
  const uint32_t seed = env_u32("POWER_LOSS_SEED", kFixedSeed);
  std::mt19937 r(seed);
  std::vector<Point> points;
  for (uint32_t i = 0; i < count; i++) {
    Point pt;
    pt.cut = static_cast<uint32_t>(uint64_t(i) * m.ops / count);
    draw_tear(r, pt);
    points.push_back(pt);
  }
  const Tally t = run_points(w, m, points, jobs_default(4));
  std::printf("power-loss %s: %u points over %u flash operations (seed %u), %u cut the step, %u past a shorter run, "
              "%u failed\n", w.name, t.points, m.ops, seed, t.cut, t.shorter, t.failed);
  EXPECT_EQ(t.cut + t.shorter, t.points) << "a point inside the step did not cut it: the step took another road:" << t.uncut;
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterSlice, ::testing::Values("nv", "mobileap", "lwm2m", "golden"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// The check itself: a writer that rewrites its file in place (truncated,
// then written in two halves with a sync between) leaves a file that is
// neither old nor new at some of the points.
TEST(PowerLossWriters, TheCheckCatchesAWriterThatRewritesInPlace) {
  static const std::string kPath = "/power_loss_in_place";
  auto rewrite = [](char tag) {
    const std::string v = item_bytes(tag, 6000);
    const int fd = efs_open(kPath.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3000, efs_write(fd, v.data(), 3000));
    EXPECT_EQ(0, efs_sync("/"));
    EXPECT_EQ(3000, efs_write(fd, v.data() + 3000, 3000));
    EXPECT_EQ(0, efs_close(fd));
  };
  const Writer w{"in_place", false, [&] { rewrite('o'); }, [&] { rewrite('n'); },
                 [] { return std::vector<std::string>{read_efs(kPath)}; }, nullptr};
  const Measure m = measure(w);
  ASSERT_TRUE(m.error.empty()) << m.error;
  std::mt19937 r(kFixedSeed);
  std::vector<Point> points;
  for (uint32_t i = 0; i < 8; i++) {
    Point pt;
    pt.cut = static_cast<uint32_t>(uint64_t(i) * m.ops / 8);
    draw_tear(r, pt);
    points.push_back(pt);
  }
  const Tally t = run_points(w, m, points, jobs_default(4), false);
  EXPECT_GT(t.failed, 0u) << "no point caught a file cut in half";
}

// The long campaign of one writer (POWER_LOSS_WRITER): POWER_LOSS_COUNT
// random points (default 200) from POWER_LOSS_SEED.
TEST(PowerLossWriters, DISABLED_Campaign) {
  const char *name = std::getenv("POWER_LOSS_WRITER");
  ASSERT_NE(name, nullptr) << "set POWER_LOSS_WRITER";
  const Writer *w = writer_named(name);
  ASSERT_NE(w, nullptr) << "no writer " << name;
  const uint32_t count = env_u32("POWER_LOSS_COUNT", 200);
  const uint32_t seed = env_u32("POWER_LOSS_SEED", kFixedSeed);
  std::printf("power-loss %s: %u random points, seed %u\n", name, count, seed);
  const Measure m = measure(*w);
  ASSERT_TRUE(m.error.empty()) << m.error;
  ASSERT_GT(m.ops, 0u);
  std::mt19937 r(seed);
  std::vector<Point> points;
  for (uint32_t i = 0; i < count; i++) {
    Point pt;
    pt.cut = r() % (m.ops + 1);
    draw_tear(r, pt);
    points.push_back(pt);
  }
  const Tally t = run_points(*w, m, points, jobs_default(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("power-loss %s: %u points over %u flash operations (seed %u), %u cut the step, %u failed\n", name,
              t.points, m.ops, seed, t.cut, t.failed);
}

// One point again, from POWER_LOSS_POINT="writer,cut,torn,noise"; the
// folder is kept.
TEST(PowerLossWriters, DISABLED_OnePoint) {
  const char *spec = std::getenv("POWER_LOSS_POINT");
  ASSERT_NE(spec, nullptr) << "set POWER_LOSS_POINT=writer,cut,torn,noise";
  char name[32] = {};
  Point pt;
  ASSERT_EQ(4, std::sscanf(spec, "%31[^,],%u,%u,%u", name, &pt.cut, &pt.torn, &pt.noise));
  const Writer *w = writer_named(name);
  ASSERT_NE(w, nullptr) << "no writer " << name;
  const Measure m = measure(*w);
  ASSERT_TRUE(m.error.empty()) << m.error;
  const std::string dir = make_dir(name);
  const std::string why = run_point(*w, m, pt, dir);
  EXPECT_TRUE(why.empty()) << why;
  std::printf("point %s,%s: %s; folder %s\n", name, pt.text().c_str(), why.empty() ? "old or new" : "failed",
              dir.c_str());
}

}  // namespace
