// Power cuts through a delta update, a delta with compressed components,
// a compressed modem image pair and a calibration update: the package
// armed on a state folder,
// then the update's runs with the power cut after N of the flash's
// programs and erases, N spread over what a clean update does (every k-th
// of them), each cut with a torn length drawn at random over the whole
// page and its spare area (0: the cut program never starts), the runs
// going on on the same state folder until the module stays up. Every boot finds a bootable
// image; each update ends with the target's digest, the upgrade line (at
// least once) and an idle record.
//
// FOTA_POWER_CUT_POINTS sets how many points (default 24), or
// FOTA_POWER_CUT_EVERY a step k (every k-th operation: the full campaign);
// FOTA_POWER_CUT_JOBS how many run at a time (default 4);
// FOTA_POWER_CUT_RANDOM=1 draws the points at random over the update's
// runs instead; FOTA_POWER_CUT_SEED the seed of the torn lengths, their
// noise (every other cut leaves arbitrary bits after its torn octets) and
// the random points (default a fresh one;
// each campaign prints its seed, and a failure names it, so the same
// points and tears can be run again). FOTA_POWER_CUT_AT=N,T,S runs only
// the cut a failure names (N operations from the update's start, T torn
// octets, noise seed S), FOTA_POWER_CUT_POINTS times (default once).
// scripts/fota-power-cut runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boot_and_type.h"
#include "file_bytes.h"
#include "fota_board.h"
#include "fota_tools.h"
#include "host_command.h"
#include "hw/nand.h"
#include "temp_dir.h"

