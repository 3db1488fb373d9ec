// The A2 far end of the data multiplexer (contract in modem/modem_a2.h).
//
// One state record under one mutex, a leaf: the SMSM listener (on the
// thread that changed this processor's word) and the control commands only
// queue under it and wake the A2's host thread. That thread does everything
// else with the mutex released around every call out (the model's delivery
// and kick, the SMSM word, the bridge), so no lock of the A2 is held when
// another part calls back.
//
// Data frames take a short way when nothing waits ahead of them: a frame
// from this processor goes to the bridge on the thread that rang the
// doorbell, and a packet from the bridge into a posted receive buffer on
// the link's thread, each while its queue is empty and no other hand-over
// of the same direction is under way (in_direct, out_direct). So a segment
// or an acknowledgement costs no wake-up of the A2's thread; everything
// else (commands, frames that met a full bridge or no receive buffer, and
// what queued behind them) goes through the queues as before, in order.
// Channel 8 is the tethered host's Ethernet link: its frames carry one
// whole Ethernet frame after the multiplexer's header and go to the tether
// TAP (modem_a2_set_tether), whose frames come back the same way; a thread
// of its own reads the TAP. Without a TAP they are counted and dropped.
// The receive interrupt is held over each pass of the bridge's link thread
// (modem_net's batch hook), so the packets one host wake brought in reach
// the multiplexer's service in one interrupt, not one each.
#include "modem/modem_a2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bam_dmux_wire.h"
#include "hw/bam.h"
#include "hw/host_thread.h"
#include "hw/hw.h"
#include "modem/modem_net.h"
#include "modem/modem_smsm.h"

namespace {

constexpr size_t kA2InFrames = 256;
constexpr size_t kA2OutFrames = 64;
constexpr uint32_t kBase = HW_BAM_DMUX_BASE;
constexpr uint32_t kServedChannel = 0;  // rmnet
constexpr uint32_t kTetherChannel = 8;  // the tethered host's Ethernet frames
constexpr size_t kTetherFrameBytes = 2048;
constexpr uint32_t kDefaultOpts = BAM_DMUX_OPTS_4096;

struct Channel {
  bool serve = false;
  uint8_t cmd = BAM_DMUX_CMD_OPEN;
  uint8_t opts = kDefaultOpts;
  bool a2_open = false;      // the A2 sent its open
  bool module_open = false;  // this processor's open arrived
};

using Frame = std::vector<uint8_t>;
// A frame towards this processor; `data` when it counts against kA2OutFrames.
struct OutFrame {
  Frame f;
  bool data;
};

struct A2 {
  std::mutex m;
  std::condition_variable cv;
  std::thread *thread = nullptr;
  bool running = false, stop = false, work = false;
  std::deque<Frame> in;     // from this processor
  std::deque<OutFrame> out; // to this processor
  size_t out_data = 0;      // data frames in `out`
  bool in_direct = false;   // a frame from this processor goes to the bridge off the queue
  bool out_direct = false;  // a packet goes into a receive buffer off the queue
  bool tx_refused = false;  // the model holds a descriptor we refused
  Channel ch[BAM_DMUX_NUM_CHANNELS];
  int mode = MODEM_A2_MODE_AUTO;
  bool noack = false;
  uint32_t slow_ms = 0;
  // Power side, touched by the host thread only (read by stats under m).
  bool a2_on = false;
  bool usable = false;          // on and acknowledged by this processor
  bool awaiting_ack = false;    // a power change waits for this processor
  uint32_t seen_apps = 0;       // this processor's word as last handled
  modem_a2_stats st{};
  int tether_fd = -1;  // the TAP (owned by the caller of modem_a2_set_tether)
  int tether_wake = -1;
  std::thread *tether_thread = nullptr;
  std::atomic<bool> tether_stop{false};
  modem_a2_frame cap[2][MODEM_A2_CAPTURE];
  uint32_t cap_count[2] = {0, 0};
};
// Lives for the process: a run that ends without modem_stop leaves the
// host thread waiting on it, and a destroyed condition variable would
// hang the exit.
A2 &g = *new A2;

void capture(uint32_t dir, const uint8_t *f, size_t n) {
  modem_a2_frame &c = g.cap[dir][g.cap_count[dir]++ % MODEM_A2_CAPTURE];
  c.size = (uint32_t)n;
  if (n) std::memcpy(c.bytes, f, n < MODEM_A2_CAPTURE_BYTES ? n : MODEM_A2_CAPTURE_BYTES);
}

// Work for the host thread. The A2 counts as busy from the wake that finds
// it idle until the thread has done that work, so virtual time cannot jump
// (past this processor's acknowledgement time-out, say) while it is owed.
// Returns true when the caller must add the busy count (after unlocking).
bool wake_locked() {
  g.cv.notify_one();
  if (g.work) return false;
  g.work = true;
  return true;
}
void wake() {
  bool first;
  {
    std::lock_guard<std::mutex> l(g.m);
    first = wake_locked();
  }
  if (first) hw_device_busy(+1);
}

Frame command_frame(uint8_t cmd, uint8_t opts, uint8_t ch) {
  Frame f(BAM_DMUX_HDR_SIZE);
  const bam_dmux_hdr h{BAM_DMUX_MAGIC, opts, cmd, 0, ch, 0};
  bam_dmux_hdr_put(f.data(), &h);
  return f;
}

// ---- callbacks from the other parts (queue and wake only) -----------------
bool handle_in(const uint8_t *f, size_t n);

// A frame from this processor, on the thread that rang the doorbell: to
// the bridge at once when nothing waits ahead of it, else queued for the
// A2's thread.
int model_tx(void *, uint32_t pipe, const uint8_t *data, uint32_t len) {
  bool first = false, direct = false;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (pipe != BAM_DMUX_TX_PIPE) return 1;
    direct = g.in.empty() && !g.in_direct;
    if (direct) {
      g.in_direct = true;
    } else {
      if (g.in.size() >= kA2InFrames) {
        g.tx_refused = true;
        return 0;
      }
      g.in.emplace_back(data, data + len);
      first = wake_locked();
    }
  }
  if (direct) {
    const bool taken = handle_in(data, len);
    std::lock_guard<std::mutex> l(g.m);
    g.in_direct = false;
    // The bridge had no room: the frame waits first in the queue, where the
    // A2's thread tries it again.
    if (!taken) g.in.emplace_front(data, data + len);
    if (!g.in.empty()) first = wake_locked();
  }
  if (first) hw_device_busy(+1);
  return 1;
}

