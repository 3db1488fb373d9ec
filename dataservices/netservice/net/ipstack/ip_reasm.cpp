// IPv4 reassembly. Each entry (source, destination, protocol,
// identification) keeps its fragments sorted by offset, each as a packet
// of payload only; the first fragment also keeps its header in front.
//
// Every byte counts once: a new fragment is trimmed at both ends against
// the stored ones, stored fragments it covers whole are freed. An entry is
// dropped when a fragment would end past 65,535, a non-last fragment's
// payload is not a multiple of 8, or a second last fragment names another
// total. Memory (buffer bytes of the stored fragments) is capped at half
// the pool bytes, so unfinished datagrams can never hold every buffer for
// the 0.1 s time-out. Runs under lock 4 (main task, fragment tick).
#include <algorithm>

#include "ipstack_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr uint32_t kTimeoutUnits = 100u * NET_STACK_TIME_PER_S / 1000u;
constexpr uint32_t kMaxDatagram = 65535;

struct Frag {
  Frag *next;
  uint32_t off, len;  // payload byte range
  pkt_buf *p;         // data points at the payload (first: at the header)
  uint32_t hlen;      // header bytes in front (first fragment only)
};

struct Entry {
  Entry *next;
  uint32_t src, dst;
  uint16_t id;
  uint8_t proto;
  uint32_t total;  // payload length once the last fragment came, else 0
  uint32_t received;
  uint32_t deadline;
  uint32_t mem;
  Frag *frags;
  net_if *net;
};

Entry *g_list;
uint32_t g_mem;
uint32_t g_earliest = 0xFFFFFFFFu;
bool g_any;
// The datagrams in reassembly live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_list = nullptr;
  g_mem = 0;
  g_earliest = 0xFFFFFFFFu;
  g_any = false;
});

uint32_t mem_of(const pkt_buf *p) {
  uint32_t m = 0;
  for (; p; p = p->chain_next) m += p->buf_size;
  return m;
}

uint32_t mem_limit() {
  uint32_t total = 0;
  for (int i = 0; i < pk_pool_count(); ++i) {
    pk_pool_figures f;
    if (pk_pool_figures_get(i, &f) == 0) total += f.size * f.count;
  }
  return total / 2;
}

void entry_free(Entry *e) {
  for (Entry **pp = &g_list; *pp; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      break;
    }
  while (e->frags) {
    Frag *f = e->frags;
    e->frags = f->next;
    pk_free(f->p);
    NP_FREE(f);
  }
  g_mem -= std::min(g_mem, e->mem);
  NP_FREE(e);
  g_any = g_list != nullptr;
}

void fail(Entry *e, int slot) {
  ip_count(slot, ipReasmFails);
  entry_free(e);
}

void recompute_earliest() {
  g_earliest = 0xFFFFFFFFu;
  for (Entry *e = g_list; e; e = e->next)
    if (g_earliest == 0xFFFFFFFFu || static_cast<int32_t>(e->deadline - g_earliest) < 0)
      g_earliest = e->deadline;
}

// Cuts `n` payload bytes from the front or the back of a fragment.
void cut_front(Frag *f, uint32_t n) {
  if (f->hlen) {  // the first fragment never loses its front
    return;
  }
  f->p = pk_strip_front(f->p, n, nullptr);
  f->off += n;
  f->len -= n;
}
void cut_back(Frag *f, uint32_t n) {
  pk_trim_tail(f->p, n);
  f->len -= n;
}

int complete(Entry *e, int slot) {
  Frag *first = e->frags;
  pkt_buf *head = first->p;
  uint8_t *h = head->data;
  const uint32_t hlen = first->hlen;
  pkt_buf *tail = head;
  while (tail->chain_next) tail = tail->chain_next;
  uint32_t total_len = head->total_len;
  for (Frag *f = first->next; f; f = f->next) {
    tail->chain_next = f->p;
    f->p->chain_prev = tail;
    total_len += f->p->total_len;
    while (tail->chain_next) tail = tail->chain_next;
    f->p = nullptr;
  }
  head->total_len = total_len;
  wr16(h + 2, static_cast<uint16_t>(hlen + e->total));
  h[6] &= 0xC0;
  h[6] &= static_cast<uint8_t>(~0x20);
  h[7] = 0;
  wr16(h + 10, 0);
  wr16(h + 10, static_cast<uint16_t>(~ip_header_sum(h, hlen)));
  first->p = nullptr;
  entry_free(e);
  recompute_earliest();
  ip_count(slot, ipReasmOKs);
  head->nethdr = head->data;
  return ip_demux(head);
}

// The fragment fields of an IPv4 header: header length, more-fragments,
// payload offset and payload length in bytes.
struct FragFields {
  uint32_t hlen;
  bool mf;
  uint32_t off, plen;
};

FragFields frag_fields(const uint8_t *h) {
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint16_t fw = rd16(h + 6);
  return {hlen, (fw & 0x2000) != 0, (fw & 0x1FFFu) * 8u, rd16(h + 2) - hlen};
}

// The reassembly entry of a datagram, by its source, destination,
// identification and protocol; null when none is in progress.
Entry *ip_reasm_find(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) {
  Entry *e = g_list;
  while (e && !(e->src == src && e->dst == dst && e->id == id && e->proto == proto)) e = e->next;
  return e;
}

