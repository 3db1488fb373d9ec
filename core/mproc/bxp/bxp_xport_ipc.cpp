// The messaging framework's transports over the IPC router: the client
// table bxp_ipc_client_xport (module "bxp_cci_xport_ipc") and the service
// table bxp_ipc_service_xport (module "bxp_csi_xport_ipc"), the only
// transports the framework registers (bxp_fw). Every client gets its own
// router port; every service a port registered under its name {service
// id, instance word}. Addresses are the router's {u32 node, u32 port},
// little-endian in the framework's 16-byte address fields (length 8).
//
// Client side: all work runs in the router's callback thread.
//
// Service side: the router callbacks only queue events (messages, a
// client's removal, a client that may be sent to again) and wake the
// service thread, which hands them to the framework in
// bxp_ipc_svc_handle_event, oldest first. A message the framework answers
// busy (10) is held back at the head of the queue, and nothing behind it is
// handed on, until bxp_ipc_svc_deferred either has it delivered again,
// whole, or refuses it: its client is answered with an error built from
// its 7-byte header and the events behind it go on.
//
// Sends the router pushes back are kept per client, oldest first, in a
// client record, and every later send to that client joins them without
// reaching the router, so the client gets its messages in order. Sends
// with flag bit 0 (indications) stop at the service's limit of pending
// sends: the send that finds the queue full is refused (2) and blocks the
// client; the flush that empties a blocked client's queue queues one
// may-send-again event, which reaches the framework's resume entry. Every
// send, queued or not, ends with a flush, as does the router's resume
// notice and every handled message.
//
// Ownership: a transport record lives from open until the router reports
// its port closed; an event until handled or refused; a client record from
// the first send the router pushed back until the router reports the
// client removed or the port closes (it stays while its queue is empty).
// Locks: the event lock guards the event queue, the client lock the client
// records; the two are never held together and no router call is made
// under the event lock (sends and flushes call the router under the
// client lock). Neither is held while calling into the framework.
#include <cstring>

#include "bxp_client.h"
#include "bxp_csi.h"
#include "bxp_internal.h"
#include "err.h"
#include "ipc_router.h"
#include "msg.h"
#include "smem_log.h"

using bxp::Lock;

