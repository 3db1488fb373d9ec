// NAT between the LAN and a data call for IPv4: outbound datagrams from
// the LAN subnet get the WAN address and a public port, inbound ones to
// the WAN address are mapped back through their entry (or go to the DMZ
// host); ICMP echo is translated by identifier and ICMP errors through the
// header they quote. Entries age on the "arp_nat tick" once a second.
//
// Entries are heap blocks (NP_ALLOC) on the list of all entries and in
// one of 16 buckets by remote port; nat_reset and ageing free them. At
// most g_cfg.max_entries exist (default 256): a new flow beyond that is
// dropped and counted, so a LAN host cannot exhaust the heap. All under
// lock 4 (IPv4 input and the tick hold it).
//
// Decisions:
//  - Fragments of translated traffic are not held and reassembled here:
//    an outbound fragment from the LAN is dropped and counted (it would
//    leave with its private address); inbound fragments go to this host's
//    reassembly.
//  - A translated datagram larger than its route's MTU is dropped and
//    counted; with DF set the sender gets fragmentation-needed, its
//    header restored, as it sent it.
//  - ICMP errors are rewritten only when the quoted header and the 8
//    bytes after it are complete.
//
// The FTP gateway: on a control connection (port 21) a LAN client's PORT
// or EPRT and, after a WAN client's PASV, a LAN server's 227 reply announce
// a private address and port; the announcement is rewritten to the WAN
// address and a new public port, and an expectation (at most kExpectations,
// the oldest given up for a new one, each living kExpectS) turns the WAN
// side's SYN to that port into an entry towards the announced port. The
// length change of a rewrite shifts the connection's later outbound
// sequence numbers and inbound acknowledgements (the last four rewrites are
// kept apart, older ones summed); a retransmission of one of those four is
// rewritten the same way, to the same port, without shifting again.
//  - An announcement naming an address other than its sender's is passed
//    untouched and opens nothing (a LAN host must not open the NAT towards
//    another host).
//  - A rewrite builds the segment anew in a buffer of its new size; a
//    segment not held in one buffer, or one that cannot be built, is
//    passed (a held one) or dropped (no buffer), as the packet is.
//  - EPSV replies carry only a port and need no rewrite; PASV from a LAN
//    client needs none either (the server's address is public).
#include <algorithm>

#include "ipstack_internal.h"
#include "nat_ftp.h"
#include "net_nat.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr uint16_t kFirstPort = 1054;
constexpr uint32_t kTcpBaseS = 300, kUdpS = 120, kIcmpS = 30;
constexpr int kBuckets = 16;

struct nat_entry {
  nat_entry *next_bucket, *next_all;
  uint32_t remote;  // network order
  uint16_t remote_port;
  uint32_t priv;
  uint16_t priv_port, pub_port;
  uint8_t proto, state;
  uint32_t last;
  uint32_t pkts_out, pkts_in;
  // FTP control connections: the last rewrites in sequence order (their
  // segment's outbound sequence, its end before the rewrite, the length
  // change and the public port announced), the sum of the changes of older
  // ones, and the flags below.
  struct Rewrite {
    uint32_t seq, end;
    int32_t diff;
    uint16_t pub;
  } rewrites[4];
  uint8_t nrewrites;
  int32_t base_shift;
  uint8_t ftp_flags;
};
constexpr uint8_t kPasvExpected = 0x1;  // a WAN client asked a LAN server for PASV

// A data connection an FTP announcement expects from the WAN side.
struct Expect {
  bool used;
  uint32_t priv, remote;  // network order
  uint16_t priv_port, pub_port;
  uint32_t made;          // NAT clock
};
constexpr int kExpectations = 8;
constexpr uint32_t kExpectS = 60;

struct Config {
  bool enabled = false;
  uint32_t wan = 0, wan_mask = 0, lan = 0, lan_mask = 0;
  bool dmz = false;
  uint32_t dmz_host = 0;
  uint16_t next_port = kFirstPort;
  uint32_t clock = 0, clock_at = 0;
  uint32_t max_entries = NAT_DEFAULT_MAX_ENTRIES;
  uint32_t count = 0;
} g_cfg;

