// The messaging framework's client and service transports over the IPC
// router. Every client gets its own router port; every service a port
// registered under its name {service id, instance word}. Addresses are the
// router's {u32 node, u32 port}, little-endian in the cores' 16-byte
// address fields.
//
// Client side: all work runs in the router's callback thread. Service side:
// the callback only queues a receive record and signals the service's task,
// which does the work in bxp_csi_handle_event. A destination that refuses
// traffic (router busy) gets a destination record holding copies of the
// messages that wait for its resume; indications beyond the service's limit
// are refused. A service with deferred connects gets a new client's first
// request back from the core: it goes to the tail and is taken on the
// service's next pass (the service is signalled for it).
//
// Ownership: a transport record lives from open until the router reports
// its port closed; receive records until handled; destination records until
// their port is removed or the service's port closes. Locks: a service
// record's receive lock guards its receive list, its flow lock the
// destination records (held while sending queued copies); neither is held
// while calling into the service core.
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
constexpr uint32_t kMaxLookup = 32;
constexpr uint32_t kClientErrLog = 0x000E0003u, kServiceErrLog = 0x000F0003u;

void addr_put(uint8_t *out, const ipc_router_address_type &a) {
  std::memset(out, 0, BXP_CLIENT_ADDR_LEN);
  ipcr_put32(out, a.node_id);
  ipcr_put32(out + 4, a.port_id);
}
ipc_router_address_type addr_get(const void *in) {
  const auto *p = static_cast<const uint8_t *>(in);
  return {ipcr_le32(p), ipcr_le32(p + 4)};
}

void log_error(uint32_t id, const char *file, int line) {
  uint32_t w[5] = {};
  char name[20] = {};
  std::strncpy(name, file, sizeof name);
  for (int i = 0; i < 5; i++) w[i] = bxp::le32(reinterpret_cast<uint8_t *>(name) + 4 * i);
  smem_log_event6(0, id, w[0], w[1], w[2], w[3], w[4], (uint32_t)line);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "bxp: %.20s:%d", file, line);
}

// Hands a received packet's payload to fn: in place when the first segment
// holds it all, else copied; without memory only the 7-byte header. The
// packet is left as it is, so a request put back for a deferred connect
// still holds its bytes on the next pass.
template <typename Fn>
void with_payload(ipc_router_packet_type **pkt, uint32_t size, Fn fn) {
  if (auto *p = static_cast<uint8_t *>(ipc_router_packet_peek(*pkt, size))) {
    fn(p, size);
    return;
  }
  if (auto *buf = static_cast<uint8_t *>(zelt_malloc(size ? size : 1))) {
    const uint32_t n = ipc_router_packet_copy_out(*pkt, buf, size);
    fn(buf, n);
    zelt_free(buf);
    return;
  }
  uint8_t hdr[BXP_HEADER_SIZE];
  const uint32_t n = ipc_router_packet_copy_out(*pkt, hdr, sizeof hdr);
  fn(hdr, n);
}

// ---- client transport -------------------------------------------------------

struct CciXport {
  bxp_client_struct *clnt;
  ipc_router_client_type port;
  uint32_t service_id;
  uint32_t version;
};

void cci_rx(ipc_router_client_type port, void *data, ipc_router_packet_type *pkt, ipc_router_address_type *src,
            uint32_t size, int confirm) {
  if (confirm) ipc_router_core_confirm_rx(port, src);
  auto *x = static_cast<CciXport *>(data);
  if (!x) {
    ipc_router_packet_free(&pkt);
    log_error(kClientErrLog, "bxp_cci_xport_ipc", 49);
    return;
  }
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  addr_put(addr, *src);
  with_payload(&pkt, size, [&](const uint8_t *p, uint32_t n) { bxp_cci_xport_recv(x->clnt, addr, p, n); });
  ipc_router_packet_free(&pkt);
}