bool opens_pending_locked();

// A receive buffer posted: only frames that wait for one need the thread.
void model_rx_ready(void *, uint32_t) {
  bool first = false;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!g.out.empty() || opens_pending_locked()) first = wake_locked();
  }
  if (first) hw_device_busy(+1);
}

void smsm_heard(uint32_t, uint32_t, void *) { wake(); }

// A data frame towards this processor: into a posted receive buffer at
// once (on the caller's thread) when nothing waits ahead of it, else queued
// for the A2's thread. False when the queue is full.
bool to_module(Frame f) {
  bool first = false, direct = false;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!g.running || g.out_data >= kA2OutFrames) {
      g.st.drops++;
      return false;
    }
    direct = g.usable && g.out.empty() && !g.out_direct;
    if (direct) {
      g.out_direct = true;
    } else {
      g.out.push_back({std::move(f), true});
      g.out_data++;
      first = wake_locked();
    }
  }
  if (direct) {
    // Without a posted receive buffer it waits first in the queue.
    const int r = hw_bam_deliver(kBase, BAM_DMUX_RX_PIPE, f.data(), (uint32_t)f.size());
    std::lock_guard<std::mutex> l(g.m);
    g.out_direct = false;
    if (r > 0) {
      g.st.frames_out++;
      g.st.bytes_out += f.size();
      capture(1, f.data(), f.size());
    } else if (r < 0) {
      g.st.drops++;
    } else {
      g.out.push_front({std::move(f), true});
      g.out_data++;
    }
    if (!g.out.empty()) first = wake_locked();
  }
  if (first) hw_device_busy(+1);
  return true;
}

