// The byte transport under the remote transport: the serial port 0x21D
// ("USB_SER6_SIO") that the port map gives the remote-debug service (17),
// its DTR line as the connection state, received bytes handed to the core
// from a deferred routine, and the core's framed packets sent as chains.
//
// Ownership: the record is allocated at start-up and never freed. A chain
// dequeued from the receive queue is the drain's until it frees it; a chain
// handed to sio_transmit is the driver's. Queues: the receive queue is
// bounded by the serial service's items (do-not-exceed never reached: the
// drain empties it whenever it has anything); the transmit queue is the
// driver's.
//
// Locks: the record's mutex guards the state, the stream and sending; the
// core's callbacks are called without it, except that sends hold it while
// they queue (the core's transmit mutex comes first).
#include <cstdlib>
#include <cstring>

#include "dsm.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "err.h"
#include "queue.h"
#include "rdevmap.h"
#include "rspcom.h"
#include "rspcom_internal.h"
#include "sio.h"
#include "sio_ioctl.h"
#include "zelt.h"

namespace {

constexpr const char *kXportName = "USB_SER6_SIO";
constexpr uint16_t kPortId = 0x21D;
constexpr rdm_service_enum_type kService = RDM_RSP_SRVC;
constexpr rdm_device_enum_type kDevice = RDM_USB_SER6_DEV;
constexpr uint32_t kWmLimitBytes = 0x7FFFFFFF;

enum State : uint8_t { kInit = 1, kOpened = 2, kConnected = 3, kDisconnected = 4, kClosed = 5 };

struct XportInfo {
  uint8_t state;
  rspcom_xport_handle *core;
  rspcom_xport_callbacks cbs;
  zelt_mutex_t mutex;
  dsr_obj *dsr;
  sio_stream_id_type stream;
  dsm_watermark_type tx_wm, rx_wm;
  q_type tx_q, rx_q;
};

XportInfo *g_x = nullptr;

void dtr_cb();

void rx_enqueued(dsm_watermark_type *, void *) {
  if (g_x && g_x->dsr) dsr_enqueue(g_x->dsr, 0);
}

void rx_drain(dsr_obj *, uintptr_t, uintptr_t) {
  while (dsm_item_type *p = DSM_DEQUEUE(&g_x->rx_wm)) {
    for (dsm_item_type *it = p; it; it = it->next_in_packet)
      if (it->length) g_x->cbs.receive(g_x->core, it->data, it->length);
    DSM_FREE_PACKET(&p);
  }
}

// Caller holds the mutex.
bool open_port(uint16_t port_id) {
  RSPCOM_LOG(2, "INFO:XPRT:%d:0x%X: Opening the SIO port, port_id=0x%X, state=%d.", port_id, g_x->state);
  dsm_queue_init(&g_x->tx_wm, kWmLimitBytes, &g_x->tx_q);
  dsm_queue_init(&g_x->rx_wm, kWmLimitBytes, &g_x->rx_q);
  g_x->rx_wm.each_enqueue_cb = rx_enqueued;
  sio_open_type o{};
  o.stream_mode = SIO_GENERIC_MODE;
  o.rx_queue = &g_x->rx_wm;
  o.tx_queue = &g_x->tx_wm;
  o.rx_bitrate = SIO_BITRATE_BEST;
  o.tx_bitrate = SIO_BITRATE_BEST;
  o.port_id = port_id;
  o.tx_flow = SIO_FCTL_OFF;
  o.rx_flow = SIO_FCTL_OFF;
  const sio_stream_id_type s = sio_open(&o);
  if (s == SIO_NO_STREAM_ID) {
    RSPCOM_LOG(2, "ERR:XPRT:%d:0x%X: SIO port open failed. port_id=0x%X, state=%d", port_id, g_x->state);
    return false;
  }
  g_x->stream = s;
  g_x->state = kOpened;
  sio_ioctl_open_lines(s, dtr_cb);
  RSPCOM_LOG(3, "INFO:XPRT:%d:0x%X: Opened the SIO port, port_id=0x%X, sio_handle=0x%X, state=%d.", port_id,
             (uint32_t)s, g_x->state);
  return true;
}

void port_open_cb(uint16_t port_id) {
  RSPCOM_LOG(2, "XPRT:%d:0x%X: RDM open callback is called for port_id=0x%X, state=%d.", port_id, g_x->state);
  if (!debug_agent_is_enabled()) {
    // The owner has not turned the agent on: the port stays closed and
    // nothing sent to it is ever read.
    RSPCOM_LOG(1, "INFO:XPRT:%d:0x%X: Debug agent disabled, port_id=0x%X left closed.", port_id);
    rdm_notify(kService, RDM_DONE_S);
    return;
  }
  bool opened = false;
  {
    zelt_lock_guard g(g_x->mutex);
    if (port_id != kPortId) {
      RSPCOM_LOG(4, "WRN:XPRT:%d:0x%X: RDM open callback port_id=0x%X is not needed, Expected port_id=0x%X, state=%d.",
                 port_id, kPortId, g_x->state);
      return;
    }
    if (g_x->stream != SIO_NO_STREAM_ID) {
      RSPCOM_LOG(2, "ERR:XPRT:%d:0x%X: SIO port is already opened sio_handle=0x%X, state=%d",
                 (uint32_t)g_x->stream, g_x->state);
      return;
    }
    opened = open_port(port_id);
  }
  if (opened) {
    rdm_notify(kService, RDM_DONE_S);
    dtr_cb();  // a debugger already attached
  }
}

void port_close_cb() {
  RSPCOM_LOG(2, "XPRT:%d:0x%X: RDM close callback is called. sio_handle=0x%X, state=%d.", (uint32_t)g_x->stream,
             g_x->state);
  bool was_connected = false;
  {
    zelt_lock_guard g(g_x->mutex);
    if (g_x->stream == SIO_NO_STREAM_ID) {
      RSPCOM_LOG(2, "ERR:XPRT:%d:0x%X: Trying to close the already closed port. sio_handle=0x%X, state=%d.",
                 (uint32_t)g_x->stream, g_x->state);
      return;
    }
    RSPCOM_LOG(2, "INFO:XPRT:%d:0x%X: Closing the SIO port, sio_handle=0x%X, state=%d.", (uint32_t)g_x->stream,
               g_x->state);
    was_connected = g_x->state == kConnected;
    sio_close(g_x->stream, nullptr);
    g_x->stream = SIO_NO_STREAM_ID;
    g_x->state = kClosed;
    RSPCOM_LOG(2, "INFO:XPRT:%d:0x%X: Closed the SIO port, sio_handle=0x%X, state=%d.", (uint32_t)g_x->stream,
               g_x->state);
  }
  if (was_connected) g_x->cbs.conn_state(g_x->core, 0);
  rdm_notify(kService, RDM_DONE_S);
}

void dtr_cb() {
  RSPCOM_LOG(1, "XPRT:%d:0x%X: SIO DTR callback is called state=%d.", g_x->state);
  uint8_t on = 0;
  {
    zelt_lock_guard g(g_x->mutex);
    if (g_x->stream == SIO_NO_STREAM_ID) {
      // Late news of a port that has gone: nothing to report.
      RSPCOM_LOG(1, "ERR:XPRT:%d:0x%X: DTR callback is caaled after SIO port close state=%d", g_x->state);
      return;
    }
    sio_ioctl_param_type p{};
    p.out_byte = &on;
    sio_ioctl(g_x->stream, SIO_IOCTL_GET_DTR, &p);
    g_x->state = on ? kConnected : kDisconnected;
  }
  g_x->cbs.conn_state(g_x->core, on ? 1 : 0);
}

int send_three(void *, const uint8_t *p1, uint32_t l1, const uint8_t *p2, uint32_t l2, const uint8_t *p3,
               uint32_t l3) {
  zelt_lock_guard g(g_x->mutex);
  if (g_x->state != kConnected) {
    RSPCOM_LOG(2, "ERR:XPRT:%d:0x%X: Trying send data on not connected port. sio_handle=0x%X, state=%d.",
               (uint32_t)g_x->stream, g_x->state);
    return RSPCOM_ENOTCONN;
  }
  dsm_item_type *chain = nullptr;
  const struct {
    const uint8_t *p;
    uint32_t l;
  } pieces[] = {{p1, l1}, {p2, l2}, {p3, l3}};
  for (const auto &pc : pieces) {
    if (!pc.p || !pc.l) continue;
    if (DSM_APPEND(&chain, pc.p, pc.l, DSM_LARGE_ITEM_POOL) != pc.l) {
      if (chain) DSM_FREE_PACKET(&chain);
      RSPCOM_LOG(2, "ERR:XPRT:%d:0x%X: Out of DSM memory resources allocation_len=%d, pool_id=0x%X. ", pc.l,
                 (uint32_t)(uintptr_t)DSM_LARGE_ITEM_POOL);
      return RSPCOM_ENOMEM;
    }
  }
  if (chain) sio_transmit(g_x->stream, chain);
  return RSPCOM_OK;
}

int send_one(void *ctx, const uint8_t *p, uint32_t len) { return send_three(ctx, nullptr, 0, p, len, nullptr, 0); }

}  // namespace

