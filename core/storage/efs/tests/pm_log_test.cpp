// Page-manager log on a small NAND: records packed into log pages and read
// back in order at mount, torn and repeated pages, sequence numbers, the
// ring of log pages, the circular log region and its bad blocks.
//
// A small stand-in for the page manager drives the writer: it keeps 8 log
// pages reserved (the first page of each block becomes the superblock
// slot), programs log pages, treats a block whose program fails as bad and
// writes a superblock copy (with the log head) whenever a slot is pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_pm.h"
#include "fs_pm_log.h"
#include "fs_pm_super.h"
#include "pm_nand_harness.h"

namespace {

using pmtest::kLogFirstBlock;
using pmtest::kPagesPerBlock;
using pmtest::kPageSize;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kReserveAhead = 8;

struct Record {
  uint8_t op;
  uint32_t args[FS_PM_LOG_MAX_ARGS];
  uint32_t page;  // where replay found it
  bool operator==(const Record &o) const {
    if (op != o.op) return false;
    for (uint32_t i = 0; i < (op >> 6u); ++i)
      if (args[i] != o.args[i]) return false;
    return true;
  }
};

struct Pm {
  efs_device_t dev = nullptr;
  fs_pm_super sb{};
  fs_logr r{};
  fs_pm_log log{};
  uint32_t slot = kNone;
  uint32_t programs = 0;
  bool commits = true;  // write superblock copies when a slot is pending
  std::vector<Record> replayed;
};

// The superblock's page buffer, the test's own: the start-up pool is
// emptied at each run, so a buffer taken from it would not outlive the run.
uint8_t *sb_buffer() {
  alignas(64) static uint8_t buf[kPageSize];
  return buf;
}

void reserve_one(Pm &pm) {
  uint32_t page = fs_logr_next_page(&pm.r);
  if ((page & (kPagesPerBlock - 1)) == 0) {
    pm.slot = page;
    page = fs_logr_next_page(&pm.r);
  }
  fs_pm_log_reserve(&pm.log, page);
}

void reserve(Pm &pm) {
  while (fs_pm_log_reserved_count(&pm.log) < kReserveAhead) reserve_one(pm);
}

void block_failed(Pm &pm, uint32_t block);

void commit(Pm &pm) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint32_t head = fs_pm_log_written_count(&pm.log) ? fs_pm_log_oldest_page(&pm.log)
                                                           : fs_pm_log_next_page(&pm.log);
    fs_pm_super_set32(&pm.sb, FS_PM_SUPER_OFF_LOG_HEAD, head);
    const uint32_t s = pm.slot;
    pm.slot = kNone;
    if (fs_pm_super_write(&pm.sb, s) == 0 || hw_nand_power_is_cut()) return;
    block_failed(pm, s / kPagesPerBlock);
    while (pm.slot == kNone) reserve_one(pm);
  }
  ADD_FAILURE() << "no superblock slot takes a copy";
}

void block_failed(Pm &pm, uint32_t block) {
  fs_logr_mark_bad(&pm.r, block);
  fs_pm_log_drop_block(&pm.log, block);
  if (pm.slot != kNone && pm.slot / kPagesPerBlock == block) pm.slot = kNone;
  reserve(pm);
}

void write_page(void *ctx, fs_pm_log *log) {
  Pm &pm = *static_cast<Pm *>(ctx);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint32_t page = fs_pm_log_next_page(log);
    if (fs_device_write_page(pm.dev, page, log->buf, FS_KIND_LOG) == 0) {
      ++pm.programs;
      if (pm.commits && pm.slot != kNone) commit(pm);
      return;
    }
    if (hw_nand_power_is_cut()) return;
    block_failed(pm, page / kPagesPerBlock);
    if (pm.slot != kNone) commit(pm);
  }
  ADD_FAILURE() << "no log page takes the write";
}

void on_record(void *ctx, uint8_t op, const uint32_t *args) {
  Pm &pm = *static_cast<Pm *>(ctx);
  Record rec{op, {args[0], args[1], args[2]}, fs_logr_position(&pm.r)};
  pm.replayed.push_back(rec);
}

