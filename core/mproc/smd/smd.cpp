// Shared-memory channels (smd.h): allocation tables, the stream engine and
// its state machine, the contexts that serve channels, start-up and the
// loopback client.
//
// The light client operations are in smd_lite.cpp; what the two files
// share is smd_internal.h.
//
// Ownership and locking: a channel object is created by its open, lives on
// its (context, host) list and is served only in its context; it is freed
// to the free list when both sides have closed (its light-client record
// with it). Clients' callbacks run in the channel's context with no layer
// lock held; commands carry their requests there. A light client's own
// reads and writes take the channel's receive or transmit lock (leaves),
// and its write-space request the notify lock. The global mutex guards the
// command queues and free lists, the channel lists and the processing in
// the interrupt's deferred work. Allocation-table entries are read and
// changed under shared-memory lock 3. Each side writes only its own half
// (and the read index of the other's) and its own ring; every published
// index follows a memory barrier, and so does every interrupt.
#include "smd.h"

#include <algorithm>
#include <cstring>

#include "DDIIPCInt.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "smem_layout.h"
#include "smem_list.h"
#include "smd_internal.h"
#include "smsm.h"
#include "zelt.h"

namespace smd_internal {

constexpr const char *kTaskName = "smdtask";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCmdSignal = 0x2u;
constexpr uint32_t kHostSignalShift = 16;
constexpr uint32_t kVersionItem = 107, kVersion = 0x20000;
constexpr uint32_t kThreadStack = 4096;

// Events of the state machine.
constexpr int kEvLocalClose = 0, kEvLocalOpen = 1, kEvRemoteOpen = 2, kEvRemoteClose = 3, kEvFlush = 4,
              kEvFlushDone = 5, kEvRemoteReopen = 6;

struct HostIntr {
  uint32_t target;
  uint32_t out_irq;
  uint32_t in_line;
};
constexpr HostIntr kHosts[SMD_NUM_HOSTS] = {
    {kNone, kNone, kNone},
    {SMD_MODEM_OUT_TARGET, SMD_MODEM_OUT_INTERRUPT, SMD_MODEM_IN_IRQ},
    {6, 0, 188},
    {kNone, kNone, kNone},
    {9, 1, 174},
    {kNone, kNone, kNone},
    {8, 2, 202},
};
// Device "/core/mproc/smd", property "smd_intr_enabled": hosts 0, 1 and 6.
constexpr uint32_t kIntrEnabled = 0x43;
constexpr uint16_t kEdges[SMD_NUM_EDGES][2] = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4},
                                               {1, 4}, {2, 4}, {3, 4}, {0, 5}, {1, 5}, {2, 5}, {3, 5},
                                               {4, 5}, {0, 6}, {1, 6}, {2, 6}, {4, 6}};

bool host_enabled(uint32_t h) { return h < SMD_NUM_HOSTS && h != 0 && (kIntrEnabled & (1u << h)) && kHosts[h].target != kNone; }

struct Context {
  const char *name;
  smem_list_type queue;
  zelt_signal_t sig;
  smem_list_type chans[SMD_NUM_HOSTS];
  bool at_once;
};

struct Layer {
  zelt_mutex_t mutex;
  uint8_t *tables[SMD_NUM_HOSTS];
  smem_list_type free_cmds;
  smem_list_type free_chans;
  Cmd cmds[SMD_CMD_BUFFERS];
  Context ctx[kContexts];
  dsr_obj *dsr[SMD_NUM_HOSTS];
  smd_stream_info_type *by_port[SMD_NUM_HOSTS][SMD_CHANNELS];
  bool started;
};
Layer g;
DalIPCIntHandle *g_ipcint = nullptr;

void run_commands(Context &x);

// ---- shared memory ------------------------------------------------------

uint8_t *alloc_item(uint32_t host, uint32_t item, uint32_t size, bool must) {
  smem_alloc_params p{};
  p.remote_host = (uint16_t)host;
  p.smem_type = (uint16_t)item;
  p.size = size;
  p.flags = SMEM_FLAG_XPORT;
  const int32_t rc = smem_alloc_ex(&p);
  if (rc != SMEM_STATUS_SUCCESS || p.buffer == nullptr) {
    if (must) ERR_FATAL_AT(kFile, 140, host, item, (uint32_t)rc);
    return nullptr;
  }
  return static_cast<uint8_t *>(p.buffer);
}

uint8_t *lookup_item(uint32_t host, uint32_t item, uint32_t *size) {
  smem_alloc_params p{};
  p.remote_host = (uint16_t)host;
  p.smem_type = (uint16_t)item;
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS) return nullptr;
  if (size) *size = p.size;
  return static_cast<uint8_t *>(p.buffer);
}

void smd_send_interrupt(uint32_t host) {
  if (host >= SMD_NUM_HOSTS) return;  // nobody to ring
  if (kHosts[host].target == kNone) return;
  DalIPCInt_Trigger(g_ipcint, kHosts[host].target, kHosts[host].out_irq);
}

void smd_notify(smd_stream_info_type *c) {
  smem_memory_barrier();
  smd_send_interrupt(c->host);
}

void check_index(uint32_t v, uint32_t fifo, uint32_t line) {
  if (v >= fifo) ERR_FATAL_AT(kFile, line, v, fifo, 0);
}

// ---- channel lists ------------------------------------------------------

void list_add(smd_stream_info_type *c) {
  if (c->listed) return;
  zelt_pimutex_guard l(g.mutex);
  smem_list_append(&g.ctx[c->context].chans[c->host], c);
  c->listed = true;
}

void free_chan(smd_stream_info_type *c) {
  zelt_pimutex_guard l(g.mutex);
  if (c->listed) smem_list_remove(&g.ctx[c->context].chans[c->host], c);
  c->listed = false;
  c->alive = false;
  g.by_port[c->host][c->index] = nullptr;
  free_lite(c->lite);
  c->lite = nullptr;
  smem_list_append(&g.free_chans, c);
}

// ---- the stream engine ----------------------------------------------------

