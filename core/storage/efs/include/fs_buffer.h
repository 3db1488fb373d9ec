/*
 * Buffer cache and cluster allocator (`fs_buffer`).
 *
 * Owner: the storage half of the flash file system. Used by the node layer
 * (inodes, file data, info block) and by the database (fs_db.h).
 *
 * A cluster is one page of the page manager. The cache holds clusters in
 * FS_BUFFER_COUNT buffers whose data areas (one cluster each, 128-byte
 * aligned) the owner of the buffer object supplies at init. Clusters are
 * allocated from a free-cluster bitmap kept whole in RAM and stored in
 * clusters of its own (tag 1); big trees of clusters are freed lazily
 * through the deferred-free list; space is accounted in 8 quota groups
 * (groups outside 1 to 8 count as no group). The 32 page-manager counters
 * are cached here (FS_BUF_CTR_*).
 *
 * Transactions: every change runs between fs_buffer_begin and
 * fs_buffer_end, which nest; the outermost end writes every dirty buffer,
 * the changed counters and the changed bitmap clusters in one page-manager
 * transaction. fs_buffer_rollback throws away everything since the last
 * write-back.
 *
 * Holding: fs_buffer_read_cluster (read-only view) and
 * fs_buffer_new_cluster (held for writing) hold the buffer until
 * fs_buffer_release(cluster); the pointer is valid only while held. At the
 * outermost end no buffer may be held (fatal otherwise). A cluster whose
 * page cannot be read gives no view: both calls return null (nothing is
 * held; new_cluster with fill gives its view regardless) and the read
 * counts in fs_buffer_read_failures, which a caller compares before and
 * after its work to report the I/O error and roll back what it changed.
 *
 * Results: 0 on success; -1028 no space; -1122 group limit reached; -1001
 * bad group / not supported. Broken invariants stop the system (err_fatal).
 * Called under the file system's global lock; no lock of its own.
 */
#ifndef FS_BUFFER_H
#define FS_BUFFER_H

#include <stdint.h>

#include "fs_pm_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_BUFFER_COUNT 30u
#define FS_BUFFER_FREED_NOW 32u
#define FS_BUFFER_OPS_SLOTS 36u
#define FS_BUFFER_GROUPS 8u
#define FS_BUFFER_BITMAP_BYTES 65536u
#define FS_BUFFER_NONE 0xFFFFFFFFu

/* Result codes. */
#define FS_BUF_ENOSPC (-1028)
#define FS_BUF_EQUOTA (-1122)
#define FS_BUF_EINVAL (-1001)

/* Page-manager tags the layers use for their clusters. */
#define FS_BUF_TAG_DATA 0u   /* file data */
#define FS_BUF_TAG_ALLOC 1u  /* bitmap and deferred-free list pages */
#define FS_BUF_TAG_INODE 3u  /* inode clusters */
#define FS_BUF_TAG_DB 4u     /* database nodes */

/* Counter indices. */
#define FS_BUF_CTR_BITMAP 0u       /* first bitmap cluster (unset: not formatted) */
#define FS_BUF_CTR_FREE_LIST 1u    /* first deferred-free list page, all ones none */
#define FS_BUF_CTR_DB_ROOT 2u      /* database root cluster */
#define FS_BUF_CTR_INFO 3u         /* node layer's info cluster */
#define FS_BUF_CTR_COMMITTED 4u    /* allocated outside reservations + reservations */
#define FS_BUF_CTR_UNRESERVED 6u   /* allocated outside group reservations */
#define FS_BUF_CTR_COUNT 7u        /* cluster count (size limit) */
#define FS_BUF_CTR_GROUP_LIMIT(g) (8u + 3u * ((g) - 1u))
#define FS_BUF_CTR_GROUP_RESERVED(g) (9u + 3u * ((g) - 1u))
#define FS_BUF_CTR_GROUP_USED(g) (10u + 3u * ((g) - 1u))
#define FS_BUF_CTR_UNSET 0xFFFFFFFFu

/* Deferred-free entry kinds: 0 the cluster itself, 1 to 3 a tree of that
 * depth rooted at the cluster (index clusters of cluster-size / 4 entries,
 * all ones = no child). */
#define FS_BUF_FREE_CLUSTER 0u
#define FS_BUF_FREE_KINDS 4u

/* Buffer states. */
enum {
  FS_BUF_CLEAN = 0,
  FS_BUF_HELD_READ = 1,
  FS_BUF_HELD_DIRTY = 2,
  FS_BUF_NEW = 3,
  FS_BUF_DIRTY = 4,
};

typedef struct fs_buffer fs_buffer;

