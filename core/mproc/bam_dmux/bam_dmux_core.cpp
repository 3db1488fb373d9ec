// The data multiplexer's core: channels, frames, the transmit and receive
// paths, the open handshake and the power state machine that enables the
// BAM while this side's vote is acknowledged and the A2 is on.
//
// Ownership: the 16 transmit descriptors are on the free list, on one
// channel's transmit queue (accepted, not yet in the pipe) or in the pipe;
// the 16 receive descriptors are on the receive list (in the pipe), held by
// a client (ch set) or idle while the BAM is off. A command frame's 8-byte
// header is allocated when the command is made and freed at its
// completion, or when a close discards it unsent.
//
// Locks: see bam_dmux_internal.h. Client callbacks, event notifications and
// transmit flushes happen with the core mutex released; the data path
// allocates nothing (a data frame's header is written into the client's
// headroom).
#include <cstring>

#include "bam_dmux_internal.h"
#include "memheap.h"

struct bam_dmux_bufdesc;

namespace {

// kTxDescs doubles as the idle test: a free list holding 16 means no frame is queued on a channel
// or in flight in the pipe.
constexpr uint32_t kTxDescs = 16, kRxDescs = 16;
// Rounding the heap address up to 64 skips at most 63 bytes, so 4224 leaves at least 4161, enough
// for a 4096-byte buffer with 65 bytes behind it.
constexpr uint32_t kRxBufLen = 4096, kRxBufAlloc = 4224, kRxBufAlign = 64;
constexpr uint32_t kInactivityMs = 500;
// Written over the header bytes before a buffer is posted, so the previous frame's header does not
// survive in it. The two values tell the posting paths apart: 0x44 from bam_dmux_rx_buf_submit,
// 0x4F from bam_dmux_enable_bam.
constexpr uint8_t kRxIdleFill = 0x44, kRxEnableFill = 0x4F;
// Both ends of a channel use these values, but the remote state goes straight from closed to
// opened; kOpening is a local state that lasts until this side's open frame completes. Data passes
// when both ends are kOpened.
constexpr uint8_t kClosed = 0, kOpening = 1, kOpened = 2;

}  // namespace

// One record serves both directions, and its address travels through the pipe as the transfer's
// private value, which is how a completion finds its way back. There is one pair of links, so a
// descriptor can be on one list at a time.
struct bam_dmux_bufdesc {
  // On transmit, the channel that queued the frame. On receive, non-null means that channel's
  // client holds the buffer, and bam_dmux_enable_bam then leaves it out of the pipe.
  bam_dmux_channel *ch;
  void (*done_cb)(bam_dmux_bufdesc *);
  uint8_t *buf_va;
  uint32_t buf_pa;
  // A transmit descriptor holds the frame length with its header, which the completion must report
  // back exactly. A receive descriptor keeps 4096 throughout, and the received size comes with the
  // completion.
  uint16_t buf_len;
  void *cookie;
  int8_t status;
  bam_dmux_bufdesc *prev;
  bam_dmux_bufdesc *next;
};

namespace {

// An intrusive first-in, first-out list with no lock of its own: tx_free and rx_list are changed
// under the core mutex, a channel's txq under that channel's mutex.
struct DescList {
  bam_dmux_bufdesc *head = nullptr, *tail = nullptr;
  uint32_t count = 0;
  void push(bam_dmux_bufdesc *d) {
    d->next = nullptr;
    d->prev = tail;
    if (tail) tail->next = d;
    else head = d;
    tail = d;
    count++;
  }
  // The descriptor must be on this very list. One with null links that is not on it would be taken
  // for the sole member, emptying the list and lowering the count wrongly.
  void unlink(bam_dmux_bufdesc *d) {
    if (d->prev) d->prev->next = d->next;
    else head = d->next;
    if (d->next) d->next->prev = d->prev;
    else tail = d->prev;
    d->prev = d->next = nullptr;
    count--;
  }
  bam_dmux_bufdesc *pop() {
    bam_dmux_bufdesc *d = head;
    if (d) unlink(d);
    return d;
  }
  // Forgets the members without touching their links; that does no harm because push rewrites both
  // links.
  void clear() { head = tail = nullptr, count = 0; }
};

}  // namespace

// Created by whichever side opens first and zeroed, so both states start as kClosed. The mutex
// covers the states, callbacks, commands and queue; callbacks are copied out under it and called
// after it is released, so a client may call back into the multiplexer.
struct bam_dmux_channel {
  uint8_t ch_id;
  zelt_mutex_t mutex;
  uint8_t local_state;
  uint8_t remote_state;
  void *priv;
  bam_dmux_event_cb event_cb;
  bam_dmux_tx_done_cb tx_done_cb;
  bam_dmux_rx_cb rx_cb;
  // Taken from the far side's open command; bam_dmux_open uses it to answer with the same kind of
  // open.
  uint8_t a2_pc_allowed;
  uint8_t rx_size_announced;
  // The largest payload bam_dmux_tx_data accepts. It is 0 until the far side's open announces a
  // size.
  uint16_t remote_max_rx_buf_size;
  // An open header that found no free transmit descriptor. It waits here, with the channel's bit
  // set in cmd_pending_mask, until a completion or a power-up submits it.
  uint8_t *pending_cmd;
  // The header handed to the transmit path and not yet completed; the completion is checked
  // against it.
  uint8_t *cur_cmd;
  // Set when a send finds no descriptor. This flag decides who is sent a resume; tx_blocked_mask
  // merely spares the channel walk when no bit is set.
  uint8_t tx_blocked;
  DescList txq;
  uint32_t tx_pending;
  uint32_t tx_count;
  uint32_t rx_held;
  uint32_t rx_count;
};

