// G-Link engine of the modem stand-in: the far side of the shared-memory
// transport. One host thread serves the doorbell: it finds this
// processor's FIFO, negotiates the version, answers channel opens and
// closes, keeps both sides' receive intents and delivers packets to the
// channel services registered by name.
//
// Locking: g_m (recursive) guards the engine state and the channels;
// g_tx guards the modem's transmit FIFO. Service callbacks run on the
// engine thread with g_m held (it is recursive, so they may send).
// Virtual time: a doorbell marks the device busy until the engine has
// answered it, so the simulated clock does not jump past the modem's work.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glink_wire.h"
#include "hw/host_thread.h"
#include "hw/hw.h"
#include "modem/modem.h"
#include "modem_internal.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kDoorbellBit = 12 + GLINK_SMEM_OUT_INTERRUPT;  // modem, interrupt 3
constexpr int kTxWaitMs = 2000;
constexpr int kPeerVersionWaitMs = 10000;

struct Intent {
  uint32_t id;
  uint32_t size;
};

}  // namespace

struct modem_channel {
  std::string name;
  uint32_t lcid = 0;        // the modem's id
  uint32_t rcid = 0;        // this processor's id
  bool local_open = false;  // the modem's side, acknowledged
  bool local_opening = false;
  bool remote_open = false;
  uint32_t remote_sigs = 0;
  std::vector<Intent> remote_intents;  // this processor's, free
  std::vector<Intent> remote_in_use;   // holding a packet until given back
  std::map<uint32_t, std::vector<uint8_t>> my_intents;  // id -> buffer
  std::map<uint32_t, uint32_t> my_intent_sizes;
  uint32_t next_iid = 1;
  uint32_t rx_iid = 0;
  std::vector<uint8_t> rx;  // packet being assembled
  uint32_t rx_expected = 0;
  uint32_t rx_packets = 0;
  bool intents_queued = false;
  modem_channel_service svc{};
  bool has_svc = false;
};

namespace {

struct Engine {
  std::recursive_mutex m;
  std::condition_variable_any intent_cv;  // a remote intent became free (under m)
  std::mutex tx_m;
  std::mutex bell_m;
  std::condition_variable bell_cv;
  std::condition_variable room_cv;  // a doorbell came (under bell_m): the FIFO may have room
  uint64_t bells = 0;
  bool pending = false;
  bool stop = false;
  std::thread thread;
  bool running = false;
  modem_config cfg{};
  uint8_t *desc = nullptr;
  glink_fifo rx{};  // written by this processor (item 479)
  glink_fifo tx{};  // the modem's (item 480)
  uint32_t rx_read = 0;
  uint32_t tx_write = 0;
  bool found = false;
  bool down = false;  // restarting: the doorbell is not served
  bool await_peer = false;  // restarting after a found link: wait for this processor's version
  int vidx = 0;
  bool link_up = false;
  uint32_t features = 0;
  uint32_t next_lcid = 1;
  std::map<std::string, std::unique_ptr<modem_channel>> channels;
  std::map<std::string, modem_channel_service> services;
  std::map<std::string, std::string> service_names;  // keeps name storage
};
Engine *g = nullptr;

void ring() { hw_intc_raise(GLINK_SMEM_IN_IRQ); }

bool tx_room(uint32_t r, uint32_t n) { return r < g->tx.size && glink_fifo_free(g->tx.size, r, g->tx_write) > n + 8; }

// Writes bytes into the modem's FIFO; waits a bounded time for room. A
// given before_publish runs once there is room, just before the bytes
// become visible to this processor. Without room it asks this processor
// for a read notice (which it answers with the doorbell once it has read
// up to it) and sleeps until a doorbell comes: this processor rings after
// every batch of commands it sends, and reading frees the room.
bool tx_bytes(const uint8_t *p, uint32_t n, const std::function<void()> &before_publish = {}) {
  std::lock_guard<std::mutex> l(g->tx_m);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTxWaitMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> b(g->bell_m);
      seen = g->bells;
    }
    const uint32_t r = glink_fifo_read_index(&g->tx);
    if (tx_room(r, n)) break;
    if (tx_room(r, GLINK_CMD_WORD_SIZE)) {
      uint8_t word[GLINK_CMD_WORD_SIZE];
      glink_cmd_encode(word, {GLINK_CMD_READ_NOTIF, 0, 0});
      glink_fifo_put(&g->tx, &g->tx_write, word, sizeof word);
      glink_fifo_publish_write(&g->tx, g->tx_write);
      ring();
    }
    std::unique_lock<std::mutex> b(g->bell_m);
    if (!g->room_cv.wait_until(b, deadline, [seen] { return g->bells != seen || g->stop; }) || g->stop) return false;
  }
  if (before_publish) before_publish();
  glink_fifo_put(&g->tx, &g->tx_write, p, n);
  glink_fifo_publish_write(&g->tx, g->tx_write);
  ring();
  return true;
}