namespace {

using testsupport::fota_count;

int env_int(const char *name, int fallback) {
  const char *e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }


struct Point {
  long cut = -1;           // operations from the update's start
  int from_run = -1;       // the clean update's run the point starts at (-1: the armed folder)
  long from_cut = -1;      // and the cut counted from that run's start
  uint32_t torn = 0;
  uint32_t noise = 0;  // the torn page's noise seed (0: a clean prefix)
  testsupport::FotaRuns runs;
  int idle_state = -2;  // the record one boot after the update
  std::string idle_why;  // why that boot gave no record, or did not end
  bool fs_damaged = false;  // a boot found the file system damaged and formatted it
};

// Octets of a page with its spare area on the armed folder's chip: a torn
// program leaves 0 up to all of them programmed.
uint32_t raw_page_bytes(const std::string &state) {
  if (hw_nand_open((state + "/nand.img").c_str(), nullptr) != 0) return 0;
  const uint32_t n = hw_nand_raw_page_size();
  hw_nand_close();
  return n;
}

// The seed of the torn lengths: FOTA_POWER_CUT_SEED, else a fresh one.
uint64_t tear_seed() {
  const char *e = std::getenv("FOTA_POWER_CUT_SEED");
  if (e && *e) return std::strtoull(e, nullptr, 0);
  return (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
}

// The update's runs on a copy of the folder `from`, cut at the point's
// from_cut; `starts` (when not empty) keeps the folder as each run found it.
void run_point(const std::string &from, const std::string &work, uint64_t len, const std::string &partition,
               Point &p, const std::string &starts = {}) {
  if (std::system(("rm -rf " + work + " && cp -a --sparse=always " + from + " " + work).c_str()) != 0) {
    p.runs.trouble = "cannot copy the folder";
    return;
  }
  p.runs = testsupport::fota_run_until_up(work, len, {}, 12, p.from_cut, p.torn, partition, p.noise, starts);
  if (!p.runs.trouble.empty()) return;
  testsupport::ImageProcess img({"--state", work, "--virtual-time"});
  if (img.wait_status("\"all_groups_done\":true", 60000))
    p.idle_state = (int)testsupport::json_number(img.command("status"), "update_state");
  else
    p.idle_why = "the boot after the update never finished its start-up (exit " + std::to_string(img.wait_exit(100)) +
                 "); the console's end:\n" + testsupport::console_end(img);
  img.command("shutdown");
  if (img.wait_exit(60000) != 0 && p.idle_why.empty()) p.idle_why = "the boot after the update did not shut down";
  p.fs_damaged = access((work + "/nand.img.damaged").c_str(), F_OK) == 0;
}

// The armed folder: the partitions programmed, the package checked and the
// update requested.
void arm(const std::string &armed, const std::vector<std::string> &program) {
  std::vector<std::string> args{"--state", armed, "--virtual-time"};
  args.insert(args.end(), program.begin(), program.end());
  testsupport::ImageProcess img(args);
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok() && testsupport::fota_at_ready(pty));
  ASSERT_TRUE(has(pty.command_final("AT#OTAUP=0,1\r", 60000), "\r\nOK\r\n"));
  ASSERT_EQ(testsupport::kFotaResetExit, img.wait_exit(60000));
}

// The campaign over an armed folder: a clean update's flash operations,
// then the update cut at points spread over them, each going on over resets
// until the module stays up with the partition's first `len` bytes hashing
// to `want`, the upgrade line and an idle record; every boot finds a
// bootable image.
//
// report_cuts more points fall on every other one of the first operations
// of the run that stays up, where the agent's reporting states (the package
// cleared, the upgrade line, the states after it, "FOTA_SUCCESS") write.
//
// A point whose cut falls in the clean update's run k starts from the folder
// as that run found it, the cut counted from there: the runs before it,
// the same as the clean update's, are not run again.
void run_campaign(const std::string &armed, const std::string &dir, const std::string &want, uint64_t len,
                  const std::string &partition, bool expect_from_backup, int report_cuts = 0) {
  // A clean update: what it does to the flash.
  Point clean;
  const std::string starts = dir + "/starts";
  run_point(armed, dir + "/clean", len, partition, clean, starts);
  ASSERT_TRUE(clean.runs.trouble.empty()) << clean.runs.trouble;
  ASSERT_EQ(want, clean.runs.sha256);
  EXPECT_EQ(1u, fota_count(clean.runs.uart, "#OTAEV: Module Upgraded To New Fw"));
  EXPECT_EQ(0u, fota_count(clean.runs.uart, "UPDATE FAILED"));
  EXPECT_EQ(0u, fota_count(clean.runs.uart, "Agent KD Error"));
  for (const std::string &l : clean.runs.boot_lines) {
    if (l.rfind("boot: reset", 0) != 0) {
      EXPECT_TRUE(has(l, "boot: apps ")) << "clean update: " << l;
    }
  }
  long reset_ops = 0;
  for (long ops : clean.runs.ops) reset_ops += std::max(0L, ops);
  const long total = reset_ops + std::max(0L, clean.runs.up_ops);
  ASSERT_GT(total, 100);
  // The points end a fiftieth short of the clean run's last operation: a
  // run's count of operations is not the same every time (the file
  // system's own writes come as the image's threads run), and a cut set on
  // the clean run's very last operation may never come in a run that needs
  // one fewer.
  const long span = std::max(1L, total - 1 - total / 50);
  const int every = env_int("FOTA_POWER_CUT_EVERY", 0);
  const int points = every > 0 ? (int)(span / every) + 1 : std::max(2, env_int("FOTA_POWER_CUT_POINTS", 24));
  const uint32_t raw = raw_page_bytes(armed);
  ASSERT_GT(raw, 0u) << "no page size on the armed chip";
  const uint64_t seed = tear_seed();
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint32_t> tear(0, raw);
  // Half the cuts leave the rest of the torn page with arbitrary bits.
  const auto tear_point = [&](Point &p) {
    p.torn = tear(rng);
    const uint32_t n = (uint32_t)rng();
    p.noise = n & 1 ? n : 0;
  };
  // FOTA_POWER_CUT_RANDOM: the points drawn at random from the same seed
  // over the update's runs (the runs that reset), instead of spread evenly.
  const bool random_points = env_int("FOTA_POWER_CUT_RANDOM", 0) != 0;
  std::uniform_int_distribution<long> anywhere(0, std::max(1L, std::min(span, reset_ops)));
  std::printf("power cuts: torn lengths 0..%u seeded with %llu (FOTA_POWER_CUT_SEED=%llu runs them again)\n", raw,
              (unsigned long long)seed, (unsigned long long)seed);
  std::fflush(stdout);
  std::vector<Point> done;
  const char *one = std::getenv("FOTA_POWER_CUT_AT");
  if (one && *one) {
    // One given cut, as a failure names it, run FOTA_POWER_CUT_POINTS times
    // (default once).
    Point p;
    unsigned long long torn = 0, noise = 0;
    ASSERT_GE(std::sscanf(one, "%ld,%llu,%llu", &p.cut, &torn, &noise), 1) << "FOTA_POWER_CUT_AT=N[,T[,S]]: " << one;
    ASSERT_GE(p.cut, 0) << one;
    p.torn = (uint32_t)torn;
    p.noise = (uint32_t)noise;
    done.assign((size_t)std::max(1, env_int("FOTA_POWER_CUT_POINTS", 1)), p);
  } else {
    done.resize((size_t)points);
    for (int i = 0; i < points; i++) {
      done[i].cut = random_points ? anywhere(rng) : every > 0 ? (long)i * every : (long)i * span / (points - 1);
      tear_point(done[i]);
    }
    // Every other operation: each write of the state record takes more
    // than one. Short of the run's end, as above.
    for (long at = 0; at < 2L * report_cuts && at < clean.runs.up_ops * 9 / 10; at += 2) {
      done.emplace_back();
      done.back().cut = reset_ops + at;
      tear_point(done.back());
    }
  }
  // Each point from the clean run its cut falls in.
  for (Point &p : done) {
    long before = 0;
    p.from_run = 0;
    for (size_t k = 0; k + 1 < clean.runs.exits.size() && before + std::max(0L, clean.runs.ops[k]) <= p.cut; k++) {
      before += std::max(0L, clean.runs.ops[k]);
      p.from_run = (int)k + 1;
    }
    p.from_cut = p.cut - before;
  }
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < std::max(1, env_int("FOTA_POWER_CUT_JOBS", 4)); j++)
    workers.emplace_back([&, j] {
      for (int i; (i = next++) < (int)done.size();)
        run_point(starts + "/" + std::to_string(done[i].from_run), dir + "/w" + std::to_string(j), len, partition,
                  done[i]);
    });
  for (auto &w : workers) w.join();
  // Boots that found "apps" half rewritten and started from the backup.
  int from_backup = 0, fs_damaged = 0;
  for (const Point &p : done) {
    const std::string at = "cut after " + std::to_string(p.cut) + " (" + std::to_string(p.from_cut) + " into run " +
                           std::to_string(p.from_run) + ", torn " + std::to_string(p.torn) + ", noise " +
                           std::to_string(p.noise) + ", seed " + std::to_string(seed) + "; FOTA_POWER_CUT_AT=" +
                           std::to_string(p.cut) + "," + std::to_string(p.torn) + "," + std::to_string(p.noise) +
                           " runs it alone)";
    ASSERT_TRUE(p.runs.trouble.empty()) << at << ": " << p.runs.trouble;
    EXPECT_TRUE(std::find(p.runs.exits.begin(), p.runs.exits.end(), testsupport::kFotaCutExit) != p.runs.exits.end())
        << at << ": the cut never came";
    for (const std::string &l : p.runs.boot_lines) {
      if (l.rfind("boot: reset", 0) == 0) continue;
      EXPECT_TRUE(has(l, "boot: apps ")) << at << ": " << l;
      from_backup += has(l, " from backup");
    }
    EXPECT_EQ(want, p.runs.sha256) << at;
    // No attempt is lost: a resumed engine run finishes (a torn page in
    // its backup buffers is a step done again, not an error).
    EXPECT_EQ(0u, fota_count(p.runs.uart, "UPDATE FAILED")) << at;
    EXPECT_EQ(0u, fota_count(p.runs.uart, "Agent KD Error")) << at;
    // At least once: the state after the line is written only once the
    // line has left the ports, so a cut before that write sends it again
    // (twice at most: one cut per update); the clean run sends it once.
    const size_t told = fota_count(p.runs.uart, "#OTAEV: Module Upgraded To New Fw");
    EXPECT_GE(told, 1u) << at;
    EXPECT_LE(told, 2u) << at;
    EXPECT_EQ(65535, p.idle_state) << at << p.idle_why;
    EXPECT_TRUE(p.idle_why.empty()) << at << ": " << p.idle_why;
    // The file system's own power-loss handling, not the update's: shown,
    // not failed here.
    if (p.fs_damaged) std::printf("file system formatted after damage: %s\n", at.c_str());
    fs_damaged += p.fs_damaged;
  }
  if (expect_from_backup) {
    EXPECT_GT(from_backup, 0) << "no cut fell inside the rewrite of the image";
  }
  ::testing::Test::RecordProperty("operations", (int)total);
  ::testing::Test::RecordProperty("from_backup", from_backup);
  ::testing::Test::RecordProperty("fs_damaged", fs_damaged);
}

