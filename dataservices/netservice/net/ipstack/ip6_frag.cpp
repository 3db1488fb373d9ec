// IPv6 reassembly and fragmentation: IPv6 input hands every datagram with
// a fragment header here, IPv6 output every datagram above the interface's
// IPv6 MTU.
//
// Reassembly: four slots, each the fragments of one datagram (source,
// destination, identification) sorted by offset, held as received (with
// their unfragmentable part and fragment header). A fragment equal to or
// inside a stored one is dropped; any other overlap, or a fragment ending
// past 65,535 + 8, drops the whole datagram. A complete datagram is one
// chain: the first fragment's unfragmentable part, then every fragment's
// data, the next-header field that named the fragment header taking the
// fragment header's value. Slots time out after 0.5 s, with a time-exceeded
// answer when the first fragment arrived. Runs under lock 4.
//
// Fragmentation: fragments of at most the interface's IPv6 MTU (at least
// 1280), data cut to multiples of 8, each carrying the unfragmentable part
// and a fragment header; they go to the send routine given.
#include <algorithm>

#include "ip6_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr int kSlots = 4;
constexpr uint32_t kTimeoutUnits = 9600;  // 0.5 s of stack time
constexpr uint32_t kMinMtu = 1280;
constexpr uint8_t kNhFragment = 44;

struct Frag {
  pkt_buf *p;
  uint32_t off, len;  // data byte range
  uint32_t data_at;   // where the data starts in p
};

struct Slot {
  bool used = false;
  uint32_t start = 0;
  uint8_t src[16] = {}, dst[16] = {};
  uint32_t id = 0;
  Frag frags[64] = {};
  int nfrags = 0;
  uint32_t received = 0, total = 0;
  bool have_first = false, have_total = false;
  net_if *net = nullptr;
};

Slot *g_slots;
uint32_t g_frag_id;
// The slots live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_slots = nullptr;
  g_frag_id = 0;
});

void count(net_if *n, int word) {
  if (n) ++n->ip6_mib[word];
}

void slot_clear(Slot &s) {
  for (int i = 0; i < s.nfrags; ++i) pk_free(s.frags[i].p);
  s = Slot{};
}

// The IPv6 header and the extension headers that must precede a fragment
// header; *nh_at gets the offset of the next-header field naming what
// follows them.
uint32_t unfrag_len(const pkt_buf *p, uint32_t *nh_at) {
  uint8_t nh = 0, h[2];
  uint32_t at = 6, len = 40;
  if (pk_copy_out(p, 6, &nh, 1) != 1) return 0;
  for (;;) {
    if (nh == 60) {  // destination options belong here only before a routing header
      if (pk_copy_out(p, static_cast<int32_t>(len), h, 2) != 2 || h[0] != 43) break;
    } else if (nh != 0 && nh != 43) {
      break;
    }
    if (pk_copy_out(p, static_cast<int32_t>(len), h, 2) != 2) return 0;
    at = len;
    nh = h[0];
    len += (h[1] + 1u) * 8u;
  }
  if (nh_at) *nh_at = at;
  return len;
}

}  // namespace

uint32_t ip6_unfrag_len(const pkt_buf *p, uint32_t *nh_at) { return unfrag_len(p, nh_at); }

int ip6_reasm_init() {
  if (g_slots) return 0;
  g_slots = static_cast<Slot *>(NP_ALLOC(sizeof(Slot) * kSlots));
  if (!g_slots) return -1;
  for (int i = 0; i < kSlots; ++i) new (&g_slots[i]) Slot{};
  g_frag_id = secure_random_u32();
  return 0;
}

bool ip6_reasm_pending() {
  if (!g_slots) return false;
  for (int i = 0; i < kSlots; ++i)
    if (g_slots[i].used) return true;
  return false;
}