bool send(glink_cmd_word w, const void *payload = nullptr, uint32_t n = 0) {
  std::vector<uint8_t> b(GLINK_CMD_WORD_SIZE + glink_pad8(n), 0);
  glink_cmd_encode(b.data(), w);
  if (n) std::memcpy(b.data() + GLINK_CMD_WORD_SIZE, payload, n);
  return tx_bytes(b.data(), (uint32_t)b.size());
}

modem_channel *by_lcid(uint32_t lcid) {
  for (auto &kv : g->channels)
    if (kv.second->lcid == lcid && lcid) return kv.second.get();
  return nullptr;
}
modem_channel *by_rcid(uint32_t rcid) {
  for (auto &kv : g->channels)
    if (kv.second->rcid == rcid && rcid && kv.second->remote_open) return kv.second.get();
  return nullptr;
}

modem_channel *channel(const std::string &name) {
  auto &p = g->channels[name];
  if (!p) {
    p = std::make_unique<modem_channel>();
    p->name = name;
  }
  auto s = g->services.find(name);
  if (s != g->services.end()) {
    p->svc = s->second;
    p->has_svc = true;
  }
  return p.get();
}

void queue_intent(modem_channel *ch, uint32_t size) {
  const uint32_t id = ch->next_iid++;
  ch->my_intents[id].assign(size, 0);
  ch->my_intent_sizes[id] = size;
  uint8_t e[8];
  smem_put32(e, size);
  smem_put32(e + 4, id);
  send({GLINK_CMD_RX_INTENT, (uint16_t)ch->lcid, 1}, e, 8);
}

void open_local(modem_channel *ch) {
  if (ch->local_open || ch->local_opening) return;
  ch->lcid = g->next_lcid++;
  ch->local_opening = true;
  const uint32_t len = (uint32_t)ch->name.size() + 1;
  uint32_t p2 = len;
  if (g->features & GLINK_FEATURE_PRIORITY) p2 |= GLINK_DEFAULT_PRIORITY << 16;
  send({GLINK_CMD_OPEN, (uint16_t)ch->lcid, p2}, ch->name.c_str(), len);
}

void maybe_connected(modem_channel *ch) {
  if (!(ch->local_open && ch->remote_open) || ch->intents_queued) return;
  ch->intents_queued = true;
  if (ch->has_svc)
    for (uint32_t i = 0; i < ch->svc.intent_count; i++) queue_intent(ch, ch->svc.intent_size);
  if (ch->has_svc && ch->svc.on_open) ch->svc.on_open(ch, ch->svc.priv);
}

void send_version() {
  send({GLINK_CMD_VERSION, (uint16_t)g->cfg.glink_versions[g->vidx], g->cfg.glink_features[g->vidx]});
}

bool find_fifos() {
  if (g->found) return true;
  uint32_t size = 0;
  g->desc = static_cast<uint8_t *>(modem_smem_part_find(GLINK_SMEM_DESC_ITEM, nullptr));
  auto *f = static_cast<uint8_t *>(modem_smem_part_find(GLINK_SMEM_FIFO_NONZERO_PARTNER, &size));
  auto *mine = static_cast<uint8_t *>(modem_smem_part_find(GLINK_SMEM_FIFO_ZERO_PARTNER, nullptr));
  if (!g->desc || !f || !mine) return false;
  g->rx = glink_fifo{f, size, g->desc};
  g->tx = glink_fifo{mine, MODEM_GLINK_FIFO_SIZE, g->desc + GLINK_SMEM_PAIR_SIZE};
  g->rx_read = glink_fifo_read_index(&g->rx);
  g->tx_write = 0;
  g->found = true;
  send_version();
  return true;
}

void deliver(modem_channel *ch, uint32_t iid) {
  ch->rx_packets++;
  std::vector<uint8_t> pkt(ch->rx.begin(), ch->rx.begin() + ch->rx_expected);
  send({GLINK_CMD_RX_DONE_REUSE, (uint16_t)ch->lcid, iid});
  if (ch->has_svc && ch->svc.on_rx) ch->svc.on_rx(ch, pkt.data(), (uint32_t)pkt.size(), ch->svc.priv);
}

