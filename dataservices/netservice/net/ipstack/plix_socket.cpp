// The platform socket API: handles to records, argument checks, and the
// stack's socket calls; the socket sets and select.
//
// Decisions:
//  - A module caller may only name its own module's sockets: another
//    module's handle answers as a handle that matches no socket (-1).
//  - The lookup of a handle and the call run under one hold of lock 4, so
//    a socket closed and its record reused by another in between is never
//    taken for the one named.
#include <cstring>

#include "ipstack_internal.h"
#include "net_raw.h"
#include "net_sockcall.h"
#include "plix_socket.h"
#include "zelt_txm.h"

using namespace net;

namespace {

// The caller's module word: 0 for firmware.
uint32_t caller_word(bool *is_module) {
  rtos_module_instance *inst = nullptr;
  *is_module = zelt_thread_get_module(&inst) == 0 && inst && inst != ZELT_KERNEL_MODULE;
  // The 0 alone does not mark firmware; callers test is_module before they compare the word.
  if (!*is_module) return 0;
  uint32_t id = 0;
  // A module whose id cannot be read gets this word instead of 0, so it is not taken for
  // firmware's.
  if (zelt_module_get_id(inst, &id) != 0) return 0xFFFFFFFFu;
  return id;
}

// The open socket of a handle for this caller (lock 4 held), null none.
net_socket *lookup(int32_t handle) {
  // The result may be used only while lock 4 stays held; after that the record can be closed and
  // reused.
  net_socket *found = nullptr;
  for (net_socket *s = g_sockets; s; s = s->next)
    if (s->handle == handle) found = s;
  if (!found || sock_check(found) != 0) return nullptr;
  bool module = false;
  const uint32_t word = caller_word(&module);
  // Only modules are held to their own sockets; firmware may name any open one.
  if (module && found->owner_module != word) return nullptr;
  return found;
}

// Sockets the raw-socket rule refuses.
bool refused(const net_socket *so) { return raw_refused(so) != 0; }

// Passes -1 through unchanged and treats other negative values as 0. The result is otherwise at
// least 1, so a time-out of 0 becomes one tick. At 19,200 ticks per second, 1000 ms gives 19200
// and 1 ms gives 19.
int32_t ms_to_ticks(int32_t ms) {
  if (ms == -1) return -1;
  if (ms < 0) ms = 0;
  // Multiplied in 64 bits, since the product for a long time-out does not fit in 32; the return
  // line then caps it at 0x7FFFFFFF.
  int64_t t = static_cast<int64_t>(ms) * NET_STACK_TIME_PER_S / 1000;
  if (t == 0) t = 1;
  return t > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(t);
}

// The set calls over a working set.
int32_t ws_set_op(int32_t handle, plix_ws_set_t *set, int op, uint32_t caller_limit) {
  // Returns 1 for a null set and -1 for a handle without a socket. A 1 from op 2 means the handle
  // is in the set, while a 1 from op 1 means it was refused.
  if (!set) return 1;
  SockLock l;
  net_socket *so = lookup(handle);
  if (!so) return -1;
  const auto h = static_cast<uint32_t>(handle);
  // The count comes from the caller's memory, so it is clamped before it is used as an array
  // bound.
  uint32_t n = set->count > PLIX_WS_SETSIZE ? PLIX_WS_SETSIZE : set->count;
  switch (op) {
    case 0: {  // clear
      for (uint32_t i = 0; i < n; ++i)
        if (set->fd[i] == h) {
          // Closes the gap and keeps the order: clearing 7 from 5, 7, 9 moves one entry and leaves
          // 5, 9 with a count of 2.
          std::memmove(&set->fd[i], &set->fd[i + 1], (n - i - 1) * sizeof set->fd[0]);
          set->count = --n;
          break;
        }
      return 0;
    }
    case 1: {  // set
      if (refused(so)) return 1;
      // A handle already in the set is not added twice, so clearing can stop at the first match.
      for (uint32_t i = 0; i < n; ++i)
        if (set->fd[i] == h) return 0;
      // A full set stays as it is, but the answer depends on its kind: 0 for the large set, 1 for
      // the smaller one.
      if (n >= caller_limit) return caller_limit == PLIX_WS_SETSIZE ? 0 : 1;
      set->fd[n] = h;
      set->count = n + 1;
      return 0;
    }
    default:  // is set
      for (uint32_t i = 0; i < n; ++i)
        if (set->fd[i] == h) return 1;
      return 0;
  }
}

// A caller's 68-byte set in a zeroed working set and back.
struct Working {
  // Lets the smaller set share ws_set_op() and sock_select() with the large one. This needs the
  // small record to have the layout of the front part of the large one.
  plix_ws_set_t ws{};
  plix_fd_set_t *user;
  explicit Working(plix_fd_set_t *u) : user(u) {
    if (u) std::memcpy(&ws, u, sizeof *u);
    // Only PLIX_FD_SETSIZE entries were copied in; a larger count would take the zeros behind them
    // for handles.
    if (ws.count > PLIX_FD_SETSIZE) ws.count = PLIX_FD_SETSIZE;
  }
  void back() {
    // Copies the small set's size only, so nothing is written behind the caller's record.
    if (user) std::memcpy(user, &ws, sizeof *user);
  }
};

int32_t fd_op(int32_t handle, plix_fd_set_t *set, int op) {
  if (!set) return 1;
  Working w(set);
  const int32_t rc = ws_set_op(handle, &w.ws, op, PLIX_FD_SETSIZE);
  // A membership test changes nothing, and after a failed call the caller's set stays as it was.
  if (op != 2 && rc == 0) w.back();
  return rc;
}

}  // namespace