// `frag_at`: offset of the fragment header in the packet. Returns 0 with
// *packet_holder null (kept, or dropped as a duplicate), 0 with the datagram in
// *packet_holder when it completed, or negative when it was dropped.
int ip6_reasm_input(pkt_buf **packet_holder, uint32_t frag_at) {
  pkt_buf *p = *packet_holder;
  *packet_holder = nullptr;
  net_if *n = p ? p->net : nullptr;
  uint8_t h[40], fh[8];
  if (!g_slots || pk_copy_out(p, 0, h, 40) != 40 ||
      pk_copy_out(p, static_cast<int32_t>(frag_at), fh, 8) != 8) {
    count(n, ip6ReasmFails);
    pk_free(p);
    return -22;
  }
  count(n, ip6ReasmReqds);
  const uint32_t id = rd32n(fh + 4);
  const uint16_t ofl = rd16(fh + 2);
  const uint32_t off = ofl & 0xFFF8u;
  const bool more = (ofl & 1) != 0;
  const uint32_t payload = rd16(h + 4);
  if (40 + payload > p->total_len || 40 + payload < frag_at + 8) {
    count(n, ip6ReasmFails);
    pk_free(p);
    return -22;
  }
  const uint32_t len = 40 + payload - frag_at - 8;
  Slot *s = nullptr;
  for (int i = 0; i < kSlots && !s; ++i)
    if (g_slots[i].used && g_slots[i].id == id && std::memcmp(g_slots[i].src, h + 8, 16) == 0 &&
        std::memcmp(g_slots[i].dst, h + 24, 16) == 0)
      s = &g_slots[i];
  if (!s) {
    for (int i = 0; i < kSlots && !s; ++i)
      if (!g_slots[i].used) s = &g_slots[i];
    if (!s) {
      count(n, ip6ReasmFails);
      pk_free(p);
      return -22;
    }
    s->used = true;
    s->start = net_now();
    std::memcpy(s->src, h + 8, 16);
    std::memcpy(s->dst, h + 24, 16);
    s->id = id;
    s->net = n;
    wake_frag_tick();
  }
  if (off + len > 65535u + 8u || (more && len % 8) ||
      (!more && s->have_total && s->total != off + len) || (s->have_total && off + len > s->total)) {
    count(n, ip6ReasmFails);
    pk_free(p);
    slot_clear(*s);
    return -1;
  }
  int at = 0;
  for (; at < s->nfrags; ++at) {
    const Frag &f = s->frags[at];
    if (off >= f.off && off + len <= f.off + f.len) {  // equal to or inside a stored one
      pk_free(p);
      return 0;
    }
    if (off < f.off + f.len && f.off < off + len) {
      count(n, ip6ReasmFails);
      pk_free(p);
      slot_clear(*s);
      return -41;
    }
    if (f.off > off) break;
  }
  if (s->nfrags == static_cast<int>(sizeof s->frags / sizeof s->frags[0])) {
    count(n, ip6ReasmFails);
    pk_free(p);
    slot_clear(*s);
    return -22;
  }
  for (int i = s->nfrags; i > at; --i) s->frags[i] = s->frags[i - 1];
  s->frags[at] = Frag{p, off, len, frag_at + 8};
  ++s->nfrags;
  s->received += len;
  if (off == 0) s->have_first = true;
  if (!more) {
    s->have_total = true;
    s->total = off + len;
  }
  if (!s->have_total || s->received != s->total) return 0;

  // Complete: the first fragment keeps its unfragmentable part, the others
  // only their data; the fragment header goes.
  Frag &first = s->frags[0];
  pkt_buf *head = first.p;
  uint32_t nh_at = 6;
  unfrag_len(head, &nh_at);
  uint8_t fnh = 0;
  pk_copy_out(head, static_cast<int32_t>(frag_at), &fnh, 1);
  // Take the first fragment's header part out, drop its fragment header,
  // put the header part back in front.
  uint8_t front[256];
  const uint32_t keep = first.data_at - 8;
  if (keep > sizeof front || nh_at >= keep) {
    count(n, ip6ReasmFails);
    slot_clear(*s);
    return -22;
  }
  pk_copy_out(head, 0, front, keep);
  front[nh_at] = fnh;
  head = pk_strip_front(head, first.data_at, nullptr);
  pkt_buf *hdr = pk_alloc(max_hdr_len + 12 + keep, 1);
  if (!hdr) {
    first.p = head;
    count(n, ip6ReasmFails);
    slot_clear(*s);
    return -21;
  }
  hdr->data = hdr->buffer + max_hdr_len + 12;
  std::memcpy(hdr->data, front, keep);
  hdr->len = keep;
  hdr->net = n;
  hdr->type = htons16(NET_TYPE_IPV6);
  pkt_buf *tail = hdr;
  uint32_t total = keep;
  auto append = [&](pkt_buf *c) {
    tail->chain_next = c;
    c->chain_prev = tail;
    total += c->total_len;
    while (tail->chain_next) tail = tail->chain_next;
  };
  if (head && head->total_len) append(head);
  else pk_free(head);
  for (int i = 1; i < s->nfrags; ++i) {
    pkt_buf *c = pk_strip_front(s->frags[i].p, s->frags[i].data_at, nullptr);
    s->frags[i].p = nullptr;
    if (c && c->total_len) append(c);
    else pk_free(c);
  }
  first.p = nullptr;
  s->nfrags = 0;
  hdr->total_len = total;
  wr16(hdr->data + 4, static_cast<uint16_t>(total - 40));
  hdr->ip6hdr = hdr->nethdr = hdr->data;
  count(n, ip6ReasmOKs);
  slot_clear(*s);
  *packet_holder = hdr;
  return 0;
}

