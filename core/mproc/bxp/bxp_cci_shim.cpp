// Messaging for application modules: the module requests 0x10032 to
// 0x10059 that give a module clients and notifiers of the messaging client,
// and carry every callback back to the module as an event on its context's
// queue (the module's own thread runs it; sdk/include/ymra_bxp_api.h).
//
// Trust: a module names its contexts, clients, kept payloads and
// asynchronous transactions by numbers (tokens) that are looked up among
// the calling module's own records; nothing of the firmware's address space
// is handed out. Every pointer a module passes is checked against its
// memory and what is behind it copied before the client layer reads it:
// requests, service information, and the service descriptor with every
// table and element stream inside it (bxp_cci_shim_desc.cpp). Whatever
// goes back is written only into the module's memory.
//
// Ownership: contexts, clients, transactions and payload copies are heap
// records on three lists under g_lock. A client record owns its descriptor
// copy, its payload copies and its notifier's wait block; it is freed after
// the messaging client is released (so no callback can reach it). A
// transaction record owns the response buffer the client layer writes into
// and lives until its response callback (or its deletion, or its client's
// release, which fails it first). A context owns its queue and the queue's
// storage.
//
// Locking: g_lock guards the lists and every record on them. The client
// layer is never called with g_lock held (its callbacks take g_lock). A
// callback posts to the queue with g_lock held, waiting at most
// kPostWaitTicks; the module's waiting thread takes the queue without it.
//
// Bounds: a context's queue holds kQueueDepth events; an event the queue
// cannot take within kPostWaitTicks is dropped with a debug message (its
// payload copy with it). A client keeps at most kMaxPayloads copies not yet
// fetched; beyond that an indication is passed on without its bytes.
#include <cstring>

#include "bxp_cci_shim.h"
#include "bxp_internal.h"
#include "msg.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_txm.h"
#include "zelt_boot.h"

using bxp::Lock;

namespace {

constexpr int32_t kUnusedRequest = -1;
constexpr int32_t kBadContext = 1, kNoPayload = 1;
constexpr uint32_t kQueueDepth = 16;
constexpr uint32_t kEventWords32 = sizeof(bxp_cci_shim_event) / sizeof(uint32_t);
constexpr uint32_t kPostWaitTicks = 10;
constexpr uint32_t kDestroySleepMs = 10;
constexpr uint32_t kMaxMessage = 0x10000;  // largest request, response or structure copied
constexpr uint32_t kMaxPayloads = 16;
constexpr uint32_t kMaxServices = 64;
constexpr uint8_t kKindNotifier = 0, kKindClient = 2;

struct Payload {
  Payload *next;
  uint32_t key;
  uint32_t len;
  uint8_t *data;
};

struct Context;

struct Client {
  Client *next;
  uint32_t token;
  uint32_t ctx;  // its context's token
  uint32_t owner;
  rtos_module_instance *inst;
  bxp_client_handle handle;
  uint8_t kind;
  bool releasing;
  bxp_cci_shim_desc *desc;
  uintptr_t module_svc;
  uintptr_t wake_fn, wake_data;
  uintptr_t ind_fn, ind_data, notify_fn, notify_data, error_fn, error_data, release_fn, release_data, trace_fn,
      trace_data;
  uint32_t last_event;
  bool event_pending;
  Payload *payloads;
  uint32_t payload_count;
  bxp_client_os_params wait;  // a notifier's
};

struct Txn {
  Txn *next;
  uint32_t token;
  uint32_t client;  // its client's token
  bxp_txn_handle handle;
  uintptr_t module_resp;
  uint32_t size;
  uint8_t *kresp;
  uintptr_t cb, data;
  uint8_t kind;  // event kind of its response
};

struct Context {
  Context *next;
  uint32_t token;
  uint32_t owner;
  rtos_module_instance *inst;
  rtos_queue q;
  uint32_t *storage;
};

zelt_mutex_t g_lock;
bool g_up = false;
Context *g_contexts = nullptr;
Client *g_clients = nullptr;
Txn *g_txns = nullptr;
uint32_t g_next_token = 0;
// The shim's records live on one boot's heap and kernel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lock = zelt_mutex_t{};
  g_up = false;
  g_contexts = nullptr;
  g_clients = nullptr;
  g_txns = nullptr;
  g_next_token = 0;
});

uint32_t next_token() {
  if (++g_next_token == 0) g_next_token = 1;
  return g_next_token;
}

// ---- the caller and its memory ------------------------------------------------

struct Caller {
  rtos_module_instance *inst = nullptr;
  uint32_t id = 0;
  bool module() const { return inst && inst != ZELT_KERNEL_MODULE; }
};

bool caller(Caller *c) { return caller_module_info_get(&c->id, &c->inst) == 0; }

}  // namespace

bool bxp_cci_shim_copy_in(rtos_module_instance *inst, void *dst, uintptr_t src, size_t n) {
  if (n == 0) return true;
  if (!src || !dst) return false;
  if (!inst || inst == ZELT_KERNEL_MODULE) {
    std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    return true;
  }
  return zelt_copy_from_user_ext(inst, dst, n, reinterpret_cast<const void *>(src), n) == 0;
}

bool bxp_cci_shim_copy_out(rtos_module_instance *inst, uintptr_t dst, const void *src, size_t n) {
  if (n == 0) return true;
  if (!dst || !src) return false;
  if (!inst || inst == ZELT_KERNEL_MODULE) {
    std::memcpy(reinterpret_cast<void *>(dst), src, n);
    return true;
  }
  return zelt_copy_to_user_ext(inst, reinterpret_cast<void *>(dst), n, src, n) == 0;
}

