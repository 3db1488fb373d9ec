// "EFS2" node layer: the directory operations (lookup, create, link,
// unlink, mkdir, rmdir, rename, symlink, item store, mknod and the listing
// calls). Each runs one node-layer transaction (fs_inode_internal.h).
#include <cstring>

#include "err.h"
#include "fs_inode_internal.h"

namespace efs2 {

namespace {
// Carries out changes and lookups on directories whose entries hold either a 5-byte reference to
// an inode or the node's own value (symbolic link, item or inline file). Callers pass an
// fs_lookup_rec with the parent vnode, the name and, where needed, the target vnode. Changing
// operations begin a transaction, edit entries and the in-memory parent size or link counts, write
// the touched vnodes back and end in finish; an early error goes through a rollback that reloads
// those vnodes. Read-only steps use IoWatch instead, so that an unreadable page is not taken for a
// missing entry.
constexpr const char *kFile = "fs_inode_dir";
}  // namespace

// ---- directory operations ---------------------------------------------------
int dir_lookup_in(fs_lookup_rec *rec) {
  fs_vnode *dir = rec->parent;
  if (fs_efs2_entry_lookup(I.db, rec->name, rec->name_len, dir->inum) != 0) return -EFS_ENOENT;
  const uint8_t *val = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&val, &len);
  if (len < 1) return -EFS_ENOENT;
  // An inode entry is the tag byte plus a 4-byte little-endian inode number, hence exactly 5
  // bytes. Other tags mean that the entry itself is the node.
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
  // Entry nodes have no inode number, so the vnode is identified by its database key. The key of
  // the entry just found is copied into a local buffer, after a length check that keeps the copy
  // in bounds.
  uint8_t key[kFsEntryKeyMax];
  const uint8_t *k = nullptr;
  uint32_t klen = 0;
  fs_efs2_last_key(&k, &klen);
  if (klen > kFsEntryKeyMax) return -EFS_ENOENT;
  std::memcpy(key, k, klen);
  fs_vnode *t = fs_vnode_lookup_entry(&I.base, I.base.dev, mode, key, klen);
  if (!t) return -EFS_ENOENT;
  // Symbolic links and items store no owner and take the directory's. An inline file has its own
  // group in its header, so it is left out here.
  if (!inline_file) {
    t->body.entry.uid = dir_uid(dir);
    t->body.entry.gid = dir_gid(dir);
  }
  rec->target = t;
  return 0;
}

// Wraps dir_lookup_in and discards its answer if a page read failed meanwhile: "not found" could
// otherwise come from an unreadable page. A target already referenced is released, so the caller
// owns a reference only on success.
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

// Creates an empty inline file: just a header in the directory entry, with no inode and no data
// cluster. The header is the tag at 0, permissions at 1, group at 3 and time at 5. It gets an
// inode later only if item_to_regular converts it.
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
  // fs_efs2_name_key builds the new entry's key and gives its length; fs_efs2_last_key then hands
  // out the bytes. The vnode is looked up by this key.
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
  // The commit failed, so the entry was not stored. The vnode is retired before its reference is
  // dropped, so that no later lookup finds it under this key.
  if (rc != 0) {
    retire(t);
    fs_vnode_unref(t);
    return rc;
  }
  rec->target = t;
  return 0;
}

int dir_link(fs_lookup_rec *rec) {
  // Only inode nodes can have several names, because an entry node lives inside its single
  // directory entry.
  if (!rec->target || !inode_form(rec->target)) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = link_in(rec->parent, rec->name, rec->name_len, rec->target);
  if (rc != 0) return fail_rollback(rc, rec->parent, rec->target);
  fs_vnode_writeback(rec->target);
  fs_vnode_writeback(rec->parent);
  return finish(0, rec->parent, rec->target);
}

// Removes a name and consumes the caller's reference to the target. With two links, the count
// drops to 1 and is written back; with one, unlink_in frees the node and retires the vnode, so the
// dead device marks it as having nothing left to store.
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

