// NAND page table: forward and reverse maps as trees of page-table pages,
// with the pending-update tree in front of them (see fs_pm_ptable_nand.h).
//
// Invariants:
//  - a pending update (level byte k + 64 T, key) is newer than whatever the
//    page-table pages hold for it, so every lookup asks the tree first;
//  - the keys of a pending update are the leaf key at the leaf level and,
//    above it, the first key covered by the page the entry points to;
//  - a cache slot's page number names the flash copy its bytes equal, except
//    for the pinned slot during a fold, whose bytes are the page being
//    built; once that page is programmed the slot takes the new number;
//  - the order inside a fold is: store the visited update, drop it from the
//    tree, allocate the new location, fold the rest of the page's range,
//    program, then record the move. Updates the allocation and the move
//    make stay pending, so none of them is lost with a folded node.
#include "fs_pm_ptable_nand.h"

#include <cstring>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "fs_pm.h"

namespace {

constexpr const char *kFile = "fs_pm_ptable_nand.cpp";
constexpr uint32_t kNone = FS_PM_PTABLE_NONE;

constexpr int32_t kStateGarbage = -12;
constexpr int32_t kStateFree = -15;

constexpr uint32_t kLevelsPerTable = 64;   // level byte = level + 64 x table
constexpr uint32_t kTagShift = 24;         // reverse entries: tag in bits 24-29
constexpr uint32_t kTagMask = 0x3F;
constexpr uint32_t kLogicalMask = 0xFFFFFF;
constexpr uint32_t kIdFlag = 0x80000000u;  // page-table page id: bits 31..30 = 10
constexpr uint32_t kIdTypeMask = 0xC0000000u;
constexpr uint32_t kIdTableShift = 29;
constexpr uint32_t kIdLevelShift = 26;
constexpr uint32_t kIdLevelMask = 7;
constexpr uint32_t kIdKeyMask = 0x03FFFFFF;
constexpr uint32_t kIdKeyShift = 6;
constexpr uint32_t kMaxPendingLevel = 4;
constexpr uint32_t kSmallPage = 512;
constexpr uint32_t kBufferAlign = FS_MALLOC_BUFFER_ALIGN;
constexpr uint32_t kCounterCount = FS_PM_SUPER_COUNTERS;

const fs_pm_ptable_ops *ops_table();

uint32_t page_size(const fs_pm_ptable_nand *pt) { return pt->dev->ops.page_size(pt->dev); }
uint32_t pages_per_block(const fs_pm_ptable_nand *pt) { return 1u << pt->super.page_shift; }
bool at_block_start(const fs_pm_ptable_nand *pt, uint32_t page) { return (page & ~pt->super.page_mask) == 0; }

uint8_t level_byte(uint32_t table, uint32_t level) { return (uint8_t)(level + kLevelsPerTable * table); }

// Index of key K's entry in a page (or the root table) at level k.
uint32_t entry_index(const fs_pm_ptable_nand *pt, uint32_t k, uint32_t key) {
  return (key & pt->index_mask[k]) >> pt->shift[k];
}
// The key a pending update for key K at level k carries.
uint32_t pending_key(const fs_pm_ptable_nand *pt, uint32_t k, uint32_t key) {
  return k == pt->leaf_level ? key : key & pt->range_mask[k + 1];
}

void *alloc_buffer(uint32_t size) {
  void *p = fs_malloc_aligned_or_die(size);
  if (reinterpret_cast<uintptr_t>(p) % kBufferAlign != 0)
    ERR_FATAL_AT(kFile, __LINE__, (uint32_t)reinterpret_cast<uintptr_t>(p), size, 0);
  return p;
}

// The log page an update made now is recorded in: the next page the writer
// programs, or during replay the page being replayed (the superblock slot,
// index 0 of a block, is never a log page, so it counts as the one after).
uint8_t current_tag(const fs_pm_ptable_nand *pt) {
  uint32_t page;
  if (fs_pm_log_reserved_count(pt->log) > 0) {
    page = fs_pm_log_next_page(pt->log);
  } else {
    page = pt->logr ? fs_logr_position(pt->logr) : pt->log->rd_page;
    if (page == kNone) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
    if (at_block_start(pt, page)) page++;
  }
  return (uint8_t)page;
}

void log_args(fs_pm_ptable_nand *pt, uint8_t op, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
  const uint32_t args[3] = {a0, a1, a2};
  fs_pm_log_append(pt->log, op, args);
}

// Drops cache slots holding pages of the block that starts at block_page:
// their flash copies are gone.
void cache_forget_block(fs_pm_ptable_nand *pt, uint32_t block_page) {
  for (uint32_t i = 0; i < FS_PM_PTABLE_CACHE_PAGES; i++) {
    if ((int)i == pt->cache_pinned) continue;
    if (pt->cache_page[i] != kNone && (pt->cache_page[i] & pt->super.page_mask) == block_page)
      pt->cache_page[i] = kNone;
  }
}

uint32_t lookup_at(fs_pm_ptable_nand *pt, uint32_t table, uint32_t key, uint32_t k) {
  if (k == 0) {
    const uint32_t idx = entry_index(pt, 0, key);
    if (idx >= fs_pm_super_root_entries(page_size(pt))) return kNone;
    return fs_pm_super_get_root(&pt->super, table, idx);
  }
  uint32_t value;
  if (fs_journal_find(&pt->pending, pending_key(pt, k, key), level_byte(table, k), &value, nullptr)) return value;
  const uint32_t up = lookup_at(pt, table, key, k - 1);
  if (up == kNone) return kNone;
  const uint8_t *page = fs_pm_ptable_cache_get(pt, up, 0);
  return fs_bytes::get32(page + 4 * entry_index(pt, k, key));
}

uint32_t lookup(fs_pm_ptable_nand *pt, uint32_t table, uint32_t key, int32_t k) {
  if (k < 0) ERR_FATAL_AT(kFile, __LINE__, table, key, (uint32_t)k);
  return lookup_at(pt, table, key, (uint32_t)k);
}

void set_leaf(fs_pm_ptable_nand *pt, uint32_t table, uint32_t key, uint32_t value) {
  fs_journal_insert(&pt->pending, key, level_byte(table, pt->leaf_level), value, current_tag(pt));
}

// A page-table page now lives at new_page (old_page: its previous copy, all
// ones when it had none): the reverse map names it, and the entry that
// points at it (the root table for level 1, else a pending update at the
// level above) follows.
void record_move(fs_pm_ptable_nand *pt, uint32_t id, uint32_t old_page, uint32_t new_page, bool log) {
  if ((id & kIdTypeMask) != kIdFlag) ERR_FATAL_AT(kFile, __LINE__, id, old_page, new_page);
  const uint32_t table = (id >> kIdTableShift) & 1u;
  const uint32_t level = (id >> kIdLevelShift) & kIdLevelMask;
  const uint32_t first = (id & kIdKeyMask) << kIdKeyShift;
  if (level == 0 || level > pt->leaf_level) ERR_FATAL_AT(kFile, __LINE__, id, level, pt->leaf_level);
  if (old_page != kNone) fs_pm_ptable_set_reverse(pt, old_page, kStateGarbage, 0);
  fs_pm_ptable_set_reverse(pt, new_page, (int32_t)id, 0);
  if (level == 1) {
    fs_pm_super_set_root(&pt->super, table, entry_index(pt, 0, first), new_page);
  } else {
    fs_journal_insert(&pt->pending, first, level_byte(table, level - 1), new_page, current_tag(pt));
  }
  if (log) log_args(pt, FS_PM_LOG_PT_MOVED, id, old_page, new_page);
}

// Region collector callbacks.
int32_t gc_reverse(void *owner, uint32_t page) {
  return fs_pm_ptable_reverse(static_cast<fs_pm_ptable_nand *>(owner), page, nullptr);
}
void gc_set_reverse(void *owner, uint32_t page, int32_t value) {
  fs_pm_ptable_set_reverse(static_cast<fs_pm_ptable_nand *>(owner), page, value, 0);
}
uint32_t gc_block_erased(void *owner, uint32_t block_page) {
  return fs_pm_ptable_block_erased(static_cast<fs_pm_ptable_nand *>(owner), block_page);
}
void gc_page_taken(void *owner, uint32_t page) {
  fs_pm_ptable_page_taken(static_cast<fs_pm_ptable_nand *>(owner), page);
}
// The collector copied a page-table page; the slot caching it follows.
void gc_page_moved(void *owner, uint32_t id, uint32_t old_page, uint32_t new_page) {
  auto *pt = static_cast<fs_pm_ptable_nand *>(owner);
  for (uint32_t i = 0; i < FS_PM_PTABLE_CACHE_PAGES; i++) {
    if (pt->cache_page[i] == new_page) pt->cache_page[i] = kNone;
  }
  for (uint32_t i = 0; i < FS_PM_PTABLE_CACHE_PAGES; i++) {
    if (old_page != kNone && pt->cache_page[i] == old_page) pt->cache_page[i] = new_page;
  }
  if (pt->cache_pinned >= 0 && pt->pinned_written == old_page) pt->pinned_written = new_page;
  record_move(pt, id, old_page, new_page, pt->logging != 0);
}

void set_geometry(fs_pm_ptable_nand *pt) {
  const uint32_t p = page_size(pt);
  const uint32_t e = p / 4;
  if (fs_pm_super_get16(&pt->super, FS_PM_SUPER_OFF_PT_ENTRIES) != e)
    ERR_FATAL_AT(kFile, __LINE__, fs_pm_super_get16(&pt->super, FS_PM_SUPER_OFF_PT_ENTRIES), e, 0);
  uint32_t s = 0;
  while ((1u << s) < e) s++;
  if ((1u << s) != e) ERR_FATAL_AT(kFile, __LINE__, e, 0, 0);
  const uint32_t levels = fs_pm_super_get16(&pt->super, FS_PM_SUPER_OFF_PT_LEVELS);
  if (levels < 2 || levels > FS_PM_PTABLE_MAX_LEVELS) ERR_FATAL_AT(kFile, __LINE__, levels, 0, 0);
  pt->leaf_level = levels - 1;
  uint64_t below = 0;  // index bits of the levels from k down to the leaf
  for (int k = (int)pt->leaf_level; k >= 0; k--) {
    const uint32_t shift = (pt->leaf_level - (uint32_t)k) * s;
    const uint64_t mask = shift < 32 ? (uint64_t)(e - 1) << shift : 0;
    pt->shift[k] = (uint8_t)(shift < 32 ? shift : 0);
    pt->index_mask[k] = (uint32_t)mask;
    below |= mask;
    pt->range_mask[k] = ~(uint32_t)below;
  }
}

void setup_region_collector(fs_pm_ptable_nand *pt, int fresh) {
  fs_pm_gc_ctx *g = &pt->gc;
  g->dev = pt->dev;
  g->region_start = fs_pm_super_get32(&pt->super, FS_PM_SUPER_OFF_DATA_BLOCKS) << pt->super.page_shift;
  g->region_end = fs_pm_super_get32(&pt->super, FS_PM_SUPER_OFF_PTABLE_END) << pt->super.page_shift;
  g->sb_buf = pt->super.buf;
  g->page_shift = pt->super.page_shift;
  g->page_mask = pt->super.page_mask;
  g->log = pt->log;
  g->owner = pt;
  g->reverse = gc_reverse;
  g->set_reverse = gc_set_reverse;
  g->block_erased = gc_block_erased;
  g->page_taken = gc_page_taken;
  g->page_moved = gc_page_moved;
  g->copy_buf = pt->copy_buf;
  fs_pm_gc_init(g, fresh);
  pt->region_write_ptr = g->write_ptr;
  pt->region_gc_ptr = g->gc_ptr;
}

// Folds one pending update (the tag cursor's current node) and every other
// update of its page into a new copy of that page-table page.
void fold_page(fs_pm_ptable_nand *pt) {
  uint32_t key, value;
  uint8_t lb;
  fs_journal_tag_current(&pt->pending, &key, &lb, &value, nullptr);
  const uint32_t table = lb / kLevelsPerTable;
  const uint32_t level = lb % kLevelsPerTable;
  if (level == 0 || level > kMaxPendingLevel || level > pt->leaf_level || table > 1)
    ERR_FATAL_AT(kFile, __LINE__, lb, key, value);
  fs_journal_remove(&pt->pending, pt->pending.tag_cur);

  const uint32_t first = key & pt->range_mask[level];
  const uint32_t last = first | ~pt->range_mask[level];
  const uint32_t old_page = lookup(pt, table, key, (int32_t)level - 1);
  uint8_t *buf = fs_pm_ptable_cache_get(pt, old_page, 1);
  fs_bytes::put32(buf + 4 * entry_index(pt, level, key), value);

  uint32_t new_page = fs_pm_gc_alloc(&pt->gc);

  fs_journal_range_start(&pt->pending, lb, first, last);
  while (fs_journal_range_next(&pt->pending, 1)) {
    uint32_t rk, rv;
    uint8_t rl;
    fs_journal_range_current(&pt->pending, &rk, &rl, &rv, nullptr);
    if (rl != lb || rk < first || rk > last) ERR_FATAL_AT(kFile, __LINE__, rl, rk, first);
    fs_bytes::put32(buf + 4 * entry_index(pt, level, rk), rv);
  }

  while (fs_device_write_page(pt->dev, new_page, buf, FS_KIND_PTABLE) != 0) {
    fs_pm_gc_write_failed(&pt->gc, new_page);
    new_page = fs_pm_gc_alloc(&pt->gc);
  }

  fs_pm_log_room2(pt->log, FS_PM_LOG_PT_REWRITE, FS_PM_LOG_PT_MOVED);
  log_args(pt, FS_PM_LOG_PT_REWRITE, lb, first);

  // The slot now equals the flash copy at new_page.
  const int16_t slot = pt->cache_pinned;
  for (uint32_t i = 0; i < FS_PM_PTABLE_CACHE_PAGES; i++) {
    if ((int)i != slot && pt->cache_page[i] == new_page) pt->cache_page[i] = kNone;
  }
  pt->cache_page[slot] = new_page;
  pt->pinned_written = new_page;
  record_move(pt, fs_pm_ptable_page_id(table, level, first), old_page, new_page, pt->logging != 0);
  pt->cache_pinned = -1;
}

// ---- operation-table entries with the table's argument shapes ----
uint32_t efs_ops_identity(fs_pm_ptable_nand *, uint32_t arg) { return arg; }
void op_flush_log(fs_pm_ptable_nand *pt) { (void)fs_pm_log_flush(pt->log); }
int op_region_sync_step(fs_pm_ptable_nand *pt) { return fs_pm_gc_sync_step(&pt->gc); }
void op_nor_replay(fs_pm_ptable_nand *) { ERR_FATAL_AT(kFile, __LINE__, 10, 0, 0); }

const fs_pm_ptable_ops *ops_table() {
  static const fs_pm_ptable_ops ops = {
      fs_pm_ptable_lookup,     fs_pm_ptable_reverse,   fs_pm_ptable_set_forward,
      fs_pm_ptable_set_reverse, fs_pm_ptable_block_erased, efs_ops_identity,
      fs_pm_ptable_page_taken, op_flush_log,           fs_pm_ptable_flush,
      op_region_sync_step,     op_nor_replay,          nullptr,
      fs_pm_ptable_start,      fs_pm_ptable_store_pointers,
  };
  return &ops;
}

}  // namespace