namespace {

bool copy_in(const Caller &c, void *dst, uintptr_t src, size_t n) { return bxp_cci_shim_copy_in(c.inst, dst, src, n); }
bool copy_out(const Caller &c, uintptr_t dst, const void *src, size_t n) {
  return bxp_cci_shim_copy_out(c.inst, dst, src, n);
}
bool put_u32(const Caller &c, uintptr_t dst, uint32_t v) { return copy_out(c, dst, &v, sizeof v); }

// A kernel copy of a module buffer of n bytes (n may be 0); null on a bad
// pointer, a size beyond kMaxMessage or no memory.
uint8_t *copy_buffer(const Caller &c, uintptr_t src, uint32_t n, bool *ok) {
  *ok = false;
  if (n > kMaxMessage || (n && !src)) return nullptr;
  if (n == 0) {
    *ok = true;
    return nullptr;
  }
  auto *b = static_cast<uint8_t *>(zelt_malloc(n));
  if (!b) return nullptr;
  if (!copy_in(c, b, src, n)) {
    zelt_free(b);
    return nullptr;
  }
  *ok = true;
  return b;
}

// ---- records (g_lock held) ------------------------------------------------------

Context *context_of(uint32_t owner, uint32_t token) {
  for (Context *x = g_contexts; x; x = x->next)
    if (x->token == token && x->owner == owner) return x;
  return nullptr;
}

Context *context_by_token(uint32_t token) {
  for (Context *x = g_contexts; x; x = x->next)
    if (x->token == token) return x;
  return nullptr;
}

Client *client_of(uint32_t owner, uint32_t ctx, uint32_t token) {
  for (Client *x = g_clients; x; x = x->next)
    if (x->token == token && x->owner == owner && x->ctx == ctx && !x->releasing) return x;
  return nullptr;
}

Client *client_by_token(uint32_t token) {
  for (Client *x = g_clients; x; x = x->next)
    if (x->token == token) return x;
  return nullptr;
}

template <typename T>
void unlink(T *&head, T *r) {
  for (T **pp = &head; *pp; pp = &(*pp)->next)
    if (*pp == r) {
      *pp = r->next;
      return;
    }
}

void free_payloads(Client *c) {
  while (Payload *p = c->payloads) {
    c->payloads = p->next;
    zelt_free(p->data);
    zelt_free(p);
  }
  c->payload_count = 0;
}

void free_client(Client *c) {
  free_payloads(c);
  if (c->kind == kKindNotifier) bxp_client_os_params_deinit(&c->wait);
  bxp_cci_shim_desc_free(c->desc);
  bxp::destroy(c);
}

// Posts an event to the client's context; false when it was dropped.
bool post(uint32_t ctx_token, const bxp_cci_shim_event &ev) {
  Context *x = context_by_token(ctx_token);
  if (!x) return false;
  uint32_t words[kEventWords32];
  std::memcpy(words, &ev, sizeof ev);
  if (rtos_queue_send(&x->q, words, kPostWaitTicks) == RTOS_SUCCESS) return true;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp_cci_shim: queue of context %u full, event %u dropped",
              (unsigned)ctx_token, (unsigned)ev.kind);
  return false;
}

bxp_cci_shim_event event(uintptr_t fn, uint8_t kind, uint32_t client) {
  bxp_cci_shim_event ev{};
  ev.fn = fn;
  ev.kind = kind;
  ev.client = client;
  return ev;
}

// Keeps a copy of bytes for the module to fetch; its key, 0 when it could
// not be kept (the event then carries no bytes).
uint32_t keep(Client *c, const void *bytes, uint32_t len) {
  if (!bytes || len == 0 || len > kMaxMessage) return 0;
  if (c->payload_count >= kMaxPayloads) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp_cci_shim: client %u keeps %u payloads, bytes dropped",
                (unsigned)c->token, (unsigned)c->payload_count);
    return 0;
  }
  auto *p = static_cast<Payload *>(zelt_calloc(1, sizeof(Payload)));
  uint8_t *d = static_cast<uint8_t *>(zelt_malloc(len));
  if (!p || !d) {
    zelt_free(p);
    zelt_free(d);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp_cci_shim: no memory to keep %u bytes", (unsigned)len);
    return 0;
  }
  std::memcpy(d, bytes, len);
  p->key = next_token();
  p->len = len;
  p->data = d;
  p->next = c->payloads;
  c->payloads = p;
  c->payload_count++;
  return p->key;
}

void drop_payload(Client *c, uint32_t key) {
  for (Payload **pp = &c->payloads; *pp; pp = &(*pp)->next)
    if ((*pp)->key == key) {
      Payload *p = *pp;
      *pp = p->next;
      c->payload_count--;
      zelt_free(p->data);
      zelt_free(p);
      return;
    }
}

// ---- callbacks of the client layer (its threads) -------------------------------

uint32_t token_of(void *data) { return (uint32_t)reinterpret_cast<uintptr_t>(data); }
void *as_data(uint32_t token) { return reinterpret_cast<void *>((uintptr_t)token); }

