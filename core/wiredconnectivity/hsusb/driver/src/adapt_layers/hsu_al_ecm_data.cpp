// The Ethernet adaptation layer's frame path: Ethernet frames from the
// host into a chain of eight 2,048-byte uncached receive buffers, handed
// on "hsu_al_task" to the frame source; frames from the source to the
// host, one write per frame, each going back to the source once written,
// dropped or cancelled.
//
// Receive: the eight buffers go to the function driver in one multiple
// read; a completed read hands each buffer that holds a frame on, and
// reading starts again once every buffer is free (the source has released
// all it was given). A buffer the host filled to its end holds part of a
// frame larger than any Ethernet frame: it and the rest of that frame are
// dropped and counted. While flow is off, completed buffers are dropped
// and counted and no new read is armed, so the host's further frames wait
// in its own queue.
//
// Transmit: five descriptors point at the source's frames, which the
// function driver copies into its DMA buffers as it writes them. A frame
// with no free descriptor (in stack mode, once the writes the host has
// finished are collected), of length 0 or above 16,384 bytes, or without a
// physical address is dropped, counted and given back at once.
// Queues, each bounded by the five descriptors: pending (accepted while
// the host has not enabled the function), in flight (written, in write
// order) and deferred (writes refused while the bus is suspended; written
// again in order when it resumes). At disable and close the pending and
// deferred frames go back to the source; the in-flight ones come back
// through their cancelled completions.
//
// DMUX mode: the frames travel over the data multiplexer's channel 8,
// opened once by the first open of the frame path (the multiplexer has no
// close) with the instance as its private data. A received buffer goes to
// the multiplexer in place (its first 8 bytes are the headroom the
// multiplexer's header takes) and comes back through the channel's
// transmit-done callback; a frame from the multiplexer is written to the
// host from the multiplexer's buffer and handed back to it (bam_dmux_rx_done)
// once written or dropped. The multiplexer's refusal for want of a
// descriptor turns flow off (the frame is dropped and counted) until its
// resume event; its open event turns flow on.
//
// Bulk IN raises no completion events: finished writes are collected after
// each write and by the tx-complete timer (50 ms), armed while writes are
// outstanding.
#include <cstring>

#include "err.h"
#include "hsu_al_ecm_internal.h"
#include "hsu_conf_sel.h"
#include "hsusb_shared.h"
#include "rtos/rtos.h"
#include "zelt_mem.h"

