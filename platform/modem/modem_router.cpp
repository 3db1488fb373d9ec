// The modem processor's IPC router node (node 0) on the G-Link channel
// "IPCRTR": HELLO exchange, server announcements, RESUME_TX for received
// data, and delivery to the modem's ports.
//
// Threads and locking: the G-Link engine thread calls on_rx/on_open/
// on_close with the engine lock held; they only queue work for the
// router's own host thread under g_m. The router thread takes one item at a
// time under g_m (port callbacks and services run there, with g_m held, and
// may queue output), then writes queued output with modem_channel_send
// without g_m, so the two locks are never taken in the opposite order.
// The tap is called from the engine under its locks (never under g_m), just
// before a sent packet becomes visible to this processor.
// Virtual time: queued work counts as a busy device until it is done.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hw/host_thread.h"
#include "ipc_router_wire.h"
#include "modem/modem.h"
#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kDefaultIntentSize = 2048;
constexpr uint32_t kDefaultIntentCount = 16;
constexpr uint32_t kFirstPort = 0x4000;
constexpr int kRetryUs = 200;
constexpr int kGiveUpMs = 2000;  // output that finds no intent for this long is dropped
constexpr uint32_t kConfirmPoint = 5;

using Bytes = std::vector<uint8_t>;

struct Port {
  modem_router_rx_fn fn;
  void *ctx;
};

struct Server {
  uint32_t service, instance, port;
};

struct RemoteServer {
  uint32_t service, instance, node, port;
};

struct Router {
  std::recursive_mutex m;
  std::condition_variable_any cv;
  std::thread thread;
  bool running = false;
  modem_router_config cfg{};
  modem_channel *ch = nullptr;
  bool open = false;
  bool sending = false;  // the thread is in a send on ch, without m
  bool hello_rx = false, hello_tx = false;
  uint32_t tx_version = IPC_ROUTER_VERSION_1;
  std::deque<Bytes> inbox;
  std::deque<Bytes> outbox;
  bool want_hello = false;
  std::map<uint32_t, Port> ports;
  uint32_t next_port = kFirstPort;
  std::vector<Server> servers;
  std::vector<RemoteServer> remote;  // this processor's servers, from its NEW_SERVER
  std::vector<std::pair<uint32_t, uint32_t>> withheld;  // {node, port} owed a RESUME_TX
  std::map<uint64_t, uint32_t> sent_to;                  // packets per destination since its resume
  modem_router_tap_fn tap = nullptr;
  void *tap_ctx = nullptr;
};
Router *r = nullptr;

void busy(int d) { rtos_device_busy(d); }

// ---- output (under r->m) ---------------------------------------------------

void queue_packet(const ipc_router_header_type &h0, const void *payload, uint32_t len) {
  ipc_router_header_type h = h0;
  h.version = r->tx_version;
  uint8_t hdr[IPC_ROUTER_MAX_HEADER_SIZE];
  const uint32_t n = ipc_router_wire_encode_header(&h, hdr);
  const uint32_t padded = (len + 3u) & ~3u;
  Bytes b(n + padded, 0);
  std::memcpy(b.data(), hdr, n);
  if (len) std::memcpy(b.data() + n, payload, len);
  r->outbox.push_back(std::move(b));
  busy(1);
  r->cv.notify_all();
}

void queue_control(uint32_t cmd, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  uint8_t body[IPC_ROUTER_CONTROL_MSG_SIZE];
  if (cmd == IPC_ROUTER_MSG_HELLO) ipc_router_hello_build(body);
  else ipc_router_control_encode(body, cmd, w1, w2, w3, w4);
  ipc_router_header_type h{};
  h.type = cmd;
  h.src_node = MODEM_ROUTER_NODE;
  h.src_port = IPC_ROUTER_CONTROL_PORT;
  h.size = IPC_ROUTER_CONTROL_MSG_SIZE;
  h.dst_node = IPC_ROUTER_APPS_NODE;
  h.dst_port = IPC_ROUTER_CONTROL_PORT;
  queue_packet(h, body, sizeof body);
}

void send_hello_locked() {
  if (r->hello_tx || !r->open) return;
  r->hello_tx = true;
  queue_control(IPC_ROUTER_MSG_HELLO, 0, 0, 0, 0);
}

void announce_all_locked() {
  for (const auto &s : r->servers)
    queue_control(IPC_ROUTER_MSG_NEW_SERVER, s.service, s.instance, MODEM_ROUTER_NODE, s.port);
}

// ---- input (router thread, under r->m) ---------------------------------------

