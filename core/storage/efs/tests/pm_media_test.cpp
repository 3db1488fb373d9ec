// The file system on a misbehaving NAND: the file API over the page
// manager over the chip model, with bit flips, uncorrectable pages and
// grown bad blocks injected. Every case writes a set of files and an item
// in one process, runs the fault in a second one and checks the committed
// contents in a third, each a fresh process on the same image file (as
// resets would), so nothing survives in RAM between them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_api_harness.h"
#include "efs_internal.h"
#include "err.h"
#include "fs_efs2.h"
#include "fs_pm_internal.h"
#include "fs_pm_super.h"
#include "hw/nand.h"
#include "pm_core_harness.h"

namespace {

using pmcore::kBlocks;
using pmcore::kPage;
using pmcore::kPpb;

constexpr uint32_t kChipPagesBefore = HW_NAND_EFS2APPS_START * kPpb;  // chip page of partition page 0
constexpr uint32_t kCodewordRaw = 528;  // raw codeword of the 4-bit ECC: 516 user octets, parity, padding
constexpr uint32_t kCodewords = 4;
constexpr uint32_t kStrength = 4;       // bits the ECC corrects per codeword
constexpr uint32_t kHeadBytes = 16;     // unique start of every file chunk
constexpr uint32_t kLogBlocks = 8;
constexpr int kChildFailed = 1;

using Files = std::map<std::string, std::string>;

// A chunk of `page` octets per device page: a unique head (file seed and
// chunk index) and pseudo-random filler, so a chunk can be found on the
// device by its head.
std::string content(uint32_t seed, uint32_t size) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  for (uint32_t c = 0; c * kPage < size; c++) {
    char head[kHeadBytes + 1];
    std::snprintf(head, sizeof head, "media%05u/%05u", seed % 100000, c);
    s.replace(c * kPage, std::min<uint32_t>(kHeadBytes, size - c * kPage), head, kHeadBytes);
  }
  return s;
}

std::string chunk_head(uint32_t seed, uint32_t chunk) {
  return content(seed, (chunk + 1) * kPage).substr(chunk * kPage, kHeadBytes);
}

void write_files(const Files &files) {
  for (const auto &[path, data] : files) ASSERT_EQ(0, efsapi::put_file(path.c_str(), data)) << path;
}

void expect_files(const Files &files) {
  for (const auto &[path, data] : files) {
    const std::string got = efsapi::read_all(path.c_str());
    EXPECT_TRUE(got == data) << path << ": " << got.size() << " octets read, " << data.size() << " written";
  }
}

// The file system's set of committed contents of a case: files A and B
// (A written twice, so its first contents lie as garbage on the device) and
// an item.
constexpr uint32_t kSeedOldA = 11, kSeedA = 12, kSeedB = 13, kSeedC = 14;
constexpr uint32_t kFilePages = 5;
const char kItemPath[] = "/item";
const char kItemValue[] = "item value that must survive";

Files base_files() {
  return {{"/a", content(kSeedA, kFilePages * kPage)}, {"/b", content(kSeedB, 3 * kPage + 100)}};
}

void expect_item() {
  char v[sizeof kItemValue] = {};
  EXPECT_EQ(static_cast<int>(sizeof kItemValue), efs_get(kItemPath, v, sizeof v));
  EXPECT_STREQ(kItemValue, v);
}

// First process: format, then the committed contents; `extra` runs before
// the final sync (more transactions when a case needs the log to advance).
void write_base(const std::function<void()> &extra = nullptr) {
  ASSERT_EQ(0, efsapi::put_file("/a", content(kSeedOldA, kFilePages * kPage)));
  ASSERT_EQ(0, efs_sync("/"));
  write_files(base_files());
  ASSERT_EQ(0, efs_put(kItemPath, kItemValue, sizeof kItemValue, EFS_O_CREAT, 0644));
  if (extra) extra();
  ASSERT_EQ(0, efs_sync("/"));
}

// Rewrites a scratch file until `pages` device pages went through it, then
// runs the full-collection pass, so the collector visits every block.
void churn_and_collect(uint32_t pages) {
  const uint32_t per = 8;
  for (uint32_t done = 0, i = 0; done < pages; done += per, i++)
    ASSERT_EQ(0, efsapi::put_file("/churn", content(1000 + i % 7, per * kPage)));
  ASSERT_EQ(0, efs_unlink("/churn"));
  ASSERT_EQ(0, efs_sync("/"));
  int steps = 0;
  int rc;
  while ((rc = efs_full_gc_step("/")) == 1) ASSERT_LT(++steps, 1 << 16) << "the full-collection pass never ends";
  ASSERT_EQ(0, rc);
  ASSERT_EQ(0, efs_sync("/"));
}

