/*
 * Database of directory entries (`fs_db`): an ordered store of short keys
 * and values, kept as a B+ tree whose nodes are clusters of the buffer
 * cache (tag 4). The root cluster is buffer counter 2.
 *
 * Owner: the storage half of the flash file system. The node layer defines
 * what the keys and values hold.
 *
 * Order: byte-wise unsigned; a key that is a prefix of another sorts first.
 * Limits: key length + value length at most FS_DB_MAX_ENTRY_DATA (245),
 * and key + value + 2 at most half a node's data area (C - 18) / 2; a
 * larger entry stops the system.
 *
 * Every call runs inside a buffer transaction of the caller and returns
 * with no buffer held. A split that cannot get a cluster returns
 * FS_DB_ENOSPC (-1028, the buffer cache had no space) or FS_DB_EQUOTA
 * (-1122, the node group's limit): nodes already changed by that call stay
 * changed in the cache, so the caller must roll back its buffer
 * transaction (fs_buffer_rollback), as the node layer does for every
 * -1028.
 *
 * A node that cannot be read makes the call answer FS_DB_EIO (a cursor
 * that cannot be opened: null); a call that changed nodes before it met
 * the node leaves them changed in the cache, so the caller rolls back as
 * for -1028. Nothing read from an unreadable node is ever used.
 *
 * Cursors: FS_DB_CURSORS slots shared by all callers; a cursor follows its
 * entry while the tree changes under it (splits, merges, inserts and
 * deletes before it).
 *
 * Called under the file system's global lock.
 */
#ifndef FS_DB_H
#define FS_DB_H

#include <stdint.h>

#include "fs_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DB_CURSORS 5u
#define FS_DB_MAX_LEVELS 8u
#define FS_DB_PATH_SLOTS (2u * FS_DB_MAX_LEVELS + 2u)
#define FS_DB_HEADER_BYTES 18u
#define FS_DB_MAX_ENTRY_DATA 245u /* key + value, bytes */
#define FS_DB_NONE 0xFFFFFFFFu

/* Results. */
#define FS_DB_EXISTS (-1)      /* insert: key exists */
#define FS_DB_MISSING (-1)     /* replace, delete: no such key */
#define FS_DB_ENOENT (-1002)   /* lookup: not found */
#define FS_DB_ETOOSMALL (-1036) /* lookup: buffer too small (truncated copy) */
#define FS_DB_EBUF (-2)        /* cursor read: buffer smaller than the field */
#define FS_DB_EOF (-32768)     /* cursor past the last entry */
#define FS_DB_ENOSPC (-1028)
#define FS_DB_EQUOTA (-1122)
#define FS_DB_EIO (-1005)      /* a node on the way cannot be read (roll back) */

typedef struct fs_db fs_db;

typedef struct fs_db_cursor {
  fs_db *owner;
  uint32_t number;
  uint32_t leaf;   /* FS_DB_NONE when the slot is closed */
  uint32_t offset; /* in the leaf's entry area */
} fs_db_cursor;

typedef struct fs_db_path_slot {
  uint32_t cluster; /* FS_DB_NONE when empty */
  uint8_t *data;    /* held buffer (read or write view) */
  uint32_t for_write;
} fs_db_path_slot;

/* The database object; the fields are private to fs_db. */
struct fs_db {
  fs_buffer *buf;
  uint32_t root;
  uint32_t levels; /* levels above the leaves */
  uint32_t levels_unknown; /* the root could not be read yet */
  uint32_t path_used;
  uint32_t data_size;   /* D = cluster size - 18 */
  uint32_t split_limit; /* 2 D / 3 */
  uint32_t merge_limit; /* D / 3 */
  fs_db_path_slot path[FS_DB_PATH_SLOTS];
  uint32_t pos[FS_DB_MAX_LEVELS + 1];      /* leaf: entry offset; internal: child index */
  uint32_t children[FS_DB_MAX_LEVELS + 1]; /* internal: number of children */
  uint32_t found;
  uint32_t sep_len;
  uint8_t sep[FS_DB_MAX_ENTRY_DATA + 2 + 4];
  uint8_t item[FS_DB_MAX_ENTRY_DATA + 2 + 4]; /* entry or (separator, child) being inserted */
  uint8_t pull[FS_DB_MAX_ENTRY_DATA + 1];     /* separator pulled down by a merge */
  uint8_t *work; /* one cluster, from fs_malloc */
  uint32_t open_cursors;
  fs_db_cursor cursors[FS_DB_CURSORS];
};

/* Binds the buffer cache; creates an empty root leaf on a fresh store.
 * The work page comes from fs_malloc, so the pool must be ready. */
void fs_db_init(fs_db *db, fs_buffer *buf);

/* -> 0; FS_DB_EXISTS; FS_DB_ENOSPC / FS_DB_EQUOTA (roll back). */
int fs_db_insert(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                 uint32_t value_len, uint32_t group);
/* -> 0; FS_DB_MISSING; FS_DB_ENOSPC / FS_DB_EQUOTA (roll back). */
int fs_db_replace(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                  uint32_t value_len, uint32_t group);
/* -> 0; FS_DB_MISSING; FS_DB_EIO. */
int fs_db_delete(fs_db *db, const uint8_t *key, uint32_t key_len);
/* *len in: buffer size, out: the value's full length.
 * -> 0; FS_DB_ETOOSMALL (as much as fits copied); FS_DB_ENOENT. */
int fs_db_lookup(fs_db *db, const uint8_t *key, uint32_t key_len, uint8_t *buf, uint32_t *len);

/* Cursor on the first entry not below the key (key_len 0: the first
 * entry); null when all cursors are open. */
fs_db_cursor *fs_db_open_cursor(fs_db *db, const uint8_t *key, uint32_t key_len);
/* *len in: buffer size, out: the field's length.
 * -> 0; FS_DB_EBUF (nothing copied); FS_DB_EOF. */
int fs_db_cursor_key(fs_db_cursor *c, uint8_t *buf, uint32_t *len);
int fs_db_cursor_value(fs_db_cursor *c, uint8_t *buf, uint32_t *len);
/* -> 0, or -1 when already past the last entry. */
int fs_db_cursor_next(fs_db_cursor *c);
void fs_db_close_cursor(fs_db_cursor *c);

/* Format upgrade: clears the group field of every node (transactions of at
 * most 17 nodes). fs_db_init runs it when the pending flag is set. */
void fs_db_upgrade_clear_groups(fs_db *db);
void fs_db_set_upgrade_pending(int pending);

#ifdef __cplusplus
}
#endif
#endif
