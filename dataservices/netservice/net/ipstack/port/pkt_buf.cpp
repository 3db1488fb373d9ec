// Packet-buffer pools, allocation and release, packet utilities, profiles.
//
// Pools: at most three, sorted by ascending size, each a header array, a
// data area and a free queue; all of it under resource lock 2 (nested takes
// are fine). A buffer is free (on its pool's free queue), in use, or
// reserved (on the reserve list of a pool being shrunk or removed). The
// double-release check asks whether the buffer is on the free queue or the
// reserve list of its own pool, so a second release leaves the pool
// untouched; each pool marks its buffers that are on either (`idle`), so
// the check is a lookup rather than a walk of the queue on every release.
#include <cstring>

#include <cstdio>

#include "ipstack_internal.h"
#include "net_mbuf.h"
#include "net_port.h"
#include "pkt_buf.h"
#include "zelt_boot.h"

namespace {

struct Pool {
  uint32_t size = 0;
  uint32_t count = 0;
  pkt_buf *headers = nullptr;
  uint8_t *area = nullptr;
  net_queue free_q{};
  bool remove_pending = false;
  pkt_buf *reserve_head = nullptr;
  uint32_t reserve_count = 0;
  uint32_t reserve_target = 0;
  uint32_t mbufs = 0;
  char name[6] = {};
  bool idle[PK_MAX_COUNT] = {};  // by header index: on free_q or the reserve list
};

Pool g_pools[PK_MAX_POOLS];
int g_npools = 0;
uint32_t g_free_bytes = 0;
uint32_t g_free_bufs = 0;
uint32_t g_large_bytes = 0;
uint32_t g_errors[4] = {};
// The socket layer's memory-buffer records are counted here; their records
// come with the socket layer.
uint32_t g_free_mbufs = 0;

constexpr pk_pool_entry kProfile1[] = {{16, 128}, {30, 512}, {32, 2020}};
constexpr pk_pool_entry kProfile2[] = {{4, 128}, {8, 512}, {6, 1520}};
constexpr pk_pool_entry kProfile3[] = {{4, 128}, {8, 512}};

struct Profile {
  int number = 1;  // the table actually built at start
  const pk_pool_entry *table = kProfile1;
  int entries = 3;
  pk_pool_entry *user = nullptr;
  int user_entries = 0;
} g_profile;

// The pools belong to one boot: their areas come from that boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Pool &p : g_pools) p = Pool{};
  g_npools = 0;
  g_free_bytes = g_free_bufs = g_large_bytes = g_free_mbufs = 0;
  for (uint32_t &e : g_errors) e = 0;
  g_profile = Profile{};
});

struct Lock2 {
  Lock2() { net_res_lock(NET_RES_PKT, NET_WAIT_FOREVER); }
  ~Lock2() { net_res_unlock(NET_RES_PKT); }
};

void dbg(const char *text, uint32_t a = 0, uint32_t b = 0) {
  NET_DBG("%s %u %u", text, a, b);
}

Pool *pool_of(const pkt_buf *p) {
  for (int i = 0; i < g_npools; ++i)
    if (g_pools[i].size == p->buf_size && p >= g_pools[i].headers &&
        p < g_pools[i].headers + g_pools[i].count)
      return &g_pools[i];
  return nullptr;
}

bool on_list(const Pool &pl, const pkt_buf *p) { return pl.idle[p - pl.headers]; }

// The buffer goes onto its pool's free queue (it is idle from now on).
void free_put(Pool &pl, pkt_buf *p) {
  pl.idle[p - pl.headers] = true;
  net_q_put(&pl.free_q, p);
}

void pool_destroy(int index) {
  Pool &pl = g_pools[index];
  g_free_bytes -= pl.size * pl.count;
  if (pl.size >= 512) g_large_bytes -= pl.size * pl.count;
  g_free_bufs -= pl.count;
  NP_FREE(pl.area);
  NP_FREE(pl.headers);
  for (int i = index; i + 1 < g_npools; ++i) g_pools[i] = g_pools[i + 1];
  g_pools[--g_npools] = Pool{};
}

void reserve_put(Pool &pl, pkt_buf *p) {
  pl.idle[p - pl.headers] = true;
  p->q_next = pl.reserve_head;
  pl.reserve_head = p;
  ++pl.reserve_count;
}