// A service event: remembered, and passed on as the wake-up function's
// event (kind 0) and the notify callback's (kind 1). g_lock held.
void notify_locked(Client *c, uint32_t ev) {
  c->last_event = ev;
  if (c->wake_fn) {
    bxp_cci_shim_event e = event(c->wake_fn, BXP_CCI_SHIM_EV_WAKE, c->token);
    e.args[0] = c->wake_data;
    post(c->ctx, e);
  }
  if (c->notify_fn) {
    bxp_cci_shim_event e = event(c->notify_fn, BXP_CCI_SHIM_EV_NOTIFY, c->token);
    e.args[0] = c->module_svc;
    e.args[1] = ev;
    e.args[2] = c->notify_data;
    post(c->ctx, e);
    c->event_pending = false;
  } else {
    c->event_pending = true;
  }
}

void on_notify(bxp_client_handle h, const bxp_idl_service_object *, uint32_t ev, void *data) {
  Lock g(g_lock);
  Client *c = client_by_token(token_of(data));
  if (!c || c->handle != h || c->releasing) return;
  notify_locked(c, ev);
}

void on_ind(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  Lock g(g_lock);
  Client *c = client_by_token(token_of(data));
  if (!c || c->handle != h || c->releasing) return;
  bxp_cci_shim_event e = event(c->ind_fn, BXP_CCI_SHIM_EV_IND, c->token);
  const uint32_t key = keep(c, buf, len);
  e.args[0] = msg_id;
  e.args[1] = key;
  e.args[2] = key ? len : 0;
  e.args[3] = c->ind_data;
  if (!post(c->ctx, e) && key) drop_payload(c, key);
}

void on_error(bxp_client_handle h, bxp_client_error err, void *data) {
  Lock g(g_lock);
  Client *c = client_by_token(token_of(data));
  if (!c || c->handle != h || c->releasing || !c->error_fn) return;
  bxp_cci_shim_event e = event(c->error_fn, BXP_CCI_SHIM_EV_ERROR, c->token);
  e.args[0] = (uintptr_t)(intptr_t)err;
  e.args[1] = c->error_data;
  post(c->ctx, e);
}

void on_trace(bxp_client_handle h, uint32_t dir, uint32_t msg_id, uint32_t txn_id, const void *body, uint32_t len,
              bxp_client_error err, void *data) {
  Lock g(g_lock);
  Client *c = client_by_token(token_of(data));
  if (!c || c->handle != h || c->releasing || !c->trace_fn) return;
  bxp_cci_shim_event e = event(c->trace_fn, BXP_CCI_SHIM_EV_TRACE, c->token);
  const uint32_t key = keep(c, body, len);
  e.args[0] = dir;
  e.args[1] = msg_id;
  e.args[2] = txn_id;
  e.args[3] = key;
  e.args[4] = key ? len : 0;
  e.args[5] = (uintptr_t)(intptr_t)err;
  e.args[6] = c->trace_data;
  if (!post(c->ctx, e) && key) drop_payload(c, key);
}

void on_async_resp(bxp_client_handle, uint32_t msg_id, void *, uint32_t len, void *data, bxp_client_error err) {
  Txn *t = nullptr;
  {
    Lock g(g_lock);
    for (Txn *x = g_txns; x; x = x->next)
      if (x->token == token_of(data)) t = x;
    if (!t) return;
    unlink(g_txns, t);
    Client *c = client_by_token(t->client);
    if (c) {
      const uint32_t n = len < t->size ? len : t->size;
      const bool copied = err == BXP_NO_ERR ? bxp_cci_shim_copy_out(c->inst, t->module_resp, t->kresp, n) : true;
      bxp_cci_shim_event e = event(t->cb, t->kind, c->token);
      e.args[0] = msg_id;
      e.args[1] = t->module_resp;
      e.args[2] = copied ? n : 0;
      e.args[3] = t->data;
      e.args[4] = (uintptr_t)(intptr_t)(copied ? err : BXP_CLIENT_PARAM_ERR);
      post(c->ctx, e);
    }
  }
  zelt_free(t->kresp);
  bxp::destroy(t);
}

// Release with a completion callback: the record left the lists when it was
// asked for; the callback posts the module's event and frees it.
void on_released(void *data) {
  Client *c = nullptr;
  {
    Lock g(g_lock);
    c = client_by_token(token_of(data));
    if (!c) return;
    unlink(g_clients, c);
    if (c->release_fn) {
      bxp_cci_shim_event e = event(c->release_fn, BXP_CCI_SHIM_EV_RELEASE, c->token);
      e.args[0] = c->release_data;
      post(c->ctx, e);
    }
  }
  free_client(c);
}

// ---- creating and releasing clients -------------------------------------------

// A client record on the caller's context with a copy of the module's
// descriptor; nothing is linked yet.
int32_t new_client(const Caller &cl, uint32_t ctx, uintptr_t module_svc, uintptr_t note, Client **out) {
  {
    Lock g(g_lock);
    if (!context_of(cl.id, ctx)) return BXP_CLIENT_INVALID_CLNT;
  }
  auto *c = bxp::make<Client>();
  if (!c) return BXP_CLIENT_ALLOC_FAILURE;
  c->ctx = ctx;
  c->owner = cl.id;
  c->inst = cl.inst;
  c->module_svc = module_svc;
  const int32_t rc = bxp_cci_shim_desc_copy(cl.inst, module_svc, &c->desc);
  if (rc != 0) {
    bxp::destroy(c);
    return rc;
  }
  if (note) {
    uintptr_t words[2];
    if (!copy_in(cl, words, note, sizeof words)) {
      free_client(c);
      return BXP_CLIENT_PARAM_ERR;
    }
    c->wake_fn = words[0];
    c->wake_data = words[1];
  }
  *out = c;
  return 0;
}

