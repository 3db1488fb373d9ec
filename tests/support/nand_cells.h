// The board's NAND part as a state folder's nand.img holds it, for tests
// that damage a file system from outside between boots: 512 blocks of 64
// pages of 2048 + 64 octets, the cells kept inverted (an erased cell reads
// 0 in the file). The file system's log region, with a superblock copy in
// the first page of each block, is the part's last 8 blocks.
#pragma once

#include <cstdint>
#include <string>

#include "fsput_tool.h"

namespace testsupport {

class NandCells {
 public:
  static constexpr size_t kRawPage = 2048 + 64;
  static constexpr uint32_t kPagesPerBlock = 64;
  static constexpr uint32_t kBlocks = 512;
  static constexpr uint32_t kLogBlocks = 8;

  explicit NandCells(const std::string &path) : path_(path), raw_(read_host(path)) {}
  bool ok() const { return raw_.size() >= size_t(kBlocks) * kPagesPerBlock * kRawPage; }
  bool programmed(uint32_t page) const {
    for (size_t i = 0; i < kRawPage; ++i)
      if (raw_[page * kRawPage + i] != '\0') return true;
    return false;
  }
  // The first octets of the page's data (cells inverted back).
  uint32_t word(uint32_t page, uint32_t offset) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(~raw_[page * kRawPage + offset + i])) << (8 * i);
    return v;
  }
  // Garbage over the whole page, as a stray write leaves it: no codeword
  // checks, none reads erased.
  void overwrite(uint32_t page) {
    for (size_t i = 0; i < kRawPage; ++i) raw_[page * kRawPage + i] = char(0x5A ^ (i * 31));
  }
  static uint32_t first_log_block() { return kBlocks - kLogBlocks; }
  // Overwrites every superblock copy: nothing names the file system's
  // roots any more, on a chip that is plainly not blank. -> false when
  // there was none.
  bool overwrite_every_superblock_copy() {
    bool any = false;
    for (uint32_t b = first_log_block(); b < kBlocks; ++b)
      if (programmed(b * kPagesPerBlock)) {
        overwrite(b * kPagesPerBlock);
        any = true;
      }
    return any;
  }
  void save() const { write_host(path_, raw_); }
  const std::string &bytes() const { return raw_; }

 private:
  std::string path_;
  std::string raw_;
};

}  // namespace testsupport