void maybe_remove(Pool &pl) {
  if (pl.remove_pending && pl.reserve_count == pl.count) pool_destroy(static_cast<int>(&pl - g_pools));
}

void free_one(pkt_buf *p) {
  Pool *pl = pool_of(p);
  if (p->q_next && p->refs) {
    ++g_errors[3];
    dbg("pk_free: buffer still linked", p->id);
    return;
  }
  if (!pl) {
    ++g_errors[0];
    dbg("pk_free: no pool of size", p->buf_size);
    return;
  }
  if (on_list(*pl, p)) {
    ++g_errors[2];
    dbg("pk_free: double release of buffer", p->id);
    return;
  }
  if (p->refs > 0) --p->refs;
  if (p->refs > 0) {
    p->chain_next = p->chain_prev = nullptr;
    return;
  }
  if (p->flags & PKT_F_RESTORE) {
    p->data = p->buffer;
    p->total_len = p->len = p->buf_size;
  }
  if ((p->flags & PKT_F_EXT_BLOCK) && p->ext_block) NP_FREE(p->ext_block);
  p->ext_block = nullptr;
  p->chain_next = p->chain_prev = nullptr;
  p->net = nullptr;
  p->flags = 0;
  g_free_bytes += pl->size;
  ++g_free_bufs;
  if (pl->reserve_target > pl->reserve_count) {
    reserve_put(*pl, p);
    maybe_remove(*pl);
    return;
  }
  free_put(*pl, p);
}

}  // namespace

