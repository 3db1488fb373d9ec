// Page-manager mount: rebuilding an instance from the superblock and the
// log, the repairs at the first transaction after a mount (what a power
// cut may have left half done), and the full-collection and sync passes.

#include <cstring>
#include <initializer_list>

#include "err.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "fs_pm_internal.h"
#include "fs_pm_ptable_nand.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_pm_mount";
constexpr uint32_t kNone = FS_PM_NONE;
constexpr uint32_t kRecheckPages = 5;
constexpr uint32_t kCommittedCounter = 4;
constexpr uint32_t kSyncSpaceBlocks = 2;

fs_pm_ptable_nand g_ptable;

bool in_data(const fs_pm *pm, uint32_t page) { return page >= pm->data_start && page < pm->data_end; }

// The stream of a replayed write stands just past its page.
void stream_past(fs_pm *pm, uint32_t *ptr, uint32_t page) {
  const uint32_t next = page + 1;
  *ptr = (next & (pm->ppb - 1)) == 0 ? kNone : next;
}

void replay_own(fs_pm *pm, uint8_t op, const uint32_t *a) {
  switch (op) {
    case FS_PM_LOG_WRITTEN:
    case FS_PM_LOG_REWRITTEN:
    case FS_PM_LOG_GC_MOVED: {
      const uint32_t key = a[0];
      const uint32_t page = op == FS_PM_LOG_WRITTEN ? a[1] : a[2];
      if (!in_data(pm, page)) ERR_FATAL_AT(kFile, __LINE__, op, key, page);
      const bool tagged = ((key >> FS_PM_TAG_SHIFT) & FS_PM_TAG_MASK) != 0;
      stream_past(pm, tagged ? &pm->tagged_ptr : &pm->untagged_ptr, page);
      break;
    }
    case FS_PM_LOG_GARBAGE:
      if (!in_data(pm, a[0])) break;
      if (a[0] == pm->tagged_ptr)
        stream_past(pm, &pm->tagged_ptr, a[0]);
      else if (a[0] == pm->untagged_ptr)
        stream_past(pm, &pm->untagged_ptr, a[0]);
      break;
    case FS_PM_LOG_BAD_BLOCK: {
      const uint32_t first = a[0] << pm->page_shift;
      if (in_data(pm, first)) fs_pm_pt_set_reverse(pm, first, FS_PM_STATE_BAD, 0);
      break;
    }
    case FS_PM_LOG_WRITE_FAILED:
      if (in_data(pm, a[0])) fs_pm_pt_set_reverse(pm, a[0], FS_PM_STATE_BAD, 0);
      break;
    case FS_PM_LOG_ERASED:
      if (in_data(pm, a[0])) {
        pm->gc_ptr = fs_pm_next_block(pm, a[0]);
        pm->gc_state = FS_PM_GC_SELECT;
      }
      break;
    case FS_PM_LOG_BEGIN:
    case FS_PM_LOG_END:
    case FS_PM_LOG_RETIRED:
    case FS_PM_LOG_COUNTER:
    case FS_PM_LOG_PT_REWRITE:
    case FS_PM_LOG_GC_DROP:
    case FS_PM_LOG_PT_MOVED:
    case FS_PM_LOG_EOP_OLD:
      break;
    default:
      ERR_FATAL_AT(kFile, __LINE__, op, 0, 0);
  }
}

void replay_record(void *ctx, uint8_t op, const uint32_t *args) {
  fs_pm *pm = static_cast<fs_pm *>(ctx);
  if (op == FS_PM_LOG_EOP_OLD) return;
  fs_pm_ptable_replay(pm->pt, op, args);
  fs_pm_gc_replay(fs_pm_region_gc(pm), op, args);
  replay_own(pm, op, args);
}

// Pads the rest of both streams' blocks with garbage, so a pass can
// collect them.
void pad_streams(fs_pm *pm) {
  bool padded = false;
  for (uint32_t *ptr : {&pm->untagged_ptr, &pm->tagged_ptr}) {
    if (*ptr == kNone) continue;
    const uint32_t end = fs_pm_block_of(pm, *ptr) + pm->ppb;
    for (uint32_t p = *ptr; p < end; ++p) {
      fs_pm_pt_set_reverse(pm, p, FS_PM_STATE_GARBAGE, 0);
      fs_pm_log1(pm, FS_PM_LOG_GARBAGE, p);
      if (pm->free_count) --pm->free_count;
      padded = true;
    }
    *ptr = kNone;
  }
  if (padded) fs_pm_log_flush(&pm->log);
}

