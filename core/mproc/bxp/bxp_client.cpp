// Messaging client core: client records and handles, the transport
// registry, service lookup, creation, notifiers, release, and the
// transactions that carry requests, responses and indications.
//
// Ownership and lifetime: a client record is allocated by its creation and
// freed when its reference count reaches 0. The creating call holds one
// reference while it runs, every opened transport record holds one (given
// back when the transport reports its port closed), and every lookup by
// handle holds one until it returns. A transaction holds 2 at creation (the
// transaction list and its creator) plus 1 while it sits in the transmit
// queue; transaction counts change under the client's transaction-list lock.
//
// Lock order: registry lock, then the client-table lock; per client the
// transmit-queue lock before the transaction-list lock; the client lock is
// never held while another lock is taken. No callback runs with any of
// these locks held.
#include <cstring>

#include "bxp_client.h"
#include "bxp_internal.h"
#include "msg.h"
#include "smem_log.h"

using bxp::Lock;

namespace {

constexpr int kBuckets = 4;
constexpr uint32_t kMaxXports = 4;
constexpr uint8_t kKindNotifier = 0, kKindDisconnected = 1, kKindConnected = 2;
constexpr uint8_t kTxnSync = 1, kTxnAsync = 2, kTxnCStruct = 4, kTxnRaw = 8;
constexpr uint32_t kLogRequest = 0x000E0004u, kLogReceived = 0x000E0005u;
constexpr uint32_t kTraceRequest = 0, kTraceResponse = 1, kTraceOther = 2;

struct XportEntry {
  const bxp_client_xport_ops_type *ops;
  void *data;
  uint8_t id;
  bool used;
};

struct XportRec {
  XportRec *prev, *next;
  const bxp_client_xport_ops_type *ops;
  void *handle;
  uint32_t addr_len;
};

}  // namespace

struct Txn;

struct bxp_client_struct {
  uint32_t handle;
  int32_t ref;
  bxp_client_struct *prev, *next;
  bool in_table;
  const bxp_idl_service_object *svc;
  uint32_t service_id, version, max_msg_len;
  XportRec *xp_head, *xp_tail;
  uint32_t xp_count;
  bxp_client_release_cb release_cb;
  void *release_data;
  uint8_t kind;
  bxp_client_error_cb error_cb;
  bxp_client_notify_cb notify_cb;
  void *event_data;
  uint32_t event_pending;
  bxp_client_log_cb log_cb;
  void *log_data;
  bxp_client_os_params *notifier_wait;
  bxp_client_ind_cb ind_cb;
  void *ind_data;
  uint8_t server_addr[BXP_CLIENT_ADDR_LEN];
  Txn *txn_head, *txn_tail;
  uint32_t txn_count;
  uint16_t next_txn_id;
  Txn *q_head, *q_tail;
  uint32_t q_count;
  uint8_t accepting;
  zelt_mutex_t txn_lock, tx_lock, clnt_lock;
  bxp_client_os_params internal_wait;
};

struct Txn {
  Txn *prev, *next;    // transaction list
  Txn *qprev, *qnext;  // transmit queue
  bool in_list, in_queue, cancelled;
  uint8_t kind;
  uint16_t txn_id;
  uint32_t msg_id;
  bxp_client_recv_msg_async_cb cb;
  void *cb_data;
  void *resp;
  uint32_t resp_size;
  uint32_t resp_len;
  int32_t result;
  int32_t ref;
  bxp_client_struct *clnt;
  uint8_t *tx_buf;
  uint32_t tx_len;
  zelt_mutex_t lock;
  bxp_client_os_params wait;
};

