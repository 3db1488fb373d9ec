// TCP's timers and the stack's general timer list.
//
// "tcp tick" runs the fast timer (10 ms: delayed acknowledgements, user
// time-outs, retransmission time-outs) and the slow timer (500 ms: persist,
// keep-alive and handshake, 2MSL, linger, reassembly). It sleeps until the
// first of them is due (10 ms while an acknowledgement is delayed or output
// waits for a buffer), runs the half-seconds that passed at once, and
// blocks on its signal while no connection needs a timer at all: an idle
// stack costs nothing and a two-hour keep-alive is a handful of wake-ups.
// A persist time-out first gives a closed socket's queued bytes back when
// the pools are short (tcp_orphan_reclaim), so a peer that keeps its
// window shut cannot starve every other connection.
//
// "timer tick" runs the stack timer list: ten slots ordered by due time,
// re-armed with their interval after each run. The task blocks on its
// signal until the first timer is due.
#include "net_socket.h"
#include "tcp_internal.h"
#include "zelt_boot.h"

namespace net::tcp {

const uint8_t kBackoff[13] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

namespace {

bool g_timer_busy;
uint64_t g_wake_at = UINT64_MAX;  // when the tick task wakes next (lock 4)
uint64_t g_last_slow, g_last_fast;
uint64_t g_fast_elapsed = kFastTicks;  // since the fast timer's last run
// The tick task's clock belongs to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_timer_busy = false;
  g_wake_at = UINT64_MAX;
  g_last_slow = g_last_fast = 0;
  g_fast_elapsed = kFastTicks;
});

uint32_t probe_allowance(const tcpcb *tp) {
  if (tp->keep_count && tp->keep_intvl) return static_cast<uint32_t>(tp->keep_count) * tp->keep_intvl;
  if (tp->keep_intvl) return 8u * tp->keep_intvl;
  if (tp->keep_count) return static_cast<uint32_t>(tp->keep_count) * kKeepIntvlDefault;
  return 0;
}

tcpcb *rexmt_timeout(tcpcb *tp) {
  net_socket *so = icb_socket(tp->icb);
  if ((so->options & SO_SACK) && (tp->flags & kSackPermit)) {
    tp->sack_hole_count = 0;
    tp->flags &= static_cast<uint16_t>(~kSackRecovery);
    tp->sack_recovery_point = tp->snd_una;
  }
  if (tp->snd_max == tp->snd_una) {
    tp->rto = kInitialRto;
    return tp;
  }
  count(cRexmtTimeo);
  ++tp->rxt_count;
  const int limit = (tp->max_rexmt && tp->state >= kEstablished) ? tp->max_rexmt : kMaxRexmtDefault;
  if (tp->rxt_count > limit) {
    tp->rxt_count = limit;
    NET_DBG("tcp: retransmission limit, dropping");
    count(cTimeoutDrop);
    return tcp_drop(tp, 2);
  }
  uint64_t base;
  if (tp->srtt == 0) base = tp->init_rto_s ? tp->init_rto_s * kTicksPerS : kInitialRto;
  else base = tp->srtt / 8 + tp->rttvar / 4;
  const uint64_t lo = tp->rto_min ? tp->rto_min : kRtoMinDefault;
  const uint64_t hi = tp->rto_max ? tp->rto_max : kRtoMaxDefault;
  base = std::clamp(base, lo, hi);
  const int idx = std::min(tp->rxt_count, 12);
  tp->rto = base * kBackoff[idx];
  tcp_rto_start(tp, tp->rto);
  tp->timer[kTimerRexmt] = static_cast<uint32_t>(tp->rto / kSlowTicks) + 1;
  if (tp->rxt_count > 3 && !(tp->flags & kTsAgreed)) {
    tp->srtt = 0;
    tp->rttvar = 0;
  }
  tp->snd_nxt = tp->snd_una;
  tp->rtt_start = 0;
  tp->dupacks = 0;
  if (!(so->options & SO_OPT_4000)) {
    const uint32_t w = std::min(tp->snd_wnd, tp->snd_cwnd) / 2 / tp->maxseg;
    tp->snd_ssthresh = std::max<uint32_t>(2, w) * tp->maxseg;
    tp->snd_cwnd = tp->maxseg;
  }
  NET_DBG("tcp: retransmission %d, rto %u ticks", tp->rxt_count, static_cast<uint32_t>(tp->rto));
  tcp_output(tp);
  return tp;
}

