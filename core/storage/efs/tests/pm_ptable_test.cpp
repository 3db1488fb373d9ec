// NAND page table over the flash device: lookups through the pending-update
// tree, folds of the oldest log page into page-table pages, reload from the
// flash image and the log, and a fold cut short by a power loss.
//
// The tests drive the page table the way the page manager does, with a
// small stand-in for the page manager: it reserves log pages, records each
// mapping change in the log and the maps, ends each transaction with a log
// page, folds at every transaction start, and writes a superblock copy
// when asked. An oracle of the committed maps is checked against the
// lookups.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "err.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_pm.h"
#include "fs_pm_gc.h"
#include "fs_pm_log.h"
#include "fs_pm_ptable_nand.h"
#include "fs_pm_super.h"
#include "hw/nand.h"
#include "kernel_harness.h"
#include "pm_core_harness.h"

namespace {

constexpr uint32_t kNone = FS_PM_PTABLE_NONE;
constexpr int32_t kGarbage = -12;
constexpr uint32_t kReservedLogPages = 8;
constexpr int kPowerCutExit = 75;

// The page manager's NAND fixture: the chip in an image file, the boot
// partition table and the flash device; body runs on a kernel thread.
int run_on_nand(const std::string &path, const std::function<void()> &body) {
  return pmcore::run_on_nand(path, [&](efs_device_t) { body(); });
}

// The committed maps, as the page manager sees them.
struct Oracle {
  std::map<uint32_t, uint32_t> forward;
  std::map<uint32_t, std::pair<int32_t, uint8_t>> reverse;  // value, tag
};

// Deterministic workload: transaction i writes these logical pages.
struct Workload {
  explicit Workload(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  uint32_t next_phys = 0;
  uint32_t data_pages = 0;
  struct Write {
    uint32_t lpage, ppage;
    uint8_t tag;
  };
  std::vector<Write> transaction(uint32_t writes) {
    std::vector<Write> w;
    for (uint32_t i = 0; i < writes; i++) {
      const uint32_t l = rng() % 2500;
      w.push_back({l, next_phys, (uint8_t)(l % 5 == 0 ? 0 : 1 + l % 7)});
      next_phys = (next_phys + 1) % data_pages;
    }
    return w;
  }
};

// Stand-in for the page manager around one page-table object.
struct Harness {
  efs_device_t dev = nullptr;
  fs_pm_log log{};
  fs_logr logr{};
  fs_pm_ptable_nand pt{};
  uint32_t slot = kNone;  // superblock slot of the current log block
  uint32_t ppb = 0;
  int fresh = 0;
  int log_write_failures = 0;

  static void write_log(void *ctx, fs_pm_log *log) {
    auto *h = static_cast<Harness *>(ctx);
    if (fs_device_write_page(h->dev, fs_pm_log_next_page(log), log->buf, FS_KIND_LOG) != 0) h->log_write_failures++;
  }
  static void replay_one(void *ctx, uint8_t op, const uint32_t *args) {
    auto *h = static_cast<Harness *>(ctx);
    fs_pm_ptable_replay(&h->pt, op, args);
    fs_pm_gc_replay(&h->pt.gc, op, args);
  }