// Distance of a block behind the collector's block (circular).
uint32_t behind_gc(const fs_pm *pm, uint32_t block) {
  const uint32_t blocks = (pm->data_end - pm->data_start) >> pm->page_shift;
  const uint32_t g = pm->gc_ptr >> pm->page_shift, b = block >> pm->page_shift;
  return (g + blocks - b) % blocks;
}

// Re-erases free-looking blocks whose first pages were programmed after
// the last logged state (a cut between a program and its record).
void recheck_free_blocks(fs_pm *pm) {
  uint32_t start = kNone;
  uint32_t best = 0;
  const uint32_t t = pm->tagged_ptr != kNone ? pm->tagged_ptr : pm->sb_tagged_ptr;
  const uint32_t u = pm->untagged_ptr != kNone ? pm->untagged_ptr : pm->sb_untagged_ptr;
  for (uint32_t p : {t, u}) {
    if (p == kNone || !in_data(pm, p)) continue;
    const uint32_t b = fs_pm_block_of(pm, p);
    const uint32_t d = behind_gc(pm, b);
    if (start == kNone || d > best) {
      start = b;
      best = d;
    }
  }
  const uint32_t gc_block = fs_pm_block_of(pm, pm->gc_ptr);
  // Without a stream position every block is checked.
  if (start == kNone) start = fs_pm_next_block(pm, gc_block);
  uint32_t b = start;
  const uint32_t blocks = (pm->data_end - pm->data_start) >> pm->page_shift;
  for (uint32_t n = 0; n < blocks; ++n) {
    if (fs_pm_pt_reverse(pm, b, nullptr) == FS_PM_STATE_FREE) {
      bool erased = true;
      for (uint32_t i = 0; i < kRecheckPages && i < pm->ppb; ++i)
        if (pm->dev->ops.is_erased(pm->dev, b + i) == 0) erased = false;
      if (!erased && fs_pm_dev_erase(pm->dev, b >> pm->page_shift, FS_KIND_RECOVERY) != 0) {
        (void)pm->dev->ops.mark_block_bad(pm->dev, b >> pm->page_shift);
        fs_pm_log1(pm, FS_PM_LOG_BAD_BLOCK, b >> pm->page_shift);
        fs_pm_pt_set_reverse(pm, b, FS_PM_STATE_BAD, 0);
      }
    }
    if (b == gc_block) break;
    b = fs_pm_next_block(pm, b);
  }
  fs_pm_queue_clear();
  fs_pm_queue_refill(pm, start);
}

// A stream continues at the first erased page after its logged writes.
void validate_stream(fs_pm *pm, uint32_t *ptr) {
  if (*ptr == kNone) {
    if (fs_pm_queue()->count == 0) return;
    *ptr = fs_pm_queue_take(pm);
  }
  const uint32_t pages = pm->data_end - pm->data_start;
  for (uint32_t n = 0; n <= pages; ++n) {
    if (pm->dev->ops.is_erased(pm->dev, *ptr) != 0) {
      fs_pm_pt_set_reverse(pm, *ptr, FS_PM_STATE_FREE, 0);
      return;
    }
    fs_pm_pt_set_reverse(pm, *ptr, FS_PM_STATE_GARBAGE, 0);
    fs_pm_log1(pm, FS_PM_LOG_GARBAGE, *ptr);
    const uint32_t next = *ptr + 1;
    if ((next & (pm->ppb - 1)) == 0) {
      *ptr = kNone;
      if (fs_pm_queue()->count == 0) return;
      *ptr = fs_pm_queue_take(pm);
    } else {
      *ptr = next;
    }
  }
  ERR_FATAL_AT(kFile, __LINE__, *ptr, 0, 0);
}

void recount_free(fs_pm *pm) {
  uint32_t free = 0;
  for (uint32_t b = pm->data_start; b < pm->data_end; b += pm->ppb)
    if (!fs_pm_is_stream_block(pm, b) && fs_pm_pt_reverse(pm, b, nullptr) == FS_PM_STATE_FREE) free += pm->ppb;
  for (uint32_t p : {pm->untagged_ptr, pm->tagged_ptr})
    if (p != kNone) free += pm->ppb - (p & (pm->ppb - 1));
  pm->free_count = free;
}

