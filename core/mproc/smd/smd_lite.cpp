// The light client operations of the shared-memory channels (smd.h,
// command 7): the client reads and writes the rings itself, from its own
// threads, and the channel's context only tells it what happened.
//
// Locking: the receive lock guards the local read position and the
// packet's progress, the transmit lock the write position, the notify
// lock the write-space request; each is a leaf. The record belongs to the
// channel object and is freed with it (free_lite).
#include <algorithm>
#include <cstring>

#include "err.h"
#include "memheap.h"
#include "smd_internal.h"

namespace smd_internal {

struct LiteState {
  smd_lite_cb cb;
  void *arg;
  bool packets;
  zelt_mutex_t rx_lock, tx_lock, notify_lock;
  uint32_t read_pos, skip, pkt_read, hdr_collected;
  uint8_t hdr[SMD_PACKET_HEADER];
  uint32_t write_pos, tx_progress;
  bool want_space;
};

void lite_event(smd_stream_info_type *c, uint32_t ev) {
  if (c->lite->cb) c->lite->cb(c->port, ev, c->lite->arg);
}

void lite_reset(smd_stream_info_type *c) {
  LiteState &l = *c->lite;
  {
    zelt_pimutex_guard g1(l.rx_lock);
    c->other.set(SMD_H_READ_INDEX, 0);
    l.read_pos = l.skip = l.pkt_read = l.hdr_collected = 0;
  }
  zelt_pimutex_guard g2(l.tx_lock);
  c->mine.set(SMD_H_WRITE_INDEX, 0);
  l.write_pos = l.tx_progress = 0;
  c->write_idx = c->read_idx = 0;
}

void lite_consumed(smd_stream_info_type *c, uint32_t r) {
  c->lite->read_pos = r;
  c->read_idx = r;
  smem_memory_barrier();
  c->other.set(SMD_H_READ_INDEX, r);
  consumed_notify(c);
}

// Skips what is to be skipped and collects the packet header (receive
// lock held).
void collect_header(smd_stream_info_type *c) {
  LiteState &l = *c->lite;
  const uint32_t w = c->other.get(SMD_H_WRITE_INDEX);
  check_index(w, c->fifo, 1240);
  check_index(l.read_pos, c->fifo, 1241);
  if (w == l.read_pos) return;
  uint32_t r = l.read_pos;
  uint32_t n = (w + c->fifo - r) % c->fifo;
  if (l.skip) {
    if (l.skip < n) {
      r = (r + l.skip) % c->fifo;
      n -= l.skip;
      l.skip = 0;
    } else {
      l.skip -= n;
      lite_consumed(c, w);
      return;
    }
  }
  const uint32_t take = std::min(n, SMD_PACKET_HEADER - l.hdr_collected);
  for (uint32_t i = 0; i < take; i++) l.hdr[l.hdr_collected + i] = c->rx_ring[(r + i) % c->fifo];
  if (take > 0 || r != l.read_pos) lite_consumed(c, (r + take) % c->fifo);
  l.hdr_collected += take;
}

// Packet length and bytes readable now (receive lock held).
void lite_amounts(smd_stream_info_type *c, uint32_t *len, uint32_t *avail) {
  LiteState &l = *c->lite;
  *len = *avail = 0;
  const uint32_t me = my_state(c);
  if (remote_state(c) != SMD_SS_OPENED || (me != SMD_SS_OPENING && me != SMD_SS_OPENED)) return;
  if (!l.packets) {
    *avail = (c->other.get(SMD_H_WRITE_INDEX) + c->fifo - l.read_pos) % c->fifo;
    return;
  }
  collect_header(c);
  if (l.hdr_collected < SMD_PACKET_HEADER) return;
  *len = smem_le32(l.hdr);
  const uint32_t in_ring = (c->other.get(SMD_H_WRITE_INDEX) + c->fifo - l.read_pos) % c->fifo;
  // What is left of the packet, when the ring holds all of it.
  *avail = in_ring + l.pkt_read < *len ? in_ring : *len - l.pkt_read;
}

void lite_read(smd_stream_info_type *c) {
  if (c->lite->cb == nullptr) return;
  uint32_t len = 0, avail = 0;
  {
    zelt_pimutex_guard g1(c->lite->rx_lock);
    lite_amounts(c, &len, &avail);
  }
  if (avail == 0) return;
  const bool whole = c->lite->pkt_read + avail >= len || avail >= c->fifo - 4;
  lite_event(c, whole ? SMD_LITE_EV_READ : SMD_LITE_EV_READ_PARTIAL);
}

void lite_write(smd_stream_info_type *c) {
  bool tell = false;
  {
    zelt_pimutex_guard g1(c->lite->notify_lock);
    tell = c->lite->want_space && c->lite->cb;
    if (tell) c->lite->want_space = false;
  }
  if (tell) lite_event(c, SMD_LITE_EV_WRITE_SPACE);
}

void lite_closed(smd_stream_info_type *c) { lite_event(c, SMD_LITE_EV_CLOSED); }
// A light client reads when it is told to: no flow control holds the other
// side, so its DTR and CTS are set as the channel opens.
void lite_opened(smd_stream_info_type *c) {
  c->mine.set(SMD_H_DTR, 1);
  c->mine.set(SMD_H_CTS, 1);
  lite_event(c, SMD_LITE_EV_OPEN);
}
void lite_dtr_drop(smd_stream_info_type *c) {
  c->sigs[0] = 0;
  lite_event(c, SMD_LITE_EV_CLOSED);
}
uint32_t zero(smd_stream_info_type *) { return 0; }

const ModeOps kLiteOps = {lite_reset, lite_read,   lite_write,    nothing, nothing, nothing,
                          lite_closed, lite_opened, lite_dtr_drop, zero,    zero};

bool no_tx(smd_stream_info_type *, uint8_t **, uint32_t *) { return false; }
void no_rx(smd_stream_info_type *, uint32_t, uint8_t **buf, uint32_t *size) {
  *buf = nullptr;
  *size = 0;
}
const Client kLiteClient = {no_tx, no_rx, nullptr};

void free_lite(LiteState *l) {
  if (l == nullptr) return;
  zelt_pimutex_destroy(&l->rx_lock);
  zelt_pimutex_destroy(&l->tx_lock);
  zelt_pimutex_destroy(&l->notify_lock);
  zelt_free(l);
}

}  // namespace smd_internal

