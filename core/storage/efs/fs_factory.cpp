// Factory image: the sector stream of a mounted file system, finding an
// image on a blank device, and adopting it at the first mount.
//
// Adoption maps every cluster where the programmer put it and builds the
// page table in bulk: entries arrive in increasing key order per table and
// level, so each table and level has one open page-table page at a time
// (at most FS_FACTORY_MAX_OPEN in all). A page gets its final location
// from the bottom of the page-table region when it opens (its parent entry
// needs it), but is complete only when the keys move past its range, so it
// is first programmed at a scratch location from the top of the region and
// remembered in a list page of (scratch, assigned) pairs; the finish copies
// every page to its assigned location in increasing page order, as NAND
// wants its pages programmed within a block.
//
// The reverse-map entries that name page-table pages are keyed by
// locations in the page-table region, above every data page, so they are
// held back until the data walk is done and then set in increasing order:
// the reverse table's keys stay ascending.
//
// Ownership: the builder and the bitmap reader are static and live for
// one adoption; their buffers come from the firmware heap and are freed
// before the adoption returns. Failures to program or erase stop the
// system: the device is half built and nothing could mount it.
#include "fs_factory.h"

#include <cstring>

#include "err.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "memheap.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_factory";
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kMaxPageBytes = 8192;
constexpr uint32_t kBufferAlign = 128;
constexpr uint32_t kMaxLevels = 5;
constexpr uint32_t kTables = 2;
constexpr uint32_t kForward = 0, kReverse = 1;
constexpr int32_t kStateGarbage = -12, kStateBad = -14;
// Page-table page id: bit 31 set, bit 29 table, bits 26-28 level, bits
// 0-25 the first key covered >> 6.
constexpr uint32_t kIdFlag = 0x80000000u;
constexpr uint32_t kIdTableShift = 29, kIdLevelShift = 26, kIdKeyShift = 6, kIdKeyMask = 0x03FFFFFFu;
// Superblock geometry (the same rules as a fresh format).

alignas(kBufferAlign) uint8_t g_page[kMaxPageBytes];  // the stream's factory page buffer

uint32_t get16(const uint8_t *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t get32(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t log2u(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) n++;
  return n;
}
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A page-sized, 128-byte aligned buffer from the firmware heap.
struct heap_page {
  uint8_t *p = nullptr;
  bool take(uint32_t size) {
    p = fs_device_page_alloc(size);
    return p != nullptr;
  }
  void give_back() {
    fs_device_page_free(p);
    p = nullptr;
  }
};

// ---- stream -------------------------------------------------------------------
void build_header(const fs_factory_cursor *c, fs_buffer *b, uint8_t *h) {
  std::memset(h, 0, FS_FACTORY_SECTOR_BYTES);
  put32(h + FS_FACTORY_OFF_MAGIC1, FS_FACTORY_MAGIC1);
  put32(h + FS_FACTORY_OFF_MAGIC2, FS_FACTORY_MAGIC2);
  put16(h + FS_FACTORY_OFF_FORMAT, FS_FACTORY_FORMAT_VERSION);
  put16(h + FS_FACTORY_OFF_SB_VERSION, c->sb_version);
  put32(h + FS_FACTORY_OFF_PAGES_PER_BLOCK, c->pages_per_block);
  put32(h + FS_FACTORY_OFF_PAGE_SIZE, c->page_size);
  put32(h + FS_FACTORY_OFF_BLOCK_COUNT, c->block_count);
  put32(h + FS_FACTORY_OFF_CLUSTERS, fs_buffer_cluster_count(b));
  for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; i++)
    put32(h + FS_FACTORY_OFF_COUNTERS + 4 * i, fs_buffer_get_counter(b, i));
}

// ---- bitmap reader --------------------------------------------------------------
struct bitmap_reader {
  efs_device_t dev;
  uint32_t page_shift;
  uint32_t bits_per_page;
  uint32_t next_cluster;   // the only cluster that may be asked next
  uint32_t next_page;      // device page of the next bitmap page
  uint32_t loaded;         // bitmap page index in buf, all ones none
  uint8_t *buf;
};
bitmap_reader g_bm;

// ---- bulk builder ---------------------------------------------------------------
struct open_page {
  uint8_t used;
  uint8_t table;
  uint8_t level;
  uint32_t first_key;
  uint32_t location;
  uint32_t pending;
  heap_page buf;
};

struct deferred_reverse {
  uint32_t location;
  uint32_t id;
};

