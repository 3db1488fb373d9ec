// "EFS2" node layer: directories, regular files, inline files, items,
// symbolic links and special nodes over the database (directory entries)
// and the buffer cache (inodes and file data).
//
// Ownership: the single instance g_efs2 owns the page-manager fixture, the
// buffer cache and the database objects; their page buffers come from the
// start-up buffer pool (fs_malloc) and live until power-off.
//
// Transactions: each node operation that changes anything begins one
// transaction, stores every vnode it changed (fs_vnode_writeback) and
// commits; internal helpers never begin or end one. On a failure from below
// (-1028, -1122) the operation rolls back, re-reads the vnodes it changed
// and retires the ones it created, so no in-memory node keeps a change that
// was not stored.
//
// Runs under the global file-system lock; the value buffer is shared.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "fs_counters.h"
#include "fs_efs2.h"
#include "fs_mount.h"
#include "fs_device.h"
#include "fs_pm.h"
#include "hw/nand.h"
#include "msg.h"

fs_efs2_inst g_efs2;

namespace {

constexpr const char *kFile = "fs_inode";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxPageBytes = 2048;
constexpr uint32_t kPageAlign = 128;
constexpr uint16_t kRootMode = 0x41FF;
constexpr uint16_t kLinkMode = 0xA1FF;
constexpr uint32_t kUnsetClockSec = 630720000u;  // a clock below this was never set
constexpr uint32_t kEpochOffsetSec = 315964800u;

fs_efs2_inst &I = g_efs2;
// The device the mounts open; null: the flash partition.
const efs_device_source *g_source = nullptr;
fs_buffer g_buffer;
fs_db g_db;

fs_vnode_ops g_dir_ops, g_reg_ops, g_link_ops, g_item_ops, g_special_ops;

uint8_t g_val[kEfs2ValueMax];

uint16_t kind_of(const fs_vnode *v) { return v->mode & EFS_S_IFMT; }
bool inode_form(const fs_vnode *v) { return v->inum != kNone; }
uint16_t dir_gid(const fs_vnode *d) { return inode_form(d) ? ino16(d, kInoGid) : 0; }
uint16_t dir_uid(const fs_vnode *d) { return inode_form(d) ? ino16(d, kInoUid) : 0; }

void dir_size_add(fs_vnode *d, int32_t delta) {
  ino_set32(d, kInoSize, ino32(d, kInoSize) + static_cast<uint32_t>(delta));
}

// Makes a vnode unfindable without storing anything (its node is gone).
void retire(fs_vnode *v) {
  v->dirty = 0;
  v->dev = kFsDeadDevice;
}

// After a rollback: the in-memory copy goes back to what is stored.
void reload(fs_vnode *v) {
  if (!v || v->dev == kFsDeadDevice) return;
  if (inode_form(v)) v->inst->ops->read_inode(v->inst, v, v->inum);
  v->dirty = 0;
}

int fail_rollback(int rc, fs_vnode *a = nullptr, fs_vnode *b = nullptr, fs_vnode *c = nullptr,
                  fs_vnode *d = nullptr) {
  fs_efs2_rollback();
  reload(a);
  reload(b);
  reload(c);
  reload(d);
  return rc;
}

// Ends an operation's transaction with `result`. When a read met a page
// that cannot be read during it, the commit rolls back instead (nothing
// computed from such a page reaches flash): the vnodes it changed go back
// to what is stored and the operation answers the I/O error.
int finish(int result, fs_vnode *a = nullptr, fs_vnode *b = nullptr, fs_vnode *c = nullptr,
           fs_vnode *d = nullptr) {
  const int rc = fs_efs2_commit();
  if (rc == 0) return result;
  reload(a);
  reload(b);
  reload(c);
  reload(d);
  return rc;
}

// Reads during an operation that changes nothing: when one met a page that
// cannot be read, what the operation found (a missing entry, a value) is
// not to be trusted and it answers the I/O error.
struct IoWatch {
  uint32_t failures = fs_buffer_read_failures(I.buf);
  bool failed() const { return fs_buffer_read_failures(I.buf) != failures; }
  int result(int rc) const { return failed() ? -EFS_EIO : rc; }
};

// ---- inodes ---------------------------------------------------------------
uint32_t inode_cluster(uint32_t inum) { return inum >> I.inode_shift; }
uint32_t inode_offset(uint32_t inum) { return (inum & I.inode_mask) * kFsInodeBytes; }

// An inode cluster that cannot be read is neither read nor changed; the
// failed read, counted by the buffer cache, makes the operation roll back
// with the I/O error.
void store_inode_bytes(uint32_t inum, const uint8_t *bytes) {
  const uint32_t c = inode_cluster(inum);
  uint8_t *d = fs_buffer_new_cluster(I.buf, c, 0, FS_BUF_TAG_INODE);
  if (d == nullptr) return;
  std::memcpy(d + inode_offset(inum), bytes, kFsInodeBytes);
  fs_buffer_release(I.buf, c);
}

// -> false (bytes zeroed) when the inode's cluster cannot be read.
bool read_inode_bytes(uint32_t inum, uint8_t *bytes) {
  const uint32_t c = inode_cluster(inum);
  const uint8_t *d = fs_buffer_read_cluster(I.buf, c);
  if (d == nullptr) {
    std::memset(bytes, 0, kFsInodeBytes);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: inode %u (cluster %u) is unreadable", inum, c);
    return false;
  }
  std::memcpy(bytes, d + inode_offset(inum), kFsInodeBytes);
  fs_buffer_release(I.buf, c);
  return true;
}

int alloc_inode(uint16_t gid, uint32_t *out) {
  const uint32_t head = info32(kInfoFreeInode);
  if (head != kNone) {
    read_inode_bytes(head, I.scratch);
    info_set32(kInfoFreeInode, le32(I.scratch + kInoPtrs));
    *out = head;
    return 0;
  }
  const uint32_t next = info32(kInfoNextInode);
  if (next != kNone) {
    const uint32_t after = next + 1;
    info_set32(kInfoNextInode, inode_cluster(after) == inode_cluster(next) ? after : kNone);
    *out = next;
    return 0;
  }
  uint32_t c = kNone;
  int rc = fs_buffer_alloc_cluster(I.buf, 0, &c);
  if (rc != 0) rc = fs_buffer_alloc_cluster(I.buf, gid, &c);
  if (rc != 0) return -EFS_ENOSPC;
  fs_buffer_new_cluster(I.buf, c, 1, FS_BUF_TAG_INODE);
  fs_buffer_release(I.buf, c);
  const uint32_t first = c << I.inode_shift;
  info_set32(kInfoNextInode, I.inode_mask ? first + 1 : kNone);
  *out = first;
  return 0;
}

void free_inode(uint32_t inum) {
  read_inode_bytes(inum, I.scratch);
  put32(I.scratch + kInoPtrs, info32(kInfoFreeInode));
  store_inode_bytes(inum, I.scratch);
  info_set32(kInfoFreeInode, inum);
}

// ---- entries ---------------------------------------------------------------
// Adds an 'i' entry for node under name in dir (link count and sizes).
int link_in(fs_vnode *dir, const char *name, uint32_t len, fs_vnode *node) {
  const uint16_t nlink = ino16(node, kInoNlink);
  if (nlink == 0xFFFF) return -EFS_ENOSPC;
  uint8_t val[5];
  val[0] = kValInode;
  put32(val + 1, node->inum);
  int is_new = 0;
  const int rc = fs_efs2_entry_store(I.db, name, len, dir->inum, val, sizeof val,
                                     ino16(node, kInoGid), 0, &is_new);
  if (rc != 0) return rc;
  ino_set16(node, kInoNlink, nlink + 1);
  ino_set32(node, kInoCtime, fs_efs2_now());
  dir_size_add(dir, 1);
  return 0;
}

// Removes name from dir; node (may be null for entry nodes) loses a link,
// and at 0 links its data and inode are freed and the vnode retired.
void unlink_in(fs_vnode *dir, const char *name, uint32_t len, fs_vnode *node) {
  if (node && inode_form(node)) {
    const uint16_t nlink = ino16(node, kInoNlink);
    if (nlink == 0) ERR_FATAL_AT(kFile, __LINE__, node->inum, 0, 0);
    // (A node whose inode could not be read was never loaded.)
    ino_set16(node, kInoNlink, nlink - 1);
    if (nlink == 1) {
      if (kind_of(node) == EFS_S_IFREG) fs_efs2_data_truncate(node, 0);
      free_inode(node->inum);
      retire(node);
    } else {
      ino_set32(node, kInoCtime, fs_efs2_now());
    }
  } else if (node) {
    retire(node);
  }
  // An entry that cannot be removed because a node cannot be read leaves
  // the operation to roll back at its commit.
  const int rc = fs_efs2_entry_remove(I.db, name, len, dir->inum);
  if (rc != 0 && rc != -EFS_EIO) ERR_FATAL_AT(kFile, __LINE__, dir->inum, len, 0);
  dir_size_add(dir, -1);
}

// Whether the last entry_value met a node it could not read.
bool g_val_eio = false;

// The stored value of an entry vnode, copied into g_val; 0 when it cannot
// be had (entry_missing tells why).
uint32_t entry_value(const fs_vnode *v) {
  const int rc = fs_efs2_key_lookup(I.db, v->body.entry.key, v->body.entry.key_len);
  g_val_eio = rc == -EFS_EIO;
  if (rc != 0) return 0;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  std::memcpy(g_val, val, len);
  return len;
}

// The answer for an entry vnode whose value entry_value could not give.
int entry_missing() { return g_val_eio ? -EFS_EIO : -EFS_ENOENT; }

// Data of an inline file or item in g_val: offset and length.
void item_data(uint32_t vlen, uint32_t *off, uint32_t *len) {
  if (vlen >= kInlineHeader && g_val[0] == kValInline) {
    *off = kInlineHeader;
  } else if (vlen >= kItemHeader && g_val[0] == kValItem) {
    *off = kItemHeader;
  } else {
    ERR_FATAL_AT(kFile, __LINE__, vlen, g_val[0], 0);
  }
  *len = vlen - *off;
}

int replace_entry_value(fs_vnode *v, const uint8_t *val, uint32_t len) {
  return fs_db_replace(I.db, v->body.entry.key, v->body.entry.key_len, val, len,
                       v->body.entry.gid) == 0
             ? 0
             : -EFS_ENOSPC;
}

// ---- instance operations -----------------------------------------------------
int fs_efs2_read_inode(fs_mount_inst *, fs_vnode *v, uint32_t inum) {
  // A damaged entry naming an inode outside the volume reads as missing.
  const uint32_t c = inode_cluster(inum);
  if (c == 0 || c >= fs_buffer_cluster_count(I.buf)) return -EFS_ENOENT;
  // The vnode is left untouched when the inode cannot be read: a reload of
  // a vnode in use must not turn it into a free one.
  fs_efs2_inode bytes;
  if (!read_inode_bytes(inum, bytes)) return -EFS_EIO;
  std::memcpy(v->body.inode, bytes, kFsInodeBytes);
  v->inum = inum;
  v->mode = ino16(v, kInoMode);
  if (v->mode == 0) return -EFS_ENOENT;
  v->ops = fs_efs2_ops_for(v->mode);
  return 0;
}

int fs_efs2_write_inode(fs_mount_inst *, fs_vnode *v) {
  store_inode_bytes(v->inum, v->body.inode);
  return 0;
}

int fs_efs2_load_entry(fs_mount_inst *, fs_vnode *v, uint16_t, const uint8_t *key, uint32_t klen) {
  if (klen > kFsEntryKeyMax) return -EFS_ENOENT;
  uint8_t k[kFsEntryKeyMax];
  std::memcpy(k, key, klen);
  if (fs_efs2_key_lookup(I.db, k, klen) != 0) return -EFS_ENOENT;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  if (len < 1) return -EFS_ENOENT;
  v->inum = kNone;
  switch (val[0]) {
    case kValSymlink:
      v->mode = kLinkMode;
      v->ops = &g_link_ops;
      break;
    case kValItem:
      if (len < kItemHeader) return -EFS_ENOENT;
      v->mode = static_cast<uint16_t>(EFS_S_IFITM | (le16(val + 1) & EFS_S_PERM_MASK));
      v->ops = &g_item_ops;
      break;
    case kValInline:
      if (len < kInlineHeader) return -EFS_ENOENT;
      v->mode = static_cast<uint16_t>(EFS_S_IFITM | (le16(val + 1) & EFS_S_PERM_MASK));
      v->body.entry.uid = 0;
      v->body.entry.gid = le16(val + 3);
      v->ops = &g_item_ops;
      break;
    default:
      return -EFS_ENOENT;
  }
  std::memcpy(v->body.entry.key, k, klen);
  v->body.entry.key_len = klen;
  return 0;
}

int fs_efs2_stop(fs_mount_inst *) { return 0; }

int fs_efs2_get_root(fs_mount_inst *, fs_vnode **root) {
  fs_vnode_ref(I.root);
  *root = I.root;
  return 0;
}

// ---- directory operations ---------------------------------------------------
int dir_lookup_in(fs_lookup_rec *rec) {
  fs_vnode *dir = rec->parent;
  if (fs_efs2_entry_lookup(I.db, rec->name, rec->name_len, dir->inum) != 0) return -EFS_ENOENT;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  if (len < 1) return -EFS_ENOENT;
  if (val[0] == kValInode && len == 5) {
    fs_vnode *t = fs_vnode_lookup(&I.base, I.base.dev, le32(val + 1));
    if (!t) return -EFS_ENOVNODE;
    rec->target = t;
    return 0;
  }
  if (val[0] != kValSymlink && val[0] != kValItem && val[0] != kValInline) return -EFS_ENOENT;
  const bool inline_file = val[0] == kValInline;
  const uint16_t mode = val[0] == kValSymlink
                            ? kLinkMode
                            : static_cast<uint16_t>(EFS_S_IFITM | (le16(val + 1) & 0x0FFF));
  uint8_t key[kFsEntryKeyMax];
  const uint8_t *k = nullptr;
  uint32_t klen = 0;
  fs_efs2_last_key(&k, &klen);
  if (klen > kFsEntryKeyMax) return -EFS_ENOENT;
  std::memcpy(key, k, klen);
  fs_vnode *t = fs_vnode_lookup_entry(&I.base, I.base.dev, mode, key, klen);
  if (!t) return -EFS_ENOENT;
  if (!inline_file) {
    t->body.entry.uid = dir_uid(dir);
    t->body.entry.gid = dir_gid(dir);
  }
  rec->target = t;
  return 0;
}

int dir_lookup(fs_lookup_rec *rec) {
  const IoWatch w;
  const int rc = dir_lookup_in(rec);
  if (!w.failed()) return rc;
  if (rec->target) {
    fs_vnode_unref(rec->target);
    rec->target = nullptr;
  }
  return -EFS_EIO;
}

int dir_create(fs_lookup_rec *rec, uint16_t mode) {
  fs_vnode *dir = rec->parent;
  uint8_t val[kInlineHeader];
  val[0] = kValInline;
  put16(val + 1, mode & EFS_S_PERM_MASK);
  put16(val + 3, dir_gid(dir));
  put32(val + 5, fs_efs2_now());
  fs_efs2_begin();
  int is_new = 0;
  int rc = fs_efs2_entry_store(I.db, rec->name, rec->name_len, dir->inum, val, sizeof val,
                               dir_gid(dir), 0, &is_new);
  if (rc != 0) return fail_rollback(rc, dir);
  dir_size_add(dir, 1);
  int is_long = 0;
  const uint32_t klen = fs_efs2_name_key(dir->inum, rec->name, rec->name_len, &is_long);
  const uint8_t *k = nullptr;
  uint32_t kl = 0;
  fs_efs2_last_key(&k, &kl);
  uint8_t key[kFsEntryKeyMax];
  std::memcpy(key, k, klen);
  fs_vnode *t = fs_vnode_lookup_entry(&I.base, I.base.dev,
                                      static_cast<uint16_t>(EFS_S_IFITM | (mode & 0x0FFF)), key,
                                      klen);
  if (!t) return fail_rollback(-EFS_ENOVNODE, dir);
  t->body.entry.uid = 0;
  t->body.entry.gid = dir_gid(dir);
  fs_vnode_writeback(dir);
  rc = finish(0, dir);
  if (rc != 0) {
    retire(t);
    fs_vnode_unref(t);
    return rc;
  }
  rec->target = t;
  return 0;
}

int dir_link(fs_lookup_rec *rec) {
  if (!rec->target || !inode_form(rec->target)) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = link_in(rec->parent, rec->name, rec->name_len, rec->target);
  if (rc != 0) return fail_rollback(rc, rec->parent, rec->target);
  fs_vnode_writeback(rec->target);
  fs_vnode_writeback(rec->parent);
  return finish(0, rec->parent, rec->target);
}

int dir_unlink(fs_lookup_rec *rec) {
  fs_efs2_begin();
  fs_vnode *t = rec->target;
  unlink_in(rec->parent, rec->name, rec->name_len, t);
  if (t) {
    if (t->dev != kFsDeadDevice) fs_vnode_writeback(t);
    fs_vnode_unref(t);
    rec->target = nullptr;
  }
  fs_vnode_writeback(rec->parent);
  return finish(0, rec->parent);
}

int dir_mkdir(fs_lookup_rec *rec, uint16_t mode) {
  fs_vnode *parent = rec->parent;
  fs_efs2_begin();
  fs_vnode *d = fs_efs2_new_inode(&I.base, static_cast<uint16_t>((mode & 0x0FFF) | EFS_S_IFDIR),
                                  dir_gid(parent), 0);
  if (!d) return fail_rollback(-EFS_ENOSPC, parent);
  int rc = link_in(parent, rec->name, rec->name_len, d);
  if (rc == 0) rc = link_in(d, ".", 1, d);
  if (rc == 0) rc = link_in(d, "..", 2, parent);
  if (rc != 0) {
    fs_efs2_rollback();
    fs_vnode_discard(d);
    reload(parent);
    return rc;
  }
  fs_vnode_writeback(d);
  fs_vnode_writeback(parent);
  rc = finish(0, parent);
  if (rc != 0) {
    fs_vnode_discard(d);
    return rc;
  }
  fs_vnode_unref(d);
  return 0;
}

// The vnode named ".." inside dir (referenced), or null.
fs_vnode *dotdot_of(fs_vnode *dir) {
  if (fs_efs2_entry_lookup(I.db, "..", 2, dir->inum) != 0) return nullptr;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  if (len != 5 || val[0] != kValInode) return nullptr;
  return fs_vnode_lookup(&I.base, I.base.dev, le32(val + 1));
}

// True when rec's name in its parent is an inode entry for rec->target.
bool names_target(const fs_lookup_rec *rec) {
  if (fs_efs2_entry_lookup(I.db, rec->name, rec->name_len, rec->parent->inum) != 0)
    return false;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  return len == 5 && val[0] == kValInode && le32(val + 1) == rec->target->inum;
}

int dir_rmdir(fs_lookup_rec *rec) {
  fs_vnode *t = rec->target;
  if (!t || kind_of(t) != EFS_S_IFDIR || !names_target(rec)) return -EFS_ENOTDIR;
  if (ino32(t, kInoSize) != 2) return -EFS_ENOTEMPTY;
  if (fs_vnode_refcount(t) > 1) return -EFS_EBUSY_OPEN;
  const IoWatch w;
  fs_vnode *up = dotdot_of(t);
  if (!up && w.failed()) return -EFS_EIO;
  if (!up) ERR_FATAL_AT(kFile, __LINE__, t->inum, 0, 0);
  fs_efs2_begin();
  unlink_in(t, "..", 2, up);
  unlink_in(t, ".", 1, t);
  unlink_in(rec->parent, rec->name, rec->name_len, t);
  fs_vnode_writeback(up);
  fs_vnode_writeback(rec->parent);
  const int rc = finish(0, up, rec->parent, t);
  fs_vnode_unref(up);
  fs_vnode_unref(t);
  rec->target = nullptr;
  return rc;
}

// True when `dir` lies inside the tree of `moved` (or is it). A ".." that
// cannot be read answers true, so the rename is refused (with the I/O
// error its caller finds counted).
bool inside(fs_vnode *dir, fs_vnode *moved) {
  const IoWatch w;
  fs_vnode *cur = dir;
  fs_vnode_ref(cur);
  for (;;) {
    if (cur->inum == moved->inum) {
      fs_vnode_unref(cur);
      return true;
    }
    fs_vnode *up = dotdot_of(cur);
    if (!up && w.failed()) {
      fs_vnode_unref(cur);
      return true;
    }
    if (!up) ERR_FATAL_AT(kFile, __LINE__, cur->inum, 0, 0);
    const bool at_root = up->inum == cur->inum;
    fs_vnode_unref(cur);
    cur = up;
    if (at_root) {
      fs_vnode_unref(cur);
      return false;
    }
  }
}

int dir_rename(fs_lookup_rec *from, fs_lookup_rec *to) {
  fs_vnode *node = from->target;
  fs_vnode *old = to->target;
  if (node == old) return 0;
  if (!node) return -EFS_EINVAL;
  const uint16_t kind = kind_of(node);
  if (kind != EFS_S_IFREG && kind != EFS_S_IFDIR && kind != EFS_S_IFITM && kind != EFS_S_IFLNK)
    return -EFS_EINVAL;
  const IoWatch w;
  if (kind == EFS_S_IFDIR) {
    if (old && kind_of(old) != EFS_S_IFDIR) return -EFS_ENOTDIR;
    if (old && ino32(old, kInoSize) != 2) return -EFS_ENOTEMPTY;
    if (inside(to->parent, node)) return w.result(-EFS_EINVAL);
  } else if (old && kind_of(old) == EFS_S_IFDIR) {
    return -EFS_EISDIR;
  }
  fs_efs2_begin();
  int rc = 0;
  if (old) {
    if (kind_of(old) == EFS_S_IFDIR) {
      fs_vnode *up = dotdot_of(old);
      if (!up && w.failed()) return fail_rollback(-EFS_EIO, from->parent, to->parent, node, old);
      if (!up) ERR_FATAL_AT(kFile, __LINE__, old->inum, 0, 0);
      unlink_in(old, "..", 2, up);
      unlink_in(old, ".", 1, old);
      fs_vnode_writeback(up);
      fs_vnode_unref(up);
    }
    unlink_in(to->parent, to->name, to->name_len, old);
    if (old->dev != kFsDeadDevice) fs_vnode_writeback(old);
  }
  if (inode_form(node)) {
    rc = link_in(to->parent, to->name, to->name_len, node);
    if (rc == 0 && kind == EFS_S_IFDIR && from->parent != to->parent) {
      unlink_in(node, "..", 2, from->parent);
      rc = link_in(node, "..", 2, to->parent);
    }
    if (rc == 0) unlink_in(from->parent, from->name, from->name_len, node);
  } else {
    const uint32_t vlen = entry_value(node);
    int is_new = 0;
    rc = vlen ? fs_efs2_entry_store(I.db, to->name, to->name_len, to->parent->inum, g_val, vlen,
                                    dir_gid(to->parent), 1, &is_new)
              : entry_missing();
    if (rc == 0) {
      if (is_new) dir_size_add(to->parent, 1);
      rc = fs_efs2_key_remove(I.db, node->body.entry.key, node->body.entry.key_len);
      if (rc != 0 && rc != -EFS_EIO) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
      dir_size_add(from->parent, -1);
      int is_long = 0;
      const uint32_t klen =
          fs_efs2_name_key(to->parent->inum, to->name, to->name_len, &is_long);
      const uint8_t *k = nullptr;
      uint32_t kl = 0;
      fs_efs2_last_key(&k, &kl);
      std::memcpy(node->body.entry.key, k, klen);
      node->body.entry.key_len = klen;
      if (kind == EFS_S_IFLNK) retire(node);
    }
  }
  if (rc != 0) {
    fs_efs2_rollback();
    reload(from->parent);
    reload(to->parent);
    reload(node);
    if (old && old->dev != kFsDeadDevice) reload(old);
    if (!inode_form(node) && kind != EFS_S_IFLNK) {
      // The entry vnode's key may have been re-pointed: it is gone.
      retire(node);
    }
    return rc;
  }
  fs_vnode_writeback(node);
  fs_vnode_writeback(from->parent);
  fs_vnode_writeback(to->parent);
  rc = finish(0, from->parent, to->parent, node, old && old->dev != kFsDeadDevice ? old : nullptr);
  if (rc != 0 && !inode_form(node) && kind != EFS_S_IFLNK) retire(node);
  return rc;
}

int dir_symlink(fs_lookup_rec *rec, const char *text) {
  const size_t n = std::strlen(text);
  if (n > kEfs2LinkMax) return -EFS_ENAMETOOLONG;
  uint8_t val[1 + kEfs2LinkMax];
  val[0] = kValSymlink;
  std::memcpy(val + 1, text, n);
  fs_efs2_begin();
  int is_new = 0;
  const int rc = fs_efs2_entry_store(I.db, rec->name, rec->name_len, rec->parent->inum, val,
                                     static_cast<uint32_t>(1 + n), dir_gid(rec->parent), 0,
                                     &is_new);
  if (rc != 0) return fail_rollback(rc, rec->parent);
  dir_size_add(rec->parent, 1);
  fs_vnode_writeback(rec->parent);
  return finish(0, rec->parent);
}

int dir_item_write(fs_lookup_rec *rec, const void *data, uint32_t len, uint16_t mode) {
  if (len > EFS_ITEM_MAX) return -EFS_ESIZE;
  const uint16_t perms = mode & EFS_S_PERM_MASK;
  uint8_t val[kEfs2ValueMax];
  uint32_t hdr = kItemHeader;
  val[0] = kValItem;
  if (rec->target) {
    const uint32_t vlen = entry_value(rec->target);
    if (g_val_eio) return -EFS_EIO;
    uint32_t off = 0, dlen = 0;
    if (vlen) {
      item_data(vlen, &off, &dlen);
      if (dlen == len && (le16(g_val + 1) & EFS_S_PERM_MASK) == perms &&
          std::memcmp(g_val + off, data, len) == 0)
        return 0;
      if (g_val[0] == kValInline) {
        std::memcpy(val, g_val, kInlineHeader);
        hdr = kInlineHeader;
      }
    }
  }
  put16(val + 1, perms);
  if (len) std::memcpy(val + hdr, data, len);
  fs_efs2_begin();
  int is_new = 0;
  const int rc = fs_efs2_entry_store(I.db, rec->name, rec->name_len, rec->parent->inum, val,
                                     hdr + len, dir_gid(rec->parent), 1, &is_new);
  if (rc != 0) return fail_rollback(rc, rec->parent);
  if (is_new) dir_size_add(rec->parent, 1);
  fs_vnode_writeback(rec->parent);
  const int done = finish(0, rec->parent);
  if (done == 0 && rec->target) rec->target->mode = static_cast<uint16_t>(EFS_S_IFITM | perms);
  return done;
}

int dir_mknod(fs_lookup_rec *rec, uint16_t mode, uint32_t dev) {
  const uint16_t kind = mode & EFS_S_IFMT;
  if (kind != EFS_S_IFIFO && kind != EFS_S_IFCHR && kind != EFS_S_IFBLK && kind != EFS_S_IFSOCK)
    return -EFS_EINVAL;
  fs_efs2_begin();
  fs_vnode *n = fs_efs2_new_inode(&I.base, mode, dir_gid(rec->parent), 0);
  if (!n) return fail_rollback(-EFS_ENOSPC, rec->parent);
  ino_set_ptr(n, 0, dev);
  const int rc = link_in(rec->parent, rec->name, rec->name_len, n);
  if (rc != 0) {
    fs_efs2_rollback();
    fs_vnode_discard(n);
    reload(rec->parent);
    return rc;
  }
  fs_vnode_writeback(n);
  fs_vnode_writeback(rec->parent);
  if (const int done = finish(0, rec->parent); done != 0) {
    fs_vnode_discard(n);
    return done;
  }
  fs_vnode_unref(n);
  return 0;
}

void *dir_opendir(fs_vnode *v) { return fs_efs2_dir_open(I.db, v->inum); }
int dir_readdir(fs_vnode *v, void *it, efs_dirent *e) {
  const IoWatch w;
  return w.result(fs_efs2_dir_read(static_cast<fs_db_cursor *>(it), v->inum, e));
}
int dir_closedir(fs_vnode *, void *it) {
  return fs_efs2_dir_close(static_cast<fs_db_cursor *>(it));
}

// ---- status -----------------------------------------------------------------
int inode_getstat(fs_vnode *v, struct efs_stat *st) {
  st->st_dev = v->dev;
  st->st_ino = v->inum;
  st->st_mode = v->mode;
  st->st_nlink = static_cast<uint8_t>(ino16(v, kInoNlink));
  st->st_blksize = I.csize;
  st->st_atime_sec = ino32(v, kInoAtime);
  st->st_mtime_sec = ino32(v, kInoMtime);
  st->st_ctime_sec = ino32(v, kInoCtime);
  const uint16_t kind = kind_of(v);
  if (kind == EFS_S_IFDIR || kind == EFS_S_IFREG) {
    st->st_size = ino32(v, kInoSize);
    st->st_blocks = ino32(v, kInoBlocks);
    st->st_uid = ino16(v, kInoUid);
    st->st_gid = ino16(v, kInoGid);
  } else {
    st->st_rdev = ino_ptr(v, 0);
  }
  return 0;
}

int entry_getstat(fs_vnode *v, struct efs_stat *st) {
  st->st_dev = v->dev;
  st->st_ino = kNone;
  st->st_blksize = I.csize;
  const uint32_t vlen = entry_value(v);
  if (kind_of(v) == EFS_S_IFLNK) {
    if (g_val_eio) return -EFS_EIO;
    st->st_mode = kLinkMode;
    st->st_size = vlen ? vlen - 1 : 0;
    st->st_uid = v->body.entry.uid;
    st->st_gid = v->body.entry.gid;
    return 0;
  }
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  const uint16_t perms = le16(g_val + 1) & EFS_S_PERM_MASK;
  st->st_size = dlen;
  if (g_val[0] == kValInline) {
    st->st_mode = static_cast<uint16_t>(EFS_S_IFREG | perms);
    st->st_nlink = 1;
    st->st_blocks = (dlen + I.csize - 1) / I.csize;
    st->st_atime_sec = st->st_mtime_sec = st->st_ctime_sec = le32(g_val + 5);
    st->st_uid = 0;
    st->st_gid = le16(g_val + 3);
  } else {
    st->st_mode = static_cast<uint16_t>(EFS_S_IFITM | perms);
    st->st_uid = v->body.entry.uid;
    st->st_gid = v->body.entry.gid;
  }
  return 0;
}

int inode_getsize(fs_vnode *v, uint32_t *size) {
  *size = ino32(v, kInoSize);
  return 0;
}

int any_statvfs(fs_vnode *, struct efs_statvfs *s) {
  *s = {};
  s->f_bsize = I.csize;
  s->f_blocks = fs_buffer_cluster_count(I.buf);
  const uint32_t committed = fs_buffer_committed(I.buf);
  s->f_bfree = s->f_blocks > committed ? s->f_blocks - committed : 0;
  s->f_bavail = s->f_bfree;
  s->f_files = s->f_ffree = 0x1000000u;
  s->f_namemax = EFS_NAME_MAX;
  s->f_maxwrite = I.max_transfer;
  s->f_balloc = fs_buffer_get_counter(I.buf, FS_BUF_CTR_UNRESERVED);
  s->f_balloc_avail = kNone;
  s->f_pathmax = EFS_PATH_MAX;
  s->f_is_case_sensitive = s->f_is_case_preserving = 1;
  s->f_max_file_size = kNone;
  s->f_max_file_size_unit = 1;
  s->f_max_open_files = EFS_MAX_DESCRIPTORS;
  s->f_name_rule = s->f_name_encoding = 1;
  return 0;
}

// ---- regular files ----------------------------------------------------------
int32_t reg_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count, uint32_t oflag) {
  if (oflag & EFS_O_APPEND) pos = ino32(v, kInoSize);
  fs_efs2_begin();
  const int32_t n = fs_efs2_data_write(v, pos, buf, count);
  if (n < 0) return fail_rollback(n, v);
  fs_vnode_writeback(v);
  return finish(n, v);
}

