// Control messages to the modem's diagnostic service (diagcomm_ctrl.h):
// encoding, aggregation into the 4,096-byte send buffer, the retry queue
// and the update-pending bits.
#include "diagcomm_ctrl.h"

#include <cstring>

#include "ipc_router_wire.h"
#include "memheap.h"
#include "msg.h"

const uint8_t diagcomm_ctrl_local_features[2] = {0x77, 0x28};

namespace {

using Lock = zelt_pimutex_guard;

constexpr uint8_t kStream = 1, kPreset = 1;
// The largest body: a message-mask range of 4,096 ids is more than the
// buffer holds, and is refused as too big.
constexpr uint32_t kMaxBody = DIAGCOMM_CTRL_BUF_SIZE - DIAGCOMM_CTRL_HDR_SIZE;

uint8_t *retry_data(diagcomm_ctrl_retry *r) { return reinterpret_cast<uint8_t *>(r + 1); }

// Keeps a refused buffer for diagcomm_ctrl_resend; called with the port's
// mutex held.
void keep_for_retry(diagcomm_ctrl_port *p, const uint8_t *data, uint32_t len) {
  if (p->retry_bytes + len > DIAGCOMM_CTRL_RETRY_BYTES) {
    p->retry_dropped++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag ctrl: retry queue full, %u bytes dropped", (unsigned)len);
    return;
  }
  auto *r = static_cast<diagcomm_ctrl_retry *>(zelt_malloc(sizeof(diagcomm_ctrl_retry) + len));
  if (!r) {
    p->retry_dropped++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag ctrl: no memory to keep %u bytes", (unsigned)len);
    return;
  }
  r->next = nullptr;
  r->len = len;
  std::memcpy(retry_data(r), data, len);
  if (p->retry_tail) p->retry_tail->next = r;
  else p->retry_head = r;
  p->retry_tail = r;
  p->retry_bytes += len;
}

// Transmits the buffer; a refused one goes to the retry queue. The buffer
// is empty afterwards either way. Mutex held.
void transmit_locked(diagcomm_ctrl_port *p) {
  if (p->used == 0) return;
  // Older refused buffers go first, so the modem sees the messages in order.
  const bool behind = p->retry_head != nullptr;
  const int32_t n = behind ? -1 : p->tx(p->ctx, p->buf, p->used);
  if (n != static_cast<int32_t>(p->used)) keep_for_retry(p, p->buf, p->used);
  p->used = 0;
}

void put_hdr(uint8_t *h, uint32_t id, uint32_t body_len) {
  ipcr_put32(h, id);
  ipcr_put32(h + 4, body_len);
}

// Appends a message whose body `fill` writes straight into the send
// buffer (no copy on the caller's stack), transmitting first when it would
// not fit behind what is there.
template <typename Fill>
int32_t emit(diagcomm_ctrl_port *p, uint32_t id, uint32_t body_len, int send_now, Fill fill) {
  const uint32_t total = DIAGCOMM_CTRL_HDR_SIZE + body_len;
  if (total > DIAGCOMM_CTRL_BUF_SIZE) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag ctrl: message of %u bytes refused", (unsigned)total);
    return DIAGCOMM_CTRL_ETOOBIG;
  }
  Lock g(p->m);
  if (p->used && p->used + total > DIAGCOMM_CTRL_BUF_SIZE) transmit_locked(p);
  put_hdr(p->buf + p->used, id, body_len);
  fill(p->buf + p->used + DIAGCOMM_CTRL_HDR_SIZE);
  p->used += total;
  if (send_now) transmit_locked(p);
  return static_cast<int32_t>(total);
}

bool supported(uint8_t stream, uint8_t preset) {
  if (stream == kStream && preset == kPreset) return true;
  MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag ctrl: stream %u preset %u not carried", (unsigned)stream,
              (unsigned)preset);
  return false;
}

// Writes the leading {stream, [preset,] status} bytes; the count written.
uint32_t lead(uint8_t *b, bool with_preset, uint8_t stream, uint8_t preset, uint8_t status) {
  uint32_t k = 0;
  b[k++] = stream;
  if (with_preset) b[k++] = preset;
  b[k++] = status;
  return k;
}

}  // namespace

