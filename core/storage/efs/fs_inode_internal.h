/*
 * "EFS2" node layer, private to its four files: the shared value buffer,
 * the node-operation tables and the helpers every node operation uses.
 *
 *   fs_inode.cpp        inodes, directory entries, instance operations and
 *                       the node layer's transactions
 *   fs_inode_dir.cpp    directory operations
 *   fs_inode_file.cpp   status, regular files, symbolic links, inline files
 *                       and items
 *   fs_inode_mount.cpp  pass-through and maintenance operations, the
 *                       operation tables, the device and the mount
 *
 * Everything here runs under the global file-system lock (fs_efs2.h); the
 * value buffer is shared and valid only inside one node operation.
 */
#ifndef FS_INODE_INTERNAL_H
#define FS_INODE_INTERNAL_H

#include <cstdint>

#include "fs_efs2.h"

namespace efs2 {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint16_t kLinkMode = 0xA1FF;

inline fs_efs2_inst &I = g_efs2;

// The node-operation tables, by node kind (filled at each mount).
extern fs_vnode_ops g_dir_ops, g_reg_ops, g_link_ops, g_item_ops, g_special_ops;

// The value of the last entry_value (or of an entry being built).
extern uint8_t g_val[kEfs2ValueMax];
// Whether the last entry_value met a node it could not read.
extern bool g_val_eio;

inline uint16_t kind_of(const fs_vnode *v) { return v->mode & EFS_S_IFMT; }
inline bool inode_form(const fs_vnode *v) { return v->inum != kNone; }
inline uint16_t dir_gid(const fs_vnode *d) { return inode_form(d) ? ino16(d, kInoGid) : 0; }
inline uint16_t dir_uid(const fs_vnode *d) { return inode_form(d) ? ino16(d, kInoUid) : 0; }
inline void dir_size_add(fs_vnode *d, int32_t delta) {
  ino_set32(d, kInoSize, ino32(d, kInoSize) + static_cast<uint32_t>(delta));
}

// Makes a vnode unfindable without storing anything (its node is gone).
void retire(fs_vnode *v);
// After a rollback: the in-memory copy goes back to what is stored.
void reload(fs_vnode *v);
// Rolls the operation's transaction back, reloads the vnodes it changed
// and answers rc.
int fail_rollback(int rc, fs_vnode *a = nullptr, fs_vnode *b = nullptr, fs_vnode *c = nullptr,
                  fs_vnode *d = nullptr);
// Ends an operation's transaction with `result`. When a read met a page
// that cannot be read during it, the commit rolls back instead (nothing
// computed from such a page reaches flash): the vnodes it changed go back
// to what is stored and the operation answers the I/O error.
int finish(int result, fs_vnode *a = nullptr, fs_vnode *b = nullptr, fs_vnode *c = nullptr,
           fs_vnode *d = nullptr);

// Reads during an operation that changes nothing: when one met a page that
// cannot be read, what the operation found (a missing entry, a value) is
// not to be trusted and it answers the I/O error.
struct IoWatch {
  uint32_t failures = fs_buffer_read_failures(I.buf);
  bool failed() const { return fs_buffer_read_failures(I.buf) != failures; }
  int result(int rc) const { return failed() ? -EFS_EIO : rc; }
};

// ---- entries (fs_inode.cpp) ----
// Adds an 'i' entry for node under name in dir (link count and sizes).
int link_in(fs_vnode *dir, const char *name, uint32_t len, fs_vnode *node);
// Removes name from dir; node (may be null for entry nodes) loses a link,
// and at 0 links its data and inode are freed and the vnode retired.
void unlink_in(fs_vnode *dir, const char *name, uint32_t len, fs_vnode *node);
// The stored value of an entry vnode, copied into g_val; 0 when it cannot
// be had (entry_missing tells why).
uint32_t entry_value(const fs_vnode *v);
// The answer for an entry vnode whose value entry_value could not give.
int entry_missing();
// Data of an inline file or item in g_val: offset and length.
void item_data(uint32_t vlen, uint32_t *off, uint32_t *len);
int replace_entry_value(fs_vnode *v, const uint8_t *val, uint32_t len);

// ---- instance operations (fs_inode.cpp) ----
int fs_efs2_read_inode(fs_mount_inst *, fs_vnode *v, uint32_t inum);
int fs_efs2_write_inode(fs_mount_inst *, fs_vnode *v);
int fs_efs2_load_entry(fs_mount_inst *, fs_vnode *v, uint16_t, const uint8_t *key, uint32_t klen);
int fs_efs2_stop(fs_mount_inst *);
int fs_efs2_get_root(fs_mount_inst *, fs_vnode **root);

// ---- directory operations (fs_inode_dir.cpp) ----
int dir_lookup(fs_lookup_rec *rec);
int dir_create(fs_lookup_rec *rec, uint16_t mode);
int dir_link(fs_lookup_rec *rec);
int dir_unlink(fs_lookup_rec *rec);
int dir_mkdir(fs_lookup_rec *rec, uint16_t mode);
int dir_rmdir(fs_lookup_rec *rec);
int dir_rename(fs_lookup_rec *from, fs_lookup_rec *to);
int dir_symlink(fs_lookup_rec *rec, const char *text);
int dir_item_write(fs_lookup_rec *rec, const void *data, uint32_t len, uint16_t mode);
int dir_mknod(fs_lookup_rec *rec, uint16_t mode, uint32_t dev);
void *dir_opendir(fs_vnode *v);
int dir_readdir(fs_vnode *v, void *it, efs_dirent *e);
int dir_closedir(fs_vnode *, void *it);

// ---- status, files, links and items (fs_inode_file.cpp) ----
int inode_getstat(fs_vnode *v, struct efs_stat *st);
int entry_getstat(fs_vnode *v, struct efs_stat *st);
int inode_getsize(fs_vnode *v, uint32_t *size);
int any_statvfs(fs_vnode *, struct efs_statvfs *s);
int32_t reg_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count, uint32_t oflag);
int32_t reg_read(fs_vnode *v, uint32_t pos, void *buf, uint32_t count);
int reg_truncate(fs_vnode *v, uint32_t length);
int inode_chmod(fs_lookup_rec *rec, uint16_t mode);
int inode_chown(fs_vnode *v, int32_t uid, int32_t gid);
int inode_set_times(fs_vnode *v, const uint32_t *times);
int link_readlink(fs_vnode *v, char *buf, uint32_t size);
int32_t item_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count, uint32_t oflag);
int32_t item_fread(fs_vnode *v, uint32_t pos, void *buf, uint32_t count);
int item_truncate(fs_vnode *v, uint32_t length);
int item_getsize(fs_vnode *v, uint32_t *size);
int item_read(fs_vnode *v, void *data, uint32_t len);
int item_chmod(fs_lookup_rec *rec, uint16_t mode);
int item_chown(fs_vnode *v, int32_t uid, int32_t gid);

}  // namespace efs2

#endif