// Fast work of one connection at `now`, `elapsed` stack ticks after the
// last run: false when it is gone. The retransmission time-out counts down
// by the time that really passed, so the task may sleep until it is due;
// a timer started since the last run is charged only from its start (the
// run before may lie hours back when the stack was idle).
bool fast_one(tcpcb *tp, uint64_t now, uint64_t elapsed) {
  if (tp->flags & kDelAck) {
    const uint64_t ran = std::min(elapsed, now - std::min(now, tp->delack_started));
    const uint32_t counts = static_cast<uint32_t>(std::max<uint64_t>(1, ran / kFastTicks));
    tp->delack_left = tp->delack_left > counts ? tp->delack_left - counts : 0;
    if (!tp->delack_left) {
      tp->delack_left = tp->delack_time;
      tp->flags = static_cast<uint16_t>((tp->flags & ~kDelAck) | kAckNow);
      count(cDelAck);
      tcp_output(tp);
    }
  }
  if (tp->state >= kEstablished && tp->user_timeout && tp->user_deadline && tp->snd_una != tp->snd_max &&
      static_cast<int64_t>(now - tp->user_deadline) >= 0) {
    NET_DBG("tcp: user time-out");
    tcp_drop(tp, 2);
    return false;
  }
  if (tp->rto_left) {
    const uint64_t ran = std::min(elapsed, now - std::min(now, tp->rto_started));
    tp->rto_left = tp->rto_left > ran ? tp->rto_left - ran : 0;
    if (!tp->rto_left && !rexmt_timeout(tp)) return false;
  }
  if (tp->output_blocked && pk_free_buffers() > 2) tcp_output(tp);
  return true;
}

// Stack ticks until the connection needs the fast timer (max: never).
uint64_t fast_due(const tcpcb *tp, uint64_t now) {
  uint64_t due = UINT64_MAX;
  if ((tp->flags & kDelAck) || tp->output_blocked) due = kFastTicks;
  if (tp->rto_left) due = std::min<uint64_t>(due, tp->rto_left);
  if (tp->state >= kEstablished && tp->user_timeout && tp->user_deadline && tp->snd_una != tp->snd_max)
    due = std::min<uint64_t>(due, tp->user_deadline > now ? tp->user_deadline - now : 1);
  return due;
}

}  // namespace

void tcp_timers_reset() {
  g_fast_elapsed = kFastTicks;
  g_timer_busy = false;
  g_wake_at = UINT64_MAX;
  g_last_slow = g_last_fast = 0;
}

void tcp_arm(tcpcb *tp, int timer, uint32_t half_seconds) {
  const uint64_t now = tcp_now();
  const uint32_t pending =
      g_last_slow && now > g_last_slow ? static_cast<uint32_t>((now - g_last_slow) / kSlowTicks) : 0;
  tp->timer[timer] = half_seconds + pending;
}

void tcp_rto_start(tcpcb *tp, uint64_t ticks) {
  tp->rto_left = ticks;
  tp->rto_started = tcp_now();
}

void tcp_delack_start(tcpcb *tp) {
  tp->flags |= kDelAck;
  tp->delack_left = tp->delack_time;
  tp->delack_started = tcp_now();
}

void tcp_persist_arm(tcpcb *tp) {
  const int idx = std::min(tp->persist_shift, 12);
  tcp_arm(tp, kTimerPersist, 2u * kBackoff[idx]);
  if (tp->persist_shift < 12) ++tp->persist_shift;
}