TEST(FotaPowerCut, DeltaUpdateFinishesWhereverThePowerIsCut) {
  testsupport::TempDir dir("fota_cut_");
  const std::vector<uint8_t> factory = testsupport::fota_factory_image(dir.path());
  ASSERT_FALSE(factory.empty()) << "tools/fota did not run";
  const std::vector<uint8_t> target = testsupport::fota_changed_target(dir.path(), "CUT-2.0", factory);
  testsupport::write_file_bytes(dir.path() + "/f.bin", factory);
  testsupport::write_file_bytes(dir.path() + "/t.bin", target);
  const std::vector<uint8_t> pkg =
      testsupport::fota_package(dir.path(), "pkg.bin", "delta:1:" + dir.path() + "/f.bin:" + dir.path() + "/t.bin");
  ASSERT_FALSE(pkg.empty());
  const std::string armed = dir.path() + "/armed";
  arm(armed, {"--program", "scrub@0x680000=" + dir.path() + "/pkg.bin"});
  run_campaign(armed, dir.path(), testsupport::fota_sha256_hex(target), target.size(), "apps", true);
}

// A compressed modem image pair in the block format: the configure entry
// expands "pevo", runs the delta in RAM and stages the image compressed
// again in "scrub"; the update entry moves it into "pevo". A cut inside the
// configure entry runs it again from the expansion, one inside the move
// finishes the block in flight from its saved copy.
TEST(FotaPowerCut, CompressedImagePairFinishesWhereverThePowerIsCut) {
  testsupport::TempDir dir("fota_cut_cp2_");
  std::vector<uint8_t> source(64 * 6000);
  uint32_t x = 7;
  for (size_t i = 0; i + 4 <= source.size(); i += 4) {
    x = x * 1103515245u + 12345u;
    const uint32_t w = (x >> 8) % 5 == 0 ? 0 : (x >> 8) % 5 == 1 ? 0x11111111u : (x & 0x0FFFFFFFu);
    for (int k = 0; k < 4; k++) source[i + k] = uint8_t(w >> (8 * k));
  }
  std::vector<uint8_t> target = source;
  for (size_t at : {size_t(0x4000), size_t(0x30000), source.size() - 0x800})
    for (size_t i = at; i < at + 0x300; i++) target[i] ^= 0xA5;
  testsupport::write_file_bytes(dir.path() + "/s.bin", source);
  testsupport::write_file_bytes(dir.path() + "/t.bin", target);
  ASSERT_TRUE(testsupport::fota_tool("fotaimg.py", "cp2 " + dir.path() + "/s.bin -o " + dir.path() + "/s.cp2"));
  ASSERT_TRUE(testsupport::fota_tool("fotaimg.py", "cp2 " + dir.path() + "/t.bin -o " + dir.path() + "/t.cp2"));
  const std::vector<uint8_t> coded = testsupport::read_file_bytes(dir.path() + "/t.cp2");
  ASSERT_FALSE(coded.empty());
  const std::vector<uint8_t> pkg =
      testsupport::fota_package(dir.path(), "pkg.bin", "cp2:16:" + dir.path() + "/s.bin:" + dir.path() + "/t.bin");
  ASSERT_FALSE(pkg.empty());
  const std::string armed = dir.path() + "/armed";
  arm(armed, {"--program", "scrub@0x680000=" + dir.path() + "/pkg.bin", "--program", "pevo=" + dir.path() + "/s.cp2"});
  run_campaign(armed, dir.path(), testsupport::fota_sha256_hex(coded), coded.size(), "pevo", false);
}