void next_tx(smd_stream_info_type *c) {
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
  uint32_t r = ld(c->mine + SMD_H_READ_INDEX);
  check_index(r, c->fifo, 230);
  if (c->tx_buf == nullptr) {
    if (my_state(c) == SMD_SS_FLUSHING && r == c->write_idx) smd_stream_state_machine(c, kEvFlushDone);
    return;
  }
  bool wrote = false;
  uint32_t used = (c->write_idx + c->fifo - r) % c->fifo;
  while (used < c->max_fill && c->tx_buf) {
    if (c->tx_fc) {
      c->sigs[1] = ldb(c->other, SMD_H_CTS);
      if (!c->sigs[1]) break;
    }
    uint32_t n = c->max_fill - used;
    if (n > c->tx_left) n = c->tx_left;
    const uint32_t first = n < c->fifo - c->write_idx ? n : c->fifo - c->write_idx;
    std::memcpy(c->tx_ring + c->write_idx, c->tx_buf, first);
    if (n > first) std::memcpy(c->tx_ring, c->tx_buf + first, n - first);
    c->write_idx = (c->write_idx + n) % c->fifo;
    smem_memory_barrier();
    st(c->mine + SMD_H_WRITE_INDEX, c->write_idx);
    wrote = true;
    c->tx_buf += n;
    c->tx_left -= n;
    if (c->tx_left == 0) next_tx(c);
    if (c->tx_buf) stb(c->mine, SMD_H_FBLOCKREADINTR, 0);
    r = ld(c->mine + SMD_H_READ_INDEX);
    check_index(r, c->fifo, 262);
    used = (c->write_idx + c->fifo - r) % c->fifo;
  }
  if (my_state(c) == SMD_SS_FLUSHING) stb(c->mine, SMD_H_FBLOCKREADINTR, 0);
  else if (c->tx_buf == nullptr) stb(c->mine, SMD_H_FBLOCKREADINTR, 1);
  if (wrote) {
    stb(c->mine, SMD_H_FHEAD, 1);
    smd_notify(c);
  }
}

void consumed_notify(smd_stream_info_type *c) {
  if (ldb(c->other, SMD_H_FBLOCKREADINTR) != 0) return;
  stb(c->mine, SMD_H_FTAIL, 1);
  smd_notify(c);
}

void stream_read(smd_stream_info_type *c) {
  if (c->rx_fc && ldb(c->mine, SMD_H_CTS) == 0) return;
  if (__atomic_load_n(&c->pending_ioctls, __ATOMIC_ACQUIRE)) {
    stb(c->other, SMD_H_FHEAD, 1);
    return;
  }
  uint32_t w = ld(c->other + SMD_H_WRITE_INDEX);
  check_index(w, c->fifo, 290);
  check_index(c->read_idx, c->fifo, 291);
  bool consumed = false;
  while (w != c->read_idx) {
    const uint32_t avail = (w + c->fifo - c->read_idx) % c->fifo;
    if (c->rx_buf == nullptr) {
      c->client->rx_deliver(c, 0, &c->rx_buf, &c->rx_size);
      c->rx_free = c->rx_buf ? c->rx_size : 0;
    }
    if (c->rx_buf == nullptr) {
      if (c->rx_fc) break;
      // Nobody takes the data: it is dropped.
      c->read_idx = w;
      st(c->other + SMD_H_READ_INDEX, c->read_idx);
      consumed = true;
      break;
    }
    uint32_t n = avail < c->rx_free ? avail : c->rx_free;
    uint8_t *dst = c->rx_buf + (c->rx_size - c->rx_free);
    const uint32_t first = n < c->fifo - c->read_idx ? n : c->fifo - c->read_idx;
    std::memcpy(dst, c->rx_ring + c->read_idx, first);
    if (n > first) std::memcpy(dst + first, c->rx_ring, n - first);
    c->read_idx = (c->read_idx + n) % c->fifo;
    smem_memory_barrier();
    st(c->other + SMD_H_READ_INDEX, c->read_idx);
    consumed = true;
    c->rx_free -= n;
    if (!c->fill_completely || c->rx_free == 0) {
      const uint32_t filled = c->rx_size - c->rx_free;
      c->rx_buf = nullptr;
      c->client->rx_deliver(c, filled, &c->rx_buf, &c->rx_size);
      c->rx_free = c->rx_buf ? c->rx_size : 0;
    }
    w = ld(c->other + SMD_H_WRITE_INDEX);
    check_index(w, c->fifo, 325);
  }
  if (consumed) consumed_notify(c);
}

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