namespace {

constexpr uint32_t kAddrLen = 8;
constexpr uint32_t kInstanceMask = 0xFFu;
constexpr uint32_t kClientErrLog = 0x000E0003u, kServiceErrLog = 0x000F0003u;
// The reason handed with a refused held-back message.
constexpr uint32_t kRejectReason = 1;

void addr_put(uint8_t *out, const ipc_router_address_type &a) {
  std::memset(out, 0, BXP_CLIENT_ADDR_LEN);
  ipcr_put32(out, a.node_id);
  ipcr_put32(out + 4, a.port_id);
}
ipc_router_address_type addr_get(const void *in) {
  const auto *p = static_cast<const uint8_t *>(in);
  return {ipcr_le32(p), ipcr_le32(p + 4)};
}
bool same(const ipc_router_address_type &a, const ipc_router_address_type &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

void log_error(uint32_t id, const char *file, int line) {
  uint32_t w[5] = {};
  char name[20] = {};
  std::memcpy(name, file, strnlen(file, sizeof name));
  for (int i = 0; i < 5; i++) w[i] = bxp::le32(reinterpret_cast<uint8_t *>(name) + 4 * i);
  smem_log_event6(0, id, w[0], w[1], w[2], w[3], w[4], (uint32_t)line);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp: %.20s:%d", file, line);
}

// Hands a received packet's message to fn: in place when the packet's first
// node holds it all, else a copy; without memory for a copy only the 7-byte
// header, with length 7, so that the framework can still answer with an
// error. The packet is not used up: a message held back keeps its bytes.
template <typename Fn>
void with_payload(ipc_router_packet_type *pkt, uint32_t size, Fn fn) {
  if (auto *p = static_cast<uint8_t *>(ipc_router_packet_peek(pkt, size))) {
    fn(p, size);
    return;
  }
  if (auto *buf = static_cast<uint8_t *>(zelt_malloc(size ? size : 1))) {
    const uint32_t n = ipc_router_packet_copy_out(pkt, buf, size);
    fn(buf, n);
    zelt_free(buf);
    return;
  }
  uint8_t hdr[BXP_HEADER_SIZE];
  ipc_router_packet_copy_out(pkt, hdr, sizeof hdr);
  fn(hdr, (uint32_t)BXP_HEADER_SIZE);
}

// ---- client transport -------------------------------------------------------

struct CliXport {
  bxp_client_struct *clnt;
  ipc_router_client_type port;
  uint32_t service_id;
  uint32_t version;
};

void bxp_ipc_cli_rx_cb(ipc_router_client_type port, void *data, ipc_router_packet_type *pkt,
                       ipc_router_address_type *src, uint32_t size, int confirm) {
  if (confirm) ipc_router_core_confirm_rx(port, src);
  auto *x = static_cast<CliXport *>(data);
  if (!x) {
    ipc_router_packet_free(&pkt);
    log_error(kClientErrLog, "bxp_cci_xport_ipc", __LINE__);
    return;
  }
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  addr_put(addr, *src);
  with_payload(pkt, size, [&](const uint8_t *p, uint32_t n) { bxp_cci_xport_recv(x->clnt, addr, p, n); });
  ipc_router_packet_free(&pkt);
}

void bxp_ipc_cli_event_cb(ipc_router_client_type, void *data, uint32_t event, ipc_router_event_info_type *info) {
  auto *x = static_cast<CliXport *>(data);
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  switch (event) {
    case IPC_ROUTER_EVENT_NEW_SERVER:
    case IPC_ROUTER_EVENT_REMOVE_SERVER:
      if (!x->clnt || info->server.name.service != x->service_id ||
          (info->server.name.instance & kInstanceMask) != x->version)
        return;
      addr_put(addr, info->server.addr);
      if (event == IPC_ROUTER_EVENT_NEW_SERVER) bxp_cci_xport_event_new_server(x->clnt, addr);
      else bxp_cci_xport_event_remove_server(x->clnt, addr);
      break;
    case IPC_ROUTER_EVENT_RESUME_TX:
      if (x->clnt) bxp_cci_xport_resume(x->clnt);
      break;
    case IPC_ROUTER_EVENT_CLOSED:
      if (x->clnt) bxp_cci_xport_closed(x->clnt);
      bxp::destroy(x);
      break;
    default:
      break;
  }
}

void *bxp_ipc_cli_open(void *, bxp_client_struct *clnt, uint32_t service_id, uint32_t version, void *, uint32_t) {
  auto *x = bxp::make<CliXport>();
  if (!x) return nullptr;
  x->clnt = clnt;
  x->service_id = service_id;
  x->version = version;
  if (ipc_router_core_open(&x->port, 0, bxp_ipc_cli_rx_cb, x, bxp_ipc_cli_event_cb, x) !=
      IPC_ROUTER_STATUS_SUCCESS) {
    bxp::destroy(x);
    return nullptr;
  }
  return x;
}

int bxp_ipc_cli_send(void *h, const void *addr, const uint8_t *buf, uint32_t len) {
  auto *x = static_cast<CliXport *>(h);
  const ipc_router_address_type dest = addr_get(addr);
  switch (ipc_router_core_send(x->port, &dest, buf, len)) {
    case IPC_ROUTER_STATUS_SUCCESS: return BXP_NO_ERR;
    case IPC_ROUTER_STATUS_BUSY: return BXP_XPORT_BUSY_ERR;
    case IPC_ROUTER_STATUS_UNKNOWN_DEST: return BXP_SERVICE_ERR;
    default: return BXP_CLIENT_TRANSPORT_ERR;
  }
}

void bxp_ipc_cli_close(void *h) { ipc_router_core_close(static_cast<CliXport *>(h)->port); }

// Every instance of the version: the router copies at most the capacity
// into a buffer sized for it; the count found may exceed the count copied.
uint32_t bxp_ipc_cli_lookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t version, uint32_t *num_entries,
                            bxp_service_info *info) {
  const uint32_t cap = (num_entries && info) ? *num_entries : 0;
  // A count-only look-up (no capacity) has no buffer.
  ipc_router_server_entry_type *found = nullptr;
  if (cap) {
    if (cap > UINT32_MAX / sizeof *found ||
        !(found = static_cast<ipc_router_server_entry_type *>(zelt_malloc(cap * sizeof *found)))) {
      *num_entries = 0;
      return 0;
    }
  }
  uint32_t n = cap, total = 0;
  const ipc_router_name_type name{service_id, version};
  if (ipc_router_core_find_all_servers(nullptr, &name, found, &n, &total, kInstanceMask) !=
      IPC_ROUTER_STATUS_SUCCESS) {
    if (found) zelt_free(found);
    if (num_entries) *num_entries = 0;
    return 0;
  }
  if (n > cap) n = cap;
  for (uint32_t i = 0; i < n; i++) {
    info[i].xport = xport_id;
    info[i].version = (uint8_t)(found[i].name.instance & 0xFFu);
    info[i].instance = (uint8_t)((found[i].name.instance >> 8) & 0xFFu);
    info[i].reserved = 0;
    addr_put(info[i].addr, found[i].addr);
  }
  if (found) zelt_free(found);
  if (num_entries) *num_entries = n;
  return total;
}

uint32_t bxp_ipc_addr_len() { return kAddrLen; }

// ---- service transport ------------------------------------------------------

struct Event {
  Event *prev, *next;
  ipc_router_packet_type *pkt;
  uint32_t size;
  ipc_router_address_type src;
  uint8_t confirm, removed, resume, held;
};

struct PendingSend {
  PendingSend *prev, *next;
  uint8_t *msg;
  uint32_t len;
};

struct ClientRec {
  ipc_router_address_type addr;
  uint8_t blocked;
  ClientRec *prev, *next;
  PendingSend *head, *tail;
  uint32_t count;
};

struct SvcXport {
  bxp_csi_xport_struct *xp;
  ipc_router_client_type port;
  zelt_signal_t *sig;
  uint32_t mask;
  zelt_mutex_t event_lock;
  Event *ev_head, *ev_tail;
  uint32_t ev_count;
  zelt_mutex_t client_lock;
  ClientRec *cl_head, *cl_tail;
  uint32_t cl_count;
  const bxp_csi_xport_options *opts;
};

// Wakes the service thread: its wake-up mask on its wake-up signal object.
void bxp_csi_os_signal_set(zelt_signal_t *sig, uint32_t mask) {
  if (!sig) ERR_FATAL_AT("bxp_csi_xport_ipc", __LINE__, mask, 0, 0);
  zelt_signal_set(sig, mask);
}

void event_append(SvcXport *x, Event *e) {
  {
    Lock g(x->event_lock);
    e->next = nullptr;
    e->prev = x->ev_tail;
    if (x->ev_tail) x->ev_tail->next = e;
    else x->ev_head = e;
    x->ev_tail = e;
    x->ev_count++;
  }
  bxp_csi_os_signal_set(x->sig, x->mask);
}

void event_unlink_locked(SvcXport *x, Event *e) {
  if (e->prev) e->prev->next = e->next;
  else x->ev_head = e->next;
  if (e->next) e->next->prev = e->prev;
  else x->ev_tail = e->prev;
  e->prev = e->next = nullptr;
  x->ev_count--;
}

// The oldest event, or null when there is none or it is held back.
Event *bxp_ipc_event_dequeue(SvcXport *x) {
  Lock g(x->event_lock);
  Event *e = x->ev_head;
  if (!e || e->held) return nullptr;
  event_unlink_locked(x, e);
  return e;
}

void event_push_front(SvcXport *x, Event *e) {
  Lock g(x->event_lock);
  e->prev = nullptr;
  e->next = x->ev_head;
  if (x->ev_head) x->ev_head->prev = e;
  else x->ev_tail = e;
  x->ev_head = e;
  x->ev_count++;
}

void event_free(Event *e) {
  ipc_router_packet_free(&e->pkt);
  bxp::destroy(e);
}

ClientRec *bxp_ipc_client_find(SvcXport *x, const ipc_router_address_type &a) {
  for (ClientRec *c = x->cl_head; c; c = c->next)
    if (same(c->addr, a)) return c;
  return nullptr;
}

ClientRec *bxp_ipc_client_find_or_add(SvcXport *x, const ipc_router_address_type &a) {
  if (ClientRec *c = bxp_ipc_client_find(x, a)) return c;
  auto *c = bxp::make<ClientRec>();
  if (!c) return nullptr;
  c->addr = a;
  c->prev = x->cl_tail;
  if (x->cl_tail) x->cl_tail->next = c;
  else x->cl_head = c;
  x->cl_tail = c;
  x->cl_count++;
  return c;
}

void pending_free(PendingSend *p) {
  zelt_free(p->msg);
  zelt_free(p);
}

void client_free(ClientRec *c) {
  while (PendingSend *p = c->head) {
    c->head = p->next;
    pending_free(p);
  }
  bxp::destroy(c);
}

void client_unlink_locked(SvcXport *x, ClientRec *c) {
  if (c->prev) c->prev->next = c->next;
  else x->cl_head = c->next;
  if (c->next) c->next->prev = c->prev;
  else x->cl_tail = c->prev;
  x->cl_count--;
}

// Sends the client's pending sends oldest first until the router refuses
// one. A blocked client whose queue is empty now is unblocked with one
// may-send-again event; without memory for it the client stays blocked, so
// that a later flush makes it.
void bxp_ipc_client_flush(SvcXport *x, const ipc_router_address_type &a) {
  Event *resume = nullptr;
  {
    Lock g(x->client_lock);
    ClientRec *c = bxp_ipc_client_find(x, a);
    if (!c) return;
    while (PendingSend *p = c->head) {
      if (ipc_router_core_send(x->port, &a, p->msg, p->len) != IPC_ROUTER_STATUS_SUCCESS) break;
      c->head = p->next;
      if (c->head) c->head->prev = nullptr;
      else c->tail = nullptr;
      c->count--;
      pending_free(p);
    }
    if (!c->head && c->blocked) {
      resume = bxp::make<Event>();
      if (resume) {
        c->blocked = 0;
        resume->src = a;
        resume->resume = 1;
      } else {
        log_error(kServiceErrLog, "bxp_csi_xport_ipc", __LINE__);
      }
    }
  }
  if (resume) event_append(x, resume);
}

void bxp_ipc_svc_rx_cb(ipc_router_client_type, void *data, ipc_router_packet_type *pkt,
                       ipc_router_address_type *src, uint32_t size, int confirm) {
  auto *x = static_cast<SvcXport *>(data);
  auto *e = bxp::make<Event>();
  if (!e) {
    ipc_router_packet_free(&pkt);
    log_error(kServiceErrLog, "bxp_csi_xport_ipc", __LINE__);
    return;
  }
  e->pkt = pkt;
  e->size = size;
  e->src = *src;
  e->confirm = confirm ? 1 : 0;
  event_append(x, e);
}

void client_removed(SvcXport *x, const ipc_router_address_type &a) {
  {
    Lock g(x->client_lock);
    if (ClientRec *c = bxp_ipc_client_find(x, a)) {
      client_unlink_locked(x, c);
      client_free(c);
    }
  }
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  addr_put(addr, a);
  bool queued = false;
  {
    Lock g(x->event_lock);
    for (Event *e = x->ev_head; e && !queued; e = e->next) queued = same(e->src, a);
  }
  if (!queued && !bxp_csi_client_known(x->xp, addr)) return;
  auto *e = bxp::make<Event>();
  if (!e) {
    log_error(kServiceErrLog, "bxp_csi_xport_ipc", __LINE__);
    return;
  }
  e->src = a;
  e->removed = 1;
  event_append(x, e);
}

void port_closed(SvcXport *x) {
  bxp_csi_xport_closed(x->xp);
  while (Event *e = x->ev_head) {
    x->ev_head = e->next;
    event_free(e);
  }
  zelt_pimutex_destroy(&x->event_lock);
  while (ClientRec *c = x->cl_head) {
    x->cl_head = c->next;
    client_free(c);
  }
  zelt_pimutex_destroy(&x->client_lock);
  bxp::destroy(x);
}

void bxp_ipc_svc_event_cb(ipc_router_client_type, void *data, uint32_t event, ipc_router_event_info_type *info) {
  auto *x = static_cast<SvcXport *>(data);
  switch (event) {
    case IPC_ROUTER_EVENT_REMOVE_CLIENT: client_removed(x, info->client); break;
    case IPC_ROUTER_EVENT_RESUME_TX: bxp_ipc_client_flush(x, info->client); break;
    case IPC_ROUTER_EVENT_CLOSED: port_closed(x); break;
    default: break;
  }
}

void *bxp_ipc_svc_open(void *, bxp_csi_xport_struct *xp, uint32_t, bxp_client_os_params *os,
                       const bxp_csi_xport_options *opts) {
  auto *x = bxp::make<SvcXport>();
  ipc_router_core_options_type ropt{};
  const bool labels = opts && opts->router_words_valid;
  if (labels) {
    ropt.options_set = IPC_ROUTER_CORE_PORT_OPTIONS_LABELS_VALID;
    ropt.sec_label1 = opts->router_words[0];
    ropt.sec_label2 = opts->router_words[1];
  }
  if (!x) return nullptr;
  zelt_pimutex_init(&x->client_lock);
  zelt_pimutex_init(&x->event_lock);
  x->xp = xp;
  if (os) {
    x->sig = bxp_client_os_signal_obj(os);
    x->mask = os->sig;
  }
  x->opts = opts;
  if (ipc_router_core_open_with_options(&x->port, 0, bxp_ipc_svc_rx_cb, x, bxp_ipc_svc_event_cb, x,
                                        labels ? &ropt : nullptr) != IPC_ROUTER_STATUS_SUCCESS) {
    zelt_pimutex_destroy(&x->client_lock);
    zelt_pimutex_destroy(&x->event_lock);
    bxp::destroy(x);
    return nullptr;
  }
  return x;
}

int bxp_ipc_svc_register(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name_type name{service_id, instance};
  return ipc_router_core_reg_server(static_cast<SvcXport *>(h)->port, &name) == IPC_ROUTER_STATUS_SUCCESS ? 0 : 8;
}
int bxp_ipc_svc_unregister(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name_type name{service_id, instance};
  return ipc_router_core_dereg_server(static_cast<SvcXport *>(h)->port, &name) == IPC_ROUTER_STATUS_SUCCESS ? 0
                                                                                                             : 8;
}

// 0 sent or queued; 1 client gone; 2 queue full, client blocked; 3 no client
// record; 7 no memory; 8 any other router failure.
int bxp_ipc_svc_send(void *h, const void *addr, const uint8_t *buf, uint32_t len, uint32_t flags, void *) {
  auto *x = static_cast<SvcXport *>(h);
  const ipc_router_address_type a = addr_get(addr);
  const bool limited = (flags & BXP_CSI_SEND_FLAG_IND) && x->opts;
  {
    Lock g(x->client_lock);
    ClientRec *c = bxp_ipc_client_find(x, a);
    const int rc = c && c->count ? IPC_ROUTER_STATUS_BUSY : ipc_router_core_send(x->port, &a, buf, len);
    if (rc != IPC_ROUTER_STATUS_SUCCESS && rc != IPC_ROUTER_STATUS_BUSY)
      return rc == IPC_ROUTER_STATUS_UNKNOWN_DEST ? BXP_CSI_CONN_REFUSED : BXP_CSI_INTERNAL_ERR;
    if (rc == IPC_ROUTER_STATUS_BUSY) {
      c = bxp_ipc_client_find_or_add(x, a);
      if (!c) return BXP_CSI_INVALID_HANDLE;
      if (limited && c->count >= x->opts->max_pending) {
        c->blocked = 1;
        return BXP_CSI_CONN_BUSY;
      }
      auto *p = static_cast<PendingSend *>(zelt_calloc(1, sizeof(PendingSend)));
      auto *copy = static_cast<uint8_t *>(zelt_malloc(len ? len : 1));
      if (!p || !copy) {
        zelt_free(p);
        zelt_free(copy);
        return BXP_CSI_NO_MEM;
      }
      if (len) std::memcpy(copy, buf, len);
      p->msg = copy;
      p->len = len;
      p->prev = c->tail;
      if (c->tail) c->tail->next = p;
      else c->head = p;
      c->tail = p;
      c->count++;
    }
  }
  bxp_ipc_client_flush(x, a);
  return BXP_CSI_NO_ERR;
}

int bxp_ipc_svc_handle_event(void *h, bxp_client_os_params *) {
  auto *x = static_cast<SvcXport *>(h);
  while (Event *e = bxp_ipc_event_dequeue(x)) {
    uint8_t addr[BXP_CLIENT_ADDR_LEN];
    addr_put(addr, e->src);
    if (e->removed) {
      bxp_csi_xport_disconnect(x->xp, addr);
      event_free(e);
      continue;
    }
    if (e->resume) {
      bxp_csi_xport_resume_client(x->xp, addr);
      event_free(e);
      continue;
    }
    if (e->confirm) {
      ipc_router_core_confirm_rx(x->port, &e->src);
      e->confirm = 0;  // a message delivered again is confirmed once
    }
    int32_t rc = 0;
    with_payload(e->pkt, e->size, [&](const uint8_t *p, uint32_t n) { rc = bxp_csi_xport_recv(x->xp, addr, p, n); });
    if (rc == BXP_CSI_DEFERRED) {
      e->held = 1;
      event_push_front(x, e);
      return 0;
    }
    const ipc_router_address_type src = e->src;
    event_free(e);
    bxp_ipc_client_flush(x, src);
  }
  return 0;
}

void bxp_ipc_svc_deferred(void *h, int retry) {
  auto *x = static_cast<SvcXport *>(h);
  if (!x) return;
  Event *e;
  {
    Lock g(x->event_lock);
    e = x->ev_head;
    if (!e || !e->held) return;
    e->held = 0;
    if (!retry) event_unlink_locked(x, e);
  }
  if (!retry) {
    uint8_t header[BXP_HEADER_SIZE] = {};
    uint8_t addr[BXP_CLIENT_ADDR_LEN];
    addr_put(addr, e->src);
    if (ipc_router_packet_copy_out(e->pkt, header, sizeof header) == sizeof header)
      bxp_csi_xport_reject(x->xp, addr, header, sizeof header, kRejectReason);
    event_free(e);
  }
  bxp_csi_os_signal_set(x->sig, x->mask);
}

void bxp_ipc_svc_close(void *h) { ipc_router_core_close(static_cast<SvcXport *>(h)->port); }

}  // namespace

extern "C" {

const bxp_client_xport_ops_type bxp_ipc_client_xport = {bxp_ipc_cli_open, bxp_ipc_cli_send, bxp_ipc_cli_close,
                                                        bxp_ipc_cli_lookup, bxp_ipc_addr_len};

const bxp_csi_xport_ops_type bxp_ipc_service_xport = {
    nullptr,          bxp_ipc_svc_register, bxp_ipc_svc_unregister, nullptr,
    bxp_ipc_svc_handle_event, bxp_ipc_svc_close, bxp_ipc_addr_len, bxp_ipc_svc_open,
    bxp_ipc_svc_send, bxp_ipc_svc_deferred};

}  // extern "C"