struct builder {
  efs_device_t dev;
  fs_pm_super *sb;
  uint32_t page_size;
  uint32_t ppb;
  uint32_t page_shift;
  uint32_t region_start, region_end;  // pages
  uint32_t leaf;
  uint32_t levels;
  uint32_t shift[kMaxLevels];
  uint32_t index_mask[kMaxLevels];
  uint32_t range_mask[kMaxLevels];
  open_page open[FS_FACTORY_MAX_OPEN];
  int last_open[kTables][kMaxLevels];  // index into open, -1 none
  heap_page list;                      // current list page
  uint32_t list_fill;
  heap_page list_pages;                // scratch locations of the full list pages
  uint32_t list_count;
  heap_page copy;
  heap_page search;
  deferred_reverse *deferred;
  uint32_t deferred_count, deferred_cap;
  uint32_t bottom;      // next page of the bottom allocator
  uint32_t top_block;   // block the top allocator is in (region end block: none yet)
  uint32_t top_next;    // next page of the top allocator
};
builder g_bb;

int block_bad(efs_device_t dev, uint32_t block) { return dev->ops.bad_block_check(dev, block) != 0; }

void erase_or_die(uint32_t block) {
  if (fs_pm_dev_erase(g_bb.dev, block, FS_KIND_FACTORY) != 0) ERR_FATAL_AT(kFile, __LINE__, block, 0, 0);
}
void program_or_die(uint32_t page, const uint8_t *buf) {
  if (fs_device_write_page(g_bb.dev, page, buf, FS_KIND_FACTORY) != 0) ERR_FATAL_AT(kFile, __LINE__, page, 0, 0);
}

uint32_t bottom_alloc() {
  builder &b = g_bb;
  while ((b.bottom & (b.ppb - 1)) == 0) {
    const uint32_t block = b.bottom >> b.page_shift;
    if (block >= b.top_block || b.bottom >= b.region_end) ERR_FATAL_AT(kFile, __LINE__, block, b.top_block, 0);
    if (!block_bad(b.dev, block)) {
      erase_or_die(block);
      break;
    }
    b.bottom += b.ppb;
  }
  return b.bottom++;
}

uint32_t top_alloc() {
  builder &b = g_bb;
  const uint32_t region_end_block = b.region_end >> b.page_shift;
  if (b.top_block == region_end_block || (b.top_next & (b.ppb - 1)) == 0) {
    const uint32_t bottom_end_block = ceil_div(b.bottom, b.ppb);
    for (;;) {
      if (b.top_block == 0 || b.top_block - 1 < bottom_end_block)
        ERR_FATAL_AT(kFile, __LINE__, b.top_block, bottom_end_block, 0);
      b.top_block--;
      if (block_bad(b.dev, b.top_block)) continue;
      erase_or_die(b.top_block);
      b.top_next = b.top_block << b.page_shift;
      break;
    }
  }
  return b.top_next++;
}

void write_out(open_page &op) {
  builder &b = g_bb;
  const uint32_t scratch = top_alloc();
  program_or_die(scratch, op.buf.p);
  put32(b.list.p + 8 * b.list_fill, scratch);
  put32(b.list.p + 8 * b.list_fill + 4, op.location);
  if (++b.list_fill == b.page_size / 8) {
    if (b.list_count >= b.page_size / 4) ERR_FATAL_AT(kFile, __LINE__, b.list_count, 0, 0);
    const uint32_t at = top_alloc();
    program_or_die(at, b.list.p);
    put32(b.list_pages.p + 4 * b.list_count++, at);
    std::memset(b.list.p, 0xFF, b.page_size);
    b.list_fill = 0;
  }
  op.used = 0;
  op.buf.give_back();
}

void leave(int idx) {
  open_page &op = g_bb.open[idx];
  // The last user of the page has moved on: it is complete.
  if (op.pending > 0 && --op.pending == 0) write_out(op);
}

uint32_t page_id(uint32_t table, uint32_t level, uint32_t first_key) {
  return kIdFlag | table << kIdTableShift | level << kIdLevelShift | ((first_key >> kIdKeyShift) & kIdKeyMask);
}

void defer_reverse(uint32_t location, uint32_t id) {
  builder &b = g_bb;
  if (b.deferred_count == b.deferred_cap) ERR_FATAL_AT(kFile, __LINE__, b.deferred_cap, 0, 0);
  b.deferred[b.deferred_count++] = deferred_reverse{location, id};
}

