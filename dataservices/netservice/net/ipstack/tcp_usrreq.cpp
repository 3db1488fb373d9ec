// TCP's side of the protocol switch: the requests of the socket layer
// (attach, bind, listen, connect, accept, send, shutdown, disconnect,
// abort, urgent data, names), the control block's life (new, close, drop,
// disconnect), the bare-segment sender and the segment size.
//
// A control block lives from attach until tcp_close, which also detaches
// the Internet control block and so lets the socket layer free a socket
// its owner has closed. Runs under lock 4.
#include "ip6.h"
#include "net_socket.h"
#include "tcp_internal.h"

namespace net::tcp {

// Counted in half-seconds: tcp_ctloutput halves it when it reports the default, so 4 reads as 2
// seconds.
uint32_t g_msl_default = 4;
uint32_t g_max_idle = 8 * kKeepIntvlDefault;

// The table's order is the numeric order of the states, and range tests such as state >= kFinWait2
// lean on it: only FIN_WAIT_2 and TIME_WAIT pass that one. A number past the table gives "?"
// instead of reading beyond it.
const char *state_name(uint32_t s) {
  static const char *const kNames[] = {"CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RECEIVED",
                                       "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
                                       "LAST_ACK",   "FIN_WAIT_2", "TIME_WAIT"};
  return s <= kTimeWait ? kNames[s] : "?";
}

uint64_t tcp_now() { return net_time_ms(); }  // 19,200 stack ticks per second

net_socket *icb_socket(const inet_cb *icb) { return icb ? icb->so : nullptr; }

// The pcb pointer is untyped, so the socket's type is tested before the cast. A stream socket
// whose Internet block has no TCP block also yields null.
tcpcb *sototcpcb(const net_socket *so) {
  if (!so || !so->pcb || so->type != 1) return nullptr;
  return static_cast<inet_cb *>(so->pcb)->tp;
}

uint32_t tcp_isn(const inet_cb *icb) {
  uint32_t t[2];
  net_timetick_read(t);
  const uint64_t ticks = static_cast<uint64_t>(t[1]) << 32 | t[0];
  // Multiplying before dividing keeps the fraction, since one 4-microsecond step is 76.8 ticks.
  // For example 19,200,000 ticks give 250,000 steps, which is one second.
  const uint64_t clock_4us = ticks * 10 / 768;
  if (icb->family == NET_FAMILY_IPV6) return isn_for6(icb->laddr6, icb->lport, icb->faddr6, icb->fport, clock_4us);
  return isn_for(icb->laddr, icb->lport, icb->faddr, icb->fport, clock_4us);
}

// Links the new block into icb only once it is filled in. When memory runs out it returns null and
// leaves icb as it was, and PRU_ATTACH then undoes the rest.
tcpcb *tcp_newtcpcb(inet_cb *icb) {
  auto *tp = static_cast<tcpcb *>(NP_ALLOC(sizeof(tcpcb)));
  if (!tp) return nullptr;
  tp->icb = icb;
  tp->maxseg = static_cast<uint16_t>(icb->dflt_mss ? icb->dflt_mss : 1460);
  tp->rto = kInitialRto;
  tp->snd_cwnd = g_tcp_initial_cwnd;
  tp->snd_ssthresh = kMaxWindow;
  tp->delack_time = 20;
  tp->requested_rcv_scale = static_cast<uint8_t>(std::min<uint32_t>(g_tcp_wscale_shift, kMaxWscale));
  tp->challenge_tokens = kChallengeBudget;
  icb->tp = tp;
  return tp;
}

namespace {

constexpr uint32_t kChallengeWindowTicks = kTicksPerS;

void count_close(tcpcb *tp) {
  count(cClosed);
  // The gauge of current connections goes down only for a block closed from ESTABLISHED or a later
  // state, with TIME_WAIT left out. The state must therefore still be readable here, before the
  // block is freed.
  if (tp->state >= kEstablished && tp->state != kTimeWait) mib_count(tp, tcpCurrEstab, -1);
}

}  // namespace

// Ends the block for good and returns null, so that a caller can write tp = tcp_close(tp) and not
// keep a dangling pointer.
tcpcb *tcp_close(tcpcb *tp) {
  inet_cb *icb = tp->icb;
  // Fetched first because the socket is still needed after the block is gone.
  net_socket *so = icb->so;
  tcp_reass_free(tp);
  count_close(tp);
  tcp_ack_batch_forget(tp);
  // Unlinked before the free and before the socket is notified, so that whatever runs from the
  // notices finds no TCP block rather than a freed one.
  icb->tp = nullptr;
  NP_FREE(tp);
  if (so) {
    so_mark_disconnected(so);
    tcp_close_notify(so);  // a reset or a given-up connection ends a secure one too
  }
  // The detach comes last: it may let the socket go, so nothing here touches the socket after it.
  inet_cb_detach(icb);
  return nullptr;
}

// Ends a connection with an error for its owner. The block is gone on return, as after tcp_close,
// and the result is null.
tcpcb *tcp_drop(tcpcb *tp, int error) {
  net_socket *so = icb_socket(tp->icb);
  if (synchronised(tp->state)) {
    // tcp_output has to run with the state already CLOSED and while the block still exists, hence
    // this order ahead of tcp_close.
    tp->state = kClosed;
    tcp_output(tp);
    count(cConnDrops);
  } else {
    count(cConnAttempts);
    mib_count(tp, tcpAttemptFails);
  }
  // A time-out reports the ICMP error the connection met, when there was one.
  if (error == 2 && tp->soft_error) error = tp->soft_error;
  if (so) {
    // The error is stored before the hook runs, so a hook that looks at the socket sees the same
    // value it was passed.
    so->error = error;
    sock_upcall_notify(so, error);
  }
  return tcp_close(tp);
}

// Moves the state on for an owner that has finished sending; it sends nothing itself, so callers
// follow it with tcp_output. The result is null when the connection had not got far enough to need
// a FIN. A repeated call in FIN_WAIT_1, CLOSING or LAST_ACK changes nothing.
tcpcb *tcp_user_closed(tcpcb *tp) {
  switch (tp->state) {
    case kClosed:
    case kListen:
    case kSynSent:
      return tcp_close(tp);
    case kSynReceived:
    case kEstablished:
      tp->state = kFinWait1;
      break;
    case kCloseWait:
      tp->state = kLastAck;
      break;
    default:
      break;
  }
  if (tp->state >= kFinWait2) so_mark_disconnected(icb_socket(tp->icb));
  return tp;
}

// Chooses between three endings: a plain close before ESTABLISHED, a drop when linger is on with
// zero time, and otherwise an orderly close. The block may be gone on return, so only the returned
// pointer may be used.
tcpcb *tcp_disconnect(tcpcb *tp) {
  net_socket *so = icb_socket(tp->icb);
  if (tp->state < kEstablished) return tcp_close(tp);
  if ((so->options & SO_LINGER) && so->linger == 0) return tcp_drop(tp, 0);
  // The timer counts half-seconds, so a linger of 5 seconds arms it with 10.
  if ((so->options & SO_LINGER) && so->linger) tcp_arm(tp, kTimerLinger, 2u * so->linger);
  so_mark_disconnecting(so);
  // Received bytes that nobody has read are discarded, as the owner is leaving.
  sbflush(&so->rcv);
  tp = tcp_user_closed(tp);
  if (tp) tcp_output(tp);
  return tp;
}

// Builds a segment of 20 header bytes without needing a connection: tp may be null, and then the
// counters are those of the interface in out. The ports arrive in network order and are copied as
// they are, while seq and ack arrive in host order and are converted.
void tcp_respond(tcpcb *tp, const Ends &e, uint16_t lport, uint16_t fport, uint32_t ack, uint32_t seq,
                 uint8_t flags, net_if *out, bool keepalive_byte) {
  const uint32_t room = tcp_headroom();
  const uint32_t len = kHdrLen + (keepalive_byte ? 1 : 0);
  pkt_buf *p = pk_alloc(room + len, 1);
  if (!p) return;
  // The room in front of the data is left for the headers that lower layers put before this one.
  p->data = p->buffer + room;
  uint8_t *h = p->data;
  // Clears the optional extra byte too, so a keepalive carries a single zero byte as its data.
  std::memset(h, 0, len);
  std::memcpy(h, &lport, 2);
  std::memcpy(h + 2, &fport, 2);
  wr32n(h + 4, htonl32(seq));
  wr32n(h + 8, htonl32(ack));
  // The header length in 32-bit words sits in the upper four bits: 5 words are 20 bytes, so there
  // are no options.
  h[12] = 0x50;
  h[13] = flags;
  uint32_t win = 0;
  // The field has 16 bits, so the window is scaled down first and then capped: 65536 free bytes at
  // scale 3 are sent as 8192. A reset, or a segment without a socket, carries 0.
  if (tp && tp->icb && tp->icb->so && !(flags & kRst)) win = std::min<uint32_t>(tcp_rcv_window(tp, tp->icb->so) >> tp->rcv_scale, kMaxWindow);
  wr16(h + 14, static_cast<uint16_t>(win));
  p->len = p->total_len = len;
  count(cSndTotal);
  if (tp) mib_count(tp, tcpOutSegs);
  else mib_count_slot(net_if_slot(out), tcpOutSegs);
  if (flags & kRst) {
    if (tp) mib_count(tp, tcpOutRsts);
    else mib_count_slot(net_if_slot(out), tcpOutRsts);
  }
  tcp_ip_output(e, p, 64, out);
}

// Limits these answers for each connection by a budget that is refilled when the second changes.
// Tokens left over are not carried into the next second, and with none left the request is only
// counted.
void tcp_send_challenge_ack(tcpcb *tp) {
  const uint32_t second = static_cast<uint32_t>(tcp_now() / kChallengeWindowTicks);
  if (second != tp->challenge_second) {
    tp->challenge_second = second;
    tp->challenge_tokens = kChallengeBudget;
  }
  if (!tp->challenge_tokens) {
    count(cChallengeLimited);
    return;
  }
  --tp->challenge_tokens;
  count(cChallengeAck);
  tp->flags |= kAckNow;
  tcp_output(tp);
}

// Takes the segment size from the owner's setting, else from the route's MTU, else from a default;
// the second argument is not used. Timestamps cost 12 bytes in the last two cases only.
uint16_t tcp_mss(tcpcb *tp, uint32_t) {
  // The smaller of the two family defaults used below, so it suits IPv4 and IPv6 alike.
  if (!tp) return 1440;
  net_socket *so = icb_socket(tp->icb);
  const bool ts = so && (so->options & SO_TIMESTAMP);
  uint32_t mss;
  const net_if *r = tp->icb->route;
  const bool v6 = tp->icb->family == NET_FAMILY_IPV6;
  const uint32_t ip_tcp = v6 ? kIp6HdrBytes + kHdrLen : 40;  // the IP and TCP headers without options
  if ((tp->flags & kUserMss) && tp->maxseg) {
    mss = tp->maxseg;
  } else if (const uint32_t mtu = r ? (v6 ? r->ip6_mtu : r->mtu) : 0; r && mtu > r->hdr_len + ip_tcp + 64) {
    // For IPv4 with an MTU of 1514 and a link header of 14, this gives 1514 - 14 - 40 = 1460, or
    // 1448 with timestamps.
    mss = mtu - r->hdr_len - ip_tcp;
    if (ts) mss -= 12;
  } else {
    const uint32_t most = v6 ? 1440 : 1460;
    mss = tp->icb->dflt_mss ? tp->icb->dflt_mss : most;
    if (mss > most) mss = most;
    if (ts) mss -= 12;
  }
  // The timestamp bytes can bring a small MTU's result under the minimum: 65 - 12 = 53 is raised
  // to 64.
  return static_cast<uint16_t>(std::max<uint32_t>(mss, kMinMss));
}

void tcp_rtt_update(tcpcb *tp, uint64_t rtt) {
  count(cRttUpdated);
  // A zero sample would leave srtt at 0, which the test below takes for no sample yet.
  if (!rtt) rtt = 1;
  uint64_t rto;
  if (!(tp->flags & kRttSampled) || tp->srtt == 0) {
    // srtt holds eight times the smoothed round trip, to keep fractions in integers. A first
    // sample of 100 gives srtt 800, rttvar 200 and a time-out of 300 before the limits.
    tp->srtt = 8 * rtt;
    tp->rttvar = 2 * rtt;
    rto = 3 * rtt;
    tp->flags |= kRttSampled;
  } else {
    const uint64_t m8 = 8 * rtt;
    const uint64_t err = tp->srtt > m8 ? tp->srtt - m8 : m8 - tp->srtt;
    tp->rttvar = (3 * tp->rttvar + err + 3) / 4;
    // Seven eighths of the old value plus the new sample: after 800, a sample of 140 gives 700 +
    // 140 = 840, a smoothed round trip of 105.
    tp->srtt = (7 * tp->srtt + 7) / 8 + rtt;
    rto = (tp->srtt + 7) / 8 + std::max<uint64_t>((tp->rttvar + 3) / 4, 1);
  }
  const uint64_t lo = tp->rto_min ? tp->rto_min : kRtoMinDefault;
  const uint64_t hi = tp->rto_max ? tp->rto_max : kRtoMaxDefault;
  rto = std::clamp(rto, lo, hi);
  tp->rto = rto;
  // A retransmission timer that is already running is restarted with the new time; an idle one
  // stays idle.
  if (tp->rto_left) tcp_rto_start(tp, rto);
  tp->rtt_start = 0;
  tp->rxt_count = 0;
}

void sock_upcall_notify(net_socket *so, int event) {
  if (so && so->upcall) reinterpret_cast<so_upcall_fn>(so->upcall)(so, so->upcall_arg, event);
}

int tcp_usrreq(net_socket *so, int req, mbuf *m, mbuf *nam, int) {
  inet_cb *icb = static_cast<inet_cb *>(so->pcb);
  tcpcb *tp = icb ? icb->tp : nullptr;
  // Everything except attach needs both blocks. A send hands over its data, so the chain is freed
  // here even though the request fails.
  if (req != PRU_ATTACH && (!icb || !tp)) {
    if (req == PRU_SEND && m) m_free_chain(m);
    return req == PRU_SEND ? SE_CANTSEND : SE_INVAL;
  }
  int rc = 0;
  switch (req) {
    case PRU_ATTACH: {
      if (icb) return SE_ISCONN;
      // Buffer limits the owner has already set are kept; the defaults are reserved only when one
      // of the two is still zero.
      if ((!so->snd.hiwat || !so->rcv.hiwat) && so_reserve(so, kSndBufDefault, kRcvBufDefault) != 0)
        return SE_NOBUFS;
      rc = inet_cb_alloc(so);
      if (rc) return rc;
      icb = static_cast<inet_cb *>(so->pcb);
      if (!tcp_newtcpcb(icb)) {
        // Undoes the half-made attach. Both links are cut before the detach, which leaves the
        // socket unattached and able to try again.
        icb->so = nullptr;
        so->pcb = nullptr;
        inet_cb_detach(icb);
        return SE_NOBUFS;
      }
      if ((so->options & SO_LINGER) && so->linger == 0) so->linger = 120;
      return 0;
    }
    case PRU_DETACH:
      // Past LISTEN the peer may know of the connection, so the orderly way is taken unless
      // kSsKeepCb is set on the socket.
      if (tp->state > kListen && !(so->state & kSsKeepCb)) tcp_disconnect(tp);
      else tcp_close(tp);
      return 0;
    case PRU_BIND:
      return inet_cb_bind(icb, nam ? nam->data : nullptr, nam ? nam->len : 0);
    case PRU_LISTEN:
      // A local port of 0 means the socket was not bound yet. A second listen fails on the next
      // test, as the state is then no longer CLOSED.
      if (!icb->lport && (rc = inet_cb_bind(icb, nullptr, 0)) != 0) return rc;
      if (tp->state != kClosed) return SE_INVAL;
      tp->state = kListen;
      return 0;
    case PRU_CONNECT: {
      if (!icb->lport && (rc = inet_cb_bind(icb, nullptr, 0)) != 0) return rc;
      rc = inet_cb_connect(icb, nam ? nam->data : nullptr, nam ? nam->len : 0);
      if (rc) return rc;
      if (so->family != NET_FAMILY_IPV6) {
        uint32_t nh = 0;
        icb->route = ipv4_route_lookup(icb->faddr, &nh);
        if (!icb->route) return SE_ADDRNOTAVAIL;
      }
      tcp_template(tp);
      so_mark_connecting(so);
      count(cConnAttempts);
      mib_count(tp, tcpActiveOpens);
      tp->state = kSynSent;
      tcp_arm(tp, kTimerKeep, kHandshakeHalfSec);
      // Must follow the bind and the connect, because the number is hashed from both addresses and
      // both ports.
      tp->iss = tcp_isn(icb);
      // All the send marks start at the same number, so nothing counts as outstanding before the
      // SYN goes out.
      tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
      // Uses the route found above; with none, tcp_mss falls back to its defaults.
      tp->maxseg = tcp_mss(tp, 0);
      tcp_output(tp);  // without a buffer now, the retransmission timer sends the SYN
      return 0;
    }
    case PRU_ACCEPT:
    case PRU_PEERADDR:
      if (m && m->data) m->len = inet_cb_peeraddr(icb, m->data);
      if (req == PRU_ACCEPT) count(cAccepts);
      return 0;
    case PRU_SOCKADDR:
      if (m && m->data) m->len = inet_cb_sockaddr(icb, m->data);
      return 0;
    case PRU_DISCONNECT:
      tcp_disconnect(tp);
      return 0;
    case PRU_SHUTDOWN:
      so_cant_send_more(so);
      // May free the block when the handshake had not begun or not been answered, hence the null
      // test before the output.
      tp = tcp_user_closed(tp);
      if (tp) tcp_output(tp);
      return 0;
    case PRU_RCVD:
      // The reader has made room in the receive buffer, so tcp_output gets the chance to announce
      // a larger window.
      tcp_output(tp);
      return 0;
    case PRU_SEND:
      sb_append_stream(&so->snd, m);
      // The unsigned difference is the count of outstanding bytes even across the wrap: 0x00000100
      // - 0xFFFFFF00 is 512. Beyond the congestion window the data just waits in the send buffer.
      if (tp->snd_nxt - tp->snd_una <= tp->snd_cwnd) tcp_output(tp);
      return 0;
    case PRU_ABORT:
      tcp_drop(tp, SE_ABORTED);
      return 0;
    case PRU_ORPHANED:
      tcp_orphan_reclaim(tp);
      return 0;
    case PRU_RCVOOB:
      // In urg_flags bit 1 says the urgent byte is held and bit 2 that it has been read. No mark,
      // in-line delivery or a byte already read is an error; a mark whose byte has not come yet
      // gives SE_WOULDBLOCK.
      if ((so->oobmark == 0 && !(so->state & SS_RCVATMARK)) || (so->options & kSoOobInline) ||
          (tp->urg_flags & 2))
        return SE_INVAL;
      if (!(tp->urg_flags & 1)) return SE_WOULDBLOCK;
      if (m && m->data) {
        m->data[0] = tp->urg_byte;
        m->len = 1;
      }
      // Replaces both bits, so a second read of the same byte gets SE_INVAL.
      tp->urg_flags = 2;
      return 0;
    case PRU_SENDOOB:
      if (sb_space(&so->snd) < (m ? m_length(m) : 0)) {
        if (m) m_free_chain(m);
        return -21;
      }
      sb_append_stream(&so->snd, m);
      // Computed after the append, so it points just past the new data: with snd_una 1000, 50
      // bytes queued and 1 added, it is 1051.
      tp->snd_up = tp->snd_una + so->snd.cc;
      // Holds for this one output call only and is cleared straight after it.
      tp->force = 1;
      tcp_output(tp);
      tp->force = 0;
      return 0;
    case 12:
      return 0;
    case 17:
      return SE_LISTENING;
    default:
      if (m) m_free_chain(m);
      return SE_LISTENING;  // requests past what TCP knows
  }
}

// The TCP options of the socket level's table (names 0x2001..0x2016).
int tcp_ctloutput(net_socket *so, int set, int name, int32_t *value) {
  tcpcb *tp = sototcpcb(so);
  if (!tp) return SE_NOTCONN;
  const int32_t v = value ? *value : 0;
  auto in = [&](int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  auto out = [&](int64_t x) {
    *value = static_cast<int32_t>(x);
    return 0;
  };
  switch (name) {
    case 0x2001:
      // Kept in units of 10 ms, so a set of 155 is stored as 15 and reads back as 150.
      if (!set) return out(tp->delack_time ? tp->delack_time * 10 : 200);
      if (!in(10, 1000)) return SE_INVAL;
      tp->delack_time = static_cast<uint32_t>(v / 10);
      return 0;
    case 0x2002:
      if (!set) return out(tp->delack_time == 0);
      tp->delack_time = 0;
      return 0;
    case 0x2003:
      if (!set) return out(tp->maxseg);
      if (!in(1, so->family == NET_FAMILY_IPV6 ? 1940 : 1960)) return SE_INVAL;
      tp->maxseg = static_cast<uint16_t>(std::max<int32_t>(v, kMinMss));
      // The flag makes tcp_mss keep this value instead of working one out from the route.
      tp->flags |= kUserMss;
      return 0;
    case 0x2004:
      if (!set) return out((tp->flags & kNoDelay) != 0);
      if (v) tp->flags |= kNoDelay;
      else tp->flags &= static_cast<uint16_t>(~kNoDelay);
      return 0;
    case 0x2005:
      if (!set) return out(tp->max_rexmt ? tp->max_rexmt : kMaxRexmtDefault);
      if (!in(1, 65535)) return SE_INVAL;
      tp->max_rexmt = static_cast<uint16_t>(v);
      return 0;
    case 0x2006:
      if (!set) return out(tp->user_timeout);
      if (!in(1, 65535)) return SE_INVAL;
      tp->user_timeout = static_cast<uint32_t>(v);
      tp->user_timeout_armed = 1;
      // The time runs from this call, not from the next segment sent.
      tp->user_deadline = tcp_now() + static_cast<uint64_t>(v) * kTicksPerS;
      return 0;
    case 0x2007:
      if (!set) return out(tp->init_rto_s ? tp->init_rto_s : 3);
      if (!in(1, 65535)) return SE_INVAL;
      tp->init_rto_s = static_cast<uint64_t>(v);
      // Only replaces the time-out while no round trip has been measured; after that the measured
      // value stands.
      if (!(tp->flags & kRttSampled)) tp->rto = tp->init_rto_s * kTicksPerS;
      return 0;
    case 0x2008:
    case 0x2009:
    case 0x2011:
    case 0x2012: {
      // Four options in seconds share this code, and exactly one of the two pointers is set for
      // each name.
      uint32_t *field = name == 0x2011 ? &tp->reass_time : name == 0x2012 ? &tp->msl : nullptr;
      uint16_t *field16 = name == 0x2008 ? &tp->keep_idle : name == 0x2009 ? &tp->keep_intvl : nullptr;
      const uint32_t dflt = name == 0x2008 ? 7200 : name == 0x2009 ? 75 : name == 0x2011 ? 20 : g_msl_default / 2;
      const uint32_t cur = field ? *field : *field16;
      if (!set) return out(cur ? cur / 2 : dflt);
      if (!in(1, 65535)) return SE_INVAL;
      // Half-seconds; 16-bit fields hold at most 32767 seconds.
      const uint32_t half = static_cast<uint32_t>(v) * 2;
      if (field) *field = half;
      else *field16 = static_cast<uint16_t>(std::min<uint32_t>(half, 0xFFFF));
      return 0;
    }
    case 0x2010:
      if (!set) return out(tp->keep_count ? tp->keep_count : 8);
      if (!in(1, 65535)) return SE_INVAL;
      tp->keep_count = static_cast<uint16_t>(v);
      return 0;
    case 0x2013:
      if (!set) return out(tp->persist_max ? tp->persist_max : 6);
      if (!in(1, 65535)) return SE_INVAL;
      tp->persist_max = static_cast<uint32_t>(v);
      return 0;
    case 0x2014:
    case 0x2015: {
      const bool min = name == 0x2014;
      uint64_t &f = min ? tp->rto_min : tp->rto_max;
      if (!set) return out(f ? f / kTicksPerS : (min ? 1 : 60));
      if (!in(1, 60)) return SE_INVAL;
      const uint64_t t = static_cast<uint64_t>(v) * kTicksPerS;
      // The lower limit may equal the upper one but not pass it; a limit that was never set is not
      // compared.
      if (min && tp->rto_max && t > tp->rto_max) return SE_INVAL;
      if (!min && tp->rto_min && t < tp->rto_min) return SE_INVAL;
      f = t;
      return 0;
    }
    case 0x2016:
      if (!set) return out(tp->sack_blocks_max ? tp->sack_blocks_max : 4);
      if (!in(1, 4)) return SE_INVAL;
      tp->sack_blocks_max = static_cast<uint32_t>(v);
      return 0;
    default:
      return SE_NOPROTOOPT;
  }
}

uint32_t tcp_user_mss(net_socket *so) {
  const tcpcb *tp = sototcpcb(so);
  return tp && (tp->flags & kUserMss) ? tp->maxseg : 0;
}

// Zero-copy send: the packet buffer joins the send buffer as it is.
int tcp_send_packet(net_socket *so, pkt_buf *p) {
  tcpcb *tp = sototcpcb(so);
  if (!tp || !(so->state & SS_ISCONNECTED) || (so->state & SS_CANTSENDMORE)) {
    pk_free(p);
    return -23;
  }
  // A packet is taken whole or not at all. With a limit of 8192 and 8000 bytes queued, 192 more
  // fit and 193 are refused.
  if (so->snd.cc + p->total_len > so->snd.hiwat) {
    pk_free(p);
    return -22;
  }
  mbuf *m = m_wrap(p, MT_HEADER);
  if (!m) {
    pk_free(p);
    return -21;
  }
  sb_append_stream(&so->snd, m);
  tcp_output(tp);
  return 0;
}

// Start-up (every boot of the stack): no connections, no timers.
void tcp_init() {
  // A list head that points to itself is an empty ring. Blocks from an earlier run are not freed
  // here, only forgotten.
  g_tcb_head.next = g_tcb_head.prev = &g_tcb_head;
  tcp_stats_init();
  tcp_timers_reset();
  net_timers_reset();
}

// Hands this file's entry points to the socket layer for stream sockets (type 1) and TCP's input
// to IPv6 under protocol number 6.
void tcp_proto_register() {
  protosw_ops ops{};
  ops.input = tcp_ip4_input;
  ops.usrreq = tcp_usrreq;
  ops.init = tcp_init;
  ops.slowtimo = tcp_slow_timer;
  ops.fasttimo = tcp_fast_timer;
  ops.ctlinput = tcp_ctlinput;
  ops.ctloutput = tcp_ctloutput;
  ops.user_mss = tcp_user_mss;
  ops.send_packet = tcp_send_packet;
  sock_proto_register(1, ops);
  ip6_upper_input_set(6, tcp_ip6_input);
}

}  // namespace net::tcp
