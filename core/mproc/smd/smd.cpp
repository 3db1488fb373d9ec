// Shared-memory channels (smd.h): allocation tables, the stream engine and
// its state machine, the contexts that serve channels, start-up and the
// loopback client.
//
// Ownership and locking: a channel object is created by its open, lives on
// its (context, host) list and is served only in its context; it is freed
// to the free list when both sides have closed. The global mutex guards the
// command queues and free lists, the channel lists and the processing in
// the interrupt's deferred work. Allocation-table entries are read and
// changed under shared-memory lock 3. Each side writes only its own half
// (and the read index of the other's) and its own ring; every published
// index follows a memory barrier, and so does every interrupt.
#include "smd.h"

#include <cstring>

#include "DDIIPCInt.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "smem_layout.h"
#include "smem_list.h"
#include "smsm.h"
#include "zelt.h"

namespace {

constexpr const char *kFile = "smd";
constexpr const char *kTaskName = "smdtask";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCmdSignal = 0x2u;
constexpr uint32_t kHostSignalShift = 16;
constexpr uint32_t kContexts = 4;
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

struct Chan;

// What a client of a channel gives the stream engine.
struct Client {
  // The next transmit buffer, or false for none.
  bool (*get_tx)(Chan *c, uint8_t **buf, uint32_t *len);
  // filled bytes of the current receive buffer (0: just asking); the next
  // receive buffer or null.
  void (*rx_deliver)(Chan *c, uint32_t filled, uint8_t **buf, uint32_t *size);
  void (*opened)(Chan *c);
};

struct Chan {
  smem_list_link_type link;  // first: the context lists link through it
  smd_port_id_type port;
  uint32_t edge, host, index, context;
  char name[SMD_NAME_SIZE];
  uint32_t fifo;
  uint8_t *mine, *other;            // halves
  uint8_t *tx_ring, *rx_ring;
  uint32_t write_idx, read_idx;     // this ring's write index, the other ring's read index
  uint32_t last_remote;
  bool tx_fc, rx_fc, fill_completely;
  uint8_t sigs[4];                  // the other side's DTR, CTS, CD, RI
  uint32_t max_fill;
  uint32_t pending_ioctls;
  uint8_t *tx_buf;
  uint32_t tx_left;
  uint8_t *rx_buf;
  uint32_t rx_size, rx_free;
  bool open_pending, flush_requested, close_requested, read_kick, write_kick, listed, alive;
  const Client *client;
};

struct Cmd {
  smem_list_link_type link;
  uint32_t cmd;
  smd_port_id_type port;
};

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
  Chan *by_port[SMD_NUM_HOSTS][SMD_CHANNELS];
  bool started;
};
Layer g;
DalIPCIntHandle *g_ipcint = nullptr;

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

uint32_t ld(const uint8_t *p) { return smem_shared_load32(p); }
void st(uint8_t *p, uint32_t v) { smem_shared_store32(p, v); }
uint8_t ldb(const uint8_t *half, uint32_t off) { return __atomic_load_n(half + off, __ATOMIC_ACQUIRE); }
void stb(uint8_t *half, uint32_t off, uint8_t v) { __atomic_store_n(half + off, v, __ATOMIC_RELEASE); }

uint32_t my_state(const Chan *c) { return ld(c->mine + SMD_H_STATE); }
uint32_t remote_state(const Chan *c) { return ld(c->other + SMD_H_STATE); }
bool remote_open(const Chan *c) {
  const uint32_t s = remote_state(c);
  return s == SMD_SS_OPENED || s == SMD_SS_FLUSHING;
}

void send_interrupt(uint32_t host) {
  if (host >= SMD_NUM_HOSTS) return;  // nobody to ring
  if (kHosts[host].target == kNone) return;
  DalIPCInt_Trigger(g_ipcint, kHosts[host].target, kHosts[host].out_irq);
}

void notify(Chan *c) {
  smem_memory_barrier();
  send_interrupt(c->host);
}

void check_index(uint32_t v, uint32_t fifo, uint32_t line) {
  if (v >= fifo) ERR_FATAL_AT(kFile, line, v, fifo, 0);
}

// ---- channel lists ------------------------------------------------------

void list_add(Chan *c) {
  if (c->listed) return;
  zelt_pimutex_guard l(g.mutex);
  smem_list_append(&g.ctx[c->context].chans[c->host], c);
  c->listed = true;
}

void free_chan(Chan *c) {
  zelt_pimutex_guard l(g.mutex);
  if (c->listed) smem_list_remove(&g.ctx[c->context].chans[c->host], c);
  c->listed = false;
  c->alive = false;
  g.by_port[c->host][c->index] = nullptr;
  smem_list_append(&g.free_chans, c);
}

// ---- the stream engine ----------------------------------------------------

