// Page-manager log: the record writer and its log pages, the ring of log
// pages, the log-region allocator and the log reader used by mount.
//
// Invariants:
// - The writer's buffer holds one open log page; offset 8 means no record.
//   A record never reaches the last 4 octets of a page, so the end marker
//   and the CRC always fit behind the last record.
// - The ring holds at most 70 entries, so the written span [oldest, next)
//   and the reserved span [next, reserve_end) are both unambiguous modulo
//   71.
// - In the log region the first page of every block is a superblock slot;
//   log pages start at index 1. A block that the superblock's bitmap marks
//   bad but the device does not was entered in the current lap and then
//   abandoned after a failed program: its pages up to the failure are live
//   and the rest stays erased, so an erased page there does not end the
//   log.
// - A block the device reports bad but the bitmap does not, whose first log
//   page continues the sequence of the block before, was written in the
//   current lap and marked only since (its first page, which carries the
//   mark, was damaged): its pages are live and it is used as a good block.
//
// Ownership: the writer and allocator objects belong to the page-manager
// instance; the writer's page buffer comes from the start-up pool and is
// never freed. Calls arrive under the file system's global lock.

#include "fs_pm_log.h"

#include <cstring>

#include "efs.h"
#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "fs_pm_super.h"
#include "msg.h"
#include "zelt.h"

