// Sockets over the IPC router (ipc_router_socket.h): each socket is one
// router port plus a receive queue that the port's callbacks fill.
//
// Ownership: a socket record is allocated by ipcr_socket with three holds:
// the socket list's, the router's (dropped by the port's CLOSED event) and
// the creating call's (dropped before it returns). Every call looks the
// socket up under the list mutex and holds it for its duration; the record
// is freed by whoever lets go of the last hold. Queued packets belong to
// the socket until a receive copies and frees them; a peer that leaves
// frees them all. The receive queue is bounded by the router's flow
// control: a sender gets at most IPC_ROUTER_DEFAULT_TX_QUOTA packets ahead
// of our confirmation, which goes out when the reader takes the packet that
// asked for it, so a reader that stops reading stops its senders. A peer
// that ignores flow control, or server notifications nobody reads, meet
// the hard bound kMaxQueued: past it the newest packet is dropped (and its
// sender still released).
//
// Lock order: list mutex, then a socket's mutex. The wait-list mutex is a
// leaf. No socket lock is held across a router call: the router may call
// our callbacks from inside a send (local delivery) on the same thread.
#include "ipc_router_socket.h"

#include <cstring>

#include "ipc_router.h"
#include "memheap.h"
#include "msg.h"
#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using Lock = zelt_pimutex_guard;

constexpr int32_t kSendTimeoutMs = 5000;
constexpr int32_t kRecvWaitForever = -1;
constexpr uint32_t kReadable = 1u, kWritable = 2u;
constexpr uint32_t kWakeBit = 1u;
constexpr uint32_t kMaxQueued = 256;

struct Queued {
  Queued *next;
  ipc_router_packet_type *data;
  uint32_t length;
  ipc_router_address_type src;
  bool confirm;  // the source waits for our confirmation once this is read
};

enum class Peer : int8_t { none = 0, connected = 1, gone = -1 };

struct Sock {
  Sock *prev, *next;
  int32_t number;
  uint32_t type;
  ipc_router_client_type port;
  int32_t refs;
  int32_t send_timeout_ms;
  int32_t recv_timeout_ms;
  Queued *head, *tail;
  uint32_t count;
  zelt_mutex_t m;
  uint32_t open_flags;
  Peer peer_state;
  ipc_router_address_type peer;
  bool control;
  bool filter_on;
  uint32_t filter_service;
  bool port_closed;
};

// One blocked call: the sockets it watches and, for a sender waiting for a
// resume, the destination it waits on.
struct Waiter {
  Waiter *next;
  zelt_signal_t *signal;
  const ipcr_pollfd *entries;
  uint32_t count;
  bool filtered;
  ipc_router_address_type source;
};

zelt_mutex_t g_list, g_wait;
bool g_inited = false;
Sock *g_socks = nullptr;
Waiter *g_waiters = nullptr;
int32_t g_next_number = 0;  // only grows within a boot
// The sockets and their waiters are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_list = g_wait = zelt_mutex_t{};
  g_inited = false;
  g_socks = nullptr;
  g_waiters = nullptr;
  g_next_number = 0;
});

