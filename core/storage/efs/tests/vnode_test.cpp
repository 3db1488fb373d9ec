// Name lookup and vnodes: root forms, trailing slashes, symbolic links and
// the link limit, path and component limits, the vnode pool, the mount
// table and the placeholder file system.
#include <string>

#include "efs_api_harness.h"
#include "err.h"
#include "fs_mount.h"

using namespace efsapi;

// Each spelling is resolved by a public call and compared by what stat reports, so the test holds
// whatever way the lookup reduces the path.
TEST(EfsLookup, RootAndSlashForms) {
  run([] {
    ASSERT_EQ(put_file("/dir/file", "abc"), 0);
    struct efs_stat a {}, b {};
    ASSERT_EQ(efs_stat("/", &a), 0);
    ASSERT_EQ(efs_stat("///", &b), 0);
    // One inode number for both shows that a run of slashes is still the root and not an empty
    // component.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(EFS_S_ISDIR(a.st_mode));
    // Without a leading slash the path still starts at the root; both spellings report the 3
    // octets of "abc".
    ASSERT_EQ(efs_stat("dir/file", &a), 0);
    ASSERT_EQ(efs_stat("/dir//file", &b), 0);
    EXPECT_EQ(a.st_size, b.st_size);
    ASSERT_EQ(efs_stat("/dir/", &a), 0);
    EXPECT_TRUE(EFS_S_ISDIR(a.st_mode));
    // The code tells where the walk stopped: a file used as a directory gives ENOTDIR, a missing
    // directory ENOENT.
    EXPECT_EFS_FAIL(efs_stat("/dir/file/x", &a), EFS_ENOTDIR);
    EXPECT_EFS_FAIL(efs_stat("/nodir/x", &a), EFS_ENOENT);
    // stat answers an empty path with EINVAL, whereas realpath answers it with ENOENT (see the
    // Realpath cases).
    EXPECT_EFS_FAIL(efs_stat("", &a), EFS_EINVAL);
  });
}

TEST(EfsLookup, PathAndComponentLimits) {
  run([] {
    // 256 characters are a valid path, 257 are not.
    const std::string p256 = "/" + std::string(255, 'k');
    // The name after the slash is a single component of 255 characters, so this covers a long
    // component as well as the longest path.
    ASSERT_EQ(put_file(p256.c_str(), "v"), 0);
    struct efs_stat st {};
    EXPECT_EQ(efs_stat(p256.c_str(), &st), 0);
    EXPECT_EFS_FAIL(efs_stat((p256 + "k").c_str(), &st), EFS_ENAMETOOLONG);
    // A trailing slash counts towards the length: 256 + 1 = 257 is refused, although "/dir/" is
    // otherwise a valid form.
    EXPECT_EFS_FAIL(efs_stat((p256 + "/").c_str(), &st), EFS_ENAMETOOLONG);
    char out[EFS_PATH_MAX + 1];
    // realpath returns a pointer, so the result is turned into the 0 or -1 that the other calls
    // give.
    EXPECT_EFS_FAIL(efs_realpath((p256 + "k").c_str(), out) ? 0 : -1, EFS_ENAMETOOLONG);
  });
}