void next_tx(Chan *c) {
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

void feed(Chan *c, int ev);

void stream_write(Chan *c) {
  if (c->tx_buf == nullptr) next_tx(c);
  uint32_t r = ld(c->mine + SMD_H_READ_INDEX);
  check_index(r, c->fifo, 230);
  if (c->tx_buf == nullptr) {
    if (my_state(c) == SMD_SS_FLUSHING && r == c->write_idx) feed(c, kEvFlushDone);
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
    notify(c);
  }
}

void consumed_notify(Chan *c) {
  if (ldb(c->other, SMD_H_FBLOCKREADINTR) != 0) return;
  stb(c->mine, SMD_H_FTAIL, 1);
  notify(c);
}

void stream_read(Chan *c) {
  if (c->rx_fc && ldb(c->mine, SMD_H_CTS) == 0) return;
  if (c->pending_ioctls) {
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

void run_kicks(Chan *c) {
  while (c->alive && (c->read_kick || c->write_kick)) {
    if (c->write_kick) {
      c->write_kick = false;
      stream_write(c);
    }
    if (c->read_kick) {
      c->read_kick = false;
      stream_read(c);
    }
  }
}

void reset_tx(Chan *c) {
  c->write_idx = 0;
  c->read_idx = 0;
  st(c->mine + SMD_H_WRITE_INDEX, 0);
  st(c->other + SMD_H_READ_INDEX, 0);
  c->tx_buf = nullptr;
  c->tx_left = 0;
  c->max_fill = c->fifo - 4;
  stb(c->mine, SMD_H_FHEAD, 0);
  stb(c->mine, SMD_H_FTAIL, 0);
  stb(c->mine, SMD_H_FSTATE, 0);
}

void set_state(Chan *c, uint32_t s) { st(c->mine + SMD_H_STATE, s); }

void opened(Chan *c) {
  if (c->client->opened) c->client->opened(c);
}

// Close: this side's half goes to 0; the object goes once both are closed.
// Returns true when the channel object was freed.
bool close_half(Chan *c) {
  set_state(c, SMD_SS_CLOSED);
  for (uint32_t off = SMD_H_DTR; off <= SMD_H_FBLOCKREADINTR; off++) stb(c->mine, off, 0);
  stb(c->mine, SMD_H_FSTATE, 1);
  notify(c);
  const uint32_t r = remote_state(c);
  if (r == SMD_SS_CLOSED || r == SMD_SS_OPENING || r == SMD_SS_CLOSING) {
    free_chan(c);
    return true;
  }
  return false;
}

void feed(Chan *c, int ev) {
  bool freed = false;
  while (ev >= 0 && !freed) {
    const int e = ev;
    ev = -1;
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
            free_chan(c);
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
        }
        break;
      default:
        ERR_FATAL_AT(kFile, 470, c->port, my_state(c), (uint32_t)e);
    }
  }
  if (freed || !c->alive) return;
  stb(c->mine, SMD_H_FSTATE, 1);
  notify(c);
}

void track_remote(Chan *c) {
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
  if (ev >= 0) feed(c, ev);
}

void track_signals(Chan *c) {
  const uint32_t offs[4] = {SMD_H_DTR, SMD_H_CTS, SMD_H_CD, SMD_H_RI};
  for (uint32_t i = 0; i < 4; i++) {
    const uint8_t v = ldb(c->other, offs[i]);
    if (v == c->sigs[i]) continue;
    c->sigs[i] = v;
    if (i == 1 && v && c->tx_fc) c->write_kick = true;
  }
}

// Runs for every channel of a host that rang, in the channel's context.
void process(Chan *c) {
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
    stream_write(c);
  }
  if (fhead && remote_open(c)) {
    stb(c->other, SMD_H_FHEAD, 0);
    stream_read(c);
  }
  run_kicks(c);
}

void process_host(Context &x, uint32_t host) {
  for (auto *c = static_cast<Chan *>(smem_list_first(&x.chans[host])); c;) {
    auto *next = static_cast<Chan *>(smem_list_next(c));
    process(c);
    c = next;
  }
}

// ---- opening --------------------------------------------------------------

Chan *new_chan() {
  zelt_pimutex_guard l(g.mutex);
  auto *c = static_cast<Chan *>(smem_list_first(&g.free_chans));
  if (c) smem_list_remove(&g.free_chans, c);
  else c = static_cast<Chan *>(zelt_malloc(sizeof(Chan)));
  if (c == nullptr) ERR_FATAL_AT(kFile, 560, 0, 0, 0);
  std::memset(c, 0, sizeof *c);
  return c;
}