  // Mounts (fresh or from the image): superblock, log, replay, start.
  void mount() {
    fs_malloc_init();
    fs_counters_init();
    dev = fs_device_efs_flash_open(0);
    ASSERT_NE(nullptr, dev);
    fs_pm_log_init(&log, dev, write_log, this);
    ASSERT_EQ(0, fs_pm_ptable_init(&pt, dev, &log, &fresh));
    ppb = 1u << pt.super.page_shift;
    fs_logr_init(&logr, &pt.super, fresh);
    fs_pm_ptable_set_log_reader(&pt, &logr);
    if (!fresh) {
      fs_logr_replay(&logr, &log, replay_one, this);
      fs_pm_ptable_start(&pt);
    }
    reserve();
  }
  void reserve() {
    while (fs_pm_log_reserved_count(&log) < kReservedLogPages) {
      uint32_t p = fs_logr_next_page(&logr);
      if ((p & (ppb - 1)) == 0) {
        slot = p;
        p = fs_logr_next_page(&logr);
      }
      fs_pm_log_reserve(&log, p);
    }
  }
  void log3(uint8_t op, uint32_t a, uint32_t b, uint32_t c = 0) {
    const uint32_t args[3] = {a, b, c};
    fs_pm_log_append(&log, op, args);
  }
  // One transaction: fold when due, record the writes, end with a log page.
  void transaction(const std::vector<Workload::Write> &writes, Oracle &o, bool fold = true) {
    fs_pm_gc_begin_transaction(&pt.gc);
    reserve();
    if (fold) {
      while (fs_pm_ptable_flush(&pt)) reserve();
    }
    fs_pm_log_append(&log, FS_PM_LOG_BEGIN, nullptr);
    for (const auto &w : writes) {
      const uint32_t old = fs_pm_ptable_lookup(&pt, w.lpage);
      const uint32_t lt = w.lpage | (uint32_t)w.tag << 24;
      if (old == kNone) {
        log3(FS_PM_LOG_WRITTEN, lt, w.ppage);
      } else {
        log3(FS_PM_LOG_REWRITTEN, lt, old, w.ppage);
        fs_pm_ptable_set_reverse(&pt, old, kGarbage, 0);
        o.reverse[old] = {kGarbage, 0};
      }
      fs_pm_ptable_set_forward(&pt, w.lpage, w.ppage);
      fs_pm_ptable_set_reverse(&pt, w.ppage, (int32_t)w.lpage, w.tag);
      o.forward[w.lpage] = w.ppage;
      o.reverse[w.ppage] = {(int32_t)w.lpage, w.tag};
    }
    fs_pm_log_append(&log, FS_PM_LOG_END, nullptr);
    fs_pm_log_flush(&log);
  }
  // A superblock copy into the current slot, naming the oldest unfolded log
  // page as the log head.
  void write_superblock() {
    ASSERT_NE(kNone, slot);
    fs_pm_super_set32(&pt.super, FS_PM_SUPER_OFF_LOG_HEAD, fs_pm_log_oldest_page(&log));
    fs_pm_ptable_store_pointers(&pt);
    ASSERT_EQ(0, fs_pm_super_write(&pt.super, slot));
    slot = kNone;
  }
  void expect_matches(const Oracle &o) {
    for (const auto &[l, p] : o.forward) {
      ASSERT_EQ(p, fs_pm_ptable_lookup(&pt, l)) << "logical " << l;
    }
    for (const auto &[p, v] : o.reverse) {
      uint8_t tag = 0xEE;
      ASSERT_EQ(v.first, fs_pm_ptable_reverse(&pt, p, &tag)) << "physical " << p;
      if (v.first >= 0) {
        EXPECT_EQ(v.second, tag) << "physical " << p;
      }
    }
    for (uint32_t l : {2500u, 2501u, 4000u}) EXPECT_EQ(kNone, fs_pm_ptable_lookup(&pt, l));
    // Every page-table page the root tables point at is named by its id in
    // the reverse map, so the region allocator never hands it out again.
    ASSERT_EQ(1u, pt.leaf_level);
    const uint32_t roots = fs_pm_super_get16(&pt.super, FS_PM_SUPER_OFF_ROOT_USED);
    for (uint32_t table = 0; table < 2; table++) {
      for (uint32_t i = 0; i < roots; i++) {
        const uint32_t page = fs_pm_super_get_root(&pt.super, table, i);
        if (page == kNone) continue;
        EXPECT_EQ((int32_t)fs_pm_ptable_page_id(table, 1, i << pt.shift[0]), fs_pm_ptable_reverse(&pt, page, nullptr))
            << "table " << table << " root " << i << " page " << page;
      }
    }
  }
  uint32_t data_pages() const {
    return fs_pm_super_get32(&pt.super, FS_PM_SUPER_OFF_DATA_BLOCKS) * ppb;
  }
};

void run_transactions(Harness &h, Workload &w, Oracle &o, uint32_t count, uint32_t writes, bool fold = true) {
  for (uint32_t i = 0; i < count; i++) h.transaction(w.transaction(writes), o, fold);
}

class PmPtable : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { std::remove(path.c_str()); }
  std::string path = pmcore::image_path();
};

TEST_F(PmPtable, FreshTableAnswersUnmappedWithoutReadingTheFlash) {
  EXPECT_EQ(0, run_on_nand(path, [] {
    Harness h;
    h.mount();
    ASSERT_EQ(1, h.fresh);
    EXPECT_EQ(1u, h.pt.leaf_level);  // 4,096 pages: the root table and one level of pages
    for (uint32_t l : {0u, 1u, 511u, 512u, 3000u}) EXPECT_EQ(kNone, fs_pm_ptable_lookup(&h.pt, l));
    EXPECT_EQ(-1, fs_pm_ptable_reverse(&h.pt, 77, nullptr));
    EXPECT_EQ(0u, fs_counters_get()->per_kind[FS_OP_READ][FS_KIND_PTABLE]);

    // Pending updates answer at once, before any page-table page exists.
    fs_pm_ptable_set_forward(&h.pt, 9, 1234);
    fs_pm_ptable_set_reverse(&h.pt, 1234, 9, 5);
    uint8_t tag = 0;
    EXPECT_EQ(1234u, fs_pm_ptable_lookup(&h.pt, 9));
    EXPECT_EQ(9, fs_pm_ptable_reverse(&h.pt, 1234, &tag));
    EXPECT_EQ(5, tag);
    // A negative value is stored as it is, whatever the tag.
    fs_pm_ptable_set_reverse(&h.pt, 1234, kGarbage, 5);
    EXPECT_EQ(kGarbage, fs_pm_ptable_reverse(&h.pt, 1234, &tag));
    // The allocated-page hook frees the next page, but never across a block.
    fs_pm_ptable_page_taken(&h.pt, 64 * 3 + 4);
    EXPECT_EQ(-15, fs_pm_ptable_reverse(&h.pt, 64 * 3 + 5, nullptr));
    fs_pm_ptable_page_taken(&h.pt, 64 * 3 + 63);
    EXPECT_EQ(-1, fs_pm_ptable_reverse(&h.pt, 64 * 4, nullptr));
    EXPECT_EQ(64u, fs_pm_ptable_block_erased(&h.pt, 64 * 7));
    EXPECT_EQ(-15, fs_pm_ptable_reverse(&h.pt, 64 * 7, nullptr));
    EXPECT_EQ(0u, fs_counters_get()->per_kind[FS_OP_READ][FS_KIND_PTABLE]);
  }));
}

// A flush folds only when 21 log pages are unretired or the pending tree is
// more than half full.
TEST_F(PmPtable, FlushRunsOnlyWhenTheLogOrThePendingTreeNeedsIt) {
  EXPECT_EQ(0, run_on_nand(path, [] {
    Harness h;
    h.mount();
    Workload w(1);
    w.data_pages = h.data_pages();
    Oracle o;
    // Let the region collector make its room first: its erases are logged.
    fs_pm_gc_run(&h.pt.gc);
    while (fs_pm_log_written_count(&h.log) < 20) run_transactions(h, w, o, 1, 2, false);
    EXPECT_EQ(20u, fs_pm_log_written_count(&h.log));
    EXPECT_EQ(0, fs_pm_ptable_flush(&h.pt));
    run_transactions(h, w, o, 1, 2, false);
    EXPECT_EQ(1, fs_pm_ptable_flush(&h.pt));
    EXPECT_EQ(20u, fs_pm_log_written_count(&h.log));
    h.expect_matches(o);

    // Few log pages, but a tree past half its capacity.
    while (fs_pm_ptable_flush(&h.pt)) {
    }
    EXPECT_EQ(0, fs_pm_ptable_flush(&h.pt));
    const uint32_t cap = fs_journal_capacity(&h.pt.pending);
    for (uint32_t i = 0; fs_journal_free_count(&h.pt.pending) >= cap / 2; i++)
      fs_pm_ptable_set_reverse(&h.pt, i, kGarbage, 0);
    EXPECT_LT(fs_pm_log_written_count(&h.log), FS_PM_PTABLE_FLUSH_LOG_PAGES);
    EXPECT_EQ(1, fs_pm_ptable_flush(&h.pt));
  }));
}

// Many updates and folds, then a new page-table object over the same image
// and the saved superblock: every answer is the same, the updates of
// retired log pages come from page-table pages and the later ones from the
// rebuilt pending tree; and the reloaded table goes on folding.
TEST_F(PmPtable, MapsSurviveFoldsAndReloadFromFlash) {
  Oracle o;
  EXPECT_EQ(0, run_on_nand(path, [&] {
    Harness h;
    h.mount();
    Workload w(7);
    w.data_pages = h.data_pages();
    const auto first = w.transaction(20);
    h.transaction(first, o);
    run_transactions(h, w, o, 150, 20);
    EXPECT_GT(fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_PTABLE], 10u);
    h.expect_matches(o);
    h.write_superblock();
    // Committed after the superblock copy: found through the log alone.
    run_transactions(h, w, o, 2, 20, false);
    const auto last = w.transaction(20);
    h.transaction(last, o, false);
    h.expect_matches(o);

    Harness r;
    r.mount();
    ASSERT_EQ(0, r.fresh);
    r.expect_matches(o);
    // The first transaction's log page was retired long ago: the pages hold
    // its updates. The last one's were rebuilt into the pending tree.
    const uint8_t forward_leaf = (uint8_t)r.pt.leaf_level;
    for (const auto &wr : first)
      EXPECT_EQ(0, fs_journal_find(&r.pt.pending, wr.lpage, forward_leaf, nullptr, nullptr)) << wr.lpage;
    for (const auto &wr : last) {
      uint32_t v = 0;
      ASSERT_EQ(1, fs_journal_find(&r.pt.pending, wr.lpage, forward_leaf, &v, nullptr)) << wr.lpage;
      EXPECT_EQ(o.forward[wr.lpage], v);
    }
    run_transactions(r, w, o, 60, 20);
    r.expect_matches(o);
  }));
}

