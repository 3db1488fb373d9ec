// The whole image run twice over one flash image file, each run in a
// process of its own (a restart as the device sees it: nothing survives but
// the flash). The first run makes files, directories, item files and
// symbolic links and notes their stat records; the second reads them back
// and compares contents and records byte for byte. Reading changes no time
// in the records, so access times compare too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_file_helpers.h"
#include "hw/nand.h"
#include "image_child.h"
#include "in_process_image.h"
#include "temp_dir.h"

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

using efsapi::list_dir;
using efsapi::read_all;

// Every node the first run makes, by kind.
const std::string kBig = pattern(90000, 3);  // into the single-indirect tree
const std::string kLongName = "/restart/" + std::string(150, 'N') + "-long";
const std::vector<std::string> kNodes = {
    "/restart",           "/restart/sub",         "/restart/sub/deeper", "/restart/inline.txt",
    "/restart/big.bin",   "/restart/sub/item",    "/restart/item128",    "/restart/put300",
    "/restart/link",      "/restart/dirlink",     kLongName,             "/restart/sub/deeper/f"};

// The stat records (lstat: links themselves) of every node, concatenated.
std::string stat_records() {
  std::string all;
  for (const auto &p : kNodes) {
    struct efs_stat st;
    std::memset(&st, 0xA5, sizeof st);  // the call must clear it
    EXPECT_EQ(efs_lstat(p.c_str(), &st), 0) << p << " errno " << efs_errno;
    all.append(reinterpret_cast<const char *>(&st), sizeof st);
  }
  return all;
}

std::string listings() {
  std::string all;
  for (const char *d : {"/restart", "/restart/sub", "/restart/sub/deeper"}) {
    for (const auto &n : list_dir(d)) all += std::string(d) + "/" + n + "\n";
  }
  return all;
}

void first_run(std::string &stats, std::string &dirs) {
  const std::string item128 = pattern(128, 9);
  ASSERT_EQ(efs_mkdir("/restart", 0755), 0);
  ASSERT_EQ(efs_mkdir("/restart/sub", 0700), 0);
  ASSERT_EQ(efs_mkdir("/restart/sub/deeper", 0750), 0);
  ASSERT_EQ(efs_write_file("/restart/inline.txt", "short text", 10), 0);
  ASSERT_EQ(efs_chmod("/restart/inline.txt", 0640), 0);
  ASSERT_EQ(efs_write_file("/restart/big.bin", kBig.data(), kBig.size()), 0);
  ASSERT_EQ(efs_put("/restart/sub/item", "\x01\x00\x02", 3, EFS_O_CREAT, 0600), 0);
  ASSERT_EQ(efs_put("/restart/item128", item128.data(), 128, EFS_O_CREAT, 0644), 0);
  ASSERT_EQ(efs_put("/restart/put300", kBig.data(), 300, EFS_O_CREAT, 0644), 0);
  ASSERT_EQ(efs_symlink("/restart/big.bin", "/restart/link"), 0);
  ASSERT_EQ(efs_symlink("sub/deeper", "/restart/dirlink"), 0);
  ASSERT_EQ(efs_write_file(kLongName.c_str(), "long", 4), 0);
  ASSERT_EQ(efs_write_file("/restart/dirlink/f", "through the link", 16), 0);
  ASSERT_EQ(efs_chown("/restart/sub", 7, 3), 0);
  stats = stat_records();
  dirs = listings();
}

void second_run(const std::string &stats, const std::string &dirs) {
  const std::string now = stat_records();
  ASSERT_EQ(now.size(), stats.size());
  for (size_t i = 0; i < kNodes.size(); i++) {
    const size_t at = i * sizeof(struct efs_stat);
    EXPECT_TRUE(now.compare(at, sizeof(struct efs_stat), stats, at, sizeof(struct efs_stat)) == 0)
        << "stat record of " << kNodes[i] << " changed across the restart";
  }
  EXPECT_EQ(listings(), dirs);
  EXPECT_EQ(read_all("/restart/inline.txt"), "short text");
  EXPECT_TRUE(read_all("/restart/big.bin") == kBig);
  EXPECT_TRUE(read_all("/restart/link") == kBig);
  EXPECT_EQ(read_all(kLongName.c_str()), "long");
  EXPECT_EQ(read_all("/restart/sub/deeper/f"), "through the link");
  EXPECT_EQ(read_all("/restart/dirlink/f"), "through the link");
  char text[64] = {};
  EXPECT_EQ(efs_readlink("/restart/dirlink", text, sizeof text), 10);
  EXPECT_STREQ(text, "sub/deeper");
  uint8_t item[3] = {};
  EXPECT_EQ(efs_get("/restart/sub/item", item, 3), 3);
  EXPECT_EQ(std::memcmp(item, "\x01\x00\x02", 3), 0);
  std::string v(128, '\0');
  EXPECT_EQ(efs_get("/restart/item128", v.data(), 128), 128);
  EXPECT_EQ(v, pattern(128, 9));
  v.assign(300, '\0');
  EXPECT_EQ(efs_get("/restart/put300", v.data(), 300), 300);
  EXPECT_TRUE(v == kBig.substr(0, 300));
  // The restarted file system keeps working on what it found.
  EXPECT_EQ(efs_unlink("/restart/big.bin"), 0);
  EXPECT_EQ(efs_write_file("/restart/after", "second run", 10), 0);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Boots the image in a child process over the NAND image file (the board's
// part) and runs the scenario, then (in the child, after the image has
// stopped) `after`;
// -> the child's exit status (0: the run ended cleanly and no check failed).
int run_image_in_child(const std::string &flash, const std::function<void()> &scenario,
                       const std::function<void()> &after = [] {}) {
  return testsupport::run_image_in_child(
      [&] { return hw_nand_open(flash.c_str(), nullptr) == 0; }, scenario, after);
}

class EfsImageRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testsupport::TempDir tmp_{"efs_restart_"};
  std::string dir_;
};

TEST_F(EfsImageRestart, NodesSurviveARestartOfTheImage) {
  const std::string flash = dir_ + "/nand.img";
  std::string first_stats, first_dirs;
  ASSERT_EQ(run_image_in_child(
                flash, [&] { first_run(first_stats, first_dirs); },
                [&] {
                  spit(dir_ + "/stats.bin", first_stats);
                  spit(dir_ + "/dirs.txt", first_dirs);
                }),
            0)
      << "first run";
  const std::string stats = slurp(dir_ + "/stats.bin");
  const std::string dirs = slurp(dir_ + "/dirs.txt");
  ASSERT_EQ(stats.size(), kNodes.size() * sizeof(struct efs_stat));
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(run_image_in_child(flash, [&] { second_run(stats, dirs); }), 0) << "second run";
  // A third run sees what the second changed.
  EXPECT_EQ(run_image_in_child(flash,
                               [] {
                                 struct efs_stat st {};
                                 efs_errno = 0;
                                 EXPECT_EQ(efs_stat("/restart/big.bin", &st), -1);
                                 EXPECT_EQ(efs_errno, EFS_ENOENT);
                                 EXPECT_EQ(read_all("/restart/after"), "second run");
                                 efs_errno = 0;
                                 EXPECT_EQ(efs_stat("/restart/link", &st), -1);  // dangling now
                                 EXPECT_EQ(efs_errno, EFS_ENOENT);
                               }),
            0)
      << "third run";
}

}  // namespace