// The last check of every case: everything committed is there, the
// item too, and the file system takes new data.
void expect_committed(const Files &files) {
  expect_files(files);
  expect_item();
  const std::string after = content(99, 2 * kPage);
  ASSERT_EQ(0, efsapi::put_file("/after", after));
  ASSERT_EQ(0, efs_sync("/"));
  EXPECT_TRUE(efsapi::read_all("/after") == after);
}

// Runs one process of a case: the chip from the image file, `before` on
// the flash device before the file system mounts, then the file system
// and `body`. -> the child's exit code (0: no failure, 70: a fatal error).
int in_fresh_process(const std::string &image, const std::function<void(efs_device_t)> &before,
                     const std::function<void(efs_device_t)> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = pmcore::run_on_nand(image, [&](efs_device_t d) {
      if (before) before(d);
      if (::testing::Test::HasFailure()) return;
      efsapi::start_fs();  // on the flash partition
      if (body) body(d);
    });
    std::fflush(nullptr);
    _exit(rc != 0 ? rc : ::testing::Test::HasFailure() ? kChildFailed : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fresh image for the test case.
std::string fresh_image() {
  const std::string path = pmcore::image_path();
  std::remove(path.c_str());
  return path;
}

hw_nand_stats stats() {
  hw_nand_stats s{};
  hw_nand_get_stats(&s);
  return s;
}

// Partition pages whose contents start with `head` (every copy: the live
// one and garbage the collector has not erased yet).
std::vector<uint32_t> pages_holding(efs_device_t d, const std::string &head) {
  std::vector<uint32_t> out;
  std::vector<uint8_t> buf(kPage);
  for (uint32_t p = 0; p < kBlocks * kPpb; p++)
    if (d->ops.read_page(d, p, buf.data()) == 0 && std::memcmp(buf.data(), head.data(), kHeadBytes) == 0)
      out.push_back(p);
  return out;
}

// Partition pages that are programmed (not erased).
std::vector<uint32_t> programmed_pages(efs_device_t d) {
  std::vector<uint32_t> out;
  for (uint32_t p = 0; p < kBlocks * kPpb; p++)
    if (d->ops.is_erased(d, p) == 0) out.push_back(p);
  return out;
}

// Flips `bits` cells in codeword `cw` of a partition page (user octets,
// distinct cells).
void flip(uint32_t page, uint32_t cw, uint32_t bits) {
  for (uint32_t i = 0; i < bits; i++)
    ASSERT_EQ(0, hw_nand_inject_bitflip(kChipPagesBefore + page, cw * kCodewordRaw + 7 + 61 * i, i % 8))
        << "page " << page;
}

// The newest superblock copy (partition page), and how many valid copies
// the log region holds.
uint32_t newest_superblock(efs_device_t d, uint32_t *copies) {
  std::vector<uint8_t> buf(kPage);
  uint32_t best = pmcore::kNone, best_age = 0;
  *copies = 0;
  for (uint32_t b = kBlocks - kLogBlocks; b < kBlocks; b++) {
    if (d->ops.read_page(d, b * kPpb, buf.data()) != 0 || !fs_pm_super_check(buf.data(), 1, kBlocks, kPpb, kPage))
      continue;
    ++*copies;
    const uint32_t age = buf[FS_PM_SUPER_OFF_AGE] | buf[FS_PM_SUPER_OFF_AGE + 1] << 8;
    if (best == pmcore::kNone || fs_pm_age_newer(best_age, age)) {
      best = b * kPpb;
      best_age = age;
    }
  }
  return best;
}

// ---- correctable bit flips ---------------------------------------------------------------

// Flips up to the ECC strength in programmed pages spread over the whole
// partition (data, page table, log) and in the newest superblock copy:
// the driver reads each page as it was written and the controller counts
// the corrected bits; mount, reads and the collector's copies all see
// clean data, and so does the next process, whose pages still hold the
// flips the collector did not erase.
TEST(PmMedia, FlipsWithinTheEccStrengthAreCorrectedEverywhere) {
  // The flip table holds about a thousand cells: the strength in the
  // first codeword and one in each other, on this many pages.
  constexpr uint32_t kFlippedPages = 120;
  const std::string image = fresh_image();
  const Files files = base_files();
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) { write_base(); }));

  auto flip_spread = [](efs_device_t d) {
    std::vector<uint32_t> pages = programmed_pages(d);
    ASSERT_GT(pages.size(), 20u);
    const size_t stride = (pages.size() + kFlippedPages - 1) / kFlippedPages;
    std::vector<uint32_t> victims;
    for (size_t i = 0; i < pages.size(); i += stride) victims.push_back(pages[i]);
    uint32_t copies = 0;
    const uint32_t sb = newest_superblock(d, &copies);
    ASSERT_NE(pmcore::kNone, sb);
    if (std::find(victims.begin(), victims.end(), sb) == victims.end()) victims.push_back(sb);
    // One page read before and after its flips: the same octets, and
    // exactly the flips corrected.
    std::vector<uint8_t> before(kPage), after(kPage);
    ASSERT_EQ(0, d->ops.read_page(d, sb, before.data()));
    for (uint32_t p : victims) {
      flip(p, 0, kStrength);
      for (uint32_t cw = 1; cw < kCodewords; cw++) flip(p, cw, 1);
      if (::testing::Test::HasFailure()) return;
    }
    const hw_nand_stats s0 = stats();
    EXPECT_EQ(0, d->ops.read_page(d, sb, after.data()));
    const hw_nand_stats s1 = stats();
    EXPECT_TRUE(before == after);
    EXPECT_EQ(kStrength + kCodewords - 1, s1.corrected_bits - s0.corrected_bits);
    EXPECT_EQ(s0.uncorrectable, s1.uncorrectable);
  };
  auto read_and_collect = [&](efs_device_t) {
    expect_files(files);
    expect_item();
    EXPECT_GT(stats().corrected_bits, 0u);
    // The collector copies flipped pages into fresh ones.
    churn_and_collect(kBlocks * kPpb);
    expect_files(files);
    EXPECT_EQ(0u, stats().uncorrectable);
  };
  ASSERT_EQ(0, in_fresh_process(image, flip_spread, read_and_collect));

  auto check = [&](efs_device_t) {
    expect_committed(files);
    EXPECT_EQ(0u, stats().uncorrectable);
  };
  ASSERT_EQ(0, in_fresh_process(image, nullptr, check));
  std::remove(image.c_str());
}