extern "C" void rspcom_xport_sio(void) {
  if (g_x) return;
  rspcom_internal::logs_init();
  g_x = static_cast<XportInfo *>(std::calloc(1, sizeof(XportInfo)));
  if (!g_x) {
    RSPCOM_LOG(1, "FATAL:XPRT:%d:0x%X: SIO XPORT info allocation failed. size=%d", (uint32_t)sizeof(XportInfo));
    ERR_FATAL_AT("rspcom_sio", __LINE__, 0, 0, 0);
  }
  g_x->state = kInit;
  g_x->stream = SIO_NO_STREAM_ID;
  q_init(&g_x->tx_q);
  q_init(&g_x->rx_q);
  if (zelt_pimutex_init(&g_x->mutex) != 0) ERR_FATAL_AT("rspcom_sio", __LINE__, 0, 0, 0);
  if (dsr_create(&g_x->dsr, rx_drain, 0, DSR_PRIORITY_HIGH, DSR_CLASS_WORKLOOP) != 1)
    ERR_FATAL_AT("rspcom_sio", __LINE__, 0, 0, 0);
  static const rspcom_xport_ops kOps = {send_three, send_one};
  const int rc = rspcom_xport_register(kXportName, g_x, &kOps, &g_x->core, &g_x->cbs);
  if (rc != RSPCOM_OK) {
    RSPCOM_LOG(1, "FATAL:XPRT:%d:0x%X: XPORT SIO registration failed. err=%d.", (uint32_t)rc);
    ERR_FATAL_AT("rspcom_sio", __LINE__, (uint32_t)rc, 0, 0);
  }
  rdm_register_open_func(kService, port_open_cb);
  rdm_register_close_func(kService, port_close_cb);
  rdm_set_srv_compat(kService, kDevice);
}
