// Select: the readiness wait over sets of sockets, under plix_select (68-
// byte caller sets) and plix_select_ws (the kernel-call layer's 604-byte
// working sets).
//
// Decisions:
//  - Set entries are the sockets' handles: 32 bits hold them where a
//    record's address would not fit, and a stale entry can never name a
//    record that was freed and reused. Each scan turns them into the
//    record sets of sock_set.h, whose scan decides readiness.
//  - A socket closed while the select waits ends it with -1, as one found
//    closed at the start does.
#include <cstring>

#include "ipstack_internal.h"
#include "net_raw.h"
#include "net_sockcall.h"
#include "plix_socket.h"
#include "sock_set.h"

namespace net {

namespace {

// A working set fits a record set entry for entry.
static_assert(PLIX_WS_SETSIZE == kSockSetEntries);

// The open record of a handle (lock 4 held), null when none.
net_socket *open_record(uint32_t handle) {
  net_socket *found = nullptr;
  for (net_socket *s = g_sockets; s; s = s->next)
    if (s->handle == static_cast<int32_t>(handle)) found = s;
  return found && sock_check(found) == 0 ? found : nullptr;
}

struct Sets {
  plix_ws_set_t *in[3];
  plix_ws_set_t out[3];
};

// Points every socket of the sets back at its own signal, clears the marks.
void restore(const Sets &s) {
  for (const plix_ws_set_t *in : s.in) {
    if (!in) continue;
    for (uint32_t i = 0; i < in->count && i < PLIX_WS_SETSIZE; ++i) {
      net_socket *so = nullptr;
      for (net_socket *x = g_sockets; x; x = x->next)
        if (x->handle == static_cast<int32_t>(in->fd[i])) so = x;
      if (!so) continue;
      so->wake_sig = so->own_sig;
      so->rcv.flags &= static_cast<uint16_t>(~SB_SEL);
      so->snd.flags &= static_cast<uint16_t>(~SB_SEL);
    }
  }
}

// One scan: the handles' records into record sets, sock_set_scan over
// them, the ready records' handles into the result sets; -1 when a socket
// is no longer open. The records are looked up again for every scan, as
// the socket-table lock is released while the select sleeps.
int scan(Sets &s) {
  sock_set records[3];
  sock_set ready[3];
  for (int k = 0; k < 3; ++k) {
    records[k].count = 0;
    ready[k].count = 0;
    s.out[k].count = 0;
    const plix_ws_set_t *in = s.in[k];
    if (!in) continue;
    for (uint32_t i = 0; i < in->count && i < PLIX_WS_SETSIZE; ++i) {
      net_socket *so = open_record(in->fd[i]);
      if (!so) return -1;
      sock_set_add(so, &records[k]);
    }
  }
  const int n = sock_set_scan(records, ready);
  for (int k = 0; k < 3; ++k)
    for (uint32_t i = 0; i < ready[k].count; ++i)
      s.out[k].fd[s.out[k].count++] = static_cast<uint32_t>(ready[k].entries[i]->handle);
  return n;
}

}  // namespace

int32_t sock_select(plix_ws_set_t *rd, plix_ws_set_t *wr, plix_ws_set_t *ex, int32_t timeout_ticks) {
  Sets s{{rd, wr, ex}, {}};
  uint32_t total = 0;
  for (const plix_ws_set_t *in : s.in)
    if (in) total += in->count > PLIX_WS_SETSIZE ? PLIX_WS_SETSIZE : in->count;
  const uint32_t start = net_now();
  if (total == 0) {
    // The sleep takes 32-bit counter ticks (about 223 s): a longer
    // time-out is slept in pieces, not cut to what wraps.
    if (timeout_ticks != -1)
      for (uint64_t left = static_cast<uint64_t>(timeout_ticks) * 1000u; left;) {
        const uint32_t step = left > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(left);
        net_task_sleep(step);
        left -= step;
      }
    for (plix_ws_set_t *in : s.in)
      if (in) in->count = 0;
    return 0;
  }
  SockLock l;
  net_socket *waiter = nullptr;
  for (const plix_ws_set_t *in : s.in) {
    if (!in) continue;
    for (uint32_t i = 0; i < in->count && i < PLIX_WS_SETSIZE; ++i) {
      net_socket *so = open_record(in->fd[i]);
      if (!so) {
        NET_DBG("select: invalid socket 0x%x", in->fd[i]);
        return -1;
      }
      if (!so->proto) {
        NET_DBG("select: socket 0x%x without protocol", in->fd[i]);
        return -1;
      }
      if (!waiter) waiter = so;
    }
  }
  for (const plix_ws_set_t *in : s.in) {
    if (!in) continue;
    for (uint32_t i = 0; i < in->count && i < PLIX_WS_SETSIZE; ++i) {
      net_socket *so = open_record(in->fd[i]);
      so->wake_sig = waiter->own_sig;
      if (in == rd) so->rcv.flags |= SB_SEL;
      if (in == wr) so->snd.flags |= SB_SEL;
    }
  }
  const uint32_t deadline = start + static_cast<uint32_t>(timeout_ticks);
  int ready = scan(s);
  while (ready == 0) {
    uint32_t wait = NET_WAIT_FOREVER;
    if (timeout_ticks != -1) {
      const auto left = static_cast<int32_t>(deadline - net_now());
      if (left <= 0) break;
      wait = static_cast<uint32_t>(left);
    }
    so_sleep(waiter, wait, SO_WAKE_SELECT);
    if (!sock_listed(waiter)) {
      ready = -1;
      break;
    }
    ready = scan(s);
  }
  restore(s);
  if (ready < 0) return -1;
  for (int k = 0; k < 3; ++k)
    if (s.in[k]) *s.in[k] = s.out[k];
  return ready;
}

}  // namespace net