// ---- uncorrectable pages -----------------------------------------------------------------

// Pages whose flips exceed the ECC (the driver reads them as a failure)
// where the file system keeps another good copy of what they held: the
// old contents of a rewritten file (garbage the collector erases without
// reading), and the newest superblock copy (the mount takes the one
// before it and replays the log from its head).
TEST(PmMedia, UncorrectablePagesWithAGoodCopyElsewhereLoseNoCommittedData) {
  struct Case {
    const char *what;
    std::function<std::vector<uint32_t>(efs_device_t)> victims;
  };
  const Case cases[] = {
      {"the old copy of a rewritten file",
       [](efs_device_t d) {
         std::vector<uint32_t> v;
         for (uint32_t c = 0; c < kFilePages; c++)
           for (uint32_t p : pages_holding(d, chunk_head(kSeedOldA, c))) v.push_back(p);
         return v;
       }},
      {"the newest superblock copy",
       [](efs_device_t d) {
         uint32_t copies = 0;
         const uint32_t newest = newest_superblock(d, &copies);
         EXPECT_GE(copies, 2u) << "the log never reached a second block";
         return newest == pmcore::kNone ? std::vector<uint32_t>{} : std::vector<uint32_t>{newest};
       }},
  };
  const Files files = base_files();
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string image = fresh_image();
    // Enough transactions for the log to pass into further blocks, each
    // leaving a superblock copy.
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) {
                write_base([] {
                  for (int i = 0; i < 80; i++) ASSERT_EQ(0, efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644));
                });
              }));
    ASSERT_EQ(0, in_fresh_process(
                     image,
                     [&](efs_device_t d) {
                       const std::vector<uint32_t> victims = tc.victims(d);
                       ASSERT_FALSE(victims.empty());
                       std::vector<uint8_t> buf(kPage);
                       for (uint32_t p : victims) {
                         flip(p, 1, kStrength + 1);
                         const hw_nand_stats s0 = stats();
                         EXPECT_EQ(FLASH_DEVICE_FAIL, d->ops.read_page(d, p, buf.data())) << "page " << p;
                         EXPECT_EQ(s0.uncorrectable + 1, stats().uncorrectable) << "page " << p;
                       }
                     },
                     [&](efs_device_t) {
                       expect_files(files);
                       expect_item();
                       churn_and_collect(kBlocks * kPpb);
                       expect_files(files);
                     }));
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t) { expect_committed(files); }));
    std::remove(image.c_str());
  }
}

// A live data page that becomes unreadable has no other copy: a read that
// reaches it fails with the I/O error (the pages before it still read),
// never hands out erased octets or data of another page as the file's,
// and the collector moves it as erased octets.
TEST(PmMedia, AnUnreadableLiveDataPageIsAnIoErrorAndTheCollectorMovesIt) {
  const std::string image = fresh_image();
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) { write_base(); }));
  const std::string b = base_files().at("/b");
  std::string moved = b;
  std::fill(moved.begin() + kPage, moved.begin() + 2 * kPage, '\xFF');
  ASSERT_EQ(0, in_fresh_process(
                   image,
                   [](efs_device_t d) {
                     const std::vector<uint32_t> live = pages_holding(d, chunk_head(kSeedB, 1));
                     ASSERT_EQ(1u, live.size());
                     flip(live[0], 1, kStrength + 1);
                   },
                   [&](efs_device_t) {
                     const int fd = efs_open("/b", EFS_O_RDONLY, 0);
                     ASSERT_GE(fd, 0);
                     std::string got(b.size(), '\0');
                     EXPECT_EQ(static_cast<int32_t>(kPage), efs_read(fd, got.data(), b.size()));
                     EXPECT_EQ(b.substr(0, kPage), got.substr(0, kPage));
                     EXPECT_EQ(-1, efs_read(fd, got.data(), b.size()));
                     EXPECT_EQ(EFS_EIO, efs_errno);
                     EXPECT_EQ(-1, efs_read(fd, got.data(), b.size())) << "a failure is reported again";
                     efs_close(fd);
                     churn_and_collect(kBlocks * kPpb);
                     EXPECT_EQ(moved, efsapi::read_all("/b"));
                   }));
  std::remove(image.c_str());
}