void set_geometry(builder &b) {
  const uint32_t entries = fs_pm_super_get16(b.sb, FS_PM_SUPER_OFF_PT_ENTRIES);
  const uint32_t s = log2u(entries);
  b.levels = fs_pm_super_get16(b.sb, FS_PM_SUPER_OFF_PT_LEVELS);
  if (b.levels == 0 || b.levels > kMaxLevels) ERR_FATAL_AT(kFile, __LINE__, b.levels, 0, 0);
  b.leaf = b.levels - 1;
  for (uint32_t k = 0; k < b.levels; k++) {
    b.shift[k] = (b.levels - 1 - k) * s;
    b.index_mask[k] = (entries - 1) << b.shift[k];
  }
  for (uint32_t k = 0; k < b.levels; k++) {
    uint32_t below = 0;
    for (uint32_t j = k; j < b.levels; j++) below |= b.index_mask[j];
    b.range_mask[k] = ~below;
  }
}

bool builder_start(fs_pm_super *sb, efs_device_t dev) {
  builder &b = g_bb;
  b = builder{};
  b.dev = dev;
  b.sb = sb;
  b.page_size = dev->ops.page_size(dev);
  b.ppb = dev->ops.block_size(dev);
  b.page_shift = log2u(b.ppb);
  b.region_start = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_DATA_BLOCKS) << b.page_shift;
  b.region_end = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_PTABLE_END) << b.page_shift;
  set_geometry(b);
  for (auto &row : b.last_open)
    for (int &i : row) i = -1;
  b.bottom = b.region_start;
  b.top_block = b.region_end >> b.page_shift;
  b.deferred_cap = b.region_end - b.region_start;
  b.deferred = static_cast<deferred_reverse *>(zelt_malloc(sizeof(deferred_reverse) * b.deferred_cap));
  if (!b.deferred || !b.list.take(b.page_size) || !b.list_pages.take(b.page_size) ||
      !b.copy.take(b.page_size) || !b.search.take(b.page_size))
    return false;
  std::memset(b.list.p, 0xFF, b.page_size);
  return true;
}

void builder_release() {
  builder &b = g_bb;
  for (auto &op : b.open) op.buf.give_back();
  b.list.give_back();
  b.list_pages.give_back();
  b.copy.give_back();
  b.search.give_back();
  zelt_free(b.deferred);
  b.deferred = nullptr;
}

// Finds the scratch location of an assigned page: the current list page,
// then the full ones.
uint32_t scratch_of(uint32_t assigned) {
  builder &b = g_bb;
  for (uint32_t i = 0; i < b.list_fill; i++)
    if (get32(b.list.p + 8 * i + 4) == assigned) return get32(b.list.p + 8 * i);
  for (uint32_t l = 0; l < b.list_count; l++) {
    const uint32_t at = get32(b.list_pages.p + 4 * l);
    fs_device_read_page(b.dev, at, b.search.p, FS_KIND_FACTORY, FS_DEVICE_STOP_ON_ERROR);
    for (uint32_t i = 0; i < b.page_size / 8; i++)
      if (get32(b.search.p + 8 * i + 4) == assigned) return get32(b.search.p + 8 * i);
  }
  ERR_FATAL_AT(kFile, __LINE__, assigned, b.list_count, b.list_fill);
  return kAllOnes;
}

// ---- adoption -------------------------------------------------------------------
uint32_t write_superblock(fs_pm_super *s, efs_device_t dev) {
  const uint32_t page = dev->ops.page_size(dev), ppb = dev->ops.block_size(dev);
  const uint32_t first_log = fs_pm_super_get32(s, FS_PM_SUPER_OFF_LOG_FIRST);
  const uint32_t log_end = fs_pm_super_get32(s, FS_PM_SUPER_OFF_LOG_END);
  const uint32_t shift = log2u(ppb);
  uint32_t bad_map = 0, slot = kAllOnes;
  for (uint32_t b = first_log; b < log_end; b++) {
    if (block_bad(dev, b)) {
      bad_map |= 1u << (b - first_log);
    } else if (slot == kAllOnes) {
      slot = b;
    }
  }
  if (slot == kAllOnes) ERR_FATAL_AT(kFile, __LINE__, first_log, log_end, 0);
  fs_pm_super_set32(s, FS_PM_SUPER_OFF_LOG_BAD_MAP, bad_map);
  if (fs_pm_dev_erase(dev, slot, FS_KIND_FACTORY) != 0) ERR_FATAL_AT(kFile, __LINE__, slot, 0, 0);
  const uint32_t sb_page = slot << shift;
  fs_pm_super_set32(s, FS_PM_SUPER_OFF_LOG_HEAD, sb_page + 1);
  put32(s->buf + page - 4, fs_pm_super_check_word(s->buf, page));
  if (fs_device_write_page(dev, sb_page, s->buf, FS_KIND_FACTORY) != 0) ERR_FATAL_AT(kFile, __LINE__, sb_page, 0, 0);
  return sb_page;
}

}  // namespace

