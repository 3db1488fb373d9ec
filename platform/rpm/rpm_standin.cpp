// The power processor's stand-in (rpm/rpm_standin.h): message-RAM FIFOs
// with G-Link's intentless command set, the channel "rpm_requests", the
// request table and the answers.
//
// One host thread does the work; this processor's doorbell only marks the
// device busy (so virtual time waits for the answer) and wakes it. The
// lock guards everything below; it is a leaf, and interrupts are raised
// after it is dropped.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "glink_wire.h"
#include "hw/host_thread.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "modem/modem.h"
#include "rpm/rpm_standin.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kDoorbellBit = RPM_OUT_INTERRUPT;  // target 8, interrupt 0: bits 0-3 from 0
constexpr uint32_t kWakeupNotifyBit = 1;              // target 8, interrupt 1
constexpr uint32_t kAppsFifoOffset = RPM_MSG_AREA_OFFSET;         // clear of the wake-up record at 0x1C0-0x1EF
constexpr uint32_t kRpmFifoOffset = 0x700u;
constexpr uint32_t kAckVersion = 1u;
constexpr uint32_t kRpmLcid = 1u;
constexpr int kRoomWaitMs = 1000;  // an answer waits this long for room in this processor's FIFO

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;  // resource type, id, set

struct Answer {
  uint32_t msg_id;
  int reason;  // -1: acknowledge
};

struct Rpm {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  uint32_t acks = 0, last_id = 0;
  uint32_t remote_lcid = 0;
  bool open = false;
  std::deque<rpm_standin_req> log;
  uint32_t requests = 0;
  std::map<Key, std::map<uint32_t, std::vector<uint8_t>>> table;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> nacks;
  bool hold = false, v0 = false;
  std::vector<Answer> held;
  uint32_t wakeup_notifications = 0;
  // Sleep: hand-overs, those with the crystal's sleep vote 0, the
  // hand-over in progress and the last wake-up.
  uint32_t handovers = 0, xo_off = 0, applied = 0;
  bool asleep = false, xo_held = false;
  uint64_t wake_at = 0, handed_at = 0;
  int last_reason = -1;
};
Rpm *g = nullptr;

uint8_t *ram() { return static_cast<uint8_t *>(hw_phys_ptr(RPM_MSG_RAM_PHYS, RPM_MSG_RAM_SIZE)); }
// Message-RAM words are read and written whole, as the power processor's
// bus does: this processor samples the FIFO indices while they change, and
// an index stored a byte at a time passes through values that point at old
// commands (0x1F8 -> 0x100 -> 0x200), which it would then take again.
uint32_t rd(uint32_t off) { return smem_shared_load32(ram() + off); }
void wr(uint32_t off, uint32_t v) { smem_shared_store32(ram() + off, v); }

void layout() {
  std::memset(ram(), 0, RPM_MSG_RAM_SIZE);
  wr(RPM_TOC_OFFSET, RPM_TOC_ID);
  wr(RPM_TOC_OFFSET + 4, 2);
  const uint32_t e[2][3] = {{RPM_FIFO_APPS_TO_RPM, kAppsFifoOffset, RPM_FIFO_SIZE},
                            {RPM_FIFO_RPM_TO_APPS, kRpmFifoOffset, RPM_FIFO_SIZE}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) wr(RPM_TOC_OFFSET + 8 + 12 * i + 4 * j, e[i][j]);
}

// Reads n bytes from this processor's FIFO at *r (wrapping).
void fifo_get(uint32_t *r, uint8_t *dst, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    dst[i] = ram()[kAppsFifoOffset + RPM_FIFO_HDR_SIZE + *r];
    *r = (*r + 1) % RPM_FIFO_SIZE;
  }
}