// ---- metadata pages that cannot be read ----------------------------------------------------

// What the writing process hands to the next ones: the partition page to
// make unreadable, and for a directory leaf an item it names and one it
// does not.
struct Shared {
  uint32_t page;
  char victim[16];
  char survivor[16];
};
Shared *g_shared = nullptr;

// Where the file system keeps one of its own clusters: the partition page
// holding it.
uint32_t page_of_cluster(uint32_t cluster) {
  return fs_pm_pt_lookup(reinterpret_cast<fs_pm *>(g_efs2.buf->pm), cluster);
}

uint32_t inode_cluster_of(const char *path) {
  struct efs_stat st{};
  EXPECT_EQ(0, efs_stat(path, &st)) << path;
  return st.st_ino >> g_efs2.inode_shift;
}

// A metadata page that cannot be read is an I/O error on every call that
// needs it, never erased octets taken for an inode, a directory node, an
// index or the free-cluster map, so nothing is lost or overwritten behind a
// success; everything else keeps working, in this process and the next.
TEST(PmMedia, UnreadableMetadataIsAnIoErrorOnTheCallThatNeedsIt) {
  const std::string late = content(kSeedC, 3 * kPage);
  const std::string big = content(kSeedC + 1, 16 * kPage);  // past the 13 direct clusters
  struct Case {
    const char *what;
    // -> the cluster to make unreadable, on the mounted file system.
    std::function<uint32_t()> cluster;
    // Runs on the damaged file system (twice: the faulting process and
    // the next), between checks that the base files are all there.
    std::function<void()> check;
  };
  const Case cases[] = {
      {"an inode other than the root's",
       [] { return inode_cluster_of("/late"); },
       [] {
         struct efs_stat st{};
         EXPECT_EFS_FAIL(efs_stat("/late", &st), EFS_EIO);
         EXPECT_EFS_FAIL(efs_open("/late", EFS_O_RDONLY, 0), EFS_EIO);
         EXPECT_EFS_FAIL(efs_unlink("/late"), EFS_EIO);
         EXPECT_EFS_FAIL(efs_rename("/late", "/moved"), EFS_EIO);
       }},
      {"an index cluster of a large file",
       [] {
         fs_efs2_inode inode;
         zelt_pimutex_guard g(fs_global_mutex());
         const uint32_t c = inode_cluster_of("/big");
         struct efs_stat st{};
         efs_stat("/big", &st);
         const uint8_t *d = fs_buffer_read_cluster(g_efs2.buf, c);
         std::memcpy(inode, d + (st.st_ino & g_efs2.inode_mask) * kFsInodeBytes, sizeof inode);
         fs_buffer_release(g_efs2.buf, c);
         return le32(inode + kInoPtrs + 4 * kEfs2Direct);
       },
       [&big] {
         const int fd = efs_open("/big", EFS_O_RDWR, 0);
         ASSERT_GE(fd, 0);
         std::string got(big.size(), '\0');
         EXPECT_EQ(static_cast<int32_t>(kEfs2Direct * kPage), efs_read(fd, got.data(), big.size()));
         EXPECT_TRUE(got.substr(0, kEfs2Direct * kPage) == big.substr(0, kEfs2Direct * kPage));
         EXPECT_EFS_FAIL(efs_read(fd, got.data(), big.size()), EFS_EIO);
         // Writing behind the index would have given the file new clusters
         // beside its old ones.
         EXPECT_EQ(static_cast<int32_t>(kEfs2Direct * kPage + 5), efs_lseek(fd, kEfs2Direct * kPage + 5, 0));
         EXPECT_EFS_FAIL(efs_write(fd, "x", 1), EFS_EIO);
         EXPECT_EFS_FAIL(efs_ftruncate(fd, kPage), EFS_EIO);
         efs_close(fd);
       }},
      {"a leaf of the directory database",
       [] {
         // The second leaf (the first holds the root's own "." entry, which
         // every path starts from); one of its items and one of the first
         // leaf's are handed on.
         zelt_pimutex_guard g(fs_global_mutex());
         const uint32_t root = fs_buffer_get_counter(g_efs2.buf, FS_BUF_CTR_DB_ROOT);
         const uint8_t *d = fs_buffer_read_cluster(g_efs2.buf, root);
         EXPECT_EQ(1u, d[17]) << "the database is one level deep";
         const uint32_t first = le32(d + FS_DB_HEADER_BYTES);
         const uint32_t second = le32(d + FS_DB_HEADER_BYTES + 5 + d[FS_DB_HEADER_BYTES + 4]);
         fs_buffer_release(g_efs2.buf, root);
         auto an_item = [](uint32_t leaf, char *out) {
           const uint8_t *l = fs_buffer_read_cluster(g_efs2.buf, leaf);
           const uint32_t used = l[8] | l[9] << 8;
           for (uint32_t off = 0; off < used; off += 2u + l[FS_DB_HEADER_BYTES + off] + l[FS_DB_HEADER_BYTES + off + 1]) {
             const uint8_t *e = l + FS_DB_HEADER_BYTES + off;
             if (e[0] > 6 && e[0] < 12 && e[2 + 5] == 'i' && e[2 + e[0] + 0] == 'n') {
               std::memcpy(out, e + 2 + 5, e[0] - 5u);
               out[e[0] - 5u] = '\0';
               break;
             }
           }
           fs_buffer_release(g_efs2.buf, leaf);
         };
         an_item(second, g_shared->victim);
         an_item(first, g_shared->survivor);
         return second;
       },
       [] {
         ASSERT_NE('\0', g_shared->victim[0]);
         ASSERT_NE('\0', g_shared->survivor[0]);
         const std::string victim = std::string("/") + g_shared->victim;
         const std::string survivor = std::string("/") + g_shared->survivor;
         char v[16] = {};
         struct efs_stat st{};
         EXPECT_EFS_FAIL(efs_stat(victim.c_str(), &st), EFS_EIO);
         EXPECT_EFS_FAIL(efs_get(victim.c_str(), v, sizeof v), EFS_EIO);
         EXPECT_EFS_FAIL(efs_unlink(victim.c_str()), EFS_EIO);
         EXPECT_EFS_FAIL(efs_put(victim.c_str(), "v", 1, EFS_O_CREAT, 0644), EFS_EIO);
         // Names in the other leaves are all there, and can be changed.
         const uint32_t n = uint32_t(survivor.size() - 1);
         EXPECT_EQ(static_cast<int>(n), efs_get(survivor.c_str(), v, n));
         EXPECT_EQ(survivor.substr(1), v);
         EXPECT_EQ(0, efs_put((survivor + "x").c_str(), "x", 1, EFS_O_CREAT, 0644));
       }},
      {"the free-cluster bitmap",
       [] { return fs_buffer_get_counter(g_efs2.buf, FS_BUF_CTR_BITMAP); },
       [] {
         // Said at mount; its clusters (here all of them) are kept out of
         // use, so no live cluster is handed out again.
         EXPECT_EQ(1u, fs_buffer_bitmap_unreadable(g_efs2.buf));
         EXPECT_EFS_FAIL(efsapi::put_file("/more", content(98, 2 * kPage)), EFS_ENOSPC);
       }},
  };
  g_shared = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void *>(g_shared));
  uint32_t *page = &g_shared->page;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string image = fresh_image();
    *g_shared = Shared{pmcore::kNone, {}, {}};
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t) {
                write_base([&] {
                  // Enough directories for /late's inode to start a second
                  // inode cluster.
                  for (int k = 0; k < 20; k++) ASSERT_EQ(0, efs_mkdir(("/d" + std::to_string(k)).c_str(), 0755));
                  ASSERT_EQ(0, efsapi::put_file("/late", late));
                  // Enough names for the database to grow a second level.
                  for (int k = 0; k < 200; k++) {
                    const std::string n = "i" + std::to_string(k);
                    ASSERT_EQ(0, efs_put(("/" + n).c_str(), n.c_str(), uint32_t(n.size()), EFS_O_CREAT, 0644));
                  }
                  ASSERT_EQ(0, efsapi::put_file("/big", big));
                });
                ASSERT_NE(inode_cluster_of("/late"), inode_cluster_of("/"));
                const uint32_t c = tc.cluster();
                zelt_pimutex_guard g(fs_global_mutex());
                *page = page_of_cluster(c);
              }));
    ASSERT_NE(pmcore::kNone, *page);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "the process that meets the damage" : "the next process");
      ASSERT_EQ(0, in_fresh_process(
                       image, [&](efs_device_t) { if (run == 0) flip(*page, 1, kStrength + 1); },
                       [&](efs_device_t) {
                         expect_files(base_files());
                         expect_item();
                         tc.check();
                         expect_files(base_files());
                       }))
          << "the damage stopped the system";
    }
    std::remove(image.c_str());
  }
  munmap(g_shared, sizeof(Shared));
  g_shared = nullptr;
}

