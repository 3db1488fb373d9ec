// Select: the readiness wait over sets of sockets, under plix_select (68-
// byte caller sets) and plix_select_ws (the kernel-call layer's 604-byte
// working sets).
//
// Decisions:
//  - Set entries are the sockets' handles: 32 bits hold them where a
//    record's address would not fit, and a stale entry can never name a
//    record that was freed and reused.
//  - A listening socket is readable while its complete queue is not empty
//    (a once-only flag would hide a second queued connection after one
//    accept); state bit 0x400 is the callback-delivery flag, consumed here.
//  - A socket closed while the select waits ends it with -1, as one found
//    closed at the start does.
#include <cstring>

#include "ipstack_internal.h"
#include "net_raw.h"
#include "net_sockcall.h"
#include "plix_socket.h"

namespace net {

namespace {

// The open record of a handle (lock 4 held), null when none.
net_socket *open_record(uint32_t handle) {
  net_socket *found = nullptr;
  for (net_socket *s = g_sockets; s; s = s->next)
    if (s->handle == static_cast<int32_t>(handle)) found = s;
  return found && sock_check(found) == 0 ? found : nullptr;
}

bool readable(net_socket *so) {
  if (so->rcv.cc > 0 || so->rcv.mb) return true;
  if (so->state & SS_CANTRCVMORE) return true;
  if (so->qlen > 0) return true;
  if ((so->upcall || so->dgram_cb) && (so->state & SS_CBREADY)) {
    so->state &= static_cast<uint16_t>(~SS_CBREADY);
    return true;
  }
  return false;
}

bool writable(const net_socket *so) {
  if (sb_space(&so->snd) == 0) return false;
  return (so->state & SS_ISCONNECTED) || !(so->proto->flags & PR_CONNREQUIRED) ||
         (so->state & SS_CANTSENDMORE);
}

bool exceptional(const net_socket *so) {
  if (so->oobmark || (so->state & SS_RCVATMARK)) return true;
  return so->error != 0 && so->error != SE_INPROGRESS && so->error != SE_WOULDBLOCK;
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

// One scan: -1 when a socket is no longer open.
int scan(Sets &s) {
  int ready = 0;
  for (int k = 0; k < 3; ++k) {
    s.out[k].count = 0;
    const plix_ws_set_t *in = s.in[k];
    if (!in) continue;
    for (uint32_t i = 0; i < in->count && i < PLIX_WS_SETSIZE; ++i) {
      net_socket *so = open_record(in->fd[i]);
      if (!so) return -1;
      const bool r = k == 0 ? readable(so) : k == 1 ? writable(so) : exceptional(so);
      if (r) {
        s.out[k].fd[s.out[k].count++] = in->fd[i];
        ++ready;
      } else if (k == 1) {
        so->snd.flags |= SB_SEL;
      } else {
        so->rcv.flags |= SB_SEL;
      }
    }
  }
  return ready;
}

}  // namespace

int32_t sock_select(plix_ws_set_t *rd, plix_ws_set_t *wr, plix_ws_set_t *ex, int32_t timeout_ticks) {
  Sets s{{rd, wr, ex}, {}};
  uint32_t total = 0;
  for (const plix_ws_set_t *in : s.in)
    if (in) total += in->count > PLIX_WS_SETSIZE ? PLIX_WS_SETSIZE : in->count;
  const uint32_t start = net_now();
  if (total == 0) {
    if (timeout_ticks != -1)
      net_task_sleep(static_cast<uint32_t>(static_cast<uint64_t>(timeout_ticks) * 1000u));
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