Chan *stream_open(smd_port_id_type port, uint32_t edge, const char *name, uint32_t fifo, uint32_t context,
                  const Client *client, bool tx_fc, bool rx_fc) {
  const uint32_t index = port & 0xFFu, host = (port >> 8) & 0xFFu;
  if (index >= SMD_CHANNELS || host >= SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, 570, port, 0, 0);
  if (Chan *open = g.by_port[host][index]) return open;
  uint8_t *hdr = alloc_item(host, SMD_ITEM_HEADER_BASE + index, SMD_HEADER_SIZE, true);
  uint32_t fsize = 0;
  uint8_t *ring = lookup_item(host, SMD_ITEM_FIFO_BASE + index, &fsize);
  if (ring && fsize != 2 * fifo) fifo = fsize / 2;  // the existing size wins
  if (fifo < SMD_FIFO_MIN || fifo > SMD_FIFO_MAX || fifo % 32) ERR_FATAL_AT(kFile, 578, port, fifo, 0);
  if (ring == nullptr) ring = alloc_item(host, SMD_ITEM_FIFO_BASE + index, 2 * fifo, true);
  Chan *c = new_chan();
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
  c->alive = true;
  c->last_remote = remote_state(c);
  std::memset(c->mine, 0, SMD_HALF_SIZE);
  {
    zelt_pimutex_guard l(g.mutex);
    g.by_port[host][index] = c;
  }
  feed(c, kEvLocalOpen);
  return c;
}

// ---- the loopback client ------------------------------------------------

enum class Lb { kIdle, kRxOffered, kFilled, kTxOffered };
struct Loopback {
  uint8_t buf[SMD_LOOPBACK_CHUNK];
  Lb state = Lb::kIdle;
  uint32_t count = 0;
  uint32_t chunks = 0, bytes = 0;
  Chan *chan = nullptr;
};
Loopback g_lb;

bool lb_get_tx(Chan *c, uint8_t **buf, uint32_t *len) {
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

void lb_rx_deliver(Chan *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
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

void lb_opened(Chan *c) {
  stb(c->mine, SMD_H_DTR, 1);
  stb(c->mine, SMD_H_CTS, 1);
}

const Client kLoopbackClient = {lb_get_tx, lb_rx_deliver, lb_opened};

void open_loopback() {
  const smd_port_id_type port = smd_alloc_channel(SMD_LOOPBACK_NAME, SMD_EDGE_APPS_MODEM, SMD_XFER_PACKET);
  Chan *c = g.by_port[(port >> 8) & 0xFF][port & 0xFF];
  if (c == nullptr) {
    g_lb.state = Lb::kIdle;
    c = stream_open(port, SMD_EDGE_APPS_MODEM, SMD_LOOPBACK_NAME, SMD_LOOPBACK_FIFO, SMD_CONTEXT_TASK,
                    &kLoopbackClient, true, true);
  }
  g_lb.chan = c;
  if (c->alive && my_state(c) == SMD_SS_OPENED) lb_opened(c);
  stb(c->mine, SMD_H_FSTATE, 1);
  notify(c);
  run_kicks(c);
}

// The modem's loopback request: one open command at a time. A modem that
// toggles bit 23 faster than the task runs gets one open, not a queue of
// them (the 75 command buffers would run out, which stops the system).
bool g_loopback_queued = false;

void loopback_request(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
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

// ---- contexts ---------------------------------------------------------------

void run_commands(Context &x) {
  for (;;) {
    Cmd *cmd;
    {
      zelt_pimutex_guard l(g.mutex);
      cmd = static_cast<Cmd *>(smem_list_first(&x.queue));
      if (cmd == nullptr) return;
      smem_list_remove(&x.queue, cmd);
    }
    const uint32_t what = cmd->cmd;
    const smd_port_id_type port = cmd->port;
    {
      zelt_pimutex_guard l(g.mutex);
      smem_list_append(&g.free_cmds, cmd);
    }
    if (what == SMD_CMD_LOOPBACK) {
      {
        zelt_pimutex_guard l(g.mutex);
        g_loopback_queued = false;
      }
      open_loopback();
    }
    else if (what == SMD_CMD_PROCESS) {
      Chan *c = g.by_port[(port >> 8) & 0xFF][port & 0xFF];
      if (c) process(c);
    }
    // Other commands have no client here and are dropped.
  }
}

void context_loop(Context &x) {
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

void context_thread(void *arg) { context_loop(*static_cast<Context *>(arg)); }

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
      send_interrupt(h);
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

}  // namespace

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
    loopback_request(0, 0, SMSM_SMD_LOOPBACK, nullptr);
  spawn(g.ctx[SMD_CONTEXT_HIGH], rcinit_lookup_prio(kTaskName) - 1);
  spawn(g.ctx[SMD_CONTEXT_LOW], rcinit_lookup_prio("diag") - 1);
  smsm_cb_register(smsm_entry_get(0), SMSM_SMD_LOOPBACK, loopback_request, nullptr);
  context_loop(g.ctx[SMD_CONTEXT_TASK]);
}

uint32_t smd_loopback_chunks(void) { return g_lb.chunks; }
uint32_t smd_loopback_bytes(void) { return g_lb.bytes; }

}  // extern "C"
