/*
 * Memory items and pools.
 *
 * A memory item is a fixed-size buffer taken from a pool; a packet is a
 * chain of items linked through next_in_packet. Several items may share one
 * data buffer: a duplicate item points at the item that owns the data
 * (shared_from) and holds one reference on it, so the owner stays allocated
 * until its holder and every duplicate have freed it.
 *
 * Ownership: whoever allocates, dequeues or receives a packet owns it and
 * must free it or pass it on; a packet belongs to one owner at a time and
 * its contents are not locked. Each pool has its own mutex, under which its
 * free stack, statistics, level state and every reference count of its
 * items change. Level callbacks and the free notification run with that
 * lock held in the task that allocated or freed: they may only record state
 * or signal other tasks and must not allocate from or free to the same pool.
 *
 * Every operation that allocates, frees, queues or changes items takes the
 * caller's source file and line and stores them in the item; the DSM_*
 * macros below pass them.
 *
 * Exhausted pools, refused offsets and short prepends or appends are
 * ordinary results (null item, short count) with a debug message; broken
 * invariants (bad cookies, double frees, null objects) stop the system with
 * err_fatal.
 */
#ifndef DSM_H
#define DSM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "queue.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSM_HEAD_COOKIE 0x4EAD4EADu
#define DSM_FOOT_COOKIE 0xF007F007u
#define DSM_POOL_COOKIE 0x7AB1E5E7u
#define DSM_DATA_FILL 0xAAu           /* fill of every data buffer while free */
#define DSM_HIGHEST_PRIORITY 0x7Fu    /* such packets overtake others in a watermark queue */

#define DSM_MEM_LEVEL_COUNT 25        /* level entries (and identifiers 0..24) per pool */
#define DSM_MEM_LEVEL_EMPTY (-2)      /* identifier of an unused level entry */
#define DSM_MAX_ITEM_SIZE 0xFFE0u
#define DSM_ITEM_SIZE_ROUNDING 32u

/* Level identifiers by convention: 6 is taken on the way down (allocation)
 * and 10 on the way up (free) by flow-controlled users of a pool. */
#define DSM_MEM_LEVEL_FLOW_STOP 6
#define DSM_MEM_LEVEL_FLOW_START 10

/* Operation of a level callback, also used to pick the callback slot. */
#define DSM_MEM_OP_NEW 0  /* allocation: the way down */
#define DSM_MEM_OP_FREE 1 /* free: the way up */

struct dsm_pool_mgmt_table_type;

/*
 * Item header. 52 bytes on the chip; every pointer is pointer-sized here
 * and the header is padded to 112 bytes so that, with the default pad and
 * an item size that is a multiple of 64, every item's data still starts on
 * a 64-byte boundary of 64-byte aligned pool memory (the chip's geometry,
 * scaled). The head cookie sits right in front of the data.
 */
typedef struct dsm_item_type {
  q_link_entry link;                      /* queue link: 0 when not queued */
  struct dsm_item_type *next_in_packet;   /* next item of the packet, 0 at the end */
  struct dsm_item_type *shared_from;      /* owner of the data for a duplicate, else 0 */
  uint8_t *data;                          /* start of the valid data */
  void *user_ptr;                         /* copied to duplicates */
  uint32_t user_word;                     /* cleared on every allocation */
  struct dsm_pool_mgmt_table_type *pool;
  uint16_t capacity;                      /* bytes from data to the end of the buffer */
  uint16_t length;                        /* valid bytes from data */
  uint8_t ref_count;                      /* 0 = free */
  uint8_t kind;                           /* copied to duplicates and added items */
  uint8_t priority;                       /* DSM_HIGHEST_PRIORITY overtakes in queues */
  uint8_t reserved;
  const char *trace_file;                 /* last operation's source file */
  uint32_t trace_line;                    /* and line */
  uint8_t host_pad[24];                   /* keeps the header at 112 bytes (see above) */
  uint32_t head_cookie;                   /* DSM_HEAD_COOKIE */
} dsm_item_type;

/* Pool geometry on this host (chip figures in brackets): header 112 [52],
 * foot slot 8 [4: the u32 foot cookie, padded here so the next header stays
 * 8-byte aligned], free-stack slot 8 [4: one item pointer], lead from the
 * 64-aligned pool start to the first pad 8 [4]. */
#define DSM_ITEM_HEADER_SIZE 112u
#define DSM_ITEM_FOOT_SIZE 8u
#define DSM_FREE_SLOT_SIZE 8u
#define DSM_POOL_LEAD_SIZE 8u
#define DSM_POOL_ALIGN 64u
#define DSM_DEFAULT_PAD_SIZE 8u

/* Bytes to declare for a pool of count items of item_size data bytes with
 * pad_size (the computed pad, 8 by default) in front of each header. 31
 * bytes of slack are left for the lead, the first pad and alignment, as on
 * the chip: with the default pad, memory that is not 64-byte aligned holds
 * one item less; with a pad of 40 or more even aligned memory does. */
