// Buffer cache and cluster allocator.
//
// Ownership: the owner of the fs_buffer object (the node layer's mount, or
// a test) supplies the 30 cluster-sized data areas and, optionally, the
// bitmap area; this file owns a static bitmap area for owners that pass
// none. Nothing here is freed: the object lives as long as the mount.
//
// Invariants:
// - A buffer in state 1 to 3 is held by exactly one caller, which
//   releases it before its outermost transaction ends; write-back finds no
//   held buffer (fatal otherwise).
// - Bitmap: set bit = free. Cluster 0, the bitmap clusters and every bit
//   at or past the cluster count are never set.
// - Counter 4 (committed) = counter 6 + the sum of the group reservations;
//   counter 6 = clusters charged outside any group plus, for each group,
//   its use above its reservation.
// - A cluster on the deferred-free list is still clear in the bitmap; it
//   becomes free (or is handed out again) only when it is popped.
// - A cluster the transaction being built freed is in use for the page
//   manager's collector until that transaction ends.
// - Every change reaches the page manager inside one of its transactions:
//   the outermost fs_buffer_end, fs_buffer_flush_some, or the bitmap
//   format at init.
//
// Called under the file system's global lock; no lock of its own.

#include "fs_buffer.h"

#include <cstring>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "msg.h"
#include "zelt.h"

namespace {

using fs_bytes::get32;
using fs_bytes::put32;

constexpr const char *kFile = "fs_buffer";
constexpr uint32_t kMinClusterBytes = 512;
constexpr uint32_t kAlignBytes = 128;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kVictimProbeMin = 10;
constexpr uint32_t kShouldFlushChanges = 16;
constexpr uint32_t kEndFreeChanges = 16;
constexpr uint32_t kEndFreeMax = 10;
constexpr uint32_t kFlushSomeLimit = 22;
constexpr uint32_t kFormatBatchWrites = 17;
constexpr uint32_t kMaxBitmapClusters = 128;  // bits of the changed mask
// Deferred-free list page: next page, entry count, heap from offset 8.
constexpr uint32_t kListNext = 0;
constexpr uint32_t kListCount = 4;
constexpr uint32_t kListEntries = 126;
constexpr uint32_t kEntryKindShift = 29;
constexpr uint32_t kEntryClusterMask = (1u << kEntryKindShift) - 1u;

alignas(kAlignBytes) uint8_t g_bitmap[FS_BUFFER_BITMAP_BYTES];



bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (kAlignBytes - 1)) == 0; }

bool valid_group(uint32_t g) { return g >= 1 && g <= FS_BUFFER_GROUPS; }

uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1u : 0u); }

uint32_t sat_mul(uint32_t a, uint32_t b) {
  const uint64_t v = uint64_t(a) * b;
  return v > kAllOnes ? kAllOnes : uint32_t(v);
}

// ---- counters --------------------------------------------------------------

uint32_t &ctr(fs_buffer *b, uint32_t i) { return b->counters[i]; }

void set_ctr(fs_buffer *b, uint32_t i, uint32_t v) {
  if (i >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, i, v, 0);
  if (b->counters[i] != v) b->counters_changed |= 1u << i;
  b->counters[i] = v;
}

void load_counters(fs_buffer *b) {
  for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; ++i) b->counters[i] = b->pm->ops->get_info(b->pm, i);
  b->counters_changed = 0;
}

void store_counters(fs_buffer *b) {
  for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; ++i)
    if (b->counters_changed & (1u << i)) b->pm->ops->store_info(b->pm, i, b->counters[i]);
  b->counters_changed = 0;
}

// ---- bitmap ----------------------------------------------------------------

bool bit_free(const fs_buffer *b, uint32_t c) { return (b->bitmap[c >> 3] >> (c & 7)) & 1u; }

void mark_bitmap_changed(fs_buffer *b, uint32_t c) {
  const uint32_t i = (c >> 3) / b->cluster_size;
  const uint32_t bit = 1u << (i & 31);
  if ((b->bitmap_changed[i >> 5] & bit) == 0) {
    b->bitmap_changed[i >> 5] |= bit;
    ++b->dirty;
  }
}

void check_cluster(const fs_buffer *b, uint32_t c) {
  if (c == 0 || c >= b->cluster_count) ERR_FATAL_AT(kFile, __LINE__, c, b->cluster_count, 0);
}

void set_free(fs_buffer *b, uint32_t c) {
  check_cluster(b, c);
  if (c < b->bitmap_start + b->bitmap_clusters && c >= b->bitmap_start)
    ERR_FATAL_AT(kFile, __LINE__, c, b->bitmap_start, 0);
  if (bit_free(b, c)) ERR_FATAL_AT(kFile, __LINE__, c, 0, 0);  // freed twice
  b->bitmap[c >> 3] |= uint8_t(1u << (c & 7));
  mark_bitmap_changed(b, c);
  if (b->depth != 0) {
    if (b->freed_now_count < FS_BUFFER_FREED_NOW) b->freed_now[b->freed_now_count] = c;
    if (b->freed_now_count <= FS_BUFFER_FREED_NOW) ++b->freed_now_count;
  }
}

