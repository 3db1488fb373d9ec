// The power processor's stand-in (rpm/rpm_standin.h): message-RAM FIFOs
// with G-Link's intentless command set, the channel "rpm_requests", the
// request table and the answers.
//
// One host thread does the work; this processor's doorbell only marks the
// device busy (so virtual time waits for the answer) and wakes it. The
// lock guards everything below; it is a leaf, and interrupts are raised
// after it is dropped.
//
// Answers to the sleep hand-over: the sleep and next-active sets come just
// before this processor collapses, right after it wrote a new wake-up time
// into the wake-up record, and their answers are of no use to it until it
// wakes. Like the real power processor, which takes the sleep set as the
// core goes down, the stand-in writes those answers into the FIFO at once
// but holds their interrupt when the record names a wake-up still to come
// that no wake has used yet: it is raised at the wake, or when an answer
// to an active-set request follows, or when the core stops without handing
// over (a sleep set sent in parts, a collapse given up), or at the latest
// kHandoverGraceMs later (host time). A flush outside sleep finds no such
// wake-up time and is answered as it comes.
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
constexpr int kHandoverGraceMs = 200;  // held hand-over answers wait this long for the collapse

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
  uint32_t timer_wakes = 0, rude_wakes = 0;
  // Hand-over answers whose interrupt is held, the host time it is raised
  // anyway when no hand-over comes, and the wake-up time the last wake used.
  bool irq_held = false;
  std::chrono::steady_clock::time_point irq_due;
  uint64_t used_wake_at = 0;
  // What the requests of one serve() answered: any active-set request.
  bool answered_active = false;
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
    const bool sent = answer(l, Answer{msg_id, reason});
    if (sent && set == RPM_ACTIVE_SET) g->answered_active = true;
    rang = sent || rang;
    off += RPM_REQ_HDR_SIZE + data_len;
  }
  return rang;
}

// Serves the FIFO; true when something was written back. *handover_only:
// only answers to sleep-set or next-active requests were.
bool serve(std::unique_lock<std::mutex> &l, bool *handover_only) {
  bool rang = false, other = false;
  g->answered_active = false;
  *handover_only = false;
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
    if (id == GLINK_CMD_VERSION || id == GLINK_CMD_OPEN || id == GLINK_CMD_CLOSE) other = true;
  }
  wr(kAppsFifoOffset, w);
  *handover_only = rang && !other && !g->answered_active;
  return rang;
}

// Ends a hold of the answers' interrupt; true when it is to be raised now
// (by the caller, once the lock is dropped).
bool release_held_irq_locked() {
  if (!g->irq_held) return false;
  g->irq_held = false;
  return true;
}

uint64_t record_wake_at_locked() {
  return (uint64_t)rd(RPM_WAKEUP_RECORD_OFFSET + RPM_WAKEUP_OFF_TIME) |
         (uint64_t)rd(RPM_WAKEUP_RECORD_OFFSET + RPM_WAKEUP_OFF_TIME + 4) << 32;
}

// The wake-up record names a hand-over in preparation.
bool handover_coming_locked() {
  const uint64_t at = record_wake_at_locked();
  return at != g->used_wake_at && at > hw_clock_now();
}

// The rails the power model follows: the logic and memory regulators.
constexpr uint32_t kLdoa = RPM_FOURCC('l', 'd', 'o', 'a');
constexpr uint32_t kLogicRail = 1, kMemoryRail = 4;
constexpr uint32_t kLevelKey = RPM_FOURCC('v', 'l', 'v', 'l'), kFloorKey = RPM_FOURCC('v', 'f', 'l', 0);

// A key's 32-bit value in a set's entry; false when the entry lacks it.
bool key_value_locked(uint32_t id, uint32_t set, uint32_t key, uint32_t *out) {
  auto e = g->table.find(Key{kLdoa, id, set});
  if (e == g->table.end()) return false;
  auto v = e->second.find(key);
  if (v == e->second.end() || v->second.empty()) return false;
  uint32_t x = 0;
  for (size_t i = 0; i < v->second.size() && i < 4; i++) x |= (uint32_t)v->second[i] << (8 * i);
  *out = x;
  return true;
}

// A rail's level as the regulator holds it: the larger of its voltage
// level and its floor, each from the sleep set while the core is handed
// over (where the sleep set names it) and otherwise from the active set;
// nominal where neither names a level.
uint32_t rail_level_locked(uint32_t id, bool asleep) {
  const auto pick = [&](uint32_t key, uint32_t fallback) {
    uint32_t v = fallback;
    if (!(asleep && key_value_locked(id, RPM_SLEEP_SET, key, &v))) key_value_locked(id, RPM_ACTIVE_SET, key, &v);
    return v;
  };
  return std::max(pick(kLevelKey, HW_POWER_RAIL_NOMINAL_LEVEL), pick(kFloorKey, 0));
}