void cci_event(ipc_router_client_type, void *data, uint32_t event, ipc_router_event_info_type *info) {
  auto *x = static_cast<CciXport *>(data);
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

void *cci_open(void *, bxp_client_struct *clnt, uint32_t service_id, uint32_t version, void *, uint32_t) {
  auto *x = bxp::make<CciXport>();
  if (!x) return nullptr;
  x->clnt = clnt;
  x->service_id = service_id;
  x->version = version;
  if (ipc_router_core_open(&x->port, 0, cci_rx, x, cci_event, x) != IPC_ROUTER_STATUS_SUCCESS) {
    bxp::destroy(x);
    return nullptr;
  }
  return x;
}

int cci_send(void *h, const void *addr, const uint8_t *buf, uint32_t len) {
  auto *x = static_cast<CciXport *>(h);
  const ipc_router_address_type dest = addr_get(addr);
  switch (ipc_router_core_send(x->port, &dest, buf, len)) {
    case IPC_ROUTER_STATUS_SUCCESS: return BXP_NO_ERR;
    case IPC_ROUTER_STATUS_BUSY: return BXP_XPORT_BUSY_ERR;
    case IPC_ROUTER_STATUS_UNKNOWN_DEST: return BXP_SERVICE_ERR;
    default: return BXP_CLIENT_TRANSPORT_ERR;
  }
}

void cci_close(void *h) { ipc_router_core_close(static_cast<CciXport *>(h)->port); }

uint32_t cci_lookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t version, uint32_t *num_entries,
                    bxp_service_info *info) {
  ipc_router_server_entry_type found[kMaxLookup];
  uint32_t cap = (num_entries && info) ? *num_entries : 0;
  if (cap > kMaxLookup) cap = kMaxLookup;
  uint32_t n = cap, total = 0;
  const ipc_router_name_type name{service_id, version};
  if (ipc_router_core_find_all_servers(nullptr, &name, found, &n, &total, kInstanceMask) !=
      IPC_ROUTER_STATUS_SUCCESS) {
    if (num_entries) *num_entries = 0;
    return 0;
  }
  for (uint32_t i = 0; i < n; i++) {
    info[i].xport = xport_id;
    info[i].version = (uint8_t)(found[i].name.instance & 0xFFu);
    info[i].instance = (uint8_t)((found[i].name.instance >> 8) & 0xFFu);
    info[i].reserved = 0;
    addr_put(info[i].addr, found[i].addr);
  }
  if (num_entries) *num_entries = n;
  return total;
}

uint32_t addr_len() { return kAddrLen; }

// ---- service transport ------------------------------------------------------

struct RxRec {
  RxRec *next;
  ipc_router_packet_type *pkt;
  uint32_t size;
  ipc_router_address_type src;
  uint8_t confirm, disconnect, resume, retry;
};

struct Queued {
  Queued *next;
  uint8_t *msg;
  uint32_t len;
};

struct Dest {
  Dest *next;
  ipc_router_address_type addr;
  uint8_t blocked;
  Queued *head, *tail;
  uint32_t count;
};

struct CsiXport {
  bxp_csi_xport_struct *xp;
  ipc_router_client_type port;
  zelt_signal_t *sig;
  uint32_t mask;
  zelt_mutex_t rx_lock;
  RxRec *head, *tail;
  uint32_t count;
  zelt_mutex_t flow_lock;
  Dest *dests;
  const uint32_t *max_inds;
};

void signal_service(CsiXport *x) {
  if (!x->sig) ERR_FATAL_AT("bxp_csi_target", __LINE__, x->mask, 0, 0);
  zelt_signal_set(x->sig, x->mask);
}

void rx_append(CsiXport *x, RxRec *r) {
  Lock g(x->rx_lock);
  r->next = nullptr;
  if (x->tail) x->tail->next = r;
  else x->head = r;
  x->tail = r;
  x->count++;
}

void queue_flag(CsiXport *x, const ipc_router_address_type &a, bool disconnect, int line) {
  auto *r = bxp::make<RxRec>();
  if (!r) {
    log_error(kServiceErrLog, "bxp_csi_xport_ipc", line);
    return;
  }
  r->src = a;
  r->disconnect = disconnect;
  r->resume = !disconnect;
  rx_append(x, r);
  signal_service(x);
}

Dest *find_dest_locked(CsiXport *x, const ipc_router_address_type &a) {
  for (Dest *d = x->dests; d; d = d->next)
    if (d->addr.node_id == a.node_id && d->addr.port_id == a.port_id) return d;
  return nullptr;
}

void free_dest(Dest *d) {
  while (Queued *q = d->head) {
    d->head = q->next;
    zelt_free(q->msg);
    zelt_free(q);
  }
  zelt_free(d);
}

void drain(CsiXport *x, const ipc_router_address_type &a) {
  bool resume = false;
  {
    Lock g(x->flow_lock);
    Dest *d = find_dest_locked(x, a);
    if (!d) return;
    while (Queued *q = d->head) {
      if (ipc_router_core_send(x->port, &a, q->msg, q->len) != IPC_ROUTER_STATUS_SUCCESS) break;
      d->head = q->next;
      if (!d->head) d->tail = nullptr;
      d->count--;
      zelt_free(q->msg);
      zelt_free(q);
    }
    if (!d->head && d->blocked) {
      d->blocked = 0;
      resume = true;
    }
  }
  if (resume) queue_flag(x, a, false, __LINE__);
}