tcpcb *tcp_timers(tcpcb *tp, int timer) {
  net_socket *so = icb_socket(tp->icb);
  switch (timer) {
    case kTimerPersist:
      if (!tcp_orphan_reclaim(tp)) return nullptr;
      if (!tp->persist_max) tp->persist_max = 6;
      if (static_cast<uint32_t>(tp->persist_probes) < tp->persist_max) {
        count(cPersistTimeo);
        tcp_persist_arm(tp);
        ++tp->persist_probes;
        if (tp->rxt_count < 12) ++tp->rxt_count;
        tp->force = 1;
        tcp_output(tp);
        tp->force = 0;
        return tp;
      }
      NET_DBG("tcp: persist probes unanswered, dropping");
      count(cTimeoutDrop);
      return tcp_drop(tp, 2);
    case kTimerKeep: {
      if (tp->state < kEstablished) {
        count(cKeepDrops);
        return tcp_drop(tp, 2);
      }
      const uint32_t idle_time = tp->keep_idle ? tp->keep_idle : kKeepIdleDefault;
      if (!(so->options & SO_KEEPALIVE) || tp->state > kCloseWait) {
        tp->timer[kTimerKeep] = idle_time;
        return tp;
      }
      uint32_t allowance = probe_allowance(tp);
      if (!allowance) allowance = g_max_idle;
      if (tp->idle < idle_time + allowance) {
        count(cKeepProbe);
        count(cKeepTimeo);
        tcp_respond(tp, icb_ends(tp->icb), tp->icb->lport, tp->icb->fport, tp->rcv_nxt, tp->snd_una - 1, kAck,
                    tp->icb->route, true);
        tp->timer[kTimerKeep] = tp->keep_intvl ? tp->keep_intvl : kKeepIntvlDefault;
        return tp;
      }
      NET_DBG("tcp: keep-alive unanswered, dropping");
      count(cKeepDrops);
      return tcp_drop(tp, 2);
    }
    case kTimer2Msl: {
      uint32_t allowance = probe_allowance(tp);
      if (!allowance) allowance = g_max_idle;
      if (tp->state == kTimeWait || tp->idle > allowance) {
        NET_DBG("tcp: 2MSL or FIN_WAIT_2 idle, closing");
        return tcp_close(tp);
      }
      tp->timer[kTimer2Msl] = tp->keep_intvl ? tp->keep_intvl : kKeepIntvlDefault;
      return tp;
    }
    case kTimerLinger:
      NET_DBG("tcp: linger time over");
      count(cTimeoutDrop);
      return tcp_drop(tp, 2);
    default:
      return tp;
  }
}

// `n` half-seconds have passed: timers that run out within them fire
// (once each), the others count down by n.
void slow_ticks(uint32_t n) {
  g_max_idle = 8 * kKeepIntvlDefault;
  for (inet_cb *icb = g_tcb_head.next; icb != &g_tcb_head;) {
    inet_cb *next = icb->next;
    tcpcb *tp = icb->tp;
    if (tp) {
      bool gone = false;
      tp->idle += n - 1;
      for (int t = 0; t < kTimers && !gone; ++t) {
        if (!tp->timer[t]) continue;
        if (tp->timer[t] > n) {
          tp->timer[t] -= n;
          continue;
        }
        tp->timer[t] = 0;
        gone = tcp_timers(tp, t) == nullptr;
      }
      if (!gone) ++tp->idle;
    }
    icb = next;
  }
}

void tcp_slow_timer() { slow_ticks(1); }

void tcp_fast_timer() {
  const uint64_t now = tcp_now();
  for (inet_cb *icb = g_tcb_head.next; icb != &g_tcb_head;) {
    inet_cb *next = icb->next;
    if (icb->tp) fast_one(icb->tp, now, g_fast_elapsed);
    icb = next;
  }
}

// The earliest time (stack ticks) the connection needs the tick task.
uint64_t next_due(const tcpcb *tp, uint64_t now) {
  uint64_t due = fast_due(tp, now);
  for (uint32_t t : tp->timer)
    if (t) due = std::min<uint64_t>(due, static_cast<uint64_t>(t) * kSlowTicks);
  return due == UINT64_MAX ? UINT64_MAX : now + due;
}

void tcp_tick_kick(const tcpcb *tp) {
  const uint64_t now = tcp_now();
  const uint64_t due = tp ? next_due(tp, now) : now;
  if (due >= g_wake_at) return;
  g_wake_at = due;
  wake_tcp_tick();
}

