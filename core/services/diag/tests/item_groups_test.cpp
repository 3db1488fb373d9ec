// The configuration item groups over the in-memory file seam: the list
// files registration writes, and what a read of an item answers.
#include <gtest/gtest.h>

#include <string>

#include "diag.h"
#include "file_seam.h"
#include "kernel_harness.h"

namespace {

std::string read_file(const char *path) {
  const int fd = file_seam_open(path);
  if (fd < 0) return "<none>";
  char buf[256];
  const int32_t n = file_seam_read(fd, buf, sizeof buf);
  file_seam_close(fd);
  return std::string(buf, n > 0 ? (size_t)n : 0);
}

TEST(ItemGroups, F3GroupWritesListFilesAndReadsItsItems) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    file_seam_mem_clear();
    f3_trace_control_register();
    EXPECT_EQ(read_file("/nv/item_files/conf/f3_trace0.conf"), "/nv/item_files/f3_trace/config/f3_trace_control\n");
    EXPECT_EQ(read_file("/nv/item_files/conf/f3_trace1.conf"), "/nv/item_files/f3_trace/config/f3_trace_detail\n");
    EXPECT_EQ(read_file("/nv/item_files/conf/f3_trace2.conf"), "/nv/item_files/f3_trace/config/f3_trace_max_files\n");
    EXPECT_EQ(read_file("/nv/item_files/conf/f3_trace3.conf"), "<none>");

    uint8_t b[2] = {};
    struct Case {
      uint32_t item, length;
      int rc;
    } const cases[] = {
        {3, 1, 3},  // no such item
        {0, 2, 3},  // another length
        {1, 1, 1},  // its file is missing
    };
    for (const Case &c : cases) EXPECT_EQ(f3_trace_nv_read(c.item, c.length, b), c.rc) << c.item << " " << c.length;
    EXPECT_EQ(f3_trace_nv_read_failed(1, 1, b), 1);
    const uint8_t v = 9;
    ASSERT_EQ(file_seam_mem_put("/nv/item_files/f3_trace/config/f3_trace_detail", &v, 1), 0);
    EXPECT_EQ(f3_trace_nv_read(1, 1, b), 0);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(f3_trace_nv_read_failed(1, 1, b), 0);
  }));
}

// The two stores keep apart: their own paths, list files and groups, and
// both refuse what registration must.
TEST(ItemGroups, StoresKeepTheirOwnPathsAndRefuseBadGroups) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    file_seam_mem_clear();
    static const dnt_nv_item items[] = {{"a", 1, 0}, {"b", 4, 0}};
    EXPECT_EQ(dnt_nv_register(1, 0, 1, items, "err"), 0);
    EXPECT_EQ(f3_trace_nv_register(1, 0, 1, items, "g"), 0);
    EXPECT_EQ(dnt_nv_register(0, 2, 1, items, "err"), 0);
    EXPECT_EQ(f3_trace_nv_register(0, 0, 1, nullptr, "g"), 0);
    EXPECT_EQ(dnt_nv_register(0, 5, 6, items, "err"), 1);
    EXPECT_EQ(read_file("/nv/item_files/conf/dnt_err1.conf"), "/nv/item_files/dnt/err/b");  // no line end
    ASSERT_EQ(file_seam_mem_put("/nv/item_files/dnt/err/b", "wxyz", 4), 0);
    uint8_t four[4] = {};
    EXPECT_EQ(dnt_nv_read(6, 4, four), 0);
    EXPECT_EQ(f3_trace_nv_read(6, 4, four), 3);  // the other store has no such group
    char path[32];
    EXPECT_EQ(f3_trace_nv_item_path(path, sizeof path, "x", "g", 1), 1);
    EXPECT_STREQ(path, "/nv/item_files/f3_trace/g/x\n");
    EXPECT_EQ(f3_trace_nv_item_path(path, 28, "x", "g", 1), 0);  // the line end does not fit
  }));
}

}  // namespace
