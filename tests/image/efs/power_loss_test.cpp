// Power loss: the whole image runs a workload of creates, writes, renames,
// item stores, truncates, deletes, rollback-protected writes and syncs on
// the NAND model, with the power cut at a chosen flash operation (a
// program or an erase, torn after a random number of octets over the page
// and its spare area, with arbitrary bits after that for half the points,
// all drawn from a printed seed). A fresh process
// then boots the image on the same NAND image and checks what it finds
// against an oracle of the operations that began, ended and were synced:
// the mount succeeds without a fatal error, every synced change is there,
// every file and item holds its old or its new contents (never a mix),
// interrupted rollback-protected writes are undone, and the free space
// returns to what it was once the workload's files are gone.
//
// The oracle is written by this test program in the workload's process
// (plain host writes, outside the flash image), one line per event:
// "F <free blocks>" before the workload, "B <op>" before and "E <op>"
// after each operation, "S <op>" after each sync, "T <flash operations>"
// after the last one. The workload itself is regenerated from its seed.
// Beside it, "outside.txt" lists the files outside the workload's folder
// when the free count is taken, so a space mismatch names what changed.
//
// The cut points of the CI cases are spread over the flash operations a
// workload takes without a cut (measured first): each of the 8 slices
// takes every 8th point of one grid over the whole workload, 12 points a
// slice unless POWER_LOSS_SLICE_POINTS asks for more (a finer grid over the
// same workload). A file system that does not program the NAND at all
// (one that went back to the page store) fails the cut cases: that is the
// regression they exist to catch. `scripts/power-loss --writer fs [count]
// [seed]` runs the long random campaign (PowerLoss.DISABLED_RandomCampaign).
#include <fcntl.h>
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
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "efs.h"
#include "efs_file_helpers.h"
#include "fs_pm_super.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "in_process_image.h"
#include "zelt.h"

