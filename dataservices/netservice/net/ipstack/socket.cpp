// Socket records, the protocol switch, listen queues and socket buffers.
#include <atomic>
#include <cstring>

#include "ipstack_internal.h"
#include "net_console.h"
#include "net_mcast.h"
#include "net_socket.h"
#include "net_ssl.h"
#include "rtos/rtos.h"
#include "zelt_txm.h"

namespace net {

// Keeps each open socket as a record on one linked list and carries it from creation through
// listen queues and connection states to its release. so_create and so_new_conn link a record and
// let the protocol's usrreq attach to it; received data is queued in its sock_buf as mbuf records,
// and so_sleep and so_wakeup bring waiting callers and the protocol side together. List, queues
// and buffers are shared state under the stack's lock, which functions that walk them without
// locking expect their caller to hold. sofree releases a record once its pcb is gone and
// SS_NOFDREF is set, with g_dead holding those that callers still slept on. The last part joins
// the secure-socket service to the sockets through a table of hooks.
net_socket *g_sockets;
uint32_t g_tcp_wscale_shift;
uint32_t g_tcp_initial_cwnd = 2920;

namespace {

// Size of a socket record (a stack setting; at least the record itself).
constexpr uint32_t kSocketBytes = sizeof(net_socket) > 200 ? sizeof(net_socket) : 200;

// A type's row is at index type - 1, so type 1 with protocol 6 is row 0. The ops stay empty until
// sock_proto_register fills them in.
protosw g_protosw[4] = {
    {1, 6, PR_CONNREQUIRED | PR_WANTRCVD, {}},
    {2, 17, PR_ATOMIC | PR_ADDR, {}},
    {3, 255, PR_ATOMIC | PR_ADDR, {}},
    {4, 254, PR_ATOMIC, {}},
};

sock_figures g_fig;

// Senders waiting for packet buffers: their wake signals, woken when
// buffers return (so_pkt_returned). Bounded: a sender that finds the table
// full polls every 10 ms instead.
constexpr int kPktWaiters = 32;
// A null entry is a free place. The lock guards the entries, and the count beside it lets
// so_pkt_returned leave early, without the lock, when nobody waits.
zelt_signal_t *g_pkt_waiter[kPktWaiters];
std::atomic<int> g_pkt_waiting{0};
zelt_mutex_t *g_pkt_waiter_lock;

zelt_mutex_t *pkt_waiter_lock() { return g_pkt_waiter_lock; }

// Returns the index of the place taken, which has to go back through pkt_waiter_remove, or -1 when
// the table is full or the lock does not exist yet.
int pkt_waiter_add(zelt_signal_t *s) {
  zelt_mutex_t *m = pkt_waiter_lock();
  if (!m) return -1;
  zelt_lock_guard g(m);
  for (int i = 0; i < kPktWaiters; ++i)
    if (!g_pkt_waiter[i]) {
      g_pkt_waiter[i] = s;
      g_pkt_waiting.fetch_add(1);
      return i;
    }
  return -1;
}

void pkt_waiter_remove(int slot) {
  // A sender that got no place passes -1, and the count must not drop for it.
  if (slot < 0) return;
  zelt_lock_guard g(pkt_waiter_lock());
  g_pkt_waiter[slot] = nullptr;
  g_pkt_waiting.fetch_sub(1);
}

void unlink_from_list(net_socket *so) {
  for (net_socket **pp = &g_sockets; *pp; pp = &(*pp)->next)
    if (*pp == so) {
      *pp = so->next;
      so->next = nullptr;
      return;
    }
}

void free_record(net_socket *so) {
  net_signal_destroy(so->own_sig);
  NP_FREE(so);
}

// Records freed while callers slept on them (lock 4).
net_socket *g_dead;
// Called first by so_create and sofree, so a record that so_sleep put on the dead list stays
// readable after the sleep until one of them runs.
void reap_dead() {
  while (g_dead) {
    net_socket *so = g_dead;
    g_dead = so->next;
    free_record(so);
  }
}

// The first mbuf of the last record.
mbuf *last_record(sock_buf *sb) {
  mbuf *r = sb->mb;
  while (r && r->rec_next) r = r->rec_next;
  return r;
}

// Frees the buffer's first mbuf, keeping the record links.
void drop_first(sock_buf *sb) { m_free(sb_take_first(sb)); }

// False stands for firmware or a failed thread lookup. A module whose id cannot be read still
// gives true, with id 0xFFFFFFFF, so it does not pass as firmware's 0.
bool caller_module(uint32_t *id) {
  rtos_module_instance *inst = nullptr;
  if (zelt_thread_get_module(&inst) != 0 || !inst || inst == ZELT_KERNEL_MODULE) return false;
  return zelt_module_get_id(inst, id) == 0 || (*id = 0xFFFFFFFFu, true);
}

// Owner words of a new socket: 0 for firmware callers; -1 when a module
// caller cannot be looked up.
int owner_words(uint32_t *module, uint32_t *info) {
  *module = *info = 0;
  rtos_module_instance *inst = nullptr;
  // Stricter than caller_module: a failed lookup makes so_create fail rather than record a
  // doubtful owner.
  if (zelt_thread_get_module(&inst) != 0) return -1;
  if (!inst || inst == ZELT_KERNEL_MODULE) return 0;
  uint32_t id = 0;
  if (caller_module_info_get(&id, &inst) != 0) return -1;
  *module = id;
  *info = 1;
  return 0;
}

// A zeroed record with a fresh handle, on the open-socket list.
net_socket *new_record() {
  // Drawn before the allocation, so a failure of either step leaves nothing to undo. Once listed,
  // the record has to leave through sofree.
  const int32_t handle = sock_new_handle();
  if (handle < 0) return nullptr;
  auto *so = static_cast<net_socket *>(NP_ALLOC(kSocketBytes));
  if (!so) return nullptr;
  so->handle = handle;
  so->next = g_sockets;
  g_sockets = so;
  return so;
}

}  // namespace

// The rest of the same record inherits rec_next; without a rest, the following record moves to the
// front. The buffer must not be empty, and sb->cc is left to the caller.
mbuf *sb_take_first(sock_buf *sb) {
  mbuf *m = sb->mb;
  mbuf *next = m->chain_next;
  if (next) {
    next->rec_next = m->rec_next;
    sb->mb = next;
  } else {
    sb->mb = m->rec_next;
  }
  m->chain_next = m->rec_next = nullptr;
  return m;
}

void m_sync_pkt(mbuf *m) {
  // A packet with further references keeps its own start and length, since its other holders share
  // them.
  if (m->pkt && m->pkt->refs == 1) {
    m->pkt->data = m->data;
    m->pkt->len = m->pkt->total_len = m->len;
  }
}

bool sock_is_if_addr(uint32_t a) {
  // Without this test, address 0 would match a slot whose ip_addr is still 0.
  if (!a) return false;
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (slots[i] && slots[i]->ip_addr == a) return true;
  return false;
}

// Compares addresses and does not read through so, so it can be asked about a record that may
// already have been freed.
bool sock_listed(const net_socket *so) {
  for (const net_socket *s = g_sockets; s; s = s->next)
    if (s == so) return true;
  return false;
}

sock_ip_opts *sock_ip_opts_get(net_socket *so) {
  // Allocated on first use and kept until sofree. Null means no memory; a later call tries again.
  if (!so->ip_opts) {
    so->ip_opts = static_cast<sock_ip_opts *>(NP_ALLOC(sizeof(sock_ip_opts)));
    if (!so->ip_opts) return nullptr;
    so->ip_opts->ttl = 64;
    so->ip_opts->opt15 = 0xFFFFFFFFu;
  }
  return so->ip_opts;
}

// Maps -20 to 18, for example. A negative code outside the table becomes SE_NOSUPPORT, and zero or
// a positive value passes unchanged.
int32_t sock_err_translate(int32_t code) {
  if (code >= 0) return code;
  static const int32_t kPairs[][2] = {{-10, 11}, {-12, 4},  {-20, 18}, {-21, 1},
                                      {-22, 18}, {-24, 2},  {-25, 11}, {-30, 27},
                                      {-31, 30}, {-33, 30}, {-34, 30}};
  for (const auto &p : kPairs)
    if (p[0] == code) return p[1];
  return SE_NOSUPPORT;
}

void sock_layer_reset() {
  g_sockets = nullptr;
  g_dead = nullptr;
  g_fig = sock_figures{};
  std::memset(g_pkt_waiter, 0, sizeof g_pkt_waiter);
  g_pkt_waiting.store(0);
  // Until this lock exists pkt_waiter_add returns -1, and sb_wait falls back to polling.
  g_pkt_waiter_lock = net_mutex_create();
  g_tcp_wscale_shift = 0;
  g_tcp_initial_cwnd = 2920;
  for (protosw &pr : g_protosw) pr.ops = protosw_ops{};
}

// ---- protocol switch ----

int sock_proto_register(int type, const protosw_ops &ops) {
  if (type < 1 || type > 4) return -1;
  protosw &pr = g_protosw[type - 1];
  // Stored before init runs, so init already finds its row filled in.
  pr.ops = ops;
  if (pr.ops.init) pr.ops.init();
  return 0;
}

const protosw *sock_proto_of_type(int type) {
  if (type < 1 || type > 4) return nullptr;
  return &g_protosw[type - 1];
}

// A protocol number is accepted for types 3 and 4 alone: (2, 1, 0) finds row 0, but (2, 1, 6)
// gives null although that row carries 6.
const protosw *pffindproto(int family, int type, int protocol) {
  if (family != 2 && family != 3) return nullptr;
  if (type < 1 || type > 4) return nullptr;
  if (protocol != 0 && type != 3 && type != 4) return nullptr;
  return &g_protosw[type - 1];
}

// ---- lookups and handles ----

net_socket *sock_from_handle(int32_t handle) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_socket *found = nullptr;
  for (net_socket *so = g_sockets; so; so = so->next)
    if (so->handle == handle) found = so;
  net_res_unlock(NET_RES_NET);
  return found;
}

