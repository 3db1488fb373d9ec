// G-Link transport over shared memory to the modem: two byte FIFOs in the
// partition shared with the modem, one per direction, and the doorbell
// interrupts between the processors.
//
// Ownership and locking: the one context is allocated at start-up and never
// freed. The receive mutex guards the receive side and the discovery of the
// receive FIFO; the transmit mutex guards the transmit FIFO, the local write
// index, the blocked flag and the order of the pending queue; the pending
// and free-node mutexes guard their two lists. Pending-command nodes are
// recycled through the free list, never freed. Receive passes run in the
// deferred work of the incoming interrupt; data is written only by the
// core's transmit thread, commands by any client thread.
#include <algorithm>
#include <cstring>

#include "glink_internal.h"
#include "glink_wire.h"
#include "rcevt.h"
#include "smem.h"

namespace {

constexpr const char *kFile = "xport_smem";
constexpr uint32_t kRemoteHostId = SMEM_HOST_MODEM;
constexpr uint32_t kTxFifoSize = 0x4000;
constexpr uint32_t kMaxFragment = 0x1000;
constexpr uint32_t kMaxCid = 65535;
constexpr uint32_t kMaxIid = 0xFFFFFFFFu;
constexpr uint32_t kPriority = 100;
constexpr uint32_t kCmdRoomExtra = 16;   // kept free beyond a command
constexpr uint32_t kDataRoomExtra = 32;  // kept free beyond a fragment
constexpr uint32_t kMinDataRoom = 33;
// The system monitor signals this named event when the modem announces its
// shutdown (subsystem event before_shutdown); the transport then forgets
// the modem's FIFO and reports the link down.
constexpr const char *kModemDownEvent = "ssr:modem:before_shutdown";
constexpr uint32_t kModemDownBit = 1;

struct xport_smem_config_type {
  const char *remote_ss;
  uint16_t remote_host_id;
  uint32_t tx_fifo_size;
  uint32_t max_frag;
  uint32_t out_target;
  uint32_t out_irq;
  uint32_t in_irq;
  void *(*fifo_alloc)(uint32_t size);
  void (*rx_hook)();
};

const xport_smem_config_type xport_smem_config[] = {
    {"mpss", (uint16_t)kRemoteHostId, kTxFifoSize, kMaxFragment, GLINK_SMEM_OUT_TARGET,
     GLINK_SMEM_OUT_INTERRUPT, GLINK_SMEM_IN_IRQ, nullptr, nullptr},
};
constexpr uint32_t kConfigCount = 1;

struct PendingCmd {
  smem_list_link_type link;
  uint8_t word[GLINK_CMD_WORD_SIZE];
  uint32_t size;
  uint8_t *payload;
};

struct xport_smem_ctx {
  glink_transport_if_type xport_if;  // first: the core hands this back
  const xport_smem_config_type *cfg;
  uint8_t *desc;
  glink_fifo tx;
  glink_fifo rx;  // base null until the remote's FIFO is found
  uint32_t max_frag;
  uint32_t rx_read;
  uint32_t tx_write;
  zelt_mutex_t tx_cs, rx_cs, pending_cs, free_cs;
  smem_list_type pending;
  smem_list_type free_nodes;
  uint8_t tx_blocked;
  uint32_t version;
  uint32_t features;
  zelt_signal_t modem_down;  // set by kModemDownEvent
  // Set by ssr, cleared once the core has heard the link go down (both
  // under the receive and the transmit mutex): until then the receive side
  // does not look for the modem's FIFO again, so a restarted modem's
  // commands never meet channels the walk has not closed yet, and nothing
  // is written into the reset FIFO.
  uint8_t down_pending;
  // Set by ssr, cleared once the modem's FIFO is found again. A restarted
  // modem writes its FIFO from the start, so the FIFO counts as found only
  // while the modem's write index is 0 too: a read index that happened to
  // be 0 in the old run must not make the old run's bytes look new.
  uint8_t restarted;
};

xport_smem_ctx *g_ctx = nullptr;

xport_smem_ctx *ctx_of(glink_transport_if_type *t) { return reinterpret_cast<xport_smem_ctx *>(t); }
const glink_core_if_type *core(xport_smem_ctx *c) { return c->xport_if.glink_core_if_ptr; }

void xlog(const char *what, uint32_t v) {
  glink_log_event("GLINK_EVENT_XPORT_INTERNAL", what, "SMEM", "mpss", v);
}

// ---- transmit FIFO (transmit mutex held) -----------------------------------

bool tx_free(xport_smem_ctx *c, uint32_t *free_bytes) {
  const uint32_t r = glink_fifo_read_index(&c->tx);
  if (r >= c->tx.size) {
    glink_log_error_msg("Invalid TX read_ind=0x%X index, ctx_ptr=0x%p.", r, (void *)c);
    return false;
  }
  *free_bytes = glink_fifo_free(c->tx.size, r, c->tx_write);
  return true;
}

void publish(xport_smem_ctx *c) {
  glink_fifo_publish_write(&c->tx, c->tx_write);
  xlog("Send event write ind", c->tx_write);
  glink_os_send_interrupt(c->cfg->out_target, c->cfg->out_irq);
}

// Writes the word and payload when both fit with room to spare.
bool try_write(xport_smem_ctx *c, const uint8_t *word, const uint8_t *payload, uint32_t size) {
  uint32_t free_bytes = 0;
  if (!tx_free(c, &free_bytes)) return false;
  const uint32_t padded = glink_pad8(size);
  if (free_bytes < GLINK_CMD_WORD_SIZE + padded + kCmdRoomExtra) return false;
  glink_fifo_put(&c->tx, &c->tx_write, word, GLINK_CMD_WORD_SIZE);
  if (size) {
    static const uint8_t zeros[8] = {};
    glink_fifo_put(&c->tx, &c->tx_write, payload, size);
    if (padded > size) glink_fifo_put(&c->tx, &c->tx_write, zeros, padded - size);
  }
  return true;
}

void write_read_notif(xport_smem_ctx *c) {
  uint8_t w[GLINK_CMD_WORD_SIZE];
  glink_cmd_encode(w, glink_cmd_word{GLINK_CMD_READ_NOTIF, 0, 0});
  try_write(c, w, nullptr, 0);
}

PendingCmd *take_node(xport_smem_ctx *c) {
  glink_os_lock(&c->free_cs);
  auto *n = static_cast<PendingCmd *>(smem_list_first(&c->free_nodes));
  if (n) smem_list_remove(&c->free_nodes, n);
  glink_os_unlock(&c->free_cs);
  if (n == nullptr) n = static_cast<PendingCmd *>(glink_os_calloc(sizeof(PendingCmd)));
  return n;
}

void release_node(xport_smem_ctx *c, PendingCmd *n) {
  glink_os_free(n->payload);
  n->payload = nullptr;
  glink_os_lock(&c->free_cs);
  smem_list_append(&c->free_nodes, n);
  glink_os_unlock(&c->free_cs);
}

glink_err_type send_cmd(xport_smem_ctx *c, glink_cmd_word cmd, const void *payload, uint32_t size) {
  uint8_t w[GLINK_CMD_WORD_SIZE];
  glink_cmd_encode(w, cmd);
  xlog("send cmd", cmd.id);
  glink_os_lock(&c->tx_cs);
  if (c->down_pending) {
    // The FIFO was reset for a modem that is gone: nothing may be written
    // behind its back until the link is found again.
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_TX_CMD_FAILURE;
  }
  glink_os_lock(&c->pending_cs);
  const bool none_pending = c->pending.count == 0;
  glink_os_unlock(&c->pending_cs);
  if (none_pending && try_write(c, w, static_cast<const uint8_t *>(payload), size)) {
    publish(c);
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_SUCCESS;
  }
  PendingCmd *n = take_node(c);
  if (n == nullptr) {
    glink_os_unlock(&c->tx_cs);
    xlog("add cmd failed", cmd.id);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  std::memcpy(n->word, w, sizeof w);
  n->size = size;
  n->payload = nullptr;
  if (size) {
    n->payload = static_cast<uint8_t *>(glink_os_malloc(size));
    if (n->payload == nullptr) {
      release_node(c, n);
      glink_os_unlock(&c->tx_cs);
      return GLINK_STATUS_OUT_OF_RESOURCES;
    }
    std::memcpy(n->payload, payload, size);
  }
  glink_os_lock(&c->pending_cs);
  smem_list_append(&c->pending, n);
  glink_os_unlock(&c->pending_cs);
  write_read_notif(c);
  publish(c);
  glink_os_unlock(&c->tx_cs);
  return GLINK_STATUS_SUCCESS;
}

// ---- transport operations -------------------------------------------------

glink_err_type tx_cmd_version(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_VERSION, (uint16_t)v, f}, nullptr, 0);
}
glink_err_type tx_cmd_version_ack(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_VERSION_ACK, (uint16_t)v, f}, nullptr, 0);
}
uint32_t set_version(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  xport_smem_ctx *c = ctx_of(t);
  c->version = v;
  c->features = f;
  return 1;  // a full transport
}
glink_err_type tx_cmd_ch_open(glink_transport_if_type *t, uint32_t lcid, const char *name, uint32_t prio) {
  xport_smem_ctx *c = ctx_of(t);
  const uint32_t len = (uint32_t)std::strlen(name) + 1;
  uint32_t p2 = len;
  if (c->features & GLINK_FEATURE_PRIORITY) p2 |= prio << 16;
  return send_cmd(c, glink_cmd_word{GLINK_CMD_OPEN, (uint16_t)lcid, p2}, name, len);
}
glink_err_type tx_cmd_ch_close(glink_transport_if_type *t, uint32_t lcid) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_CLOSE, (uint16_t)lcid, 0}, nullptr, 0);
}
glink_err_type tx_cmd_ch_remote_open_ack(glink_transport_if_type *t, uint32_t rcid, uint32_t prio) {
  xport_smem_ctx *c = ctx_of(t);
  const uint32_t p2 = (c->features & GLINK_FEATURE_PRIORITY) ? prio << 16 : 0;
  return send_cmd(c, glink_cmd_word{GLINK_CMD_OPEN_ACK, (uint16_t)rcid, p2}, nullptr, 0);
}
glink_err_type tx_cmd_ch_remote_close_ack(glink_transport_if_type *t, uint32_t rcid) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_CLOSE_ACK, (uint16_t)rcid, 0}, nullptr, 0);
}