namespace {

using fs_bytes::get32;
using fs_bytes::put32;

constexpr const char *kFile = "fs_pm_log";
constexpr uint32_t kSeqBytes = 4;
constexpr uint32_t kCrcBytes = 2;
constexpr uint16_t kCrcResidue = 0xF0B8;
constexpr uint16_t kCrcStart = 0x0000;  // crc_16_l_step takes the complemented register
// Behind the last record: the end marker, the CRC and one spare octet.
constexpr uint32_t kPageTail = 4;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kMaxRingEntries = FS_PM_LOG_RING - 1;

uint32_t arg_count(uint8_t op) { return op >> 6; }
uint32_t record_bytes(uint8_t op) { return 1 + 4 * arg_count(op); }
uint32_t ring_step(uint32_t i) { return (i + 1) % FS_PM_LOG_RING; }
uint32_t ring_span(uint32_t from, uint32_t to) { return (to + FS_PM_LOG_RING - from) % FS_PM_LOG_RING; }

uint32_t log2u(uint32_t v) {
  uint32_t s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

uint32_t next_seq(uint32_t seq) { return seq >= FS_PM_LOG_SEQ_LAST ? 1u : seq + 1; }

// CRC register (complemented, as crc_16_l_step keeps it) over the covered
// octets of a page that ends its records at `marker`.
uint16_t page_crc(const uint8_t *b, uint32_t marker, bool with_seq) {
  uint16_t c = kCrcStart;
  if (with_seq) c = crc_16_l_step(c, b, kSeqBytes);
  return crc_16_l_step(c, b + FS_PM_LOG_HEADER, marker + 1 - FS_PM_LOG_HEADER);
}

bool crc_checks(const uint8_t *b, uint32_t marker, bool with_seq) {
  const uint16_t c = crc_16_l_step(page_crc(b, marker, with_seq), b + marker + 1, kCrcBytes);
  return static_cast<uint16_t>(~c) == kCrcResidue;
}

// Walks the records of a page read from flash: -> true when it ends with a
// marker whose CRC checks (and, for the current layout, zero octets after
// the CRC).
bool page_checks(const uint8_t *b, uint32_t size) {
  uint32_t off = FS_PM_LOG_HEADER;
  while (off < size) {
    const uint8_t op = b[off];
    if (op == 0xFF) return false;
    if (op == FS_PM_LOG_EOP || op == FS_PM_LOG_EOP_OLD) {
      if (off + 1 + kCrcBytes > size) return false;
      if (op == FS_PM_LOG_EOP) {
        for (uint32_t i = off + 1 + kCrcBytes; i < size; ++i)
          if (b[i] != 0) return false;
      }
      return crc_checks(b, off, op == FS_PM_LOG_EOP);
    }
    off += record_bytes(op);
  }
  return false;
}

// ---- allocator helpers --------------------------------------------------------------------

efs_device_t dev_of(const fs_logr *r) { return r->super->dev; }
uint32_t ppb_of(const fs_logr *r) { return 1u << r->super->page_shift; }

bool map_bad(const fs_logr *r, uint32_t block) {
  const uint32_t map = fs_pm_super_get32(r->super, FS_PM_SUPER_OFF_LOG_BAD_MAP);
  return (map >> (block - r->base_block)) & 1u;
}

void map_set(fs_logr *r, uint32_t block) {
  const uint32_t map = fs_pm_super_get32(r->super, FS_PM_SUPER_OFF_LOG_BAD_MAP);
  fs_pm_super_set32(r->super, FS_PM_SUPER_OFF_LOG_BAD_MAP, map | 1u << (block - r->base_block));
}

bool device_bad(const fs_logr *r, uint32_t block) {
  efs_device_t d = dev_of(r);
  return d->ops.bad_block_check(d, block) != 0;
}

uint32_t wrap_next(const fs_logr *r, uint32_t block) { return block + 1 >= r->end_block ? r->first_block : block + 1; }

// The next block after `block` that `bad` does not reject; coming back to
// `block` means the region has no other usable block.
template <typename Bad>
uint32_t next_block(const fs_logr *r, uint32_t block, Bad bad) {
  uint32_t b = block;
  do {
    b = wrap_next(r, b);
    if (b == block) ERR_FATAL_AT(kFile, __LINE__, block, r->first_block, r->end_block);
  } while (bad(b));
  return b;
}

uint32_t next_device_good(const fs_logr *r, uint32_t block) {
  return next_block(r, block, [r](uint32_t b) { return device_bad(r, b); });
}

// The allocator leaves its block for the next one it may use.
void allocator_next_block(fs_logr *r) {
  const uint32_t b = next_block(r, r->block, [r](uint32_t x) { return map_bad(r, x); });
  const uint32_t head = fs_pm_super_get32(r->super, FS_PM_SUPER_OFF_LOG_HEAD);
  // Entering the log head's block would erase live log pages.
  if (head != kAllOnes && (head >> r->super->page_shift) == b) ERR_FATAL_AT(kFile, __LINE__, b, head, r->block);
  r->block = b;
  r->index = 0;
}

uint32_t page_of(const fs_logr *r, uint32_t block, uint32_t index) { return block << r->super->page_shift | index; }

// The sequence number of a log page that checks; all ones for any other.
uint32_t page_seq(efs_device_t d, uint32_t page) {
  const uint32_t size = d->ops.page_size(d);
  uint8_t *b = fs_device_page_alloc(size);
  if (b == nullptr) ERR_FATAL_AT(kFile, __LINE__, page, size, 0);
  uint32_t seq = kAllOnes;
  if (fs_device_read_page(d, page, b, FS_KIND_LOG, FS_DEVICE_RETURN_ERRORS) == 0 && page_checks(b, size))
    seq = get32(b);
  fs_device_page_free(b);
  return seq;
}

uint32_t log_page_seq(const fs_logr *r, uint32_t page) { return page_seq(dev_of(r), page); }

// A block the device reports bad can still hold live log pages: its mark
// lives in the spare octets of its first pages, so a damaged superblock slot
// reads as a bad block while the log pages behind it are whole (the writer
// itself marks a log block bad in the device only once the log head has
// left it). Passing over it would end the log early and lose, without a
// word, every record written there and after. The log goes on in such a
// block when the bitmap does not keep it out (the copy's writer still used
// it; a block it knew bad may hold pages of an older file system under the
// same numbers) and its first log page continues the sequence of the last
// page of the block before.
bool log_goes_on_in(const fs_logr *r, uint32_t from, uint32_t block) {
  if (map_bad(r, block)) return false;
  const uint32_t last = log_page_seq(r, page_of(r, from, ppb_of(r) - 1));
  return last != kAllOnes && log_page_seq(r, page_of(r, block, 1)) == next_seq(last);
}

// The block the log goes on in after `block`: the next good one, or a bad
// one the log continues in.
uint32_t next_log_block(const fs_logr *r, uint32_t block) {
  return next_block(r, block, [r, block](uint32_t b) { return device_bad(r, b) && !log_goes_on_in(r, block, b); });
}

// Where a walk from the log head starts: the head itself, or index 1 of the
// next good block when the head's block has gone bad in the device (unless
// the head page is still a log page: only its slot was damaged).
void head_position(const fs_logr *r, uint32_t head, uint32_t *block, uint32_t *index) {
  const uint32_t hb = head >> r->super->page_shift;
  if (hb < r->first_block || hb >= r->end_block) ERR_FATAL_AT(kFile, __LINE__, head, r->first_block, r->end_block);
  if (device_bad(r, hb) && log_page_seq(r, head) == kAllOnes) {
    *block = next_device_good(r, hb);
    *index = 1;
  } else {
    *block = hb;
    *index = head & (ppb_of(r) - 1);
  }
}

uint32_t region_pages(const fs_logr *r) { return (r->end_block - r->first_block) * ppb_of(r); }

// Does an erased page in `block` end the log? In a good block it does. In
// a block the bitmap retired, abandoned after a failed program, it does not.
// A block the device reports bad that the walk stands in is the log head's
// or one the log goes on in: when its mark came from a damaged slot (its
// second page, which the writer's own mark zeroes, still checks as a log
// page) it was used as a good block and its erased pages end the log as
// well; otherwise the writer gave up on it and the log goes on after it.
bool erased_ends_log(const fs_logr *r, uint32_t block) {
  if (map_bad(r, block)) return false;
  return !device_bad(r, block) || fs_pm_log_page_checks(dev_of(r), page_of(r, block, 1)) != 0;
}

// Moves the allocator from the log head to the first erased page after the
// live log; `live` gains the blocks the device reports bad that the log
// runs through. -> false when the walk comes round the whole region with
// no such page: the log has no end, which only damage leaves.
bool find_log_end(fs_logr *r, uint32_t head, uint32_t *live) {
  efs_device_t d = dev_of(r);
  const uint32_t ppb = ppb_of(r);
  head_position(r, head, &r->block, &r->index);
  for (uint32_t steps = 0;; ++steps) {
    if (steps > region_pages(r)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no erased page after log head %u", head);
      return false;
    }
    const uint32_t page = page_of(r, r->block, r->index);
    const bool erased = d->ops.is_erased(d, page) != 0;
    if (device_bad(r, r->block)) *live |= 1u << (r->block - r->base_block);
    if (erased && erased_ends_log(r, r->block)) return true;
    if (erased || r->index + 1 == ppb) {
      r->block = erased ? next_device_good(r, r->block) : next_log_block(r, r->block);
      r->index = 0;
    } else {
      ++r->index;
    }
  }
}

}  // namespace

extern "C" {

// ---- writer -------------------------------------------------------------------------------

void fs_pm_log_init(fs_pm_log *log, efs_device_t dev, fs_pm_log_write_fn write, void *ctx) {
  if (log == nullptr || dev == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  std::memset(log, 0, sizeof *log);
  log->dev = dev;
  log->page_size = dev->ops.page_size(dev);
  log->buf = static_cast<uint8_t *>(fs_malloc_aligned_or_die(log->page_size));
  log->offset = FS_PM_LOG_HEADER;
  log->rd_page = kAllOnes;
  log->rd_offset = FS_PM_LOG_HEADER;
  log->rd_seq = kAllOnes;
  log->rd_buf = log->buf;
  log->write = write;
  log->write_ctx = ctx;
}

uint32_t fs_pm_log_flush(fs_pm_log *log) {
  if (log->offset == FS_PM_LOG_HEADER) return FS_PM_LOG_HEADER;
  uint8_t *b = log->buf;
  const uint32_t marker = log->offset;
  b[marker] = FS_PM_LOG_EOP;
  log->seq = next_seq(log->seq);
  put32(b, log->seq);
  const uint16_t crc = static_cast<uint16_t>(page_crc(b, marker, true));
  b[marker + 1] = static_cast<uint8_t>(crc);
  b[marker + 2] = static_cast<uint8_t>(crc >> 8);
  std::memset(b + marker + 1 + kCrcBytes, 0, log->page_size - marker - 1 - kCrcBytes);
  put32(b + kSeqBytes, kAllOnes);
  if (fs_pm_log_reserved_count(log) == 0 || log->write == nullptr)
    ERR_FATAL_AT(kFile, __LINE__, log->seq, log->count, 0);
  log->write(log->write_ctx, log);
  // The routine may have passed over failed entries; the one it programmed
  // is the next-to-write entry now.
  if (fs_pm_log_reserved_count(log) == 0) ERR_FATAL_AT(kFile, __LINE__, log->seq, log->count, 1);
  log->next_write = ring_step(log->next_write);
  log->offset = FS_PM_LOG_HEADER;
  return FS_PM_LOG_HEADER;
}

void fs_pm_log_append(fs_pm_log *log, uint8_t opcode, const uint32_t *args) {
  const uint32_t n = arg_count(opcode);
  if (n != 0 && args == nullptr) ERR_FATAL_AT(kFile, __LINE__, opcode, 0, 0);
  if (opcode == FS_PM_LOG_EOP || opcode == FS_PM_LOG_EOP_OLD || opcode == 0xFF)
    ERR_FATAL_AT(kFile, __LINE__, opcode, 1, 0);
  if (log->page_size - log->offset < record_bytes(opcode) + kPageTail) fs_pm_log_flush(log);
  uint8_t *p = log->buf + log->offset;
  *p++ = opcode;
  for (uint32_t i = 0; i < n; ++i, p += 4) put32(p, args[i]);
  log->offset += record_bytes(opcode);
}

void fs_pm_log_room(fs_pm_log *log, uint8_t opcode, uint32_t count) {
  const uint64_t need = uint64_t(count) * record_bytes(opcode) + kPageTail;
  if (log->page_size - log->offset < need) fs_pm_log_flush(log);
}

void fs_pm_log_room2(fs_pm_log *log, uint8_t opcode_a, uint8_t opcode_b) {
  const uint32_t need = record_bytes(opcode_a) + record_bytes(opcode_b) + kPageTail;
  if (log->page_size - log->offset < need) fs_pm_log_flush(log);
}

// ---- ring ---------------------------------------------------------------------------------

uint32_t fs_pm_log_reserved_count(const fs_pm_log *log) { return ring_span(log->next_write, log->reserve_end); }
uint32_t fs_pm_log_written_count(const fs_pm_log *log) { return ring_span(log->oldest, log->next_write); }

void fs_pm_log_reserve(fs_pm_log *log, uint32_t page) {
  if (log->count >= kMaxRingEntries) ERR_FATAL_AT(kFile, __LINE__, page, log->count, 0);
  log->ring[log->reserve_end] = page;
  log->reserve_end = ring_step(log->reserve_end);
  ++log->count;
}

uint32_t fs_pm_log_retire(fs_pm_log *log) {
  if (fs_pm_log_written_count(log) == 0) return kAllOnes;
  const uint32_t page = log->ring[log->oldest];
  log->oldest = ring_step(log->oldest);
  --log->count;
  return page;
}

uint32_t fs_pm_log_next_page(const fs_pm_log *log) {
  if (fs_pm_log_reserved_count(log) == 0) ERR_FATAL_AT(kFile, __LINE__, log->count, 0, 0);
  return log->ring[log->next_write];
}

uint32_t fs_pm_log_oldest_page(const fs_pm_log *log) {
  if (fs_pm_log_written_count(log) == 0) ERR_FATAL_AT(kFile, __LINE__, log->count, 0, 0);
  return log->ring[log->oldest];
}

void fs_pm_log_replayed(fs_pm_log *log, uint32_t page) {
  if (fs_pm_log_reserved_count(log) != 0 || log->count >= kMaxRingEntries)
    ERR_FATAL_AT(kFile, __LINE__, page, log->count, 0);
  log->ring[log->next_write] = page;
  log->next_write = ring_step(log->next_write);
  log->reserve_end = log->next_write;
  ++log->count;
}

void fs_pm_log_drop_block(fs_pm_log *log, uint32_t block) {
  const uint32_t shift = log2u(log->dev->ops.block_size(log->dev));
  const uint32_t reserved = fs_pm_log_reserved_count(log);
  if (reserved == 0) return;
  if ((log->ring[log->next_write] >> shift) == block) log->next_write = ring_step(log->next_write);
  uint32_t to = log->next_write, removed = 0;
  for (uint32_t from = log->next_write; from != log->reserve_end; from = ring_step(from)) {
    const uint32_t page = log->ring[from];
    if ((page >> shift) == block) {
      ++removed;
      continue;
    }
    log->ring[to] = page;
    to = ring_step(to);
  }
  if (removed > reserved || removed > log->count) ERR_FATAL_AT(kFile, __LINE__, block, removed, reserved);
  log->reserve_end = to;
  log->count -= removed;
}

// ---- reader -------------------------------------------------------------------------------

}  // extern "C"

namespace {

// Result of read_page only: the page checks, but its sequence number shows
// that pages passed over as unreadable held records of their own.
constexpr int kPageAfterLost = -1;
// Result of read_page only: the sequence number breaks with no unreadable
// page to account for it (pages of another lap, or a copy that names a log
// head whose pages were reused).
constexpr int kPageSeqBroken = -2;

// Steps from `from` to `to` along the sequence numbers (1 to 0xFFFFFFFE,
// then 1 again).
uint32_t seq_distance(uint32_t from, uint32_t to) {
  return to >= from ? to - from : to + (FS_PM_LOG_SEQ_LAST - from);
}

// Reads and checks a log page. `unreadable` counts the pages that read
// bad since the last good one: such a page may be a program that failed
// and was tried again on the next page under the same sequence number
// (nothing lost), or a page that held records and can no longer be read.
// Only the sequence number of the next good page tells which: a step of
// more than one means records were lost.
int read_page(fs_pm_log *log, uint32_t page, uint8_t *out, uint32_t unreadable) {
  uint8_t *b = out != nullptr ? out : log->buf;
  efs_device_t d = log->dev;
  if (fs_device_read_page(d, page, b, FS_KIND_LOG, FS_DEVICE_RETURN_ERRORS) != 0)
    return d->ops.is_erased(d, page) ? FS_PM_LOG_PAGE_ERASED : FS_PM_LOG_PAGE_BAD;
  const uint32_t seq = get32(b);
  if (seq == kAllOnes) return FS_PM_LOG_PAGE_ERASED;
  if (!page_checks(b, log->page_size)) return FS_PM_LOG_PAGE_BAD;
  if (log->rd_seq != kAllOnes && seq != next_seq(log->rd_seq)) {
    if (seq == log->rd_seq && log->rd_page != kAllOnes) {
      // A page programmed again after a reported failure: the same page
      // once more is skipped; anything else under the same number is a
      // broken log.
      uint8_t *prev = fs_device_page_alloc(log->page_size);
      if (prev == nullptr) ERR_FATAL_AT(kFile, __LINE__, page, log->page_size, 0);
      const bool same = fs_device_read_page(d, log->rd_page, prev, FS_KIND_LOG, FS_DEVICE_RETURN_ERRORS) == 0 &&
                        std::memcmp(prev, b, log->page_size) == 0;
      fs_device_page_free(prev);
      if (same) return FS_PM_LOG_PAGE_REPEATED;
    }
    if (seq != 1) {
      if (unreadable != 0) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                    "EFS: log page %u has sequence %u after %u: %u steps over %u unreadable pages", page, seq,
                    log->rd_seq, seq_distance(log->rd_seq, seq), unreadable);
        return kPageAfterLost;
      }
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: log page %u has sequence %u after %u", page, seq,
                  log->rd_seq);
      return kPageSeqBroken;
    }
  }
  log->rd_seq = seq;
  log->rd_page = page;
  log->rd_offset = FS_PM_LOG_HEADER;
  log->rd_buf = b;
  return FS_PM_LOG_PAGE_GOOD;
}

