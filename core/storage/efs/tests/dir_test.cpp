// Directories, renames, unlinks, long names and tree removal.
#include <algorithm>
#include <string>

#include "efs_api_harness.h"

using namespace efsapi;

namespace {
bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

TEST(EfsDir, MakeListRemove) {
  run([] {
    ASSERT_EQ(efs_mkdir("/a", 0755), 0);
    EXPECT_EFS_FAIL(efs_mkdir("/a", 0755), EFS_EEXIST);
    EXPECT_EQ(list_dir("/a"), (std::vector<std::string>{".", ".."}));
    ASSERT_EQ(put_file("/a/f", "1"), 0);
    ASSERT_EQ(efs_mkdir("/a/sub", 0700), 0);
    std::vector<std::string> names = list_dir("/a");
    EXPECT_EQ(names.size(), 4u);
    // The count of 4 covers ".", "..", "f" and "sub", so with these two found there is no room for
    // a stray entry. The order of the listing is left open.
    EXPECT_TRUE(has(names, "f") && has(names, "sub"));
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("/a", &st), 0);
    EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 0755);
    EXPECT_EQ(st.st_size, 4u);   // entries, "." and ".." included
    EXPECT_EQ(st.st_nlink, 3);   // parent's entry, ".", sub's ".."

    EXPECT_EFS_FAIL(efs_rmdir("/a"), EFS_ENOTEMPTY);
    EXPECT_EFS_FAIL(efs_rmdir("/a/f"), EFS_ENOTDIR);
    EXPECT_EFS_FAIL(efs_rmdir("/"), EFS_EINVAL);
    // Both this path and "/a/sub/.." resolve to /a, which is not empty. Getting EFS_EINVAL instead
    // of EFS_ENOTEMPTY shows that a last component of "." or ".." is refused before the contents
    // count.
    EXPECT_EFS_FAIL(efs_rmdir("/a/."), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_rmdir("/a/sub/.."), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_unlink("/a/sub"), EFS_EPERM);
    // The macro compares with -1, so the returned pointer is mapped first: null becomes -1, a
    // stream becomes 0.
    EXPECT_EFS_FAIL(efs_opendir("/a/f") ? 0 : -1, EFS_ENOTDIR);

    // An open directory cannot be removed.
    EFSDIR *d = efs_opendir("/a/sub");
    ASSERT_NE(d, nullptr);
    EXPECT_EFS_FAIL(efs_rmdir("/a/sub"), EFS_EBUSY_OPEN);
    EXPECT_EQ(efs_closedir(d), 0);
    EXPECT_EQ(efs_rmdir("/a/sub"), 0);
    ASSERT_EQ(efs_stat("/a", &st), 0);
    // The ".." of sub went with it, which takes the count from 3 back to 2.
    EXPECT_EQ(st.st_nlink, 2);
    EXPECT_EQ(efs_unlink("/a/f"), 0);
    EXPECT_EQ(efs_rmdir("/a"), 0);
    EXPECT_EFS_FAIL(efs_stat("/a", &st), EFS_ENOENT);
    // One vnode stays in use even when nothing is open, so 1 is the resting count. A higher value
    // means that some call above kept a reference.
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

TEST(EfsDir, StreamsEndAndLimit) {
  run([] {
    EFSDIR *dirs[EFS_MAX_DIR_STREAMS];
    // The loop variable is a reference, so the assignment inside the assertion fills the array
    // that the closing loop needs.
    for (auto &d : dirs) ASSERT_NE(d = efs_opendir("/"), nullptr);
    EXPECT_EFS_FAIL(efs_opendir("/") ? 0 : -1, EFS_EMFILE);
    for (auto &d : dirs) EXPECT_EQ(efs_closedir(d), 0);
    // The handle is stale here. This runs before the next opendir, so no live stream can share it.
    EXPECT_EFS_FAIL(efs_closedir(dirs[0]), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_readdir(nullptr) ? 0 : -1, EFS_EINVAL);

    ASSERT_EQ(efs_mkdir("/e", 0755), 0);
    EFSDIR *d = efs_opendir("/e");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(efs_readdir(d)->d_name, ".");
    EXPECT_STREQ(efs_readdir(d)->d_name, "..");
    // A null from readdir can mean the end or a failure, and only efs_errno tells them apart. The
    // marker value must survive the call.
    efs_errno = 1234;
    EXPECT_EQ(efs_readdir(d), nullptr);
    EXPECT_EQ(efs_errno, 1234);  // the end is not an error
    EXPECT_EQ(efs_closedir(d), 0);
  });
}

TEST(EfsDir, LongNamesKeepTheirFullText) {
  run([] {
    ASSERT_EQ(efs_mkdir("/ln", 0755), 0);
    const std::string n103(103, 'a');
    const std::string n104 = std::string(8, 'p') + std::string(96, 'x');
    // 252 bytes: the longest name a path under /ln can carry.
    const std::string n252a = std::string(8, 'p') + std::string(244, 'y');
    // It differs from n252a in the last byte only, and n104 shares the first 8 bytes with both. A
    // lookup that compared less than the full name would mix them up.
    const std::string n252b = std::string(8, 'p') + std::string(243, 'y') + "z";
    for (const auto *n : {&n103, &n104, &n252a, &n252b}) {
      const std::string p = "/ln/" + *n;
      // Each file holds its own name as data, so reading the wrong file shows up in the comparison
      // below.
      ASSERT_EQ(put_file(p.c_str(), *n), 0) << n->size();
    }
    std::vector<std::string> names = list_dir("/ln");
    EXPECT_EQ(names.size(), 6u);
    for (const auto *n : {&n103, &n104, &n252a, &n252b}) {
      EXPECT_TRUE(has(names, *n)) << n->size();
      EXPECT_EQ(read_all(("/ln/" + *n).c_str()), *n);
    }
    // An item written twice under a long name keeps the name readable.
    const std::string item = "/ln/" + n252a + "";
    // The name still belongs to the file written above. Removing it first lets the first put
    // create the item and the second overwrite it.
    ASSERT_EQ(efs_unlink(item.c_str()), 0);
    ASSERT_EQ(efs_put(item.c_str(), "v1", 2, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_put(item.c_str(), "v2", 2, EFS_O_CREAT, 0644), 0);
    EXPECT_TRUE(has(list_dir("/ln"), n252a));
    // Removing a long name removes its continuation records: the name can
    // be made again.
    ASSERT_EQ(efs_unlink(item.c_str()), 0);
    EXPECT_FALSE(has(list_dir("/ln"), n252a));
    ASSERT_EQ(efs_mkdir(item.c_str(), 0755), 0);
    EXPECT_TRUE(efs_is_directory(item.c_str()));
    const std::string too_long = "/ln/" + std::string(257, 'c');
    // The path has 4 + 257 = 261 bytes, while 4 + 252 = 256 was accepted above.
    EXPECT_EFS_FAIL(efs_mkdir(too_long.c_str(), 0755), EFS_ENAMETOOLONG);
  });
}

TEST(EfsDir, RenameFilesAndDirectories) {
  run([] {
    ASSERT_EQ(put_file("/one", "1"), 0);
    ASSERT_EQ(put_file("/two", std::string(300, '2')), 0);
    ASSERT_EQ(efs_rename("/one", "/uno"), 0);
    EXPECT_EQ(read_all("/uno"), "1");
    EXPECT_EFS_FAIL(efs_rename("/one", "/x"), EFS_ENOENT);
    // Over an open regular file: busy; onto itself while open: fine.
    const int fd = efs_open("/two", EFS_O_RDONLY, 0);
    EXPECT_EFS_FAIL(efs_rename("/uno", "/two"), EFS_EBUSY_OPEN);
    EXPECT_EFS_FAIL(efs_unlink("/two"), EFS_EBUSY_OPEN);
    EXPECT_EQ(efs_rename("/two", "/two"), 0);
    EXPECT_EQ(efs_close(fd), 0);
    // The same call failed while fd was open, so the descriptor alone was blocking it. The 300 old
    // bytes must give way to the single "1".
    EXPECT_EQ(efs_rename("/uno", "/two"), 0);
    EXPECT_EQ(read_all("/two"), "1");

    // Directories: move to another parent fixes ".." and link counts.
    ASSERT_EQ(efs_mkdir("/p1", 0755), 0);
    ASSERT_EQ(efs_mkdir("/p2", 0755), 0);
    ASSERT_EQ(efs_mkdir("/p1/d", 0755), 0);
    ASSERT_EQ(put_file("/p1/d/in", "inside"), 0);
    // A directory moved below itself would be cut off from the root.
    EXPECT_EFS_FAIL(efs_rename("/p1", "/p1/d/under"), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_rename("/two", "/p2"), EFS_EISDIR);
    ASSERT_EQ(efs_rename("/p1/d", "/p2/d"), 0);
    // The path climbs through the ".." of the moved directory. If that still led to /p1, the
    // lookup of "d" there would fail.
    EXPECT_EQ(read_all("/p2/d/../d/in"), "inside");
    char out[EFS_PATH_MAX + 1];
    ASSERT_NE(efs_realpath("/p2/d/..", out), nullptr);
    EXPECT_STREQ(out, "/p2");
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("/p1", &st), 0);
    EXPECT_EQ(st.st_nlink, 2);
    ASSERT_EQ(efs_stat("/p2", &st), 0);
    EXPECT_EQ(st.st_nlink, 3);
    // An empty directory may be replaced by a directory, a full one not.
    ASSERT_EQ(efs_mkdir("/p1/empty", 0755), 0);
    EXPECT_EFS_FAIL(efs_rename("/p1/empty", "/p2/d"), EFS_ENOTEMPTY);
    ASSERT_EQ(efs_mkdir("/p2/e2", 0755), 0);
    EXPECT_EQ(efs_rename("/p1/empty", "/p2/e2"), 0);
    // Items and symbolic links move by value.
    ASSERT_EQ(efs_put("/it", "val", 3, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_symlink("/two", "/lnk"), 0);
    ASSERT_EQ(efs_rename("/it", "/p2/it"), 0);
    ASSERT_EQ(efs_rename("/lnk", "/p2/lnk"), 0);
    char v[3];
    EXPECT_EQ(efs_get("/p2/it", v, 3), 3);
    // The link's target is absolute, so it still reaches /two from its new parent.
    EXPECT_EQ(read_all("/p2/lnk"), "1");
    EXPECT_EFS_FAIL(efs_lstat("/lnk", &st), EFS_ENOENT);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
  });
}

TEST(EfsDir, DeleteTree) {
  run([] {
    // Nothing made /t, /t/a or the levels below, so the write has to create the missing parents
    // itself.
    ASSERT_EQ(put_file("/t/a/b/c/file", "x"), 0);
    ASSERT_EQ(put_file("/t/a/f2", "y"), 0);
    ASSERT_EQ(efs_symlink("/t/a", "/t/link"), 0);
    ASSERT_EQ(efs_put("/t/a/b/item", "i", 1, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_delete_tree("/t/a/f2"), 0);
    EXPECT_EQ(efs_is_directory("/t/a"), 1);
    // The tree now mixes nested directories, a file, an item and a link to a directory inside it.
    // All of them have to go before /t itself can.
    ASSERT_EQ(efs_delete_tree("/t"), 0);
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_lstat("/t", &st), EFS_ENOENT);
    EXPECT_EQ(efs_delete_tree("/t"), -1);
    EXPECT_EQ(fs_vnode_in_use(), 1u);
    // Descriptors opened during the deletions must be closed again, also after the failed call on
    // the missing /t.
    EXPECT_EQ(efs_desc_open_count(), 0u);
  });
}