namespace {

struct Core {
  zelt_mutex_t mutex;
  bam_dmux_channel *channels[BAM_DMUX_NUM_CHANNELS];
  timer_type inactivity;
  // The inactivity timer's last (re)start: while it runs, a restart only
  // moves this mark, and the expiry arms it again for what is left of the
  // 500 ms after the mark. A restart for every transmitted frame (the
  // free list returns to 16 after each one) would otherwise cost a timer
  // list update each.
  bool inactivity_armed;
  uint64_t inactivity_mark;
  DescList tx_free;
  // Kept in the order in which buffers were posted to the pipe, so the next completion must belong
  // to the head.
  DescList rx_list;
} g_core;

struct State {
  // The power fields and bam_state change under the core mutex once bam_dmux_init is done. With
  // a2_pc_enabled at 0 the inactivity timer is not started, so an idle link keeps its vote.
  uint8_t bam_inited, bam_state, a2_pc_enabled, local_vote, remote_power;
  // Bit n stands for channel n, so channel 3 is 0x08.
  uint32_t cmd_pending_mask, tx_blocked_mask;
  zelt_mutex_t mask_mutex;
  bam_dmux_bufdesc *tx_descs;
  bam_dmux_bufdesc *rx_descs;
  // The addresses as the heap returned them; buf_va holds the rounded-up address, which is not one
  // the heap knows.
  uint8_t *rx_raw[kRxDescs];
  bam_dmux_stats stats;
} g_st;

const char *vote_name(uint8_t v) {
  switch (v) {
    case kPowerUnvoted: return "POWER_UNVOTED";
    case kPowerUnvoting: return "POWER_UNVOTING";
    case kPowerVoting: return "POWER_VOTING";
    case kPowerVoted: return "POWER_VOTED";
    default: return "UNKNOWN";
  }
}
const char *power_name(uint8_t p) { return p == kPowerOff ? "POWER_OFF" : p == kPowerOn ? "POWER_ON" : "UNKNOWN"; }
const char *event_name(uint32_t e) {
  switch (e) {
    case kEvPowerOff: return "POWER_OFF";
    case kEvPowerOn: return "POWER_ON";
    case kEvPowerVoted: return "POWER_VOTED";
    case kEvPowerUnvoted: return "POWER_UNVOTED";
    case kEvPowerFatal: return "POWER_FATAL";
    default: return "EVENT_UNKNOWN";
  }
}

// The mask is one word shared by the channels, and callers hold different channel mutexes. Without
// mask_mutex two of these updates could overlap and lose a bit.
void mask_set(uint32_t &mask, uint8_t ch, bool on) {
  zelt_pimutex_guard g(g_st.mask_mutex);
  if (on) mask |= 1u << ch;
  else mask &= ~(1u << ch);
}
// A snapshot that may be out of date at once, so callers check the channel's own fields again
// under its mutex.
uint32_t mask_get(const uint32_t &mask) {
  zelt_pimutex_guard g(g_st.mask_mutex);
  return mask;
}

// Reads three fields that change together under the core mutex, so the caller must hold it.
bool link_ready() { return g_st.local_vote == kPowerVoted && g_st.remote_power == kPowerOn && g_st.bam_state == 1; }

// ---- power requests (core mutex held) -----------------------------------------
void bam_dmux_power_request(bool vote) {
  BDX_INFO("INFO:CORE:%d:0x%X: Power Vote=%d, local_state=%s, remote_state=%s.", vote ? 1 : 0,
           vote_name(g_st.local_vote), power_name(g_st.remote_power));
  // One request may be outstanding at a time. The callers ask for a vote only from kPowerUnvoted
  // and for a withdrawal only from kPowerVoted, so arriving here in between means the state is
  // broken.
  if (g_st.local_vote == kPowerVoting || g_st.local_vote == kPowerUnvoting)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Last power vote/unvote is not yet acked. local_vote=%d, remote_power=%d",
              (int)g_st.local_vote, (int)g_st.remote_power);
  if (vote) {
    // The state moves before the request goes out, because bam_dmux_power_event accepts the
    // acknowledgement only while the vote reads kPowerVoting.
    g_st.local_vote = kPowerVoting;
    g_st.stats.votes++;
    bam_dmux_power_vote();
  } else {
    g_st.local_vote = kPowerUnvoting;
    g_st.stats.unvotes++;
    bam_dmux_power_unvote();
  }
}

// ---- descriptors ----------------------------------------------------------------
bam_dmux_bufdesc *tx_bufdesc_get(bool *ready) {
  zelt_pimutex_guard g(g_core.mutex);
  BDX_DBG("CORE:%d:0x%X: Tx_bufdesc_get enter TxCnt=%d, local_state=%s, remote_state=%s.", (int)g_core.tx_free.count,
          vote_name(g_st.local_vote), power_name(g_st.remote_power));
  *ready = link_ready();
  // The first frame on an unvoted link raises the vote. Its ready flag is false, so the frame
  // stays on the channel's queue until the link comes up and flush_all sends it.
  if (g_st.local_vote == kPowerUnvoted) bam_dmux_power_request(true);
  bam_dmux_bufdesc *d = g_core.tx_free.pop();
  BDX_DBG("CORE:%d:0x%X: Tx_bufdesc_get exit TxCnt=%d, local_state=%s, remote_state=%s, ret_power_status=%d.",
          (int)g_core.tx_free.count, vote_name(g_st.local_vote), power_name(g_st.remote_power), *ready ? 1 : 0);
  return d;
}

// (Re)starts the inactivity timer for 500 ms; core mutex held.
void inactivity_restart() {
  g_core.inactivity_mark = bdx_now_ticks();
  if (g_core.inactivity_armed) return;
  g_core.inactivity_armed = true;
  bdx_timer_start(&g_core.inactivity, kInactivityMs);
}

// The caller holds the core mutex. Clearing the flag matters as much as stopping the timer: an
// expiry already waiting for the mutex sees it and returns without withdrawing the vote.
void inactivity_stop() {
  g_core.inactivity_armed = false;
  bdx_timer_stop(&g_core.inactivity);
}

// Wipes the descriptor, so callers copy out what they still need first. The put that brings the
// list back to 16 marks the link idle and starts the countdown to withdrawing the vote.
void tx_bufdesc_put(bam_dmux_bufdesc *d) {
  std::memset(d, 0, sizeof *d);
  zelt_pimutex_guard g(g_core.mutex);
  g_core.tx_free.push(d);
  if (g_core.tx_free.count == kTxDescs && g_st.a2_pc_enabled) inactivity_restart();
}

// Hands the channel's queued descriptors to the transmit pipe in order;
// channel mutex held. reaped: the caller reaps the pipe afterwards
// (bam_dmux_tx_reap).
void tx_flush_channel(bam_dmux_channel *ch, bool reaped = false) {
  // The head stays queued until the pipe accepts it, so a refusal leaves the order intact and the
  // rest waits for the next flush.
  while (bam_dmux_bufdesc *d = ch->txq.head) {
    if (!bdx_buf_submit(BdxDir::kTx, d->buf_va, d->buf_pa, d->buf_len, d, reaped)) {
      BDX_INFO("ERR:CORE:%d:0x%X: TX FIFO full! channel_id=%d, ch=0x%08X.", (int)ch->ch_id, bdx_p(ch));
      return;
    }
    // The transfer may complete on another thread before this unlink. Its done callback then waits
    // for the channel mutex held here, so the descriptor is not wiped and freed while still on the
    // queue.
    ch->txq.unlink(d);
  }
}

