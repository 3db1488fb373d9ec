// Messaging service core: service registration on every service
// transport, connected clients and their pending requests, request
// decoding and dispatch in the service's thread, responses, indications,
// broadcasts and error responses for refused or undecodable requests.
//
// Ownership: the service record is allocated by registration and freed
// when its last transport reports its port closed. A client record is made
// at a client's first request and freed when its port goes away or the
// transport closes; five request records live inside it, more come from
// the heap. A request record lives until its response is sent or its
// dispatch fails.
//
// Lock order: the client lock before the request lock and before the
// service-list lock. No callback into a service runs with a lock held.
#include <atomic>
#include <cstring>

#include "bxp_csi.h"
#include "bxp_internal.h"
#include "msg.h"
#include "smem_log.h"
#include "zelt_boot.h"

using bxp::Lock;

namespace {

constexpr int kMaxXports = 10;
constexpr int kEmbeddedReqs = 5;
constexpr uint32_t kLogSent = 0x000F0004u, kLogReceived = 0x000F0005u;
constexpr uint32_t kCommonMsgLimit = 32;
// Error numbers carried in error responses.
constexpr uint16_t kErrMalformed = 1, kErrNoMemory = 2, kErrInternal = 3, kErrConnRefused = 5,
                   kErrNotSupported = 94;

struct Service;
struct CsiClient;

struct ReqRec {
  ReqRec *prev, *next;  // in its client's list
  ReqRec *gnext;        // global list
  uint32_t handle;
  CsiClient *client;
  uint16_t txn_id;
  uint16_t msg_id;
  bool embedded;
};

struct CsiClient {
  CsiClient *prev, *next;  // in its service's list
  CsiClient *gnext;
  uint32_t handle;
  bxp_csi_xport_struct *xp;
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  void *conn;
  ReqRec *reqs;
  ReqRec cache[kEmbeddedReqs];
  ReqRec *free_list;
  Service *svc;
  uint16_t next_ind_txn;
};

// A node of the framework service's message-handler list.
struct CommonMsg {
  CommonMsg *prev, *next;
  uint32_t msg_id;
  bxp_csi_process_req handler;
};

// An entry of the framework service's registry.
struct RegistryEntry {
  RegistryEntry *next;
};

}  // namespace

struct bxp_csi_xport_struct {
  const bxp_csi_xport_ops_type *ops;
  void *data;
  uint32_t addr_len;
  void *handle;
  Service *svc;
  // A new client's first request of a service with deferred connects was
  // answered busy and the transport holds it back: the next pass has it
  // delivered again, an unregistration has it refused.
  std::atomic<bool> held;
};

namespace {

struct Service {
  Service *next;
  uint32_t handle;
  const bxp_idl_service_object *desc;
  bxp_csi_connect connect_cb;
  bxp_csi_disconnect disconnect_cb;
  bxp_csi_process_req process_cb;
  bxp_csi_pre_req pre_cb;
  bxp_csi_resume_ind resume_cb;
  bxp_csi_msg_handler_tbl_type *handlers;
  uint32_t n_handlers;
  bxp_csi_log_msg log_cb;
  bool deferred_connect;
  void *cookie;
  uint32_t max_inds;
  bool scoped;
  uint32_t scope[2];
  bxp_csi_xport_options xopts;
  bxp_csi_xport_struct *xports[kMaxXports];
  uint32_t live;
  CsiClient *clients;
  uint32_t instance_word;
  uint32_t service_id;
  uint32_t max_len;
};

struct XportEntry {
  const bxp_csi_xport_ops_type *ops;
  void *data;
};

bool g_up = false;
zelt_mutex_t g_list_lock, g_client_lock, g_req_lock;
Service *g_services = nullptr;
CsiClient *g_clients = nullptr;
ReqRec *g_reqs = nullptr;
uint32_t g_next_svc = 0, g_next_client = 0, g_next_req = 0;
XportEntry g_xports[kMaxXports];
int g_n_xports = 0;
bool g_registry_up = false;
zelt_mutex_t g_registry_lock;
RegistryEntry *g_registry = nullptr;
CommonMsg *g_common_head = nullptr, *g_common_tail = nullptr;
uint32_t g_common_count = 0;
// Services, clients, requests and the registry are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_up = false;
  g_list_lock = g_client_lock = g_req_lock = zelt_mutex_t{};
  g_services = nullptr;
  g_clients = nullptr;
  g_reqs = nullptr;
  g_next_svc = g_next_client = g_next_req = 0;
  for (XportEntry &x : g_xports) x = XportEntry{};
  g_n_xports = 0;
  g_registry_up = false;
  g_registry_lock = zelt_mutex_t{};
  g_registry = nullptr;
  g_common_head = g_common_tail = nullptr;
  g_common_count = 0;
});