// Long enough for the page-table region to fill and be collected: the
// collector moves live page-table pages out of blocks it erases, and the
// pointers to them (root table or pending updates) follow, before and after
// a reload.
TEST_F(PmPtable, RegionCollectorMovesLivePagesAndTheMapsFollow) {
  EXPECT_EQ(0, run_on_nand(path, [&] {
    Oracle o;
    Harness h;
    h.mount();
    Workload w(11);
    w.data_pages = h.data_pages();
    // Logical page 3900 is written once: its page-table page stays live in a
    // block the collector later reclaims.
    h.transaction({{3900, h.data_pages() - 1, 3}}, o);
    run_transactions(h, w, o, 1500, 10);
    EXPECT_GT(fs_counters_get()->per_kind[FS_OP_WRITE][FS_KIND_PTABLE_COPY], 0u);
    EXPECT_GT(fs_counters_get()->per_kind[FS_OP_ERASE][FS_KIND_PTABLE], 8u);
    h.expect_matches(o);
    h.write_superblock();
    run_transactions(h, w, o, 2, 20, false);

    Harness r;
    r.mount();
    ASSERT_EQ(0, r.fresh);
    r.expect_matches(o);
    run_transactions(r, w, o, 200, 20);
    r.expect_matches(o);
  }));
}

