// The early services' file seam once the whole image runs: the files it
// writes and reads are the flash file system's (whose persistence across a
// re-mount the file system's own tests show).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs.h"
#include "file_seam.h"
#include "in_process_image.h"
#include "rdevmap.h"

namespace {

std::string read_efs(const char *path) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  efs_close(fd);
  return out;
}

std::string read_seam(const char *path) {
  const int fd = file_seam_open(path);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  int32_t n;
  while ((n = file_seam_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  file_seam_close(fd);
  return out;
}

}  // namespace

TEST(EfsSeamImage, SeamFilesAreFileSystemFiles) {
  int code = testsupport::run_in_process_image([] {
    // The port map wrote its file at start-up through the seam.
    struct efs_stat st;
    EXPECT_EQ(0, efs_stat(RDM_CONFIG_FILE, &st));
    // A write through the seam makes its directories and lands in the file system.
    const char text[] = "key=value\n";
    ASSERT_EQ(0, file_seam_mem_put("/datatx/seam_check.cfg", text, sizeof text - 1));
    EXPECT_EQ(read_efs("/datatx/seam_check.cfg"), "key=value\n");
    EXPECT_EQ(read_seam("/datatx/seam_check.cfg"), "key=value\n");
    ASSERT_EQ(0, file_seam_mem_remove("/datatx/seam_check.cfg"));
    EXPECT_EQ(read_seam("/datatx/seam_check.cfg"), "<missing>");
  });
  EXPECT_EQ(code, 0);
}