// A further fragment of the datagram of entry e (checked by the caller
// against the fragment and memory limits): stored, trimmed against the
// fragments already held, and the datagram completed when whole.
int ip4_reasm_add(pkt_buf *p, Entry *e, int slot) {
  const auto [hlen, mf, off, plen] = frag_fields(p->nethdr);
  if (!mf) {
    if (e->total && e->total != off + plen) {
      fail(e, slot);
      pk_free(p);
      recompute_earliest();
      return -22;
    }
    e->total = off + plen;
  }
  if (e->total && off + plen > e->total) {
    fail(e, slot);
    pk_free(p);
    recompute_earliest();
    return -22;
  }
  auto *f = static_cast<Frag *>(NP_ALLOC(sizeof(Frag)));
  if (!f) {
    fail(e, slot);
    pk_free(p);
    return -20;
  }
  f->off = off;
  f->len = plen;
  if (off == 0) {
    f->hlen = hlen;
    f->p = p;
  } else {
    f->hlen = 0;
    f->p = pk_strip_front(p, hlen, nullptr);
    if (!f->p) {
      NP_FREE(f);
      fail(e, slot);
      return -11;
    }
  }
  // Trim against stored fragments so each byte counts once.
  bool dup = false;
  for (Frag **pp = &e->frags; *pp && f->len;) {
    Frag *s = *pp;
    const uint32_t s_end = s->off + s->len, f_end = f->off + f->len;
    if (s_end <= f->off || s->off >= f_end) {
      pp = &s->next;
      continue;
    }
    if (s->off <= f->off && s_end >= f_end && !(f->hlen && !s->hlen)) {
      dup = true;
      break;
    }
    if (f->off <= s->off && f_end >= s_end && !s->hlen) {
      *pp = s->next;  // covered whole by the new one
      e->received -= s->len;
      e->mem -= std::min(e->mem, mem_of(s->p));
      g_mem -= std::min(g_mem, mem_of(s->p));
      pk_free(s->p);
      NP_FREE(s);
      continue;
    }
    if (s->off <= f->off) {
      if (f->hlen) cut_back(s, s_end - f->off);  // the first fragment keeps its bytes
      else cut_front(f, s_end - f->off);
    } else {
      cut_back(f, f_end - s->off);
    }
    pp = &s->next;
  }
  if (dup || (f->len == 0 && !f->hlen)) {
    pk_free(f->p);
    NP_FREE(f);
    return 0;
  }
  Frag **at = &e->frags;
  while (*at && (*at)->off < f->off) at = &(*at)->next;
  f->next = *at;
  *at = f;
  e->received += f->len;
  const uint32_t m = mem_of(f->p);
  e->mem += m;
  g_mem += m;
  if (e->total && e->received == e->total && e->frags->hlen) return complete(e, slot);
  return 0;
}

// The first fragment to arrive of a new datagram: a new entry, then stored.
int ip4_reasm_start(pkt_buf *p, int slot) {
  const uint8_t *h = p->nethdr;
  auto *e = static_cast<Entry *>(NP_ALLOC(sizeof(Entry)));
  if (!e) {
    ip_count(slot, ipReasmFails);
    pk_free(p);
    return -22;
  }
  e->src = rd32n(h + 12);
  e->dst = rd32n(h + 16);
  e->id = rd16(h + 4);
  e->proto = h[9];
  e->net = p->net;
  e->deadline = net_now() + kTimeoutUnits;
  e->next = g_list;
  g_list = e;
  g_any = true;
  if (g_earliest == 0xFFFFFFFFu || static_cast<int32_t>(e->deadline - g_earliest) < 0) {
    g_earliest = e->deadline;
  }
  wake_frag_tick();
  return ip4_reasm_add(p, e, slot);
}

}  // namespace

bool ip4_reasm_pending() { return g_any; }
uint32_t ip4_reasm_earliest() { return g_earliest; }
uint32_t ip4_reasm_memory() { return g_mem; }

int ip_reasm_input(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  const uint8_t *h = p->nethdr;
  const auto [hlen, mf, off, plen] = frag_fields(h);
  Entry *e = ip_reasm_find(rd32n(h + 12), rd32n(h + 16), rd16(h + 4), h[9]);
  // Fragments that can never make a datagram end the entry.
  if (off + plen > kMaxDatagram || (mf && plen % 8 != 0) || (mf && plen == 0)) {
    if (e) fail(e, slot);
    else ip_count(slot, ipReasmFails);
    pk_free(p);
    recompute_earliest();
    return -22;
  }
  const uint32_t need = mem_of(p);
  if (g_mem + need + sizeof(Entry) > mem_limit()) {
    if (e) fail(e, slot);
    else ip_count(slot, ipReasmFails);
    pk_free(p);
    recompute_earliest();
    return -22;
  }
  return e ? ip4_reasm_add(p, e, slot) : ip4_reasm_start(p, slot);
}

void ip4_reasm_timeout() {
  for (Entry *e = g_list; e;) {
    Entry *next = e->next;
    if (static_cast<int32_t>(e->deadline - net_now()) <= 0) {
      const int slot = net_if_slot(e->net);
      if (e->frags && e->frags->hlen) {
        pkt_buf *first = e->frags->p;
        first->nethdr = first->data;
        icmp_send_time_exceeded(first, 1);
      }
      fail(e, slot);
    }
    e = next;
  }
  recompute_earliest();
}

void ip4_reasm_reset() {
  while (g_list) entry_free(g_list);
  g_earliest = 0xFFFFFFFFu;
}

}  // namespace net
