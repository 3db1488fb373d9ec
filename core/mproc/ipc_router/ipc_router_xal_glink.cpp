// The IPC router's link over one G-Link channel. G-Link's notifications
// only queue work and signal the link's worker thread; every router call
// for the link (receive path, HELLO, clean-up) runs in that worker.
//
// Ownership: the adapter record is created by open and freed by close.
// Received buffers stay G-Link's: each becomes the segment of a packet
// whose free callback gives the buffer back (reusing the intent). Packets
// to send belong to the adapter from ipc_router_xal_glink_send until their
// transmit-done notification puts them on the done queue, where the worker
// frees them. Queues have their own mutexes; the adapter mutex guards only
// the worker's running flag and pending events.
#include <cstdio>
#include <cstring>
#include <new>

#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_internal.h"
#include "memheap.h"
#include "msg.h"
#include "timer.h"
#include "zelt.h"

namespace {

enum : uint32_t {
  kEvRx = 0,
  kEvTx = 1,
  kEvTxDone = 2,
  kEvLinkUp = 3,
  kEvLinkDown = 4,
  kEvConnected = 5,
  kEvRemoteDisc = 6,
  kEvLocalDisc = 7,
  kEvExit = 8,
};
constexpr uint32_t kAllEvents = 0x1FFu;
constexpr uint32_t kStateOpen = 0, kStateClosed = 1, kStateBusy = 2;
constexpr int kDoneEvery = 5;
constexpr uint32_t kStopPollMs = 50;
constexpr size_t kThreadNameLen = 12;
// How long a send waits for the far side to grant an intent; the packet is
// retried on the next transmit event, so a peer that withholds intents
// cannot hold the worker (and with it every received packet) for ever.
constexpr uint32_t kIntentReqTimeoutMs = 1000;

struct Queue {
  zelt_mutex_t m;
  uint32_t count = 0;
  ipc_router_packet_type *head = nullptr, *tail = nullptr;
};

void q_init(Queue &q) { zelt_pimutex_init(&q.m); }
void q_put(Queue &q, ipc_router_packet_type *p) {
  zelt_pimutex_lock(&q.m);
  p->queue_next = nullptr;
  if (q.tail) q.tail->queue_next = p;
  else q.head = p;
  q.tail = p;
  q.count++;
  zelt_pimutex_unlock(&q.m);
}
ipc_router_packet_type *q_get(Queue &q) {
  zelt_pimutex_lock(&q.m);
  ipc_router_packet_type *p = q.head;
  if (p) {
    q.head = p->queue_next;
    if (!q.head) q.tail = nullptr;
    q.count--;
    p->queue_next = nullptr;
  }
  zelt_pimutex_unlock(&q.m);
  return p;
}
void q_drain_free(Queue &q) {
  while (ipc_router_packet_type *p = q_get(q)) ipc_router_packet_free(&p);
}

struct ipc_router_xal_glink_type;

struct Worker {
  uint8_t running = 0;
  uint32_t pending = 0;
  zelt_thread_t thread = nullptr;
  zelt_thread_attr_t attr{};
  zelt_signal_t sig;
  char name[kThreadNameLen] = {};
};

struct Intent {
  void *link[2];
  uint32_t size;
  ipc_router_packet_type *prepared;
  ipc_router_xal_glink_type *adapter;
  uint8_t reuse;
};

struct ipc_router_xal_glink_type {
  ipc_router_xport_type *xport = nullptr;
  glink_handle_type ch = nullptr;
  glink_link_handle_type link_handle = nullptr;
  uint8_t closing = 0;
  uint8_t state = kStateClosed;
  uint8_t link_down = 1;
  ipc_router_xal_glink_config_type cfg{};
  Queue rx, tx, done;
  zelt_mutex_t m;
  ipc_router_packet_type *current = nullptr;
  Worker *worker = nullptr;
};

void handle_events(ipc_router_xal_glink_type *a, uint32_t ev);

void signal(ipc_router_xal_glink_type *a, uint32_t bit) {
  zelt_pimutex_lock(&a->m);
  Worker *w = a->worker;
  if (!w->running) {
    w->pending |= 1u << bit;
    zelt_pimutex_unlock(&a->m);
    return;
  }
  if (w->thread) {
    zelt_signal_set(&w->sig, 1u << bit);
    zelt_pimutex_unlock(&a->m);
    return;
  }
  zelt_pimutex_unlock(&a->m);
  // Without a worker thread the notifying thread does the work.
  handle_events(a, 1u << bit);
  if (bit == kEvExit) {
    zelt_pimutex_lock(&a->m);
    w->running = 0;
    zelt_pimutex_unlock(&a->m);
  }
}

// ---- receive intents ---------------------------------------------------------

void rx_free(void *buffer, void *cookie);

bool queue_intent(ipc_router_xal_glink_type *a, uint32_t size, bool reuse) {
  auto *in = static_cast<Intent *>(zelt_calloc(1, sizeof(Intent)));
  if (!in) return false;
  in->prepared = ipc_router_packet_new(0, 0);
  in->size = size;
  in->adapter = a;
  in->reuse = reuse ? 1 : 0;
  if (!in->prepared || glink_queue_rx_intent(a->ch, in, size) != GLINK_STATUS_SUCCESS) {
    ipc_router_packet_free(&in->prepared);
    zelt_free(in);
    return false;
  }
  return true;
}

void queue_configured_intents(ipc_router_xal_glink_type *a) {
  for (const auto &pair : a->cfg.intents) {
    if (pair.size == 0 || pair.count == 0) break;
    for (uint32_t i = 0; i < pair.count; i++)
      if (!queue_intent(a, pair.size, true)) break;
  }
}

void rx_free(void *buffer, void *cookie) {
  auto *in = static_cast<Intent *>(cookie);
  ipc_router_xal_glink_type *a = in->adapter;
  if (in->reuse && !a->closing) {
    in->prepared = ipc_router_packet_new(0, 0);
    if (in->prepared) {
      if (glink_rx_done(a->ch, buffer, 1) == GLINK_STATUS_SUCCESS) return;
      // The channel went (the link dropped) while the packet was held:
      // the intent is not queued again, so nothing would free its record.
      ipc_router_packet_free(&in->prepared);
      zelt_free(in);
      return;
    }
  }
  glink_rx_done(a->ch, buffer, 0);
  zelt_free(in);
}

// ---- G-Link notifications (G-Link's threads) -------------------------------

void notify_rx(glink_handle_type, const void *priv, const void *pkt_priv, const void *ptr, size_t size, size_t) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(const_cast<void *>(priv));
  auto *in = static_cast<Intent *>(const_cast<void *>(pkt_priv));
  ipc_router_packet_type *p = in->prepared;
  if (!p || ipc_router_packet_attach(&p, const_cast<void *>(ptr), (uint32_t)size, rx_free, in) !=
                IPC_ROUTER_STATUS_SUCCESS) {
    glink_rx_done(a->ch, ptr, 1);
    return;
  }
  in->prepared = nullptr;
  q_put(a->rx, p);
  signal(a, kEvRx);
}