void csi_rx(ipc_router_client_type, void *data, ipc_router_packet_type *pkt, ipc_router_address_type *src,
            uint32_t size, int confirm) {
  auto *x = static_cast<CsiXport *>(data);
  auto *r = bxp::make<RxRec>();
  if (!r) {
    ipc_router_packet_free(&pkt);
    log_error(kServiceErrLog, "bxp_csi_xport_ipc", 191);
    return;
  }
  r->pkt = pkt;
  r->size = size;
  r->src = *src;
  r->confirm = confirm ? 1 : 0;
  rx_append(x, r);
  signal_service(x);
}

void csi_event(ipc_router_client_type, void *data, uint32_t event, ipc_router_event_info_type *info) {
  auto *x = static_cast<CsiXport *>(data);
  if (event == IPC_ROUTER_EVENT_REMOVE_CLIENT) {
    const ipc_router_address_type a = info->client;
    {
      Lock g(x->flow_lock);
      for (Dest **pp = &x->dests; *pp; pp = &(*pp)->next)
        if ((*pp)->addr.node_id == a.node_id && (*pp)->addr.port_id == a.port_id) {
          Dest *d = *pp;
          *pp = d->next;
          free_dest(d);
          break;
        }
    }
    uint8_t addr[BXP_CLIENT_ADDR_LEN];
    addr_put(addr, a);
    bool waiting = false;
    {
      Lock g(x->rx_lock);
      for (RxRec *r = x->head; r; r = r->next) waiting |= r->src.node_id == a.node_id && r->src.port_id == a.port_id;
    }
    if (waiting || bxp_csi_client_known(x->xp, addr)) queue_flag(x, a, true, 256);
  } else if (event == IPC_ROUTER_EVENT_RESUME_TX) {
    drain(x, info->client);
  } else if (event == IPC_ROUTER_EVENT_CLOSED) {
    bxp_csi_xport_closed(x->xp);
    while (RxRec *r = x->head) {
      x->head = r->next;
      ipc_router_packet_free(&r->pkt);
      bxp::destroy(r);
    }
    while (Dest *d = x->dests) {
      x->dests = d->next;
      free_dest(d);
    }
    zelt_pimutex_destroy(&x->rx_lock);
    zelt_pimutex_destroy(&x->flow_lock);
    bxp::destroy(x);
  }
}

void *csi_open_with_limit(void *, bxp_csi_xport_struct *xp, uint32_t, bxp_client_os_params *os,
                          const uint32_t *max_inds, const uint32_t *scope) {
  auto *x = bxp::make<CsiXport>();
  if (!x) return nullptr;
  x->xp = xp;
  if (os) {
    x->sig = bxp_client_os_signal_obj(os);
    x->mask = os->sig;
  }
  x->max_inds = max_inds;
  zelt_pimutex_init(&x->rx_lock);
  zelt_pimutex_init(&x->flow_lock);
  ipc_router_core_options_type opt{};
  if (scope) {
    opt.options_set = IPC_ROUTER_CORE_PORT_OPTIONS_LABELS_VALID;
    opt.sec_label1 = scope[0];
    opt.sec_label2 = scope[1];
  }
  if (ipc_router_core_open_with_options(&x->port, 0, csi_rx, x, csi_event, x, scope ? &opt : nullptr) !=
      IPC_ROUTER_STATUS_SUCCESS) {
    zelt_pimutex_destroy(&x->rx_lock);
    zelt_pimutex_destroy(&x->flow_lock);
    bxp::destroy(x);
    return nullptr;
  }
  return x;
}

int csi_reg(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name_type name{service_id, instance};
  return ipc_router_core_reg_server(static_cast<CsiXport *>(h)->port, &name) == IPC_ROUTER_STATUS_SUCCESS ? 0 : 8;
}
int csi_unreg(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name_type name{service_id, instance};
  return ipc_router_core_dereg_server(static_cast<CsiXport *>(h)->port, &name) == IPC_ROUTER_STATUS_SUCCESS ? 0 : 8;
}

int queue_copy_locked(CsiXport *x, Dest *d, const uint8_t *buf, uint32_t len, bool ind) {
  if (ind && x->max_inds && d->count >= *x->max_inds) {
    d->blocked = 1;
    return BXP_CSI_CONN_BUSY;
  }
  auto *q = static_cast<Queued *>(zelt_calloc(1, sizeof(Queued)));
  auto *copy = static_cast<uint8_t *>(zelt_malloc(len));
  if (!q || !copy) {
    zelt_free(q);
    zelt_free(copy);
    return BXP_CSI_NO_MEM;
  }
  std::memcpy(copy, buf, len);
  q->msg = copy;
  q->len = len;
  if (d->tail) d->tail->next = q;
  else d->head = q;
  d->tail = q;
  d->count++;
  return BXP_CSI_NO_ERR;
}