// Reads change nothing, so they run without a transaction (and cost no
// page-manager transaction).
int32_t reg_read(fs_vnode *v, uint32_t pos, void *buf, uint32_t count) {
  return fs_efs2_data_read(v, pos, buf, count);
}

int reg_truncate(fs_vnode *v, uint32_t length) {
  fs_efs2_begin();
  fs_efs2_data_truncate(v, length);
  fs_vnode_writeback(v);
  return finish(0, v);
}

int inode_chmod(fs_lookup_rec *rec, uint16_t mode) {
  fs_vnode *v = rec->target;
  if (mode & ~EFS_S_PERM_MASK) return -EFS_EINVAL;
  if ((v->mode & EFS_S_PERM_MASK) == mode) return 0;
  fs_efs2_begin();
  v->mode = static_cast<uint16_t>(kind_of(v) | mode);
  ino_set16(v, kInoMode, v->mode);
  ino_set32(v, kInoCtime, fs_efs2_now());
  fs_vnode_writeback(v);
  return finish(0, v);
}

int inode_chown(fs_vnode *v, int32_t uid, int32_t gid) {
  const uint16_t old_uid = ino16(v, kInoUid), old_gid = ino16(v, kInoGid);
  const uint16_t nuid = uid < 0 ? old_uid : static_cast<uint16_t>(uid);
  const uint16_t ngid = gid < 0 ? old_gid : static_cast<uint16_t>(gid);
  if (nuid == old_uid && ngid == old_gid) return 0;
  fs_efs2_begin();
  if (kind_of(v) == EFS_S_IFREG && ngid != old_gid) {
    const int rc = fs_buffer_move_charge(I.buf, old_gid, ngid, ino32(v, kInoBlocks));
    if (rc != 0) return fail_rollback(rc, v);
  }
  ino_set16(v, kInoUid, nuid);
  ino_set16(v, kInoGid, ngid);
  fs_vnode_writeback(v);
  return finish(0, v);
}