struct IntentBlock {
  glink_iovec iov;
  glink_iovec_seg seg;
};

glink_err_type allocate_rx_intent(glink_transport_if_type *, uint32_t size, glink_rx_intent_type *intent) {
  auto *b = static_cast<IntentBlock *>(glink_os_calloc(sizeof(IntentBlock) + size));
  if (b == nullptr) return GLINK_STATUS_OUT_OF_RESOURCES;
  b->seg = glink_iovec_seg{nullptr, reinterpret_cast<uint8_t *>(b + 1), 0, size};
  b->iov.vlist = &b->seg;
  intent->iovec = &b->iov;
  intent->vprovider = glink_iovec_vprovider;
  intent->pprovider = glink_iovec_pprovider;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type deallocate_rx_intent(glink_transport_if_type *, glink_rx_intent_type *intent) {
  glink_os_free(intent->iovec);
  intent->iovec = nullptr;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type tx_cmd_local_rx_intent(glink_transport_if_type *t, uint32_t lcid, uint32_t size, uint32_t liid) {
  uint8_t e[8];
  smem_put32(e, size);
  smem_put32(e + 4, liid);
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_RX_INTENT, (uint16_t)lcid, 1}, e, sizeof e);
}
glink_err_type tx_cmd_local_rx_done(glink_transport_if_type *t, uint32_t lcid, uint32_t liid, int reuse) {
  const uint16_t id = reuse ? GLINK_CMD_RX_DONE_REUSE : GLINK_CMD_RX_DONE;
  return send_cmd(ctx_of(t), glink_cmd_word{id, (uint16_t)lcid, liid}, nullptr, 0);
}
glink_err_type tx_cmd_rx_intent_req(glink_transport_if_type *t, uint32_t lcid, uint32_t size) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_RX_INTENT_REQ, (uint16_t)lcid, size}, nullptr, 0);
}
glink_err_type tx_cmd_remote_rx_intent_req_ack(glink_transport_if_type *t, uint32_t lcid, int granted) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_RX_INTENT_REQ_ACK, (uint16_t)lcid, granted ? 1u : 0u},
                  nullptr, 0);
}
glink_err_type tx_cmd_set_sigs(glink_transport_if_type *t, uint32_t lcid, uint32_t sigs) {
  return send_cmd(ctx_of(t), glink_cmd_word{GLINK_CMD_SIGNALS, (uint16_t)lcid, sigs}, nullptr, 0);
}

