// Messaging client core: transactions (creation, the transmit queue and
// its pump, completion and failure), the events the transports report
// (servers appearing and leaving, resume, close, received messages) and
// the send calls. Ownership, lifetime and lock order are written at the
// top of bxp_client.cpp.
#include <cstring>

#include "bxp_client.h"
#include "bxp_client_internal.h"
#include "msg.h"
#include "smem_log.h"

using bxp::Lock;

namespace bxp_client_core {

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
    // A request that was sent or taken off the queue gave its buffer back then.
    if (t->tx_buf) zelt_free(t->tx_buf);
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


}  // namespace bxp_client_core

using namespace bxp_client_core;

extern "C" {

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