void start(Pm &pm, efs_device_t d, int want_fresh) {
  pm.dev = d;
  pm.sb = fs_pm_super{};
  pm.sb.buf = sb_buffer();
  int fresh = -1;
  fs_pm_super_mount(&pm.sb, d, &fresh);
  ASSERT_EQ(want_fresh, fresh);
  fs_logr_init(&pm.r, &pm.sb, fresh);
  fs_pm_log_init(&pm.log, d, write_page, &pm);
  if (!fresh) fs_logr_replay(&pm.r, &pm.log, on_record, &pm);
  reserve(pm);
}

// Records without the end markers, as the writer appended them.
std::vector<Record> replayed_records(const Pm &pm) {
  std::vector<Record> out;
  for (const Record &r : pm.replayed)
    if (r.op != FS_PM_LOG_EOP_OLD) out.push_back(r);
  return out;
}

std::vector<Record> append_mixed(Pm &pm, uint32_t n, uint32_t seed) {
  static const uint8_t ops[] = {FS_PM_LOG_BEGIN, FS_PM_LOG_WRITTEN, FS_PM_LOG_REWRITTEN, FS_PM_LOG_COUNTER,
                                FS_PM_LOG_GARBAGE, FS_PM_LOG_END};
  std::vector<Record> out;
  for (uint32_t i = 0; i < n; ++i) {
    Record r{ops[(i + seed) % 6], {seed * 100000 + i, i * 7u, 0xA5A50000u | i}, 0};
    fs_pm_log_append(&pm.log, r.op, r.args);
    out.push_back(r);
  }
  return out;
}

// Programs log page `from` of the first log block again at index `to`;
// with `alter` one argument octet changes and the CRC is made good again.
void copy_log_page(efs_device_t d, uint32_t from, uint32_t to, bool alter) {
  const uint32_t base = kLogFirstBlock * kPagesPerBlock;
  std::vector<uint8_t> raw(kPageSize);
  ASSERT_EQ(0, d->ops.read_page(d, base + from, raw.data()));
  if (alter) {
    raw[9] ^= 0x01;
    uint32_t marker = 8;
    while (raw[marker] != FS_PM_LOG_EOP) marker += 1 + 4 * (raw[marker] >> 6);
    const uint16_t crc = crc_16_l_step(crc_16_l_step(0, raw.data(), 4), raw.data() + 8, marker - 7);
    raw[marker + 1] = uint8_t(crc);
    raw[marker + 2] = uint8_t(crc >> 8);
  }
  ASSERT_EQ(0, d->ops.write_page(d, base + to, raw.data()));
}

TEST(PmLog, RecordsSpanningPagesComeBackInOrderAtMount) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    const auto want = append_mixed(pm, 1000, 1);
    fs_pm_log_flush(&pm.log);
    EXPECT_GE(pm.programs, 3u);
    const uint32_t seq = pm.log.seq;
    EXPECT_EQ(pm.programs, seq);

    Pm m;
    start(m, d, 0);
    EXPECT_EQ(want, replayed_records(m));
    EXPECT_EQ(pm.programs, fs_pm_log_written_count(&m.log));
    EXPECT_EQ(seq, m.log.seq);
    // Every record was handed out with the page it was found in.
    EXPECT_EQ(kLogFirstBlock * kPagesPerBlock + 1, m.replayed.front().page);
    // The writer goes on after the replayed pages.
    EXPECT_EQ(pm.programs + 1, fs_pm_log_next_page(&m.log) & (kPagesPerBlock - 1));
    append_mixed(m, 3, 2);
    fs_pm_log_flush(&m.log);
    EXPECT_EQ(seq + 1, m.log.seq);
  }));
}