namespace {

// A small ONFI part: the file system's partition is its last 96 blocks.
constexpr uint32_t kChipBlocks = 256;
constexpr uint32_t kRawPage = 2048 + 64;  // the part's page and spare area
constexpr int kCutExit = HW_NAND_POWER_CUT_EXIT_CODE;
constexpr int kWorkloadFailed = 3;
constexpr int kCheckFailed = 4;
constexpr uint32_t kNoCut = 0xFFFFFFFFu;
constexpr uint32_t kWorkloadOps = 70;
constexpr uint32_t kFixedSeed = 20261221;
constexpr int kSlices = 8;
// Cut points per slice in CI; POWER_LOSS_SLICE_POINTS sets another count.
constexpr uint32_t kPointsPerSlice = 12;
constexpr const char *kDir = "/pl";
// Other services of the image write their own files some time after the
// start-up (the application manager creates its folder and configuration
// once its task gets to run): the space figures are taken only once the
// free count has stopped moving. Some of those writers wait on the modem
// stand-in, whose host threads a virtual slice does not wait for, so each
// round also gives the host a moment, and the count must hold for two.
constexpr uint64_t kSettleSliceTicks = hw::ms_to_ticks(250);
constexpr auto kSettleHostSlice = std::chrono::milliseconds(50);
constexpr int kSettleRounds = 40;
constexpr int kSettleStableRounds = 2;
// The node layer keeps the clusters of its inode table once they are
// allocated (freed inodes are reused, never their clusters), so a workload
// that holds more inodes at once than the table has free would end with
// the table a cluster longer. Before the free count is taken the table is
// grown past the workload's peak (its 12 file names, each also renamed,
// and a rollback file) by folders made and removed again.
constexpr int kInodeHeadroom = 32;
// A failing campaign keeps the state folders of its first few failures only.
constexpr uint32_t kKeptFailures = 5;
// A workload that holds more inodes at once than a fresh table has free,
// and during which the application manager writes its files.
constexpr uint32_t kLateWriterSeed = 3981421991u;

// ---- workload ------------------------------------------------------------------------
enum class Kind { WriteFile, Pwrite, Append, Rename, Put, Truncate, Unlink, Protect, Sync };

struct Op {
  Kind kind;
  std::string a, b;  // path, and the rename target
  uint32_t off = 0;
  std::string data;
};

struct Entry {
  bool item = false;
  std::string data;
  bool operator==(const Entry &o) const { return item == o.item && data == o.data; }
};
using State = std::map<std::string, Entry>;  // by name inside kDir

std::string bytes(std::mt19937 &r, uint32_t n) {
  std::string s(n, '\0');
  const uint32_t seed = r();
  for (uint32_t i = 0; i < n; i++) s[i] = static_cast<char>((seed >> (i % 24)) + i * 31);
  return s;
}

void apply_op(State &st, const Op &op) {
  switch (op.kind) {
    case Kind::WriteFile:
      st[op.a] = Entry{false, op.data};
      break;
    case Kind::Pwrite:
    case Kind::Protect: {
      std::string &d = st[op.a].data;
      if (d.size() < op.off + op.data.size()) d.resize(op.off + op.data.size(), '\0');
      d.replace(op.off, op.data.size(), op.data);
      break;
    }
    case Kind::Append:
      st[op.a].data += op.data;
      break;
    case Kind::Rename: {
      Entry e = st[op.a];
      st.erase(op.a);
      st[op.b] = e;
      break;
    }
    case Kind::Put:
      st[op.a] = Entry{true, op.data};
      break;
    case Kind::Truncate:
      st[op.a].data.resize(op.off);
      break;
    case Kind::Unlink:
      st.erase(op.a);
      break;
    case Kind::Sync:
      break;
  }
}

// A workload that stays valid against its own model: targets exist where
// the operation needs them.
std::vector<Op> make_workload(uint32_t seed, uint32_t count) {
  std::mt19937 r(seed);
  State st;
  std::vector<Op> ops;
  auto pick = [&](bool items) {
    std::vector<std::string> names;
    for (const auto &[n, e] : st)
      if (e.item == items) names.push_back(n);
    return names.empty() ? std::string() : names[r() % names.size()];
  };
  auto file_name = [&] { return "f" + std::to_string(r() % 6); };
  while (ops.size() < count) {
    Op op{Kind::Sync, {}, {}, 0, {}};
    const uint32_t roll = r() % 100;
    const std::string f = pick(false);
    if (ops.size() % 7 == 6) {
      op.kind = Kind::Sync;
    } else if (roll < 20 || f.empty()) {
      op.kind = Kind::WriteFile;
      op.a = file_name();
      op.data = bytes(r, r() % 6000);
    } else if (roll < 32) {
      op.kind = Kind::Pwrite;
      op.a = f;
      op.off = static_cast<uint32_t>(r() % (st[f].data.size() + 1));
      op.data = bytes(r, 1 + r() % 3000);
    } else if (roll < 40) {
      op.kind = Kind::Append;
      op.a = f;
      op.data = bytes(r, 1 + r() % 2500);
    } else if (roll < 50) {
      op.kind = Kind::Rename;
      op.a = f;
      op.b = file_name();
      if (op.b == op.a) op.b += "r";
    } else if (roll < 68) {
      op.kind = Kind::Put;
      op.a = "i" + std::to_string(r() % 4);
      if (st.count(op.a) && !st[op.a].item) op.a += "x";
      op.data = bytes(r, 1 + r() % EFS_ITEM_MAX);
    } else if (roll < 78) {
      op.kind = Kind::Truncate;
      op.a = f;
      op.off = static_cast<uint32_t>(r() % (st[f].data.size() + 1));
    } else if (roll < 88) {
      op.kind = Kind::Unlink;
      op.a = r() % 3 == 0 && !pick(true).empty() ? pick(true) : f;
    } else {
      const uint32_t size = static_cast<uint32_t>(st[f].data.size());
      if (size == 0) continue;
      op.kind = Kind::Protect;
      op.a = f;
      op.off = r() % size;
      op.data = bytes(r, 1 + r() % (size - op.off));
    }
    apply_op(st, op);
    ops.push_back(op);
  }
  return ops;
}

std::string path_of(const std::string &name) { return std::string(kDir) + "/" + name; }

// Runs one operation on the file system: -> 0, or the efs_errno of the
// call that failed.
int run_op(const Op &op) {
  const std::string p = path_of(op.a);
  auto fail = [] { return efs_errno ? efs_errno : -1; };
  switch (op.kind) {
    case Kind::WriteFile:
      return efs_write_file(p.c_str(), op.data.data(), static_cast<uint32_t>(op.data.size())) == 0 ? 0 : fail();
    case Kind::Pwrite:
    case Kind::Append: {
      const int fd = efs_open(p.c_str(), op.kind == Kind::Append ? EFS_O_WRONLY | EFS_O_APPEND : EFS_O_RDWR, 0);
      if (fd < 0) return fail();
      int rc = 0;
      if (op.kind == Kind::Pwrite && efs_lseek(fd, static_cast<int32_t>(op.off), 0) < 0) rc = fail();
      if (rc == 0 && efs_write(fd, op.data.data(), static_cast<uint32_t>(op.data.size())) !=
                         static_cast<int32_t>(op.data.size()))
        rc = fail();
      if (efs_close(fd) != 0 && rc == 0) rc = fail();
      return rc;
    }
    case Kind::Rename:
      return efs_rename(p.c_str(), path_of(op.b).c_str()) == 0 ? 0 : fail();
    case Kind::Put:
      return efs_put(p.c_str(), op.data.data(), static_cast<uint32_t>(op.data.size()), EFS_O_CREAT, 0644) == 0
                 ? 0
                 : fail();
    case Kind::Truncate:
      return efs_truncate(p.c_str(), static_cast<int32_t>(op.off)) == 0 ? 0 : fail();
    case Kind::Unlink:
      return efs_unlink(p.c_str()) == 0 ? 0 : fail();
    case Kind::Protect: {
      efs_rollback_rec rec{};
      if (efs_rollback_begin(p.c_str(), &rec) != 0) return fail();
      int rc = 0;
      const int fd = efs_open(p.c_str(), EFS_O_RDWR, 0);
      if (fd < 0) rc = fail();
      const auto len = static_cast<uint32_t>(op.data.size());
      if (rc == 0 && efs_rollback_save(rec.descriptor, fd, len, op.off) != 0) rc = fail();
      if (rc == 0 && efs_lseek(fd, static_cast<int32_t>(op.off), 0) < 0) rc = fail();
      if (rc == 0 && efs_write(fd, op.data.data(), len) != static_cast<int32_t>(len)) rc = fail();
      if (fd >= 0) efs_close(fd);
      efs_rollback_end(&rec);
      return rc;
    }
    case Kind::Sync:
      return efs_sync("/") == 0 ? 0 : fail();
  }
  return -1;
}

// ---- oracle ----------------------------------------------------------------------------
struct Oracle {
  int fd = -1;
  void open_for_append(const std::string &path) { fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); }
  void line(char tag, uint64_t v) const {
    char b[32];
    const int n = std::snprintf(b, sizeof b, "%c %llu\n", tag, static_cast<unsigned long long>(v));
    if (fd >= 0 && ::write(fd, b, static_cast<size_t>(n)) != n) _exit(kWorkloadFailed);
  }
};