extern "C" {

void net_q_put(net_queue *q, void *element) {
  auto *e = static_cast<pkt_buf *>(element);  // any element: its first word is the link
  net_crit_enter();
  *reinterpret_cast<void **>(e) = nullptr;
  if (q->tail) *reinterpret_cast<void **>(q->tail) = element;
  else q->head = element;
  q->tail = element;
  if (++q->count > q->max_count) q->max_count = q->count;
  net_crit_exit();
}

void *net_q_get(net_queue *q) {
  net_crit_enter();
  void *e = q->head;
  if (e) {
    q->head = *reinterpret_cast<void **>(e);
    *reinterpret_cast<void **>(e) = nullptr;
    if (!q->head) q->tail = nullptr;
    if (--q->count < q->min_count) q->min_count = q->count;
  }
  net_crit_exit();
  return e;
}

int pk_init(uint32_t size, uint32_t count) {
  if (size < PK_MIN_SIZE || size > PK_MAX_SIZE) {
    dbg("pk_init: bad size", size);
    return -1;
  }
  if (count < 1 || count > PK_MAX_COUNT) {
    dbg("pk_init: bad count", count);
    return -1;
  }
  Lock2 l;
  if (g_npools >= PK_MAX_POOLS) {
    dbg("pk_init: too many pools", size);
    return -1;
  }
  int at = 0;
  for (; at < g_npools; ++at) {
    if (g_pools[at].size == size) {
      dbg("pk_init: pool exists", size);
      return -1;
    }
    if (g_pools[at].size > size) break;
  }
  auto *headers = static_cast<pkt_buf *>(NP_ALLOC(count * sizeof(pkt_buf)));
  if (!headers) net_panic("pk_init: out of memory in NP_ALLOC");
  auto *area = static_cast<uint8_t *>(NP_ALLOC(count * size));
  if (!area) net_panic("pk_init: out of memory in BB_ALLOC");
  for (int i = g_npools; i > at; --i) g_pools[i] = g_pools[i - 1];
  ++g_npools;
  Pool &pl = g_pools[at] = Pool{};
  pl.size = size;
  pl.count = count;
  pl.headers = headers;
  pl.area = area;
  std::snprintf(pl.name, sizeof pl.name, "Q%04u", size);
  for (uint32_t i = 0; i < count; ++i) {
    pkt_buf *p = &headers[i];
    p->buffer = p->data = area + i * size;
    p->buf_size = size;
    p->id = static_cast<uint32_t>(at) * 100 + i;
    free_put(pl, p);
    g_free_bytes += size;
    if (size >= 512) g_large_bytes += size;
    ++g_free_bufs;
  }
  pl.free_q.min_count = static_cast<int32_t>(g_npools);
  pl.mbufs = count * 150 / 100;
  g_free_mbufs += pl.mbufs;
  // Pool indexes in the ids follow the sorted order.
  for (int i = 0; i < g_npools; ++i)
    for (uint32_t j = 0; j < g_pools[i].count; ++j) g_pools[i].headers[j].id = i * 100 + j;
  return 0;
}

int pk_pools_create(const pk_pool_entry *table, int entries) {
  Lock2 l;
  g_free_bytes = 0;
  g_free_bufs = 0;
  for (int i = 0; i < g_npools; ++i) {
    g_free_bytes += g_pools[i].size * static_cast<uint32_t>(g_pools[i].free_q.count);
    g_free_bufs += static_cast<uint32_t>(g_pools[i].free_q.count);
  }
  for (int i = 0; i < entries; ++i) {
    if (table[i].count == 0 || table[i].size == 0) continue;
    const int rc = pk_init(table[i].size, table[i].count);
    if (rc < 0) return rc;
  }
  return 0;
}

int pk_reserve(uint32_t size, uint32_t count, int remove) {
  Lock2 l;
  Pool *pl = nullptr;
  for (int i = 0; i < g_npools; ++i)
    if (g_pools[i].size == size) pl = &g_pools[i];
  if (!pl) {
    dbg("pk_reserve: no pool of size", size);
    return -1;
  }
  if (pl->count < count) {
    dbg("pk_reserve: pool too small", count);
    return -1;
  }
  if (remove) {
    pl->remove_pending = true;
    pl->reserve_target = pl->count;
  } else {
    pl->reserve_target = count;
  }
  while (pl->reserve_count < pl->reserve_target) {
    auto *p = static_cast<pkt_buf *>(net_q_get(&pl->free_q));
    if (!p) break;
    reserve_put(*pl, p);
  }
  while (pl->reserve_count > pl->reserve_target) {
    pkt_buf *p = pl->reserve_head;
    pl->reserve_head = p->q_next;
    --pl->reserve_count;
    free_put(*pl, p);
  }
  maybe_remove(*pl);
  return 0;
}

int pk_pools_remove(const pk_pool_entry *table, int entries) {
  Lock2 l;
  for (int i = 0; i < entries; ++i)
    if (pk_reserve(table[i].size, table[i].count, 1) != 0) return -1;
  return 0;
}

int pk_free_bytes(int pool) {
  Lock2 l;
  if (pool == -1) {
    uint32_t sum = 0;
    for (int i = 0; i < g_npools; ++i)
      sum += g_pools[i].size * static_cast<uint32_t>(g_pools[i].free_q.count);
    return static_cast<int>(sum);
  }
  if (pool < 0 || pool >= g_npools) return -1;
  return static_cast<int>(g_pools[pool].size * static_cast<uint32_t>(g_pools[pool].free_q.count));
}

int pk_pool_count(void) { return g_npools; }

int pk_pool_figures_get(int pool, pk_pool_figures *out) {
  Lock2 l;
  if (pool < 0 || pool >= g_npools || !out) return -1;
  out->size = g_pools[pool].size;
  out->count = g_pools[pool].count;
  out->free = static_cast<uint32_t>(g_pools[pool].free_q.count);
  return 0;
}

int pk_pool_figures_peek(int pool, pk_pool_figures *out) {
  if (pool < 0 || pool >= g_npools || !out) return -1;
  out->size = __atomic_load_n(&g_pools[pool].size, __ATOMIC_RELAXED);
  out->count = __atomic_load_n(&g_pools[pool].count, __ATOMIC_RELAXED);
  out->free = static_cast<uint32_t>(__atomic_load_n(&g_pools[pool].free_q.count, __ATOMIC_RELAXED));
  return 0;
}

void pk_error_counts(uint32_t out[4]) { std::memcpy(out, g_errors, sizeof g_errors); }

pkt_buf *pk_alloc(uint32_t length, int single) {
  Lock2 l;
  for (int i = 0; i < g_npools; ++i) {
    Pool &pl = g_pools[i];
    if (pl.size < length || pl.free_q.count == 0) continue;
    auto *p = static_cast<pkt_buf *>(net_q_get(&pl.free_q));
    if (!p) continue;
    pl.idle[p - pl.headers] = false;
    p->chain_prev = p->chain_next = nullptr;
    p->total_len = p->len = 0;
    p->net = nullptr;
    p->proto_word1 = p->proto_word3 = 0;
    p->ext_block = nullptr;
    p->data = p->buffer;
    p->refs = 1;
    p->flags = PKT_F_ALLOCATED;
    p->ip6hdr = nullptr;
    p->proto_word2 = 0;
    p->ip6_mtu = 1280;
    g_free_bytes -= pl.size;
    --g_free_bufs;
    return p;
  }
  if (single != 1) dbg("pk_alloc: no buffer for length", length, g_free_bytes);
  return nullptr;
}

void pk_free(pkt_buf *p) {
  if (!p) return;
  {
    Lock2 l;
    while (p) {
      pkt_buf *next = p->chain_next;
      free_one(p);
      p = next;
    }
  }
  net::so_pkt_returned();
}

uint32_t pk_buffers(const pkt_buf *p) {
  uint32_t n = 0;
  for (; p; p = p->chain_next) ++n;
  return n;
}

uint32_t pk_free_buffers(void) { return g_free_bufs; }

pkt_buf *pk_from_data(const void *data, uint32_t length, int headroom) {
  if (headroom < 0) return nullptr;
  pkt_buf *p = pk_alloc(length + static_cast<uint32_t>(headroom), 0);
  if (!p) return nullptr;
  p->data = p->buffer + headroom;
  std::memcpy(p->data, data, length);
  p->len = p->total_len = length;
  return p;
}

pkt_buf *pk_read(void *dest, pkt_buf *p, uint32_t length, uint32_t *remaining_out) {
  auto *d = static_cast<uint8_t *>(dest);
  uint32_t want = length;
  while (p && want) {
    const uint32_t n = p->len < want ? p->len : want;
    std::memcpy(d, p->data, n);
    d += n;
    want -= n;
    p->data += n;
    p->len -= n;
    p->total_len = p->total_len > n ? p->total_len - n : 0;
    if (remaining_out) *remaining_out = want;
    if (p->len == 0) {
      pkt_buf *next = p->chain_next;
      if (next) {
        next->total_len = p->total_len;
        next->chain_prev = nullptr;
      }
      p->chain_next = nullptr;
      pk_free(p);
      p = next;
    }
  }
  return p;
}

pkt_buf *pk_dup(pkt_buf *p) {
  if (!p || p->total_len == 0) return nullptr;
  const uint32_t head = static_cast<uint32_t>(p->data - p->buffer);
  pkt_buf *n = pk_alloc(p->total_len + head, 0);
  if (!n) return nullptr;
  n->data = n->buffer + head;
  const int copied = pk_copy_out(p, 0, n->data, p->total_len);
  if (copied < 0 || static_cast<uint32_t>(copied) != p->total_len)
    dbg("pk_dup: bytes left", p->total_len - static_cast<uint32_t>(copied < 0 ? 0 : copied));
  n->len = n->total_len = p->total_len;
  n->nethdr = p->nethdr ? n->data + (p->nethdr - p->data) : nullptr;
  n->net = p->net;
  n->peer = p->peer;
  n->type = p->type;
  return n;
}

pkt_buf *pk_prepend(pkt_buf *p, uint32_t length) {
  pkt_buf *n = pk_alloc(length, 0);
  if (!n) {
    pk_free(p);
    return nullptr;
  }
  n->total_len = p->total_len;
  n->net = p->net;
  n->flags = p->flags;
  n->chain_next = p;
  p->chain_prev = n;
  return n;
}

static pkt_buf *copy_single(pkt_buf *p, uint32_t headroom) {
  pkt_buf *n = pk_alloc(p->total_len + headroom, 1);
  if (!n) return nullptr;
  n->data = n->buffer + headroom;
  pk_copy_out(p, 0, n->data, p->total_len);
  n->len = n->total_len = p->total_len;
  n->net = p->net;
  n->peer = p->peer;
  n->type = p->type;
  n->nethdr = p->nethdr && p->nethdr >= p->data && p->nethdr < p->data + p->len
                  ? n->data + (p->nethdr - p->data)
                  : n->data;
  pk_free(p);
  return n;
}

pkt_buf *pk_gather(pkt_buf *p, uint32_t headroom) {
  if (!p) return nullptr;
  if (p->len == p->total_len) return p;
  return copy_single(p, headroom);
}

pkt_buf *pk_ensure_headroom(pkt_buf *p, uint32_t headroom) {
  if (!p) return nullptr;
  if (static_cast<uint32_t>(p->data - p->buffer) >= headroom) return p;
  return copy_single(p, headroom);
}

int pk_profile_get(const pk_pool_entry **table_out, int *entries_out, int *profile_out) {
  if (g_profile.number != 4 || g_profile.user) {
    if (table_out) *table_out = g_profile.table;
    if (entries_out) *entries_out = g_profile.entries;
  }
  if (profile_out) *profile_out = g_profile.number;
  return 0;
}

int pk_profile_switch(int profile) {
  if (profile < 1 || profile > 3) return -1;
  if (profile == g_profile.number) return 0;
  Lock2 l;
  if (pk_pools_remove(g_profile.table, g_profile.entries) != 0) return -1;
  if (g_profile.number == 4) {
    NP_FREE(g_profile.user);
    g_profile.user = nullptr;
    g_profile.user_entries = 0;
  }
  static const pk_pool_entry *const kTables[] = {kProfile1, kProfile2, kProfile3};
  static const int kEntries[] = {3, 3, 2};
  g_profile.number = profile;
  g_profile.table = kTables[profile - 1];
  g_profile.entries = kEntries[profile - 1];
  return pk_pools_create(g_profile.table, g_profile.entries) == 0 ? 0 : -1;
}

int pk_profile_set_user(const pk_pool_entry *table, int entries) {
  if (!table || entries < 1 || entries > 3) return -1;
  for (int i = 0; i < entries; ++i)
    if (table[i].size % 4) return -1;
  Lock2 l;
  pk_pool_entry *t = g_profile.user;
  const bool fresh = entries != g_profile.user_entries;
  if (fresh) {
    t = static_cast<pk_pool_entry *>(NP_ALLOC(sizeof(pk_pool_entry) * static_cast<uint32_t>(entries)));
    if (!t) return -1;
  }
  if (pk_pools_remove(g_profile.table, g_profile.entries) != 0) {
    if (fresh) NP_FREE(t);
    return -1;
  }
  if (fresh) NP_FREE(g_profile.user);
  std::memcpy(t, table, sizeof(pk_pool_entry) * static_cast<uint32_t>(entries));
  g_profile.user = t;
  g_profile.user_entries = entries;
  g_profile.table = t;
  g_profile.entries = entries;
  g_profile.number = 4;
  return pk_pools_create(t, entries) == 0 ? 0 : -1;
}

}  // extern "C"