extern "C" {

void fs_factory_cursor_init(fs_factory_cursor *c, uint32_t sb_version, uint32_t pages_per_block,
                            uint32_t page_size, uint32_t block_count) {
  if (!c || page_size < FS_FACTORY_SECTOR_BYTES || page_size > kMaxPageBytes ||
      page_size % FS_FACTORY_SECTOR_BYTES)
    ERR_FATAL_AT(kFile, __LINE__, page_size, 0, 0);
  *c = fs_factory_cursor{};
  c->state = FS_FACTORY_HEADER;
  c->sb_version = sb_version;
  c->pages_per_block = pages_per_block;
  c->page_size = page_size;
  c->block_count = block_count;
  c->loaded_cluster = kAllOnes;
}

int fs_factory_read_sector(fs_factory_cursor *c, uint8_t *sector, fs_buffer *b) {
  const uint32_t spp = c->page_size / FS_FACTORY_SECTOR_BYTES;
  switch (c->state) {
    case FS_FACTORY_HEADER:
      build_header(c, b, sector);
      c->sector = 1;
      c->loaded_cluster = kAllOnes;
      c->state = spp == 1 ? FS_FACTORY_CLUSTERS : FS_FACTORY_PADDING;
      return FS_FACTORY_SECTOR_BYTES;
    case FS_FACTORY_PADDING:
      std::memset(sector, 0, FS_FACTORY_SECTOR_BYTES);
      if (++c->sector >= spp) {
        c->state = FS_FACTORY_CLUSTERS;
        c->sector = spp;  // the first sector of cluster 1
      }
      return FS_FACTORY_SECTOR_BYTES;
    case FS_FACTORY_CLUSTERS: {
      const uint32_t clusters = fs_buffer_cluster_count(b);
      for (;;) {
        const uint32_t cluster = c->sector / spp;
        if (cluster >= clusters) {
          c->state = FS_FACTORY_HEADER;
          c->sector = 0;
          return 0;
        }
        if (fs_buffer_cluster_is_free(b, cluster)) {
          c->sector++;
          continue;
        }
        if (c->loaded_cluster != cluster) {
          b->pm->ops->page_read(b->pm, cluster, g_page);
          c->loaded_cluster = cluster;
        }
        std::memcpy(sector, g_page + (c->sector % spp) * FS_FACTORY_SECTOR_BYTES, FS_FACTORY_SECTOR_BYTES);
        c->sector++;
        return FS_FACTORY_SECTOR_BYTES;
      }
    }
    default:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: factory stream in state %u", c->state);
      return FS_FACTORY_EBADSTATE;
  }
}

int fs_factory_read_chunk(fs_factory_cursor *c, void *buf, uint32_t len, fs_buffer *b) {
  auto *out = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (len - done >= FS_FACTORY_SECTOR_BYTES) {
    const int rc = fs_factory_read_sector(c, out + done, b);
    if (rc < 0) return rc;
    if (rc == 0) break;
    done += FS_FACTORY_SECTOR_BYTES;
  }
  return static_cast<int>(done);
}

uint32_t fs_factory_find(efs_device_t dev, uint8_t *header) {
  const uint32_t blocks = dev->ops.block_count(dev), ppb = dev->ops.block_size(dev);
  const uint32_t page = dev->ops.page_size(dev);
  uint32_t block = 0;
  while (block < blocks && block_bad(dev, block)) block++;
  if (block == blocks) return FS_FACTORY_NONE;
  const uint32_t at = block * ppb;
  if (fs_device_read_page(dev, at, header, FS_KIND_FACTORY, FS_DEVICE_RETURN_ERRORS) != 0) return FS_FACTORY_NONE;
  if (get32(header + FS_FACTORY_OFF_MAGIC1) != FS_FACTORY_MAGIC1 ||
      get32(header + FS_FACTORY_OFF_MAGIC2) != FS_FACTORY_MAGIC2)
    return FS_FACTORY_NONE;
  const uint32_t format = get16(header + FS_FACTORY_OFF_FORMAT);
  const uint32_t version = get16(header + FS_FACTORY_OFF_SB_VERSION);
  if (format != FS_FACTORY_FORMAT_VERSION || version > FS_FACTORY_MAX_SB_VERSION) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: factory image format %u superblock %u refused",
                format, version);
    return FS_FACTORY_NONE;
  }
  const uint32_t i_page = get32(header + FS_FACTORY_OFF_PAGE_SIZE);
  const uint32_t i_ppb = get32(header + FS_FACTORY_OFF_PAGES_PER_BLOCK);
  const uint32_t i_blocks = get32(header + FS_FACTORY_OFF_BLOCK_COUNT);
  if (i_page != page || i_ppb != ppb || i_blocks != blocks) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                "EFS: factory image %u/%u/%u does not fit device %u/%u/%u", i_page, i_ppb, i_blocks,
                page, ppb, blocks);
    return FS_FACTORY_NONE;
  }
  return at;
}