extern "C" {

uint32_t fs_pm_ptable_page_id(uint32_t table, uint32_t level, uint32_t first_key) {
  return kIdFlag | (table & 1u) << kIdTableShift | (level & kIdLevelMask) << kIdLevelShift |
         ((first_key >> kIdKeyShift) & kIdKeyMask);
}

int fs_pm_ptable_init(fs_pm_ptable_nand *pt, efs_device_t dev, fs_pm_log *log, int *fresh) {
  std::memset(static_cast<void *>(pt), 0, sizeof *pt);
  pt->dev = dev;
  pt->log = log;
  pt->cache_pinned = -1;
  pt->pinned_written = kNone;
  const uint32_t p = dev->ops.page_size(dev);
  pt->super.buf = static_cast<uint8_t *>(alloc_buffer(p));
  for (uint32_t i = 0; i < FS_PM_PTABLE_CACHE_PAGES; i++) {
    pt->cache[i] = static_cast<uint8_t *>(alloc_buffer(p));
    pt->cache_page[i] = kNone;
  }
  pt->copy_buf = static_cast<uint8_t *>(alloc_buffer(p));
  int is_fresh = 0;
  fs_pm_super_mount(&pt->super, dev, &is_fresh);
  if (fresh) *fresh = is_fresh;
  if (dev->kind != FS_DEVICE_KIND_NAND && dev->kind != 1) return 0;

  pt->ops = ops_table();
  set_geometry(pt);
  fs_journal_init(&pt->pending, p == kSmallPage ? FS_PM_PTABLE_PENDING_SMALL : FS_PM_PTABLE_PENDING_LARGE);
  setup_region_collector(pt, is_fresh);
  pt->cache_rr = 0;
  pt->logging = is_fresh ? 1 : 0;
  return 0;
}

void fs_pm_ptable_set_log_reader(fs_pm_ptable_nand *pt, const fs_logr *logr) { pt->logr = logr; }

uint32_t fs_pm_ptable_lookup(fs_pm_ptable_nand *pt, uint32_t lpage) {
  return lookup(pt, FS_PM_PTABLE_FORWARD, lpage, (int32_t)pt->leaf_level);
}

int32_t fs_pm_ptable_reverse(fs_pm_ptable_nand *pt, uint32_t ppage, uint8_t *tag) {
  const uint32_t v = lookup(pt, FS_PM_PTABLE_REVERSE, ppage, (int32_t)pt->leaf_level);
  if ((int32_t)v < 0) return (int32_t)v;
  if (tag) *tag = (uint8_t)((v >> kTagShift) & kTagMask);
  return (int32_t)(v & kLogicalMask);
}

void fs_pm_ptable_set_forward(fs_pm_ptable_nand *pt, uint32_t lpage, uint32_t ppage) {
  set_leaf(pt, FS_PM_PTABLE_FORWARD, lpage, ppage);
}

void fs_pm_ptable_set_reverse(fs_pm_ptable_nand *pt, uint32_t ppage, int32_t value, uint8_t tag) {
  const uint32_t v = value < 0 ? (uint32_t)value
                               : ((uint32_t)value & kLogicalMask) | (uint32_t)(tag & kTagMask) << kTagShift;
  set_leaf(pt, FS_PM_PTABLE_REVERSE, ppage, v);
}

uint32_t fs_pm_ptable_block_erased(fs_pm_ptable_nand *pt, uint32_t block_page) {
  if (!at_block_start(pt, block_page)) ERR_FATAL_AT(kFile, __LINE__, block_page, 0, 0);
  cache_forget_block(pt, block_page);
  fs_pm_ptable_set_reverse(pt, block_page, kStateFree, 0);
  return pages_per_block(pt);
}

void fs_pm_ptable_page_taken(fs_pm_ptable_nand *pt, uint32_t page) {
  if (!at_block_start(pt, page + 1)) fs_pm_ptable_set_reverse(pt, page + 1, kStateFree, 0);
}

uint8_t *fs_pm_ptable_cache_get(fs_pm_ptable_nand *pt, uint32_t ppage, int pin) {
  if (pin && pt->cache_pinned >= 0) ERR_FATAL_AT(kFile, __LINE__, ppage, (uint32_t)pt->cache_pinned, 0);
  int slot = -1;
  if (ppage != kNone) {
    if (pt->cache_pinned >= 0 && ppage == pt->pinned_written) slot = pt->cache_pinned;
    for (uint32_t i = 0; slot < 0 && i < FS_PM_PTABLE_CACHE_PAGES; i++) {
      if (pt->cache_page[i] == ppage) slot = (int)i;
    }
  }
  fs_counters_set *counts = fs_counters_mut();
  if (slot >= 0) {
    if (slot != 0) counts->ptable_cache_hits++;
  } else {
    counts->ptable_cache_misses++;
    uint32_t victim = (pt->cache_rr + 1u) % FS_PM_PTABLE_CACHE_PAGES;
    if ((int)victim == pt->cache_pinned) victim = (victim + 1u) % FS_PM_PTABLE_CACHE_PAGES;
    pt->cache_rr = (uint16_t)victim;
    slot = (int)victim;
    const uint32_t p = page_size(pt);
    if (ppage == kNone) {
      std::memset(pt->cache[slot], 0xFF, p);
      pt->cache_page[slot] = kNone;
    } else {
      // The slot is invalid until the read succeeds; a page-table page that
      // cannot be read leaves the maps unknowable.
      pt->cache_page[slot] = kNone;
      const int r = fs_device_read_page(pt->dev, ppage, pt->cache[slot], FS_KIND_PTABLE, FS_DEVICE_RETURN_ERRORS);
      if (r != 0) ERR_FATAL_AT(kFile, __LINE__, ppage, (uint32_t)r, 0);
      pt->cache_page[slot] = ppage;
    }
  }
  if (pin) {
    pt->cache_pinned = (int16_t)slot;
    pt->pinned_written = kNone;
  }
  return pt->cache[slot];
}

int fs_pm_ptable_flush(fs_pm_ptable_nand *pt) {
  (void)fs_pm_gc_run(&pt->gc);
  const uint32_t written = fs_pm_log_written_count(pt->log);
  const fs_journal *j = &pt->pending;
  if (written == 0) return 0;
  if (written < FS_PM_PTABLE_FLUSH_LOG_PAGES && fs_journal_free_count(j) >= fs_journal_capacity(j) / 2) return 0;

  const uint32_t retired = fs_pm_log_retire(pt->log);
  fs_journal_tag_start(&pt->pending, (uint8_t)retired);
  while (fs_journal_tag_next(&pt->pending, 0)) fold_page(pt);
  log_args(pt, FS_PM_LOG_RETIRED, retired);
  return 1;
}

int fs_pm_ptable_start(fs_pm_ptable_nand *pt) {
  fs_pm_gc_recount(&pt->gc);
  pt->logging = 1;
  return 1;
}

void fs_pm_ptable_store_pointers(fs_pm_ptable_nand *pt) {
  pt->region_write_ptr = pt->gc.write_ptr;
  pt->region_gc_ptr = pt->gc.gc_ptr;
  fs_pm_super_set32(&pt->super, FS_PM_SUPER_OFF_PTABLE_PTR, pt->region_write_ptr);
  fs_pm_super_set32(&pt->super, FS_PM_SUPER_OFF_PTABLE_GC_PTR, pt->region_gc_ptr);
}

void fs_pm_ptable_replay(fs_pm_ptable_nand *pt, uint8_t opcode, const uint32_t *a) {
  if (pt->logging) ERR_FATAL_AT(kFile, __LINE__, opcode, 0, 0);
  switch (opcode) {
    case FS_PM_LOG_GARBAGE:
      fs_pm_ptable_set_reverse(pt, a[0], kStateGarbage, 0);
      break;
    case FS_PM_LOG_WRITTEN:
      fs_pm_ptable_set_reverse(pt, a[1], (int32_t)(a[0] & kLogicalMask), (uint8_t)(a[0] >> kTagShift));
      fs_pm_ptable_set_forward(pt, a[0] & kLogicalMask, a[1]);
      break;
    case FS_PM_LOG_COUNTER:
      if (a[0] < kCounterCount) fs_pm_super_set_counter(&pt->super, a[0], a[1]);
      break;
    case FS_PM_LOG_PT_REWRITE: {
      const uint32_t level = a[0] % kLevelsPerTable;
      if (a[0] / kLevelsPerTable > 1 || level == 0 || level > pt->leaf_level)
        ERR_FATAL_AT(kFile, __LINE__, a[0], a[1], 0);
      const uint32_t first = a[1] & pt->range_mask[level];
      (void)fs_journal_remove_range(&pt->pending, (uint8_t)a[0], first, first | ~pt->range_mask[level]);
      break;
    }
    case FS_PM_LOG_GC_DROP:
      fs_pm_ptable_set_forward(pt, a[0] & kLogicalMask, kNone);
      fs_pm_ptable_set_reverse(pt, a[1], kStateGarbage, 0);
      break;
    case FS_PM_LOG_REWRITTEN:
    case FS_PM_LOG_GC_MOVED:
      if (a[1] != kNone) fs_pm_ptable_set_reverse(pt, a[1], kStateGarbage, 0);
      fs_pm_ptable_set_reverse(pt, a[2], (int32_t)(a[0] & kLogicalMask), (uint8_t)(a[0] >> kTagShift));
      fs_pm_ptable_set_forward(pt, a[0] & kLogicalMask, a[2]);
      break;
    case FS_PM_LOG_PT_MOVED:
      record_move(pt, a[0], a[1], a[2], false);
      break;
    case FS_PM_LOG_RETIRED:
      if (fs_pm_log_written_count(pt->log) > 0 && fs_pm_log_oldest_page(pt->log) == a[0])
        (void)fs_pm_log_retire(pt->log);
      break;
    case FS_PM_LOG_BEGIN:
    case FS_PM_LOG_END:
    case FS_PM_LOG_ERASED:
    case FS_PM_LOG_BAD_BLOCK:
    case FS_PM_LOG_WRITE_FAILED:
    case FS_PM_LOG_EOP_OLD:
      break;
    default:
      ERR_FATAL_AT(kFile, __LINE__, opcode, 0, 0);
  }
}

}  // extern "C"