// Lists a record; one made with releasing set stays unusable by the module
// (its callbacks find it) until the creating call clears it.
void link_client(Client *c) {
  Lock g(g_lock);
  c->token = next_token();
  c->next = g_clients;
  g_clients = c;
}

// Releases the messaging client of a record taken off the lists, then frees
// it; its transactions were failed by the release. Callbacks that still come
// find no record by its token.
int32_t release_unlinked(Client *c) {
  const int32_t rc = c->handle ? bxp_client_release(c->handle) : BXP_NO_ERR;
  if (rc != BXP_NO_ERR)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp_cci_shim: release of client %u failed %d",
                (unsigned)c->token, (int)rc);
  {
    Lock g(g_lock);
    for (Txn *t = g_txns; t;) {
      Txn *next = t->next;
      if (t->client == c->token) {
        unlink(g_txns, t);
        zelt_free(t->kresp);
        bxp::destroy(t);
      }
      t = next;
    }
  }
  free_client(c);
  return rc;
}

int32_t release_client(const Caller &cl, uint32_t ctx, uint32_t token) {
  Client *c;
  {
    Lock g(g_lock);
    c = client_of(cl.id, ctx, token);
    if (!c) return BXP_CLIENT_INVALID_CLNT;
    c->releasing = true;
  }
  const int32_t rc = c->handle ? bxp_client_release(c->handle) : BXP_NO_ERR;
  if (rc != BXP_NO_ERR) {
    Lock g(g_lock);
    c->releasing = false;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp_cci_shim: release of client %u failed %d", (unsigned)token,
                (int)rc);
    return rc;
  }
  {
    Lock g(g_lock);
    unlink(g_clients, c);
  }
  c->handle = 0;
  return release_unlinked(c);
}

int32_t create_notifier(const Caller &cl, uintptr_t ctx, uintptr_t svc, uintptr_t note, uintptr_t out) {
  if (!out) return BXP_CLIENT_PARAM_ERR;
  Client *c = nullptr;
  if (int32_t rc = new_client(cl, (uint32_t)ctx, svc, note, &c)) return rc;
  c->kind = kKindNotifier;
  c->wait.sig = 1;
  int32_t rc = bxp_client_notifier_init(bxp_cci_shim_desc_service(c->desc), &c->wait, &c->handle);
  if (rc != BXP_NO_ERR) {
    c->handle = 0;
    free_client(c);
    return rc;
  }
  link_client(c);
  rc = bxp_client_register_notify_cb(c->handle, on_notify, as_data(c->token));
  if (rc == BXP_NO_ERR && !put_u32(cl, out, c->token)) rc = BXP_CLIENT_PARAM_ERR;
  if (rc != BXP_NO_ERR) release_client(cl, (uint32_t)ctx, c->token);
  return rc;
}

// 0x10033 (info given) and 0x10043 (waits for the service).
int32_t create_client(const Caller &cl, uintptr_t ctx, uintptr_t info, uintptr_t svc, uintptr_t ind, uintptr_t data,
                      uintptr_t note, bool wait, uint32_t instance, uint32_t timeout_ms, uintptr_t out) {
  if (!out) return BXP_CLIENT_PARAM_ERR;
  bxp_service_info si{};
  if (!wait && !copy_in(cl, &si, info, sizeof si)) return BXP_CLIENT_PARAM_ERR;
  Client *c = nullptr;
  if (int32_t rc = new_client(cl, (uint32_t)ctx, svc, note, &c)) return rc;
  c->kind = kKindClient;
  c->ind_fn = ind;
  c->ind_data = data;
  // The token comes first: callbacks may run before the creating call returns.
  c->releasing = true;
  link_client(c);
  const bxp_idl_service_object *ks = bxp_cci_shim_desc_service(c->desc);
  int32_t rc = wait ? bxp_client_init_wait(ks, instance, on_ind, as_data(c->token), nullptr, timeout_ms, &c->handle)
                    : bxp_client_init(&si, ks, on_ind, as_data(c->token), nullptr, &c->handle);
  if (rc == BXP_NO_ERR) rc = bxp_client_register_error_cb(c->handle, on_error, as_data(c->token));
  {
    Lock g(g_lock);
    c->releasing = rc != BXP_NO_ERR;
    if (rc != BXP_NO_ERR) unlink(g_clients, c);
  }
  if (rc != BXP_NO_ERR) {
    release_unlinked(c);
    return rc;
  }
  if (!put_u32(cl, out, c->token)) {
    release_client(cl, (uint32_t)ctx, c->token);
    return BXP_CLIENT_PARAM_ERR;
  }
  return BXP_NO_ERR;
}

// ---- sending ------------------------------------------------------------------

// The client's handle and descriptor for a request, or 0.
bxp_client_handle handle_of(const Caller &cl, uintptr_t ctx, uintptr_t token, uint8_t want_kind = kKindClient) {
  Lock g(g_lock);
  Client *c = client_of(cl.id, (uint32_t)ctx, (uint32_t)token);
  if (!c) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp_cci_shim: no client %u of the caller", (unsigned)token);
    return 0;
  }
  return c->kind == want_kind ? c->handle : 0;
}