// Gives -1 for a null, unlisted or closing (SS_NOFDREF) socket. The pointer is looked up in the
// list before anything is read through it; the caller holds the lock for the walk.
int sock_check(const net_socket *so) {
  if (!so) return -1;
  for (const net_socket *s = g_sockets; s; s = s->next)
    if (s == so) return (s->state & SS_NOFDREF) ? -1 : 0;
  return -1;
}

int sock_owner_match(int32_t handle, uint32_t module) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  int rc = -1;
  for (net_socket *so = g_sockets; so; so = so->next)
    if (so->handle == handle) rc = so->owner_module == module ? 0 : -1;
  net_res_unlock(NET_RES_NET);
  return rc;
}

int sock_owner_check(int32_t handle) {
  uint32_t id = 0;
  // Firmware compares as module 0, the value owner_words stores for its sockets.
  if (!caller_module(&id)) id = 0;
  return sock_owner_match(handle, id);
}

int32_t sock_new_handle() {
  // Bounded: a random source that keeps failing makes creation fail
  // rather than spin.
  for (int tries = 0; tries < 1024; ++tries) {
    const auto h = static_cast<int32_t>(secure_random_u32());
    // Handles are positive, which leaves -1 free to mean failure; about half of the draws are
    // skipped here.
    if (h <= 0) continue;
    bool used = false;
    for (net_socket *so = g_sockets; so && !used; so = so->next) used = so->handle == h;
    if (!used) return h;
  }
  return -1;
}