// Queries and the memory-buffer reserve of the socket layer (net_mbuf.h).
namespace net {

bool pk_mbuf_take() {
  Lock2 l;
  if (!g_free_mbufs) return false;
  --g_free_mbufs;
  return true;
}

void pk_mbuf_return() {
  Lock2 l;
  ++g_free_mbufs;
}

uint32_t pk_mbuf_reserve() { return g_free_mbufs; }

uint32_t pk_free_count() { return g_free_bufs; }

uint32_t pk_total_count() {
  uint32_t n = 0;
  for (int i = 0; i < g_npools; ++i) n += g_pools[i].count;
  return n;
}

uint32_t pk_unreserved_bytes() {
  Lock2 l;
  uint32_t bytes = 0;
  for (int i = 0; i < g_npools; ++i) bytes += g_pools[i].size * (g_pools[i].count - g_pools[i].reserve_count);
  return bytes;
}

uint32_t pk_largest_free_size(bool spare_largest) {
  Lock2 l;
  for (int i = g_npools - 1; i >= 0; --i) {
    const Pool &pl = g_pools[i];
    const uint32_t keep = spare_largest && i == g_npools - 1 ? pl.count / 4 : 0;
    if (pl.free_q.count > static_cast<int32_t>(keep)) return pl.size;
  }
  return 0;
}

uint32_t pk_spare_free_of(uint32_t min_size) {
  Lock2 l;
  uint32_t n = 0;
  for (int i = 0; i < g_npools; ++i) {
    const Pool &pl = g_pools[i];
    const uint32_t keep = pl.count / 4;
    if (pl.size >= min_size && pl.free_q.count > static_cast<int32_t>(keep))
      n += static_cast<uint32_t>(pl.free_q.count) - keep;
  }
  return n;
}

uint32_t pk_first_free_size() {
  Lock2 l;
  for (int i = 0; i < g_npools; ++i)
    if (g_pools[i].free_q.count > 0) return g_pools[i].size;
  return 1;
}

}  // namespace net