glink_err_type tx_data(glink_transport_if_type *t, uint32_t lcid, glink_tx_pkt_type *pkt) {
  xport_smem_ctx *c = ctx_of(t);
  if (pkt->tracer_pkt && !(c->features & GLINK_FEATURE_TRACER)) return GLINK_STATUS_INVALID_PARAM;
  const uint32_t sent = pkt->size - pkt->size_remaining;
  size_t len = 0;
  const void *src = pkt->vprovider ? pkt->vprovider(pkt->iovec, sent, &len) : nullptr;
  if (src == nullptr) glink_fatal(kFile, 263, lcid, sent, 0);
  uint32_t n = (uint32_t)std::min<size_t>({len, pkt->size_remaining, c->max_frag});
  glink_os_lock(&c->tx_cs);
  if (c->tx_blocked || c->down_pending) {
    c->tx_blocked = 1;  // resumed by the next receive pass
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_SUCCESS;
  }
  glink_os_lock(&c->pending_cs);
  const bool pending = c->pending.count != 0;
  glink_os_unlock(&c->pending_cs);
  uint32_t free_bytes = 0;
  if (pending) {
    c->tx_blocked = 1;
  } else if (tx_free(c, &free_bytes)) {
    if (free_bytes < kMinDataRoom + GLINK_DATA_HDR_SIZE) {
      c->tx_blocked = 1;
      write_read_notif(c);
      publish(c);
    } else {
      n = std::min(n, free_bytes - kDataRoomExtra - GLINK_DATA_HDR_SIZE);
      xlog("Tx write ind", c->tx_write);
      xlog("Tx frag size", n);
      uint16_t id = sent == 0 ? GLINK_CMD_TX_DATA : GLINK_CMD_TX_DATA_CONT;
      if (pkt->tracer_pkt) id = sent == 0 ? GLINK_CMD_TRACER_PKT : GLINK_CMD_TRACER_PKT_CONT;
      uint8_t hdr[GLINK_DATA_HDR_SIZE];
      glink_cmd_encode(hdr, glink_cmd_word{id, (uint16_t)lcid, pkt->iid});
      smem_put32(hdr + 8, n);
      smem_put32(hdr + 12, pkt->size_remaining - n);
      glink_fifo_put(&c->tx, &c->tx_write, hdr, sizeof hdr);
      glink_fifo_put(&c->tx, &c->tx_write, src, n);
      static const uint8_t zeros[8] = {};
      if (glink_pad8(n) > n) glink_fifo_put(&c->tx, &c->tx_write, zeros, glink_pad8(n) - n);
      publish(c);
      pkt->size_remaining -= n;
    }
  }
  glink_os_unlock(&c->tx_cs);
  return GLINK_STATUS_SUCCESS;
}