void stream_reset(smd_stream_info_type *c) {
  c->write_idx = 0;
  c->read_idx = 0;
  st(c->mine + SMD_H_WRITE_INDEX, 0);
  st(c->other + SMD_H_READ_INDEX, 0);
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
  const uint32_t r = ld(c->mine + SMD_H_READ_INDEX);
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

void reset_tx(smd_stream_info_type *c) {
  c->ops->reset(c);
  c->max_fill = c->fifo - 4;
  stb(c->mine, SMD_H_FHEAD, 0);
  stb(c->mine, SMD_H_FTAIL, 0);
  stb(c->mine, SMD_H_FSTATE, 0);
}

void set_state(smd_stream_info_type *c, uint32_t s) { st(c->mine + SMD_H_STATE, s); }

void opened(smd_stream_info_type *c) {
  if (c->ops->opened) c->ops->opened(c);
}

// The channel's close is complete: its closed callback, then the object
// goes back to the free list.
void finish(smd_stream_info_type *c) {
  const smd_done_cb cb = c->closed_cb;
  void *arg = c->closed_arg;
  free_chan(c);
  if (cb) cb(arg, 0);
}

// Close: this side's half goes to 0; the object goes once both are closed.
// Returns true when the channel object was freed.
bool close_half(smd_stream_info_type *c) {
  set_state(c, SMD_SS_CLOSED);
  for (uint32_t off = SMD_H_DTR; off <= SMD_H_FBLOCKREADINTR; off++) stb(c->mine, off, 0);
  stb(c->mine, SMD_H_FSTATE, 1);
  smd_notify(c);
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
          stb(c->mine, SMD_H_FBLOCKREADINTR, 0);
        }
        break;
      case SMD_SS_FLUSHING:
        if (e == kEvLocalClose) {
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
  stb(c->mine, SMD_H_FSTATE, 1);
  smd_notify(c);
}

void track_remote(smd_stream_info_type *c) {
  const uint32_t p = c->last_remote, n = remote_state(c);
  if (p == n) return;
  const uint32_t me = my_state(c);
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
  c->last_remote = n;
  if (ev >= 0) smd_stream_state_machine(c, ev);
}

void track_signals(smd_stream_info_type *c) {
  const uint32_t offs[4] = {SMD_H_DTR, SMD_H_CTS, SMD_H_CD, SMD_H_RI};
  for (uint32_t i = 0; i < 4; i++) {
    const uint8_t v = ldb(c->other, offs[i]);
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
  const uint8_t fhead = ldb(c->other, SMD_H_FHEAD);
  const uint8_t ftail = ldb(c->other, SMD_H_FTAIL);
  const uint8_t fstate = ldb(c->other, SMD_H_FSTATE);
  if (fstate) {
    stb(c->other, SMD_H_FSTATE, 0);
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
    stb(c->other, SMD_H_FTAIL, 0);
    c->ops->write(c);
  } else if (!ftail && c->write_kick && c->drain_byte) {
    c->write_kick = false;
    if (remote_open(c)) c->ops->write(c);
    else c->ops->drain(c);
  }
  if (fhead && remote_open(c)) {
    stb(c->other, SMD_H_FHEAD, 0);
    c->ops->read(c);
  }
  run_kicks(c);
}

void process_host(Context &x, uint32_t host) {
  for (auto *c = static_cast<smd_stream_info_type *>(smem_list_first(&x.chans[host])); c;) {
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
                                      const ModeOps *ops = &kStreamOps, const smd_stream_client *user = nullptr,
                                      LiteState *lite = nullptr) {
  const uint32_t index = port & 0xFFu, host = (port >> 8) & 0xFFu;
  if (index >= SMD_CHANNELS || host >= SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, 570, port, 0, 0);
  if (smd_stream_info_type *open = g.by_port[host][index]) return open;
  uint8_t *hdr = alloc_item(host, SMD_ITEM_HEADER_BASE + index, SMD_HEADER_SIZE, true);
  uint32_t fsize = 0;
  uint8_t *ring = lookup_item(host, SMD_ITEM_FIFO_BASE + index, &fsize);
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
  c->mine = first ? hdr : hdr + SMD_HALF_SIZE;
  c->other = first ? hdr + SMD_HALF_SIZE : hdr;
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
  std::memset(c->mine, 0, SMD_HALF_SIZE);
  {
    zelt_pimutex_guard l(g.mutex);
    g.by_port[host][index] = c;
  }
  smd_stream_state_machine(c, kEvLocalOpen);
  return c;
}

// ---- the loopback client ------------------------------------------------

enum class Lb { kIdle, kRxOffered, kFilled, kTxOffered };
struct Loopback {
  uint8_t buf[SMD_LOOPBACK_CHUNK];
  Lb state = Lb::kIdle;
  uint32_t count = 0;
  uint32_t chunks = 0, bytes = 0;
  smd_stream_info_type *chan = nullptr;
};
Loopback g_lb;

bool lb_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  if (g_lb.state == Lb::kFilled) {
    g_lb.state = Lb::kTxOffered;
    *buf = g_lb.buf;
    *len = g_lb.count;
    return true;
  }
  if (g_lb.state == Lb::kTxOffered) {  // sent: offer it for receive again
    g_lb.state = Lb::kRxOffered;
    c->read_kick = true;
  }
  return false;
}

void lb_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  *buf = nullptr;
  *size = 0;
  if (filled == 0) {
    if (g_lb.state == Lb::kFilled) ERR_FATAL_AT(kFile, 650, c->port, 0, 0);
    if (g_lb.state == Lb::kIdle || g_lb.state == Lb::kRxOffered) {
      g_lb.state = Lb::kRxOffered;
      *buf = g_lb.buf;
      *size = sizeof g_lb.buf;
    }
    return;
  }
  g_lb.state = Lb::kFilled;
  g_lb.count = filled;
  g_lb.chunks++;
  g_lb.bytes += filled;
  stream_write(c);  // the write kick: send it back now
  if (g_lb.state == Lb::kRxOffered) {
    c->read_kick = false;  // the caller goes on reading into it
    *buf = g_lb.buf;
    *size = sizeof g_lb.buf;
  }
}

void lb_opened(smd_stream_info_type *c) {
  stb(c->mine, SMD_H_DTR, 1);
  stb(c->mine, SMD_H_CTS, 1);
}

const Client kLoopbackClient = {lb_get_tx, lb_rx_deliver, lb_opened};

void open_loopback() {
  const smd_port_id_type port = smd_alloc_channel(SMD_LOOPBACK_NAME, SMD_EDGE_APPS_MODEM, SMD_XFER_PACKET);
  smd_stream_info_type *c = g.by_port[(port >> 8) & 0xFF][port & 0xFF];
  if (c == nullptr) {
    g_lb.state = Lb::kIdle;
    c = smd_stream_open(port, SMD_EDGE_APPS_MODEM, SMD_LOOPBACK_NAME, SMD_LOOPBACK_FIFO, SMD_CONTEXT_TASK,
                        &kLoopbackClient, true, true);
  }
  g_lb.chan = c;
  if (c->alive && my_state(c) == SMD_SS_OPENED) lb_opened(c);
  stb(c->mine, SMD_H_FSTATE, 1);
  smd_notify(c);
  run_kicks(c);
}

// The modem's loopback request: one open command at a time. A modem that
// toggles bit 23 faster than the task runs gets one open, not a queue of
// them (the 75 command buffers would run out, which stops the system).
bool g_loopback_queued = false;

void smd_loopback_request(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
  if ((new_state & SMSM_SMD_LOOPBACK) && !(old_state & SMSM_SMD_LOOPBACK)) {
    zelt_pimutex_guard l(g.mutex);
    if (g_loopback_queued) return;
    g_loopback_queued = true;
    auto *cmd = static_cast<Cmd *>(smem_list_first(&g.free_cmds));
    if (cmd == nullptr) ERR_FATAL_AT(kFile, 700, SMD_CMD_LOOPBACK, 0, 0);
    smem_list_remove(&g.free_cmds, cmd);
    cmd->cmd = SMD_CMD_LOOPBACK;
    cmd->port = SMD_PORT_INVALID;
    smem_list_append(&g.ctx[SMD_CONTEXT_TASK].queue, cmd);
    zelt_signal_set(&g.ctx[SMD_CONTEXT_TASK].sig, kCmdSignal);
  }
}

// ---- clients: stream clients, packet mode, commands and ioctls ------------

// A client of smd_open_stream, through the engine's interface.
bool user_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  return c->user.get_tx && c->user.get_tx(c->user.arg, buf, len) != 0;
}
void user_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  *buf = nullptr;
  *size = 0;
  if (c->user.rx_deliver) c->user.rx_deliver(c->user.arg, filled, buf, size);
}
void user_opened(smd_stream_info_type *c) {
  if (c->user.opened) c->user.opened(c->user.arg);
}
const Client kUserClient = {user_get_tx, user_rx_deliver, user_opened};