// Queues a frame on the channel and, with the link up, flushes the queue;
// channel mutex held. 1 accepted, 0 no descriptor.
int bam_dmux_tx_submit(bam_dmux_channel *ch, uint8_t *buf, uint16_t len, void (*done)(bam_dmux_bufdesc *), void *cookie,
                       bool reaped = false) {
  // Acceptance means queued, not sent: 1 is returned even when the link is down or the pipe is
  // full. The buffer must then stay untouched until its completion.
  bool ready = false;
  bam_dmux_bufdesc *d = tx_bufdesc_get(&ready);
  if (d == nullptr) {
    BDX_INFO("WRN:CORE:%d:0x%X: TX bufdesc get failed, bufdescs are full channel_id=%d.", (int)ch->ch_id);
    return 0;
  }
  d->ch = ch;
  d->done_cb = done;
  d->buf_va = buf;
  d->buf_pa = bdx_phys(buf);
  d->buf_len = len;
  d->cookie = cookie;
  d->status = 0;
  const bam_dmux_hdr h = bam_dmux_hdr_get(buf);
  BDX_DBG("CORE:%d:0x%X: TX: cmd=%d, cmd_opts=0x%02X, ch_id=%d, pad=%d, len=%d.", (int)h.cmd, (unsigned)h.cmd_opts,
          (int)h.ch_id, (int)h.pad, (int)h.len);
  ch->txq.push(d);
  // If the link comes up after ready was read as false, the frame is still sent: flush_all needs
  // this channel's mutex, which is held until the frame is on the queue.
  if (ready) tx_flush_channel(ch, reaped);
  return 1;
}

void bam_dmux_cmd_tx_done(bam_dmux_bufdesc *d);
void data_tx_done(bam_dmux_bufdesc *d);

// This side's receive size is announced only to a far side that announced its own.
uint8_t open_opts(const bam_dmux_channel *ch) { return ch->rx_size_announced ? BAM_DMUX_OPTS_4096 : 0; }

// Sends a command frame; channel mutex held.
void bam_dmux_tx_cmd(bam_dmux_channel *ch, uint8_t cmd, uint8_t opts) {
  auto *hdr = static_cast<uint8_t *>(BDX_CALLOC(1, BAM_DMUX_HDR_SIZE));
  const bam_dmux_hdr h{BAM_DMUX_MAGIC, opts, cmd, 0, ch->ch_id, 0};
  bam_dmux_hdr_put(hdr, &h);
  // Set before the submit because the completion compares its header with cur_cmd. When no
  // descriptor is free, ownership of the header moves to pending_cmd instead.
  ch->cur_cmd = hdr;
  if (!bam_dmux_tx_submit(ch, hdr, BAM_DMUX_HDR_SIZE, bam_dmux_cmd_tx_done, nullptr)) {
    ch->pending_cmd = hdr;
    ch->cur_cmd = nullptr;
    mask_set(g_st.cmd_pending_mask, ch->ch_id, true);
  } else {
    ch->pending_cmd = nullptr;
  }
}

// Submits a channel's pending command; channel mutex held. False when refused.
bool submit_pending_cmd(bam_dmux_channel *ch) {
  // Callers clear the channel's mask bit first. A refusal sets it again and leaves the header in
  // pending_cmd for a later attempt.
  ch->cur_cmd = ch->pending_cmd;
  if (bam_dmux_tx_submit(ch, ch->pending_cmd, BAM_DMUX_HDR_SIZE, bam_dmux_cmd_tx_done, nullptr)) {
    ch->pending_cmd = nullptr;
    return true;
  }
  ch->cur_cmd = nullptr;
  mask_set(g_st.cmd_pending_mask, ch->ch_id, true);
  return false;
}

bam_dmux_channel *channel_get(uint8_t id) {
  zelt_pimutex_guard g(g_core.mutex);
  return g_core.channels[id];
}

// A zeroed record for channel id, entered in the table (core mutex held).
bam_dmux_channel *bam_dmux_ch_alloc(uint8_t id) {
  auto *ch = static_cast<bam_dmux_channel *>(BDX_CALLOC(1, sizeof(bam_dmux_channel)));
  ch->ch_id = id;
  zelt_pimutex_init(&ch->mutex);
  g_core.channels[id] = ch;
  return ch;
}

// Lookup and creation share one hold of the core mutex, so a local open and a remote open arriving
// together end up with the same record.
bam_dmux_channel *channel_find_or_alloc(uint8_t id) {
  zelt_pimutex_guard g(g_core.mutex);
  bam_dmux_channel *ch = g_core.channels[id];
  return ch != nullptr ? ch : bam_dmux_ch_alloc(id);
}

// Lower channel numbers go first, as each completion frees few descriptors. A refusal means the
// free list is empty, so the walk stops and the remaining channels keep their bits.
void send_pending_cmds() {
  for (uint8_t i = 0; i < BAM_DMUX_NUM_CHANNELS; i++) {
    if (!(mask_get(g_st.cmd_pending_mask) & (1u << i))) continue;
    bam_dmux_channel *ch = channel_get(i);
    if (ch == nullptr) continue;
    zelt_pimutex_guard g(ch->mutex);
    if (ch->pending_cmd == nullptr) continue;
    // Cleared before the submit, since a refusal inside sets the bit again; clearing it afterwards
    // would lose the command.
    mask_set(g_st.cmd_pending_mask, i, false);
    if (!submit_pending_cmd(ch)) return;
  }
}

void notify_blocked() {
  for (uint8_t i = 0; i < BAM_DMUX_NUM_CHANNELS; i++) {
    bam_dmux_channel *ch = channel_get(i);
    if (ch == nullptr) continue;
    zelt_pimutex_guard g(ch->mutex);
    if (!ch->tx_blocked) continue;
    // Cleared before the callback, so a client that sends from inside it and is refused again
    // leaves a fresh mark for the next completion.
    ch->tx_blocked = 0;
    if (ch->local_state != kOpened || ch->remote_state != kOpened || !ch->event_cb) continue;
    auto cb = ch->event_cb;
    void *priv = ch->priv;
    // The client will usually send from the callback, and bam_dmux_tx takes this mutex.
    g.unlock();
    cb(ch, priv, BAM_DMUX_EVENT_TX_RESUME, nullptr);
  }
}