void handle(glink_cmd_word w, uint32_t &r, uint32_t wr) {
  const uint32_t avail = glink_fifo_avail(g->rx.size, r, wr);
  switch (w.id) {
    case GLINK_CMD_VERSION: {
      const uint32_t v = g->cfg.glink_versions[g->vidx], f = g->cfg.glink_features[g->vidx];
      if (v != w.param1) {
        send({GLINK_CMD_VERSION_ACK, (uint16_t)v, f});
      } else {
        const uint32_t n = f & w.param2;
        send({GLINK_CMD_VERSION_ACK, w.param1, n});
        if (n == w.param2) {
          g->link_up = true;
          g->features = n;
        }
      }
      break;
    }
    case GLINK_CMD_VERSION_ACK: {
      if (g->cfg.glink_versions[g->vidx] == w.param1) {
        const uint32_t n = g->cfg.glink_features[g->vidx] & w.param2;
        if (n != w.param2) send({GLINK_CMD_VERSION, w.param1, n});
        else {
          g->link_up = true;
          g->features = n;
        }
      } else {
        while (g->vidx > 0 && g->cfg.glink_versions[g->vidx] > w.param1) g->vidx--;
        send_version();
      }
      break;
    }
    case GLINK_CMD_OPEN: {
      const uint32_t len = w.param2 & 0xFFFF;
      if (len == 0 || len > GLINK_MAX_NAME_LEN || glink_pad8(len) > avail) {
        r = wr;
        return;
      }
      std::vector<char> name(glink_pad8(len));
      glink_fifo_get(&g->rx, &r, name.data(), glink_pad8(len));
      name[len - 1] = 0;
      modem_channel *ch = channel(name.data());
      ch->rcid = w.param1;
      ch->remote_open = true;
      ch->remote_intents.clear();
      ch->remote_in_use.clear();
      uint32_t p2 = (g->features & GLINK_FEATURE_PRIORITY) ? GLINK_DEFAULT_PRIORITY << 16 : 0;
      send({GLINK_CMD_OPEN_ACK, w.param1, p2});
      if (ch->has_svc) open_local(ch);
      maybe_connected(ch);
      break;
    }
    case GLINK_CMD_OPEN_ACK:
      if (modem_channel *ch = by_lcid(w.param1)) {
        ch->local_opening = false;
        ch->local_open = true;
        maybe_connected(ch);
      }
      break;
    case GLINK_CMD_CLOSE:
      if (modem_channel *ch = by_rcid(w.param1)) {
        ch->remote_open = false;
        ch->remote_intents.clear();
        send({GLINK_CMD_CLOSE_ACK, w.param1, 0});
        if (ch->local_open) {
          send({GLINK_CMD_CLOSE, (uint16_t)ch->lcid, 0});
          ch->local_open = false;
        }
        ch->intents_queued = false;
        if (ch->has_svc && ch->svc.on_close) ch->svc.on_close(ch, ch->svc.priv);
      }
      break;
    case GLINK_CMD_CLOSE_ACK:
      if (modem_channel *ch = by_lcid(w.param1)) {
        ch->lcid = 0;
        ch->local_open = ch->local_opening = false;
        ch->my_intents.clear();
      }
      break;
    case GLINK_CMD_RX_INTENT: {
      modem_channel *ch = by_rcid(w.param1);
      for (uint32_t i = 0; i < w.param2 && (i + 1) * 8 <= avail; i++) {
        uint8_t e[8];
        glink_fifo_get(&g->rx, &r, e, 8);
        if (ch) ch->remote_intents.push_back({smem_le32(e + 4), smem_le32(e)});
      }
      g->intent_cv.notify_all();
      break;
    }
    case GLINK_CMD_RX_DONE:
    case GLINK_CMD_RX_DONE_REUSE:
      if (modem_channel *ch = by_rcid(w.param1)) {
        for (auto it = ch->remote_in_use.begin(); it != ch->remote_in_use.end(); ++it)
          if (it->id == w.param2) {
            if (w.id == GLINK_CMD_RX_DONE_REUSE) {
              ch->remote_intents.push_back(*it);
              g->intent_cv.notify_all();
            }
            ch->remote_in_use.erase(it);
            break;
          }
      }
      break;
    case GLINK_CMD_RX_INTENT_REQ:
      if (modem_channel *ch = by_rcid(w.param1)) {
        const bool grant = !(ch->has_svc && ch->svc.refuse_intent_req);
        send({GLINK_CMD_RX_INTENT_REQ_ACK, (uint16_t)ch->lcid, grant ? 1u : 0u});
        if (grant) queue_intent(ch, w.param2);
      }
      break;
    case GLINK_CMD_TX_DATA:
    case GLINK_CMD_TX_DATA_CONT: {
      uint8_t s[8];
      if (avail < 8) {
        r = wr;
        return;
      }
      glink_fifo_get(&g->rx, &r, s, 8);
      const uint32_t frag = smem_le32(s), left = smem_le32(s + 4);
      modem_channel *ch = by_rcid(w.param1);
      if (!ch || glink_pad8(frag) > avail - 8) {
        r = (r + glink_pad8(frag)) % g->rx.size;
        break;
      }
      if (w.id == GLINK_CMD_TX_DATA) {
        ch->rx.clear();
        ch->rx_expected = frag + left;
        ch->rx_iid = w.param2;
      }
      std::vector<uint8_t> d(frag);
      glink_fifo_get(&g->rx, &r, d.data(), frag);
      r = (r + glink_pad8(frag) - frag) % g->rx.size;
      ch->rx.insert(ch->rx.end(), d.begin(), d.end());
      if (left == 0) deliver(ch, ch->rx_iid);
      break;
    }
    case GLINK_CMD_READ_NOTIF:
      glink_fifo_publish_read(&g->rx, r);
      ring();
      break;
    case GLINK_CMD_SIGNALS:
      if (modem_channel *ch = by_rcid(w.param1)) {
        ch->remote_sigs = w.param2;
        if (ch->has_svc && ch->svc.on_sigs) ch->svc.on_sigs(ch, w.param2, ch->svc.priv);
      }
      break;
    default:
      break;
  }
}

