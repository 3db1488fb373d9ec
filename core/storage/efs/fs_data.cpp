// File data of regular files: 13 direct cluster pointers, then single,
// double and triple indirect trees of P = cluster size / 4 pointers each.
// All ones is a hole, which reads as zeros.
//
// Every call runs inside a node-layer transaction of the caller and holds a
// cluster only for the copy it makes, so one call never holds more than one
// buffer. A read or write moves at most 16 clusters; the caller continues
// with the rest.
//
// Shrinking frees direct clusters at once and hands whole subtrees to the
// buffer cache's deferred-free list, which frees them a few clusters per
// transaction and survives a power loss; the charge of a subtree's clusters
// is released when it is handed over.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "fs_efs2.h"

namespace {

constexpr const char *kFile = "fs_data";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kSingle = 13;  // pointer index of the single-indirect root

fs_efs2_inst &I = g_efs2;

uint32_t group_of(const fs_vnode *v) { return ino16(v, kInoGid); }

// Allocates and initialises a cluster: index clusters are all ones (no
// children), data clusters zeros.
int new_cluster(fs_vnode *v, bool index, uint32_t *out) {
  uint32_t c = kNone;
  const int rc = fs_buffer_alloc_cluster(I.buf, group_of(v), &c);
  if (rc != 0) return rc;
  uint8_t *d = fs_buffer_new_cluster(I.buf, c, 1, index ? FS_BUF_TAG_INODE : FS_BUF_TAG_DATA);
  if (!index) std::memset(d, 0, I.csize);
  fs_buffer_release(I.buf, c);
  ino_set32(v, kInoBlocks, ino32(v, kInoBlocks) + 1);
  *out = c;
  return 0;
}

// An index cluster that cannot be read names no child: the walk goes on as
// over a hole and the failed read, counted by the buffer cache, makes the
// caller's operation an I/O error (a read returns it, a change rolls back).
uint32_t index_entry(uint32_t cluster, uint32_t i) {
  const uint8_t *d = fs_buffer_read_cluster(I.buf, cluster);
  if (d == nullptr) return kNone;
  const uint32_t e = le32(d + 4 * i);
  fs_buffer_release(I.buf, cluster);
  return e;
}

void set_index_entry(uint32_t cluster, uint32_t i, uint32_t value) {
  uint8_t *d = fs_buffer_new_cluster(I.buf, cluster, 0, FS_BUF_TAG_INODE);
  if (d == nullptr) return;  // counted: the operation rolls back
  put32(d + 4 * i, value);
  fs_buffer_release(I.buf, cluster);
}

// Splits a logical cluster index into its tree: level 0 (direct), 1 to 3,
// and the digits below the root, most significant first.
uint32_t split_index(uint32_t idx, uint32_t digits[3]) {
  if (idx < kEfs2Direct) return 0;
  idx -= kEfs2Direct;
  if (idx < I.P) {
    digits[0] = idx;
    return 1;
  }
  idx -= I.P;
  if (idx < I.P2) {
    digits[0] = idx >> I.ptr_shift;
    digits[1] = idx & I.ptr_mask;
    return 2;
  }
  idx -= I.P2;
  if (I.P3 != kNone && idx < I.P3) {
    digits[0] = idx >> (2 * I.ptr_shift);
    digits[1] = (idx >> I.ptr_shift) & I.ptr_mask;
    digits[2] = idx & I.ptr_mask;
    return 3;
  }
  ERR_FATAL_AT(kFile, __LINE__, idx, 0, 0);
}

// Maps a logical cluster; with alloc, missing clusters on the way are made.
int map(fs_vnode *v, uint32_t idx, bool alloc, uint32_t *out) {
  uint32_t digits[3] = {};
  const uint32_t level = split_index(idx, digits);
  const uint32_t slot = level == 0 ? idx : kSingle + level - 1;
  uint32_t cur = ino_ptr(v, slot);
  if (cur == kNone) {
    if (!alloc) return *out = kNone, 0;
    const int rc = new_cluster(v, level > 0, &cur);
    if (rc != 0) return rc;
    ino_set_ptr(v, slot, cur);
  }
  for (uint32_t l = 0; l < level; l++) {
    uint32_t child = index_entry(cur, digits[l]);
    if (child == kNone) {
      if (!alloc) return *out = kNone, 0;
      const int rc = new_cluster(v, l + 1 < level, &child);
      if (rc != 0) return rc;
      set_index_entry(cur, digits[l], child);
    }
    cur = child;
  }
  *out = cur;
  return 0;
}

// Clusters of a subtree (the root included); level 0 is a data cluster.
uint32_t count_tree(uint32_t cluster, uint32_t level) {
  if (level == 0) return 1;
  uint32_t n = 1;
  for (uint32_t i = 0; i < I.P; i++) {
    const uint32_t e = index_entry(cluster, i);
    if (e != kNone) n += count_tree(e, level - 1);
  }
  return n;
}

void free_subtree(fs_vnode *v, uint32_t cluster, uint32_t level) {
  uint32_t n = 1;
  if (level == 0) {
    fs_buffer_free_cluster(I.buf, cluster, group_of(v));
  } else {
    n = count_tree(cluster, level);
    fs_buffer_free_later(I.buf, cluster, level, n, group_of(v));
  }
  ino_set32(v, kInoBlocks, ino32(v, kInoBlocks) - n);
}

uint64_t span_of(uint32_t level) {
  uint64_t s = 1;
  for (uint32_t l = 0; l < level; l++) s *= I.P;
  return s;
}

// Keeps the first `keep` data clusters of a partial subtree of `level`.
void shrink_tree(fs_vnode *v, uint32_t cluster, uint32_t level, uint64_t keep) {
  const uint64_t span = span_of(level - 1);
  for (uint32_t i = 0; i < I.P; i++) {
    const uint64_t start = i * span;
    if (start + span <= keep) continue;
    const uint32_t e = index_entry(cluster, i);
    if (e == kNone) continue;
    if (start >= keep) {
      free_subtree(v, e, level - 1);
      set_index_entry(cluster, i, kNone);
    } else {
      shrink_tree(v, e, level - 1, keep - start);
    }
  }
}

// One cluster's share of a transfer: its index, the offset inside it and
// the bytes that fall into it.
struct Piece {
  uint32_t idx, off, len;
};
Piece piece_at(uint32_t pos, uint32_t done, uint32_t count) {
  const uint32_t p = pos + done;
  const uint32_t off = p & (I.csize - 1);
  return Piece{p >> I.csize_log2, off, std::min(I.csize - off, count - done)};
}

}  // namespace