namespace {

using Client = bxp_client_struct;

bool g_up = false;
zelt_mutex_t g_table_lock, g_registry_lock;
Client *g_buckets[kBuckets];
uint32_t g_next_handle = 0;
XportEntry g_xports[kMaxXports];
uint32_t g_n_xports = 0;
uint8_t g_next_xport_id = 0;

// ---- client records ----------------------------------------------------------

Client *lookup(uint32_t h, bool unlink = false) {
  Lock g(g_table_lock);
  for (Client *c = g_buckets[h & 3]; c; c = c->next)
    if (c->handle == h) {
      c->ref++;
      if (unlink) {
        if (c->prev) c->prev->next = c->next;
        else g_buckets[h & 3] = c->next;
        if (c->next) c->next->prev = c->prev;
        c->prev = c->next = nullptr;
        c->in_table = false;
      }
      return c;
    }
  return nullptr;
}

void free_client(Client *c) {
  {
    Lock g(g_table_lock);
    if (c->in_table) {
      if (c->prev) c->prev->next = c->next;
      else g_buckets[c->handle & 3] = c->next;
      if (c->next) c->next->prev = c->prev;
      c->in_table = false;
    }
  }
  bxp_client_os_params_deinit(&c->internal_wait);
  zelt_pimutex_destroy(&c->clnt_lock);
  if (c->kind != kKindNotifier) {
    // Requests still queued when the client goes.
    while (Txn *t = c->q_head) {
      c->q_head = t->qnext;
      zelt_free(t->tx_buf);
      zelt_pimutex_destroy(&t->lock);
      bxp_client_os_params_deinit(&t->wait);
      bxp::destroy(t);
    }
  } else if (c->notifier_wait) {
    bxp_client_os_params_deinit(c->notifier_wait);
  }
  // Every client made both locks (new_client), a notifier too: a lock left
  // behind would stay among the kernel's objects after its memory is gone.
  zelt_pimutex_destroy(&c->txn_lock);
  zelt_pimutex_destroy(&c->tx_lock);
  if (c->release_cb) c->release_cb(c->release_data);
  while (XportRec *x = c->xp_head) {
    c->xp_head = x->next;
    bxp::destroy(x);
  }
  bxp::destroy(c);
}

void release_ref(Client *c) {
  if (!c) return;
  bool last;
  {
    Lock g(g_table_lock);
    last = --c->ref == 0;
  }
  if (last) free_client(c);
}

Client *new_client(const bxp_idl_service_object *svc, uint8_t kind, int32_t *err) {
  if (!g_up) {
    *err = BXP_CLIENT_FW_NOT_UP;
    return nullptr;
  }
  Client *c = bxp::make<Client>();
  if (!c) {
    *err = BXP_CLIENT_ALLOC_FAILURE;
    return nullptr;
  }
  c->svc = svc;
  c->kind = kind;
  c->ref = 1;
  c->next_txn_id = 1;
  c->accepting = 1;
  zelt_pimutex_init(&c->clnt_lock);
  zelt_pimutex_init(&c->txn_lock);
  zelt_pimutex_init(&c->tx_lock);
  c->internal_wait.sig = 1;
  if (bxp_client_os_params_init(&c->internal_wait) != 0) {
    *err = BXP_CLIENT_INVALID_SIG;
    bxp::destroy(c);
    return nullptr;
  }
  Lock g(g_table_lock);
  for (;;) {
    if (++g_next_handle == 0) continue;
    bool used = false;
    for (Client *x = g_buckets[g_next_handle & 3]; x; x = x->next) used |= x->handle == g_next_handle;
    if (!used) break;
  }
  c->handle = g_next_handle;
  Client *&head = g_buckets[c->handle & 3];
  c->next = head;
  if (head) head->prev = c;
  head = c;
  c->in_table = true;
  return c;
}

XportRec *attach_xport(Client *c, const bxp_client_xport_ops_type *ops) {
  XportRec *x = bxp::make<XportRec>();
  if (!x) return nullptr;
  x->ops = ops;
  const uint32_t al = ops->addr_len ? ops->addr_len() : BXP_CLIENT_ADDR_LEN;
  x->addr_len = al < BXP_CLIENT_ADDR_LEN ? al : BXP_CLIENT_ADDR_LEN;
  Lock g(c->clnt_lock);
  x->prev = c->xp_tail;
  if (c->xp_tail) c->xp_tail->next = x;
  else c->xp_head = x;
  c->xp_tail = x;
  c->xp_count++;
  return x;
}

void detach_xport(Client *c, XportRec *x) {
  {
    Lock g(c->clnt_lock);
    if (x->prev) x->prev->next = x->next;
    else c->xp_head = x->next;
    if (x->next) x->next->prev = x->prev;
    else c->xp_tail = x->prev;
    c->xp_count--;
  }
  bxp::destroy(x);
}

void take_ref(Client *c) {
  Lock g(g_table_lock);
  c->ref++;
}

// ---- transactions --------------------------------------------------------

void txn_put(Client *c, Txn *t) {
  bool last;
  {
    Lock g(c->txn_lock);
    last = --t->ref == 0;
  }
  if (last) {
    zelt_pimutex_destroy(&t->lock);
    bxp_client_os_params_deinit(&t->wait);
    zelt_free(t->tx_buf);
    bxp::destroy(t);
  }
}

// Takes the transaction out of the list (true when it was there; the
// list's reference then passes to the caller).
bool txn_unlink_locked(Client *c, Txn *t) {
  if (!t->in_list) return false;
  if (t->prev) t->prev->next = t->next;
  else c->txn_head = t->next;
  if (t->next) t->next->prev = t->prev;
  else c->txn_tail = t->prev;
  t->prev = t->next = nullptr;
  t->in_list = false;
  c->txn_count--;
  return true;
}
bool txn_unlink(Client *c, Txn *t) {
  Lock g(c->txn_lock);
  return txn_unlink_locked(c, t);
}

void trace(Client *c, uint32_t dir, uint32_t msg_id, uint32_t txn_id, const void *body, uint32_t len, int32_t err) {
  bxp_client_log_cb cb;
  void *data;
  {
    Lock g(c->clnt_lock);
    cb = c->kind != kKindNotifier ? c->log_cb : nullptr;
    data = c->log_data;
  }
  if (cb) cb(c->handle, dir, msg_id, txn_id, body, len, err, data);
}

// Completes an unlinked transaction with an error (the list reference is
// the caller's and is dropped here).
void complete_error(Client *c, Txn *t, int32_t err) {
  trace(c, kTraceOther, t->msg_id, t->txn_id, nullptr, 0, err);
  bxp_client_recv_msg_async_cb cb = nullptr;
  void *resp = nullptr, *data = nullptr;
  {
    Lock g(t->lock);
    t->result = err;
    if (t->kind & kTxnSync) bxp_client_os_signal_set(&t->wait);
    else if (!t->cancelled) {
      cb = t->cb;
      resp = t->resp;
      data = t->cb_data;
    }
  }
  if (cb) cb(c->handle, t->msg_id, resp, 0, data, err);
  txn_put(c, t);
}

void fail_all_pending(Client *c, int32_t err) {
  for (;;) {
    Txn *t;
    {
      Lock g(c->txn_lock);
      t = c->txn_head;
      if (t) txn_unlink_locked(c, t);
    }
    if (!t) return;
    complete_error(c, t, err);
  }
}

void drain_queue(Client *c) {
  for (;;) {
    Txn *t = nullptr;
    {
      Lock g(c->tx_lock);
      t = c->q_head;
      if (t) {
        c->q_head = t->qnext;
        if (!c->q_head) c->q_tail = nullptr;
        c->q_count--;
        t->in_queue = false;
        zelt_free(t->tx_buf);
        t->tx_buf = nullptr;
      }
    }
    if (!t) return;
    txn_put(c, t);
  }
}

int32_t create_txn(Client *c, uint8_t kind, uint32_t msg_id, void *resp, uint32_t resp_size,
                   bxp_client_recv_msg_async_cb cb, void *data, Txn **out) {
  {
    Lock g(c->clnt_lock);
    if (c->kind != kKindConnected) return BXP_SERVICE_ERR;
  }
  Txn *t = bxp::make<Txn>();
  if (!t) return BXP_CLIENT_ALLOC_FAILURE;
  t->kind = kind;
  t->msg_id = msg_id;
  t->cb = cb;
  t->cb_data = data;
  t->resp = resp;
  t->resp_size = resp_size;
  t->result = BXP_TIMEOUT_ERR;
  t->ref = 2;
  t->clnt = c;
  zelt_pimutex_init(&t->lock);
  if (kind & kTxnSync) {
    t->wait.sig = 1;
    t->wait.timer_sig = 2;
    if (bxp_client_os_params_init(&t->wait) != 0) {
      zelt_pimutex_destroy(&t->lock);
      bxp::destroy(t);
      return BXP_CLIENT_INVALID_SIG;
    }
  }
  Lock g(c->txn_lock);
  t->txn_id = c->next_txn_id++;
  if (c->next_txn_id == 0) c->next_txn_id = 1;
  t->prev = c->txn_tail;
  if (c->txn_tail) c->txn_tail->next = t;
  else c->txn_head = t;
  c->txn_tail = t;
  t->in_list = true;
  c->txn_count++;
  *out = t;
  return BXP_NO_ERR;
}

void log_event(uint32_t id, uint32_t w0, uint32_t w1, uint32_t service, const uint8_t *addr) {
  uint32_t a[3];
  bxp::addr_words(addr, a);
  smem_log_event6(0, id, w0, w1, service, a[0], a[1], a[2]);
}

void pump(Client *c);

int32_t queue_txn(Client *c, Txn *t, uint8_t *buf, uint32_t len) {
  if (!t || !buf || !len) return BXP_CLIENT_PARAM_ERR;
  {
    Lock g(c->clnt_lock);
    if (c->kind != kKindConnected) return BXP_SERVICE_ERR;
  }
  {
    Lock g(c->txn_lock);
    t->ref++;
  }
  bool was_empty = false, accepting;
  {
    Lock g(c->tx_lock);
    accepting = c->accepting != 0;
    if (accepting) {
    t->tx_buf = buf;
    t->tx_len = len;
    t->qnext = nullptr;
    t->qprev = c->q_tail;
    if (c->q_tail) c->q_tail->qnext = t;
    else c->q_head = t;
    c->q_tail = t;
    t->in_queue = true;
    was_empty = c->q_count++ == 0;
    }
  }
  if (!accepting) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp: client of service 0x%x released, request refused",
                (unsigned)c->service_id);
    txn_put(c, t);
    return BXP_CLIENT_INVALID_CLNT;
  }
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  {
    Lock g(c->clnt_lock);
    std::memcpy(addr, c->server_addr, sizeof addr);
  }
  log_event(kLogRequest, t->txn_id, (len - BXP_HEADER_SIZE) | (t->msg_id << 16), c->service_id, addr);
  trace(c, kTraceRequest, t->msg_id, t->txn_id, buf + BXP_HEADER_SIZE, len - BXP_HEADER_SIZE, 0);
  if (was_empty) pump(c);
  return BXP_NO_ERR;
}