int inode_set_times(fs_vnode *v, const uint32_t *times) {
  const uint32_t now = fs_efs2_now();
  fs_efs2_begin();
  ino_set32(v, kInoAtime, times ? times[0] : now);
  ino_set32(v, kInoMtime, times ? times[1] : now);
  ino_set32(v, kInoCtime, now);
  fs_vnode_writeback(v);
  return finish(0, v);
}

// ---- symbolic links -------------------------------------------------------------
int link_readlink(fs_vnode *v, char *buf, uint32_t size) {
  const uint32_t vlen = entry_value(v);
  if (vlen < 1) return entry_missing();
  if (g_val[0] != kValSymlink) return -EFS_ENOENT;
  const uint32_t n = vlen - 1;
  if (n > size) return -EFS_ENAMETOOLONG;
  std::memcpy(buf, g_val + 1, n);
  return static_cast<int>(n);
}

// ---- inline files and items -------------------------------------------------
// Turns an inline file or item into a regular file with an inode, in the
// caller's transaction; the caller's vnode becomes the new node.
int item_to_regular(fs_vnode *v) {
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  uint8_t data[kEfs2ValueMax];
  std::memcpy(data, g_val + off, dlen);
  const bool was_inline = g_val[0] == kValInline;
  const uint32_t stamp = was_inline ? le32(g_val + 5) : fs_efs2_now();
  const uint16_t perms = le16(g_val + 1) & EFS_S_PERM_MASK;
  fs_vnode *n = fs_efs2_new_inode(&I.base, static_cast<uint16_t>(EFS_S_IFREG | perms),
                                  v->body.entry.gid, v->body.entry.uid);
  if (!n) return -EFS_ENOSPC;
  ino_set16(n, kInoNlink, 1);
  ino_set32(n, kInoAtime, stamp);
  ino_set32(n, kInoMtime, stamp);
  ino_set32(n, kInoCtime, stamp);
  if (dlen) {
    const int32_t w = fs_efs2_data_write(n, 0, data, dlen);
    if (w != static_cast<int32_t>(dlen)) {
      fs_vnode_discard(n);
      return w < 0 ? w : -EFS_ENOSPC;
    }
  }
  uint8_t val[5];
  val[0] = kValInode;
  put32(val + 1, n->inum);
  if (replace_entry_value(v, val, sizeof val) != 0) {
    fs_vnode_discard(n);
    return -EFS_ENOSPC;
  }
  fs_vnode_writeback(n);
  fs_vnode_move(v, n);
  return 0;
}