struct Progress {
  int64_t baseline_free = -1;
  int64_t began = -1, ended = -1, synced = -1;
  int64_t flash_ops = -1;
  int64_t boot_ops = -1;  // flash operations of the start-up (a fresh format)
};

Progress read_oracle(const std::string &path) {
  Progress p;
  std::ifstream in(path);
  char tag;
  long long v;
  while (in >> tag >> v) {
    switch (tag) {
      case 'F': p.baseline_free = v; break;
      case 'B': p.began = std::max<int64_t>(p.began, v); break;
      case 'E': p.ended = std::max<int64_t>(p.ended, v); break;
      case 'S': p.synced = std::max<int64_t>(p.synced, v); break;
      case 'T': p.flash_ops = v; break;
      case 'M': p.boot_ops = v; break;
      default: break;
    }
  }
  return p;
}

uint32_t nand_ops() {
  hw_nand_stats s{};
  hw_nand_get_stats(&s);
  return s.programs + s.erases;
}

// ---- the two processes -----------------------------------------------------------------
struct Point {
  std::string dir;
  uint32_t seed = kFixedSeed;
  uint32_t cut_after = kNoCut;
  uint32_t torn = 0;
  uint32_t noise = 0;  // seed of the arbitrary bits after the torn octets; 0: a clean prefix
  bool cut_at_boot = false;  // arm the cut before the image starts (it formats)
};

void on_power_cut() { _exit(kCutExit); }

// Every process of a point boots without trusted-environment images. Each
// boot reads the build's image folder afresh and puts what differs from the
// file system's copy, so an image rebuilt between the workload and the
// check (the build running beside the tests) would change the space the
// check compares, and its hundreds of programs would move the cut points.
testsupport::InProcessImageOptions image_options() {
  testsupport::InProcessImageOptions o;
  o.tee_images = "none";
  return o;
}

// Opens the board's NAND on the point's image file, as the board would from
// a state folder (the board then publishes its partition table).
bool open_parts(const Point &pt, const char *console) {
  hw_console_set_file((pt.dir + "/" + console).c_str());
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, kChipBlocks);
  return hw_nand_open((pt.dir + "/nand.img").c_str(), &chip) == 0;
}

