// Database of directory entries: a B+ tree in buffer-cache clusters.
//
// Ownership: the caller owns the fs_db object; its work page comes from
// the start-up pool and is never freed. Tree nodes belong to the buffer
// cache; this file holds a node only inside one call (read, copy into the
// work page, release; then hold for writing, write, release), so no call
// returns with a buffer held.
//
// Invariants:
// - Every node of one level is chained both ways from the leftmost node;
//   the root has no neighbours.
// - A leaf's entries are in key order with no gaps. In an internal node,
//   every key under a separator's left child sorts below it, every key
//   under its right child sorts at or above it.
// - A cursor is (leaf, offset of its entry); an offset at the end of a
//   leaf means "the first entry of a later leaf", resolved when read.
//
// Node changes are built as a stream of up to six byte segments (pieces
// of the work page, the new item, a pulled-down separator, the next
// node), so the new contents never need more than one cluster of copy.

#include "fs_db.h"

#include <cstring>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "msg.h"

namespace {

using fs_bytes::get32;
using fs_bytes::put32;
using fs_bytes::get16;
using fs_bytes::put16;

constexpr const char *kFile = "fs_db";
constexpr uint32_t kNone = FS_DB_NONE;
constexpr uint32_t kOffPrev = 0;
constexpr uint32_t kOffNext = 4;
constexpr uint32_t kOffUsed = 8;
constexpr uint32_t kOffGroup = 12;
constexpr uint32_t kOffLevel = 17;
constexpr uint32_t kHdr = FS_DB_HEADER_BYTES;
constexpr uint32_t kChildBytes = 4;
constexpr uint32_t kUpgradeBatchNodes = 17;

bool g_upgrade_pending = false;


uint32_t used_of(const uint8_t *node) { return get16(node + kOffUsed); }

// Byte-wise unsigned order; a prefix sorts first.
int compare(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
  const uint32_t n = alen < blen ? alen : blen;
  const int c = n != 0 ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

uint32_t leaf_entry_size(const uint8_t *e) { return 2u + e[0] + e[1]; }
uint32_t internal_item_size(const uint8_t *e) { return 1u + e[0] + kChildBytes; }

struct Stream {
  struct Seg {
    const uint8_t *p;
    uint32_t len;
  };
  Seg seg[6];
  uint32_t n = 0;
  uint32_t total = 0;

  void add(const uint8_t *p, uint32_t len) {
    if (len == 0) return;
    if (n == 6) ERR_FATAL_AT(kFile, __LINE__, len, total, 0);
    seg[n++] = {p, len};
    total += len;
  }
  // Items never straddle segments, so the pointer covers the whole item.
  const uint8_t *at(uint32_t off) const {
    for (uint32_t i = 0; i < n; ++i) {
      if (off < seg[i].len) return seg[i].p + off;
      off -= seg[i].len;
    }
    ERR_FATAL_AT(kFile, __LINE__, off, total, 0);
  }
  void copy(uint8_t *dst, uint32_t from, uint32_t to) const {
    uint32_t base = 0;
    for (uint32_t i = 0; i < n && base < to; ++i) {
      const uint32_t s = from > base ? from - base : 0;
      const uint32_t e = to - base < seg[i].len ? to - base : seg[i].len;
      if (s < e) {
        std::memcpy(dst, seg[i].p + s, e - s);
        dst += e - s;
      }
      base += seg[i].len;
    }
  }
  // Size of the item at `off` in a node of the given level (the first four
  // bytes of an internal node are its first child).
  uint32_t item_size(uint32_t off, uint32_t level) const {
    if (level == 0) return leaf_entry_size(at(off));
    return off == 0 ? kChildBytes : internal_item_size(at(off));
  }
};

void check_level(const fs_db *db, uint32_t cluster, const uint8_t *node, uint32_t level) {
  if (node[kOffLevel] != level || used_of(node) > db->data_size)
    ERR_FATAL_AT(kFile, __LINE__, cluster, node[kOffLevel], level);
}

// Copies a node into the work page. -> 0, or FS_DB_EIO.
int load_work(fs_db *db, uint32_t cluster, uint32_t level) {
  const uint8_t *d = fs_buffer_read_cluster(db->buf, cluster);
  if (d == nullptr) return FS_DB_EIO;
  check_level(db, cluster, d, level);
  std::memcpy(db->work, d, db->data_size + kHdr);
  fs_buffer_release(db->buf, cluster);
  return 0;
}

// -> 0, or FS_DB_EIO (the neighbour cannot be read: the caller rolls back).
int set_link(fs_db *db, uint32_t cluster, uint32_t off, uint32_t value) {
  if (cluster == kNone) return 0;
  uint8_t *d = fs_buffer_new_cluster(db->buf, cluster, 0, FS_BUF_TAG_DB);
  if (d == nullptr) return FS_DB_EIO;
  put32(d + off, value);
  fs_buffer_release(db->buf, cluster);
  return 0;
}

// The root's level, when the root could not be read at init.
bool learn_levels(fs_db *db) {
  if (!db->levels_unknown) return true;
  const uint8_t *d = fs_buffer_read_cluster(db->buf, db->root);
  if (d == nullptr) return false;
  db->levels = d[kOffLevel];
  fs_buffer_release(db->buf, db->root);
  if (db->levels + 1 > FS_DB_MAX_LEVELS) ERR_FATAL_AT(kFile, __LINE__, db->root, db->levels, 0);
  db->levels_unknown = 0;
  return true;
}

// Walks from the root to the leaf for the key, remembering the node and
// position at every level. -> 0, or FS_DB_EIO when a node on the way
// cannot be read.
int search(fs_db *db, const uint8_t *key, uint32_t klen) {
  db->found = 0;
  if (!learn_levels(db)) return FS_DB_EIO;
  uint32_t c = db->root;
  for (uint32_t lvl = db->levels + 1; lvl-- > 0;) {
    const uint8_t *d = fs_buffer_read_cluster(db->buf, c);
    if (d == nullptr) return FS_DB_EIO;
    check_level(db, c, d, lvl);
    db->path[lvl].cluster = c;
    const uint8_t *area = d + kHdr;
    const uint32_t used = used_of(d);
    if (lvl == 0) {
      uint32_t off = 0;
      db->found = 0;
      while (off < used) {
        const int r = compare(area + off + 2, area[off], key, klen);
        if (r >= 0) {
          db->found = r == 0;
          break;
        }
        off += leaf_entry_size(area + off);
      }
      db->pos[0] = off;
      fs_buffer_release(db->buf, c);
      return 0;
    }
    uint32_t child = get32(area);
    uint32_t idx = 0, count = 1;
    bool stopped = false;
    for (uint32_t off = kChildBytes; off < used; off += internal_item_size(area + off)) {
      const int r = compare(area + off + 1, area[off], key, klen);
      if (!stopped) {
        if (r > 0) {
          stopped = true;
        } else {
          child = get32(area + off + 1 + area[off]);
          idx = count;
          if (r == 0) stopped = true;
        }
      }
      ++count;
    }
    db->pos[lvl] = idx;
    db->children[lvl] = count;
    fs_buffer_release(db->buf, c);
    c = child;
  }
  return 0;
}

// Byte offset of item `idx` (idx >= 1 names the item whose child is
// child idx) in an internal node's area; idx == count: the end.
uint32_t internal_offset(const uint8_t *area, uint32_t used, uint32_t idx) {
  uint32_t off = kChildBytes;
  for (uint32_t i = 1; i < idx && off < used; ++i) off += internal_item_size(area + off);
  return off;
}

// Cursor bookkeeping for a leaf change: bytes [pos, pos + old_len) of leaf
// `x` became new_len bytes.
void cursors_changed(fs_db *db, uint32_t x, uint32_t pos, uint32_t old_len, uint32_t new_len) {
  for (fs_db_cursor &cur : db->cursors) {
    if (cur.leaf != x || cur.offset < pos) continue;
    if (cur.offset >= pos + old_len)
      cur.offset = cur.offset - old_len + new_len;
    else
      cur.offset = pos;
  }
}

void cursors_split(fs_db *db, uint32_t x, uint32_t split, uint32_t y) {
  for (fs_db_cursor &cur : db->cursors)
    if (cur.leaf == x && cur.offset >= split && split != 0) {
      cur.leaf = y;
      cur.offset -= split;
    }
}

void cursors_merged(fs_db *db, uint32_t n, uint32_t x, uint32_t base) {
  for (fs_db_cursor &cur : db->cursors)
    if (cur.leaf == n) {
      cur.leaf = x;
      cur.offset += base;
    }
}

// Pending change to a parent after a node at `level` changed.
enum class Up { kNone, kSplit, kMerged };

struct Change {
  uint32_t pos;     // offset in the node's area
  uint32_t old_len; // bytes replaced
  const uint8_t *item;
  uint32_t item_len;
};

// Applies a change to the node on the path at `level`. On a split the
// separator (in db->sep / db->sep_len) and the new node go up; on a merge
// the parent must drop the item of child pos + 1. -> 0 or a space error.
int change_node(fs_db *db, uint32_t level, const Change &ch, uint32_t group, Up *up,
                uint32_t *new_node) {
  fs_buffer *b = db->buf;
  const uint32_t x = db->path[level].cluster;
  const bool is_root = level == db->levels;
  if (load_work(db, x, level) != 0) return FS_DB_EIO;
  uint8_t *area = db->work + kHdr;
  const uint32_t used = used_of(db->work);
  Stream s;
  s.add(area, ch.pos);
  s.add(ch.item, ch.item_len);
  s.add(area + ch.pos + ch.old_len, used - ch.pos - ch.old_len);
  *up = Up::kNone;
  if (level == 0) cursors_changed(db, x, ch.pos, ch.old_len, ch.item_len);

  if (s.total > db->data_size) {
    // Split: choose the cut, then allocate before anything is written.
    uint32_t split = 0;
    for (;;) {
      const uint32_t sz = s.item_size(split, level);
      if (split != 0 && (split >= s.total / 2 || split + sz > db->data_size)) break;
      split += sz;
    }
    uint32_t y = kNone;
    const int rc = fs_buffer_alloc_cluster(b, group, &y);
    if (rc != 0) return rc;
    uint32_t right_from = split;
    uint32_t right_child = kNone;
    if (level == 0) {
      // Shortest prefix of the right node's first key above the left
      // node's last key.
      uint32_t last = 0;
      for (uint32_t off = 0; off < split; off += leaf_entry_size(s.at(off))) last = off;
      const uint8_t *l = s.at(last);
      const uint8_t *r = s.at(split);
      uint32_t common = 0;
      while (common < l[0] && common < r[0] && l[2 + common] == r[2 + common]) ++common;
      db->sep_len = common + 1 <= r[0] ? common + 1 : r[0];
      std::memcpy(db->sep, r + 2, db->sep_len);
    } else {
      const uint8_t *mid = s.at(split);
      db->sep_len = mid[0];
      std::memcpy(db->sep, mid + 1, mid[0]);
      right_child = get32(mid + 1 + mid[0]);
      right_from = split + internal_item_size(mid);
    }
    const uint32_t old_next = get32(db->work + kOffNext);
    uint8_t *yd = fs_buffer_new_cluster(b, y, 1, FS_BUF_TAG_DB);
    std::memset(yd, 0, kHdr);
    put32(yd + kOffPrev, x);
    put32(yd + kOffNext, old_next);
    put32(yd + kOffGroup, group);
    yd[kOffLevel] = uint8_t(level);
    uint32_t yused = 0;
    if (level != 0) {
      put32(yd + kHdr, right_child);
      yused = kChildBytes;
    }
    s.copy(yd + kHdr + yused, right_from, s.total);
    yused += s.total - right_from;
    if (yused > db->data_size) ERR_FATAL_AT(kFile, __LINE__, yused, split, s.total);
    put16(yd + kOffUsed, yused);
    fs_buffer_release(b, y);
    uint8_t *xd = fs_buffer_new_cluster(b, x, 0, FS_BUF_TAG_DB);
    if (xd == nullptr) return FS_DB_EIO;
    s.copy(xd + kHdr, 0, split);
    put16(xd + kOffUsed, split);
    put32(xd + kOffNext, y);
    fs_buffer_release(b, x);
    if (set_link(db, old_next, kOffPrev, y) != 0) return FS_DB_EIO;
    if (level == 0) cursors_split(db, x, split, y);
    *up = Up::kSplit;
    *new_node = y;
    return 0;
  }

  // Merge the next sibling in when this node became small.
  const uint32_t next = get32(db->work + kOffNext);
  const bool has_sibling = !is_root && db->pos[level + 1] + 1 < db->children[level + 1];
  // A neighbour that cannot be read is simply not merged: a small node is
  // no fault.
  const uint8_t *nd = has_sibling && s.total < db->merge_limit && next != kNone
                          ? fs_buffer_read_cluster(b, next)
                          : nullptr;
  if (nd != nullptr) {
    check_level(db, next, nd, level);
    const uint32_t nused = used_of(nd);
    uint32_t pull_len = 0;
    if (level != 0) {
      // The parent's separator between the two comes down in front of the
      // next node's first child.
      const uint32_t p = db->path[level + 1].cluster;
      const uint8_t *pd = fs_buffer_read_cluster(b, p);
      if (pd == nullptr) {
        fs_buffer_release(b, next);
        return FS_DB_EIO;
      }
      const uint32_t off = internal_offset(pd + kHdr, used_of(pd), db->pos[level + 1] + 1);
      const uint8_t *it = pd + kHdr + off;
      pull_len = 1u + it[0];
      std::memcpy(db->pull, it, pull_len);
      fs_buffer_release(b, p);
    }
    const uint32_t merged = s.total + pull_len + nused;
    bool merge;
    if (level == 0)
      merge = s.total == 0 || merged < db->split_limit;
    else
      merge = merged < db->split_limit || (s.total == kChildBytes && merged < db->data_size);
    if (merge) {
      const uint32_t base = s.total;
      s.add(db->pull, pull_len);
      s.add(nd + kHdr, nused);
      const uint32_t next_next = get32(nd + kOffNext);
      const uint32_t ngroup = get32(nd + kOffGroup);
      uint8_t *xd = fs_buffer_new_cluster(b, x, 0, FS_BUF_TAG_DB);
      if (xd == nullptr) {
        fs_buffer_release(b, next);
        return FS_DB_EIO;
      }
      s.copy(xd + kHdr, 0, s.total);
      put16(xd + kOffUsed, s.total);
      put32(xd + kOffNext, next_next);
      fs_buffer_release(b, x);
      fs_buffer_release(b, next);
      if (set_link(db, next_next, kOffPrev, x) != 0) return FS_DB_EIO;
      fs_buffer_free_cluster(b, next, ngroup);
      if (level == 0) cursors_merged(db, next, x, base);
      *up = Up::kMerged;
      return 0;
    }
    fs_buffer_release(b, next);
  }

  uint8_t *xd = fs_buffer_new_cluster(b, x, 0, FS_BUF_TAG_DB);
  if (xd == nullptr) return FS_DB_EIO;
  s.copy(xd + kHdr, 0, s.total);
  put16(xd + kOffUsed, s.total);
  fs_buffer_release(b, x);
  return 0;
}

// Carries a split or merge at `level` up the path, growing or shrinking
// the tree at its root.
int propagate(fs_db *db, uint32_t level, Up up, uint32_t new_node, uint32_t group) {
  fs_buffer *b = db->buf;
  while (up != Up::kNone) {
    if (level == db->levels) {
      if (up != Up::kSplit) break;
      if (db->levels + 2 > FS_DB_MAX_LEVELS) ERR_FATAL_AT(kFile, __LINE__, db->levels, 0, 0);
      uint32_t r = kNone;
      const int rc = fs_buffer_alloc_cluster(b, group, &r);
      if (rc != 0) return rc;
      uint8_t *rd = fs_buffer_new_cluster(b, r, 1, FS_BUF_TAG_DB);
      std::memset(rd, 0, kHdr);
      put32(rd + kOffPrev, kNone);
      put32(rd + kOffNext, kNone);
      put32(rd + kOffGroup, group);
      rd[kOffLevel] = uint8_t(db->levels + 1);
      uint8_t *a = rd + kHdr;
      put32(a, db->root);
      a[4] = uint8_t(db->sep_len);
      std::memcpy(a + 5, db->sep, db->sep_len);
      put32(a + 5 + db->sep_len, new_node);
      put16(rd + kOffUsed, db->sep_len + 9);
      fs_buffer_release(b, r);
      db->root = r;
      ++db->levels;
      fs_buffer_set_counter(b, FS_BUF_CTR_DB_ROOT, r);
      return 0;
    }
    const uint32_t parent = level + 1;
    const uint32_t p = db->path[parent].cluster;
    const uint8_t *pd = fs_buffer_read_cluster(b, p);
    if (pd == nullptr) return FS_DB_EIO;
    const uint32_t pused = used_of(pd);
    const uint32_t idx = db->pos[parent];
    Change ch{};
    if (up == Up::kSplit) {
      // New (separator, child) right after child idx.
      ch.pos = internal_offset(pd + kHdr, pused, idx + 1);
      ch.old_len = 0;
      db->item[0] = uint8_t(db->sep_len);
      std::memcpy(db->item + 1, db->sep, db->sep_len);
      put32(db->item + 1 + db->sep_len, new_node);
      ch.item = db->item;
      ch.item_len = 1 + db->sep_len + kChildBytes;
    } else {
      ch.pos = internal_offset(pd + kHdr, pused, idx + 1);
      ch.old_len = internal_item_size(pd + kHdr + ch.pos);
    }
    fs_buffer_release(b, p);
    if (up == Up::kMerged) --db->children[parent];
    const int rc = change_node(db, parent, ch, group, &up, &new_node);
    if (rc != 0) return rc;
    level = parent;
  }
  // An internal root left with one child hands the root to that child.
  while (db->levels > 0) {
    const uint8_t *rd = fs_buffer_read_cluster(b, db->root);
    if (rd == nullptr) break;  // the root stays as it is: a taller tree is no fault
    const uint32_t used = used_of(rd);
    const uint32_t child = get32(rd + kHdr);
    const uint32_t rgroup = get32(rd + kOffGroup);
    fs_buffer_release(b, db->root);
    if (used != kChildBytes) break;
    fs_buffer_free_cluster(b, db->root, rgroup);
    db->root = child;
    --db->levels;
    fs_buffer_set_counter(b, FS_BUF_CTR_DB_ROOT, child);
  }
  return 0;
}

void check_entry(const fs_db *db, uint32_t klen, uint32_t vlen) {
  if (klen + vlen > FS_DB_MAX_ENTRY_DATA || klen + vlen + 2 > db->data_size / 2)
    ERR_FATAL_AT(kFile, __LINE__, klen, vlen, db->data_size / 2);
}

uint32_t build_entry(fs_db *db, const uint8_t *key, uint32_t klen, const uint8_t *value,
                     uint32_t vlen) {
  db->item[0] = uint8_t(klen);
  db->item[1] = uint8_t(vlen);
  if (klen != 0) std::memcpy(db->item + 2, key, klen);
  if (vlen != 0) std::memcpy(db->item + 2 + klen, value, vlen);
  return 2 + klen + vlen;
}

// Size of the leaf entry at the search position; 0 when the leaf cannot
// be read.
uint32_t found_entry_size(fs_db *db) {
  const uint32_t leaf = db->path[0].cluster;
  const uint8_t *d = fs_buffer_read_cluster(db->buf, leaf);
  if (d == nullptr) return 0;
  const uint32_t sz = leaf_entry_size(d + kHdr + db->pos[0]);
  fs_buffer_release(db->buf, leaf);
  return sz;
}

int change_leaf(fs_db *db, const Change &ch, uint32_t group) {
  Up up = Up::kNone;
  uint32_t y = kNone;
  int rc = change_node(db, 0, ch, group, &up, &y);
  if (rc == 0) rc = propagate(db, 0, up, y, group);
  if (rc == FS_BUF_ENOSPC) return FS_DB_ENOSPC;
  if (rc == FS_DB_EIO) return FS_DB_EIO;
  if (rc != 0) return FS_DB_EQUOTA;
  return 0;
}

// Moves a cursor off the end of its leaf onto the first entry of a later
// leaf. -> the leaf's data held for reading, or null past the last entry
// (*eio set when a leaf on the way cannot be read).
const uint8_t *cursor_settle(fs_db_cursor *c, bool *eio) {
  fs_db *db = c->owner;
  *eio = false;
  for (;;) {
    const uint8_t *d = fs_buffer_read_cluster(db->buf, c->leaf);
    if (d == nullptr) {
      *eio = true;
      return nullptr;
    }
    check_level(db, c->leaf, d, 0);
    if (c->offset < used_of(d)) return d;
    const uint32_t next = get32(d + kOffNext);
    fs_buffer_release(db->buf, c->leaf);
    if (next == kNone) return nullptr;
    c->leaf = next;
    c->offset = 0;
  }
}

int cursor_field(fs_db_cursor *c, uint8_t *buf, uint32_t *len, bool want_key) {
  if (c == nullptr || c->leaf == kNone) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  bool eio = false;
  const uint8_t *d = cursor_settle(c, &eio);
  if (d == nullptr) return eio ? FS_DB_EIO : FS_DB_EOF;
  const uint8_t *e = d + kHdr + c->offset;
  const uint8_t *field = want_key ? e + 2 : e + 2 + e[0];
  const uint32_t flen = want_key ? e[0] : e[1];
  int rc = 0;
  if (*len < flen) {
    rc = FS_DB_EBUF;
  } else if (flen != 0) {
    std::memcpy(buf, field, flen);
  }
  *len = flen;
  fs_buffer_release(c->owner->buf, c->leaf);
  return rc;
}

void new_root_leaf(fs_db *db) {
  fs_buffer *b = db->buf;
  fs_buffer_begin(b);
  uint32_t r = kNone;
  if (fs_buffer_alloc_cluster(b, 0, &r) != 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  uint8_t *d = fs_buffer_new_cluster(b, r, 1, FS_BUF_TAG_DB);
  std::memset(d, 0, kHdr);
  put32(d + kOffPrev, kNone);
  put32(d + kOffNext, kNone);
  fs_buffer_release(b, r);
  fs_buffer_set_counter(b, FS_BUF_CTR_DB_ROOT, r);
  fs_buffer_end(b);
  db->root = r;
  db->levels = 0;
}

}  // namespace

extern "C" {

void fs_db_set_upgrade_pending(int pending) { g_upgrade_pending = pending != 0; }

void fs_db_init(fs_db *db, fs_buffer *buf) {
  std::memset(db, 0, sizeof *db);
  db->buf = buf;
  const uint32_t cs = fs_buffer_cluster_size(buf);
  db->data_size = cs - kHdr;
  db->split_limit = 2 * db->data_size / 3;
  db->merge_limit = db->data_size / 3;
  db->work = static_cast<uint8_t *>(fs_malloc_aligned_or_die(cs));
  for (fs_db_path_slot &p : db->path) p.cluster = kNone;
  for (uint32_t i = 0; i < FS_DB_CURSORS; ++i) {
    db->cursors[i].owner = db;
    db->cursors[i].number = i;
    db->cursors[i].leaf = kNone;
  }
  db->root = fs_buffer_get_counter(buf, FS_BUF_CTR_DB_ROOT);
  if (db->root == FS_BUF_CTR_UNSET) {
    new_root_leaf(db);
  } else {
    // A root that cannot be read leaves levels_unknown set: every call then
    // answers FS_DB_EIO, and the owner decides what the mount does.
    db->levels_unknown = 1;
    (void)learn_levels(db);
  }
  if (g_upgrade_pending) {
    fs_db_upgrade_clear_groups(db);
    g_upgrade_pending = false;
  }
}

int fs_db_insert(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                 uint32_t value_len, uint32_t group) {
  check_entry(db, key_len, value_len);
  if (search(db, key, key_len) != 0) return FS_DB_EIO;
  if (db->found) return FS_DB_EXISTS;
  Change ch{db->pos[0], 0, db->item, build_entry(db, key, key_len, value, value_len)};
  return change_leaf(db, ch, group);
}

int fs_db_replace(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                  uint32_t value_len, uint32_t group) {
  check_entry(db, key_len, value_len);
  if (search(db, key, key_len) != 0) return FS_DB_EIO;
  if (!db->found) return FS_DB_MISSING;
  const uint32_t old_size = found_entry_size(db);
  if (old_size == 0) return FS_DB_EIO;
  Change ch{db->pos[0], old_size, db->item, build_entry(db, key, key_len, value, value_len)};
  return change_leaf(db, ch, group);
}

int fs_db_delete(fs_db *db, const uint8_t *key, uint32_t key_len) {
  if (search(db, key, key_len) != 0) return FS_DB_EIO;
  if (!db->found) return FS_DB_MISSING;
  const uint32_t old_size = found_entry_size(db);
  if (old_size == 0) return FS_DB_EIO;
  Change ch{db->pos[0], old_size, nullptr, 0};
  // A delete never allocates, so it cannot fail for space; only for a node
  // that cannot be read.
  const int rc = change_leaf(db, ch, 0);
  if (rc != 0 && rc != FS_DB_EIO) ERR_FATAL_AT(kFile, __LINE__, rc, 0, 0);
  return rc;
}

int fs_db_lookup(fs_db *db, const uint8_t *key, uint32_t key_len, uint8_t *buf, uint32_t *len) {
  if (search(db, key, key_len) != 0) return FS_DB_EIO;
  if (!db->found) return FS_DB_ENOENT;
  const uint32_t leaf = db->path[0].cluster;
  const uint8_t *d = fs_buffer_read_cluster(db->buf, leaf);
  if (d == nullptr) return FS_DB_EIO;
  const uint8_t *e = d + kHdr + db->pos[0];
  const uint32_t vlen = e[1];
  const uint32_t n = *len < vlen ? *len : vlen;
  if (n != 0) std::memcpy(buf, e + 2 + e[0], n);
  fs_buffer_release(db->buf, leaf);
  const int rc = *len < vlen ? FS_DB_ETOOSMALL : 0;
  *len = vlen;
  return rc;
}

fs_db_cursor *fs_db_open_cursor(fs_db *db, const uint8_t *key, uint32_t key_len) {
  fs_db_cursor *c = nullptr;
  for (fs_db_cursor &cur : db->cursors)
    if (cur.leaf == kNone) {
      c = &cur;
      break;
    }
  if (c == nullptr) return nullptr;
  if (search(db, key, key_len) != 0) return nullptr;
  c->leaf = db->path[0].cluster;
  c->offset = db->pos[0];
  ++db->open_cursors;
  bool eio = false;
  const uint8_t *d = cursor_settle(c, &eio);
  if (d != nullptr) fs_buffer_release(db->buf, c->leaf);
  return c;
}

int fs_db_cursor_key(fs_db_cursor *c, uint8_t *buf, uint32_t *len) {
  return cursor_field(c, buf, len, true);
}

int fs_db_cursor_value(fs_db_cursor *c, uint8_t *buf, uint32_t *len) {
  return cursor_field(c, buf, len, false);
}

int fs_db_cursor_next(fs_db_cursor *c) {
  if (c == nullptr || c->leaf == kNone) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  bool eio = false;
  const uint8_t *d = cursor_settle(c, &eio);
  if (d == nullptr) return eio ? FS_DB_EIO : -1;
  c->offset += leaf_entry_size(d + kHdr + c->offset);
  fs_buffer_release(c->owner->buf, c->leaf);
  d = cursor_settle(c, &eio);
  if (d != nullptr) fs_buffer_release(c->owner->buf, c->leaf);
  return eio ? FS_DB_EIO : 0;
}

void fs_db_close_cursor(fs_db_cursor *c) {
  if (c == nullptr || c->leaf == kNone) return;
  c->leaf = kNone;
  c->offset = 0;
  --c->owner->open_cursors;
}

void fs_db_upgrade_clear_groups(fs_db *db) {
  fs_buffer *b = db->buf;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: database group upgrade start");
  uint32_t leftmost = db->root;
  uint32_t batch = 0;
  fs_buffer_begin(b);
  for (uint32_t lvl = db->levels + 1; lvl-- > 0;) {
    uint32_t first_child = kNone;
    for (uint32_t c = leftmost; c != kNone;) {
      const uint8_t *d = fs_buffer_read_cluster(b, c);
      if (d == nullptr) {
        // The rest of this level keeps its group fields: nothing reads them.
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: database node %u unreadable during the upgrade", c);
        break;
      }
      check_level(db, c, d, lvl);
      const uint32_t next = get32(d + kOffNext);
      const bool clear = get32(d + kOffGroup) != 0;
      if (c == leftmost && lvl > 0) first_child = get32(d + kHdr);
      fs_buffer_release(b, c);
      if (clear) {
        (void)set_link(db, c, kOffGroup, 0);  // read a moment ago
        if (++batch == kUpgradeBatchNodes) {
          fs_buffer_end(b);
          fs_buffer_begin(b);
          batch = 0;
        }
      }
      c = next;
    }
    leftmost = first_child;
  }
  fs_buffer_end(b);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: database group upgrade end");
}

}  // extern "C"