// ---- command and data completions ---------------------------------------------------
void bam_dmux_cmd_tx_done(bam_dmux_bufdesc *d) {
  bam_dmux_channel *ch = d->ch;
  const uint8_t *hdr = d->buf_va;
  const bam_dmux_hdr h = bam_dmux_hdr_get(hdr);
  if (ch == nullptr || h.magic != BAM_DMUX_MAGIC || h.ch_id != ch->ch_id ||
      (h.cmd != BAM_DMUX_CMD_OPEN && h.cmd != BAM_DMUX_CMD_OPEN_KEEP_POWER))
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: bufdesc or cmd header corrupted! bufdesc=0x%08Xch=0x%08X, hdr=0x%08X,",
              bdx_p(d), bdx_p(ch), bdx_p(hdr));
  bool event = false;
  uint16_t size = 0;
  bam_dmux_event_cb cb = nullptr;
  void *priv = nullptr;
  {
    zelt_pimutex_guard g(ch->mutex);
    if (hdr != ch->cur_cmd) {
      BDX_INFO("ERR:CORE:%d:0x%X: Cmd(0x%08X) sent is not same as current done cmd(0x%08X)! channel_id=%d.",
               bdx_p(ch->cur_cmd), bdx_p(hdr), (int)ch->ch_id);
      g.unlock();
      tx_bufdesc_put(d);
      return;
    }
    ch->cur_cmd = nullptr;
    ch->pending_cmd = nullptr;
    mask_set(g_st.cmd_pending_mask, ch->ch_id, false);
    // Open commands are sent from kOpening alone, so another state at completion means the
    // handshake is broken.
    if (ch->local_state != kOpening)
      BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: channel local state is invalid! ch=0x%08X, state=%d, cmd=%d.", bdx_p(ch),
                (int)ch->local_state, (int)h.cmd);
    ch->local_state = kOpened;
    // The far side may have closed while the open frame was in flight. The local side still counts
    // as opened, but the client hears of an open only when both ends are.
    if (ch->remote_state == kOpened) {
      event = true;
      size = ch->remote_max_rx_buf_size;
      cb = ch->event_cb;
      priv = ch->priv;
    }
  }
  bdx_free(const_cast<uint8_t *>(hdr));
  tx_bufdesc_put(d);
  // size lives on this stack frame, so the client must copy the value during the call.
  if (event && cb) cb(ch, priv, BAM_DMUX_EVENT_OPEN, &size);
}

// Copies the descriptor's fields before tx_bufdesc_put wipes them. The descriptor is back on the
// free list before the client is called, so a send from inside the callback can use it.
void data_tx_done(bam_dmux_bufdesc *d) {
  bam_dmux_channel *ch = d->ch;
  void *priv, *cookie = d->cookie;
  uint8_t *buf = d->buf_va;
  const uint16_t len = d->buf_len;
  bam_dmux_tx_done_cb cb;
  {
    zelt_pimutex_guard g(ch->mutex);
    priv = ch->priv;
    cb = ch->tx_done_cb;
    ch->tx_pending--;
  }
  tx_bufdesc_put(d);
  // The length reported is that of the whole frame: a 100-byte payload comes back as 108, with buf
  // at the headroom where the header was written.
  if (cb) cb(ch, priv, cookie, buf, len, 0);
}

// ---- receive ---------------------------------------------------------------------------
void bam_dmux_rx_buf_submit(bam_dmux_bufdesc *d) {
  // Held over both the list push and the pipe submit. Two threads returning buffers could
  // otherwise list them in one order and post them in the other, and bam_dmux_rx_complete stops
  // the system when the completed buffer is not the head.
  zelt_pimutex_guard g(g_core.mutex);
  // Done even when the BAM is off: the buffer then counts as idle, and the next enable posts it.
  d->ch = nullptr;
  if (g_st.bam_state == 0) {
    BDX_INFO("ERR:CORE:%d:0x%X: RX buffer descriptor submit failed due to BAM not ready!bam_state=%d, local_vote=%d, remote_power=%d",
             (int)g_st.bam_state, (int)g_st.local_vote, (int)g_st.remote_power);
    return;
  }
  // The fill has to precede the submit, which cleans the cache and gives the buffer to the
  // hardware.
  std::memset(d->buf_va, kRxIdleFill, BAM_DMUX_HDR_SIZE);
  g_core.rx_list.push(d);
  if (!bdx_buf_submit(BdxDir::kRx, d->buf_va, d->buf_pa, d->buf_len, d))
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: RX buffer descriptor submit failed!");
}

// The far side's half of the handshake. A channel nobody here has opened gets a record without
// callbacks, which a later bam_dmux_open fills in.
void rx_open(const bam_dmux_hdr &h) {
  bam_dmux_channel *ch = channel_find_or_alloc(h.ch_id);
  zelt_pimutex_guard g(ch->mutex);
  if (ch->remote_state == kOpened)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Channel is already opened from remote!  ch_id=%d, ch=0x%08X.", (int)h.ch_id,
              bdx_p(ch));
  ch->remote_state = kOpened;
  if (h.cmd == BAM_DMUX_CMD_OPEN) {
    ch->a2_pc_allowed = 1;
  } else {
    // An open that keeps power stops the idle withdrawal for the whole link, not just this
    // channel. The core mutex is taken inside the channel mutex, the nesting used throughout this
    // code.
    ch->a2_pc_allowed = 0;
    zelt_pimutex_guard gc(g_core.mutex);
    g_st.a2_pc_enabled = 0;
    inactivity_stop();
  }
  if (h.cmd_opts & BAM_DMUX_OPT_SIZE_ANNOUNCED) {
    ch->rx_size_announced = 1;
    ch->remote_max_rx_buf_size = (uint16_t)bam_dmux_announced_size(h.cmd_opts);
  }
  // This side's open frame goes out only once the far side has opened. If the client came first it
  // is sent here, otherwise bam_dmux_open sends it.
  if (ch->local_state == kOpening) bam_dmux_tx_cmd(ch, h.cmd, open_opts(ch));
}