bool in_log_interval(uint32_t head, uint32_t from, uint32_t to, uint32_t first, uint32_t end) {
  // Circular interval [from, to] over the log region's pages.
  auto pos = [&](uint32_t p) { return p >= from ? p - from : p + (end - first) - from; };
  return pos(head) <= pos(to);
}

void check_sync_log_head(fs_pm *pm) {
  if (!pm->sync_active || pm->sync_space_ok) return;
  fs_pm_super *sb = fs_pm_sb(pm);
  const uint32_t head = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_HEAD);
  const uint32_t first = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_FIRST) << pm->page_shift;
  const uint32_t end = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_END) << pm->page_shift;
  if (head != kNone && pm->sync_log_head != kNone &&
      !in_log_interval(head, pm->sync_log_head, pm->sync_next_log, first, end))
    pm->sync_space_ok = 1;
  if (fs_pm_super_get_counter(sb, kCommittedCounter) <= kSyncSpaceBlocks * pm->ppb) pm->sync_space_ok = 1;
}

}  // namespace

extern "C" {

int fs_pm_init(fs_pm *pm, efs_device_t dev, void *copy_buf) {
  if (reinterpret_cast<uintptr_t>(copy_buf) % FS_PM_BUFFER_ALIGN != 0)
    ERR_FATAL_AT(kFile, __LINE__, reinterpret_cast<uintptr_t>(copy_buf), 0, 0);
  if (!fs_pm_device_supported(dev)) ERR_FATAL_AT(kFile, __LINE__, dev->ops.device_type(dev), 0, 0);
  std::memset(static_cast<void *>(pm), 0, sizeof *pm);
  fs_pm_fill_ops(pm);
  pm->dev = dev;
  pm->copy_buf = static_cast<uint8_t *>(copy_buf);
  pm->pt = &g_ptable;
  pm->tagged_ptr = pm->untagged_ptr = kNone;
  pm->sb_tagged_ptr = pm->sb_untagged_ptr = kNone;
  pm->sb_slot = kNone;
  pm->full_stop = kNone;
  pm->sync_log_head = pm->sync_next_log = pm->sync_gc_block = kNone;
  fs_pm_queue_clear();
  fs_pm_super_set_factory(fs_factory_adopt);

  fs_pm_log_init(&pm->log, dev, fs_pm_log_page_write, pm);
  int fresh = 0;
  fs_pm_ptable_init(pm->pt, dev, &pm->log, &fresh);
  fs_pm_ptable_set_log_reader(pm->pt, &pm->logr);
  fs_pm_super *sb = fs_pm_sb(pm);
  pm->fresh = uint8_t(fresh);
  pm->page_size = dev->ops.page_size(dev);
  pm->page_shift = sb->page_shift;
  pm->ppb = 1u << pm->page_shift;
  pm->data_start = 0;
  pm->data_end = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_DATA_BLOCKS) << pm->page_shift;
  fs_logr_init(&pm->logr, sb, fresh);

  if (!fresh) {
    pm->gc_ptr = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_DATA_GC_PTR);
    pm->untagged_ptr = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_UNTAGGED_PTR);
    pm->tagged_ptr = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_TAGGED_PTR);
    if (!in_data(pm, pm->gc_ptr)) pm->gc_ptr = pm->data_start;
    if (!in_data(pm, pm->untagged_ptr)) pm->untagged_ptr = kNone;
    if (!in_data(pm, pm->tagged_ptr)) pm->tagged_ptr = kNone;
    pm->sb_untagged_ptr = pm->untagged_ptr;
    pm->sb_tagged_ptr = pm->tagged_ptr;
    fs_logr_replay(&pm->logr, &pm->log, replay_record, pm);
    pm->prev_gc_ptr = pm->gc_ptr;
    pm->first_commit_pending = 1;
    return 1;
  }

  pm->tagged_ptr = kNone;
  pm->untagged_ptr = kNone;
  pm->gc_state = FS_PM_GC_SELECT;
  pm->gc_ptr = pm->data_start;
  pm->prev_gc_ptr = pm->gc_ptr;
  pm->free_count = 0;
  fs_pm_compute_thresholds(pm);
  // Every data block is unknown after a format: the collector erases them
  // one by one as space is needed.
  fs_pm_housekeeping(pm, 1);
  fs_pm_log_flush(&pm->log);
  // Move the log into a fresh block, so the next block's slot receives the
  // first superblock copy.
  const uint32_t start_block = fs_pm_log_next_page(&pm->log) >> pm->page_shift;
  while ((fs_pm_log_next_page(&pm->log) >> pm->page_shift) == start_block) {
    fs_pm_housekeeping(pm, 0);
    fs_pm_log1(pm, FS_PM_LOG_RETIRED, fs_pm_log_next_page(&pm->log));
    fs_pm_log_flush(&pm->log);
  }
  return 0;
}

