// Golden copy: the image built from a file list and read back, the file
// lists, the image requests served by the fs task's handler, and the
// marker file. Runs on the file system over a RAM page store.
#include "fs_golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efs_api_harness.h"

namespace {

using efsapi::put_file;
using efsapi::run;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::string text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

struct Rec {
  std::string name;
  std::string data;
};

std::vector<Rec> read_back(const std::vector<uint8_t> &img, uint32_t *list = nullptr) {
  std::vector<Rec> out;
  EXPECT_EQ(fs_golden_copy_open(img.data(), static_cast<uint32_t>(img.size())), 0);
  fs_golden_record r{};
  while (fs_golden_copy_next(&r)) {
    EXPECT_EQ(r.name_len, std::strlen(r.name) + 1);
    out.push_back({r.name, std::string(reinterpret_cast<const char *>(r.data), r.data_len)});
    if (list) *list = r.list;
  }
  fs_golden_copy_check_count();
  return out;
}

TEST(GoldenCopy, ImageHoldsTheListedFilesAndCountsTheMissingOnes) {
  run([] {
    const std::string big = text(3000, 'a');
    ASSERT_EQ(put_file("/g/one", "first file"), 0);
    ASSERT_EQ(put_file("/g/big", big), 0);
    ASSERT_EQ(efs_put("/g/item", "\x01\x02\x03", 3, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
    static const char *const paths[] = {"/g/one", "/g/absent", "/g/big", "/g/item"};
    ASSERT_EQ(fs_golden_copy_register(0, 4, paths), 0);

    std::vector<uint8_t> img(8192, 0);
    fs_golden_copy_begin(img.data(), static_cast<uint32_t>(img.size()), 0);
    // An unfinished image has no trailer and is not accepted.
    EXPECT_EQ(fs_golden_copy_open(img.data(), static_cast<uint32_t>(img.size())), -1);
    for (const char *p : paths) fs_golden_copy_add_file(p);
    const uint32_t len = fs_golden_copy_end();

    const uint32_t records = (6 + 7 + 10) + (6 + 7 + 3000) + (6 + 8 + 3);
    EXPECT_EQ(len, (512 + records) / 512 * 512 + 512);
    EXPECT_EQ(std::memcmp(img.data(), "FSGImage", 8), 0);
    EXPECT_EQ(std::memcmp(img.data() + 504, "FSGImage", 8), 0);
    EXPECT_EQ(le32(img.data() + 8), 1u);
    EXPECT_EQ(le32(img.data() + 16), 0u);   // list number
    EXPECT_GE(le32(img.data() + 20), 315964800u);  // seconds since 1970
    EXPECT_EQ(le32(img.data() + 28), 3u);   // stored
    EXPECT_EQ(le32(img.data() + 32), 1u);   // not stored
    EXPECT_EQ(img[36], 0xFF);
    EXPECT_EQ(img[503], 0xFF);
    EXPECT_EQ(img[512 + records], 0xFF);  // the rest of the buffer stays filled

    uint32_t list = 99;
    const auto recs = read_back(img, &list);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(list, 0u);
    EXPECT_EQ(recs[0].name, "/g/one");
    EXPECT_EQ(recs[0].data, "first file");
    EXPECT_EQ(recs[1].name, "/g/big");
    EXPECT_TRUE(recs[1].data == big);
    EXPECT_EQ(recs[2].name, "/g/item");
    EXPECT_EQ(recs[2].data, std::string("\x01\x02\x03", 3));

    // Without the trailer (a build that was interrupted) nothing is read.
    img[504] = 0xFF;
    EXPECT_EQ(fs_golden_copy_open(img.data(), static_cast<uint32_t>(img.size())), -1);
  });
}

TEST(GoldenCopy, LengthRoundsUpToTheNextWholeSector) {
  run([] {
    // Records of exactly 512 octets after the header round up to 1,536.
    const std::string exact = text(512 - 6 - 4, 'k');  // "/e1" + NUL is 4 octets
    ASSERT_EQ(put_file("/e1", exact), 0);
    const std::string odd = text(100, 'q');
    ASSERT_EQ(put_file("/e2", odd), 0);
    std::vector<uint8_t> img(4096);
    struct Case {
      const char *path;
      uint32_t want;
    };
    for (const Case c : {Case{"/e1", 1536}, Case{"/e2", 1024}, Case{nullptr, 1024}}) {
      fs_golden_copy_begin(img.data(), static_cast<uint32_t>(img.size()), 1);
      if (c.path) fs_golden_copy_add_file(c.path);
      EXPECT_EQ(fs_golden_copy_end(), c.want) << (c.path ? c.path : "empty");
    }
  });
}

TEST(GoldenCopy, FileListsAndMembership) {
  run([] {
    static const char *const two[] = {"/a/b", "/a/bc"};
    EXPECT_EQ(fs_golden_copy_register(3, 2, two), -1);
    EXPECT_EQ(fs_golden_copy_register(0, 0, two), -1);
    EXPECT_EQ(fs_golden_copy_register(0, 2, nullptr), -1);
    ASSERT_EQ(fs_golden_copy_register(0, 2, two), 0);
    EXPECT_EQ(fs_golden_copy_in_list("/a/b", 0), 1);
    EXPECT_EQ(fs_golden_copy_in_list("/a/bc", 0), 1);
    EXPECT_EQ(fs_golden_copy_in_list("/a/", 0), 0);    // a prefix is not a member
    EXPECT_EQ(fs_golden_copy_in_list("/a/bcd", 0), 0); // nor a longer name
    fs_golden_copy_files_list();
    EXPECT_EQ(fs_golden_copy_in_list("/oem_1/home/oem_1_file_2", 1), 1);
    EXPECT_EQ(fs_golden_copy_in_list("/oem_2/home/oem_2_file_5", 2), 1);
    EXPECT_EQ(fs_golden_copy_in_list("/oem_2/home/oem_2_file_6", 2), 0);
    EXPECT_EQ(fs_golden_copy_in_list("/oem_1/home/oem_1_file_1", 2), 0);
    EXPECT_EQ(fs_golden_copy_enabled(), 1);
  });
}

TEST(GoldenCopy, RequestsAreCheckedQueuedOneAtATimeAndAnswered) {
  run([] {
    zelt_signal_t sig;
    ASSERT_EQ(zelt_signal_init(&sig), 0);
    fs_golden_copy_request_init(zelt_thread_get_id(), &sig);
    EXPECT_EFS_FAIL(efs_image_request("", 1), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_image_request("/", 0), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_image_request("/", 5), EFS_EINVAL);

    struct Case {
      uint32_t type;
      uint32_t result;
    };
    // The file system's image operation is not supported here, and golden
    // copies are not enabled: both end with error 1001.
    for (const Case c : {Case{1, 1001}, Case{2, 1001}, Case{4, 1001}}) {
      zelt_signal_clear(&sig, 0xFFFFFFFFu);
      ASSERT_EQ(efs_image_request("/", c.type), 0);
      EXPECT_EQ(zelt_signal_get(&sig) & 0x10u, 0x10u);
      // A second request while one is pending is refused, the first stays.
      EXPECT_EFS_FAIL(efs_image_request("/", 3), EFS_EIMAGE_BUSY);
      uint32_t pending = 0, result = 77;
      fs_golden_copy_request_state(&pending, &result);
      EXPECT_EQ(pending, 1u);
      EXPECT_EQ(result, 0u);
      fs_golden_copy_request_wait(0, &pending, &result);  // nobody serves it yet
      EXPECT_EQ(pending, 1u);
      fs_golden_copy_run_request();
      // Served: a requester's wait ends at once with the result.
      const uint64_t before = hw_clock_now();
      fs_golden_copy_request_wait(60000, &pending, &result);
      EXPECT_EQ(hw_clock_now(), before);
      EXPECT_EQ(pending, 0u);
      EXPECT_EQ(result, c.result) << "type " << c.type;
    }
    // Not enabled: the restore pass leaves the file system alone.
    fs_golden_copy_restore();
    struct efs_stat st {};
    EXPECT_EFS_FAIL(efs_stat("/oem_1", &st), EFS_ENOENT);
  });
}

TEST(GoldenCopy, MarkerIsMadeOnce) {
  run([] {
    EXPECT_EQ(fs_golden_copy_mark_made(), 1);
    EXPECT_EQ(fs_golden_copy_mark_made(), 0);
    uint8_t v[4] = {};
    EXPECT_EQ(efs_get(FS_GOLDEN_MARKER, v, 4), 4);
    EXPECT_EQ(le32(v), 1u);
    struct efs_stat st {};
    ASSERT_EQ(efs_stat(FS_GOLDEN_MARKER, &st), 0);
    EXPECT_EQ(st.st_mode & EFS_S_PERM_MASK, 0444u);
  });
}

// Runs the body on a booted file system in a death-test child; the child
// must stop with a fatal error.
void fatal_run(const std::function<void()> &body) {
  ktest::echo_console();
  run(body);
  std::exit(0);
}

struct FatalCase {
  const char *name;
  std::function<void()> body;
};

const FatalCase kFatal[] = {
    {"stored count the records do not reach",
     [] {
       ASSERT_EQ(put_file("/d1", "x"), 0);
       std::vector<uint8_t> img(2048);
       fs_golden_copy_begin(img.data(), 2048, 0);
       fs_golden_copy_add_file("/d1");
       fs_golden_copy_end();
       img[28] = 2;
       ASSERT_EQ(fs_golden_copy_open(img.data(), 2048), 0);
       fs_golden_record r{};
       while (fs_golden_copy_next(&r)) {
       }
       fs_golden_copy_check_count();
     }},
    {"file past the end of the buffer",
     [] {
       ASSERT_EQ(put_file("/d2", text(700, 'z')), 0);
       std::vector<uint8_t> img(1024);
       fs_golden_copy_begin(img.data(), 1024, 0);
       fs_golden_copy_add_file("/d2");
     }},
    {"list slot above 3", [] { fs_golden_copy_in_list("/x", 4); }},
    {"empty path", [] { fs_golden_copy_in_list("", 0); }},
    {"handler without a pending request", [] { fs_golden_copy_run_request(); }},
};

TEST(GoldenCopyDeath, BrokenImagesAndBadListsStopTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase &fc : kFatal) {
    SCOPED_TRACE(fc.name);
    EXPECT_EXIT(fatal_run(fc.body), ::testing::ExitedWithCode(70), "ERR_FATAL");
  }
}

}  // namespace