#define DSM_POOL_MEM_SIZE(count, item_size, pad_size)                            \
  ((count) * ((item_size) + (pad_size) + DSM_ITEM_HEADER_SIZE + DSM_ITEM_FOOT_SIZE + \
              DSM_FREE_SLOT_SIZE) + 31u)

typedef void (*dsm_mem_event_cb_type)(struct dsm_pool_mgmt_table_type *pool, int32_t level,
                                      int32_t op);

typedef struct dsm_mem_level_entry_type {
  int8_t level;                  /* identifier 0..24, DSM_MEM_LEVEL_EMPTY when unused */
  uint16_t threshold;            /* free-item threshold */
  dsm_mem_event_cb_type up_cb;   /* free count reached the threshold again */
  dsm_mem_event_cb_type down_cb; /* free count dropped below the threshold */
} dsm_mem_level_entry_type;

typedef void (*dsm_free_notify_cb_type)(void *data, dsm_item_type *item);
/* The creation call's callback argument: kept in the record for the pool's
 * owner; this layer does not call it. */
typedef void (*dsm_pool_init_cb_type)(dsm_item_type *item);

typedef struct dsm_pool_mgmt_table_type {
  uint32_t cookie;                    /* DSM_POOL_COOKIE while valid */
  dsm_item_type *item_array;          /* first item header */
  dsm_item_type **free_stack;         /* one slot per item, after the last item */
  uint16_t free_count;
  uint16_t item_count;
  uint16_t item_size;                 /* data bytes per item; 0 for a duplicate pool */
  uint16_t pad_size;                  /* bytes in front of each header */
  uint16_t min_free_count;            /* lowest free count since creation */
  uint16_t low_free_count;            /* lowest since the statistics were read */
  uint16_t high_free_count;           /* highest since the statistics were read */
  int8_t level_index;                 /* highest entry whose threshold free_count reaches; -1 below all */
  dsm_mem_level_entry_type levels[DSM_MEM_LEVEL_COUNT]; /* ascending thresholds */
  dsm_free_notify_cb_type free_notify_fn; /* called (data, item) on every return */
  void *free_notify_data;
  struct dsm_pool_mgmt_table_type *next_pool; /* list of all pools */
  dsm_pool_init_cb_type init_cb;
  const char *file;                   /* where the pool was created */
  uint32_t line;
  zelt_mutex_t *lock;                 /* from the default heap */
} dsm_pool_mgmt_table_type;

typedef struct dsm_pool_stats_type {
  dsm_pool_mgmt_table_type *pool;
  uint16_t item_count;
  uint16_t free_count;
  uint16_t low_free_count;
  uint16_t high_free_count;
} dsm_pool_stats_type;

/* Written just before a reference drop below zero stops the system: the
 * item and the last operation recorded in it (usually the first free). */
typedef struct dsm_crash_note_type {
  const dsm_item_type *item;
  const char *trace_file;
  uint32_t trace_line;
} dsm_crash_note_type;
extern dsm_crash_note_type dsm_crash_note;

/* ---- system pools, created by the start-up init function dsm ------------ */
#define DSM_SMALL_ITEM_SIZ 128u
#define DSM_SMALL_ITEM_CNT 128u
#define DSM_LARGE_ITEM_SIZ 1024u
#define DSM_LARGE_ITEM_CNT 100u
#define DSM_DUP_ITEM_CNT 100u
/* dsm_new_buffer_by_size: sizes up to this go to the small item pool first. */
#define DSM_BY_SIZE_SMALL_MAX 512u

extern dsm_pool_mgmt_table_type dsm_small_item_pool;
extern dsm_pool_mgmt_table_type dsm_large_item_pool;
extern dsm_pool_mgmt_table_type dsm_dup_item_pool;
#define DSM_SMALL_ITEM_POOL (&dsm_small_item_pool)
#define DSM_LARGE_ITEM_POOL (&dsm_large_item_pool)
#define DSM_DUP_ITEM_POOL (&dsm_dup_item_pool)

/* Head of the list of every pool (newest first). */
extern dsm_pool_mgmt_table_type *dsm_pool_list;

/* Start-up init function (table entry "dsm", group 0): creates the three
 * system pools and registers their level thresholds. Safe to call twice. */
void dsm_init(void);

/* ---- pools ------------------------------------------------------------- */
uint32_t dsm_init_pool(dsm_pool_mgmt_table_type *pool, void *memory, uint32_t memory_size,
                       uint16_t item_size, uint16_t pad_size, dsm_pool_init_cb_type init_cb,
                       const char *file, uint32_t line);
void dsm_reg_mem_event_level(dsm_pool_mgmt_table_type *pool, uint32_t level, uint32_t threshold);
void dsm_reg_mem_event_cb(dsm_pool_mgmt_table_type *pool, uint32_t level, uint32_t op,
                          dsm_mem_event_cb_type cb);