bool bridge_rx(void *, int link, const uint8_t *packet, size_t size) {
  if (size == 0 || size + BAM_DMUX_HDR_SIZE + RMNET_MUX_HDR_SIZE + 3 > 0xFFFF) return false;
  const uint32_t pad = (4 - (size & 3)) & 3;
  const uint32_t mux_len = RMNET_MUX_HDR_SIZE + (uint32_t)size + pad;
  Frame f(BAM_DMUX_HDR_SIZE + mux_len, 0);
  const bam_dmux_hdr h{BAM_DMUX_MAGIC, 0, BAM_DMUX_CMD_DATA, 0, (uint8_t)kServedChannel, (uint16_t)mux_len};
  bam_dmux_hdr_put(f.data(), &h);
  rmnet_mux_hdr_put(f.data() + BAM_DMUX_HDR_SIZE, (uint8_t)pad, (uint8_t)(link + RMNET_FIRST_LINK),
                    (uint16_t)(size + pad));
  std::memcpy(f.data() + BAM_DMUX_HDR_SIZE + RMNET_MUX_HDR_SIZE, packet, size);
  return to_module(std::move(f));
}

// ---- the tether TAP ------------------------------------------------------------

// A frame of channel 8 from this processor: to the TAP, or counted and
// dropped without one (or when the TAP refuses it).
void tether_out(const uint8_t *frame, size_t n) {
  int fd;
  {
    std::lock_guard<std::mutex> l(g.m);
    fd = g.tether_fd;
  }
  const bool sent = fd >= 0 && write(fd, frame, n) == (ssize_t)n;
  std::lock_guard<std::mutex> l(g.m);
  if (sent) g.st.tether_out++;
  else g.st.tether_drops++;
}

// The TAP's frames towards this processor, on channel 8 while the A2 has
// it open. Frames that meet a full queue are dropped and counted, as an
// Ethernet link would.
void tether_loop() {
  hw_host_thread_begin("modem_tether");
  std::vector<uint8_t> buf(kTetherFrameBytes + 1);
  while (!g.tether_stop.load()) {
    pollfd p[2] = {{g.tether_fd, POLLIN, 0}, {g.tether_wake, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (g.tether_stop.load()) return;
    if (!(p[0].revents & POLLIN)) continue;
    const ssize_t n = read(g.tether_fd, buf.data(), buf.size());
    if (n <= 0) continue;
    bool open;
    {
      std::lock_guard<std::mutex> l(g.m);
      open = g.ch[kTetherChannel].a2_open && g.ch[kTetherChannel].module_open;
      if (!open || (size_t)n > kTetherFrameBytes) {
        g.st.tether_drops++;
        continue;
      }
      g.st.tether_in++;
    }
    Frame f(BAM_DMUX_HDR_SIZE + (size_t)n);
    const bam_dmux_hdr h{BAM_DMUX_MAGIC, 0, BAM_DMUX_CMD_DATA, 0, (uint8_t)kTetherChannel, (uint16_t)n};
    bam_dmux_hdr_put(f.data(), &h);
    std::memcpy(f.data() + BAM_DMUX_HDR_SIZE, buf.data(), (size_t)n);
    if (!to_module(std::move(f))) {
      std::lock_guard<std::mutex> l(g.m);
      g.st.tether_in--;
      g.st.tether_drops++;
    }
  }
}

// A pass of the bridge's link thread: the receive interrupt is held over
// it, so the packets the host had ready raise it once.
void bridge_batch(void *, int, bool begin) { hw_bam_hold_irq(kBase, begin ? 1 : 0); }

// ---- the host thread ---------------------------------------------------------
// A frame from this processor; false when the bridge has no room for its
// packet yet (the frame is kept and tried again).
bool handle_in(const uint8_t *f, size_t n) {
  if (n > BAM_DMUX_HDR_SIZE + RMNET_MUX_HDR_SIZE && bam_dmux_hdr_get(f).ch_id == kServedChannel) {
    const uint8_t link = f[BAM_DMUX_HDR_SIZE + 1];
    if (link >= RMNET_FIRST_LINK && link <= (uint32_t)modem_net::kLinkCount &&
        bam_dmux_hdr_get(f).cmd == BAM_DMUX_CMD_DATA && !modem_net::outbound_room(link - RMNET_FIRST_LINK))
      return false;
  }
  std::unique_lock<std::mutex> l(g.m);
  g.st.frames_in++;
  g.st.bytes_in += n;
  capture(0, f, n);
  if (n < BAM_DMUX_HDR_SIZE) {
    g.st.errors++;
    return true;
  }
  const bam_dmux_hdr h = bam_dmux_hdr_get(f);
  if (h.magic != BAM_DMUX_MAGIC || h.ch_id >= BAM_DMUX_NUM_CHANNELS) {
    g.st.errors++;
    return true;
  }
  switch (h.cmd) {
    case BAM_DMUX_CMD_OPEN:
    case BAM_DMUX_CMD_OPEN_KEEP_POWER:
      g.ch[h.ch_id].module_open = true;
      return true;
    case BAM_DMUX_CMD_DATA: break;
    default: g.st.errors++; return true;
  }
  if (h.ch_id == kTetherChannel && h.len != 0 && (size_t)h.len + BAM_DMUX_HDR_SIZE == n) {
    l.unlock();
    tether_out(f + BAM_DMUX_HDR_SIZE, h.len);
    return true;
  }
  if ((size_t)h.len + BAM_DMUX_HDR_SIZE != n || h.len < RMNET_MUX_HDR_SIZE + 1) {
    g.st.errors++;
    return true;
  }
  if (h.ch_id != kServedChannel) {
    g.st.drops++;
    return true;
  }
  const uint8_t *m = f + BAM_DMUX_HDR_SIZE;
  const uint32_t pad = m[0] & RMNET_MUX_PAD_MASK, link = m[1];
  const uint32_t padded = (uint32_t)m[2] << 8 | m[3];
  if (pad > 3 || padded + RMNET_MUX_HDR_SIZE != h.len || padded <= pad || link < RMNET_FIRST_LINK ||
      link > (uint32_t)modem_net::kLinkCount) {
    g.st.errors++;
    return true;
  }
  l.unlock();
  if (!modem_net::from_module((int)(link - RMNET_FIRST_LINK), m + RMNET_MUX_HDR_SIZE, padded - pad)) {
    std::lock_guard<std::mutex> l2(g.m);
    g.st.drops++;
  }
  return true;
}

void set_word(uint32_t clear, uint32_t set) { modem_smsm_set_clear(clear, set); }

void ack_vote() {
  uint32_t slow;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.noack) return;
    slow = g.slow_ms;
    g.st.acks++;
  }
  if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
  const uint32_t w = modem_smsm_get(BAM_DMUX_SMSM_MODEM_ENTRY);
  if (w & BAM_DMUX_SMSM_ACK) set_word(BAM_DMUX_SMSM_ACK, 0);
  else set_word(0, BAM_DMUX_SMSM_ACK);
}

