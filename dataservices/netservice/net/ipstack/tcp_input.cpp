// TCP input: one received segment, from the IPv4 or IPv6 checks through the
// connection lookup, the listening socket's new child, the state machine,
// acknowledgements, the send window, urgent data, reassembly and the FIN,
// answering through tcp_output and the bare-segment sender.
//
// Outside input is never trusted: the data offset and every option length
// are checked before use (tcp_wire.cpp); SYNs from or to broadcast and
// multicast addresses are dropped; in synchronised states a RST resets the
// connection only when it starts exactly at rcv_nxt and a SYN never resets
// it (both get a challenge ACK, at most kChallengeAcksPerSecond per
// connection, so a blind attacker can neither kill a connection nor count
// on answers); an acknowledgement older than snd_una less the largest
// window seen, or beyond snd_max, is answered and its data not taken. The
// out-of-order queue holds at most a quarter of the packet buffers and none
// while four or fewer are free, and a full listener makes room by dropping
// its oldest half-open child, never a completed one. Bytes on a SYN wait in
// the reassembly queue until the handshake completes; a listener's child
// keeps them only while more than half of the packet buffers are free.
//
// Loss: three duplicate acknowledgements resend the segment at snd_una and
// restart the congestion window from one segment (ssthresh half the
// window); the window grows by a segment per acknowledgement up to
// ssthresh, more slowly above, and never beyond 65535 bytes.
//
// Every path consumes the packet. Runs in "netmain" under lock 4.
#include "ip6.h"
#include "net_socket.h"
#include "tcp_internal.h"
#include "net_filter.h"
#include "net_sock_stats.h"