// Packet mode: a header before each of the client's buffers on transmit;
// on receive the header first (it may come in pieces), then the packet's
// bytes into the client's buffers, or skipped 256 at a time without one.
constexpr uint32_t kSkipStep = 256;

bool packet_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  PacketState &p = c->pkt;
  if (p.tx_body) {
    *buf = p.tx_body;
    *len = p.tx_body_len;
    p.tx_body = nullptr;
    return true;
  }
  uint8_t *b = nullptr;
  uint32_t n = 0;
  while (c->saved_client->get_tx(c, &b, &n)) {
    if (n == 0) continue;
    std::memset(p.tx_hdr, 0, sizeof p.tx_hdr);
    smem_put32(p.tx_hdr, n);
    p.tx_body = b;
    p.tx_body_len = n;
    *buf = p.tx_hdr;
    *len = SMD_PACKET_HEADER;
    return true;
  }
  return false;
}

uint8_t g_skip[kSkipStep];  // skipped bytes land here; nobody reads them

void packet_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  PacketState &p = c->pkt;
  if (filled) {
    switch (p.rx_phase) {
      case PktRx::kHeader:
        p.rx_collected += filled;
        if (p.rx_collected == SMD_PACKET_HEADER) {
          p.rx_collected = 0;
          p.rx_left = smem_le32(p.rx_hdr);
          if (p.rx_left) p.rx_phase = PktRx::kBody;
        }
        break;
      case PktRx::kBody:
        p.rx_left -= filled;
        p.cfill += filled;
        if (p.cfill == p.csize || p.rx_left == 0) {
          const uint32_t n = p.cfill;
          p.cbuf = nullptr;
          p.cfill = 0;
          c->saved_client->rx_deliver(c, n, &p.cbuf, &p.csize);
        }
        if (p.rx_left == 0) p.rx_phase = PktRx::kHeader;
        break;
      case PktRx::kSkip:
        p.rx_left -= filled;
        if (p.rx_left == 0) p.rx_phase = PktRx::kHeader;
        break;
    }
  }
  if (p.rx_phase == PktRx::kHeader) {
    *buf = p.rx_hdr + p.rx_collected;
    *size = SMD_PACKET_HEADER - p.rx_collected;
    return;
  }
  if (p.rx_phase == PktRx::kBody) {
    if (p.cbuf == nullptr) {
      p.cfill = 0;
      c->saved_client->rx_deliver(c, 0, &p.cbuf, &p.csize);
    }
    if (p.cbuf && p.csize) {
      *buf = p.cbuf + p.cfill;
      *size = std::min(p.csize - p.cfill, p.rx_left);
      return;
    }
    p.cbuf = nullptr;
    p.rx_phase = PktRx::kSkip;
  }
  *buf = g_skip;
  *size = std::min(kSkipStep, p.rx_left);
}

void packet_opened(smd_stream_info_type *c) {
  if (c->saved_client->opened) c->saved_client->opened(c);
}
const Client kPacketClient = {packet_get_tx, packet_rx_deliver, packet_opened};

void set_mode(smd_stream_info_type *c, uint32_t mode) {
  if (mode > SMD_MODE_PACKET) ERR_FATAL_AT(kFile, 1010, c->port, mode, 0);
  const bool to_packet = mode == SMD_MODE_PACKET, was_packet = c->mode == SMD_MODE_PACKET;
  if (to_packet && !was_packet) {
    c->saved_client = c->client;
    c->client = &kPacketClient;
    std::memset(&c->pkt, 0, sizeof c->pkt);
    c->fill_completely = true;
  } else if (!to_packet && was_packet) {
    c->client = c->saved_client;
    c->saved_client = nullptr;
  }
  c->mode = mode;
}

smd_stream_info_type *chan_of(smd_port_id_type port, uint32_t line) {
  const uint32_t index = port & 0xFFu, host = (port >> 8) & 0xFFu;
  if (index >= SMD_CHANNELS || host >= SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, line, port, 0, 0);
  return g.by_port[host][index];
}

smd_stream_info_type *must_chan(smd_port_id_type port, uint32_t line) {
  smd_stream_info_type *c = chan_of(port, line);
  if (c == nullptr) ERR_FATAL_AT(kFile, line, port, 1, 0);
  return c;
}

