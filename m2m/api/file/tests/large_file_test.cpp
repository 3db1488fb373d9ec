// The file API over a running file system: large files as directories of
// pieces with copy-on-write generations, their byte stream through the
// descriptor calls, and the stream calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efs_api_harness.h"
#include "hw/hw.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kPiece = YMRA_FS_LARGE_PIECE_BYTES;
constexpr uint32_t kLarge = YMRA_FS_O_LARGE;

// Each run stands for a boot on erased flash: what the last one left in the
// services goes first, as at a cold start, and the RAM page store (which
// outlives a kernel run) is made afresh.
void run(std::function<void()> body, uint32_t pages = efsapi::kStorePages) {
  // The order matters: the boot resets drop state that points into the old heap before a new one
  // is made, an open page store is closed before another is opened, and the heap exists before
  // body runs because ymra_fs_fopen allocates its stream from it. A failed ASSERT inside body
  // returns from body alone, so the lambda around it still ends normally.
  hw_board_init();
  zelt_boot_reset_run();
  if (hw_page_store_is_open()) hw_page_store_close(0);
  ASSERT_EQ(hw_page_store_open(nullptr, efsapi::kPageBytes, pages), 0);
  efsapi::run([&] {
    ASSERT_EQ(ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES), 0u);
    body();
  });
}

// The i / 251 term keeps the pattern from repeating every 256 bytes, so misplaced data shows up.
// With seed 1, byte 0 is 7, byte 256 is 8 and byte 32768, the first of piece 1, is 137; two
// swapped pieces would therefore compare unequal.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)((i * 31 + seed * 7 + i / 251) & 0xFF);
  return v;
}

