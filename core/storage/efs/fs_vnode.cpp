// Vnode pool: 35 in-memory nodes on a singly linked free list.
//
// Invariants: a vnode is in use exactly while its mode is non-zero; an
// in-use vnode has a reference count of at least 1 and is not on the free
// list. When the count drops to 0 the inode copy must already be stored
// (dirty flag clear): freeing a dirty vnode would lose a change, so it stops
// the system. Vnodes are not cached past their last reference.
//
// Runs under the global file-system lock.
#include <cstring>

#include "err.h"
#include "fs_vnode.h"

namespace {

constexpr const char *kFile = "fs_vnode";

fs_vnode g_pool[kFsVnodePoolSize];
fs_vnode *g_free;
// Entries below this index have never been handed out since the pool's
// start and are on no list: they are taken from the top down once the free
// list is empty, so an entry's page is first written when it is first used.
uint32_t g_unused;

void push_free(fs_vnode *v) {
  v->free_next = g_free;
  g_free = v;
}

// ---- default node operations: -1001 for 0-3, 26, 27; 0 for 9; -5 else ----
constexpr int kPerm = -EFS_EPERM;
constexpr int kInval = -EFS_EINVAL;

int d_lookup(fs_lookup_rec *) { return kPerm; }
int d_create(fs_lookup_rec *, uint16_t) { return kPerm; }
int d_rec(fs_lookup_rec *) { return kPerm; }
int32_t d_write(fs_vnode *, uint32_t, const void *, uint32_t, uint32_t) { return kInval; }
int32_t d_read(fs_vnode *, uint32_t, void *, uint32_t) { return kInval; }
int d_v_u32(fs_vnode *, uint32_t) { return kInval; }
int d_rec_mode(fs_lookup_rec *, uint16_t) { return kInval; }
int d_rec_inval(fs_lookup_rec *) { return kInval; }
void *d_opendir(fs_vnode *) { return nullptr; }
int d_readdir(fs_vnode *, void *, efs_dirent *) { return kInval; }
int d_closedir(fs_vnode *, void *) { return kInval; }
int d_getstat(fs_vnode *, struct efs_stat *) { return kInval; }
int d_getsize(fs_vnode *, uint32_t *) { return kInval; }
int d_rename(fs_lookup_rec *, fs_lookup_rec *) { return kInval; }
int d_symlink(fs_lookup_rec *, const char *) { return kInval; }
int d_readlink(fs_vnode *, char *, uint32_t) { return kInval; }
int d_statvfs(fs_vnode *, struct efs_statvfs *) { return kInval; }
int d_item_write(fs_lookup_rec *, const void *, uint32_t, uint16_t) { return kInval; }
int d_item_read(fs_vnode *, void *, uint32_t) { return kInval; }
int d_mknod(fs_lookup_rec *, uint16_t, uint32_t) { return kInval; }
int d_chown(fs_vnode *, int32_t, int32_t) { return kInval; }
int d_group(fs_vnode *, uint32_t, uint32_t) { return kInval; }
int d_group_info(fs_vnode *, uint32_t, uint32_t *) { return kInval; }
int d_maint(fs_vnode *) { return kPerm; }
int d_times(fs_vnode *, const uint32_t *) { return kInval; }
int d_generic(fs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return kInval; }
int d_devinfo(fs_vnode *, efs_device_info *) { return kInval; }
int d_chunk(fs_vnode *, void *, uint32_t) { return kInval; }
int d_flush(fs_vnode *) { return kInval; }

bool same_key(const fs_vnode &v, const uint8_t *key, uint32_t len) {
  return v.body.entry.key_len == len && std::memcmp(v.body.entry.key, key, len) == 0;
}

}  // namespace

void fs_vnode_default_ops(fs_vnode_ops *o) {
  o->lookup = d_lookup;
  o->create = d_create;
  o->link = d_rec;
  o->unlink = d_rec;
  o->write = d_write;
  o->read = d_read;
  o->truncate = d_v_u32;
  o->mkdir = d_rec_mode;
  o->rmdir = d_rec_inval;
  o->opendir = d_opendir;
  o->readdir = d_readdir;
  o->closedir = d_closedir;
  o->getstat = d_getstat;
  o->getsize = d_getsize;
  o->rename = d_rename;
  o->symlink = d_symlink;
  o->readlink = d_readlink;
  o->statvfs = d_statvfs;
  o->item_write = d_item_write;
  o->item_read = d_item_read;
  o->mknod = d_mknod;
  o->chmod = d_rec_mode;
  o->chown = d_chown;
  o->set_reservation = d_group;
  o->set_quota = d_group;
  o->get_group_info = d_group_info;
  o->gc_step = d_maint;
  o->sync_step = d_maint;
  o->set_times = d_times;
  o->set_mtime = d_times;
  for (auto &f : o->sync_ops) f = d_generic;
  o->device_info = d_devinfo;
  o->factory_chunk = d_chunk;
  o->flush = d_flush;
  for (auto &f : o->spare) f = d_generic;
  for (auto &f : o->passthrough) f = d_generic;
}

void fs_vnode_pool_init() {
  g_free = nullptr;
  g_unused = kFsVnodePoolSize;  // the last entry is handed out first
  // An entry the last mount left in use is cleared; one that reads as free
  // already is not written.
  for (auto &v : g_pool)
    if (v.refs || v.inst || v.mode || v.dirty) {
      v.refs = 0;
      v.inst = nullptr;
      v.mode = 0;
      v.dirty = 0;
    }
}

