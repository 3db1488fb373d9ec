// TCP's counters (stack-wide and per interface slot), the connection list
// for diagnostics, and what TCP does with ICMP and ICMPv6 errors.
#include "net_tcp.h"
#include "net_socket.h"
#include "tcp_internal.h"

namespace net::tcp {

uint32_t g_counters[cCounters];
uint32_t g_last_drop_reason;

namespace {
constexpr const char *kCounterNames[cCounters] = {
    "conn_attempts", "accepts", "connects", "drops", "conn_drops", "closed", "segs_timed", "rtt_updated",
    "delayed_acks", "timeout_drops", "rexmt_timeouts", "persist_timeouts", "keep_timeouts", "keep_probes",
    "keep_drops", "snd_total", "snd_packets", "snd_bytes", "snd_rexmit_packets", "snd_rexmit_bytes",
    "snd_acks", "snd_probes", "snd_urgent", "snd_window_updates", "snd_control", "snd_resets",
    "rcv_total", "rcv_packets", "rcv_bytes", "rcv_bad_checksum", "rcv_bad_offset", "rcv_short",
    "rcv_dup_packets", "rcv_dup_bytes", "rcv_part_dup_packets", "rcv_ooo_packets", "rcv_ooo_bytes",
    "rcv_after_window", "rcv_after_close", "rcv_window_probes", "rcv_dup_acks", "rcv_ack_too_much",
    "rcv_ack_packets", "rcv_ack_bytes", "rcv_window_updates", "pred_acks", "pred_data",
    "fast_retransmits", "sack_retransmits", "bad_options", "challenge_acks", "challenge_limited",
    "rst_ignored", "old_ack_dropped", "syn_dropped", "listen_overflow", "listen_evicted",
    "reass_overflow", "icmp_ignored", "icmp_soft", "no_buffers", "orphan_drops"};
}  // namespace

void tcp_stats_init() {
  std::memset(g_counters, 0, sizeof g_counters);
  g_last_drop_reason = 0;
}

int get_index_from_tcpcb(const tcpcb *tp) {
  if (!tp || !tp->icb || !tp->icb->route) return -1;
  return net_if_slot(tp->icb->route);
}

void mib_count_slot(int slot, tcp_mib_word word, int delta) {
  if (slot < 0 || slot >= NET_IF_SLOTS) return;
  tcp_mib[slot][word] += static_cast<uint32_t>(delta);
}

void mib_count(const tcpcb *tp, tcp_mib_word word, int delta) { mib_count_slot(get_index_from_tcpcb(tp), word, delta); }

namespace {

// The connection an ICMP error is about, or null. Only a quote whose
// sequence lies in what is in flight counts: anything else is a guess from
// off the path.
tcpcb *quoted_connection(inet_cb *icb, uint32_t seq) {
  if (!icb || !icb->tp || !icb->so || icb->tp->state <= kListen) return nullptr;
  tcpcb *tp = icb->tp;
  if (seq_lt(seq, tp->snd_una) || seq_geq(seq, tp->snd_max)) {
    count(cIcmpIgnored);
    return nullptr;
  }
  return tp;
}

// A destination unreachable while the handshake runs refuses the
// connection (7). Everything else is soft: an unreachable once
// synchronised, and a time exceeded or parameter problem in any state (a
// route or a header may mend, and a guess from off the path must not kill
// a connection), kept to be reported if the connection later times out.
void icmp_error(tcpcb *tp, int kind) {
  if (kind == CTL_UNREACH && tp->state == kSynSent) {
    tcp_drop(tp, SE_REFUSED);
    return;
  }
  count(cIcmpSoft);
  tp->soft_error = SE_REFUSED;
}

// A packet too big shrinks the segment size to what the path carries and
// sends what is in flight again at that size.
void path_mtu(tcpcb *tp, uint32_t mtu) {
  if (mtu <= kIp6HdrBytes + kHdrLen) return;
  uint32_t mss = mtu - kIp6HdrBytes - kHdrLen;
  if (tp->flags & kTsAgreed) mss -= 12;
  mss = std::max<uint32_t>(mss, kMinMss);
  if (mss >= tp->maxseg) return;
  tp->maxseg = static_cast<uint16_t>(mss);
  tp->snd_nxt = tp->snd_una;
  tcp_output(tp);
}

}  // namespace

// An ICMP or ICMPv6 error quoting one of our segments: the IP header (its
// options included) followed by at least 8 bytes of TCP, which name the
// connection and the sequence of the segment.
void tcp_ctlinput(int kind, int, uint32_t mtu, const uint8_t *q, uint32_t length) {
  if (length < 20) return;
  inet_cb *icb = nullptr;
  uint32_t th = 0;
  if ((q[0] >> 4) == 6) {
    th = kIp6HdrBytes;
    if (length < th + 8 || q[6] != 6) return;
    uint16_t sport, dport;
    std::memcpy(&sport, q + th, 2);
    std::memcpy(&dport, q + th + 2, 2);
    icb = inet6_cb_lookup(q + 24, dport, q + 8, sport, 0);
  } else {
    th = (q[0] & 0x0F) * 4u;
    if (th < 20 || length < th + 8 || q[9] != 6) return;
    uint16_t sport, dport;
    std::memcpy(&sport, q + th, 2);
    std::memcpy(&dport, q + th + 2, 2);
    icb = inet_cb_lookup(rd32n(q + 16), dport, rd32n(q + 12), sport, 0);
  }
  tcpcb *tp = quoted_connection(icb, ntohl32(rd32n(q + th + 4)));
  if (!tp) return;
  if (kind == CTL_PKTTOOBIG)
    path_mtu(tp, mtu);
  else
    icmp_error(tp, kind);
}

}  // namespace net::tcp