uint32_t sock_count() {
  uint32_t n = 0;
  for (net_socket *so = g_sockets; so; so = so->next) ++n;
  return n;
}

// Reads without the lock, so the difference is approximate while sockets come and go.
// sock_figures_get counts the list under the lock instead.
void sock_figures_peek(sock_figures *out) {
  out->created = __atomic_load_n(&g_fig.created, __ATOMIC_RELAXED);
  out->freed = __atomic_load_n(&g_fig.freed, __ATOMIC_RELAXED);
  out->dgram_queue_drops = __atomic_load_n(&g_fig.dgram_queue_drops, __ATOMIC_RELAXED);
  out->open_sockets = out->created - out->freed;
}

void sock_figures_get(sock_figures *out) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  *out = g_fig;
  out->open_sockets = sock_count();
  net_res_unlock(NET_RES_NET);
}

// ---- records ----

net_socket *so_create(int family, int type, int protocol) {
  reap_dead();
  const protosw *pr = pffindproto(family, type, protocol);
  if (!pr) return nullptr;
  uint32_t module = 0, info = 0;
  if (owner_words(&module, &info) != 0) return nullptr;
  net_socket *so = new_record();
  if (!so) return nullptr;
  so->options = SO_DEFAULT_OPTIONS;
  so->family = static_cast<uint32_t>(family);
  so->type = static_cast<uint8_t>(type);
  so->proto = pr;
  so->snd.flags = SB_NOPKTLEN;
  so->owner_module = module;
  so->owner_info = info;
  ++g_fig.created;
  so->request = PRU_ATTACH;
  // A row whose protocol has not registered fails with SE_NOTCONN and takes the same way out as a
  // refused attach.
  const int rc = pr->ops.usrreq ? pr->ops.usrreq(so, PRU_ATTACH, nullptr, nullptr, protocol) : SE_NOTCONN;
  if (rc != 0) {
    // sofree acts only on a record that has SS_NOFDREF set and no pcb, so both are arranged before
    // the call.
    so->state |= SS_NOFDREF;
    so->pcb = nullptr;
    sofree(so);
    return nullptr;
  }
  so->own_sig = net_signal_create();
  if (!so->own_sig) {
    sb_release(&so->snd);
    so->request = PRU_DETACH;
    so->state |= SS_NOFDREF;
    // usrreq needs no test, as a missing one would have failed the attach above.
    if (so->pcb) pr->ops.usrreq(so, PRU_DETACH, nullptr, nullptr, 0);
    // The detach frees the record; one the protocol left is freed here.
    if (sock_listed(so)) {
      so->pcb = nullptr;
      sofree(so);
    }
    return nullptr;
  }
  so->wake_sig = so->own_sig;
  return so;
}

void sofree(net_socket *so) {
  reap_dead();
  // The protocol's pcb and the handle's user each hold the record; whichever lets go last makes
  // the call that frees it.
  if (so->pcb || !(so->state & SS_NOFDREF)) return;
  if (!sock_listed(so)) return;  // already freed
  // A child still queued on a listener has to leave first, or the listener would keep a link to
  // freed memory.
  if (so->head) {
    if (!so_qremove(so, 0) && !so_qremove(so, 1)) net_panic("sofree: not on its queue");
  }
  sbflush(&so->snd);
  sb_release(&so->snd);
  // sbflush panics on a locked buffer, so the mark goes first.
  so->rcv.flags &= static_cast<uint16_t>(~SB_LOCK);
  sbflush(&so->rcv);
  sb_release(&so->rcv);
  ip_mc_sock_free(so);  // its groups' references go with it
  ip6_mc_sock_free(so);
  NP_FREE(so->ip_opts);
  so->ip_opts = nullptr;
  unlink_from_list(so);
  ++g_fig.freed;
  plix_ssl_socket_closed(so);
  if (so->sleepers) {
    // Callers asleep on it still hold the record: the last one frees it.
    so->unlisted = 1;
    // so_sleep waits on wake_sig when there is one and on own_sig otherwise, so both are set where
    // they differ.
    net_signal_set(so->wake_sig ? so->wake_sig : so->own_sig, SO_WAKE_ALL);
    if (so->wake_sig != so->own_sig) net_signal_set(so->own_sig, SO_WAKE_ALL);
    return;
  }
  free_record(so);
}

// A which of 0 means the incomplete queue (q0), anything else the completed one (q). Each queue is
// a ring whose last entry points back to the listener; an empty one has null or the listener
// itself as its first link.
void so_qinsert(net_socket *head, net_socket *so, int which) {
  so->head = head;
  net_socket *net_socket::*link = which ? &net_socket::q : &net_socket::q0;
  net_socket *at = head;
  while (at->*link && at->*link != head) at = at->*link;
  at->*link = so;
  so->*link = head;
  if (which) ++head->qlen;
  else ++head->q0len;
  so->queued_at = net_now();
}