fs_vnode *fs_vnode_alloc() {
  fs_vnode *v = g_free;
  if (v) {
    g_free = v->free_next;
  } else {
    if (g_unused == 0) return nullptr;
    v = &g_pool[--g_unused];
  }
  std::memset(v, 0, sizeof *v);
  v->refs = 1;
  return v;
}

void fs_vnode_ref(fs_vnode *v) { v->refs++; }

int32_t fs_vnode_refcount(const fs_vnode *v) { return v->refs; }

void fs_vnode_unref(fs_vnode *v) {
  if (!v) return;
  if (v->refs <= 0) ERR_FATAL_AT(kFile, __LINE__, v->refs, v->inum, 0);
  if (--v->refs > 0) return;
  if (v->dirty) ERR_FATAL_AT(kFile, __LINE__, v->inum, v->mode, 0);
  if (v->inst && v->inst->ops->release) v->inst->ops->release(v->inst, v);
  v->mode = 0;
  push_free(v);
}

uint32_t fs_vnode_in_use() {
  uint32_t n = 0;
  for (const auto &v : g_pool) n += v.mode != 0;
  return n;
}

fs_vnode *fs_vnode_lookup(fs_mount_inst *inst, uint16_t dev, uint32_t inum) {
  for (auto &v : g_pool) {
    if (v.mode && v.dev == dev && v.inum == inum) {
      fs_vnode_ref(&v);
      return &v;
    }
  }
  if (!inst->ops->read_inode) return nullptr;
  fs_vnode *v = fs_vnode_alloc();
  if (!v) return nullptr;
  v->inst = inst;
  v->dev = dev;
  v->inum = inum;
  v->dirty = 0;
  if (inst->ops->read_inode(inst, v, inum) != 0 || v->mode == 0) {
    v->mode = v->mode ? v->mode : 1;  // in use until dropped
    v->inst = nullptr;
    fs_vnode_unref(v);
    return nullptr;
  }
  return v;
}

fs_vnode *fs_vnode_lookup_entry(fs_mount_inst *inst, uint16_t dev, uint16_t mode,
                                const uint8_t *key, uint32_t key_len) {
  if (key_len > kFsEntryKeyMax) return nullptr;
  for (auto &v : g_pool) {
    if (v.mode && v.dev == dev && v.inum == kFsNoInode && same_key(v, key, key_len) &&
        (mode == 0 || (v.mode & EFS_S_IFMT) == (mode & EFS_S_IFMT))) {
      fs_vnode_ref(&v);
      return &v;
    }
  }
  if (!inst->ops->load_entry) return nullptr;
  fs_vnode *v = fs_vnode_alloc();
  if (!v) return nullptr;
  v->inst = inst;
  v->dev = dev;
  v->inum = kFsNoInode;
  if (inst->ops->load_entry(inst, v, mode, key, key_len) != 0 || v->mode == 0) {
    v->mode = v->mode ? v->mode : 1;
    v->inst = nullptr;
    fs_vnode_unref(v);
    return nullptr;
  }
  return v;
}

void fs_vnode_writeback(fs_vnode *v) {
  if (v && v->dirty) {
    v->inst->ops->write_inode(v->inst, v);
    v->dirty = 0;
  }
}

void fs_vnode_discard(fs_vnode *v) {
  if (!v) return;
  if (v->refs == 1) {
    if (v->inst && v->inst->ops->release) ERR_FATAL_AT(kFile, __LINE__, v->inum, 0, 0);
    v->dirty = 0;
    v->dev = kFsDeadDevice;
    v->inum = kFsNoInode;
    fs_vnode_unref(v);
    return;
  }
  int rc;
  if (v->inum != kFsNoInode) {
    rc = v->inst->ops->read_inode(v->inst, v, v->inum);
  } else {
    uint8_t key[kFsEntryKeyMax];
    const uint32_t len = v->body.entry.key_len;
    std::memcpy(key, v->body.entry.key, len);
    rc = v->inst->ops->load_entry(v->inst, v, v->mode, key, len);
  }
  if (rc != 0) ERR_FATAL_AT(kFile, __LINE__, v->inum, static_cast<uint32_t>(rc), 0);
  v->dirty = 0;
  fs_vnode_unref(v);
}

void fs_vnode_move(fs_vnode *dst, fs_vnode *src) {
  if (src->refs != 1) ERR_FATAL_AT(kFile, __LINE__, src->refs, src->inum, 0);
  const int32_t refs = dst->refs;
  fs_vnode *const next = dst->free_next;
  std::memcpy(dst, src, sizeof *dst);
  dst->refs = refs;
  dst->free_next = next;
  // The source now shares the destination's identity; retire it without
  // writing anything back.
  src->dirty = 0;
  src->dev = kFsDeadDevice;
  src->inum = kFsNoInode;
  fs_vnode_unref(src);
}

void fs_lookup_release(fs_lookup_rec *rec) {
  if (rec->target) fs_vnode_unref(rec->target);
  if (rec->parent) fs_vnode_unref(rec->parent);
  rec->target = nullptr;
  rec->parent = nullptr;
}

void fs_util_memcpy(void *dst, size_t dst_size, const void *src, size_t count) {
  if (!dst || !src) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if (count && d < s + count && s < d + count) ERR_FATAL_AT(kFile, __LINE__, count, 0, 0);
  if (count > dst_size) ERR_FATAL_AT(kFile, __LINE__, count, dst_size, 0);
  std::memcpy(d, s, count);
}

void fs_util_memmove(void *dst, size_t dst_size, const void *src, size_t count) {
  if (!dst || !src) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (count > dst_size) ERR_FATAL_AT(kFile, __LINE__, count, dst_size, 0);
  std::memmove(dst, src, count);
}
