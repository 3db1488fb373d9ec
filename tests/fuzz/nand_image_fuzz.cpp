// A damaged NAND image file: the NAND model's state file is a small chip's
// cells followed by a trailer (geometry, id, the flip table of remembered
// bit errors). Each input is laid over the trailer of a good image of an
// 8-block chip with a few programmed pages and one remembered flip, from
// the flip count on (octet 36: magic, version, geometry and id before it
// stay good, so that the model takes the file as its own rather than
// recreating it);
// the chip is then opened on it, every programmed page read, a page
// programmed and a block erased, as the file system's first steps would.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_kernel.h"
#include "hw/nand.h"

namespace {

constexpr uint32_t kBlocks = 8;
constexpr size_t kFlipCountAt = 36;  // trailer octet of the flip count
hw_nand_chip g_chip;
std::string g_path;
std::vector<uint8_t> g_good;  // the whole file of the good image
uint32_t g_raw;

std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> b;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  uint8_t tmp[65536];
  ssize_t n;
  while ((n = read(fd, tmp, sizeof tmp)) > 0) b.insert(b.end(), tmp, tmp + n);
  close(fd);
  return b;
}

void write_file(const std::string &path, const std::vector<uint8_t> &b) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
  close(fd);
}

}  // namespace

void fuzz_setup() {
  char path[] = "/tmp/nand_image_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  g_path = path;
  std::atexit([] { unlink(g_path.c_str()); });
  hw_nand_chip_onfi(&g_chip, kBlocks);
  if (hw_nand_open(path, &g_chip) != 0) std::abort();
  g_raw = hw_nand_raw_page_size();
  std::vector<uint8_t> page(g_raw);
  for (uint32_t p = 0; p < 4; ++p) {
    std::memset(page.data(), static_cast<int>(0x10 + p), page.size());
    hw_nand_raw_program(g_chip.pages_per_block + p, page.data());
  }
  hw_nand_inject_bitflip(g_chip.pages_per_block, 5, 3);
  hw_nand_close();
  g_good = read_file(path);
  if (const char *seed = std::getenv("NAND_IMAGE_FUZZ_WRITE_SEED")) {
    // The good trailer from the flip count on, as the corpus's first seed.
    const size_t at = uint64_t{kBlocks} * g_chip.pages_per_block * g_raw + kFlipCountAt;
    const std::vector<uint8_t> t(g_good.begin() + at, g_good.begin() + at + 64);
    const int out = open(seed, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || write(out, t.data(), t.size()) != static_cast<ssize_t>(t.size())) std::abort();
    close(out);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t cells = uint64_t{kBlocks} * g_chip.pages_per_block * g_raw;
  const size_t room = g_good.size() - cells - kFlipCountAt;
  std::vector<uint8_t> file = g_good;
  std::memcpy(file.data() + cells + kFlipCountAt, data, size < room ? size : room);
  write_file(g_path, file);
  if (hw_nand_open(g_path.c_str(), &g_chip) != 0) return 0;
  std::vector<uint8_t> page(hw_nand_raw_page_size());
  for (uint32_t p = 0; p < 4; ++p) hw_nand_raw_read(g_chip.pages_per_block + p, page.data());
  std::memset(page.data(), 0x5A, page.size());
  hw_nand_raw_program(g_chip.pages_per_block + 4, page.data());
  hw_nand_raw_erase(2);
  hw_nand_close();
  return 0;
}
