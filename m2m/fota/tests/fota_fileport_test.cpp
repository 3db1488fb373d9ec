// The delta engine's file operations over a running file system, confined
// to an update's directories: files inside are read, written, renamed and
// deleted through the engine's callbacks; paths that climb out, links that
// lead out and paths outside every directory are refused and touch nothing.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "efs_api_harness.h"
#include "fota_main.h"
#include "kd_fileport.h"

namespace {

std::string read_all(const char *path) {
  int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<none>";
  char buf[256];
  int32_t n = efs_read(fd, buf, sizeof buf);
  efs_close(fd);
  return n < 0 ? std::string("<error>") : std::string(buf, (size_t)n);
}

TEST(FotaFilePort, FilesInsideTheUpdateDirectoriesOnly) {
  efsapi::run([] {
    for (const char *d : {"/up", "/up/src", "/up/tgt", "/up/tmp", "/other"}) ASSERT_EQ(0, efs_mkdir(d, 0755));
    ASSERT_EQ(0, efsapi::put_file("/up/src/a.bin", "old content"));
    ASSERT_EQ(0, efsapi::put_file("/other/secret", "keep"));
    ASSERT_EQ(0, efs_symlink("/other", "/up/src/out"));
    const char *dirs[] = {"/up/src", "/up/tgt", "/up/tmp"};
    EXPECT_EQ(0, fota_fileport_open(dirs, 0));
    const char *bad_root[] = {"/up/none"};
    EXPECT_EQ(0, fota_fileport_open(bad_root, 1)) << "a root must be an existing directory";
    ASSERT_EQ(1, fota_fileport_open(dirs, 3));

    // Inside: read, write a new file, rename across the directories, delete.
    KD_FileHandle f;
    ASSERT_EQ(0u, KD_OpenFile(nullptr, "/up/src/a.bin", KD_FILE_READ, &f));
    EXPECT_EQ(11u, KD_GetFileSize(nullptr, f.handle));
    uint8_t b[3];
    ASSERT_EQ(0u, KD_ReadFile(nullptr, f.handle, 4, b, 3));
    EXPECT_EQ(0, memcmp(b, "con", 3));
    EXPECT_EQ(0u, KD_CloseFile(nullptr, &f));
    ASSERT_EQ(0u, KD_OpenFile(nullptr, "/up/tmp/../tmp/n.bin", KD_FILE_READ_WRITE, &f));
    EXPECT_EQ(0u, KD_WriteFileSync(nullptr, f.handle, 0, reinterpret_cast<const uint8_t *>("new"), 3));
    EXPECT_EQ(0u, KD_CloseFile(nullptr, &f));
    EXPECT_EQ(0u, KD_MoveFile(nullptr, "/up/tmp/n.bin", "/up/tgt/a.bin", 0));
    EXPECT_EQ("new", read_all("/up/tgt/a.bin"));
    EXPECT_EQ(0u, KD_DeleteFile(nullptr, "/up/src/a.bin"));
    EXPECT_EQ("<none>", read_all("/up/src/a.bin"));

    // Outside: refused, nothing changed.
    const char *outside[] = {"/other/secret", "/up/src/../../other/secret", "/up/src/out/secret", "up/src/x",
                             "/up/src", "/up/srcx/y"};
    for (const char *p : outside) {
      SCOPED_TRACE(p);
      EXPECT_EQ(0x80000000u, KD_OpenFile(nullptr, p, KD_FILE_WRITE, &f));
      EXPECT_EQ(KD_FILE_NONE, f.handle);
      EXPECT_EQ(0x80000000u, KD_MoveFile(nullptr, "/up/tgt/a.bin", p, 0));
    }
    EXPECT_EQ(0u, KD_DeleteFile(nullptr, "/other/secret")) << "not found through the port: nothing to delete";
    EXPECT_EQ("keep", read_all("/other/secret"));
    EXPECT_EQ("new", read_all("/up/tgt/a.bin"));
    uint64_t space = 0;
    EXPECT_EQ(0u, KD_GetAvailableFreeSpace("/", &space));
    EXPECT_GT(space, 0u);

    // Closing the port closes what the engine left open and refuses again.
    ASSERT_EQ(0u, KD_OpenFile(nullptr, "/up/tgt/a.bin", KD_FILE_READ, &f));
    fota_fileport_close();
    EXPECT_EQ(0x80000000u, KD_OpenFile(nullptr, "/up/tgt/a.bin", KD_FILE_READ, &f));
  });
}

}  // namespace