// This processor's transport has run its restart: it published both its
// write index into item 479 and its read index of item 480 as 0 while this
// side still had positions past them. Its FIFO then holds nothing new, and
// what lies behind the old positions must not be read again.
bool peer_reset_seen() {
  return g->found && glink_fifo_write_index(&g->rx) == 0 && glink_fifo_read_index(&g->tx) == 0 &&
         (g->rx_read != 0 || g->tx_write != 0);
}

void service_doorbell() {
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (g->down || !find_fifos()) return;
  // The write index first, then the check: a reset that lands between the
  // two is seen, and one after them leaves a pass over bytes written
  // before it. Read the other way round, a pass could take the reset's 0
  // for a write index and publish 0 as the read index, which this
  // processor takes for a restarted modem.
  const uint32_t wr = glink_fifo_write_index(&g->rx);
  if (peer_reset_seen()) return;
  uint32_t r = g->rx_read;
  if (wr >= g->rx.size || r >= g->rx.size) return;
  while (r != wr) {
    if (glink_fifo_avail(g->rx.size, r, wr) < GLINK_CMD_WORD_SIZE) break;
    uint8_t word[GLINK_CMD_WORD_SIZE];
    glink_fifo_get(&g->rx, &r, word, sizeof word);
    handle(glink_cmd_decode(word), r, wr);
  }
  g->rx_read = wr;
  glink_fifo_publish_read(&g->rx, wr);
}

void doorbell(void *) {
  std::lock_guard<std::mutex> l(g->bell_m);
  if (!g->pending) {
    g->pending = true;
    rtos_device_busy(1);
  }
  g->bells++;
  g->bell_cv.notify_one();
  g->room_cv.notify_all();
}

void engine_main() {
  hw_host_thread_begin("modem_glink");
  for (;;) {
    {
      std::unique_lock<std::mutex> l(g->bell_m);
      g->bell_cv.wait(l, [] { return g->pending || g->stop; });
      if (g->stop) return;
      g->pending = false;
    }
    service_doorbell();
    rtos_device_busy(-1);
  }
}

}  // namespace