namespace hsu_al_ecm {
namespace {

constexpr uint32_t kTimerKindAl = 3;
constexpr uint32_t kReceiveAlign = 512;
constexpr uint32_t kLogEveryDrops = 5;

uint32_t g_rx_generation = 0;
bool g_rx_reading = false;
// The last buffer of a completion was full: the frame it began goes on in
// the next read too, and is dropped until a buffer ends short.
bool g_rx_oversize = false;

void count(Instance &in, uint32_t stat, uint32_t n = 1) { in.stats[stat] += n; }

uint32_t rx_request_bytes() {
  const uint32_t item = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE) & ~(kReceiveAlign - 1);
  return item < kRxBufferBytes ? item : kRxBufferBytes;
}

void q_push(TxQueue &q, TxNode *n) {
  n->q_next = nullptr;
  if (q.tail) {
    q.tail->q_next = n;
  } else {
    q.head = n;
  }
  q.tail = n;
  q.count++;
}

TxNode *q_pop(TxQueue &q) {
  TxNode *n = q.head;
  if (n == nullptr) return nullptr;
  q.head = n->q_next;
  if (q.head == nullptr) q.tail = nullptr;
  q.count--;
  n->q_next = nullptr;
  return n;
}

// Gives a transmit frame back to its source: the IP stack's packet, or
// the multiplexer's receive buffer.
void give_back(Instance &in, void *owner) {
  if (owner == nullptr) return;
  if (in.stack_mode) {
    if (in.stack_free != nullptr) in.stack_free(owner);
  } else if (in.dmux != nullptr) {
    bam_dmux_rx_done(in.dmux, owner);
  }
}

bool all_rx_free(const Instance &in) {
  for (const hsu_al_mem_node &n : in.rx) {
    if (!n.free) return false;
  }
  return true;
}

void free_tx_node(Instance &in, TxNode *n) {
  void *owner = reinterpret_cast<void *>(n->node.owner);
  n->node.free = 1;
  n->node.length = 0;
  n->node.owner = 0;
  n->node.virt = nullptr;
  give_back(in, owner);
}

void drop_tx(Instance &in, TxNode *n, const char *why, uint32_t len) {
  hsu_ulog_2(HSU_LOG_DATA, why, "hsu_al_ecm_send_tx_buffer", len);
  count(in, HSU_AL_ECM_STAT_TX_DROP);
  free_tx_node(in, n);
}

void arm_tx_timer(Instance &in) {
  if (in.tx_timer == 0 || in.tx_timer_armed) return;
  in.tx_timer_armed = 1;
  hsu_timer_set(&in.tx_timer, kTxCompleteMs, 0);
}

// One write per frame. Returns false when the bus refused it for now.
bool write_frame(Instance &in, TxNode *n) {
  hsu_marker_set(0x51);
  count(in, HSU_AL_ECM_STAT_TX_WRITES);
  void *buf[1] = {n->node.virt};
  const uint32_t size[1] = {n->node.length};
  // The write that takes the last free buffer asks the controller to report
  // its completion, so the next frame finds a buffer as soon as the host
  // has read one rather than at the timer.
  const bool last = in.tx_outstanding + 1 >= kTxBuffers;
  const int rc = last ? cdc_write_multiple_notify(in.fd, buf, size, 1, n) : cdc_write_multiple(in.fd, buf, size, 1, n);
  hsu_marker_clear();
  if (rc == 0) {
    q_push(in.in_flight, n);
    in.tx_outstanding++;
    if (in.tx_outstanding > in.stats[HSU_AL_ECM_STAT_TX_HIGH]) in.stats[HSU_AL_ECM_STAT_TX_HIGH] = in.tx_outstanding;
    arm_tx_timer(in);
  } else if (rc == HSU_ESUSPENDED) {
    q_push(in.deferred, n);
    return false;
  } else {
    hsu_ulog_2(HSU_LOG_ERR, "%s, write_failed, rc %d", "hsu_al_ecm_write", static_cast<uint32_t>(rc));
    count(in, HSU_AL_ECM_STAT_TX_ERR);
    free_tx_node(in, n);
  }
  cdc_handle_tx_completion(in.fd);
  return true;
}

void send_tx_buffer(Instance &in, TxNode *n) {
  const uint32_t len = n->node.length;
  if (len == 0 || len > kMaxFrameBytes) {
    drop_tx(in, n, "%s, dropping the packet, Len = %u", len);
    return;
  }
  if (n->node.phys == 0) {
    drop_tx(in, n, "%s, Error: Addr passed by the frame source is not mapped, len %u", len);
    return;
  }
  count(in, HSU_AL_ECM_STAT_TX_BYTES, len);
  if (in.stack_mode) zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(n->node.virt), len, 0, 0);
  write_frame(in, n);
}

void handle_tx_complete(uintptr_t) {
  Instance &in = instance();
  in.tx_timer_armed = 0;
  if (!in.enabled || in.fd == nullptr) return;
  // A read the function driver could not take (no memory) is tried again.
  if (in.rx_flow && !g_rx_reading && all_rx_free(in)) setup_read(in);
  if (in.fd->in_pipe == nullptr) return;
  if (cdc_handle_tx_completion(in.fd) != 0) hsu_ulog_1(HSU_LOG_ERR, "%s, failed", "hsu_al_ecm_handle_tx_complete");
  if (in.tx_outstanding != 0) arm_tx_timer(in);
}

// ---- receive ---------------------------------------------------------------

hsu_al_mem_node *rx_node_of(Instance &in, const void *frame) {
  for (hsu_al_mem_node &n : in.rx) {
    const auto *start = static_cast<const uint8_t *>(n.virt) + (in.stack_mode ? 0 : kDmuxRxHeadBytes);
    if (start == frame) return &n;
  }
  return nullptr;
}

void restart_read(uintptr_t) {
  Instance &in = instance();
  if (in.rx_flow && !g_rx_reading && all_rx_free(in)) setup_read(in);
}

// Hands a DMUX-mode frame to the multiplexer (unlocked: its completion may
// come back on another thread and take the lock).
uint8_t rx_bit(const Instance &in, const hsu_al_mem_node *n) { return static_cast<uint8_t>(1u << (n - in.rx)); }

