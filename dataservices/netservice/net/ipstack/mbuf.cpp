// Memory buffers: allocation by type, freeing, copying a range of a chain,
// trimming, the address-to-mbuf lookup and the in-use list.
#include <atomic>
#include <cstring>

#include "ipstack_internal.h"
#include "net_mbuf.h"
#include "net_socket.h"
#include "zelt_boot.h"

namespace net {

namespace {

// Hands out mbuf records, each with at most one pkt_buf behind it, and moves them between a free
// list and an in-use list. The next field links records within those lists, while chain_next links
// the mbufs of one message. Both lists and g_fig are changed under Lock2, which holds NET_RES_PKT
// for a scope; record_take and in_use_put expect their caller to hold it. m_free undoes what the
// allocators did, dropping the packet after the lock is released.
struct Lock2 {
  Lock2() { net_res_lock(NET_RES_PKT, NET_WAIT_FOREVER); }
  ~Lock2() { net_res_unlock(NET_RES_PKT); }
};

// Records are carved from blocks of the stack allocator and kept on a free
// list once made; the reserve count (pk_mbuf_take) bounds how many are out.
constexpr uint32_t kBlockRecords = 64;
mbuf *g_free_records;
// In-use list, doubly linked through next / q_prev.
mbuf *g_in_use;
mbuf_figures g_fig;
// The records live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_free_records = g_in_use = nullptr;
  g_fig = mbuf_figures{};
});

// The reserve is claimed first, so a failed block allocation must give it back. Blocks are not
// returned to the allocator; their records cycle through the free list.
mbuf *record_take() {
  if (!pk_mbuf_take()) return nullptr;
  if (!g_free_records) {
    auto *block = static_cast<mbuf *>(NP_ALLOC(sizeof(mbuf) * kBlockRecords));
    if (!block) {
      pk_mbuf_return();
      return nullptr;
    }
    for (uint32_t i = 0; i < kBlockRecords; ++i) {
      block[i].next = g_free_records;
      g_free_records = &block[i];
    }
  }
  mbuf *m = g_free_records;
  g_free_records = m->next;
  // Records come back with old contents. Clearing them lets callers set only what they need and
  // leaves chain_next null as the end of a chain.
  std::memset(m, 0, sizeof *m);
  return m;
}

void in_use_put(mbuf *m) {
  m->next = g_in_use;
  m->q_prev = nullptr;
  if (g_in_use) g_in_use->q_prev = m;
  g_in_use = m;
  ++g_fig.in_use;
  ++g_fig.allocs;
}

// Checks membership without walking the list: a record with a predecessor must be that one's next,
// and one without must be the head. A second free is caught by MT_FREE.
bool is_in_use(const mbuf *m) {
  if (m->type == MT_FREE) return false;
  if (m->q_prev) return m->q_prev->next == m;
  return g_in_use == m;
}

}  // namespace

uint32_t tcp_mib[NET_IF_SLOTS][TCP_MIB_WORDS];

void tcp_mib_init() {
  for (auto &b : tcp_mib) {
    std::memset(b, 0, sizeof b);
    b[tcpRtoAlgorithm] = 5;
    b[tcpRtoMin] = 1000;
    b[tcpRtoMax] = 60000;
    b[tcpMaxConn] = 0xFFFFFFFFu;
  }
}

// Reads the count without the lock, so it may be out of date at once.
uint32_t mbuf_in_use_peek() { return __atomic_load_n(&g_fig.in_use, __ATOMIC_RELAXED); }

void mbuf_figures_get(mbuf_figures *out) {
  Lock2 l;
  *out = g_fig;
  out->reserve = pk_mbuf_reserve();
}

void mbuf_init() {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  sock_layer_reset();
  tcp_mib_init();
  net_res_unlock(NET_RES_NET);
}

// With len 0 the record has no packet and null data. Otherwise the packet's len is set but m->len
// stays 0, and the caller must set it once the bytes are in.
mbuf *m_getnbuf(int type, uint32_t len) {
  if (type < 1 || type > MT_MAX) net_panic("m_getnbuf bad type");
  pkt_buf *p = nullptr;
  if (len > 0) {
    p = pk_alloc(len, 1);
    if (!p) return nullptr;
    p->len = p->total_len = len;
  }
  Lock2 l;
  mbuf *m = record_take();
  if (!m) {
    if (p) pk_free(p);
    return nullptr;
  }
  m->type = static_cast<uint8_t>(type);
  m->pkt = p;
  if (p) {
    m->data = m->base = p->buffer;
    m->size = p->buf_size;
    p->data = p->buffer;
  }
  in_use_put(m);
  return m;
}

mbuf *m_get_copy(const void *data, uint32_t len, int type) {
  // Asks for at least one byte so that m->pkt exists even for empty data; it is dereferenced
  // below.
  mbuf *m = m_getnbuf(type, len ? len : 1);
  if (!m) return nullptr;
  if (len) std::memcpy(m->data, data, len);
  m->len = len;
  m->pkt->len = m->pkt->total_len = len;
  return m;
}

// On success the mbuf owns p; on null p still belongs to the caller.
mbuf *m_wrap(pkt_buf *p, int type) {
  if (type < 1 || type > MT_MAX) net_panic("m_getnbuf bad type");
  Lock2 l;
  mbuf *m = record_take();
  if (!m) return nullptr;
  m->type = static_cast<uint8_t>(type);
  m->pkt = p;
  m->data = p->data;
  m->len = p->len;
  m->base = p->buffer;
  m->size = p->buf_size;
  in_use_put(m);
  return m;
}