// Writes one command (padded to 8) into the RPM's FIFO; false without room.
bool try_send(const std::vector<uint8_t> &cmd) {
  const uint32_t n = glink_pad8((uint32_t)cmd.size());
  const uint32_t r = rd(kRpmFifoOffset), w0 = rd(kRpmFifoOffset + 4);
  if (glink_fifo_free(RPM_FIFO_SIZE, r, w0) <= n) return false;
  uint32_t w = w0;
  for (uint32_t i = 0; i < n; i++) {
    ram()[kRpmFifoOffset + RPM_FIFO_HDR_SIZE + w] = i < cmd.size() ? cmd[i] : 0;
    w = (w + 1) % RPM_FIFO_SIZE;
  }
  smem_memory_barrier();
  wr(kRpmFifoOffset + 4, w);
  return true;
}

// Sends with the lock held, waiting (bounded) for this processor to make
// room; the interrupt is raised by the caller once the lock is dropped.
bool send(std::unique_lock<std::mutex> &l, const std::vector<uint8_t> &cmd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomWaitMs);
  while (!try_send(cmd)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    l.unlock();
    hw_intc_raise(RPM_IRQ_TO_APPS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
  }
  return true;
}

void put_words(std::vector<uint8_t> &b, std::initializer_list<uint32_t> ws) {
  for (uint32_t v : ws)
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
uint32_t cmd_word(uint32_t id, uint32_t p1) { return (id & 0xFFFFu) | (p1 << 16); }

void pad4(std::vector<uint8_t> &b) {
  while (b.size() % 4) b.push_back(0);
}

std::vector<uint8_t> answer_bytes(const Answer &a) {
  std::vector<uint8_t> msg;
  if (g->v0) {
    std::vector<uint8_t> inner;
    put_words(inner, {RPM_KEY_MSG_ID, 4, a.msg_id});
    if (a.reason >= 0) {
      const std::string text = "reason " + std::to_string(a.reason);
      put_words(inner, {RPM_KEY_ERR, (uint32_t)text.size() + 1});
      inner.insert(inner.end(), text.begin(), text.end());
      inner.push_back(0);
      pad4(inner);
    }
    put_words(msg, {RPM_SERVICE_REQ, (uint32_t)inner.size()});
    msg.insert(msg.end(), inner.begin(), inner.end());
  } else if (a.reason < 0) {
    put_words(msg, {(kAckVersion << 24) | (RPM_ACK_TYPE_ACK << 16), a.msg_id});
  } else {
    put_words(msg, {(kAckVersion << 24) | (RPM_ACK_TYPE_NACK << 16), a.msg_id, (uint32_t)a.reason});
  }
  std::vector<uint8_t> cmd;
  put_words(cmd, {cmd_word(GLINK_CMD_TX_DATA, kRpmLcid), 0, (uint32_t)msg.size(), 0});
  cmd.insert(cmd.end(), msg.begin(), msg.end());
  return cmd;
}

bool answer(std::unique_lock<std::mutex> &l, const Answer &a) {
  g->acks++;
  g->last_id = a.msg_id;
  if (g->hold) {
    g->held.push_back(a);
    return false;
  }
  return send(l, answer_bytes(a));
}

// Decodes the requests of one packet into the table and answers each.
bool requests(std::unique_lock<std::mutex> &l, const std::vector<uint8_t> &p) {
  bool rang = false;
  for (size_t off = 0; off + RPM_REQ_HDR_SIZE <= p.size();) {
    const uint8_t *h = &p[off];
    const uint32_t data_len = smem_le16(h + RPM_REQ_OFF_DATA_LEN);
    if (off + RPM_REQ_HDR_SIZE + data_len > p.size()) break;  // a short packet: the rest is dropped
    const uint32_t msg_id = smem_le32(h + RPM_REQ_OFF_MSG_ID), resource = smem_le32(h + RPM_REQ_OFF_RESOURCE);
    const uint32_t idset = smem_le16(h + RPM_REQ_OFF_ID_SET);
    const uint32_t id = idset & RPM_REQ_ID_MASK, set = idset >> RPM_REQ_SET_SHIFT;
    rpm_standin_req r{msg_id, set, resource, id, RPM_REQ_HDR_SIZE + data_len, {}};
    std::memcpy(r.raw, h, std::min<size_t>(sizeof r.raw, r.bytes));
    g->log.push_back(r);
    if (g->log.size() > RPM_REQUEST_LOG) g->log.pop_front();
    g->requests++;
    auto &entry = g->table[Key{resource, id, set}];
    if (data_len == 0) entry.clear();  // a full invalidation
    for (size_t k = RPM_REQ_HDR_SIZE; k + 8 <= RPM_REQ_HDR_SIZE + data_len;) {
      const uint32_t key = smem_le32(h + k), n = smem_le32(h + k + 4);
      if (k + 8 + n > RPM_REQ_HDR_SIZE + data_len) break;
      if (n == 0) entry.erase(key);
      else entry[key] = std::vector<uint8_t>(h + k + 8, h + k + 8 + n);
      k += rpm_kvp_pair_size(n);
    }
    int reason = -1;
    auto nack = g->nacks.find({resource, id});
    if (nack != g->nacks.end()) {
      reason = (int)nack->second;
      g->nacks.erase(nack);
    }
    rang = answer(l, Answer{msg_id, reason}) || rang;
    off += RPM_REQ_HDR_SIZE + data_len;
  }
  return rang;
}

bool serve(std::unique_lock<std::mutex> &l) {
  bool rang = false;
  uint32_t r = rd(kAppsFifoOffset);
  const uint32_t w = rd(kAppsFifoOffset + 4);
  if (r >= RPM_FIFO_SIZE || w >= RPM_FIFO_SIZE) return false;
  while (glink_fifo_avail(RPM_FIFO_SIZE, r, w) >= 8) {
    uint8_t hdr[8];
    fifo_get(&r, hdr, 8);
    const uint32_t w0 = smem_le32(hdr), p2 = smem_le32(hdr + 4);
    const uint32_t id = w0 & 0xFFFFu, p1 = w0 >> 16;
    const uint32_t avail = glink_fifo_avail(RPM_FIFO_SIZE, r, w);
    std::vector<uint8_t> out;
    if (id == GLINK_CMD_VERSION) {
      put_words(out, {cmd_word(GLINK_CMD_VERSION_ACK, 1), 0});
      rang = send(l, out) || rang;
    } else if (id == GLINK_CMD_OPEN) {
      const uint32_t len = p2 & 0xFFFFu, padded = glink_pad8(len);
      if (len == 0 || padded > avail) break;
      std::vector<uint8_t> name(padded);
      fifo_get(&r, name.data(), padded);
      std::string n(reinterpret_cast<char *>(name.data()), strnlen(reinterpret_cast<char *>(name.data()), len));
      put_words(out, {cmd_word(GLINK_CMD_OPEN_ACK, p1), 0});
      rang = send(l, out) || rang;
      if (n == RPM_CHANNEL) {
        g->remote_lcid = p1;
        g->open = true;
        std::vector<uint8_t> open;
        put_words(open, {cmd_word(GLINK_CMD_OPEN, kRpmLcid), (uint32_t)n.size() + 1});
        open.insert(open.end(), n.begin(), n.end());
        open.push_back(0);
        rang = send(l, open) || rang;
      }
    } else if (id == GLINK_CMD_CLOSE) {
      put_words(out, {cmd_word(GLINK_CMD_CLOSE_ACK, p1), 0});
      rang = send(l, out) || rang;
      g->open = false;
    } else if (id == GLINK_CMD_TX_DATA) {
      // {9, lcid} 0, size, 0, then the packet (the first word pair is read).
      if (avail < 8) break;
      uint8_t rest[8];
      fifo_get(&r, rest, 8);
      const uint32_t size = smem_le32(rest);
      const uint32_t padded = glink_pad8(size);
      if (padded > avail - 8) break;
      std::vector<uint8_t> pkt(padded);
      fifo_get(&r, pkt.data(), padded);
      pkt.resize(size);
      if (g->open) rang = requests(l, pkt) || rang;
    }
    // Other commands (acks, signals) need no answer from this stand-in.
  }
  wr(kAppsFifoOffset, w);
  return rang;
}

void put64(uint32_t off, uint64_t v) {
  wr(off, (uint32_t)v);
  wr(off + 4, (uint32_t)(v >> 32));
}

// The sleep set while this processor sleeps: the crystal may stop when its
// sleep vote is 0, and then only the wake-up block's timer wakes the core.
void handover(void *) {
  const uint64_t now = hw_clock_now();
  bool hold;
  uint64_t at;
  {
    std::lock_guard<std::mutex> l(g->m);
    g->handovers++;
    g->asleep = true;
    g->handed_at = now;
    g->applied = 0;
    for (const auto &e : g->table)
      if (std::get<2>(e.first) == RPM_SLEEP_SET) g->applied++;
    g->wake_at = (uint64_t)rd(RPM_WAKEUP_RECORD_OFFSET + RPM_WAKEUP_OFF_TIME) |
                 (uint64_t)rd(RPM_WAKEUP_RECORD_OFFSET + RPM_WAKEUP_OFF_TIME + 4) << 32;
    hold = false;
    auto xo = g->table.find(Key{RPM_FOURCC('c', 'l', 'k', '0'), 0, RPM_SLEEP_SET});
    if (xo != g->table.end()) {
      auto en = xo->second.find(RPM_FOURCC('E', 'n', 'a', 'b'));
      if (en != xo->second.end() && !en->second.empty() &&
          std::all_of(en->second.begin(), en->second.end(), [](uint8_t b) { return b == 0; }))
        hold = true;
    }
    if (hold) g->xo_off++;
    g->xo_held = hold;
    at = g->wake_at;
    const uint32_t s = RPM_SLEEP_STATS_OFFSET;
    wr(s + RPM_STATS_OFF_SLEEP_TRANS, (uint32_t)(hw_clock_now() - now));
  }
  if (hold) {
    hw_timer_frames_hold(at, RPM_WAKE_IRQ);
    hw_power_set_crystal_off(1);
  }
}

void wake(void *) {
  const uint64_t now = hw_clock_now();
  bool held;
  {
    std::lock_guard<std::mutex> l(g->m);
    if (!g->asleep) return;
    g->asleep = false;
    held = g->xo_held;
    g->xo_held = false;
    const bool timer = now >= g->wake_at;
    g->last_reason = timer ? (int)RPM_WAKE_REASON_TIMER : (int)RPM_WAKE_REASON_RUDE;
    const uint64_t ind = timer && held ? g->wake_at : now;
    const uint32_t s = RPM_SLEEP_STATS_OFFSET;
    put64(s + RPM_STATS_OFF_WAKEUP_IND, ind);
    put64(s + RPM_STATS_OFF_BRINGUP_REQ, ind);
    put64(s + RPM_STATS_OFF_BRINGUP_ACK, now);
    wr(s + RPM_STATS_OFF_REASON, (uint32_t)g->last_reason);
    wr(s + RPM_STATS_OFF_WAKE_TRANS, (uint32_t)(now - ind));
  }
  if (held) hw_timer_frames_release();
}

void doorbell(void *) {
  std::lock_guard<std::mutex> l(g->m);
  if (!g->pending) {
    g->pending = true;
    rtos_device_busy(1);
  }
  g->cv.notify_one();
}

void wakeup_notified(void *) {
  std::lock_guard<std::mutex> l(g->m);
  g->wakeup_notifications++;
}

void main_loop() {
  hw_host_thread_begin("rpm");
  for (;;) {
    bool rang;
    {
      std::unique_lock<std::mutex> l(g->m);
      g->cv.wait(l, [] { return g->pending; });
      g->pending = false;
      rang = serve(l);
    }
    if (rang) hw_intc_raise(RPM_IRQ_TO_APPS);
    rtos_device_busy(-1);
  }
}

}  // namespace

