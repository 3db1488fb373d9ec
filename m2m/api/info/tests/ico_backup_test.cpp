// Emptying a backup folder in the booted image: its files go, its
// sub-folders (and what they hold) stay.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "efs.h"
#include "ico_backup.h"
#include "in_process_image.h"
#include "ymra_os.h"

namespace {

void put(const char *path) {
  const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(3, efs_write(fd, "abc", 3));
  efs_close(fd);
}

std::set<std::string> names(const char *dir) {
  std::set<std::string> out;
  EFSDIR *d = efs_opendir(dir);
  if (!d) return out;
  while (struct efs_dirent *e = efs_readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  efs_closedir(d);
  return out;
}

TEST(IcoBackup, EmptiesFilesAndKeepsFolders) {
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    // The module-API memory the paths come from (the main task makes it
    // too, maybe later than this).
    ASSERT_EQ(0u, ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES));
    ASSERT_EQ(0, efs_mkdir("/bk", 0700));
    ASSERT_EQ(0, efs_mkdir("/bk/sub", 0700));
    put("/bk/one");
    put("/bk/two");
    put("/bk/sub/kept");
    EXPECT_EQ(0, ico_backup_empty_dir("/bk/"));
    EXPECT_EQ((std::set<std::string>{"sub"}), names("/bk"));
    EXPECT_EQ((std::set<std::string>{"kept"}), names("/bk/sub"));
    // An empty folder, and one that does not open, are no failure.
    EXPECT_EQ(0, ico_backup_empty_dir("/bk/sub/none/"));
    ASSERT_EQ(0, efs_mkdir("/bk/empty", 0700));
    EXPECT_EQ(0, ico_backup_empty_dir("/bk/empty/"));
  }));
}

}  // namespace
