// Pending-update tree: a red-black tree over a fixed pool of 16-bit node
// indices, one array per field (see fs_pm_pending.h for the ownership).
//
// Invariants kept between calls:
//  - node 0 is nil: black, left and right 0; its parent link is scratch
//    space for the removal fix-up and means nothing outside it;
//  - free nodes are chained through `left`, ending at 0, and are never
//    reachable from the root;
//  - removal relinks nodes instead of copying the successor's fields into
//    the removed node, so a node index names the same update for as long as
//    it is in the tree; only a cursor whose next node is the removed one has
//    to move (on to the removed node's successor).
#include "fs_pm_pending.h"

#include "err.h"
#include "fs_counters.h"

namespace {

constexpr const char *kFile = "fs_pm_pending.cpp";
constexpr uint16_t kNil = 0;

bool red(const fs_journal *t, uint16_t n) { return (t->colour[n >> 3] >> (n & 7)) & 1u; }
void set_red(fs_journal *t, uint16_t n) {
  if (n == kNil) ERR_FATAL_AT(kFile, __LINE__, n, 0, 0);
  t->colour[n >> 3] |= (uint8_t)(1u << (n & 7));
}
void set_black(fs_journal *t, uint16_t n) { t->colour[n >> 3] &= (uint8_t)~(1u << (n & 7)); }
void set_colour(fs_journal *t, uint16_t n, bool r) {
  if (r)
    set_red(t, n);
  else
    set_black(t, n);
}

// Order by level byte, then key; -1, 0, 1.
int compare(uint8_t la, uint32_t ka, uint8_t lb, uint32_t kb) {
  if (la != lb) return la < lb ? -1 : 1;
  if (ka != kb) return ka < kb ? -1 : 1;
  return 0;
}

void check_links(const fs_journal *t, uint16_t n) {
  if (n != kNil && (t->left[n] == n || t->right[n] == n)) ERR_FATAL_AT(kFile, __LINE__, n, t->left[n], t->right[n]);
}

// Children by direction (0 left, 1 right), so each fix-up is written once
// for both mirror images.
constexpr int kLeft = 0;
uint16_t &child(fs_journal *t, uint16_t n, int dir) { return dir == kLeft ? t->left[n] : t->right[n]; }

// Rotates x down towards dir: its child on the other side takes its place.
void rotate(fs_journal *t, uint16_t x, int dir) {
  const uint16_t y = child(t, x, !dir);
  if (y == kNil) ERR_FATAL_AT(kFile, __LINE__, x, (uint32_t)dir, 0);
  child(t, x, !dir) = child(t, y, dir);
  if (child(t, y, dir) != kNil) t->parent[child(t, y, dir)] = x;
  const uint16_t p = t->parent[x];
  t->parent[y] = p;
  if (p == kNil)
    t->root = y;
  else if (x == t->left[p])
    t->left[p] = y;
  else
    t->right[p] = y;
  child(t, y, dir) = x;
  t->parent[x] = y;
}

void insert_fixup(fs_journal *t, uint16_t z) {
  while (red(t, t->parent[z])) {
    const uint16_t p = t->parent[z];
    const uint16_t g = t->parent[p];
    const int side = p == t->left[g] ? 0 : 1;  // where the parent hangs
    const uint16_t u = child(t, g, !side);
    if (red(t, u)) {
      set_black(t, p);
      set_black(t, u);
      set_red(t, g);
      z = g;
    } else {
      if (z == child(t, p, !side)) {
        z = p;
        rotate(t, z, side);
      }
      set_black(t, t->parent[z]);
      set_red(t, t->parent[t->parent[z]]);
      rotate(t, t->parent[t->parent[z]], !side);
    }
  }
  set_black(t, t->root);
}

// Puts v where u was (u's subtree link in its parent); v may be nil, whose
// parent link then records where the removal happened.
void transplant(fs_journal *t, uint16_t u, uint16_t v) {
  const uint16_t p = t->parent[u];
  if (p == kNil)
    t->root = v;
  else if (u == t->left[p])
    t->left[p] = v;
  else
    t->right[p] = v;
  t->parent[v] = p;
}

void remove_fixup(fs_journal *t, uint16_t x) {
  while (x != t->root && !red(t, x)) {
    const uint16_t p = t->parent[x];
    const int side = x == t->left[p] ? 0 : 1;  // where x hangs
    uint16_t w = child(t, p, !side);
    if (red(t, w)) {
      set_black(t, w);
      set_red(t, p);
      rotate(t, p, side);
      w = child(t, p, !side);
    }
    if (!red(t, t->left[w]) && !red(t, t->right[w])) {
      set_red(t, w);
      x = p;
    } else {
      if (!red(t, child(t, w, !side))) {
        set_black(t, child(t, w, side));
        set_red(t, w);
        rotate(t, w, !side);
        w = child(t, p, !side);
      }
      set_colour(t, w, red(t, p));
      set_black(t, p);
      set_black(t, child(t, w, !side));
      rotate(t, p, side);
      x = t->root;
    }
  }
  set_black(t, x);
}

// First node not below (level, key), or nil.
uint16_t lower_bound(const fs_journal *t, uint8_t level, uint32_t key) {
  uint16_t n = t->root;
  uint16_t best = kNil;
  while (n != kNil) {
    check_links(t, n);
    if (compare(t->levels[n], t->keys[n], level, key) >= 0) {
      best = n;
      n = t->left[n];
    } else {
      n = t->right[n];
    }
  }
  return best;
}

void read_node(const fs_journal *t, uint16_t n, uint32_t *key, uint8_t *level, uint32_t *value, uint8_t *tag) {
  if (key) *key = t->keys[n];
  if (level) *level = t->levels[n];
  if (value) *value = t->values[n];
  if (tag) *tag = t->tags[n];
}

template <typename T>
T *alloc_array(uint32_t n) {
  return static_cast<T *>(fs_malloc_or_die(sizeof(T) * n));
}

// Returns -1 on a broken rule, else the black height of the subtree.
int check_subtree(const fs_journal *t, uint16_t n, uint16_t parent, uint32_t *seen) {
  if (n == kNil) return 1;
  if (n >= t->capacity || t->parent[n] != parent) return -1;
  if (++*seen > t->count) return -1;
  const uint16_t l = t->left[n], r = t->right[n];
  if (red(t, n) && (red(t, l) || red(t, r))) return -1;
  if (l != kNil && compare(t->levels[l], t->keys[l], t->levels[n], t->keys[n]) >= 0) return -1;
  if (r != kNil && compare(t->levels[r], t->keys[r], t->levels[n], t->keys[n]) <= 0) return -1;
  const int hl = check_subtree(t, l, n, seen);
  const int hr = check_subtree(t, r, n, seen);
  if (hl < 0 || hl != hr) return -1;
  return hl + (red(t, n) ? 0 : 1);
}

}  // namespace