int free_blocks() {
  struct efs_statvfs v {};
  return efs_statvfs("/", &v) == 0 ? static_cast<int>(v.f_bfree) : -1;
}

std::vector<std::string> names_in(const char *dir) {
  std::vector<std::string> out;
  if (EFSDIR *d = efs_opendir(dir)) {
    while (efs_dirent *e = efs_readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    efs_closedir(d);
  }
  return out;
}

// Everything outside the workload's folder, one "path size clusters" line
// each, sorted: the space check compares the free count against the one
// taken before the workload, which holds only while the other services'
// files are the same. A failing space check prints what changed here, so a
// late writer shows apart from clusters the file system lost.
void list_outside(const std::string &dir, std::vector<std::string> &out) {
  for (const auto &n : names_in(dir.empty() ? "/" : dir.c_str())) {
    const std::string p = dir + "/" + n;
    if (p == kDir) continue;
    struct efs_stat s {};
    if (efs_lstat(p.c_str(), &s) != 0) continue;
    out.push_back(p + " " + std::to_string(s.st_size) + " " + std::to_string(s.st_blocks));
    if (EFS_S_ISDIR(s.st_mode)) list_outside(p, out);
  }
}

std::vector<std::string> files_outside() {
  std::vector<std::string> out;
  list_outside("", out);
  std::sort(out.begin(), out.end());
  return out;
}

// Lines of `a` missing from `b`, each prefixed with `mark`.
std::string missing_from(const std::vector<std::string> &a, const std::vector<std::string> &b, char mark) {
  std::vector<std::string> d;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  std::string out;
  for (const auto &l : d) out += std::string("\n    ") + mark + " " + l;
  return out;
}

// Makes kInodeHeadroom inodes free in the node layer's table.
bool grow_inode_table() {
  for (int i = 0; i < kInodeHeadroom; i++)
    if (efs_mkdir(path_of("w" + std::to_string(i)).c_str(), 0755) != 0) return false;
  for (int i = 0; i < kInodeHeadroom; i++)
    if (efs_rmdir(path_of("w" + std::to_string(i)).c_str()) != 0) return false;
  return efs_sync("/") == 0;
}

// Lets the image's other threads run (virtual time) until the free count
// reads the same twice in a row.
void settle() {
  int last = free_blocks();
  for (int i = 0, stable = 0; i < kSettleRounds; i++) {
    std::this_thread::sleep_for(kSettleHostSlice);
    zelt_sleep_timetick(kSettleSliceTicks);
    const int now = free_blocks();
    stable = now == last ? stable + 1 : 0;
    if (stable == kSettleStableRounds) return;
    last = now;
  }
}

[[noreturn]] void workload_process(const Point &pt) {
  if (!open_parts(pt, "console_workload.log")) _exit(kWorkloadFailed);
  Oracle o;
  o.open_for_append(pt.dir + "/oracle.txt");
  const auto ops = make_workload(pt.seed, kWorkloadOps);
  bool failed = false;
  if (pt.cut_at_boot) {
    hw_nand_set_power_cut_handler(on_power_cut);
    hw_nand_cut_power_tearing(pt.cut_after, pt.torn, pt.noise);
  }
  const int code = testsupport::run_in_process_image([&] {
    o.line('M', nand_ops());
    settle();
    if (efs_mkdir(kDir, 0755) != 0 || !grow_inode_table()) {
      failed = true;
      return;
    }
    o.line('F', static_cast<uint64_t>(free_blocks()));
    {
      std::ofstream listing(pt.dir + "/outside.txt");
      for (const auto &l : files_outside()) listing << l << "\n";
    }
    const uint32_t start = nand_ops();
    if (pt.cut_after != kNoCut && !pt.cut_at_boot) {
      hw_nand_set_power_cut_handler(on_power_cut);
      hw_nand_cut_power_tearing(pt.cut_after, pt.torn, pt.noise);
    }
    for (size_t i = 0; i < ops.size() && !failed; i++) {
      o.line('B', i);
      const int rc = run_op(ops[i]);
      if (rc != 0) {
        std::fprintf(stderr, "power-loss: op %zu (kind %d, %s) failed with %d\n", i,
                     static_cast<int>(ops[i].kind), ops[i].a.c_str(), rc);
        failed = true;
        break;
      }
      o.line('E', i);
      if (ops[i].kind == Kind::Sync) o.line('S', i);
    }
    o.line('T', nand_ops() - start);
  }, image_options());
  std::fflush(nullptr);
  _exit(failed ? kWorkloadFailed : code);
}

std::string read_all(const std::string &path) { return efsapi::read_all(path.c_str()); }

bool is_temp(const std::string &n) { return !n.empty() && n.back() == '$'; }

State read_state() {
  State st;
  for (const auto &n : names_in(kDir)) {
    if (is_temp(n)) continue;  // an item store's temporary, cut before its rename
    const std::string p = path_of(n);
    struct efs_stat s {};
    if (efs_lstat(p.c_str(), &s) != 0) {
      st[n] = Entry{false, "<stat failed " + std::to_string(efs_errno) + ">"};
    } else if (EFS_S_ISITM(s.st_mode)) {
      std::string v(s.st_size, '\0');
      const int got = efs_get(p.c_str(), v.data(), s.st_size);
      st[n] = Entry{true, got == static_cast<int>(s.st_size) ? v : "<get failed>"};
    } else {
      st[n] = Entry{false, read_all(p)};
    }
  }
  return st;
}

std::string describe(const State &st) {
  std::ostringstream s;
  for (const auto &[n, e] : st) s << " " << n << (e.item ? "(item," : "(") << e.data.size() << ")";
  return s.str();
}

// The states the file system may show after the operations the oracle
// reports: any point from the last sync to the last operation that ended,
// and, for an operation cut in its middle, what that operation may leave.
std::vector<State> acceptable(const std::vector<Op> &ops, const Progress &p) {
  std::vector<State> out;
  State st;
  if (p.synced < 0) out.push_back(st);  // nothing synced: even the empty folder will do
  for (int64_t i = 0; i <= p.ended; i++) {
    apply_op(st, ops[static_cast<size_t>(i)]);
    if (i >= p.synced) out.push_back(st);
  }
  if (p.began > p.ended) {
    const Op &op = ops[static_cast<size_t>(p.began)];
    if (op.kind == Kind::WriteFile) {  // created or truncated, not yet written
      State empty = st;
      empty[op.a] = Entry{false, ""};
      out.push_back(empty);
    }
    apply_op(st, op);
    out.push_back(st);
  }
  return out;
}

[[noreturn]] void check_process(const Point &pt) {
  if (!open_parts(pt, "console_check.log")) _exit(kCheckFailed);
  const Progress p = read_oracle(pt.dir + "/oracle.txt");
  const auto ops = make_workload(pt.seed, kWorkloadOps);
  bool ok = true;
  auto complain = [&](const std::string &what) {
    std::fprintf(stderr, "power-loss check (seed %u, cut after %u, torn %u): %s\n", pt.seed, pt.cut_after,
                 pt.torn, what.c_str());
    ok = false;
  };
  auto check_contents = [&] {
    const State now = read_state();
    const auto want = acceptable(ops, p);
    if (std::find(want.begin(), want.end(), now) == want.end()) {
      std::string msg = "contents match no acceptable state (began " + std::to_string(p.began) + ", ended " +
                        std::to_string(p.ended) + ", synced " + std::to_string(p.synced) + ")\n  found:" +
                        describe(now);
      for (const auto &w : want) msg += "\n  could be:" + describe(w);
      complain(msg);
    }
    const auto left = names_in("/.efs_private/.rollback");
    if (!left.empty()) complain("rollback files left after start-up: " + left.front());
    // Space: once the workload's files are gone the free count is back.
    for (const auto &n : names_in(kDir)) efs_unlink(path_of(n).c_str());
    efs_sync("/");
    const int free_now = free_blocks();
    if (free_now != p.baseline_free) {
      std::vector<std::string> before;
      std::ifstream listing(pt.dir + "/outside.txt");
      for (std::string l; std::getline(listing, l);) before.push_back(l);
      const auto now = files_outside();
      const std::string changed = missing_from(before, now, '-') + missing_from(now, before, '+');
      complain("free blocks " + std::to_string(free_now) + " after clean-up, " +
               std::to_string(p.baseline_free) + " before the workload; outside " + kDir +
               (changed.empty() ? std::string(" nothing changed") : " since then:" + changed));
    }
  };
  const int code = testsupport::run_in_process_image([&] {
    settle();
    // Cut before the workload began: the mount, and what follows, is the test.
    if (p.baseline_free >= 0) check_contents();
    const std::string after = "written after the cut";
    efs_mkdir(kDir, 0755);
    if (efs_write_file(path_of("after").c_str(), after.data(), static_cast<uint32_t>(after.size())) != 0 ||
        efs_sync("/") != 0 || read_all(path_of("after")) != after)
      complain("the remounted file system does not take a new file");
  }, image_options());
  std::fflush(nullptr);
  _exit(code != 0 ? code : ok ? 0 : kCheckFailed);
}



int run_child(const std::function<void()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string tail(const std::string &path, size_t lines = 15) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += "    " + all[i] + "\n";
  return out;
}

struct Outcome {
  int workload = -1;
  int check = -1;
  Progress progress;
};

std::string make_dir() {
  std::string tmpl = ::testing::TempDir() + "power_loss_XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void remove_dir(const std::string &dir) {
  for (const char *f : {"/nand.img", "/oracle.txt", "/outside.txt", "/console_workload.log", "/console_check.log"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

// The point as POWER_LOSS_POINT takes it again: "seed,cut,torn,noise".
std::string point_text(const Point &pt) {
  return std::to_string(pt.seed) + "," + std::to_string(pt.cut_after) + "," + std::to_string(pt.torn) + "," +
         std::to_string(pt.noise);
}

// A tear for a point: any length over the page and its spare area (0: the
// cut program never starts), and arbitrary bits after it for half the
// points.
void draw_tear(std::mt19937 &r, Point &pt) {
  pt.torn = r() % (kRawPage + 1);
  pt.noise = r() % 2 ? (r() | 1u) : 0u;
}

// One cut point: the workload until the cut, then the check in a fresh
// process. Failures are reported with the consoles' last lines.
Outcome run_point(const Point &pt) {
  Outcome out;
  out.workload = run_child([&] { workload_process(pt); });
  out.progress = read_oracle(pt.dir + "/oracle.txt");
  const std::string where = "seed " + std::to_string(pt.seed) + ", cut after " + std::to_string(pt.cut_after) +
                            ", torn " + std::to_string(pt.torn) + ", noise " + std::to_string(pt.noise) +
                            " (POWER_LOSS_POINT=" + point_text(pt) + ")";
  EXPECT_TRUE(out.workload == 0 || out.workload == kCutExit)
      << where << ": workload process ended with " << out.workload << "\n"
      << tail(pt.dir + "/console_workload.log");
  if (out.workload != 0 && out.workload != kCutExit) return out;
  out.check = run_child([&] { check_process(pt); });
  EXPECT_EQ(out.check, 0) << where << ": check process ended with " << out.check
                          << (out.check == 70 ? " (fatal error at mount)" : "") << "\n"
                          << tail(pt.dir + "/console_check.log");
  return out;
}

// Flash operations the workload takes without a cut (0 when the file
// system never programs the NAND). Only the workload runs: whether a
// workload without a cut checks out is a test of its own.
uint32_t calibrate(uint32_t seed) {
  Point pt;
  pt.dir = make_dir();
  pt.seed = seed;
  const int workload = run_child([&] { workload_process(pt); });
  EXPECT_EQ(workload, 0) << "seed " << seed << ": the workload without a cut ended with " << workload << "\n"
                         << tail(pt.dir + "/console_workload.log");
  const Progress p = read_oracle(pt.dir + "/oracle.txt");
  remove_dir(pt.dir);
  return p.flash_ops > 0 ? static_cast<uint32_t>(p.flash_ops) : 0;
}

// Without a cut every workload checks out, space included, whichever of the
// image's other writers ran during it.
TEST(PowerLoss, WorkloadWithoutACutChecksOut) {
  for (const uint32_t seed : {kFixedSeed, kLateWriterSeed}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Point pt;
    pt.dir = make_dir();
    pt.seed = seed;
    ASSERT_FALSE(pt.dir.empty());
    const Outcome o = run_point(pt);
    EXPECT_EQ(o.workload, 0);
    EXPECT_EQ(o.progress.ended, static_cast<int64_t>(kWorkloadOps) - 1);
    EXPECT_EQ(o.progress.synced, o.progress.ended);  // the last operation is a sync
    remove_dir(pt.dir);
  }
}

// The check itself: a file system that loses synced data, mixes old and
// new contents, leaves a rollback file or leaks space is caught. Each case
// changes the state behind the oracle's back in a process between the
// workload and the check.
TEST(PowerLoss, CheckCatchesWhatAFaultyFileSystemWouldLeave) {
  struct Case {
    const char *what;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"every change lost (log region erased, then the power goes)",
       [] {
         fs_pm_super_erase_region();
         _exit(0);
       }},
      {"a file mixes old and new bytes",
       [] {
         for (const auto &n : names_in(kDir)) {
           struct efs_stat st {};
           const std::string p = path_of(n);
           if (efs_stat(p.c_str(), &st) == 0 && EFS_S_ISREG(st.st_mode) && st.st_size > 1) {
             const int fd = efs_open(p.c_str(), EFS_O_RDWR, 0);
             efs_write(fd, "?", 1);
             efs_close(fd);
             return;
           }
         }
       }},
      {"an item lost",
       [] {
         for (const auto &n : names_in(kDir))
           if (n[0] == 'i' && efs_unlink(path_of(n).c_str()) == 0) return;
       }},
      {"a rollback file left behind",
       [] { efs_mkdir("/.efs_private/.rollback/stale", 0755); }},
      {"space leaked outside the workload's folder",
       [] {
         const std::string big(20000, 'x');
         efs_write_file("/leak", big.data(), static_cast<uint32_t>(big.size()));
       }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    Point pt;
    pt.dir = make_dir();
    ASSERT_EQ(run_child([&] { workload_process(pt); }), 0);
    ASSERT_EQ(run_child([&] {
                if (!open_parts(pt, "console_tamper.log")) _exit(kWorkloadFailed);
                _exit(testsupport::run_in_process_image([&] {
                  tc.tamper();
                  efs_sync("/");
                }, image_options()));
              }),
              0);
    // The rollback case is undone by the start-up itself, so it shows as a
    // directory the start-up could not remove.
    EXPECT_EQ(run_child([&] { check_process(pt); }), kCheckFailed);
    std::remove((pt.dir + "/console_tamper.log").c_str());
    remove_dir(pt.dir);
  }
}

// Cuts while the first start-up formats the blank device: whatever the
// cut leaves, the next start-up mounts (or formats again) and the file
// system takes new files.
TEST(PowerLoss, CutsDuringTheFirstFormatLeaveAMountableDevice) {
  Point probe;
  probe.dir = make_dir();
  const Outcome clean = run_point(probe);
  remove_dir(probe.dir);
  if (::testing::Test::HasFailure()) return;
  ASSERT_GT(clean.progress.flash_ops, 0) << "the file system does not program the NAND";
  ASSERT_GT(clean.progress.boot_ops, 0);
  constexpr uint32_t kPoints = 24;
  const auto boot = static_cast<uint32_t>(clean.progress.boot_ops);
  for (uint32_t i = 0; i < kPoints && !::testing::Test::HasFailure(); i++) {
    Point pt;
    pt.dir = make_dir();
    pt.cut_at_boot = true;
    pt.cut_after = i * boot / kPoints;
    std::mt19937 r(kFixedSeed + i);
    draw_tear(r, pt);
    EXPECT_EQ(run_point(pt).workload, kCutExit) << "point " << point_text(pt) << " of " << boot;
    remove_dir(pt.dir);
  }
}

uint32_t env_u32(const char *name, uint32_t fallback) {
  const char *v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

class PowerLossSlice : public ::testing::TestWithParam<int> {};

TEST_P(PowerLossSlice, CutPointsSpreadOverTheWorkload) {
  const uint32_t total = calibrate(kFixedSeed);
  if (::testing::Test::HasFailure()) return;
  ASSERT_GT(total, 0u) << "the file system does not program the NAND (it runs on the page store)";
  const int slice = GetParam();
  const uint32_t per_slice = std::max(1u, env_u32("POWER_LOSS_SLICE_POINTS", kPointsPerSlice));
  const uint32_t points = kSlices * per_slice;
  const uint32_t tear_seed = env_u32("POWER_LOSS_SEED", kFixedSeed);
  int cut = 0, run = 0;
  for (uint32_t j = 0; j < per_slice && !::testing::Test::HasFailure(); j++) {
    const uint32_t index = static_cast<uint32_t>(slice + j * kSlices);
    Point pt;
    pt.dir = make_dir();
    pt.cut_after = static_cast<uint32_t>(static_cast<uint64_t>(index) * total / points);
    // Each grid point's tear comes from its own seed: the same point tears
    // the same way whatever the slice size.
    std::mt19937 r(tear_seed + index);
    draw_tear(r, pt);
    cut += run_point(pt).workload == kCutExit;
    run++;
    remove_dir(pt.dir);
  }
  std::printf("power-loss slice %d: %d cut points over %u flash operations (tears from seed %u), %d cut the workload\n",
              slice, run, total, tear_seed, cut);
  // Every point lies before the workload's last flash operation: a point
  // that ran to the end unharmed means the cut never came (the workload
  // took another road than the measured one, or the cut was never armed),
  // and the check above it proved nothing.
  EXPECT_EQ(cut, run) << "of " << run << " cut points before the end of " << total
                      << " flash operations, only " << cut << " cut the workload";
}

INSTANTIATE_TEST_SUITE_P(Slices, PowerLossSlice, ::testing::Range(0, kSlices));

// The long campaign: POWER_LOSS_COUNT random cut points (default 1000),
// each with its own workload and tear, from POWER_LOSS_SEED, run
// POWER_LOSS_JOBS at a time (default: the host's processors).
TEST(PowerLoss, DISABLED_RandomCampaign) {
  const uint32_t count = env_u32("POWER_LOSS_COUNT", 1000);
  const uint32_t seed = env_u32("POWER_LOSS_SEED", kFixedSeed);
  const uint32_t jobs = std::max(1u, env_u32("POWER_LOSS_JOBS", static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("power-loss fs: %u random cut points, seed %u\n", count, seed);
  std::fflush(stdout);
  std::mt19937 r(seed);
  struct Running {
    pid_t pid;
    Point pt;
  };
  std::vector<Running> running;
  uint32_t started = 0, failed = 0, cut = 0, kept = 0;
  auto reap_one = [&] {
    int status = 0;
    const pid_t pid = wait(&status);
    auto it = std::find_if(running.begin(), running.end(), [&](const Running &x) { return x.pid == pid; });
    if (it == running.end()) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 1 || code > 2) {
      failed++;
      // Only the first few failures keep their state: a broken build fails
      // every point, and a folder holds two flash images.
      const bool keep = kept < kKeptFailures;
      if (keep)
        kept++;
      else
        remove_dir(it->pt.dir);
      ADD_FAILURE() << "point " << point_text(it->pt) << " failed ("
                    << (keep ? "state kept in " + it->pt.dir : std::string("state removed"))
                    << "; again: POWER_LOSS_POINT=" << point_text(it->pt) << " with PowerLoss.DISABLED_OnePoint)";
    } else {
      if (code == 2) cut++;
      remove_dir(it->pt.dir);
    }
    running.erase(it);
  };
  // A few workloads, each measured once, with the cut points drawn over it.
  constexpr uint32_t kWorkloads = 16;
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < kWorkloads; i++) seeds.push_back(r());
  std::map<uint32_t, uint32_t> totals;  // flash operations per workload seed
  while (started < count) {
    Point pt;
    pt.seed = seeds[r() % kWorkloads];
    draw_tear(r, pt);
    if (!totals.count(pt.seed)) totals[pt.seed] = calibrate(pt.seed);
    ASSERT_GT(totals[pt.seed], 0u) << "the file system does not program the NAND";
    pt.cut_after = r() % (totals[pt.seed] + 1);
    pt.dir = make_dir();
    while (running.size() >= jobs) reap_one();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The point's own outcome decides: the failure flag the child
      // inherits also holds every earlier failure of the parent (a failed
      // calibration, say).
      // A point before the workload's last flash operation must cut it.
      const bool must_cut = pt.cut_after < totals[pt.seed];
      const Outcome o = run_point(pt);
      const bool ok = (o.workload == kCutExit || (o.workload == 0 && !must_cut)) && o.check == 0;
      _exit(!ok ? 1 : o.workload == kCutExit ? 2 : 0);
    }
    running.push_back({pid, pt});
    started++;
  }
  while (!running.empty()) reap_one();
  std::printf("power-loss fs: %u points from seed %u, %u cut inside the workload, %u failed\n", count, seed, cut,
              failed);
}

// One cut point again, from POWER_LOSS_POINT="seed,cut,torn[,noise]" (as a
// failing point reports it); the state folder is kept.
TEST(PowerLoss, DISABLED_OnePoint) {
  const char *point = std::getenv("POWER_LOSS_POINT");
  ASSERT_NE(point, nullptr) << "set POWER_LOSS_POINT=seed,cut,torn,noise";
  Point pt;
  ASSERT_GE(std::sscanf(point, "%u,%u,%u,%u", &pt.seed, &pt.cut_after, &pt.torn, &pt.noise), 3);
  pt.dir = make_dir();
  const Outcome o = run_point(pt);
  std::printf("workload ended with %d, check with %d; state in %s\n", o.workload, o.check, pt.dir.c_str());
}

}  // namespace
