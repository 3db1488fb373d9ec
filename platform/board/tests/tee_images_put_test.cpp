// The trusted-environment images are put into the file system where they
// are missing or differ there, and only then: a copy that is the same to
// the octet is left alone; one that differs in its last octet, is one
// octet shorter or longer, or cannot be read is put again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "temp_dir.h"

namespace {

// A file system of whole files in memory, one open file at a time.
std::map<std::string, std::vector<uint8_t>> g_files;
std::vector<uint8_t> g_open;
size_t g_pos = 0;
bool g_read_fails = false;

int fs_open(const char *path) {
  const auto it = g_files.find(path);
  if (it == g_files.end()) return -1;
  g_open = it->second;
  g_pos = 0;
  return 3;
}
int32_t fs_read(int, void *buf, uint32_t len) {
  if (g_read_fails) return -1;
  const size_t n = std::min<size_t>(len, g_open.size() - g_pos);
  std::memcpy(buf, g_open.data() + g_pos, n);
  g_pos += n;
  return (int32_t)n;
}
int fs_close(int) { return 0; }
int fs_put(const char *path, const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  g_files[path].assign(p, p + len);
  return 0;
}
const board_file_ops kOps = {fs_open, fs_read, fs_close, fs_put};

TEST(TeeImagesPut, OnlyAMissingOrDifferentCopyIsPut) {
  testsupport::TempDir dir("tee_put_");
  std::vector<uint8_t> image(70000);
  for (size_t i = 0; i < image.size(); i++) image[i] = (uint8_t)(i * 7 + 3);
  std::ofstream(dir.path() + "/Farrow.mbn", std::ios::binary).write((const char *)image.data(), (std::streamsize)image.size());
  ASSERT_EQ(1, board_tee_images_load(dir.path().c_str()));
  const std::string path = "/firmware/image/Farrow.mbn";

  g_files.clear();
  EXPECT_EQ(1, board_tee_images_put(&kOps)) << "missing";
  EXPECT_EQ(image, g_files[path]);
  EXPECT_EQ(0, board_tee_images_put(&kOps)) << "the same";

  const struct {
    const char *name;
    void (*change)(std::vector<uint8_t> &);
  } cases[] = {
      {"last octet", [](std::vector<uint8_t> &f) { f.back() ^= 1; }},
      {"first octet", [](std::vector<uint8_t> &f) { f.front() ^= 1; }},
      {"one octet short", [](std::vector<uint8_t> &f) { f.pop_back(); }},
      {"one octet long", [](std::vector<uint8_t> &f) { f.push_back(0); }},
      {"empty", [](std::vector<uint8_t> &f) { f.clear(); }},
  };
  for (const auto &c : cases) {
    c.change(g_files[path]);
    EXPECT_EQ(1, board_tee_images_put(&kOps)) << c.name;
    EXPECT_EQ(image, g_files[path]) << c.name;
  }
  g_read_fails = true;
  EXPECT_EQ(1, board_tee_images_put(&kOps)) << "unreadable";
  g_read_fails = false;
  EXPECT_EQ(0, board_tee_images_put(&kOps));
  board_tee_images_load("none");
}

}  // namespace
