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
//
// The transactions and the transports' events are in bxp_client_txn.cpp,
// the wait blocks in bxp_client_wait.cpp; what the files share is
// bxp_client_internal.h.
#include <cstring>

#include "bxp_client.h"
#include "bxp_client_internal.h"
#include "msg.h"
#include "smem_log.h"
#include "zelt_boot.h"

using bxp::Lock;

namespace bxp_client_core {

bool g_up = false;
zelt_mutex_t g_table_lock, g_registry_lock;
Client *g_buckets[kBuckets];
uint32_t g_next_handle = 0;
XportEntry g_xports[kMaxXports];
uint32_t g_n_xports = 0;
uint8_t g_next_xport_id = 0;
// The client records, locks and transports are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_up = false;
  g_table_lock = zelt_mutex_t{};
  g_registry_lock = zelt_mutex_t{};
  for (Client *&b : g_buckets) b = nullptr;
  g_next_handle = 0;
  for (XportEntry &x : g_xports) x = XportEntry{};
  g_n_xports = 0;
  g_next_xport_id = 0;
});

// ---- client records ----------------------------------------------------------

Client *lookup(uint32_t h, bool unlink) {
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


}  // namespace bxp_client_core

using namespace bxp_client_core;

extern "C" {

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

}  // extern "C"
