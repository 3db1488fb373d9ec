// The RPM client's queue and map (rpm_containers.h).
#include "rpm_containers.h"

#include <cstring>

#include "err.h"
#include "memheap.h"

namespace {

// Links caller-owned elements into a queue and into a balanced tree, using words inside the
// elements themselves. The queue finds its link at link_offset, as here, and an iterator remembers
// the previous element so it can insert and remove in the middle. The map stores children as
// offsets from base, with 0 for none; insert_at descends by key and rebalances on the way back up.
void *&link_of(const inq_t *q, void *e) { return *reinterpret_cast<void **>(static_cast<uint8_t *>(e) + q->link_offset); }

// Offset 0 means no child, so a node must not lie at base itself.
inmap_node_t *node_at(const inmap_t *m, uintptr_t idx) {
  return idx ? reinterpret_cast<inmap_node_t *>(m->base + idx) : nullptr;
}
uintptr_t index_of(const inmap_t *m, void *n) { return reinterpret_cast<uintptr_t>(n) - m->base; }
uint32_t key_of(const inmap_t *m, const inmap_node_t *n) {
  uint32_t k;
  std::memcpy(&k, reinterpret_cast<const uint8_t *>(n) + m->key_offset, 4);
  return k;
}
uint32_t height(const inmap_t *m, uintptr_t idx) { return idx ? node_at(m, idx)->height : 0; }
void fix_height(const inmap_t *m, inmap_node_t *n) {
  const uint32_t l = height(m, n->left) + 1, r = height(m, n->right) + 1;
  n->height = l > r ? l : r;
}
// Left height minus right height: positive leans left. The node must exist, while its children may
// be absent.
int balance(const inmap_t *m, uintptr_t idx) {
  const inmap_node_t *n = node_at(m, idx);
  return (int)height(m, n->left) - (int)height(m, n->right);
}

// Rotations return the new top of the subtree.
uintptr_t rotate_left(inmap_t *m, uintptr_t top) {
  inmap_node_t *t = node_at(m, top);
  const uintptr_t r = t->right;
  inmap_node_t *rn = node_at(m, r);
  t->right = rn->left;
  rn->left = top;
  // The old top is now the child, so its height must be right before the new top's is computed
  // from it.
  fix_height(m, t);
  fix_height(m, rn);
  return r;
}
uintptr_t rotate_right(inmap_t *m, uintptr_t top) {
  inmap_node_t *t = node_at(m, top);
  const uintptr_t l = t->left;
  inmap_node_t *ln = node_at(m, l);
  t->left = ln->right;
  ln->right = top;
  fix_height(m, t);
  fix_height(m, ln);
  return l;
}

// Expects a lean of at most 2, as one insertion leaves it. Keys 1, 2, 3 in that order lean -2 at
// 1, and one left rotation puts 2 on top.
uintptr_t rebalance(inmap_t *m, uintptr_t idx) {
  inmap_node_t *n = node_at(m, idx);
  const int b = balance(m, idx);
  if (b == -2) {
    // A right child leaning the other way needs its own rotation first: with 1, 3, 2 this lifts 2
    // above 3, and the rotation below then lifts it above 1.
    if (balance(m, n->right) == 1) n->right = rotate_right(m, n->right);
    return rotate_left(m, idx);
  }
  if (b == 2) {
    if (balance(m, n->left) == -1) n->left = rotate_left(m, n->left);
    return rotate_right(m, idx);
  }
  return idx;
}

// Returns the subtree's top after the insertion, which may be another node, so the caller must
// store it back. The node's key has to be set beforehand and stay unchanged while it is in the
// map.
uintptr_t insert_at(inmap_t *m, uintptr_t at, void *node, inmap_result_t *res) {
  if (at == 0) {
    auto *n = static_cast<inmap_node_t *>(node);
    n->left = n->right = 0;
    n->height = 1;
    *res = inmap_result_t{1, node};
    return index_of(m, node);
  }
  inmap_node_t *a = node_at(m, at);
  const uint32_t k = key_of(m, static_cast<inmap_node_t *>(node)), ak = key_of(m, a);
  // A duplicate key leaves the tree alone and hands back the node already there; the new one is
  // not linked.
  if (k == ak) {
    *res = inmap_result_t{0, a};
    return at;
  }
  if (k > ak) a->right = insert_at(m, a->right, node, res);
  else a->left = insert_at(m, a->left, node, res);
  fix_height(m, a);
  return rebalance(m, at);
}

}  // namespace