namespace net::tcp {

uint16_t tcp_pseudo_sum(uint32_t src, uint32_t dst, uint32_t tcp_len);
uint16_t tcp_cksum_chain(const pkt_buf *p, uint32_t offset, uint32_t len, uint16_t initial);

namespace {

constexpr uint32_t kUrgentLimit = 16384;

// Acknowledgements held while the receive queue's batch runs: the segments
// that arrived together are acknowledged once, when the queue is empty, not
// every second segment (each acknowledgement costs a frame down the data
// link). A held acknowledgement goes at once when the data since the last
// one reaches a quarter of the receive buffer (at most eight segments, at
// least two), so the sender's clock keeps ticking within its window.
constexpr uint32_t kAckBatchSlots = 8;
struct AckBatch {
  bool open = false;
  tcpcb *held[kAckBatchSlots] = {};
};
AckBatch g_ack_batch;

uint32_t batch_stretch(const tcpcb *tp, const net_socket *so) {
  const uint32_t two = 2u * tp->maxseg, eight = 8u * tp->maxseg;
  return std::max(two, std::min(eight, so->rcv.hiwat / 4));
}

// An acknowledgement is due for what the segment brought.
void ack_due(tcpcb *tp, const net_socket *so) {
  if (!g_ack_batch.open || (tp->flags & kAckNow) || tp->bytes_since_ack >= batch_stretch(tp, so)) {
    tp->flags |= kAckNow;
    return;
  }
  if (tp->flags & kAckBatch) return;
  for (tcpcb *&slot : g_ack_batch.held) {
    if (slot) continue;
    slot = tp;
    tp->flags |= kAckBatch;
    return;
  }
  tp->flags |= kAckNow;  // no slot left: not held
}

// Drop reasons, as written to the stack's last drop reason (TCP's from
// NET_DROP_TCP_FIRST on).
enum Reason : uint32_t {
  rShort = NET_DROP_TCP_FIRST, rBadOff, rBadSum, rNoConn, rClosed, rBcastSyn, rListenRst, rListenAck, rListenNoSyn,
  rListenFull, rNoChild, rSynSentAck, rSynSentRst, rSynSentNoSyn, rRstOutside, rRstChallenge,
  rSynChallenge, rNoAck, rSynRcvdAck, rOldAck, rAckTooMuch, rAfterClose, rOutOfWindow, rDup,
  rReassFull, rFilter, rBadOptions, rNoBuffer,
};

struct Seg {
  pkt_buf *p;
  bool v6;
  uint32_t src, dst;  // network order (IPv4)
  uint8_t src6[16], dst6[16];
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  uint32_t win;
  uint16_t urp;
  uint32_t data_off;  // offset of the payload in the packet
  uint32_t len;       // payload bytes, as sequence numbers
  bool oob;           // its urgent byte was taken out of band: len - 1 data bytes
  Options opt;
  net_if *net;
};

void note(Reason r) {
  g_last_drop_reason = r;
  net_drop_note(r);
}

void drop(Seg &s, Reason r) {
  note(r);
  ++g_counters[cDrops];
  if (s.p) pk_free(s.p);
  s.p = nullptr;
}

bool multicast6(const uint8_t *a) { return a[0] == 0xFF; }

// Whether an address pair may start or answer anything: no broadcast or
// multicast at either end.
bool unicast_pair(const Seg &s) {
  if (s.v6) return !multicast6(s.src6) && !multicast6(s.dst6);
  return !net_ip4_is_multicast(s.dst) && !net_ip4_is_broadcast(s.net, s.dst) && !net_ip4_is_multicast(s.src) &&
         !net_ip4_is_broadcast(s.net, s.src) && s.src != 0xFFFFFFFFu &&
         !(s.net && (s.dst == s.net->bcast_ones || s.src == s.net->bcast_ones));
}

// The segment's ends seen from this host (local = its destination).
Ends our_ends(const Seg &s) {
  return s.v6 ? Ends{NET_FAMILY_IPV6, 0, 0, s.dst6, s.src6} : Ends{NET_FAMILY_IPV4, s.dst, s.src, nullptr, nullptr};
}

inet_cb *lookup(const Seg &s) {
  return s.v6 ? inet6_cb_lookup(s.src6, s.sport, s.dst6, s.dport, 1) : inet_cb_lookup(s.src, s.sport, s.dst, s.dport, 1);
}

// A reset answering a segment that has no connection to go to.
void drop_with_reset(Seg &s, Reason r, tcpcb *tp) {
  if (!(s.flags & kRst) && unicast_pair(s)) {
    if (s.flags & kAck)
      tcp_respond(tp, our_ends(s), s.dport, s.sport, 0, s.ack, kRst, s.net, false);
    else
      tcp_respond(tp, our_ends(s), s.dport, s.sport,
                  s.seq + s.len + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0), 0, kRst | kAck, s.net,
                  false);
    count(cSndRst);
  }
  drop(s, r);
}

void drop_after_ack(Seg &s, tcpcb *tp, Reason r) {
  if (s.flags & kRst) {
    drop(s, r);
    return;
  }
  drop(s, r);
  tp->flags |= kAckNow;
  tcp_output(tp);
}

// A received segment's payload lies in one buffer or, when IP put it
// together from fragments, in a chain that may hold more than any packet
// buffer can. It is never gathered: each buffer holding some of the bytes
// is delivered as a packet of its own.

// The number of buffers of p holding some of the bytes [off, off + len).
uint32_t buffers_holding(const pkt_buf *p, uint32_t off, uint32_t len) {
  uint32_t n = 0;
  for (; p && len; p = p->chain_next) {
    if (off >= p->len) {
      off -= p->len;
      continue;
    }
    len -= std::min(p->len - off, len);
    off = 0;
    ++n;
  }
  return n;
}

// Cuts p into its buffers: each one holding some of the bytes [off, off +
// len) becomes a single-buffer packet describing exactly its share and goes
// to take(), in order; the other buffers are released.
template <class Take>
void cut_into_buffers(pkt_buf *p, uint32_t off, uint32_t len, Take take) {
  while (p) {
    pkt_buf *next = p->chain_next;
    p->chain_next = p->chain_prev = nullptr;
    if (next) next->chain_prev = nullptr;
    if (!len || off >= p->len) {
      off -= std::min(off, p->len);
      pk_free(p);
    } else {
      const uint32_t n = std::min(p->len - off, len);
      p->data += off;
      p->len = p->total_len = n;
      off = 0;
      len -= n;
      take(p);
    }
    p = next;
  }
}

// Appends the bytes [off, off + len) of p to the receive buffer, one mbuf
// per buffer holding them (a secure connection takes them buffer by buffer
// instead: it decrypts them, and its plaintext comes back through
// net_ssl_deliver_stream); the packet goes with them. False when too few
// mbufs are left: the packet is then still the caller's and nothing was
// taken.
bool deliver(net_socket *so, pkt_buf *p, uint32_t off, uint32_t len) {
  if (!len || (so->state & SS_CANTRCVMORE)) {
    pk_free(p);
    return true;
  }
  if (plix_ssl_con_of_socket(so)) {
    cut_into_buffers(p, off, len, [so](pkt_buf *piece) {
      if (!plix_ssl_tcp_rx(so, piece)) pk_free(piece);
    });
    return true;
  }
  // Every mbuf is taken before the packet is cut, so a shortage changes
  // nothing.
  const uint32_t n = buffers_holding(p, off, len);
  mbuf *head = nullptr, **tail = &head;
  for (uint32_t i = 0; i < n; ++i) {
    mbuf *m = m_getnbuf(MT_DATA, 0);
    if (!m) {
      m_free_chain(head);
      return false;
    }
    *tail = m;
    tail = &m->chain_next;
  }
  mbuf *m = head;
  cut_into_buffers(p, off, len, [&m](pkt_buf *piece) {
    m->pkt = piece;
    m->base = piece->buffer;
    m->size = piece->buf_size;
    m->data = piece->data;
    m->len = piece->len;
    m = m->chain_next;
  });
  sb_append_stream(&so->rcv, head);
  return true;
}

void sack_rebuild_report(tcpcb *tp, uint32_t newest) {
  // Blocks are the contiguous runs of the reassembly queue, the one holding
  // the newest segment first.
  uint32_t blocks[kSackReports][2];
  int n = 0;
  for (Reass *r = tp->reass; r; r = r->next) {
    const uint32_t end = r->seq + r->len;
    if (n && blocks[n - 1][1] == r->seq) {
      blocks[n - 1][1] = end;
    } else if (n < kSackReports) {
      blocks[n][0] = r->seq;
      blocks[n][1] = end;
      ++n;
    }
  }
  int first = 0;
  for (int i = 0; i < n; ++i)
    if (seq_leq(blocks[i][0], newest) && seq_lt(newest, blocks[i][1])) first = i;
  tp->sack_report_count = 0;
  if (n) {
    tp->sack_report[tp->sack_report_count][0] = blocks[first][0];
    tp->sack_report[tp->sack_report_count++][1] = blocks[first][1];
  }
  for (int i = n - 1; i >= 0; --i) {
    if (i == first) continue;
    tp->sack_report[tp->sack_report_count][0] = blocks[i][0];
    tp->sack_report[tp->sack_report_count++][1] = blocks[i][1];
  }
  tp->flags |= kSackReport;
}

// The sender's side of SACK: holes between snd_una and the highest block
// the peer reported, for tcp_output to resend once each.
void sack_process(tcpcb *tp, const Seg &s) {
  const uint32_t floor = seq_max(tp->snd_una, s.ack);
  uint32_t blk[4][2];
  int n = 0;
  for (int i = 0; i < s.opt.sack_blocks; ++i) {
    const uint32_t l = s.opt.sack[i][0], r = s.opt.sack[i][1];
    // Blocks outside what we sent are ignored.
    if (!seq_lt(l, r) || seq_leq(r, floor) || seq_gt(r, tp->snd_max) || seq_lt(l, floor)) continue;
    blk[n][0] = l;
    blk[n][1] = r;
    ++n;
  }
  if (!n) return;
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && seq_lt(blk[j][0], blk[j - 1][0]); --j) std::swap(blk[j], blk[j - 1]);
  tp->sack_hole_count = 0;
  uint32_t from = floor;
  for (int i = 0; i < n && tp->sack_hole_count < kSackHoles; ++i) {
    if (seq_lt(from, blk[i][0])) {
      tp->sack_hole[tp->sack_hole_count][0] = from;
      tp->sack_hole[tp->sack_hole_count++][1] = blk[i][0];
    }
    from = seq_max(from, blk[i][1]);
  }
  if (blk[0][0] != tp->sack_last_edge) {
    tp->sack_last_edge = blk[0][0];
    if (tp->sack_hole_count) tp->flags |= kSackRecovery;
  }
}