void rx_close(const bam_dmux_hdr &h) {
  bam_dmux_channel *ch = channel_get(h.ch_id);
  if (ch == nullptr)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Channel is already closed from remote!  ch_id=%d, bam_dmux_channels[ch_id]=0x%08X.",
              (int)h.ch_id, 0u);
  zelt_pimutex_guard g(ch->mutex);
  if (ch->remote_state == kClosed)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Channel is already closed from remote!  ch_id=%d, ch=0x%08X.", (int)h.ch_id,
              bdx_p(ch));
  ch->remote_state = kClosed;
  // With no local user left the record goes away. Its table entry is cleared before the mutex is
  // released, so later lookups no longer find it.
  if (ch->local_state == kClosed) {
    ch->priv = nullptr;
    ch->event_cb = nullptr;
    ch->tx_done_cb = nullptr;
    ch->rx_cb = nullptr;
    {
      zelt_pimutex_guard gc(g_core.mutex);
      g_core.channels[h.ch_id] = nullptr;
    }
    g.unlock();
    zelt_pimutex_destroy(&ch->mutex);
    bdx_free(ch);
    return;
  }
  // The unsent open is discarded while the local state stays kOpening, so the next open from the
  // far side makes a new one.
  if (ch->local_state == kOpening && ch->pending_cmd) {
    bdx_free(ch->pending_cmd);
    ch->pending_cmd = nullptr;
    mask_set(g_st.cmd_pending_mask, ch->ch_id, false);
  }
  auto cb = ch->event_cb;
  void *priv = ch->priv;
  g.unlock();
  if (cb) cb(ch, priv, BAM_DMUX_EVENT_REMOTE_CLOSE, nullptr);
}

// Takes charge of the descriptor: it either posts the buffer again or hands it to the client, and
// the caller must not touch it afterwards.
void rx_data(bam_dmux_bufdesc *d, bam_dmux_hdr h, uint16_t size) {
  // This length value means the payload runs to the end of the transfer: 1508 bytes received give
  // 1500. A transfer of just the header gives 0 and is dropped below.
  if (h.len == BAM_DMUX_LEN_REST) h.len = (uint16_t)(size - BAM_DMUX_HDR_SIZE);
  // A length of 100 just fits a 108-byte transfer; 101 would need 109 and is dropped.
  if (h.len == 0 || (uint32_t)h.len + BAM_DMUX_HDR_SIZE > size) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid data length! ch_id=%d, bufdesc=0x%08X, len=%d, size=%d.", (int)h.ch_id, bdx_p(d),
             (int)h.len, (int)size);
    g_st.stats.rx_dropped++;
    bam_dmux_rx_buf_submit(d);
    return;
  }
  bam_dmux_channel *ch = channel_get(h.ch_id);
  if (ch == nullptr) {
    BDX_INFO("ERR:CORE:%d:0x%X: Channel is not opened!  ch_id=%d, bam_dmux_channels[ch_id]=0x%08X.", (int)h.ch_id, 0u);
    g_st.stats.rx_dropped++;
    bam_dmux_rx_buf_submit(d);
    return;
  }
  zelt_pimutex_guard g(ch->mutex);
  if (ch->local_state != kOpened || ch->remote_state != kOpened || ch->rx_cb == nullptr) {
    BDX_INFO("ERR:CORE:%d:0x%X: Channel is not opened completely! ch_id=%d, ch=0x%08X, local_state = %d, remote_state=%d.",
             (int)h.ch_id, bdx_p(ch), (int)ch->local_state, (int)ch->remote_state);
    g.unlock();
    g_st.stats.rx_dropped++;
    bam_dmux_rx_buf_submit(d);
    return;
  }
  // Marks the buffer as held by this client; bam_dmux_rx_done accepts the token only from the same
  // channel.
  d->ch = ch;
  ch->rx_held++;
  ch->rx_count++;
  auto cb = ch->rx_cb;
  void *priv = ch->priv;
  // The client may return the buffer from inside the callback, and bam_dmux_rx_done takes this
  // mutex.
  g.unlock();
  g_st.stats.rx_frames++;
  cb(ch, priv, d, d->buf_va + BAM_DMUX_HDR_SIZE, h.len);
}

// ---- the BAM on and off (core mutex held) ------------------------------------------------
void bam_dmux_enable_bam() {
  g_st.bam_state = 1;
  g_st.stats.bam_enables++;
  // The driver, the pipes and the receive buffers are set up on the first enable and kept; later
  // enables reset the BAM and turn the pipes on again.
  if (!g_st.bam_inited) {
    g_st.bam_inited = 1;
    bdx_bam_init();
    bdx_pipes_init();
    bdx_pipes_enable();
    for (uint32_t i = 0; i < kRxDescs; i++) {
      g_st.rx_raw[i] = static_cast<uint8_t *>(BDX_CALLOC(1, kRxBufAlloc));
      // Rounds up to the next multiple of 64: 0x1010 becomes 0x1040, and an aligned address stays
      // as it is.
      const uintptr_t a = (reinterpret_cast<uintptr_t>(g_st.rx_raw[i]) + kRxBufAlign - 1) & ~(uintptr_t)(kRxBufAlign - 1);
      bam_dmux_bufdesc &d = g_st.rx_descs[i];
      d.buf_va = reinterpret_cast<uint8_t *>(a);
      d.buf_len = kRxBufLen;
      d.buf_pa = bdx_phys(d.buf_va);
    }
  } else {
    bdx_bam_reset();
    bdx_pipes_enable();
  }
  g_core.rx_list.clear();
  for (uint32_t i = 0; i < kRxDescs; i++) {
    bam_dmux_bufdesc *d = &g_st.rx_descs[i];
    // The client is still reading this buffer, so it stays out of the pipe; its bam_dmux_rx_done
    // posts it later.
    if (d->ch != nullptr) {
      BDX_INFO("WRN:CORE:%d:0x%X: Client not yet did rx_done! bufdesc=0x%08X, ch=0x%08Xch_id=%d.", bdx_p(d), bdx_p(d->ch),
               (int)d->ch->ch_id);
      continue;
    }
    d->cookie = d;
    d->status = 0;
    std::memset(d->buf_va, kRxEnableFill, BAM_DMUX_HDR_SIZE);
    g_core.rx_list.push(d);
    if (!bdx_buf_submit(BdxDir::kRx, d->buf_va, d->buf_pa, d->buf_len, d))
      BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: RX Bufdesc submit failed! bufdesc=0x%08X,buf_va=0x%08X, buf_pa=0x%08X, buf_len=%d.",
                bdx_p(d), bdx_p(d->buf_va), d->buf_pa, (int)d->buf_len);
  }
  // The A2 coming on raises a vote even with nothing to send. No completion would then start the
  // countdown, so it starts here.
  if (g_core.tx_free.count == kTxDescs && g_st.a2_pc_enabled) inactivity_restart();
}