void find_rx_fifo(xport_smem_ctx *c) {
  if (c->rx.base || c->down_pending) return;
  smem_alloc_params p{};
  p.remote_host = c->cfg->remote_host_id;
  p.smem_type = GLINK_SMEM_FIFO_ZERO_PARTNER;
  p.flags = SMEM_FLAG_XPORT;
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS || p.buffer == nullptr || p.size == 0) return;
  if (glink_fifo_read_index(&c->tx) != 0) return;
  if (c->restarted && glink_fifo_write_index(&c->rx) != 0) return;
  c->restarted = 0;
  c->rx.base = static_cast<uint8_t *>(p.buffer);
  c->rx.size = p.size;
  core(c)->link_up(&c->xport_if);
}

glink_err_type ssr(glink_transport_if_type *t) {
  xport_smem_ctx *c = ctx_of(t);
  glink_os_lock(&c->pending_cs);
  while (auto *n = static_cast<PendingCmd *>(smem_list_first(&c->pending))) {
    smem_list_remove(&c->pending, n);
    release_node(c, n);
  }
  glink_os_unlock(&c->pending_cs);
  // The transmit mutex too: a data write of the core's transmit thread
  // must not publish an index from before the reset.
  glink_os_lock(&c->rx_cs);
  glink_os_lock(&c->tx_cs);
  c->tx_blocked = 0;
  glink_fifo_publish_read(&c->rx, 0);
  glink_fifo_publish_write(&c->tx, 0);
  c->rx_read = 0;
  c->tx_write = 0;
  c->rx.base = nullptr;
  c->rx.size = 0;
  c->down_pending = 1;
  c->restarted = 1;
  glink_os_unlock(&c->tx_cs);
  glink_os_unlock(&c->rx_cs);
  return GLINK_STATUS_SUCCESS;
}