// Returns 0 and leaves so->head set when the socket is not on that queue, which lets sofree try
// one queue and then the other.
int so_qremove(net_socket *so, int which) {
  net_socket *head = so->head;
  if (!head) return 0;
  net_socket *net_socket::*link = which ? &net_socket::q : &net_socket::q0;
  for (net_socket *at = head; at->*link && at->*link != head; at = at->*link) {
    if (at->*link != so) continue;
    at->*link = so->*link;
    so->*link = nullptr;
    if (which) --head->qlen;
    else --head->q0len;
    so->head = nullptr;
    return 1;
  }
  return 0;
}

net_socket *so_new_conn(net_socket *head) {
  // Both queues together may pass qlimit by half. With qlimit 5 the bound is 7: a child is still
  // taken when 7 are queued, making 8, and refused at 8.
  if (head->q0len + head->qlen > head->qlimit * 3 / 2) return nullptr;
  net_socket *so = new_record();
  if (!so) return nullptr;
  so->type = head->type;
  so->options = head->options & ~SO_LISTENMARK;
  so->linger = head->linger;
  // No caller holds the child's handle yet, so it starts with SS_NOFDREF. This is also what lets
  // sofree release it when the attach fails.
  so->state = static_cast<uint16_t>(head->state | SS_NOFDREF);
  so->proto = head->proto;
  so->owner_module = head->owner_module;
  so->owner_info = head->owner_info;
  so->snd.flags = SB_NOPKTLEN;
  so->snd.timeout = head->snd.timeout;
  so->rcv.timeout = head->rcv.timeout;
  so->family = head->family;
  so_qinsert(head, so, 0);
  ++g_fig.created;
  so->request = PRU_ATTACH;
  if (so->proto->ops.usrreq(so, PRU_ATTACH, nullptr, nullptr, 0) != 0) {
    so->pcb = nullptr;
    sofree(so);
    return nullptr;
  }
  // The listener's buffer sizes, send then receive.
  sb_reserve(&so->snd, head->snd.hiwat);
  sb_reserve(&so->rcv, head->rcv.hiwat);
  so->own_sig = net_signal_create();
  if (!so->own_sig) {
    // The protocol's detach frees the child (it is marked closing).
    so->request = PRU_DETACH;
    so->proto->ops.usrreq(so, PRU_DETACH, nullptr, nullptr, 0);
    return nullptr;
  }
  so->wake_sig = so->own_sig;
  return so;
}

net_socket *so_oldest_incomplete(net_socket *head) {
  net_socket *oldest = nullptr;
  // The signed difference keeps the order right across a wrap of the clock: 0x10 minus 0xFFFFFFF0
  // is 32, so the entry stamped 0xFFFFFFF0 counts as older.
  for (net_socket *at = head->q0; at && at != head; at = at->q0)
    if (!oldest || static_cast<int32_t>(at->queued_at - oldest->queued_at) < 0) oldest = at;
  return oldest;
}

// ---- state changes ----

void soisconnected(net_socket *so) {
  net_socket *head = so->head;
  if (head) {
    // Both queues use so->head, so the child leaves the incomplete one before it joins the
    // completed one. The listener's qlen then rises, which makes it readable to select, and it is
    // woken for that.
    if (!so_qremove(so, 0)) net_panic("soisconnected: not on the incomplete queue");
    so_qinsert(head, so, 1);
    sorwakeup(head);
    so_wakeup(head);
  }
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) &
                                    ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
  so->error = 0;
  so_wakeup(so);
}

void so_mark_connecting(net_socket *so) {
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTING) &
                                    ~(SS_ISCONNECTED | SS_ISDISCONNECTING));
  so_wakeup(so);
}

void so_mark_disconnecting(net_socket *so) {
  // SS_ISCONNECTED stays as it was, while both directions are shut at once.
  so->state = static_cast<uint16_t>((so->state & ~SS_ISCONNECTING) | SS_ISDISCONNECTING |
                                    SS_CANTSENDMORE | SS_CANTRCVMORE);
  so_wakeup(so);
}

void so_mark_disconnected(net_socket *so) {
  // Tested before the next statement clears the flag; it tells a failed attempt from the end of a
  // connection.
  if (so->state & SS_ISCONNECTING) so->state |= SS_CONNFAILED;
  so->state = static_cast<uint16_t>(
      (so->state & ~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) | SS_CANTSENDMORE |
      SS_CANTRCVMORE);
  so_wakeup(so);
}

void so_cant_send_more(net_socket *so) {
  so->state |= SS_CANTSENDMORE;
  sowwakeup(so);
  so_wakeup(so);
}

void so_cant_recv_more(net_socket *so) {
  so->state |= SS_CANTRCVMORE;
  sorwakeup(so);
  so_wakeup(so);
}

// ---- waking and waiting ----

void so_wakeup(net_socket *so) {
  // Sets all wake bits whatever the sleeper waits for, so a woken caller has to test its condition
  // again.
  if (so->wake_sig) net_signal_set(so->wake_sig, SO_WAKE_ALL);
}

namespace {
// How deep the calling task holds the stack's lock: a thread word, as the
// tasks take turns on one host thread.
const uint32_t g_net4_depth_word = rtos_thread_word_key();
intptr_t &net4_depth() { return *reinterpret_cast<intptr_t *>(rtos_thread_word(g_net4_depth_word)); }
}  // namespace

void sock_lock() {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  // Counted per thread so that so_sleep can give up every nested hold and take the same number
  // again.
  ++net4_depth();
}

void sock_unlock() {
  --net4_depth();
  net_res_unlock(NET_RES_NET);
}

int sock_lock_release_all() {
  // A task that locked with net_res_lock directly has a count of 0 and is taken to hold the lock
  // once. The count is not changed here, so it is right again after sock_lock_retake.
  const int depth = net4_depth() > 0 ? (int)net4_depth() : 1;
  for (int i = 0; i < depth; ++i) net_res_unlock(NET_RES_NET);
  return depth;
}