void pump(Client *c) {
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  bool connected;
  {
    Lock g(c->clnt_lock);
    connected = c->kind == kKindConnected;
    std::memcpy(addr, c->server_addr, sizeof addr);
  }
  if (!connected) {
    fail_all_pending(c, BXP_SERVICE_ERR);
    drain_queue(c);
    return;
  }
  Txn *failed = nullptr;  // chained through qnext
  bool server_gone = false;
  {
    Lock g(c->tx_lock);
    while (Txn *t = c->q_head) {
      XportRec *x = c->xp_head;
      int rc;
      if (!x || !x->ops || !x->handle || !c->accepting) rc = BXP_CLIENT_INVALID_CLNT;
      else rc = x->ops->send(x->handle, addr, t->tx_buf, t->tx_len);
      if (rc == BXP_XPORT_BUSY_ERR) break;
      c->q_head = t->qnext;
      if (!c->q_head) c->q_tail = nullptr;
      c->q_count--;
      t->in_queue = false;
      zelt_free(t->tx_buf);
      t->tx_buf = nullptr;
      if (rc != 0) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp: service 0x%x txn %u msg 0x%x send failed %d",
                    (unsigned)c->service_id, (unsigned)t->txn_id, (unsigned)t->msg_id, rc);
        t->result = rc;
        t->qnext = failed;
        failed = t;
        server_gone |= rc == BXP_SERVICE_ERR;
      } else {
        txn_put(c, t);  // the queue's reference (transaction-list lock nests inside)
      }
    }
  }
  while (failed) {
    Txn *t = failed;
    failed = t->qnext;
    const int32_t rc = t->result;
    if (txn_unlink(c, t)) complete_error(c, t, rc);
    txn_put(c, t);  // the queue's reference
  }
  if (server_gone) bxp_cci_xport_event_remove_server(c, addr);
}