void deliver_dmux(hsu_al_mem_node *n) {
  HSU_LOCK();
  Instance &in = instance();
  bam_dmux_handle h = in.enabled ? in.dmux : nullptr;
  auto *head = static_cast<uint8_t *>(n->virt);
  const uint32_t len = n->length;
  // Marked before the hand-over: its transmit-done may come on another
  // thread before bam_dmux_tx returns.
  if (h != nullptr) in.dmux_held |= rx_bit(in, n);
  HSU_UNLOCK();
  if (h == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s,  rx_func_ptr or dmux handle is NULL or instance is disabled ",
               "hsu_al_ecm_forward_rx_to_app");
    release_rx_buffer(head + kDmuxRxHeadBytes);
    return;
  }
  const int rc = bam_dmux_tx(h, nullptr, head, static_cast<uint16_t>(len));
  if (rc == BAM_DMUX_OK) return;  // back through the transmit-done callback
  HSU_LOCK();
  in.dmux_held &= static_cast<uint8_t>(~rx_bit(in, n));
  if (rc == BAM_DMUX_EBUSY) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, Flow disabled ", "hsu_al_ecm_forward_rx_to_app");
    in.rx_flow = 0;
  } else {
    // The channel not (or no longer) open on the modem's side, or a frame
    // longer than the modem takes: dropped, as any frame nobody takes.
    hsu_ulog_2(HSU_LOG_ERR, "%s, dmux_refused, rc %d", "hsu_al_ecm_forward_rx_to_app", static_cast<uint32_t>(rc));
  }
  count(in, HSU_AL_ECM_STAT_RX_DROP);
  HSU_UNLOCK();
  release_rx_buffer(head + kDmuxRxHeadBytes);
}

void deliver(uintptr_t arg) {
  auto *n = reinterpret_cast<hsu_al_mem_node *>(arg);
  HSU_LOCK();
  Instance &in = instance();
  const bool stack = in.stack_mode != 0;
  const hsu_al_ecm_rx_fn rx = in.enabled && stack ? in.stack_rx : nullptr;
  auto *frame = static_cast<uint8_t *>(n->virt) + (stack ? 0 : kDmuxRxHeadBytes);
  const uint32_t len = n->length;
  HSU_UNLOCK();
  if (!stack) {
    deliver_dmux(n);
  } else if (rx != nullptr) {
    rx(frame, len);  // the source releases the buffer
  } else {
    hsu_ulog_1(HSU_LOG_DATA, "%s,  rx_func_ptr_std is NULL or instance is disabled ", "hsu_al_ecm_forward_rx_to_app");
    release_rx_buffer(frame);
  }
}

// ---- the multiplexer's callbacks (no multiplexer lock held) ---------------

void flow_on(uintptr_t) { enable_inbound_flow(instance()); }

void dmux_opened(uintptr_t) {
  Instance &in = instance();
  in.dmux_up = 1;
  in.rx_flow = 1;
  if (in.enabled && in.data_open) setup_read(in);
}

void dmux_closed(uintptr_t) {
  Instance &in = instance();
  in.dmux_up = 0;
  in.rx_flow = 0;
}

void dmux_event(bam_dmux_handle, void *priv, bam_dmux_event event, const void *) {
  if (priv == nullptr) return;
  // Run on "hsu_al_task" under the lock: the event may come on any thread.
  if (event == BAM_DMUX_EVENT_OPEN) hsu_al_task_enqueue_cmd(dmux_opened, 0);
  else if (event == BAM_DMUX_EVENT_TX_RESUME) hsu_al_task_enqueue_cmd(flow_on, 0);
  else if (event == BAM_DMUX_EVENT_REMOTE_CLOSE) hsu_al_task_enqueue_cmd(dmux_closed, 0);
}

// A received buffer the multiplexer has sent: data is its headroom.
void dmux_tx_done(bam_dmux_handle, void *priv, void *, void *data, uint16_t, int) {
  if (priv == nullptr || data == nullptr) return;
  uint8_t *frame = static_cast<uint8_t *>(data) + kDmuxRxHeadBytes;
  HSU_LOCK();
  Instance &in = instance();
  if (hsu_al_mem_node *n = rx_node_of(in, frame)) in.dmux_held &= static_cast<uint8_t>(~rx_bit(in, n));
  HSU_UNLOCK();
  release_rx_buffer(frame);
}