void sock_lock_retake(int depth) {
  for (int i = 0; i < depth; ++i) net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
}

int so_sleep(net_socket *so, uint32_t ticks, uint32_t bit, bool held3) {
  // Raised before the lock is given up, so a sofree during the sleep sees the sleeper and leaves
  // the record allocated.
  ++so->sleepers;
  zelt_signal_t *sig = so->wake_sig ? so->wake_sig : so->own_sig;
  // The data lock is released first and retaken last, so it is always taken inside the stack's
  // lock here.
  if (held3) net_res_unlock(NET_RES_SOCKDATA);
  const int depth = sock_lock_release_all();
  uint32_t timeticks = NET_WAIT_FOREVER;
  if (ticks != NET_WAIT_FOREVER) {
    const uint64_t t = static_cast<uint64_t>(ticks) * 1000u;
    // Capped one below NET_WAIT_FOREVER, so that a long finite timeout does not become an endless
    // wait. 20 ticks give 20000 before the lower bound applies.
    timeticks = t >= NET_WAIT_FOREVER ? NET_WAIT_FOREVER - 1 : static_cast<uint32_t>(t);
    // The kernel waits in whole ticks: a shorter wait would not wait at
    // all, and a caller looping on its deadline would spin.
    if (timeticks < NET_TICKS_10MS) timeticks = NET_TICKS_10MS;
  }
  const int rc = sig ? net_signal_wait_bits(sig, bit, 1, 0, timeticks) : -1;
  sock_lock_retake(depth);
  if (held3) net_res_lock(NET_RES_SOCKDATA, NET_WAIT_FOREVER);
  if (--so->sleepers == 0 && so->unlisted) {
    // Freed while asleep: the record goes to the dead list, reaped under
    // lock 4 once this caller has given the lock up.
    so->next = g_dead;
    g_dead = so;
  }
  return rc == 0 ? 0 : -1;
}

int sb_wait(net_socket *so, sock_buf *sb, uint16_t mark, bool held3, uint32_t ticks) {
  sb->flags |= mark;
  const uint32_t bit = sb == &so->rcv ? SO_WAKE_RCV : SO_WAKE_SND;
  int slot = -1;
  // A ticks of 0 means the buffer's own timeout, and a timeout of 0 means no limit.
  uint32_t wait = ticks ? ticks : (sb->timeout ? sb->timeout : NET_WAIT_FOREVER);
  if (mark & SB_WAITPKT) {
    slot = pkt_waiter_add(so->wake_sig);
    // Without a place in the table: poll every 10 ms.
    if (slot < 0 && (wait == NET_WAIT_FOREVER || wait > NET_STACK_TIME_PER_S / 100))
      wait = NET_STACK_TIME_PER_S / 100;
  }
  const int rc = so_sleep(so, wait, bit, held3);
  pkt_waiter_remove(slot);
  // The socket may have been freed during the sleep, but its memory is still there: the lock is
  // held again and the dead list has not been reaped.
  sb->flags &= static_cast<uint16_t>(~mark);
  return rc;
}

void sb_wakeup(net_socket *so, sock_buf *sb) {
  // A buffer with neither mark causes no signal. A select mark is handled first, and as so_wakeup
  // sets all bits, a plain waiter is signalled as well.
  if (sb->flags & SB_SEL) {
    sb->flags &= static_cast<uint16_t>(~SB_SEL);
    so_wakeup(so);
  } else if (sb->flags & SB_WAIT) {
    sb->flags &= static_cast<uint16_t>(~SB_WAIT);
    so_wakeup(so);
  }
}

void so_wake_pending() {
  for (net_socket *so = g_sockets; so; so = so->next)
    if (so->snd.flags & SB_WAITPKT) {
      // Cleared as the sender is woken, so another call does not signal it again unless it goes
      // back to waiting.
      so->snd.flags &= static_cast<uint16_t>(~SB_WAITPKT);
      so_wakeup(so);
    }
}

void so_pkt_returned() {
  if (g_pkt_waiting.load(std::memory_order_relaxed) == 0) return;
  zelt_mutex_t *m = pkt_waiter_lock();
  if (!m) return;
  zelt_lock_guard g(m);
  for (auto *s : g_pkt_waiter)
    if (s) net_signal_set(s, SO_WAKE_SND);
}

// ---- socket buffers ----

void sb_reserve(sock_buf *sb, uint32_t bytes) {
  sb->hiwat = bytes;
  // Sizing a buffer resets its low-water mark, so a mark has to be set afterwards.
  sb->lowat = 0;
  // For 8192 bytes this is 16384, or the cap if that is smaller.
  sb->mbmax = 2 * bytes < SB_MBMAX_CAP ? 2 * bytes : SB_MBMAX_CAP;
}

int so_reserve(net_socket *so, uint32_t send_bytes, uint32_t recv_bytes) {
  sb_reserve(&so->snd, send_bytes);
  sb_reserve(&so->rcv, recv_bytes);
  return 0;
}

void sbdrop(sock_buf *sb, uint32_t bytes) {
  // Dropping 1500 bytes from mbufs of 1000 and 800 frees the first and moves the second's start on
  // by 500, leaving 300. Asking for more than the buffer holds panics.
  while (bytes > 0) {
    mbuf *m = sb->mb;
    if (!m) net_panic("sbdrop");
    if (m->len <= bytes) {
      bytes -= m->len;
      sb->cc -= m->len;
      drop_first(sb);
      continue;
    }
    m->data += bytes;
    m->len -= bytes;
    m_sync_pkt(m);
    sb->cc -= bytes;
    bytes = 0;
  }
  while (sb->mb && sb->mb->len == 0 && sb->mb->type != MT_SONAME) drop_first(sb);
}