int32_t encode_and_queue(Client *c, Txn *t, uint32_t msg_id, const void *req, uint32_t req_len, bool raw) {
  uint8_t *buf;
  uint32_t body = 0;
  if (raw) {
    buf = static_cast<uint8_t *>(zelt_malloc(req_len + BXP_HEADER_SIZE));
    if (!buf) return BXP_CLIENT_ALLOC_FAILURE;
    if (req_len) std::memcpy(buf + BXP_HEADER_SIZE, req, req_len);
    body = req_len;
  } else {
    uint32_t size = 0;
    int32_t rc = bxp_idl_get_message_c_struct_len(c->svc, BXP_IDL_REQ, (uint16_t)msg_id, &size);
    if (rc) return rc;
    if (req_len && req_len != size) return BXP_CLIENT_PARAM_ERR;
    if (req && req_len) {
      uint32_t max = 0;
      rc = bxp_idl_get_max_message_len(c->svc, BXP_IDL_REQ, (uint16_t)msg_id, &max);
      if (rc) return rc;
      buf = static_cast<uint8_t *>(zelt_malloc(max + BXP_HEADER_SIZE));
      if (!buf) return BXP_CLIENT_ALLOC_FAILURE;
      rc = bxp_idl_message_encode(c->svc, BXP_IDL_REQ, (uint16_t)msg_id, req, req_len, buf + BXP_HEADER_SIZE, max,
                                  &body);
      if (rc) {
        zelt_free(buf);
        return rc;
      }
    } else {
      buf = static_cast<uint8_t *>(zelt_malloc(BXP_HEADER_SIZE));
      if (!buf) return BXP_CLIENT_ALLOC_FAILURE;
    }
  }
  bxp_header_encode(buf, BXP_CTL_REQUEST, t->txn_id, (uint16_t)msg_id, (uint16_t)body);
  const int32_t rc = queue_txn(c, t, buf, body + BXP_HEADER_SIZE);
  if (rc) zelt_free(buf);
  return rc;
}

Client *lookup_for_send(bxp_client_handle h) {
  Client *c = lookup(h);
  if (!c) return nullptr;
  XportRec *x = c->xp_head;
  if (!x || !x->ops || !x->handle) {
    release_ref(c);
    return nullptr;
  }
  return c;
}