namespace modem_internal {

void glink_start(const modem_config &c) {
  glink_stop();
  if (g == nullptr) g = new Engine;  // lives for the process: device threads may still look
  std::lock_guard<std::recursive_mutex> l(g->m);
  g->cfg = c;
  g->vidx = (int)c.glink_version_count - 1;
  g->found = g->link_up = false;
  g->features = 0;
  g->next_lcid = 1;
  g->channels.clear();
  g->stop = false;
  g->pending = false;
  if (c.glink_fifo_at_boot) modem_smem_part_alloc(GLINK_SMEM_FIFO_ZERO_PARTNER, MODEM_GLINK_FIFO_SIZE);
  modem_ipcint_listen(kDoorbellBit, doorbell, nullptr);
  g->thread = std::thread(engine_main);
  g->running = true;
}

void glink_stop() {
  if (g == nullptr || !g->running) return;
  {
    std::lock_guard<std::mutex> l(g->bell_m);
    g->stop = true;
    if (g->pending) {
      g->pending = false;
      rtos_device_busy(-1);
    }
  }
  g->bell_cv.notify_one();
  g->room_cv.notify_all();
  g->thread.join();
  g->running = false;
}

bool glink_wait_peer_reset(int timeout_ms) {
  if (g == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> l(g->m);
      if (!g->found || (glink_fifo_write_index(&g->rx) == 0 && glink_fifo_read_index(&g->tx) == 0)) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void glink_restart_down() {
  if (g == nullptr) return;
  std::lock_guard<std::recursive_mutex> l(g->m);
  g->down = true;
  // Every channel goes as on a close from both sides; the objects stay,
  // for services keep pointers to them, and the next open reuses them.
  for (auto &kv : g->channels) {
    modem_channel *ch = kv.second.get();
    const bool was_connected = ch->intents_queued;
    ch->lcid = ch->rcid = 0;
    ch->local_open = ch->local_opening = ch->remote_open = false;
    ch->intents_queued = false;
    ch->remote_sigs = 0;
    ch->remote_intents.clear();
    ch->remote_in_use.clear();
    ch->my_intents.clear();
    ch->my_intent_sizes.clear();
    ch->rx.clear();
    ch->rx_expected = 0;
    if (was_connected && ch->has_svc && ch->svc.on_close) ch->svc.on_close(ch, ch->svc.priv);
  }
  // A booting modem reads this processor's FIFO from the start and writes
  // its own from the start.
  if (g->found) {
    std::lock_guard<std::mutex> t(g->tx_m);
    glink_fifo_publish_read(&g->rx, 0);
    glink_fifo_publish_write(&g->tx, 0);
    g->tx_write = 0;
  }
  g->rx_read = 0;
  g->await_peer = g->found;
  g->found = g->link_up = false;
  g->features = 0;
  g->vidx = (int)g->cfg.glink_version_count - 1;
  g->next_lcid = 1;
  // This processor finds the FIFO again once both indices are 0.
  if (g->await_peer) ring();
}

void glink_restart_up() {
  if (g == nullptr || !g->running) return;
  // This processor looks for the modem's FIFO again only while its write
  // index is 0, and it sends its version once it has found it: the modem
  // writes nothing before that version has come, or this processor would
  // never find the FIFO. Bounded, as a peer that never returns must not
  // hold the modem down.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerVersionWaitMs);
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> l(g->m);
      if (!g->await_peer || glink_fifo_write_index(&g->rx) != 0) break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::recursive_mutex> l(g->m);
    g->await_peer = false;
    g->down = false;
  }
  doorbell(nullptr);  // finds the FIFOs again and sends the version
}

int channel_send(modem_channel *ch, const void *data, uint32_t size, const SendObserver *on_publish) {
  if (!g || !ch || !data || size == 0) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!(ch->local_open && ch->remote_open)) return -6;
  auto it = ch->remote_intents.begin();
  while (it != ch->remote_intents.end() && it->size < size) ++it;
  if (it == ch->remote_intents.end()) return -5;
  const Intent in = *it;
  ch->remote_intents.erase(it);
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t sent = 0;
  while (sent < size) {
    const uint32_t frag = std::min<uint32_t>(size - sent, 0x1000);
    std::vector<uint8_t> b(GLINK_DATA_HDR_SIZE + glink_pad8(frag), 0);
    glink_cmd_encode(b.data(), {(uint16_t)(sent ? GLINK_CMD_TX_DATA_CONT : GLINK_CMD_TX_DATA), (uint16_t)ch->lcid, in.id});
    smem_put32(b.data() + 8, frag);
    smem_put32(b.data() + 12, size - sent - frag);
    std::memcpy(b.data() + GLINK_DATA_HDR_SIZE, p + sent, frag);
    // The packet is this processor's once its last fragment is published.
    const bool last = sent + frag == size;
    const auto observe = [&] { on_publish->fn(p, size, on_publish->ctx); };
    if (!tx_bytes(b.data(), (uint32_t)b.size(), last && on_publish != nullptr ? observe : std::function<void()>{}))
      return -10;
    sent += frag;
  }
  // Free again once this processor gives it back with reuse.
  ch->remote_in_use.push_back(in);
  return 0;
}

}  // namespace modem_internal