// The structures every name hangs from cannot be done without: the mount
// says the file system is damaged (the hook sees it before anything is
// erased) and stops, and the next start finds a fresh file system that
// takes new data, instead of stopping every boot the same way.
TEST(PmMedia, AnUnreadableRootStructureGivesTheFileSystemUpLoudly) {
  struct Case {
    const char *what;
    std::function<uint32_t()> cluster;
  };
  const Case cases[] = {
      {"the info block", [] { return fs_buffer_get_counter(g_efs2.buf, FS_BUF_CTR_INFO); }},
      {"the root directory's inode", [] { return inode_cluster_of("/"); }},
      {"the directory database's root", [] { return fs_buffer_get_counter(g_efs2.buf, FS_BUF_CTR_DB_ROOT); }},
  };
  g_shared = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void *>(g_shared));
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string image = fresh_image();
    *g_shared = Shared{pmcore::kNone, {}, {}};
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t) {
                write_base();
                const uint32_t c = tc.cluster();
                zelt_pimutex_guard g(fs_global_mutex());
                g_shared->page = page_of_cluster(c);
              }));
    ASSERT_NE(pmcore::kNone, g_shared->page);
    EXPECT_EQ(70, in_fresh_process(
                      image,
                      [](efs_device_t) {
                        flip(g_shared->page, 1, kStrength + 1);
                        efs_set_damage_hook([](const char *what) {
                          std::snprintf(g_shared->victim, sizeof g_shared->victim, "%s", what);
                        });
                      },
                      nullptr));
    EXPECT_NE('\0', g_shared->victim[0]) << "the damage was not reported";
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) {
                struct efs_stat st{};
                EXPECT_EFS_FAIL(efs_stat("/a", &st), EFS_ENOENT);
                const std::string after = content(99, 2 * kPage);
                ASSERT_EQ(0, efsapi::put_file("/after", after));
                EXPECT_TRUE(efsapi::read_all("/after") == after);
              }));
    std::remove(image.c_str());
  }
  munmap(g_shared, sizeof(Shared));
  g_shared = nullptr;
}