int fs_factory_cluster_present(uint32_t cluster) {
  bitmap_reader &r = g_bm;
  if (cluster != r.next_cluster || !r.buf) ERR_FATAL_AT(kFile, __LINE__, cluster, r.next_cluster, 0);
  r.next_cluster++;
  const uint32_t index = cluster / r.bits_per_page;
  while (r.loaded == kAllOnes || r.loaded < index) {
    const uint32_t ppb = 1u << r.page_shift;
    while ((r.next_page & (ppb - 1)) == 0 && block_bad(r.dev, r.next_page >> r.page_shift)) r.next_page += ppb;
    if (fs_device_read_page(r.dev, r.next_page, r.buf, FS_KIND_FACTORY, FS_DEVICE_RETURN_ERRORS) != 0) return -1;
    r.next_page++;
    r.loaded = r.loaded == kAllOnes ? 0 : r.loaded + 1;
  }
  const uint32_t bit = cluster % r.bits_per_page;
  return (r.buf[bit >> 3] >> (bit & 7)) & 1u;
}

void fs_factory_set_entry(uint32_t key, uint32_t value, uint32_t table, uint32_t level) {
  builder &b = g_bb;
  if (table >= kTables || level >= b.levels) ERR_FATAL_AT(kFile, __LINE__, table, level, 0);
  if (level == 0) {
    fs_pm_super_set_root(b.sb, table, (key & b.index_mask[0]) >> b.shift[0], value);
    return;
  }
  const uint32_t first = key & b.range_mask[level];
  int cur = b.last_open[table][level];
  if (cur < 0 || b.open[cur].first_key != first) {
    if (cur >= 0 && first < b.open[cur].first_key) ERR_FATAL_AT(kFile, __LINE__, key, table, level);
    int slot = -1;
    for (uint32_t i = 0; i < FS_FACTORY_MAX_OPEN && slot < 0; i++)
      if (!b.open[i].used) slot = static_cast<int>(i);
    if (slot < 0) ERR_FATAL_AT(kFile, __LINE__, key, table, level);
    open_page &op = b.open[slot];
    if (!op.buf.take(b.page_size)) ERR_FATAL_AT(kFile, __LINE__, b.page_size, 0, 0);
    std::memset(op.buf.p, 0xFF, b.page_size);
    op.used = 1;
    op.table = static_cast<uint8_t>(table);
    op.level = static_cast<uint8_t>(level);
    op.first_key = first;
    op.pending = 1;
    op.location = bottom_alloc();
    b.last_open[table][level] = slot;
    if (cur >= 0) leave(cur);
    fs_factory_set_entry(first, op.location, table, level - 1);
    defer_reverse(op.location, page_id(table, level, first));
    cur = slot;
  }
  put32(b.open[cur].buf.p + 4 * ((key & b.index_mask[level]) >> b.shift[level]), value);
}

void fs_factory_finish(void) {
  builder &b = g_bb;
  // The page-table pages' own reverse entries; setting them may open more
  // pages, whose entries join the end of the list in increasing order.
  for (uint32_t i = 0; i < b.deferred_count; i++)
    fs_factory_set_entry(b.deferred[i].location, b.deferred[i].id, kReverse, b.leaf);
  for (auto &op : b.open)
    if (op.used) write_out(op);
  for (auto &row : b.last_open)
    for (int &i : row) i = -1;
  for (uint32_t p = b.region_start; p < b.bottom; p++) {
    if ((p & (b.ppb - 1)) == 0 && block_bad(b.dev, p >> b.page_shift)) {
      p += b.ppb - 1;
      continue;
    }
    const uint32_t scratch = scratch_of(p);
    fs_device_read_page(b.dev, scratch, b.copy.p, FS_KIND_FACTORY, FS_DEVICE_STOP_ON_ERROR);
    program_or_die(p, b.copy.p);
  }
}

