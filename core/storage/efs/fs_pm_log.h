/*
 * Page-manager log (`fs_pm_log`), its ring of log pages, the log-region
 * allocator and the log reader (`fs_logr`).
 *
 * Every change to the mapping of flash pages is appended as a record (one
 * opcode byte, then opcode >> 6 little-endian words) to the current log
 * page. A log page is programmed into the log region when it is flushed:
 *   0 sequence number (1 to 0xFFFFFFFE, then 1 again), 4 0xFFFFFFFF,
 *   8 records, 0xFD, CRC-16 (X-25, low octet first) over octets 0-3 and
 *   8 up to the marker, zero octets to the page end.
 * At mount the reader walks the log pages from the superblock's log head
 * and hands every record back through a callback.
 *
 * Ring: 71 u32 page numbers. [oldest, next) are written pages whose updates
 * are not yet all in page-table pages; [next, reserve_end) are reserved,
 * erased pages waiting for the writer. At most 70 entries are held.
 *
 * Ownership: the writer and the allocator are embedded in the page-manager
 * instance; the writer's page buffer comes from the start-up pool
 * (fs_malloc) at init and is never freed. The allocator works on the
 * superblock context's bad-block bitmap. Calls arrive under the file
 * system's global lock; there is no lock here.
 */
#ifndef FS_PM_LOG_H
#define FS_PM_LOG_H

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fs_pm_super;

/* Record opcodes; a record carries (opcode >> 6) argument words. */
enum {
  FS_PM_LOG_BEGIN = 0x08,        /* transaction begins */
  FS_PM_LOG_END = 0x09,          /* transaction ends */
  FS_PM_LOG_ERASED = 0x42,       /* block erased: its first page */
  FS_PM_LOG_RETIRED = 0x43,      /* log page retired: its page */
  FS_PM_LOG_GARBAGE = 0x4E,      /* page set garbage without data */
  FS_PM_LOG_BAD_BLOCK = 0x4F,    /* block marked bad: block number */
  FS_PM_LOG_WRITE_FAILED = 0x50, /* page write failed: page */
  FS_PM_LOG_WRITTEN = 0x85,      /* logical page with tag, new page */
  FS_PM_LOG_COUNTER = 0x87,      /* counter index, value */
  FS_PM_LOG_PT_REWRITE = 0x8A,   /* page-table page rewritten: level byte, first key */
  FS_PM_LOG_GC_DROP = 0x8D,      /* logical page, its physical page */
  FS_PM_LOG_REWRITTEN = 0xC4,    /* logical page with tag, old page, new page */
  FS_PM_LOG_PT_MOVED = 0xC6,     /* page-table page id, old page, new page */
  FS_PM_LOG_GC_MOVED = 0xCB,     /* logical page with tag, old page, new page */
  FS_PM_LOG_EOP = 0xFD,          /* end of records of a log page */
  FS_PM_LOG_EOP_OLD = 0xFE,      /* end of records, older layout (read only) */
};

#define FS_PM_LOG_RING 71u
#define FS_PM_LOG_HEADER 8u      /* sequence word and the word outside the CRC */
#define FS_PM_LOG_MAX_ARGS 3u
#define FS_PM_LOG_NONE 0xFFFFFFFFu
#define FS_PM_LOG_SEQ_LAST 0xFFFFFFFEu
#define FS_PM_LOG_MAX_REGION_BLOCKS 32u
#define FS_PM_LOG_MAX_PAGES_PER_BLOCK 71u

/* Results of fs_pm_log_read_page. */
enum {
  FS_PM_LOG_PAGE_GOOD = 0,
  FS_PM_LOG_PAGE_ERASED = 1,
  FS_PM_LOG_PAGE_BAD = 2,
  FS_PM_LOG_PAGE_REPEATED = 3,
};

struct fs_pm_log;
/* Programs the writer's page buffer at fs_pm_log_next_page(log) (trying
 * other reserved pages after failures). Flush advances the ring once it
 * returns. */
typedef void (*fs_pm_log_write_fn)(void *ctx, struct fs_pm_log *log);

/* Log writer state, fields in order. */
typedef struct fs_pm_log {
  efs_device_t dev;
  uint32_t seq;                  /* last sequence number used (0 before the first page) */
  uint32_t page_size;
  uint32_t ring[FS_PM_LOG_RING];
  uint32_t reserve_end;          /* index after the last reserved entry */
  uint32_t next_write;           /* index of the next page to program */
  uint32_t oldest;               /* index of the oldest written entry */
  uint32_t count;                /* entries held (written + reserved) */
  uint8_t *buf;                  /* one page */
  uint32_t offset;               /* write offset in buf; 8 when empty */
  uint32_t rd_page;              /* page being read or replayed; all ones when none */
  uint32_t rd_offset;            /* read offset in buf */
  uint32_t rd_seq;               /* last sequence number seen; all ones at start */
  fs_pm_log_write_fn write;
  void *write_ctx;
  uint8_t *rd_buf;               /* where the page read last lies (buf or the caller's) */
} fs_pm_log;

/* Log-region allocator and reader position, fields in order. */
typedef struct fs_logr {
  struct fs_pm_super *super;
  uint32_t base_block;   /* bit 0 of the bad-block bitmap */
  uint32_t first_block;  /* where the circular walk wraps to */
  uint32_t end_block;    /* block after the region */
  uint32_t block;        /* current block */
  uint32_t index;        /* page index in the current block */
} fs_logr;

/* ---- writer ---- */
/* Write offset 8, indices 0, reader state cleared; the page buffer is taken
 * from fs_malloc (128-byte aligned). */
void fs_pm_log_init(fs_pm_log *log, efs_device_t dev, fs_pm_log_write_fn write, void *ctx);
/* Appends one record (args may be null only for an opcode without
 * arguments, else fatal); writes the current page first when the record
 * and the end of the page would not fit. */