// Whether the transaction being built freed the cluster: its free bit is
// not on flash until that transaction ends.
bool freed_now(const fs_buffer *b, uint32_t c) {
  if (b->depth == 0) return false;
  if (b->freed_now_count > FS_BUFFER_FREED_NOW) return true;
  for (uint32_t i = 0; i < b->freed_now_count; ++i)
    if (b->freed_now[i] == c) return true;
  return false;
}

uint32_t bitmap_words(const fs_buffer *b) { return ceil_div(b->cluster_count, 32); }

uint32_t bitmap_word(const fs_buffer *b, uint32_t w) { return get32(b->bitmap + 4 * w); }

// Lowest free cluster from the hint word on, wrapping once; NONE when full.
uint32_t bitmap_take(fs_buffer *b) {
  const uint32_t words = bitmap_words(b);
  uint32_t w = b->hint < words ? b->hint : 0;
  for (uint32_t n = 0; n < words; ++n, w = (w + 1 == words) ? 0 : w + 1) {
    const uint32_t v = bitmap_word(b, w);
    if (v == 0) continue;
    const uint32_t c = w * 32 + uint32_t(__builtin_ctz(v));
    b->bitmap[c >> 3] &= uint8_t(~(1u << (c & 7)));
    mark_bitmap_changed(b, c);
    b->hint = w;
    return c;
  }
  return FS_BUFFER_NONE;
}

void write_bitmap_cluster(fs_buffer *b, uint32_t i) {
  b->pm->ops->page_write(b->pm, b->bitmap_start + i, b->bitmap + i * b->cluster_size,
                         FS_BUF_TAG_ALLOC);
}

// Writes changed bitmap clusters, at most `max` of them (0: all). -> count.
uint32_t write_changed_bitmap(fs_buffer *b, uint32_t max) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < b->bitmap_clusters; ++i) {
    const uint32_t bit = 1u << (i & 31);
    if ((b->bitmap_changed[i >> 5] & bit) == 0) continue;
    if (max != 0 && n >= max) break;
    write_bitmap_cluster(b, i);
    b->bitmap_changed[i >> 5] &= ~bit;
    ++n;
  }
  return n;
}

uint32_t changed_bitmap_count(const fs_buffer *b) {
  uint32_t n = 0;
  for (uint32_t w : b->bitmap_changed) n += uint32_t(__builtin_popcount(w));
  return n;
}

void format_bitmap(fs_buffer *b) {
  b->bitmap_start = 1;
  zelt_mem_clear(b->bitmap, FS_BUFFER_BITMAP_BYTES);  // the part past the clusters stays untouched
  const uint32_t first_free = b->bitmap_start + b->bitmap_clusters;
  for (uint32_t c = first_free; c < b->cluster_count; ++c) b->bitmap[c >> 3] |= uint8_t(1u << (c & 7));
  // Written in small page-manager transactions; counter 0 goes last, so a
  // cut before it leaves the store unformatted and the next mount starts
  // over.
  uint32_t i = 0;
  while (i < b->bitmap_clusters) {
    b->pm->ops->begin_transaction(b->pm);
    for (uint32_t n = 0; n < kFormatBatchWrites && i < b->bitmap_clusters; ++n, ++i)
      write_bitmap_cluster(b, i);
    b->pm->ops->end_transaction(b->pm);
  }
  set_ctr(b, FS_BUF_CTR_COMMITTED, b->bitmap_clusters + 1);
  set_ctr(b, FS_BUF_CTR_UNRESERVED, b->bitmap_clusters + 1);
  set_ctr(b, FS_BUF_CTR_FREE_LIST, FS_BUFFER_NONE);
  set_ctr(b, FS_BUF_CTR_BITMAP, b->bitmap_start);
  b->pm->ops->begin_transaction(b->pm);
  store_counters(b);
  b->pm->ops->end_transaction(b->pm);
  std::memset(b->bitmap_changed, 0, sizeof b->bitmap_changed);
}

// A bitmap cluster that cannot be read says nothing about which of its
// clusters are free: all of them are kept out of use (none is handed out,
// a file freeing one of them gives it back), so no live cluster is ever
// allocated twice. The space is lost until the file system is formatted.
void read_bitmap_cluster(fs_buffer *b, uint32_t i) {
  uint8_t *area = b->bitmap + i * b->cluster_size;
  if (b->pm->ops->page_read(b->pm, b->bitmap_start + i, area) == 0) return;
  std::memset(area, 0, b->cluster_size);
  ++b->bitmap_unreadable;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
              "EFS: free-cluster bitmap cluster %u is unreadable: its %u clusters are kept out of use",
              b->bitmap_start + i, b->cluster_size * 8);
}

// ---- buffers ---------------------------------------------------------------

void load_slot(fs_buffer *b, fs_buffer_slot *s) {
  s->unreadable = b->pm->ops->page_read(b->pm, s->cluster, s->data) != 0;
  if (s->unreadable) ++b->read_failures;
}