// ---- an unreadable page inside the live log ------------------------------------------------

// Log pages of the region that read well: sequence number -> partition page.
std::map<uint32_t, uint32_t> readable_log_pages(efs_device_t d) {
  std::map<uint32_t, uint32_t> out;
  std::vector<uint8_t> buf(kPage);
  auto le32 = [&](uint32_t off) {
    return uint32_t(buf[off]) | uint32_t(buf[off + 1]) << 8 | uint32_t(buf[off + 2]) << 16 | uint32_t(buf[off + 3]) << 24;
  };
  for (uint32_t b = kBlocks - kLogBlocks; b < kBlocks; b++)
    for (uint32_t i = 1; i < kPpb; i++) {  // index 0 is the block's superblock slot
      if (d->ops.read_page(d, b * kPpb + i, buf.data()) != 0) continue;
      if (le32(0) == 0xFFFFFFFFu || le32(4) != 0xFFFFFFFFu) continue;
      out[le32(0)] = b * kPpb + i;
    }
  return out;
}

// Makes one log page of the live log unreadable: `victim` picks its
// sequence number from the log head's and the newest page's.
void lose_log_page(efs_device_t d, uint32_t (*victim)(uint32_t head_seq, uint32_t newest_seq)) {
  uint32_t copies = 0;
  const uint32_t sb = newest_superblock(d, &copies);
  ASSERT_NE(pmcore::kNone, sb);
  std::vector<uint8_t> buf(kPage);
  ASSERT_EQ(0, d->ops.read_page(d, sb, buf.data()));
  uint32_t head = 0;
  std::memcpy(&head, buf.data() + FS_PM_SUPER_OFF_LOG_HEAD, sizeof head);  // little-endian host
  const std::map<uint32_t, uint32_t> log = readable_log_pages(d);
  uint32_t head_seq = 0;
  for (const auto &[seq, page] : log)
    if (page == head) head_seq = seq;
  ASSERT_NE(0u, head_seq) << "no log page at the log head " << head;
  const uint32_t newest = log.rbegin()->first;
  ASSERT_GE(newest, head_seq + 2) << "the live log holds too few pages";
  const auto it = log.find(victim(head_seq, newest));
  ASSERT_NE(log.end(), it);
  flip(it->second, 1, kStrength + 1);
  EXPECT_EQ(FLASH_DEVICE_FAIL, d->ops.read_page(d, it->second, buf.data()));
}

// The committed contents with enough transactions behind them for the log
// to span several pages and blocks.
void write_base_and_ticks() {
  write_base([] {
    for (int i = 0; i < 80; i++) ASSERT_EQ(0, efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644));
  });
}