extern "C" {

void inq_init(inq_t *q, uint32_t link_offset) { *q = inq_t{link_offset, 0, nullptr, nullptr}; }

inq_t *inq_create(uint32_t link_offset) {
  auto *q = static_cast<inq_t *>(zelt_calloc(1, sizeof(inq_t)));
  if (q == nullptr) ERR_FATAL_AT("inq", 100, 0, 0, 0);
  inq_init(q, link_offset);
  return q;
}

// Overwrites the element's link word, so an element can be in only one queue per link offset at a
// time.
void inq_append(inq_t *q, void *e) {
  link_of(q, e) = nullptr;
  if (q->tail) link_of(q, q->tail) = e;
  else q->head = e;
  q->tail = e;
  q->count++;
}

void *inq_pop(inq_t *q) {
  void *e = q->head;
  if (e == nullptr) return nullptr;
  q->head = link_of(q, e);
  // Taking the last element must also drop the tail, or the next append would link onto the popped
  // element.
  if (q->head == nullptr) q->tail = nullptr;
  link_of(q, e) = nullptr;
  q->count--;
  return e;
}

void *inq_head(const inq_t *q) { return q->head; }
uint32_t inq_size(const inq_t *q) { return q->count; }

void inq_iterator_init(inq_t *q, inq_iterator_t *it) { *it = inq_iterator_t{q, nullptr, q->head}; }
void *inq_iterator_current(const inq_iterator_t *it) { return it->cur; }
void inq_iterator_next(inq_iterator_t *it) {
  if (it->cur == nullptr) return;
  it->prev = it->cur;
  it->cur = link_of(it->q, it->cur);
}

// Moves on to the following element by itself and leaves prev alone; a loop that also calls
// inq_iterator_next after a removal skips one.
void *inq_iterator_remove(inq_iterator_t *it) {
  inq_t *q = it->q;
  void *e = it->cur;
  if (e == nullptr) return nullptr;
  void *next = link_of(q, e);
  if (it->prev == nullptr) {
    // With no previous element the current one must still be the head; if the queue changed behind
    // the iterator, the system stops here.
    if (q->head != e) ERR_FATAL_AT("inq", 150, 0, 0, 0);
    q->head = next;
  } else {
    link_of(q, it->prev) = next;
  }
  // Becomes null when the only element is removed, matching the null head.
  if (q->tail == e) q->tail = it->prev;
  link_of(q, e) = nullptr;
  q->count--;
  it->cur = next;
  return e;
}

// Puts the element before the current one and makes it current; past the end it appends. With A, B
// and the iterator at B, inserting X gives A, X, B.
void inq_iterator_insert(inq_iterator_t *it, void *e) {
  inq_t *q = it->q;
  if (it->cur == nullptr) {
    inq_append(q, e);
  } else {
    link_of(q, e) = it->cur;
    if (it->prev == nullptr) q->head = e;
    else link_of(q, it->prev) = e;
    q->count++;
  }
  it->cur = e;
}

inmap_t *inmap_create(uintptr_t base, uint32_t key_offset) {
  auto *m = static_cast<inmap_t *>(zelt_calloc(1, sizeof(inmap_t)));
  if (m == nullptr) ERR_FATAL_AT("inmap", 180, 0, 0, 0);
  *m = inmap_t{base, key_offset, 0, 0};
  return m;
}

inmap_result_t inmap_insert(inmap_t *m, void *node) {
  inmap_result_t res{0, nullptr};
  m->root = insert_at(m, m->root, node, &res);
  // A duplicate does not count; the result then carries the existing node with inserted at 0.
  if (res.inserted) m->count++;
  return res;
}

void *inmap_find(const inmap_t *m, uint32_t key) {
  for (uintptr_t at = m->root; at;) {
    inmap_node_t *n = node_at(m, at);
    const uint32_t k = key_of(m, n);
    if (k == key) return n;
    at = key > k ? n->right : n->left;
  }
  return nullptr;
}

}  // extern "C"
