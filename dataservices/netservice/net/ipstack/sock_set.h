// The scan under select: socket sets of record references, the readiness
// test of one socket for one kind of event, and the scan of a select
// call's three sets.
//
// The caller holds lock 4 throughout; nothing here locks, waits or frees.
// The only state a test consumes is the callback-delivery flag
// SS_CBREADY; a socket found not ready gets SB_SEL on the buffer whose
// wake-ups end the select (the send buffer for writing, the receive
// buffer otherwise), which the select call clears on both buffers when it
// returns.
#ifndef NET_SOCK_SET_H
#define NET_SOCK_SET_H

#include <cstdint>

#include "net_socket.h"

namespace net {

constexpr uint32_t kSockSetEntries = 150;

// Entries are filled from the front; what lies behind count means nothing.
struct sock_set {
  uint32_t count;
  net_socket *entries[kSockSetEntries];
};

// The kinds of sock_ready, in the order the scan visits its sets.
constexpr int kSockReadyExcept = 0;
constexpr int kSockReadyRead = 1;
constexpr int kSockReadyWrite = 2;

// Appends the socket while the set has room (a full set stays as it is);
// no search for duplicates.
void sock_set_add(net_socket *so, sock_set *set);
// 1 when ready for the kind, else 0; any other kind gives 0 and touches
// nothing.
int sock_ready(net_socket *so, int kind);
// Tests every entry of in[0] (read), in[1] (write) and in[2] (exception)
// and appends the ready ones to out[] of the same position, which must be
// empty on entry; returns the number appended (a socket in two sets, or
// twice in one, counts each time).
int sock_set_scan(const sock_set in[3], sock_set out[3]);

}  // namespace net

#endif