// This processor's word: vote changes are acknowledged, its acknowledge
// toggle ends a power change. True when anything changed.
bool handle_apps_word() {
  const uint32_t w = modem_smsm_get(BAM_DMUX_SMSM_APPS_ENTRY) & (BAM_DMUX_SMSM_VOTE | BAM_DMUX_SMSM_ACK);
  const uint32_t changed = w ^ g.seen_apps;
  if (changed == 0) return false;
  g.seen_apps = w;
  if (changed & BAM_DMUX_SMSM_ACK) {
    std::lock_guard<std::mutex> l(g.m);
    if (g.awaiting_ack) {
      g.awaiting_ack = false;
      g.usable = g.a2_on;
    }
  }
  if (changed & BAM_DMUX_SMSM_VOTE) {
    {
      std::lock_guard<std::mutex> l(g.m);
      g.st.votes++;
    }
    ack_vote();
  }
  return true;
}

bool voted() { return (g.seen_apps & BAM_DMUX_SMSM_VOTE) != 0; }

// A served channel the A2 has not opened yet is a frame to deliver too.
bool opens_pending_locked() {
  for (const Channel &c : g.ch)
    if (c.serve && !c.a2_open) return true;
  return false;
}

// Powers the A2 on or off as the mode, the vote and the waiting frames say.
bool power_policy() {
  bool want;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.awaiting_ack) return false;
    want = g.mode == MODEM_A2_MODE_ON ||
           (g.mode == MODEM_A2_MODE_AUTO && (voted() || !g.out.empty() || opens_pending_locked()));
    if (want == g.a2_on) return false;
    g.a2_on = want;
    g.usable = false;
    g.awaiting_ack = true;
    if (want) g.st.power_ons++;
    else g.st.power_offs++;
  }
  if (want) set_word(0, BAM_DMUX_SMSM_A2_ON);
  else set_word(BAM_DMUX_SMSM_A2_ON, 0);
  return true;
}

// Opens the served channels the A2 has not opened yet (pipes usable).
void open_channels_locked() {
  for (uint32_t i = 0; i < BAM_DMUX_NUM_CHANNELS; i++) {
    Channel &c = g.ch[i];
    if (!c.serve || c.a2_open) continue;
    c.a2_open = true;
    g.out.push_front({command_frame(c.cmd, c.opts, (uint8_t)i), false});
  }
}