// Leaves rx_list as it stands, since the next enable clears and rebuilds it. With bam_state at 0,
// returned receive buffers stay idle.
void disable_bam() {
  g_st.bam_state = 0;
  if (g_st.bam_inited) {
    bdx_pipes_disable();
    bdx_bam_reset();
  }
}

void inactivity_cb(timer_cb_data_type) {
  zelt_pimutex_guard g(g_core.mutex);
  if (!g_core.inactivity_armed) return;  // stopped after it fired
  g_core.inactivity_armed = false;
  // Restarted meanwhile: 500 ms from the last restart.
  const uint64_t since = bdx_now_ticks() - g_core.inactivity_mark;
  const uint64_t full = (uint64_t)kInactivityMs * bdx_ticks_per_ms();
  // If the timer was armed at 0 ms and restarted at 300 ms, the expiry at 500 ms finds 200 ms
  // elapsed and arms it for the remaining 300.
  if (since < full && g_st.a2_pc_enabled) {
    g_core.inactivity_armed = true;
    // Rounded up to whole milliseconds, so the timer does not expire before the full interval:
    // 300.2 ms left arms it for 301.
    bdx_timer_start(&g_core.inactivity, (uint32_t)((full - since + bdx_ticks_per_ms() - 1) / bdx_ticks_per_ms()));
    return;
  }
  // With frames still outstanding nothing happens here; the tx_bufdesc_put that completes the free
  // list starts the countdown again.
  if (g_core.tx_free.count == kTxDescs && g_st.local_vote == kPowerVoted) bam_dmux_power_request(false);
}

void tell_power(uint8_t up) {
  for (uint8_t i = 0; i < BAM_DMUX_NUM_CHANNELS; i++) {
    bam_dmux_channel *ch = channel_get(i);
    if (ch == nullptr) continue;
    zelt_pimutex_guard g(ch->mutex);
    if (ch->local_state == kClosed || !ch->event_cb) continue;
    auto cb = ch->event_cb;
    void *priv = ch->priv;
    g.unlock();
    cb(ch, priv, BAM_DMUX_EVENT_POWER, &up);
  }
}

// Called with the core mutex released, because sending takes a channel mutex first and the core
// mutex inside it. Queued frames go before the channel's pending command.
void flush_all() {
  for (uint8_t i = 0; i < BAM_DMUX_NUM_CHANNELS; i++) {
    bam_dmux_channel *ch = channel_get(i);
    if (ch == nullptr) continue;
    zelt_pimutex_guard g(ch->mutex);
    tx_flush_channel(ch);
    if ((mask_get(g_st.cmd_pending_mask) & (1u << i)) && ch->pending_cmd) {
      mask_set(g_st.cmd_pending_mask, i, false);
      submit_pending_cmd(ch);
    }
  }
}

int bam_dmux_tx_data(bam_dmux_channel *ch, void *cookie, void *data, uint16_t len, bool reaped) {
  if (ch == nullptr || data == nullptr || len == 0) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid arguments! ch=0x%08X, data=0x%08X, data_len=%d.", bdx_p(ch), bdx_p(data), (int)len);
    return BAM_DMUX_EINVAL;
  }
  auto *buf = static_cast<uint8_t *>(data);
  // Assembled byte by byte, lowest first, so the buffer needs no alignment. The frame header
  // overwrites the signature, so a client must write it again before reusing a buffer.
  const uint32_t sig = (uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 | (uint32_t)buf[3] << 24;
  if (sig != BAM_DMUX_HEADROOM_SIG) {
    BDX_INFO("ERR:CORE:%d:0x%X: No headroom is reserverd! resv_sig=0x%08X, expected_sig=0x%08X.", sig,
             (uint32_t)BAM_DMUX_HEADROOM_SIG);
    return BAM_DMUX_ENOSIG;
  }
  zelt_pimutex_guard g(ch->mutex);
  if (ch->local_state != kOpened || ch->remote_state != kOpened) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid channel state! local=%d, remote=%d.", (int)ch->local_state, (int)ch->remote_state);
    return BAM_DMUX_ESTATE;
  }
  // len counts the payload alone, which starts after the headroom at data.
  if (len > ch->remote_max_rx_buf_size) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid data length! remote_max_rx_buf_size=%d, data_len=%d.", (int)ch->remote_max_rx_buf_size,
             (int)len);
    return BAM_DMUX_EINVAL;
  }
  // bam_dmux_tx_data: the frame header goes into the headroom.
  const bam_dmux_hdr h{BAM_DMUX_MAGIC, 0, BAM_DMUX_CMD_DATA, 0, ch->ch_id, len};
  bam_dmux_hdr_put(buf, &h);
  if (!bam_dmux_tx_submit(ch, buf, (uint16_t)(len + BAM_DMUX_HDR_SIZE), data_tx_done, cookie, reaped)) {
    // A completion that returned a descriptor between the failed get and
    // this mark saw no blocked channel and will send no resume: with the
    // mark set, one more try either takes that descriptor or leaves the
    // resume to the next completion.
    ch->tx_blocked = 1;
    mask_set(g_st.tx_blocked_mask, ch->ch_id, true);
    if (!bam_dmux_tx_submit(ch, buf, (uint16_t)(len + BAM_DMUX_HDR_SIZE), data_tx_done, cookie, reaped)) {
      const uint32_t restored = BAM_DMUX_HEADROOM_SIG;  // the buffer stays the caller's, as it was
      for (int i = 0; i < 4; i++) buf[i] = (uint8_t)(restored >> (8 * i));
      g_st.stats.tx_blocked++;
      return BAM_DMUX_EBUSY;
    }
  }
  ch->tx_blocked = 0;
  mask_set(g_st.tx_blocked_mask, ch->ch_id, false);
  // Counting after the submit is enough: a completion that is already running waits for the
  // channel mutex before it decrements.
  ch->tx_pending++;
  ch->tx_count++;
  g_st.stats.tx_frames++;
  return BAM_DMUX_OK;
}

// The transmit and receive descriptors, zeroed; every transmit descriptor
// starts on the free list.
void bam_dmux_bufdescs_init() {
  g_st.tx_descs = static_cast<bam_dmux_bufdesc *>(BDX_CALLOC(kTxDescs, sizeof(bam_dmux_bufdesc)));
  g_st.rx_descs = static_cast<bam_dmux_bufdesc *>(BDX_CALLOC(kRxDescs, sizeof(bam_dmux_bufdesc)));
  g_core.tx_free.clear();
  g_core.rx_list.clear();
  for (uint32_t i = 0; i < kTxDescs; i++) g_core.tx_free.push(&g_st.tx_descs[i]);
}

}  // namespace