extern "C" {

void fs_journal_init(fs_journal *t, uint32_t n) {
  if (n < 2 || n > FS_JOURNAL_MAX_NODES) ERR_FATAL_AT(kFile, __LINE__, n, 0, 0);
  t->left = alloc_array<uint16_t>(n);
  t->right = alloc_array<uint16_t>(n);
  t->parent = alloc_array<uint16_t>(n);
  t->keys = alloc_array<uint32_t>(n);
  t->values = alloc_array<uint32_t>(n);
  t->levels = alloc_array<uint8_t>(n);
  t->tags = alloc_array<uint8_t>(n);
  t->colour = alloc_array<uint8_t>((n + 7) / 8);
  for (uint32_t i = 0; i < n; i++) {
    t->left[i] = (i + 1 < n && i != 0) ? (uint16_t)(i + 1) : kNil;
    t->right[i] = kNil;
    t->parent[i] = kNil;
    t->keys[i] = 0;
    t->values[i] = 0;
    t->levels[i] = 0;
    t->tags[i] = 0;
  }
  for (uint32_t i = 0; i < (n + 7) / 8; i++) t->colour[i] = 0;
  t->root = kNil;
  t->free_head = 1;
  t->count = 0;
  t->capacity = n;
  t->tag_next = t->tag_cur = kNil;
  t->tag_filter = 0;
  t->range_next = t->range_cur = kNil;
  t->range_level = 0;
  t->range_first = t->range_last = 0;
}

void fs_journal_insert(fs_journal *t, uint32_t key, uint8_t level, uint32_t value, uint8_t tag) {
  uint16_t parent = kNil;
  uint16_t n = t->root;
  int c = 0;
  while (n != kNil) {
    check_links(t, n);
    c = compare(level, key, t->levels[n], t->keys[n]);
    if (c == 0) {
      t->values[n] = value;
      t->tags[n] = tag;
      return;
    }
    parent = n;
    n = c < 0 ? t->left[n] : t->right[n];
  }
  const uint16_t z = t->free_head;
  if (z == kNil) ERR_FATAL_AT(kFile, __LINE__, key, level, t->count);
  t->free_head = t->left[z];
  t->keys[z] = key;
  t->levels[z] = level;
  t->values[z] = value;
  t->tags[z] = tag;
  t->left[z] = t->right[z] = kNil;
  t->parent[z] = parent;
  if (parent == kNil)
    t->root = z;
  else if (c < 0)
    t->left[parent] = z;
  else
    t->right[parent] = z;
  set_red(t, z);
  t->count++;
  insert_fixup(t, z);
}

int fs_journal_find(const fs_journal *t, uint32_t key, uint8_t level, uint32_t *value, uint8_t *tag) {
  uint16_t n = t->root;
  while (n != kNil) {
    check_links(t, n);
    const int c = compare(level, key, t->levels[n], t->keys[n]);
    if (c == 0) {
      read_node(t, n, nullptr, nullptr, value, tag);
      return 1;
    }
    n = c < 0 ? t->left[n] : t->right[n];
  }
  return 0;
}

uint16_t fs_journal_minimum(const fs_journal *t, uint16_t n) {
  if (n == kNil) return kNil;
  while (t->left[n] != kNil) {
    check_links(t, n);
    n = t->left[n];
  }
  return n;
}

uint16_t fs_journal_successor(const fs_journal *t, uint16_t n) {
  if (n == kNil) return kNil;
  check_links(t, n);
  if (t->right[n] != kNil) return fs_journal_minimum(t, t->right[n]);
  uint16_t p = t->parent[n];
  while (p != kNil && n == t->right[p]) {
    n = p;
    p = t->parent[p];
  }
  return p;
}

void fs_journal_remove(fs_journal *t, uint16_t z) {
  if (z == kNil || z >= t->capacity || t->count == 0) ERR_FATAL_AT(kFile, __LINE__, z, t->count, 0);
  check_links(t, z);
  // Cursors about to visit z go on to its successor; one whose current node
  // is z has nothing current any more.
  const uint16_t succ = fs_journal_successor(t, z);
  if (t->tag_next == z) t->tag_next = succ;
  if (t->range_next == z) t->range_next = succ;
  if (t->tag_cur == z) t->tag_cur = kNil;
  if (t->range_cur == z) t->range_cur = kNil;

  uint16_t y = z;
  bool y_was_red = red(t, y);
  uint16_t x;
  if (t->left[z] == kNil) {
    x = t->right[z];
    transplant(t, z, x);
  } else if (t->right[z] == kNil) {
    x = t->left[z];
    transplant(t, z, x);
  } else {
    y = succ;  // the minimum of z's right subtree
    y_was_red = red(t, y);
    x = t->right[y];
    if (t->parent[y] == z) {
      t->parent[x] = y;
    } else {
      transplant(t, y, x);
      t->right[y] = t->right[z];
      t->parent[t->right[y]] = y;
    }
    transplant(t, z, y);
    t->left[y] = t->left[z];
    t->parent[t->left[y]] = y;
    set_colour(t, y, red(t, z));
  }
  if (!y_was_red) remove_fixup(t, x);
  t->parent[kNil] = kNil;

  set_black(t, z);
  t->right[z] = t->parent[z] = kNil;
  t->left[z] = t->free_head;
  t->free_head = z;
  t->count--;
}

uint32_t fs_journal_free_count(const fs_journal *t) { return t->capacity - t->count - 1; }
uint32_t fs_journal_capacity(const fs_journal *t) { return t->capacity; }
uint32_t fs_journal_count(const fs_journal *t) { return t->count; }

void fs_journal_tag_start(fs_journal *t, uint8_t tag) {
  t->tag_filter = tag;
  t->tag_cur = kNil;
  t->tag_next = fs_journal_minimum(t, t->root);
}

int fs_journal_tag_next(fs_journal *t, int remove_prev) {
  if (remove_prev && t->tag_cur != kNil) fs_journal_remove(t, t->tag_cur);
  uint16_t n = t->tag_next;
  while (n != kNil && (t->tags[n] != t->tag_filter || n == t->range_cur)) n = fs_journal_successor(t, n);
  t->tag_cur = n;
  t->tag_next = fs_journal_successor(t, n);
  return n != kNil;
}

void fs_journal_tag_current(const fs_journal *t, uint32_t *key, uint8_t *level, uint32_t *value, uint8_t *tag) {
  if (t->tag_cur == kNil) ERR_FATAL_AT(kFile, __LINE__, t->tag_filter, 0, 0);
  read_node(t, t->tag_cur, key, level, value, tag);
}

void fs_journal_range_start(fs_journal *t, uint8_t level, uint32_t first, uint32_t last) {
  t->range_level = level;
  t->range_first = first;
  t->range_last = last;
  t->range_cur = kNil;
  t->range_next = lower_bound(t, level, first);
}

int fs_journal_range_next(fs_journal *t, int remove_prev) {
  if (remove_prev && t->range_cur != kNil) fs_journal_remove(t, t->range_cur);
  uint16_t n = t->range_next;
  while (n != kNil && n == t->tag_cur) n = fs_journal_successor(t, n);
  if (n != kNil && (t->levels[n] != t->range_level || t->keys[n] < t->range_first || t->keys[n] > t->range_last))
    n = kNil;
  t->range_cur = n;
  t->range_next = fs_journal_successor(t, n);
  return n != kNil;
}

void fs_journal_range_current(const fs_journal *t, uint32_t *key, uint8_t *level, uint32_t *value, uint8_t *tag) {
  if (t->range_cur == kNil) ERR_FATAL_AT(kFile, __LINE__, t->range_level, t->range_first, 0);
  read_node(t, t->range_cur, key, level, value, tag);
}

uint32_t fs_journal_remove_range(fs_journal *t, uint8_t level, uint32_t first, uint32_t last) {
  uint32_t removed = 0;
  uint16_t n = lower_bound(t, level, first);
  while (n != kNil && t->levels[n] == level && t->keys[n] <= last) {
    const uint16_t next = fs_journal_successor(t, n);
    fs_journal_remove(t, n);
    removed++;
    n = next;
  }
  return removed;
}

int fs_journal_check(const fs_journal *t) {
  if (red(t, kNil) || red(t, t->root)) return 0;
  if (t->root != kNil && t->parent[t->root] != kNil) return 0;
  uint32_t seen = 0;
  if (check_subtree(t, t->root, kNil, &seen) < 0) return 0;
  if (seen != t->count) return 0;
  uint32_t free_nodes = 0;
  for (uint16_t f = t->free_head; f != kNil; f = t->left[f]) {
    if (f >= t->capacity || ++free_nodes > t->capacity) return 0;
  }
  return free_nodes + t->count + 1 == t->capacity;
}

}  // extern "C"
