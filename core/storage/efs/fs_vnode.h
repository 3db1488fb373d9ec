/*
 * Flash file system, upper half: vnodes, node-operation tables, the lookup
 * record and the instance-operation table of a mounted file system.
 *
 * Ownership: the 35 vnodes live in one static pool (fs_vnode.cpp). A vnode
 * is in use while its mode is non-zero; every holder owns one reference and
 * drops it with fs_vnode_unref. The lookup record owns the references to its
 * parent and target until the caller drops them. Everything here runs under
 * the global file-system lock; nothing here allocates.
 */
#ifndef FS_VNODE_H
#define FS_VNODE_H

#include <cstddef>
#include <cstdint>

#include "efs.h"

struct fs_vnode;
struct fs_lookup_rec;
struct fs_mount_inst;

constexpr uint32_t kFsVnodePoolSize = 35;
constexpr uint32_t kFsInodeBytes = 128;
// A stored inode of the flash file system: 128 little-endian bytes, laid
// out as the inode offsets of fs_efs2.h say.
using fs_efs2_inode = uint8_t[kFsInodeBytes];
constexpr uint32_t kFsEntryKeyMax = 108;
constexpr uint32_t kFsNoInode = 0xFFFFFFFFu;
constexpr uint16_t kFsDeadDevice = 0xFFFF;
constexpr uint32_t kFsNodeOpSlots = 47;

using fs_op_generic = int (*)(fs_vnode *v, uintptr_t a, uintptr_t b, uintptr_t c);

// The 47 node operations, in slot order. Negative results are negated codes.
struct fs_vnode_ops {
  int (*lookup)(fs_lookup_rec *rec);                                           // 0
  int (*create)(fs_lookup_rec *rec, uint16_t mode);                            // 1
  int (*link)(fs_lookup_rec *rec);                                             // 2
  int (*unlink)(fs_lookup_rec *rec);                                           // 3
  int32_t (*write)(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count,
                   uint32_t oflag);                                            // 4
  int32_t (*read)(fs_vnode *v, uint32_t pos, void *buf, uint32_t count);       // 5
  int (*truncate)(fs_vnode *v, uint32_t length);                               // 6
  int (*mkdir)(fs_lookup_rec *rec, uint16_t mode);                             // 7
  int (*rmdir)(fs_lookup_rec *rec);                                            // 8
  void *(*opendir)(fs_vnode *v);                                               // 9
  int (*readdir)(fs_vnode *v, void *iter, efs_dirent *ent);                    // 10
  int (*closedir)(fs_vnode *v, void *iter);                                    // 11
  int (*getstat)(fs_vnode *v, struct efs_stat *st);                                   // 12
  int (*getsize)(fs_vnode *v, uint32_t *size);                                 // 13
  int (*rename)(fs_lookup_rec *from, fs_lookup_rec *to);                       // 14
  int (*symlink)(fs_lookup_rec *rec, const char *text);                        // 15
  int (*readlink)(fs_vnode *v, char *buf, uint32_t size);                      // 16
  int (*statvfs)(fs_vnode *v, struct efs_statvfs *out);                               // 17
  int (*item_write)(fs_lookup_rec *rec, const void *data, uint32_t len,
                    uint16_t mode);                                            // 18
  int (*item_read)(fs_vnode *v, void *data, uint32_t len);                     // 19
  int (*mknod)(fs_lookup_rec *rec, uint16_t mode, uint32_t dev);               // 20
  int (*chmod)(fs_lookup_rec *rec, uint16_t mode);                             // 21
  int (*chown)(fs_vnode *v, int32_t uid, int32_t gid);                         // 22
  int (*set_reservation)(fs_vnode *v, uint32_t group, uint32_t bytes);         // 23
  int (*set_quota)(fs_vnode *v, uint32_t group, uint32_t bytes);               // 24
  int (*get_group_info)(fs_vnode *v, uint32_t group, uint32_t out[3]);         // 25
  int (*gc_step)(fs_vnode *v);                                                 // 26
  int (*sync_step)(fs_vnode *v);                                               // 27
  int (*set_times)(fs_vnode *v, const uint32_t *times);                        // 28
  int (*set_mtime)(fs_vnode *v, const uint32_t *times);                        // 29
  fs_op_generic sync_ops[5];  // 30 start, 31 wait, 32 end, 33 start async, 34 status
  int (*device_info)(fs_vnode *v, efs_device_info *info);                      // 35
  int (*factory_chunk)(fs_vnode *v, void *buf, uint32_t len);                  // 36
  int (*flush)(fs_vnode *v);                                                   // 37
  fs_op_generic spare[2];                                                      // 38, 39
  fs_op_generic passthrough[7];                                                // 40..46
};