// The "tcp tick" task's body (net_tasks.cpp gives it its signal). Between
// passes it waits on its signal until the first timer is due, so a kick
// for an earlier one ends the wait.
void tcp_tick_task(zelt_signal_t *wake) {
  for (;;) {
    uint64_t due = UINT64_MAX;
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
    uint64_t now = tcp_now();
    if (!g_timer_busy) {
      g_timer_busy = true;
      if (!g_last_slow) g_last_slow = now - kSlowTicks;
      if (now - g_last_slow >= kSlowTicks) {
        const uint64_t n = (now - g_last_slow) / kSlowTicks;
        g_last_slow += n * kSlowTicks;
        slow_ticks(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)));
      }
      if (!g_last_fast) g_last_fast = now - kFastTicks;
      if (now - g_last_fast >= kFastTicks) {
        g_fast_elapsed = now - g_last_fast;
        g_last_fast = now;
        tcp_fast_timer();
      }
      g_timer_busy = false;
    }
    now = tcp_now();
    uint32_t slow_in = UINT32_MAX;  // half-seconds to the first slow timer
    for (inet_cb *icb = g_tcb_head.next; icb != &g_tcb_head; icb = icb->next) {
      if (!icb->tp) continue;
      due = std::min(due, fast_due(icb->tp, now));
      for (uint32_t t : icb->tp->timer)
        if (t) slow_in = std::min(slow_in, t);
    }
    uint64_t wait = due == UINT64_MAX ? UINT64_MAX : std::max<uint64_t>(due, kFastTicks);
    if (slow_in != UINT32_MAX) {
      const uint64_t next_slow = g_last_slow + static_cast<uint64_t>(slow_in) * kSlowTicks;
      wait = std::min<uint64_t>(wait, next_slow > now ? next_slow - now : 1);
    }
    g_wake_at = wait == UINT64_MAX ? UINT64_MAX : now + wait;
    net_res_unlock(NET_RES_NET);
    if (wait == UINT64_MAX) {
      net_signal_wait(wake, NET_WAIT_FOREVER);
      continue;
    }
    // Whole kernel ticks (kFastTicks is one), at least one, at most a
    // minute: the kernel rounds a wait under half a tick to none, and a wait
    // that ends at once spins this loop without letting time pass.
    const uint64_t ticks = std::clamp<uint64_t>((wait + kFastTicks - 1) / kFastTicks, 1, 6000);
    net_signal_wait(wake, static_cast<uint32_t>(ticks * NET_TICKS_10MS));
  }
}

}  // namespace net::tcp

// ---- the stack timer list ----
namespace net {

namespace {

struct NetTimer {
  void (*fn)(void *);
  void *arg;
  uint32_t interval;  // stack ticks
  uint32_t due;
  uint32_t last_run;
  NetTimer *next;
};
constexpr int kNetTimers = 10;
NetTimer g_net_timers[kNetTimers];
NetTimer *g_timer_head;

void insert(NetTimer *t) {
  NetTimer **at = &g_timer_head;
  while (*at && static_cast<int32_t>((*at)->due - t->due) <= 0) at = &(*at)->next;
  t->next = *at;
  *at = t;
}

}  // namespace

void net_timers_reset() {
  for (NetTimer &t : g_net_timers) t = NetTimer{};
  g_timer_head = nullptr;
}

int net_timer_add(void (*fn)(void *), void *arg, uint32_t interval_ticks) {
  if (!fn || !interval_ticks) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  for (NetTimer &t : g_net_timers) {
    if (t.fn) continue;
    t = NetTimer{fn, arg, interval_ticks, net_now() + interval_ticks, 0, nullptr};
    insert(&t);
    net_res_unlock(NET_RES_NET);
    wake_timer_tick();
    return 0;
  }
  net_res_unlock(NET_RES_NET);
  return -1;
}

void net_timer_remove(void (*fn)(void *), void *arg) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  for (NetTimer **at = &g_timer_head; *at;) {
    if ((*at)->fn == fn && (*at)->arg == arg) {
      NetTimer *t = *at;
      *at = t->next;
      *t = NetTimer{};
    } else {
      at = &(*at)->next;
    }
  }
  net_res_unlock(NET_RES_NET);
}

// Runs what is due; returns the stack ticks until the next timer, or
// NET_WAIT_FOREVER when the list is empty.
uint32_t net_timer_run() {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const uint32_t now = net_now();
  while (g_timer_head && static_cast<int32_t>(g_timer_head->due - now) <= 0 && g_timer_head->last_run != now) {
    NetTimer *t = g_timer_head;
    g_timer_head = t->next;
    t->last_run = now;
    t->due = now + t->interval;
    insert(t);
    void (*fn)(void *) = t->fn;
    void *arg = t->arg;
    net_res_unlock(NET_RES_NET);
    fn(arg);
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  }
  uint32_t wait = NET_WAIT_FOREVER;
  if (g_timer_head) {
    const int32_t left = static_cast<int32_t>(g_timer_head->due - net_now());
    wait = left > 0 ? static_cast<uint32_t>(left) : 1;
  }
  net_res_unlock(NET_RES_NET);
  return wait;
}

void timer_tick_task(zelt_signal_t *wake) {
  uint32_t wait = NET_WAIT_FOREVER;
  for (;;) {
    const uint64_t timeticks = static_cast<uint64_t>(wait) * 1000;
    net_signal_wait(wake, wait == NET_WAIT_FOREVER || timeticks >= NET_WAIT_FOREVER
                              ? NET_WAIT_FOREVER
                              : static_cast<uint32_t>(timeticks));
    wait = net_timer_run();
  }
}

}  // namespace net