void notify_tx_done(glink_handle_type, const void *priv, const void *pkt_priv, const void *, size_t) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(const_cast<void *>(priv));
  q_put(a->done, static_cast<ipc_router_packet_type *>(const_cast<void *>(pkt_priv)));
  signal(a, kEvTxDone);
}

void notify_tx_abort(glink_handle_type h, const void *priv, const void *pkt_priv) {
  notify_tx_done(h, priv, pkt_priv, nullptr, 0);
}

void notify_state(glink_handle_type h, const void *priv, glink_channel_event_type e) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(const_cast<void *>(priv));
  if (!a->ch) a->ch = h;
  if (e == GLINK_CONNECTED) signal(a, kEvConnected);
  else if (e == GLINK_LOCAL_DISCONNECTED) signal(a, kEvLocalDisc);
  else signal(a, kEvRemoteDisc);
}

int notify_rx_intent_req(glink_handle_type, const void *priv, size_t size) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(const_cast<void *>(priv));
  return queue_intent(a, (uint32_t)size, false) ? 1 : 0;
}

void notify_remote_rx_intent(glink_handle_type, const void *priv, size_t) {
  signal(static_cast<ipc_router_xal_glink_type *>(const_cast<void *>(priv)), kEvTx);
}

void notify_rx_abort(glink_handle_type, const void *, const void *pkt_priv) {
  auto *in = static_cast<Intent *>(const_cast<void *>(pkt_priv));
  ipc_router_packet_free(&in->prepared);
  zelt_free(in);
}

void link_state_cb(glink_link_info *info, void *priv) {
  signal(static_cast<ipc_router_xal_glink_type *>(priv),
         info->link_state == GLINK_LINK_STATE_UP ? kEvLinkUp : kEvLinkDown);
}

// ---- worker ------------------------------------------------------------------

