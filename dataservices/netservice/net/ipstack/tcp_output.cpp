// TCP output: decides whether a connection has something to send (data,
// SYN, FIN, reset, acknowledgement, window update, window probe), builds
// the segment and hands it to IPv4 or IPv6 output.
//
// A segment is one packet buffer: headroom for the IP and link headers,
// the TCP header and options, then a copy of its bytes from the send
// buffer. The data links send single buffers (IPv4 output gathers a chain
// into one anyway), and a buffer of the send buffer is never linked into
// an outgoing chain, so a retransmission can never relink a buffer a link
// driver still holds. A segment is built only while more than two packet
// buffers are free; without one the congestion window drops to one segment
// and the connection retries from the fast timer.
#include "ip6.h"
#include "net_socket.h"
#include "tcp_internal.h"

namespace net::tcp {

namespace {

constexpr uint8_t kOutFlags[11] = {kRst | kAck, 0, kSyn, kSyn | kAck, kAck, kAck, kFin | kAck, kFin | kAck, kFin | kAck, kAck, kAck};

// Eight bytes as one big-endian word.
inline uint64_t be64(const uint8_t *p) {
  return uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 | uint64_t(p[3]) << 32 |
         uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | uint64_t(p[7]);
}

// One's-complement sum of contiguous bytes as big-endian 16-bit words (a
// trailing odd byte is a word's high byte), left unfolded. The bulk goes
// as big-endian 32-bit words: one is congruent to the sum of its two
// 16-bit words modulo 0xFFFF, which is all fold() keeps, and two
// accumulators of them cannot overflow within any packet.
uint64_t sum_bytes(const uint8_t *p, uint32_t n, uint64_t sum) {
  uint64_t other = 0;
  while (n >= 16) {
    const uint64_t a = be64(p), b = be64(p + 8);
    sum += (a >> 32) + (a & 0xFFFFFFFFu);
    other += (b >> 32) + (b & 0xFFFFFFFFu);
    p += 16;
    n -= 16;
  }
  sum += other;
  while (n >= 2) {
    sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    p += 2;
    n -= 2;
  }
  if (n) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Copies len bytes from offset off of the send buffer into dst.
void sb_copy(const sock_buf &sb, uint32_t off, uint8_t *dst, uint32_t len) {
  for (const mbuf *r = sb.mb; r && len; r = r->rec_next) {
    for (const mbuf *m = r; m && len; m = m->chain_next) {
      if (off >= m->len) {
        off -= m->len;
        continue;
      }
      const uint32_t n = std::min(m->len - off, len);
      std::memcpy(dst, m->data + off, n);
      dst += n;
      len -= n;
      off = 0;
    }
  }
  if (len) net_panic("tcp_output: send buffer shorter than its count");
}

}  // namespace

uint16_t tcp_pseudo_sum(uint32_t src, uint32_t dst, uint32_t tcp_len) {
  uint8_t ph[12];
  wr32n(ph, src);
  wr32n(ph + 4, dst);
  ph[8] = 0;
  ph[9] = 6;
  wr16(ph + 10, static_cast<uint16_t>(tcp_len));
  return fold(sum_bytes(ph, 12, 0));
}

uint16_t tcp_cksum_chain(const pkt_buf *p, uint32_t offset, uint32_t len, uint16_t initial) {
  uint64_t sum = initial;
  bool odd = false;
  for (; p && len; p = p->chain_next) {
    if (offset >= p->len) {
      offset -= p->len;
      continue;
    }
    const uint8_t *d = p->data + offset;
    uint32_t n = std::min(p->len - offset, len);
    offset = 0;
    len -= n;
    if (odd && n) {
      sum += *d++;
      --n;
      odd = false;
    }
    sum = sum_bytes(d, n, sum);
    if (n & 1) odd = true;
  }
  return fold(sum);
}

void tcp_template(tcpcb *tp) {
  uint8_t *t = tp->tmpl;
  std::memset(t, 0, sizeof tp->tmpl);
  const inet_cb *icb = tp->icb;
  t[9] = 6;
  wr16(t + 10, 20);
  wr32n(t + 12, icb->laddr);
  wr32n(t + 16, icb->faddr);
  std::memcpy(t + 20, &icb->lport, 2);
  std::memcpy(t + 22, &icb->fport, 2);
  t[32] = 0x50;
}

Ends icb_ends(const inet_cb *icb) {
  return {icb->family, icb->laddr, icb->faddr, icb->laddr6, icb->faddr6};
}

uint32_t tcp_headroom() { return max_hdr_len + 12 + kIp6HdrBytes; }

namespace {
// A segment over IPv6: the IPv6 header in front, the checksum over its
// pseudo-header, then IPv6 output.
int tcp6_send(const Ends &e, pkt_buf *p, net_if *route) {
  const uint32_t tcp_len = p->total_len;
  p->data -= kIp6HdrBytes;
  p->len += kIp6HdrBytes;
  p->total_len += kIp6HdrBytes;
  uint8_t *h = p->data;
  std::memset(h, 0, kIp6HdrBytes);
  h[0] = 0x60;
  wr16(h + 4, static_cast<uint16_t>(tcp_len));
  h[6] = 6;
  std::memcpy(h + 8, e.laddr6, 16);
  std::memcpy(h + 24, e.faddr6, 16);
  wr16(h + kIp6HdrBytes + 16,
       static_cast<uint16_t>(~tcp_cksum_chain(p, kIp6HdrBytes, tcp_len, ip6_pseudo_sum(h, tcp_len, 6))));
  p->ip6hdr = h;
  p->type = htons16(NET_TYPE_IPV6);
  if (route) p->net = route;
  return ip6_output(p, IP6_OUT_VERSION | IP6_OUT_PAYLEN | IP6_OUT_HOPLIMIT | IP6_OUT_ROUTE);
}
}  // namespace

int tcp_ip_output(const Ends &e, pkt_buf *p, uint8_t ttl, net_if *route) {
  if (e.family == NET_FAMILY_IPV6) return tcp6_send(e, p, route);
  const uint32_t tcp_len = p->total_len;
  const uint16_t ps = tcp_pseudo_sum(e.laddr, e.faddr, tcp_len);
  wr16(p->data + 16, static_cast<uint16_t>(~tcp_cksum_chain(p, 0, tcp_len, ps)));
  return ipv4_send(6, p, e.laddr, e.faddr, ttl, route);
}

// Builds and sends one segment: header from the connection, then len bytes
// of the send buffer from offset off. 0 sent, -21 no buffer, or IP's code.
int tcp_send_segment(tcpcb *tp, uint8_t flags, uint32_t seq, uint32_t off, uint32_t len, const OutOptions &oo,
                     uint16_t win, uint16_t urp) {
  net_socket *so = icb_socket(tp->icb);
  uint8_t opt[kMaxOptBytes];
  const uint32_t optlen = static_cast<uint32_t>(tcp_build_options(oo, opt));
  const uint32_t room = tcp_headroom();
  if (pk_free_buffers() <= 2) return -21;
  pkt_buf *p = pk_alloc(room + kHdrLen + optlen + len, 1);
  if (!p) return -21;
  p->data = p->buffer + room;
  uint8_t *h = p->data;
  std::memcpy(h, tp->tmpl + 20, 20);
  wr32n(h + 4, htonl32(seq));
  wr32n(h + 8, htonl32(tp->rcv_nxt));
  h[12] = static_cast<uint8_t>(((kHdrLen + optlen) / 4) << 4);
  h[13] = flags;
  wr16(h + 14, win);
  wr16(h + 16, 0);
  wr16(h + 18, urp);
  std::memcpy(h + kHdrLen, opt, optlen);
  if (len) sb_copy(so->snd, off, h + kHdrLen + optlen, len);
  const uint32_t seglen = kHdrLen + optlen + len;
  p->len = p->total_len = seglen;
  uint8_t ttl = 64;
  if (so && so->ip_opts && so->ip_opts->ttl) ttl = so->ip_opts->ttl;
  count(cSndTotal);
  mib_count(tp, tcpOutSegs);
  return tcp_ip_output(icb_ends(tp->icb), p, ttl, tp->icb->route);
}

int tcp_output(tcpcb *tp) {
  if (!tp || !tp->icb) return 24;
  net_socket *so = icb_socket(tp->icb);
  if (!so) return 24;
  for (int rounds = 0; rounds < 64; ++rounds) {
    bool sendalot = false;
    const bool idle = tp->snd_max == tp->snd_una;
    bool sack_rxmit = false;
    uint32_t sack_len = 0;
    const bool sack_on = (so->options & SO_SACK) && (tp->flags & kSackPermit);
    uint32_t saved_nxt = tp->snd_nxt;
    if (sack_on && (tp->flags & kSackRecovery)) {
      // The first hole above snd_una not yet resent.
      for (int i = 0; i < tp->sack_hole_count; ++i) {
        uint32_t *h = tp->sack_hole[i];
        if (seq_lt(h[0], tp->snd_una)) h[0] = tp->snd_una;
        if (seq_geq(h[0], h[1])) continue;
        if (seq_lt(h[0], tp->sack_recovery_point)) {
          h[0] = seq_min(tp->sack_recovery_point, h[1]);
          if (seq_geq(h[0], h[1])) continue;
        }
        if (h[0] - tp->snd_una >= so->snd.cc) continue;  // beyond the queued bytes
        sack_rxmit = true;
        tp->snd_nxt = h[0];
        sack_len = h[1] - h[0];
        break;
      }
      if (!sack_rxmit) tp->flags &= static_cast<uint16_t>(~kSackRecovery);
    }
    int32_t off = static_cast<int32_t>(tp->snd_nxt - tp->snd_una);
    if (off < 0) {
      tp->snd_nxt = tp->snd_una;
      off = 0;
    }
    uint32_t win = std::min(tp->snd_wnd, tp->snd_cwnd & ~3u);
    bool probe = false;
    if (tp->force) {
      if (win == 0) {
        win = 1;
        probe = true;
      } else {
        tp->timer[kTimerPersist] = 0;
        tp->persist_shift = 0;
      }
    }
    uint8_t flags = kOutFlags[tp->state];
    int32_t len = static_cast<int32_t>(std::min<uint32_t>(so->snd.cc, win)) - off;
    // A hole lies below snd_max, inside what the peer already offered:
    // it goes out whatever the congestion window says.
    if (sack_rxmit) len = static_cast<int32_t>(std::min<uint32_t>(sack_len, so->snd.cc - static_cast<uint32_t>(off)));
    // A window probe is the first unacknowledged byte.
    if (probe) {
      off = 0;
      len = so->snd.cc ? 1 : 0;
    }
    // The SYN takes sequence space but no data rides on it here.
    if ((flags & kSyn) && tp->snd_nxt == tp->iss) len = 0;
    if (len < 0) {
      len = 0;
      if (win == 0) {
        tp->rto_left = 0;
        tp->snd_nxt = tp->snd_una;
      }
    }
    if (len > tp->maxseg) {
      len = tp->maxseg;
      sendalot = true;
    }
    if ((flags & kFin) && seq_lt(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_una + so->snd.cc))
      flags &= static_cast<uint8_t>(~kFin);
    const uint32_t space = tcp_rcv_window(tp, so);
    bool send = false;
    if (len) {
      // Only a small segment (a third of a full one at most) waits for
      // what is in flight to be acknowledged: a writer of short records
      // sends once a third of a segment has gathered, not after a full
      // segment's worth or the peer's (perhaps delayed) acknowledgement.
      if (static_cast<uint32_t>(len) > tp->maxseg / 3) send = true;
      else if ((idle || (tp->flags & kNoDelay)) && static_cast<uint32_t>(len + off) >= so->snd.cc) send = true;
      else if (tp->force) send = true;
      else if (static_cast<uint32_t>(len) >= tp->max_sndwnd / 2 && tp->max_sndwnd) send = true;
      else if (seq_lt(tp->snd_nxt, tp->snd_max)) send = true;
    }
    if (!send && space) {
      const uint32_t cap = kMaxWindow << tp->rcv_scale;
      const int64_t offered = static_cast<int64_t>(tp->rcv_adv - tp->rcv_nxt);
      const int64_t adv = static_cast<int64_t>(std::min(space, cap)) - offered;
      // A window update of its own goes out once the window opened by two
      // segments and at least doubles what the peer may still send: while
      // the peer holds more than that, the acknowledgements of its data
      // carry the new edge anyway, and a reader that drains a busy
      // connection read by read would send one update per read.
      if (adv >= 2 * static_cast<int64_t>(tp->maxseg) && adv >= offered) send = true;
      else if (2 * adv >= static_cast<int64_t>(so->rcv.hiwat)) send = true;
    }
    if (tp->flags & kAckNow) send = true;
    if (flags & (kSyn | kRst)) send = true;
    if (seq_gt(tp->snd_up, tp->snd_una)) send = true;
    if ((flags & kFin) && (!(tp->flags & kSentFin) || tp->snd_nxt == tp->snd_una)) send = true;
    if (sack_rxmit) send = true;
    if (!send) {
      if (so->snd.cc && !tp->rto_left && !tp->timer[kTimerPersist]) {
        tp->rxt_count = 0;
        tp->persist_shift = 0;
        tcp_persist_arm(tp);
      }
      if (sack_on) tp->snd_nxt = saved_nxt;
      tcp_tick_kick(tp);
      return 0;
    }
    // Options.
    OutOptions oo;
    const bool syn = flags & kSyn;
    if (!(tp->flags & kNoOpt)) {
      if (syn) {
        oo.mss = true;
        oo.mss_value = tcp_mss(tp, 0);
        if ((so->options & SO_SACK) && (!(flags & kAck) || (tp->flags & kSackPermit))) oo.sack_permitted = true;
        if ((so->options & SO_WSCALE) && (!(flags & kAck) || (tp->flags & kRcvdScale))) {
          oo.wscale = true;
          oo.wscale_nop = !(flags & kAck);
          oo.wscale_value = tp->requested_rcv_scale;
        }
      }
      if ((so->options & SO_TIMESTAMP) && ((syn && !(flags & kAck)) || (tp->flags & kTsAgreed))) {
        oo.ts = true;
        oo.ts_val = static_cast<uint32_t>(tcp_now());
        oo.ts_ecr = tp->ts_recent;
      }
      if (sack_on && (tp->flags & kSackReport) && tp->sack_report_count && !syn) {
        const int maxb = std::min<int>(static_cast<int>(tp->sack_blocks_max ? tp->sack_blocks_max : 4),
                                       oo.ts ? 3 : 4);
        int n = 0;
        for (int i = 0; i < tp->sack_report_count && n < maxb; ++i) {
          if (seq_leq(tp->sack_report[i][1], tp->rcv_nxt)) continue;
          oo.sack[n][0] = tp->sack_report[i][0];
          oo.sack[n][1] = tp->sack_report[i][1];
          ++n;
        }
        oo.sack_blocks = n;
      }
    }
    // The segment size leaves room for the timestamp option only: SACK
    // blocks that ride on data come out of the data, so the datagram stays
    // within the path's MTU.
    if (len > 0 && oo.sack_blocks > 0) {
      uint8_t scratch[kMaxOptBytes];
      const uint32_t extra = static_cast<uint32_t>(tcp_build_options(oo, scratch)) - (oo.ts ? 12u : 0u);
      if (static_cast<uint32_t>(len) + extra > tp->maxseg && extra < tp->maxseg) {
        len = static_cast<int32_t>(tp->maxseg - extra);
        flags &= static_cast<uint8_t>(~kFin);
        sendalot = true;
      }
    }
    // Window to advertise: no silly windows, never shrink what was offered.
    uint32_t rwin = space;
    if (rwin < so->rcv.hiwat / 4 && rwin < tp->maxseg) rwin = 0;
    const uint32_t offered = seq_gt(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
    if (rwin < offered) rwin = offered;
    // A window the packet buffers hold down opens by whole segments only.
    else if (rwin < tcp_rcv_space(so) && rwin - offered < tp->maxseg) rwin = offered;
    uint32_t wfield = syn ? std::min<uint32_t>(rwin, kMaxWindow) : std::min<uint32_t>(rwin >> tp->rcv_scale, kMaxWindow);
    uint16_t urp = 0;
    if (seq_gt(tp->snd_up, tp->snd_nxt)) {
      urp = static_cast<uint16_t>(std::min<uint32_t>(tp->snd_up - tp->snd_nxt, 0xFFFF));
      flags |= kUrg;
    } else {
      tp->snd_up = tp->snd_una;
    }
    if (len && static_cast<uint32_t>(off + len) == so->snd.cc) flags |= kPush;
    uint32_t seq = tp->snd_nxt;
    if ((flags & kFin) && (tp->flags & kSentFin) && tp->snd_nxt == tp->snd_max) --seq;
    if (probe) seq = tp->snd_una;
    const int rc = tcp_send_segment(tp, flags, seq, static_cast<uint32_t>(probe ? 0 : off),
                                    static_cast<uint32_t>(len), oo, static_cast<uint16_t>(wfield), urp);
    if (rc == -21) {
      count(cNoBuffers);
      tp->output_blocked = true;
      tp->snd_cwnd = tp->maxseg;
      if (sack_on) tp->snd_nxt = saved_nxt;
      tcp_tick_kick(tp);
      return -21;
    }
    tp->output_blocked = false;
    // Counters, for what went out.
    if (len) {
      if (probe) count(cSndProbe);
      else if (seq_lt(tp->snd_nxt, tp->snd_max)) {
        count(cSndRexmitPack);
        count(cSndRexmitByte, static_cast<uint32_t>(len));
        mib_count(tp, tcpRetransSegs);
        if (sack_rxmit) count(cSackRexmit);
      } else {
        count(cSndPack);
        count(cSndByte, static_cast<uint32_t>(len));
      }
    } else if (tp->flags & kAckNow) {
      count(cSndAcks);
    } else if (flags & (kSyn | kFin | kRst)) {
      count(cSndCtrl);
    } else {
      count(cSndWinUp);
    }
    if (flags & kRst) mib_count(tp, tcpOutRsts);
    // Sequence bookkeeping.
    if (!probe) {
      const uint32_t start = tp->snd_nxt;
      if (flags & (kSyn | kFin)) {
        if (flags & kSyn) ++tp->snd_nxt;
        if (flags & kFin) {
          if (!(tp->flags & kSentFin) || tp->snd_nxt != tp->snd_max) ++tp->snd_nxt;
          tp->flags |= kSentFin;
        }
      }
      tp->snd_nxt += static_cast<uint32_t>(len);
      if (seq_gt(tp->snd_nxt, tp->snd_max)) {
        tp->snd_max = tp->snd_nxt;
        if (!tp->rtt_start) {
          tp->rtt_start = tcp_now() ? tcp_now() : 1;
          tp->rtt_seq = start;
          count(cSegsTimed);
        }
      }
      if (!tp->rto_left && tp->snd_nxt != tp->snd_una) {
        tcp_rto_start(tp, tp->rto);
        tcp_arm(tp, kTimerRexmt, static_cast<uint32_t>(tp->rto / kSlowTicks) + 1);
        if (tp->timer[kTimerPersist]) {
          tp->timer[kTimerPersist] = 0;
          tp->persist_shift = 0;
        }
      }
      if (sack_rxmit) {
        tp->sack_recovery_point = tp->snd_nxt;
        tp->snd_nxt = seq_max(saved_nxt, tp->snd_nxt);
        sendalot = true;
      }
    } else if (seq_gt(tp->snd_una + 1, tp->snd_max)) {
      tp->snd_max = tp->snd_una + 1;
    }
    if (tp->state >= kEstablished && tp->user_timeout && tp->user_timeout_armed && len) {
      tp->user_deadline = tcp_now() + static_cast<uint64_t>(tp->user_timeout) * kTicksPerS;
      tp->user_timeout_armed = 0;
    }
    if (rc != 0 && rc != 1) {
      // The route went away: keep the data, the timer retries (the tick
      // task must learn of the timer just armed).
      tcp_tick_kick(tp);
      return rc < 0 ? rc : 0;
    }
    if (wfield && seq_gt(tp->rcv_nxt + (wfield << (syn ? 0 : tp->rcv_scale)), tp->rcv_adv))
      tp->rcv_adv = tp->rcv_nxt + (wfield << (syn ? 0 : tp->rcv_scale));
    tp->last_ack_sent = tp->rcv_nxt;
    tp->bytes_since_ack = 0;
    tp->flags &= static_cast<uint16_t>(~(kAckNow | kDelAck | kSackReport | kAckBatch));
    if (tp->snd_nxt - tp->snd_una > tp->snd_cwnd && !sack_rxmit) sendalot = false;
    if (!sendalot) break;
  }
  tcp_tick_kick(tp);
  return 0;
}

}  // namespace net::tcp