// Makes a directory with its "." and ".." entries in one transaction. The new directory ends with
// size 2 and two links (its name and "."), and the parent gains one entry and one link from "..".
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
    // The new inode was never stored, so its vnode is discarded rather than reloaded; only the
    // parent has a stored state to go back to.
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
  // names_target reads the entry again, so a record whose name no longer leads to this inode is
  // refused before anything is changed.
  if (!t || kind_of(t) != EFS_S_IFDIR || !names_target(rec)) return -EFS_ENOTDIR;
  // The size of a directory counts its entries, so 2 means that only "." and ".." are left.
  if (ino32(t, kInoSize) != 2) return -EFS_ENOTEMPTY;
  // The caller's record holds one reference; a higher count means that someone else is still using
  // the directory.
  if (fs_vnode_refcount(t) > 1) return -EFS_EBUSY_OPEN;
  const IoWatch w;
  fs_vnode *up = dotdot_of(t);
  // A missing ".." is fatal because each directory is made with one, but a read failure is only an
  // I/O error, so it has to be tested first.
  if (!up && w.failed()) return -EFS_EIO;
  if (!up) ERR_FATAL_AT(kFile, __LINE__, t->inum, 0, 0);
  fs_efs2_begin();
  // The entries inside go first, while the directory still exists. Its links then fall from 2 to 1
  // with "." and to 0 with its name, which frees it; removing ".." takes one link from the parent.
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
    // Climbs through ".." until it meets moved or the root, which is its own parent. Moving /a
    // into /a/b climbs from b to a and answers true. Each step takes the reference on the parent
    // before the current one is dropped.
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

// Moves a node to a new name, replacing an existing target. All refusals come before the
// transaction begins, so they need no rollback. Inode nodes are relinked, while entry nodes have
// their value copied to a new key.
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
    // Moving a directory below itself would cut its tree off from the root. w.result turns the
    // refusal into the I/O error when the climb stopped at an unreadable page.
    if (inside(to->parent, node)) return w.result(-EFS_EINVAL);
  } else if (old && kind_of(old) == EFS_S_IFDIR) {
    return -EFS_EISDIR;
  }
  fs_efs2_begin();
  int rc = 0;
  // The replaced node is removed first, which frees the name for the new entry. An empty directory
  // also loses its "." and ".." here, as in dir_rmdir.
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
    // The new name is added before the old one is removed. A file with one link goes 1, 2, 1; the
    // other order would reach 0 and free it.
    rc = link_in(to->parent, to->name, to->name_len, node);
    // Only a move between directories changes "..". The old ".." has to go before the new one is
    // added under the same name, and this moves one link from the old parent to the new.
    if (rc == 0 && kind == EFS_S_IFDIR && from->parent != to->parent) {
      unlink_in(node, "..", 2, from->parent);
      rc = link_in(node, "..", 2, to->parent);
    }
    if (rc == 0) unlink_in(from->parent, from->name, from->name_len, node);
  } else {
    // An entry node is its value, so that value is stored under the new name and the old key
    // removed. The vnode still holds the old key at this point and must be given the new one only
    // after the removal.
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
  // A replaced node that was freed has no stored state to reload, so finish gets null in its
  // place.
  rc = finish(0, from->parent, to->parent, node, old && old->dev != kFsDeadDevice ? old : nullptr);
  if (rc != 0 && !inode_form(node) && kind != EFS_S_IFLNK) retire(node);
  return rc;
}

// Stores the link text in the directory entry after a tag byte, without its terminating null. A
// 12-character text gives a 13-byte value, and readers subtract the tag again.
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
    // An unreadable value also gives length 0. Without this test it would pass for a missing one
    // and be overwritten.
    if (g_val_eio) return -EFS_EIO;
    uint32_t off = 0, dlen = 0;
    if (vlen) {
      item_data(vlen, &off, &dlen);
      // The same data and permissions are already stored, so no transaction is spent on them.
      if (dlen == len && (le16(g_val + 1) & EFS_S_PERM_MASK) == perms &&
          std::memcmp(g_val + off, data, len) == 0)
        return 0;
      // An inline file keeps its own header, and so its kind, group and time; only permissions and
      // data are replaced. Anything else is written as an item with the shorter header.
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
  // Replacing an existing value adds no name, so the directory size grows only for a new entry.
  if (is_new) dir_size_add(rec->parent, 1);
  fs_vnode_writeback(rec->parent);
  const int done = finish(0, rec->parent);
  // The in-memory mode follows only after the commit, so a failed write leaves it as it was.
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
  // The device number sits in the inode's first block pointer, where inode_getstat finds it for
  // st_rdev.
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
  // Nothing was stored, so the new vnode is discarded instead of merely released.
  if (const int done = finish(0, rec->parent); done != 0) {
    fs_vnode_discard(n);
    return done;
  }
  fs_vnode_unref(n);
  return 0;
}

void *dir_opendir(fs_vnode *v) { return fs_efs2_dir_open(I.db, v->inum); }
// The iterator is the database cursor from dir_opendir, which dir_closedir has to close. A read
// failure replaces the cursor's own answer, so it cannot pass for the end of the listing.
int dir_readdir(fs_vnode *v, void *it, efs_dirent *e) {
  const IoWatch w;
  return w.result(fs_efs2_dir_read(static_cast<fs_db_cursor *>(it), v->inum, e));
}
int dir_closedir(fs_vnode *, void *it) {
  return fs_efs2_dir_close(static_cast<fs_db_cursor *>(it));
}

}  // namespace efs2