void *packet_vprovider(void *iovec, size_t offset, size_t *size) {
  for (auto *p = static_cast<ipc_router_packet_type *>(iovec); p; p = p->next) {
    if (offset < p->length) {
      *size = p->length - offset;
      return p->data + offset;
    }
    offset -= p->length;
  }
  *size = 0;
  return nullptr;
}

void open_channel(ipc_router_xal_glink_type *a) {
  a->state = kStateBusy;
  glink_open_config c{};
  c.transport = a->cfg.xport_name;
  c.remote_ss = a->cfg.remote_ss;
  c.name = a->cfg.channel_name;
  c.options = a->cfg.options;
  c.priv = a;
  c.notify_rx = notify_rx;
  c.notify_tx_done = notify_tx_done;
  c.notify_state = notify_state;
  c.notify_rx_intent_req = notify_rx_intent_req;
  c.notify_remote_rx_intent = notify_remote_rx_intent;
  c.notify_rx_abort = notify_rx_abort;
  c.notify_tx_abort = notify_tx_abort;
  c.rx_intent_req_timeout_ms = kIntentReqTimeoutMs;
  glink_handle_type h = nullptr;
  if (glink_open(&c, &h) != GLINK_STATUS_SUCCESS) {
    a->state = kStateClosed;
    return;
  }
  if (!a->ch) a->ch = h;
}

void transmit(ipc_router_xal_glink_type *a) {
  for (;;) {
    ipc_router_packet_type *p = a->current ? a->current : q_get(a->tx);
    if (!p) return;
    a->current = p;
    if (!a->ch || a->state != kStateOpen) return;
    const glink_err_type rc = glink_txv(a->ch, p, p, ipc_router_packet_length(p), packet_vprovider, nullptr,
                                        GLINK_TX_REQ_INTENT);
    if (rc != GLINK_STATUS_SUCCESS) return;  // kept as current: retried on the next transmit event
    a->current = nullptr;
  }
}

void handle_events(ipc_router_xal_glink_type *a, uint32_t ev) {
  auto has = [ev](uint32_t b) { return (ev & (1u << b)) != 0; };
  if (has(kEvLinkDown)) a->link_down = 1;
  if (has(kEvLinkUp)) {
    if (!a->link_down) return;
    a->link_down = 0;
    open_channel(a);
  }
  if (has(kEvRemoteDisc)) {
    if (ipc_router_xal_hello_received(a->xport)) ipc_router_xal_down(a->xport);
    glink_handle_type h = a->ch;
    a->ch = nullptr;
    a->state = kStateBusy;
    q_drain_free(a->rx);
    a->state = kStateClosed;
    if (h) glink_close(h);
  }
  if (has(kEvLocalDisc)) {
    a->state = kStateClosed;
    a->ch = nullptr;
    if (a->closing) signal(a, kEvExit);
    else if (!a->link_down) open_channel(a);
  }
  if (has(kEvConnected)) {
    a->state = kStateOpen;
    queue_configured_intents(a);
    if (!ipc_router_xal_hello_received(a->xport)) {
      ipc_router_xal_set_hello_sent(a->xport, 1);
      if (ipc_router_xal_send_hello(a->xport) != IPC_ROUTER_STATUS_SUCCESS)
        ipc_router_xal_set_hello_sent(a->xport, 0);
    }
  }
  if (has(kEvTx) || has(kEvConnected)) transmit(a);
  if (has(kEvTxDone)) q_drain_free(a->done);
  if (has(kEvRx)) {
    int n = 0;
    while (ipc_router_packet_type *p = q_get(a->rx)) {
      ipc_router_xal_recv(p, a->xport);
      if (++n % kDoneEvery == 0) q_drain_free(a->done);
    }
  }
}

void worker_main(void *arg) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(arg);
  Worker *w = a->worker;
  zelt_pimutex_lock(&a->m);
  w->running = 1;
  uint32_t ev = w->pending;
  w->pending = 0;
  zelt_pimutex_unlock(&a->m);
  for (;;) {
    handle_events(a, ev);
    if (ev & (1u << kEvExit)) break;
    zelt_signal_wait(&w->sig, kAllEvents, ZELT_SIGNAL_ANY);
    ev = zelt_signal_get(&w->sig) & kAllEvents;
    zelt_signal_clear(&w->sig, ev);
  }
  zelt_pimutex_lock(&a->m);
  w->running = 0;
  zelt_pimutex_unlock(&a->m);
}