void xport_smem_isr(void *arg);

// Thread "GLinkSMEMssr": on every announced modem shutdown the transport
// restarts (ssr) and the core hears the link go down, which closes the
// channels as a remote close does. Only then may a receive pass find the
// modem's FIFO again and report link up; the pass run here catches a
// doorbell the modem rang while the walk ran.
void modem_down_watch(void *arg) {
  auto *c = static_cast<xport_smem_ctx *>(arg);
  for (;;) {
    zelt_signal_wait(&c->modem_down, kModemDownBit, ZELT_SIGNAL_ANY);
    zelt_signal_clear(&c->modem_down, kModemDownBit);
    xlog("modem shutdown: link down", 0);
    ssr(&c->xport_if);
    core(c)->link_down(&c->xport_if);
    glink_os_lock(&c->rx_cs);
    glink_os_lock(&c->tx_cs);
    c->down_pending = 0;
    glink_os_unlock(&c->tx_cs);
    glink_os_unlock(&c->rx_cs);
    xport_smem_isr(c);
  }
}

// Reads a data command's fragment into its intent (or skips it).
// Returns false when the pass must stop.
bool rx_data(xport_smem_ctx *c, glink_cmd_word w, uint32_t *r, uint32_t avail) {
  if (avail < GLINK_DATA_HDR_SIZE) {
    glink_log_error_msg("Invalid RX packet");
    return false;
  }
  uint8_t sizes[8];
  glink_fifo_get(&c->rx, r, sizes, sizeof sizes);
  const uint32_t frag = smem_le32(sizes);
  const uint32_t left = smem_le32(sizes + 4);
  const uint32_t bytes = avail - GLINK_DATA_HDR_SIZE;
  const bool first = w.id == GLINK_CMD_TX_DATA || w.id == GLINK_CMD_TRACER_PKT;
  glink_rx_intent_type *in = core(c)->rx_get_pkt_ctx(&c->xport_if, w.param1, w.param2);
  if (in == nullptr) {
    if (frag > bytes) {
      glink_log_error_msg("Invalid RX packet");
      glink_fatal(kFile, 365, frag, bytes, 0);
    }
    glink_log_msg("Dropping RX packet as intent was not queued or channel might be closed.");
    *r = (*r + glink_pad8(frag)) % c->rx.size;
    return true;
  }
  if (first) {
    if ((uint64_t)frag + left > 0xFFFFFFFFu || frag + left > in->size || frag > in->size || frag > bytes)
      glink_fatal(kFile, 373, frag, left, in->size);
    in->used = 0;
  } else if (frag > bytes || frag > in->pkt_sz - in->used) {
    glink_fatal(kFile, 376, frag, in->pkt_sz - in->used, 0);
  }
  size_t seg = 0;
  auto *dst = static_cast<uint8_t *>(in->vprovider(in->iovec, 0, &seg));
  if (dst == nullptr || in->used + frag > seg) glink_fatal(kFile, 380, frag, (uint32_t)seg, 0);
  glink_fifo_get(&c->rx, r, dst + in->used, frag);
  *r = (*r + glink_pad8(frag) - frag) % c->rx.size;
  if (first) {
    in->pkt_sz = frag + left;
    in->used = frag;
  } else {
    in->used += frag;
  }
  in->tracer_pkt = 0;
  core(c)->rx_put_pkt_ctx(&c->xport_if, w.param1, in, left == 0);
  return true;
}

