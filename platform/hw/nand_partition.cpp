// Partitions of the boot chain's table as the boot ROM and a production
// programmer reach them: by name, over the good blocks, through the ECC
// layout the flash driver uses (hw/nand.h).
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/nand.h"
#include "nand_internal.h"

namespace {

constexpr uint32_t kHeader = 16, kEntry = 28, kName = 16;
constexpr uint32_t kMagic1 = 0x55EE73AAu, kMagic2 = 0xE35EBDDBu;
constexpr uint32_t kToEnd = 0xFFFFFFFFu;
constexpr uint32_t kMarkPages = 2;

using nand_internal::le32;

// The name without a leading "0:", in lower case.
void normalise(const char *in, size_t n, char (&out)[kName + 1]) {
  if (n >= 2 && in[0] == '0' && in[1] == ':') {
    in += 2;
    n -= 2;
  }
  size_t k = 0;
  for (; k < n && k < kName && in[k]; k++) out[k] = (char)std::tolower((unsigned char)in[k]);
  out[k] = '\0';
}

struct Span {
  uint32_t first = 0, blocks = 0;
};

bool lookup(const uint8_t *t, uint32_t len, const char *name, Span &out) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  if (!chip || !t || !name || len < kHeader || le32(t) != kMagic1 || le32(t + 4) != kMagic2) return false;
  char want[kName + 1];
  normalise(name, std::strlen(name), want);
  const uint32_t n = le32(t + 12);
  for (uint32_t i = 0; i < n && kHeader + (i + 1) * kEntry <= len; i++) {
    const uint8_t *e = t + kHeader + i * kEntry;
    char have[kName + 1];
    normalise(reinterpret_cast<const char *>(e), strnlen(reinterpret_cast<const char *>(e), kName), have);
    if (std::strcmp(have, want) != 0) continue;
    const uint32_t start = le32(e + 16), length = le32(e + 20);
    if (start >= chip->blocks) return false;
    out.first = start;
    out.blocks = length == kToEnd || length > chip->blocks - start ? chip->blocks - start : length;
    return true;
  }
  return false;
}

bool good(uint32_t block) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::vector<uint8_t> raw(chip->page_size + chip->spare_size);
  for (uint32_t p = 0; p < kMarkPages; p++)
    if (hw_nand_raw_read(block * chip->pages_per_block + p, raw.data()) != 0 || raw[chip->page_size] != HW_NAND_ERASED)
      return false;
  return true;
}

// The physical block of logical block n, or -1 past the good blocks. The
// good blocks found are kept, so a pass over a partition checks each
// block's marks once.
class Physical {
 public:
  explicit Physical(const Span &s) : s_(s) {}
  int64_t operator()(uint32_t n) {
    while (good_.size() <= n && next_ < s_.blocks) {
      if (good(s_.first + next_)) good_.push_back(s_.first + next_);
      next_++;
    }
    return n < good_.size() ? good_[n] : -1;
  }

 private:
  const Span &s_;
  uint32_t next_ = 0;
  std::vector<uint32_t> good_;
};

}  // namespace

extern "C" {

int hw_nand_partition_find(const uint8_t *table, uint32_t table_len, const char *name, uint32_t *first_block,
                           uint32_t *blocks) {
  Span s;
  if (!lookup(table, table_len, name, s)) return -1;
  if (first_block) *first_block = s.first;
  if (blocks) *blocks = s.blocks;
  return 0;
}

int hw_nand_partition_size(const uint8_t *table, uint32_t table_len, const char *name, uint64_t *bytes) {
  Span s;
  if (!bytes || !lookup(table, table_len, name, s)) return -1;
  const hw_nand_chip *chip = hw_nand_chip_info();
  uint64_t n = 0;
  for (uint32_t b = 0; b < s.blocks; b++)
    if (good(s.first + b)) n++;
  *bytes = n * chip->pages_per_block * chip->page_size;
  return 0;
}

int hw_nand_partition_read(const uint8_t *table, uint32_t table_len, const char *name, uint64_t offset, void *out,
                           uint32_t len) {
  Span s;
  if (!out || !lookup(table, table_len, name, s)) return -1;
  const hw_nand_chip *chip = hw_nand_chip_info();
  const uint32_t ps = chip->page_size, block_bytes = ps * chip->pages_per_block;
  std::vector<uint8_t> pages;
  auto *dst = static_cast<uint8_t *>(out);
  Physical physical(s);
  // A block's pages that the read covers are read together.
  for (uint32_t done = 0; done < len;) {
    const uint64_t at = offset + done;
    const uint64_t logical = at / block_bytes;
    const int64_t phys = logical > 0xFFFFFFFFull ? -1 : physical((uint32_t)logical);
    if (phys < 0) return -1;
    const uint32_t in_block = (uint32_t)(at % block_bytes);
    const uint32_t n = block_bytes - in_block < len - done ? block_bytes - in_block : len - done;
    const uint32_t first = in_block / ps, last = (in_block + n - 1) / ps;
    const uint32_t page0 = (uint32_t)phys * chip->pages_per_block + first;
    if (in_block % ps == 0 && n % ps == 0) {  // whole pages: straight into out
      if (hw_nand_read_ecc_pages(page0, last - first + 1, dst + done) != 0) return -1;
    } else {
      pages.resize((size_t)(last - first + 1) * ps);
      if (hw_nand_read_ecc_pages(page0, last - first + 1, pages.data()) != 0) return -1;
      std::memcpy(dst + done, pages.data() + in_block % ps, n);
    }
    done += n;
  }
  return 0;
}

int hw_nand_partition_program(const uint8_t *table, uint32_t table_len, const char *name, uint64_t offset,
                              const void *data, uint32_t len) {
  Span s;
  if ((!data && len) || !lookup(table, table_len, name, s)) return -1;
  const hw_nand_chip *chip = hw_nand_chip_info();
  const uint32_t ps = chip->page_size, block_bytes = ps * chip->pages_per_block;
  if (offset % block_bytes) return -1;
  const auto *src = static_cast<const uint8_t *>(data);
  std::vector<uint8_t> page(ps);
  const uint64_t first = offset / block_bytes;
  Physical physical(s);
  for (uint64_t n = 0; n * block_bytes < len; n++) {
    const int64_t phys = first + n > 0xFFFFFFFFull ? -1 : physical((uint32_t)(first + n));
    if (phys < 0 || hw_nand_production_erase((uint32_t)phys) != 0) return -1;
    for (uint32_t p = 0; p < chip->pages_per_block; p++) {
      const uint64_t at = n * block_bytes + (uint64_t)p * ps;
      if (at >= len) break;
      const uint32_t take = len - at < ps ? (uint32_t)(len - at) : ps;
      std::memset(page.data(), HW_NAND_ERASED, ps);
      std::memcpy(page.data(), src + at, take);
      bool blank = true;
      for (uint32_t i = 0; i < ps && blank; i++) blank = page[i] == HW_NAND_ERASED;
      if (!blank && hw_nand_production_program_ecc_page((uint32_t)phys * chip->pages_per_block + p, page.data(), ps) != 0)
        return -1;
    }
  }
  return 0;
}

}  // extern "C"