// Data bytes of an entry (its urgent byte taken out of band has no place).
uint32_t reass_bytes(const Reass &r) { return r.len - (r.oob ? 1 : 0); }

// Moves an entry's start forward by cut sequence numbers.
void reass_cut_front(Reass &r, uint32_t cut) {
  const bool passes_oob = r.oob && seq_lt(r.oob_seq, r.seq + cut);
  r.seq += cut;
  r.len -= cut;
  r.off += passes_oob ? cut - 1 : cut;
  if (passes_oob) r.oob = false;
}

void reass_free_entry(Reass *r) {
  pk_free(r->pkt);
  NP_FREE(r);
}

// Queues an out-of-order segment (owning s.p) and delivers what has become
// in order. Returns whether a FIN was delivered.
bool tcp_reassemble(tcpcb *tp, net_socket *so, Seg *s) {
  if (s && s->p) {
    const uint32_t all = pk_free_buffers() + 0u;
    const uint32_t limit = tcp_pool_buffers() / 4;
    // A segment reaching rcv_nxt is taken whatever the bounds say: it
    // empties the queue instead of growing it, and a full queue that
    // refused it would wait for it for ever.
    const bool fills_hole = seq_leq(s->seq, tp->rcv_nxt);
    if (!fills_hole && (static_cast<uint32_t>(tp->reass_count) >= limit || all <= 4)) {
      count(cReassOverflow);
      drop(*s, rReassFull);
      return false;
    }
    Reass e{nullptr, s->seq, s->len, (s->flags & kFin) != 0, s->p, s->data_off, s->oob, s->seq + s->urp - 1u};
    // Find the place: after the last entry starting at or before seq.
    Reass *prev = nullptr, *cur = tp->reass;
    while (cur && seq_leq(cur->seq, e.seq)) {
      prev = cur;
      cur = cur->next;
    }
    if (prev) {
      const int32_t over = static_cast<int32_t>(prev->seq + prev->len - e.seq);
      if (over > 0) {
        if (static_cast<uint32_t>(over) >= e.len && !(e.fin && !prev->fin)) {
          count(cRcvDupPack);
          count(cRcvDupByte, e.len);
          drop(*s, rDup);
          return false;
        }
        reass_cut_front(e, std::min<uint32_t>(static_cast<uint32_t>(over), e.len));
      }
    }
    // Later entries that this one covers are trimmed or freed.
    while (cur) {
      const int32_t over = static_cast<int32_t>(e.seq + e.len - cur->seq);
      if (over <= 0) break;
      if (static_cast<uint32_t>(over) < cur->len) {
        reass_cut_front(*cur, static_cast<uint32_t>(over));
        break;
      }
      Reass *next = cur->next;
      if (prev) prev->next = next;
      else tp->reass = next;
      reass_free_entry(cur);
      --tp->reass_count;
      cur = next;
    }
    auto *r = static_cast<Reass *>(NP_ALLOC(sizeof(Reass)));
    if (!r) {
      drop(*s, rReassFull);
      return false;
    }
    *r = e;
    r->next = cur;
    if (prev) prev->next = r;
    else tp->reass = r;
    ++tp->reass_count;
    s->p = nullptr;
    count(cRcvOooPack);
    count(cRcvOooByte, e.len);
    if ((so->options & SO_SACK) && (tp->flags & kSackPermit)) sack_rebuild_report(tp, e.seq);
    tcp_arm(tp, kTimerReass, tp->reass_time ? tp->reass_time : 40);
  }
  if (tp->state < kEstablished) return false;
  bool fin = false;
  while (tp->reass && tp->reass->seq == tp->rcv_nxt) {
    Reass *r = tp->reass;
    if (!deliver(so, r->pkt, r->off, reass_bytes(*r))) {  // stays queued until an mbuf is free
      count(cNoBuffers);
      break;
    }
    tp->reass = r->next;
    --tp->reass_count;
    tp->rcv_nxt += r->len;
    fin = r->fin;
    NP_FREE(r);
  }
  // Segments now entirely below rcv_nxt are duplicates.
  while (tp->reass && seq_leq(tp->reass->seq + tp->reass->len, tp->rcv_nxt) && !tp->reass->fin) {
    Reass *r = tp->reass;
    tp->reass = r->next;
    --tp->reass_count;
    reass_free_entry(r);
  }
  if (tp->reass && seq_lt(tp->reass->seq, tp->rcv_nxt)) {
    reass_cut_front(*tp->reass, tp->rcv_nxt - tp->reass->seq);
  }
  if (tp->reass) tcp_arm(tp, kTimerReass, tp->reass_time ? tp->reass_time : 40);
  else tp->timer[kTimerReass] = 0;
  if ((so->options & SO_SACK) && (tp->flags & kSackPermit)) {
    if (tp->reass) sack_rebuild_report(tp, tp->reass->seq);
    else tp->sack_report_count = 0;
  }
  sb_wakeup(so, &so->rcv);
  return fin;
}

// The segment size is the smaller of the peer's MSS and ours (tcp_mss,
// which already leaves our timestamp option room when the socket asks for
// timestamps). The peer's MSS counts the bytes behind the fixed headers, so
// once timestamps are agreed their 12 bytes come off it, and only off it:
// taking them off the result again would send every segment 12 bytes short
// of the MTU.
void parse_syn_options(tcpcb *tp, net_socket *so, const Seg &s) {
  const Options &o = s.opt;
  const bool ts = o.has_ts && (so->options & SO_TIMESTAMP);
  uint32_t peer = o.has_mss ? o.mss : 536;
  if (ts) peer = std::max<uint32_t>(peer > 12 ? peer - 12 : 0, kMinMss);
  tp->maxseg = static_cast<uint16_t>(std::min<uint32_t>(peer, tcp_mss(tp, 0)));
  if (o.has_wscale && (so->options & SO_WSCALE)) {
    tp->flags |= kRcvdScale;
    tp->snd_scale = o.wscale;
    tp->rcv_scale = tp->requested_rcv_scale;
  } else {
    tp->snd_scale = tp->rcv_scale = 0;
  }
  if (o.sack_permitted && (so->options & SO_SACK)) tp->flags |= kSackPermit;
  if (ts) {
    tp->flags |= kTsAgreed;
    tp->ts_recent = o.ts_val;
  } else {
    tp->flags &= static_cast<uint16_t>(~kTsAgreed);
  }
}