int csi_send_with_flags(void *h, const void *addr, const uint8_t *buf, uint32_t len, uint32_t flags, void *) {
  auto *x = static_cast<CsiXport *>(h);
  const ipc_router_address_type a = addr_get(addr);
  const bool ind = (flags & BXP_CSI_SEND_FLAG_IND) != 0;
  Lock g(x->flow_lock);
  Dest *d = find_dest_locked(x, a);
  if (d && d->count) return queue_copy_locked(x, d, buf, len, ind);
  const int rc = ipc_router_core_send(x->port, &a, buf, len);
  switch (rc) {
    case IPC_ROUTER_STATUS_SUCCESS: return BXP_CSI_NO_ERR;
    case IPC_ROUTER_STATUS_BUSY:
      if (!d) {
        d = static_cast<Dest *>(zelt_calloc(1, sizeof(Dest)));
        if (!d) return BXP_CSI_INVALID_HANDLE;
        d->addr = a;
        d->next = x->dests;
        x->dests = d;
      }
      return queue_copy_locked(x, d, buf, len, ind);
    case IPC_ROUTER_STATUS_UNKNOWN_DEST: return BXP_CSI_CONN_REFUSED;
    case IPC_ROUTER_STATUS_NO_MEM: return BXP_CSI_NO_MEM;
    default: return BXP_CSI_INTERNAL_ERR;
  }
}

// A request put back for a deferred connect waits for the next pass: the
// pass that put it back ends when it meets it at the head again (records
// queued meanwhile go first), and the service is signalled so that the
// next pass comes without waiting for other traffic. That pass takes it.
int csi_handle_event(void *h, bxp_client_os_params *) {
  auto *x = static_cast<CsiXport *>(h);
  {
    Lock g(x->rx_lock);
    for (RxRec *r = x->head; r; r = r->next) r->retry = 0;
  }
  for (;;) {
    RxRec *r;
    {
      Lock g(x->rx_lock);
      r = x->head;
      if (!r || r->retry) return 0;
      x->head = r->next;
      if (!x->head) x->tail = nullptr;
      x->count--;
    }
    uint8_t addr[BXP_CLIENT_ADDR_LEN];
    addr_put(addr, r->src);
    if (r->disconnect) {
      bxp_csi_xport_disconnect(x->xp, addr);
    } else if (r->resume) {
      bxp_csi_xport_resume(x->xp, addr);
    } else {
      if (r->confirm) {
        ipc_router_core_confirm_rx(x->port, &r->src);
        r->confirm = 0;
      }
      int32_t rc = 0;
      ipc_router_packet_type *peeked = r->pkt;
      if (auto *p = static_cast<uint8_t *>(ipc_router_packet_peek(peeked, r->size))) {
        rc = bxp_csi_xport_recv(x->xp, addr, p, r->size);
      } else {
        with_payload(&r->pkt, r->size, [&](const uint8_t *p2, uint32_t n) { rc = bxp_csi_xport_recv(x->xp, addr, p2, n); });
      }
      if (rc == BXP_CSI_DEFERRED && r->pkt) {
        r->retry = 1;
        rx_append(x, r);
        signal_service(x);
        return 0;
      }
      ipc_router_packet_free(&r->pkt);
      drain(x, r->src);
    }
    bxp::destroy(r);
  }
}

// A request put back for a deferred connect that will not be taken again
// (its service is going): the oldest such record is taken under the
// receive lock and its client answered with an error response built from
// the request's 7-byte header. 0 when one was answered, 1 when none waits.
int csi_process_deferred(void *h) {
  auto *x = static_cast<CsiXport *>(h);
  RxRec *r = nullptr;
  {
    Lock g(x->rx_lock);
    RxRec *prev = nullptr;
    for (RxRec *c = x->head; c; prev = c, c = c->next)
      if (c->retry) {
        r = c;
        if (prev) prev->next = c->next;
        else x->head = c->next;
        if (x->tail == c) x->tail = prev;
        x->count--;
        break;
      }
  }
  if (!r) return 1;
  uint8_t header[BXP_HEADER_SIZE] = {};
  const uint32_t n = ipc_router_packet_copy_out(r->pkt, header, sizeof header);
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  addr_put(addr, r->src);
  if (n == sizeof header) bxp_csi_xport_error_response(x->xp, addr, header);
  ipc_router_packet_free(&r->pkt);
  bxp::destroy(r);
  return 0;
}

void csi_close(void *h) { ipc_router_core_close(static_cast<CsiXport *>(h)->port); }

}  // namespace

extern "C" {

const bxp_client_xport_ops_type bxp_cci_xport_ipc_router_ops = {cci_open, cci_send, cci_close, cci_lookup, addr_len};

const bxp_csi_xport_ops_type bxp_csi_xport_ipc_router_ops = {
    nullptr, csi_reg, csi_unreg, nullptr, csi_handle_event, csi_close, addr_len, csi_open_with_limit,
    csi_send_with_flags, csi_process_deferred};

}  // extern "C"