int32_t send_sync(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len, void *resp,
                  uint32_t resp_len, uint32_t *out_len, uint32_t timeout_ms, bool raw) {
  if (!resp || (req_len && !req) || (raw && !out_len)) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup_for_send(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  Txn *t = nullptr;
  int32_t rc = create_txn(c, kTxnSync | (raw ? kTxnRaw : kTxnCStruct), msg_id, resp, resp_len, nullptr, nullptr, &t);
  if (rc) {
    release_ref(c);
    return rc;
  }
  bxp_client_os_signal_clear(&t->wait);
  t->result = BXP_TIMEOUT_ERR;
  rc = encode_and_queue(c, t, msg_id, req, req_len, raw);
  if (rc == BXP_NO_ERR) {
    for (;;) {
      bxp_client_os_signal_wait(&t->wait, timeout_ms);
      int32_t r;
      {
        Lock g(t->lock);
        r = t->result;
      }
      if (r != BXP_TIMEOUT_ERR) {
        rc = r;
        break;
      }
      if (t->wait.timed_out) {
        rc = BXP_TIMEOUT_ERR;
        break;
      }
      bxp_client_os_signal_clear(&t->wait);
    }
    if (raw && rc == BXP_NO_ERR) *out_len = t->resp_len;
  }
  {
    Lock g(t->lock);
    t->resp = nullptr;
    t->resp_size = 0;
    t->cb_data = nullptr;
    t->cancelled = true;
  }
  if (txn_unlink(c, t)) txn_put(c, t);
  txn_put(c, t);
  release_ref(c);
  return rc;
}

int32_t send_async(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len, void *resp,
                   uint32_t resp_len, bxp_client_recv_msg_async_cb cb, void *data, bxp_txn_handle *out, bool raw) {
  if (out) *out = nullptr;
  if (!resp || (req_len && !req)) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup_for_send(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  Txn *t = nullptr;
  int32_t rc = create_txn(c, kTxnAsync | (raw ? kTxnRaw : kTxnCStruct), msg_id, resp, resp_len, cb, data, &t);
  if (rc == BXP_NO_ERR) {
    rc = encode_and_queue(c, t, msg_id, req, req_len, raw);
    if (rc != BXP_NO_ERR) {
      if (txn_unlink(c, t)) txn_put(c, t);
      else rc = BXP_NO_ERR;  // already completed with the error through its callback
    } else if (out) {
      *out = t;
    }
    txn_put(c, t);
  }
  release_ref(c);
  return rc;
}

}  // namespace

// ---- wait blocks -------------------------------------------------------------

extern "C" {

static bool single_bit(uint32_t v) { return v && !(v & (v - 1)); }

int bxp_client_os_params_init(bxp_client_os_params *p) {
  if (!p) return -1;
  p->inited = 0;
  if (!single_bit(p->sig)) return -1;
  if (!single_bit(p->timer_sig)) p->timer_sig = 0;
  if (!p->ext_signal) zelt_signal_init(&p->signal);
  p->timer_avail = p->timer_sig != 0;
  p->timed_out = 0;
  p->inited = 1;
  return 0;
}

void bxp_client_os_params_deinit(bxp_client_os_params *p) {
  if (!p || !p->inited) return;
  if (!p->ext_signal) zelt_signal_destroy(&p->signal);
  p->inited = 0;
}

zelt_signal_t *bxp_client_os_signal_obj(bxp_client_os_params *p) { return p->ext_signal ? p->ext_signal : &p->signal; }

void bxp_client_os_signal_set(bxp_client_os_params *p) {
  if (p && p->inited) zelt_signal_set(bxp_client_os_signal_obj(p), p->sig);
}

void bxp_client_os_signal_clear(bxp_client_os_params *p) {
  if (!p || !p->inited) return;
  zelt_signal_clear(bxp_client_os_signal_obj(p), p->sig | p->timer_sig);
  p->timed_out = 0;
}

void bxp_client_os_signal_wait(bxp_client_os_params *p, uint32_t timeout_ms) {
  if (!p || !p->inited) return;
  zelt_signal_t *s = bxp_client_os_signal_obj(p);
  const uint32_t mask = p->sig | p->timer_sig;
  if (timeout_ms && p->timer_avail) {
    uint32_t bits = 0;
    const int rc = zelt_signal_wait_timed(s, mask, ZELT_SIGNAL_ANY, &bits, timeout_ms * bxp::kCounterTicksPerMs);
    if (rc != ZELT_EOK || (bits & p->sig) == 0) {
      zelt_signal_set(s, p->timer_sig);
      p->timed_out = 1;
    }
  } else {
    zelt_signal_wait(s, mask, ZELT_SIGNAL_ANY);
  }
}

// ---- registry -------------------------------------------------------------

void bxp_fw_client_locks_init(void) {
  if (g_up) return;
  zelt_pimutex_init(&g_table_lock);
  zelt_pimutex_init(&g_registry_lock);
  g_up = true;
}

void bxp_fw_xport_register(const bxp_client_xport_ops_type *ops, void *data) {
  if (!ops || !g_up) return;
  Lock g(g_registry_lock);
  for (uint32_t i = 0; i < g_n_xports; i++)
    if (g_xports[i].ops == ops && g_xports[i].data == data) return;
  if (g_n_xports == kMaxXports) return;
  // The running id, raised past every id a registered entry carries
  // (rescanning from the first entry after each raise).
  uint8_t id = g_next_xport_id;
  for (uint32_t i = 0; i < g_n_xports;)
    if (g_xports[i].id == id) {
      id++;
      i = 0;
    } else {
      i++;
    }
  g_xports[g_n_xports++] = {ops, data, id, true};
  g_next_xport_id = (uint8_t)(id + 1);
}

// ---- transport events -------------------------------------------------------

void bxp_cci_xport_event_new_server(bxp_client_struct *c, const void *) {
  bxp_client_notify_cb cb = nullptr;
  void *data = nullptr;
  {
    Lock g(c->clnt_lock);
    if (c->kind != kKindNotifier) return;
    if (!c->notify_cb) c->event_pending = 1;
    cb = c->notify_cb;
    data = c->event_data;
    bxp_client_os_signal_set(c->notifier_wait);
  }
  if (cb) cb(c->handle, c->svc, BXP_CLIENT_SERVICE_NEW, data);
}

void bxp_cci_xport_event_remove_server(bxp_client_struct *c, const void *addr) {
  bxp_client_error_cb ecb = nullptr;
  bxp_client_notify_cb ncb = nullptr;
  bxp_client_os_params *wait = nullptr;
  void *data = nullptr;
  {
    Lock g(c->clnt_lock);
    const uint32_t al = c->xp_head ? c->xp_head->addr_len : BXP_CLIENT_ADDR_LEN;
    if (c->kind == kKindNotifier) {
      wait = c->notifier_wait;
      ncb = c->notify_cb;
      data = c->event_data;
    } else if (c->kind == kKindConnected && std::memcmp(c->server_addr, addr, al) == 0) {
      std::memset(c->server_addr, 0, sizeof c->server_addr);
      c->kind = kKindDisconnected;
      ecb = c->error_cb;
      data = c->event_data;
      if (!ecb) c->event_pending = 1;
    } else {
      return;
    }
  }
  if (c->kind != kKindNotifier) {
    fail_all_pending(c, BXP_SERVICE_ERR);
    drain_queue(c);
  }
  if (wait) bxp_client_os_signal_set(wait);
  if (ecb) ecb(c->handle, BXP_SERVICE_ERR, data);
  if (ncb) ncb(c->handle, c->svc, BXP_CLIENT_SERVICE_LEFT, data);
}

void bxp_cci_xport_resume(bxp_client_struct *c) {
  if (c->kind != kKindNotifier) pump(c);
}

void bxp_cci_xport_closed(bxp_client_struct *c) { release_ref(c); }

void bxp_cci_xport_recv(bxp_client_struct *c, const void *addr, const uint8_t *buf, uint32_t len) {
  if (!c || !addr || !buf || len < BXP_HEADER_SIZE) return;
  uint8_t ctl;
  uint16_t txn_id, msg_id, hdr_len;
  bxp_header_decode(buf, &ctl, &txn_id, &msg_id, &hdr_len);
  const uint32_t body_len = (len - BXP_HEADER_SIZE) < hdr_len ? (len - BXP_HEADER_SIZE) : hdr_len;
  const uint8_t *body = buf + BXP_HEADER_SIZE;
  uint8_t kind;
  bxp_client_ind_cb ind_cb;
  void *ind_data;
  {
    Lock g(c->clnt_lock);
    kind = c->kind;
    ind_cb = c->ind_cb;
    ind_data = c->ind_data;
  }
  if (kind != kKindConnected) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp: message for unconnected client of service 0x%x dropped",
                (unsigned)c->service_id);
    return;
  }
  if (ctl != BXP_CTL_RESPONSE && ctl != BXP_CTL_INDICATION) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp: service 0x%x sent control flags 0x%x, dropped",
                (unsigned)c->service_id, (unsigned)ctl);
    return;
  }
  log_event(kLogReceived, txn_id | ((uint32_t)ctl << 16), body_len | ((uint32_t)msg_id << 16), c->service_id,
            static_cast<const uint8_t *>(addr));
  trace(c, ctl == BXP_CTL_RESPONSE ? kTraceResponse : kTraceOther, msg_id, txn_id, body, body_len, 0);
  if (ctl == BXP_CTL_INDICATION) {
    if (ind_cb) ind_cb(c->handle, msg_id, body_len ? body : nullptr, body_len, ind_data);
    return;
  }
  Txn *t = nullptr;
  {
    Lock g(c->txn_lock);
    for (Txn *x = c->txn_head; x; x = x->next)
      if (x->txn_id == txn_id) {
        t = x;
        break;
      }
    if (t) txn_unlink_locked(c, t);
  }
  if (!t) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp: service 0x%x response for no transaction", (unsigned)c->service_id);
    return;
  }
  if (t->msg_id != msg_id) {
    complete_error(c, t, BXP_INVALID_TXN);
    return;
  }
  bxp_client_recv_msg_async_cb cb = nullptr;
  void *resp = nullptr, *data = nullptr;
  uint32_t rlen = 0;
  int32_t result = 0;
  {
    Lock g(t->lock);
    if (t->resp && !t->cancelled) {
      if (t->kind & kTxnCStruct) {
        // An answer longer than the message can be is refused whole, even
        // when what it adds would decode.
        uint32_t max = 0;
        if (bxp_idl_get_max_message_len(c->svc, BXP_IDL_RESP, msg_id, &max) == 0 && body_len > max)
          result = BXP_IDL_LIB_ARRAY_TOO_BIG;
        else
          result = bxp_idl_message_decode(c->svc, BXP_IDL_RESP, msg_id, body, body_len, t->resp, t->resp_size);
        t->resp_len = t->resp_size;
      } else {
        t->resp_len = body_len < t->resp_size ? body_len : t->resp_size;
        std::memcpy(t->resp, body, t->resp_len);
      }
      t->result = result;
      if (t->kind & kTxnSync) {
        bxp_client_os_signal_set(&t->wait);
      } else {
        cb = t->cb;
        resp = t->resp;
        data = t->cb_data;
        rlen = t->resp_len;
      }
    }
  }
  if (cb) cb(c->handle, msg_id, resp, rlen, data, result);
  txn_put(c, t);
}