int32_t fs_efs2_data_read(fs_vnode *v, uint32_t pos, void *buf, uint32_t count) {
  const uint32_t size = ino32(v, kInoSize);
  if (pos >= size) return 0;
  if (count > I.max_transfer) count = I.max_transfer;
  if (count > size - pos) count = size - pos;
  auto *out = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (done < count) {
    const Piece pc = piece_at(pos, done, count);
    const uint32_t failures = fs_buffer_read_failures(I.buf);
    uint32_t c = kNone;
    map(v, pc.idx, false, &c);
    const uint8_t *d = c == kNone ? nullptr : fs_buffer_read_cluster(I.buf, c);
    if (d == nullptr) {
      std::memset(out + done, 0, pc.len);
    } else {
      std::memcpy(out + done, d + pc.off, pc.len);
      fs_buffer_release(I.buf, c);
    }
    // A cluster of the file (or an index cluster on the way to it) that
    // cannot be read is an error, never erased octets passed off as data:
    // the bytes before it are returned, the next read reports it.
    if (fs_buffer_read_failures(I.buf) != failures) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                  "EFS: file inode %u: bytes from %u (cluster %u) are unreadable", v->inum, pos + done, c);
      return done != 0 ? static_cast<int32_t>(done) : -EFS_EIO;
    }
    done += pc.len;
  }
  return static_cast<int32_t>(count);
}