// A delta whose target holds compressed components (a zlib-wrapped deflate
// stream and an LZMA-alone one, their decoded bytes changed): the object
// update rewrites "apps" in place over the journal, and a cut anywhere,
// also between a block's erase and its program, resumes to the target.
TEST(FotaPowerCut, DeltaWithComponentsFinishesWhereverThePowerIsCut) {
  testsupport::TempDir dir("fota_cut_obj_");
  // The bodies and their components (offsets past the image's 64-byte header).
  ASSERT_TRUE(testsupport::fota_tool("fotacompimg.py", dir.path() + "/s.body " + dir.path() +
                                                           "/t.body --level 9 --wbits 15 --seed 11 --head 300000"
                                                           " --tail 200000 --base 64 > " + dir.path() + "/spec"));
  const std::vector<uint8_t> source =
      testsupport::fota_app_image(dir.path(), "CMP-1.0", testsupport::read_file_bytes(dir.path() + "/s.body"));
  const std::vector<uint8_t> target =
      testsupport::fota_app_image(dir.path(), "CMP-2.0", testsupport::read_file_bytes(dir.path() + "/t.body"));
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(target.empty());
  std::vector<uint8_t> spec = testsupport::read_file_bytes(dir.path() + "/spec");
  while (!spec.empty() && (spec.back() == '\n' || spec.back() == '\r')) spec.pop_back();
  testsupport::write_file_bytes(dir.path() + "/s.bin", source);
  testsupport::write_file_bytes(dir.path() + "/t.bin", target);
  const std::vector<uint8_t> pkg = testsupport::fota_package(
      dir.path(), "pkg.bin",
      "delta:1:" + dir.path() + "/s.bin:" + dir.path() + "/t.bin:" + std::string(spec.begin(), spec.end()));
  ASSERT_FALSE(pkg.empty());
  const std::string armed = dir.path() + "/armed";
  arm(armed, {"--program", "scrub@0x680000=" + dir.path() + "/pkg.bin", "--program", "apps=" + dir.path() + "/s.bin"});
  run_campaign(armed, dir.path(), testsupport::fota_sha256_hex(target), target.size(), "apps", false);
}

