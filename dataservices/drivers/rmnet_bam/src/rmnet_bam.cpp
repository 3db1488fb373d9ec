// The rmnet link driver over the data multiplexer (contract in
// rmnet_bam.h).
//
// Ownership: a packet handed to rmnet_bam_send is the driver's. While the
// multiplexer holds it (accepted) it is released in the transmit-done
// callback; while it waits in a link queue it is the queue's; every other
// path releases it before returning. The queues and counters are under the
// driver's mutex, which is taken after the stack's send lock and before
// any multiplexer lock or the stack's packet lock; no hook runs under it.
#include "rmnet_bam.h"

#include <cstring>

#include "bam_dmux.h"
#include "diag.h"
#include "dsm.h"
#include "ipstack.h"
#include "net_if.h"
#include "net_link.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kDirTx = 0, kDirRx = 1;
constexpr uint16_t kLastPieceBit = 0x8000;
constexpr uint32_t kPieceHdr = 8;
constexpr uint32_t kMinRx = RMNET_MUX_HDR_SIZE + 1;

struct Queue {
  pkt_buf *head = nullptr, *tail = nullptr;
  uint32_t count = 0;
  void push(pkt_buf *p) {
    p->q_next = nullptr;
    if (tail) tail->q_next = p;
    else head = p;
    tail = p;
    count++;
  }
  pkt_buf *pop() {
    pkt_buf *p = head;
    if (!p) return nullptr;
    head = p->q_next;
    if (!head) tail = nullptr;
    p->q_next = nullptr;
    count--;
    return p;
  }
};

struct Driver {
  bam_dmux_handle h = nullptr;
  zelt_mutex_t mutex;
  bool mutex_ready = false;
  Queue txq[RMNET_BAM_LINKS];
  uint16_t tx_counter = 0;
  uint16_t rx_counter = 0;
  rmnet_bam_rx_hook hook = nullptr;
  rmnet_bam_stats stats{};
} g;
// The multiplexer handle, the mutex and the queued packets belong to one
// boot: with the last boot's handle a later boot never opened its links, and
// no packet went out or came in.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = Driver{}; });

// Copies a packet to the diagnostic log in pieces of at most 256 bytes:
// {direction, interface, 0, 0, u16 identifier, u16 sequence (bit 15: last)}.
void log_packet(uint8_t dir, uint8_t iface, uint16_t id, const uint8_t *data, uint32_t len) {
  if (!log_status(RMNET_BAM_LOG_CODE)) return;
  uint16_t seq = 0;
  for (uint32_t off = 0; off < len || (off == 0 && len == 0); seq++) {
    const uint32_t n = len - off < RMNET_BAM_LOG_PIECE ? len - off : RMNET_BAM_LOG_PIECE;
    auto *rec = static_cast<uint8_t *>(log_alloc(RMNET_BAM_LOG_CODE, LOG_HDR_SIZE + kPieceHdr + n));
    if (!rec) return;
    uint8_t *b = rec + LOG_HDR_SIZE;
    b[0] = dir;
    b[1] = iface;
    b[2] = b[3] = 0;
    zelt_put_le16(b + 4, id);
    zelt_put_le16(b + 6, (uint16_t)(seq | (off + n >= len ? kLastPieceBit : 0)));
    std::memcpy(b + kPieceHdr, data + off, n);
    log_commit(rec);
    off += n;
    if (n == 0) break;
  }
}

// A logged packet goes through a copy in an item of the data links' pool
// (the stack's first data-path pool): with no item free, or a packet larger
// than one, it is not logged and its counter stays. With logging off no copy
// is taken and the counter still counts the packet.
void log_copy(uint8_t dir, uint8_t iface, uint16_t &counter, const uint8_t *data, uint32_t len) {
  if (!log_status(RMNET_BAM_LOG_CODE)) {
    counter++;
    return;
  }
  dsm_pool_mgmt_table_type *pool = net_data_pool(1);
  dsm_item_type *item = pool ? DSM_NEW_BUFFER(pool) : nullptr;
  if (!item) return;
  if (len <= item->capacity) {
    std::memcpy(item->data, data, len);
    item->length = (uint16_t)len;
    log_packet(dir, iface, counter++, item->data, len);
  }
  DSM_FREE_BUFFER(item);
}

