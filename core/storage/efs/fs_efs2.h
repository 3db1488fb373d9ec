/*
 * Flash file system, upper half: the "EFS2" node layer shared between the
 * node operations (fs_inode*.cpp), the directory-entry names (fs_diname.cpp)
 * and the file data (fs_data.cpp).
 *
 * One instance exists (g_efs2); it owns the buffer cache and the database
 * objects and the page-manager fixture below them. Every change runs inside
 * a node-layer transaction (fs_efs2_begin / fs_efs2_commit, or
 * fs_efs2_rollback on failure); failures propagate as negative codes, and an
 * operation that gets -1028 or -1122 from below rolls back and discards the
 * vnodes it changed. A cluster that cannot be read gives no view (the
 * buffer cache counts the failed read); every helper then goes on without
 * using it, and the outermost commit of a transaction during which a read
 * failed rolls back and answers -1005 (EFS_EIO), so nothing built on a page
 * that could not be read reaches flash. All of it runs under the global
 * file-system lock.
 */
#ifndef FS_EFS2_H
#define FS_EFS2_H

#include <cstdint>

#include "fs_buffer.h"
#include "fs_db.h"
#include "fs_vnode.h"

constexpr uint32_t kEfs2InfoMagic = 0xA7B93EA0u;
constexpr uint32_t kEfs2InfoVersion = 6;
constexpr uint32_t kEfs2InfoBytes = 40;
constexpr uint32_t kEfs2Direct = 13;
constexpr uint32_t kEfs2Pointers = 16;
constexpr uint32_t kEfs2MaxTransferClusters = 16;
constexpr uint32_t kEfs2ValueMax = 137;
constexpr uint32_t kEfs2KeyMax = 262;
constexpr uint32_t kEfs2LinkMax = 107;

// Info block offsets.
enum : uint32_t {
  kInfoMagic = 0, kInfoVersion = 4, kInfoOnes = 8, kInfoNextInode = 12, kInfoFreeInode = 16,
  kInfoRoot = 20, kInfoDeferPass = 24, kInfoDeferStarted = 25, kInfoDeferGroup = 26,
  kInfoPending = 28,  // three u32 roots: single, double, triple
};

// Inode offsets.
enum : uint32_t {
  kInoMode = 0, kInoNlink = 2, kInoSize = 8, kInoUid = 12, kInoGid = 14, kInoGen = 16,
  kInoBlocks = 20, kInoMtime = 24, kInoCtime = 28, kInoAtime = 32, kInoPtrs = 64,
};

// Directory-entry value types.
constexpr uint8_t kValInode = 'i';
constexpr uint8_t kValInline = 'N';
constexpr uint8_t kValItem = 'n';
constexpr uint8_t kValSymlink = 's';
constexpr uint8_t kValLongName = 'L';
constexpr uint32_t kInlineHeader = 9;  // 'N', perms u16, gid u16, time u32
constexpr uint32_t kItemHeader = 3;    // 'n', perms u16

struct fs_efs2_inst {
  fs_mount_inst base;
  fs_vnode *root;
  fs_buffer *buf;
  fs_db *db;
  uint32_t csize;
  uint32_t max_transfer;
  uint32_t csize_log2;
  uint32_t ptr_mask;
  uint32_t ptr_shift;
  uint32_t ndirect;
  uint32_t P;
  uint32_t P2;
  uint32_t P3;
  uint32_t depth;
  uint32_t info_cluster;
  uint8_t info[kEfs2InfoBytes];
  uint8_t info_at_begin[kEfs2InfoBytes]; /* the info block as the outermost transaction found it */
  uint32_t failures_at_begin;            /* the buffer cache's failed reads then */
  uint32_t info_changed;
  fs_efs2_inode scratch;
  uint8_t inode_shift;
  uint32_t inode_mask;
  uint32_t formatted; /* this mount made the root afresh */
};

extern fs_efs2_inst g_efs2;

// ---- little-endian fields -------------------------------------------------
inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t ino32(const fs_vnode *v, uint32_t off) { return le32(v->body.inode + off); }
inline uint16_t ino16(const fs_vnode *v, uint32_t off) { return le16(v->body.inode + off); }
inline void ino_set32(fs_vnode *v, uint32_t off, uint32_t x) {
  put32(v->body.inode + off, x);
  v->dirty = 1;
}
inline void ino_set16(fs_vnode *v, uint32_t off, uint32_t x) {
  put16(v->body.inode + off, x);
  v->dirty = 1;
}
inline uint32_t ino_ptr(const fs_vnode *v, uint32_t i) { return ino32(v, kInoPtrs + 4 * i); }
inline void ino_set_ptr(fs_vnode *v, uint32_t i, uint32_t c) { ino_set32(v, kInoPtrs + 4 * i, c); }

inline uint32_t info32(uint32_t off) { return le32(g_efs2.info + off); }
inline void info_set32(uint32_t off, uint32_t v) {
  put32(g_efs2.info + off, v);
  g_efs2.info_changed = 1;
}

// ---- node layer (fs_inode*.cpp) ---------------------------------------------
void fs_efs2_register();
void fs_efs2_begin();
// -> 0, or -EFS_EIO after rolling back (a read failed during the outermost
// transaction).
int fs_efs2_commit();
void fs_efs2_rollback();
void fs_efs2_store_info();
uint32_t fs_efs2_now();
// 1 when the last mount found no file system and made a fresh one.
int fs_efs2_formatted();
const fs_vnode_ops *fs_efs2_ops_for(uint16_t mode);
fs_vnode *fs_efs2_new_inode(fs_mount_inst *inst, uint16_t mode, uint16_t gid, uint16_t uid);
// Erases what the next mount of the device looks for first (the page
// manager's log region, or the test device's own); -> 0, or -1 when no
// device was started.
int efs_device_erase_log_region();

// ---- file data (fs_data.cpp) -------------------------------------------------
int32_t fs_efs2_data_read(fs_vnode *v, uint32_t pos, void *buf, uint32_t count);
// Writes inside the caller's transaction; -1028 / -1122 when a cluster could
// not be had (the caller rolls back).
int32_t fs_efs2_data_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count);
// Shortens (or lengthens) inside the caller's transaction.
int fs_efs2_data_truncate(fs_vnode *v, uint32_t length);
// One step of the deferred deletion; called by every outermost commit.
void fs_efs2_deferred_free();

// ---- directory-entry names (fs_diname.cpp) ---------------------------------
uint32_t fs_efs2_name_key(uint32_t dir_inum, const char *name, uint32_t len, int *is_long);
int fs_efs2_entry_store(fs_db *db, const char *name, uint32_t len, uint32_t dir_inum,
                        const uint8_t *value, uint32_t value_len, uint32_t group, int replace,
                        int *is_new);
int fs_efs2_entry_lookup(fs_db *db, const char *name, uint32_t len, uint32_t dir_inum);
int fs_efs2_key_lookup(fs_db *db, const uint8_t *key, uint32_t key_len);
void fs_efs2_last_key(const uint8_t **key, uint32_t *len);
void fs_efs2_last_value(const uint8_t **value, uint32_t *len);
int fs_efs2_entry_remove(fs_db *db, const char *name, uint32_t len, uint32_t dir_inum);
int fs_efs2_key_remove(fs_db *db, const uint8_t *key, uint32_t key_len);
fs_db_cursor *fs_efs2_dir_open(fs_db *db, uint32_t dir_inum);
int fs_efs2_dir_read(fs_db_cursor *c, uint32_t dir_inum, efs_dirent *ent);
int fs_efs2_dir_close(fs_db_cursor *c);

#endif