fs_buffer_slot *fs_buffer_find(fs_buffer *b, uint32_t c, bool load, bool fill) {
  uint32_t start = c & b->hash_mask;
  if (start >= FS_BUFFER_COUNT) start -= FS_BUFFER_COUNT;
  for (uint32_t i = 0; i < FS_BUFFER_COUNT; ++i) {
    fs_buffer_slot *s = &b->slots[(start + i) % FS_BUFFER_COUNT];
    if (s->cluster == c) {
      // An unreadable page is tried again at each use: a cached view of
      // erased octets must not pass for its contents.
      if (s->unreadable && s->state == FS_BUF_CLEAN && load && !fill) load_slot(b, s);
      else if (s->unreadable && load && !fill) ++b->read_failures;
      s->last_use = b->clock++;
      return s;
    }
  }
  if (!load) return nullptr;
  fs_buffer_slot *victim = nullptr;
  uint32_t best_age = 0;
  for (uint32_t i = 0; i < FS_BUFFER_COUNT; ++i) {
    fs_buffer_slot *s = &b->slots[(start + i) % FS_BUFFER_COUNT];
    if (s->state == FS_BUF_CLEAN) {
      const uint32_t age = b->clock - s->last_use;
      if (victim == nullptr || age > best_age) {
        victim = s;
        best_age = age;
      }
    }
    if (i + 1 >= kVictimProbeMin && victim != nullptr) break;
  }
  if (victim == nullptr) ERR_FATAL_AT(kFile, __LINE__, c, b->depth, 0);  // every buffer held
  victim->cluster = c;
  victim->tag = 0;
  victim->unreadable = 0;
  if (fill)
    std::memset(victim->data, 0xFF, b->cluster_size);
  else
    load_slot(b, victim);
  victim->last_use = b->clock++;
  return victim;
}

void drop_cursors(fs_buffer *b) {
  b->list.cluster = FS_BUFFER_NONE;
  b->list.data = nullptr;
  b->list.for_write = 0;
  for (uint32_t i = 0; i < FS_BUFFER_TREE_LEVELS; ++i) {
    b->tree[i].cluster = FS_BUFFER_NONE;
    b->tree[i].data = nullptr;
    b->tree[i].for_write = 0;
    b->tree_next[i] = 0;
  }
}

void fs_buffer_write_back(fs_buffer *b, uint32_t limit) {
  drop_cursors(b);
  for (fs_buffer_slot &s : b->slots)
    if (s.state >= FS_BUF_HELD_READ && s.state <= FS_BUF_NEW)
      ERR_FATAL_AT(kFile, __LINE__, s.cluster, s.state, b->depth);  // still held
  store_counters(b);
  uint32_t written = 0;
  for (fs_buffer_slot &s : b->slots) {
    if (s.state != FS_BUF_DIRTY) continue;
    b->pm->ops->page_write(b->pm, s.cluster, s.data, s.tag);
    s.state = FS_BUF_CLEAN;
    ++written;
  }
  if (limit == 0)
    write_changed_bitmap(b, 0);
  else if (written < limit)
    write_changed_bitmap(b, limit - written);
  b->dirty = changed_bitmap_count(b);
}

void need_transaction(const fs_buffer *b, uint32_t what) {
  if (b->depth == 0) ERR_FATAL_AT(kFile, __LINE__, what, 0, 0);
}

// ---- charging --------------------------------------------------------------

// Part of n that counts against the cluster count for the group (the rest
// falls inside its reservation).
uint32_t charged_part(fs_buffer *b, uint32_t g, uint32_t n) {
  if (!valid_group(g)) return n;
  const uint32_t used = ctr(b, FS_BUF_CTR_GROUP_USED(g));
  const uint32_t res = ctr(b, FS_BUF_CTR_GROUP_RESERVED(g));
  if (used + n <= res) return 0;
  if (used < res) return used + n - res;
  return n;
}

bool fs_buffer_charge(fs_buffer *b, uint32_t g, uint32_t n) {
  const uint32_t part = charged_part(b, g, n);
  // Use inside a reservation is always granted: the reservation already
  // counts in the committed figure.
  if (part != 0 && uint64_t(ctr(b, FS_BUF_CTR_COMMITTED)) + part >= b->cluster_count) return false;
  if (valid_group(g)) set_ctr(b, FS_BUF_CTR_GROUP_USED(g), ctr(b, FS_BUF_CTR_GROUP_USED(g)) + n);
  set_ctr(b, FS_BUF_CTR_COMMITTED, ctr(b, FS_BUF_CTR_COMMITTED) + part);
  set_ctr(b, FS_BUF_CTR_UNRESERVED, ctr(b, FS_BUF_CTR_UNRESERVED) + part);
  return true;
}

void fs_buffer_uncharge(fs_buffer *b, uint32_t g, uint32_t n) {
  uint32_t part = n;
  if (valid_group(g)) {
    const uint32_t used = ctr(b, FS_BUF_CTR_GROUP_USED(g));
    const uint32_t res = ctr(b, FS_BUF_CTR_GROUP_RESERVED(g));
    if (n > used) ERR_FATAL_AT(kFile, __LINE__, g, n, used);
    const uint32_t before = used > res ? used - res : 0;
    const uint32_t after = used - n > res ? used - n - res : 0;
    part = before - after;
    set_ctr(b, FS_BUF_CTR_GROUP_USED(g), used - n);
  }
  if (part > ctr(b, FS_BUF_CTR_COMMITTED) || part > ctr(b, FS_BUF_CTR_UNRESERVED))
    ERR_FATAL_AT(kFile, __LINE__, g, part, ctr(b, FS_BUF_CTR_UNRESERVED));
  set_ctr(b, FS_BUF_CTR_COMMITTED, ctr(b, FS_BUF_CTR_COMMITTED) - part);
  set_ctr(b, FS_BUF_CTR_UNRESERVED, ctr(b, FS_BUF_CTR_UNRESERVED) - part);
}