// ---- client operations -------------------------------------------------------

bxp_client_error bxp_client_get_service_list(const bxp_idl_service_object *svc, bxp_service_info *info,
                                             uint32_t *num_entries, uint32_t *num_services) {
  if (!num_services) return BXP_CLIENT_PARAM_ERR;
  *num_services = 0;
  uint32_t cap = (info && num_entries && *num_entries) ? *num_entries : 0;
  if (num_entries) *num_entries = 0;
  uint32_t sid, ver;
  if (int32_t rc = bxp_idl_get_service_id(svc, &sid)) return rc;
  if (int32_t rc = bxp_idl_get_idl_version(svc, &ver)) return rc;
  if (!g_up) return BXP_CLIENT_FW_NOT_UP;
  uint32_t filled = 0;
  {
    Lock g(g_registry_lock);
    for (const XportEntry &e : g_xports) {
      if (!e.used || !e.ops->lookup) continue;
      uint32_t n = cap - filled;
      *num_services += e.ops->lookup(e.data, e.id, sid, ver, cap ? &n : nullptr, cap ? info + filled : nullptr);
      if (cap) filled += n;
    }
  }
  if (num_entries) *num_entries = filled;
  return *num_services ? BXP_NO_ERR : BXP_SERVICE_ERR;
}

bxp_client_error bxp_client_get_any_service(const bxp_idl_service_object *svc, uint32_t instance,
                                            bxp_service_info *info) {
  if (!svc || !info) return BXP_CLIENT_PARAM_ERR;
  uint32_t n = 1, found = 0;
  if (instance == BXP_CLIENT_INSTANCE_ANY) return bxp_client_get_service_list(svc, info, &n, &found);
  int32_t rc = bxp_client_get_service_list(svc, nullptr, nullptr, &found);
  if (rc) return rc;
  auto *all = static_cast<bxp_service_info *>(zelt_calloc(found, sizeof(bxp_service_info)));
  if (!all) return BXP_CLIENT_ALLOC_FAILURE;
  n = found;
  rc = bxp_client_get_service_list(svc, all, &n, &found);
  int32_t result = BXP_SERVICE_ERR;
  for (uint32_t i = 0; rc == 0 && i < n; i++)
    if (all[i].instance == (instance & 0xFFu)) {
      *info = all[i];
      result = BXP_NO_ERR;
      break;
    }
  zelt_free(all);
  return result;
}

bxp_client_error bxp_client_init(const bxp_service_info *info, const bxp_idl_service_object *svc,
                                 bxp_client_ind_cb ind_cb, void *ind_data, bxp_client_os_params *,
                                 bxp_client_handle *out) {
  if (!info || !out) return BXP_CLIENT_PARAM_ERR;
  *out = 0;
  uint32_t sid, ver, max;
  if (int32_t rc = bxp_idl_get_service_id(svc, &sid)) return rc;
  if (int32_t rc = bxp_idl_get_idl_version(svc, &ver)) return rc;
  if (int32_t rc = bxp_idl_get_max_service_len(svc, &max)) return rc;
  int32_t err = 0;
  Client *c = new_client(svc, kKindConnected, &err);
  if (!c) return err;
  c->service_id = sid;
  c->version = ver;
  c->max_msg_len = max;
  c->ind_cb = ind_cb;
  c->ind_data = ind_data;
  int32_t rc = BXP_NO_ERR;
  {
    Lock g(g_registry_lock);
    const XportEntry *e = nullptr;
    for (const XportEntry &x : g_xports)
      if (x.used && x.id == info->xport) e = &x;
    XportRec *x = nullptr;
    if (!e) rc = BXP_CLIENT_PARAM_ERR;
    else if (!(x = attach_xport(c, e->ops))) rc = BXP_CLIENT_ALLOC_FAILURE;
    else {
      take_ref(c);
      x->handle = e->ops->open(e->data, c, sid, ver, c->server_addr, max);
      if (!x->handle) {
        detach_xport(c, x);
        release_ref(c);
        rc = BXP_CLIENT_TRANSPORT_ERR;
      } else {
        std::memcpy(c->server_addr, info->addr, x->addr_len);
      }
    }
  }
  if (rc == BXP_NO_ERR) {
    // The server must still be listed.
    uint32_t found = 0;
    bool present = false;
    bxp_client_get_service_list(svc, nullptr, nullptr, &found);
    for (int tries = 0; found && tries < 4 && !present; tries++) {
      auto *all = static_cast<bxp_service_info *>(zelt_calloc(found, sizeof(bxp_service_info)));
      if (!all) break;
      uint32_t n = found, again = 0;
      bxp_client_get_service_list(svc, all, &n, &again);
      for (uint32_t i = 0; i < n; i++)
        present |= std::memcmp(all[i].addr, c->server_addr, c->xp_head->addr_len) == 0;
      zelt_free(all);
      if (again == found) break;
      found = again;
    }
    if (!present) rc = BXP_SERVICE_ERR;
  }
  if (rc != BXP_NO_ERR) {
    if (c->xp_head) {
      bxp_client_release_async(c->handle, nullptr, nullptr);
    } else {
      Client *u = lookup(c->handle, true);
      release_ref(u);
    }
    release_ref(c);
    return rc;
  }
  *out = c->handle;
  release_ref(c);
  return BXP_NO_ERR;
}