bool deliver() {
  bool moved = false;
  for (;;) {
    Frame f;
    {
      std::lock_guard<std::mutex> l(g.m);
      // A packet going in off the queue first: its hand-over wakes this
      // thread again when it is done.
      if (!g.usable || g.out.empty() || g.out_direct) return moved;
      f = g.out.front().f;
    }
    const int r = hw_bam_deliver(kBase, BAM_DMUX_RX_PIPE, f.data(), (uint32_t)f.size());
    if (r == 0) return moved;
    std::lock_guard<std::mutex> l(g.m);
    if (g.out.front().data) g.out_data--;
    g.out.pop_front();
    if (r < 0) {
      g.st.drops++;
      continue;
    }
    g.st.frames_out++;
    g.st.bytes_out += f.size();
    capture(1, f.data(), f.size());
    moved = true;
  }
}

// Serves the frames from this processor; *blocked when the bridge had no
// room (the rest wait, and so does the model once this queue is full).
bool serve_in(bool *blocked) {
  bool any = false, kick = false;
  *blocked = false;
  for (;;) {
    Frame *f;
    {
      std::lock_guard<std::mutex> l(g.m);
      // A frame going to the bridge off the queue first: its hand-over
      // wakes this thread again when it is done.
      if (g.in_direct) break;
      if (g.in.empty()) {
        kick = g.tx_refused;
        g.tx_refused = false;
        break;
      }
      f = &g.in.front();  // only this thread pops the queue
    }
    if (!handle_in(f->data(), f->size())) {
      *blocked = true;
      break;
    }
    {
      std::lock_guard<std::mutex> l(g.m);
      g.in.pop_front();
    }
    any = true;
  }
  if (kick) hw_bam_kick(kBase, BAM_DMUX_TX_PIPE);
  return any;
}

constexpr auto kBridgeRetry = std::chrono::milliseconds(1);

void run() {
  hw_host_thread_begin("modem_a2");
  bool blocked = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(g.m);
      if (blocked) {
        // The bridge is full: try again shortly even without a wake.
        if (!g.cv.wait_for(l, kBridgeRetry, [] { return g.stop || g.work; })) {
          g.work = true;
          l.unlock();
          hw_device_busy(+1);
          l.lock();
        }
      } else {
        g.cv.wait(l, [] { return g.stop || g.work; });
      }
      if (g.stop) {
        if (g.work) hw_device_busy(-1);
        g.work = false;
        return;
      }
      g.work = false;
    }
    bool progress;
    do {
      progress = handle_apps_word();
      progress |= serve_in(&blocked);
      progress |= power_policy();
      {
        std::lock_guard<std::mutex> l(g.m);
        if (g.usable) open_channels_locked();
      }
      progress |= deliver();
    } while (progress);
    hw_device_busy(-1);  // the wake that brought this pass
  }
}

}  // namespace

extern "C" {

int modem_a2_start(void) {
  {
    std::lock_guard<std::mutex> l(g.m);
    if (g.running) return 0;
    g.in.clear();
    g.out.clear();
    g.out_data = 0;
    for (Channel &c : g.ch) c = Channel{};
    g.ch[kServedChannel].serve = true;
    g.ch[kTetherChannel].serve = true;
    g.a2_on = g.usable = g.awaiting_ack = false;
    g.seen_apps = 0;
    g.st = modem_a2_stats{};
    g.cap_count[0] = g.cap_count[1] = 0;
    g.stop = false;
    g.work = true;  // the channels' opens: counted busy until served
    g.running = true;
  }
  hw_device_busy(+1);
  hw_bam_dmux_add();
  const hw_bam_far_end fe{model_tx, model_rx_ready, nullptr};
  hw_bam_set_far_end(kBase, &fe);
  modem_smsm_listen(smsm_heard, nullptr);
  for (int link = 0; link < modem_net::kLinkCount; link++) {
    modem_net::set_receiver(link, bridge_rx, nullptr);
    modem_net::set_batch_hook(link, bridge_batch, nullptr);
  }
  g.thread = new std::thread(run);
  if (g.tether_fd >= 0 && g.tether_thread == nullptr) {
    g.tether_wake = eventfd(0, EFD_CLOEXEC);
    g.tether_stop = false;
    g.tether_thread = new std::thread(tether_loop);
  }
  return 0;
}

void modem_a2_stop(void) {
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!g.running) return;
    g.stop = true;
    g.running = false;
    g.cv.notify_one();
  }
  g.thread->join();
  delete g.thread;
  g.thread = nullptr;
  if (g.tether_thread != nullptr) {
    g.tether_stop = true;
    const uint64_t one = 1;
    (void)!write(g.tether_wake, &one, sizeof one);
    g.tether_thread->join();
    delete g.tether_thread;
    g.tether_thread = nullptr;
    close(g.tether_wake);
    g.tether_wake = -1;
  }
  for (int link = 0; link < modem_net::kLinkCount; link++) {
    modem_net::set_receiver(link, nullptr, nullptr);
    modem_net::set_batch_hook(link, nullptr, nullptr);
  }
  hw_bam_set_far_end(kBase, nullptr);
}