// -1122 when n more clusters would reach the group's limit.
int limit_check(fs_buffer *b, uint32_t g, uint32_t n) {
  if (!valid_group(g)) return 0;
  const uint32_t limit = ctr(b, FS_BUF_CTR_GROUP_LIMIT(g));
  if (limit == FS_BUF_CTR_UNSET) return 0;
  return uint64_t(ctr(b, FS_BUF_CTR_GROUP_USED(g))) + n < limit ? 0 : FS_BUF_EQUOTA;
}

// ---- deferred-free list ----------------------------------------------------

uint32_t heap_at(const uint8_t *page, uint32_t i) { return get32(page + kListCount + 4 * i); }
void heap_put(uint8_t *page, uint32_t i, uint32_t v) { put32(page + kListCount + 4 * i, v); }

void heap_insert(uint8_t *page, uint32_t e) {
  uint32_t n = get32(page + kListCount) + 1;
  put32(page + kListCount, n);
  uint32_t i = n;
  while (i > 1 && heap_at(page, i / 2) > e) {
    heap_put(page, i, heap_at(page, i / 2));
    i /= 2;
  }
  heap_put(page, i, e);
}

void heap_remove_min(uint8_t *page) {
  const uint32_t n = get32(page + kListCount);
  const uint32_t last = heap_at(page, n);
  put32(page + kListCount, n - 1);
  const uint32_t m = n - 1;
  uint32_t i = 1;
  while (2 * i <= m) {
    uint32_t c = 2 * i;
    if (c + 1 <= m && heap_at(page, c + 1) < heap_at(page, c)) ++c;
    if (heap_at(page, c) >= last) break;
    heap_put(page, i, heap_at(page, c));
    i = c;
  }
  if (m >= 1) heap_put(page, i, last);
}

// The deferred-free walk's own reads. A list page or an index cluster that
// cannot be read leaves the clusters it names allocated for good (said on
// the console): freeing what cannot be read would hand out clusters that
// may still be live. Such a failure is the allocator's, not the caller's,
// so it is not counted against the caller's reads.
const uint8_t *read_own(fs_buffer *b, uint32_t c, const char *what) {
  const uint32_t failures = b->read_failures;
  const uint8_t *d = fs_buffer_read_cluster(b, c);
  if (d == nullptr) {
    b->read_failures = failures;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: %s cluster %u is unreadable: what it frees stays allocated",
                what, c);
  }
  return d;
}

struct TreeStep {
  uint32_t cluster;
  bool exhausted;
};

// One step of freeing the tree rooted at c of the given depth (0: a single
// cluster): yields leaves first, then the index clusters they emptied, and
// finally c itself (exhausted). Emptied entries are set to all ones in the
// index cluster, so the walk resumes correctly after a write-back or a
// power cut.
TreeStep fs_buffer_tree_next(fs_buffer *b, uint32_t c, uint32_t level) {
  if (level == 0) return {c, true};
  if (level > FS_BUFFER_TREE_LEVELS - 1) ERR_FATAL_AT(kFile, __LINE__, c, level, 0);
  const uint32_t entries = b->cluster_size / 4;
  uint32_t from = (b->tree[level].cluster == c) ? b->tree_next[level] : 0;
  const uint8_t *d = read_own(b, c, "deferred-free index");
  if (d == nullptr) return {c, true};  // the subtree below stays allocated
  uint32_t i = from;
  while (i < entries && get32(d + 4 * i) == kAllOnes) ++i;
  const uint32_t child = i < entries ? get32(d + 4 * i) : kAllOnes;
  fs_buffer_release(b, c);
  b->tree[level].cluster = c;
  b->tree_next[level] = i;
  if (i == entries) return {c, true};
  const TreeStep r = fs_buffer_tree_next(b, child, level - 1);
  if (!r.exhausted) return {r.cluster, false};
  uint8_t *w = fs_buffer_new_cluster(b, c, 0, FS_BUF_TAG_ALLOC);
  if (w == nullptr) return {c, true};
  put32(w + 4 * i, kAllOnes);
  fs_buffer_release(b, c);
  return {child, false};
}

// Takes one cluster off the deferred-free list; NONE when it is empty.
uint32_t list_pop(fs_buffer *b) {
  const uint32_t head = ctr(b, FS_BUF_CTR_FREE_LIST);
  if (head == FS_BUFFER_NONE) return FS_BUFFER_NONE;
  const uint8_t *page = read_own(b, head, "deferred-free list");
  if (page == nullptr) {
    // The list from this page on is dropped: its clusters stay allocated.
    set_ctr(b, FS_BUF_CTR_FREE_LIST, FS_BUFFER_NONE);
    b->list.cluster = FS_BUFFER_NONE;
    return FS_BUFFER_NONE;
  }
  const uint32_t count = get32(page + kListCount);
  const uint32_t next = get32(page + kListNext);
  const uint32_t e = count != 0 ? heap_at(page, 1) : 0;
  fs_buffer_release(b, head);
  if (count > kListEntries) ERR_FATAL_AT(kFile, __LINE__, head, count, 0);
  if (count == 0) {
    set_ctr(b, FS_BUF_CTR_FREE_LIST, next);
    b->list.cluster = FS_BUFFER_NONE;
    return head;
  }
  const uint32_t kind = e >> kEntryKindShift;
  const TreeStep r = fs_buffer_tree_next(b, e & kEntryClusterMask, kind);
  if (r.exhausted) {
    // The page read a moment ago; it is held in the cache unless evicted.
    uint8_t *w = fs_buffer_new_cluster(b, head, 0, FS_BUF_TAG_ALLOC);
    if (w == nullptr) {
      set_ctr(b, FS_BUF_CTR_FREE_LIST, FS_BUFFER_NONE);
      b->list.cluster = FS_BUFFER_NONE;
      return FS_BUFFER_NONE;
    }
    heap_remove_min(w);
    fs_buffer_release(b, head);
  }
  b->list.cluster = head;
  return r.cluster;
}