nat_entry *g_buckets[kBuckets];
nat_entry *g_all;
Expect g_expect[kExpectations];
uint32_t g_stats[NAT_STAT_WORDS];
// The entries live in the boot's heap: the next boot starts with none.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_cfg = Config{};
  for (nat_entry *&b : g_buckets) b = nullptr;
  g_all = nullptr;
  for (Expect &x : g_expect) x = Expect{};
  for (uint32_t &w : g_stats) w = 0;
});

int bucket(uint16_t port) { return (port + (port >> 8)) & (kBuckets - 1); }

// One's-complement update of a checksum field for a 16-bit word changed
// from `from` to `to` (RFC 1624).
void adjust(uint8_t *field, uint16_t from, uint16_t to) {
  uint32_t s = static_cast<uint16_t>(~rd16(field)) + static_cast<uint16_t>(~from) + to;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  wr16(field, static_cast<uint16_t>(~s));
}
void adjust32(uint8_t *field, uint32_t from, uint32_t to) {
  const uint8_t *f = reinterpret_cast<const uint8_t *>(&from), *t = reinterpret_cast<const uint8_t *>(&to);
  adjust(field, rd16(f), rd16(t));
  adjust(field, rd16(f + 2), rd16(t + 2));
}

void reseal_ip(uint8_t *h) {
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  wr16(h + 10, 0);
  wr16(h + 10, static_cast<uint16_t>(~ip_header_sum(h, hlen)));
}

uint32_t timeout_of(const nat_entry &e) {
  if (e.proto == 1) return kIcmpS;
  if (e.proto == 17) return kUdpS;
  switch (e.state) {
    case 2: case 3: case 4: return kTcpBaseS;
    case 1: case 5: case 6: return kTcpBaseS / 4;
    default: return kTcpBaseS / 32;
  }
}

void unlink(nat_entry *e) {
  for (nat_entry **pp = &g_buckets[bucket(e->remote_port)]; *pp; pp = &(*pp)->next_bucket)
    if (*pp == e) {
      *pp = e->next_bucket;
      break;
    }
  for (nat_entry **pp = &g_all; *pp; pp = &(*pp)->next_all)
    if (*pp == e) {
      *pp = e->next_all;
      break;
    }
  --g_cfg.count;
  NP_FREE(e);
}

bool port_used(uint16_t port) {
  for (const nat_entry *e = g_all; e; e = e->next_all)
    if (e->pub_port == port) return true;
  for (const Expect &x : g_expect)
    if (x.used && x.pub_port == port) return true;
  return false;
}

uint16_t nat_new_port() {
  for (int tries = 0; tries < 65536 - kFirstPort; ++tries) {
    uint16_t p = g_cfg.next_port++;
    if (p < kFirstPort) {
      p = kFirstPort;
      g_cfg.next_port = kFirstPort + 1;
    }
    if (!port_used(p)) return p;
  }
  return 0;
}

nat_entry *nat_new_entry(uint8_t proto, uint32_t priv, uint16_t priv_port, uint32_t remote, uint16_t remote_port,
              uint16_t pub_port) {
  if (g_cfg.count >= g_cfg.max_entries) {
    ++g_stats[NAT_STAT_FULL_DROPS];
    return nullptr;
  }
  if (!pub_port) return nullptr;
  auto *e = static_cast<nat_entry *>(NP_ALLOC(sizeof(nat_entry)));
  if (!e) return nullptr;
  *e = nat_entry{};
  e->proto = proto;
  e->priv = priv;
  e->priv_port = priv_port;
  e->remote = remote;
  e->remote_port = remote_port;
  e->pub_port = pub_port;
  e->last = g_cfg.clock;
  nat_entry *&b = g_buckets[bucket(remote_port)];
  e->next_bucket = b;
  b = e;
  e->next_all = g_all;
  g_all = e;
  ++g_cfg.count;
  ++g_stats[NAT_STAT_ENTRIES_MADE];
  wake_arp_tick();
  return e;
}

void track(nat_entry &e, uint8_t flags, bool outbound) {
  if (e.proto != 6) return;
  if (flags & 0x02) e.state = outbound ? 2 : 3;
  else if ((flags & 0x10) && e.state < 4) e.state = 4;
  if (flags & 0x01) {
    if (outbound) e.state = e.state < 6 ? 7 : 6;
    else e.state = e.state < 5 ? 5 : 7;
  }
}