// A frame from the modem for the host; the multiplexer's buffer is the
// frame's owner until it is written or dropped.
void dmux_rx(bam_dmux_handle h, void *priv, void *token, const uint8_t *data, uint16_t len) {
  if (priv == nullptr || data == nullptr) {
    bam_dmux_rx_done(h, token);
    return;
  }
  tx_data(const_cast<uint8_t *>(data), token, len);
}

}  // namespace

void open_data(Instance &in) {
  hsu_ulog_1(HSU_LOG_DATA, "%s, Enter", "hsu_al_ecm_open_data");
  if (in.data_open) return;
  if (!in.stack_mode && in.dmux == nullptr) {
    bam_dmux_handle h = nullptr;
    if (bam_dmux_open(kDmuxChannel, &in, dmux_event, dmux_tx_done, dmux_rx, &h) != BAM_DMUX_OK || h == nullptr) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, Dmux can not be opened", "hsu_al_ecm_open_data");
      return;
    }
    in.dmux = h;
  }
  if (in.state != 1 && in.state != 2) fatal(__LINE__, in.state);
  in.state++;
  in.data_open = 1;
  if (!in.tx_made) {
    for (TxNode &t : in.tx) {
      t = TxNode{};
      t.node.free = 1;
    }
    in.tx_made = 1;
  }
  if (!in.rx_made) {
    if (!rb_queue_init(in.rx, kRxBufferBytes, kRxBuffers, 1)) fatal(__LINE__);
    in.rx_made = 1;
  }
  if (in.tx_timer == 0) in.tx_timer = hsu_timer_init(kTimerKindAl, HSU_TIMER_AL_LOCKED, handle_tx_complete, 0);
  if (in.stack_mode && in.rx_flow) setup_read(in);
}

// Turns the receive flow back on (the multiplexer's transmit-resume event,
// ioctl 8): reception starts again now when the instance is enabled and its
// data port open, otherwise at its next enable.
void enable_inbound_flow(Instance &in) {
  hsu_ulog_2(HSU_LOG_DATA, "%s,  flow_status %u ", "enable_inbound_flow", in.rx_flow);
  if (in.rx_flow) return;
  in.rx_flow = 1;
  if (!in.enabled || !in.data_open) return;
  hsu_ulog_1(HSU_LOG_DATA, "%s,  setup UL ", "enable_inbound_flow");
  setup_read(in);
}

void setup_read(Instance &in) {
  if (!in.enabled || !in.rx_made || g_rx_reading || in.fd == nullptr) return;
  if (!all_rx_free(in)) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, No free rb's", "hsu_al_ecm_setup_read");
    return;
  }
  void *addrs[kRxBuffers];
  uint32_t lens[kRxBuffers];
  const uint32_t want = rx_request_bytes() - (in.stack_mode ? 0 : kDmuxRxHeadBytes);
  for (uint32_t i = 0; i < kRxBuffers; i++) {
    hsu_al_mem_node &n = in.rx[i];
    auto *b = static_cast<uint8_t *>(n.virt);
    if (!in.stack_mode) {
      std::memcpy(b, &kDmuxMarker, sizeof kDmuxMarker);
      b += kDmuxRxHeadBytes;
    }
    addrs[i] = b;
    lens[i] = want;
    n.free = 0;
    n.filled = 0;
    n.length = 0;
  }
  const int rc = cdc_read_multiple(in.fd, addrs, lens, kRxBuffers, reinterpret_cast<void *>(uintptr_t(g_rx_generation)));
  if (rc == 0) {
    g_rx_reading = true;
    hsu_ulog_1(HSU_LOG_DATA, "%s, Rx buffer submitted", "hsu_al_ecm_setup_read");
    return;
  }
  for (hsu_al_mem_node &n : in.rx) n.free = 1;
  if (rc != HSU_ESUSPENDED) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, read_failed, rc %d", "hsu_al_ecm_setup_read", static_cast<uint32_t>(rc));
    arm_tx_timer(in);  // tried again when it runs
  }
}

