// Edges of the file API: the error codes a caller can provoke that other
// tests do not reach, deep directory trees, every level of the file-data
// trees with truncation across them, a large deletion across a restart,
// damaged rollback files, and callers on several tasks under the lock order.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "efs_api_harness.h"

using namespace efsapi;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + seed) % 253 + 1);
  return s;
}

uint32_t free_clusters() {
  struct efs_statvfs v {};
  EXPECT_EQ(efs_statvfs("/", &v), 0);
  return v.f_bfree;
}

// Small transactions let the deferred-free list drain.
void tick_transactions(int n) {
  for (int i = 0; i < n; i++) ASSERT_EQ(efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644), 0);
}

int32_t write_at(const char *path, uint32_t off, const std::string &data) {
  const int fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) return -1;
  int32_t rc = efs_lseek(fd, static_cast<int32_t>(off), 0) == static_cast<int32_t>(off) ? 0 : -1;
  for (uint32_t done = 0; rc == 0 && done < data.size();) {
    const int32_t n = efs_write(fd, data.data() + done, data.size() - done);
    if (n <= 0) rc = -1;
    done += n > 0 ? static_cast<uint32_t>(n) : 0;
  }
  efs_close(fd);
  return rc;
}

std::string read_at(const char *path, uint32_t off, uint32_t n) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<open failed>";
  std::string out;
  if (efs_lseek(fd, static_cast<int32_t>(off), 0) == static_cast<int32_t>(off)) {
    char buf[1024];
    while (out.size() < n) {
      const int32_t got = efs_read(fd, buf, std::min<uint32_t>(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
  }
  efs_close(fd);
  return out;
}

}  // namespace

// One row per provokable failure; the fixture tree is made first.
TEST(EfsErrors, EveryCallerCodeTable) {
  run([] {
    ASSERT_EQ(put_file("/f", "data"), 0);  // inline: an item to the item calls
    ASSERT_EQ(put_file("/reg", std::string(300, 'r')), 0);  // has clusters: not an item
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(efs_put("/i", "1", 1, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_symlink("/f", "/l"), 0);
    const std::string t100(100, 't');
    ASSERT_EQ(efs_symlink(("/" + t100).c_str(), "/long"), 0);  // expands a path by 100
    const std::string via_long = "/long/" + std::string(200, 'r');  // fits, expanded does not
    const int closed_fd = efs_open("/f", EFS_O_RDONLY, 0);
    ASSERT_GE(closed_fd, 0);
    ASSERT_EQ(efs_close(closed_fd), 0);
    char buf[16];
    struct efs_stat st {};

    struct Case {
      const char *what;
      std::function<int()> call;
      int32_t code;
    };
    const Case cases[] = {
        // no such file or directory
        {"open missing middle", [] { return efs_open("/none/x", EFS_O_RDWR | EFS_O_CREAT, 0644); }, EFS_ENOENT},
        {"mkdir missing parent", [] { return efs_mkdir("/none/x", 0755); }, EFS_ENOENT},
        {"rmdir missing", [] { return efs_rmdir("/none"); }, EFS_ENOENT},
        {"unlink missing", [] { return efs_unlink("/none"); }, EFS_ENOENT},
        {"rename missing source", [] { return efs_rename("/none", "/z"); }, EFS_ENOENT},
        {"rename missing target dir", [] { return efs_rename("/f", "/none/z"); }, EFS_ENOENT},
        {"chmod missing", [] { return efs_chmod("/none", 0644); }, EFS_ENOENT},
        {"truncate missing", [] { return efs_truncate("/none", 0); }, EFS_ENOENT},
        {"opendir missing", [] { return efs_opendir("/none") ? 0 : -1; }, EFS_ENOENT},
        {"symlink into missing", [] { return efs_symlink("/f", "/none/l"); }, EFS_ENOENT},
        {"raw_get missing", [&] { return efs_raw_get("/none", buf, 1); }, EFS_ENOENT},
        // exists
        {"mkdir existing", [] { return efs_mkdir("/d", 0755); }, EFS_EEXIST},
        {"mkdir over a file", [] { return efs_mkdir("/f", 0755); }, EFS_EEXIST},
        {"symlink over a dir", [] { return efs_symlink("/f", "/d"); }, EFS_EEXIST},
        {"raw_put onto a file", [] { return efs_raw_put("/reg", "x", 1, EFS_O_CREAT, 0644); }, EFS_EEXIST},
        {"exclusive put", [] { return efs_put("/i", "2", 1, EFS_O_CREAT | EFS_O_EXCL, 0644); }, EFS_EEXIST},
        {"exclusive open of a link", [] { return efs_open("/l", EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL, 0644); }, EFS_EEXIST},
        // not a directory / is a directory
        {"create under a file", [] { return efs_open("/f/x", EFS_O_RDWR | EFS_O_CREAT, 0644); }, EFS_ENOTDIR},
        {"mkdir under an item", [] { return efs_mkdir("/i/x", 0755); }, EFS_ENOTDIR},
        {"write-open a dir", [] { return efs_open("/d", EFS_O_WRONLY | EFS_O_CREAT, 0644); }, EFS_EISDIR},
        // bad descriptor
        {"read closed", [&] { return efs_read(closed_fd, buf, 1); }, EFS_EBADF},
        {"write closed", [&] { return efs_write(closed_fd, "x", 1); }, EFS_EBADF},
        {"close closed", [&] { return efs_close(closed_fd); }, EFS_EBADF},
        {"close negative", [] { return efs_close(-1); }, EFS_EBADF},
        {"lseek closed", [&] { return efs_lseek(closed_fd, 0, 0); }, EFS_EBADF},
        {"fstat out of range", [&] { return efs_fstat(EFS_MAX_DESCRIPTORS, &st); }, EFS_EBADF},
        {"ftruncate closed", [&] { return efs_ftruncate(closed_fd, 0); }, EFS_EBADF},
        // name too long
        {"link expansion over 256", [&] { return efs_stat(via_long.c_str(), &st); }, EFS_ENAMETOOLONG},
        {"readlink buffer short", [&] { return efs_readlink("/l", buf, 1); }, EFS_ENAMETOOLONG},
        // invalid arguments
        {"truncate negative", [] { return efs_truncate("/f", -1); }, EFS_EINVAL},
        {"truncate64 over 32 bits", [] { return efs_truncate64("/f", 0x100000000ll); }, EFS_EINVAL},
        {"ftruncate64 negative", [] { return efs_ftruncate64(0, -1); }, EFS_EINVAL},
        {"readlink size 0", [&] { return efs_readlink("/l", buf, 0); }, EFS_EINVAL},
        {"raw_get of a file", [&] { return efs_raw_get("/reg", buf, 4); }, EFS_EINVAL},
        {"get wrong length", [&] { return efs_get("/i", buf, 2); }, EFS_ESIZE},
        {"raw_put over 128", [&] { return efs_raw_put("/big", std::string(129, 'b').data(), 129, EFS_O_CREAT, 0644); }, EFS_ESIZE},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      efs_errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(efs_errno, c.code);
    }
    // The failed calls changed nothing and hold nothing.
    EXPECT_EQ(read_all("/f"), "data");
    EXPECT_EQ(read_all("/reg"), std::string(300, 'r'));
    EXPECT_EQ(list_dir("/d"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(efs_desc_open_count(), 0u);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

// Directories nested to the path limit, a file at every level; the tree
// survives a restart, and deleting it gives its clusters back: a second
// build and deletion ends where the first did (freed inodes stay in their
// clusters for reuse, so the first deletion may keep those few).
TEST(EfsTrees, DeepDirectoryTree) {
  run([] {
    tick_transactions(1);
    const uint32_t before = free_clusters();
    auto build = [](std::vector<std::string> &dirs) {
      std::string p;
      for (int level = 0; p.size() + 4 + 2 <= EFS_PATH_MAX; level++) {
        char comp[16];
        std::snprintf(comp, sizeof comp, "/d%02d", level);
        p += comp;
        ASSERT_EQ(efs_mkdir(p.c_str(), 0755), 0) << p;
        ASSERT_EQ(put_file((p + "/f").c_str(), std::string(200 + level, 'a' + level % 26)), 0);
        dirs.push_back(p);
      }
    };
    std::vector<std::string> dirs;
    build(dirs);
    ASSERT_GE(dirs.size(), 60u);
    struct efs_stat st {};
    ASSERT_EQ(efs_stat(dirs.back().c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2);
    ASSERT_EQ(efs_stat(dirs.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 3);
    char real[EFS_PATH_MAX + 1];
    ASSERT_NE(efs_realpath((dirs[dirs.size() - 3] + "/../..").c_str(), real), nullptr);
    EXPECT_EQ(std::string(real), dirs[dirs.size() - 5]);
    restart();
    for (size_t level = 0; level < dirs.size(); level++) {
      EXPECT_EQ(read_all((dirs[level] + "/f").c_str()),
                std::string(200 + level, 'a' + level % 26))
          << level;
    }
    ASSERT_EQ(efs_delete_tree(dirs.front().c_str()), 0);
    EXPECT_EFS_FAIL(efs_stat(dirs.front().c_str(), &st), EFS_ENOENT);
    tick_transactions(40);
    const uint32_t after_first = free_clusters();
    const uint32_t inode_clusters = 2 * dirs.size() * 128 / kPageBytes + 1;
    EXPECT_GE(after_first + inode_clusters + 2, before);
    std::vector<std::string> again;
    build(again);
    restart();
    ASSERT_EQ(efs_delete_tree(again.front().c_str()), 0);
    tick_transactions(40);
    EXPECT_GE(free_clusters() + 2, after_first);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

// Data at the first byte of every tree level (direct, single, double and
// triple indirect with 512 pointers per 2048-byte cluster), holes between;
// shrinking across each level keeps what is left and never lets old bytes
// come back when the file grows again; all of it persists.
TEST(EfsTrees, DataTreeLevelsAndTruncationAcrossThem) {
  run([] {
    tick_transactions(1);
    const uint32_t before = free_clusters();
    constexpr uint32_t kC = kPageBytes, kP = kPageBytes / 4;
    const uint32_t starts[] = {0, 13 * kC, (13 + kP) * kC, (13 + kP + kP * kP) * kC};
    const char *f = "/sparse";
    for (uint32_t i = 0; i < 4; i++) {
      ASSERT_EQ(write_at(f, starts[i] > 0 ? starts[i] - 3 : 0, pattern(3000, i)), 0) << i;
    }
    struct efs_stat st {};
    ASSERT_EQ(efs_stat(f, &st), 0);
    const uint32_t end = starts[3] - 3 + 3000;
    EXPECT_EQ(st.st_size, end);
    // Data clusters: 2 + 3 + 3 + 3 (a piece straddling each start, so the
    // last cluster of the level before is written too); index clusters:
    // 1 single; double root + its first and last child; triple root + 2.
    EXPECT_EQ(st.st_blocks, 2u + 3 + 3 + 3 + 1 + 3 + 3);
    EXPECT_LT(before - free_clusters(), 30u);
    restart();
    for (uint32_t i = 0; i < 4; i++) {
      const uint32_t at = starts[i] > 0 ? starts[i] - 3 : 0;
      EXPECT_TRUE(read_at(f, at, 3000) == pattern(3000, i)) << i;
      if (i > 0) {
        EXPECT_EQ(read_at(f, at - 5000, 100), std::string(100, '\0')) << i;
      }
    }
    // Shrink level by level; the cut inside a cluster keeps its head.
    for (int i = 3; i >= 1; i--) {
      SCOPED_TRACE(i);
      ASSERT_EQ(efs_truncate(f, static_cast<int32_t>(starts[i])), 0);
      ASSERT_EQ(efs_stat(f, &st), 0);
      EXPECT_EQ(st.st_size, starts[i]);
      EXPECT_EQ(read_at(f, starts[i] - 3, 10), pattern(3000, i).substr(0, 3));
      // Growing again reads zeros where the cut data was.
      ASSERT_EQ(efs_truncate(f, static_cast<int32_t>(starts[i] + 3000)), 0);
      EXPECT_EQ(read_at(f, starts[i], 3000), std::string(3000, '\0'));
      ASSERT_EQ(efs_truncate(f, static_cast<int32_t>(starts[i])), 0);
    }
    EXPECT_TRUE(read_at(f, 0, 3000) == pattern(3000, 0));
    restart();
    ASSERT_EQ(efs_stat(f, &st), 0);
    EXPECT_EQ(st.st_size, starts[1]);
    EXPECT_EQ(st.st_blocks, 3u);  // direct data clusters 0, 1 and 12 are left
    ASSERT_EQ(efs_truncate64(f, 0), 0);
    ASSERT_EQ(efs_unlink(f), 0);
    tick_transactions(40);
    EXPECT_GE(free_clusters() + 2, before);
  });
}

// Deleting a file that fills most of the store hands its clusters to the
// deferred-free list; a reset right after loses none of them, and the
// space is usable again for a file of the same size.
TEST(EfsTrees, LargeDeletionAcrossARestart) {
  run([] {
    tick_transactions(1);
    const uint32_t before = free_clusters();
    const uint32_t bytes = (before * 3 / 4) * kPageBytes;
    const std::string big = pattern(bytes, 5);
    ASSERT_EQ(efs_write_file("/large", big.data(), bytes), 0);
    EXPECT_LT(free_clusters(), before / 4 + 10);
    ASSERT_EQ(efs_unlink("/large"), 0);
    restart();
    tick_transactions(60);
    EXPECT_GE(free_clusters() + 2, before);
    ASSERT_EQ(efs_write_file("/large2", big.data(), bytes), 0) << efs_errno;
    EXPECT_TRUE(read_all("/large2") == big);
    ASSERT_EQ(efs_unlink("/large2"), 0);
  });
}

// Damaged rollback files are consumed without touching (or with only the
// recorded truncation of) the file they name; good ones beside them still
// replay, including saved regions longer than one copy piece.
TEST(EfsRollback, DamagedFilesBesideAGoodOne) {
  run([] {
    const std::string orig = pattern(5000, 1);
    ASSERT_EQ(put_file("/victim", orig), 0);
    ASSERT_EQ(put_file("/good", orig), 0);
    auto header = [](const std::string &path, uint32_t size, uint32_t newest) {
      std::string h(40, '\0');
      std::memcpy(h.data(), "R/O/L/L/B/A/C/K/", 16);
      h[16] = 1;
      for (int b = 0; b < 4; b++) h[20 + b] = static_cast<char>(newest >> (8 * b));
      for (int b = 0; b < 4; b++) h[24 + b] = static_cast<char>(size >> (8 * b));
      h[38] = static_cast<char>(path.size() & 0xFF);
      h[39] = static_cast<char>(path.size() >> 8);
      return h + path;
    };
    const std::string good_hdr = header("/victim", 5000, 0);
    struct Bad {
      const char *what;
      std::string bytes;
    };
    std::string magic = good_hdr;
    magic[0] = 'X';
    std::string after_version = good_hdr;
    after_version[18] = 1;
    std::string plen0 = good_hdr.substr(0, 40);
    plen0[38] = 0;
    std::string plen257 = header(std::string(257, 'p'), 5000, 0);
    // A record whose "previous" offset is not below its own.
    std::string loop = header("/victim", 5000, 47);
    std::string rec(12, '\0');
    rec[0] = 47;                       // previous = itself
    rec[8] = 4;                        // 4 bytes at offset 0
    loop += rec + "XXXX";
    const Bad bad[] = {{"bad magic", magic},
                       {"bytes after version", after_version},
                       {"path length 0", plen0},
                       {"path length 257", plen257},
                       {"short", good_hdr.substr(0, 39)},
                       {"chain not backwards", loop}};
    for (size_t i = 0; i < std::size(bad); i++) {
      const std::string name = "/.efs_private/.rollback/bad" + std::to_string(i) + ".rbk";
      ASSERT_EQ(efs_write_file(name.c_str(), bad[i].bytes.data(), bad[i].bytes.size()), 0)
          << bad[i].what;
    }
    // A real protected change of /good with a saved region over 1024 bytes.
    efs_rollback_rec r{};
    ASSERT_EQ(efs_rollback_begin("/good", &r), 0);
    const int fd = efs_open("/good", EFS_O_RDWR, 0);
    ASSERT_EQ(efs_rollback_save(r.descriptor, fd, 3000, 1000), 0);
    ASSERT_EQ(efs_write(fd, std::string(3000, 'W').data(), 3000), 3000);
    // Shrunk too: the recorded size comes back; bytes that were never saved
    // come back as zeros.
    ASSERT_EQ(efs_ftruncate(fd, 4500), 0);
    efs_close(fd);
    efs_close(r.descriptor);
    restart();
    EXPECT_TRUE(read_all("/victim") == orig);
    EXPECT_TRUE(read_all("/good") == orig.substr(0, 4500) + std::string(500, '\0'));
    EXPECT_EQ(list_dir("/.efs_private/.rollback"), (std::vector<std::string>{".", ".."}));
  });
}

// Tasks at several priorities mix the calls that take each lock of the
// order (sync: fs task lock; put and rollback: put mutex; the rest: the
// global lock). Every task finishes (no lock-order deadlock) and every
// task's results are its own.
TEST(EfsConcurrency, TasksAtSeveralPrioritiesUnderTheLockOrder) {
  run([] {
    constexpr int kRounds = 15;
    int finished = 0;
    ASSERT_EQ(put_file("/shared", pattern(4000, 2)), 0);
    std::function<void()> syncer = [&] {
      for (int i = 0; i < kRounds; i++) {
        EXPECT_EQ(efs_sync("/"), 0);
        zelt_sleep(2);
      }
      finished++;
    };
    std::function<void()> putter = [&] {
      for (int i = 0; i < kRounds; i++) {
        const std::string v = pattern(100 + i * 10, i);  // items, then files
        EXPECT_EQ(efs_put("/put/v", v.data(), v.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
        std::string back(v.size(), '\0');
        EXPECT_EQ(efs_get("/put/v", back.data(), back.size()), static_cast<int>(v.size()));
        EXPECT_TRUE(back == v);
        zelt_sleep(1);
      }
      finished++;
    };
    std::function<void()> protector = [&] {
      for (int i = 0; i < kRounds; i++) {
        efs_rollback_rec r{};
        EXPECT_EQ(efs_rollback_begin("/shared", &r), 0);
        const int fd = efs_open("/shared", EFS_O_RDWR, 0);
        EXPECT_EQ(efs_rollback_save(r.descriptor, fd, 100, i * 100), 0);
        EXPECT_EQ(efs_write(fd, std::string(100, 'a' + i).data(), 100), 100);
        efs_close(fd);
        efs_rollback_end(&r);
        zelt_sleep(1);
      }
      finished++;
    };
    std::function<void()> writer = [&] {
      for (int i = 0; i < kRounds; i++) {
        const std::string p = "/w/" + std::to_string(i);
        EXPECT_EQ(put_file(p.c_str(), pattern(3000 + i, i)), 0);
        EXPECT_EQ(efs_rename(p.c_str(), (p + ".done").c_str()), 0);
        efs_errno = 0;
        EXPECT_EQ(efs_open("/w/none", EFS_O_RDONLY, 0), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
      }
      finished++;
    };
    ktest::spawn("syncer", 80, &syncer);
    ktest::spawn("putter", 85, &putter);
    ktest::spawn("protector", 90, &protector);
    ktest::spawn("writer", 95, &writer);
    for (int t = 0; t < 2000 && finished < 4; t++) zelt_sleep(5);
    ASSERT_EQ(finished, 4);
    std::string expect = pattern(4000, 2);
    for (int i = 0; i < kRounds; i++) expect.replace(i * 100, 100, std::string(100, 'a' + i));
    EXPECT_TRUE(read_all("/shared") == expect);
    for (int i = 0; i < kRounds; i++) {
      EXPECT_EQ(read_all(("/w/" + std::to_string(i) + ".done").c_str()), pattern(3000 + i, i));
    }
    EXPECT_EQ(efs_desc_open_count(), 0u);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}
