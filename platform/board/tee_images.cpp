// The trusted-environment images of the board (board/board.h): found in a
// host folder at power-on, read from it and put into the flash file
// system's "/firmware/image/" when missing or changed there, as fsput
// writes files. Only the names are kept between the two: the bytes are read
// for the put and dropped after it, so a running image holds no copy of
// them (the file system and the trusted environment have their own).
// The file system is reached only through the operations the composition
// hands in (the file seam, right after the mount); the board links no
// firmware.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "hw/hw.h"

namespace {

constexpr const char *kFolder = "/firmware/image/";
constexpr const char *kSuffix = ".mbn";
// The most one read asks for (a read returns a signed 32-bit count).
constexpr uint32_t kReadMax = 1u << 30;

struct Image {
  std::string name;  // "Farrow.mbn"
  std::string host_path;
};
std::vector<Image> &images() {
  static auto *v = new std::vector<Image>;
  return *v;
}

// Whether the file system's file holds exactly want: one bulk read of the
// expected length and one octet more (a longer file differs), compared
// with want in place. Reading in small pieces cost a file-system call per
// piece on every boot's path.
bool same_in_fs(const board_file_ops *ops, const std::string &path, const std::vector<uint8_t> &want) {
  const int fd = ops->open(path.c_str());
  if (fd < 0) return false;
  std::vector<uint8_t> got(want.size() + 1);
  size_t have = 0;
  bool ok = true;
  while (have < got.size()) {
    const size_t left = got.size() - have;
    const int32_t n = ops->read(fd, got.data() + have, left > kReadMax ? kReadMax : (uint32_t)left);
    if (n < 0) ok = false;
    if (n <= 0) break;
    have += (size_t)n;
  }
  ops->close(fd);
  return ok && have == want.size() && std::memcmp(got.data(), want.data(), have) == 0;
}

// The whole host file, or false when it cannot be read.
bool read_host_file(const std::string &path, std::vector<uint8_t> &out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff size = f.tellg();
  if (size < 0) return false;
  out.resize(static_cast<size_t>(size));
  f.seekg(0);
  return static_cast<bool>(f.read(reinterpret_cast<char *>(out.data()), size));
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
    const std::string path = std::string(dir) + "/" + n;
    if (!std::ifstream(path, std::ios::binary)) continue;
    images().push_back(Image{n, path});
  }
  closedir(d);
  std::sort(images().begin(), images().end(), [](const Image &a, const Image &b) { return a.name < b.name; });
  return (int)images().size();
}

int board_tee_images_put(const board_file_ops *ops) {
  if (!ops) return 0;
  int written = 0;
  std::vector<uint8_t> bytes;
  for (const Image &im : images()) {
    const std::string path = std::string(kFolder) + im.name;
    if (!read_host_file(im.host_path, bytes)) {
      hw_console_write(("board: cannot read " + im.host_path).c_str());
      continue;
    }
    if (same_in_fs(ops, path, bytes)) continue;
    if (ops->put(path.c_str(), bytes.data(), bytes.size()) != 0) {
      hw_console_write(("board: cannot put " + path).c_str());
      continue;
    }
    hw_console_write(("board: trusted-environment image " + path + " put").c_str());
    written++;
  }
  return written;
}

}  // extern "C"