// The framework service's requests 30 and 31 would answer from its
// registry; no component adds to the registry, so they pass every request
// on to the service.
int32_t fw_registry_request(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) {
  Lock g(g_registry_lock);
  return BXP_CSI_CB_UNSUPPORTED_ERR;
}

uint32_t next_id(uint32_t &counter) {
  if (++counter == 0) counter = 1;
  return counter;
}

void log_msg(uint32_t id, uint16_t txn, uint8_t ctl, uint32_t len, uint16_t msg_id, uint32_t service,
             const uint8_t *addr) {
  uint32_t a[3];
  bxp::addr_words(addr, a);
  smem_log_event6(0, id, txn | ((uint32_t)ctl << 16), len | ((uint32_t)msg_id << 16), service, a[0], a[1], a[2]);
}

uint16_t map_decode_err(int32_t rc) { return bxp_idl_decode_error_number(rc); }
uint16_t map_cb_result(int32_t rc) {
  static constexpr uint16_t kMap[] = {0, kErrConnRefused, kErrNoMemory, kErrInternal, kErrNotSupported,
                                      kErrInternal, 0};
  return (rc >= 0 && rc <= 6) ? kMap[rc] : kErrInternal;
}

// A transport may offer either send; the table admits a record with one.
// The plain send goes first when both are there.
int xport_send(bxp_csi_xport_struct *xp, const uint8_t *addr, const uint8_t *buf, uint32_t len, uint32_t flags) {
  return xp->ops->send ? xp->ops->send(xp->handle, addr, buf, len)
                       : xp->ops->send_with_flags(xp->handle, addr, buf, len, flags, nullptr);
}

// ---- error responses ---------------------------------------------------------

void send_error(bxp_csi_xport_struct *xp, const uint8_t *addr, uint16_t msg_id, uint16_t txn, uint16_t err) {
  uint8_t m[BXP_ERROR_RESPONSE_SIZE];
  bxp_error_response_encode(m, txn, msg_id, err);
  log_msg(kLogSent, txn, BXP_CTL_RESPONSE, BXP_ERROR_RESPONSE_SIZE - BXP_HEADER_SIZE, msg_id,
          xp->svc ? xp->svc->service_id : 0, addr);
  xport_send(xp, addr, m, sizeof m, 0);
}

// ---- clients and requests ----------------------------------------------------

CsiClient *find_client_locked(bxp_csi_xport_struct *xp, const uint8_t *addr) {
  if (!xp->svc) return nullptr;
  for (CsiClient *c = xp->svc->clients; c; c = c->next)
    if (c->xp == xp && std::memcmp(c->addr, addr, xp->addr_len) == 0) return c;
  return nullptr;
}
CsiClient *client_by_handle_locked(uint32_t h) {
  for (CsiClient *c = g_clients; c; c = c->gnext)
    if (c->handle == h) return c;
  return nullptr;
}

void req_release_locked(ReqRec *r) {
  for (ReqRec **pp = &g_reqs; *pp; pp = &(*pp)->gnext)
    if (*pp == r) {
      *pp = r->gnext;
      break;
    }
  CsiClient *c = r->client;
  if (c) {
    for (ReqRec *x = c->reqs; x; x = x->next)
      if (x == r) {
        if (r->prev) r->prev->next = r->next;
        else c->reqs = r->next;
        if (r->next) r->next->prev = r->prev;
        break;
      }
  }
  if (r->embedded && c) {
    r->next = c->free_list;
    c->free_list = r;
  } else if (!r->embedded) {
    zelt_free(r);
  }
}

void unlink_client_locked(CsiClient *c) {
  Service *s = c->svc;
  if (s) {
    if (c->prev) c->prev->next = c->next;
    else s->clients = c->next;
    if (c->next) c->next->prev = c->prev;
  }
  for (CsiClient **pp = &g_clients; *pp; pp = &(*pp)->gnext)
    if (*pp == c) {
      *pp = c->gnext;
      break;
    }
  Lock r(g_req_lock);
  while (c->reqs) req_release_locked(c->reqs);
}