int32_t send_sync(const Caller &cl, uintptr_t ctx, uintptr_t token, uint32_t msg, uintptr_t req, uint32_t len,
                  uintptr_t resp, uint32_t size, uintptr_t out_len, uint32_t timeout_ms, bool raw) {
  const bxp_client_handle h = handle_of(cl, ctx, token);
  if (!h) return BXP_CLIENT_INVALID_CLNT;
  if (size > kMaxMessage || !resp || (raw && !out_len)) return BXP_CLIENT_PARAM_ERR;
  bool ok = false;
  uint8_t *kreq = copy_buffer(cl, req, len, &ok);
  if (!ok) return BXP_CLIENT_PARAM_ERR;
  auto *kresp = static_cast<uint8_t *>(zelt_calloc(1, size ? size : 1));
  if (!kresp) {
    zelt_free(kreq);
    return BXP_CLIENT_ALLOC_FAILURE;
  }
  uint32_t got = 0;
  int32_t rc = raw ? bxp_client_send_raw_msg_sync(h, msg, kreq, len, kresp, size, &got, timeout_ms)
                   : bxp_client_send_msg_sync(h, msg, kreq, len, kresp, size, timeout_ms);
  // A decoded structure is written whole (also a failed response's result);
  // raw bytes as many as came.
  const uint32_t n = raw ? (got < size ? got : size) : size;
  if ((rc == BXP_NO_ERR || !raw) && !copy_out(cl, resp, kresp, n)) rc = BXP_CLIENT_PARAM_ERR;
  if (raw && rc == BXP_NO_ERR && !put_u32(cl, out_len, n)) rc = BXP_CLIENT_PARAM_ERR;
  zelt_free(kreq);
  zelt_free(kresp);
  return rc;
}

int32_t send_async(const Caller &cl, uintptr_t ctx, uintptr_t token, uint32_t msg, uintptr_t req, uint32_t len,
                   uintptr_t resp, uint32_t size, uintptr_t cb, uintptr_t data, uintptr_t out_txn, bool raw) {
  const bxp_client_handle h = handle_of(cl, ctx, token);
  if (!h) return BXP_CLIENT_INVALID_CLNT;
  if (size > kMaxMessage || !resp || !out_txn) return BXP_CLIENT_PARAM_ERR;
  bool ok = false;
  uint8_t *kreq = copy_buffer(cl, req, len, &ok);
  if (!ok) return BXP_CLIENT_PARAM_ERR;
  auto *t = bxp::make<Txn>();
  if (t) t->kresp = static_cast<uint8_t *>(zelt_calloc(1, size ? size : 1));
  if (!t || !t->kresp) {
    if (t) bxp::destroy(t);
    zelt_free(kreq);
    return BXP_CLIENT_ALLOC_FAILURE;
  }
  t->client = (uint32_t)token;
  t->module_resp = resp;
  t->size = size;
  t->cb = cb;
  t->data = data;
  t->kind = raw ? BXP_CCI_SHIM_EV_RAW_RESP : BXP_CCI_SHIM_EV_RESP;
  uint32_t txn_token;
  {
    Lock g(g_lock);
    txn_token = t->token = next_token();
    t->next = g_txns;
    g_txns = t;
  }
  bxp_txn_handle kt = nullptr;
  // The response may come before this returns: the record is listed first
  // and finds its handle only for a later delete.
  const int32_t rc = raw ? bxp_client_send_raw_msg_async(h, msg, kreq, len, t->kresp, size, on_async_resp,
                                                         as_data(txn_token), &kt)
                         : bxp_client_send_msg_async(h, msg, kreq, len, t->kresp, size, on_async_resp,
                                                     as_data(txn_token), &kt);
  zelt_free(kreq);
  if (rc != BXP_NO_ERR) {
    Txn *gone = nullptr;
    {
      Lock g(g_lock);
      for (Txn *x = g_txns; x; x = x->next)
        if (x->token == txn_token) gone = x;
      if (gone) unlink(g_txns, gone);
    }
    if (gone) {
      zelt_free(gone->kresp);
      bxp::destroy(gone);
    }
    return rc;
  }
  {
    Lock g(g_lock);
    for (Txn *x = g_txns; x; x = x->next)
      if (x->token == txn_token) x->handle = kt;
  }
  put_u32(cl, out_txn, txn_token);
  return BXP_NO_ERR;
}

int32_t delete_txn(const Caller &cl, uintptr_t ctx, uintptr_t token, uintptr_t txn) {
  const bxp_client_handle h = handle_of(cl, ctx, token);
  if (!h) return BXP_CLIENT_INVALID_CLNT;
  if (!txn) return BXP_CLIENT_PARAM_ERR;
  bxp_txn_handle kt = nullptr;
  {
    Lock g(g_lock);
    for (Txn *x = g_txns; x; x = x->next)
      if (x->token == (uint32_t)txn && x->client == (uint32_t)token) kt = x->handle;
  }
  if (!kt) return BXP_INVALID_TXN;
  const int32_t rc = bxp_client_delete_async_txn(h, kt);
  if (rc != BXP_NO_ERR) return rc;
  Txn *gone = nullptr;
  {
    Lock g(g_lock);
    for (Txn *x = g_txns; x; x = x->next)
      if (x->token == (uint32_t)txn) gone = x;
    if (gone) unlink(g_txns, gone);
  }
  if (gone) {
    zelt_free(gone->kresp);
    bxp::destroy(gone);
  }
  return BXP_NO_ERR;
}

// ---- encode, decode and service lookups ----------------------------------------