TEST(PmLog, APageCarriesRecordsUpToFourOctetsBeforeItsEnd) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    // Flushing a log page with no record programs nothing.
    const uint32_t before = pm.programs;
    EXPECT_EQ(8u, fs_pm_log_flush(&pm.log));
    EXPECT_EQ(before, pm.programs);
    EXPECT_EQ(0u, pm.log.seq);

    // 2,036 one-octet records fill a 2,048-octet page exactly; the next one
    // starts the following page.
    for (uint32_t i = 0; i < kPageSize - 12 + 1; ++i) fs_pm_log_append(&pm.log, FS_PM_LOG_BEGIN, nullptr);
    EXPECT_EQ(1u, pm.programs);
    EXPECT_EQ(9u, pm.log.offset);
    fs_pm_log_flush(&pm.log);

    std::vector<uint8_t> raw(kPageSize);
    ASSERT_EQ(0, d->ops.read_page(d, kLogFirstBlock * kPagesPerBlock + 1, raw.data()));
    EXPECT_EQ(1u, fs_bytes::get32(raw.data()));
    EXPECT_EQ(0xFFFFFFFFu, fs_bytes::get32(raw.data() + 4));
    EXPECT_EQ(FS_PM_LOG_EOP, raw[kPageSize - 4]);
    EXPECT_EQ(0, raw[kPageSize - 1]);

    Pm m;
    start(m, d, 0);
    ASSERT_EQ(3u, m.replayed.size() - (kPageSize - 12));  // two end markers, one record on page 2
    EXPECT_EQ(FS_PM_LOG_EOP_OLD, m.replayed[kPageSize - 12].op);
  }));
}

TEST(PmLog, RoomKeepsRelatedRecordsInOnePage) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    // `spare`: octets left beyond what the records and the page end need.
    // 0x8A (9 octets) and 0xC6 (13 octets) need 22 + 4 octets.
    for (const int spare : {1, 0, -1}) {
      SCOPED_TRACE(spare);
      fs_pm_log_flush(&pm.log);
      while (kPageSize - pm.log.offset > uint32_t(26 + spare)) fs_pm_log_append(&pm.log, FS_PM_LOG_BEGIN, nullptr);
      ASSERT_EQ(uint32_t(26 + spare), kPageSize - pm.log.offset);
      const uint32_t programs = pm.programs;
      fs_pm_log_room2(&pm.log, FS_PM_LOG_PT_REWRITE, FS_PM_LOG_PT_MOVED);
      EXPECT_EQ(spare < 0 ? programs + 1 : programs, pm.programs);
      // The same for three 0x4E records (15 + 4 octets).
      fs_pm_log_flush(&pm.log);
      while (kPageSize - pm.log.offset > uint32_t(19 + spare)) fs_pm_log_append(&pm.log, FS_PM_LOG_BEGIN, nullptr);
      const uint32_t programs2 = pm.programs;
      fs_pm_log_room(&pm.log, FS_PM_LOG_GARBAGE, 3);
      EXPECT_EQ(spare < 0 ? programs2 + 1 : programs2, pm.programs);
    }
  }));
}

TEST(PmLog, ATornLogPageIsSkippedAndTheLogGoesOnAfterIt) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    auto want = append_mixed(pm, 400, 1);  // two log pages
    fs_pm_log_flush(&pm.log);
    ASSERT_EQ(2u, pm.programs);
    append_mixed(pm, 50, 9);
    hw_nand_cut_power_after(0, 900);
    fs_pm_log_flush(&pm.log);
    hw_nand_power_restore();

    Pm m;
    start(m, d, 0);
    EXPECT_EQ(want, replayed_records(m));
    EXPECT_EQ(2u, fs_pm_log_written_count(&m.log));
    const uint32_t torn = kLogFirstBlock * kPagesPerBlock + 3;
    EXPECT_EQ(torn + 1, fs_pm_log_next_page(&m.log));
    // The next page reuses the torn page's sequence number; a later mount
    // accepts the step over the torn page.
    auto more = append_mixed(m, 20, 4);
    fs_pm_log_flush(&m.log);
    EXPECT_EQ(3u, m.log.seq);

    Pm n;
    start(n, d, 0);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, replayed_records(n));
  }));
}