bxp_client_error bxp_client_notifier_init(const bxp_idl_service_object *svc, bxp_client_os_params *os_params,
                                          bxp_client_handle *out) {
  if (!out || !svc) return BXP_CLIENT_PARAM_ERR;
  *out = 0;
  uint32_t sid, ver;
  if (int32_t rc = bxp_idl_get_service_id(svc, &sid)) return rc;
  if (int32_t rc = bxp_idl_get_idl_version(svc, &ver)) return rc;
  int32_t err = 0;
  Client *c = new_client(svc, kKindNotifier, &err);
  if (!c) return err;
  c->service_id = sid;
  c->version = ver;
  if (os_params) {
    if (bxp_client_os_params_init(os_params) != 0) {
      Client *u = lookup(c->handle, true);
      release_ref(u);
      release_ref(c);
      return BXP_CLIENT_INVALID_SIG;
    }
    c->notifier_wait = os_params;
  }
  int opened = 0;
  bool exists = false;
  {
    Lock g(g_registry_lock);
    for (const XportEntry &e : g_xports) {
      if (!e.used) continue;
      XportRec *x = attach_xport(c, e.ops);
      if (!x) continue;
      take_ref(c);
      x->handle = e.ops->open(e.data, c, sid, ver, nullptr, 0);
      if (!x->handle) {
        detach_xport(c, x);
        release_ref(c);
        continue;
      }
      opened++;
      if (e.ops->lookup && e.ops->lookup(e.data, e.id, sid, ver, nullptr, nullptr) > 0) exists = true;
    }
  }
  if (!opened) {
    Client *u = lookup(c->handle, true);
    release_ref(u);
    release_ref(c);
    return BXP_CLIENT_TRANSPORT_ERR;
  }
  if (exists) {
    Lock g(c->clnt_lock);
    c->event_pending = 1;
    bxp_client_os_signal_set(c->notifier_wait);
  }
  *out = c->handle;
  release_ref(c);
  return BXP_NO_ERR;
}

bxp_client_error bxp_client_init_wait(const bxp_idl_service_object *svc, uint32_t instance, bxp_client_ind_cb ind_cb,
                                      void *ind_data, bxp_client_os_params *os_params, uint32_t timeout_ms,
                                      bxp_client_handle *out) {
  if (!svc || !out) return BXP_CLIENT_PARAM_ERR;
  auto attempt = [&]() -> int32_t {
    bxp_service_info info{};
    int32_t rc = bxp_client_get_any_service(svc, instance, &info);
    if (rc) return rc;
    return bxp_client_init(&info, svc, ind_cb, ind_data, os_params, out);
  };
  int32_t rc = attempt();
  if (rc != BXP_SERVICE_ERR) return rc;
  bxp_client_os_params wait{};
  wait.sig = 1;
  wait.timer_sig = 2;
  bxp_client_handle notifier = 0;
  rc = bxp_client_notifier_init(svc, &wait, &notifier);
  if (rc) return rc;
  for (;;) {
    bxp_client_os_signal_clear(&wait);
    rc = attempt();
    if (rc != BXP_SERVICE_ERR) break;
    bxp_client_os_signal_wait(&wait, timeout_ms);
    if (wait.timed_out) {
      rc = BXP_TIMEOUT_ERR;
      break;
    }
  }
  bxp_client_release(notifier);
  return rc;
}

bxp_client_error bxp_client_register_notify_cb(bxp_client_handle h, bxp_client_notify_cb cb, void *data) {
  if (!cb) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  bool pending = false, notifier;
  {
    Lock g(c->clnt_lock);
    notifier = c->kind == kKindNotifier;
    if (notifier) {
      c->notify_cb = cb;
      c->event_data = data;
      pending = c->event_pending != 0;
    }
  }
  if (!notifier) {
    release_ref(c);
    return BXP_CLIENT_INVALID_CLNT;
  }
  if (pending) cb(h, c->svc, BXP_CLIENT_SERVICE_NEW, data);
  release_ref(c);
  return BXP_NO_ERR;
}

bxp_client_error bxp_client_register_error_cb(bxp_client_handle h, bxp_client_error_cb cb, void *data) {
  if (!cb) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  bool pending = false, notifier = false;
  {
    Lock g(c->clnt_lock);
    notifier = c->kind == kKindNotifier;
    if (!notifier) {
      c->error_cb = cb;
      c->event_data = data;
      pending = c->event_pending != 0;
    }
  }
  int32_t rc = notifier ? BXP_CLIENT_INVALID_CLNT : BXP_NO_ERR;
  if (pending) {
    cb(h, BXP_SERVICE_ERR, data);
    rc = BXP_SERVICE_ERR;
  }
  release_ref(c);
  return rc;
}