extern "C" {

void modem_glink_alloc_fifo(void) {
  modem_smem_part_alloc(GLINK_SMEM_FIFO_ZERO_PARTNER, MODEM_GLINK_FIFO_SIZE);
  ring();
}

int modem_channel_service_register(const modem_channel_service *s) {
  if (!s || !s->name || !g) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  std::string &name = g->service_names[s->name];
  name = s->name;
  modem_channel_service copy = *s;
  copy.name = name.c_str();
  g->services[name] = copy;
  return 0;
}

static void echo_rx(modem_channel *ch, const uint8_t *d, uint32_t n, void *) { modem_channel_send(ch, d, n); }

int modem_echo_service_register(const char *name, uint32_t intent_size, uint32_t intent_count) {
  modem_channel_service s{};
  s.name = name;
  s.intent_size = intent_size;
  s.intent_count = intent_count;
  s.on_rx = echo_rx;
  return modem_channel_service_register(&s);
}

int modem_glink_link_up(void) {
  if (!g) return 0;
  std::lock_guard<std::recursive_mutex> l(g->m);
  return g->link_up;
}
uint32_t modem_glink_features(void) { return g ? g->features : 0; }

int modem_glink_wait_link_up(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!modem_glink_link_up()) {
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

modem_channel *modem_channel_open(const char *name) {
  if (!g || !name) return nullptr;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!g->link_up) return nullptr;
  modem_channel *ch = channel(name);
  open_local(ch);
  return ch;
}

int modem_channel_close(modem_channel *ch) {
  if (!g || !ch) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!ch->local_open && !ch->local_opening) return -7;
  send({GLINK_CMD_CLOSE, (uint16_t)ch->lcid, 0});
  ch->local_open = false;
  ch->intents_queued = false;
  return 0;
}

modem_channel *modem_channel_find(const char *name) {
  if (!g || !name) return nullptr;
  std::lock_guard<std::recursive_mutex> l(g->m);
  auto it = g->channels.find(name);
  return it == g->channels.end() ? nullptr : it->second.get();
}

int modem_channel_is_open(const modem_channel *ch) {
  if (!g || !ch) return 0;
  std::lock_guard<std::recursive_mutex> l(g->m);
  return ch->local_open && ch->remote_open;
}

int modem_channel_send(modem_channel *ch, const void *data, uint32_t size) {
  return modem_internal::channel_send(ch, data, size, nullptr);
}

int modem_channel_queue_intent(modem_channel *ch, uint32_t size) {
  if (!g || !ch || size == 0) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!(ch->local_open && ch->remote_open)) return -6;
  queue_intent(ch, size);
  return 0;
}

int modem_channel_request_intent(modem_channel *ch, uint32_t size) {
  if (!g || !ch) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  return send({GLINK_CMD_RX_INTENT_REQ, (uint16_t)ch->lcid, size}) ? 0 : -10;
}

int modem_channel_set_sigs(modem_channel *ch, uint32_t sigs) {
  if (!g || !ch) return -1;
  std::lock_guard<std::recursive_mutex> l(g->m);
  return send({GLINK_CMD_SIGNALS, (uint16_t)ch->lcid, sigs}) ? 0 : -10;
}

uint32_t modem_channel_remote_sigs(const modem_channel *ch) { return ch ? ch->remote_sigs : 0; }
uint32_t modem_channel_remote_intents(const modem_channel *ch) {
  if (!g || !ch) return 0;
  std::lock_guard<std::recursive_mutex> l(g->m);
  return (uint32_t)ch->remote_intents.size();
}
int modem_channel_wait_intent(modem_channel *ch, uint32_t size, uint32_t timeout_us) {
  if (!g || !ch) return 0;
  std::unique_lock<std::recursive_mutex> l(g->m);
  const auto free_one = [&] {
    for (const Intent &in : ch->remote_intents)
      if (in.size >= size) return true;
    return false;
  };
  return g->intent_cv.wait_for(l, std::chrono::microseconds(timeout_us), free_one) ? 1 : 0;
}
uint32_t modem_channel_rx_packets(const modem_channel *ch) { return ch ? ch->rx_packets : 0; }

int modem_glink_inject(const void *bytes, uint32_t size) {
  if (!g || !g->found) return -1;
  return tx_bytes(static_cast<const uint8_t *>(bytes), size) ? 0 : -1;
}

}  // extern "C"