TEST(PmLog, SequenceNumbersWrapToOneAndRepeatedPagesReplayOnce) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    pm.log.seq = FS_PM_LOG_SEQ_LAST - 1;
    std::vector<Record> want;
    for (uint32_t i = 0; i < 3; ++i) {
      auto r = append_mixed(pm, 5, i);
      want.insert(want.end(), r.begin(), r.end());
      fs_pm_log_flush(&pm.log);
    }
    EXPECT_EQ(2u, pm.log.seq);  // 0xFFFFFFFE, 1, 2
    // The last page programmed once more into the next page, as after a
    // program reported failed that had reached the cells.
    const uint32_t last = kLogFirstBlock * kPagesPerBlock + 3;
    copy_log_page(d, 3, 4, false);

    Pm m;
    start(m, d, 0);
    EXPECT_EQ(want, replayed_records(m));
    EXPECT_EQ(3u, fs_pm_log_written_count(&m.log));
    EXPECT_EQ(2u, m.log.seq);
    EXPECT_EQ(last + 2, fs_pm_log_next_page(&m.log));
  }));
}

TEST(PmLog, TheLogWrapsAroundTheRegionAndTheRingAroundItsEntries) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    Pm pm;
    start(pm, d, 1);
    // Twenty laps' worth of the ring and more than two of the region
    // (8 blocks of 63 log pages), folding all but the 5 newest pages.
    std::vector<std::vector<Record>> pages;
    for (uint32_t i = 0; i < 1200; ++i) {
      pages.push_back(append_mixed(pm, 1 + i % 7, i));
      fs_pm_log_flush(&pm.log);
      reserve(pm);
      while (fs_pm_log_written_count(&pm.log) > 5) fs_pm_log_retire(&pm.log);
    }
    EXPECT_EQ(1200u, pm.log.seq);
    // A copy is on flash with the log head of the unretired pages.
    while (pm.slot == kNone) reserve_one(pm);
    commit(pm);
    std::vector<Record> want;
    for (size_t i = pages.size() - 5; i < pages.size(); ++i) want.insert(want.end(), pages[i].begin(), pages[i].end());

    Pm m;
    start(m, d, 0);
    EXPECT_EQ(want, replayed_records(m));
    EXPECT_EQ(5u, fs_pm_log_written_count(&m.log));
    EXPECT_EQ(1200u, m.log.seq);
  }));
}

TEST(PmLog, BadBlocksOfTheLogRegionArePassedOver) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    // Block 57 is bad from the start, block 59 fails to erase when the log
    // enters it, and a log-page program fails on page 5 of block 60. The 20
    // newest pages stay unfolded, so the log head of the copy written after
    // the failure still lies before it.
    const uint32_t failing = (kLogFirstBlock + 4) * kPagesPerBlock + 5;
    ASSERT_EQ(0, d->ops.mark_block_bad(d, kLogFirstBlock + 1));
    hw_nand_fail_erase(pmtest::chip_block(kLogFirstBlock + 3), 1);
    Pm pm;
    start(pm, d, 1);
    EXPECT_EQ(1, fs_logr_is_bad(&pm.r, kLogFirstBlock + 1));
    std::vector<Record> all;
    bool failed = false;
    for (uint32_t i = 0; i < 63 * 2 + 4 + 30; ++i) {
      if (fs_pm_log_next_page(&pm.log) == failing) {
        hw_nand_fail_program(pmtest::chip_block(kLogFirstBlock + 4), 1);
        failed = true;
      }
      auto r = append_mixed(pm, 4, i);
      all.insert(all.end(), r.begin(), r.end());
      fs_pm_log_flush(&pm.log);
      reserve(pm);
      while (fs_pm_log_written_count(&pm.log) > 20) fs_pm_log_retire(&pm.log);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(FS_DEVICE_BAD_BLOCK, d->ops.bad_block_check(d, kLogFirstBlock + 3));
    EXPECT_EQ(1, fs_logr_is_bad(&pm.r, kLogFirstBlock + 3));
    EXPECT_EQ(1, fs_logr_is_bad(&pm.r, kLogFirstBlock + 4));
    EXPECT_EQ(0, d->ops.bad_block_check(d, kLogFirstBlock + 4));

    // The mount replays the newest records without a gap, including the
    // pages of block 60 before the failed one and everything after it.
    Pm m;
    start(m, d, 0);
    const auto got = replayed_records(m);
    ASSERT_GE(got.size(), 20u * 4);
    ASSERT_LE(got.size(), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - got.size()));
    bool before_failure = false;
    for (const Record &r : m.replayed) {
      const uint32_t b = r.page / kPagesPerBlock;
      ASSERT_TRUE(b != kLogFirstBlock + 1 && b != kLogFirstBlock + 3) << r.page;
      ASSERT_FALSE(b == kLogFirstBlock + 4 && r.page >= failing) << r.page;
      if (b == kLogFirstBlock + 4) before_failure = true;
    }
    EXPECT_TRUE(before_failure);
    EXPECT_EQ(kLogFirstBlock + 5, fs_pm_log_next_page(&m.log) / kPagesPerBlock);
    // The block that failed a program keeps its bit across the mount.
    EXPECT_EQ(1, fs_logr_is_bad(&m.r, kLogFirstBlock + 4));
  }));
}