void take_rtt(tcpcb *tp, const Seg &s) {
  if ((tp->flags & kTsAgreed) && s.opt.has_ts && s.opt.ts_ecr) {
    const uint32_t rtt = static_cast<uint32_t>(tcp_now()) - s.opt.ts_ecr;
    if (rtt < 60u * kTicksPerS) tcp_rtt_update(tp, rtt ? rtt : 1);
    return;
  }
  if (tp->rtt_start && seq_gt(s.ack, tp->rtt_seq)) {
    const uint64_t now = tcp_now();
    tcp_rtt_update(tp, now > tp->rtt_start ? now - tp->rtt_start : 1);
  }
}

void established(tcpcb *tp, net_socket *so) {
  tp->state = kEstablished;
  count(cConnects);
  mib_count(tp, tcpCurrEstab);
  tcp_arm(tp, kTimerKeep, tp->keep_idle ? tp->keep_idle : kKeepIdleDefault);
  soisconnected(so);
  // A peer that is one of our own interfaces gets no coalescing.
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (slots[i] && slots[i]->ip_addr && slots[i]->ip_addr == tp->icb->faddr) {
      so->snd.flags |= SB_NOCOAL2;
      so->rcv.flags |= SB_NOCOAL2;
    }
}

// A listening socket's child for a SYN; when the queues are full the
// oldest half-open child that has waited kEvictAfterTicks makes room (it
// goes without a reset); completed children are never given up.
net_socket *new_child(net_socket *head) {
  net_socket *so = so_new_conn(head);
  if (so) return so;
  net_socket *old = so_oldest_incomplete(head);
  tcpcb *otp = old ? sototcpcb(old) : nullptr;
  if (!otp || tcp_now() - otp->born < kEvictAfterTicks) return nullptr;
  count(cListenEvict);
  tcp_close(otp);
  return so_new_conn(head);
}

// The states in which the peer's bytes and FIN are still taken.
bool takes_data(uint32_t state) {
  return state == kSynReceived || state == kEstablished || state == kFinWait1 || state == kFinWait2;
}

void in_window_challenge(tcpcb *tp, Seg &s, Reason r) {
  tcp_send_challenge_ack(tp);
  drop(s, r);
}

// Takes the urgent byte (at urgent pointer - 1 of the segment's data) out
// of the data into the control block; the bytes after it move up by one,
// across the buffers of a chain when the segment came in fragments. The
// byte keeps its sequence number: it is acknowledged with the rest.
void tcp_pulloutofband(tcpcb *tp, Seg &s) {
  const uint32_t at = s.data_off + s.urp - 1, end = s.data_off + s.len;
  pk_copy_out(s.p, static_cast<int32_t>(at), &tp->urg_byte, 1);
  tp->urg_flags = 1;
  uint8_t moving[128];
  for (uint32_t from = at + 1; from < end;) {
    const uint32_t n = std::min<uint32_t>(sizeof moving, end - from);
    pk_copy_out(s.p, static_cast<int32_t>(from), moving, n);
    pk_copy_in(s.p, from - 1, moving, n);
    from += n;
  }
  s.oob = true;
}

// Urgent data: a pointer within kUrgentLimit of what the receive buffer
// holds moves rcv_up and the socket's mark, and readers wake with error 17
// (urgent data on its way) even when the urgent byte lies in a later
// segment; a pointer beyond that limit is ignored.
void urgent(tcpcb *tp, net_socket *so, Seg &s) {
  if ((s.flags & kUrg) && s.urp && takes_data(tp->state)) {
    if (s.urp + so->rcv.cc > kUrgentLimit) {
      s.flags &= static_cast<uint8_t>(~kUrg);
      tp->rcv_up = tp->rcv_nxt;
      return;
    }
    if (seq_gt(s.seq + s.urp, tp->rcv_up)) {
      tp->rcv_up = s.seq + s.urp;
      so->oobmark = so->rcv.cc + (tp->rcv_up - tp->rcv_nxt) - 1;
      if (so->oobmark == 0) so->state |= SS_RCVATMARK;
      so->error = SE_URGENT;
      sb_wakeup(so, &so->rcv);
      tp->urg_flags = 0;
    }
    if (!(so->options & kSoOobInline) && s.urp <= s.len) tcp_pulloutofband(tp, s);
  } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
    tp->rcv_up = tp->rcv_nxt;
  }
}

void time_wait(tcpcb *tp, net_socket *so) {
  tp->state = kTimeWait;
  for (uint32_t &t : tp->timer) t = 0;
  tp->rto_left = 0;
  tcp_arm(tp, kTimer2Msl, 2 * (tp->msl ? tp->msl : g_msl_default));
  so_mark_disconnected(so);
}

void process(Seg &s);
void text_and_fin(Seg &s, tcpcb *tp, net_socket *so, bool needoutput, bool orig_fin, bool queued_fin);

// The rest of a segment carrying a SYN, once the handshake fields are set
// (a listener's new child, or the answer to our own SYN): the SYN takes
// its sequence number, bytes beyond the receive window go (and the FIN
// with them), and the rest is taken as in the synchronised states. In
// SYN_RECEIVED the bytes wait in the reassembly queue and are delivered
// once the handshake completes.
void syn_text(Seg &s, tcpcb *tp, net_socket *so) {
  ++s.seq;
  s.flags &= static_cast<uint8_t>(~kSyn);
  if (s.urp > 1) {
    --s.urp;
  } else {
    s.flags &= static_cast<uint8_t>(~kUrg);
    s.urp = 0;
  }
  if (s.len > tp->rcv_wnd) {
    s.len = tp->rcv_wnd;
    s.flags &= static_cast<uint8_t>(~(kFin | kPush));
  }
  text_and_fin(s, tp, so, false, false, false);
}