// Posts a command to a context (its signal, or at once for the interrupt's).
void smd_cmd_post(uint32_t context, const Cmd &what) {
  {
    zelt_pimutex_guard l(g.mutex);
    if (what.cmd == SMD_CMD_PROCESS)
      for (auto *q = static_cast<Cmd *>(smem_list_first(&g.ctx[context].queue)); q;
           q = static_cast<Cmd *>(smem_list_next(&g.ctx[context].queue, q)))
        if (q->cmd == SMD_CMD_PROCESS && q->port == what.port) return;  // one is queued
    auto *cmd = static_cast<Cmd *>(smem_list_first(&g.free_cmds));
    if (cmd == nullptr) ERR_FATAL_AT(kFile, 1030, what.cmd, what.port, 0);
    smem_list_remove(&g.free_cmds, cmd);
    *cmd = what;
    smem_list_append(&g.ctx[context].queue, cmd);
  }
  if (g.ctx[context].at_once) run_commands(g.ctx[context]);
  else zelt_signal_set(&g.ctx[context].sig, kCmdSignal);
}

// A close or flush for the channel's context, with its callback.
void post_to_channel(smd_port_id_type port, uint32_t what, smd_done_cb cb, void *arg, bool flag) {
  smd_stream_info_type *c = must_chan(port, 1040);
  Cmd cmd{};
  cmd.cmd = what;
  cmd.port = port;
  cmd.done = cb;
  cmd.done_arg = arg;
  cmd.flag = flag;
  smd_cmd_post(c->context, cmd);
}

void set_sig(smd_stream_info_type *c, uint32_t off, uint8_t v) {
  stb(c->mine, off, v);
  stb(c->mine, SMD_H_FSTATE, 1);
  smd_notify(c);
}

smd_value_cb must_cb(smd_stream_info_type *c, const smd_ioctl_arg &a, uint32_t line) {
  if (a.cb == nullptr) ERR_FATAL_AT(kFile, line, c->port, 0, 0);
  return a.cb;
}

void fix_xfer_type(smd_stream_info_type *c, uint32_t type) {
  if (type != SMD_XFER_STREAM && type != SMD_XFER_PACKET) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: port 0x%x: bad transfer type %u", (unsigned)c->port,
                (unsigned)type);
    return;
  }
  uint8_t *e = g.tables[c->host] + c->index * SMD_ALLOC_ENTRY_SIZE;
  smem_spin_lock(SMEM_LOCK_ALLOC);
  const uint32_t t = smem_le32(e + SMD_AE_OFF_TYPE);
  const uint32_t have = (t & SMD_TYPE_XFER_MASK) >> SMD_TYPE_XFER_SHIFT;
  if (have == 0) smem_put32(e + SMD_AE_OFF_TYPE, (t & ~SMD_TYPE_XFER_MASK) | type << SMD_TYPE_XFER_SHIFT);
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  if (have != 0 && have != type)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: port 0x%x: transfer type %u, not %u", (unsigned)c->port,
                (unsigned)have, (unsigned)type);
}

// An ioctl in the channel's context.
void run_ioctl(smd_stream_info_type *c, uint32_t n, smd_ioctl_arg &a) {
  switch (n) {
    case SMD_IOCTL_SET_CD: return set_sig(c, SMD_H_CD, 1);
    case SMD_IOCTL_CLR_CD: return set_sig(c, SMD_H_CD, 0);
    case SMD_IOCTL_SET_RI: return set_sig(c, SMD_H_RI, 1);
    case SMD_IOCTL_CLR_RI: return set_sig(c, SMD_H_RI, 0);
    case SMD_IOCTL_SET_CTS:
    case SMD_IOCTL_CLR_CTS:
      if (c->rx_fc) set_sig(c, SMD_H_CTS, n == SMD_IOCTL_SET_CTS);
      if (n == SMD_IOCTL_SET_CTS) c->read_kick = true;
      return;
    case SMD_IOCTL_SET_DTR: return set_sig(c, SMD_H_DTR, 1);
    case SMD_IOCTL_CLR_DTR: return set_sig(c, SMD_H_DTR, 0);
    case SMD_IOCTL_DTR_CB:
      c->dtr_cb = must_cb(c, a, 1100);
      if (c->sigs[0]) c->dtr_cb(nullptr, 1);
      return;
    case SMD_IOCTL_DTR_CB_OFF: c->dtr_cb = nullptr; return;
    case SMD_IOCTL_SET_FC:
      c->tx_fc_mode = a.value;
      c->rx_fc_mode = a.value2;
      c->tx_fc = a.value == SMD_FC_ON;
      c->rx_fc = a.value2 == SMD_FC_ON;
      if (!c->rx_fc) set_sig(c, SMD_H_CTS, 1);
      return;
    case SMD_IOCTL_SET_MAX_FILL: c->max_fill = std::min(a.value, c->fifo - 4); return;
    case SMD_IOCTL_NOP: return;
    case SMD_IOCTL_SET_XFER_TYPE: return fix_xfer_type(c, a.value);
    case SMD_IOCTL_DTR_CB_ARG:
      c->dtr_arg_cb = must_cb(c, a, 1120);
      c->dtr_cb_arg = a.cb_arg;
      if (c->sigs[0]) c->dtr_arg_cb(a.cb_arg, 1);
      return;
    case SMD_IOCTL_DTR_CB_ARG_OFF: c->dtr_arg_cb = nullptr; return;
    case SMD_IOCTL_CD_CB:
    case SMD_IOCTL_RI_CB:
    case SMD_IOCTL_CTS_CB: {
      // Installed and called once with the signal as it is.
      const uint32_t i = n == SMD_IOCTL_CD_CB ? 2 : n == SMD_IOCTL_RI_CB ? 3 : 1;
      smd_value_cb &cb = i == 2 ? c->cd_cb : i == 3 ? c->ri_cb : c->cts_cb;
      void *&arg = i == 2 ? c->cd_cb_arg : i == 3 ? c->ri_cb_arg : c->cts_cb_arg;
      cb = a.cb;
      arg = a.cb_arg;
      signal_cb(cb, arg, c->sigs[i]);
      return;
    }
    case SMD_IOCTL_CD_CB_OFF: c->cd_cb = nullptr; return;
    case SMD_IOCTL_RI_CB_OFF: c->ri_cb = nullptr; return;
    case SMD_IOCTL_CTS_CB_OFF: c->cts_cb = nullptr; return;
    case SMD_IOCTL_SET_DRAIN_BYTE: c->drain_byte = (uint8_t)a.value; return;
    case SMD_IOCTL_SET_FILL_COMPLETELY:
      if (c->mode != SMD_MODE_PACKET) c->fill_completely = a.value != 0;
      return;
    case SMD_IOCTL_SET_MODE: return set_mode(c, a.value);
    case SMD_IOCTL_TAKE_TX: {
      const smd_value_cb cb = must_cb(c, a, 1150);
      const uint32_t left = c->ops->take_tx(c);
      c->tx_buf = nullptr;
      c->tx_left = 0;
      return cb(a.cb_arg, left);
    }
    case SMD_IOCTL_TAKE_RX: {
      const smd_value_cb cb = must_cb(c, a, 1157);
      const uint32_t free_bytes = c->ops->take_rx(c);
      c->rx_buf = nullptr;
      c->rx_free = c->rx_size = 0;
      return cb(a.cb_arg, free_bytes);
    }
    case SMD_IOCTL_PACKET_RESET_CB:
      c->pkt.reset_cb = a.cb;
      c->pkt.reset_arg = a.cb_arg;
      return;
    default: ERR_FATAL_AT(kFile, 1168, c->port, n, 0);
  }
}