void fs_pm_log_append(fs_pm_log *log, uint8_t opcode, const uint32_t *args);
/* Closes and programs the current page; nothing when it holds no record.
 * No reserved page is fatal. -> 8 (the write offset). */
uint32_t fs_pm_log_flush(fs_pm_log *log);
/* Writes the current page first unless `count` records of the opcode (or
 * one record of each opcode) still fit with the end marker and CRC. */
void fs_pm_log_room(fs_pm_log *log, uint8_t opcode, uint32_t count);
void fs_pm_log_room2(fs_pm_log *log, uint8_t opcode_a, uint8_t opcode_b);

/* ---- ring ---- */
/* Appends a reserved page (the 71st entry is fatal). */
void fs_pm_log_reserve(fs_pm_log *log, uint32_t page);
/* Removes and returns the oldest written page; all ones when none. */
uint32_t fs_pm_log_retire(fs_pm_log *log);
uint32_t fs_pm_log_reserved_count(const fs_pm_log *log);
uint32_t fs_pm_log_written_count(const fs_pm_log *log);
/* The page the next flush programs (fatal when none is reserved). */
uint32_t fs_pm_log_next_page(const fs_pm_log *log);
/* The oldest written page (fatal when none is written). */
uint32_t fs_pm_log_oldest_page(const fs_pm_log *log);
/* Registers a page found during replay as written (fatal while pages are
 * reserved, or when the ring is full). */
void fs_pm_log_replayed(fs_pm_log *log, uint32_t page);
/* Removes every reserved entry that lies in `block` (a block number). When
 * the next page to program lies in it, that entry is passed over: it joins
 * the written entries (it holds nothing) and the writer goes on with the
 * first reserved page of another block. */
void fs_pm_log_drop_block(fs_pm_log *log, uint32_t block);

/* ---- reader ---- */
/* Reads and checks a log page (kind 2) into `out` (one page; null: the
 * writer's buffer, which must then hold no record) and sets the read
 * position to its first record. -> FS_PM_LOG_PAGE_*; a break in
 * the sequence numbers other than a wrap to 1 or a repeated page is fatal. */
int fs_pm_log_read_page(fs_pm_log *log, uint32_t page, uint8_t *out);
/* -> 1 when the page reads and checks as a log page (the sequence number
 * aside), without touching any writer or reader state. */
int fs_pm_log_page_checks(efs_device_t dev, uint32_t page);
/* The next record of the page read last: the opcode (FS_PM_LOG_EOP_OLD at
 * the end of the records, for either marker) and its argument words. ->
 * the opcode. */
uint8_t fs_pm_log_next_record(fs_pm_log *log, uint8_t *opcode, uint32_t args[FS_PM_LOG_MAX_ARGS]);

/* ---- log-region allocator ---- */
/* Fresh: the bad-block bitmap holds the blocks the device reports bad;
 * starts at index 0 of the first block. Existing: the bitmap keeps the bits
 * of the mounted copy and gains the blocks the device reports bad; the log
 * head and the found superblock page must be set; starts at the log head
 * and moves to the first erased page after the live log (an erased page in
 * a block abandoned after a failed program does not end the log; one in a
 * block that reads bad only from a damaged slot does). A log with no end
 * (which fs_logr_check ruled out at mount) erases the file system through
 * efs_fatal_erase. Bad geometry or a NOR-class device is fatal. */
void fs_logr_init(fs_logr *r, struct fs_pm_super *super, int fresh);
/* -> the next log-region page; entering a block erases it (kind 2), and a
 * block whose erase fails is marked bad and passed over. A full log region
 * is fatal. */
uint32_t fs_logr_next_page(fs_logr *r);
/* -> the fewest good blocks a log region of blocks of `pages_per_block`
 * pages needs so that the writer never has to enter the log head's block:
 * the ring's longest written-and-reserved span, from the head's block on,
 * plus one block to move into. A region with fewer can be full by its
 * size alone. */
uint32_t fs_logr_min_blocks(uint32_t pages_per_block);
/* Sets the block's bit in the bad-block bitmap; when the allocator stands
 * in that block it moves on to the next good block. */
void fs_logr_mark_bad(fs_logr *r, uint32_t block);
/* -> 1 when the bitmap marks the block bad. */
int fs_logr_is_bad(const fs_logr *r, uint32_t block);
/* -> the allocator's page (block and index). During replay this is the
 * page being replayed. */
uint32_t fs_logr_position(const fs_logr *r);

/* Replay callback: one record with its argument words. */
typedef void (*fs_logr_replay_fn)(void *ctx, uint8_t opcode, const uint32_t *args);
/* Replays every good log page from the log head to the allocator's
 * position: each record, then the page's end marker (as 0xFE), goes to the
 * callback, and each page joins the ring as written. The allocator's position is the page being replayed while
 * its records are handed out, and is restored at the end; the writer's
 * sequence number continues after the last page. Unreadable pages at the
 * end of the log are passed over; records lost with good pages behind them
 * (which fs_logr_check ruled out at mount) erase the file system through
 * efs_fatal_erase. */
void fs_logr_replay(fs_logr *r, fs_pm_log *log, fs_logr_replay_fn fn, void *ctx);
/* Reads, without changing anything, the log that the copy in the context's
 * buffer (found_page set) names: -> 1 when replay would lose no record
 * that later ones depend on, 0 when records are lost behind good pages,
 * the sequence breaks or no erased page ends the log. The context's bitmap gains the device's bad blocks,
 * as fs_logr_init does. */
int fs_logr_check(struct fs_pm_super *super);

#ifdef __cplusplus
}
#endif
#endif
