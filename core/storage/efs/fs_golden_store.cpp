// Golden-copy store on its own flash partition (fs_golden_store.h).
//
// Header page of a copy (little-endian): magic "FSGStore" (8), version 1
// (4), sequence number (4), image length (4), CRC-32 of the image (4); the
// rest of the page erased. A block whose first page does not read, or
// reads with another magic or version, or names a length beyond the block,
// holds no copy; a copy whose image does not match its CRC is passed over
// with a message, so a damaged copy is never restored and never stops the
// system.
#include "fs_golden_store.h"

#include <cstring>

#include "efs.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "msg.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint8_t kMagic[8] = {'F', 'S', 'G', 'S', 't', 'o', 'r', 'e'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kOffVersion = 8, kOffSequence = 12, kOffLength = 16, kOffCrc = 20;
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
constexpr uint32_t kCrcSeed = 0xFFFFFFFFu;

struct store {
  efs_device_t dev = nullptr;
  uint32_t page = 0;       // octets per page
  uint32_t ppb = 0;        // pages per block
  uint32_t blocks = 0;
  uint32_t area = 0;       // image octets a block holds: all its pages but the header
  uint8_t *buf = nullptr;  // the storage area
  uint8_t *scratch = nullptr;  // one page for headers and checks
};

store g_store;
// The device and the buffers belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_store = store{}; });

// What a look over the partition found.
struct newest_copy {
  uint32_t block = kNoBlock;  // the newest copy whose image checks
  uint32_t length = 0;
  uint32_t highest = 0;       // the highest sequence number of any header
};

uint32_t get32(const uint8_t *p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-32 of n octets, chained from an earlier part's value.
uint32_t crc_step(uint32_t crc, const uint8_t *p, uint32_t n) { return n ? crc_32_calc(p, 8 * n, crc) : crc; }

uint32_t first_page(uint32_t block) { return block * g_store.ppb; }
uint32_t pages_of(uint32_t length) { return (length + g_store.page - 1) / g_store.page; }
bool good_block(uint32_t b) { return g_store.dev->ops.bad_block_check(g_store.dev, b) == 0; }
int read(uint32_t page, uint8_t *to) {
  return fs_device_read_page(g_store.dev, page, to, FS_KIND_GOLDEN, FS_DEVICE_RETURN_ERRORS);
}

// Opens the partition and takes the buffers, once.
bool ready() {
  store &s = g_store;
  if (s.buf != nullptr) return true;
  if (s.dev == nullptr) s.dev = fs_device_open(FS_DEVICE_KIND_NAND, FS_DEVICE_INDEX_GOLDEN);
  if (s.dev == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no golden-copy partition");
    return false;
  }
  s.page = s.dev->ops.page_size(s.dev);
  s.ppb = s.dev->ops.block_size(s.dev);
  s.blocks = s.dev->ops.block_count(s.dev);
  if (s.ppb < 2 || s.blocks == 0) return false;
  s.area = (s.ppb - 1) * s.page;
  s.scratch = fs_device_page_alloc(s.page);
  s.buf = fs_device_page_alloc(s.area);
  if (s.scratch == nullptr || s.buf == nullptr) {
    fs_device_page_free(s.scratch);
    fs_device_page_free(s.buf);
    s.scratch = s.buf = nullptr;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no memory for the golden-copy area");
    return false;
  }
  return true;
}

// The header of the copy in `block`: -> true with its fields when it names
// a copy.
bool read_header(uint32_t block, uint32_t *sequence, uint32_t *length, uint32_t *crc) {
  store &s = g_store;
  if (read(first_page(block), s.scratch) != 0) return false;
  if (std::memcmp(s.scratch, kMagic, sizeof kMagic) != 0 || get32(s.scratch + kOffVersion) != kVersion) return false;
  *sequence = get32(s.scratch + kOffSequence);
  *length = get32(s.scratch + kOffLength);
  *crc = get32(s.scratch + kOffCrc);
  return *length <= s.area;
}

// Whether the image of the copy in `block` reads and matches its CRC
// (through the scratch page: the area is left alone).
bool image_checks(uint32_t block, uint32_t length, uint32_t crc) {
  store &s = g_store;
  uint32_t sum = kCrcSeed;
  for (uint32_t i = 0, left = length; left > 0; i++) {
    if (read(first_page(block) + 1 + i, s.scratch) != 0) return false;
    const uint32_t n = left < s.page ? left : s.page;
    sum = crc_step(sum, s.scratch, n);
    left -= n;
  }
  return sum == crc;
}

newest_copy find_newest() {
  store &s = g_store;
  newest_copy found;
  uint32_t best_seq = 0;
  for (uint32_t b = 0; b < s.blocks; b++) {
    uint32_t seq = 0, len = 0, crc = 0;
    if (!good_block(b) || !read_header(b, &seq, &len, &crc)) continue;
    if (seq > found.highest) found.highest = seq;
    if (found.block != kNoBlock && seq <= best_seq) continue;
    if (!image_checks(b, len, crc)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: golden copy %u in block %u does not check; passed over",
                  seq, b);
      continue;
    }
    found.block = b;
    found.length = len;
    best_seq = seq;
  }
  return found;
}