int32_t fs_efs2_data_write(fs_vnode *v, uint32_t pos, const void *buf, uint32_t count) {
  if (count > I.max_transfer) count = I.max_transfer;
  if (static_cast<uint64_t>(pos) + count > 0xFFFFFFFFull) count = 0xFFFFFFFFu - pos;
  const auto *in = static_cast<const uint8_t *>(buf);
  const uint32_t failures = fs_buffer_read_failures(I.buf);
  uint32_t done = 0;
  while (done < count) {
    const Piece pc = piece_at(pos, done, count);
    uint32_t c = kNone;
    const int rc = map(v, pc.idx, true, &c);
    if (rc != 0) return rc;
    // A piece of a cluster that cannot be read would write erased octets
    // over the rest of it; an index cluster on the way that cannot be read
    // would have the piece land in a new cluster beside the old one.
    uint8_t *d = fs_buffer_read_failures(I.buf) == failures
                     ? fs_buffer_new_cluster(I.buf, c, pc.off == 0 && pc.len == I.csize, FS_BUF_TAG_DATA)
                     : nullptr;
    if (d == nullptr) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                  "EFS: file inode %u: bytes from %u (cluster %u) are unreadable, not written", v->inum, pos + done, c);
      return -EFS_EIO;
    }
    std::memcpy(d + pc.off, in + done, pc.len);
    fs_buffer_release(I.buf, c);
    done += pc.len;
  }
  if (pos + count > ino32(v, kInoSize)) ino_set32(v, kInoSize, pos + count);
  const uint32_t now = fs_efs2_now();
  ino_set32(v, kInoMtime, now);
  ino_set32(v, kInoCtime, now);
  return static_cast<int32_t>(count);
}

int fs_efs2_data_truncate(fs_vnode *v, uint32_t length) {
  const uint16_t kind = v->mode & EFS_S_IFMT;
  if (kind != EFS_S_IFREG) ERR_FATAL_AT(kFile, __LINE__, kind, 0, 0);
  const uint32_t size = ino32(v, kInoSize);
  if (length < size) {
    const uint64_t keep = (static_cast<uint64_t>(length) + I.csize - 1) >> I.csize_log2;
    for (uint32_t i = 0; i < kEfs2Direct; i++) {
      const uint32_t c = ino_ptr(v, i);
      if (i >= keep && c != kNone) {
        free_subtree(v, c, 0);
        ino_set_ptr(v, i, kNone);
      }
    }
    uint64_t first = kEfs2Direct;
    for (uint32_t level = 1; level <= 3; level++) {
      const uint64_t span = span_of(level);
      const uint32_t slot = kSingle + level - 1;
      const uint32_t root = ino_ptr(v, slot);
      if (root != kNone && keep < first + span) {
        if (keep <= first) {
          free_subtree(v, root, level);
          ino_set_ptr(v, slot, kNone);
        } else {
          shrink_tree(v, root, level, keep - first);
        }
      }
      first += span;
    }
    // The tail of the last kept cluster must read as zeros if the file
    // grows again over it.
    const uint32_t off = length & (I.csize - 1);
    if (off) {
      uint32_t c = kNone;
      map(v, length >> I.csize_log2, false, &c);
      uint8_t *d = c != kNone ? fs_buffer_new_cluster(I.buf, c, 0, FS_BUF_TAG_DATA) : nullptr;
      if (d != nullptr) {  // an unreadable one is counted: the truncation rolls back
        std::memset(d + off, 0, I.csize - off);
        fs_buffer_release(I.buf, c);
      }
    }
  }
  ino_set32(v, kInoSize, length);
  const uint32_t now = fs_efs2_now();
  ino_set32(v, kInoMtime, now);
  ino_set32(v, kInoCtime, now);
  return 0;
}

void fs_efs2_deferred_free() {
  // Trees left pending in the info block by an older writer are handed to
  // the buffer cache's deferred-free list, which carries on from there.
  if (I.info[kInfoDeferPass] == 0) return;
  const uint32_t group = le16(I.info + kInfoDeferGroup);
  for (uint32_t l = 0; l < 3; l++) {
    const uint32_t root = info32(kInfoPending + 4 * l);
    if (root != kNone) {
      const uint32_t n = count_tree(root, l + 1);
      if (I.info[kInfoDeferStarted]) {
        fs_buffer_free_later(I.buf, root, l + 1, 0, 0);
      } else {
        fs_buffer_free_later(I.buf, root, l + 1, n, group);
      }
      info_set32(kInfoPending + 4 * l, kNone);
    }
  }
  I.info[kInfoDeferPass] = 0;
  I.info[kInfoDeferStarted] = 0;
  I.info_changed = 1;
}
