// "EFS2" node layer: status of every node kind, regular files, symbolic
// links, inline files and items. An inline file or item that outgrows its
// directory entry becomes a regular file with an inode inside the caller's
// transaction.
#include <algorithm>
#include <cstring>

#include "fs_inode_internal.h"

namespace efs2 {

// ---- status -----------------------------------------------------------------
int inode_getstat(fs_vnode *v, struct efs_stat *st) {
  // Fills the status from the inode. Directories and regular files report size, blocks and owner;
  // other kinds report the first block pointer as the device number, where dir_mknod put it.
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

// Reports a node that lives in its directory entry. It has no inode, so kNone stands in for the
// number, and the size comes from the length of the stored value.
int entry_getstat(fs_vnode *v, struct efs_stat *st) {
  st->st_dev = v->dev;
  st->st_ino = kNone;
  st->st_blksize = I.csize;
  const uint32_t vlen = entry_value(v);
  if (kind_of(v) == EFS_S_IFLNK) {
    if (g_val_eio) return -EFS_EIO;
    st->st_mode = kLinkMode;
    // The tag byte is not part of the link text: a 13-byte value gives size 12.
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
  // An inline file is shown as a regular file with one link, so callers see no difference from one
  // with an inode. Its single stored time serves as all three.
  if (g_val[0] == kValInline) {
    st->st_mode = static_cast<uint16_t>(EFS_S_IFREG | perms);
    st->st_nlink = 1;
    // Rounds up to whole clusters: with 512-byte clusters, 513 bytes give (513 + 511) / 512 = 2,
    // and an empty file gives 0.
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
  // The subtraction is unsigned, so a committed count above the total would wrap to a huge free
  // space; it is reported as 0 instead.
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
  // Append ignores the given position and starts at the current end of the file.
  if (oflag & EFS_O_APPEND) pos = ino32(v, kInoSize);
  fs_efs2_begin();
  const int32_t n = fs_efs2_data_write(v, pos, buf, count);
  if (n < 0) return fail_rollback(n, v);
  fs_vnode_writeback(v);
  // The result is the byte count from the data layer, unless the commit fails; then v is reloaded
  // and the error is returned.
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

// Changes the permissions both in the vnode's mode and in the inode copy, which must agree:
// kind_of reads the first and the second is what gets stored. Bits outside the permission mask are
// refused.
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

// A negative uid or gid leaves that owner as it is. If neither value changes, no transaction is
// run.
int inode_chown(fs_vnode *v, int32_t uid, int32_t gid) {
  const uint16_t old_uid = ino16(v, kInoUid), old_gid = ino16(v, kInoGid);
  const uint16_t nuid = uid < 0 ? old_uid : static_cast<uint16_t>(uid);
  const uint16_t ngid = gid < 0 ? old_gid : static_cast<uint16_t>(gid);
  if (nuid == old_uid && ngid == old_gid) return 0;
  fs_efs2_begin();
  // Clusters of a regular file are charged to its group, so a new group takes over the charge: a
  // file of 8 blocks moves 8. If the charge cannot be moved, the owner stays unchanged.
  if (kind_of(v) == EFS_S_IFREG && ngid != old_gid) {
    const int rc = fs_buffer_move_charge(I.buf, old_gid, ngid, ino32(v, kInoBlocks));
    if (rc != 0) return fail_rollback(rc, v);
  }
  ino_set16(v, kInoUid, nuid);
  ino_set16(v, kInoGid, ngid);
  fs_vnode_writeback(v);
  return finish(0, v);
}

// times holds the access time, then the modification time; null sets both to now. The change time
// is now in either case.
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
  // A text longer than the buffer is refused rather than cut. The copied text has no terminating
  // null, so the caller must use the returned length.
  if (n > size) return -EFS_ENAMETOOLONG;
  std::memcpy(buf, g_val + 1, n);
  return static_cast<int>(n);
}

// ---- inline files and items -------------------------------------------------
// Turns an inline file or item into a regular file with an inode, in the
// caller's transaction; the caller's vnode becomes the new node.
int item_to_regular(fs_vnode *v) {
  // The caller must have begun a transaction and must roll it back on error. On each error return
  // v is still the old entry vnode, because it is changed only in the last step.
  const uint32_t vlen = entry_value(v);
  if (!vlen) return entry_missing();
  uint32_t off = 0, dlen = 0;
  item_data(vlen, &off, &dlen);
  // The data is copied out of the shared g_val, so it no longer depends on that buffer while the
  // inode is created and written.
  uint8_t data[kEfs2ValueMax];
  std::memcpy(data, g_val + off, dlen);
  const bool was_inline = g_val[0] == kValInline;
  // An inline file carries its time over. A plain item has none stored, so it gets the current
  // one.
  const uint32_t stamp = was_inline ? le32(g_val + 5) : fs_efs2_now();
  const uint16_t perms = le16(g_val + 1) & EFS_S_PERM_MASK;
  fs_vnode *n = fs_efs2_new_inode(&I.base, static_cast<uint16_t>(EFS_S_IFREG | perms),
                                  v->body.entry.gid, v->body.entry.uid);
  if (!n) return -EFS_ENOSPC;
  // The link count is set by hand because the existing entry is rewritten in place. link_in is not
  // used, and the directory's size stays the same.
  ino_set16(n, kInoNlink, 1);
  ino_set32(n, kInoAtime, stamp);
  ino_set32(n, kInoMtime, stamp);
  ino_set32(n, kInoCtime, stamp);
  if (dlen) {
    const int32_t w = fs_efs2_data_write(n, 0, data, dlen);
    // A short write counts as running out of space, since the new file must hold all the old data.
    if (w != static_cast<int32_t>(dlen)) {
      fs_vnode_discard(n);
      return w < 0 ? w : -EFS_ENOSPC;
    }
  }
  // This is the 5-byte inode entry that dir_lookup_in recognises; from here on the name leads to
  // the new inode.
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
  // The sum is taken in 64 bits because position 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and
  // seem to fit. Data too long for an entry moves to an inode first.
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
  // Fills a gap with zeros. With 10 bytes stored, writing 3 at position 15 clears bytes 10 to 14,
  // and the new length is 18.
  if (pos > dlen) std::memset(g_val + off + dlen, 0, pos - dlen);
  std::memcpy(g_val + off + pos, buf, count);
  // A write inside the data must not shorten it: 3 bytes at position 5 of 20 keep the length at
  // 20.
  const uint32_t new_len = std::max(dlen, pos + count);
  // The offset of the data tells the two kinds apart; only the inline header has a time field to
  // update.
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
  // Reading at or past the end gives 0 bytes, and a read across the end is cut short: 5 bytes at
  // position 8 of 10 give 2.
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
  // A length too big for an entry turns the node into a regular file first, then extends that file
  // in the same transaction.
  if (length > EFS_ITEM_MAX) {
    int rc = item_to_regular(v);
    if (rc == 0) rc = fs_efs2_data_truncate(v, length);
    if (rc != 0) {
      fs_efs2_rollback();
      return rc;
    }
    fs_vnode_writeback(v);
    const int done = finish(0);
    // v already became the new inode in memory, but the failed commit did not store it, so the
    // vnode must not be found again.
    if (done != 0) retire(v);
    return done;
  }
  // Growing adds zeros after the data; shrinking just stores a shorter value.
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
  // Items are read whole, and the caller must ask for the exact size. item_fread is the call that
  // allows partial reads.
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
  // Only the permission field is changed and the full value is stored again, so the data and the
  // rest of the header stay as they are.
  put16(g_val + 1, mode);
  fs_efs2_begin();
  const int rc = replace_entry_value(v, g_val, vlen);
  if (rc != 0) return fail_rollback(rc);
  // The vnode's mode is set only after the commit. finish gets no vnode here, so it would not undo
  // an earlier change.
  if (const int done = finish(0); done != 0) return done;
  v->mode = static_cast<uint16_t>(kind_of(v) | mode);
  return 0;
}

// An entry has no field for a user id, so a change of owner first turns the node into a regular
// file with an inode. A request that changes nothing returns early and avoids the conversion.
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
  // The conversion has been committed and v is now an inode node, so inode_chown can set the owner
  // in a transaction of its own.
  return inode_chown(v, uid, gid);
}

}  // namespace efs2