int32_t item_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count, uint32_t oflag) {
  uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  if (oflag & EFS_O_APPEND) pos = dlen;
  fs_efs2_begin();
  if (static_cast<uint64_t>(pos) + count > EFS_ITEM_MAX) {
    int rc = item_to_regular(v);
    if (rc != 0) {
      fs_efs2_rollback();
      return rc;
    }
    const int32_t n = fs_efs2_data_write(v, pos, buf, count);
    if (n < 0) {
      fs_efs2_rollback();
      // The caller's vnode now names an inode that was never stored.
      retire(v);
      return n;
    }
    fs_vnode_writeback(v);
    const int done = finish(n);
    if (done < 0) retire(v);
    return done;
  }
  if (pos > dlen) std::memset(g_val + off + dlen, 0, pos - dlen);
  std::memcpy(g_val + off + pos, buf, count);
  const uint32_t new_len = std::max(dlen, pos + count);
  if (off == kInlineHeader) put32(g_val + 5, fs_efs2_now());
  const int rc = replace_entry_value(v, g_val, off + new_len);
  if (rc != 0) return fail_rollback(rc);
  return finish(static_cast<int32_t>(count));
}

int32_t item_fread(fs_vnode *v, uint32_t pos, void *buf, uint32_t count) {
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  if (pos >= dlen) return 0;
  const uint32_t n = std::min(count, dlen - pos);
  std::memcpy(buf, g_val + off + pos, n);
  return static_cast<int32_t>(n);
}