int32_t encode(const Caller &cl, uintptr_t ctx, uintptr_t token, uint32_t kind, uint32_t msg, uintptr_t cs,
               uint32_t clen, uintptr_t buf, uint32_t blen, uintptr_t out_len) {
  const bxp_client_handle h = handle_of(cl, ctx, token);
  if (!h) return BXP_CLIENT_INVALID_CLNT;
  if (blen > kMaxMessage || !out_len || (blen && !buf)) return BXP_CLIENT_PARAM_ERR;
  bool ok = false;
  uint8_t *kcs = copy_buffer(cl, cs, clen, &ok);
  if (!ok) return BXP_CLIENT_PARAM_ERR;
  auto *kbuf = static_cast<uint8_t *>(zelt_malloc(blen ? blen : 1));
  int32_t rc = BXP_CLIENT_ALLOC_FAILURE;
  if (kbuf) {
    uint32_t n = 0;
    rc = bxp_client_message_encode(h, kind & 0xFFu, msg, kcs, clen, blen ? kbuf : nullptr, blen, &n);
    if (rc == 0 && (!copy_out(cl, buf, kbuf, n) || !put_u32(cl, out_len, n))) rc = BXP_CLIENT_PARAM_ERR;
  }
  zelt_free(kcs);
  zelt_free(kbuf);
  return rc;
}

int32_t decode(const Caller &cl, uintptr_t ctx, uintptr_t token, uint32_t kind, uint32_t msg, uintptr_t buf,
               uint32_t blen, uintptr_t cs, uint32_t clen) {
  const bxp_client_handle h = handle_of(cl, ctx, token);
  if (!h) return BXP_CLIENT_INVALID_CLNT;
  if (clen > kMaxMessage || (clen && !cs)) return BXP_CLIENT_PARAM_ERR;
  bool ok = false;
  uint8_t *kbuf = copy_buffer(cl, buf, blen, &ok);
  if (!ok) return BXP_CLIENT_PARAM_ERR;
  auto *kcs = static_cast<uint8_t *>(zelt_calloc(1, clen ? clen : 1));
  int32_t rc = BXP_CLIENT_ALLOC_FAILURE;
  if (kcs) {
    rc = bxp_msg_decode(h, kind & 0xFFu, msg, kbuf, blen, clen ? kcs : nullptr, clen);
    if (rc == 0 && !copy_out(cl, cs, kcs, clen)) rc = BXP_CLIENT_PARAM_ERR;
  }
  zelt_free(kbuf);
  zelt_free(kcs);
  return rc;
}

int32_t service_list(const Caller &cl, uintptr_t svc, uintptr_t out_list, uintptr_t io_count, uintptr_t out_all) {
  bxp_cci_shim_desc *d = nullptr;
  if (int32_t rc = bxp_cci_shim_desc_copy(cl.inst, svc, &d)) return rc;
  uint32_t count = 0, all = 0;
  int32_t rc = BXP_NO_ERR;
  if (io_count && !copy_in(cl, &count, io_count, sizeof count)) rc = BXP_CLIENT_PARAM_ERR;
  if (count > kMaxServices) count = kMaxServices;
  bxp_service_info *list = nullptr;
  if (rc == BXP_NO_ERR && count && out_list) {
    list = static_cast<bxp_service_info *>(zelt_calloc(count, sizeof *list));
    if (!list) rc = BXP_CLIENT_ALLOC_FAILURE;
  }
  if (rc == BXP_NO_ERR) {
    rc = bxp_client_get_service_list(bxp_cci_shim_desc_service(d), list, list ? &count : nullptr, &all);
    if (!list) count = 0;
  }
  if (rc == BXP_NO_ERR && list && !copy_out(cl, out_list, list, count * sizeof *list)) rc = BXP_CLIENT_PARAM_ERR;
  if (rc == BXP_NO_ERR && io_count && !put_u32(cl, io_count, count)) rc = BXP_CLIENT_PARAM_ERR;
  if (rc == BXP_NO_ERR && out_all && !put_u32(cl, out_all, all)) rc = BXP_CLIENT_PARAM_ERR;
  zelt_free(list);
  bxp_cci_shim_desc_free(d);
  return rc;
}

int32_t any_service(const Caller &cl, uintptr_t svc, uint32_t instance, uintptr_t out) {
  if (!out) return BXP_CLIENT_PARAM_ERR;
  bxp_cci_shim_desc *d = nullptr;
  if (int32_t rc = bxp_cci_shim_desc_copy(cl.inst, svc, &d)) return rc;
  bxp_service_info info{};
  int32_t rc = bxp_client_get_any_service(bxp_cci_shim_desc_service(d), instance, &info);
  if (rc == BXP_NO_ERR && !copy_out(cl, out, &info, sizeof info)) rc = BXP_CLIENT_PARAM_ERR;
  bxp_cci_shim_desc_free(d);
  return rc;
}

// ---- callbacks kept in the record ------------------------------------------------

int32_t register_cb(const Caller &cl, uint32_t request, uintptr_t ctx, uintptr_t token, uintptr_t fn,
                    uintptr_t data) {
  bxp_client_handle h = 0;
  {
    Lock g(g_lock);
    Client *c = client_of(cl.id, (uint32_t)ctx, (uint32_t)token);
    if (!c) return BXP_CLIENT_INVALID_CLNT;
    if (request == BXP_CCI_SHIM_NOTIFY_CB) {
      c->notify_fn = fn;
      c->notify_data = data;
      // An event that came before any notify callback runs it now.
      if (fn && c->event_pending) notify_locked(c, c->last_event);
      return BXP_NO_ERR;
    }
    if (c->kind != kKindClient) return BXP_CLIENT_INVALID_CLNT;
    if (request == BXP_CCI_SHIM_ERROR_CB) {
      c->error_fn = fn;
      c->error_data = data;
      return BXP_NO_ERR;
    }
    c->trace_fn = fn;
    c->trace_data = data;
    h = c->handle;
  }
  return bxp_client_register_log_cb(h, on_trace, as_data((uint32_t)token));
}