enum LogWalk { kLogIntact, kLogLost };

// Walks the log from the log head to the allocator's position. With a
// callback every record of every good page goes to it and the page joins
// the ring; without one the walk only reads, so the mount can learn
// whether a copy's log is whole before it builds anything on it.
LogWalk walk_log(fs_logr *r, fs_pm_log *log, fs_logr_replay_fn fn, void *ctx) {
  const uint32_t head = fs_pm_super_get32(r->super, FS_PM_SUPER_OFF_LOG_HEAD);
  if (head == kAllOnes) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 1);
  const uint32_t end_block = r->block, end_index = r->index;
  const uint32_t ppb = ppb_of(r);
  uint32_t block = 0, index = 0;
  head_position(r, head, &block, &index);
  uint32_t args[FS_PM_LOG_MAX_ARGS];
  uint32_t unreadable = 0;  // pages read bad since the last good one
  // An unreadable page before the first good one has no sequence number
  // to be measured against. A page the writer gave up on lies in a block
  // the bitmap retired; in any other block it was written whole (the log
  // head is always a page that was written), so its records are lost.
  bool lost_at_head = false;
  LogWalk result = kLogIntact;
  for (uint32_t steps = 0; block != end_block || index != end_index; ++steps) {
    if (steps > region_pages(r)) ERR_FATAL_AT(kFile, __LINE__, head, end_block, end_index);
    if (index != 0) {
      const uint32_t page = page_of(r, block, index);
      // The page table tags replayed updates with the page being replayed.
      r->block = block;
      r->index = index;
      const int rc = read_page(log, page, nullptr, unreadable);
      if (rc == FS_PM_LOG_PAGE_BAD) {
        ++unreadable;
        if (log->rd_seq == kAllOnes && !map_bad(r, block)) lost_at_head = true;
      }
      // Records lost at the end of the log would be those of a page whose
      // program a reset cut short: later state never depends on them (the
      // log reaches flash before every erase), so unreadable pages there
      // are passed over. Lost pages with good ones behind them cannot be:
      // what the later records did (erases of blocks whose moves were
      // lost, page-table pages moved out of reclaimed blocks) no longer
      // adds up to a mapping that can be trusted.
      if (rc == kPageAfterLost || rc == kPageSeqBroken || (rc == FS_PM_LOG_PAGE_GOOD && lost_at_head)) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: log records lost before page %u (log head %u)", page,
                    head);
        result = kLogLost;
        break;
      }
      if (rc == FS_PM_LOG_PAGE_GOOD) {
        unreadable = 0;
        if (fn != nullptr) {
          uint8_t op = 0;
          do {
            std::memset(args, 0, sizeof args);
            fs_pm_log_next_record(log, &op, args);
            fn(ctx, op, args);
          } while (op != FS_PM_LOG_EOP_OLD);
          fs_pm_log_replayed(log, page);
        }
      }
    }
    if (++index == ppb) {
      block = next_log_block(r, block);
      index = 0;
    }
  }
  r->block = end_block;
  r->index = end_index;
  if (log->rd_seq != kAllOnes) log->seq = log->rd_seq;
  log->offset = FS_PM_LOG_HEADER;
  log->rd_buf = log->buf;
  return result;
}

}  // namespace