// The reads answered at once in the caller's thread; false for the others.
bool read_ioctl(smd_stream_info_type *c, uint32_t n, smd_ioctl_arg &a) {
  switch (n) {
    case SMD_IOCTL_GET_CD: a.out = c->sigs[2]; return true;
    case SMD_IOCTL_GET_RI: a.out = c->sigs[3]; return true;
    case SMD_IOCTL_GET_DTR: a.out = c->sigs[0]; return true;
    case SMD_IOCTL_GET_CTS: a.out = c->sigs[1]; return true;
    case SMD_IOCTL_GET_FC:
      a.out = c->tx_fc_mode;
      a.out2 = c->rx_fc_mode;
      return true;
    case SMD_IOCTL_GET_MAX_FILL: a.out = c->max_fill; return true;
    case SMD_IOCTL_GET_DRAIN_BYTE: a.out = c->drain_byte; return true;
    case SMD_IOCTL_GET_FILL_COMPLETELY: a.out = c->fill_completely; return true;
    default: return false;
  }
}

// ---- contexts ---------------------------------------------------------------

void run_command(const Cmd &cmd) {
  switch (cmd.cmd) {
    case SMD_CMD_OPEN:
    case SMD_CMD_OPEN_LITE: {
      const bool lite = cmd.cmd == SMD_CMD_OPEN_LITE;
      if (cmd.flag) smsm_state_set(smsm_entry_get(1), SMSM_SMD_LOOPBACK);
      if (chan_of(cmd.port, 1300)) {  // open already: a second open changes nothing
        free_lite(cmd.lite);
        return;
      }
      smd_stream_open(cmd.port, cmd.edge, cmd.name, cmd.fifo, cmd.context, lite ? &kLiteClient : &kUserClient, false,
                      false, lite ? &kLiteOps : &kStreamOps, &cmd.client, cmd.lite);
      return;
    }
    case SMD_CMD_CLOSE: {
      smd_stream_info_type *c = must_chan(cmd.port, 1310);
      c->closed_cb = cmd.done;
      c->closed_arg = cmd.done_arg;
      if (cmd.flag && my_state(c) == SMD_SS_OPENED) smd_stream_state_machine(c, kEvFlush);
      if (c->alive) smd_stream_state_machine(c, kEvLocalClose);
      return;
    }
    case SMD_CMD_FLUSH: {
      smd_stream_info_type *c = must_chan(cmd.port, 1318);
      c->flushed_cb = cmd.done;
      c->flushed_arg = cmd.done_arg;
      c->ops->flush(c);
      if (c->alive) run_kicks(c);
      return;
    }
    case SMD_CMD_IOCTL: {
      smd_stream_info_type *c = must_chan(cmd.port, 1325);
      smd_ioctl_arg a = cmd.ioarg;
      run_ioctl(c, cmd.ioctl, a);
      __atomic_sub_fetch(&c->pending_ioctls, 1, __ATOMIC_RELEASE);
      if (c->alive) {
        process(c);  // what the receive path left for the ioctl
        run_kicks(c);
      }
      return;
    }
    case SMD_CMD_LOOPBACK: {
      {
        zelt_pimutex_guard l(g.mutex);
        g_loopback_queued = false;
      }
      open_loopback();
      return;
    }
    case SMD_CMD_PROCESS: {
      // A client's nudge: new buffers to send or to fill.
      smd_stream_info_type *c = chan_of(cmd.port, 1345);
      if (c == nullptr) return;
      c->write_kick = c->read_kick = remote_open(c);
      process(c);
      return;
    }
    default:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: unknown command %u dropped", (unsigned)cmd.cmd);
  }
}

void run_commands(Context &x) {
  for (;;) {
    Cmd copy;
    {
      zelt_pimutex_guard l(g.mutex);
      auto *cmd = static_cast<Cmd *>(smem_list_first(&x.queue));
      if (cmd == nullptr) return;
      smem_list_remove(&x.queue, cmd);
      copy = *cmd;
      smem_list_append(&g.free_cmds, cmd);
    }
    run_command(copy);
  }
}

void smd_context_main(Context &x) {
  constexpr uint32_t kWaitMask = 0x570012u;  // commands (bit 1) and hosts 0, 1, 2, 4, 6
  run_commands(x);
  for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++) process_host(x, h);
  for (;;) {
    const uint32_t bits = zelt_signal_wait(&x.sig, kWaitMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (bits & kCmdSignal) run_commands(x);
    for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++)
      if (bits & (1u << (kHostSignalShift + h))) process_host(x, h);
  }
}

void context_thread(void *arg) { smd_context_main(*static_cast<Context *>(arg)); }