CsiClient *new_client_locked(bxp_csi_xport_struct *xp, const uint8_t *addr) {
  CsiClient *c = bxp::make<CsiClient>();
  if (!c) return nullptr;
  c->handle = next_id(g_next_client);
  c->xp = xp;
  std::memcpy(c->addr, addr, xp->addr_len);
  c->svc = xp->svc;
  c->next_ind_txn = 1;
  for (ReqRec &r : c->cache) {
    r.embedded = true;
    r.client = c;
    r.next = c->free_list;
    c->free_list = &r;
  }
  c->next = xp->svc->clients;
  if (c->next) c->next->prev = c;
  xp->svc->clients = c;
  c->gnext = g_clients;
  g_clients = c;
  return c;
}

// ---- responses and indications ------------------------------------------------

bxp_csi_error send_msg(Service *s, bxp_csi_xport_struct *xp, const uint8_t *addr, uint32_t type, uint16_t txn,
                       uint32_t msg_id, const void *cs, uint32_t len) {
  uint32_t size = 0, max = 0;
  if (bxp_idl_get_message_c_struct_len(s->desc, type, (uint16_t)msg_id, &size)) return BXP_CSI_ENCODE_ERR;
  if (len && len != size) return BXP_CSI_ENCODE_ERR;
  if (bxp_idl_get_max_message_len(s->desc, type, (uint16_t)msg_id, &max)) return BXP_CSI_ENCODE_ERR;
  auto *buf = static_cast<uint8_t *>(zelt_malloc(max + BXP_HEADER_SIZE));
  if (!buf) return BXP_CSI_NO_MEM;
  uint32_t body = 0;
  if (cs && len &&
      bxp_idl_message_encode(s->desc, type, (uint16_t)msg_id, cs, len, buf + BXP_HEADER_SIZE, max, &body) != 0) {
    zelt_free(buf);
    return BXP_CSI_ENCODE_ERR;
  }
  if (s->log_cb) s->log_cb(s->desc, type, msg_id, buf + BXP_HEADER_SIZE, body, txn);
  const uint8_t ctl = type == BXP_IDL_RESP ? BXP_CTL_RESPONSE : BXP_CTL_INDICATION;
  bxp_header_encode(buf, ctl, txn, (uint16_t)msg_id, (uint16_t)body);
  log_msg(kLogSent, txn, ctl, body + BXP_HEADER_SIZE, (uint16_t)msg_id, s->service_id, addr);
  const int rc = xport_send(xp, addr, buf, body + BXP_HEADER_SIZE, type == BXP_IDL_IND ? BXP_CSI_SEND_FLAG_IND : 0);
  zelt_free(buf);
  return rc;
}

// ---- dispatch ---------------------------------------------------------------

const bxp_csi_msg_handler_tbl_type *find_handler(const Service *s, uint32_t msg_id) {
  int lo = 0, hi = (int)s->n_handlers - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (s->handlers[mid].msg_id == msg_id) return &s->handlers[mid];
    if (s->handlers[mid].msg_id < msg_id) lo = mid + 1;
    else hi = mid - 1;
  }
  return nullptr;
}

// Returns the error number for an error response, 0 when the service
// will answer.
uint16_t dispatch(Service *s, uint16_t msg_id, const uint8_t *body, uint32_t body_len, void *conn, uint32_t req) {
  if (s->pre_cb) {
    const int32_t rc = s->pre_cb(conn, req, msg_id, body_len ? body : nullptr, body_len, s->cookie);
    if (rc == BXP_CSI_CB_REQ_HANDLED) return 0;
    if (rc != 0) return kErrNotSupported;
  }
  const bxp_csi_msg_handler_tbl_type *entry = s->handlers ? find_handler(s, msg_id) : nullptr;
  if (!entry && msg_id < kCommonMsgLimit) {
    // The framework's own handler of the id (the first node wins); one
    // that does not answer lets the request go on to the service.
    CommonMsg *m = g_common_head;
    while (m && m->msg_id != msg_id) m = m->next;
    if (m && m->handler(conn, req, msg_id, body_len ? const_cast<uint8_t *>(body) : nullptr, body_len, s->cookie) ==
                 0)
      return 0;
  }
  if (s->handlers && !entry) return kErrNotSupported;
  if (entry && !entry->decode) {
    const int32_t rc = entry->handler(conn, req, msg_id, body_len ? const_cast<uint8_t *>(body) : nullptr, body_len,
                                      s->cookie);
    return map_cb_result(rc);
  }
  uint32_t size = 0;
  int32_t rc = bxp_idl_get_message_c_struct_len(s->desc, BXP_IDL_REQ, msg_id, &size);
  if (rc < 0) return map_decode_err(rc);
  void *cs = nullptr;
  if (size) {
    cs = zelt_calloc(1, size);
    if (!cs) return kErrNoMemory;
    rc = bxp_idl_message_decode(s->desc, BXP_IDL_REQ, msg_id, body, body_len, cs, size);
    if (rc != 0) {
      zelt_free(cs);
      return rc < 0 ? map_decode_err(rc) : (uint16_t)rc;
    }
  }
  bxp_csi_process_req fn = entry ? entry->handler : s->process_cb;
  rc = fn(conn, req, msg_id, cs, size, s->cookie);
  zelt_free(cs);
  return map_cb_result(rc);
}

