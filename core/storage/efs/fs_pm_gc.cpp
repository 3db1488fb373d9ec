// Garbage collection and space reserves.
//
// The data-region collector moves the live pages out of data blocks with
// garbage and erases them; the page-table-region collector does the same
// for the pages that hold the page table (the page table owns its context
// and answers its callbacks). The reserves decide when collection must run
// and how much of the data region the file system may fill.

#include <cstring>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "fs_pm_gc.h"
#include "fs_pm_internal.h"
#include "fs_pm_log.h"
#include "fs_pm_ptable_nand.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_pm_gc_region";
constexpr uint32_t kNone = 0xFFFFFFFFu;

constexpr int32_t kStateUnknown = -1;
constexpr int32_t kStateLog = -8;
constexpr int32_t kStateSuper = -9;
constexpr int32_t kStateGarbage = -12;
constexpr int32_t kStateBad = -14;
constexpr int32_t kStateFree = -15;

constexpr uint8_t kOpBegin = 0x08, kOpEnd = 0x09, kOpErased = 0x42, kOpRetired = 0x43,
                  kOpGarbage = 0x4E, kOpBadBlock = 0x4F, kOpWriteFailed = 0x50, kOpWritten = 0x85,
                  kOpCounter = 0x87, kOpPtRewritten = 0x8A, kOpDropped = 0x8D, kOpRewritten = 0xC4,
                  kOpPtMoved = 0xC6, kOpGcMoved = 0xCB, kOpOldEnd = 0xFE;

constexpr uint32_t kSbRegionWritePtr = 36;
constexpr uint32_t kSbRegionGcPtr = 52;
constexpr uint32_t kBadLimitPercent = 4;
constexpr uint32_t kBadLimitMin = 3;
constexpr uint32_t kFewMoves = 5;
constexpr uint32_t kWantedBlocks = 4;
constexpr uint32_t kWantedSlack = 3;
constexpr uint32_t kManyMovesFreeBlocks = 2;

uint32_t ppb(const fs_pm_gc_ctx *g) { return 1u << g->page_shift; }
uint32_t block_of(const fs_pm_gc_ctx *g, uint32_t page) { return page & g->page_mask; }
bool at_boundary(const fs_pm_gc_ctx *g, uint32_t page) { return (page & ~g->page_mask) == 0; }

uint32_t next_block(const fs_pm_gc_ctx *g, uint32_t page) {
  uint32_t n = block_of(g, page) + ppb(g);
  return n >= g->region_end ? g->region_start : n;
}

uint32_t next_page(const fs_pm_gc_ctx *g, uint32_t page) {
  const uint32_t n = page + 1;
  return n >= g->region_end ? g->region_start : n;
}

bool in_region(const fs_pm_gc_ctx *g, uint32_t page) {
  return page >= g->region_start && page < g->region_end;
}

bool is_ptable_page(int32_t state) { return (uint32_t(state) >> 30) == 2u; }

void log1(fs_pm_gc_ctx *g, uint8_t op, uint32_t a) {
  const uint32_t args[1] = {a};
  fs_pm_log_append(g->log, op, args);
}

void count_bad(fs_pm_gc_ctx *g) {
  ++g->bad_sweep;
  if (g->bad_sweep > g->bad_count) g->bad_count = g->bad_sweep;
  if (g->bad_sweep > g->bad_limit) ERR_FATAL_AT(kFile, __LINE__, g->bad_sweep, g->bad_limit, 0);
}

// The block went bad (a bad page met while copying, or a failed erase).
void retire_block(fs_pm_gc_ctx *g, uint32_t block, bool erase_first) {
  const uint32_t blk = block >> g->page_shift;
  g->set_reverse(g->owner, block, kStateBad);
  log1(g, kOpBadBlock, blk);
  fs_pm_log_flush(g->log);
  if (erase_first) (void)fs_pm_dev_erase(g->dev, blk, FS_KIND_PTABLE);
  (void)g->dev->ops.mark_block_bad(g->dev, blk);
}