void spawn(Context &x, int32_t prio) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, x.name);
  zelt_thread_attr_set_priority(&a, prio > 0 ? (uint32_t)prio : 1u);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, context_thread, &x) != ZELT_EOK) ERR_FATAL_AT(kFile, 760, 0, 0, 0);
}

void isr_entry(uintptr_t host) {
  for (uint32_t i = 0; i < SMD_CONTEXT_ISR; i++)
    if (smem_list_count(&g.ctx[i].chans[host])) zelt_signal_set(&g.ctx[i].sig, 1u << (kHostSignalShift + host));
  if (smem_list_count(&g.ctx[SMD_CONTEXT_ISR].chans[host])) dsr_enqueue(g.dsr[host], 0);
}

void isr_dsr(dsr_obj *, uintptr_t host, uintptr_t) {
  zelt_pimutex_guard l(g.mutex);
  process_host(g.ctx[SMD_CONTEXT_ISR], (uint32_t)host);
}

// Closes, for this processor, every half a previous run left open.
void close_stale_halves() {
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++) {
    if (g.tables[h] == nullptr) continue;
    bool changed = false;
    for (uint32_t i = 0; i < SMD_CHANNELS; i++) {
      const uint8_t *e = g.tables[h] + i * SMD_ALLOC_ENTRY_SIZE;
      if (e[SMD_AE_OFF_NAME] == 0) continue;
      const uint32_t edge = smem_le32(e + SMD_AE_OFF_TYPE) & SMD_TYPE_EDGE_MASK;
      if (edge >= SMD_NUM_EDGES || smd_edge_remote(edge) != h) continue;
      uint8_t *hdr = lookup_item(h, SMD_ITEM_HEADER_BASE + i, nullptr);
      if (hdr == nullptr) continue;
      uint8_t *mine = kEdges[edge][0] == 0 ? hdr : hdr + SMD_HALF_SIZE;
      if (ld(mine + SMD_H_STATE) == SMD_SS_CLOSED) continue;
      st(mine + SMD_H_STATE, SMD_SS_CLOSED);
      for (uint32_t off = SMD_H_DTR; off <= SMD_H_FBLOCKREADINTR; off++) stb(mine, off, 0);
      smem_memory_barrier();
      stb(mine, SMD_H_FSTATE, 1);
      changed = true;
    }
    if (changed) {
      smem_memory_barrier();
      smd_send_interrupt(h);
    }
  }
}

void start_task() {
  RCINIT_INFO desc = rcinit_lookup(kTaskName);
  const rcinit_status s = rcinit_status_get();
  if (desc != nullptr && s.group == RCINIT_GROUP_0 && s.state == RCINIT_STATE_INITFN) {
    rcinit_initfn_spawn_task(desc, smd_task_main);
    return;
  }
  // Started outside the start-up sequence (tests): the same numbers.
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, kTaskName);
  const int16_t prio = rcinit_lookup_prio(kTaskName);
  zelt_thread_attr_set_priority(&a, prio > 0 ? (uint32_t)prio : 47u);
  const uint32_t stack = rcinit_lookup_stksz(kTaskName);
  zelt_thread_attr_set_stack_size(&a, stack ? stack : 8192u);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, [](void *) { smd_task_main(0); }, nullptr) != ZELT_EOK)
    ERR_FATAL_AT(kFile, 820, 0, 0, 0);
}

}  // namespace smd_internal

using namespace smd_internal;

extern "C" {

uint32_t smd_edge_remote(uint32_t edge) {
  if (edge >= SMD_NUM_EDGES) ERR_FATAL_AT(kFile, 830, edge, 0, 0);
  if (kEdges[edge][0] == 0) return kEdges[edge][1];
  if (kEdges[edge][1] == 0) return kEdges[edge][0];
  return SMD_HOST_NONE;
}

smd_port_id_type smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfer) {
  const uint32_t host = smd_edge_remote(edge);
  if (host == SMD_HOST_NONE || host >= SMD_NUM_HOSTS || g.tables[host] == nullptr) ERR_FATAL_AT(kFile, 840, edge, host, 0);
  uint8_t *t = g.tables[host];
  smem_spin_lock(SMEM_LOCK_ALLOC);
  int found = -1;
  for (uint32_t i = 0; i < SMD_CHANNELS && found < 0; i++) {
    uint8_t *e = t + i * SMD_ALLOC_ENTRY_SIZE;
    if (e[0] == 0 || std::strncmp(reinterpret_cast<char *>(e), name, SMD_NAME_CMP) != 0) continue;
    const uint32_t type = smem_le32(e + SMD_AE_OFF_TYPE);
    if ((type & SMD_TYPE_EDGE_MASK) != edge) continue;
    const uint32_t have = (type & SMD_TYPE_XFER_MASK) >> SMD_TYPE_XFER_SHIFT;
    if ((type & SMD_TYPE_RESERVED_MASK) || (have && xfer && have != xfer)) {
      smem_spin_unlock(SMEM_LOCK_ALLOC);
      ERR_FATAL_AT(kFile, 850, i, type, xfer);
    }
    if (!have) smem_put32(e + SMD_AE_OFF_TYPE, edge | xfer << SMD_TYPE_XFER_SHIFT);
    found = (int)i;
  }
  if (found < 0) {
    const bool ds = std::strncmp(name, "DS", SMD_NAME_CMP) == 0 && edge == SMD_EDGE_APPS_MODEM;
    for (uint32_t i = ds ? 0 : 1; i < SMD_CHANNELS && found < 0; i++) {
      uint8_t *e = t + i * SMD_ALLOC_ENTRY_SIZE;
      if (e[0] != 0) {
        if (ds) {
          smem_spin_unlock(SMEM_LOCK_ALLOC);
          ERR_FATAL_AT(kFile, 862, i, 0, 0);
        }
        continue;
      }
      std::memset(e, 0, SMD_ALLOC_ENTRY_SIZE);
      std::strncpy(reinterpret_cast<char *>(e), name, SMD_NAME_CMP);
      smem_put32(e + SMD_AE_OFF_INDEX, i);
      smem_put32(e + SMD_AE_OFF_TYPE, edge | xfer << SMD_TYPE_XFER_SHIFT);
      found = (int)i;
    }
    if (found < 0) {
      smem_spin_unlock(SMEM_LOCK_ALLOC);
      ERR_FATAL_AT(kFile, 875, host, 0, 0);
    }
  }
  uint8_t *e = t + (uint32_t)found * SMD_ALLOC_ENTRY_SIZE;
  smem_put32(e + SMD_AE_OFF_REFCOUNT, smem_le32(e + SMD_AE_OFF_REFCOUNT) + 1);
  smem_memory_barrier();
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return (uint32_t)found | host << 8;
}