extern "C" {

int fs_pm_log_read_page(fs_pm_log *log, uint32_t page, uint8_t *out) { return read_page(log, page, out, 0); }

int fs_pm_log_page_checks(efs_device_t dev, uint32_t page) { return page_seq(dev, page) != kAllOnes ? 1 : 0; }

uint8_t fs_pm_log_next_record(fs_pm_log *log, uint8_t *opcode, uint32_t args[FS_PM_LOG_MAX_ARGS]) {
  const uint8_t *b = log->rd_buf;
  const uint32_t off = log->rd_offset;
  uint8_t op = FS_PM_LOG_EOP_OLD;
  if (off < log->page_size) {
    const uint8_t o = b[off];
    if (o != FS_PM_LOG_EOP && o != FS_PM_LOG_EOP_OLD && off + record_bytes(o) <= log->page_size) {
      op = o;
      for (uint32_t i = 0; i < arg_count(o); ++i) {
        const uint32_t v = get32(b + off + 1 + 4 * i);
        if (args != nullptr) args[i] = v;
      }
      log->rd_offset = off + record_bytes(o);
    }
  }
  if (opcode != nullptr) *opcode = op;
  return op;
}

// ---- log-region allocator -----------------------------------------------------------------

// Sets the allocator up over the copy in the context; -> false when the
// log it names has no end.
static bool logr_start(fs_logr *r, fs_pm_super *super, int fresh) {
  if (r == nullptr || super == nullptr || super->dev == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  efs_device_t d = super->dev;
  const uint32_t ppb = d->ops.block_size(d);
  const uint32_t kind = d->ops.device_type(d);
  if (ppb > FS_PM_LOG_MAX_PAGES_PER_BLOCK) ERR_FATAL_AT(kFile, __LINE__, ppb, 0, 0);
  if (fs_pm_super_get16(super, FS_PM_SUPER_OFF_PT_FIELD) != FS_PM_SUPER_PTABLE_FIELD)
    ERR_FATAL_AT(kFile, __LINE__, fs_pm_super_get16(super, FS_PM_SUPER_OFF_PT_FIELD), 0, 0);
  if (kind != FS_DEVICE_KIND_NAND && kind != 1u) ERR_FATAL_AT(kFile, __LINE__, kind, 0, 0);
  const uint32_t first = fs_pm_super_get32(super, FS_PM_SUPER_OFF_LOG_FIRST);
  const uint32_t end = fs_pm_super_get32(super, FS_PM_SUPER_OFF_LOG_END);
  if (end <= first || end - first > FS_PM_LOG_MAX_REGION_BLOCKS || end > d->ops.block_count(d))
    ERR_FATAL_AT(kFile, __LINE__, first, end, 0);

  std::memset(r, 0, sizeof *r);
  r->super = super;
  r->base_block = first;
  r->first_block = first;
  r->end_block = end;

  // Blocks the device knows bad join the bitmap. A fresh region starts from
  // the device alone; an existing one keeps the bits its last copy stored,
  // which name blocks abandoned after failed programs, and adds the blocks
  // gone bad since, except those the live log runs through: they are used
  // like good blocks (erased when the allocator comes back to them).
  if (fresh) {
    fs_pm_super_set32(super, FS_PM_SUPER_OFF_LOG_BAD_MAP, 0);
    for (uint32_t b = first; b < end; ++b)
      if (device_bad(r, b)) map_set(r, b);
    r->block = first;
    r->index = 0;
    return true;
  }

  const uint32_t head = fs_pm_super_get32(super, FS_PM_SUPER_OFF_LOG_HEAD);
  if (head == kAllOnes || super->found_page == FS_PM_SUPER_NONE)
    ERR_FATAL_AT(kFile, __LINE__, head, super->found_page, 0);
  uint32_t live = 0;  // blocks the device reports bad that the log runs through
  if (!find_log_end(r, head, &live)) return false;
  for (uint32_t b = first; b < end; ++b)
    if (device_bad(r, b) && (live >> (b - r->base_block) & 1u) == 0) map_set(r, b);
  // A block the writer had just entered may hold anything in its slot; it
  // is erased again before use unless its slot is the copy mounted now.
  if (r->index == 1 && page_of(r, r->block, 0) != super->found_page) r->index = 0;
  return true;
}

void fs_logr_init(fs_logr *r, fs_pm_super *super, int fresh) {
  // The check ruled out a log with no end before this copy was chosen; one
  // that reads differently now leaves nothing to trust, as a lost record
  // does.
  if (!logr_start(r, super, fresh)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "EFS: the log from head %u has no end, erasing the file system",
                fs_pm_super_get32(super, FS_PM_SUPER_OFF_LOG_HEAD));
    efs_fatal_erase();
  }
}

uint32_t fs_logr_next_page(fs_logr *r) {
  efs_device_t d = dev_of(r);
  for (;;) {
    if (r->index == 0) {
      if (map_bad(r, r->block)) {
        allocator_next_block(r);
        continue;
      }
      if (fs_pm_dev_erase(d, r->block, FS_KIND_LOG) != 0) {
        map_set(r, r->block);
        (void)d->ops.mark_block_bad(d, r->block);  // the bitmap already keeps it out
        allocator_next_block(r);
        continue;
      }
    }
    const uint32_t page = page_of(r, r->block, r->index);
    if (++r->index == ppb_of(r)) allocator_next_block(r);
    return page;
  }
}

uint32_t fs_logr_min_blocks(uint32_t pages_per_block) {
  // Index 0 of each block is its superblock slot. The span starts on the
  // head's page, which may be its block's last, and runs kMaxRingEntries
  // pages.
  const uint32_t log_pages = pages_per_block > 1 ? pages_per_block - 1 : 1;
  const uint32_t span_blocks = 1 + (kMaxRingEntries - 1 + log_pages - 1) / log_pages;
  return span_blocks + 1;
}

void fs_logr_mark_bad(fs_logr *r, uint32_t block) {
  if (block < r->first_block || block >= r->end_block) ERR_FATAL_AT(kFile, __LINE__, block, r->first_block, r->end_block);
  map_set(r, block);
  if (r->block == block) allocator_next_block(r);
}

int fs_logr_is_bad(const fs_logr *r, uint32_t block) {
  if (block < r->first_block || block >= r->end_block) return 0;
  return map_bad(r, block) ? 1 : 0;
}

uint32_t fs_logr_position(const fs_logr *r) { return page_of(r, r->block, r->index); }

void fs_logr_replay(fs_logr *r, fs_pm_log *log, fs_logr_replay_fn fn, void *ctx) {
  if (fn == nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (walk_log(r, log, fn, ctx) != kLogIntact) {
    // The mount checked this log before it chose the copy; a page that
    // reads differently now leaves no mapping that can be trusted.
    // Stopping here would stop every boot the same way: the log region is
    // erased instead (the damaged image kept first), and the next start
    // formats a fresh file system.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "EFS: log records lost (log head %u), erasing the file system",
                fs_pm_super_get32(r->super, FS_PM_SUPER_OFF_LOG_HEAD));
    efs_fatal_erase();
  }
}

int fs_logr_check(fs_pm_super *super) {
  efs_device_t d = super->dev;
  static uint8_t *scratch = nullptr;  // one page, kept for later mounts
  if (scratch == nullptr) scratch = static_cast<uint8_t *>(fs_malloc_aligned_or_die(d->ops.page_size(d)));
  fs_logr r;
  if (!logr_start(&r, super, 0)) return 0;
  fs_pm_log log;
  std::memset(&log, 0, sizeof log);
  log.dev = d;
  log.page_size = d->ops.page_size(d);
  log.buf = log.rd_buf = scratch;
  log.rd_page = log.rd_seq = kAllOnes;
  log.rd_offset = FS_PM_LOG_HEADER;
  return walk_log(&r, &log, nullptr, nullptr) == kLogIntact ? 1 : 0;
}

}  // extern "C"