void xport_smem_isr(void *arg) {
  auto *c = static_cast<xport_smem_ctx *>(arg);
  if (c->cfg->rx_hook) c->cfg->rx_hook();
  glink_os_lock(&c->rx_cs);
  find_rx_fifo(c);
  if (c->rx.base == nullptr) {
    glink_os_unlock(&c->rx_cs);
    return;
  }
  const uint32_t w_idx = glink_fifo_write_index(&c->rx);
  uint32_t r = c->rx_read;
  if (w_idx >= c->rx.size || w_idx % 8 != 0 || r >= c->rx.size) {
    glink_log_error_msg("Invalid RX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", w_idx, r, (void *)c);
    glink_os_unlock(&c->rx_cs);
    return;
  }
  xlog("SMEM ISR write ind", w_idx);
  xlog("SMEM ISR read ind", r);
  const glink_core_if_type *ci = core(c);
  glink_transport_if_type *t = &c->xport_if;
  bool aborted = false;
  while (r != w_idx && !aborted) {
    const uint32_t avail = glink_fifo_avail(c->rx.size, r, w_idx);
    if (avail < GLINK_CMD_WORD_SIZE) break;
    uint8_t word[GLINK_CMD_WORD_SIZE];
    glink_fifo_get(&c->rx, &r, word, sizeof word);
    const glink_cmd_word w = glink_cmd_decode(word);
    xlog("Cmd Rx", w.id);
    const uint32_t left = avail - GLINK_CMD_WORD_SIZE;
    const uint32_t prio = (c->features & GLINK_FEATURE_PRIORITY) ? w.param2 >> 16 : GLINK_DEFAULT_PRIORITY;
    switch (w.id) {
      case GLINK_CMD_VERSION: ci->rx_cmd_version(t, w.param1, w.param2); break;
      case GLINK_CMD_VERSION_ACK: ci->rx_cmd_version_ack(t, w.param1, w.param2); break;
      case GLINK_CMD_OPEN: {
        const uint32_t len = w.param2 & 0xFFFFu;
        if (len == 0 || len > left || len > GLINK_MAX_NAME_LEN || glink_pad8(len) > left) {
          glink_log_error_msg("Invalid channel name length.");
          aborted = true;
          break;
        }
        auto *name = static_cast<char *>(glink_os_malloc(len));
        if (name == nullptr) glink_fatal(kFile, 430, len, 0, 0);
        glink_fifo_get(&c->rx, &r, name, len);
        r = (r + glink_pad8(len) - len) % c->rx.size;
        name[len - 1] = 0;
        ci->rx_cmd_ch_remote_open(t, w.param1, name, prio);
        glink_os_free(name);
        break;
      }
      case GLINK_CMD_CLOSE: ci->rx_cmd_ch_remote_close(t, w.param1); break;
      case GLINK_CMD_OPEN_ACK: ci->rx_cmd_ch_open_ack(t, w.param1, prio); break;
      case GLINK_CMD_CLOSE_ACK: ci->rx_cmd_ch_close_ack(t, w.param1); break;
      case GLINK_CMD_RX_INTENT: {
        if ((uint64_t)w.param2 * 8 > left) {
          glink_log_error_msg("Invalid RX packet");
          aborted = true;
          break;
        }
        for (uint32_t i = 0; i < w.param2; i++) {
          uint8_t e[8];
          glink_fifo_get(&c->rx, &r, e, sizeof e);
          ci->rx_cmd_remote_rx_intent_put(t, w.param1, smem_le32(e + 4), smem_le32(e));
        }
        break;
      }
      case GLINK_CMD_RX_DONE: ci->rx_cmd_tx_done(t, w.param1, w.param2, 0); break;
      case GLINK_CMD_RX_DONE_REUSE: ci->rx_cmd_tx_done(t, w.param1, w.param2, 1); break;
      case GLINK_CMD_RX_INTENT_REQ: ci->rx_cmd_remote_rx_intent_req(t, w.param1, w.param2); break;
      case GLINK_CMD_RX_INTENT_REQ_ACK: ci->rx_cmd_rx_intent_req_ack(t, w.param1, (int)(w.param2 & 0xFF)); break;
      case GLINK_CMD_TX_DATA:
      case GLINK_CMD_TX_DATA_CONT:
      case GLINK_CMD_TRACER_PKT:
      case GLINK_CMD_TRACER_PKT_CONT:
        if (!rx_data(c, w, &r, avail)) aborted = true;
        break;
      case GLINK_CMD_READ_NOTIF:
        c->rx_read = r;
        glink_fifo_publish_read(&c->rx, r);
        glink_os_send_interrupt(c->cfg->out_target, c->cfg->out_irq);
        break;
      case GLINK_CMD_SIGNALS: ci->rx_cmd_remote_sigs(t, w.param1, w.param2); break;
      default: break;  // unknown commands are skipped
    }
  }
  c->rx_read = w_idx;
  glink_fifo_publish_read(&c->rx, w_idx);
  glink_os_unlock(&c->rx_cs);

  glink_os_lock(&c->tx_cs);
  bool wrote = false;
  for (;;) {
    glink_os_lock(&c->pending_cs);
    auto *n = static_cast<PendingCmd *>(smem_list_first(&c->pending));
    glink_os_unlock(&c->pending_cs);
    if (n == nullptr || !try_write(c, n->word, n->payload, n->size)) break;
    glink_os_lock(&c->pending_cs);
    smem_list_remove(&c->pending, n);
    glink_os_unlock(&c->pending_cs);
    release_node(c, n);
    wrote = true;
  }
  if (wrote) publish(c);
  const bool resume = c->tx_blocked != 0;
  c->tx_blocked = 0;
  glink_os_unlock(&c->tx_cs);
  if (resume && ci->tx_resume) ci->tx_resume(t);
}

