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

// The filter table itself: a routine registered again replaces its entry,
// a filter without paths is asked about every path, a full table stores
// nothing, and the paths a check refuses outright.
int g_everything_calls = 0;
int everything(const char *, uint32_t) { return ++g_everything_calls, 1; }
int refuse_a(const char *, uint32_t) { return 0; }
int refuse_b(const char *, uint32_t) { return 0; }

TEST(AccessFilters, ReplaceByRoutineAskWithoutPathsAndBoundTheTable) {
  efsapi::run([] {
    static const char *const kFirst[] = {"/one/", "/two"};
    static const char *const kSecond[] = {"/three"};
    fs_access_filter_register(kFirst, 2, refuse_a);
    EXPECT_EQ(0, fs_access_check("/one/x", EFS_ACCESS_READ));
    EXPECT_EQ(0, fs_access_check("/two", EFS_ACCESS_READ));
    // Only the first count paths are looked after.
    fs_access_filter_register(kFirst, 1, refuse_a);
    EXPECT_EQ(1, fs_access_check("/two", EFS_ACCESS_READ));
    // The same routine with another list: the old list goes.
    fs_access_filter_register(kSecond, 1, refuse_a);
    EXPECT_EQ(1, fs_access_check("/one/x", EFS_ACCESS_READ));
    EXPECT_EQ(0, fs_access_check("/three/y", EFS_ACCESS_READ));
    // A null list: asked about every path, in table order after the others.
    fs_access_filter_register(nullptr, 5, everything);
    EXPECT_EQ(1, fs_access_check("/anywhere", EFS_ACCESS_WRITE));
    EXPECT_EQ(1, g_everything_calls);
    EXPECT_EQ(0, fs_access_check("/three", EFS_ACCESS_READ));
    EXPECT_EQ(1, g_everything_calls);  // refused before it was asked
    // Refused without asking anyone: null, and 257 characters or more.
    EXPECT_EQ(0, fs_access_check(nullptr, EFS_ACCESS_READ));
    EXPECT_EQ(0, fs_access_check(("/" + std::string(256, 'a')).c_str(), EFS_ACCESS_READ));
    EXPECT_EQ(1, fs_access_check(("/" + std::string(255, 'a')).c_str(), EFS_ACCESS_READ));
    // Fill the table: the filter that does not fit is not stored, and the
    // module file API's form reports it.
    static const char *const kFull[] = {"/full"};
    fs_access_filter_register(nullptr, 0, nullptr);  // stores nothing
    static int (*const kRoutines[])(const char *, uint32_t) = {
        [](const char *, uint32_t) { return 1; }, [](const char *, uint32_t) { return 2; },
        [](const char *, uint32_t) { return 3; }, [](const char *, uint32_t) { return 4; },
        [](const char *, uint32_t) { return 5; }, [](const char *, uint32_t) { return 6; },
        [](const char *, uint32_t) { return 7; }, [](const char *, uint32_t) { return 8; },
        [](const char *, uint32_t) { return 9; }, [](const char *, uint32_t) { return 10; },
        [](const char *, uint32_t) { return 11; }, [](const char *, uint32_t) { return 12; },
        [](const char *, uint32_t) { return 13; }};
    for (auto fn : kRoutines) fs_access_filter_register(kFull, 1, fn);
    EXPECT_EQ(-1, efs_protected_paths_register(kFull, 1, refuse_b));
    EXPECT_EQ(1, fs_access_check("/full/z", EFS_ACCESS_READ));
    // Replacing still works in a full table.
    fs_access_filter_register(kFull, 1, refuse_a);
    EXPECT_EQ(0, fs_access_check("/full/z", EFS_ACCESS_READ));
    EXPECT_EQ(1, fs_access_check("/three/y", EFS_ACCESS_READ));
  });
}

}  // namespace