using namespace smd_internal;

extern "C" {

smd_port_id_type smd_lite_open(const char *name, uint32_t edge, uint32_t fifo, uint32_t context, int packets,
                               smd_lite_cb cb, void *arg) {
  if (name == nullptr || context >= kContexts) ERR_FATAL_AT(kFile, 1415, context, 0, 0);
  auto *l = static_cast<LiteState *>(zelt_calloc(1, sizeof(LiteState)));
  if (l == nullptr) ERR_FATAL_AT(kFile, 1417, 0, 0, 0);
  l->cb = cb;
  l->arg = arg;
  l->packets = packets != 0;
  zelt_pimutex_init(&l->rx_lock);
  zelt_pimutex_init(&l->tx_lock);
  zelt_pimutex_init(&l->notify_lock);
  Cmd cmd{};
  cmd.cmd = SMD_CMD_OPEN_LITE;
  cmd.port = smd_alloc_channel(name, edge, packets ? SMD_XFER_PACKET : SMD_XFER_STREAM);
  std::strncpy(cmd.name, name, SMD_NAME_SIZE - 1);
  cmd.edge = edge;
  cmd.fifo = fifo;
  cmd.context = context;
  cmd.lite = l;
  smd_cmd_post(context, cmd);
  return cmd.port;
}

int smd_lite_read_amounts(smd_port_id_type port, uint32_t *packet_len, uint32_t *avail) {
  smd_stream_info_type *c = chan_of(port, 1487);
  if (c == nullptr || c->lite == nullptr || (packet_len == nullptr && avail == nullptr)) return -2;
  uint32_t len = 0, n = 0;
  {
    zelt_pimutex_guard l(c->lite->rx_lock);
    lite_amounts(c, &len, &n);
  }
  if (packet_len) *packet_len = len;
  if (avail) *avail = n;
  return 0;
}

int32_t smd_lite_read(smd_port_id_type port, void *buf, uint32_t len) {
  smd_stream_info_type *c = chan_of(port, 1500);
  if (c == nullptr || c->lite == nullptr || buf == nullptr) return -1;
  LiteState &l = *c->lite;
  zelt_pimutex_guard g1(l.rx_lock);
  uint32_t pkt_len = 0, avail = 0;
  lite_amounts(c, &pkt_len, &avail);
  const uint32_t n = std::min(len, avail);
  if (n == 0) return 0;
  auto *out = static_cast<uint8_t *>(buf);
  for (uint32_t i = 0; i < n; i++) out[i] = c->rx_ring[(l.read_pos + i) % c->fifo];
  if (l.packets) {
    l.pkt_read += n;
    if (l.pkt_read == pkt_len) l.pkt_read = l.hdr_collected = 0;  // the next packet's header next
  }
  lite_consumed(c, (l.read_pos + n) % c->fifo);
  return (int32_t)n;
}

int32_t smd_lite_write(smd_port_id_type port, const void *buf, uint32_t len) {
  smd_stream_info_type *c = chan_of(port, 1520);
  if (c == nullptr || c->lite == nullptr || buf == nullptr) return -1;
  LiteState &l = *c->lite;
  if (my_state(c) != SMD_SS_OPENED || remote_state(c) != SMD_SS_OPENED) return -1;
  const uint32_t hdr = l.packets ? SMD_PACKET_HEADER : 0;
  if (l.packets && len + hdr > c->max_fill) return -1;  // never fits
  uint32_t n = 0;
  {
    zelt_pimutex_guard g1(l.tx_lock);
    const uint32_t r = c->mine.get(SMD_H_READ_INDEX);
    check_index(r, c->fifo, 1530);
    const uint32_t used = (l.write_pos + c->fifo - r) % c->fifo;
    const uint32_t room = c->max_fill > used ? c->max_fill - used : 0;
    n = l.packets ? (len + hdr <= room ? len : 0) : std::min(len, room);
    if (n > 0) {
      uint8_t h[SMD_PACKET_HEADER] = {};
      smem_put32(h, n);
      auto put = [&](const uint8_t *p, uint32_t k) {
        for (uint32_t i = 0; i < k; i++) c->tx_ring[(l.write_pos + i) % c->fifo] = p[i];
        l.write_pos = (l.write_pos + k) % c->fifo;
      };
      if (hdr) put(h, hdr);
      put(static_cast<const uint8_t *>(buf), n);
      c->write_idx = l.write_pos;
      smem_memory_barrier();
      c->mine.set(SMD_H_WRITE_INDEX, l.write_pos);
    }
  }
  if (n == 0) {
    zelt_pimutex_guard g2(l.notify_lock);
    l.want_space = true;
    return 0;
  }
  c->mine.set(SMD_H_FBLOCKREADINTR, 0);  // the reader's consumption ends the wait for room
  c->mine.set(SMD_H_FHEAD, 1);
  smd_notify(c);
  return (int32_t)n;
}

}  // extern "C"