// ---- the FTP gateway ----

uint32_t rd32h(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr32h(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
bool seq_ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// The TCP checksum of a contiguous datagram, anew.
void tcp_reseal(uint8_t *h, uint32_t hlen, uint32_t total) {
  uint8_t *t = h + hlen;
  const uint32_t tl = total - hlen;
  wr16(t + 16, 0);
  uint32_t s = ip_sum16(h + 12, 4) + 6u + tl + ip_sum16(t, tl / 2);
  if (tl & 1) s += static_cast<uint32_t>(t[tl - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  wr16(t + 16, static_cast<uint16_t>(~s));
}

// A 32-bit field of the TCP header changed, its checksum kept right.
void set_field32(uint8_t *t, int at, uint32_t value) {
  uint8_t before[4];
  std::memcpy(before, t + at, 4);
  wr32h(t + at, value);
  uint32_t from, to;
  std::memcpy(&from, before, 4);
  std::memcpy(&to, t + at, 4);
  adjust32(t + 16, from, to);
}

bool expect_add(uint32_t priv, uint16_t priv_port, uint16_t pub_port, uint32_t remote) {
  Expect *slot = &g_expect[0];
  for (Expect &x : g_expect) {
    if (!x.used) {
      slot = &x;
      break;
    }
    if (x.made < slot->made) slot = &x;
  }
  *slot = Expect{true, priv, remote, priv_port, pub_port, g_cfg.clock};
  return true;
}

// Looks at a control segment of an entry (the datagram at p->data) and
// rewrites what it announces. False when the packet must be dropped.
bool nat_ftp_rewrite(pkt_buf *&p, nat_entry &e, bool outbound) {
  uint8_t *h = p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u, total = rd16(h + 2);
  if (p->len < total) {
    if (pk_pullup(&p, total, PK_PULL_NET | PK_PULL_TYPE) != 0) return true;
    p->nethdr = h = p->data;
  }
  uint8_t *t = h + hlen;
  const uint32_t thl = (t[12] >> 4) * 4u;
  if (thl < 20 || hlen + thl >= total) return true;
  const uint8_t *pl = t + thl;
  const uint32_t plen = total - hlen - thl;
  if (!outbound) {
    // A WAN client's commands to a LAN server: PASV arms the reply's rewrite.
    if (ftp_starts_with(pl, plen, "PASV")) e.ftp_flags |= kPasvExpected;
    return true;
  }
  const bool from_server = rd16(t) == 21;
  if (from_server) {
    if (!(e.ftp_flags & kPasvExpected)) return true;
    if (pl[0] != '2') {
      e.ftp_flags &= static_cast<uint8_t>(~kPasvExpected);
      return true;
    }
  }
  const FtpAnnounce a = ftp_parse(pl, plen, from_server);
  if (a.kind == FtpKind::none) return true;
  if (from_server) e.ftp_flags &= static_cast<uint8_t>(~kPasvExpected);
  const uint32_t src = rd32n(h + 12);
  if (a.addr != src) {
    ++g_stats[NAT_STAT_FTP_REFUSED];
    return true;
  }
  const uint32_t seq = rd32h(t + 4);
  const nat_entry::Rewrite *done = nullptr;
  for (int i = 0; i < e.nrewrites; ++i)
    if (e.rewrites[i].seq == seq) done = &e.rewrites[i];
  const bool again = done != nullptr;
  const uint16_t pub = again ? done->pub : nat_new_port();
  if (!pub) return false;
  char text[48];
  const uint32_t tl = ftp_format(a.kind, g_cfg.wan, pub, text, sizeof text);
  const int32_t diff = static_cast<int32_t>(tl) - static_cast<int32_t>(a.end - a.start);
  const uint32_t ntotal = static_cast<uint32_t>(static_cast<int32_t>(total) + diff);
  if (ntotal > 0xFFFF) return false;
  pkt_buf *q = pk_alloc(max_hdr_len + ntotal, 1);
  if (!q) return false;
  q->data = q->buffer + max_hdr_len;
  uint8_t *d = q->data;
  const uint32_t head = hlen + thl + a.start;
  std::memcpy(d, h, head);
  std::memcpy(d + head, text, tl);
  std::memcpy(d + head + tl, pl + a.end, plen - a.end);
  q->len = q->total_len = ntotal;
  q->net = p->net;
  q->type = p->type;
  q->peer = p->peer;
  q->nethdr = d;
  pk_free(p);
  p = q;
  wr16(d + 2, static_cast<uint16_t>(ntotal));
  reseal_ip(d);
  tcp_reseal(d, hlen, ntotal);
  if (!again) {
    expect_add(src, a.port, pub, rd32n(d + 16));
    constexpr int kKept = sizeof e.rewrites / sizeof e.rewrites[0];
    if (e.nrewrites == kKept) {
      // The oldest is no longer retransmitted: its change joins the base.
      e.base_shift += e.rewrites[0].diff;
      std::memmove(&e.rewrites[0], &e.rewrites[1], sizeof e.rewrites[0] * (kKept - 1));
      --e.nrewrites;
    }
    e.rewrites[e.nrewrites++] = nat_entry::Rewrite{seq, seq + plen, diff, pub};
  }
  ++g_stats[NAT_STAT_FTP_REWRITES];
  return true;
}

// Outbound sequence numbers and inbound acknowledgements of a connection
// whose FTP rewrites changed its length.
void shift_seq_out(const nat_entry &e, uint8_t *t) {
  if (!e.nrewrites && !e.base_shift) return;
  const uint32_t seq = rd32h(t + 4);
  int32_t shift = e.base_shift;
  for (int i = 0; i < e.nrewrites && seq_ge(seq, e.rewrites[i].end); ++i) shift += e.rewrites[i].diff;
  set_field32(t, 4, seq + static_cast<uint32_t>(shift));
}
void shift_ack_in(const nat_entry &e, uint8_t *t) {
  if ((!e.nrewrites && !e.base_shift) || !(t[13] & 0x10)) return;
  const uint32_t ack = rd32h(t + 8);
  int32_t shift = e.base_shift;
  for (int i = 0; i < e.nrewrites; ++i) {
    // The rewritten segment's end as the peer numbers it.
    const uint32_t end = e.rewrites[i].end + static_cast<uint32_t>(shift + e.rewrites[i].diff);
    if (!seq_ge(ack, end)) break;
    shift += e.rewrites[i].diff;
  }
  set_field32(t, 8, ack - static_cast<uint32_t>(shift));
}

// Ports of the transport header at t: source at 0, destination at 2 (ICMP
// echo: the identifier at 4 in both roles).
uint16_t src_port(uint8_t proto, const uint8_t *t) { return proto == 1 ? rd16(t + 4) : rd16(t); }
uint16_t dst_port(uint8_t proto, const uint8_t *t) { return proto == 1 ? 0 : rd16(t + 2); }
uint8_t *csum_field(uint8_t proto, uint8_t *t) { return proto == 6 ? t + 16 : proto == 17 ? t + 6 : t + 2; }

// Rewrites the source (outbound) or destination (inbound) address and
// port of a datagram whose headers are contiguous.
void rewrite(uint8_t *h, uint8_t *t, uint8_t proto, bool source, uint32_t addr, uint16_t port) {
  uint8_t *a = h + (source ? 12 : 16);
  const uint32_t old_addr = rd32n(a);
  uint8_t *c = csum_field(proto, t);
  const bool udp_zero = proto == 17 && rd16(c) == 0;
  uint8_t *pp = proto == 1 ? t + 4 : t + (source ? 0 : 2);
  const uint16_t old_port = rd16(pp);
  wr32n(a, addr);
  wr16(pp, port);
  if (udp_zero) return;
  if (proto != 1) adjust32(c, old_addr, addr);
  adjust(c, old_port, port);
  if (proto == 17 && rd16(c) == 0) wr16(c, 0xFFFF);
}

// Puts the headers as they were before translation (`orig`, saved by the
// caller) back on the packet, so that an error quotes what the sender knows.
void nat_revert(pkt_buf *p, const uint8_t *orig, uint32_t orig_len) { pk_copy_in(p, 0, orig, orig_len); }

int nat_send(pkt_buf *p, uint32_t dst, const uint8_t *orig, uint32_t orig_len) {
  uint32_t nh = 0;
  net_if *out = ipv4_route_lookup(dst, &nh);
  const int slot = get_index_from_pkt(p);
  if (!out) {
    ip_count(slot, ipOutNoRoutes);
    pk_free(p);
    return -33;
  }
  const uint8_t *h = p->data;
  if (rd16(h + 2) + out->hdr_len > out->mtu) {
    ++g_stats[NAT_STAT_TOO_BIG];
    if (h[6] & 0x40) {
      nat_revert(p, orig, orig_len);
      icmp_send_unreach(4, p, out);
    }
    pk_free(p);
    return -11;
  }
  p->net = out;
  ++g_stats[NAT_STAT_TRANSLATED];
  return ipv4_link_send(p, nh);
}

// The WAN side's SYN to an expected port: the entry of the data
// connection, the expectation gone; null when none expects it.
nat_entry *expect_take(uint16_t pub_port, uint32_t remote, uint16_t remote_port) {
  for (Expect &x : g_expect)
    if (x.used && x.pub_port == pub_port && x.remote == remote) {
      x.used = false;
      return nat_new_entry(6, x.priv, x.priv_port, remote, remote_port, pub_port);
    }
  return nullptr;
}

// An inbound ICMP error quoting an outbound datagram this NAT translated:
// the outer destination, the quoted source and their checksums go back to
// the LAN host's. 1: not such an error (the caller goes on).
int inbound_error(pkt_buf *p, uint8_t *h, uint32_t hlen) {
  uint8_t *m = h + hlen;
  const uint32_t total = rd16(h + 2);
  if (total < hlen + 8 + 20) return 1;
  uint8_t *q = m + 8;
  const uint32_t qlen = (q[0] & 0x0F) * 4u;
  if ((q[0] >> 4) != 4 || qlen < 20 || total < hlen + 8 + qlen + 8 || rd32n(q + 12) != g_cfg.wan) return 1;
  const uint8_t proto = q[9];
  uint8_t *qt = q + qlen;
  if (proto != 6 && proto != 17 && !(proto == 1 && qt[0] == 8)) return 1;
  const uint16_t pub = src_port(proto, qt), rport = dst_port(proto, qt);
  const uint32_t remote = rd32n(q + 16);
  nat_entry *e = nullptr;
  for (nat_entry *x = g_buckets[bucket(rport)]; x && !e; x = x->next_bucket)
    if (x->proto == proto && x->pub_port == pub && x->remote == remote && x->remote_port == rport) e = x;
  if (!e) return 1;
  wr32n(q + 12, e->priv);
  wr16(proto == 1 ? qt + 4 : qt, e->priv_port);
  reseal_ip(q);
  wr32n(h + 16, e->priv);
  reseal_ip(h);
  const uint32_t mlen = total - hlen;
  wr16(m + 2, 0);
  uint32_t s = ip_sum16(m, mlen / 2);
  if (mlen & 1) s += static_cast<uint32_t>(m[mlen - 1]) << 8;  // an odd last byte, padded with 0
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  wr16(m + 2, static_cast<uint16_t>(~s));
  ++e->pkts_in;
  return nat_send(p, e->priv, nullptr, 0);
}

// Which way a packet goes through the NAT: 1 passes untranslated, 0 was
// dropped (freed), 2 is translated (outbound from the LAN when *outbound).
int nat_classify(pkt_buf *p, bool *outbound) {
  const uint8_t *h = p->data;
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  const uint8_t proto = h[9];
  const uint32_t lan_net = g_cfg.lan & g_cfg.lan_mask;
  const bool src_in = (src & g_cfg.lan_mask) == lan_net, dst_in = (dst & g_cfg.lan_mask) == lan_net;
  if ((h[0] >> 4) != 4 || dst == 0xFFFFFFFFu || dst == (g_cfg.lan | ~g_cfg.lan_mask) ||
      dst == (g_cfg.wan | ~g_cfg.wan_mask) || src == 0 || src == 0xFFFFFFFFu || src == g_cfg.wan ||
      src == g_cfg.lan || dst == 0 || dst == g_cfg.lan || (proto != 1 && proto != 6 && proto != 17)) {
    ++g_stats[NAT_STAT_PASSED];
    return 1;
  }
  // Inside to inside, and anything for this host's WAN address from the
  // LAN, is not translated.
  if ((src_in && dst_in) || (src_in && dst == g_cfg.wan)) {
    ++g_stats[NAT_STAT_PASSED];
    return 1;
  }
  if (!src_in && dst_in) {
    ++g_stats[NAT_STAT_DROPS];
    pk_free(p);
    return 0;
  }
  *outbound = src_in;
  if (!*outbound && dst != g_cfg.wan) return 1;
  return 2;
}

}  // namespace

int nat_input(pkt_buf **pp) {
  if (!g_cfg.enabled || !g_cfg.wan) return 1;
  pkt_buf *&p = *pp;
  bool outbound = false;
  if (const int c = nat_classify(p, &outbound); c != 2) return c;
  uint8_t *h = p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  const uint8_t proto = h[9];
  const bool fragment = (rd16(h + 6) & 0x3FFF) != 0;
  if (fragment) {
    if (!outbound) return 1;
    ++g_stats[NAT_STAT_DROPS];
    pk_free(p);
    return 0;
  }
  const uint32_t need = hlen + (proto == 6 ? 20u : 8u);
  if (rd16(h + 2) < need || (p->len < need && pk_pullup(&p, need, PK_PULL_NET | PK_PULL_TYPE) != 0)) {
    ++g_stats[NAT_STAT_DROPS];
    pk_free(p);
    return 0;
  }
  p->nethdr = h = p->data;
  uint8_t *t = h + hlen;
  if (proto == 1) {
    const uint8_t type = t[0];
    if (!outbound && (type == 3 || type == 11 || type == 12 || type == 4 || type == 5)) {
      const uint32_t total = rd16(h + 2);
      if (p->len < total && pk_pullup(&p, total, PK_PULL_NET | PK_PULL_TYPE) != 0) return 1;
      p->nethdr = p->data;
      return inbound_error(p, p->data, hlen) == 1 ? 1 : 0;
    }
    if (type != 0 && type != 8 && type != 13 && type != 14) {
      ++g_stats[NAT_STAT_PASSED];
      return 1;
    }
  }
  uint8_t orig[60 + 20];
  const uint32_t orig_len = std::min<uint32_t>(need, sizeof orig);
  std::memcpy(orig, h, orig_len);
  if (outbound) {
    const uint16_t sport = src_port(proto, t), dport = dst_port(proto, t);
    nat_entry *e = nullptr;
    for (nat_entry *x = g_buckets[bucket(dport)]; x && !e; x = x->next_bucket)
      if (x->proto == proto && x->priv == src && x->priv_port == sport && x->remote == dst && x->remote_port == dport)
        e = x;
    if (!e) e = nat_new_entry(proto, src, sport, dst, dport, proto == 1 ? sport : nat_new_port());
    if (!e) {
      ++g_stats[NAT_STAT_DROPS];
      pk_free(p);
      return 0;
    }
    e->last = g_cfg.clock;
    ++e->pkts_out;
    track(*e, proto == 6 ? t[13] : 0, true);
    if (proto == 6 && (dport == 21 || sport == 21)) {
      if (!nat_ftp_rewrite(p, *e, true)) {
        ++g_stats[NAT_STAT_DROPS];
        pk_free(p);
        return 0;
      }
      h = p->data;
      t = h + hlen;
    }
    if (proto == 6) shift_seq_out(*e, t);
    rewrite(h, t, proto, true, g_cfg.wan, e->pub_port);
    reseal_ip(h);
    nat_send(p, dst, orig, orig_len);
    return 0;
  }
  const uint16_t sport = proto == 1 ? 0 : rd16(t), pub = proto == 1 ? src_port(proto, t) : dst_port(proto, t);
  nat_entry *e = nullptr;
  for (nat_entry *x = g_buckets[bucket(sport)]; x && !e; x = x->next_bucket)
    if (x->proto == proto && x->pub_port == pub && x->remote == src && x->remote_port == sport) e = x;
  if (!e && proto == 6 && (t[13] & 0x12) == 0x02) e = expect_take(pub, src, sport);
  if (!e && g_cfg.dmz && g_cfg.dmz_host) {
    if (proto == 6 && (t[13] & 0x12) == 0x02) e = nat_new_entry(6, g_cfg.dmz_host, pub, src, sport, pub);
    if (!e) {
      rewrite(h, t, proto, false, g_cfg.dmz_host, pub);
      reseal_ip(h);
      nat_send(p, g_cfg.dmz_host, orig, orig_len);
      return 0;
    }
  }
  if (!e) return 1;
  e->last = g_cfg.clock;
  ++e->pkts_in;
  track(*e, proto == 6 ? t[13] : 0, false);
  if (proto == 6 && e->priv_port == 21) {
    (void)nat_ftp_rewrite(p, *e, false);
    h = p->data;
    t = h + hlen;
  }
  if (proto == 6) shift_ack_in(*e, t);
  rewrite(h, t, proto, false, e->priv, e->priv_port);
  reseal_ip(h);
  nat_send(p, e->priv, orig, orig_len);
  return 0;
}

void nat_age() {
  // The clock counts whole seconds, however often the tick passes.
  const uint32_t now = net_now();
  while (static_cast<int32_t>(now - g_cfg.clock_at) >= static_cast<int32_t>(NET_STACK_TIME_PER_S)) {
    g_cfg.clock_at += NET_STACK_TIME_PER_S;
    ++g_cfg.clock;
  }
  for (nat_entry *e = g_all; e;) {
    nat_entry *next = e->next_all;
    if (e->last + timeout_of(*e) < g_cfg.clock) {
      ++g_stats[NAT_STAT_AGED];
      unlink(e);
    }
    e = next;
  }
  for (Expect &x : g_expect)
    if (x.used && x.made + kExpectS < g_cfg.clock) x.used = false;
}

bool nat_has_entries() { return g_all != nullptr; }

}  // namespace net

using namespace net;

extern "C" {

void nat_set_interfaces(int enabled, int lan_slot, int wan_slot) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  g_cfg.enabled = enabled == 1;
  const net_if *lan = net_if_at(lan_slot), *wan = net_if_at(wan_slot);
  g_cfg.lan = lan ? lan->ip_addr : 0;
  g_cfg.lan_mask = lan ? lan->netmask : 0;
  g_cfg.wan = wan ? wan->ip_addr : 0;
  g_cfg.wan_mask = wan ? wan->netmask : 0;
  g_cfg.clock_at = net_now();
  net_res_unlock(NET_RES_NET);
}

void nat_set_dmz(uint32_t host, int flag) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  g_cfg.dmz_host = host;
  g_cfg.dmz = flag == 1;
  net_res_unlock(NET_RES_NET);
}

void nat_set_max_entries(uint32_t max) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  g_cfg.max_entries = max ? max : NAT_DEFAULT_MAX_ENTRIES;
  net_res_unlock(NET_RES_NET);
}

void nat_reset(void) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  while (g_all) unlink(g_all);
  for (Expect &x : g_expect) x = Expect{};
  const uint32_t max = g_cfg.max_entries;
  g_cfg = Config{};
  g_cfg.max_entries = max;
  std::memset(g_stats, 0, sizeof g_stats);
  net_res_unlock(NET_RES_NET);
}

int nat_entry_get(int index, nat_entry_info *out) {
  if (!out || index < 0) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  int i = 0, rc = -1;
  for (const nat_entry *e = g_all; e; e = e->next_all, ++i)
    if (i == index) {
      *out = nat_entry_info{e->proto, e->state, e->priv, e->priv_port, g_cfg.wan, e->pub_port, e->remote, e->remote_port,
                            g_cfg.clock - e->last, e->pkts_out, e->pkts_in};
      rc = 0;
      break;
    }
  net_res_unlock(NET_RES_NET);
  return rc;
}

void nat_stats_get(uint32_t out[NAT_STAT_WORDS]) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  std::memcpy(out, g_stats, sizeof g_stats);
  out[NAT_STAT_ENTRIES] = g_cfg.count;
  net_res_unlock(NET_RES_NET);
}

}  // extern "C"
