// G-Link transport to the power processor (RPM): two FIFOs in the RPM's
// message RAM found through the table of contents the RPM publishes there,
// an intentless command set, packets written whole in the sender's thread
// and handed to the client in place.
//
// Ownership and locking: the one context is allocated at start-up and never
// freed. The transmit mutex serialises writes (client threads and the
// core); the receive mutex serialises receive passes (the deferred work of
// interrupt 200, or a thread polling), and the client's receive callback
// runs with it held. The message RAM is only accessed with aligned 32-bit
// reads and writes.
#include <cstring>

#include "glink_internal.h"
#include "glink_wire.h"
#include "hw/hw.h"
#include "rpm_wire.h"
#include "xport_rpm.h"

namespace {

// Source name and made-up line numbers handed to glink_fatal; the numbers identify the failing
// check, not a position in this file.
constexpr const char *kFile = "xport_rpm.c";
constexpr uint32_t kPriority = 100;
constexpr uint32_t kMaxCid = 255;
constexpr uint32_t kVersion = 1, kFeatures = 0;
constexpr uint32_t kNameMax = 32;
constexpr uint32_t kDefaultPrio = 100;

struct xport_rpm_config_type {
  const char *remote_ss;
  uint32_t tx_fifo_id;
  uint32_t rx_fifo_id;
  uint32_t out_target;
  uint32_t out_irq;
  uint32_t in_irq;
};
const xport_rpm_config_type xport_rpm_config[] = {
    {RPM_EDGE, RPM_FIFO_APPS_TO_RPM, RPM_FIFO_RPM_TO_APPS, RPM_OUT_TARGET, RPM_OUT_INTERRUPT, RPM_IRQ_TO_APPS},
};
constexpr uint32_t kConfigCount = 1;

// One direction of the link; a null hdr means the table of contents has not yielded this FIFO,
// which xport_rpm_start tests before it enables the record.
struct Fifo {
  uint8_t *hdr;  // {read index, write index}
  uint8_t *data;
  uint32_t size;
};

struct xport_rpm_ctx {
  glink_transport_if_type xport_if;  // first: the core hands this back
  const xport_rpm_config_type *cfg;
  Fifo tx, rx;
  zelt_mutex_t tx_cs, rx_cs;
  // Position and length of the packet being delivered. They are valid only during the
  // rx_put_pkt_ctx call, because the next data command overwrites them.
  uint32_t pkt_off, pkt_size;
  // Set by ssr and cleared by the next receive pass; while it is set, write_cmd drops commands.
  uint8_t reset;
  // Nonzero while the client polls; it also limits a receive pass to one data packet.
  uint8_t irq_masked;
  bool isr_registered;
};

int g_init_result = 0;

// The cast holds only while xport_if stays the first member of the context.
xport_rpm_ctx *ctx_of(glink_transport_if_type *t) { return reinterpret_cast<xport_rpm_ctx *>(t); }

uint32_t ld(const uint8_t *p) { return smem_shared_load32(p); }
void st(uint8_t *p, uint32_t v) { smem_shared_store32(p, v); }

void xlog(const char *what, uint32_t v) { glink_log_event("GLINK_EVENT_XPORT_INTERNAL", what, "RPM", RPM_EDGE, v); }

// Writes one command: header words, then the payload, padded to 8.
glink_err_type write_cmd(xport_rpm_ctx *c, const uint32_t *hdr, uint32_t hdr_len, const void *payload,
                         uint32_t payload_len) {
  // The sum is taken in 64 bits, and the limit leaves room for glink_pad8 to round up without
  // wrapping to 0.
  if ((uint64_t)hdr_len + payload_len > 0xFFFFFFF0u) glink_fatal(kFile, 120, hdr_len, payload_len, 0);
  const uint32_t total = hdr_len + payload_len;
  const uint32_t padded = glink_pad8(total);
  glink_os_lock(&c->tx_cs);
  // A command sent during a reset is dropped but reported as a success, so the callers that go
  // through must do not turn a restart into a fatal error.
  if (c->reset) {
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_SUCCESS;
  }
  uint32_t w = ld(c->tx.hdr + 4);
  const uint32_t r = ld(c->tx.hdr);
  if (w >= c->tx.size || w % 8 || r >= c->tx.size || r % 4) {
    glink_log_error_msg("Invalid TX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", w, r, (void *)c);
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_CH_ALREADY_OPEN;  // -11
  }
  const uint32_t free_bytes = w < r ? r - w : c->tx.size - w + r;
  // The 8 spare bytes keep the write index from catching up with the read index, since equal
  // indices mean an empty FIFO. With size 1024, w = 1000 and r = 16, 40 bytes are free, so a
  // padded command of up to 32 bytes fits.
  if (free_bytes < padded + 8) {
    glink_os_unlock(&c->tx_cs);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  xlog("send cmd", hdr[0] & 0xFFFFu);
  const auto *pb = static_cast<const uint8_t *>(payload);
  // Each word is gathered byte by byte, so the payload needs no alignment and the RAM still sees
  // whole words. A close command has hdr_len 4 and padded 8: the second word matches neither
  // branch and goes out as 0, and the null payload is never read.
  for (uint32_t off = 0; off < padded; off += 4) {
    uint8_t b[4] = {};
    for (uint32_t k = 0; k < 4; k++) {
      const uint32_t i = off + k;
      if (i < hdr_len) b[k] = (uint8_t)(hdr[i / 4] >> (8 * (i % 4)));
      else if (i < total) b[k] = pb[i - hdr_len];
    }
    st(c->tx.data + w, smem_le32(b));
    w = (w + 4) % c->tx.size;
  }
  // The command bytes must be visible before the new write index, or the RPM could read a command
  // that is not there yet.
  smem_memory_barrier();
  st(c->tx.hdr + 4, w);
  xlog("Send event write ind", w);
  glink_os_send_interrupt(c->cfg->out_target, c->cfg->out_irq);
  glink_os_unlock(&c->tx_cs);
  return GLINK_STATUS_SUCCESS;
}

// Packs the id into the low half and the parameter into the high half: cmd(2, 5) gives 0x00050002.
uint32_t cmd(uint32_t id, uint32_t p1) { return (id & 0xFFFFu) | (p1 & 0xFFFFu) << 16; }

// For the version commands and the acknowledgements: a full FIFO or bad indices end in glink_fatal
// here instead of returning to the core.
glink_err_type must(glink_err_type rc, uint32_t line) {
  if (rc != GLINK_STATUS_SUCCESS) glink_fatal(kFile, line, (uint32_t)rc, 0, 0);
  return rc;
}

glink_err_type tx_cmd_version(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  const uint32_t h[2] = {cmd(GLINK_CMD_VERSION, v), f};
  return must(write_cmd(ctx_of(t), h, 8, nullptr, 0), 160);
}
glink_err_type tx_cmd_version_ack(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  const uint32_t h[2] = {cmd(GLINK_CMD_VERSION_ACK, v), f};
  return must(write_cmd(ctx_of(t), h, 8, nullptr, 0), 164);
}
// Accepts whatever version and features were agreed; the extra bit tells the core that this
// transport works without receive intents.
uint32_t set_version(glink_transport_if_type *, uint32_t, uint32_t) { return 1u | GLINK_CAPABILITY_INTENTLESS; }
glink_err_type tx_cmd_ch_open(glink_transport_if_type *t, uint32_t lcid, const char *name, uint32_t) {
  const uint32_t len = (uint32_t)std::strlen(name) + 1;
  const uint32_t h[2] = {cmd(GLINK_CMD_OPEN, lcid), len};
  return write_cmd(ctx_of(t), h, 8, name, len);
}
glink_err_type tx_cmd_ch_close(glink_transport_if_type *t, uint32_t lcid) {
  const uint32_t h[1] = {cmd(GLINK_CMD_CLOSE, lcid)};
  return write_cmd(ctx_of(t), h, 4, nullptr, 0);
}
glink_err_type tx_cmd_ch_remote_open_ack(glink_transport_if_type *t, uint32_t rcid, uint32_t) {
  const uint32_t h[1] = {cmd(GLINK_CMD_OPEN_ACK, rcid)};
  return must(write_cmd(ctx_of(t), h, 4, nullptr, 0), 182);
}
glink_err_type tx_cmd_ch_remote_close_ack(glink_transport_if_type *t, uint32_t rcid) {
  const uint32_t h[1] = {cmd(GLINK_CMD_CLOSE_ACK, rcid)};
  return must(write_cmd(ctx_of(t), h, 4, nullptr, 0), 186);
}
glink_err_type tx_data(glink_transport_if_type *t, uint32_t lcid, glink_tx_pkt_type *pkt) {
  // Packets are not split into fragments, so nothing is ever left for a later call.
  pkt->size_remaining = 0;
  size_t len = 0;
  const void *src = pkt->vprovider ? pkt->vprovider(pkt->iovec, 0, &len) : pkt->data;
  // The provider must hand over the whole packet as one piece: a 100-byte packet whose first
  // segment holds 60 bytes is refused.
  if (src == nullptr || (pkt->vprovider && len < pkt->size)) return GLINK_STATUS_INVALID_PARAM;
  // The receive pass expects the same layout: size in the third word, payload from byte 16.
  const uint32_t h[4] = {cmd(GLINK_CMD_TX_DATA, lcid), 0, pkt->size, 0};
  return write_cmd(ctx_of(t), h, 16, src, pkt->size);
}
glink_err_type tx_cmd_set_sigs(glink_transport_if_type *t, uint32_t lcid, uint32_t sigs) {
  const uint32_t h[2] = {cmd(GLINK_CMD_SIGNALS, lcid), sigs};
  return write_cmd(ctx_of(t), h, 8, nullptr, 0);
}

// Holding both mutexes means no write or receive pass in another thread is halfway through when
// all four indices go to 0. The link stays down until the next receive pass sees the reset flag.
glink_err_type ssr(glink_transport_if_type *t) {
  xport_rpm_ctx *c = ctx_of(t);
  glink_os_lock(&c->tx_cs);
  glink_os_lock(&c->rx_cs);
  st(c->tx.hdr, 0);
  st(c->tx.hdr + 4, 0);
  st(c->rx.hdr, 0);
  st(c->rx.hdr + 4, 0);
  c->reset = 1;
  glink_os_unlock(&c->rx_cs);
  glink_os_unlock(&c->tx_cs);
  return GLINK_STATUS_SUCCESS;
}

// The bytes of the packet being delivered, inside the receive FIFO.
void *packet_bytes(void *iovec, size_t offset, size_t *len) {
  auto *c = static_cast<xport_rpm_ctx *>(iovec);
  if (c == nullptr || len == nullptr || offset >= c->pkt_size) return nullptr;
  // A packet may wrap, so the caller gets it in up to two pieces. With a 1024-byte FIFO, pkt_off
  // 1000 and pkt_size 100, offset 0 yields 24 bytes at 1000, offset 24 yields 76 bytes at 0, and
  // offset 100 yields null.
  const uint32_t pos = (c->pkt_off + (uint32_t)offset) % c->rx.size;
  const uint32_t left = c->pkt_size - (uint32_t)offset;
  *len = left < c->rx.size - pos ? left : c->rx.size - pos;
  return c->rx.data + pos;
}

// Wraps the position, so callers can add header offsets to r without checking for the end of the
// ring.
uint32_t rx_word(xport_rpm_ctx *c, uint32_t pos) { return ld(c->rx.data + pos % c->rx.size); }

glink_err_type rx_pass_ctx(xport_rpm_ctx *c) {
  glink_transport_if_type *t = &c->xport_if;
  const glink_core_if_type *ci = t->glink_core_if_ptr;
  if (c->reset) {
    // Cleared before link_up, because write_cmd would drop anything the core sends from inside
    // that call.
    c->reset = 0;
    ci->link_up(t);
  }
  glink_os_lock(&c->rx_cs);
  // The write index is sampled once; commands that arrive during the pass are left for the next
  // one.
  const uint32_t w = ld(c->rx.hdr + 4);
  uint32_t r = ld(c->rx.hdr);
  if (w >= c->rx.size || w % 8 || r >= c->rx.size || r % 4) {
    glink_log_error_msg("Invalid RX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", w, r, (void *)c);
    glink_os_unlock(&c->rx_cs);
    return GLINK_STATUS_CH_ALREADY_OPEN;  // -11
  }
  xlog("RPM ISR write ind", w);
  xlog("RPM ISR read ind", r);
  bool stop = false;
  while (r != w && !stop) {
    ci = t->glink_core_if_ptr;
    const uint32_t w0 = rx_word(c, r), p2 = rx_word(c, r + 4);
    const uint32_t id = w0 & 0xFFFFu, p1 = w0 >> 16;
    xlog("Cmd Rx", w0);
    // Assumes a bare 8-byte command; the cases with a payload move the end further.
    uint32_t end = r + 8;
    switch (id) {
      case GLINK_CMD_VERSION: ci->rx_cmd_version(t, p1, p2); break;
      case GLINK_CMD_VERSION_ACK: ci->rx_cmd_version_ack(t, p1, p2); break;
      case GLINK_CMD_OPEN: {
        const uint32_t len = glink_pad8(p2);
        // A zero result also catches lengths near the 32-bit limit: 0xFFFFFFFF pads to 0.
        if (len == 0 || len >= c->rx.size) glink_fatal(kFile, 300, p2, 0, 0);
        char name[kNameMax] = {};
        // At most 32 bytes are copied, so a longer name is cut to 31 characters, yet end still
        // skips its full padded length.
        for (uint32_t i = 0; i < kNameMax && i < len; i += 4) {
          const uint32_t v = rx_word(c, r + 8 + i);
          for (uint32_t k = 0; k < 4; k++) name[i + k] = (char)(v >> (8 * k));
        }
        name[kNameMax - 1] = 0;
        ci->rx_cmd_ch_remote_open(t, p1, name, kDefaultPrio);
        end = r + 8 + len;
        break;
      }
      case GLINK_CMD_CLOSE: ci->rx_cmd_ch_remote_close(t, p1); break;
      case GLINK_CMD_OPEN_ACK: ci->rx_cmd_ch_open_ack(t, p1, kDefaultPrio); break;
      case GLINK_CMD_CLOSE_ACK: ci->rx_cmd_ch_close_ack(t, p1); break;
      case GLINK_CMD_TX_DATA: {
        const uint32_t size = rx_word(c, r + 8);
        if (size >= c->rx.size) glink_fatal(kFile, 320, size, 0, 0);
        // Must be set before the core is called, since packet_bytes works from these two fields.
        c->pkt_off = (r + 16) % c->rx.size;
        c->pkt_size = size;
        // The record lives on the stack and points into the FIFO, so neither it nor the packet
        // bytes may be used after the callback returns.
        glink_rx_intent_type rec{};
        rec.size = rec.used = rec.pkt_sz = size;
        rec.iovec = c;
        rec.vprovider = packet_bytes;
        ci->rx_put_pkt_ctx(t, p1, &rec, 1);
        end = r + 16 + size;
        // While polling, the pass ends after one packet. The flag is tested at the loop head, so
        // this packet's space is still released below.
        if (c->irq_masked) stop = true;
        break;
      }
      case GLINK_CMD_SIGNALS: ci->rx_cmd_remote_sigs(t, p1, p2); break;
      default: glink_fatal(kFile, 335, id, p1, p2);
    }
    // After a reset the indices are already 0; storing r would overwrite the cleared read index.
    if (c->reset) break;
    // Releases the space only now, after the callback has finished with the bytes in place. In a
    // 1024-byte FIFO, r = 1008 with a 20-byte packet gives end 1044, padded 1048, so r becomes 24.
    r = glink_pad8(end) % c->rx.size;
    st(c->rx.hdr, r);
  }
  glink_os_unlock(&c->rx_cs);
  return GLINK_STATUS_SUCCESS;
}

void rx_isr(void *arg) { rx_pass_ctx(static_cast<xport_rpm_ctx *>(arg)); }

glink_err_type poll(glink_transport_if_type *t) { return rx_pass_ctx(ctx_of(t)); }

glink_err_type mask_rx_irq(glink_transport_if_type *t, int mask) {
  xport_rpm_ctx *c = ctx_of(t);
  const uint8_t m = mask ? 1 : 0;
  if (m == c->irq_masked) return GLINK_STATUS_SUCCESS;
  c->irq_masked = m;
  // The handler is registered before the line is enabled, and only once, whether here or at
  // start-up.
  if (!m && !c->isr_registered) {
    glink_os_register_isr(c->cfg->in_irq, rx_isr, c);
    c->isr_registered = true;
  }
  hw_intc_enable(c->cfg->in_irq, m ? 0 : 1);
  return GLINK_STATUS_SUCCESS;
}

uint32_t negotiate(glink_transport_if_type *, const glink_core_version_type *, uint32_t) { return 0; }

}  // namespace

// Returns 0 also when the table is empty or lacks one of the two FIFOs, so 0 does not prove that
// the link exists.
extern "C" int xport_rpm_start(void) {
  if (kConfigCount == 0) return 0;
  auto *base = static_cast<uint8_t *>(hw_phys_ptr(RPM_MSG_RAM_PHYS, RPM_MSG_RAM_SIZE));
  if (base == nullptr) return GLINK_STATUS_CH_ALREADY_OPEN;
  uint8_t *toc = base + RPM_TOC_OFFSET;
  if (ld(toc) != RPM_TOC_ID) return GLINK_STATUS_CH_ALREADY_OPEN;  // -11: no G-Link on the RPM
  const uint32_t count = ld(toc + 4);
  if (count == 0) return 0;
  // Bounds the entry loops below, which index the table by this count.
  if (count > RPM_TOC_MAX_ENTRIES) glink_fatal(kFile, 400, count, 0, 0);
  for (uint32_t i = 0; i < kConfigCount; i++) {
    const xport_rpm_config_type *cfg = &xport_rpm_config[i];
    auto *c = static_cast<xport_rpm_ctx *>(glink_os_calloc(sizeof(xport_rpm_ctx)));
    auto *ver = static_cast<glink_core_version_type *>(glink_os_calloc(sizeof(glink_core_version_type)));
    if (c == nullptr || ver == nullptr) glink_fatal(kFile, 405, 0, 0, 0);
    *ver = glink_core_version_type{kVersion, kFeatures, negotiate};
    c->cfg = cfg;
    // Stops once both FIFOs are found; entries after that are only checked as partners of earlier
    // ones.
    for (uint32_t e = 0; e < count && (c->tx.hdr == nullptr || c->rx.hdr == nullptr); e++) {
      const uint8_t *en = toc + 8 + e * RPM_TOC_ENTRY_SIZE;
      const uint32_t id = ld(en), off = ld(en + 4), size = ld(en + 8);
      // Header and data must end below the table of contents. The 64-bit sum keeps an offset near
      // the 32-bit limit from wrapping to a small value that would pass.
      if (size == 0 || (uint64_t)off + size + RPM_FIFO_HDR_SIZE > RPM_TOC_OFFSET) glink_fatal(kFile, 412, e, off, size);
      for (uint32_t k = e + 1; k < count; k++) {
        const uint8_t *o = toc + 8 + k * RPM_TOC_ENTRY_SIZE;
        const uint32_t oid = ld(o), ooff = ld(o + 4), osize = ld(o + 8);
        // Ranges are half-open, so a FIFO that begins exactly where another ends does not count as
        // overlapping.
        const bool overlap = (uint64_t)ooff < (uint64_t)off + size + RPM_FIFO_HDR_SIZE &&
                             (uint64_t)off < (uint64_t)ooff + osize + RPM_FIFO_HDR_SIZE;
        if (oid == id || osize == 0 || overlap) glink_fatal(kFile, 418, e, k, 0);
      }
      Fifo f{base + off, base + off + RPM_FIFO_HDR_SIZE, size};
      if (id == cfg->tx_fifo_id) c->tx = f;
      else if (id == cfg->rx_fifo_id) c->rx = f;
    }
    if (c->tx.hdr == nullptr || c->rx.hdr == nullptr) continue;  // the record stays disabled
    // Only the two indices this side owns are cleared; the other two belong to the RPM.
    st(c->tx.hdr + 4, 0);
    st(c->rx.hdr, 0);
    glink_os_mutex_init(&c->tx_cs);
    glink_os_mutex_init(&c->rx_cs);
    glink_transport_if_type &t = c->xport_if;
    t.tx_cmd_version = tx_cmd_version;
    t.tx_cmd_version_ack = tx_cmd_version_ack;
    t.set_version = set_version;
    t.tx_cmd_ch_open = tx_cmd_ch_open;
    t.tx_cmd_ch_close = tx_cmd_ch_close;
    t.tx_cmd_ch_remote_open_ack = tx_cmd_ch_remote_open_ack;
    t.tx_cmd_ch_remote_close_ack = tx_cmd_ch_remote_close_ack;
    t.tx = tx_data;
    t.tx_cmd_set_sigs = tx_cmd_set_sigs;
    t.ssr = ssr;
    t.poll = poll;
    t.mask_rx_irq = mask_rx_irq;
    t.glink_priority = kPriority;
    glink_core_transport_cfg reg{"RPM", cfg->remote_ss, ver, 1, kMaxCid, 0};
    // Registration comes before the interrupt handler and link_up, which both go through
    // glink_core_if_ptr.
    if (glink_core_register_transport(&t, &reg) != GLINK_STATUS_SUCCESS) continue;
    glink_os_register_isr(cfg->in_irq, rx_isr, c);
    c->isr_registered = true;
    // Comes last, so that the handler is in place when the RPM answers what the core sends.
    t.glink_core_if_ptr->link_up(&t);
  }
  return 0;
}

// Keeps the result for xport_rpm_init_result, which also reads 0 before this has run.
extern "C" void xport_rpm_init(void) { g_init_result = xport_rpm_start(); }
extern "C" int xport_rpm_init_result(void) { return g_init_result; }