// Runs body in a child process on its own kernel; -> the child's exit code
// (3 when a check failed in it).
int in_child(const std::function<void()> &body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 3 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Power is cut at several points inside a fold: the next mount reads the
// previous tree (the superblock copy and the committed log), and the table
// goes on working.
TEST_F(PmPtable, FoldCutByPowerLossLeavesThePreviousTreeReadable) {
  constexpr uint32_t kBefore = 60, kAfter = 22, kWrites = 20;
  for (uint32_t cut_after : {0u, 1u, 2u, 5u, 12u, 25u, 40u}) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut_after << " flash operations");
    std::remove(path.c_str());
    EXPECT_EQ(kPowerCutExit, in_child([&] {
      run_on_nand(path, [&] {
        Oracle o;
        Workload w(3);
        Harness h;
        h.mount();
        w.data_pages = h.data_pages();
        run_transactions(h, w, o, kBefore, kWrites);
        h.write_superblock();
        run_transactions(h, w, o, kAfter, kWrites, false);  // a fold is now due
        ASSERT_GE(fs_pm_log_written_count(&h.log), FS_PM_PTABLE_FLUSH_LOG_PAGES);
        hw_nand_set_power_cut_handler([] { _exit(kPowerCutExit); });
        hw_nand_cut_power_after(cut_after, 700);
        fs_pm_gc_begin_transaction(&h.pt.gc);
        // Fold until the cut (the oldest log pages may hold nothing to fold),
        // putting each finished fold's records on flash, so later cut points
        // fall after some folds are complete.
        for (int i = 0; i < 60 && fs_pm_ptable_flush(&h.pt); i++) {
          fs_pm_log_flush(&h.log);
          h.reserve();
        }
        _exit(1);  // every fold finished before the cut
      });
      _exit(2);
    }));

    EXPECT_EQ(0, in_child([&] {
      run_on_nand(path, [&] {
        // The same committed history, computed without the flash.
        Oracle o;
        Workload w(3);
        Harness r;
        r.mount();
        ASSERT_EQ(0, r.fresh);
        w.data_pages = r.data_pages();
        for (uint32_t i = 0; i < kBefore + kAfter; i++) {
          for (const auto &wr : w.transaction(kWrites)) {
            auto old = o.forward.find(wr.lpage);
            if (old != o.forward.end()) o.reverse[old->second] = {kGarbage, 0};
            o.forward[wr.lpage] = wr.ppage;
            o.reverse[wr.ppage] = {(int32_t)wr.lpage, wr.tag};
          }
        }
        r.expect_matches(o);
        run_transactions(r, w, o, 40, kWrites);
        r.expect_matches(o);
      });
    }));
  }
}

TEST_F(PmPtable, BrokenInvariantsStopTheSystem) {
  EXPECT_EQ(0, run_on_nand(path, [] {
    Harness h;
    h.mount();
    fs_pm_ptable_cache_get(&h.pt, kNone, 1);
    KTEST_EXPECT_FATAL(fs_pm_ptable_cache_get(&h.pt, kNone, 1));
    const uint32_t args[3] = {0, 0, 0};
    KTEST_EXPECT_FATAL(fs_pm_ptable_replay(&h.pt, 0x07, args));  // logging on: no replay
    h.pt.logging = 0;
    KTEST_EXPECT_FATAL(fs_pm_ptable_replay(&h.pt, 0x07, args));  // unknown opcode
    KTEST_EXPECT_FATAL(h.pt.ops->nor_replay(&h.pt));
  }));
}

}  // namespace
