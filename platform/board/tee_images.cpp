// The trusted-environment images of the board (board/board.h): read from
// a host folder at power-on, put into the flash file system's
// "/firmware/image/" when missing or changed there, as fsput writes files.
// The file system is reached only through the operations the composition
// hands in (the file seam, right after the mount); the board links no
// firmware.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "hw/hw.h"

namespace {

constexpr const char *kFolder = "/firmware/image/";
constexpr const char *kSuffix = ".mbn";
constexpr size_t kReadChunk = 4096;

struct Image {
  std::string name;  // "Farrow.mbn"
  std::vector<uint8_t> bytes;
};
std::vector<Image> &images() {
  static auto *v = new std::vector<Image>;
  return *v;
}

// The whole file in one read where it can (a stream's octet-by-octet
// iterator costs milliseconds on every power-on for the images' size).
bool read_file(const std::string &path, std::vector<uint8_t> &out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff size = f.tellg();
  if (size < 0) return false;
  out.resize((size_t)size);
  f.seekg(0);
  f.read(reinterpret_cast<char *>(out.data()), size);
  if (f.gcount() != size) return false;
  // A file that grew while it was read: the rest too.
  char buf[kReadChunk];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) out.insert(out.end(), buf, buf + f.gcount());
  return true;
}

bool same_in_fs(const board_file_ops *ops, const std::string &path, const std::vector<uint8_t> &want) {
  const int fd = ops->open(path.c_str());
  if (fd < 0) return false;
  std::vector<uint8_t> got;
  uint8_t buf[kReadChunk];
  bool ok = true;
  for (;;) {
    const int32_t n = ops->read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    if (got.size() > want.size()) break;
  }
  ops->close(fd);
  return ok && got == want;
}

}  // namespace

extern "C" {

int board_tee_images_load(const char *dir) {
  images().clear();
  if (!dir || !*dir || std::strcmp(dir, "none") == 0) return 0;
  DIR *d = opendir(dir);
  if (!d) return -1;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() <= std::strlen(kSuffix) || n.compare(n.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0)
      continue;
    std::vector<uint8_t> bytes;
    if (!read_file(std::string(dir) + "/" + n, bytes)) continue;
    images().push_back(Image{n, std::move(bytes)});
  }
  closedir(d);
  std::sort(images().begin(), images().end(), [](const Image &a, const Image &b) { return a.name < b.name; });
  return (int)images().size();
}

int board_tee_images_put(const board_file_ops *ops) {
  if (!ops) return 0;
  int written = 0;
  for (const Image &im : images()) {
    const std::string path = std::string(kFolder) + im.name;
    if (same_in_fs(ops, path, im.bytes)) continue;
    if (ops->put(path.c_str(), im.bytes.data(), im.bytes.size()) != 0) {
      hw_console_write(("board: cannot put " + path).c_str());
      continue;
    }
    hw_console_write(("board: trusted-environment image " + path + " put").c_str());
    written++;
  }
  return written;
}

}  // extern "C"