void list_push(fs_buffer *b, uint32_t c, uint32_t kind) {
  const uint32_t entry = (kind << kEntryKindShift) | c;
  const uint32_t head = ctr(b, FS_BUF_CTR_FREE_LIST);
  if (head != FS_BUFFER_NONE) {
    const uint8_t *d = read_own(b, head, "deferred-free list");
    const uint32_t count = d != nullptr ? get32(d + kListCount) : kListEntries;
    if (d != nullptr) fs_buffer_release(b, head);
    if (count < kListEntries) {
      uint8_t *page = fs_buffer_new_cluster(b, head, 0, FS_BUF_TAG_ALLOC);
      heap_insert(page, entry);
      fs_buffer_release(b, head);
      return;
    }
  }
  // A new list page: the freed cluster itself, or one taken out of the tree.
  bool push_entry = false;
  uint32_t page_cluster = c;
  if (kind != FS_BUF_FREE_CLUSTER) {
    const TreeStep r = fs_buffer_tree_next(b, c, kind);
    page_cluster = r.cluster;
    push_entry = !r.exhausted;
  }
  uint8_t *page = fs_buffer_new_cluster(b, page_cluster, 1, FS_BUF_TAG_ALLOC);
  put32(page + kListNext, head);
  put32(page + kListCount, 0);
  if (push_entry) heap_insert(page, entry);
  fs_buffer_release(b, page_cluster);
  set_ctr(b, FS_BUF_CTR_FREE_LIST, page_cluster);
  b->list.cluster = page_cluster;
}

// ---- table -----------------------------------------------------------------

template <unsigned Slot>
int pass_through(fs_buffer *b, uintptr_t a0, uintptr_t a1, uintptr_t a2) {
  return fs_buffer_pm_request(b, Slot, a0, a1, a2);
}

constexpr fs_buffer_ops kOps = {
    fs_buffer_cluster_size,
    fs_buffer_begin,
    fs_buffer_end,
    fs_buffer_rollback,
    fs_buffer_should_flush,
    fs_buffer_flush_some,
    fs_buffer_alloc_cluster,
    fs_buffer_read_cluster,
    fs_buffer_new_cluster,
    fs_buffer_release,
    fs_buffer_free_cluster,
    fs_buffer_free_later,
    fs_buffer_free_uncharged,
    fs_buffer_get_counter,
    fs_buffer_set_counter,
    fs_buffer_pending,
    fs_buffer_cluster_count,
    fs_buffer_committed,
    fs_buffer_set_reservation,
    fs_buffer_set_limit,
    fs_buffer_get_group,
    fs_buffer_move_charge,
    fs_buffer_full_gc_step,
    fs_buffer_sync_step,
    {pass_through<13>, pass_through<14>, pass_through<15>, pass_through<16>, pass_through<17>,
     pass_through<18>, pass_through<19>, pass_through<20>, pass_through<21>, pass_through<22>,
     pass_through<23>, pass_through<24>},
};

// The collector's question, asked when a transaction begins on the page
// manager, which for the cache is at its end (or at a partial flush), with
// the transaction's frees already in the bitmap. A page of a cluster that
// transaction freed is still live on flash: dropped and its block erased,
// a cut before the transaction's end would bring the cluster back to its
// owner without its contents.
int in_use_query(void *ctx, uint32_t page) {
  const fs_buffer *b = static_cast<const fs_buffer *>(ctx);
  if (page >= b->cluster_count) return 0;
  return bit_free(b, page) && !freed_now(b, page) ? 0 : 1;
}

uint32_t reserved_query(void *ctx) {
  const fs_buffer *b = static_cast<const fs_buffer *>(ctx);
  uint32_t sum = b->counters[FS_BUF_CTR_UNRESERVED];
  for (uint32_t g = 1; g <= FS_BUFFER_GROUPS; ++g) sum += b->counters[FS_BUF_CTR_GROUP_USED(g)];
  return sum;
}

}  // namespace