Service *service_by_handle_locked(uint32_t h) {
  for (Service *s = g_services; s; s = s->next)
    if (s->handle == h) return s;
  return nullptr;
}

void free_service(Service *s) {
  zelt_free(s->handlers);
  for (bxp_csi_xport_struct *x : s->xports) bxp::destroy(x);
  bxp::destroy(s);
}

// Stable merge sort of the copied handler table by message id.
void sort_handlers(bxp_csi_msg_handler_tbl_type *a, uint32_t n, bxp_csi_msg_handler_tbl_type *tmp) {
  if (n < 2) return;
  const uint32_t h = n / 2;
  sort_handlers(a, h, tmp);
  sort_handlers(a + h, n - h, tmp);
  uint32_t i = 0, j = h, k = 0;
  while (i < h && j < n) tmp[k++] = a[j].msg_id < a[i].msg_id ? a[j++] : a[i++];
  while (i < h) tmp[k++] = a[i++];
  while (j < n) tmp[k++] = a[j++];
  std::memcpy(a, tmp, n * sizeof *a);
}

}  // namespace

bool bxp_csi_client_known(bxp_csi_xport_struct *xp, const void *addr) {
  Lock g(g_client_lock);
  return find_client_locked(xp, static_cast<const uint8_t *>(addr)) != nullptr;
}

