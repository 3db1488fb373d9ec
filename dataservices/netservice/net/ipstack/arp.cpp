// ARP over Ethernet: an 8-entry cache, requests and replies, packets held
// while their next hop resolves, and the once-a-second ageing.
//
// All cache work runs under lock 4 (the tick only when it gets the lock at
// once). Pending packets belong to their entry until sent or released.
#include "ipstack_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr int kEntries = 8;
constexpr uint32_t kLifetime = 60 * NET_STACK_TIME_PER_S;
constexpr uint32_t kFrameBytes = 42;
constexpr uint32_t kEth = 14;

struct Entry {
  uint32_t ip = 0;
  uint8_t hw[6] = {};
  net_if *net = nullptr;
  pkt_buf *pending = nullptr;
  uint32_t expires = 0, refresh = 0, retry_at = 0;
  uint32_t requests = 0;
  uint16_t flags = 0;
};

Entry g_cache[kEntries];
Entry *g_last;
uint32_t g_last_until;
uint32_t g_stats[ARP_STAT_WORDS];
// The cache (its held packets in the boot's pools) belongs to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Entry &e : g_cache) e = Entry{};
  g_last = nullptr;
  g_last_until = 0;
  for (uint32_t &w : g_stats) w = 0;
});
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kResolved = 0xFFFFFFFFu;

bool passed(uint32_t t) { return static_cast<int32_t>(t - net_now()) <= 0; }

void release_pending(Entry &e) {
  while (e.pending) {
    pkt_buf *p = e.pending;
    e.pending = p->q_next;
    p->q_next = nullptr;
    pk_free(p);
  }
}

void arp_entry_init(Entry &e, uint32_t ip, net_if *n) {
  e.ip = ip;
  e.net = n;
  std::memset(e.hw, 0, 6);
  e.flags = 0;
  e.requests = 0;
  e.expires = net_now() + kLifetime;
  e.refresh = net_now() + NET_STACK_TIME_PER_S;
  e.retry_at = 0;
}

Entry *arp_entry_find(uint32_t ip) {
  for (auto &e : g_cache)
    if (e.ip == ip) return &e;
  for (auto &e : g_cache)
    if (!e.ip) return &e;
  Entry *old = &g_cache[0];
  for (auto &e : g_cache)
    if (static_cast<int32_t>(e.refresh - old->refresh) < 0) old = &e;
  release_pending(*old);
  if (g_last == old) g_last = nullptr;
  return old;
}

void free_entry(Entry &e) {
  release_pending(e);
  if (g_last == &e) g_last = nullptr;
  e = Entry{};
}

int et_send(pkt_buf *p, Entry &e) {
  if (!p || !p->net) {
    pk_free(p);
    return -1;
  }
  net_if *n = p->net;
  e.refresh = net_now() + NET_STACK_TIME_PER_S;
  if (p->data - p->buffer < static_cast<ptrdiff_t>(kEth)) net_panic("et_send: prepend");
  p->data -= kEth;
  p->len += kEth;
  p->total_len += kEth;
  std::memcpy(p->data, e.hw, 6);
  std::memcpy(p->data + 6, n->mac, 6);
  wr16(p->data + 12, NET_TYPE_IPV4);
  ++n->mib.ifOutUcastPkts;
  n->mib.ifOutOctets += p->total_len;
  if (n->pkt_send) return n->pkt_send(p);
  if (n->raw_send) n->raw_send(n, p->data, p->len);
  pk_free(p);
  return 0;
}

pkt_buf *frame(net_if *n, const uint8_t *dst_hw, uint16_t op, const uint8_t *tha, uint32_t spa,
               uint32_t tpa) {
  pkt_buf *f = pk_alloc(kFrameBytes, 1);
  if (!f) return nullptr;
  uint8_t *b = f->data;
  std::memcpy(b, dst_hw, 6);
  std::memcpy(b + 6, n->mac, 6);
  wr16(b + 12, NET_TYPE_ARP);
  wr16(b + 14, 1);
  wr16(b + 16, NET_TYPE_IPV4);
  b[18] = 6;
  b[19] = 4;
  wr16(b + 20, op);
  std::memcpy(b + 22, n->mac, 6);
  wr32n(b + 28, spa);
  std::memcpy(b + 32, tha, 6);
  wr32n(b + 38, tpa);
  f->len = f->total_len = kFrameBytes;
  f->net = n;
  f->type = htons16(NET_TYPE_ARP);
  return f;
}

void send_frame(pkt_buf *f) {
  net_if *n = f->net;
  ++n->mib.ifOutNUcastPkts;
  n->mib.ifOutOctets += f->total_len;
  if (n->pkt_send) {
    n->pkt_send(f);
    return;
  }
  if (n->raw_send) n->raw_send(n, f->data, f->len);
  pk_free(f);
}

int arp_request(pkt_buf *p, Entry &e) {
  net_if *n = e.net;
  if (p) {
    if (p->peer == n->ip_addr && reinterpret_cast<const uint8_t *>(&n->ip_addr)[0] != 127) {
      ip_count(net_if_slot(n), ipOutNoRoutes);
      pk_free(p);
      return -33;
    }
    p->q_next = nullptr;
    if (!e.pending) e.pending = p;
    else {
      pkt_buf *t = e.pending;
      while (t->q_next) t = t->q_next;
      t->q_next = p;
    }
  }
  if (pk_free_buffers() <= 1) return 1;
  static const uint8_t kZero[6] = {};
  pkt_buf *f = frame(n, kBcast, 1, kZero, n->ip_addr, e.ip);
  if (!f) {
    release_pending(e);
    return -22;
  }
  send_frame(f);
  ++g_stats[1];
  ++e.requests;
  e.retry_at = net_now() + NET_STACK_TIME_PER_S;
  wake_arp_tick();
  return 1;
}

}  // namespace

