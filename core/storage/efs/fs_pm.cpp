// Page manager: page writes and reads, page allocation from the two write
// streams, the free-block queue, failed programs, transactions,
// housekeeping and superblock commits.
//
// Ownership: the caller owns the instance and its copy buffer; the page
// table and the free-block queue are single static objects. Calls arrive
// under the file system's global lock.

#include <cstring>

#include "err.h"
#include "fs_counters.h"
#include "fs_golden_store.h"
#include "fs_pm.h"
#include "fs_pm_internal.h"
#include "fs_pm_ptable_nand.h"
#include "efs.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_pm";
// Answer of the two-word query (request 21): not supported on this part.
constexpr int kTwoWordQueryResult = -6;
constexpr uint32_t kNone = FS_PM_NONE;
constexpr uint32_t kMaxWriteFailures = 3;
constexpr uint32_t kLogWriteAttempts = 5;
constexpr uint32_t kMaxSuperNesting = 4;
constexpr uint32_t kNandKindAlt = 1;  // the second NAND-class device kind
constexpr unsigned kGoldenStorageQuery = 23, kGoldenStore = 24;

fs_pm_free_queue g_queue;

fs_pm *pm_of(fs_pm_base *base) { return reinterpret_cast<fs_pm *>(base); }

uint32_t pack(uint32_t logical, uint8_t tag) {
  return (logical & FS_PM_LOGICAL_MASK) | (uint32_t(tag & FS_PM_TAG_MASK) << FS_PM_TAG_SHIFT);
}

uint32_t *stream_ptr(fs_pm *pm, int tagged) { return tagged ? &pm->tagged_ptr : &pm->untagged_ptr; }

// ---- operation table ----

void fs_pm_page_write(fs_pm_base *base, uint32_t logical, const void *buf, uint8_t tag) {
  fs_pm *pm = pm_of(base);
  if (!pm->txn_open) ERR_FATAL_AT(kFile, __LINE__, logical, tag, 0);
  if (logical > FS_PM_LOGICAL_MASK || tag > FS_PM_TAG_MASK) ERR_FATAL_AT(kFile, __LINE__, logical, tag, 0);
  const uint32_t old = fs_pm_pt_lookup(pm, logical);
  const int tagged = tag != 0;
  uint32_t page = fs_pm_alloc_page(pm, tagged);
  uint32_t kind = FS_KIND_DATA;
  uint32_t failures = 0;
  while (fs_device_write_page(pm->dev, page, buf, kind) != 0) {
    if (++failures >= kMaxWriteFailures) ERR_FATAL_AT(kFile, __LINE__, logical, page, failures);
    fs_pm_write_failed(pm, page, tagged);
    page = fs_pm_alloc_page(pm, tagged);
    kind = FS_KIND_RETRY_WRITE;
  }
  const uint32_t key = pack(logical, tag);
  if (old == kNone) {
    const uint32_t a[2] = {key, page};
    fs_pm_log_append(&pm->log, FS_PM_LOG_WRITTEN, a);
  } else {
    const uint32_t a[3] = {key, old, page};
    fs_pm_log_append(&pm->log, FS_PM_LOG_REWRITTEN, a);
  }
  fs_pm_pt_set_forward(pm, logical, page);
  if (old != kNone) fs_pm_pt_set_reverse(pm, old, FS_PM_STATE_GARBAGE, 0);
  fs_pm_pt_set_reverse(pm, page, int32_t(logical & FS_PM_LOGICAL_MASK), tag);
}