void dsm_pool_get_stats(dsm_pool_mgmt_table_type *pool, dsm_pool_stats_type *stats);

/* ---- items and packets --------------------------------------------------- */
dsm_item_type *dsm_new_buffer(dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
dsm_item_type *dsm_new_buffer_offset(dsm_pool_mgmt_table_type *pool, uint16_t offset,
                                     const char *file, uint32_t line);
dsm_item_type *dsm_new_buffer_by_size(dsm_pool_mgmt_table_type *pool, uint32_t size,
                                      int fallback, const char *file, uint32_t line);
dsm_item_type *dsm_free_buffer(dsm_item_type *item, const char *file, uint32_t line);
void dsm_free_packet(dsm_item_type **packet, const char *file, uint32_t line);
uint32_t dsm_length_packet(const dsm_item_type *packet);
void dsm_chain_append(dsm_item_type **head, dsm_item_type **tail, const char *file,
                      uint32_t line);
uint32_t dsm_share_packet(dsm_item_type **dup, dsm_pool_mgmt_table_type *dup_pool,
                          dsm_item_type *src, uint32_t offset, uint32_t length,
                          const char *file, uint32_t line);
uint32_t dsm_prepend(dsm_item_type **packet, const void *src, uint32_t length,
                     dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
uint32_t dsm_prepend_packed(dsm_item_type **packet, const void *src, uint32_t length,
                            dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
uint32_t dsm_append(dsm_item_type **packet, const void *src, uint32_t length,
                    dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
uint16_t dsm_share_packet_u16(dsm_item_type **dup, dsm_pool_mgmt_table_type *dup_pool,
                              dsm_item_type *src, uint32_t offset, uint32_t length,
                              const char *file, uint32_t line);
uint16_t dsm_prepend_u16(dsm_item_type **packet, const void *src, uint32_t length,
                         dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
uint16_t dsm_append_u16(dsm_item_type **packet, const void *src, uint32_t length,
                        dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line);
uint32_t dsm_split(dsm_item_type **packet, dsm_item_type **tail, uint32_t offset,
                   dsm_pool_mgmt_table_type *dup_pool, const char *file, uint32_t line);
/* Seeks *offset bytes into *packet; on success *packet and *offset name the
 * item and the offset within it where the seek ended. With a destination
 * and a length, copies *length bytes from there (0 and *length reduced by
 * the missing bytes when the packet is too short). */
int dsm_seek_read(dsm_item_type **packet, uint32_t *offset, void *dest, uint32_t *length);
uint32_t dsm_read_packet(const dsm_item_type *packet, uint32_t offset, void *dest,
                         uint32_t length);
bool dsm_peek_byte(const dsm_item_type *packet, uint32_t offset, uint8_t *dest);

/* ---- call-site forms: pass the caller's source position ----------------- */
#define DSM_FILE_BASE (__builtin_strrchr("/" __FILE__, '/') + 1)
#define DSM_NEW_BUFFER(pool) dsm_new_buffer((pool), DSM_FILE_BASE, __LINE__)
#define DSM_NEW_BUFFER_OFFSET(pool, off) \
  dsm_new_buffer_offset((pool), (off), DSM_FILE_BASE, __LINE__)
#define DSM_NEW_BUFFER_BY_SIZE(pool, size, fallback) \
  dsm_new_buffer_by_size((pool), (size), (fallback), DSM_FILE_BASE, __LINE__)
#define DSM_FREE_BUFFER(item) dsm_free_buffer((item), DSM_FILE_BASE, __LINE__)
#define DSM_FREE_PACKET(pp) dsm_free_packet((pp), DSM_FILE_BASE, __LINE__)
#define DSM_CHAIN_APPEND(hp, tp) dsm_chain_append((hp), (tp), DSM_FILE_BASE, __LINE__)
#define DSM_SHARE_PACKET(dp, pool, src, off, len) \
  dsm_share_packet((dp), (pool), (src), (off), (len), DSM_FILE_BASE, __LINE__)
#define DSM_PREPEND(pp, src, len, pool) \
  dsm_prepend((pp), (src), (len), (pool), DSM_FILE_BASE, __LINE__)
#define DSM_PREPEND_PACKED(pp, src, len, pool) \
  dsm_prepend_packed((pp), (src), (len), (pool), DSM_FILE_BASE, __LINE__)
#define DSM_APPEND(pp, src, len, pool) \
  dsm_append((pp), (src), (len), (pool), DSM_FILE_BASE, __LINE__)
#define DSM_SPLIT(pp, tp, off, pool) dsm_split((pp), (tp), (off), (pool), DSM_FILE_BASE, __LINE__)
#define DSM_INIT_POOL(pool, mem, size, item_size, pad, cb) \
  dsm_init_pool((pool), (mem), (size), (item_size), (pad), (cb), DSM_FILE_BASE, __LINE__)

#ifdef __cplusplus
}
#endif
#endif