uint32_t fs_factory_adopt(fs_pm_super *s, efs_device_t dev) {
  if (!s || !dev || !s->buf) return FS_FACTORY_NONE;
  const uint32_t page = dev->ops.page_size(dev), ppb = dev->ops.block_size(dev);
  const uint32_t blocks = dev->ops.block_count(dev);
  if (page > kMaxPageBytes) return FS_FACTORY_NONE;
  heap_page header;
  if (!header.take(page)) return FS_FACTORY_NONE;
  const uint32_t at = fs_factory_find(dev, header.p);
  const uint32_t clusters = at == FS_FACTORY_NONE ? 0 : get32(header.p + FS_FACTORY_OFF_CLUSTERS);
  if (at == FS_FACTORY_NONE || clusters == 0 || clusters > ppb * blocks) {
    header.give_back();
    return FS_FACTORY_NONE;
  }
  const uint32_t shift = log2u(ppb);
  heap_page bitmap;
  if (!bitmap.take(page)) {
    header.give_back();
    return FS_FACTORY_NONE;
  }
  g_bm = bitmap_reader{dev, shift, page * 8, 1, at + 1, kAllOnes, bitmap.p};

  fs_pm_super_erase_region();
  fs_pm_super_build_new(s);
  uint32_t result = FS_FACTORY_NONE;
  if (builder_start(s, dev)) {
    builder &b = g_bb;
    const uint32_t data_end = fs_pm_super_get32(s, FS_PM_SUPER_OFF_DATA_BLOCKS) << shift;
    for (uint32_t blk = 0; blk < (at >> shift); blk++)
      fs_factory_set_entry(blk << shift, static_cast<uint32_t>(kStateBad), kReverse, b.leaf);
    fs_factory_set_entry(at, static_cast<uint32_t>(kStateGarbage), kReverse, b.leaf);
    uint32_t p = at + 1, last = kAllOnes;
    bool ok = true;
    for (uint32_t c = 1; c < clusters && ok;) {
      if ((p & (ppb - 1)) == 0) {
        if (p >= data_end) {
          MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: factory image runs past the data region");
          ok = false;
          break;
        }
        if (block_bad(dev, p >> shift)) {
          fs_factory_set_entry(p, static_cast<uint32_t>(kStateBad), kReverse, b.leaf);
          p += ppb;
          continue;
        }
      }
      const int free_bit = fs_factory_cluster_present(c);
      if (free_bit < 0) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: factory bitmap unreadable at cluster %u", c);
        ok = false;
        break;
      }
      if (free_bit == 0) {
        fs_factory_set_entry(c, p, kForward, b.leaf);
        fs_factory_set_entry(p, c, kReverse, b.leaf);  // tag 0: the image carries none
        last = p++;
      }
      c++;
    }
    if (ok) {
      fs_factory_finish();
      const uint32_t next = last == kAllOnes ? at + 1 : last + 1;
      fs_pm_super_set32(s, FS_PM_SUPER_OFF_UNTAGGED_PTR, next);
      fs_pm_super_set32(s, FS_PM_SUPER_OFF_DATA_GC_PTR, ceil_div(next, ppb) * ppb);
      fs_pm_super_set32(s, FS_PM_SUPER_OFF_TAGGED_PTR, kAllOnes);
      fs_pm_super_set32(s, FS_PM_SUPER_OFF_PTABLE_PTR, b.bottom);
      fs_pm_super_set32(s, FS_PM_SUPER_OFF_PTABLE_GC_PTR, ceil_div(b.bottom, ppb) * ppb);
      for (uint32_t i = 0; i < FS_PM_SUPER_COUNTERS; i++)
        fs_pm_super_set_counter(s, i, get32(header.p + FS_FACTORY_OFF_COUNTERS + 4 * i));
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: adopted factory image at %u: %u clusters up to page %u",
                  at, clusters, next);
      result = write_superblock(s, dev);
    }
  }
  builder_release();
  g_bm = bitmap_reader{};
  bitmap.give_back();
  header.give_back();
  return result;
}

}  // extern "C"