int item_truncate(fs_vnode *v, uint32_t length) {
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  fs_efs2_begin();
  if (length > EFS_ITEM_MAX) {
    int rc = item_to_regular(v);
    if (rc == 0) rc = fs_efs2_data_truncate(v, length);
    if (rc != 0) {
      fs_efs2_rollback();
      return rc;
    }
    fs_vnode_writeback(v);
    const int done = finish(0);
    if (done != 0) retire(v);
    return done;
  }
  if (length > dlen) std::memset(g_val + off + dlen, 0, length - dlen);
  const int rc = replace_entry_value(v, g_val, off + length);
  if (rc != 0) return fail_rollback(rc);
  return finish(0);
}

int item_getsize(fs_vnode *v, uint32_t *size) {
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  *size = dlen;
  return 0;
}

int item_read(fs_vnode *v, void *data, uint32_t len) {
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  if (dlen != len) return -EFS_ESIZE;
  if (len) std::memcpy(data, g_val + off, len);
  return static_cast<int>(len);
}

int item_chmod(fs_lookup_rec *rec, uint16_t mode) {
  fs_vnode *v = rec->target;
  if (mode & ~EFS_S_PERM_MASK) return -EFS_EINVAL;
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  if ((le16(g_val + 1) & EFS_S_PERM_MASK) == mode) return 0;
  put16(g_val + 1, mode);
  fs_efs2_begin();
  const int rc = replace_entry_value(v, g_val, vlen);
  if (rc != 0) return fail_rollback(rc);
  if (const int done = finish(0); done != 0) return done;
  v->mode = static_cast<uint16_t>(kind_of(v) | mode);
  return 0;
}