// Advances the GC pointer to the next block; notes a sync pass coming back.
void gc_to_next_block(fs_pm_gc_ctx *g) {
  g->gc_ptr = next_block(g, g->gc_ptr);
  if (g->sync_state && block_of(g, g->gc_ptr) == g->sync_stop_block) g->sync_came_back = 1;
}

bool block_has_dead(fs_pm_gc_ctx *g, uint32_t block) {
  for (uint32_t i = 0; i < ppb(g); ++i) {
    const int32_t s = g->reverse(g->owner, block + i);
    if (s == kStateBad) return true;
    if (s == kStateGarbage || s == kStateSuper || s == kStateLog) return true;
  }
  return false;
}

// Moves the live page-table page at `page` to a fresh region page.
void move_page(fs_pm_gc_ctx *g, uint32_t page, int32_t id) {
  if (fs_device_read_page(g->dev, page, g->copy_buf, FS_KIND_PTABLE_COPY, FS_DEVICE_RETURN_ERRORS) != 0)
    ERR_FATAL_AT(kFile, __LINE__, page, uint32_t(id), 0);
  for (;;) {
    const uint32_t dst = fs_pm_gc_alloc(g);
    if (fs_device_write_page(g->dev, dst, g->copy_buf, FS_KIND_PTABLE_COPY) == 0) {
      ++g->moved;
      g->page_moved(g->owner, uint32_t(id), page, dst);
      return;
    }
    fs_pm_gc_write_failed(g, dst);
  }
}

// One step; -> true when it did any work.
bool step(fs_pm_gc_ctx *g) {
  const uint32_t start = g->gc_ptr;
  bool first = true;
  for (;;) {
    switch (g->state) {
      case FS_PM_GC_SELECT: {
        if (!at_boundary(g, g->gc_ptr)) ERR_FATAL_AT(kFile, __LINE__, g->gc_ptr, g->state, 0);
        if (!first && g->gc_ptr == start) return false;
        first = false;
        if (g->gc_ptr < g->prev_gc_ptr) {
          // A sweep finished: its count becomes the statistic.
          g->bad_count = g->bad_sweep;
          g->bad_sweep = 0;
        }
        g->prev_gc_ptr = g->gc_ptr;
        const uint32_t block = g->gc_ptr;
        if (block_of(g, g->write_ptr) == block) {
          gc_to_next_block(g);
          break;
        }
        const int32_t s = g->reverse(g->owner, block);
        if (s == kStateFree) {
          gc_to_next_block(g);
        } else if (s == kStateBad) {
          count_bad(g);
          gc_to_next_block(g);
        } else if (s == kStateUnknown) {
          if (g->dev->ops.bad_block_check(g->dev, block >> g->page_shift) == 0) {
            g->state = FS_PM_GC_ERASE;
            return true;
          }
          g->set_reverse(g->owner, block, kStateBad);
          gc_to_next_block(g);
        } else if (g->sync_state || block_has_dead(g, block)) {
          g->state = FS_PM_GC_COPY;
        } else {
          gc_to_next_block(g);
        }
        break;
      }
      case FS_PM_GC_COPY: {
        const uint32_t page = g->gc_ptr;
        const int32_t s = g->reverse(g->owner, page);
        bool moved = false;
        if (s == kStateBad) {
          retire_block(g, block_of(g, page), true);
          g->state = FS_PM_GC_SELECT;
          gc_to_next_block(g);
          count_bad(g);
          return true;
        }
        if (is_ptable_page(s)) {
          move_page(g, page, s);
          moved = true;
        } else if (s != kStateGarbage) {
          ERR_FATAL_AT(kFile, __LINE__, page, uint32_t(s), 0);
        }
        if (at_boundary(g, page + 1))
          g->state = FS_PM_GC_ERASE;
        else
          g->gc_ptr = page + 1;
        if (moved) return true;
        break;
      }
      case FS_PM_GC_ERASE: {
        const uint32_t block = block_of(g, g->gc_ptr);
        // Every move must be on flash before the old copies disappear.
        fs_pm_log_flush(g->log);
        if (fs_pm_dev_erase(g->dev, block >> g->page_shift, FS_KIND_PTABLE) == 0) {
          log1(g, kOpErased, block);
          g->state = FS_PM_GC_SELECT;
          g->free_count += g->block_erased(g->owner, block);
          g->gc_ptr = block;
          gc_to_next_block(g);
          return true;
        }
        (void)g->dev->ops.mark_block_bad(g->dev, block >> g->page_shift);
        log1(g, kOpBadBlock, block >> g->page_shift);
        fs_pm_log_flush(g->log);
        g->set_reverse(g->owner, block, kStateBad);
        g->state = FS_PM_GC_SELECT;
        g->gc_ptr = block;
        gc_to_next_block(g);
        first = false;
        break;
      }
      default:
        ERR_FATAL_AT(kFile, __LINE__, g->state, 0, 0);
    }
  }
}

}  // namespace