void sbflush(sock_buf *sb) {
  if (sb->flags & SB_LOCK) net_panic("sbflush: locked");
  while (sb->mb) drop_first(sb);
  sb->cc = 0;
}

void sb_release(sock_buf *sb) {
  sbflush(sb);
  sb->hiwat = sb->mbmax = sb->lowat = 0;
}

namespace {

// Moves n bytes from the front of m to the end of prev (which has room for
// them), keeping the packet lengths with the buffer's rule.
void sb_move_into(const sock_buf *sb, mbuf *prev, mbuf *m, uint32_t n) {
  std::memcpy(prev->data + prev->len, m->data, n);
  prev->len += n;
  m->data += n;
  m->len -= n;
  // With SB_NOPKTLEN the packet lengths do not follow the mbufs, so they are left alone.
  if (!(sb->flags & SB_NOPKTLEN)) {
    prev->pkt->len += n;
    prev->pkt->total_len += n;
    m->pkt->len -= n;
    m->pkt->total_len -= n;
  }
}

}  // namespace

void sbcomp(sock_buf *sb, mbuf *chain, mbuf *last) {
  // The piece to append after: the end of the last record, or null for an empty buffer, in which
  // case the first piece becomes sb->mb.
  mbuf *prev = last;
  while (chain) {
    mbuf *m = chain;
    chain = m->chain_next;
    m->chain_next = nullptr;
    if (m->len == 0) {
      m_free(m);
      continue;
    }
    if (m->type != MT_DATA && m->type != MT_HEADER && m->type != MT_SONAME)
      net_panic("sbcomp:bad");
    // Bytes are written into prev's packet only if nobody else refers to it, neither buffer nor
    // packet forbids it, and there is room behind its data.
    const bool coalesce = prev && (sb->flags & SB_COALESCE) && !(sb->flags & (SB_NOCOAL1 | SB_NOCOAL2)) &&
                          prev->pkt && prev->pkt->refs == 1 && !(prev->pkt->flags & PKT_F_NOCOALESCE) &&
                          prev->base + prev->size > prev->data + prev->len;
    const uint32_t spare = coalesce ? static_cast<uint32_t>(prev->base + prev->size - (prev->data + prev->len)) : 0;
    if (coalesce && spare > m->len) {
      sb->cc += m->len;
      sb_move_into(sb, prev, m, m->len);
      m_free(m);
      continue;
    }
    // A piece a send made for the buffer (its bytes start its own packet)
    // tops up the last packet and keeps the rest at its own packet's
    // start: the buffer's packets are then full, and a send buffer of
    // 1460-byte pieces pins a packet per 2020 bytes rather than per piece.
    if (coalesce && m->pkt && m->pkt->refs == 1 && m->data == m->base) {
      // With 1460 bytes in a 2020-byte packet, spare is 560: a new piece of 1460 gives 560 to prev
      // and keeps 900, moved to its packet's start. cc grows by 560 here and by 900 when the piece
      // is linked.
      sb_move_into(sb, prev, m, spare);
      std::memmove(m->base, m->data, m->len);
      m->data = m->base;
      if (!(sb->flags & SB_NOPKTLEN)) m->pkt->data = m->data;
      sb->cc += spare;
      if (m->len == 0) {
        m_free(m);
        continue;
      }
    }
    if (prev) prev->chain_next = m;
    else sb->mb = m;
    sb->cc += m->len;
    prev = m;
  }
}

void sb_append_stream(sock_buf *sb, mbuf *chain) {
  // Stream data stays in one record: new bytes go to the end of the last record's chain.
  mbuf *last = last_record(sb);
  while (last && last->chain_next) last = last->chain_next;
  sbcomp(sb, chain, last);
}

int sb_append_addr(sock_buf *sb, const uint8_t *address36, mbuf *chain) {
  // The first comparison keeps the subtraction from wrapping. The caller has already added the
  // data to cc, and only the address is counted below.
  if (sb->hiwat < sb->cc || sb->hiwat - sb->cc < SOCK_ADDR_LEN) return 0;
  mbuf *a = m_get_copy(address36, SOCK_ADDR_LEN, MT_SONAME);
  if (!a) return 0;
  a->chain_next = chain;
  mbuf *r = last_record(sb);
  if (r) r->rec_next = a;
  else sb->mb = a;
  sb->cc += SOCK_ADDR_LEN;
  return 1;
}

// Links the chain as a new record and leaves cc to the caller.
int sb_append_record(sock_buf *sb, mbuf *chain) {
  mbuf *r = last_record(sb);
  if (r) r->rec_next = chain;
  else sb->mb = chain;
  return 1;
}

namespace {

// Packet buffers the records of a receive buffer hold (addresses included).
uint32_t rcv_buffers_held(const sock_buf *sb) {
  uint32_t n = 0;
  for (const mbuf *r = sb->mb; r; r = r->rec_next)
    for (const mbuf *m = r; m; m = m->chain_next)
      if (m->pkt) ++n;
  return n;
}

void note_rcv_drop(net_socket *so, uint32_t held) {
  ++so->rcv_drops;
  ++g_fig.dgram_queue_drops;
  // One message opens a run of drops; so_deliver_dgram reports the total when a datagram fits
  // again.
  if (so->rcv_drop_run++ == 0)
    console_printf("socket %d: receive queue full (%u buffers, %u bytes): dropping datagrams\n",
                   static_cast<int>(so->handle), static_cast<unsigned>(held), static_cast<unsigned>(so->rcv.cc));
}

}  // namespace