mbuf *m_free(mbuf *m) {
  pkt_buf *p;
  mbuf *next;
  {
    Lock2 l;
    if (!is_in_use(m)) net_panic("m_free: missing");
    if (m->q_prev) m->q_prev->next = m->next;
    else g_in_use = m->next;
    if (m->next) m->next->q_prev = m->q_prev;
    // The successor and the packet are read out before the record joins the free list, where
    // another task could take it once the lock is released.
    next = m->chain_next;
    p = m->pkt;
    m->type = MT_FREE;
    m->pkt = nullptr;
    m->next = g_free_records;
    g_free_records = m;
    --g_fig.in_use;
    ++g_fig.frees;
    pk_mbuf_return();
  }
  if (p) {
    // Unlinked first, so that this call releases only this buffer and not its neighbours in a
    // packet chain.
    p->chain_next = p->chain_prev = nullptr;
    pk_free(p);
  }
  return next;
}

void m_free_chain(mbuf *m) {
  while (m) m = m_free(m);
}

uint32_t m_length(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->chain_next) n += m->len;
  return n;
}

// Copies a range of the chain, sharing buffers where it can. For mbufs of 100 and 50 bytes, offset
// 120 and len 20 skip the first and take 20 bytes at offset 20 of the second. Null means either
// len 0 or no memory; a range past the end panics.
mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t len) {
  if (len == 0) return nullptr;
  while (m && offset >= m->len) {
    offset -= m->len;
    m = m->chain_next;
  }
  mbuf *first = nullptr, **tail = &first;
  while (len > 0) {
    if (!m) net_panic("m_copy: bad len");
    const uint32_t part = m->len - offset < len ? m->len - offset : len;
    uint8_t *start = m->data + offset;
    mbuf *n;
    const bool aligned = (reinterpret_cast<uintptr_t>(start) & 3u) == 0;
    // Shares the bytes only if they start on a 4-byte boundary and nobody else holds the packet. A
    // write through either mbuf then shows in both.
    if (m->pkt && aligned && m->pkt->refs == 1) {
      Lock2 l;
      n = record_take();
      if (n) {
        n->type = m->type;
        n->pkt = m->pkt;
        // Each of the two mbufs will pass this packet to pk_free once.
        ++m->pkt->refs;
        n->data = start;
        n->len = part;
        n->base = m->base;
        n->size = m->size;
        in_use_put(n);
        ++g_fig.clones;
      }
    } else {
      n = m_getnbuf(m->type, part);
      if (n) {
        std::memcpy(n->data, start, part);
        n->len = part;
        Lock2 l;
        ++g_fig.copies;
      }
    }
    if (!n) {
      m_free_chain(first);
      return nullptr;
    }
    *tail = n;
    tail = &n->chain_next;
    len -= part;
    offset = 0;
    m = m->chain_next;
  }
  return first;
}

// Positive n cuts from the front, negative from the end. With 100 and 50 bytes, n = -60 keeps 90:
// the lengths become 90 and 0. Emptied mbufs stay in the chain.
void m_trim(mbuf *m, int32_t n) {
  if (!m || n == 0) return;
  if (n > 0) {
    uint32_t left = static_cast<uint32_t>(n);
    for (; m && left; m = m->chain_next) {
      const uint32_t cut = m->len < left ? m->len : left;
      m->data += cut;
      m->len -= cut;
      left -= cut;
      m_sync_pkt(m);
    }
    return;
  }
  uint32_t total = m_length(m);
  // Widened first because negating the smallest int32_t would overflow.
  uint32_t cut = static_cast<uint32_t>(-static_cast<int64_t>(n));
  uint32_t keep = total > cut ? total - cut : 0;
  for (; m; m = m->chain_next) {
    if (m->len > keep) {
      m->len = keep;
      m_sync_pkt(m);
    }
    keep -= m->len;
  }
}

// Matches an address anywhere in the buffer, not only in the data. If two mbufs share a packet,
// the one added last is found first. No match panics.
mbuf *dtom(const void *address) {
  Lock2 l;
  const auto *a = static_cast<const uint8_t *>(address);
  for (mbuf *m = g_in_use; m; m = m->next)
    if (m->base && a >= m->base && a < m->base + m->size) return m;
  net_panic("dtom");
}

// For largest 2048, room 100 and payload 5000 the buffers hold 1948, 2048 and 1004 bytes. Only the
// first has room in front, and payload 0 still gives one buffer.
pkt_buf *pk_chain_alloc(uint32_t payload, uint32_t room) {
  uint32_t largest = 0;
  pk_pool_figures f{};
  for (int i = 0; pk_pool_figures_get(i, &f) == 0; ++i) largest = f.size > largest ? f.size : largest;
  // Without this, largest - front could wrap below zero. It also covers the case where no pool is
  // reported.
  if (largest <= room) return nullptr;
  pkt_buf *head = nullptr, *tail = nullptr;
  uint32_t left = payload;
  do {
    const uint32_t front = head ? 0 : room;
    uint32_t n = left < largest - front ? left : largest - front;
    pkt_buf *b = pk_alloc(n + front, 1);
    if (!b) {
      pk_free(head);
      return nullptr;
    }
    b->data = b->buffer + front;
    b->len = n;
    if (!head) {
      head = b;
    } else {
      tail->chain_next = b;
      b->chain_prev = tail;
    }
    tail = b;
    left -= n;
  } while (left);
  head->total_len = payload;
  return head;
}

void list_insert(list_link *element, list_link *after) {
  element->next = after->next;
  element->prev = after;
  if (after->next) after->next->prev = element;
  after->next = element;
}

// Clearing both links makes a second removal do nothing.
void list_remove(list_link *element) {
  if (element->prev) element->prev->next = element->next;
  if (element->next) element->next->prev = element->prev;
  element->next = element->prev = nullptr;
}

}  // namespace net