bool same(const ipc_router_address_type &a, const ipc_router_address_type &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

void free_queue(Queued *q) {
  while (q) {
    Queued *n = q->next;
    ipc_router_packet_free(&q->data);
    zelt_free(q);
    q = n;
  }
}

void put(Sock *s) {
  bool last;
  {
    Lock g(g_list);
    last = --s->refs == 0;
  }
  if (!last) return;
  free_queue(s->head);
  zelt_pimutex_destroy(&s->m);
  zelt_free(s);
}

Sock *find(int32_t number) {
  if (!g_inited) return nullptr;
  Lock g(g_list);
  for (Sock *s = g_socks; s; s = s->next)
    if (s->number == number) {
      s->refs++;
      return s;
    }
  return nullptr;
}

// Holds a socket for the scope of a call.
class Held {
 public:
  explicit Held(int32_t number) : s_(find(number)) {}
  ~Held() {
    if (s_) put(s_);
  }
  Sock *operator->() const { return s_; }
  Sock *get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  Sock *s_;
};

void unlist(Sock *s) {
  Lock g(g_list);
  if (s->prev) s->prev->next = s->next;
  else if (g_socks == s) g_socks = s->next;
  else return;  // already off the list
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->refs--;  // the list's hold; the caller still holds one
}

// Every waiter that watches the socket for one of the events (error always
// matches) and whose source filter, if any, is the event's source.
void wake(int32_t number, uint32_t events, const ipc_router_address_type *source) {
  Lock g(g_wait);
  for (Waiter *w = g_waiters; w; w = w->next) {
    if (w->filtered && (!source || !same(w->source, *source))) continue;
    for (uint32_t i = 0; i < w->count; i++)
      if (w->entries[i].socket == number && (w->entries[i].events & events || events & IPCR_POLLERR)) {
        zelt_signal_set(w->signal, kWakeBit);
        break;
      }
  }
}

// A blocked call's entry on the wait list for its scope.
class Waiting {
 public:
  Waiting(const ipcr_pollfd *entries, uint32_t count, const ipc_router_address_type *source) {
    zelt_signal_init(&signal_);
    w_ = {nullptr, &signal_, entries, count, source != nullptr, source ? *source : ipc_router_address_type{}};
    Lock g(g_wait);
    w_.next = g_waiters;
    g_waiters = &w_;
  }
  ~Waiting() {
    {
      Lock g(g_wait);
      for (Waiter **p = &g_waiters; *p; p = &(*p)->next)
        if (*p == &w_) {
          *p = w_.next;
          break;
        }
    }
    zelt_signal_destroy(&signal_);
  }
  // Waits for a wake-up until the deadline (counter ticks; 0 for ever).
  // False once the deadline has passed.
  bool wait(uint64_t deadline) {
    uint32_t bits = 0;
    if (deadline == 0) {
      zelt_signal_wait(&signal_, kWakeBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      return true;
    }
    const uint64_t now = hw_clock_now();
    if (now >= deadline) return false;
    // A wait that runs out ends the call even when a fraction of a kernel
    // tick is left: the kernel cannot wait that long, so asking again
    // would return at once for ever.
    return zelt_signal_wait_timed(&signal_, kWakeBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, deadline - now) !=
           ZELT_ETIMEOUT;
  }
  Waiting(const Waiting &) = delete;
  Waiting &operator=(const Waiting &) = delete;

 private:
  zelt_signal_t signal_{};
  Waiter w_{};
};

uint64_t deadline_after(int32_t ms) {
  return ms < 0 ? 0 : hw_clock_now() + hw::ms_to_ticks(static_cast<uint64_t>(ms));
}

int32_t router_error(int rc) {
  switch (rc) {
    case IPC_ROUTER_STATUS_SUCCESS: return 0;
    case IPC_ROUTER_STATUS_INVALID_PARAM: return IPCR_EINVAL;
    case IPC_ROUTER_STATUS_NO_MEM: return IPCR_ENOMEM;
    case IPC_ROUTER_STATUS_NO_LINK:
    case IPC_ROUTER_STATUS_UNKNOWN_DEST: return IPCR_ENOROUTE;
    case IPC_ROUTER_STATUS_EXISTS: return IPCR_EEXIST;
    case IPC_ROUTER_STATUS_BUSY: return IPCR_EAGAIN;
    default: return IPCR_EFAILED;
  }
}

void enqueue_locked(Sock *s, Queued *q) {
  if (s->tail) s->tail->next = q;
  else s->head = q;
  s->tail = q;
  s->count++;
}

// ---- router callbacks (the router's context: only queue and signal) ------

void on_rx(ipc_router_client_type, void *cb_data, ipc_router_packet_type *msg, ipc_router_address_type *src,
           uint32_t len, int confirm_rx) {
  auto *s = static_cast<Sock *>(cb_data);
  auto *q = static_cast<Queued *>(zelt_malloc(sizeof(Queued)));
  bool queued = false;
  if (q) {
    *q = {nullptr, msg, len, *src, confirm_rx != 0};
    Lock g(s->m);
    if ((s->open_flags & kReadable) && s->count < kMaxQueued) {
      enqueue_locked(s, q);
      queued = true;
    }
  }
  if (!queued) {
    // Dropped; the sender must still be released from its wait.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipcr: packet of %u bytes dropped", (unsigned)len);
    ipc_router_packet_free(&msg);
    zelt_free(q);
    if (confirm_rx) ipc_router_core_confirm_rx(s->port, src);
    return;
  }
  wake(s->number, kReadable, src);
}

void on_event(ipc_router_client_type, void *cb_data, uint32_t event, ipc_router_event_info_type *info) {
  auto *s = static_cast<Sock *>(cb_data);
  if (event == IPC_ROUTER_EVENT_CLOSED) {
    put(s);
    return;
  }
  switch (event) {
    case IPC_ROUTER_EVENT_NEW_SERVER:
    case IPC_ROUTER_EVENT_REMOVE_SERVER: {
      const ipc_router_server_entry_type &e = info->server;
      {
        Lock g(s->m);
        if (!(s->open_flags & kReadable) || !s->control) return;
        if (s->filter_on && s->filter_service != e.name.service) return;
      }
      uint8_t body[IPCR_NOTIFY_SIZE];
      const uint32_t w[5] = {event, e.name.service, e.name.instance, e.addr.node_id, e.addr.port_id};
      for (int i = 0; i < 5; i++) ipcr_put32(body + 4 * i, w[i]);
      ipc_router_packet_type *p = nullptr;
      auto *q = static_cast<Queued *>(zelt_malloc(sizeof(Queued)));
      if (!q || ipc_router_packet_copy_payload(&p, body, IPCR_NOTIFY_SIZE) != IPCR_NOTIFY_SIZE) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipcr: no memory, server notification dropped");
        ipc_router_packet_free(&p);
        zelt_free(q);
        return;
      }
      *q = {nullptr, p, IPCR_NOTIFY_SIZE, {ipc_router_local_node_id, IPC_ROUTER_CONTROL_PORT}, false};
      {
        Lock g(s->m);
        if (s->count >= kMaxQueued) {
          ipc_router_packet_free(&q->data);
          zelt_free(q);
          return;
        }
        enqueue_locked(s, q);
      }
      wake(s->number, kReadable, nullptr);
      return;
    }
    case IPC_ROUTER_EVENT_REMOVE_CLIENT: {
      Queued *dropped = nullptr;
      {
        Lock g(s->m);
        if (!(s->open_flags & kReadable) || s->peer_state != Peer::connected || !same(s->peer, info->client))
          return;
        s->peer_state = Peer::gone;
        s->peer = {};
        dropped = s->head;
        s->head = s->tail = nullptr;
        s->count = 0;
      }
      free_queue(dropped);
      wake(s->number, IPCR_POLLERR, nullptr);
      return;
    }
    case IPC_ROUTER_EVENT_RESUME_TX: {
      {
        Lock g(s->m);
        if (!(s->open_flags & kReadable)) return;
      }
      const ipc_router_address_type dest = info->client;
      wake(s->number, kWritable, &dest);
      return;
    }
    default: return;
  }
}

// ---- address checks -------------------------------------------------------

constexpr uint32_t kAcceptPort = 1u << IPCR_ADDR_PORT, kAcceptName = 1u << IPCR_ADDR_NAME;

// Checks an address for bind, connect and send against the kinds the
// operation accepts; fills kind and the two words.
int32_t ipc_sockaddr_check(const uint8_t *addr, uint32_t len, uint32_t accept, uint32_t *kind, uint32_t *a, uint32_t *b) {
  if (!addr || len != IPCR_ADDR_SIZE) return IPCR_EINVAL;
  uint32_t family = 0;
  ipcr_addr_decode(addr, len, &family, kind, a, b);
  if (family != IPCR_AF) return IPCR_EAFNOSUPPORT;
  if (*kind > IPCR_ADDR_NAME || !(accept & (1u << *kind))) return IPCR_EOPNOTSUPP;
  return 0;
}

}  // namespace