// Erases `block` and programs the image, then the header: -> true when
// every step took.
bool program(uint32_t block, const uint8_t *image, uint32_t length, uint32_t sequence) {
  store &s = g_store;
  if (fs_pm_dev_erase(s.dev, block, FS_KIND_GOLDEN) != 0) return false;
  for (uint32_t i = 0; i < pages_of(length); i++)
    if (fs_device_write_page(s.dev, first_page(block) + 1 + i, image + i * s.page, FS_KIND_GOLDEN) != 0)
      return false;
  std::memset(s.scratch, 0xFF, s.page);
  std::memcpy(s.scratch, kMagic, sizeof kMagic);
  put32(s.scratch + kOffVersion, kVersion);
  put32(s.scratch + kOffSequence, sequence);
  put32(s.scratch + kOffLength, length);
  put32(s.scratch + kOffCrc, crc_step(kCrcSeed, image, length));
  return fs_device_write_page(s.dev, first_page(block), s.scratch, FS_KIND_GOLDEN) == 0;
}

}  // namespace

int fs_golden_store_query(void **buffer, uint32_t *size, uint32_t *offset) {
  store &s = g_store;
  if (!ready()) return -EFS_ENODEV;
  std::memset(s.buf, 0xFF, s.area);
  const newest_copy c = find_newest();
  for (uint32_t i = 0; c.block != kNoBlock && i < pages_of(c.length); i++) {
    if (read(first_page(c.block) + 1 + i, s.buf + i * s.page) != 0) {
      // It read a moment ago: the area holds no copy rather than part of one.
      std::memset(s.buf, 0xFF, s.area);
      break;
    }
  }
  if (c.length % s.page != 0) std::memset(s.buf + c.length, 0xFF, s.page - c.length % s.page);
  *buffer = s.buf;
  *size = s.area;
  *offset = 0;
  return 0;
}

int fs_golden_store_write(const void *image, uint32_t length) {
  store &s = g_store;
  if (!ready()) return -EFS_ENODEV;
  const auto *p = static_cast<const uint8_t *>(image);
  if (p != s.buf || length == 0 || length > s.area) return -EFS_EINVAL;
  // The rest of the image's last page goes out as erased octets.
  if (length % s.page != 0) std::memset(s.buf + length, 0xFF, s.page - length % s.page);
  // The copy in force stays until a new one is whole: every other good
  // block is tried first, starting after it, and its own block last.
  const newest_copy c = find_newest();
  const uint32_t start = c.block == kNoBlock ? 0 : c.block + 1;
  for (uint32_t k = 0; k < s.blocks; k++) {
    const uint32_t b = (start + k) % s.blocks;
    if (!good_block(b)) continue;
    if (program(b, p, length, c.highest + 1)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: golden copy %u stored in block %u, %u octets",
                  c.highest + 1, b, length);
      return 0;
    }
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: golden-copy block %u failed to take the copy", b);
  }
  return -EFS_EIO;
}