extern "C" {

void diagcomm_ctrl_init(diagcomm_ctrl_port *p, diagcomm_ctrl_tx_fn tx, void *ctx) {
  std::memset(static_cast<void *>(p), 0, sizeof *p);
  p->tx = tx;
  p->ctx = ctx;
  zelt_pimutex_init(&p->m);
}

void diagcomm_ctrl_deinit(diagcomm_ctrl_port *p) {
  Lock g(p->m);
  while (diagcomm_ctrl_retry *r = p->retry_head) {
    p->retry_head = r->next;
    zelt_free(r);
  }
  p->retry_tail = nullptr;
  p->retry_bytes = 0;
}

void diagcomm_ctrl_set_remote_features(diagcomm_ctrl_port *p, const uint8_t *mask, uint32_t len) {
  Lock g(p->m);
  p->remote_features[0] = len > 0 ? mask[0] : 0;
  p->remote_features[1] = len > 1 ? mask[1] : 0;
}

int diagcomm_ctrl_feature_both(const diagcomm_ctrl_port *p, uint8_t bit) {
  return (diagcomm_ctrl_local_features[0] & bit) && (p->remote_features[0] & bit);
}

int32_t diagcomm_ctrl_send_mult_pkt(diagcomm_ctrl_port *p, const uint8_t *hdr, uint32_t hdr_len, const uint8_t *body,
                                    uint32_t body_len, int send_now, int *sent) {
  Lock g(p->m);
  if (!hdr) {
    if (send_now && p->used) {
      transmit_locked(p);
      if (sent) *sent = 1;
    }
    return 0;
  }
  const uint32_t total = hdr_len + body_len;
  if (total > DIAGCOMM_CTRL_BUF_SIZE) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag ctrl: message of %u bytes refused", (unsigned)total);
    return DIAGCOMM_CTRL_ETOOBIG;
  }
  if (p->used && p->used + total > DIAGCOMM_CTRL_BUF_SIZE) {
    transmit_locked(p);
    if (sent) *sent = 1;
  }
  std::memcpy(p->buf + p->used, hdr, hdr_len);
  if (body_len) std::memcpy(p->buf + p->used + hdr_len, body, body_len);
  p->used += total;
  if (send_now) {
    transmit_locked(p);
    if (sent) *sent = 1;
  }
  return static_cast<int32_t>(total);
}

int32_t diagcomm_ctrl_send_feature_mask(diagcomm_ctrl_port *p) {
  const int32_t n = emit(p, DIAG_CTRL_MSG_FEATURE_MASK, 4 + sizeof diagcomm_ctrl_local_features, 1, [](uint8_t *b) {
    ipcr_put32(b, sizeof diagcomm_ctrl_local_features);
    std::memcpy(b + 4, diagcomm_ctrl_local_features, sizeof diagcomm_ctrl_local_features);
  });
  if (n > 0) {
    Lock g(p->m);
    p->feature_sent = p->retry_head == nullptr;
  }
  return n;
}

int32_t diagcomm_ctrl_send_log_mask(diagcomm_ctrl_port *p, uint8_t stream, uint8_t preset, uint8_t status,
                                    uint8_t equip_id, uint32_t last_item, const uint8_t *mask, int send_now) {
  if (!supported(stream, preset) || status < DIAG_CTRL_MASK_ALL_DISABLED || status > DIAG_CTRL_MASK_VALID)
    return DIAGCOMM_CTRL_EPARAM;
  const bool valid = status == DIAG_CTRL_MASK_VALID;
  if (valid && (last_item == 0 || !mask)) return 0;  // nothing defined for this id
  const uint32_t n = valid ? last_item / 8 + 1 : 0;
  if (n > kMaxBody - 12) return DIAGCOMM_CTRL_ETOOBIG;
  const bool with_preset = diagcomm_ctrl_feature_both(p, DIAG_FEATURE_MASK_PRESETS);
  return emit(p, with_preset ? DIAG_CTRL_MSG_LOG_MASK_PRESET : DIAG_CTRL_MSG_LOG_MASK, (with_preset ? 12 : 11) + n,
              send_now, [&](uint8_t *b) {
                uint32_t k = lead(b, with_preset, stream, preset, status);
                b[k++] = valid ? equip_id : 0;
                ipcr_put32(b + k, valid ? last_item : 0);
                ipcr_put32(b + k + 4, n);
                if (n) std::memcpy(b + k + 8, mask, n);
              });
}