int fs_pm_page_read(fs_pm_base *base, uint32_t logical, void *buf) {
  fs_pm *pm = pm_of(base);
  const uint32_t page = logical > FS_PM_LOGICAL_MASK ? kNone : fs_pm_pt_lookup(pm, logical);
  if (page == kNone) {
    std::memset(buf, 0xFF, pm->page_size);
    return 0;
  }
  const int rc = fs_device_read_page(pm->dev, page, buf, FS_KIND_DATA, FS_DEVICE_RETURN_ERRORS);
  if (rc != 0) {
    // The buffer never keeps whatever it held before (another page's
    // data): it reads as erased, and the caller is told.
    std::memset(buf, 0xFF, pm->page_size);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: read of page %u (logical %u) failed: %d", page,
                logical, rc);
    return -EFS_EIO;
  }
  return 0;
}

void fs_pm_store_info(fs_pm_base *base, uint32_t index, uint32_t value) {
  fs_pm *pm = pm_of(base);
  if (index >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, index, value, 0);
  const uint32_t a[2] = {index, value};
  fs_pm_log_append(&pm->log, FS_PM_LOG_COUNTER, a);
  fs_pm_super_set_counter(fs_pm_sb(pm), index, value);
}

uint32_t fs_pm_get_info(fs_pm_base *base, uint32_t index) {
  fs_pm *pm = pm_of(base);
  if (index >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, index, 0, 0);
  return fs_pm_super_get_counter(fs_pm_sb(pm), index);
}

int fs_pm_begin_transaction(fs_pm_base *base) {
  fs_pm *pm = pm_of(base);
  if (pm->txn_open) ERR_FATAL_AT(kFile, __LINE__, pm->free_count, 0, 0);
  if (pm->first_commit_pending) fs_pm_mount_completion(pm);
  fs_pm_gc_begin_transaction(fs_pm_region_gc(pm));
  pm->gc_moves = 0;
  fs_pm_housekeeping(pm, 1);
  fs_pm_log_flush(&pm->log);
  fs_pm_log_append(&pm->log, FS_PM_LOG_BEGIN, nullptr);
  pm->txn_open = 1;
  return 1;
}

void fs_pm_end_transaction(fs_pm_base *base) {
  fs_pm *pm = pm_of(base);
  if (!pm->txn_open) ERR_FATAL_AT(kFile, __LINE__, pm->free_count, 0, 0);
  fs_pm_log_append(&pm->log, FS_PM_LOG_END, nullptr);
  fs_pm_log_flush(&pm->log);
  pm->txn_open = 0;
}