void ip6_reasm_timeout() {
  if (!g_slots) return;
  for (int i = 0; i < kSlots; ++i) {
    Slot &s = g_slots[i];
    if (!s.used || static_cast<int32_t>(s.start + kTimeoutUnits - net_now()) > 0) continue;
    count(s.net, ip6ReasmFails);
    // The sender learns of it only when its first fragment arrived.
    for (int f = 0; f < s.nfrags; ++f)
      if (s.frags[f].off == 0 && s.frags[f].p) {
        s.frags[f].p->net = s.net;
        icmp6_send_error(s.frags[f].p, 3, 1, 0);
      }
    slot_clear(s);
  }
}

int ip6_fragment(pkt_buf *p, const ip6_send_fn &send) {
  net_if *n = p->net;
  const uint32_t mtu = std::max(n ? n->ip6_mtu : kMinMtu, kMinMtu);
  uint32_t nh_at = 6;
  const uint32_t unfrag = unfrag_len(p, &nh_at);
  if (unfrag < 40 || unfrag > 256 || unfrag >= p->total_len) {
    count(n, ip6FragFails);
    pk_free(p);
    return -11;
  }
  uint8_t front[256];
  pk_copy_out(p, 0, front, unfrag);
  const uint8_t orig_nh = front[nh_at];
  front[nh_at] = kNhFragment;
  const uint32_t per = (mtu - unfrag - 8) & ~7u;
  const uint32_t data = p->total_len - unfrag;
  const uint32_t id = ++g_frag_id;
  for (uint32_t off = 0; off < data; off += per) {
    const uint32_t len = std::min(per, data - off);
    const bool last = off + len >= data;
    pkt_buf *f = pk_alloc(max_hdr_len + 12 + unfrag + 8 + len, 1);
    if (!f) {
      count(n, ip6FragFails);
      pk_free(p);
      return -21;
    }
    f->data = f->buffer + max_hdr_len + 12;
    std::memcpy(f->data, front, unfrag);
    uint8_t *fh = f->data + unfrag;
    fh[0] = orig_nh;
    fh[1] = 0;
    wr16(fh + 2, static_cast<uint16_t>(off | (last ? 0 : 1)));
    wr32n(fh + 4, id);
    pk_copy_out(p, static_cast<int32_t>(unfrag + off), fh + 8, len);
    f->len = f->total_len = unfrag + 8 + len;
    wr16(f->data + 4, static_cast<uint16_t>(f->total_len - 40));
    f->net = n;
    f->type = htons16(NET_TYPE_IPV6);
    count(n, ip6FragCreates);
    send(f);
  }
  pk_free(p);
  count(n, ip6FragOKs);
  return 0;
}

}  // namespace net
