// What survives a restart: files, directories, items and links with their
// contents and stat records; rollback-protected writes undone after a reset;
// sync and shutdown; start-up's private directories; the file seam.
#include <map>
#include <string>

#include "efs_api_harness.h"
#include "efs_estdio.h"
#include "efs_file_seam.h"
#include "err.h"

using namespace efsapi;

namespace {

std::map<std::string, std::vector<uint8_t>> stats_of(const std::vector<std::string> &paths) {
  std::map<std::string, std::vector<uint8_t>> m;
  for (const auto &p : paths) {
    struct efs_stat st {};
    EXPECT_EQ(efs_lstat(p.c_str(), &st), 0) << p;
    const auto *b = reinterpret_cast<const uint8_t *>(&st);
    m[p] = std::vector<uint8_t>(b, b + sizeof st);
  }
  return m;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

}  // namespace

TEST(EfsPersist, EverythingSurvivesARestart) {
  run([] {
    const std::string big = pattern(70000, 'a');
    ASSERT_EQ(put_file("/cfg/small.txt", "inline"), 0);
    ASSERT_EQ(put_file("/cfg/big.bin", big), 0);
    ASSERT_EQ(efs_mkdir("/cfg/empty", 0700), 0);
    ASSERT_EQ(efs_put("/nv/item", "\x01\x02\x03", 3, EFS_O_CREAT | EFS_O_AUTODIR, 0600), 0);
    ASSERT_EQ(efs_put("/nv/large", big.data(), 500, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_symlink("/cfg/big.bin", "/cfg/link"), 0);
    const std::string longname = "/cfg/" + std::string(200, 'L');
    ASSERT_EQ(put_file(longname.c_str(), "long"), 0);
    ASSERT_EQ(efs_chmod("/cfg/small.txt", 0640), 0);
    const std::vector<std::string> paths = {"/cfg", "/cfg/small.txt", "/cfg/big.bin",
                                            "/cfg/empty", "/nv/item", "/nv/large",
                                            "/cfg/link", longname};
    const auto before = stats_of(paths);
    const auto listing = list_dir("/cfg");

    restart();

    EXPECT_EQ(stats_of(paths), before);
    EXPECT_EQ(list_dir("/cfg"), listing);
    EXPECT_EQ(read_all("/cfg/small.txt"), "inline");
    EXPECT_EQ(read_all("/cfg/big.bin"), big);
    EXPECT_EQ(read_all("/cfg/link"), big);
    EXPECT_EQ(read_all(longname.c_str()), "long");
    uint8_t item[3];
    EXPECT_EQ(efs_get("/nv/item", item, 3), 3);
    EXPECT_EQ(std::memcmp(item, "\x01\x02\x03", 3), 0);
    std::string large(500, '\0');
    EXPECT_EQ(efs_get("/nv/large", large.data(), 500), 500);
    EXPECT_EQ(large, big.substr(0, 500));
    // And the restarted file system keeps working: allocation state came back.
    ASSERT_EQ(put_file("/cfg/after", pattern(9000, 'k')), 0);
    ASSERT_EQ(efs_unlink("/cfg/big.bin"), 0);
    restart();
    EXPECT_EQ(read_all("/cfg/after"), pattern(9000, 'k'));
    EXPECT_EFS_FAIL(efs_open("/cfg/big.bin", EFS_O_RDONLY, 0), EFS_ENOENT);
  });
}

TEST(EfsPersist, FreedSpaceComesBack) {
  run([] {
    struct efs_statvfs v0 {}, v1 {};
    ASSERT_EQ(efs_statvfs("/", &v0), 0);
    EXPECT_EQ(v0.f_bsize, kPageBytes);
    EXPECT_EQ(v0.f_max_open_files, 10u);
    ASSERT_EQ(put_file("/huge", pattern(200000, 'h')), 0);
    ASSERT_EQ(efs_statvfs("/", &v1), 0);
    EXPECT_LT(v1.f_bfree, v0.f_bfree - 90);
    ASSERT_EQ(efs_unlink("/huge"), 0);
    // Deferred frees drain over later transactions.
    for (int i = 0; i < 40; i++) ASSERT_EQ(efs_put("/tick", &i, sizeof i, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_statvfs("/", &v1), 0);
    EXPECT_GE(v1.f_bfree + 2, v0.f_bfree);
  });
}

TEST(EfsRollback, ResetUndoesProtectedChanges) {
  run([] {
    const std::string orig = pattern(3000, 'o');
    ASSERT_EQ(put_file("/prot", orig), 0);
    efs_rollback_rec rec{};
    ASSERT_EQ(efs_rollback_begin("/prot", &rec), 0);
    const int fd = efs_open("/prot", EFS_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Change a region in place (saved first), grow the file past its old
    // end (nothing to save there).
    ASSERT_EQ(efs_rollback_save(rec.descriptor, fd, 500, 100), 0);
    ASSERT_EQ(efs_lseek(fd, 100, 0), 100);
    ASSERT_EQ(efs_write(fd, std::string(500, 'X').data(), 500), 500);
    ASSERT_EQ(efs_rollback_save(rec.descriptor, fd, 50, 2990), 0);
    ASSERT_EQ(efs_lseek(fd, 2990, 0), 2990);
    ASSERT_EQ(efs_write(fd, std::string(2000, 'Y').data(), 2000), 2000);
    // The same region saved again: the oldest bytes win at replay.
    ASSERT_EQ(efs_rollback_save(rec.descriptor, fd, 10, 100), 0);
    ASSERT_EQ(efs_write(fd, "ZZZZZZZZZZ", 10), 10);
    // A protected file that did not exist is removed by the replay.
    efs_rollback_rec rec_new{};
    ASSERT_EQ(efs_rollback_begin("/newfile", &rec_new), 0);
    EXPECT_EQ(rec_new.descriptor, -1);
    ASSERT_EQ(put_file("/newfile", "fresh"), 0);
    // A reset: RAM state is gone (the descriptors close without an end).
    efs_close(fd);
    efs_close(rec.descriptor);
    restart();
    EXPECT_EQ(read_all("/prot"), orig);
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_stat("/newfile", &st), EFS_ENOENT);
    EXPECT_EQ(list_dir("/.efs_private/.rollback"), (std::vector<std::string>{".", ".."}));
  });
}

TEST(EfsRollback, EndCommitsAndDamagedFilesAreDropped) {
  run([] {
    ASSERT_EQ(put_file("/keep", "before"), 0);
    efs_rollback_rec rec{};
    ASSERT_EQ(efs_rollback_begin("/keep", &rec), 0);
    const int fd = efs_open("/keep", EFS_O_RDWR, 0);
    ASSERT_EQ(efs_rollback_save(rec.descriptor, fd, 6, 0), 0);
    ASSERT_EQ(efs_write(fd, "after!", 6), 6);
    efs_close(fd);
    efs_rollback_end(&rec);
    // A rollback file of version 2 is removed without touching its file.
    ASSERT_EQ(put_file("/other", "untouched"), 0);
    uint8_t hdr[46] = {};
    std::memcpy(hdr, "R/O/L/L/B/A/C/K/", 16);
    hdr[16] = 2;
    hdr[24] = 1;  // recorded size 1 would truncate it
    hdr[38] = 6;
    std::memcpy(hdr + 40, "/other", 6);
    ASSERT_EQ(efs_write_file("/.efs_private/.rollback/00000099.rbk", hdr, sizeof hdr), 0);
    restart();
    EXPECT_EQ(read_all("/keep"), "after!");
    EXPECT_EQ(read_all("/other"), "untouched");
    EXPECT_EQ(list_dir("/.efs_private/.rollback"), (std::vector<std::string>{".", ".."}));
  });
}

TEST(EfsStartup, PrivateDirectoriesAndStreamModes) {
  run([] {
    EXPECT_EQ(efs_is_directory("/.efs_private"), 1);
    EXPECT_EQ(efs_is_directory("/safe"), 1);
    ASSERT_EQ(efs_rmdir("/safe"), 0);
    ASSERT_EQ(put_file("/safe", "not a dir"), 0);
    ASSERT_EQ(put_file("/.efs_private/iter/x/y", "junk"), 0);
    restart();
    EXPECT_EQ(efs_is_directory("/safe"), 1);
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_lstat("/.efs_private/iter", &st), EFS_ENOENT);

    struct Case {
      const char *mode;
      int rc;
      uint32_t oflag, flags;
    };
    const Case cases[] = {{"r", 0, 0, 1},        {"r+", 0, 2, 3},      {"w", 0, 0x241, 2},
                          {"a+", 0, 0x442, 7},   {"r+u", 0, 2, 11},    {"wu", 0, 0x241, 10},
                          {"x", -EFS_EINVAL, 0, 0}, {"", -EFS_EINVAL, 0, 0}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      uint32_t o = 0, f = 0;
      EXPECT_EQ(efs_estdio_parse_mode(c.mode, &o, &f), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(o, c.oflag);
        EXPECT_EQ(f, c.flags);
      }
    }
  });
}

TEST(EfsStartup, SyncShutdownAndLog) {
  run([] {
    EXPECT_EQ(efs_sync("/"), 0);
    uint32_t token = 0, done = 0;
    EXPECT_EQ(efs_sync_start("/", &token), 0);
    EXPECT_EQ(efs_sync_status("/", token, &done), 0);
    EXPECT_EFS_FAIL(efs_sync(""), EFS_EINVAL);
    // Without the configuration file no counter is written.
    EXPECT_EQ(efs_shutdown(EFS_SYNC_REASON_RCINIT), 0);
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_stat("/efs_shutdown_from_rcinit", &st), EFS_ENOENT);
    ASSERT_EQ(put_file("/efs_shutdown_log.cfg", ""), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(efs_shutdown(EFS_SYNC_REASON_RCINIT), 0);
    uint8_t b[4] = {};
    ASSERT_EQ(efs_read_file("/efs_shutdown_from_rcinit", b, 4), 0);
    EXPECT_EQ(b[0], 3);
    // Group 7 refuses syncs; group 0's final sync still runs.
    efs_shutdown_begin();
    EXPECT_EFS_FAIL(efs_sync("/"), EFS_EPERM);
    efs_shutdown_final();
    ASSERT_EQ(efs_read_file("/efs_shutdown_from_rcinit", b, 4), 0);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(efs_sync("/"), 0);
  });
}

TEST(EfsStartup, FileSeamReadsThroughTheFileSystem) {
  run([] {
    ASSERT_EQ(put_file("/conf/a.cfg", "key=value\n"), 0);
    const int fd = efs_seam_open("/conf/a.cfg");
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    EXPECT_EQ(efs_seam_read(fd, buf, sizeof buf), 10);
    EXPECT_EQ(efs_seam_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(efs_seam_close(fd), 0);
    EXPECT_EQ(efs_seam_close(fd), -1);
    EXPECT_EQ(efs_seam_open("/conf/none"), -1);
    EXPECT_EQ(efs_seam_open(nullptr), -1);
    EXPECT_STREQ(buf, "key=value\n");
  });
}

TEST(EfsStartup, GroupThreeWakesTheTask) {
  run([] {
    efs_rcinit_group_3_func();
    zelt_sleep(1);
    EXPECT_EQ(efs_mkdir("/still-works", 0755), 0);
  });
}

// A full file system: the write that runs out of space is rolled back
// whole, nothing in memory keeps the lost change, and the file system (and
// a restart of it) stays consistent.
TEST(EfsPersist, RunningOutOfSpaceRollsBack) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              hw_page_store_close(0);
              ASSERT_EQ(hw_page_store_open(nullptr, kPageBytes, 96), 0);
              boot();
              const int fd = efs_open("/fill", EFS_O_RDWR | EFS_O_CREAT, 0644);
              ASSERT_GE(fd, 0);
              const std::string chunk = pattern(5000, 'c');
              uint32_t written = 0;
              for (int i = 0; i < 100; i++) {
                const int32_t n = efs_write(fd, chunk.data(), chunk.size());
                if (n < 0) {
                  EXPECT_EQ(efs_errno, EFS_ENOSPC);
                  break;
                }
                written += static_cast<uint32_t>(n);
              }
              ASSERT_GT(written, 0u);
              ASSERT_LT(written, 100u * 5000u);
              struct efs_stat st {};
              ASSERT_EQ(efs_fstat(fd, &st), 0);
              EXPECT_EQ(st.st_size, written);
              EXPECT_EQ(efs_close(fd), 0);
              EXPECT_EFS_FAIL(efs_mkdir("/no/room/here", 0755), EFS_ENOENT);
              std::string expect;
              while (expect.size() < written) expect += chunk;
              expect.resize(written);
              EXPECT_TRUE(read_all("/fill") == expect);
              restart();
              EXPECT_TRUE(read_all("/fill") == expect);
              ASSERT_EQ(efs_truncate("/fill", 1000), 0);
              for (int i = 0; i < 20; i++) ASSERT_EQ(efs_put("/t", &i, 4, EFS_O_CREAT, 0644), 0);
              EXPECT_EQ(put_file("/again", pattern(20000, 'z')), 0);
              EXPECT_EQ(read_all("/again"), pattern(20000, 'z'));
              EXPECT_EQ(fs_vnode_in_use(), 1u);
            }),
            0);
}