void fs_pm_register_in_use_query(fs_pm_base *base, fs_pm_in_use_fn fn, void *ctx) {
  fs_pm *pm = pm_of(base);
  if (pm->in_use != nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  pm->in_use = fn;
  pm->in_use_ctx = ctx;
}

void fs_pm_register_reserved_query(fs_pm_base *base, fs_pm_reserved_fn fn, void *ctx) {
  fs_pm *pm = pm_of(base);
  if (pm->reserved != nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  pm->reserved = fn;
  pm->reserved_ctx = ctx;
}

template <unsigned Slot>
int op_request(fs_pm_base *base, uintptr_t a0, uintptr_t a1, uintptr_t a2) {
  // Requests 22 to 24 name an instance; an absent one is a broken caller.
  if (Slot >= 22 && base == nullptr) ERR_FATAL_AT(kFile, __LINE__, Slot, 0, 0);
  // The golden copy lives on its own partition, beside this instance's.
  if constexpr (Slot == kGoldenStorageQuery)
    return fs_golden_store_query(reinterpret_cast<void **>(a0), reinterpret_cast<uint32_t *>(a1),
                                 reinterpret_cast<uint32_t *>(a2));
  if constexpr (Slot == kGoldenStore) return fs_golden_store_write(reinterpret_cast<const void *>(a0), uint32_t(a1));
  return fs_pm_fixed_request(Slot, a0, a1, a2);
}

constexpr fs_pm_ops kOps = {
    fs_pm_page_write,
    fs_pm_page_read,
    fs_pm_store_info,
    fs_pm_get_info,
    fs_pm_begin_transaction,
    fs_pm_end_transaction,
    fs_pm_space_limit,
    fs_pm_register_in_use_query,
    fs_pm_register_reserved_query,
    fs_pm_full_gc_step,
    fs_pm_sync_step,
    nullptr,
    nullptr,
    {op_request<13>, op_request<14>, op_request<15>, op_request<16>, op_request<17>,
     op_request<18>, op_request<19>, op_request<20>, op_request<21>, op_request<22>,
     op_request<23>, op_request<24>},
};

// ---- log-region blocks ----

// Reserves the next log-region page; the first page of each log block is
// kept as the slot of the next superblock copy.
void reserve_one(fs_pm *pm) {
  uint32_t page = fs_logr_next_page(&pm->logr);
  if ((page & (pm->ppb - 1)) == 0) {
    pm->sb_slot = page;
    page = fs_logr_next_page(&pm->logr);
  }
  fs_pm_log_reserve(&pm->log, page);
}

// Reserves log pages until the allocator has entered a block and set
// aside its slot.
void take_slot(fs_pm *pm) {
  while (pm->sb_slot == kNone) reserve_one(pm);
}

uint32_t log_head_now(fs_pm *pm) {
  if (fs_pm_log_written_count(&pm->log) > 0) return fs_pm_log_oldest_page(&pm->log);
  if (fs_pm_log_reserved_count(&pm->log) > 0) return fs_pm_log_next_page(&pm->log);
  return kNone;
}

// A log-page or superblock write failed in `block`: the block leaves the
// log region, its reserved pages leave the ring, and new pages are
// reserved in the next good block. Only a failed superblock slot (the
// first page of a block the log has not reached) is marked bad in the
// device at once: a failed log page may sit behind log pages of the same
// block that replay still needs, so the device mark waits until a later
// superblock puts the block behind the log head (see the superblock
// commit); until then only the region's bitmap retires it.
void log_block_failed(fs_pm *pm, uint32_t block, bool mark_device) {
  if (mark_device) (void)pm->dev->ops.mark_block_bad(pm->dev, block);
  fs_logr_mark_bad(&pm->logr, block);
  fs_pm_log_drop_block(&pm->log, block);
  if (pm->sb_slot != kNone && (pm->sb_slot >> pm->page_shift) == block) pm->sb_slot = kNone;
  fs_pm_reserve_log(pm);
}

// Programs the log page at the next reserved page; after a failure the
// block is retired and the next reserved page is tried. Writing the last
// page of a block puts a superblock copy into the next block's slot.
void log_page_write(fs_pm *pm, fs_pm_log *log) {
  uint32_t page = kNone;
  for (uint32_t attempt = 1;; ++attempt) {
    page = fs_pm_log_next_page(log);
    if (fs_device_write_page(pm->dev, page, log->buf, FS_KIND_LOG) == 0) break;
    if (attempt >= kLogWriteAttempts) ERR_FATAL_AT(kFile, __LINE__, page, attempt, 0);
    log_block_failed(pm, page >> pm->page_shift, false);
    // The superblock keeps the log head across the jump to another block.
    if (pm->sb_slot != kNone) fs_pm_write_superblock(pm, 1);
  }
  if (((page + 1) & (pm->ppb - 1)) == 0) {
    take_slot(pm);
    fs_pm_write_superblock(pm, 1);
  }
}

alignas(FS_PM_BUFFER_ALIGN) fs_pm g_instance;

}  // namespace

extern "C" {

int fs_pm_fixed_request(unsigned slot, uintptr_t a0, uintptr_t a1, uintptr_t) {
  switch (slot) {
    case 13:  // sync start
      return 1;
    case 14:  // sync wait
    case 15:  // sync end
      return 0;
    case 16:  // sync start without waiting
      if (a0 != 0) *reinterpret_cast<uint32_t *>(a0) = 0;
      return 1;
    case 17:  // sync status
      if (a1 != 0) *reinterpret_cast<uint8_t *>(a1) = 1;
      return 0;
    case 21:  // two-word query
      if (a0 != 0) *reinterpret_cast<uint32_t *>(a0) = 0;
      if (a1 != 0) *reinterpret_cast<uint32_t *>(a1) = 0;
      return kTwoWordQueryResult;
    default:
      return FS_PM_ENOTSUPP;
  }
}

void fs_pm_log_page_write(void *ctx, fs_pm_log *log) { log_page_write(static_cast<fs_pm *>(ctx), log); }

// ---- helpers shared by the page manager's sources ----

fs_pm_super *fs_pm_sb(fs_pm *pm) { return &pm->pt->super; }
fs_pm_gc_ctx *fs_pm_region_gc(fs_pm *pm) { return &pm->pt->gc; }
uint32_t fs_pm_pt_lookup(fs_pm *pm, uint32_t logical) { return fs_pm_ptable_lookup(pm->pt, logical); }
int32_t fs_pm_pt_reverse(fs_pm *pm, uint32_t page, uint8_t *tag) { return fs_pm_ptable_reverse(pm->pt, page, tag); }
void fs_pm_pt_set_forward(fs_pm *pm, uint32_t logical, uint32_t page) {
  fs_pm_ptable_set_forward(pm->pt, logical, page);
}
void fs_pm_pt_set_reverse(fs_pm *pm, uint32_t page, int32_t value, uint8_t tag) {
  fs_pm_ptable_set_reverse(pm->pt, page, value, tag);
}
void fs_pm_pt_block_erased(fs_pm *pm, uint32_t block_page) { (void)fs_pm_ptable_block_erased(pm->pt, block_page); }

uint32_t fs_pm_block_of(const fs_pm *pm, uint32_t page) { return page & ~(pm->ppb - 1); }

uint32_t fs_pm_next_block(const fs_pm *pm, uint32_t page) {
  const uint32_t n = fs_pm_block_of(pm, page) + pm->ppb;
  return n >= pm->data_end ? pm->data_start : n;
}

int fs_pm_is_stream_block(const fs_pm *pm, uint32_t block_page) {
  return (pm->tagged_ptr != kNone && fs_pm_block_of(pm, pm->tagged_ptr) == block_page) ||
         (pm->untagged_ptr != kNone && fs_pm_block_of(pm, pm->untagged_ptr) == block_page);
}

void fs_pm_log1(fs_pm *pm, uint8_t op, uint32_t a) {
  const uint32_t args[1] = {a};
  fs_pm_log_append(&pm->log, op, args);
}

void fs_pm_fill_ops(fs_pm *pm) { pm->base.ops = &kOps; }

// ---- allocation ----

uint32_t fs_pm_alloc_page(fs_pm *pm, int tagged) {
  if (pm->free_count == 0) ERR_FATAL_AT(kFile, __LINE__, tagged, 0, 0);
  uint32_t *ptr = stream_ptr(pm, tagged);
  if (*ptr == kNone) *ptr = fs_pm_queue_take(pm);
  const uint32_t page = *ptr;
  uint32_t next = page + 1;
  if (next >= pm->data_end) next = pm->data_start;
  if ((next & (pm->ppb - 1)) == 0) {
    // The stream leaves its block: the block it takes is no longer a
    // candidate for the queue's refill.
    *ptr = kNone;
    *ptr = fs_pm_queue_take(pm);
  } else {
    *ptr = next;
  }
  const int32_t state = fs_pm_pt_reverse(pm, page, nullptr);
  if (state != FS_PM_STATE_FREE) ERR_FATAL_AT(kFile, __LINE__, page, uint32_t(state), tagged);
  fs_pm_ptable_page_taken(pm->pt, page);
  --pm->free_count;
  return page;
}

void fs_pm_write_failed(fs_pm *pm, uint32_t page, int tagged) {
  ++pm->bad_stat;
  fs_pm_log1(pm, FS_PM_LOG_WRITE_FAILED, page);
  fs_pm_log_flush(&pm->log);
  fs_pm_pt_set_reverse(pm, page, FS_PM_STATE_BAD, 0);
  if ((page & (pm->ppb - 1)) == 0) (void)pm->dev->ops.mark_block_bad(pm->dev, page >> pm->page_shift);
  uint32_t *ptr = stream_ptr(pm, tagged);
  // The rest of the failed page's block is abandoned. When the failed page
  // was the last of its block the stream already stands at the start of a
  // fresh block, which it keeps.
  if (*ptr != kNone && fs_pm_block_of(pm, *ptr) == fs_pm_block_of(pm, page)) {
    const uint32_t rest = pm->ppb - (*ptr & (pm->ppb - 1));
    pm->free_count = pm->free_count > rest ? pm->free_count - rest : 0;
    *ptr = kNone;
    *ptr = fs_pm_queue_take(pm);
  }
}

// ---- free-block queue ----

void fs_pm_queue_clear(void) { g_queue = fs_pm_free_queue{}; }

const fs_pm_free_queue *fs_pm_queue(void) { return &g_queue; }

void fs_pm_queue_offer(fs_pm *pm, uint32_t block_page) {
  if (g_queue.count >= FS_PM_FREE_QUEUE || fs_pm_is_stream_block(pm, block_page)) return;
  for (uint16_t i = 0, k = g_queue.head; i < g_queue.count; ++i, k = uint16_t((k + 1) % FS_PM_FREE_QUEUE))
    if (g_queue.block[k] == block_page) return;
  g_queue.block[g_queue.tail] = block_page;
  g_queue.tail = uint16_t((g_queue.tail + 1) % FS_PM_FREE_QUEUE);
  ++g_queue.count;
}

void fs_pm_queue_refill(fs_pm *pm, uint32_t from_block_page) {
  uint32_t b = fs_pm_block_of(pm, from_block_page);
  const uint32_t stop = b;
  do {
    if (g_queue.count >= FS_PM_FREE_QUEUE) break;
    if (fs_pm_pt_reverse(pm, b, nullptr) == FS_PM_STATE_FREE) fs_pm_queue_offer(pm, b);
    b = fs_pm_next_block(pm, b);
  } while (b != stop);
}

uint32_t fs_pm_queue_take(fs_pm *pm) {
  // An empty queue may still have erased blocks behind it (a stream gave
  // up its block): look once before giving up.
  if (g_queue.count == 0) fs_pm_queue_refill(pm, pm->gc_ptr);
  if (g_queue.count == 0) ERR_FATAL_AT(kFile, __LINE__, pm->free_count, pm->gc_ptr, 0);
  const uint32_t block = g_queue.block[g_queue.head];
  g_queue.head = uint16_t((g_queue.head + 1) % FS_PM_FREE_QUEUE);
  --g_queue.count;
  if (g_queue.count == 0) {
    // Refill at once, from the block after the one taken, going once
    // around the data region and never reaching the taken block itself.
    const uint32_t after = fs_pm_next_block(pm, block);
    uint32_t b = after;
    while (b != block && g_queue.count < FS_PM_FREE_QUEUE) {
      if (fs_pm_pt_reverse(pm, b, nullptr) == FS_PM_STATE_FREE) fs_pm_queue_offer(pm, b);
      b = fs_pm_next_block(pm, b);
    }
  }
  return block;
}

// ---- housekeeping ----

uint32_t fs_pm_reserve_log(fs_pm *pm) {
  uint32_t n = 0;
  while (fs_pm_log_reserved_count(&pm->log) < FS_PM_LOG_RESERVE) {
    reserve_one(pm);
    ++n;
  }
  return n;
}

void fs_pm_housekeeping(fs_pm *pm, int allow_gc) {
  uint32_t reserved = 0;
  bool gc_exhausted = false;
  for (;;) {
    bool did = false;
    const uint32_t r = fs_pm_reserve_log(pm);
    reserved += r;
    if (r) did = true;
    if (allow_gc && !pm->txn_open && !gc_exhausted && fs_pm_need_gc(pm) == FS_PM_GC_NEEDED) {
      if (fs_pm_collect_step(pm, 0))
        did = true;
      else
        gc_exhausted = true;  // a whole sweep found nothing to reclaim
    }
    if (fs_pm_ptable_flush(pm->pt)) did = true;
    if (!did) break;
  }
  pm->free_target = pm->free_count + reserved;
}

void fs_pm_write_superblock(fs_pm *pm, int record_log_head) {
  if (++pm->sb_nesting > kMaxSuperNesting) ERR_FATAL_AT(kFile, __LINE__, pm->sb_nesting, pm->sb_slot, 0);
  fs_pm_super *sb = fs_pm_sb(pm);
  for (;;) {
    if (pm->sb_slot == kNone) ERR_FATAL_AT(kFile, __LINE__, pm->sb_nesting, 0, 0);
    if (record_log_head) fs_pm_super_set32(sb, FS_PM_SUPER_OFF_LOG_HEAD, log_head_now(pm));
    fs_pm_super_set32(sb, FS_PM_SUPER_OFF_UNTAGGED_PTR, pm->untagged_ptr);
    fs_pm_super_set32(sb, FS_PM_SUPER_OFF_TAGGED_PTR, pm->tagged_ptr);
    fs_pm_super_set32(sb, FS_PM_SUPER_OFF_DATA_GC_PTR, pm->gc_ptr);
    fs_pm_ptable_store_pointers(pm->pt);
    const uint32_t slot = pm->sb_slot;
    if (fs_pm_super_write(sb, slot) == 0) break;
    log_block_failed(pm, slot >> pm->page_shift, true);
    take_slot(pm);
  }
  // Blocks the region's bitmap retired but the device still calls good.
  const uint32_t head = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_HEAD);
  if (head != kNone) {
    const uint32_t first = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_FIRST);
    const uint32_t end = fs_pm_super_get32(sb, FS_PM_SUPER_OFF_LOG_END);
    uint32_t b = pm->sb_slot >> pm->page_shift;
    const uint32_t hb = head >> pm->page_shift;
    for (uint32_t n = 0; b != hb && n < end - first; ++n) {
      if (fs_logr_is_bad(&pm->logr, b) && pm->dev->ops.bad_block_check(pm->dev, b) == 0)
        (void)pm->dev->ops.mark_block_bad(pm->dev, b);
      b = b + 1 >= end ? first : b + 1;
    }
  }
  pm->sb_slot = kNone;
  fs_pm_sync_note_superblock(pm);
  --pm->sb_nesting;
}

// ---- the static instance of the image ----

fs_pm_base *fs_pm_start(efs_device_t dev) {
  if (dev == nullptr) return nullptr;
  if (!fs_pm_device_supported(dev)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no page manager for flash kind %u", dev->ops.device_type(dev));
    return nullptr;
  }
  // The start-up pool is opened anew at every start of the file system, so
  // the copy buffer is taken from it each time, like the page table's.
  void *copy_buf = fs_malloc_aligned_or_die(dev->ops.page_size(dev));
  fs_pm_init(&g_instance, dev, copy_buf);
  return &g_instance.base;
}

int fs_pm_device_supported(efs_device_t dev) {
  const uint32_t kind = dev->ops.device_type(dev);
  return kind == FS_DEVICE_KIND_NAND || kind == kNandKindAlt;
}

int fs_pm_erase_log_region(void) {
  if (g_instance.pt == nullptr) return -1;
  fs_pm_super_erase_region();
  return 0;
}

fs_pm_base *fs_pm_base_of(fs_pm *pm) { return &pm->base; }

int fs_pm_was_fresh(const fs_pm *pm) { return pm->fresh ? 1 : 0; }

}  // extern "C"