// The newest log page becomes unreadable: nothing behind it depends on its
// records (the log reaches flash before every erase), and it cannot be
// told from a page a reset cut short, so the mount skips it and every
// transaction committed before it is there.
TEST(PmMedia, AnUnreadableNewestLogPageIsSkippedAndEarlierCommitsSurvive) {
  const std::string image = fresh_image();
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) { write_base_and_ticks(); }));
  const Files files = base_files();
  ASSERT_EQ(0, in_fresh_process(
                   image, [](efs_device_t d) { lose_log_page(d, [](uint32_t, uint32_t newest) { return newest; }); },
                   [&](efs_device_t) { expect_committed(files); }));
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t) { expect_committed(files); }));
  std::remove(image.c_str());
}

// A log page with good log pages behind it becomes unreadable: the records
// it held are gone, and what later records and erases did to the mapping
// cannot be trusted any more (a move whose source block was erased
// afterwards, a page-table page moved away from a block that was
// reclaimed). The mount neither stops on it at every boot nor formats
// silently: it reports the damage (the hook still sees the lost page) and
// comes up at once with a fresh file system that keeps what is written to
// it. The log head is a case of its own: no good page before it tells its
// sequence number.
TEST(PmMedia, AnUnreadablePageInsideTheLiveLogFormatsLoudlyNotACrashLoop) {
  struct Case {
    const char *what;
    // -> the sequence number of the victim, from the head's and the newest's.
    uint32_t (*victim)(uint32_t head_seq, uint32_t newest_seq);
  };
  const Case cases[] = {
      {"a page between the log head and the newest page",
       [](uint32_t head, uint32_t newest) { return head + (newest - head) / 2; }},
      {"the page at the log head", [](uint32_t head, uint32_t) { return head; }},
  };
  // The hook runs in the child: it reports through its exit code.
  static efs_device_t dev;
  static int hook_calls;
  static bool log_still_damaged;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string image = fresh_image();
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) { write_base_and_ticks(); }));
    auto lose_a_live_log_page = [&](efs_device_t d) {
      lose_log_page(d, tc.victim);
      dev = d;
      hook_calls = 0;
      efs_set_damage_hook([](const char *) {
        ++hook_calls;
        // The lost page is still there to be analysed: the log holds more
        // than the pages that read.
        uint32_t copies = 0;
        log_still_damaged = newest_superblock(dev, &copies) != pmcore::kNone;
      });
    };
    const Files fresh = {{"/after-erase", content(77, 2 * kPage + 10)}};
    ASSERT_EQ(0, in_fresh_process(image, lose_a_live_log_page, [&](efs_device_t) {
                efs_set_damage_hook(nullptr);
                EXPECT_EQ(1, hook_calls);
                EXPECT_TRUE(log_still_damaged) << "the hook ran after the erase";
                struct efs_stat st{};
                for (const char *p : {"/a", "/b", "/tick", kItemPath}) EXPECT_NE(0, efs_stat(p, &st)) << p;
                write_files(fresh);
                ASSERT_EQ(0, efs_sync("/"));
              }));
    // The next boot keeps the new file system, without another report.
    ASSERT_EQ(0, in_fresh_process(
                     image,
                     [](efs_device_t) {
                       hook_calls = 0;
                       efs_set_damage_hook([](const char *) { ++hook_calls; });
                     },
                     [&](efs_device_t) {
                       efs_set_damage_hook(nullptr);
                       EXPECT_EQ(0, hook_calls);
                       expect_files(fresh);
                     }));
    std::remove(image.c_str());
  }
}

// The first page of every log block (its superblock slot, whose spare
// octets carry the block's bad mark) is overwritten: no copy is left, the
// mount formats loudly, and the blocks that read bad only because their
// slot was damaged are erased and used again, so the fresh file system has
// its whole log region and keeps taking writes across restarts instead of
// stopping at every boot once the log runs into its head. A block marked
// bad through the device (the mark covers its second page too) stays out.
TEST(PmMedia, DamagedSuperblockSlotsFormatLoudlyAndTheirLogBlocksComeBack) {
  const std::string image = fresh_image();
  auto used_slots = [](efs_device_t d) {
    std::vector<uint32_t> out;
    for (uint32_t b = kBlocks - kLogBlocks; b < kBlocks; b++)
      if (d->ops.is_erased(d, b * kPpb) == 0) out.push_back(b);
    return out;
  };
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t d) {
              write_base();
              for (int i = 0; used_slots(d).size() < kLogBlocks; i++) {
                ASSERT_LT(i, 5000) << "the log never went round its region";
                ASSERT_EQ(0, efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644));
              }
            }));
  static int hook_calls;
  constexpr uint32_t kMarked = kBlocks - 3;
  const Files fresh = {{"/after-damage", content(78, 3 * kPage)}};
  ASSERT_EQ(0, in_fresh_process(
                   image,
                   [&](efs_device_t d) {
                     std::vector<uint8_t> garbage(hw_nand_raw_page_size());
                     for (size_t i = 0; i < garbage.size(); i++) garbage[i] = uint8_t(0x5A ^ (i * 31));
                     for (uint32_t b : used_slots(d)) {
                       if (b == kMarked) {
                         ASSERT_EQ(0, d->ops.mark_block_bad(d, b));
                       }
                       else
                         ASSERT_EQ(0, hw_nand_raw_program(pmcore::chip_block(b) * kPpb, garbage.data()));
                       ASSERT_EQ(FS_DEVICE_BAD_BLOCK, d->ops.bad_block_check(d, b)) << "block " << b;
                     }
                     hook_calls = 0;
                     efs_set_damage_hook([](const char *) { ++hook_calls; });
                   },
                   [&](efs_device_t d) {
                     efs_set_damage_hook(nullptr);
                     EXPECT_EQ(1, hook_calls);
                     for (uint32_t b = kBlocks - kLogBlocks; b < kBlocks; b++)
                       EXPECT_EQ(b == kMarked ? FS_DEVICE_BAD_BLOCK : 0, d->ops.bad_block_check(d, b)) << "log block " << b;
                     write_files(fresh);
                     // Round the log region twice.
                     for (int i = 0; i < 1200; i++) ASSERT_EQ(0, efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644));
                     ASSERT_EQ(0, efs_sync("/"));
                   }));
  ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t) {
              expect_files(fresh);
              int tick = -1;
              EXPECT_EQ(static_cast<int>(sizeof tick), efs_get("/tick", &tick, sizeof tick));
              EXPECT_EQ(1199, tick);
            }));
  std::remove(image.c_str());
}