extern "C" {

void bam_dmux_init(void) {
  bdx_log_init();
  zelt_pimutex_init(&g_st.mask_mutex);
  g_st.bam_inited = g_st.bam_state = 0;
  g_st.local_vote = kPowerUnvoted;
  g_st.remote_power = kPowerOff;
  zelt_pimutex_init(&g_core.mutex);
  bdx_timer_def(&g_core.inactivity, inactivity_cb, 0);
  g_core.inactivity_armed = false;
  bam_dmux_bufdescs_init();
  for (auto &c : g_core.channels) c = nullptr;
  g_st.a2_pc_enabled = 1;
  // Comes last because power events enter bam_dmux_power_event, which uses the mutexes, lists and
  // channel table set up above.
  bam_dmux_power_init();
}

// Success means the opening has begun. The client may send once BAM_DMUX_EVENT_OPEN arrives, after
// both ends have opened.
int bam_dmux_open(uint8_t ch_id, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *handle) {
  if (ch_id >= BAM_DMUX_NUM_CHANNELS || !event_cb || !tx_done_cb || !rx_cb || !handle) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid arguments! channel_id=%d, event_cb=0x%08X, tx_done_cb=0x%08X, rx_cb=0x%08X, handle=0x%08X.",
             (int)ch_id, bdx_p((void *)event_cb), bdx_p((void *)tx_done_cb), bdx_p((void *)rx_cb), bdx_p(handle));
    return BAM_DMUX_EINVAL;
  }
  BDX_INFO("INFO:CORE:%d:0x%X: Channel is opening! channel_id=%d, priv=0x%08X, event_cb=0x%08X, tx_done_cb=0x%08X, rx_cb=0x%08X, handle=0x%08X.",
           (int)ch_id, bdx_p(priv), bdx_p((void *)event_cb), bdx_p((void *)tx_done_cb), bdx_p((void *)rx_cb), bdx_p(handle));
  bam_dmux_channel *ch = channel_find_or_alloc(ch_id);
  bool up;
  {
    zelt_pimutex_guard g(ch->mutex);
    if (ch->local_state != kClosed) {
      BDX_INFO("ERR:CORE:%d:0x%X: Channel is already opened! channel_id=%d, ch=0x%08X.", (int)ch_id, bdx_p(ch));
      return BAM_DMUX_ESTATE;
    }
    *handle = ch;
    ch->priv = priv;
    ch->event_cb = event_cb;
    ch->tx_done_cb = tx_done_cb;
    ch->rx_cb = rx_cb;
    ch->local_state = kOpening;
    if (ch->remote_state == kOpened)
      bam_dmux_tx_cmd(ch, ch->a2_pc_allowed ? BAM_DMUX_CMD_OPEN : BAM_DMUX_CMD_OPEN_KEEP_POWER, open_opts(ch));
    {
      // Sampled after local_state has left kClosed, so a power-up is not missed: one that comes
      // later reaches this channel through tell_power. A client may be told twice.
      zelt_pimutex_guard gc(g_core.mutex);
      up = g_st.local_vote == kPowerVoted && g_st.remote_power == kPowerOn;
    }
  }
  if (up) {
    uint8_t one = 1;
    event_cb(ch, priv, BAM_DMUX_EVENT_POWER, &one);
  }
  return BAM_DMUX_OK;
}

int bam_dmux_tx(bam_dmux_handle ch, void *cookie, void *data, uint16_t len) {
  return bam_dmux_tx_data(ch, cookie, data, len, false);
}

// Leaves the transmit completion interrupt as it is, so the caller must follow with
// bam_dmux_tx_reap or the completion may go unnoticed.
int bam_dmux_tx_reaped(bam_dmux_handle ch, void *cookie, void *data, uint16_t len) {
  return bam_dmux_tx_data(ch, cookie, data, len, true);
}

void bam_dmux_tx_reap(void) {
  {
    zelt_pimutex_guard g(g_core.mutex);
    // Before the first enable there is no pipe to walk. The mutex is released before the walk,
    // whose completions take it themselves and call clients.
    if (!g_st.bam_inited) return;
  }
  bdx_tx_reap();
}

int bam_dmux_rx_done(bam_dmux_handle ch, void *token) {
  auto *d = static_cast<bam_dmux_bufdesc *>(token);
  // Posting clears d->ch, so returning the same token twice is refused, as long as the buffer has
  // not been delivered again in between.
  if (ch == nullptr || d == nullptr || d->buf_va == nullptr || d->buf_len == 0 || d->ch != ch) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid arguments! ch=0x%08X, bufdesc=0x%08X.", bdx_p(ch), bdx_p(d));
    return BAM_DMUX_EINVAL;
  }
  {
    zelt_pimutex_guard g(ch->mutex);
    ch->rx_held--;
  }
  bam_dmux_rx_buf_submit(d);
  return BAM_DMUX_OK;
}

void bam_dmux_tx_complete(uint32_t pa, uint16_t size, void *desc) {
  auto *d = static_cast<bam_dmux_bufdesc *>(desc);
  if (d == nullptr || d->done_cb == nullptr || d->buf_va == nullptr || d->ch == nullptr || d->buf_pa != pa ||
      d->buf_len != size)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Invalid bufdesc! bufdesc=0x%08X.", bdx_p(d));
  d->status = 0;
  // The descriptor may be on the free list and already reused when this returns, so it is not
  // touched afterwards.
  d->done_cb(d);
  // Pending commands go first; blocked channels hear of the free descriptor
  // too, or a completion that found no command to send would leave them
  // waiting for a resume no later completion brings.
  if (mask_get(g_st.cmd_pending_mask) != 0) send_pending_cmds();
  if (mask_get(g_st.tx_blocked_mask) != 0) notify_blocked();
}

