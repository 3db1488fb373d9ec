// The protected-path table as an application's file request meets it: a
// protected file is refused however the path is spelt (detours, relative,
// through a symbolic link, or by changing a folder above it), what its
// owner permits passes, and everything else is untouched.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "efs_api_harness.h"

namespace {

int read_only(const char *, uint32_t access) { return access == EFS_ACCESS_READ; }
int closed(const char *, uint32_t) { return 0; }

TEST(ProtectedPaths, EverySpellingOfAProtectedPathIsRefusedAndOtherPathsPass) {
  efsapi::run([] {
    static const char *const kReadOnly[] = {"/nv/item_files/modules/"};
    static const char *const kClosed[] = {"/secret"};
    ASSERT_EQ(0, efs_protected_paths_register(kReadOnly, 1, read_only));
    ASSERT_EQ(0, efs_protected_paths_register(kClosed, 1, closed));
    ASSERT_EQ(0, efs_mkdir_parents("/nv/item_files/modules/x"));
    efs_mkdir("/nv/item_files/modules", 0755);  // made with the parents or now
    ASSERT_EQ(1, efs_is_directory("/nv/item_files/modules"));
    ASSERT_EQ(0, efs_mkdir("/secret", 0755));
    ASSERT_EQ(0, efs_mkdir("/pub", 0755));
    ASSERT_EQ(0, efs_symlink("/nv/item_files/modules", "/pub/link"));
    struct Case {
      const char *path;
      uint32_t access;
      int want;
    } cases[] = {
        {"/nv/item_files/modules/allow_unsigned", EFS_ACCESS_WRITE, -1},
        {"/nv/item_files/modules/allow_unsigned", EFS_ACCESS_READ, 0},
        {"nv/item_files/modules/allow_unsigned", EFS_ACCESS_WRITE, -1},
        {"//nv/./item_files//x/../modules/allow_unsigned", EFS_ACCESS_WRITE, -1},
        {"/pub/link/allow_unsigned", EFS_ACCESS_WRITE, -1},
        {"/pub/link/../link/allow_unsigned", EFS_ACCESS_WRITE, -1},
        {"/nv/item_files/modules", EFS_ACCESS_WRITE, -1},
        {"/nv/item_files", EFS_ACCESS_WRITE, -1},  // renaming or removing above it
        {"/nv", EFS_ACCESS_WRITE, -1},
        {"/nv/item_files/other", EFS_ACCESS_WRITE, 0},
        {"/nv/item_files/modulesX", EFS_ACCESS_WRITE, 0},
        {"/secret/key", EFS_ACCESS_READ, -1},
        {"/secret", EFS_ACCESS_READ, -1},
        {"/pub/file", EFS_ACCESS_WRITE, 0},
        {"/pub/link", EFS_ACCESS_READ, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, efs_protected_check(c.path, c.access)) << c.path;
  });
}

}  // namespace
