// Superblock of the page manager: finding the newest copy at mount,
// building a new one at format, writing copies, and the format-upgrade
// steps an older copy still needs.
//
// Ownership: the context (and its page buffer) belongs to the page table;
// this file keeps only the last mounted context (for the last-resort erase
// of the log region), the pending upgrade steps, the format request and the
// factory-image source. Calls arrive under the file system's global lock.

#include "fs_pm_super.h"

#include <cstring>

#include "efs.h"
#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "fs_pm_log.h"
#include "msg.h"
#include "zelt.h"

namespace {

using fs_bytes::get16;
using fs_bytes::get32;
using fs_bytes::put16;
using fs_bytes::put32;

constexpr const char *kFile = "fs_pm_super";
constexpr uint8_t kMagic[8] = {'Z', 'O', 'V', 'O', 'z', 'o', 'z', 'o'};
constexpr uint32_t kMagicBytes = sizeof kMagic;
constexpr uint32_t kSmallPage = 512;
constexpr uint32_t kLogBlocksSmallPage = 32;
constexpr uint32_t kLogBlocksLargePage = 8;
constexpr uint32_t kMaxPagesPerBlockLargePage = 64;
constexpr uint32_t kRootOverhead = 240;        // R = (P - 240) / 8
constexpr uint32_t kCheckWordBytes = 4;
constexpr uint32_t kReservedPtableBlocks = 6;  // spare blocks of the page-table region
constexpr uint16_t kAgeWindowLow = 16384;
constexpr uint16_t kAgeWindowHigh = 49152;
constexpr uint32_t kUpgradeSteps = 32;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

fs_pm_super *g_mounted = nullptr;
uint32_t g_upgrade = 0;
bool g_format_request = false;
fs_pm_super_factory_fn g_factory = nullptr;

bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t log2u(uint32_t v) {
  uint32_t s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

bool nand_class(uint32_t kind) { return kind == FS_DEVICE_KIND_NAND || kind == 1u; }

// Version test without side effects: -> 1 usable (and the steps it needs),
// 0 not usable. A usable-range version of the other device class is fatal.
int version_steps(int nand, uint32_t version, uint32_t *steps) {
  *steps = 0;
  if (version < FS_PM_SUPER_VERSION_MIN) return 0;
  // A newer format than this firmware knows is left alone whatever its
  // class, so a copy from newer firmware never stops the system.
  if (version > FS_PM_SUPER_VERSION_NAND) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: superblock version %u not supported", version);
    return 0;
  }
  if ((version & 1u) != (nand ? 1u : 0u)) ERR_FATAL_AT(kFile, __LINE__, version, nand, 0);
  switch (version / 2) {
    case 18:
    case 19:
      *steps = 1u << FS_UPGRADE_NOR_LOG | 1u << FS_UPGRADE_DATABASE | 1u << FS_UPGRADE_TAGGED;
      return 1;
    case 20:
      *steps = 1u << FS_UPGRADE_DATABASE | 1u << FS_UPGRADE_TAGGED;
      return 1;
    case 21:
      *steps = 1u << FS_UPGRADE_TAGGED;
      return 1;
    default:  // 44, 45: current
      return 1;
  }
}

uint32_t root_offset(const fs_pm_super *s, uint32_t table, uint32_t index) {
  const uint32_t page = s->dev->ops.page_size(s->dev);
  const uint32_t r = fs_pm_super_root_entries(page);
  if (table > 1 || index >= r) ERR_FATAL_AT(kFile, __LINE__, table, index, r);
  return FS_PM_SUPER_OFF_ROOTS + 4 * (table * r + index);
}

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A new superblock in the buffer, from the device's geometry.
void build_new(fs_pm_super *s, int nand, uint32_t page, uint32_t ppb, uint32_t blocks) {
  uint8_t *b = s->buf;
  std::memset(b, 0, page);
  put32(b + FS_PM_SUPER_OFF_TYPE, FS_PM_SUPER_PAGE_TYPE);
  put16(b + FS_PM_SUPER_OFF_VERSION, s->version);
  put16(b + FS_PM_SUPER_OFF_AGE, 0);
  std::memcpy(b + FS_PM_SUPER_OFF_MAGIC, kMagic, kMagicBytes);
  put32(b + FS_PM_SUPER_OFF_PAGES_PER_BLOCK, ppb);
  put32(b + FS_PM_SUPER_OFF_PAGE_SIZE, page);
  put32(b + FS_PM_SUPER_OFF_BLOCK_COUNT, blocks);
  put32(b + FS_PM_SUPER_OFF_LOG_HEAD, kAllOnes);
  for (uint32_t i = 0; i < FS_PM_SUPER_COUNTERS; ++i) put32(b + FS_PM_SUPER_OFF_COUNTERS + 4 * i, kAllOnes);
  if (!nand) return;

  const uint32_t entries = page / 4;
  const uint32_t shift = log2u(entries);
  const uint32_t r = fs_pm_super_root_entries(page);
  const uint32_t total = ppb * blocks;
  uint32_t m = total - 1, count = 0;
  while (m + 1 > r) {
    m >>= shift;
    ++count;
  }
  uint32_t x = total, tpages = 0;
  while (x >= r) {
    x = ceil_div(x, entries);
    tpages += x;
  }
  const uint32_t first_log = blocks - s->log_blocks;
  const uint32_t overhead = kReservedPtableBlocks + 2 * ceil_div(2 * tpages, ppb);
  if (first_log <= overhead) ERR_FATAL_AT(kFile, __LINE__, first_log, overhead, tpages);

  put16(b + FS_PM_SUPER_OFF_PT_ENTRIES, entries);
  put16(b + FS_PM_SUPER_OFF_PT_LEVELS, count + 1);
  put16(b + FS_PM_SUPER_OFF_ROOT_USED, m + 1);
  put16(b + FS_PM_SUPER_OFF_PT_FIELD, FS_PM_SUPER_PTABLE_FIELD);
  put32(b + FS_PM_SUPER_OFF_DATA_BLOCKS, first_log - overhead);
  put32(b + FS_PM_SUPER_OFF_PTABLE_END, first_log);
  put32(b + FS_PM_SUPER_OFF_LOG_FIRST, first_log);
  put32(b + FS_PM_SUPER_OFF_LOG_END, blocks);
  put32(b + FS_PM_SUPER_OFF_LOG_BAD_MAP, 0);
  std::memset(b + FS_PM_SUPER_OFF_ROOTS, 0xFF, 8 * r);
}

// -> true when the copy at `page` names a log that replays whole. The
// superblock buffer is scratch here: the caller reads the copy again.
bool log_intact(fs_pm_super *s, uint32_t page) {
  if (fs_device_read_page(s->dev, page, s->buf, FS_KIND_SUPERBLOCK, FS_DEVICE_RETURN_ERRORS) != 0) return false;
  // A copy that names no log head has nothing to replay.
  if (get32(s->buf + FS_PM_SUPER_OFF_LOG_HEAD) == kAllOnes) return true;
  s->found_page = page;
  const bool ok = fs_logr_check(s) != 0;
  s->found_page = FS_PM_SUPER_NONE;
  return ok;
}

// -> true when no good block has its first page programmed: a chip that
// never held a file system (a used data or log block starts at its first
// page).
bool chip_blank(const fs_pm_super *s, efs_device_t dev) {
  const uint32_t blocks = dev->ops.block_count(dev);
  for (uint32_t b = 0; b < blocks; ++b) {
    if (dev->ops.bad_block_check(dev, b) != 0) continue;
    if (dev->ops.is_erased(dev, b << s->page_shift) == 0) return false;
  }
  return true;
}

// A block's bad mark lives in the spare octets of its first two pages, and
// in the log region the first page is a superblock slot: a slot damaged
// after it was written reads as a bad block although nobody marked it.
// The factory's and this system's marks cover the second page as well
// (marking programs zeros over both), and the log is only ever written
// into a block that read good, so a second page that still checks as a
// log page shows that the mark came from damage. Kept out, every damaged
// slot would shrink the region at each format until the log no longer
// fits in it.
bool mark_came_from_damage(efs_device_t dev, uint32_t block, uint32_t page_shift) {
  return fs_pm_log_page_checks(dev, (block << page_shift) + 1) != 0;
}

// Erasing a block clears its mark; it is used again only when it then
// reads good. One whose erase fails is marked again, and a failed mark
// changes nothing: the block read bad before and is kept out either way.
void renew_block(efs_device_t dev, uint32_t block) {
  if (fs_pm_dev_erase(dev, block, FS_KIND_FORMAT) == 0 && dev->ops.bad_block_check(dev, block) == 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: log block %u read bad from a damaged slot, erased for use",
                block);
    return;
  }
  (void)dev->ops.mark_block_bad(dev, block);
}