TEST(PmLog, RingBookkeeping) {
  EXPECT_EQ(0, pmtest::run_on_nand([](efs_device_t d) {
    fs_pm_log log;
    fs_pm_log_init(&log, d, nullptr, nullptr);
    EXPECT_EQ(kNone, fs_pm_log_retire(&log));
    const uint32_t b = 57 * kPagesPerBlock;
    for (uint32_t i = 60; i < 64; ++i) fs_pm_log_reserve(&log, b + i);
    for (uint32_t i = 1; i < 5; ++i) fs_pm_log_reserve(&log, b + kPagesPerBlock + i);
    EXPECT_EQ(8u, fs_pm_log_reserved_count(&log));
    // The next page lies in the dropped block: it is passed over and the
    // other three entries of the block leave the ring.
    fs_pm_log_drop_block(&log, 57);
    EXPECT_EQ(1u, fs_pm_log_written_count(&log));
    EXPECT_EQ(4u, fs_pm_log_reserved_count(&log));
    EXPECT_EQ(5u, log.count);
    EXPECT_EQ(b + kPagesPerBlock + 1, fs_pm_log_next_page(&log));
    EXPECT_EQ(b + 60, fs_pm_log_retire(&log));
    // A block without the next page loses only its reserved entries.
    fs_pm_log_reserve(&log, b + 2 * kPagesPerBlock + 1);
    fs_pm_log_drop_block(&log, 59);
    EXPECT_EQ(4u, fs_pm_log_reserved_count(&log));
    EXPECT_EQ(b + kPagesPerBlock + 1, fs_pm_log_next_page(&log));
  }));
}

struct FatalCase {
  const char *name;
  void (*body)(efs_device_t d);
};

// Writes `pages` log pages, programs a copy of log page `from` (index in
// the first log block) at `to`, changed and with its CRC made good when
// `alter`, and mounts.

const FatalCase kFatal[] = {
    {"flush with no reserved page",
     [](efs_device_t d) {
       fs_pm_log log;
       fs_pm_log_init(&log, d, write_page, nullptr);
       fs_pm_log_append(&log, FS_PM_LOG_BEGIN, nullptr);
       fs_pm_log_flush(&log);
     }},
    {"a record with arguments and no argument array",
     [](efs_device_t d) {
       fs_pm_log log;
       fs_pm_log_init(&log, d, nullptr, nullptr);
       fs_pm_log_append(&log, FS_PM_LOG_WRITTEN, nullptr);
     }},
    {"a 71st ring entry",
     [](efs_device_t d) {
       fs_pm_log log;
       fs_pm_log_init(&log, d, nullptr, nullptr);
       for (uint32_t i = 1; i <= FS_PM_LOG_RING; ++i) fs_pm_log_reserve(&log, i);
     }},
    {"next page with none reserved",
     [](efs_device_t d) {
       fs_pm_log log;
       fs_pm_log_init(&log, d, nullptr, nullptr);
       fs_pm_log_next_page(&log);
     }},
    {"oldest page with none written",
     [](efs_device_t d) {
       fs_pm_log log;
       fs_pm_log_init(&log, d, nullptr, nullptr);
       fs_pm_log_reserve(&log, 5);
       fs_pm_log_oldest_page(&log);
     }},
    {"the log region runs into the log head",
     [](efs_device_t d) {
       // The superblock's log head stays on the first log page while the
       // ring lets every page go.
       static Pm pm;
       pm.commits = false;
       start(pm, d, 1);
       fs_pm_super_set32(&pm.sb, FS_PM_SUPER_OFF_LOG_HEAD, kLogFirstBlock * kPagesPerBlock + 1);
       for (;;) {
         append_mixed(pm, 2, 0);
         fs_pm_log_flush(&pm.log);
         fs_pm_log_retire(&pm.log);
         reserve(pm);
       }
     }},
};

