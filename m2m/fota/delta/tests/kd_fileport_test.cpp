// The engine's file port over a RAM file table: the close-and-sync rule,
// deletes of missing files, moves that keep an existing destination, empty
// reads, and the placeholders that refuse everything.
#include "kd_engine.h"
#include "kd_ram_files.h"

namespace {

TEST(KdFilePort, CloseSyncsWhatWasOpenedForWriting) {
  RamFiles fs;
  KD_FileOps ops = fs.ops();
  kd_file_ops_set(&ops);
  fs.files["/s/a"] = Bytes{1, 2, 3};
  const struct {
    uint32_t mode;
    bool sync_fails;
    uint32_t syncs, result;
  } rows[] = {{KD_FILE_READ, false, 0, 0}, {KD_FILE_WRITE, false, 1, 0}, {KD_FILE_READ_WRITE, false, 1, 0},
              {KD_FILE_READ_WRITE, true, 1, 0x80000000u}};
  // The rows share one fs, so the sync count and the failure switch are set anew for each. In the
  // last row the sync is attempted, counted as 1, and its failure becomes the result of the close.
  for (const auto &r : rows) {
    fs.syncs = 0;
    fs.sync_fails = r.sync_fails;
    KD_FileHandle f;
    ASSERT_EQ(KD_OpenFile(nullptr, "/s/a", r.mode, &f), 0u);
    EXPECT_EQ(KD_CloseFile(nullptr, &f), r.result) << r.mode;
    EXPECT_EQ(fs.syncs, r.syncs) << r.mode;
    EXPECT_EQ(f.handle, KD_FILE_NONE);
    EXPECT_TRUE(fs.open.empty()) << "closed even when the sync failed";
  }
  // The last row left sync_fails on, which would make later syncs in this test fail too.
  fs.sync_fails = false;
  KD_FileHandle f;
  ASSERT_EQ(KD_OpenFile(nullptr, "/s/b", KD_FILE_READ_WRITE, &f), 0u);
  const uint8_t data[5] = {9, 8, 7, 6, 5};
  // Five bytes at offset 2 of a new file end at 2 + 5 = 7, the size expected next.
  EXPECT_EQ(KD_WriteFileSync(nullptr, f.handle, 2, data, 5), 0u);
  EXPECT_EQ(KD_GetFileSize(nullptr, f.handle), 7u);
  fs.reads = 0;
  EXPECT_EQ(KD_ReadFile(nullptr, f.handle, 0, nullptr, 0), 0u);
  EXPECT_EQ(fs.reads, 0u) << "an empty read never reaches the platform";
  uint8_t back[5];
  EXPECT_EQ(KD_ReadFile(nullptr, f.handle, 2, back, 5), 0u);
  EXPECT_EQ(0, std::memcmp(back, data, 5));
  KD_CloseFile(nullptr, &f);
  // Puts the placeholders back, so that no later test reaches this test's fs after it is gone.
  kd_file_ops_set(nullptr);
}

TEST(KdFilePort, DeletesAndMoves) {
  RamFiles fs;
  KD_FileOps ops = fs.ops();
  kd_file_ops_set(&ops);
  fs.files["/s/a"] = Bytes{1};
  fs.files["/t/a"] = Bytes{2};
  EXPECT_EQ(KD_DeleteFile(nullptr, "/s/missing"), 0u);
  EXPECT_EQ(fs.removes, 0u) << "a missing file is not an error and not deleted";
  // With the last argument 1, an existing destination wins: the call returns 0 although nothing
  // moved, so success alone does not mean that the source is gone.
  EXPECT_EQ(KD_MoveFile(nullptr, "/s/a", "/t/a", 1), 0u);
  EXPECT_EQ(fs.renames, 0u);
  EXPECT_EQ(fs.files["/s/a"], Bytes{1}) << "kept: the destination exists";
  EXPECT_EQ(fs.files["/t/a"], Bytes{2});
  EXPECT_TRUE(fs.open.empty());
  // With 0, the same move replaces the destination and removes the source.
  EXPECT_EQ(KD_MoveFile(nullptr, "/s/a", "/t/a", 0), 0u);
  EXPECT_EQ(fs.files["/t/a"], Bytes{1});
  EXPECT_EQ(fs.files.count("/s/a"), 0u);
  EXPECT_EQ(KD_DeleteFile(nullptr, "/t/a"), 0u);
  EXPECT_EQ(fs.files.count("/t/a"), 0u);
  uint64_t space = 0;
  EXPECT_EQ(KD_GetAvailableFreeSpace("/t", &space), 0u);
  EXPECT_EQ(space, 1234u);
  kd_file_ops_set(nullptr);
}

TEST(KdFilePort, PlaceholdersRefuseEveryOperation) {
  kd_file_ops_set(nullptr);
  // The handle starts at 7, so the check below shows that the failed open itself stores
  // KD_FILE_NONE.
  KD_FileHandle f{7, 0};
  EXPECT_EQ(KD_OpenFile(nullptr, "/x", KD_FILE_WRITE, &f), 0x80000000u);
  EXPECT_EQ(f.handle, KD_FILE_NONE);
  // Size and error share one return value, so a caller must rule out 0x80000000 before using it as
  // a length.
  EXPECT_EQ(KD_GetFileSize(nullptr, 1), 0x80000000u);
  uint8_t b[4];
  EXPECT_EQ(KD_ReadFile(nullptr, 1, 0, b, 4), 0x80000000u);
  EXPECT_EQ(KD_WriteFile(nullptr, 1, 0, b, 4), 0x80000000u);
  // Starts at 1 to show that the call clears it. Unlike its neighbours, this placeholder succeeds
  // and reports the file as absent.
  uint8_t exists = 1;
  EXPECT_EQ(KD_FileExists(nullptr, "/x", &exists), 0u);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(KD_MoveFile(nullptr, "/x", "/y", 0), 0x80000000u);
  for (uint32_t r : {KD_ResizeFile(nullptr, 1, 0), KD_CopyFile(nullptr, "/x", "/y"), KD_CreateFolder(nullptr, "/x"),
                     KD_DeleteFolder(nullptr, "/x"), KD_Link(nullptr, "/x", "/y"), KD_Unlink(nullptr, "/x"),
                     KD_SetFileAttributes(nullptr, "/x", 0, "a"), KD_SyncAll(nullptr, "/x")})
    EXPECT_EQ(r, 0x80000000u);
  // Zero here is a count, not a success code: no processes are offered.
  EXPECT_EQ(KD_GetMaxNumProcess(nullptr), 0u);
}

} // namespace