extern "C" {

void fs_pm_gc_init(fs_pm_gc_ctx *g, int fresh) {
  const uint32_t blocks = (g->region_end - g->region_start) >> g->page_shift;
  uint32_t limit = blocks * kBadLimitPercent / 100;
  if (limit < kBadLimitMin) limit = kBadLimitMin;
  g->bad_limit = uint16_t(limit);
  if (fresh) {
    g->write_ptr = g->region_start;
    g->gc_ptr = g->region_start;
    g->free_count = 0;
    g->moved = 0;
    g->bad_count = 0;
    g->bad_sweep = 0;
    g->state = FS_PM_GC_SELECT;
  } else {
    g->write_ptr = fs_bytes::get32(g->sb_buf + kSbRegionWritePtr);
    g->gc_ptr = fs_bytes::get32(g->sb_buf + kSbRegionGcPtr);
    if (!in_region(g, g->write_ptr)) g->write_ptr = g->region_start;
    if (!in_region(g, g->gc_ptr)) g->gc_ptr = g->region_start;
  }
  g->prev_gc_ptr = g->gc_ptr;
  g->sync_state = 0;
  g->sync_came_back = 0;
  g->sync_stop_block = kNone;
}

void fs_pm_gc_begin_transaction(fs_pm_gc_ctx *g) { g->moved = 0; }

uint32_t fs_pm_gc_alloc(fs_pm_gc_ctx *g) {
  if (g->free_count == 0) ERR_FATAL_AT(kFile, __LINE__, g->write_ptr, 0, 0);
  uint32_t p = g->write_ptr;
  const uint32_t start_block = block_of(g, p);
  while (g->reverse(g->owner, p) != kStateFree) {
    p = next_block(g, p);
    if (p == start_block) ERR_FATAL_AT(kFile, __LINE__, p, g->free_count, 0);
  }
  g->page_taken(g->owner, p);
  g->write_ptr = next_page(g, p);
  --g->free_count;
  return p;
}

int fs_pm_gc_need(fs_pm_gc_ctx *g) {
  const uint32_t B = ppb(g);
  const uint32_t pages = g->region_end - g->region_start;
  if (g->moved < kFewMoves) {
    if (g->bad_sweep > pages / (2 * B)) ERR_FATAL_AT(kFile, __LINE__, g->bad_sweep, pages, 0);
    const uint32_t usable = pages > B * g->bad_count ? pages - B * g->bad_count : 0;
    uint32_t wanted = usable / 2;
    if (wanted > kWantedBlocks * B) wanted = kWantedBlocks * B;
    wanted += kWantedSlack;
    return g->free_count < wanted ? FS_PM_GC_NEEDED : 0;
  }
  return g->free_count <= kManyMovesFreeBlocks * B ? FS_PM_GC_NEEDED : 0;
}

void fs_pm_gc_step(fs_pm_gc_ctx *g) { (void)step(g); }

int fs_pm_gc_run(fs_pm_gc_ctx *g) {
  int ran = 0;
  while (fs_pm_gc_need(g) == FS_PM_GC_NEEDED) {
    if (!step(g)) break;  // nothing left to reclaim this round
    ran = 1;
  }
  return ran;
}

int fs_pm_gc_sync_step(fs_pm_gc_ctx *g) {
  if (!g->sync_state) {
    g->sync_state = 1;
    g->sync_stop_block = block_of(g, g->gc_ptr);
    g->sync_came_back = 0;
    return 1;
  }
  if (!g->sync_came_back && !step(g)) g->sync_came_back = 1;
  if (g->sync_came_back && g->state == FS_PM_GC_SELECT) {
    g->sync_state = 0;
    g->sync_came_back = 0;
    g->sync_stop_block = kNone;
    return 0;
  }
  return 1;
}

void fs_pm_gc_write_failed(fs_pm_gc_ctx *g, uint32_t page) {
  log1(g, kOpWriteFailed, page);
  fs_pm_log_flush(g->log);
  g->set_reverse(g->owner, page, kStateBad);
  if (at_boundary(g, page)) (void)g->dev->ops.mark_block_bad(g->dev, page >> g->page_shift);
  ++g->bad_count;
  const uint32_t end = block_of(g, page) + ppb(g);
  const uint32_t rest = end - (page + 1);
  if (rest > g->free_count) ERR_FATAL_AT(kFile, __LINE__, page, rest, g->free_count);
  g->free_count -= rest;
  g->write_ptr = next_block(g, page);
}

void fs_pm_gc_recount(fs_pm_gc_ctx *g) {
  const uint32_t pages = g->region_end - g->region_start;
  uint32_t p = g->write_ptr;
  uint32_t visited = 0;
  // Pages programmed after the last logged write hold nothing the log
  // knows of: they become garbage.
  while (g->dev->ops.is_erased(g->dev, p) == 0) {
    if (at_boundary(g, p)) {
      while (g->reverse(g->owner, p) != kStateFree) {
        p = next_block(g, p);
        visited += ppb(g);
        if (visited > pages) ERR_FATAL_AT(kFile, __LINE__, p, 0, 0);
      }
      if (g->dev->ops.is_erased(g->dev, p) != 0) break;
    }
    g->set_reverse(g->owner, p, kStateGarbage);
    log1(g, kOpGarbage, p);
    p = next_page(g, p);
    if (++visited > pages) ERR_FATAL_AT(kFile, __LINE__, p, 1, 0);
  }
  g->set_reverse(g->owner, p, kStateFree);
  g->write_ptr = p;
  g->state = at_boundary(g, g->gc_ptr) ? FS_PM_GC_SELECT : FS_PM_GC_COPY;

  // Free pages: from the write pointer up to the collector's block.
  const uint32_t gc_block = block_of(g, g->gc_ptr);
  g->free_count = block_of(g, p) + ppb(g) - p;
  uint32_t q = next_block(g, p);
  for (uint32_t n = 0; n < (pages >> g->page_shift) && q != gc_block && block_of(g, p) != gc_block; ++n) {
    if (g->reverse(g->owner, q) == kStateFree) g->free_count += ppb(g);
    q = next_block(g, q);
    if (q == block_of(g, p)) break;
  }
}

void fs_pm_gc_replay(fs_pm_gc_ctx *g, uint8_t opcode, const uint32_t *a) {
  switch (opcode) {
    case kOpErased:
      g->block_erased(g->owner, a[0]);
      if (in_region(g, a[0])) {
        g->gc_ptr = block_of(g, a[0]);
        g->gc_ptr = next_block(g, g->gc_ptr);
        g->state = FS_PM_GC_SELECT;
      }
      break;
    case kOpGarbage:
      if (in_region(g, a[0])) {
        g->set_reverse(g->owner, a[0], kStateGarbage);
        g->write_ptr = next_page(g, a[0]);
      }
      break;
    case kOpBadBlock: {
      const uint32_t first = a[0] << g->page_shift;
      if (in_region(g, first)) g->set_reverse(g->owner, first, kStateBad);
      break;
    }
    case kOpWriteFailed:
      if (in_region(g, a[0])) g->set_reverse(g->owner, a[0], kStateBad);
      break;
    case kOpPtMoved:
      if (!in_region(g, a[2])) ERR_FATAL_AT(kFile, __LINE__, a[0], a[2], 0);
      g->page_moved(g->owner, a[0], a[1], a[2]);
      g->write_ptr = next_page(g, a[2]);
      break;
    case kOpBegin:
    case kOpEnd:
    case kOpRetired:
    case kOpWritten:
    case kOpCounter:
    case kOpPtRewritten:
    case kOpDropped:
    case kOpRewritten:
    case kOpGcMoved:
    case kOpOldEnd:
      break;
    default:
      ERR_FATAL_AT(kFile, __LINE__, opcode, 0, 0);
  }
}

}  // extern "C"