// A log whose sequence breaks cannot be replayed: whatever the pages of
// another lap or the second page under one number held, the records the
// mapping needs are not all there. The mount formats, and only after the
// damage hook has seen the device as it was.
TEST(PmLog, ABrokenSequenceFormatsAfterTheDamageHookSawTheDamagedLog) {
  struct Case {
    const char *what;
    uint32_t pages, from, to;
    bool alter;
  };
  const Case cases[] = {
      {"a break in the sequence numbers", 5, 2, 6, false},  // sequence 2 after 5
      {"a different page under a repeated sequence number", 3, 3, 4, true},
  };
  static efs_device_t dev;
  static uint32_t victim;
  static std::string what;
  static uint32_t seq_seen;
  static bool erased;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case runs on a chip of its own, in a child; the child's output
  // names what did not hold.
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EXIT(
        {
          pmtest::run_on_nand([&](efs_device_t d) {
            static Pm pm;
            start(pm, d, 1);
            for (uint32_t i = 0; i < tc.pages; ++i) {
              append_mixed(pm, 2, i);
              fs_pm_log_flush(&pm.log);
              reserve(pm);
            }
            copy_log_page(d, tc.from, tc.to, tc.alter);
            dev = d;
            victim = kLogFirstBlock * kPagesPerBlock + tc.to;
            efs_set_damage_hook([](const char *w) {
              what = w;
              std::vector<uint8_t> raw(kPageSize);
              if (dev->ops.read_page(dev, victim, raw.data()) == 0) std::memcpy(&seq_seen, raw.data(), 4);
            });
            static Pm m;
            start(m, d, 1);
            efs_set_damage_hook(nullptr);
            erased = d->ops.is_erased(d, victim) == 1;
          });
          std::fprintf(stderr, "damage \"%s\", sequence seen %u, erased after %d\n", what.c_str(), seq_seen, erased);
          std::exit(what == "log records lost" && seq_seen == tc.from && erased && !::testing::Test::HasFailure() ? 0
                                                                                                              : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Stray writes over every erased page leave a log with no end: the walk
// from the log head comes round the region without finding where the log
// stops. That is damage like a lost record: the mount formats, loudly,
// and does not stop.
TEST(PmLog, ALogWithNoEndFormatsAsDamage) {
  static std::string what;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pmtest::run_on_nand([&](efs_device_t d) {
          static Pm pm;
          start(pm, d, 1);
          for (uint32_t i = 0; i < 3; ++i) {
            append_mixed(pm, 2, i);
            fs_pm_log_flush(&pm.log);
            reserve(pm);
          }
          std::vector<uint8_t> garbage(kPageSize, 0x5A);
          for (uint32_t p = kLogFirstBlock * kPagesPerBlock; p < pmtest::kPartitionBlocks * kPagesPerBlock; ++p)
            if (d->ops.is_erased(d, p) == 1) {
              ASSERT_EQ(0, d->ops.write_page(d, p, garbage.data()));
            }
          efs_set_damage_hook([](const char *w) { what = w; });
          static Pm m;
          start(m, d, 1);
          efs_set_damage_hook(nullptr);
        });
        std::fprintf(stderr, "damage \"%s\"\n", what.c_str());
        std::exit(what == "log records lost" && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PmLogFatal, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase &fc : kFatal) {
    SCOPED_TRACE(fc.name);
    EXPECT_EXIT(
        {
          pmtest::run_on_nand([&](efs_device_t d) { fc.body(d); });
          std::exit(0);
        },
        ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL");
  }
}

}  // namespace