using namespace net::tcp;

extern "C" {

const char *tcp_state_name(uint32_t s) { return state_name(s); }

int tcp_conn_list(tcp_conn_info *out, int max) {
  int n = 0;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  for (inet_cb *icb = g_tcb_head.next; icb != &g_tcb_head; icb = icb->next) {
    const tcpcb *tp = icb->tp;
    if (!tp) continue;
    if (out && n < max) {
      tcp_conn_info &c = out[n];
      std::memset(&c, 0, sizeof c);
      c.state = tp->state;
      c.ip_version = icb->family == NET_FAMILY_IPV6 ? 6 : 4;
      c.laddr = icb->laddr;
      c.faddr = icb->faddr;
      std::memcpy(c.laddr6, icb->laddr6, sizeof c.laddr6);
      std::memcpy(c.faddr6, icb->faddr6, sizeof c.faddr6);
      c.lport = net::htons16(icb->lport);
      c.fport = net::htons16(icb->fport);
      c.snd_una = tp->snd_una;
      c.snd_nxt = tp->snd_nxt;
      c.snd_max = tp->snd_max;
      c.snd_wnd = tp->snd_wnd;
      c.snd_cwnd = tp->snd_cwnd;
      c.snd_ssthresh = tp->snd_ssthresh;
      c.rcv_nxt = tp->rcv_nxt;
      c.rcv_wnd = tp->rcv_wnd;
      c.rcv_adv = tp->rcv_adv;
      c.rto_ms = static_cast<uint32_t>(tp->rto * 1000 / kTicksPerS);
      c.srtt_ms = static_cast<uint32_t>(tp->srtt / 8 * 1000 / kTicksPerS);
      c.maxseg = tp->maxseg;
      for (int t = 0; t < kTimers; ++t) c.timers[t] = tp->timer[t];
      c.rto_left_ms = static_cast<uint32_t>(tp->rto_left * 1000 / kTicksPerS);
      c.rxt_count = static_cast<uint32_t>(tp->rxt_count);
      c.persist_probes = static_cast<uint32_t>(tp->persist_probes);
      c.dupacks = static_cast<uint32_t>(tp->dupacks);
      c.flags = tp->flags;
      if (icb->so) {
        c.snd_cc = icb->so->snd.cc;
        c.rcv_cc = icb->so->rcv.cc;
      }
      c.reass_segments = static_cast<uint32_t>(tp->reass_count);
      c.snd_scale = tp->snd_scale;
      c.rcv_scale = tp->rcv_scale;
    }
    ++n;
  }
  net_res_unlock(NET_RES_NET);
  return n;
}

int tcp_counter_count(void) { return cCounters; }
uint32_t tcp_counter_get(int i) { return i >= 0 && i < cCounters ? g_counters[i] : 0; }
const char *tcp_counter_name(int i) { return i >= 0 && i < cCounters ? kCounterNames[i] : nullptr; }
uint32_t tcp_last_drop_reason(void) { return g_last_drop_reason; }

int tcp_mib_get(int slot, uint32_t out[TCP_MIB_BLOCK_WORDS]) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  std::memcpy(out, net::tcp_mib[slot], sizeof net::tcp_mib[slot]);
  net_res_unlock(NET_RES_NET);
  return 0;
}

}  // extern "C"