bxp_client_error bxp_client_release_async(bxp_client_handle h, bxp_client_release_cb cb, void *data) {
  Client *c = lookup(h, true);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  if (c->kind != kKindNotifier) {
    {
      Lock g(c->tx_lock);
      c->accepting = 0;
    }
    fail_all_pending(c, BXP_INTERNAL_ERR);
    drain_queue(c);
  }
  {
    Lock g(c->clnt_lock);
    c->release_cb = cb;
    c->release_data = data;
  }
  // Closing a transport may report its port closed at once, dropping the
  // reference of its record; the lookup keeps c alive until the end.
  for (XportRec *x = c->xp_head; x; x = x->next) {
    void *handle = x->handle;
    x->handle = nullptr;
    if (handle) x->ops->close(handle);
  }
  release_ref(c);
  return BXP_NO_ERR;
}

bxp_client_error bxp_client_release(bxp_client_handle h) {
  struct Done {
    bxp_client_os_params wait;
    volatile int32_t result;
  } done{};
  done.wait.sig = 1;
  done.wait.timer_sig = 2;
  done.result = BXP_TIMEOUT_ERR;
  if (bxp_client_os_params_init(&done.wait) != 0) return BXP_CLIENT_INVALID_SIG;
  int32_t rc = bxp_client_release_async(
      h,
      [](void *p) {
        auto *d = static_cast<Done *>(p);
        d->result = BXP_NO_ERR;
        bxp_client_os_signal_set(&d->wait);
      },
      &done);
  if (rc == BXP_NO_ERR) {
    while (done.result == BXP_TIMEOUT_ERR) {
      bxp_client_os_signal_wait(&done.wait, 0);
      bxp_client_os_signal_clear(&done.wait);
    }
    rc = done.result;
  }
  bxp_client_os_params_deinit(&done.wait);
  return rc;
}

bxp_client_error bxp_client_get_instance_id(const bxp_service_info *info, uint32_t *instance) {
  if (!info || !instance) return BXP_CLIENT_PARAM_ERR;
  *instance = info->version | ((uint32_t)info->instance << 8);
  return BXP_NO_ERR;
}

bxp_client_error bxp_client_message_encode(bxp_client_handle h, uint32_t type, uint32_t msg_id, const void *cs,
                                           uint32_t clen, void *buf, uint32_t blen, uint32_t *enc) {
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  const int32_t rc = bxp_idl_message_encode(c->svc, type, (uint16_t)msg_id, cs, clen, buf, blen, enc);
  release_ref(c);
  return rc;
}

bxp_client_error bxp_msg_decode(bxp_client_handle h, uint32_t type, uint32_t msg_id, const void *buf, uint32_t blen,
                                void *cs, uint32_t clen) {
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  const int32_t rc = bxp_idl_message_decode(c->svc, type, (uint16_t)msg_id, buf, blen, cs, clen);
  release_ref(c);
  return rc;
}

// ---- transactions -----------------------------------------------------------

bxp_client_error bxp_client_send_msg_sync(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                          void *resp, uint32_t resp_len, uint32_t timeout_ms) {
  return send_sync(h, msg_id, req, req_len, resp, resp_len, nullptr, timeout_ms, false);
}

bxp_client_error bxp_client_send_raw_msg_sync(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                              void *resp, uint32_t resp_len, uint32_t *out_len, uint32_t timeout_ms) {
  return send_sync(h, msg_id, req, req_len, resp, resp_len, out_len, timeout_ms, true);
}

bxp_client_error bxp_client_send_msg_async(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                           void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb, void *data,
                                           bxp_txn_handle *txn) {
  return send_async(h, msg_id, req, req_len, resp, resp_len, cb, data, txn, false);
}

bxp_client_error bxp_client_send_raw_msg_async(bxp_client_handle h, uint32_t msg_id, const void *req, uint32_t req_len,
                                               void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb,
                                               void *data, bxp_txn_handle *txn) {
  return send_async(h, msg_id, req, req_len, resp, resp_len, cb, data, txn, true);
}

bxp_client_error bxp_client_delete_async_txn(bxp_client_handle h, bxp_txn_handle txn) {
  if (!txn) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  if (c->kind == kKindNotifier) {
    release_ref(c);
    return BXP_CLIENT_INVALID_CLNT;
  }
  // The handle is only trusted once it is found in this client's lists.
  Txn *t = nullptr;
  bool queued = false, listed = false;
  {
    Lock q(c->tx_lock);
    for (Txn *x = c->q_head; x; x = x->qnext)
      if (x == txn) t = x;
    if (t) {
      if (t->qprev) t->qprev->qnext = t->qnext;
      else c->q_head = t->qnext;
      if (t->qnext) t->qnext->qprev = t->qprev;
      else c->q_tail = t->qprev;
      c->q_count--;
      t->in_queue = false;
      zelt_free(t->tx_buf);
      t->tx_buf = nullptr;
      queued = true;
    }
  }
  {
    Lock g(c->txn_lock);
    Txn *found = nullptr;
    for (Txn *x = c->txn_head; x; x = x->next)
      if (x == txn) found = x;
    if (found) {
      t = found;
      listed = txn_unlink_locked(c, t);
    }
  }
  if (listed) {
    Lock g(t->lock);
    t->resp = nullptr;
    t->resp_size = 0;
    t->cb_data = nullptr;
    t->cancelled = true;
  }
  if (queued) txn_put(c, t);
  if (listed) txn_put(c, t);
  release_ref(c);
  return listed ? BXP_NO_ERR : BXP_INVALID_TXN;
}

bxp_client_error bxp_client_register_log_cb(bxp_client_handle h, bxp_client_log_cb cb, void *data) {
  if (!cb) return BXP_CLIENT_PARAM_ERR;
  Client *c = lookup(h);
  if (!c) return BXP_CLIENT_INVALID_CLNT;
  int32_t rc = BXP_CLIENT_INVALID_CLNT;
  {
    Lock g(c->clnt_lock);
    if (c->kind == kKindConnected) {
      c->log_cb = cb;
      c->log_data = data;
      rc = BXP_NO_ERR;
    }
  }
  release_ref(c);
  return rc;
}

}  // extern "C"