TEST(EfsLookup, SymbolicLinks) {
  run([] {
    ASSERT_EQ(put_file("/real/target", "data"), 0);
    ASSERT_EQ(efs_symlink("/real", "/abs"), 0);      // absolute text: from the root
    ASSERT_EQ(efs_symlink("target", "/real/rel"), 0);  // relative: in the link's directory
    EXPECT_EQ(read_all("/abs/target"), "data");
    // Two links in one path: /abs leads to /real, and rel found there leads to the target beside
    // it.
    EXPECT_EQ(read_all("/abs/rel"), "data");
    EXPECT_EFS_FAIL(efs_symlink("/x", "/abs"), EFS_EEXIST);
    EXPECT_EFS_FAIL(efs_symlink("", "/l2"), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_symlink(std::string(108, 't').c_str(), "/l2"), EFS_ENAMETOOLONG);

    struct efs_stat st {};
    // lstat describes the link itself: 0xA1FF is the link type 0xA000 with permissions 0777, and
    // the size is the length of its text, 5 for "/real".
    ASSERT_EQ(efs_lstat("/abs", &st), 0);
    EXPECT_EQ(st.st_mode, 0xA1FF);
    EXPECT_EQ(st.st_size, 5u);
    ASSERT_EQ(efs_stat("/abs", &st), 0);
    EXPECT_TRUE(EFS_S_ISDIR(st.st_mode));
    char text[16] = {};
    // The count returned is the text length; the terminator that the string comparison needs comes
    // from the zeroed array.
    EXPECT_EQ(efs_readlink("/abs", text, sizeof text), 5);
    EXPECT_STREQ(text, "/real");
    // Four octets cannot hold the five of "/real": the call fails instead of returning a shortened
    // text.
    EXPECT_EFS_FAIL(efs_readlink("/abs", text, 4), EFS_ENAMETOOLONG);
    EXPECT_EFS_FAIL(efs_readlink("/abs", nullptr, 4), EFS_EINVAL);
    // A final link is not followed with 0x20000, a middle one always is.
    const int lfd = efs_open("/real/rel", EFS_O_RDONLY | EFS_O_NOFOLLOW, 0);
    ASSERT_GE(lfd, 0);
    EXPECT_EFS_FAIL(efs_read(lfd, text, 1), EFS_EINVAL);  // the link itself has no data
    EXPECT_EQ(efs_close(lfd), 0);
    ASSERT_EQ(efs_unlink("/real/rel"), 0);  // removes the link, not the file
    EXPECT_EQ(read_all("/real/target"), "data");

    // Chains: 8 links resolve, 9 do not.
    ASSERT_EQ(efs_symlink("/real/target", "/c0"), 0);
    // Each /ci points at /c(i-1) and /c0 at the file, so resolving /ci follows i + 1 links: /c7
    // takes 8 and /c8 takes 9.
    for (int i = 1; i <= 8; i++) {
      const std::string from = "/c" + std::to_string(i - 1), to = "/c" + std::to_string(i);
      ASSERT_EQ(efs_symlink(from.c_str(), to.c_str()), 0);
    }
    EXPECT_EQ(read_all("/c7"), "data");
    EXPECT_EFS_FAIL(efs_stat("/c8", &st), EFS_ELOOP);
    char out[EFS_PATH_MAX + 1];
    ASSERT_NE(efs_realpath("/c7", out), nullptr);
    EXPECT_STREQ(out, "/real/target");
    EXPECT_EFS_FAIL(efs_realpath("/c8", out) ? 0 : -1, EFS_ELOOP);
    // A loop.
    ASSERT_EQ(efs_symlink("/loopb", "/loopa"), 0);
    ASSERT_EQ(efs_symlink("/loopa", "/loopb"), 0);
    EXPECT_EFS_FAIL(efs_stat("/loopa", &st), EFS_ELOOP);
    // Only the root's vnode is still held, so the lookups that gave up halfway through a chain
    // released what they had taken.
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

TEST(EfsLookup, Realpath) {
  run([] {
    ASSERT_EQ(efs_mkdir("/a", 0755), 0);
    ASSERT_EQ(efs_mkdir("/a/b", 0755), 0);
    ASSERT_EQ(efs_mkdir("/a/c", 0755), 0);
    ASSERT_EQ(put_file("/a/file", "f"), 0);
    // The text is taken from the link's directory /a: b, back up to /a, then c, which gives /a/c.
    ASSERT_EQ(efs_symlink("b/../c", "/a/l"), 0);
    char out[EFS_PATH_MAX + 1];
    struct Case {
      const char *in;
      const char *want;  // null: fails with code
      // Compared with efs_errno only in the cases where want is null.
      int code;
    };
    // Going up from the root stays at the root, and a final link is resolved, so /a/l gives the
    // directory it leads to.
    const Case cases[] = {{"/a/./b/../c", "/a/c", 0}, {"a//b/", "/a/b", 0},
                          {"/..", "/", 0},            {"/a/l", "/a/c", 0},
                          {"/a/l/..", "/a", 0},       {"/a/file/x", nullptr, EFS_ENOTDIR},
                          {"/a/none", nullptr, EFS_ENOENT}, {"", nullptr, EFS_ENOENT}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.in);
      // Cleared so that a code left by an earlier case cannot satisfy this one.
      efs_errno = 0;
      char *r = efs_realpath(c.in, out);
      if (c.want) {
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(out, c.want);
      } else {
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(efs_errno, c.code);
      }
    }
  });
}

// A 36th simultaneous vnode cannot be had; the failing call leaks nothing.
TEST(EfsLookup, VnodePoolExhaustion) {
  run([] {
    int fds[EFS_MAX_DESCRIPTORS];
    EFSDIR *dirs[EFS_MAX_DIR_STREAMS];
    for (uint32_t i = 0; i < EFS_MAX_DESCRIPTORS; i++) {
      const std::string p = "/f" + std::to_string(i);
      fds[i] = efs_open(p.c_str(), EFS_O_RDWR | EFS_O_CREAT, 0644);
      ASSERT_GE(fds[i], 0);
    }
    for (uint32_t i = 0; i < EFS_MAX_DIR_STREAMS; i++) {
      const std::string p = "/d" + std::to_string(i);
      ASSERT_EQ(efs_mkdir(p.c_str(), 0755), 0);
      ASSERT_NE(dirs[i] = efs_opendir(p.c_str()), nullptr);
    }
    // One vnode for each open file and each open directory, plus the root.
    EXPECT_EQ(fs_vnode_in_use(), 16u);
    // Fill the pool from inside by holding vnodes directly.
    std::vector<fs_vnode *> held;
    // The pool functions are called directly here, so the test takes the lock itself, and gives it
    // back before the public calls below.
    fs_global_lock();
    while (fs_vnode *v = fs_vnode_alloc()) {
      v->mode = EFS_S_IFREG;
      held.push_back(v);
    }
    fs_global_unlock();
    EXPECT_EQ(held.size(), kFsVnodePoolSize - 16);
    struct efs_stat st {};
    EXPECT_EQ(efs_stat("/", &st), 0);  // the root is held already
    EXPECT_EQ(efs_stat("/f0", &st), 0);  // an in-use vnode is shared
    // The new directory needs a vnode of its own; ENOSPC here means the pool is empty, not the
    // store.
    EXPECT_EFS_FAIL(efs_mkdir("/more", 0755), EFS_ENOSPC);
    // The failed mkdir left no entry behind, and a missing name is reported as such even with the
    // pool empty.
    EXPECT_EFS_FAIL(efs_stat("/more", &st), EFS_ENOENT);
    fs_global_lock();
    for (fs_vnode *v : held) fs_vnode_unref(v);
    fs_global_unlock();
    EXPECT_EQ(fs_vnode_in_use(), 16u);
    // The same call succeeds once vnodes are free again.
    EXPECT_EQ(efs_mkdir("/more", 0755), 0);
    for (int fd : fds) efs_close(fd);
    for (EFSDIR *d : dirs) efs_closedir(d);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

TEST(EfsMount, TableAndPlaceholderType) {
  run([] {
    // Mounting and the vnode operations are internal calls: they run under the lock and return the
    // negated code instead of setting efs_errno.
    fs_global_lock();
    EXPECT_EQ(fs_mount("EFS2", "", nullptr), -EFS_EMFILE);  // one instance, mounted
    EXPECT_EQ(fs_mount("nofs", "", nullptr), -EFS_ENODEV);
    fs_mount_entry *e = nullptr;
    ASSERT_EQ(fs_mount("nodev", nullptr, &e), 0);
    fs_vnode *root = e->root;
    // 0x41ED is the directory type 0x4000 with permissions 0755.
    EXPECT_EQ(root->mode, 0x41ED);
    fs_lookup_rec rec{};
    // A record filled by hand, with just parent, name and length, stands in for a path walk.
    rec.parent = root;
    rec.name = "x";
    rec.name_len = 1;
    EXPECT_EQ(root->ops->lookup(&rec), -EFS_ENODEV);
    EXPECT_EQ(root->ops->create(&rec, 0), -EFS_ENODEV);
    struct efs_stat st {};
    EXPECT_EQ(root->ops->getstat(root, &st), -EFS_ENODEV);
    EXPECT_EQ(root->ops->read(root, 0, &st, 1), -EFS_ENODEV);
    // Closing succeeds where the other operations fail with ENODEV, and gc_step has a code of its
    // own, EPERM.
    EXPECT_EQ(root->ops->closedir(root, nullptr), 0);
    EXPECT_EQ(root->ops->gc_step(root), -EFS_EPERM);
    fs_global_unlock();
  });
}

// Special nodes have no public maker; make one through the node operation
// and drive it through the API.
TEST(EfsLookup, SpecialNodesCannotBeOpened) {
  run([] {
    fs_global_lock();
    // The lookup for an exclusive create leaves the parent and the new name in the shared record,
    // which mknod then uses. The record is released before the next lookup fills it again.
    ASSERT_EQ(fs_namei(&efs_lookup, "/fifo", EFS_O_CREAT | EFS_O_EXCL), 0);
    EXPECT_EQ(efs_lookup.parent->ops->mknod(&efs_lookup, EFS_S_IFIFO | 0644, 7), 0);
    fs_lookup_release(&efs_lookup);
    ASSERT_EQ(fs_namei(&efs_lookup, "/bad", EFS_O_CREAT | EFS_O_EXCL), 0);
    // mknod refuses the regular file type.
    EXPECT_EQ(efs_lookup.parent->ops->mknod(&efs_lookup, EFS_S_IFREG | 0644, 7), -EFS_EINVAL);
    fs_lookup_release(&efs_lookup);
    fs_global_unlock();
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("/fifo", &st), 0);
    EXPECT_EQ(st.st_mode, EFS_S_IFIFO | 0644);
    // The last argument of mknod comes back as the device number.
    EXPECT_EQ(st.st_rdev, 7u);
    EXPECT_EQ(st.st_size, 0u);
    EXPECT_EFS_FAIL(efs_open("/fifo", EFS_O_RDONLY, 0), EFS_EEXIST);
    EXPECT_EQ(efs_unlink("/fifo"), 0);
    EXPECT_EFS_FAIL(efs_stat("/fifo", &st), EFS_ENOENT);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

TEST(EfsLookup, BrokenReferenceCountingStops) {
  // The threadsafe style starts the test program anew for each death test instead of going on in a
  // forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        ktest::run_in_kernel([] {
          // No file system is mounted here: the pool is set up alone, so the stop can only come
          // from the vnode code.
          fs_vnode_pool_init();
          fs_vnode *v = fs_vnode_alloc();
          v->mode = EFS_S_IFREG;
          fs_vnode_unref(v);
          // The first unref gave back the one reference from the allocation; this one has none
          // left to drop.
          fs_vnode_unref(v);
        });
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL fs_vnode");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        ktest::run_in_kernel([] {
          fs_vnode_pool_init();
          fs_vnode *v = fs_vnode_alloc();
          v->mode = EFS_S_IFREG;
          v->dirty = 1;  // an unstored change must not be dropped silently
          fs_vnode_unref(v);
        });
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL fs_vnode");
}

// Calls from several tasks are serialised by the global lock and keep
// their own results.
TEST(EfsLookup, TasksShareTheFileSystem) {
  run([] {
    int finished = 0;
    std::function<void()> worker_a = [&] {
      for (int i = 0; i < 20; i++) {
        const std::string p = "/a" + std::to_string(i);
        // Lengths run from 300 to 319, so a file that received another's content would show in the
        // final comparison.
        EXPECT_EQ(put_file(p.c_str(), std::string(300 + i, 'a')), 0);
        zelt_sleep(1);
      }
      finished++;
    };
    std::function<void()> worker_b = [&] {
      ASSERT_EQ(efs_mkdir("/b", 0755), 0);
      for (int i = 0; i < 20; i++) {
        const std::string p = "/b/" + std::to_string(i);
        EXPECT_EQ(efs_put(p.c_str(), &i, sizeof i, EFS_O_CREAT, 0644), 0);
        // This task fails on purpose in every round while the other succeeds, so a shared error
        // code would show up as a wrong result.
        EXPECT_EFS_FAIL(efs_open("/b/none", EFS_O_RDONLY, 0), EFS_ENOENT);
        zelt_sleep(1);
      }
      finished++;
    };
    // The tasks get pointers to functions and a counter on this stack frame, so the wait below
    // must not end before both have finished.
    ktest::spawn("wa", 90, &worker_a);
    ktest::spawn("wb", 90, &worker_b);
    while (finished < 2) zelt_sleep(5);
    for (int i = 0; i < 20; i++) {
      EXPECT_EQ(read_all(("/a" + std::to_string(i)).c_str()), std::string(300 + i, 'a'));
      int v = -1;
      EXPECT_EQ(efs_get(("/b/" + std::to_string(i)).c_str(), &v, sizeof v), 4);
      EXPECT_EQ(v, i);
    }
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}