extern "C" {

const bxp_fw_msg_handler_entry bxp_fw_msg_handlers[BXP_FW_MSG_HANDLERS] = {{30, fw_registry_request},
                                                                           {31, fw_registry_request}};

void bxp_fw_client_xport_locks_init(void) {
  if (g_up) return;
  zelt_pimutex_init(&g_list_lock);
  zelt_pimutex_init(&g_client_lock);
  zelt_pimutex_init(&g_req_lock);
  g_up = true;
}

void bxp_fw_client_xport_register(const bxp_csi_xport_ops_type *ops, void *data) {
  bxp_fw_client_xport_locks_init();
  if (!ops || !(ops->open || ops->open_with_options) || !(ops->send || ops->send_with_flags)) return;
  Lock g(g_list_lock);
  if (g_n_xports < kMaxXports) g_xports[g_n_xports++] = {ops, data};
}

void bxp_fw_registry_init(void) {
  if (g_registry_up) return;
  zelt_pimutex_init(&g_registry_lock);
  g_registry = nullptr;
  g_registry_up = true;
}

int bxp_fw_msg_handler_add(uint32_t msg_id, bxp_csi_process_req handler) {
  if (!handler || msg_id >= kCommonMsgLimit) return BXP_CSI_INTERNAL_ERR;
  auto *m = bxp::make<CommonMsg>();
  if (!m) return BXP_CSI_NO_MEM;
  m->msg_id = msg_id;
  m->handler = handler;
  m->prev = g_common_tail;
  if (g_common_tail) g_common_tail->next = m;
  else g_common_head = m;
  g_common_tail = m;
  g_common_count++;
  return BXP_CSI_NO_ERR;
}

bxp_csi_error bxp_csi_register_with_options(const bxp_idl_service_object *desc, bxp_csi_connect connect_cb,
                                            bxp_csi_disconnect disconnect_cb, bxp_csi_process_req process_cb,
                                            void *cookie, bxp_client_os_params *os_params,
                                            const bxp_csi_options *opt, bxp_csi_service_handle *out) {
  if (!desc || !connect_cb || !disconnect_cb || !out) return BXP_CSI_INVALID_ARGS;
  *out = 0;
  bxp_fw_client_xport_locks_init();
  Service *s = bxp::make<Service>();
  if (!s) return BXP_CSI_NO_MEM;
  s->desc = desc;
  s->connect_cb = connect_cb;
  s->disconnect_cb = disconnect_cb;
  s->process_cb = process_cb;
  s->cookie = cookie;
  s->max_inds = BXP_CSI_DEFAULT_MAX_OUTSTANDING_INDS;
  uint32_t ver = 0;
  if (bxp_idl_get_service_id(desc, &s->service_id) || bxp_idl_get_idl_version(desc, &ver) ||
      bxp_idl_get_max_service_len(desc, &s->max_len)) {
    free_service(s);
    return BXP_CSI_INTERNAL_ERR;
  }
  s->instance_word = ver & 0xFFu;
  if (opt) {
    const uint32_t f = opt->options_set;
    int32_t rc = BXP_CSI_NO_ERR;
    if (f & BXP_CSI_OPT_INSTANCE) s->instance_word |= (uint32_t)opt->instance_id << 8;
    if ((f & BXP_CSI_OPT_MAX_OUTSTANDING_INDS) && opt->max_outstanding_inds) s->max_inds = opt->max_outstanding_inds;
    if (f & BXP_CSI_OPT_SCOPE) {
      s->scoped = true;
      s->scope[0] = opt->scope[0];
      s->scope[1] = opt->scope[1];
    }
    if (f & BXP_CSI_OPT_UNSUPPORTED) rc = BXP_CSI_OPTIONS_NOT_SUPPORTED;
    if (f & BXP_CSI_OPT_PRE_REQUEST) s->pre_cb = opt->pre_request_cb;
    if (f & BXP_CSI_OPT_RESUME_IND) s->resume_cb = opt->resume_ind_cb;
    if (rc == 0 && (f & BXP_CSI_OPT_MSG_HANDLERS)) {
      if (!opt->msg_handlers || !opt->msg_handler_count) rc = BXP_CSI_INVALID_ARGS;
      else {
        const uint32_t n = opt->msg_handler_count;
        s->handlers = static_cast<bxp_csi_msg_handler_tbl_type *>(zelt_malloc(n * sizeof *s->handlers));
        auto *tmp = static_cast<bxp_csi_msg_handler_tbl_type *>(zelt_malloc(n * sizeof *s->handlers));
        if (!s->handlers || !tmp) rc = BXP_CSI_NO_MEM;
        else {
          std::memcpy(s->handlers, opt->msg_handlers, n * sizeof *s->handlers);
          sort_handlers(s->handlers, n, tmp);
          s->n_handlers = n;
          for (uint32_t i = 0; i < n; i++)
            if (!s->handlers[i].handler) rc = BXP_CSI_INVALID_ARGS;
        }
        zelt_free(tmp);
      }
    }
    if (f & BXP_CSI_OPT_LOG_MSG) s->log_cb = opt->log_msg_cb;
    if (rc == 0 && (f & BXP_CSI_OPT_DEFERRED_CONNECT)) {
      s->deferred_connect = true;
      Lock g(g_list_lock);
      for (int i = 0; i < g_n_xports; i++)
        if (!g_xports[i].ops->deferred) rc = BXP_CSI_OPTIONS_NOT_SUPPORTED;
    }
    if (rc) {
      free_service(s);
      return rc;
    }
  }
  if (!s->process_cb && !s->handlers) {
    free_service(s);
    return BXP_CSI_INVALID_ARGS;
  }
  s->max_len += BXP_HEADER_SIZE;
  s->xopts = {s->max_inds, {s->scope[0], s->scope[1]}, s->scoped ? 1u : 0u};
  int opened = 0, registered = 0;
  XportEntry xports[kMaxXports];
  int n;
  {
    Lock g(g_list_lock);
    n = g_n_xports;
    std::memcpy(xports, g_xports, sizeof xports);
  }
  for (int i = 0; i < n; i++) {
    auto *xp = bxp::make<bxp_csi_xport_struct>();
    if (!xp) continue;
    xp->ops = xports[i].ops;
    xp->data = xports[i].data;
    const uint32_t al = xp->ops->addr_len ? xp->ops->addr_len() : BXP_CLIENT_ADDR_LEN;
    xp->addr_len = al < BXP_CLIENT_ADDR_LEN ? al : BXP_CLIENT_ADDR_LEN;
    xp->svc = s;
    xp->handle = xp->ops->open ? xp->ops->open(xp->data, xp, s->max_len, os_params)
                               : xp->ops->open_with_options(xp->data, xp, s->max_len, os_params, &s->xopts);
    if (!xp->handle) {
      bxp::destroy(xp);
      continue;
    }
    s->xports[opened++] = xp;
    s->live++;
    if (xp->ops->reg(xp->handle, s->service_id, s->instance_word) == 0) registered++;
  }
  if (!opened) {
    free_service(s);
    return BXP_CSI_INTERNAL_ERR;
  }
  if (!registered) {
    // Closing reports each port closed, which frees the record.
    for (int i = 0; i < opened; i++) s->xports[i]->ops->close(s->xports[i]->handle);
    return BXP_CSI_INTERNAL_ERR;
  }
  Lock g(g_list_lock);
  s->handle = next_id(g_next_svc);
  s->next = g_services;
  g_services = s;
  *out = s->handle;
  return BXP_CSI_NO_ERR;
}

bxp_csi_error bxp_csi_register(const bxp_idl_service_object *desc, bxp_csi_connect connect_cb,
                               bxp_csi_disconnect disconnect_cb, bxp_csi_process_req process_cb, void *cookie,
                               bxp_client_os_params *os_params, bxp_csi_service_handle *out) {
  return bxp_csi_register_with_options(desc, connect_cb, disconnect_cb, process_cb, cookie, os_params, nullptr, out);
}

bxp_csi_error bxp_csi_unregister(bxp_csi_service_handle h) {
  bxp_csi_xport_struct *xps[kMaxXports] = {};
  uint32_t sid = 0, inst = 0;
  bool deferred = false;
  {
    Lock g(g_list_lock);
    Service *s = service_by_handle_locked(h);
    if (!s) return BXP_CSI_INVALID_HANDLE;
    std::memcpy(xps, s->xports, sizeof xps);
    sid = s->service_id;
    inst = s->instance_word;
    deferred = s->deferred_connect;
  }
  for (bxp_csi_xport_struct *xp : xps)
    if (xp && xp->handle) {
      xp->ops->unreg(xp->handle, sid, inst);
      // A request held back for a deferred connect is refused before the
      // port goes, so that its client does not wait for it.
      if (deferred && xp->ops->deferred && xp->held.exchange(false)) xp->ops->deferred(xp->handle, 0);
      xp->ops->close(xp->handle);
    }
  return BXP_CSI_NO_ERR;
}

void bxp_csi_xport_reject(bxp_csi_xport_struct *xp, const void *addr, const uint8_t *header, uint32_t len,
                          uint32_t) {
  if (!xp || !addr || !header || len < BXP_HEADER_SIZE) return;
  uint8_t ctl;
  uint16_t txn, msg_id, hlen;
  bxp_header_decode(header, &ctl, &txn, &msg_id, &hlen);
  send_error(xp, static_cast<const uint8_t *>(addr), msg_id, txn, kErrInternal);
}

bxp_csi_error bxp_csi_handle_event(bxp_csi_service_handle h, bxp_client_os_params *os_params) {
  bxp_csi_xport_struct *xps[kMaxXports] = {};
  {
    Lock g(g_list_lock);
    Service *s = service_by_handle_locked(h);
    if (!s) return BXP_CSI_INVALID_HANDLE;
    std::memcpy(xps, s->xports, sizeof xps);
  }
  // A connection held back on the last pass is complete now: its request is
  // delivered on this one. One still held after the pass brings another.
  bool again = false;
  for (bxp_csi_xport_struct *xp : xps)
    if (xp && xp->handle) {
      if (xp->ops->deferred && xp->held.exchange(false)) xp->ops->deferred(xp->handle, 1);
      xp->ops->handle_event(xp->handle, os_params);
      again |= xp->held.load();
    }
  if (again && os_params) bxp_client_os_signal_set(os_params);
  return BXP_CSI_NO_ERR;
}

bxp_csi_error bxp_csi_xport_recv(bxp_csi_xport_struct *xp, const void *addr_v, const uint8_t *buf, uint32_t len) {
  const auto *addr = static_cast<const uint8_t *>(addr_v);
  if (!xp || !addr || !buf || len < BXP_HEADER_SIZE || !xp->svc) return BXP_CSI_INTERNAL_ERR;
  Service *s = xp->svc;
  uint8_t ctl;
  uint16_t txn, msg_id, hlen;
  bxp_header_decode(buf, &ctl, &txn, &msg_id, &hlen);
  log_msg(kLogReceived, txn, ctl, hlen, msg_id, s->service_id, addr);
  if (ctl != BXP_CTL_REQUEST) {
    send_error(xp, addr, msg_id, txn, kErrMalformed);
    return BXP_CSI_NO_ERR;
  }
  if (hlen != len - BXP_HEADER_SIZE) {
    send_error(xp, addr, msg_id, txn, kErrNoMemory);
    return BXP_CSI_NO_ERR;
  }
  CsiClient *c;
  bool fresh = false;
  uint32_t client_handle = 0;
  {
    Lock g(g_client_lock);
    c = find_client_locked(xp, addr);
    if (!c) {
      c = new_client_locked(xp, addr);
      if (!c) {
        send_error(xp, addr, msg_id, txn, kErrNoMemory);
        return BXP_CSI_NO_ERR;
      }
      fresh = true;
      client_handle = c->handle;
    }
  }
  if (fresh) {
    void *conn = nullptr;
    const int32_t cb = s->connect_cb(client_handle, s->cookie, &conn);
    Lock g(g_client_lock);
    c = client_by_handle_locked(client_handle);
    if (!c) {
      send_error(xp, addr, msg_id, txn, kErrInternal);
      return BXP_CSI_NO_ERR;
    }
    if (cb != BXP_CSI_CB_NO_ERR) {
      unlink_client_locked(c);
      bxp::destroy(c);
      send_error(xp, addr, msg_id, txn, cb == BXP_CSI_CB_NO_MEM ? kErrNoMemory : kErrConnRefused);
      return BXP_CSI_NO_ERR;
    }
    c->conn = conn;
    if (s->deferred_connect) {
      xp->held = true;
      return BXP_CSI_DEFERRED;
    }
  }
  ReqRec *r;
  void *conn;
  {
    Lock g(g_client_lock);
    Lock rl(g_req_lock);
    r = c->free_list;
    if (r) c->free_list = r->next;
    else r = static_cast<ReqRec *>(zelt_calloc(1, sizeof(ReqRec)));
    if (r) {
      const bool emb = r->embedded;
      *r = ReqRec{};
      r->embedded = emb;
      r->client = c;
      r->handle = next_id(g_next_req);
      r->txn_id = txn;
      r->msg_id = msg_id;
      r->next = c->reqs;
      if (c->reqs) c->reqs->prev = r;
      c->reqs = r;
      r->gnext = g_reqs;
      g_reqs = r;
    }
    conn = c->conn;
  }
  if (!r) {
    send_error(xp, addr, msg_id, txn, kErrNoMemory);
    return BXP_CSI_NO_ERR;
  }
  const uint32_t req_handle = r->handle;
  if (s->log_cb) s->log_cb(s->desc, BXP_IDL_REQ, msg_id, buf + BXP_HEADER_SIZE, hlen, txn);
  const uint16_t err = dispatch(s, msg_id, buf + BXP_HEADER_SIZE, hlen, conn, req_handle);
  if (err) {
    {
      Lock g(g_client_lock);
      Lock rl(g_req_lock);
      for (ReqRec *x = g_reqs; x; x = x->gnext)
        if (x->handle == req_handle) {
          req_release_locked(x);
          break;
        }
    }
    send_error(xp, addr, msg_id, txn, err);
  }
  return BXP_CSI_NO_ERR;
}

void bxp_csi_xport_disconnect(bxp_csi_xport_struct *xp, const void *addr) {
  void *conn = nullptr;
  Service *s = xp->svc;
  {
    Lock g(g_client_lock);
    CsiClient *c = find_client_locked(xp, static_cast<const uint8_t *>(addr));
    if (!c) return;
    conn = c->conn;
    unlink_client_locked(c);
    bxp::destroy(c);
  }
  if (s) s->disconnect_cb(conn, s->cookie);
}

void bxp_csi_xport_resume_client(bxp_csi_xport_struct *xp, const void *addr) {
  Service *s = xp->svc;
  uint32_t h = 0;
  void *conn = nullptr;
  {
    Lock g(g_client_lock);
    CsiClient *c = find_client_locked(xp, static_cast<const uint8_t *>(addr));
    if (!c) return;
    h = c->handle;
    conn = c->conn;
  }
  if (s && s->resume_cb) s->resume_cb(h, conn, s->cookie);
}

void bxp_csi_xport_closed(bxp_csi_xport_struct *xp) {
  Service *s = xp->svc;
  if (!s) return;
  bool gone = false;
  {
    Lock g(g_client_lock);
    for (CsiClient *c = s->clients; c;) {
      CsiClient *next = c->next;
      if (c->xp == xp) {
        unlink_client_locked(c);
        bxp::destroy(c);
      }
      c = next;
    }
    Lock l(g_list_lock);
    for (auto &slot : s->xports)
      if (slot == xp) {
        slot = nullptr;
        s->live--;
      }
    xp->handle = nullptr;
    bxp::destroy(xp);
    if (s->live == 0) {
      for (Service **pp = &g_services; *pp; pp = &(*pp)->next)
        if (*pp == s) {
          *pp = s->next;
          break;
        }
      gone = true;
    }
  }
  if (gone) free_service(s);
}

bxp_csi_error bxp_csi_send_resp(bxp_req_handle req, uint32_t msg_id, const void *resp, uint32_t len) {
  if (len == 0) return BXP_CSI_INVALID_ARGS;
  Service *s = nullptr;
  bxp_csi_xport_struct *xp = nullptr;
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  uint16_t txn = 0;
  {
    Lock g(g_client_lock);
    Lock rl(g_req_lock);
    ReqRec *r = nullptr;
    for (ReqRec *x = g_reqs; x; x = x->gnext)
      if (x->handle == req) r = x;
    if (!r || msg_id >= 0x10000u || r->msg_id != msg_id || !r->client || !r->client->svc || !r->client->xp)
      return BXP_CSI_INVALID_HANDLE;
    s = r->client->svc;
    xp = r->client->xp;
    std::memcpy(addr, r->client->addr, sizeof addr);
    txn = r->txn_id;
    req_release_locked(r);
  }
  return send_msg(s, xp, addr, BXP_IDL_RESP, txn, msg_id, resp, len);
}

uint32_t bxp_csi_get_client_addr(bxp_client_handle_type client, uint8_t addr[BXP_CLIENT_ADDR_LEN]) {
  Lock g(g_client_lock);
  CsiClient *c = client_by_handle_locked(client);
  if (!c || !c->xp || !addr) return 0;
  std::memcpy(addr, c->addr, BXP_CLIENT_ADDR_LEN);
  return c->xp->addr_len;
}

bxp_csi_error bxp_csi_send_ind(bxp_client_handle_type client, uint32_t msg_id, const void *ind, uint32_t len) {
  Service *s;
  bxp_csi_xport_struct *xp;
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  uint16_t txn;
  {
    Lock g(g_client_lock);
    CsiClient *c = client_by_handle_locked(client);
    if (!c || !c->svc || !c->xp) return BXP_CSI_INVALID_HANDLE;
    s = c->svc;
    xp = c->xp;
    std::memcpy(addr, c->addr, sizeof addr);
    txn = c->next_ind_txn;
  }
  const bxp_csi_error rc = send_msg(s, xp, addr, BXP_IDL_IND, txn, msg_id, ind, len);
  if (rc == BXP_CSI_NO_ERR) {
    Lock g(g_client_lock);
    if (CsiClient *c = client_by_handle_locked(client))
      if (++c->next_ind_txn == 0) c->next_ind_txn = 1;
  }
  return rc;
}

bxp_csi_error bxp_csi_send_broadcast_ind(bxp_csi_service_handle h, uint32_t msg_id, const void *ind,
                                         uint32_t len) {
  Lock g(g_client_lock);
  Service *s;
  {
    Lock l(g_list_lock);
    s = service_by_handle_locked(h);
  }
  if (!s) return BXP_CSI_INVALID_HANDLE;
  for (CsiClient *c = s->clients; c; c = c->next) send_msg(s, c->xp, c->addr, BXP_IDL_IND, 0, msg_id, ind, len);
  return BXP_CSI_NO_ERR;
}

}  // extern "C"