int item_chown(fs_vnode *v, int32_t uid, int32_t gid) {
  if ((uid < 0 || uid == v->body.entry.uid) && (gid < 0 || gid == v->body.entry.gid)) return 0;
  fs_efs2_begin();
  const int rc = item_to_regular(v);
  if (rc != 0) {
    fs_efs2_rollback();
    return rc;
  }
  fs_vnode_writeback(v);
  if (const int done = finish(0); done != 0) {
    retire(v);
    return done;
  }
  return inode_chown(v, uid, gid);
}

// ---- pass-through and maintenance ---------------------------------------------
int any_set_reservation(fs_vnode *, uint32_t group, uint32_t bytes) {
  if (group == 0) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = fs_buffer_set_reservation(I.buf, group, bytes);
  if (rc != 0) return fail_rollback(rc);
  return finish(0);
}

int any_set_quota(fs_vnode *, uint32_t group, uint32_t bytes) {
  if (group == 0) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = fs_buffer_set_limit(I.buf, group, bytes);
  if (rc != 0) return fail_rollback(rc);
  return finish(0);
}

int any_group_info(fs_vnode *, uint32_t group, uint32_t out[3]) {
  return fs_buffer_get_group(I.buf, group, &out[0], &out[1], &out[2]);
}

int any_gc(fs_vnode *) { return fs_buffer_full_gc_step(I.buf); }
int any_sync_step(fs_vnode *) { return fs_buffer_sync_step(I.buf); }

template <unsigned kPmSlot>
int pm_pass(fs_vnode *, uintptr_t a, uintptr_t b, uintptr_t c) {
  return fs_buffer_pm_request(I.buf, kPmSlot, a, b, c);
}

int any_flush(fs_vnode *) {
  if (fs_buffer_pending(I.buf) == 0) return 0;
  fs_efs2_begin();
  return finish(1);
}

int any_device_info(fs_vnode *, efs_device_info *info) {
  *info = efs_device_info{};
  info->kind = 2;  // flash kind 0 maps to code 2
  std::strcpy(info->name, "page_store");
  return 0;
}