// ---- data-region collector and space reserves ----

namespace {

constexpr const char *kDataFile = "fs_pm_gc_data";
constexpr uint32_t kManyMoves = 20;
constexpr uint32_t kLowFreeBlocks = 3;
constexpr uint32_t kLowFreeBlocksLarge = 4;
constexpr uint32_t kLargeSpareBlocks = 30;
constexpr uint32_t kMaxFreeMargin = 4;
constexpr uint32_t kMaxFreeThresholdBlocks = 16;
constexpr uint32_t kReservePercent = 4;
constexpr uint32_t kReserveMinBlocks = 3;
constexpr uint32_t kSpaceNum = 243;
constexpr uint32_t kSpaceDen = 256;
constexpr uint32_t kSpaceSlackBlocks = 5;
constexpr uint32_t kLimitCounter = 7;

bool in_use(fs_pm *pm, uint32_t logical) {
  return pm->in_use == nullptr || pm->in_use(pm->in_use_ctx, logical) != 0;
}

bool is_dead_state(int32_t s) {
  return s == FS_PM_STATE_SUPER || s == FS_PM_STATE_LOG || s == FS_PM_STATE_RESERVED ||
         s == FS_PM_STATE_UNKNOWN || s == FS_PM_STATE_FREE || s == FS_PM_STATE_GARBAGE;
}

// -> true when the block has at least one dead page.
bool data_block_has_dead(fs_pm *pm, uint32_t block) {
  for (uint32_t i = 0; i < pm->ppb; ++i) {
    const int32_t s = fs_pm_pt_reverse(pm, block + i, nullptr);
    if (s == FS_PM_STATE_BAD) return true;
    if (is_dead_state(s)) return true;
    if (s >= 0 && !in_use(pm, uint32_t(s))) return true;
  }
  return false;
}

void count_bad_block(fs_pm *pm) {
  ++pm->bad_sweep;
  if (pm->bad_sweep > pm->bad_limit) ERR_FATAL_AT(kDataFile, __LINE__, pm->bad_sweep, pm->bad_limit, 0);
}

void data_gc_to_next_block(fs_pm *pm) {
  pm->gc_ptr = fs_pm_next_block(pm, pm->gc_ptr);
  const uint32_t b = fs_pm_block_of(pm, pm->gc_ptr);
  if (pm->full_active && pm->full_stop == b) pm->full_stop = FS_PM_NONE;
  if (pm->sync_active && pm->sync_gc_block == b) pm->sync_came_back = 1;
}

// An erased block goes to a stream without a block, else to the queue.
void hand_out_block(fs_pm *pm, uint32_t block) {
  if (pm->untagged_ptr == FS_PM_NONE)
    pm->untagged_ptr = block;
  else if (pm->tagged_ptr == FS_PM_NONE)
    pm->tagged_ptr = block;
  else
    fs_pm_queue_offer(pm, block);
}

// Moves the live logical page at `page` to a fresh page of its stream.
void move_data_page(fs_pm *pm, uint32_t page, uint32_t logical, uint8_t tag) {
  const int tagged = tag != 0;
  uint32_t dst = fs_pm_alloc_page(pm, tagged);
  if (fs_device_read_page(pm->dev, page, pm->copy_buf, FS_KIND_GC_COPY, FS_DEVICE_RETURN_ERRORS) != 0) {
    // An unreadable page moves as an erased one, never as the page the
    // copy buffer held before.
    std::memset(pm->copy_buf, 0xFF, pm->page_size);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: collector read of page %u failed", page);
  }
  ++pm->gc_moves;
  uint32_t kind = FS_KIND_GC_COPY;
  while (fs_device_write_page(pm->dev, dst, pm->copy_buf, kind) != 0) {
    fs_pm_write_failed(pm, dst, tagged);
    dst = fs_pm_alloc_page(pm, tagged);
    kind = FS_KIND_RECOVERY;
  }
  const uint32_t key = (logical & FS_PM_LOGICAL_MASK) | uint32_t(tag & FS_PM_TAG_MASK) << FS_PM_TAG_SHIFT;
  const uint32_t a[3] = {key, page, dst};
  fs_pm_log_append(&pm->log, FS_PM_LOG_GC_MOVED, a);
  fs_pm_pt_set_forward(pm, logical, dst);
  fs_pm_pt_set_reverse(pm, page, FS_PM_STATE_GARBAGE, 0);
  fs_pm_pt_set_reverse(pm, dst, int32_t(logical), tag);
}

}  // namespace