int32_t release_async(const Caller &cl, uintptr_t ctx, uintptr_t token, uintptr_t fn, uintptr_t data) {
  bxp_client_handle h = 0;
  {
    Lock g(g_lock);
    Client *c = client_of(cl.id, (uint32_t)ctx, (uint32_t)token);
    if (!c) return BXP_CLIENT_INVALID_CLNT;
    c->releasing = true;
    c->release_fn = fn;
    c->release_data = data;
    h = c->handle;
  }
  const int32_t rc = bxp_client_release_async(h, on_released, as_data((uint32_t)token));
  if (rc != BXP_NO_ERR) {
    Lock g(g_lock);
    if (Client *c = client_by_token((uint32_t)token)) c->releasing = false;
  }
  return rc;
}

// ---- contexts --------------------------------------------------------------------

int32_t context_create(const Caller &cl, uintptr_t out) {
  if (!out) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp_cci_shim: context create without an out pointer");
    return BXP_CLIENT_PARAM_ERR;
  }
  auto *x = bxp::make<Context>();
  if (!x) return BXP_CLIENT_ALLOC_FAILURE;
  x->storage = static_cast<uint32_t *>(zelt_calloc(kQueueDepth, sizeof(bxp_cci_shim_event)));
  if (!x->storage) {
    bxp::destroy(x);
    return BXP_CLIENT_ALLOC_FAILURE;
  }
  if (rtos_queue_create(&x->q, "bxp_cci_shim", kEventWords32, x->storage,
                        kQueueDepth * sizeof(bxp_cci_shim_event)) != RTOS_SUCCESS) {
    zelt_free(x->storage);
    bxp::destroy(x);
    return kUnusedRequest;
  }
  x->owner = cl.id;
  x->inst = cl.inst;
  uint32_t token;
  {
    Lock g(g_lock);
    token = x->token = next_token();
    x->next = g_contexts;
    g_contexts = x;
  }
  if (!put_u32(cl, out, token)) {
    Lock g(g_lock);
    unlink(g_contexts, x);
    rtos_queue_delete(&x->q);
    zelt_free(x->storage);
    bxp::destroy(x);
    return BXP_CLIENT_PARAM_ERR;
  }
  return BXP_NO_ERR;
}

// Releases every client of a context taken off the list.
void release_clients_of(uint32_t ctx) {
  for (;;) {
    Client *c = nullptr;
    {
      Lock g(g_lock);
      for (Client *x = g_clients; x && !c; x = x->next)
        if (x->ctx == ctx && !x->releasing) c = x;
      if (!c) return;
      c->releasing = true;
      unlink(g_clients, c);
    }
    release_unlinked(c);
  }
}

void context_free(Context *x) {
  rtos_queue_delete(&x->q);
  zelt_free(x->storage);
  bxp::destroy(x);
}

int32_t context_destroy(const Caller &cl, uintptr_t word_ptr) {
  uint32_t token = 0;
  if (!copy_in(cl, &token, word_ptr, sizeof token)) return BXP_CLIENT_PARAM_ERR;
  Context *x;
  {
    Lock g(g_lock);
    x = context_of(cl.id, token);
    if (!x) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp_cci_shim: no context %u of the caller", (unsigned)token);
      return BXP_CLIENT_INVALID_CLNT;
    }
  }
  put_u32(cl, word_ptr, 0);
  release_clients_of(token);
  {
    Lock g(g_lock);
    post(token, event(0, BXP_CCI_SHIM_EV_END, 0));
    unlink(g_contexts, x);
  }
  // The module's thread takes the end event before the queue goes.
  zelt_sleep_timetick((uint64_t)kDestroySleepMs * bxp::kCounterTicksPerMs);
  context_free(x);
  return BXP_NO_ERR;
}

int32_t wait_event(const Caller &cl, uintptr_t ctx, uintptr_t out) {
  rtos_queue *q = nullptr;
  {
    Lock g(g_lock);
    Context *x = context_of(cl.id, (uint32_t)ctx);
    if (!x) return kBadContext;
    q = &x->q;
  }
  uint32_t words[kEventWords32];
  const rtos_status st = rtos_queue_receive(q, words, RTOS_WAIT_FOREVER);
  if (st != RTOS_SUCCESS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp_cci_shim: wait on context %u failed %d", (unsigned)ctx, (int)st);
    return (int32_t)st;
  }
  return copy_out(cl, out, words, sizeof words) ? BXP_NO_ERR : BXP_CLIENT_PARAM_ERR;
}

int32_t fetch(const Caller &cl, uintptr_t ctx, uintptr_t token, uint32_t key, uint32_t len, uintptr_t buf,
              uint32_t size) {
  Payload *p = nullptr;
  rtos_module_instance *inst = nullptr;
  {
    Lock g(g_lock);
    Client *c = client_of(cl.id, (uint32_t)ctx, (uint32_t)token);
    if (!c) return BXP_CLIENT_INVALID_CLNT;
    for (Payload **pp = &c->payloads; *pp; pp = &(*pp)->next)
      if ((*pp)->key == key && (*pp)->len == len) {
        p = *pp;
        *pp = p->next;
        c->payload_count--;
        break;
      }
    inst = c->inst;
  }
  if (!p) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "bxp_cci_shim: no payload %u of %u bytes", (unsigned)key,
                (unsigned)len);
    return kNoPayload;
  }
  const uint32_t n = p->len < size ? p->len : size;
  const bool ok = bxp_cci_shim_copy_out(inst, buf, p->data, n);
  zelt_free(p->data);
  zelt_free(p);
  return ok ? BXP_NO_ERR : BXP_CLIENT_PARAM_ERR;
}