int arp_register() { return net_proto_register(htons16(NET_TYPE_ARP)) == 0 ? 0 : 1; }

int arp_send(pkt_buf *p, uint32_t next_hop) {
  net_if *n = p->net;
  const int slot = net_if_slot(n);
  if (!next_hop) {
    pk_free(p);
    return -22;
  }
  // Room for the Ethernet header in front of the data.
  pkt_buf *g = pk_gather(p, max_hdr_len);
  pkt_buf *q = g ? pk_ensure_headroom(g, max_hdr_len) : nullptr;
  if (!q) {
    ip_count(slot, ipInDiscards);
    pk_free(g ? g : p);
    return -22;
  }
  p = q;
  p->peer = next_hop;
  p->net = n;
  if (g_last && passed(g_last_until)) g_last = nullptr;
  Entry *e = nullptr;
  if (g_last && g_last->ip == next_hop && g_last->net == n) e = g_last;
  if (!e) {
    if (net_ip4_is_broadcast(n, next_hop) || net_ip4_is_multicast(next_hop) ||
        next_hop == addr(127, 0, 0, 1)) {
      e = arp_entry_find(next_hop);
      if (e->ip != next_hop) {
        release_pending(*e);
        arp_entry_init(*e, next_hop, n);
      }
      if (net_ip4_is_multicast(next_hop)) {
        const auto *a = reinterpret_cast<const uint8_t *>(&next_hop);
        const uint8_t mc[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>(a[1] & 0x7F), a[2], a[3]};
        std::memcpy(e->hw, mc, 6);
      } else if (next_hop == addr(127, 0, 0, 1)) {
        std::memcpy(e->hw, n->mac, 6);
      } else {
        std::memcpy(e->hw, kBcast, 6);
      }
      e->retry_at = kResolved;
      e->flags |= 1;
    } else {
      e = arp_entry_find(next_hop);
    }
  }
  if (e->ip == next_hop && e->net == n && e->retry_at == kResolved) {
    g_last = e;
    g_last_until = net_now() + NET_STACK_TIME_PER_S;
    return et_send(p, *e);
  }
  if (e->ip == next_hop && e->net == n) {
    if (pk_free_buffers() < 3) release_pending(*e);
    p->q_next = nullptr;
    if (!e->pending) e->pending = p;
    else {
      pkt_buf *t = e->pending;
      while (t->q_next) t = t->q_next;
      t->q_next = p;
    }
    return 1;
  }
  release_pending(*e);
  arp_entry_init(*e, next_hop, n);
  return arp_request(p, *e);
}

namespace {
// Answers a request for our address to the requester `sha`/`spa`.
void arp_reply(net_if *n, const uint8_t *sha, uint32_t spa) {
  if (pkt_buf *f = frame(n, sha, 2, sha, n->ip_addr, spa)) {
    send_frame(f);
    ++g_stats[3];
  }
}
}  // namespace

int arp_input(pkt_buf *p) {
  net_if *n = p->net;
  uint8_t b[28];
  if (pk_copy_out(p, 0, b, sizeof b) != static_cast<int>(sizeof b) || rd16(b) != 1 ||
      rd16(b + 2) != NET_TYPE_IPV4 || b[4] != 6 || b[5] != 4 || !n) {
    if (n) ++n->mib.ifInDiscards;
    pk_free(p);
    return 0;
  }
  const uint16_t op = rd16(b + 6);
  const uint32_t spa = rd32n(b + 14), tpa = rd32n(b + 24);
  const uint8_t *sha = b + 8;
  ++g_stats[op == 1 ? 0 : 2];
  const bool for_us = n->ip_addr && tpa == n->ip_addr;
  Entry *e = nullptr;
  for (auto &c : g_cache)
    if (c.ip && c.ip == spa && c.net == n) e = &c;
  int rc = -1;
  if (!for_us) {
    if (!e) {
      pk_free(p);
      return 2;
    }
    rc = 2;
  } else {
    if (op == 1) {
      arp_reply(n, sha, spa);
      if (spa == tpa) {
        ++g_stats[4];
        pk_free(p);
        return 0;
      }
    } else if (spa == tpa) {
      ++g_stats[5];
      pk_free(p);
      return 0;
    }
    if (!e && spa) {
      e = arp_entry_find(spa);
      arp_entry_init(*e, spa, n);
    }
  }
  if (e) {
    std::memcpy(e->hw, sha, 6);
    e->refresh = net_now() + NET_STACK_TIME_PER_S;
    e->retry_at = kResolved;
    while (e->pending) {
      pkt_buf *q = e->pending;
      e->pending = q->q_next;
      q->q_next = nullptr;
      et_send(q, *e);
    }
  }
  pk_free(p);
  return rc;
}

void arp_tick() {
  if (net_res_lock(NET_RES_NET, 0) != 0) return;  // busy: the next second's tick does it
  for (auto &e : g_cache) {
    if (!e.ip) continue;
    if (passed(e.expires)) {
      release_pending(e);
      if (passed(e.refresh)) {
        free_entry(e);
        continue;
      }
    }
    if (e.retry_at != kResolved && passed(e.retry_at)) {
      if (e.requests < 3) arp_request(nullptr, e);
      else free_entry(e);  // three unanswered requests
    }
  }
  net_res_unlock(NET_RES_NET);
}

int arp_busy() {
  for (auto &e : g_cache)
    if (e.ip && e.retry_at != kResolved) return -1;
  return 0;
}

void arp_reset() {
  for (auto &e : g_cache) free_entry(e);
}

}  // namespace net

extern "C" void arp_stats_get(uint32_t out[ARP_STAT_WORDS]) {
  std::memcpy(out, net::g_stats, sizeof net::g_stats);
}