extern "C" {

int fs_pm_collect_step(fs_pm *pm, int) {
  const uint32_t start = pm->gc_ptr;
  bool first = true;
  for (;;) {
    switch (pm->gc_state) {
      case FS_PM_GC_SELECT: {
        if ((pm->gc_ptr & (pm->ppb - 1)) != 0) ERR_FATAL_AT(kDataFile, __LINE__, pm->gc_ptr, 0, 0);
        if (!first && pm->gc_ptr == start) return 0;
        first = false;
        const uint32_t block = pm->gc_ptr;
        if (block < pm->prev_gc_ptr) {
          pm->bad_stat = pm->bad_sweep;
          pm->bad_sweep = 0;
        }
        pm->prev_gc_ptr = block;
        if (fs_pm_is_stream_block(pm, block)) {
          data_gc_to_next_block(pm);
          break;
        }
        const int32_t s = fs_pm_pt_reverse(pm, block, nullptr);
        if (s == FS_PM_STATE_FREE) {
          data_gc_to_next_block(pm);
        } else if (s == FS_PM_STATE_BAD) {
          count_bad_block(pm);
          data_gc_to_next_block(pm);
        } else if (s == FS_PM_STATE_UNKNOWN) {
          if (pm->dev->ops.bad_block_check(pm->dev, block >> pm->page_shift) == 0) {
            pm->gc_state = FS_PM_GC_ERASE;
            return 1;
          }
          fs_pm_pt_set_reverse(pm, block, FS_PM_STATE_BAD, 0);
          data_gc_to_next_block(pm);
        } else if (pm->sync_active || data_block_has_dead(pm, block)) {
          pm->gc_state = FS_PM_GC_COPY;
        } else {
          data_gc_to_next_block(pm);
        }
        break;
      }
      case FS_PM_GC_COPY: {
        const uint32_t page = pm->gc_ptr;
        uint8_t tag = 0;
        const int32_t s = fs_pm_pt_reverse(pm, page, &tag);
        bool moved = false;
        if (s == FS_PM_STATE_BAD) {
          // The block went bad under the collector.
          const uint32_t block = fs_pm_block_of(pm, page);
          fs_pm_pt_set_reverse(pm, block, FS_PM_STATE_BAD, 0);
          fs_pm_log1(pm, FS_PM_LOG_BAD_BLOCK, block >> pm->page_shift);
          fs_pm_log_flush(&pm->log);
          (void)fs_pm_dev_erase(pm->dev, block >> pm->page_shift, FS_KIND_DATA);
          (void)pm->dev->ops.mark_block_bad(pm->dev, block >> pm->page_shift);
          pm->gc_ptr = block;
          data_gc_to_next_block(pm);
          pm->gc_state = FS_PM_GC_SELECT;
          count_bad_block(pm);
          return 1;
        }
        if (s >= 0) {
          const uint32_t logical = uint32_t(s) & FS_PM_LOGICAL_MASK;
          if (!in_use(pm, logical)) {
            const uint32_t a[2] = {logical, page};
            fs_pm_log_append(&pm->log, FS_PM_LOG_GC_DROP, a);
            fs_pm_pt_set_forward(pm, logical, FS_PM_NONE);
            fs_pm_pt_set_reverse(pm, page, FS_PM_STATE_GARBAGE, 0);
            ++fs_counters_mut()->gc_pages_dropped;
          } else {
            move_data_page(pm, page, logical, tag);
            moved = true;
          }
        } else if (!is_dead_state(s)) {
          ERR_FATAL_AT(kDataFile, __LINE__, page, uint32_t(s), 0);
        }
        if (((page + 1) & (pm->ppb - 1)) == 0)
          pm->gc_state = FS_PM_GC_ERASE;
        else
          pm->gc_ptr = page + 1;
        if (moved) return 1;
        break;
      }
      case FS_PM_GC_ERASE: {
        const uint32_t block = fs_pm_block_of(pm, pm->gc_ptr);
        // Every move must be on flash before the old copies disappear.
        fs_pm_log_flush(&pm->log);
        pm->gc_ptr = block;
        if (fs_pm_dev_erase(pm->dev, block >> pm->page_shift, FS_KIND_DATA) == 0) {
          fs_pm_log1(pm, FS_PM_LOG_ERASED, block);
          pm->gc_state = FS_PM_GC_SELECT;
          fs_pm_pt_block_erased(pm, block);
          pm->free_count += pm->ppb;
          pm->free_target += pm->ppb;
          hand_out_block(pm, block);
          data_gc_to_next_block(pm);
          return 1;
        }
        (void)pm->dev->ops.mark_block_bad(pm->dev, block >> pm->page_shift);
        fs_pm_log1(pm, FS_PM_LOG_BAD_BLOCK, block >> pm->page_shift);
        fs_pm_log_flush(&pm->log);
        fs_pm_pt_set_reverse(pm, block, FS_PM_STATE_BAD, 0);
        pm->gc_state = FS_PM_GC_SELECT;
        data_gc_to_next_block(pm);
        first = false;
        break;
      }
      default:
        ERR_FATAL_AT(kDataFile, __LINE__, pm->gc_state, 0, 0);
    }
  }
}

int fs_pm_need_gc(fs_pm *pm) {
  const uint32_t threshold = pm->gc_moves >= kManyMoves ? pm->low_free : pm->free_threshold;
  return pm->free_count < threshold ? FS_PM_GC_NEEDED : 0;
}

uint32_t fs_pm_bad_block_reserve(uint32_t pages, uint32_t pages_per_block) {
  const uint32_t r = ((pages * kReservePercent / 100) | (pages_per_block - 1)) + 1;
  const uint32_t min = kReserveMinBlocks * pages_per_block;
  return r > min ? r : min;
}

uint32_t fs_pm_space_limit(fs_pm_base *base) {
  fs_pm *pm = reinterpret_cast<fs_pm *>(base);
  const uint32_t B = pm->ppb;
  const uint32_t D = pm->data_end - pm->data_start;
  const uint64_t scaled = uint64_t(D) * kSpaceNum / kSpaceDen;
  const uint64_t cut = uint64_t(kSpaceSlackBlocks) * B + fs_pm_bad_block_reserve(D, B);
  const uint32_t L = scaled > cut ? uint32_t(scaled - cut) : 0;
  if (L <= D / 2) ERR_FATAL_AT(kDataFile, __LINE__, L, D, B);
  return L;
}

void fs_pm_compute_thresholds(fs_pm *pm) {
  const uint32_t T = pm->data_end - pm->data_start;
  const uint32_t B = pm->ppb;
  uint32_t L = fs_pm_super_get_counter(fs_pm_sb(pm), kLimitCounter);
  if (L == 0 || L > T) L = fs_pm_space_limit(&pm->base);
  const uint32_t S = T - L;
  const uint32_t R = fs_pm_bad_block_reserve(T, B);
  pm->bad_limit = uint16_t(R / B);
  const uint32_t low = S > kLargeSpareBlocks * B ? kLowFreeBlocksLarge * B : kLowFreeBlocks * B;
  if (low + R > S) ERR_FATAL_AT(kDataFile, __LINE__, low, R, S);
  uint32_t margin = (S - low - R + 1) / 2;
  if (margin > kMaxFreeMargin * B) margin = kMaxFreeMargin * B;
  const uint32_t free_threshold = (low + margin) & 0xFFFFu;
  if (free_threshold >= kMaxFreeThresholdBlocks * B) ERR_FATAL_AT(kDataFile, __LINE__, free_threshold, B, 0);
  pm->low_free = uint16_t(low);
  pm->free_threshold = uint16_t(free_threshold);
}

}  // extern "C"