void modem_a2_set_tether(int fd) {
  std::lock_guard<std::mutex> l(g.m);
  if (g.tether_thread == nullptr) g.tether_fd = fd;
}

void modem_a2_set_mode(int mode) {
  {
    std::lock_guard<std::mutex> l(g.m);
    g.mode = mode;
  }
  wake();
}

void modem_a2_set_noack(int on) {
  std::lock_guard<std::mutex> l(g.m);
  g.noack = on != 0;
}

void modem_a2_set_slow_ms(uint32_t ms) {
  std::lock_guard<std::mutex> l(g.m);
  g.slow_ms = ms;
}

int modem_a2_dmux_open(uint32_t ch, uint32_t opts, int keep) {
  if (ch >= BAM_DMUX_NUM_CHANNELS || opts > 0xFF) return -1;
  std::unique_lock<std::mutex> l(g.m);
  Channel &c = g.ch[ch];
  c.serve = true;
  c.cmd = keep ? BAM_DMUX_CMD_OPEN_KEEP_POWER : BAM_DMUX_CMD_OPEN;
  c.opts = (uint8_t)opts;
  c.a2_open = false;  // (re)opened at the next usable moment
  l.unlock();
  wake();
  return 0;
}

int modem_a2_dmux_close(uint32_t ch) {
  if (ch >= BAM_DMUX_NUM_CHANNELS) return -1;
  std::unique_lock<std::mutex> l(g.m);
  Channel &c = g.ch[ch];
  c.serve = false;
  c.a2_open = false;
  g.out.push_back({command_frame(BAM_DMUX_CMD_CLOSE, 0, (uint8_t)ch), false});
  l.unlock();
  wake();
  return 0;
}

int modem_a2_inject(const uint8_t *frame, size_t len) {
  if (frame == nullptr || len == 0 || len > 4096) return -1;
  std::unique_lock<std::mutex> l(g.m);
  g.out.push_back({Frame(frame, frame + len), false});
  l.unlock();
  wake();
  return 0;
}

int modem_a2_rx_room(int) {
  std::lock_guard<std::mutex> l(g.m);
  return g.out_data < kA2OutFrames ? 1 : 0;
}

void modem_a2_stats_get(modem_a2_stats *out) {
  if (!out) return;
  std::lock_guard<std::mutex> l(g.m);
  *out = g.st;
  out->a2_on = g.a2_on;
  out->usable = g.usable;
  out->mode = (uint32_t)g.mode;
  out->out_queued = (uint32_t)g.out.size();
}

uint32_t modem_a2_channel_state(uint32_t ch) {
  if (ch >= BAM_DMUX_NUM_CHANNELS) return 0;
  std::lock_guard<std::mutex> l(g.m);
  return (g.ch[ch].a2_open ? 1u : 0u) | (g.ch[ch].module_open ? 2u : 0u);
}

uint32_t modem_a2_capture(uint32_t dir, modem_a2_frame *out, uint32_t max) {
  if (dir > 1 || !out) return 0;
  std::lock_guard<std::mutex> l(g.m);
  const uint32_t held = g.cap_count[dir] < MODEM_A2_CAPTURE ? g.cap_count[dir] : MODEM_A2_CAPTURE;
  const uint32_t n = max < held ? max : held;
  for (uint32_t i = 0; i < n; i++) out[i] = g.cap[dir][(g.cap_count[dir] - n + i) % MODEM_A2_CAPTURE];
  return n;
}

}  // extern "C"