extern "C" {

int32_t plix_socket(int32_t family, int32_t type, int32_t protocol) {
  // Bad arguments answer 1, as in most calls below; -1 means that no socket could be made.
  if ((family != 2 && family != 3 && family != 11) || type < 1 || type > 4) return 1;
  net_socket *so = sock_socket(family, type, protocol);
  return so ? so->handle : -1;
}

// Declares lock_ and so in the calling function, so the lock is held until that function returns.
// It expands to several statements and cannot be the body of an if without braces.
#define PLIX_RESOLVE(handle)            \
  SockLock lock_;                       \
  net_socket *so = lookup(handle);      \
  if (!so) return -1

int32_t plix_bind(int32_t handle, const void *address, int32_t length) {
  if (!address || length <= 0) return 1;
  PLIX_RESOLVE(handle);
  return sock_bind(so, address, static_cast<uint32_t>(length));
}

int32_t plix_listen(int32_t handle, int32_t backlog) {
  PLIX_RESOLVE(handle);
  return sock_listen(so, backlog);
}

int32_t plix_accept(int32_t handle, void *address, int32_t *length) {
  // The peer's address is optional, but asking for it needs a length as well.
  if (address && !length) return 1;
  PLIX_RESOLVE(handle);
  net_socket *child = sock_accept(so, address, length);
  return child ? child->handle : -1;
}

int32_t plix_connect(int32_t handle, const void *address, int32_t length) {
  if (!address || length <= 0) return 1;
  PLIX_RESOLVE(handle);
  return sock_connect(so, address, static_cast<uint32_t>(length));
}

int32_t plix_setsockopt(int32_t handle, int32_t level, int32_t name, const void *value,
                        int32_t length) {
  PLIX_RESOLVE(handle);
  return sock_setsockopt(so, level, name, value, length);
}

int32_t plix_getsockopt(int32_t handle, int32_t level, int32_t name, void *value, int32_t *length) {
  PLIX_RESOLVE(handle);
  // Checked after the handle, and answered with -1 where most calls here answer 1.
  if (!value || !length) return -1;
  return sock_getsockopt(so, level, name, value, length);
}

int32_t plix_socketclose(int32_t handle) {
  PLIX_RESOLVE(handle);
  sock_close(so);
  return 0;
}

// Searches the list itself instead of using lookup(), so a socket that sock_check() turns down can
// still report its error. The module rule is therefore repeated below, along with a test for a
// closed handle.
int32_t plix_errno(int32_t handle) {
  SockLock lock_;
  net_socket *found = nullptr;
  for (net_socket *s = g_sockets; s; s = s->next)
    if (s->handle == handle) found = s;
  bool module = false;
  const uint32_t word = caller_word(&module);
  if (!found || (found->state & SS_NOFDREF) || (module && found->owner_module != word)) return -1;
  return sock_errno(found);
}

int32_t plix_recvfrom(int32_t handle, void *buffer, int32_t length, int32_t flags, void *from,
                      int32_t *fromlen) {
  if (!buffer || length < 1) return 1;
  PLIX_RESOLVE(handle);
  // A type 1 socket with an upcall or a type 2 socket with a datagram callback cannot be read by
  // this call.
  if (refused(so) || (so->type == 1 && so->upcall) || (so->type == 2 && so->dgram_cb)) return 1;
  return sock_recvfrom(so, buffer, length, flags, from, fromlen);
}

int32_t plix_recv(int32_t handle, void *buffer, int32_t length, int32_t flags) {
  return plix_recvfrom(handle, buffer, length, flags, nullptr, nullptr);
}

int32_t plix_sendto(int32_t handle, const void *data, int32_t length, int32_t flags, const void *to,
                    int32_t tolen) {
  if (!data || length < 1) return 1;
  PLIX_RESOLVE(handle);
  if (refused(so)) return 1;
  // For these sockets, or with the zero-copy flag, data is not bytes but a pkt_buf that the caller
  // built. length must still be at least 1, but is not passed on.
  if (so->upcall || so->dgram_cb || (flags & PLIX_MSG_ZEROCOPY))
    return sock_send_packet(so, static_cast<pkt_buf *>(const_cast<void *>(data)), flags, to, tolen);
  return sock_sendto(so, data, length, flags, to, tolen);
}

int32_t plix_send(int32_t handle, const void *data, int32_t length, int32_t flags) {
  return plix_sendto(handle, data, length, flags, nullptr, 0);
}

int32_t plix_getpeername(int32_t handle, void *address, int32_t *length) {
  if (!address || !length) return 1;
  PLIX_RESOLVE(handle);
  return sock_getpeername(so, address, length);
}

int32_t plix_getsockname(int32_t handle, void *address, int32_t *length) {
  if (!address || !length) return 1;
  PLIX_RESOLVE(handle);
  return sock_getsockname(so, address, length);
}

int32_t plix_shutdown(int32_t handle, int32_t how) {
  PLIX_RESOLVE(handle);
  return sock_shutdown(so, how);
}

int32_t plix_fd_zero(plix_fd_set_t *set) {
  if (!set) return 1;
  std::memset(set, 0, sizeof *set);
  return 0;
}

int32_t plix_fd_clr(int32_t handle, plix_fd_set_t *set) { return fd_op(handle, set, 0); }
int32_t plix_fd_set(int32_t handle, plix_fd_set_t *set) { return fd_op(handle, set, 1); }
int32_t plix_fd_isset(int32_t handle, plix_fd_set_t *set) { return fd_op(handle, set, 2); }

int32_t plix_select(plix_fd_set_t *rd, plix_fd_set_t *wr, plix_fd_set_t *ex, int32_t timeout_ms) {
  // The sets are worked on as copies. An absent set stays a null pointer for sock_select() and
  // does not turn into an empty set.
  Working r(rd), w(wr), e(ex);
  const int32_t rc = sock_select(rd ? &r.ws : nullptr, wr ? &w.ws : nullptr, ex ? &e.ws : nullptr,
                                 ms_to_ticks(timeout_ms));
  // A result of 0 also writes the sets back; after a negative one they keep what the caller put
  // in.
  if (rc >= 0) {
    r.back();
    w.back();
    e.back();
  }
  return rc;
}

int32_t plix_ws_zero(plix_ws_set_t *set) {
  if (!set) return 1;
  std::memset(set, 0, sizeof *set);
  return 0;
}

int32_t plix_ws_clr(int32_t handle, plix_ws_set_t *set) {
  return ws_set_op(handle, set, 0, PLIX_WS_SETSIZE);
}
int32_t plix_ws_set(int32_t handle, plix_ws_set_t *set) {
  return ws_set_op(handle, set, 1, PLIX_WS_SETSIZE);
}
int32_t plix_ws_isset(int32_t handle, plix_ws_set_t *set) {
  return ws_set_op(handle, set, 2, PLIX_WS_SETSIZE);
}

int32_t plix_select_ws(plix_ws_set_t *rd, plix_ws_set_t *wr, plix_ws_set_t *ex, int32_t timeout_ms) {
  // No copies here: sock_select() gets the caller's own sets.
  return sock_select(rd, wr, ex, ms_to_ticks(timeout_ms));
}

}  // extern "C"