void read_done(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count_n, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (count_n == 0) fatal(__LINE__);
  g_rx_reading = false;
  // Stale completions of a read cancelled at disable: the buffers were
  // already freed then.
  if (!in.enabled) return;
  const uint32_t want = rx_request_bytes() - (in.stack_mode ? 0 : kDmuxRxHeadBytes);
  bool &in_oversize = g_rx_oversize;
  for (uint32_t i = 0; i < count_n; i++) {
    hsu_al_mem_node *n = rx_node_of(in, bufs[i]);
    if (n == nullptr) fatal(__LINE__, reinterpret_cast<uintptr_t>(bufs[i]));
    if (!in.rx_flow) {
      if (status[i] == CDC_IO_OK && sizes[i] != 0) count(in, HSU_AL_ECM_STAT_RX_DROP);
      hsu_al_mem_release_node(n, 0);
      continue;
    }
    if (status[i] == CDC_IO_FAILED) {
      count(in, HSU_AL_ECM_STAT_RX_ERR);
      hsu_al_mem_release_node(n, 0);
      continue;
    }
    if (status[i] != CDC_IO_OK || sizes[i] == 0) {
      // A zero-length packet ends the frame the full buffers before it began.
      if (status[i] == CDC_IO_OK) in_oversize = false;
      hsu_al_mem_release_node(n, 0);
      continue;
    }
    // A full buffer: this frame runs on into the next buffer, so it is
    // larger than any frame the function takes.
    const bool full = sizes[i] >= want;
    if (full || in_oversize) {
      if (!in_oversize) count(in, HSU_AL_ECM_STAT_RX_DROP);
      in_oversize = full;
      hsu_al_mem_release_node(n, 0);
      continue;
    }
    count(in, HSU_AL_ECM_STAT_RX_BYTES, sizes[i]);
    n->length = sizes[i];
    n->filled = 1;
  }
  count(in, HSU_AL_ECM_STAT_RX_DONE);
  bool handed = false;
  for (hsu_al_mem_node &n : in.rx) {
    if (!n.filled) continue;
    n.filled = 0;
    if (in.stack_mode ? in.stack_rx == nullptr : in.dmux == nullptr) {
      hsu_ulog_2(HSU_LOG_DATA, "%s, No Rx callback AND no Rx Q. Packet dropped rb 0x%X ",
                 "hsu_al_ecm_rx_done_forward_to_app", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n.virt)));
      count(in, HSU_AL_ECM_STAT_RX_DROP);
      hsu_al_mem_release_node(&n, 0);
      continue;
    }
    handed = true;
    hsu_al_task_enqueue_cmd_ex(deliver, reinterpret_cast<uintptr_t>(&n), 0);
  }
  // Nothing handed on: read again, once the function driver has freed this
  // read's buffers (after this callback), so two reads' buffers are never
  // held at once.
  if (!handed && in.rx_flow) hsu_al_task_enqueue_cmd(restart_read, 0);
}

void release_rx_buffer(uint8_t *frame) {
  HSU_LOCK();
  Instance &in = instance();
  hsu_al_mem_node *n = rx_node_of(in, frame);
  if (n == nullptr) fatal(__LINE__, reinterpret_cast<uintptr_t>(frame));
  hsu_al_mem_release_node(n, 0);
  // The last buffer back: the next frames can come.
  if (in.rx_flow && all_rx_free(in)) setup_read(in);
  HSU_UNLOCK();
}

int tx_data(uint8_t *frame, void *owner, uint32_t length) {
  if (frame == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, tx buffer is NULL", "hsu_al_ecm_tx_data");
    return -1;
  }
  if (rtos_interrupt_nesting() != 0) fatal(__LINE__);
  HSU_LOCK();
  Instance &in = instance();
  auto free_node = [&in]() -> TxNode * {
    for (TxNode &t : in.tx)
      if (in.tx_made && t.node.free) return &t;
    return nullptr;
  };
  TxNode *n = free_node();
  if (n == nullptr && in.data_open && in.fd != nullptr && in.fd->in_pipe != nullptr) {
    // Every buffer in flight: the host may have read them since the last
    // harvest, which otherwise waits for the next write or the timer.
    cdc_handle_tx_completion(in.fd);
    n = free_node();
  }
  if (!in.data_open || n == nullptr) {
    // Closed ports and a full transmit chain drop the frame; the first drop
    // and every fifth after it are logged.
    if (in.stats[HSU_AL_ECM_STAT_TX_DROP] % kLogEveryDrops == 0)
      hsu_ulog_2(HSU_LOG_DATA, "%s, DL No free rb, dropping packet, state %u", "hsu_al_ecm_tx_data", in.state);
    count(in, HSU_AL_ECM_STAT_TX_DROP);
    give_back(in, owner);
    arm_tx_timer(in);
    HSU_UNLOCK();
    return 0;
  }
  n->node.free = 0;
  n->node.length = length;
  n->node.virt = frame;
  n->node.phys = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(frame));
  n->node.owner = reinterpret_cast<uintptr_t>(owner);
  if (!in.enabled) {
    q_push(in.pending, n);
  } else {
    send_tx_buffer(in, n);
  }
  HSU_UNLOCK();
  return 0;
}

