// The select scan's helpers (sock_set.h).
//
// Decision: a receive buffer that holds a record without data bytes (a
// zero-length datagram) is readable as one holding bytes is, since the
// receive that select announces takes that record.
#include "sock_set.h"

namespace net {

namespace {

bool readable(net_socket *so) {
  if (so->rcv.cc > 0 || so->rcv.mb) return true;
  if (so->state & SS_CANTRCVMORE) return true;
  if (so->pending_event) return true;
  if (so->qlen > 0) return true;
  if ((so->upcall || so->dgram_cb) && (so->state & SS_CBREADY)) {
    so->state &= static_cast<uint16_t>(~SS_CBREADY);
    return true;
  }
  return false;
}

bool writable(const net_socket *so) {
  // The high-water mark is one 32-bit word here: its high word is zero.
  if (static_cast<int32_t>(so->snd.hiwat - so->snd.cc) < 0 || so->snd.cc == so->snd.hiwat)
    return false;
  // A send low-water mark (option 0x1003) asks for that much room.
  if (so->snd.hiwat - so->snd.cc < so->snd.lowat) return false;
  return (so->state & SS_ISCONNECTED) || !(so->proto->flags & PR_CONNREQUIRED) ||
         (so->state & SS_CANTSENDMORE);
}

bool exceptional(const net_socket *so) {
  if (so->oobmark || (so->state & SS_RCVATMARK)) return true;
  return so->error != 0 && so->error != SE_WOULDBLOCK && so->error != SE_INPROGRESS;
}

}  // namespace

void sock_set_add(net_socket *so, sock_set *set) {
  if (set->count < kSockSetEntries) set->entries[set->count++] = so;
}

int sock_ready(net_socket *so, int kind) {
  bool ready;
  sock_buf *signalled;
  switch (kind) {
    case kSockReadyRead:
      ready = readable(so);
      signalled = &so->rcv;
      break;
    case kSockReadyWrite:
      ready = writable(so);
      signalled = &so->snd;
      break;
    case kSockReadyExcept:
      ready = exceptional(so);
      signalled = &so->rcv;
      break;
    default:
      return 0;
  }
  if (ready) return 1;
  signalled->flags |= SB_SEL;
  return 0;
}

int sock_set_scan(const sock_set in[3], sock_set out[3]) {
  static constexpr int kKinds[3] = {kSockReadyRead, kSockReadyWrite, kSockReadyExcept};
  int appended = 0;
  for (int k = 0; k < 3; ++k) {
    const auto n = static_cast<int32_t>(in[k].count);
    for (int32_t i = 0; i < n && i < static_cast<int32_t>(kSockSetEntries); ++i) {
      if (!sock_ready(in[k].entries[i], kKinds[k])) continue;
      sock_set_add(in[k].entries[i], &out[k]);
      ++appended;
    }
  }
  return appended;
}

}  // namespace net
