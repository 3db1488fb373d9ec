// "EFS2" node layer: inodes, directory entries, the instance operations
// and the node layer's transactions; the node operations themselves live
// beside it (fs_inode_internal.h names the four files).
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
#include <cstring>

#include "err.h"
#include "fs_counters.h"
#include "fs_inode_internal.h"
#include "msg.h"

fs_efs2_inst g_efs2;

namespace efs2 {

fs_vnode_ops g_dir_ops, g_reg_ops, g_link_ops, g_item_ops, g_special_ops;
uint8_t g_val[kEfs2ValueMax];
bool g_val_eio = false;

namespace {

constexpr const char *kFile = "fs_inode";
constexpr uint32_t kUnsetClockSec = 630720000u;  // a clock below this was never set
constexpr uint32_t kEpochOffsetSec = 315964800u;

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

}  // namespace

void retire(fs_vnode *v) {
  v->dirty = 0;
  v->dev = kFsDeadDevice;
}

void reload(fs_vnode *v) {
  if (!v || v->dev == kFsDeadDevice) return;
  if (inode_form(v)) v->inst->ops->read_inode(v->inst, v, v->inum);
  v->dirty = 0;
}

int fail_rollback(int rc, fs_vnode *a, fs_vnode *b, fs_vnode *c, fs_vnode *d) {
  fs_efs2_rollback();
  reload(a);
  reload(b);
  reload(c);
  reload(d);
  return rc;
}

int finish(int result, fs_vnode *a, fs_vnode *b, fs_vnode *c, fs_vnode *d) {
  const int rc = fs_efs2_commit();
  if (rc == 0) return result;
  reload(a);
  reload(b);
  reload(c);
  reload(d);
  return rc;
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

}  // namespace efs2

using namespace efs2;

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