void smd_init(void) {
  if (g.started) return;
  g.started = true;
  if (zelt_pimutex_init(&g.mutex) != 0) ERR_FATAL_AT(kFile, 890, 0, 0, 0);
  if (smem_get_num_hosts() < SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, 891, smem_get_num_hosts(), 0, 0);
  g.tables[0] = static_cast<uint8_t *>(smem_alloc(SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE));
  if (g.tables[0] == nullptr) ERR_FATAL_AT(kFile, 893, 0, 0, 0);
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++)
    g.tables[h] = smem_get_partition_size(h) ? alloc_item(h, SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE, true)
                                             : g.tables[0];
  smem_list_init(&g.free_cmds);
  smem_list_init(&g.free_chans);
  for (Cmd &c : g.cmds) smem_list_append(&g.free_cmds, &c);
  if (smem_version_set(kVersionItem, kVersion, 0xFFFFFFFFu) == 0) ERR_FATAL_AT(kFile, 900, kVersion, 0, 0);

  const char *names[kContexts] = {"SMD_HIGH", kTaskName, "SMD_LOW", "SMD_ISR"};
  for (uint32_t i = 0; i < kContexts; i++) {
    Context &x = g.ctx[i];
    x.name = names[i];
    smem_list_init(&x.queue);
    for (smem_list_type &l : x.chans) smem_list_init(&l);
    zelt_signal_init(&x.sig);
    x.at_once = i == SMD_CONTEXT_ISR;
  }
  if (DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g_ipcint) != 0) ERR_FATAL_AT(kFile, 912, 0, 0, 0);
  close_stale_halves();
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++) {
    if (!host_enabled(h) || kHosts[h].in_line == kNone) continue;
    if (dsr_create(&g.dsr[h], isr_dsr, h, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1) ERR_FATAL_AT(kFile, 917, h, 0, 0);
    rtos_isr_install(kHosts[h].in_line, isr_entry, h);
    hw_intc_enable(kHosts[h].in_line, 1);
  }
  start_task();
}

void smd_task_main(uintptr_t) {
  rcinit_handshake_startup();
  smsm_state_set(smsm_entry_get(1), SMSM_SMDINIT);
  // A loopback request raised before this task ran is served now: the
  // callback below only hears later rising edges.
  if ((smsm_state_get(smsm_entry_get(1)) | smsm_state_get(smsm_entry_get(0))) & SMSM_SMD_LOOPBACK)
    smd_loopback_request(0, 0, SMSM_SMD_LOOPBACK, nullptr);
  spawn(g.ctx[SMD_CONTEXT_HIGH], rcinit_lookup_prio(kTaskName) - 1);
  spawn(g.ctx[SMD_CONTEXT_LOW], rcinit_lookup_prio("diag") - 1);
  smsm_cb_register(smsm_entry_get(0), SMSM_SMD_LOOPBACK, smd_loopback_request, nullptr);
  smd_context_main(g.ctx[SMD_CONTEXT_TASK]);
}

smd_port_id_type smd_open_stream(const char *name, uint32_t edge, uint32_t xfer_type, uint32_t fifo,
                                 uint32_t context, const smd_stream_client *client, int set_bit23) {
  if (name == nullptr || client == nullptr || context >= kContexts) ERR_FATAL_AT(kFile, 1400, context, 0, 0);
  Cmd cmd{};
  cmd.cmd = SMD_CMD_OPEN;
  cmd.port = smd_alloc_channel(name, edge, xfer_type);
  std::strncpy(cmd.name, name, SMD_NAME_SIZE - 1);
  cmd.edge = edge;
  cmd.fifo = fifo;
  cmd.context = context;
  cmd.client = *client;
  cmd.flag = set_bit23 != 0;
  smd_cmd_post(context, cmd);
  return cmd.port;
}

int smd_close(smd_port_id_type port, smd_done_cb closed, void *arg, int flush_first) {
  post_to_channel(port, SMD_CMD_CLOSE, closed, arg, flush_first != 0);
  return 0;
}

int smd_flush(smd_port_id_type port, smd_done_cb flushed, void *arg) {
  post_to_channel(port, SMD_CMD_FLUSH, flushed, arg, false);
  return 0;
}

int smd_ioctl(smd_port_id_type port, uint32_t number, smd_ioctl_arg *arg) {
  smd_stream_info_type *c = must_chan(port, 1463);
  if (number >= SMD_IOCTL_LIMIT) ERR_FATAL_AT(kFile, 1464, port, number, 0);
  smd_ioctl_arg none{};
  smd_ioctl_arg &a = arg ? *arg : none;
  if (read_ioctl(c, number, a)) return 0;
  Cmd cmd{};
  cmd.cmd = SMD_CMD_IOCTL;
  cmd.port = port;
  cmd.ioctl = number;
  cmd.ioarg = a;
  __atomic_add_fetch(&c->pending_ioctls, 1, __ATOMIC_RELEASE);
  smd_cmd_post(c->context, cmd);
  return 0;
}

int smd_process(smd_port_id_type port) {
  smd_stream_info_type *c = must_chan(port, 1478);
  Cmd cmd{};
  cmd.cmd = SMD_CMD_PROCESS;
  cmd.port = port;
  smd_cmd_post(c->context, cmd);
  return 0;
}

uint32_t smd_loopback_chunks(void) { return g_lb.chunks; }
uint32_t smd_loopback_bytes(void) { return g_lb.bytes; }

}  // extern "C"