void tx_done(const int8_t *status, void **, const uint32_t *, uint32_t count_n, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  bool failed = false;
  for (uint32_t i = 0; i < count_n; i++) {
    TxNode *n = q_pop(in.in_flight);
    if (n == nullptr) return;
    if (in.tx_outstanding != 0) in.tx_outstanding--;
    if (status[i] == CDC_IO_FAILED) {
      count(in, HSU_AL_ECM_STAT_TX_ERR);
      failed = true;
    }
    free_tx_node(in, n);
  }
  if (failed) hsu_ulog_1(HSU_LOG_ERR, "%s, Tx ERR/CNCL", "hsu_al_ecm_tx_done");
  if (in.tx_outstanding == 0) stop_tx_timer(in);
}

void resend_deferred(Instance &in) {
  if (!in.enabled) return;
  // Frames accepted before the host enabled the function, then the writes
  // the suspended bus refused, in their order.
  while (TxNode *n = q_pop(in.pending)) send_tx_buffer(in, n);
  const uint32_t n_deferred = in.deferred.count;
  for (uint32_t i = 0; i < n_deferred; i++) {
    TxNode *n = q_pop(in.deferred);
    if (!write_frame(in, n)) break;  // still suspended: it went back on the queue
  }
}

void reset_receive() {
  g_rx_generation = 0;
  g_rx_reading = false;
  g_rx_oversize = false;
}

void release_all_buffers(Instance &in, bool free_rx_memory) {
  g_rx_generation++;
  g_rx_reading = false;
  g_rx_oversize = false;
  if (in.rx_made) {
    // A buffer the multiplexer still holds stays in use until its
    // transmit-done returns it (no read is armed meanwhile).
    for (hsu_al_mem_node &n : in.rx) {
      n.filled = 0;
      if (!(in.dmux_held & rx_bit(in, &n))) hsu_al_mem_release_node(&n, free_rx_memory ? 1 : 0);
    }
    if (free_rx_memory) in.rx_made = 0;
  }
  while (TxNode *n = q_pop(in.pending)) free_tx_node(in, n);
  while (TxNode *n = q_pop(in.deferred)) free_tx_node(in, n);
}

void stop_tx_timer(Instance &in) {
  if (!in.tx_timer_armed) return;
  in.tx_timer_armed = 0;
  hsu_timer_cancel(&in.tx_timer);
}

}  // namespace hsu_al_ecm

extern "C" int hsu_al_ecm_usb_iKorbel_cb_reg(hsu_al_ecm_rx_fn rx, hsu_al_ecm_release_fn *release_slot,
                                             hsu_al_ecm_transmit_fn *transmit_slot, hsu_al_ecm_free_fn free_fn) {
  using namespace hsu_al_ecm;
  hsu_ulog_1(HSU_LOG_DATA, "%s, Enter", "hsu_al_ecm_usb_iKorbel_cb_reg");
  if (rx == nullptr || release_slot == nullptr || transmit_slot == nullptr || free_fn == nullptr) fatal(__LINE__);
  HSU_LOCK();
  Instance &in = instance();
  in.stack_rx = rx;
  in.stack_free = free_fn;
  *release_slot = release_rx_buffer;
  *transmit_slot = tx_data;
  // In stack mode the IP stack is the frame path's user: its registration
  // opens the frame path (the function may come later: its init opens it).
  if (in.stack_mode && in.fd != nullptr) open_data(in);
  HSU_UNLOCK();
  hsu_ulog_1(HSU_LOG_DATA, "%s, Exit", "hsu_al_ecm_usb_iKorbel_cb_reg");
  return 1;
}