// A chip on which the log region has fewer usable blocks than the log
// needs cannot hold a file system: the log would fill the region (at the
// first block change with one block left) and every start after would
// meet the same full region. A block counts as usable when it reads good,
// or when its bad mark came from a damaged slot (the format erases it for
// use).
void check_log_region_usable(const fs_pm_super *s, efs_device_t dev) {
  const uint32_t blocks = dev->ops.block_count(dev);
  uint32_t usable = 0;
  for (uint32_t b = blocks - s->log_blocks; b < blocks; ++b)
    if (dev->ops.bad_block_check(dev, b) == 0 || mark_came_from_damage(dev, b, s->page_shift)) ++usable;
  const uint32_t needed = fs_logr_min_blocks(1u << s->page_shift);
  if (usable < needed) efs_chip_failing(usable, s->log_blocks, needed);
}

}  // namespace

extern "C" {

uint32_t fs_pm_super_root_entries(uint32_t page_size) { return (page_size - kRootOverhead) / 8; }

uint32_t fs_pm_super_check_word(const uint8_t *page, uint32_t page_size) {
  return crc_30_calc(page, page_size * 8 - 8 * kCheckWordBytes);
}

int fs_pm_age_newer(uint32_t a, uint32_t b) {
  if (a < kAgeWindowLow && b >= kAgeWindowHigh) return 0;
  if (b < kAgeWindowLow && a >= kAgeWindowHigh) return 1;
  return a < b ? 1 : 0;
}

int fs_pm_super_version_ok(int nand, uint32_t version) {
  uint32_t steps = 0;
  const int ok = version_steps(nand, version, &steps);
  g_upgrade |= steps;
  return ok;
}

int fs_pm_super_check(const uint8_t *page, int nand, uint32_t block_count, uint32_t pages_per_block,
                      uint32_t page_size) {
  if (page == nullptr) return 0;
  if (std::memcmp(page + FS_PM_SUPER_OFF_MAGIC, kMagic, kMagicBytes) != 0) return 0;
  if (get32(page + FS_PM_SUPER_OFF_PAGES_PER_BLOCK) != pages_per_block) return 0;
  if (get32(page + FS_PM_SUPER_OFF_BLOCK_COUNT) != block_count) return 0;
  // The check word is where the copy's page size says; only a size equal
  // to the buffer's keeps that inside the page.
  if (get32(page + FS_PM_SUPER_OFF_PAGE_SIZE) != page_size) return 0;
  if (get32(page + page_size - kCheckWordBytes) != fs_pm_super_check_word(page, page_size)) return 0;
  // The version is judged only on a copy whose check word holds, so a torn
  // or corrupt page never stops the system as a wrong-class copy.
  uint32_t steps = 0;
  return version_steps(nand, get16(page + FS_PM_SUPER_OFF_VERSION), &steps);
}

int fs_pm_super_mount(fs_pm_super *s, efs_device_t dev, int *fresh) {
  if (s == nullptr || dev == nullptr || fresh == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  const uint32_t ppb = dev->ops.block_size(dev);
  const uint32_t page = dev->ops.page_size(dev);
  const uint32_t blocks = dev->ops.block_count(dev);
  const int nand = nand_class(dev->ops.device_type(dev)) ? 1 : 0;
  if (page < FS_PM_SUPER_MIN_PAGE) ERR_FATAL_AT(kFile, __LINE__, page, 0, 0);
  if (nand && page != kSmallPage && ppb > kMaxPagesPerBlockLargePage) ERR_FATAL_AT(kFile, __LINE__, page, ppb, 0);
  if (!pow2(ppb) || !pow2(page)) ERR_FATAL_AT(kFile, __LINE__, page, ppb, 0);

  s->dev = dev;
  s->page_shift = log2u(ppb);
  s->page_mask = kAllOnes << s->page_shift;
  s->log_blocks = page == kSmallPage ? kLogBlocksSmallPage : kLogBlocksLargePage;
  if (blocks <= s->log_blocks) ERR_FATAL_AT(kFile, __LINE__, blocks, s->log_blocks, 0);
  s->version = nand ? FS_PM_SUPER_VERSION_NAND : FS_PM_SUPER_VERSION_NOR;
  s->found_page = FS_PM_SUPER_NONE;
  if (s->buf == nullptr) s->buf = static_cast<uint8_t *>(fs_malloc_aligned_or_die(page));
  g_mounted = s;
  // The steps describe the copy mounted now, nothing older.
  g_upgrade = 0;

  uint32_t best = FS_PM_SUPER_NONE, best_age = 0;
  if (nand) {
    check_log_region_usable(s, dev);
    for (uint32_t b = blocks - s->log_blocks; b < blocks; ++b) {
      if (dev->ops.bad_block_check(dev, b) != 0) continue;
      const uint32_t p = b << s->page_shift;
      if (fs_device_read_page(dev, p, s->buf, FS_KIND_SUPERBLOCK, FS_DEVICE_RETURN_ERRORS) != 0) continue;
      if (!fs_pm_super_check(s->buf, nand, blocks, ppb, page)) continue;
      const uint32_t age = get16(s->buf + FS_PM_SUPER_OFF_AGE);
      // Among equal ages the lowest block stays.
      if (best == FS_PM_SUPER_NONE || fs_pm_age_newer(best_age, age)) {
        best = p;
        best_age = age;
      }
    }
  }
  // A copy is kept only when its log can be replayed whole: a mapping
  // rebuilt without some records could point at pages reused since.
  const char *damage = nullptr;
  if (best != FS_PM_SUPER_NONE && !g_format_request && !log_intact(s, best)) {
    best = FS_PM_SUPER_NONE;
    damage = "log records lost";
  }
  if (g_format_request) {
    best = FS_PM_SUPER_NONE;
    g_format_request = false;
  } else if (best == FS_PM_SUPER_NONE && nand && damage == nullptr) {
    if (g_factory != nullptr) best = g_factory(s, dev);
    if (best == FS_PM_SUPER_NONE && !chip_blank(s, dev)) damage = "no valid superblock copy";
  }

  if (best != FS_PM_SUPER_NONE) {
    const int rc = fs_device_read_page(dev, best, s->buf, FS_KIND_SUPERBLOCK, FS_DEVICE_RETURN_ERRORS);
    if (rc != 0 || !fs_pm_super_check(s->buf, nand, blocks, ppb, page)) ERR_FATAL_AT(kFile, __LINE__, best, rc, 0);
    (void)fs_pm_super_version_ok(nand, get16(s->buf + FS_PM_SUPER_OFF_VERSION));
    s->found_page = best;
    *fresh = 0;
  } else {
    // Said, and the damaged cells kept, before the erase below destroys
    // the log that shows what went wrong.
    if (damage != nullptr) efs_damage_found(damage);
    s->found_page = FS_PM_SUPER_NONE;
    fs_pm_super_erase_region();
    build_new(s, nand, page, ppb, blocks);
    *fresh = 1;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: no superblock copy, formatted");
  }
  s->total_pages = ppb * blocks;
  return 0;
}

void fs_pm_super_build_new(fs_pm_super *s) {
  if (s == nullptr || s->buf == nullptr || s->dev == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  efs_device_t d = s->dev;
  build_new(s, nand_class(d->ops.device_type(d)) ? 1 : 0, d->ops.page_size(d), d->ops.block_size(d),
            d->ops.block_count(d));
}

int fs_pm_super_write(fs_pm_super *s, uint32_t page) {
  if (s == nullptr || s->buf == nullptr) ERR_FATAL_AT(kFile, __LINE__, page, 0, 0);
  uint8_t *b = s->buf;
  const uint32_t size = s->dev->ops.page_size(s->dev);
  put16(b + FS_PM_SUPER_OFF_AGE, (get16(b + FS_PM_SUPER_OFF_AGE) + 1) & 0xFFFFu);
  // An older file system is marked current only once every step is done.
  if (get16(b + FS_PM_SUPER_OFF_VERSION) != s->version && g_upgrade == 0) put16(b + FS_PM_SUPER_OFF_VERSION, s->version);
  put32(b + size - kCheckWordBytes, fs_pm_super_check_word(b, size));
  const int rc = fs_device_write_page(s->dev, page, b, FS_KIND_SUPERBLOCK);
  if (rc != 0 && !nand_class(s->dev->ops.device_type(s->dev))) ERR_FATAL_AT(kFile, __LINE__, page, rc, 0);
  return rc;
}

uint32_t fs_pm_super_get_root(const fs_pm_super *s, uint32_t table, uint32_t index) {
  return get32(s->buf + root_offset(s, table, index));
}

void fs_pm_super_set_root(fs_pm_super *s, uint32_t table, uint32_t index, uint32_t value) {
  put32(s->buf + root_offset(s, table, index), value);
}

void fs_pm_super_erase_region(void) {
  fs_pm_super *s = g_mounted;
  if (s == nullptr || s->dev == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  efs_device_t dev = s->dev;
  const uint32_t blocks = dev->ops.block_count(dev);
  for (uint32_t b = blocks - s->log_blocks; b < blocks; ++b) {
    if (dev->ops.bad_block_check(dev, b) != 0) {
      if (mark_came_from_damage(dev, b, s->page_shift)) renew_block(dev, b);
      continue;
    }
    if (fs_pm_dev_erase(dev, b, FS_KIND_FORMAT) == 0) continue;
    if (dev->ops.mark_block_bad(dev, b) != 0) ERR_FATAL_AT(kFile, __LINE__, b, 0, 0);
  }
}

uint32_t fs_pm_super_get32(const fs_pm_super *s, uint32_t offset) { return get32(s->buf + offset); }
void fs_pm_super_set32(fs_pm_super *s, uint32_t offset, uint32_t value) { put32(s->buf + offset, value); }
uint32_t fs_pm_super_get16(const fs_pm_super *s, uint32_t offset) { return get16(s->buf + offset); }

uint32_t fs_pm_super_get_counter(const fs_pm_super *s, uint32_t index) {
  if (index >= FS_PM_SUPER_COUNTERS) ERR_FATAL_AT(kFile, __LINE__, index, 0, 0);
  return get32(s->buf + FS_PM_SUPER_OFF_COUNTERS + 4 * index);
}

void fs_pm_super_set_counter(fs_pm_super *s, uint32_t index, uint32_t value) {
  if (index >= FS_PM_SUPER_COUNTERS) ERR_FATAL_AT(kFile, __LINE__, index, 0, 0);
  put32(s->buf + FS_PM_SUPER_OFF_COUNTERS + 4 * index, value);
}

void fs_pm_super_request_format(int on) { g_format_request = on != 0; }
void fs_pm_super_set_factory(fs_pm_super_factory_fn fn) { g_factory = fn; }

void fs_upgrade_set(uint32_t step) {
  if (step >= kUpgradeSteps) ERR_FATAL_AT(kFile, __LINE__, step, 0, 0);
  g_upgrade |= 1u << step;
}

int fs_upgrade_test(uint32_t step) {
  if (step >= kUpgradeSteps) ERR_FATAL_AT(kFile, __LINE__, step, 0, 0);
  return (g_upgrade >> step) & 1u;
}

void fs_upgrade_clear(uint32_t step) {
  if (step >= kUpgradeSteps) ERR_FATAL_AT(kFile, __LINE__, step, 0, 0);
  g_upgrade &= ~(1u << step);
}

uint32_t fs_upgrade_pending(void) { return g_upgrade; }

}  // extern "C"