// A protected stream changed in place and grown, whose device resets
// before the close, gets back its former contents and size.
TEST(EfsStream, ProtectedStreamIsUndoneByAReset) {
  run([] {
    const std::string orig = pattern(1500, 's');
    ASSERT_EQ(put_file("/stream", orig), 0);
    uint32_t oflag = 0, flags = 0;
    ASSERT_EQ(efs_estdio_parse_mode_string("r+u", &oflag, &flags), 0);
    efs_estdio_stream *s = efs_estdio_alloc();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(efs_rollback_begin("/stream", &s->rollback), 0);
    s->fd = efs_open("/stream", oflag, 0);
    ASSERT_GE(s->fd, 0);
    s->mode_flags = static_cast<uint16_t>(flags);
    std::string data(1000, 'W');
    s->buffer = reinterpret_cast<uint8_t *>(data.data());
    s->pos = 1000;  // 500 bytes inside the old size, 500 beyond it
    s->pending = s->advance = 1000;
    EXPECT_EQ(efs_efflush(s), 0);
    EXPECT_EQ(s->pos, 2000u);
    EXPECT_EQ(read_all("/stream").size(), 2000u);
    // A write-only protected stream cannot save what it overwrites: the
    // write is refused with 304 and the file stays as it was.
    efs_estdio_stream *w = efs_estdio_alloc();
    ASSERT_EQ(efs_estdio_parse_mode_string("wu", &oflag, &flags), 0);
    ASSERT_EQ(put_file("/wo", "keep me"), 0);
    ASSERT_EQ(efs_rollback_begin("/wo", &w->rollback), 0);
    w->fd = efs_open("/wo", EFS_O_WRONLY, 0);
    w->mode_flags = static_cast<uint16_t>(flags);
    w->buffer = reinterpret_cast<uint8_t *>(data.data());
    w->pending = w->advance = 4;
    EXPECT_EQ(efs_efflush(w), EFS_ESTDIO_SHORT_WRITE);
    EXPECT_EQ(efs_errno, EFS_EROLLBACK);
    EXPECT_EQ(read_all("/wo"), "keep me");
    EXPECT_EFS_FAIL(efs_estdio_parse_mode_string("q", &oflag, &flags), EFS_EINVAL);
    // Reset: descriptors are lost without the stream close.
    for (efs_estdio_stream *x : {s, w}) {
      efs_close(x->fd);
      efs_close(x->rollback.descriptor);
    }
    restart();
    EXPECT_EQ(read_all("/stream"), orig);
    EXPECT_EQ(read_all("/wo"), "keep me");
    EXPECT_NE(efs_estdio_alloc(), nullptr);  // the table was reset by start-up
  });
}

// The last-resort erase leaves nothing for the next mount, which formats.
TEST(EfsStartup, EraseLogRegionMakesTheNextMountFresh) {
  run([] {
    ASSERT_EQ(put_file("/gone/soon", "x"), 0);
    efs_erase_log_region();
    restart();
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_stat("/gone", &st), EFS_ENOENT);
    EXPECT_EQ(efs_is_directory("/safe"), 1);
    EXPECT_EQ(put_file("/new", "y"), 0);
  });
}

// Before the fs task has started: the seam answers "no file", a file call
// is a broken start-up order and stops the system.
TEST(EfsStartup, CallsBeforeStartUp) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              EXPECT_EQ(efs_seam_open("/conf/a.cfg"), -1);
              char b[4];
              EXPECT_EQ(efs_seam_read(0, b, 4), -1);
            }),
            0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        ktest::run_in_kernel([] { efs_open("/x", EFS_O_RDONLY, 0); });
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL efs_task");
}