// Node operations 30..34: the sync requests.
enum : uint32_t { kFsSyncStart = 0, kFsSyncWait = 1, kFsSyncEnd = 2, kFsSyncAsync = 3,
                  kFsSyncStatus = 4 };

// Instance operations of a file-system type.
struct fs_mount_ops {
  int (*start)(fs_mount_inst *inst, const void *arg);
  int (*stop)(fs_mount_inst *inst);
  int (*get_root)(fs_mount_inst *inst, fs_vnode **root);
  fs_vnode *(*new_inode)(fs_mount_inst *inst, uint16_t mode, uint16_t gid, uint16_t uid);
  int (*write_inode)(fs_mount_inst *inst, fs_vnode *v);
  int (*read_inode)(fs_mount_inst *inst, fs_vnode *v, uint32_t inum);
  int (*load_entry)(fs_mount_inst *inst, fs_vnode *v, uint16_t mode, const uint8_t *key,
                    uint32_t key_len);
  void (*release)(fs_mount_inst *inst, fs_vnode *v);
};

// Every instance begins with these fields.
struct fs_mount_inst {
  const fs_mount_ops *ops;
  uint16_t dev;
  uint32_t mount_count;
};

struct fs_vnode_entry_body {
  uint32_t key_len;
  uint8_t key[kFsEntryKeyMax];
  uint16_t uid;
  uint16_t gid;
};

struct fs_vnode {
  fs_mount_inst *inst;
  uint16_t dev;
  uint32_t inum;
  uint16_t mode;
  uint32_t dirty;
  const fs_vnode_ops *ops;
  fs_vnode *free_next;
  int32_t refs;
  union {
    fs_efs2_inode inode;         // inode form: copy of the stored inode
    fs_vnode_entry_body entry;   // entry form (inum == kFsNoInode)
  } body;
};

struct fs_lookup_rec {
  char *path;
  const char *name;
  uint32_t name_len;
  fs_vnode *parent;
  fs_vnode *target;
  char buf[EFS_PATH_MAX + 1];
};

constexpr uint32_t kFsLookupCreate = EFS_O_CREAT;
constexpr uint32_t kFsLookupExcl = EFS_O_EXCL;
constexpr uint32_t kFsLookupNoFollow = EFS_O_NOFOLLOW;

void fs_vnode_pool_init();
fs_vnode *fs_vnode_alloc();
void fs_vnode_ref(fs_vnode *v);
void fs_vnode_unref(fs_vnode *v);
int32_t fs_vnode_refcount(const fs_vnode *v);
fs_vnode *fs_vnode_lookup(fs_mount_inst *inst, uint16_t dev, uint32_t inum);
fs_vnode *fs_vnode_lookup_entry(fs_mount_inst *inst, uint16_t dev, uint16_t mode,
                                const uint8_t *key, uint32_t key_len);
void fs_vnode_writeback(fs_vnode *v);
void fs_vnode_discard(fs_vnode *v);
void fs_vnode_move(fs_vnode *dst, fs_vnode *src);
void fs_vnode_default_ops(fs_vnode_ops *ops);
uint32_t fs_vnode_in_use();  // vnodes with a non-zero mode (tests, leak checks)

// Drops and clears the parent and target of a record (either may be null).
void fs_lookup_release(fs_lookup_rec *rec);
int fs_namei(fs_lookup_rec *rec, const char *path, uint32_t flags);

// Bounded copies that stop the system on misuse.
void fs_util_memcpy(void *dst, size_t dst_size, const void *src, size_t count);
void fs_util_memmove(void *dst, size_t dst_size, const void *src, size_t count);

#endif