int32_t diagcomm_ctrl_send_event_mask(diagcomm_ctrl_port *p, uint8_t stream, uint8_t preset, uint8_t status,
                                      const uint8_t *mask, uint32_t mask_len, int send_now) {
  if (!supported(stream, preset) || status < DIAG_CTRL_MASK_ALL_DISABLED || status > DIAG_CTRL_MASK_VALID)
    return DIAGCOMM_CTRL_EPARAM;
  const uint32_t n = status == DIAG_CTRL_MASK_VALID && mask ? mask_len : 0;
  if (n > kMaxBody - 8) return DIAGCOMM_CTRL_ETOOBIG;
  const bool with_preset = diagcomm_ctrl_feature_both(p, DIAG_FEATURE_MASK_PRESETS);
  const int32_t r = emit(p, with_preset ? DIAG_CTRL_MSG_EVENT_MASK_PRESET : DIAG_CTRL_MSG_EVENT_MASK,
                         (with_preset ? 8 : 7) + n, send_now, [&](uint8_t *b) {
                           uint32_t k = lead(b, with_preset, stream, preset, status);
                           b[k++] = status == DIAG_CTRL_MASK_ALL_DISABLED ? 0 : 1;  // event reporting on or off
                           ipcr_put32(b + k, n);
                           if (n) std::memcpy(b + k + 4, mask, n);
                         });
  if (r > 0) diagcomm_ctrl_clear_mask_update(p, DIAG_CTRL_MASK_EVENT);
  return r;
}

int32_t diagcomm_ctrl_send_msg_mask(diagcomm_ctrl_port *p, uint8_t stream, uint8_t preset, uint8_t status,
                                    uint16_t first, uint16_t last, const uint32_t *masks, int send_now) {
  if (!supported(stream, preset) || status < DIAG_CTRL_MASK_ALL_DISABLED || status > DIAG_CTRL_MASK_VALID ||
      last < first)
    return DIAGCOMM_CTRL_EPARAM;
  uint32_t r = 0;
  if (status == DIAG_CTRL_MASK_VALID) r = static_cast<uint32_t>(last - first) + 1;
  else if (status == DIAG_CTRL_MASK_ALL_ENABLED) r = 1;
  if (r * 4 > kMaxBody - 12) return DIAGCOMM_CTRL_ETOOBIG;
  const bool with_preset = diagcomm_ctrl_feature_both(p, DIAG_FEATURE_MASK_PRESETS);
  return emit(p, with_preset ? DIAG_CTRL_MSG_F3_MASK_PRESET : DIAG_CTRL_MSG_F3_MASK, (with_preset ? 12 : 11) + 4 * r,
              send_now, [&](uint8_t *b) {
                uint32_t k = lead(b, with_preset, stream, preset, status);
                b[k++] = status == DIAG_CTRL_MASK_ALL_DISABLED ? 0 : 1;  // message reporting on or off
                ipcr_put16(b + k, first);
                ipcr_put16(b + k + 2, last);
                ipcr_put32(b + k + 4, r);
                k += 8;
                for (uint32_t i = 0; i < r; i++, k += 4)
                  ipcr_put32(b + k, status == DIAG_CTRL_MASK_VALID ? (masks ? masks[i] : 0) : 0xFFFFFFFFu);
              });
}

int32_t diagcomm_ctrl_send_preset_switch(diagcomm_ctrl_port *p, uint8_t preset) {
  if (preset != kPreset) return DIAGCOMM_CTRL_EPARAM;
  return emit(p, DIAG_CTRL_MSG_PRESET_SWITCH, 1, 1, [&](uint8_t *b) { b[0] = preset; });
}

uint32_t diagcomm_ctrl_resend(diagcomm_ctrl_port *p) {
  Lock g(p->m);
  while (diagcomm_ctrl_retry *r = p->retry_head) {
    if (p->tx(p->ctx, retry_data(r), r->len) != static_cast<int32_t>(r->len)) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diag ctrl: resend refused, %u kept",
                  (unsigned)diagcomm_ctrl_retry_count(p));
      break;
    }
    p->retry_head = r->next;
    if (!p->retry_head) p->retry_tail = nullptr;
    p->retry_bytes -= r->len;
    zelt_free(r);
  }
  return diagcomm_ctrl_retry_count(p);
}

uint32_t diagcomm_ctrl_retry_count(const diagcomm_ctrl_port *p) {
  uint32_t n = 0;
  for (const diagcomm_ctrl_retry *r = p->retry_head; r; r = r->next) n++;
  return n;
}

void diagcomm_ctrl_set_mask_update(diagcomm_ctrl_port *p, uint32_t bits) {
  Lock g(p->m);
  p->pending |= bits;
}

void diagcomm_ctrl_clear_mask_update(diagcomm_ctrl_port *p, uint32_t bits) {
  Lock g(p->m);
  p->pending &= ~bits;
}

int diagcomm_ctrl_test_mask_update(const diagcomm_ctrl_port *p, uint32_t bits) { return (p->pending & bits) != 0; }

}  // extern "C"