void release(pkt_buf *p) { pk_free(p); }

// The packet itself when it has the headroom and the tail room for the
// padding prepare() adds; else a copy in a buffer that has them (senders
// allocate to the byte, so a packet may end right at its buffer's end), or
// nullptr when no buffer is free (the original is kept for the caller).
pkt_buf *with_room(pkt_buf *p) {
  const uint32_t pad = (4 - (p->len & 3)) & 3;
  const uint32_t head = (uint32_t)(p->data - p->buffer);
  if (head >= RMNET_BAM_HEADROOM && p->buf_size - head - p->len >= pad) return p;
  pkt_buf *c = pk_alloc(RMNET_BAM_HEADROOM + p->len + pad, 1);
  if (!c) return nullptr;
  c->data = c->buffer + RMNET_BAM_HEADROOM;
  std::memcpy(c->data, p->data, p->len);
  c->len = c->total_len = p->len;
  c->net = p->net;
  c->type = p->type;
  release(p);
  return c;
}

// Pads the packet, puts the multiplexing header and the headroom marker in
// front. false when there is no room (the packet is left as it was).
bool prepare(pkt_buf *p, uint8_t link, uint16_t *mux_len) {
  const uint32_t pad = (4 - (p->len & 3)) & 3;
  const uint32_t head = (uint32_t)(p->data - p->buffer);
  const uint32_t tail = p->buf_size - head - p->len;
  if (head < RMNET_BAM_HEADROOM || tail < pad || p->len + pad > 0xFFFFu - RMNET_MUX_HDR_SIZE) return false;
  std::memset(p->data + p->len, 0, pad);
  const uint32_t padded = p->len + pad;
  log_copy(kDirTx, link, g.tx_counter, p->data, p->len);
  p->data -= RMNET_MUX_HDR_SIZE;
  rmnet_mux_hdr_put(p->data, (uint8_t)pad, link, (uint16_t)padded);
  p->data -= BAM_DMUX_HEADROOM;
  zelt_put_le32(p->data, BAM_DMUX_HEADROOM_SIG);
  p->len = padded + RMNET_MUX_HDR_SIZE + BAM_DMUX_HEADROOM;
  *mux_len = (uint16_t)(padded + RMNET_MUX_HDR_SIZE);
  return true;
}

uint16_t mux_len_of(const pkt_buf *p) { return (uint16_t)(p->len - BAM_DMUX_HEADROOM); }

// Sends what the queues hold, in order, until the multiplexer refuses.
// Driver mutex held.
void drain_locked() {
  for (Queue &q : g.txq) {
    while (pkt_buf *p = q.head) {
      const int r = bam_dmux_tx(g.h, p, p->data, mux_len_of(p));
      if (r == BAM_DMUX_EBUSY) return;
      q.pop();
      g.stats.queued_now--;
      if (r == BAM_DMUX_OK) {
        g.stats.tx_packets++;
      } else {
        g.stats.tx_dropped++;
        release(p);  // refused for good (link closed, too long)
      }
    }
  }
}

void event_cb(bam_dmux_handle, void *, bam_dmux_event event, const void *data) {
  if (event == BAM_DMUX_EVENT_TX_RESUME || event == BAM_DMUX_EVENT_OPEN ||
      (event == BAM_DMUX_EVENT_POWER && data && *static_cast<const uint8_t *>(data) == 1)) {
    zelt_pimutex_guard lock(g.mutex);
    if (event == BAM_DMUX_EVENT_TX_RESUME) g.stats.tx_resumes++;
    drain_locked();
  }
}

void tx_done_cb(bam_dmux_handle, void *, void *cookie, void *, uint16_t, int) {
  release(static_cast<pkt_buf *>(cookie));
}