// A module stopped: its clients are released and its contexts go (its
// threads are gone, so no end event is sent).
void module_stopped(rtos_module_instance *m) {
  uint32_t id = 0;
  if (zelt_module_get_id(m, &id) != 0) return;
  for (;;) {
    Context *x = nullptr;
    {
      Lock g(g_lock);
      for (Context *c = g_contexts; c && !x; c = c->next)
        if (c->owner == id) x = c;
      if (x) unlink(g_contexts, x);
    }
    if (!x) break;
    release_clients_of(x->token);
    context_free(x);
  }
}

}  // namespace

extern "C" {

int32_t bxp_client_module_request_handler(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                          uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                          uintptr_t a10, uintptr_t, uintptr_t) {
  Caller cl;
  if (!caller(&cl)) return BXP_INTERNAL_ERR;
  switch (request) {
    case BXP_CCI_SHIM_NOTIFIER_INIT: return create_notifier(cl, a1, a2, a3, a4);
    case BXP_CCI_SHIM_CLIENT_INIT: return create_client(cl, a1, a2, a3, a4, a5, a6, false, 0, 0, a7);
    case BXP_CCI_SHIM_SEND_RAW_ASYNC:
    case BXP_CCI_SHIM_SEND_ASYNC:
      return send_async(cl, a1, a2, (uint32_t)a3, a4, (uint32_t)a5, a6, (uint32_t)a7, a8, a9, a10,
                        request == BXP_CCI_SHIM_SEND_RAW_ASYNC);
    case BXP_CCI_SHIM_DELETE_TXN: return delete_txn(cl, a1, a2, a3);
    case BXP_CCI_SHIM_SEND_RAW_SYNC:
      return send_sync(cl, a1, a2, (uint32_t)a3, a4, (uint32_t)a5, a6, (uint32_t)a7, a8, (uint32_t)a9, true);
    case BXP_CCI_SHIM_SEND_SYNC:
      return send_sync(cl, a1, a2, (uint32_t)a3, a4, (uint32_t)a5, a6, (uint32_t)a7, 0, (uint32_t)a8, false);
    case BXP_CCI_SHIM_RELEASE_ASYNC: return release_async(cl, a1, a2, a3, a4);
    case BXP_CCI_SHIM_RELEASE: return release_client(cl, (uint32_t)a1, (uint32_t)a2);
    case BXP_CCI_SHIM_ENCODE:
      return encode(cl, a1, a2, (uint32_t)a3, (uint32_t)a4, a5, (uint32_t)a6, a7, (uint32_t)a8, a9);
    case BXP_CCI_SHIM_DECODE:
      return decode(cl, a1, a2, (uint32_t)a3, (uint32_t)a4, a5, (uint32_t)a6, a7, (uint32_t)a8);
    case BXP_CCI_SHIM_SERVICE_LIST: return service_list(cl, a2, a3, a4, a5);
    case BXP_CCI_SHIM_ANY_SERVICE: return any_service(cl, a2, (uint32_t)a3, a4);
    case BXP_CCI_SHIM_INSTANCE_ID: {
      bxp_service_info info{};
      if (!a2 || !a3 || !copy_in(cl, &info, a2, sizeof info)) return BXP_CLIENT_PARAM_ERR;
      return put_u32(cl, a3, info.instance) ? BXP_NO_ERR : BXP_CLIENT_PARAM_ERR;
    }
    case BXP_CCI_SHIM_ERROR_CB:
    case BXP_CCI_SHIM_NOTIFY_CB:
    case BXP_CCI_SHIM_TRACE_CB:
      return register_cb(cl, request, a1, a2, a3, a4);
    case BXP_CCI_SHIM_CLIENT_INIT_WAIT:
      return create_client(cl, a1, 0, a2, a4, a5, a6, true, (uint32_t)a3, (uint32_t)a7, a8);
    case BXP_CCI_SHIM_CONTEXT_CREATE: return context_create(cl, a1);
    case BXP_CCI_SHIM_CONTEXT_DESTROY: return context_destroy(cl, a1);
    case BXP_CCI_SHIM_WAIT_EVENT: return wait_event(cl, a1, a2);
    case BXP_CCI_SHIM_FETCH: return fetch(cl, a1, a2, (uint32_t)a3, (uint32_t)a4, a5, (uint32_t)a6);
    default: return kUnusedRequest;
  }
}

void bxp_fw_module_api_init(void) {
  if (g_up) return;
  g_up = true;
  zelt_pimutex_init(&g_lock);
  // The request range and the clean-up of a stopped module; a second
  // registration of the same range (a new fill of the table) is refused
  // harmlessly.
  plix_register_handlers(BXP_CCI_SHIM_FIRST, BXP_CCI_SHIM_COUNT, bxp_client_module_request_handler);
  zelt_module_stopped_hook_add(module_stopped);
}

uint32_t bxp_cci_shim_live(void) {
  if (!g_up) return 0;
  Lock g(g_lock);
  uint32_t n = 0;
  for (Context *x = g_contexts; x; x = x->next) n++;
  for (Client *c = g_clients; c; c = c->next) n++;
  for (Txn *t = g_txns; t; t = t->next) n++;
  return n;
}

}  // extern "C"