typedef struct fs_buffer_slot {
  uint8_t state;
  uint8_t tag;
  uint8_t unreadable; /* the page read failed: the data are erased octets */
  uint32_t cluster;  /* FS_BUFFER_NONE when empty */
  uint32_t last_use; /* from the use clock */
  uint8_t *data;
} fs_buffer_slot;

/* A held view of a cluster used by the deferred-free walk. */
typedef struct fs_buffer_cursor {
  uint32_t cluster; /* FS_BUFFER_NONE when none */
  uint8_t *data;
  uint32_t for_write;
} fs_buffer_cursor;

#define FS_BUFFER_TREE_LEVELS 4u

/* The operation table, in slot order; every slot takes the object first. */
typedef struct fs_buffer_ops {
  uint32_t (*cluster_size)(fs_buffer *b);                                         /* 0 */
  uint32_t (*begin)(fs_buffer *b);                                                /* 1 */
  uint32_t (*end)(fs_buffer *b);                                                  /* 2 */
  void (*rollback)(fs_buffer *b);                                                 /* 3 */
  int (*should_flush)(fs_buffer *b);                                              /* 4 */
  void (*flush_some)(fs_buffer *b);                                               /* 5 */
  int (*alloc_cluster)(fs_buffer *b, uint32_t group, uint32_t *cluster);          /* 6 */
  const uint8_t *(*read_cluster)(fs_buffer *b, uint32_t cluster);                 /* 7 */
  uint8_t *(*new_cluster)(fs_buffer *b, uint32_t cluster, int fill, uint8_t tag); /* 8 */
  void (*release)(fs_buffer *b, uint32_t cluster);                                /* 9 */
  void (*free_cluster)(fs_buffer *b, uint32_t cluster, uint32_t group);           /* 10 */
  void (*free_later)(fs_buffer *b, uint32_t cluster, uint32_t kind, uint32_t count,
                     uint32_t group);                                             /* 11 */
  void (*free_uncharged)(fs_buffer *b, uint32_t cluster);                         /* 12 */
  uint32_t (*get_counter)(fs_buffer *b, uint32_t index);                          /* 13 */
  void (*set_counter)(fs_buffer *b, uint32_t index, uint32_t value);              /* 14 */
  uint32_t (*pending)(fs_buffer *b);                                              /* 15 */
  uint32_t (*cluster_count)(fs_buffer *b);                                        /* 16 */
  uint32_t (*committed)(fs_buffer *b);                                            /* 17 */
  int (*set_reservation)(fs_buffer *b, uint32_t group, uint32_t bytes);           /* 18 */
  int (*set_limit)(fs_buffer *b, uint32_t group, uint32_t bytes);                 /* 19 */
  int (*get_group)(fs_buffer *b, uint32_t group, uint32_t *limit, uint32_t *reservation,
                   uint32_t *in_use);                                             /* 20 */
  int (*move_charge)(fs_buffer *b, uint32_t from, uint32_t to, uint32_t clusters); /* 21 */
  int (*full_gc_step)(fs_buffer *b);                                              /* 22 */
  int (*sync_step)(fs_buffer *b);                                                 /* 23 */
  /* 24 to 35: page-manager slots 13 to 24, arguments passed through. */
  int (*pass_through[12])(fs_buffer *b, uintptr_t a0, uintptr_t a1, uintptr_t a2);
} fs_buffer_ops;

/* The buffer object. The owner allocates it (usually static) and passes
 * the data areas to fs_buffer_init; the fields are private to fs_buffer. */
struct fs_buffer {
  const fs_buffer_ops *ops;
  fs_pm_base *pm;
  uint32_t depth;
  uint32_t dirty;          /* dirty buffers plus changed bitmap clusters */
  uint32_t cluster_size;
  uint32_t cluster_count;
  uint32_t bitmap_start;
  uint32_t bitmap_clusters;
  uint32_t hint;           /* bitmap search hint (word index) */
  uint8_t *bitmap;         /* FS_BUFFER_BITMAP_BYTES, set bit = free */
  uint32_t bitmap_changed[4];
  uint32_t counters[FS_PM_COUNTER_COUNT];
  uint32_t counters_changed;
  uint32_t clock;
  uint32_t hash_mask;
  fs_buffer_slot slots[FS_BUFFER_COUNT];
  fs_buffer_cursor list;   /* current deferred-free list page */
  fs_buffer_cursor tree[FS_BUFFER_TREE_LEVELS];
  uint32_t tree_next[FS_BUFFER_TREE_LEVELS];
  uint32_t read_failures; /* cluster reads that met an unreadable page */
  uint32_t bitmap_unreadable; /* bitmap clusters kept out of use at load */
  /* Clusters freed by the transaction being built (more than
   * FS_BUFFER_FREED_NOW: all of them count as such). */
  uint32_t freed_now[FS_BUFFER_FREED_NOW];
  uint32_t freed_now_count;
};