uint32_t so_dgram_queue_buffers() {
  const uint32_t quarter = pk_total_count() / 4;
  // A pool of 256 buffers allows 64 per queue; one of 12 would give 3 and is raised to 4.
  return quarter < 4 ? 4 : quarter;
}

// Returns 0 once the datagram is queued, and 1 when it is refused, with the chain still the
// caller's. With a callback installed, the callback's result is returned, or -25 while it is
// already running.
int so_deliver_dgram(pkt_buf *chain, net_socket *so, const uint8_t *address36) {
  SockLock l;
  int rc;
  if (so->dgram_cb) {
    if (so->state & SS_INCALLBACK) {
      rc = -25;
    } else {
      // SS_CBREADY makes the socket readable to select, whose test clears it again. SS_INCALLBACK
      // turns away a datagram arriving during the callback.
      so->state |= SS_INCALLBACK | SS_CBREADY;
      auto cb = reinterpret_cast<so_dgram_cb_fn>(so->dgram_cb);
      rc = cb(so, chain, 0, address36, 3);
      if (rc == 0 && (so->rcv.flags & SB_SEL)) sorwakeup(so);
      so->state &= static_cast<uint16_t>(~SS_INCALLBACK);
    }
    return rc;
  }
  const uint32_t len = chain->total_len;
  const uint32_t held = rcv_buffers_held(&so->rcv);
  const uint32_t adding = pk_buffers(chain) + (address36 ? 1u : 0u);
  // An empty queue accepts a datagram larger than its share, which could otherwise never be
  // delivered; type 4 has no share limit.
  const bool over_share = so->type != 4 && held && held + adding > so_dgram_queue_buffers();
  if (so->rcv.cc + len >= so->rcv.hiwat || over_share) {
    note_rcv_drop(so, held);
    return 1;
  }
  if (so->rcv_drop_run) {
    console_printf("socket %d: %u datagrams dropped at its full receive queue\n", static_cast<int>(so->handle),
                   static_cast<unsigned>(so->rcv_drop_run));
    so->rcv_drop_run = 0;
  }
  // Wrap every buffer of the chain; on a shortage give the chain back.
  mbuf *first = nullptr, **tail = &first;
  uint32_t added = 0;
  pkt_buf *p = chain;
  bool shortage = false;
  while (p) {
    pkt_buf *next = p->chain_next;
    mbuf *m = m_wrap(p, MT_DATA);
    if (!m) {
      shortage = true;
      break;
    }
    *tail = m;
    tail = &m->chain_next;
    added += p->len;
    p = next;
  }
  if (shortage) {
    // Unwrap: the packets stay chained as they came, the records go back.
    for (mbuf *m = first; m;) {
      mbuf *n = m->chain_next;
      // Detached first, so that freeing the mbuf leaves the packet to the caller.
      m->pkt = nullptr;
      m->chain_next = nullptr;
      m_free(m);
      m = n;
    }
    return 1;
  }
  // The buffers now belong to their mbufs, one each.
  pkt_buf *last = nullptr;
  // The chain links and the chain-wide total are undone, as each packet now stands for its own
  // bytes alone.
  for (mbuf *m = first; m; m = m->chain_next) {
    last = m->pkt;
    m->pkt->chain_prev = nullptr;
    m->pkt->chain_next = nullptr;
    m->pkt->total_len = m->pkt->len;
  }
  if (last) last->flags |= PKT_F_EOR;
  so->rcv.cc += added;
  if (!(address36 ? sb_append_addr(&so->rcv, address36, first) : sb_append_record(&so->rcv, first))) {
    so->rcv.cc -= added;
    // Rebuild the chain for the caller.
    pkt_buf *prev = nullptr;
    for (mbuf *m = first; m;) {
      mbuf *n = m->chain_next;
      pkt_buf *q = m->pkt;
      q->flags &= static_cast<uint16_t>(~PKT_F_EOR);
      q->chain_prev = prev;
      if (prev) prev->chain_next = q;
      prev = q;
      m->pkt = nullptr;
      m->chain_next = nullptr;
      m_free(m);
      m = n;
    }
    // The first packet's total was cut to its own length above; the caller gets back the full one.
    chain->total_len = len;
    return 1;
  }
  sorwakeup(so);
  return 0;
}

void so_rcv_flush(net_socket *so) {
  net_res_lock(NET_RES_SOCKDATA, NET_WAIT_FOREVER);
  so->rcv.flags |= SB_LOCK;
  so->state |= SS_CANTRCVMORE;
  sorwakeup(so);
  // Marked locked only around the wake-up: sb_release below panics on a locked buffer.
  so->rcv.flags &= static_cast<uint16_t>(~SB_LOCK);
  net_res_unlock(NET_RES_SOCKDATA);
  const uint32_t timeout = so->rcv.timeout;
  sb_release(&so->rcv);
  // Wipes sizes, flags and marks too; the timeout alone is carried over.
  std::memset(&so->rcv, 0, sizeof so->rcv);
  so->rcv.timeout = timeout;
  so_wakeup(so);
}

// ---- the platform secure-socket service's hooks ----

namespace {
const net_ssl_hooks *g_ssl_hooks = nullptr;

net_socket *ssl_socket(int32_t handle) {
  net_socket *so = sock_from_handle(handle);
  // The lookup also finds closing sockets, which sock_check turns into null.
  return so && sock_check(so) == 0 ? so : nullptr;
}
}  // namespace