void fill_common(fs_vnode_ops &o) {
  fs_vnode_default_ops(&o);
  o.statvfs = any_statvfs;
  o.gc_step = any_gc;
  o.sync_step = any_sync_step;
  o.sync_ops[0] = pm_pass<13>;
  o.sync_ops[1] = pm_pass<14>;
  o.sync_ops[2] = pm_pass<15>;
  o.sync_ops[3] = pm_pass<16>;
  o.sync_ops[4] = pm_pass<17>;
  o.device_info = any_device_info;
  o.flush = any_flush;
  o.passthrough[0] = pm_pass<18>;
  o.passthrough[3] = pm_pass<21>;
  o.passthrough[4] = pm_pass<22>;
  o.passthrough[5] = pm_pass<23>;
  o.passthrough[6] = pm_pass<24>;
}

// Status, mode, owner, times and group figures of nodes with an inode.
void fill_inode_common(fs_vnode_ops &o) {
  fill_common(o);
  o.getstat = inode_getstat;
  o.chmod = inode_chmod;
  o.chown = inode_chown;
  o.get_group_info = any_group_info;
  o.set_times = inode_set_times;
  o.set_mtime = inode_set_times;
}

void fill_quota(fs_vnode_ops &o) {
  o.set_reservation = any_set_reservation;
  o.set_quota = any_set_quota;
  o.get_group_info = any_group_info;
}

void build_tables() {
  fill_inode_common(g_dir_ops);
  fill_quota(g_dir_ops);
  g_dir_ops.lookup = dir_lookup;
  g_dir_ops.create = dir_create;
  g_dir_ops.link = dir_link;
  g_dir_ops.unlink = dir_unlink;
  g_dir_ops.mkdir = dir_mkdir;
  g_dir_ops.rmdir = dir_rmdir;
  g_dir_ops.opendir = dir_opendir;
  g_dir_ops.readdir = dir_readdir;
  g_dir_ops.closedir = dir_closedir;
  g_dir_ops.getsize = inode_getsize;
  g_dir_ops.rename = dir_rename;
  g_dir_ops.symlink = dir_symlink;
  g_dir_ops.item_write = dir_item_write;
  g_dir_ops.mknod = dir_mknod;
  g_dir_ops.passthrough[1] = pm_pass<19>;
  g_dir_ops.passthrough[2] = pm_pass<20>;

  fill_inode_common(g_reg_ops);
  fill_quota(g_reg_ops);
  g_reg_ops.write = reg_write;
  g_reg_ops.read = reg_read;
  g_reg_ops.truncate = reg_truncate;
  g_reg_ops.getsize = inode_getsize;

  fill_common(g_link_ops);
  g_link_ops.getstat = entry_getstat;
  g_link_ops.readlink = link_readlink;

  fill_common(g_item_ops);
  g_item_ops.write = item_write;
  g_item_ops.read = item_fread;
  g_item_ops.truncate = item_truncate;
  g_item_ops.getstat = entry_getstat;
  g_item_ops.getsize = item_getsize;
  g_item_ops.item_read = item_read;
  g_item_ops.chmod = item_chmod;
  g_item_ops.chown = item_chown;
  fill_quota(g_item_ops);

  fill_inode_common(g_special_ops);
}

uint32_t log2u(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) n++;
  return n;
}

// Page size of the device the file system was started on.
uint32_t g_device_page_bytes = 0;

// Opens the device behind the file system: the flash device's file-system
// partition from the boot chain's partition table, where the page manager
// runs, unless a test put another device source in its place.
fs_pm_base *open_device() {
  if (g_source) return g_source->open(&g_device_page_bytes);
  uint8_t kind = FS_DEVICE_KIND_NONE;
  efs_device_t dev = fs_device_open_root(&kind);
  if (dev == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no flash partition for the file system");
    return nullptr;
  }
  g_device_page_bytes = dev->ops.page_size(dev);
  return fs_pm_start(dev);
}

void format_root() {
  fs_efs2_begin();
  uint32_t info = kNone;
  if (fs_buffer_alloc_cluster(I.buf, 0, &info) != 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  uint8_t *d = fs_buffer_new_cluster(I.buf, info, 1, 2);
  std::memset(d, 0, kEfs2InfoBytes);
  put32(d + kInfoMagic, kEfs2InfoMagic);
  put32(d + kInfoVersion, kEfs2InfoVersion);
  put32(d + kInfoOnes, kNone);
  fs_buffer_release(I.buf, info);
  fs_buffer_set_counter(I.buf, FS_BUF_CTR_INFO, info);
  I.info_cluster = info;
  uint32_t ic = kNone;
  if (fs_buffer_alloc_cluster(I.buf, 0, &ic) != 0) ERR_FATAL_AT(kFile, __LINE__, 1, 0, 0);
  fs_buffer_new_cluster(I.buf, ic, 1, FS_BUF_TAG_INODE);
  fs_buffer_release(I.buf, ic);
  const uint32_t root = ic << I.inode_shift;
  std::memset(I.info, 0, sizeof I.info);
  put32(I.info + kInfoMagic, kEfs2InfoMagic);
  put32(I.info + kInfoVersion, kEfs2InfoVersion);
  put32(I.info + kInfoOnes, kNone);
  put32(I.info + kInfoNextInode, root + 1);
  put32(I.info + kInfoFreeInode, kNone);
  put32(I.info + kInfoRoot, root);
  for (uint32_t l = 0; l < 3; l++) put32(I.info + kInfoPending + 4 * l, kNone);
  I.info_changed = 1;
  fs_vnode *r = fs_efs2_new_inode(&I.base, kRootMode, 0, 0);
  if (!r) ERR_FATAL_AT(kFile, __LINE__, 2, 0, 0);
  r->inum = root;
  if (link_in(r, ".", 1, r) != 0 || link_in(r, "..", 2, r) != 0)
    ERR_FATAL_AT(kFile, __LINE__, 3, 0, 0);
  fs_vnode_writeback(r);
  fs_efs2_commit();
  I.root = r;
}

int fs_efs2_start(fs_mount_inst *, const void *) {
  build_tables();
  fs_pm_base *pm = open_device();
  if (!pm) return -1;
  const uint32_t page = g_device_page_bytes;
  if (page > kMaxPageBytes || page % kPageAlign) ERR_FATAL_AT(kFile, __LINE__, page, 0, 0);
  uint8_t *bufs[FS_BUFFER_COUNT];
  for (auto &b : bufs) b = static_cast<uint8_t *>(fs_malloc_aligned_or_die(page));
  fs_buffer_init(&g_buffer, pm, page, bufs, nullptr);
  I.buf = &g_buffer;
  I.db = &g_db;
  I.csize = fs_buffer_cluster_size(I.buf);
  I.max_transfer = kEfs2MaxTransferClusters * I.csize;
  I.csize_log2 = log2u(I.csize);
  I.P = I.csize / 4;
  I.ptr_mask = I.P - 1;
  I.ptr_shift = log2u(I.P);
  I.ndirect = kEfs2Direct;
  I.P2 = I.P * I.P;
  I.P3 = I.csize >= 8192 ? kNone : I.P2 * I.P;
  I.depth = 0;
  I.inode_shift = static_cast<uint8_t>(log2u(I.csize / kFsInodeBytes));
  I.inode_mask = (1u << I.inode_shift) - 1;
  I.info_changed = 0;
  fs_db_init(I.db, I.buf);
  if (I.db->levels_unknown) {
    efs_damage_found("the directory database's root is unreadable");
    efs_fatal_erase();
  }

  I.info_cluster = fs_buffer_get_counter(I.buf, FS_BUF_CTR_INFO);
  if (I.info_cluster == FS_BUF_CTR_UNSET) {
    format_root();
  } else {
    const uint8_t *d = fs_buffer_read_cluster(I.buf, I.info_cluster);
    // Without the info block (or the root below) nothing can be found or
    // changed safely: the file system is given up loudly, its image kept,
    // and the next start formats (a mount that failed would stop every
    // boot the same way).
    if (d == nullptr) {
      efs_damage_found("the info block is unreadable");
      efs_fatal_erase();
    }
    const uint32_t magic = le32(d + kInfoMagic), version = le32(d + kInfoVersion);
    if (magic != kEfs2InfoMagic || (version != 5 && version != kEfs2InfoVersion)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "EFS: bad info block %x v%u", magic, version);
      ERR_FATAL_AT(kFile, __LINE__, magic, version, 0);
    }
    std::memcpy(I.info, d, kEfs2InfoBytes);
    fs_buffer_release(I.buf, I.info_cluster);
    if (version == 5) {
      std::memset(I.info + 24, 0, kEfs2InfoBytes - 24);
      for (uint32_t l = 0; l < 3; l++) put32(I.info + kInfoPending + 4 * l, kNone);
      put32(I.info + kInfoVersion, kEfs2InfoVersion);
      fs_efs2_begin();
      I.info_changed = 1;
      fs_efs2_commit();
    }
    const uint32_t failures = fs_buffer_read_failures(I.buf);
    I.root = fs_vnode_lookup(&I.base, I.base.dev, info32(kInfoRoot));
    if (!I.root && fs_buffer_read_failures(I.buf) != failures) {
      efs_damage_found("the root directory's inode is unreadable");
      efs_fatal_erase();
    }
    if (!I.root) ERR_FATAL_AT(kFile, __LINE__, info32(kInfoRoot), 0, 0);
  }
  if (I.info[kInfoDeferPass] != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: finishing a pending deletion");
    fs_efs2_begin();
    fs_efs2_commit();
  }
  return 0;
}