void handle_control(const ipc_router_header_type &h, const uint8_t *body) {
  switch (ipcr_le32(body)) {
    case IPC_ROUTER_MSG_HELLO:
      if (ipc_router_hello_intact(body) && (ipcr_le32(body + 8) & (1u << IPC_ROUTER_VERSION_3)))
        r->tx_version = IPC_ROUTER_VERSION_3;
      r->hello_rx = true;
      send_hello_locked();
      announce_all_locked();
      break;
    case IPC_ROUTER_MSG_RESUME_TX:
      r->sent_to.erase(((uint64_t)ipcr_le32(body + 4) << 32) | ipcr_le32(body + 8));
      break;
    case IPC_ROUTER_MSG_BYE:
      r->hello_rx = r->hello_tx = false;
      r->remote.clear();
      break;
    case IPC_ROUTER_MSG_NEW_SERVER:
    case IPC_ROUTER_MSG_REMOVE_SERVER: {
      // The servers this processor hosts, for the modem's clients of them.
      const RemoteServer s{ipcr_le32(body + 4), ipcr_le32(body + 8), ipcr_le32(body + 12), ipcr_le32(body + 16)};
      if (s.node == MODEM_ROUTER_NODE) break;
      auto &v = r->remote;
      for (auto it = v.begin(); it != v.end();)
        it = (it->service == s.service && it->instance == s.instance && it->node == s.node && it->port == s.port)
                 ? v.erase(it)
                 : it + 1;
      if (ipcr_le32(body) == IPC_ROUTER_MSG_NEW_SERVER) v.push_back(s);
      break;
    }
    case IPC_ROUTER_MSG_REMOVE_CLIENT:
      // The modem keeps no table of this processor's clients; the services
      // forget what they kept for the one that left.
      if (ipcr_le32(body + 4) != MODEM_ROUTER_NODE) modem_bxp_client_removed(ipcr_le32(body + 4), ipcr_le32(body + 8));
      break;
    default:
      break;
  }
  (void)h;
}

void handle_packet(const Bytes &pkt) {
  ipc_router_header_type h{};
  uint32_t hdr_len = 0;
  if (ipc_router_wire_decode_header(pkt.data(), pkt.size(), &h, &hdr_len) != IPC_ROUTER_WIRE_OK) return;
  const uint32_t have = (uint32_t)pkt.size() - hdr_len;
  if (have < h.size || have > h.size + 4) return;
  const uint8_t *payload = pkt.data() + hdr_len;
  if (h.type != IPC_ROUTER_MSG_DATA) {
    if (h.size >= IPC_ROUTER_CONTROL_MSG_SIZE) handle_control(h, payload);
    return;
  }
  if (h.confirm_rx) {
    if (r->cfg.withhold_resume) r->withheld.emplace_back(h.src_node, h.dst_port);
    else queue_control(IPC_ROUTER_MSG_RESUME_TX, MODEM_ROUTER_NODE, h.dst_port, 0, 0);
  }
  auto it = r->ports.find(h.dst_port);
  if (h.dst_node != MODEM_ROUTER_NODE || it == r->ports.end()) return;
  const Port p = it->second;
  p.fn(h.dst_port, h.src_node, h.src_port, payload, h.size, p.ctx);
}

// ---- channel service (engine thread) -------------------------------------------

void on_open(modem_channel *ch, void *) {
  std::lock_guard<std::recursive_mutex> l(r->m);
  r->ch = ch;
  r->open = true;
  r->hello_tx = r->hello_rx = false;
  r->tx_version = IPC_ROUTER_VERSION_1;
  r->sent_to.clear();
  // A channel that opens again is the other processor's next boot: the
  // clients of its last boot are gone (their calls and registrations with
  // them), though it never sent their removal.
  modem_bxp_remote_clients_removed(MODEM_ROUTER_NODE);
  send_hello_locked();
}

void on_rx(modem_channel *, const uint8_t *data, uint32_t size, void *) {
  std::lock_guard<std::recursive_mutex> l(r->m);
  if (r->tap) r->tap(0, data, size, r->tap_ctx);
  r->inbox.emplace_back(data, data + size);
  busy(1);
  r->cv.notify_all();
}

void on_close(modem_channel *, void *) {
  std::lock_guard<std::recursive_mutex> l(r->m);
  r->open = false;
  r->remote.clear();
  r->hello_rx = r->hello_tx = false;
  while (!r->outbox.empty()) {
    r->outbox.pop_front();
    busy(-1);
  }
}

void register_channel() {
  modem_channel_service s{};
  s.name = MODEM_ROUTER_CHANNEL;
  s.intent_size = r->cfg.intent_size;
  s.intent_count = r->cfg.intent_count;
  s.refuse_intent_req = r->cfg.refuse_intent_req;
  s.on_open = on_open;
  s.on_rx = on_rx;
  s.on_close = on_close;
  modem_channel_service_register(&s);
}

// ---- router thread ---------------------------------------------------------