// The segment for a connection in a synchronised state.
void synchronised_input(Seg &s, tcpcb *tp, net_socket *so) {
  const bool orig_fin = (s.flags & kFin) != 0;
  bool queued_fin = false;
  // Timestamps.
  if ((tp->flags & kTsAgreed) && s.opt.has_ts && seq_leq(s.seq, tp->last_ack_sent) &&
      seq_lt(tp->last_ack_sent, s.seq + s.len + ((s.flags & (kSyn | kFin)) ? 1 : 0)))
    tp->ts_recent = s.opt.ts_val;
  // RST: only exactly at rcv_nxt.
  if (s.flags & kRst) {
    const uint32_t wnd = std::max<uint32_t>(tp->rcv_wnd, 1);
    if (s.seq != tp->rcv_nxt) {
      if (seq_geq(s.seq, tp->rcv_nxt) && seq_lt(s.seq, tp->rcv_nxt + wnd)) {
        count(cRstIgnored);
        in_window_challenge(tp, s, rRstChallenge);
      } else {
        drop(s, rRstOutside);
      }
      return;
    }
    switch (tp->state) {
      case kSynReceived:
        so->error = 7;
        break;
      case kEstablished:
      case kCloseWait:
      case kFinWait1:
      case kFinWait2:
        so->error = 8;
        mib_count(tp, tcpEstabResets);
        break;
      default:
        break;
    }
    if (tp->state >= kEstablished && tp->state != kTimeWait && tp->state != kClosing && tp->state != kLastAck)
      sock_upcall_notify(so, 8);
    tp->state = kClosed;
    count(cDrops);
    drop(s, rClosed);
    tcp_close(tp);
    return;
  }
  // A SYN: a new connection of the same four values may take a TIME_WAIT
  // over; anything else gets a challenge ACK.
  if (s.flags & kSyn) {
    if (tp->state == kSynReceived && s.seq == tp->irs) {
      // The peer did not hear our SYN+ACK: send it again.
      tp->snd_nxt = tp->snd_una;
      drop(s, rDup);
      tcp_output(tp);
      return;
    }
    if (tp->state == kTimeWait && seq_gt(s.seq, tp->rcv_nxt)) {
      // The new connection's numbers start beyond anything the old one
      // sent, so none of its segments can be taken for the new one's.
      const uint32_t beyond = tp->snd_max + 128000u;
      tcp_close(tp);
      inet_cb *l = lookup(s);
      if (!l || !l->tp || l->tp->state != kListen) {
        drop(s, rNoConn);
        return;
      }
      l->tp->isn_next = beyond;
      process(s);
      return;
    }
    in_window_challenge(tp, s, rSynChallenge);
    return;
  }
  // Front trimming.
  int32_t todrop = static_cast<int32_t>(tp->rcv_nxt - s.seq);
  if (todrop > 0) {
    if (static_cast<uint32_t>(todrop) >= s.len) {
      count(cRcvDupPack);
      count(cRcvDupByte, s.len);
      // A duplicate FIN is acknowledged again; its acknowledgement field
      // is still looked at below.
      if ((s.flags & kFin) && static_cast<uint32_t>(todrop) == s.len + 1) {
        s.flags &= static_cast<uint8_t>(~kFin);
      }
      tp->flags |= kAckNow;
      todrop = static_cast<int32_t>(s.len);
      s.flags &= static_cast<uint8_t>(~kFin);
    } else {
      count(cRcvPartDupPack);
    }
    s.data_off += static_cast<uint32_t>(todrop);
    s.len -= static_cast<uint32_t>(todrop);
    s.seq += static_cast<uint32_t>(todrop);
    if (s.urp > static_cast<uint32_t>(todrop)) s.urp = static_cast<uint16_t>(s.urp - todrop);
    else {
      s.flags &= static_cast<uint8_t>(~kUrg);
      s.urp = 0;
    }
  }
  // Data for a socket its owner closed.
  if ((so->state & SS_NOFDREF) && tp->state > kCloseWait && s.len) {
    tp = tcp_close(tp);
    count(cRcvAfterClose);
    drop_with_reset(s, rAfterClose, nullptr);
    return;
  }
  // Tail trimming.
  todrop = static_cast<int32_t>((s.seq + s.len) - (tp->rcv_nxt + tp->rcv_wnd));
  if (todrop > 0) {
    count(cRcvPackAfterWin);
    if (static_cast<uint32_t>(todrop) >= s.len) {
      if (tp->rcv_wnd == 0 && s.seq == tp->rcv_nxt) {
        tp->flags |= kAckNow;
        count(cRcvWinProbe);
      } else {
        drop_after_ack(s, tp, rOutOfWindow);
        return;
      }
    }
    s.len -= std::min<uint32_t>(static_cast<uint32_t>(todrop), s.len);
    s.flags &= static_cast<uint8_t>(~(kPush | kFin));
  }
  if (!(s.flags & kAck)) {
    drop(s, rNoAck);
    return;
  }
  // Acknowledgement.
  if (tp->state == kSynReceived) {
    if (seq_leq(s.ack, tp->snd_una) || seq_gt(s.ack, tp->snd_max)) {
      drop_with_reset(s, rSynRcvdAck, tp);
      return;
    }
    tp->snd_scale = (tp->flags & kRcvdScale) ? tp->snd_scale : 0;
    established(tp, so);
    tp->snd_wl1 = s.seq - 1;
    // What came with the SYN, acknowledged now rather than on the
    // peer's resend.
    const uint32_t before = tp->rcv_nxt;
    queued_fin = tcp_reassemble(tp, so, nullptr);
    if (tp->rcv_nxt != before) tp->flags |= kAckNow;
  }
  // Too old or from the future: answered, data not taken.
  if (seq_lt(s.ack, tp->snd_una - tp->max_sndwnd) || seq_gt(s.ack, tp->snd_max)) {
    count(seq_gt(s.ack, tp->snd_max) ? cRcvAckTooMuch : cOldAckDropped);
    tcp_send_challenge_ack(tp);
    drop(s, seq_gt(s.ack, tp->snd_max) ? rAckTooMuch : rOldAck);
    return;
  }
  // Any acknowledgement while probing a closed window answers the probe.
  if (tp->timer[kTimerPersist]) tp->persist_probes = 0;
  if ((so->options & SO_SACK) && (tp->flags & kSackPermit) && s.opt.sack_blocks) sack_process(tp, s);
  bool needoutput = false;
  if (seq_leq(s.ack, tp->snd_una)) {
    if (s.len == 0 && s.win == tp->snd_wnd && !(s.flags & kFin)) {
      count(cRcvDupAck);
      if (!tp->rto_left || s.ack != tp->snd_una) {
        tp->dupacks = 0;
      } else if (++tp->dupacks == kDupAckThreshold) {
        // Fast retransmit: the segment at snd_una goes again at once and
        // the connection starts slowly from one segment; ssthresh keeps
        // half the window it had. The retransmission time-out restarts
        // with that segment and, as it is a resend, it is not timed.
        const uint32_t onxt = tp->snd_nxt;
        const uint32_t w = std::min(tp->snd_wnd, tp->snd_cwnd) / 2 / tp->maxseg;
        tp->snd_ssthresh = std::max<uint32_t>(2, w) * tp->maxseg;
        tp->rto_left = 0;
        tp->rtt_start = 0;
        tp->snd_nxt = s.ack;
        tp->snd_cwnd = tp->maxseg;
        count(cFastRexmit);
        tcp_output(tp);
        tp->dupacks = 0;
        if (seq_gt(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
        drop(s, rDup);
        return;
      }
    } else {
      tp->dupacks = 0;
    }
  } else {
    // New data acknowledged.
    tp->dupacks = 0;
    const uint32_t acked = s.ack - tp->snd_una;
    count(cRcvAckPack);
    count(cRcvAckByte, acked);
    take_rtt(tp, s);
    if (s.ack == tp->snd_max) {
      tp->rto_left = 0;
      tp->timer[kTimerRexmt] = 0;
      needoutput = true;
    } else if (!tp->timer[kTimerPersist]) {
      tcp_rto_start(tp, tp->rto);
      tcp_arm(tp, kTimerRexmt, static_cast<uint32_t>(tp->rto / kSlowTicks) + 1);
    }
    {
      uint32_t incr = tp->maxseg;
      if (tp->snd_cwnd > tp->snd_ssthresh) incr = std::max<uint32_t>(16, tp->maxseg * tp->maxseg / tp->snd_cwnd);
      tp->snd_cwnd = std::min<uint32_t>(tp->snd_cwnd + incr, kMaxWindow);
    }
    tp->rxt_count = 0;
    tp->soft_error = 0;
    // Only a FIN we sent can be acknowledged beyond the queued bytes (a
    // SYN's sequence number is not in the send buffer either).
    bool fin_acked = false;
    if (acked > so->snd.cc) {
      tp->snd_wnd -= std::min(tp->snd_wnd, so->snd.cc);
      sbdrop(&so->snd, so->snd.cc);
      fin_acked = (tp->flags & kSentFin) && s.ack == tp->snd_max;
    } else {
      sbdrop(&so->snd, acked);
      tp->snd_wnd -= std::min(tp->snd_wnd, acked);
    }
    sb_wakeup(so, &so->snd);
    tp->snd_una = s.ack;
    if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    if (seq_lt(tp->sack_recovery_point, tp->snd_una)) tp->sack_recovery_point = tp->snd_una;
    if (fin_acked) {
      switch (tp->state) {
        case kFinWait1:
          if (so->state & SS_CANTRCVMORE) {
            so_mark_disconnected(so);
            tcp_arm(tp, kTimer2Msl, g_max_idle);
          }
          tp->state = kFinWait2;
          break;
        case kClosing:
          time_wait(tp, so);
          break;
        case kLastAck:
          drop(s, rClosed);
          tcp_close(tp);
          return;
        default:
          break;
      }
    }
    if (tp->state == kTimeWait) {
      tcp_arm(tp, kTimer2Msl, 2 * (tp->msl ? tp->msl : g_msl_default));
      drop_after_ack(s, tp, rDup);
      return;
    }
  }
  // Window update.
  if (seq_lt(tp->snd_wl1, s.seq) || (tp->snd_wl1 == s.seq && (seq_lt(tp->snd_wl2, s.ack) ||
                                                             (tp->snd_wl2 == s.ack && s.win > tp->snd_wnd)))) {
    if (s.len == 0 && tp->snd_wl2 == s.ack && s.win > tp->snd_wnd) count(cRcvWinUpd);
    tp->snd_wnd = s.win;
    tp->snd_wl1 = s.seq;
    tp->snd_wl2 = s.ack;
    if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
    if (tp->snd_wnd && tp->timer[kTimerPersist]) {
      tp->timer[kTimerPersist] = 0;
      tp->persist_shift = 0;
      tp->persist_probes = 0;
    }
    needoutput = true;
  }
  text_and_fin(s, tp, so, needoutput, orig_fin, queued_fin);
}

// Urgent data, the segment's bytes and its FIN, then what has to go out.
// `queued_fin`: the FIN of bytes that waited for the handshake, delivered
// now. In SYN_RECEIVED bytes wait in the reassembly queue and a FIN waits
// for the handshake too (the peer sends a bare one again).
void text_and_fin(Seg &s, tcpcb *tp, net_socket *so, bool needoutput, bool orig_fin, bool queued_fin) {
  urgent(tp, so, s);
  // Data and FIN.
  bool fin = (s.flags & kFin) != 0 && tp->state != kSynReceived;
  if ((s.len || fin) && takes_data(tp->state)) {
    if (s.seq == tp->rcv_nxt && !tp->reass && tp->state != kSynReceived) {
      // In order: appended at once. Nothing moves when the bytes cannot be
      // kept (no mbuf): the peer sends them again. A short segment is
      // copied into the free room of the buffer queued last, so a peer
      // sending many small ones (a message each) fills buffers instead of
      // holding one per segment until the pools run dry.
      if (s.len) {
        so->rcv.flags |= SB_COALESCE;
        if (!deliver(so, s.p, s.data_off, s.len - (s.oob ? 1 : 0))) {
          count(cNoBuffers);
          pk_free(s.p);
          s.p = nullptr;
          drop_after_ack(s, tp, rNoBuffer);
          return;
        }
        s.p = nullptr;
        tp->rcv_nxt += s.len;
        count(cRcvPack);
        count(cRcvByte, s.len);
        tp->bytes_since_ack += s.len;
        if (tp->delack_time == 0) tp->flags |= kAckNow;
        else if ((s.flags & kPush) || tp->bytes_since_ack >= 2u * tp->maxseg) ack_due(tp, so);
        else if (!(tp->flags & kDelAck)) tcp_delack_start(tp);
        sb_wakeup(so, &so->rcv);
      }
      tp->sack_report_count = 0;
    } else if (s.len) {
      tcp_reassemble(tp, so, &s);
      fin = tcp_reassemble(tp, so, nullptr);
      tp->flags |= kAckNow;
    } else if (s.seq != tp->rcv_nxt) {
      fin = false;  // a FIN beyond a hole waits for the bytes before it
      tp->flags |= kAckNow;
    }
  } else {
    fin = false;
  }
  if (s.p) {
    pk_free(s.p);
    s.p = nullptr;
  }
  fin = fin || queued_fin;
  if (fin) {
    so_cant_recv_more(so);
    tcp_close_notify(so);
    tp->flags |= kAckNow;
    ++tp->rcv_nxt;
    switch (tp->state) {
      case kSynReceived:
      case kEstablished:
        tp->state = kCloseWait;
        break;
      case kFinWait1:
        tp->state = kClosing;
        break;
      case kFinWait2:
        time_wait(tp, so);
        break;
      default:
        break;
    }
    sock_upcall_notify(so, 15);
  } else if (tp->state == kTimeWait && orig_fin) {
    // A FIN sent again: acknowledged, and TIME_WAIT starts over.
    tcp_arm(tp, kTimer2Msl, 2 * (tp->msl ? tp->msl : g_msl_default));
    tp->flags |= kAckNow;
  }
  if (needoutput || (tp->flags & kAckNow)) tcp_output(tp);
  else tcp_tick_kick(tp);
}

void process(Seg &s) {
  count(cRcvTotal);
  // SYNs to or from broadcast and multicast addresses start nothing.
  if ((s.flags & kSyn) && !unicast_pair(s)) {
    count(cSynDropped);
    drop(s, rBcastSyn);
    return;
  }
  inet_cb *icb = lookup(s);
  if (!icb || !icb->tp || icb->tp->state == kClosed || !icb->so) {
    drop(s, rNoConn);
    return;
  }
  tcpcb *tp = icb->tp;
  net_socket *so = icb->so;
  mib_count_slot(net_if_slot(s.net), tcpInSegs);
  if (s.opt.malformed) count(cBadOptions);
  if ((tp->flags & kRcvdScale) && !(s.flags & kSyn)) s.win <<= tp->snd_scale;

  if (tp->state == kListen) {
    if (s.flags & kRst) return drop(s, rListenRst);
    if (s.flags & kAck) return drop_with_reset(s, rListenAck, tp);
    if (!(s.flags & kSyn)) return drop(s, rListenNoSyn);
    net_socket *child = new_child(so);
    if (!child) {
      count(cListenOverflow);
      return drop(s, rListenFull);
    }
    tcpcb *ntp = sototcpcb(child);
    if (!ntp) return drop(s, rNoChild);
    inet_cb *nicb = ntp->icb;
    nicb->route = s.net;
    nicb->laddr = s.dst;
    nicb->lport = s.dport;
    nicb->faddr = s.src;
    nicb->fport = s.sport;
    if (s.v6) {
      std::memcpy(nicb->laddr6, s.dst6, 16);
      std::memcpy(nicb->faddr6, s.src6, 16);
    }
    if (s.net) nicb->dflt_mss = s.net->mtu - s.net->hdr_len;
    tcp_template(ntp);
    ntp->state = kListen;
    parse_syn_options(ntp, child, s);
    ntp->iss = tcp_isn(nicb);
    if (tp->isn_next && seq_lt(ntp->iss, tp->isn_next)) ntp->iss = tp->isn_next;
    tp->isn_next = 0;
    ntp->irs = s.seq;
    ntp->snd_una = ntp->snd_nxt = ntp->snd_max = ntp->snd_up = ntp->iss;
    ntp->rcv_nxt = ntp->rcv_adv = s.seq + 1;
    ntp->rcv_up = ntp->rcv_nxt;
    ntp->snd_wnd = s.win;
    ntp->max_sndwnd = s.win;
    ntp->snd_wl1 = s.seq;
    ntp->snd_wl2 = ntp->iss;
    ntp->flags |= kAckNow;
    ntp->state = kSynReceived;
    tcp_arm(ntp, kTimerKeep, kHandshakeHalfSec);
    ntp->born = tcp_now();
    count(cAccepts);
    mib_count(ntp, tcpPassiveOpens);
    ntp->rcv_wnd = tcp_rcv_space(child);
    // Bytes on a SYN hold their packet buffer until the handshake ends or
    // the child is given up: a flood of such SYNs must not pin the pools,
    // so they are kept only while more than half the buffers are free
    // (otherwise the peer sends them again once connected).
    if (s.len && tcp_pools_short()) {
      count(cNoBuffers);
      s.len = 0;
      s.flags &= static_cast<uint8_t>(~kFin);
    }
    syn_text(s, ntp, child);
    return;
  }

  tp->idle = 0;
  if (tp->state >= kEstablished) tcp_arm(tp, kTimerKeep, tp->keep_idle ? tp->keep_idle : kKeepIdleDefault);
  if (tp->state >= kEstablished && tp->user_timeout && tp->user_deadline && (s.flags & (kSyn | kAck)) != (kSyn | kAck)) {
    tp->user_deadline = tcp_now() + static_cast<uint64_t>(tp->user_timeout) * kTicksPerS;
    tp->user_timeout_armed = 1;
  }
  {
    const uint32_t space = tcp_rcv_space(so);
    const uint32_t adv = seq_gt(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
    tp->rcv_wnd = std::max(space, adv);
  }

  if (tp->state == kSynSent) {
    if (!tp->icb->route) tp->icb->route = s.net;
    if ((s.flags & kAck) && (seq_leq(s.ack, tp->iss) || seq_gt(s.ack, tp->snd_max)))
      return drop_with_reset(s, rSynSentAck, tp);
    if (s.flags & kRst) {
      if (s.flags & kAck) {
        drop(s, rSynSentRst);
        tcp_drop(tp, 7);
        return;
      }
      return drop(s, rSynSentRst);
    }
    if (!(s.flags & kSyn)) return drop(s, rSynSentNoSyn);
    parse_syn_options(tp, so, s);
    if (s.flags & kAck) {
      tp->snd_una = s.ack;
      if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
      tp->rto_left = 0;
      tp->timer[kTimerRexmt] = 0;
    }
    tp->irs = s.seq;
    tp->rcv_nxt = tp->rcv_adv = tp->rcv_up = s.seq + 1;
    tp->flags |= kAckNow;
    tp->snd_wnd = s.win;
    tp->max_sndwnd = std::max(tp->max_sndwnd, s.win);
    tp->snd_wl1 = s.seq;
    tp->snd_wl2 = s.ack;
    if ((s.flags & kAck) && seq_gt(tp->snd_una, tp->iss)) {
      established(tp, so);
      take_rtt(tp, s);
    } else {
      tp->state = kSynReceived;
    }
    syn_text(s, tp, so);
    return;
  }
  synchronised_input(s, tp, so);
}

}  // namespace

void tcp_reass_free(tcpcb *tp) {
  while (Reass *r = tp->reass) {
    tp->reass = r->next;
    reass_free_entry(r);
  }
  tp->reass_count = 0;
}

namespace {

// The rest of either family's input: the packet filter, the checksum
// (`pseudo` the family's pseudo-header sum), the header fields, then the
// IP and TCP headers (`at` and `off` bytes) off the front, so the payload
// starts at data and a delivered buffer needs no further offset.
int segment_in(Seg &s, pkt_buf *p, uint32_t at, uint32_t off, uint32_t tcp_len, uint16_t pseudo, int slot) {
  const uint8_t *th = p->data + at;
  std::memcpy(&s.sport, th, 2);
  std::memcpy(&s.dport, th + 2, 2);
  if (filter_count() > 0 && filter_check_port(htons16(s.dport)) == -1) {
    mib_count_slot(slot, tcpInErrs);
    note(rFilter);
    pk_free(p);
    return 2;
  }
  if (tcp_cksum_chain(p, at, tcp_len, pseudo) != 0xFFFF) {
    count(cRcvBadSum);
    mib_count_slot(slot, tcpInErrs);
    note(rBadSum);
    pk_free(p);
    return -32;
  }
  s.seq = ntohl32(rd32n(th + 4));
  s.ack = ntohl32(rd32n(th + 8));
  s.flags = th[13] & 0x3F;
  s.win = rd16(th + 14);
  s.urp = rd16(th + 18);
  s.opt = tcp_parse_options(th + kHdrLen, off - kHdrLen);
  s.net = p->net;
  s.data_off = 0;
  s.len = tcp_len - off;
  p = pk_strip_front(p, at + off, nullptr);
  if (!p) return -32;
  s.p = p;
  process(s);
  return 0;
}

}  // namespace

int tcp_ip4_input(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  uint8_t *h = p->nethdr ? p->nethdr : p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint32_t total = p->total_len - static_cast<uint32_t>(h - p->data);
  if (total < hlen + kHdrLen) {
    count(cRcvShort);
    note(rShort);
    pk_free(p);
    return -32;
  }
  const uint32_t lead = static_cast<uint32_t>(h - p->data);
  if (p->len < lead + hlen + kHdrLen) {
    if (pk_pullup(&p, lead + hlen + kHdrLen, PK_PULL_TYPE | PK_PULL_NET | PK_PULL_PEER) != 0) {
      count(cRcvShort);
      pk_free(p);
      return -32;
    }
    h = p->data + lead;
  }
  const uint32_t off = (h[hlen + 12] >> 4) * 4u;
  if (off < kHdrLen || hlen + off > total) {
    count(cRcvBadOff);
    note(rBadOff);
    pk_free(p);
    return -32;
  }
  if (p->len < lead + hlen + off) {
    if (pk_pullup(&p, lead + hlen + off, PK_PULL_TYPE | PK_PULL_NET | PK_PULL_PEER) != 0) {
      count(cRcvBadOff);
      pk_free(p);
      return -32;
    }
    h = p->data + lead;
  }
  Seg s{};
  s.src = rd32n(h + 12);
  s.dst = rd32n(h + 16);
  return segment_in(s, p, lead + hlen, off, total - hlen, tcp_pseudo_sum(s.src, s.dst, total - hlen), slot);
}

int tcp_ip6_input(pkt_buf *p, uint32_t at) {
  const int slot = get_index_from_pkt(p);
  uint8_t ip6[kIp6HdrBytes];
  if (pk_copy_out(p, 0, ip6, sizeof ip6) != static_cast<int>(sizeof ip6) || p->total_len < at + kHdrLen) {
    count(cRcvShort);
    note(rShort);
    pk_free(p);
    return -32;
  }
  const uint32_t total = std::min<uint32_t>(p->total_len, kIp6HdrBytes + rd16(ip6 + 4)) - at;
  if (total < kHdrLen || (p->len < at + kHdrLen && pk_pullup(&p, at + kHdrLen, PK_PULL_TYPE | PK_PULL_NET) != 0)) {
    count(cRcvShort);
    note(rShort);
    pk_free(p);
    return -32;
  }
  const uint32_t off = (p->data[at + 12] >> 4) * 4u;
  if (off < kHdrLen || off > total ||
      (p->len < at + off && pk_pullup(&p, at + off, PK_PULL_TYPE | PK_PULL_NET) != 0)) {
    count(cRcvBadOff);
    note(rBadOff);
    pk_free(p);
    return -32;
  }
  Seg s{};
  s.v6 = true;
  std::memcpy(s.src6, ip6 + 8, 16);
  std::memcpy(s.dst6, ip6 + 24, 16);
  // Segments to a multicast address are nobody's.
  if (multicast6(s.dst6)) {
    drop(s, rBcastSyn);
    pk_free(p);
    return 0;
  }
  // Anything past the segment (link padding) goes with the headers.
  if (p->total_len > at + total) pk_trim_tail(p, p->total_len - at - total);
  return segment_in(s, p, at, off, total, ip6_pseudo_sum(ip6, total, 6), slot);
}

void tcp_ack_batch_begin() { g_ack_batch.open = true; }

void tcp_ack_batch_end() {
  g_ack_batch.open = false;
  for (tcpcb *&slot : g_ack_batch.held) {
    tcpcb *tp = slot;
    slot = nullptr;
    if (!tp || !(tp->flags & kAckBatch)) continue;
    tp->flags = static_cast<uint16_t>((tp->flags & ~kAckBatch) | kAckNow);
    tcp_output(tp);
  }
}

void tcp_ack_batch_forget(tcpcb *tp) {
  for (tcpcb *&slot : g_ack_batch.held)
    if (slot == tp) slot = nullptr;
}

}  // namespace net::tcp