void stop_worker(ipc_router_xal_glink_type *a) {
  Worker *w = a->worker;
  if (!w) return;
  if (w->thread) {
    zelt_thread_join(w->thread, nullptr);
    zelt_signal_destroy(&w->sig);
  } else {
    for (;;) {
      zelt_pimutex_lock(&a->m);
      const bool running = w->running;
      zelt_pimutex_unlock(&a->m);
      if (!running) break;
      timer_sleep(kStopPollMs, 1 /* ms */, 0);
    }
  }
  w->~Worker();
  zelt_free(w);
  a->worker = nullptr;
}

void free_adapter(ipc_router_xal_glink_type *a) {
  q_drain_free(a->rx);
  q_drain_free(a->done);
  q_drain_free(a->tx);
  ipc_router_packet_free(&a->current);
  zelt_pimutex_destroy(&a->rx.m);
  zelt_pimutex_destroy(&a->tx.m);
  zelt_pimutex_destroy(&a->done.m);
  zelt_pimutex_destroy(&a->m);
  a->~ipc_router_xal_glink_type();
  zelt_free(a);
}

}  // namespace

extern "C" {

const ipc_router_xal_ops_type ipc_router_xal_glink_ops = {ipc_router_xal_glink_open, ipc_router_xal_glink_close,
                                                          ipc_router_xal_glink_send};

int ipc_router_xal_glink_open(void *params, ipc_router_xport_type *xport, void **handle) {
  if (!params || !xport || !handle) return IPC_ROUTER_STATUS_INVALID_PARAM;
  void *mem = zelt_calloc(1, sizeof(ipc_router_xal_glink_type));
  void *wmem = zelt_calloc(1, sizeof(Worker));
  if (!mem || !wmem) {
    zelt_free(mem);
    zelt_free(wmem);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  auto *a = new (mem) ipc_router_xal_glink_type{};
  a->cfg = *static_cast<const ipc_router_xal_glink_config_type *>(params);
  a->xport = xport;
  q_init(a->rx);
  q_init(a->tx);
  q_init(a->done);
  zelt_pimutex_init(&a->m);
  a->worker = new (wmem) Worker{};
  Worker *w = a->worker;
  if (a->cfg.stack_size) {
    std::snprintf(w->name, sizeof w->name, "ipcr_%s", a->cfg.remote_ss ? a->cfg.remote_ss : "");
    zelt_signal_init(&w->sig);
    zelt_thread_attr_init(&w->attr);
    zelt_thread_attr_set_name(&w->attr, w->name);
    zelt_thread_attr_set_priority(&w->attr, a->cfg.priority);
    zelt_thread_attr_set_stack_size(&w->attr, a->cfg.stack_size);
    if (zelt_thread_create(&w->thread, &w->attr, worker_main, a) != ZELT_EOK) {
      zelt_signal_destroy(&w->sig);
      w->thread = nullptr;
      stop_worker(a);
      free_adapter(a);
      return IPC_ROUTER_STATUS_NO_MEM;
    }
  } else {
    w->running = 1;
  }
  // The router link must know its adapter before the first notification:
  // the worker (above the caller's priority) may already send a HELLO.
  *handle = a;
  glink_link_id id{GLINK_LINK_ID_VER, a->cfg.xport_name, a->cfg.remote_ss, link_state_cb, nullptr};
  if (glink_register_link_state_cb(&id, a) != GLINK_STATUS_SUCCESS) {
    signal(a, kEvExit);
    stop_worker(a);
    free_adapter(a);
    *handle = nullptr;
    return IPC_ROUTER_STATUS_FAILURE;
  }
  a->link_handle = id.handle;
  return IPC_ROUTER_STATUS_SUCCESS;
}

int ipc_router_xal_glink_close(void *handle) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(handle);
  if (!a) return IPC_ROUTER_STATUS_FAILURE;
  glink_deregister_link_state_cb(a->link_handle);
  a->closing = 1;
  if (a->ch) {
    if (glink_close(a->ch) != GLINK_STATUS_SUCCESS) return IPC_ROUTER_STATUS_FAILURE;
  } else {
    signal(a, kEvExit);
  }
  stop_worker(a);
  ipc_router_xal_remove_xport(a->xport);
  free_adapter(a);
  return IPC_ROUTER_STATUS_SUCCESS;
}

int ipc_router_xal_glink_send(void *handle, ipc_router_packet_type *pkt) {
  auto *a = static_cast<ipc_router_xal_glink_type *>(handle);
  if (!a || !pkt) return IPC_ROUTER_STATUS_INVALID_PARAM;
  q_put(a->tx, pkt);
  signal(a, kEvTx);
  return IPC_ROUTER_STATUS_SUCCESS;
}

}  // extern "C"