// The tap sees a packet the modem sends before this processor can read it
// (the engine calls it just before publishing), so whoever acts on an answer
// finds that answer already tapped.
struct TapCall {
  modem_router_tap_fn fn;
  void *ctx;
};
void tap_sent(const uint8_t *data, uint32_t size, void *c) {
  const auto *t = static_cast<const TapCall *>(c);
  t->fn(1, data, size, t->ctx);
}

bool still_open() {
  std::lock_guard<std::recursive_mutex> l(r->m);
  return r->open;
}

void flush_outbox() {
  for (;;) {
    Bytes b;
    modem_channel *ch;
    TapCall tap{};
    {
      std::lock_guard<std::recursive_mutex> l(r->m);
      if (r->outbox.empty() || !r->open) return;
      b = r->outbox.front();
      ch = r->ch;
      tap = {r->tap, r->tap_ctx};
      r->sending = true;
    }
    const modem_internal::SendObserver observer{tap_sent, &tap};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
    // No free intent fits: wait for one to come back, and once that has
    // not helped, ask this processor for one of the packet's size (a
    // packet larger than every intent it queued would wait in vain).
    bool asked = false;
    // A stop ends the wait: the channel is valid only until the engine's
    // next start.
    while (modem_internal::channel_send(ch, b.data(), (uint32_t)b.size(), tap.fn ? &observer : nullptr) == -5 &&
           std::chrono::steady_clock::now() < deadline && still_open()) {
      if (!modem_channel_wait_intent(ch, (uint32_t)b.size(), kRetryUs) && !asked)
        asked = modem_channel_request_intent(ch, (uint32_t)b.size()) == 0;
    }
    std::lock_guard<std::recursive_mutex> l(r->m);
    r->sending = false;
    r->cv.notify_all();
    if (!r->outbox.empty()) {
      r->outbox.pop_front();
      busy(-1);
    }
  }
}

void router_main() {
  hw_host_thread_begin("modem_router");
  for (;;) {
    {
      std::unique_lock<std::recursive_mutex> l(r->m);
      r->cv.wait(l, [] { return !r->inbox.empty() || (!r->outbox.empty() && r->open); });
      while (!r->inbox.empty()) {
        Bytes pkt = std::move(r->inbox.front());
        r->inbox.pop_front();
        handle_packet(pkt);
        busy(-1);
      }
    }
    flush_outbox();
  }
}

}  // namespace

namespace modem_internal {

// The node serves one boot of the modem. Its thread lives on, but nothing
// of the boot may: a send still on the channel when the next start's engine
// frees every channel would write through a freed one, and packets queued
// or received for this boot's peer would reach the next boot's (each one
// also keeps the device busy until it is handled).
void router_stop() {
  if (r == nullptr) return;
  std::unique_lock<std::recursive_mutex> l(r->m);
  r->open = false;
  r->cv.wait(l, [] { return !r->sending; });
  r->ch = nullptr;
  r->hello_rx = r->hello_tx = false;
  r->remote.clear();
  r->withheld.clear();
  r->sent_to.clear();
  for (; !r->outbox.empty(); r->outbox.pop_front()) busy(-1);
  for (; !r->inbox.empty(); r->inbox.pop_front()) busy(-1);
}

void router_start() {
  if (r == nullptr) {
    r = new Router;  // lives for the process, like the engine
    modem_router_config_default(&r->cfg);
    r->thread = std::thread(router_main);
    r->thread.detach();
  }
  {
    std::lock_guard<std::recursive_mutex> l(r->m);
    r->open = false;
    r->ch = nullptr;
    r->hello_rx = r->hello_tx = false;
  }
  register_channel();
}

}  // namespace modem_internal