// ---- grown bad blocks --------------------------------------------------------------------

// Failed programs, a failed erase of a block the collector reclaims and a
// block that wears out under live data: the page manager retires the
// pages and blocks, keeps every committed file, and the next process
// finds them all. A retired block the device could mark stays marked.
TEST(PmMedia, GrownBadBlocksAreRetiredWithoutLosingCommittedData) {
  struct Case {
    const char *what;
    // Arms the fault on the mounted file system; -> the partition block
    // that must end up bad in the device, or kNone.
    std::function<uint32_t(efs_device_t)> arm;
    bool program_fault;
  };
  auto block_of_first = [](efs_device_t d, uint32_t seed) {
    const std::vector<uint32_t> p = pages_holding(d, chunk_head(seed, 0));
    EXPECT_FALSE(p.empty());
    return p.empty() ? pmcore::kNone : p.front() / kPpb;
  };
  const Case cases[] = {
      {"one program fails",
       [](efs_device_t) {
         hw_nand_fail_program(HW_NAND_ANY_BLOCK, 1);
         return pmcore::kNone;
       },
       true},
      {"two programs in a row fail",
       [](efs_device_t) {
         hw_nand_fail_program(HW_NAND_ANY_BLOCK, 2);
         return pmcore::kNone;
       },
       true},
      {"the erase of a block under collection fails",
       [&](efs_device_t d) {
         const uint32_t b = block_of_first(d, kSeedOldA);
         if (b != pmcore::kNone) hw_nand_fail_erase(pmcore::chip_block(b), 1);
         return b;
       },
       false},
      {"the block holding live data wears out",
       [&](efs_device_t d) {
         const uint32_t b = block_of_first(d, kSeedA);
         if (b != pmcore::kNone) hw_nand_wear_out(pmcore::chip_block(b));
         // Marking it bad programs it too, so the device cannot keep a mark.
         return pmcore::kNone;
       },
       false},
  };
  Files files = base_files();
  files["/c"] = content(kSeedC, 4 * kPage);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string image = fresh_image();
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [](efs_device_t) { write_base(); }));
    // The block to be retired, handed from the faulting process to the next.
    auto *bad = static_cast<uint32_t *>(
        mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(bad));
    *bad = pmcore::kNone;
    ASSERT_EQ(0, in_fresh_process(image, nullptr, [&](efs_device_t d) {
                const hw_nand_stats s0 = stats();
                *bad = tc.arm(d);
                if (::testing::Test::HasFailure()) return;
                ASSERT_EQ(0, efsapi::put_file("/c", files["/c"]));
                churn_and_collect(kBlocks * kPpb);
                const hw_nand_stats s1 = stats();
                if (tc.program_fault) {
                  EXPECT_GT(s1.failed_programs, s0.failed_programs);
                }
                else
                  EXPECT_GT(s1.failed_erases, s0.failed_erases);
                expect_files(files);
                expect_item();
              }));
    ASSERT_EQ(0, in_fresh_process(
                     image,
                     [&](efs_device_t d) {
                       if (*bad != pmcore::kNone) {
                         EXPECT_EQ(FS_DEVICE_BAD_BLOCK, d->ops.bad_block_check(d, *bad));
                       }
                     },
                     [&](efs_device_t) { expect_committed(files); }));
    munmap(bad, sizeof(uint32_t));
    std::remove(image.c_str());
  }
}

}  // namespace