void bam_dmux_rx_complete(uint32_t pa, uint16_t size, void *desc) {
  auto *d = static_cast<bam_dmux_bufdesc *>(desc);
  if (d == nullptr || d->buf_va == nullptr || d->buf_pa != pa || size < BAM_DMUX_HDR_SIZE)
    BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Invalid bufdesc! bufdesc=0x%08X.", bdx_p(d));
  {
    zelt_pimutex_guard g(g_core.mutex);
    if (g_core.rx_list.head != d)
      BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Head bufdesc is not same as current one! bufdesc=0x%08X, head_bufdesc=0x%08X.",
                bdx_p(d), bdx_p(g_core.rx_list.head));
    g_core.rx_list.unlink(d);
  }
  // Must come before the header is read, or the CPU could see the fill bytes still in its cache.
  bdx_cache_invalidate(d->buf_va, size);
  const bam_dmux_hdr h = bam_dmux_hdr_get(d->buf_va);
  if (h.magic != BAM_DMUX_MAGIC || h.ch_id >= BAM_DMUX_NUM_CHANNELS) {
    BDX_INFO("ERR:CORE:%d:0x%X: Invalid header! bufdesc=0x%08X, hdr=0x%08X, magic=0x%04X, channel_id=%d.", bdx_p(d),
             bdx_p(d->buf_va), (unsigned)h.magic, (int)h.ch_id);
    g_st.stats.rx_dropped++;
    bam_dmux_rx_buf_submit(d);
    return;
  }
  BDX_DBG("CORE:%d:0x%X: RX: cmd=%d, cmd_opts=0x%02X, ch_id=%d, pad=%d, len=%d", (int)h.cmd, (unsigned)h.cmd_opts,
          (int)h.ch_id, (int)h.pad, (int)h.len);
  switch (h.cmd) {
    // rx_data disposes of the buffer itself, hence the return; the command cases fall through to
    // the repost at the end.
    case BAM_DMUX_CMD_DATA: rx_data(d, h, size); return;
    case BAM_DMUX_CMD_OPEN:
    case BAM_DMUX_CMD_OPEN_KEEP_POWER: rx_open(h); break;
    case BAM_DMUX_CMD_CLOSE: rx_close(h); break;
    default:
      BDX_INFO("ERR:CORE:%d:0x%X: Invalid cmd! bufdesc=0x%08X, hdr=0x%08X, cmd=0x%02X.", bdx_p(d), bdx_p(d->buf_va),
               (unsigned)h.cmd);
      g_st.stats.rx_dropped++;
      break;
  }
  bam_dmux_rx_buf_submit(d);
}

void bam_dmux_power_event(uint32_t event) {
  // Acted on after the core mutex is released, since both walks take channel mutexes, which come
  // before the core mutex in the lock order.
  bool tell = false, flush = false;
  uint8_t up = 0;
  // The A2 going off ends the modem's transfers; the frames it already put
  // into receive buffers are taken before the pipes go down, or the reset
  // would post those buffers again unread. (Without the core mutex: the
  // receive path takes it, and the clients' locks, itself.)
  if (event == kEvPowerOff) {
    bool bam_up;
    {
      zelt_pimutex_guard g(g_core.mutex);
      bam_up = g_st.bam_state == 1;
    }
    if (bam_up) bdx_rx_drain();
  }
  {
    zelt_pimutex_guard g(g_core.mutex);
    BDX_INFO("INFO:CORE:%d:0x%X: Power enter event=%s, local_state=%s, remote_state=%s.", event_name(event),
             vote_name(g_st.local_vote), power_name(g_st.remote_power));
    if (event == kEvPowerFatal) BDX_FATAL(BDX_FILE_CORE, "FATAL:CORE:%d:0x%X: Power fatal event! event=%d.", (int)event);
    // The four events handled below must therefore not be numbered above kEvPowerUnvoted.
    if (event > kEvPowerUnvoted) {
      BDX_INFO("ERR:CORE:%d:0x%X: Unknown Power event! event=%d.", (int)event);
      return;
    }
    // Repeated power changes and acknowledgements nobody asked for are ignored, which keeps
    // local_vote moving in its cycle of unvoted, voting, voted and unvoting.
    const bool unexpected = (event == kEvPowerOff && g_st.remote_power == kPowerOff) ||
                            (event == kEvPowerOn && g_st.remote_power == kPowerOn) ||
                            (event == kEvPowerUnvoted && g_st.local_vote != kPowerUnvoting) ||
                            (event == kEvPowerVoted && g_st.local_vote != kPowerVoting);
    if (unexpected) {
      BDX_INFO("ERR:CORE:%d:0x%X: Unexpected power event=%d, local_vote=%d, remote_power=%d.", (int)event,
               (int)g_st.local_vote, (int)g_st.remote_power);
      return;
    }
    switch (event) {
      case kEvPowerOff: g_st.remote_power = kPowerOff; break;
      case kEvPowerOn: g_st.remote_power = kPowerOn; break;
      case kEvPowerVoted: g_st.local_vote = kPowerVoted; break;
      case kEvPowerUnvoted: g_st.local_vote = kPowerUnvoted; break;
    }
    const bool waiting = g_core.tx_free.count < kTxDescs;
    if (g_st.remote_power == kPowerOn) {
      if (g_st.local_vote == kPowerVoted) {
        // The BAM stays enabled when the vote is withdrawn but the A2 stays on. A new
        // acknowledgement then finds bam_state at 1 and just flushes the queues, with no power
        // event to the clients.
        if (g_st.bam_state == 0) {
          bam_dmux_enable_bam();
          tell = true;
          up = 1;
        }
        flush = true;
      } else if (g_st.local_vote == kPowerUnvoted && (event == kEvPowerOn || (event == kEvPowerUnvoted && waiting))) {
        // A withdrawal acknowledged while frames wait (queued after it
        // started) votes again at once: the A2 may stay on unvoted, and
        // nothing else would send them.
        bam_dmux_power_request(true);
      }
    } else if (event == kEvPowerOff) {
      if (g_st.bam_state == 1) {
        disable_bam();
        tell = true;
        up = 0;
      }
      // Frames are still outstanding, so the vote goes up again to bring the A2 back for them.
      if (waiting && g_st.local_vote == kPowerUnvoted) bam_dmux_power_request(true);
    }
    BDX_INFO("INFO:CORE:%d:0x%X: Power exit event=%s, local_state=%s, remote_state=%s tx_flush=%d.", event_name(event),
             vote_name(g_st.local_vote), power_name(g_st.remote_power), flush ? 1 : 0);
  }
  if (tell) tell_power(up);
  if (flush) flush_all();
}

void bam_dmux_stats_get(bam_dmux_stats *out) {
  if (out == nullptr) return;
  zelt_pimutex_guard g(g_core.mutex);
  *out = g_st.stats;
  // Must follow the structure copy, which would otherwise overwrite these two counters; they are
  // kept with the receive scheduling.
  bdx_rx_sched_stats(&out->rx_polled, &out->rx_poll_handoffs);
  out->local_vote = g_st.local_vote;
  out->remote_power = g_st.remote_power;
  out->bam_state = g_st.bam_state;
}

}  // extern "C"