extern "C" {

void ipc_router_locks_init(void) {
  // Once for the life of the system: the flag stays set, so a second call
  // (a later start of the router, a test's boot) never makes a lock again
  // under sockets that hold or wait on it.
  if (g_inited) return;
  g_inited = true;
  zelt_pimutex_init(&g_list);
  zelt_pimutex_init(&g_wait);
}

void ipc_router_socket_init(void) {
  ipc_router_locks_init();
  Lock g(g_list);
  g_socks = nullptr;
  g_waiters = nullptr;
}

void ipcr_addr_port(uint8_t out[IPCR_ADDR_SIZE], uint32_t node, uint32_t port) {
  std::memset(out, 0, IPCR_ADDR_SIZE);
  ipcr_put16(out, IPCR_AF);
  out[2] = IPCR_ADDR_PORT;
  ipcr_put32(out + 8, node);
  ipcr_put32(out + 12, port);
}

void ipcr_addr_name(uint8_t out[IPCR_ADDR_SIZE], uint32_t service, uint32_t instance) {
  ipcr_addr_port(out, service, instance);
  out[2] = IPCR_ADDR_NAME;
}

int ipcr_addr_decode(const uint8_t *addr, uint32_t len, uint32_t *family, uint32_t *kind, uint32_t *a,
                     uint32_t *b) {
  if (!addr || len < IPCR_ADDR_SIZE) return IPCR_EINVAL;
  if (family) *family = ipcr_le16(addr);
  if (kind) *kind = addr[2];
  if (a) *a = ipcr_le32(addr + 8);
  if (b) *b = ipcr_le32(addr + 12);
  return 0;
}

int32_t ipcr_socket(uint32_t family, uint32_t type, uint32_t) {
  if (family != IPCR_AF) return IPCR_EAFNOSUPPORT;
  if (type != IPCR_SOCK_DGRAM && type != IPCR_SOCK_SEQPACKET) return IPCR_EOPNOTSUPP;
  if (!g_inited) return IPCR_EFAILED;
  auto *s = static_cast<Sock *>(zelt_malloc(sizeof(Sock)));
  if (!s) return IPCR_ENOMEM;
  std::memset(static_cast<void *>(s), 0, sizeof(Sock));
  s->type = type;
  s->refs = 3;  // list, router, this call
  s->send_timeout_ms = kSendTimeoutMs;
  s->recv_timeout_ms = kRecvWaitForever;
  s->open_flags = kReadable | kWritable;
  zelt_pimutex_init(&s->m);
  {
    Lock g(g_list);
    s->number = g_next_number++;
  }
  const int rc = ipc_router_core_open(&s->port, 0, on_rx, s, on_event, s);
  if (rc != IPC_ROUTER_STATUS_SUCCESS) {
    zelt_pimutex_destroy(&s->m);
    zelt_free(s);
    return router_error(rc);
  }
  const int32_t number = s->number;
  {
    Lock g(g_list);
    s->next = g_socks;
    if (g_socks) g_socks->prev = s;
    g_socks = s;
  }
  put(s);
  return number;
}

int32_t ipcr_bind(int32_t sock, const uint8_t *addr, uint32_t len) {
  uint32_t kind = 0;
  ipc_router_name_type name{};
  const int32_t bad = ipc_sockaddr_check(addr, len, kAcceptName, &kind, &name.service, &name.instance);
  if (bad) return bad;
  Held s(sock);
  if (!s) return IPCR_EBADF;
  return router_error(ipc_router_core_reg_server(s->port, &name));
}

int32_t ipcr_connect(int32_t sock, const uint8_t *addr, uint32_t len) {
  uint32_t kind = 0, node = 0, port = 0;
  if (const int32_t bad = ipc_sockaddr_check(addr, len, kAcceptPort, &kind, &node, &port)) return bad;
  Held s(sock);
  if (!s) return IPCR_EBADF;
  Lock g(s->m);
  if (s->peer_state == Peer::connected) return IPCR_EISCONN;
  s->peer_state = Peer::connected;
  s->peer = {node, port};
  return 0;
}

int32_t ipcr_setsockopt(int32_t sock, int32_t level, int32_t name, const void *value, uint32_t len) {
  Held s(sock);
  if (!s) return IPCR_EBADF;
  if (!value || len < 4) return IPCR_EINVAL;
  uint32_t v = 0;
  std::memcpy(&v, value, 4);
  Lock g(s->m);
  if (level == IPCR_SOL_ROUTER && name == IPCR_SO_CONTROL_PORT) {
    if (s->filter_on || s->count != 0) return IPCR_EOPNOTSUPP;
    s->control = true;
    return 0;
  }
  if (level == IPCR_SOL_ROUTER && name == IPCR_SO_SERVICE_FILTER && s->control) {
    s->filter_on = true;
    s->filter_service = v;
    return 0;
  }
  if (level == IPCR_SOL_SOCKET && name == IPCR_SO_RCVTIMEO) {
    s->recv_timeout_ms = static_cast<int32_t>(v);
    return 0;
  }
  if (level == IPCR_SOL_SOCKET && name == IPCR_SO_SNDTIMEO) {
    s->send_timeout_ms = static_cast<int32_t>(v);
    return 0;
  }
  return IPCR_EOPNOTSUPP;
}

int32_t ipcr_shutdown(int32_t sock, int32_t how) {
  Held s(sock);
  if (!s) return IPCR_EBADF;
  uint32_t clear = 0;
  if (how == IPCR_SHUT_RD) clear = kReadable;
  else if (how == IPCR_SHUT_WR) clear = kWritable;
  else if (how == IPCR_SHUT_RDWR) clear = kReadable | kWritable;
  else return IPCR_EINVAL;
  bool close_port = false;
  {
    Lock g(s->m);
    s->open_flags &= ~clear;
    if (s->open_flags == 0 && !s->port_closed) close_port = s->port_closed = true;
  }
  if (close_port) {
    unlist(s.get());
    ipc_router_core_close(s->port);  // its CLOSED event drops the router's hold
  }
  wake(sock, IPCR_POLLERR, nullptr);  // blocked callers see the socket gone
  return 0;
}

int32_t ipcr_close(int32_t sock) { return ipcr_shutdown(sock, IPCR_SHUT_RDWR); }

int32_t ipcr_recvfrom(int32_t sock, void *buf, uint32_t len, uint32_t flags, uint8_t *addr, uint32_t *addr_len) {
  if ((len && !buf) || (addr && !addr_len) || (addr && *addr_len < IPCR_ADDR_SIZE)) return IPCR_EINVAL;
  if (addr_len) *addr_len = IPCR_ADDR_SIZE;
  Held s(sock);
  if (!s) return IPCR_EBADF;
  bool dont_wait = (flags & IPCR_MSG_DONTWAIT) != 0;
  int32_t timeout_ms;
  {
    Lock g(s->m);
    timeout_ms = s->recv_timeout_ms;
    if (!(s->open_flags & kReadable)) return IPCR_EOPNOTSUPP;
  }
  if (timeout_ms == 0 && flags == 0) dont_wait = true;
  const ipcr_pollfd watch{sock, kReadable, 0};
  const uint64_t deadline = deadline_after(timeout_ms);
  Waiting waiting(&watch, 1, nullptr);
  for (;;) {
    Queued *q = nullptr;
    {
      Lock g(s->m);
      if (s->head) {
        Queued *h = s->head;
        const uint32_t full = h->length;
        if (flags & IPCR_MSG_PEEK) return static_cast<int32_t>(full);
        if (full > len && !(flags & IPCR_MSG_TRUNC)) return IPCR_EMSGSIZE;
        s->head = h->next;
        if (!s->head) s->tail = nullptr;
        s->count--;
        q = h;
      } else if (s->peer_state == Peer::gone) {
        return IPCR_EPIPE;
      } else if (!(s->open_flags & kReadable)) {
        return IPCR_EOPNOTSUPP;
      }
    }
    if (q) {
      const uint32_t n = q->length < len ? q->length : len;
      if (n) ipc_router_packet_read(&q->data, buf, n);
      ipc_router_packet_free(&q->data);
      if (q->confirm) ipc_router_core_confirm_rx(s->port, &q->src);
      if (addr) ipcr_addr_port(addr, q->src.node_id, q->src.port_id);
      const int32_t full = static_cast<int32_t>(q->length);
      zelt_free(q);
      return full;
    }
    if (dont_wait) return IPCR_EAGAIN;
    if (!waiting.wait(deadline)) return IPCR_ETIMEDOUT;
  }
}

int32_t ipcr_recv(int32_t sock, void *buf, uint32_t len, uint32_t flags) {
  return ipcr_recvfrom(sock, buf, len, flags, nullptr, nullptr);
}

int32_t ipcr_sendto(int32_t sock, const void *buf, uint32_t len, uint32_t flags, const uint8_t *addr,
                    uint32_t addr_len) {
  if (len && !buf) return IPCR_EINVAL;
  uint32_t kind = IPCR_ADDR_PORT, a = 0, b = 0;
  if (addr || addr_len) {
    const int32_t bad = ipc_sockaddr_check(addr, addr_len, kAcceptPort | kAcceptName, &kind, &a, &b);
    if (bad) return bad;
  }
  Held s(sock);
  if (!s) return IPCR_EBADF;
  int32_t timeout_ms;
  {
    Lock g(s->m);
    if (!(s->open_flags & kWritable)) return IPCR_EOPNOTSUPP;
    if (!addr) {
      if (s->peer_state == Peer::gone) return IPCR_EPIPE;
      if (s->peer_state != Peer::connected) return IPCR_EINVAL;
      a = s->peer.node_id;
      b = s->peer.port_id;
    }
    timeout_ms = s->send_timeout_ms;
  }
  static const uint8_t kEmpty = 0;
  const void *data = len ? buf : &kEmpty;
  if (kind == IPCR_ADDR_NAME) {
    const ipc_router_name_type name{a, b};
    const int rc = ipc_router_core_send_to_name(s->port, &name, data, len);
    return rc == IPC_ROUTER_STATUS_SUCCESS ? static_cast<int32_t>(len) : router_error(rc);
  }
  const ipc_router_address_type dest{a, b};
  const ipcr_pollfd watch{sock, kWritable, 0};
  const uint64_t deadline = deadline_after(timeout_ms);
  // Listed before the first try, so that a resume arriving between a busy
  // answer and the wait is not missed.
  Waiting waiting(&watch, 1, &dest);
  for (;;) {
    const int rc = ipc_router_core_send(s->port, &dest, data, len);
    if (rc == IPC_ROUTER_STATUS_SUCCESS) return static_cast<int32_t>(len);
    if (rc != IPC_ROUTER_STATUS_BUSY) return router_error(rc);
    if (flags & IPCR_MSG_DONTWAIT) return IPCR_EAGAIN;
    if (!waiting.wait(deadline)) return IPCR_ETIMEDOUT;
    Lock g(s->m);
    if (!(s->open_flags & kWritable)) return IPCR_EOPNOTSUPP;
    if (!addr && s->peer_state == Peer::gone) return IPCR_EPIPE;
  }
}

int32_t ipcr_send(int32_t sock, const void *buf, uint32_t len, uint32_t flags) {
  return ipcr_sendto(sock, buf, len, flags, nullptr, 0);
}

int32_t ipcr_poll(ipcr_pollfd *entries, uint32_t count, int32_t timeout_ms) {
  if (count && !entries) return IPCR_EINVAL;
  const uint64_t deadline = deadline_after(timeout_ms);
  Waiting waiting(entries, count, nullptr);
  for (;;) {
    int32_t ready = 0;
    for (uint32_t i = 0; i < count; i++) {
      ipcr_pollfd &e = entries[i];
      e.revents = 0;
      if (e.socket < 0) continue;
      Held s(e.socket);
      if (!s) {
        e.revents = IPCR_POLLNVAL;
        return IPCR_EBADF;
      }
      Lock g(s->m);
      if (s->peer_state == Peer::gone || s->open_flags == 0) {
        e.revents = IPCR_POLLERR;
      } else {
        if ((e.events & kReadable) && s->head) e.revents |= kReadable;
        if ((e.events & kWritable) && (s->open_flags & kWritable)) e.revents |= kWritable;
      }
      if (e.revents) ready++;
    }
    if (ready || timeout_ms == 0) return ready;
    if (!waiting.wait(deadline)) return 0;
  }
}

int32_t ipcr_lookup(uint32_t service, uint8_t *addrs, uint32_t *instances, uint32_t *count, uint32_t) {
  if (!count || (*count && !addrs)) return IPCR_EINVAL;
  constexpr uint32_t kBatch = 32;
  ipc_router_server_entry_type found[kBatch];
  const ipc_router_name_type name{service, 0};
  uint32_t filled = *count < kBatch ? *count : kBatch, total = 0;
  ipc_router_core_find_all_servers(nullptr, &name, found, &filled, &total, 0);
  for (uint32_t i = 0; i < filled; i++) {
    ipcr_addr_port(addrs + i * IPCR_ADDR_SIZE, found[i].addr.node_id, found[i].addr.port_id);
    if (instances) instances[i] = found[i].name.instance;
  }
  *count = filled;
  return static_cast<int32_t>(total);
}

uint32_t ipcr_port_id(int32_t sock) {
  Held s(sock);
  return s ? ipc_router_core_port_id(s->port) : 0;
}

uint32_t ipcr_socket_count(void) {
  if (!g_inited) return 0;
  Lock g(g_list);
  uint32_t n = 0;
  for (Sock *s = g_socks; s; s = s->next) n++;
  return n;
}

}  // extern "C"