extern "C" {

void fs_buffer_init(fs_buffer *b, fs_pm_base *pm, uint32_t cluster_size,
                    uint8_t *const data[FS_BUFFER_COUNT], uint8_t *bitmap) {
  if (cluster_size < kMinClusterBytes) ERR_FATAL_AT(kFile, __LINE__, cluster_size, 0, 0);
  if ((cluster_size & (cluster_size - 1)) != 0) ERR_FATAL_AT(kFile, __LINE__, cluster_size, 1, 0);
  if (FS_BUFFER_BITMAP_BYTES % cluster_size != 0) ERR_FATAL_AT(kFile, __LINE__, cluster_size, 2, 0);
  if (bitmap == nullptr) bitmap = g_bitmap;
  if (!aligned(bitmap)) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  std::memset(b, 0, sizeof *b);
  b->ops = &kOps;
  b->pm = pm;
  b->cluster_size = cluster_size;
  b->bitmap = bitmap;
  b->hash_mask = 31;
  for (uint32_t i = 0; i < FS_BUFFER_COUNT; ++i) {
    if (data[i] == nullptr || !aligned(data[i])) ERR_FATAL_AT(kFile, __LINE__, i, 0, 0);
    b->slots[i].state = FS_BUF_CLEAN;
    b->slots[i].cluster = FS_BUFFER_NONE;
    b->slots[i].data = data[i];
  }
  drop_cursors(b);
  load_counters(b);
  for (uint32_t g = 1; g <= FS_BUFFER_GROUPS; ++g) {
    if (ctr(b, FS_BUF_CTR_GROUP_USED(g)) != FS_BUF_CTR_UNSET) continue;
    set_ctr(b, FS_BUF_CTR_GROUP_LIMIT(g), FS_BUF_CTR_UNSET);
    set_ctr(b, FS_BUF_CTR_GROUP_RESERVED(g), 0);
    set_ctr(b, FS_BUF_CTR_GROUP_USED(g), 0);
  }
  if (ctr(b, FS_BUF_CTR_COUNT) == FS_BUF_CTR_UNSET)
    set_ctr(b, FS_BUF_CTR_COUNT, pm->ops->space_limit(pm));
  b->cluster_count = ctr(b, FS_BUF_CTR_COUNT);
  // The whole bitmap lives in the RAM area: a larger store is used only up
  // to what the area can describe.
  if (b->cluster_count > FS_BUFFER_BITMAP_BYTES * 8) ERR_FATAL_AT(kFile, __LINE__, b->cluster_count, 0, 0);
  b->bitmap_clusters = ceil_div(b->cluster_count, cluster_size * 8);
  if (b->bitmap_clusters > FS_BUFFER_BITMAP_BYTES / cluster_size || b->bitmap_clusters > kMaxBitmapClusters)
    ERR_FATAL_AT(kFile, __LINE__, b->bitmap_clusters, cluster_size, 0);
  pm->ops->register_in_use_query(pm, in_use_query, b);
  pm->ops->register_reserved_query(pm, reserved_query, b);
  if (ctr(b, FS_BUF_CTR_BITMAP) == FS_BUF_CTR_UNSET) {
    format_bitmap(b);
  } else {
    b->bitmap_start = ctr(b, FS_BUF_CTR_BITMAP);
    for (uint32_t i = 0; i < b->bitmap_clusters; ++i) read_bitmap_cluster(b, i);
    // Bits past the count are never free, whatever the stored page holds.
    for (uint32_t c = b->cluster_count; c < b->bitmap_clusters * cluster_size * 8; ++c)
      b->bitmap[c >> 3] &= uint8_t(~(1u << (c & 7)));
  }
}

uint32_t fs_buffer_cluster_size(fs_buffer *b) { return b->cluster_size; }

uint32_t fs_buffer_begin(fs_buffer *b) {
  if (++b->depth == 1) {
    b->dirty = changed_bitmap_count(b);
    b->freed_now_count = 0;
  }
  return b->depth;
}

uint32_t fs_buffer_end(fs_buffer *b) {
  if (b->depth == 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (b->depth == 1) {
    b->pm->ops->begin_transaction(b->pm);
    for (uint32_t n = 0; n < kEndFreeMax && b->dirty < kEndFreeChanges; ++n) {
      const uint32_t c = list_pop(b);
      if (c == FS_BUFFER_NONE) break;
      set_free(b, c);
    }
    fs_buffer_write_back(b, 0);
    b->pm->ops->end_transaction(b->pm);
    b->freed_now_count = 0;
  }
  return --b->depth;
}

void fs_buffer_rollback(fs_buffer *b) {
  b->depth = 0;
  b->freed_now_count = 0;
  for (fs_buffer_slot &s : b->slots) {
    s.state = FS_BUF_CLEAN;
    s.cluster = FS_BUFFER_NONE;
  }
  drop_cursors(b);
  load_counters(b);
  for (uint32_t i = 0; i < b->bitmap_clusters; ++i) {
    const uint32_t bit = 1u << (i & 31);
    if (b->bitmap_changed[i >> 5] & bit) read_bitmap_cluster(b, i);
  }
  std::memset(b->bitmap_changed, 0, sizeof b->bitmap_changed);
  for (uint32_t c = b->cluster_count; c < b->bitmap_clusters * b->cluster_size * 8; ++c)
    b->bitmap[c >> 3] &= uint8_t(~(1u << (c & 7)));
  b->dirty = 0;
  b->hint = 0;
}

int fs_buffer_should_flush(fs_buffer *b) {
  if (b->depth != 1) ERR_FATAL_AT(kFile, __LINE__, b->depth, 0, 0);
  return b->dirty > kShouldFlushChanges ? 1 : 0;
}

void fs_buffer_flush_some(fs_buffer *b) {
  if (b->depth != 1) ERR_FATAL_AT(kFile, __LINE__, b->depth, 0, 0);
  b->pm->ops->begin_transaction(b->pm);
  fs_buffer_write_back(b, kFlushSomeLimit);
  b->pm->ops->end_transaction(b->pm);
}

int fs_buffer_alloc_cluster(fs_buffer *b, uint32_t group, uint32_t *cluster) {
  need_transaction(b, group);
  const int lim = limit_check(b, group, 1);
  if (lim != 0) return lim;
  if (!fs_buffer_charge(b, group, 1)) return FS_BUF_ENOSPC;
  uint32_t c = list_pop(b);
  if (c == FS_BUFFER_NONE) c = bitmap_take(b);
  if (c == FS_BUFFER_NONE) {
    fs_buffer_uncharge(b, group, 1);
    return FS_BUF_ENOSPC;
  }
  *cluster = c;
  return 0;
}

const uint8_t *fs_buffer_read_cluster(fs_buffer *b, uint32_t cluster) {
  if (cluster >= b->cluster_count) ERR_FATAL_AT(kFile, __LINE__, cluster, b->cluster_count, 0);
  fs_buffer_slot *s = fs_buffer_find(b, cluster, true, false);
  // A page that cannot be read is no view at all: its erased octets must
  // not pass for the cluster's contents.
  if (s->unreadable) return nullptr;
  switch (s->state) {
    case FS_BUF_NEW:
      ERR_FATAL_AT(kFile, __LINE__, cluster, s->state, 0);
    case FS_BUF_DIRTY:
    case FS_BUF_HELD_DIRTY:
      // A dirty buffer stays dirty while held, so its release keeps the
      // change for write-back.
      s->state = FS_BUF_HELD_DIRTY;
      break;
    default:
      s->state = FS_BUF_HELD_READ;
      break;
  }
  return s->data;
}

uint8_t *fs_buffer_new_cluster(fs_buffer *b, uint32_t cluster, int fill, uint8_t tag) {
  if (cluster >= b->cluster_count) ERR_FATAL_AT(kFile, __LINE__, cluster, b->cluster_count, 1);
  need_transaction(b, cluster);
  fs_buffer_slot *s = fs_buffer_find(b, cluster, true, fill != 0);
  // Changing a cluster whose contents cannot be read would write erased
  // octets over them for good.
  if (fill == 0 && s->unreadable) return nullptr;
  if (fill != 0) std::memset(s->data, 0xFF, b->cluster_size);
  // A buffer already counted as changed is counted again at its release:
  // the pending count names each dirty buffer once.
  if ((s->state == FS_BUF_DIRTY || s->state == FS_BUF_HELD_DIRTY) && b->dirty != 0) --b->dirty;
  s->state = FS_BUF_NEW;
  s->tag = tag;
  s->unreadable = 0;  // the writer defines the contents from here on
  return s->data;
}

uint32_t fs_buffer_read_failures(const fs_buffer *b) { return b->read_failures; }

uint32_t fs_buffer_bitmap_unreadable(const fs_buffer *b) { return b->bitmap_unreadable; }

void fs_buffer_release(fs_buffer *b, uint32_t cluster) {
  fs_buffer_slot *s = fs_buffer_find(b, cluster, false, false);
  if (s == nullptr) ERR_FATAL_AT(kFile, __LINE__, cluster, 0, 0);
  switch (s->state) {
    case FS_BUF_NEW:
      need_transaction(b, cluster);
      ++b->dirty;
      s->state = FS_BUF_DIRTY;
      break;
    case FS_BUF_HELD_DIRTY:
      need_transaction(b, cluster);
      s->state = FS_BUF_DIRTY;
      break;
    case FS_BUF_DIRTY:
      break;
    default:
      s->state = FS_BUF_CLEAN;
      break;
  }
}

void fs_buffer_free_cluster(fs_buffer *b, uint32_t cluster, uint32_t group) {
  need_transaction(b, cluster);
  check_cluster(b, cluster);
  fs_buffer_uncharge(b, group, 1);
  set_free(b, cluster);
}

void fs_buffer_free_later(fs_buffer *b, uint32_t cluster, uint32_t kind, uint32_t count,
                          uint32_t group) {
  need_transaction(b, cluster);
  if (kind >= FS_BUF_FREE_KINDS) ERR_FATAL_AT(kFile, __LINE__, cluster, kind, 0);
  check_cluster(b, cluster);
  fs_buffer_uncharge(b, group, count);
  list_push(b, cluster, kind);
}

void fs_buffer_free_uncharged(fs_buffer *b, uint32_t cluster) {
  need_transaction(b, cluster);
  set_free(b, cluster);
}

uint32_t fs_buffer_get_counter(fs_buffer *b, uint32_t index) {
  if (index >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, index, 0, 0);
  return b->counters[index];
}

void fs_buffer_set_counter(fs_buffer *b, uint32_t index, uint32_t value) { set_ctr(b, index, value); }

uint32_t fs_buffer_pending(fs_buffer *b) { return b->depth != 0 ? b->dirty : 0; }

uint32_t fs_buffer_cluster_count(fs_buffer *b) { return b->cluster_count; }

uint32_t fs_buffer_committed(fs_buffer *b) { return b->counters[FS_BUF_CTR_COMMITTED]; }

int fs_buffer_set_reservation(fs_buffer *b, uint32_t group, uint32_t bytes) {
  if (!valid_group(group)) return FS_BUF_EINVAL;
  const uint32_t res_new = ceil_div(bytes, b->cluster_size);
  const uint32_t res_old = ctr(b, FS_BUF_CTR_GROUP_RESERVED(group));
  const uint32_t used = ctr(b, FS_BUF_CTR_GROUP_USED(group));
  // The group counts max(use, reservation) in the committed figure and its
  // use above the reservation in counter 6.
  const uint64_t share_old = used > res_old ? used : res_old;
  const uint64_t share_new = used > res_new ? used : res_new;
  const uint64_t committed = uint64_t(ctr(b, FS_BUF_CTR_COMMITTED)) - share_old + share_new;
  if (committed > b->cluster_count) return FS_BUF_ENOSPC;
  const uint64_t excess_old = used > res_old ? used - res_old : 0;
  const uint64_t excess_new = used > res_new ? used - res_new : 0;
  set_ctr(b, FS_BUF_CTR_GROUP_RESERVED(group), res_new);
  set_ctr(b, FS_BUF_CTR_COMMITTED, uint32_t(committed));
  set_ctr(b, FS_BUF_CTR_UNRESERVED,
          uint32_t(uint64_t(ctr(b, FS_BUF_CTR_UNRESERVED)) - excess_old + excess_new));
  return 0;
}

int fs_buffer_set_limit(fs_buffer *b, uint32_t group, uint32_t bytes) {
  if (!valid_group(group)) return FS_BUF_EINVAL;
  set_ctr(b, FS_BUF_CTR_GROUP_LIMIT(group),
          bytes == FS_BUF_CTR_UNSET ? FS_BUF_CTR_UNSET : ceil_div(bytes, b->cluster_size));
  return 0;
}

int fs_buffer_get_group(fs_buffer *b, uint32_t group, uint32_t *limit, uint32_t *reservation,
                        uint32_t *in_use) {
  if (!valid_group(group)) return FS_BUF_EINVAL;
  const uint32_t lim = ctr(b, FS_BUF_CTR_GROUP_LIMIT(group));
  if (limit != nullptr) *limit = lim == FS_BUF_CTR_UNSET ? lim : sat_mul(lim, b->cluster_size);
  if (reservation != nullptr)
    *reservation = sat_mul(ctr(b, FS_BUF_CTR_GROUP_RESERVED(group)), b->cluster_size);
  if (in_use != nullptr) *in_use = sat_mul(ctr(b, FS_BUF_CTR_GROUP_USED(group)), b->cluster_size);
  return 0;
}

int fs_buffer_move_charge(fs_buffer *b, uint32_t from, uint32_t to, uint32_t clusters) {
  if (from == to || (!valid_group(from) && !valid_group(to))) return 0;
  const int lim = limit_check(b, to, clusters);
  if (lim != 0) return lim;
  fs_buffer_uncharge(b, from, clusters);
  if (!fs_buffer_charge(b, to, clusters)) {
    if (!fs_buffer_charge(b, from, clusters)) ERR_FATAL_AT(kFile, __LINE__, from, to, clusters);
    return FS_BUF_ENOSPC;
  }
  return 0;
}

int fs_buffer_full_gc_step(fs_buffer *b) {
  return b->pm->ops->full_gc_step != nullptr ? b->pm->ops->full_gc_step(b->pm) : FS_BUF_EINVAL;
}

int fs_buffer_sync_step(fs_buffer *b) {
  return b->pm->ops->sync_step != nullptr ? b->pm->ops->sync_step(b->pm) : FS_BUF_EINVAL;
}

int fs_buffer_pm_request(fs_buffer *b, unsigned pm_slot, uintptr_t a0, uintptr_t a1,
                         uintptr_t a2) {
  if (pm_slot < FS_PM_REQUEST_FIRST || pm_slot >= FS_PM_REQUEST_FIRST + FS_PM_REQUEST_COUNT)
    ERR_FATAL_AT(kFile, __LINE__, pm_slot, 0, 0);
  const fs_pm_request_fn fn = b->pm->ops->request[pm_slot - FS_PM_REQUEST_FIRST];
  return fn != nullptr ? fn(b->pm, a0, a1, a2) : FS_BUF_EINVAL;
}

int fs_buffer_has_deferred_frees(fs_buffer *b) {
  return b->counters[FS_BUF_CTR_FREE_LIST] != FS_BUFFER_NONE ? 1 : 0;
}

uint32_t fs_buffer_free_tree_now(const fs_buffer_tree_ctx *ctx, uint32_t root,
                                 uint32_t root_level, uint32_t leaf_level, uint32_t group,
                                 int uncharged) {
  fs_buffer *b = ctx->buf;
  if (root_level < leaf_level) return 0;
  if (root_level == leaf_level) {
    if (uncharged)
      fs_buffer_free_uncharged(b, root);
    else
      fs_buffer_free_cluster(b, root, group);
    return 1;
  }
  const uint32_t entries = ctx->cluster_size / 4;
  const uint8_t *d = read_own(b, root, "index");
  if (d == nullptr) return 0;
  uint32_t freed = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t child = get32(d + 4 * i);
    if (child == kAllOnes) continue;
    freed += fs_buffer_free_tree_now(ctx, child, root_level - 1, leaf_level, group, uncharged);
  }
  fs_buffer_release(b, root);
  return freed;
}

int fs_buffer_cluster_is_free(const fs_buffer *b, uint32_t cluster) {
  return cluster < b->cluster_count && bit_free(b, cluster) ? 1 : 0;
}

}  // extern "C"