void rx_cb(bam_dmux_handle h, void *, void *token, const uint8_t *data, uint16_t len) {
  const uint8_t link = len >= kMinRx ? data[1] : 0;
  const uint32_t pad = len >= kMinRx ? (data[0] & RMNET_MUX_PAD_MASK) : 0;
  const uint32_t padded = len >= kMinRx ? (uint32_t)data[2] << 8 | data[3] : 0;
  const bool ok = len >= kMinRx && link >= RMNET_FIRST_LINK && link <= RMNET_BAM_LINKS && pad <= 3 &&
                  padded + RMNET_MUX_HDR_SIZE <= len && padded > pad;
  rmnet_bam_rx_hook hook;
  {
    zelt_pimutex_guard lock(g.mutex);
    if (!ok) g.stats.rx_dropped++;
    else g.stats.rx_packets++;
    hook = g.hook;
  }
  if (ok) {
    const uint8_t *ip = data + RMNET_MUX_HDR_SIZE;
    const uint32_t ip_len = padded - pad;
    log_copy(kDirRx, link, g.rx_counter, ip, ip_len);
    const int slot = link - RMNET_FIRST_LINK;
    if (hook) {
      hook(slot, ip, ip_len);
    } else if (net_link_receive(slot, ip, ip_len) != 0) {
      zelt_pimutex_guard lock(g.mutex);
      g.stats.rx_dropped++;
    }
  }
  bam_dmux_rx_done(h, token);
}

int data_send(pkt_buf *p) { return rmnet_bam_send(p); }

const net_link_driver kDriver = {rmnet_bam_open, data_send, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

int rmnet_bam_open(void) {
  if (!g.mutex_ready) {
    zelt_pimutex_init(&g.mutex);
    g.mutex_ready = true;
  }
  if (g.h) return 0;
  return bam_dmux_open(RMNET_BAM_CHANNEL, nullptr, event_cb, tx_done_cb, rx_cb, &g.h);
}

int rmnet_bam_send(pkt_buf *p) {
  if (p == nullptr) return -3;
  const int slot = net_pkt_slot(p);
  uint16_t mux_len = 0;
  const bool usable = g.mutex_ready && g.h != nullptr && slot >= 0 && slot < (int)RMNET_BAM_LINKS;
  if (usable && p->len == p->total_len) {
    if (pkt_buf *c = with_room(p)) p = c;
  }
  if (!usable || !prepare(p, (uint8_t)(slot + RMNET_FIRST_LINK), &mux_len)) {
    if (g.mutex_ready) {
      zelt_pimutex_guard lock(g.mutex);
      g.stats.tx_dropped++;
    }
    release(p);
    return -3;
  }
  int r;
  {
    zelt_pimutex_guard lock(g.mutex);
    Queue &q = g.txq[slot];
    r = q.count ? BAM_DMUX_EBUSY : bam_dmux_tx_reaped(g.h, p, p->data, mux_len);
    if (r == BAM_DMUX_OK) {
      g.stats.tx_packets++;
      lock.unlock();
      // The frame is mostly done already: its completion (and the packet's
      // release) happens here rather than in a deferred service that would
      // take the CPU from the sender for each packet.
      bam_dmux_tx_reap();
      return 0;
    }
    if (r == BAM_DMUX_EBUSY) {
      if (q.count >= RMNET_BAM_TXQ_MAX) {
        g.stats.tx_dropped++;
      } else {
        // Refused for want of a descriptor: kept, in order, until resume.
        q.push(p);
        g.stats.tx_queued++;
        g.stats.queued_now++;
        drain_locked();
        return 0;
      }
    } else {
      g.stats.tx_dropped++;
    }
  }
  release(p);
  return r;
}

void rmnet_bam_set_rx_hook(rmnet_bam_rx_hook hook) {
  if (g.mutex_ready) {
    zelt_pimutex_guard lock(g.mutex);
    g.hook = hook;
  } else {
    g.hook = hook;
  }
}

const struct net_link_driver *rmnet_bam_link_driver(void) { return &kDriver; }

void rmnet_bam_stats_get(rmnet_bam_stats *out) {
  if (!out) return;
  zelt_pimutex_guard lock(g.mutex, g.mutex_ready);
  *out = g.stats;
}

}  // extern "C"