void fs_pm_mount_completion(fs_pm *pm) {
  fs_pm_reserve_log(pm);
  if (fs_pm_log_written_count(&pm->log) > 0 && pm->sb_slot != kNone &&
      fs_pm_log_next_page(&pm->log) == pm->sb_slot + 1)
    fs_pm_write_superblock(pm, 1);
  if (fs_upgrade_test(FS_UPGRADE_TAGGED)) {
    pm->tagged_ptr = kNone;
    fs_upgrade_clear(FS_UPGRADE_TAGGED);
  }
  recheck_free_blocks(pm);
  validate_stream(pm, &pm->untagged_ptr);
  validate_stream(pm, &pm->tagged_ptr);
  pm->gc_state = (pm->gc_ptr & (pm->ppb - 1)) == 0 ? FS_PM_GC_SELECT : FS_PM_GC_COPY;
  recount_free(pm);
  fs_pm_ptable_start(pm->pt);
  fs_pm_compute_thresholds(pm);
  fs_pm_log_flush(&pm->log);
  pm->first_commit_pending = 0;
}

int fs_pm_full_gc_step(fs_pm_base *base) {
  fs_pm *pm = reinterpret_cast<fs_pm *>(base);
  if (!pm->full_active) {
    pad_streams(pm);
    pm->full_active = 1;
    pm->full_stop = fs_pm_block_of(pm, pm->gc_ptr);
    // A collector in the middle of a block finishes it before the sweep.
    if (pm->gc_state != FS_PM_GC_SELECT) pm->full_stop = fs_pm_next_block(pm, pm->gc_ptr);
    return 1;
  }
  if (pm->full_stop == kNone) {
    pm->full_active = 0;
    return 0;
  }
  if (!fs_pm_collect_step(pm, 0)) pm->full_stop = kNone;
  fs_pm_housekeeping(pm, 0);
  return 1;
}

int fs_pm_sync_step(fs_pm_base *base) {
  fs_pm *pm = reinterpret_cast<fs_pm *>(base);
  fs_pm_super *sb = fs_pm_sb(pm);
  if (!pm->sync_active) {
    pm->sync_log_head = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_HEAD);
    fs_pm_reserve_log(pm);
    pm->sync_next_log = fs_pm_log_next_page(&pm->log);
    pm->sync_gc_block = fs_pm_block_of(pm, pm->gc_ptr);
    if (pm->gc_state != FS_PM_GC_SELECT) pm->sync_gc_block = fs_pm_next_block(pm, pm->gc_ptr);
    pm->sync_came_back = pm->sync_swept = pm->sync_pt_done = pm->sync_space_ok = 0;
    pad_streams(pm);
    pm->sync_active = 1;
    return 1;
  }
  if (pm->sync_active != 1) ERR_FATAL_AT(kFile, __LINE__, pm->sync_active, 0, 0);
  fs_pm_reserve_log(pm);
  // The collector keeps going after its sweep: its moves are what push
  // the log on until the recorded log pages are retired.
  if (!fs_pm_collect_step(pm, 0)) pm->sync_came_back = 1;
  fs_pm_housekeeping(pm, 0);
  if (pm->sync_came_back) pm->sync_swept = 1;
  if (!pm->sync_pt_done && fs_pm_gc_sync_step(fs_pm_region_gc(pm)) == 0) pm->sync_pt_done = 1;
  check_sync_log_head(pm);
  if (pm->sync_swept && pm->sync_pt_done && pm->sync_space_ok) {
    pm->sync_active = 0;
    return 0;
  }
  return 1;
}

void fs_pm_sync_note_superblock(fs_pm *pm) { check_sync_log_head(pm); }

}  // extern "C"