extern "C" {

int rpm_standin_start(void) {
  modem_hw_install();
  if (!ram()) return -1;
  if (!g) {
    g = new Rpm;  // lives for the process, like the device threads
    std::thread(main_loop).detach();
    modem_ipcint_listen(kDoorbellBit, doorbell, nullptr);
    modem_ipcint_listen(kWakeupNotifyBit, wakeup_notified, nullptr);
    const hw_power_listener pl{handover, wake, nullptr};
    hw_power_set_listener(&pl);
  }
  std::lock_guard<std::mutex> l(g->m);
  layout();
  g->acks = g->last_id = g->requests = g->wakeup_notifications = 0;
  g->open = false;
  g->log.clear();
  g->table.clear();
  g->nacks.clear();
  g->held.clear();
  g->hold = g->v0 = false;
  g->handovers = g->xo_off = g->applied = 0;
  g->asleep = g->xo_held = false;
  g->last_reason = -1;
  return 0;
}

uint32_t rpm_standin_acks(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->acks;
}
uint32_t rpm_standin_last_msg_id(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->last_id;
}
int rpm_standin_channel_open(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->open;
}

uint32_t rpm_standin_request_count(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->requests;
}

int rpm_standin_request(uint32_t n, rpm_standin_req *out) {
  if (!g || !out) return -1;
  std::lock_guard<std::mutex> l(g->m);
  if (n >= g->log.size()) return -1;
  *out = g->log[n];
  return 0;
}

int rpm_standin_value(uint32_t resource, uint32_t id, uint32_t set, uint32_t key, void *out, uint32_t cap) {
  if (!g) return -1;
  std::lock_guard<std::mutex> l(g->m);
  auto e = g->table.find(Key{resource, id, set});
  if (e == g->table.end()) return -1;
  auto v = e->second.find(key);
  if (v == e->second.end()) return -1;
  if (out) std::memcpy(out, v->second.data(), std::min<size_t>(cap, v->second.size()));
  return (int)v->second.size();
}

void rpm_standin_nack(uint32_t resource, uint32_t id, uint32_t reason) {
  std::lock_guard<std::mutex> l(g->m);
  g->nacks[{resource, id}] = reason;
}

void rpm_standin_hold(void) {
  std::lock_guard<std::mutex> l(g->m);
  g->hold = true;
}

int rpm_standin_release(const uint32_t *ids, uint32_t count) {
  bool rang = false;
  {
    std::unique_lock<std::mutex> l(g->m);
    std::vector<Answer> order;
    std::vector<Answer> rest = g->held;
    for (uint32_t i = 0; i < count; i++) {
      auto it = std::find_if(rest.begin(), rest.end(), [&](const Answer &a) { return a.msg_id == ids[i]; });
      if (it == rest.end()) return -1;
      order.push_back(*it);
      rest.erase(it);
    }
    if (count == 0) {
      order = rest;  // all, in arrival order, and holding ends
      rest.clear();
      g->hold = false;
    }
    g->held = rest;
    for (const Answer &a : order) {
      if (!send(l, answer_bytes(a))) break;
      rang = true;
      // One interrupt per answer: this processor takes them one by one.
      l.unlock();
      hw_intc_raise(RPM_IRQ_TO_APPS);
      l.lock();
    }
  }
  (void)rang;
  return 0;
}

void rpm_standin_set_v0(int on) {
  std::lock_guard<std::mutex> l(g->m);
  g->v0 = on != 0;
}

int rpm_standin_wake(const uint32_t *lines, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (lines[i] >= 64) return -1;
  {
    std::lock_guard<std::mutex> l(g->m);
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t off = RPM_WAKEUP_RECORD_OFFSET + 40 + 4 * (lines[i] / 32);
      wr(off, rd(off) | 1u << (lines[i] % 32));
    }
  }
  hw_intc_raise(RPM_WAKE_IRQ);
  return 0;
}

int rpm_standin_sleep(rpm_standin_sleep_stats *out) {
  if (!g || !out) return -1;
  std::lock_guard<std::mutex> l(g->m);
  out->handovers = g->handovers;
  out->xo_off = g->xo_off;
  out->applied = g->applied;
  out->asleep = g->asleep;
  out->last_reason = g->last_reason;
  out->wake_at = g->wake_at;
  return 0;
}

uint32_t rpm_standin_wakeup_notifications(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->wakeup_notifications;
}

}  // extern "C"