void net_ssl_hooks_install(const net_ssl_hooks *hooks) { g_ssl_hooks = hooks; }
void net_ssl_lock() { sock_lock(); }
void net_ssl_unlock() { sock_unlock(); }

int net_ssl_attach(int32_t socket, void *con) {
  // Clearing reaches a closing socket too: TCP may keep its record long
  // after the close, and sofree must not find a connection that is gone.
  net_socket *so = con ? ssl_socket(socket) : sock_from_handle(socket);
  if (!so) return -2;
  so->ssl_con = con;
  return 0;
}

int net_ssl_socket_type(int32_t socket) {
  const net_socket *so = ssl_socket(socket);
  return so ? so->type : 0;
}

// On -1 the packet has not been freed and stays with the caller. On 0 it was queued, or freed
// because the socket takes no more data.
int net_ssl_deliver_stream(int32_t socket, pkt_buf *p) {
  net_socket *so = ssl_socket(socket);
  if (!so) return -1;
  if (so->state & SS_CANTRCVMORE) {
    pk_free(p);
    return 0;
  }
  mbuf *m = m_wrap(p, MT_DATA);
  if (!m) return -1;
  sb_append_stream(&so->rcv, m);
  sorwakeup(so);
  return 0;
}

int net_ssl_deliver_dgram(int32_t socket, pkt_buf *p, const uint8_t *address36) {
  net_socket *so = ssl_socket(socket);
  return so ? so_deliver_dgram(p, so, address36) : -1;
}

void net_ssl_fail_socket(int32_t socket) {
  net_socket *so = ssl_socket(socket);
  if (!so) return;
  so->error = 5;
  // Type 1 keeps error 5 and stops receiving; the other types get 0x35 and can go on.
  if (so->type != 1) so->error |= 0x30;
  if (so->type == 1) so->state |= SS_CANTRCVMORE;
  sorwakeup(so);
  so_wakeup(so);
}

uint32_t net_ssl_free_packet_bytes() {
  const int n = pk_free_bytes(-1);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void *plix_ssl_con_of_socket(net_socket *so) {
  // A closing socket gives null, so its packets bypass the service. A non-null result also means
  // that the hooks are installed.
  return so && g_ssl_hooks && !(so->state & SS_NOFDREF) ? so->ssl_con : nullptr;
}

void plix_ssl_socket_closed(net_socket *so) {
  // Read directly, since sofree calls this with SS_NOFDREF set and plix_ssl_con_of_socket would
  // give null. Cleared before the hook runs, so the hook cannot find it on the socket again.
  void *con = so->ssl_con;
  so->ssl_con = nullptr;
  if (con && g_ssl_hooks) g_ssl_hooks->socket_closed(con);
}

void tcp_close_notify(net_socket *so) {
  void *con = plix_ssl_con_of_socket(so);
  if (con) g_ssl_hooks->peer_closed(con);
}

// True means the service has the packet and the caller must not use it further; false leaves it to
// the normal receive path.
bool plix_ssl_tcp_rx(net_socket *so, pkt_buf *p) {
  void *con = plix_ssl_con_of_socket(so);
  if (!con) return false;
  g_ssl_hooks->tcp_rx(con, so->handle, p);
  return true;
}

bool plix_ssl_datagram_rx(net_socket *so, pkt_buf *p, const uint8_t *address36) {
  void *con = plix_ssl_con_of_socket(so);
  if (!con) return false;
  g_ssl_hooks->datagram_rx(con, so->handle, p, address36);
  return true;
}

bool plix_ssl_datagram_alt_rx(net_socket *so, pkt_buf *p) {
  void *con = plix_ssl_con_of_socket(so);
  if (!con || !g_ssl_hooks->datagram_alt_rx) return false;
  // The service reads a record from one buffer; a block that came in a
  // chain is gathered first (dropped when no buffer holds it whole).
  pkt_buf *one = pk_gather(p, 0);
  if (!one) {
    NET_DBG("ssl: no buffer for a block of %u bytes", p->total_len);
    pk_free(p);
    // Still true, because the packet has been dealt with, if only by dropping it.
    return true;
  }
  g_ssl_hooks->datagram_alt_rx(con, so->handle, one);
  return true;
}

uint32_t plix_ssl_held_bytes(net_socket *so) {
  void *con = plix_ssl_con_of_socket(so);
  return con ? g_ssl_hooks->held_bytes(con) : 0;
}

}  // namespace net

namespace net {

namespace {
std::atomic<net_apps_port_range_fn> g_apps_port_range{nullptr};
}  // namespace

int sock_apps_port_range(uint16_t *start, uint16_t *count) {
  // Acquire pairs with the release store in net_apps_port_range_source_set, so what the setter
  // prepared before is visible to the call below.
  const net_apps_port_range_fn source = g_apps_port_range.load(std::memory_order_acquire);
  if (!source) return -2;
  uint16_t s = 0, n = 0;
  const int rc = source(&s, &n);
  // An empty range counts as a failure (-2), and on any failure start and count keep their old
  // values.
  if (rc != 0 || n == 0) return rc ? rc : -2;
  *start = s;
  *count = n;
  return 0;
}

}  // namespace net

void net_apps_port_range_source_set(net_apps_port_range_fn source) {
  net::g_apps_port_range.store(source, std::memory_order_release);
}

namespace net {

uint32_t sock_random_in(uint32_t low, uint32_t high) {
  if (high <= low) return low;
  // Both ends are included: for 10 to 13 the span is 4, and a draw of 7 gives 10 + 3 = 13.
  return low + secure_random_u32() % (high - low + 1);
}

}  // namespace net
