// Shared-memory channels: the stream engine (reads and writes between the
// client's buffers and the rings, flush, drain), the channel state machine,
// the tracking of the other side's state and signals, the processing of a
// channel in its context, and the opening of a channel in stream mode.
// Ownership and locking are written at the top of smd.cpp.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "memheap.h"
#include "smd_internal.h"

namespace smd_internal {

// ---- the stream engine ----------------------------------------------------

void next_tx(smd_stream_info_type *c) {
  // Asking again also tells the client that its last buffer is used up, which the loopback client
  // relies on. Empty buffers are passed over, so tx_buf ends up null or with at least one byte.
  c->tx_buf = nullptr;
  c->tx_left = 0;
  uint8_t *b = nullptr;
  uint32_t n = 0;
  while (c->client->get_tx(c, &b, &n))
    if (n > 0) {
      c->tx_buf = b;
      c->tx_left = n;
      return;
    }
}

void smd_stream_state_machine(smd_stream_info_type *c, int ev);

void stream_write(smd_stream_info_type *c) {
  if (c->tx_buf == nullptr) next_tx(c);
  uint32_t r = c->mine.get(SMD_H_READ_INDEX);
  check_index(r, c->fifo, 230);
  // With nothing to send, a flush ends only when the reader has caught up with write_idx. The
  // event may free the channel, so c is not used after it.
  if (c->tx_buf == nullptr) {
    if (my_state(c) == SMD_SS_FLUSHING && r == c->write_idx) smd_stream_state_machine(c, kEvFlushDone);
    return;
  }
  bool wrote = false;
  uint32_t used = (c->write_idx + c->fifo - r) % c->fifo;
  // The fill must stay below the ring size, because equal indexes mean empty. With fifo 1024,
  // write_idx 10 and r 1000, used is 34; a max_fill of 1020 leaves room for 986.
  while (used < c->max_fill && c->tx_buf) {
    if (c->tx_fc) {
      // Storing a lowered CTS makes its later rise a change for track_signals, which then kicks
      // the write; the rest of the buffer waits in tx_buf.
      c->sigs[1] = c->other.get(SMD_H_CTS);
      if (!c->sigs[1]) break;
    }
    uint32_t n = c->max_fill - used;
    if (n > c->tx_left) n = c->tx_left;
    // A copy past the ring's end goes on at its start: with fifo 1024, write_idx 1000 and n 100,
    // 24 bytes go to the end, 76 to the start, and write_idx becomes 76.
    const uint32_t first = n < c->fifo - c->write_idx ? n : c->fifo - c->write_idx;
    std::memcpy(c->tx_ring + c->write_idx, c->tx_buf, first);
    if (n > first) std::memcpy(c->tx_ring, c->tx_buf + first, n - first);
    c->write_idx = (c->write_idx + n) % c->fifo;
    // The bytes must be in the ring before the index that announces them, or the reader could take
    // stale ones.
    smem_memory_barrier();
    c->mine.set(SMD_H_WRITE_INDEX, c->write_idx);
    wrote = true;
    c->tx_buf += n;
    c->tx_left -= n;
    if (c->tx_left == 0) next_tx(c);
    // 0 asks the reader to notify when it consumes, the rule consumed_notify follows for the other
    // direction.
    if (c->tx_buf) c->mine.set(SMD_H_FBLOCKREADINTR, 0);
    r = c->mine.get(SMD_H_READ_INDEX);
    check_index(r, c->fifo, 262);
    used = (c->write_idx + c->fifo - r) % c->fifo;
  }
  // A flush needs the reader's notice, since a later write call has to find the ring empty.
  // Otherwise, with nothing left to send, the reader need not notify.
  if (my_state(c) == SMD_SS_FLUSHING) c->mine.set(SMD_H_FBLOCKREADINTR, 0);
  else if (c->tx_buf == nullptr) c->mine.set(SMD_H_FBLOCKREADINTR, 1);
  if (wrote) {
    c->mine.set(SMD_H_FHEAD, 1);
    smd_notify(c);
  }
}

void consumed_notify(smd_stream_info_type *c) {
  if (c->other.get(SMD_H_FBLOCKREADINTR) != 0) return;
  c->mine.set(SMD_H_FTAIL, 1);
  smd_notify(c);
}

void stream_read(smd_stream_info_type *c) {
  if (c->rx_fc && c->mine.get(SMD_H_CTS) == 0) return;
  // Nothing is read while ioctls are pending. process clears fHEAD before it reads, so the flag is
  // set again here and the next process comes back to the data.
  if (__atomic_load_n(&c->pending_ioctls, __ATOMIC_ACQUIRE)) {
    c->other.set(SMD_H_FHEAD, 1);
    return;
  }
  uint32_t w = c->other.get(SMD_H_WRITE_INDEX);
  check_index(w, c->fifo, 290);
  check_index(c->read_idx, c->fifo, 291);
  bool consumed = false;
  while (w != c->read_idx) {
    const uint32_t avail = (w + c->fifo - c->read_idx) % c->fifo;
    if (c->rx_buf == nullptr) {
      // A filled count of 0 only asks for a buffer. If the client gives none, flow control leaves
      // the data in the ring; without flow control it is dropped.
      c->client->rx_deliver(c, 0, &c->rx_buf, &c->rx_size);
      c->rx_free = c->rx_buf ? c->rx_size : 0;
    }
    if (c->rx_buf == nullptr) {
      if (c->rx_fc) break;
      // Nobody takes the data: it is dropped.
      c->read_idx = w;
      c->other.set(SMD_H_READ_INDEX, c->read_idx);
      consumed = true;
      break;
    }
    uint32_t n = avail < c->rx_free ? avail : c->rx_free;
    // A partly filled buffer is continued: with rx_size 100 and rx_free 40, the next byte goes to
    // offset 60.
    uint8_t *dst = c->rx_buf + (c->rx_size - c->rx_free);
    const uint32_t first = n < c->fifo - c->read_idx ? n : c->fifo - c->read_idx;
    std::memcpy(dst, c->rx_ring + c->read_idx, first);
    if (n > first) std::memcpy(dst + first, c->rx_ring, n - first);
    c->read_idx = (c->read_idx + n) % c->fifo;
    // The copy must be over before the index moves, for the writer may then reuse the room.
    smem_memory_barrier();
    c->other.set(SMD_H_READ_INDEX, c->read_idx);
    consumed = true;
    c->rx_free -= n;
    // Without fill_completely the client gets whatever one pass copied; with it, a partly filled
    // buffer stays in rx_buf across calls until rx_free is 0. The same rx_deliver call may bring
    // the next buffer.
    if (!c->fill_completely || c->rx_free == 0) {
      const uint32_t filled = c->rx_size - c->rx_free;
      c->rx_buf = nullptr;
      c->client->rx_deliver(c, filled, &c->rx_buf, &c->rx_size);
      c->rx_free = c->rx_buf ? c->rx_size : 0;
    }
    w = c->other.get(SMD_H_WRITE_INDEX);
    check_index(w, c->fifo, 325);
  }
  if (consumed) consumed_notify(c);
}

// Each kick is cleared before its operation, because the operation may raise one itself: lb_get_tx
// sets read_kick during a write, and the loop then reads. A write can also complete a flush and
// the close waiting on it, hence the test of alive each round.
void run_kicks(smd_stream_info_type *c) {
  while (c->alive && (c->read_kick || c->write_kick)) {
    if (c->write_kick) {
      c->write_kick = false;
      c->ops->write(c);
    }
    if (c->read_kick) {
      c->read_kick = false;
      c->ops->read(c);
    }
  }
}

// Clears the two indexes this side writes: its write index in its own half and its read index in
// the other's.
void stream_reset(smd_stream_info_type *c) {
  c->write_idx = 0;
  c->read_idx = 0;
  c->mine.set(SMD_H_WRITE_INDEX, 0);
  c->other.set(SMD_H_READ_INDEX, 0);
  c->tx_buf = nullptr;
  c->tx_left = 0;
  if (c->mode == SMD_MODE_PACKET) {
    // The packet engine starts over at a header; its reset routine hears.
    const smd_value_cb cb = c->pkt.reset_cb;
    void *arg = c->pkt.reset_arg;
    std::memset(&c->pkt, 0, sizeof c->pkt);
    c->pkt.reset_cb = cb;
    c->pkt.reset_arg = arg;
    if (cb) cb(arg, 0);
  }
}

// Flush: done at once when nothing waits, else the flush event.
void stream_flush(smd_stream_info_type *c) {
  const uint32_t r = c->mine.get(SMD_H_READ_INDEX);
  // With bytes in the ring or in tx_buf, the state machine waits for the reader. Otherwise the
  // client is asked once more, and if it has nothing the callback runs here without a change of
  // state.
  if (r != c->write_idx || c->tx_buf) return smd_stream_state_machine(c, kEvFlush);
  next_tx(c);
  if (c->tx_buf) return smd_stream_state_machine(c, kEvFlush);
  if (c->flushed_cb) c->flushed_cb(c->flushed_arg, kEvFlushDone);
}

void stream_drain(smd_stream_info_type *c) {
  next_tx(c);
  while (c->tx_buf) next_tx(c);
}

void signal_cb(smd_value_cb cb, void *arg, uint32_t v) {
  if (cb) cb(arg, v);
}

void stream_dtr_drop(smd_stream_info_type *c) {
  c->sigs[0] = 0;
  c->ops->dtr_changed(c);
  signal_cb(c->dtr_cb, nullptr, 0);
  signal_cb(c->dtr_arg_cb, c->dtr_cb_arg, 0);
}

void nothing(smd_stream_info_type *) {}
uint32_t stream_take_tx(smd_stream_info_type *c) { return c->tx_left; }
uint32_t stream_take_rx(smd_stream_info_type *c) { return c->rx_buf ? c->rx_free : 0; }
void client_opened(smd_stream_info_type *c) {
  if (c->client->opened) c->client->opened(c);
}

const ModeOps kStreamOps = {stream_reset, stream_read,  stream_write,  stream_flush,   nothing,       stream_drain,
                            nullptr,      client_opened, stream_dtr_drop, stream_take_tx, stream_take_rx};

// Must run before set_state publishes OPENING, or the other side could act on old indexes and
// flags. It also puts a lowered max_fill back to fifo - 4.
void reset_tx(smd_stream_info_type *c) {
  c->ops->reset(c);
  c->max_fill = c->fifo - 4;
  c->mine.set(SMD_H_FHEAD, 0);
  c->mine.set(SMD_H_FTAIL, 0);
  c->mine.set(SMD_H_FSTATE, 0);
}

void set_state(smd_stream_info_type *c, uint32_t s) { c->mine.set(SMD_H_STATE, s); }

void opened(smd_stream_info_type *c) {
  if (c->ops->opened) c->ops->opened(c);
}

// The channel's close is complete: its closed callback, then the object
// goes back to the free list.
void finish(smd_stream_info_type *c) {
  // Copied out first, because the object may be reused once free_chan has returned it.
  const smd_done_cb cb = c->closed_cb;
  void *arg = c->closed_arg;
  free_chan(c);
  if (cb) cb(arg, 0);
}

// Close: this side's half goes to 0; the object goes once both are closed.
// Returns true when the channel object was freed.
bool close_half(smd_stream_info_type *c) {
  set_state(c, SMD_SS_CLOSED);
  c->mine.clear_signals_and_flags();
  c->mine.set(SMD_H_FSTATE, 1);
  smd_notify(c);
  // In the states tested here the other side does not hold this connection open, so the object can
  // go now. Otherwise it stays in CLOSED until kEvRemoteClose finishes it. After a true result the
  // caller must not touch c.
  const uint32_t r = remote_state(c);
  if (r == SMD_SS_CLOSED || r == SMD_SS_OPENING || r == SMD_SS_CLOSING) {
    finish(c);
    return true;
  }
  return false;
}

void flushed(smd_stream_info_type *c, uint32_t ev) {
  if (c->flushed_cb) c->flushed_cb(c->flushed_arg, ev);
}

void smd_stream_state_machine(smd_stream_info_type *c, int ev) {
  bool freed = false;
  while (ev >= 0 && !freed) {
    const int e = ev;
    ev = -1;
    if (e == kEvRemoteClose && c->ops->remote_closed) c->ops->remote_closed(c);
    switch (my_state(c)) {
      case SMD_SS_CLOSED:
        if (e == kEvLocalOpen) {
          list_add(c);
          const uint32_t r = remote_state(c);
          if (r != SMD_SS_OPENED) {
            reset_tx(c);
            set_state(c, SMD_SS_OPENING);
            // The other side is already open. last_remote was set from its state at creation, so
            // track_remote would see no change; the event is made here and completes the open in
            // the same call.
            if (r != SMD_SS_CLOSED && r != SMD_SS_CLOSING && r != SMD_SS_RESET) ev = kEvRemoteOpen;
          } else {
            c->open_pending = true;  // left over from before: wait for it to close
          }
        } else if (e == kEvRemoteClose) {
          if (c->open_pending) {
            c->open_pending = false;
            ev = kEvLocalOpen;
          } else {
            finish(c);
            freed = true;
          }
        }
        break;
      case SMD_SS_OPENING:
        if (e == kEvLocalClose) {
          freed = close_half(c);
        } else if (e == kEvRemoteOpen) {
          set_state(c, c->flush_requested ? SMD_SS_FLUSHING : SMD_SS_OPENED);
          if (!c->flush_requested) opened(c);
          // Buffers or bytes may already wait in both directions. In FLUSHING the write kick also
          // finds a ring that is already empty and ends the flush.
          c->read_kick = c->write_kick = true;
        } else if (e == kEvFlush) {
          c->flush_requested = true;
        }
        break;
      case SMD_SS_OPENED:
        if (e == kEvLocalClose) freed = close_half(c);
        else if (e == kEvRemoteClose) set_state(c, SMD_SS_CLOSING);
        else if (e == kEvFlush) {
          set_state(c, SMD_SS_FLUSHING);
          c->mine.set(SMD_H_FBLOCKREADINTR, 0);
        }
        break;
      case SMD_SS_FLUSHING:
        if (e == kEvLocalClose) {
          // The close waits for the flush, whose end calls close_half below.
          c->close_requested = true;
        } else if (e == kEvRemoteClose || e == kEvFlushDone) {
          c->flush_requested = false;
          flushed(c, (uint32_t)e);
          if (c->close_requested) freed = close_half(c);
          else if (e == kEvRemoteClose) set_state(c, SMD_SS_CLOSING);
          else {
            set_state(c, SMD_SS_OPENED);
            opened(c);
          }
        }
        break;
      case SMD_SS_CLOSING:
        if (e == kEvLocalClose) {
          freed = close_half(c);
        } else if (e == kEvRemoteOpen || e == kEvRemoteReopen) {
          // A channel in CLOSING keeps its object for this: the indexes start over at 0, and the
          // follow-up event completes the open in the same call.
          reset_tx(c);
          set_state(c, SMD_SS_OPENING);
          ev = kEvRemoteOpen;
        } else if (e == kEvFlush) {
          flushed(c, kEvFlush);
        }
        break;
      default:
        ERR_FATAL_AT(kFile, 470, c->port, my_state(c), (uint32_t)e);
    }
  }
  if (freed || !c->alive) return;
  c->mine.set(SMD_H_FSTATE, 1);
  smd_notify(c);
}

void track_remote(smd_stream_info_type *c) {
  const uint32_t p = c->last_remote, n = remote_state(c);
  if (p == n) return;
  const uint32_t me = my_state(c);
  // The same change gives different events by this side's state: when the other side goes from
  // CLOSED to OPENING, a channel in CLOSING gets kEvRemoteReopen and one in OPENING gets
  // kEvRemoteOpen.
  const bool me_reset = me == SMD_SS_CLOSING || me == SMD_SS_RESET || me == SMD_SS_RESET_OPENING;
  const bool n_open = n >= SMD_SS_OPENING && n <= SMD_SS_FLUSHING;
  int ev = -1;
  if (n == SMD_SS_CLOSED || n == SMD_SS_CLOSING) ev = kEvRemoteClose;
  else if (p == SMD_SS_CLOSED) ev = n_open ? (me_reset ? kEvRemoteReopen : kEvRemoteOpen) : (n == SMD_SS_RESET_OPENING ? kEvRemoteClose : -1);
  else if (p == SMD_SS_OPENING) ev = (n == SMD_SS_OPENED || n == SMD_SS_FLUSHING) ? kEvRemoteOpen : -1;
  else if (p == SMD_SS_OPENED || p == SMD_SS_FLUSHING)
    ev = (n == SMD_SS_OPENED || n == SMD_SS_FLUSHING) ? (me_reset ? kEvRemoteReopen : kEvRemoteOpen) : -1;
  else if (p <= SMD_SS_RESET_OPENING) ev = n_open ? kEvRemoteOpen : -1;
  else ERR_FATAL_AT(kFile, 500, c->port, p, n);
  // Stored before the event is handled, because the event may free c.
  c->last_remote = n;
  if (ev >= 0) smd_stream_state_machine(c, ev);
}

// sigs holds the last values seen, in the order of offs, and only a change calls back. A rising
// CTS restarts the write that stream_write broke off.
void track_signals(smd_stream_info_type *c) {
  const uint32_t offs[4] = {SMD_H_DTR, SMD_H_CTS, SMD_H_CD, SMD_H_RI};
  for (uint32_t i = 0; i < 4; i++) {
    const uint8_t v = static_cast<uint8_t>(c->other.get(offs[i]));
    if (v == c->sigs[i]) continue;
    c->sigs[i] = v;
    switch (i) {
      case 0:
        c->ops->dtr_changed(c);
        signal_cb(c->dtr_cb, nullptr, v);
        signal_cb(c->dtr_arg_cb, c->dtr_cb_arg, v);
        break;
      case 1:
        signal_cb(c->cts_cb, c->cts_cb_arg, v);
        if (v && c->tx_fc) c->write_kick = true;
        break;
      case 2: signal_cb(c->cd_cb, c->cd_cb_arg, v); break;
      default: signal_cb(c->ri_cb, c->ri_cb_arg, v); break;
    }
  }
}

// Runs for every channel of a host that rang, in the channel's context.
void process(smd_stream_info_type *c) {
  const uint8_t fhead = c->other.get(SMD_H_FHEAD);
  const uint8_t ftail = c->other.get(SMD_H_FTAIL);
  const uint8_t fstate = c->other.get(SMD_H_FSTATE);
  if (fstate) {
    // Cleared before the state is read, so that a later change raises the flag again and is not
    // lost.
    c->other.set(SMD_H_FSTATE, 0);
    // An open side's signals come first, so the opened callback already finds them in sigs.
    // Otherwise the state goes first, and it may free the channel.
    if (remote_open(c)) {
      track_signals(c);
      track_remote(c);
    } else {
      track_remote(c);
      if (c->alive && remote_open(c)) track_signals(c);
    }
    if (!c->alive) return;
  }
  if (ftail && remote_open(c)) {
    c->other.set(SMD_H_FTAIL, 0);
    c->ops->write(c);
  } else if (!ftail && c->write_kick && c->drain_byte) {
    c->write_kick = false;
    if (remote_open(c)) c->ops->write(c);
    else c->ops->drain(c);
  }
  if (fhead && remote_open(c)) {
    c->other.set(SMD_H_FHEAD, 0);
    c->ops->read(c);
  }
  run_kicks(c);
}

void process_host(Context &x, uint32_t host) {
  for (auto *c = static_cast<smd_stream_info_type *>(smem_list_first(&x.chans[host])); c;) {
    // Fetched first, since process may free c.
    auto *next = static_cast<smd_stream_info_type *>(smem_list_next(&x.chans[host], c));
    process(c);
    c = next;
  }
}

// ---- opening --------------------------------------------------------------

smd_stream_info_type *new_chan() {
  zelt_pimutex_guard l(g.mutex);
  auto *c = static_cast<smd_stream_info_type *>(smem_list_first(&g.free_chans));
  if (c) smem_list_remove(&g.free_chans, c);
  else c = static_cast<smd_stream_info_type *>(zelt_malloc(sizeof(smd_stream_info_type)));
  if (c == nullptr) ERR_FATAL_AT(kFile, 560, 0, 0, 0);
  std::memset(c, 0, sizeof *c);
  return c;
}

smd_stream_info_type *smd_stream_open(smd_port_id_type port, uint32_t edge, const char *name, uint32_t fifo,
                                      uint32_t context, const Client *client, bool tx_fc, bool rx_fc,
                                      const ModeOps *ops, const smd_stream_client *user, LiteState *lite) {
  const uint32_t index = port & 0xFFu, host = (port >> 8) & 0xFFu;
  if (index >= SMD_CHANNELS || host >= SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, 570, port, 0, 0);
  // A port has one channel: a second open gets the existing object, and its other arguments are
  // ignored.
  if (smd_stream_info_type *open = g.by_port[host][index]) return open;
  const bool word = edge_word_format(edge);
  uint8_t *hdr = alloc_item(host, SMD_ITEM_HEADER_BASE + index, word ? SMD_HEADER_WORD_SIZE : SMD_HEADER_SIZE, true);
  uint32_t fsize = 0;
  uint8_t *ring = lookup_item(host, SMD_ITEM_FIFO_BASE + index, &fsize);
  // The item holds two rings of equal size, so one of 16384 bytes gives fifo 8192 even if 4096 was
  // asked for. The limits are checked afterwards and so cover an existing size too.
  if (ring && fsize != 2 * fifo) fifo = fsize / 2;  // the existing size wins
  if (fifo < SMD_FIFO_MIN || fifo > SMD_FIFO_MAX || fifo % 32) ERR_FATAL_AT(kFile, 578, port, fifo, 0);
  if (ring == nullptr) ring = alloc_item(host, SMD_ITEM_FIFO_BASE + index, 2 * fifo, true);
  smd_stream_info_type *c = new_chan();
  c->port = port;
  c->edge = edge;
  c->host = host;
  c->index = index;
  c->context = context;
  std::strncpy(c->name, name, SMD_NAME_SIZE - 1);
  c->fifo = fifo;
  const bool first = kEdges[edge][0] == 0;  // this processor is the edge's host 0
  edge_halves(edge, hdr, &c->mine, &c->other);
  c->tx_ring = first ? ring : ring + fifo;
  c->rx_ring = first ? ring + fifo : ring;
  c->tx_fc = tx_fc;
  c->rx_fc = rx_fc;
  c->max_fill = fifo - 4;
  c->client = client;
  c->ops = ops;
  if (user) c->user = *user;
  c->lite = lite;
  c->tx_fc_mode = tx_fc ? SMD_FC_ON : 0;
  c->rx_fc_mode = rx_fc ? SMD_FC_ON : 0;
  c->alive = true;
  c->last_remote = remote_state(c);
  // kEvLocalOpen is handled only in CLOSED, the state this zeroing leaves.
  std::memset(c->mine.base, 0, c->mine.size());
  {
    zelt_pimutex_guard l(g.mutex);
    g.by_port[host][index] = c;
  }
  smd_stream_state_machine(c, kEvLocalOpen);
  return c;
}

}  // namespace smd_internal