uint32_t negotiate(glink_transport_if_type *, const glink_core_version_type *entry, uint32_t f) {
  return entry->features & f;
}

}  // namespace

extern "C" void xport_smem_init(void) {
  for (uint32_t i = 0; i < kConfigCount && i < 1; i++) {
    const xport_smem_config_type *cfg = &xport_smem_config[i];
    auto *c = static_cast<xport_smem_ctx *>(glink_os_calloc(sizeof(xport_smem_ctx)));
    auto *ver = static_cast<glink_core_version_type *>(glink_os_calloc(sizeof(glink_core_version_type)));
    if (c == nullptr || ver == nullptr) glink_fatal(kFile, 520, 0, 0, 0);
    *ver = glink_core_version_type{GLINK_SMEM_VERSION, GLINK_SMEM_FEATURES, negotiate};
    c->cfg = cfg;
    smem_alloc_params d{};
    d.remote_host = cfg->remote_host_id;
    d.smem_type = GLINK_SMEM_DESC_ITEM;
    d.size = GLINK_SMEM_DESC_SIZE;
    d.flags = SMEM_FLAG_XPORT;
    if (smem_alloc_ex(&d) != SMEM_STATUS_SUCCESS) return;
    if (d.buffer == nullptr) glink_fatal(kFile, 530, 0, 0, 0);
    c->desc = static_cast<uint8_t *>(d.buffer);
    // The remote's id is not 0: this side transmits on the pair at 0.
    c->tx.pair = c->desc;
    c->rx.pair = c->desc + GLINK_SMEM_PAIR_SIZE;
    smem_alloc_params f{};
    f.remote_host = cfg->remote_host_id;
    f.smem_type = GLINK_SMEM_FIFO_NONZERO_PARTNER;
    f.size = cfg->tx_fifo_size;
    f.flags = SMEM_FLAG_XPORT;
    if (smem_alloc_ex(&f) != SMEM_STATUS_SUCCESS) return;
    if (f.buffer == nullptr) glink_fatal(kFile, 541, 0, 0, 0);
    c->tx.base = static_cast<uint8_t *>(f.buffer);
    c->tx.size = f.size;
    c->max_frag = cfg->max_frag;
    glink_fifo_publish_read(&c->rx, 0);
    glink_fifo_publish_write(&c->tx, 0);
    glink_os_mutex_init(&c->tx_cs);
    glink_os_mutex_init(&c->rx_cs);
    glink_os_mutex_init(&c->pending_cs);
    glink_os_mutex_init(&c->free_cs);
    smem_list_init(&c->pending);
    smem_list_init(&c->free_nodes);
    glink_transport_if_type &t = c->xport_if;
    t.tx_cmd_version = tx_cmd_version;
    t.tx_cmd_version_ack = tx_cmd_version_ack;
    t.set_version = set_version;
    t.tx_cmd_ch_open = tx_cmd_ch_open;
    t.tx_cmd_ch_close = tx_cmd_ch_close;
    t.tx_cmd_ch_remote_open_ack = tx_cmd_ch_remote_open_ack;
    t.tx_cmd_ch_remote_close_ack = tx_cmd_ch_remote_close_ack;
    t.allocate_rx_intent = allocate_rx_intent;
    t.deallocate_rx_intent = deallocate_rx_intent;
    t.tx_cmd_local_rx_intent = tx_cmd_local_rx_intent;
    t.tx_cmd_local_rx_done = tx_cmd_local_rx_done;
    t.tx = tx_data;
    t.tx_cmd_rx_intent_req = tx_cmd_rx_intent_req;
    t.tx_cmd_remote_rx_intent_req_ack = tx_cmd_remote_rx_intent_req_ack;
    t.tx_cmd_set_sigs = tx_cmd_set_sigs;
    t.ssr = ssr;
    t.glink_priority = kPriority;
    glink_core_transport_cfg reg{"SMEM", cfg->remote_ss, ver, 1, kMaxCid, kMaxIid};
    if (glink_core_register_transport(&t, &reg) != GLINK_STATUS_SUCCESS) return;
    g_ctx = c;
    zelt_signal_init(&c->modem_down);
    static rcevt_sigex_zelt down_sigex;
    down_sigex = rcevt_sigex_zelt{&c->modem_down, kModemDownBit};
    rcevt_register_sigex_name(kModemDownEvent, RCEVT_SIGEX_TYPE_SIGZELT, &down_sigex);
    glink_os_thread_create(modem_down_watch, c, "GLinkSMEMssr");
    glink_os_register_isr(cfg->in_irq, xport_smem_isr, c);
    glink_os_send_interrupt(cfg->out_target, cfg->out_irq);
    glink_os_lock(&c->rx_cs);
    find_rx_fifo(c);
    glink_os_unlock(&c->rx_cs);
  }
}

extern "C" uint32_t xport_smem_channel_count(void) {
  if (g_ctx == nullptr) return 0;
  glink_core_xport_ctx *x = g_ctx->xport_if.glink_core_priv;
  glink_os_lock(&x->ch_cs);
  const uint32_t n = smem_list_count(&x->channels);
  glink_os_unlock(&x->ch_cs);
  return n;
}