// The calibration working area of a state folder's NAND, read from its
// cells while no image runs.
std::vector<uint8_t> calibration_area(const std::string &state, uint32_t len) {
  std::vector<uint8_t> out(len);
  if (hw_nand_open((state + "/nand.img").c_str(), nullptr) != 0) return {};
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
  const bool ok = n && hw_nand_partition_read(t, n, "ico", 0, out.data(), len) == 0;
  hw_nand_close();
  return ok ? out : std::vector<uint8_t>{};
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// A calibration update: the special-cases agent erases every slot, then
// the slot agent writes slot 2, each in three phases over the copy of the
// working area at the end of "scrub". A cut in a phase repeats it; the
// rewrite always starts from the copy, so the factory record at the
// partition's start survives every cut. The reporting run's writes are cut
// at every other operation too (the upgrade line at least once).
TEST(FotaPowerCut, CalibrationUpdateFinishesWhereverThePowerIsCut) {
  constexpr uint32_t kWorking = 0x40200, kSlots = 1024, kSettings = 992, kSlotBytes = 0x7800, kSlotData = 30708;
  testsupport::TempDir dir("fota_cut_cal_");
  std::vector<uint8_t> payload(20000);
  uint32_t x = 5;
  for (uint8_t &b : payload) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  testsupport::write_file_bytes(dir.path() + "/slot.bin", payload);
  const std::vector<uint8_t> pkg =
      testsupport::fota_package(dir.path(), "pkg.bin", "calerase:0 cal:2:" + dir.path() + "/slot.bin");
  ASSERT_FALSE(pkg.empty());
  const std::string armed = dir.path() + "/armed";
  arm(armed, {"--program", "scrub@0x680000=" + dir.path() + "/pkg.bin"});
  // The target: the armed area with every slot cleared, slot 2 written and
  // its selector moved on (settings 4098 and 4099 equal: 4099 becomes 4, or
  // 3 when it was 4).
  std::vector<uint8_t> want = calibration_area(armed, kWorking);
  ASSERT_EQ(kWorking, want.size());
  ASSERT_EQ(0xDCu, want[0]);
  ASSERT_EQ(0xFEu, want[1]);
  for (uint32_t slot = 0; slot < 5; slot++) {
    const size_t at = kSlots + 8 + slot * kSlotBytes;
    put32(want, at, 0);
    put32(want, at + 4, 0);
    std::fill(want.begin() + at + 12, want.begin() + at + 12 + kSlotData, 0);
  }
  const size_t two = kSlots + 8 + 2 * kSlotBytes;
  put32(want, two, 0xC5C5BEEF);
  put32(want, two + 4, (uint32_t)payload.size());
  std::copy(payload.begin(), payload.end(), want.begin() + two + 12);
  if (want[kSettings + 8] == want[kSettings + 9]) want[kSettings + 9] = want[kSettings + 9] == 4 ? 3 : 4;
  run_campaign(armed, dir.path(), testsupport::fota_sha256_hex(want), kWorking, "ico", false, 30);
}

// appsimage's --nand-cut N,T,S arms the cut the control command's
// 'nand cut N T S' arms (shown by 'nand info'), and the run ends at it
// (exit 75); a spec that is not one to three numbers within 32 bits is
// refused with the usage (exit 2).
TEST(AppsimageNandCut, TornOctetsAndANoiseSeedFromTheCommandLine) {
  testsupport::TempDir dir("nand_cut_opt_");
  for (const char *bad : {"", "x", "5,", "5,-1", "5,,3", "5,300,7,1", "4294967296", "0x1,0x2,zz"}) {
    int status = -1;
    const std::string out = testsupport::run_host("timeout 60 " + testsupport::appsimage_path() + " --state " +
                                                      dir.path() + "/bad --nand-cut '" + bad + "' 2>&1",
                                                  &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << ": " << status;
    EXPECT_TRUE(has(out, "--nand-cut N[,T[,S]]")) << bad << ": " << out;
  }
  {
    testsupport::ImageProcess img({"--state", dir.path() + "/far", "--virtual-time", "--nand-cut", "0x7fffffff,300,77"});
    EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", 60000));
    const std::string info = img.command("nand info");
    EXPECT_TRUE(has(info, "\"torn_bytes\":300,\"noise_seed\":77}")) << info;
    EXPECT_GT(testsupport::json_number(info, "after"), 0x70000000L) << info;
    img.command("shutdown");
    EXPECT_EQ(0, img.wait_exit(60000));
  }
  testsupport::ImageProcess img({"--state", dir.path() + "/near", "--virtual-time", "--nand-cut", "40,300,77"});
  EXPECT_EQ(testsupport::kFotaCutExit, img.wait_exit(60000));
}

// A run ends (reset, power cut, here a kill) while its last answer waits
// unread in UART1's pty. A pty the image made would be hung up at its end,
// and the kernel would drop the answer; one the test holds and hands over
// as --uart1 ptyfd:M,S keeps it for the read after the exit.
TEST(HeldPty, WhatTheImageSentBeforeItEndedIsReadAfterIt) {
  testsupport::TempDir dir("held_pty_");
  testsupport::HeldPty line;
  ASSERT_TRUE(line.ok());
  testsupport::ImageProcess img({"--state", dir.path() + "/state", "--virtual-time", "--uart1", line.spec()}, {},
                                line.fds());
  testsupport::HostPty pty(line.path());
  ASSERT_TRUE(pty.ok() && testsupport::at_ready(pty));
  // The answer (after the echo) is counted in the pty, not read.
  ASSERT_TRUE(pty.send("AT\r"));
  const size_t whole = std::string("AT\r\r\nOK\r\n").size();
  int queued = 0;
  for (int i = 0; i < 2000 && queued < (int)whole; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ioctl(pty.fd(), FIONREAD, &queued) != 0) queued = 0;
  }
  ASSERT_EQ((int)whole, queued);
  img.send_signal(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, img.wait_exit(20000));
  pty.drain(200);
  EXPECT_TRUE(has(pty.got(), "\r\nOK\r\n")) << pty.got();
}

}  // namespace
