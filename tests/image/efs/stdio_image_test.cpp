// A rollback-protected stdio stream across a reset of the image, over one
// NAND image file: a file changed in place and grown through an "r+u"
// stream, and a file made through an "a+u" one, whose device loses its
// power before the streams are closed, come back as they were at the open
// (the new one gone); a protected stream that was closed keeps its
// changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "efs.h"
#include "efs_file_helpers.h"
#include "efs_stdio.h"
#include "hw/nand.h"
#include "image_child.h"
#include "temp_dir.h"

namespace {

using efsapi::list_dir;
using efsapi::read_all;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) % 253);
  return s;
}

const std::string kBefore = pattern(3000, 1);
const std::string kChange = pattern(4000, 2);

TEST(EfsStdioImage, ProtectedStreamsCutByAResetAreUndoneAndClosedOnesKept) {
  testsupport::TempDir tmp("efs_stdio_");
  const std::string flash = tmp.path() + "/nand.img";
  auto open = [&] { return hw_nand_open(flash.c_str(), nullptr) == 0; };
  ASSERT_EQ(testsupport::run_image_in_child(open,
                                            [] {
                                              ASSERT_EQ(efs_write_file("/prot.bin", kBefore.data(), kBefore.size()), 0);
                                              efs_stdio_stream *p = efs_efopen("/prot.bin", "r+u", 0, 0);
                                              efs_stdio_stream *n = efs_efopen("/new.bin", "a+u", 0, 1);
                                              ASSERT_NE(p, nullptr);
                                              ASSERT_NE(n, nullptr);
                                              ASSERT_EQ(efs_efseek(p, 1000, 0), 0);
                                              ASSERT_EQ(efs_efwrite(kChange.data(), 1, kChange.size(), p), kChange.size());
                                              ASSERT_EQ(efs_efwrite("made", 4, 1, n), 1u);
                                              // Both reach the file, then the power goes.
                                              ASSERT_EQ(efs_efseek(p, 0, 0), 0);
                                              ASSERT_EQ(efs_efseek(n, 0, 0), 0);
                                              ASSERT_EQ(efs_sync("/"), 0);
                                              ASSERT_EQ(read_all("/prot.bin").size(), 5000u);
                                              _exit(0);
                                            }),
            0);
  ASSERT_EQ(testsupport::run_image_in_child(open,
                                            [] {
                                              EXPECT_TRUE(read_all("/prot.bin") == kBefore);
                                              struct efs_stat st {};
                                              EXPECT_NE(efs_stat("/new.bin", &st), 0);
                                              EXPECT_EQ(list_dir("/.efs_private/.rollback").size(), 2u)  // "." and ".."
                                                  << "a rollback file outlived the start-up";
                                              efs_stdio_stream *p = efs_efopen("/prot.bin", "r+u", 0, 0);
                                              ASSERT_NE(p, nullptr);
                                              ASSERT_EQ(efs_efwrite("kept", 4, 1, p), 1u);
                                              EXPECT_EQ(efs_efclose(p), 0);
                                            }),
            0);
  EXPECT_EQ(testsupport::run_image_in_child(open, [] { EXPECT_EQ(read_all("/prot.bin"), "kept" + kBefore.substr(4)); }),
            0);
}

}  // namespace