/* Starts the cache on a page manager. data[i] are FS_BUFFER_COUNT areas of
 * one cluster each and bitmap one of FS_BUFFER_BITMAP_BYTES (null: the
 * layer's own static area), all 128-byte aligned. Loads the counters and
 * the bitmap, formatting the bitmap on a fresh store. */
void fs_buffer_init(fs_buffer *b, fs_pm_base *pm, uint32_t cluster_size,
                    uint8_t *const data[FS_BUFFER_COUNT], uint8_t *bitmap);

/* Direct calls, the same as the table's slots. */
uint32_t fs_buffer_cluster_size(fs_buffer *b);
uint32_t fs_buffer_begin(fs_buffer *b);
uint32_t fs_buffer_end(fs_buffer *b);
void fs_buffer_rollback(fs_buffer *b);
int fs_buffer_should_flush(fs_buffer *b);
void fs_buffer_flush_some(fs_buffer *b);
int fs_buffer_alloc_cluster(fs_buffer *b, uint32_t group, uint32_t *cluster);
const uint8_t *fs_buffer_read_cluster(fs_buffer *b, uint32_t cluster);
/* Cluster reads so far that met an unreadable page (they gave no view); a
 * caller compares it before and after its reads. */
uint32_t fs_buffer_read_failures(const fs_buffer *b);
/* Bitmap clusters that could not be read when the bitmap was loaded: their
 * clusters are all kept out of use. */
uint32_t fs_buffer_bitmap_unreadable(const fs_buffer *b);
/* Holds a cluster for writing: fill = 1 sets it to 0xFF bytes, fill = 0
 * keeps (reads) its contents, null when they cannot be read. The tag goes
 * with it to the page manager. */
uint8_t *fs_buffer_new_cluster(fs_buffer *b, uint32_t cluster, int fill, uint8_t tag);
void fs_buffer_release(fs_buffer *b, uint32_t cluster);
void fs_buffer_free_cluster(fs_buffer *b, uint32_t cluster, uint32_t group);
/* Pushes a cluster or tree (kind) onto the deferred-free list and releases
 * `count` clusters of the group's charge at once. */
void fs_buffer_free_later(fs_buffer *b, uint32_t cluster, uint32_t kind, uint32_t count,
                          uint32_t group);
void fs_buffer_free_uncharged(fs_buffer *b, uint32_t cluster);
uint32_t fs_buffer_get_counter(fs_buffer *b, uint32_t index);
void fs_buffer_set_counter(fs_buffer *b, uint32_t index, uint32_t value);
uint32_t fs_buffer_pending(fs_buffer *b);
uint32_t fs_buffer_cluster_count(fs_buffer *b);
uint32_t fs_buffer_committed(fs_buffer *b);
int fs_buffer_set_reservation(fs_buffer *b, uint32_t group, uint32_t bytes);
int fs_buffer_set_limit(fs_buffer *b, uint32_t group, uint32_t bytes);
/* Group figures in bytes (limit all ones = none). */
int fs_buffer_get_group(fs_buffer *b, uint32_t group, uint32_t *limit, uint32_t *reservation,
                        uint32_t *in_use);
int fs_buffer_move_charge(fs_buffer *b, uint32_t from, uint32_t to, uint32_t clusters);
int fs_buffer_full_gc_step(fs_buffer *b);
int fs_buffer_sync_step(fs_buffer *b);
/* Page-manager request slot 13 to 24 (buffer slots 24 to 35). */
int fs_buffer_pm_request(fs_buffer *b, unsigned pm_slot, uintptr_t a0, uintptr_t a1,
                         uintptr_t a2);

/* 1 when the deferred-free list has a page. */
int fs_buffer_has_deferred_frees(fs_buffer *b);

/* Frees at once every leaf-level cluster of a tree of index clusters
 * (root at root_level, leaves at leaf_level); the index clusters
 * themselves are not freed. Leaves are freed uncharged when `uncharged`,
 * else with the group's charge released. -> clusters freed. */
typedef struct fs_buffer_tree_ctx {
  fs_buffer *buf;
  uint32_t cluster_size;
} fs_buffer_tree_ctx;
uint32_t fs_buffer_free_tree_now(const fs_buffer_tree_ctx *ctx, uint32_t root,
                                 uint32_t root_level, uint32_t leaf_level, uint32_t group,
                                 int uncharged);

/* Test hooks: bitmap bit of a cluster (1 = free). */
int fs_buffer_cluster_is_free(const fs_buffer *b, uint32_t cluster);

#ifdef __cplusplus
}
#endif
#endif