extern "C" {

void modem_router_config_default(modem_router_config *c) {
  *c = modem_router_config{};
  c->intent_size = kDefaultIntentSize;
  c->intent_count = kDefaultIntentCount;
}

void modem_router_configure(const modem_router_config *c) {
  if (!r || !c) return;
  {
    std::lock_guard<std::recursive_mutex> l(r->m);
    r->cfg = *c;
  }
  register_channel();
}

void modem_router_release_resume(void) {
  if (!r) return;
  std::lock_guard<std::recursive_mutex> l(r->m);
  for (const auto &w : r->withheld) queue_control(IPC_ROUTER_MSG_RESUME_TX, MODEM_ROUTER_NODE, w.second, 0, 0);
  r->withheld.clear();
}

int modem_router_grant_intents(uint32_t size, uint32_t n) {
  if (!r) return -1;
  modem_channel *ch = modem_channel_find(MODEM_ROUTER_CHANNEL);
  if (!ch) return -1;
  for (uint32_t i = 0; i < n; i++)
    if (modem_channel_queue_intent(ch, size) != 0) return -1;
  return 0;
}

int modem_router_hello_received(void) {
  if (!r) return 0;
  std::lock_guard<std::recursive_mutex> l(r->m);
  return r->hello_rx;
}

uint32_t modem_router_tx_version(void) {
  if (!r) return 0;
  std::lock_guard<std::recursive_mutex> l(r->m);
  return r->tx_version;
}

int modem_router_wait_hello(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!modem_router_hello_received()) {
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

int modem_router_wait_idle(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> l(r->m);
      if (r->inbox.empty() && r->outbox.empty()) return 1;
    }
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void modem_router_set_tap(modem_router_tap_fn fn, void *ctx) {
  if (!r) return;
  std::lock_guard<std::recursive_mutex> l(r->m);
  r->tap = fn;
  r->tap_ctx = ctx;
}

int modem_router_send_raw(const void *bytes, uint32_t len) {
  if (!r || !bytes || !len) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  const auto *p = static_cast<const uint8_t *>(bytes);
  r->outbox.emplace_back(p, p + len);
  busy(1);
  r->cv.notify_all();
  return 0;
}

uint32_t modem_router_open_port(modem_router_rx_fn fn, void *ctx) {
  if (!r || !fn) return 0;
  std::lock_guard<std::recursive_mutex> l(r->m);
  const uint32_t port = r->next_port++;
  r->ports[port] = Port{fn, ctx};
  return port;
}

int modem_router_send(uint32_t src_port, uint32_t dst_node, uint32_t dst_port, const void *data, uint32_t len) {
  if (!r || (!data && len)) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  if (!r->open) return -6;
  ipc_router_header_type h{};
  h.type = IPC_ROUTER_MSG_DATA;
  h.src_node = MODEM_ROUTER_NODE;
  h.src_port = src_port;
  h.size = len;
  h.dst_node = dst_node;
  h.dst_port = dst_port;
  // Ask the receiver to confirm every few packets, as a router does.
  uint32_t &n = r->sent_to[((uint64_t)dst_node << 32) | dst_port];
  h.confirm_rx = ++n == kConfirmPoint;
  queue_packet(h, data, len);
  return 0;
}

uint32_t modem_router_unconfirmed(uint32_t dst_node, uint32_t dst_port) {
  if (!r) return 0;
  std::lock_guard<std::recursive_mutex> l(r->m);
  const auto it = r->sent_to.find(((uint64_t)dst_node << 32) | dst_port);
  return it == r->sent_to.end() ? 0 : it->second;
}

int modem_router_announce(uint32_t service, uint32_t instance, uint32_t port) {
  if (!r) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  bool known = false;
  for (const auto &s : r->servers)
    known |= s.service == service && s.instance == instance && s.port == port;
  if (!known) r->servers.push_back({service, instance, port});
  if (r->hello_rx) queue_control(IPC_ROUTER_MSG_NEW_SERVER, service, instance, MODEM_ROUTER_NODE, port);
  return 0;
}

int modem_router_find_remote(uint32_t service, uint32_t instance, uint32_t *node, uint32_t *port) {
  if (!r || !node || !port) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  for (const auto &s : r->remote)
    if (s.service == service && (instance == MODEM_ROUTER_ANY_INSTANCE || (s.instance >> 8) == instance)) {
      *node = s.node;
      *port = s.port;
      return 0;
    }
  return -1;
}

int modem_router_find_remote_exact(uint32_t service, uint32_t instance, uint32_t *node, uint32_t *port) {
  if (!r || !node || !port) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  for (const auto &s : r->remote)
    if (s.service == service && s.instance == instance) {
      *node = s.node;
      *port = s.port;
      return 0;
    }
  return -1;
}

int modem_router_close_port(uint32_t port) {
  if (!r) return -1;
  {
    std::lock_guard<std::recursive_mutex> l(r->m);
    if (r->ports.erase(port) == 0) return -1;
    // Tell this processor the port is gone, as a router does for a closed
    // client, so its services drop the connection.
    if (r->open) queue_control(IPC_ROUTER_MSG_REMOVE_CLIENT, MODEM_ROUTER_NODE, port, 0, 0);
  }
  return 0;
}

int modem_router_withdraw(uint32_t service, uint32_t instance, uint32_t port) {
  if (!r) return -1;
  std::lock_guard<std::recursive_mutex> l(r->m);
  for (auto it = r->servers.begin(); it != r->servers.end(); ++it)
    if (it->service == service && it->instance == instance && it->port == port) {
      r->servers.erase(it);
      if (r->hello_rx) queue_control(IPC_ROUTER_MSG_REMOVE_SERVER, service, instance, MODEM_ROUTER_NODE, port);
      return 0;
    }
  return -1;
}

}  // extern "C"