const fs_mount_ops kEfs2Ops = {fs_efs2_start,       fs_efs2_stop,        fs_efs2_get_root,
                               fs_efs2_new_inode,   fs_efs2_write_inode, fs_efs2_read_inode,
                               fs_efs2_load_entry,  nullptr};

}  // namespace

uint32_t fs_efs2_now() {
  const uint32_t sec = static_cast<uint32_t>(fs_time_ms() / 1000);
  return (sec < kUnsetClockSec ? 0 : sec) + kEpochOffsetSec;
}

const fs_vnode_ops *fs_efs2_ops_for(uint16_t mode) {
  switch (mode & EFS_S_IFMT) {
    case EFS_S_IFDIR: return &g_dir_ops;
    case EFS_S_IFREG: return &g_reg_ops;
    case EFS_S_IFLNK: return &g_link_ops;
    case EFS_S_IFITM: return &g_item_ops;
    default: return &g_special_ops;
  }
}

fs_vnode *fs_efs2_new_inode(fs_mount_inst *inst, uint16_t mode, uint16_t gid, uint16_t uid) {
  const uint16_t kind = mode & EFS_S_IFMT;
  if (kind != EFS_S_IFDIR && kind != EFS_S_IFREG && kind != EFS_S_IFIFO &&
      kind != EFS_S_IFCHR && kind != EFS_S_IFBLK && kind != EFS_S_IFSOCK)
    ERR_FATAL_AT(kFile, __LINE__, mode, 0, 0);
  fs_vnode *v = fs_vnode_alloc();
  if (!v) return nullptr;
  uint32_t inum = kNone;
  if (alloc_inode(gid, &inum) != 0) {
    fs_vnode_unref(v);
    return nullptr;
  }
  v->inst = inst;
  v->dev = inst->dev;
  v->inum = inum;
  v->mode = mode;
  std::memset(v->body.inode, 0, sizeof v->body.inode);
  const uint32_t now = fs_efs2_now();
  put16(v->body.inode + kInoMode, mode);
  put16(v->body.inode + kInoUid, uid);
  put16(v->body.inode + kInoGid, gid);
  put32(v->body.inode + kInoGen, 1);
  put32(v->body.inode + kInoMtime, now);
  put32(v->body.inode + kInoCtime, now);
  put32(v->body.inode + kInoAtime, now);
  std::memset(v->body.inode + kInoPtrs, 0xFF, 4 * kEfs2Pointers);
  v->dirty = 1;
  v->ops = fs_efs2_ops_for(mode);
  return v;
}

void fs_efs2_begin() {
  if (I.depth++ == 0) {
    // What the outermost commit compares, and what a rollback restores:
    // the info block is on flash as it stands now.
    I.failures_at_begin = fs_buffer_read_failures(I.buf);
    std::memcpy(I.info_at_begin, I.info, kEfs2InfoBytes);
  }
  fs_buffer_begin(I.buf);
}

void fs_efs2_store_info() {
  // The cluster holds the info block and erased octets after it, as the
  // format left it: it is written whole, without reading it first.
  uint8_t *d = fs_buffer_new_cluster(I.buf, I.info_cluster, 1, 2);
  std::memcpy(d, I.info, kEfs2InfoBytes);
  fs_buffer_release(I.buf, I.info_cluster);
  I.info_changed = 0;
}

int fs_efs2_commit() {
  if (I.depth == 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (I.depth == 1 && fs_buffer_read_failures(I.buf) != I.failures_at_begin) {
    // A read during the transaction met a page that cannot be read: what
    // was built on it stays off flash.
    fs_efs2_rollback();
    return -EFS_EIO;
  }
  I.depth--;
  if (I.depth == 0) {
    fs_efs2_deferred_free();
    if (I.info_changed) fs_efs2_store_info();
  }
  fs_buffer_end(I.buf);
  return 0;
}

void fs_efs2_rollback() {
  I.depth = 0;
  I.info_changed = 0;
  fs_buffer_rollback(I.buf);
  std::memcpy(I.info, I.info_at_begin, kEfs2InfoBytes);
}

void fs_efs2_register() {
  g_efs2 = fs_efs2_inst{};
  g_efs2.base.ops = &kEfs2Ops;
  fs_mount_register("EFS2", &g_efs2.base);
}

void efs_set_device_source(const efs_device_source *source) { g_source = source; }

int efs_device_erase_log_region() {
  if (!g_source) return fs_pm_erase_log_region();
  g_source->erase_log_region();
  return 0;
}