struct RailLevels {
  uint32_t logic, memory;
};
RailLevels rails_locked() { return {rail_level_locked(kLogicRail, g->asleep), rail_level_locked(kMemoryRail, g->asleep)}; }
// Told to the power model with the stand-in's lock dropped.
void tell_rails(RailLevels r) { hw_power_set_rail_levels(r.logic, r.memory); }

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
  RailLevels rails;
  {
    std::lock_guard<std::mutex> l(g->m);
    g->handovers++;
    g->asleep = true;
    g->handed_at = now;
    g->applied = 0;
    for (const auto &e : g->table)
      if (std::get<2>(e.first) == RPM_SLEEP_SET) g->applied++;
    g->wake_at = record_wake_at_locked();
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
    rails = rails_locked();
  }
  tell_rails(rails);
  if (hold) {
    hw_timer_frames_hold(at, RPM_WAKE_IRQ);
    hw_power_set_crystal_off(1);
  }
}

void wake(void *) {
  const uint64_t now = hw_clock_now();
  bool held, raise;
  RailLevels rails;
  {
    std::lock_guard<std::mutex> l(g->m);
    if (!g->asleep) return;
    g->asleep = false;
    held = g->xo_held;
    g->xo_held = false;
    raise = release_held_irq_locked();
    g->used_wake_at = g->wake_at;
    const bool timer = now >= g->wake_at;
    g->last_reason = timer ? (int)RPM_WAKE_REASON_TIMER : (int)RPM_WAKE_REASON_RUDE;
    (timer ? g->timer_wakes : g->rude_wakes)++;
    const uint64_t ind = timer && held ? g->wake_at : now;
    const uint32_t s = RPM_SLEEP_STATS_OFFSET;
    put64(s + RPM_STATS_OFF_WAKEUP_IND, ind);
    put64(s + RPM_STATS_OFF_BRINGUP_REQ, ind);
    put64(s + RPM_STATS_OFF_BRINGUP_ACK, now);
    wr(s + RPM_STATS_OFF_REASON, (uint32_t)g->last_reason);
    wr(s + RPM_STATS_OFF_WAKE_TRANS, (uint32_t)(now - ind));
    rails = rails_locked();
  }
  tell_rails(rails);
  if (held) hw_timer_frames_release();
  if (raise) hw_intc_raise(RPM_IRQ_TO_APPS);
}

// The core stops without a hand-over (the sleep set went out only in
// part, or the collapse was given up): the held answers are its to take.
void idle(void *) {
  bool raise;
  {
    std::lock_guard<std::mutex> l(g->m);
    raise = !g->asleep && release_held_irq_locked();
  }
  if (raise) hw_intc_raise(RPM_IRQ_TO_APPS);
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
    bool rang = false, handover_only = false, served = false;
    RailLevels rails;
    {
      std::unique_lock<std::mutex> l(g->m);
      const auto ready = [] { return g->pending; };
      // A held interrupt before the hand-over waits at most until it is
      // due; during the hand-over the wake raises it.
      if (g->irq_held && !g->asleep) g->cv.wait_until(l, g->irq_due, ready);
      else g->cv.wait(l, ready);
      if (g->pending) {
        g->pending = false;
        served = true;
        rang = serve(l, &handover_only);
        // The doorbell may be served only after the core went down: those
        // answers wait for the wake as well.
        if (rang && handover_only && (g->asleep || g->irq_held || handover_coming_locked())) {
          if (!g->irq_held) {
            g->irq_held = true;
            g->irq_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandoverGraceMs);
          }
          rang = false;
        } else if (rang) {
          release_held_irq_locked();
        }
      } else if (g->irq_held && !g->asleep && std::chrono::steady_clock::now() >= g->irq_due) {
        rang = release_held_irq_locked();
      }
      rails = rails_locked();
    }
    tell_rails(rails);
    if (rang) hw_intc_raise(RPM_IRQ_TO_APPS);
    if (served) rtos_device_busy(-1);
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
    const hw_power_listener pl{handover, wake, nullptr, idle};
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
  g->timer_wakes = g->rude_wakes = 0;
  g->irq_held = false;
  g->used_wake_at = 0;
  hw_power_set_rail_levels(HW_POWER_RAIL_NOMINAL_LEVEL, HW_POWER_RAIL_NOMINAL_LEVEL);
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

void rpm_standin_each_value(rpm_standin_value_fn fn, void *ctx) {
  if (!g || !fn) return;
  std::vector<std::pair<Key, std::map<uint32_t, std::vector<uint8_t>>>> copy;
  {
    std::lock_guard<std::mutex> l(g->m);
    copy.assign(g->table.begin(), g->table.end());
  }
  for (const auto &[k, keys] : copy)
    for (const auto &[key, v] : keys)
      fn(ctx, std::get<0>(k), std::get<1>(k), std::get<2>(k), key, v.data(), (uint32_t)v.size());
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
  out->timer_wakes = g->timer_wakes;
  out->rude_wakes = g->rude_wakes;
  return 0;
}

uint32_t rpm_standin_wakeup_notifications(void) {
  if (!g) return 0;
  std::lock_guard<std::mutex> l(g->m);
  return g->wakeup_notifications;
}

}  // extern "C"