// Reads from the current position until a call returns 0 or a negative result. An error thus looks
// like a short stream, which the caller notices by comparing with the expected data. The 5000-byte
// buffer does not divide the piece size, so the seventh read of a long file asks for bytes 30000
// to 34999, across the boundary at 32768.
std::vector<uint8_t> read_stream(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[5000];
  int32_t n;
  while ((n = ymra_fs_read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

// Returns the negative open result or what the single write call returned, so a caller comparing
// with the data size catches both failures. The whole content goes through one write, hence one
// header commit.
int write_large(const char *path, const std::vector<uint8_t> &data, uint32_t extra = 0) {
  const int fd = ymra_fs_open(path, EFS_O_RDWR | EFS_O_CREAT | kLarge | extra, 0666);
  if (fd < 0) return fd;
  const int32_t n = ymra_fs_write(fd, data.data(), (uint32_t)data.size());
  ymra_fs_close(fd);
  return n;
}

// Asks the file system directly rather than ymra_fs_stat, so a piece is measured as the ordinary
// file it is. A failed stat gives 0xFFFFFFFF, which no expected piece size equals.
uint32_t file_size(const std::string &path) {
  struct efs_stat st{};
  return efs_stat(path.c_str(), &st) == 0 ? st.st_size : 0xFFFFFFFFu;
}

// The result still contains the header file, so a large file of three pieces lists four names.
std::vector<std::string> sorted_dir(const char *path) {
  auto v = efsapi::list_dir(path);
  v.erase(std::remove_if(v.begin(), v.end(), [](const std::string &s) { return s == "." || s == ".."; }), v.end());
  std::sort(v.begin(), v.end());
  return v;
}

uint16_t header_count(const char *dir) {
  const std::string h = efsapi::read_all((std::string(dir) + "/" YMRA_FS_LARGE_HEADER_NAME).c_str());
  // The casts to uint8_t stop a signed char from spreading its sign bit into the high byte. Three
  // pieces are stored as bytes 3 and 0 and give 3; a missing or short header gives 0xFFFF, far
  // above the 64 pieces a header can count.
  return h.size() < 2 ? 0xFFFF : (uint16_t)((uint8_t)h[0] | (uint8_t)h[1] << 8);
}

}  // namespace

// 70000 bytes split as 32768 + 32768 + 4464, so two pieces are full and the last is partial.
TEST(LargeFile, SeventyThousandBytesMakeThreePiecesAndReadBack) {
  run([] {
    const auto data = pattern(70000);
    ASSERT_EQ(write_large("/big", data), 70000);
    EXPECT_EQ(header_count("/big"), 3);
    const auto names = sorted_dir("/big");
    ASSERT_EQ(names.size(), 4u) << "three pieces and the header";
    uint32_t sizes[3] = {};
    for (const auto &n : names) {
      if (n == YMRA_FS_LARGE_HEADER_NAME) continue;
      // One digit is enough for the index here because the file has three pieces; the check that
      // follows also keeps idx inside sizes before it is used.
      const int idx = n[0] - '0';
      ASSERT_TRUE(idx >= 0 && idx < 3 && n.size() == 3 && n[1] == '.') << n;
      sizes[idx] = file_size("/big/" + n);
    }
    EXPECT_EQ(sizes[0], kPiece);
    EXPECT_EQ(sizes[1], kPiece);
    EXPECT_EQ(sizes[2], 4464u);

    // The stat of the path shows the byte stream, not the directory.
    struct efs_stat st{};
    // ymra_fs_stat first sees a directory, finds the header in it, then opens the path as a large
    // file and takes the size from that descriptor.
    ASSERT_EQ(ymra_fs_stat("/big", &st), 0);
    EXPECT_EQ(st.st_size, 70000u);
    EXPECT_FALSE(EFS_S_ISDIR(st.st_mode));

    const int fd = ymra_fs_open("/big", EFS_O_RDONLY | kLarge, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_stream(fd), data);
    uint8_t one;
    // read_stream stops on an error as well as at the end, so this extra read tells the two apart:
    // 0 is the end, a negative value would be a failure.
    EXPECT_EQ(ymra_fs_read(fd, &one, 1), 0) << "end of the stream";
    EXPECT_EQ(ymra_fs_close(fd), 0);
    // Covers three opens: the one in write_large, the one ymra_fs_stat makes internally, and this
    // test's own. A missing close in any of them would leave the count above 0.
    EXPECT_EQ(ymra_fs_large_open_count(), 0u);
  });
}

TEST(LargeFile, SeeksClampToTheSizeAndReadFromTheTarget) {
  run([] {
    const auto data = pattern(70000);
    ASSERT_EQ(write_large("/big", data), 70000);
    const int fd = ymra_fs_open("/big", EFS_O_RDWR | kLarge, 0);
    ASSERT_GE(fd, 0);
    // The cases run in order on one descriptor. SEEK_END counts backwards, so 100 gives 70000 -
    // 100 = 69900, and -100 would pass the end and is held at 70000. The SEEK_CUR case depends on
    // the one before it: 40000 - 5000 = 35000. A target before the start or an unknown whence
    // gives -1.
    struct Case {
      int32_t offset;
      int whence;
      int32_t want;
    } cases[] = {
        {100, YMRA_FS_SEEK_END, 69900}, {-100, YMRA_FS_SEEK_END, 70000}, {40000, YMRA_FS_SEEK_SET, 40000},
        {-5000, YMRA_FS_SEEK_CUR, 35000}, {-1, YMRA_FS_SEEK_SET, -1},    {80000, YMRA_FS_SEEK_SET, 70000},
        {kPiece, YMRA_FS_SEEK_SET, (int32_t)kPiece}, {0, 7, -1},
    };
    for (const Case &c : cases) {
      const int32_t got = ymra_fs_lseek(fd, c.offset, c.whence);
      EXPECT_EQ(got, c.want) << c.offset << " whence " << c.whence;
      if (got < 0 || got >= 70000) continue;
      uint8_t b[3000];
      const int32_t n = ymra_fs_read(fd, b, sizeof b);
      // At 69900 just 100 bytes remain, so the read returns 100; the other targets have room for
      // the full 3000.
      ASSERT_EQ(n, std::min<int32_t>(3000, 70000 - got));
      EXPECT_TRUE(std::equal(b, b + n, data.begin() + got)) << "data at " << got;
      // The read moved the position, so it is put back for a following SEEK_CUR case to start from
      // the target.
      ASSERT_EQ(ymra_fs_lseek(fd, got, YMRA_FS_SEEK_SET), got);
    }
    ymra_fs_close(fd);
  });
}

TEST(LargeFile, OverwriteAcrossAPieceBoundaryKeepsOneGenerationPerPiece) {
  run([] {
    auto data = pattern(70000);
    ASSERT_EQ(write_large("/big", data), 70000);
    const auto before = sorted_dir("/big");
    const auto patch = pattern(2000, 9);
    const int fd = ymra_fs_open("/big", EFS_O_RDWR | kLarge, 0);
    ASSERT_GE(fd, 0);
    // The patch covers 32000 to 33999: 768 bytes end piece 0 and 1232 begin piece 1, so one write
    // has to renew two pieces.
    ASSERT_EQ(ymra_fs_lseek(fd, 32000, YMRA_FS_SEEK_SET), 32000);
    ASSERT_EQ(ymra_fs_write(fd, patch.data(), 2000), 2000);
    EXPECT_EQ(ymra_fs_lseek(fd, 0, YMRA_FS_SEEK_CUR), 34000) << "the position follows the write";
    // The same change is made to the expected data, so the full read also proves that the bytes
    // around the patch survived the copy.
    std::copy(patch.begin(), patch.end(), data.begin() + 32000);
    ASSERT_EQ(ymra_fs_lseek(fd, 0, YMRA_FS_SEEK_SET), 0);
    EXPECT_EQ(read_stream(fd), data);
    ymra_fs_close(fd);
    // Pieces 0 and 1 moved to their other generation, piece 2 stayed; the
    // superseded files are gone.
    const auto after = sorted_dir("/big");
    ASSERT_EQ(before.size(), 4u);
    // Still three pieces and the header. Had the two replaced generations been left behind, there
    // would be six names.
    ASSERT_EQ(after.size(), 4u);
    // Takes the generation digit from a name such as "1.0". The length test skips the header's
    // long name.
    auto gen = [](const std::vector<std::string> &names, char piece) {
      for (const auto &n : names)
        if (n.size() == 3 && n[0] == piece) return n[2];
      return '?';
    };
    EXPECT_NE(gen(after, '0'), gen(before, '0'));
    EXPECT_NE(gen(after, '1'), gen(before, '1'));
    EXPECT_EQ(gen(after, '2'), gen(before, '2'));
  });
}

TEST(LargeFile, ExistingFileOpensForCreateButNotExclusiveAppendAndTruncate) {
  run([] {
    const auto data = pattern(2 * kPiece);  // the last piece is exactly full
    ASSERT_EQ(write_large("/big", data), (int)data.size());
    // ymra_fs_open refuses this combination itself once it sees the directory, before any
    // large-file code runs.
    EXPECT_EQ(ymra_fs_open("/big", EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL | kLarge, 0666), -1);

    // Append at a full last piece starts piece 2; the end is a valid seek.
    int fd = ymra_fs_open("/big", EFS_O_RDWR | EFS_O_CREAT | EFS_O_APPEND | kLarge, 0666);
    ASSERT_GE(fd, 0);
    // 65536 is the end of the stream and also the first byte of piece 2, which does not exist yet;
    // the seek has to accept it without a piece to open.
    EXPECT_EQ(ymra_fs_lseek(fd, 0, YMRA_FS_SEEK_END), (int32_t)(2 * kPiece));
    ASSERT_EQ(ymra_fs_write(fd, "tail", 4), 4);
    ymra_fs_close(fd);
    EXPECT_EQ(header_count("/big"), 3);
    struct efs_stat st{};
    ASSERT_EQ(ymra_fs_stat("/big", &st), 0);
    EXPECT_EQ(st.st_size, 2 * kPiece + 4);

    fd = ymra_fs_open("/big", EFS_O_RDWR | EFS_O_TRUNC | kLarge, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(efs_stat_pos(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0u) << "truncate drops the pieces and their header";
    uint8_t b[4];
    EXPECT_EQ(ymra_fs_read(fd, b, sizeof b), 0);
    ymra_fs_close(fd);
  });
}

TEST(LargeFile, AccessModesUnlinkAndPlainFilesPassThrough) {
  run([] {
    ASSERT_EQ(write_large("/big", pattern(100)), 100);
    int fd = ymra_fs_open("/big", EFS_O_RDONLY | kLarge, 0);
    ASSERT_GE(fd, 0);
    // The access mode given at open holds for the byte stream, so the refusal comes through the
    // large-file path, as does the one for reading below.
    EXPECT_EQ(ymra_fs_write(fd, "x", 1), -1);
    ymra_fs_close(fd);
    fd = ymra_fs_open("/big", EFS_O_WRONLY | kLarge, 0);
    uint8_t b[8];
    EXPECT_EQ(ymra_fs_read(fd, b, sizeof b), -1);
    ymra_fs_close(fd);

    // The plain unlink fails on a directory, so ymra_fs_unlink empties it with
    // ymra_fs_large_remove and then removes the directory itself.
    EXPECT_EQ(ymra_fs_unlink("/big"), 0);
    EXPECT_FALSE(efs_is_directory("/big") == 1);
    struct efs_stat st{};
    EXPECT_EQ(ymra_fs_stat("/big", &st), -1);

    // A plain file is the file system's own.
    fd = ymra_fs_open("/plain.txt", EFS_O_RDWR | EFS_O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ymra_fs_write(fd, "hello", 5), 5);
    EXPECT_EQ(ymra_fs_lseek(fd, 1, YMRA_FS_SEEK_SET), 1);
    EXPECT_EQ(ymra_fs_read(fd, b, 4), 4);
    EXPECT_EQ(std::string((char *)b, 4), "ello");
    EXPECT_EQ(ymra_fs_close(fd), 0);
    EXPECT_EQ(efsapi::read_all("/plain.txt"), "hello");
    EXPECT_EQ(ymra_fs_unlink("/plain.txt"), 0);
    // With the name gone the unlink fails, and as the path is no directory either the result is
    // -1.
    EXPECT_EQ(ymra_fs_unlink("/plain.txt"), -1);
  });
}

// The header's bitmap names 64 pieces: a write past them writes what fits,
// and one that fits nothing fails and leaves the file as it was.
TEST(LargeFile, WritesStopAtTheLastPieceTheHeaderCanName) {
  run(
      [] {
        const uint32_t max = YMRA_FS_LARGE_MAX_PIECES * kPiece;
        const auto data = pattern(max - 10);
        ASSERT_EQ(write_large("/huge", data), (int)data.size());
        const int fd = ymra_fs_open("/huge", EFS_O_RDWR | EFS_O_APPEND | kLarge, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ymra_fs_write(fd, "0123456789abcdef", 16), 10);
        EXPECT_EQ(ymra_fs_write(fd, "x", 1), -1);
        struct efs_stat st{};
        ASSERT_EQ(efs_stat_pos(fd, &st), 0);
        // Exactly the limit: the partial write counted, and the failed one after it changed
        // nothing.
        EXPECT_EQ(st.st_size, max);
        ymra_fs_close(fd);
        EXPECT_EQ(header_count("/huge"), YMRA_FS_LARGE_MAX_PIECES);
      },
      4096);
}

TEST(FileStreams, FgetsReadsLinesAndStopsAtTheEnd) {
  run([] {
    ASSERT_EQ(efsapi::put_file("/lines.txt", "one\ntwo-long-line\nend"), 0);
    YMRA_FS_FILE *f = ymra_fs_fopen("/lines.txt", "rb");
    ASSERT_NE(f, nullptr);
    char buf[8];
    // With size 1 the loop in ymra_fs_fgets never reads, so the position stays at 0 and the first
    // line below is still complete.
    EXPECT_EQ(ymra_fs_fgets(buf, 1, f), buf) << "size 1 stores only the terminator";
    EXPECT_STREQ(buf, "");
    // An 8-byte buffer takes at most 7 characters and the terminator. The second line is therefore
    // cut after "two-lon", and its rest, newline included, fills the buffer exactly. "end" has no
    // newline but is still returned, since some characters were stored before the end.
    struct Want {
      const char *text;
    } lines[] = {{"one\n"}, {"two-lon"}, {"g-line\n"}, {"end"}};
    for (const Want &w : lines) {
      ASSERT_EQ(ymra_fs_fgets(buf, sizeof buf, f), buf);
      EXPECT_STREQ(buf, w.text);
    }
    EXPECT_EQ(ymra_fs_fgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(ymra_fs_fgets(nullptr, sizeof buf, f), nullptr);
    // 4 + 14 + 3 = 21 bytes were consumed; the call with a null buffer returned before reading.
    EXPECT_EQ(ymra_fs_ftell(f), 21);
    EXPECT_EQ(ymra_fs_fclose(f), 0);
    EXPECT_EQ(ymra_fs_fopen("/lines.txt", "rx"), nullptr);
    EXPECT_EQ(ymra_fs_fopen("/missing.txt", "r"), nullptr);
  });
}

// A flush refuses a stream open for reading only, and keeps the refusal;
// streams open for writing and a flush of every stream answer 0.
TEST(FileStreams, FlushRefusesAReadOnlyStreamAndKeepsTheError) {
  run([] {
    ASSERT_EQ(efsapi::put_file("/f.txt", "abc"), 0);
    EXPECT_EQ(ymra_fs_fflush(nullptr), 0u) << "no stream open at all";
    YMRA_FS_FILE *r = ymra_fs_fopen("/f.txt", "r");
    YMRA_FS_FILE *rw = ymra_fs_fopen("/f.txt", "r+");
    YMRA_FS_FILE *w = ymra_fs_fopen("/g.txt", "a");
    ASSERT_TRUE(r && rw && w);
    // Cleared so that the EBADF checked next must come from this flush.
    efs_errno = 0;
    EXPECT_EQ(ymra_fs_fflush(r), YMRA_FS_FLUSH_FAILED);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    efs_errno = 0;
    // This call takes another branch: the first refusal stored an error in the stream, and that is
    // tested before the write flag.
    EXPECT_EQ(ymra_fs_fflush(r), YMRA_FS_FLUSH_FAILED) << "the stream keeps its error";
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(ymra_fs_fflush(rw), 0u);
    EXPECT_EQ(ymra_fs_fwrite("x", 1, 1, w), 1u);
    EXPECT_EQ(ymra_fs_fflush(w), 0u);
    // Answers 0 although r still carries its error, because a null stream returns before any
    // stream is looked at.
    EXPECT_EQ(ymra_fs_fflush(nullptr), 0u);
    char b[4] = {};
    EXPECT_EQ(ymra_fs_fread(b, 1, 3, r), 3u) << "a refused flush leaves reading alone";
    for (YMRA_FS_FILE *f : {r, rw, w}) EXPECT_EQ(ymra_fs_fclose(f), 0);
  });
}

TEST(FileStreams, FwriteWritesNothingOnANearlyFullFileSystem) {
  run(
      [] {
        YMRA_FS_FILE *f = ymra_fs_fopen("/s.bin", "w+");
        ASSERT_NE(f, nullptr);
        // The result counts elements, not bytes: 4 bytes written / size 2 = 2.
        EXPECT_EQ(ymra_fs_fwrite("abcd", 2, 2, f), 2u);
        ASSERT_EQ(ymra_fs_fseek(f, 0, YMRA_FS_SEEK_SET), 0);
        char b[4];
        EXPECT_EQ(ymra_fs_fread(b, 1, 4, f), 4u);
        // Fill the file system until it has fewer than two free blocks.
        const auto chunk = pattern(2048);
        // Filled through the file system's own calls, since ymra_fs_fwrite would stop at the
        // reserve this loop has to go below.
        const int fd = efs_open("/fill", EFS_O_WRONLY | EFS_O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        struct efs_statvfs vfs{};
        for (int i = 0; i < 10000; i++) {
          ASSERT_EQ(efs_statvfs("/", &vfs), 0);
          if (vfs.f_bfree < YMRA_FS_FWRITE_MIN_FREE_BLOCKS) break;
          // Small steps near the end let the free count sink towards the limit instead of asking
          // for more than is left.
          const uint32_t n = vfs.f_bfree > 4 ? 2048 : 64;
          if (efs_write(fd, chunk.data(), n) <= 0) break;
        }
        efs_close(fd);
        // Read again because the loop can also end on a failed write; the assertion below then
        // decides whether the volume is really full enough for the test.
        ASSERT_EQ(efs_statvfs("/", &vfs), 0);
        ASSERT_LT(vfs.f_bfree, YMRA_FS_FWRITE_MIN_FREE_BLOCKS);
        // The stream itself is still good; the free-block test in ymra_fs_fwrite returns 0 before
        // the stream is reached.
        EXPECT_EQ(ymra_fs_fwrite("zz", 1, 2, f), 0u);
        EXPECT_EQ(ymra_fs_fclose(f), 0);
      },
      128);
}

// The pieces of the largest transfer: a write larger than one transfer
// goes through whole, a read stops at the end of the file, and a write
// into a full volume ends with the failure.
TEST(ChunkedCalls, ReadAtAndWritesThatKeepTwoBlocksFree) {
  run([] {
    const auto data = pattern(70000);
    int fd = efs_open("/c.bin", EFS_O_RDWR | EFS_O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write_chunked(fd, data.data(), (uint32_t)data.size()), 70000);
    // Larger than the file, so the read has to stop at 70000 and report that count rather than an
    // error.
    std::vector<uint8_t> back(80000);
    ASSERT_EQ(efs_lseek(fd, 0, 0), 0);
    ASSERT_EQ(efs_read_chunked(fd, back.data(), (uint32_t)back.size()), 70000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    struct Case {
      uint32_t offset, length;
      int32_t got;
      size_t from;
    };
    for (const Case &c : {Case{3, 10, 10, 3}, Case{69990, 100, 10, 69990}, Case{70000, 5, 0, 0},
                          Case{0xFFFFFFFFu, 4, 4, 0}}) {  // a seek that fails reads from 0
      // Cleared so that bytes from the previous case cannot make a read that stored nothing look
      // right.
      std::fill(back.begin(), back.end(), 0);
      ASSERT_EQ(efs_read_at(back.data(), c.length, fd, c.offset), c.got) << c.offset;
      EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.got, data.begin() + (long)c.from)) << c.offset;
    }
    EXPECT_EQ(efs_read_at(back.data(), 4, 99, 0), 0) << "a bad descriptor reads nothing";
    ASSERT_EQ(efs_close(fd), 0);

    fd = efs_open("/fill.bin", EFS_O_RDWR | EFS_O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    int32_t rc = 0;
    // Ends at the first result other than 4096 and leaves it in rc; the bound on i merely keeps a
    // volume that never fills from looping for ever.
    for (int i = 0; i < 100000 && (rc = efs_write_chunked(fd, data.data(), 4096)) == 4096; i++) {
    }
    // The volume keeps its reserve: the writer ends with the failure's
    // result, never a short count reported as success.
    EXPECT_EQ(rc, -1);
    struct efs_statvfs vfs{};
    ASSERT_EQ(efs_statvfs("/", &vfs), 0);
    // Shows that the writes ended for lack of room and not through some other failure.
    EXPECT_LE(vfs.f_bfree, (uint32_t)YMRA_FS_FWRITE_MIN_FREE_BLOCKS);
    ASSERT_EQ(efs_close(fd), 0);
  }, 512);
}
