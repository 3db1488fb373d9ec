// HDLC-like framing towards the tool: payload with 0x7D escapes, the RFC 1662
// 16-bit frame check sequence (low byte first) and a closing 0x7E.
#include "diag.h"
#include "msg.h"
#include "zelt.h"

namespace {
uint32_t g_bad_frames = 0;

bool needs_escape(uint8_t b) { return b == DIAG_HDLC_FLAG || b == DIAG_HDLC_ESC; }
}  // namespace

extern "C" {

uint32_t diag_hdlc_bound(uint32_t len) { return 2 * (len + 2) + 1; }

uint32_t diag_hdlc_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size) {
  if (!out || (len && !payload) || out_size < diag_hdlc_bound(len)) return 0;
  const uint16_t crc = crc_16_l_calc(payload, len * 8);
  uint32_t n = 0;
  auto put = [&](uint8_t b) {
    if (needs_escape(b)) {
      out[n++] = DIAG_HDLC_ESC;
      out[n++] = (uint8_t)(b ^ DIAG_HDLC_ESC_XOR);
    } else {
      out[n++] = b;
    }
  };
  for (uint32_t i = 0; i < len; i++) put(payload[i]);
  put((uint8_t)crc);
  put((uint8_t)(crc >> 8));
  out[n++] = DIAG_HDLC_FLAG;
  return n;
}

int diag_hdlc_decode(diag_hdlc_decode_type *d) {
  while (d->src_idx < d->src_size && d->dest_idx < d->dest_size) {
    uint8_t b = d->src_ptr[d->src_idx];
    if (d->escaping) {
      d->dest_ptr[d->dest_idx++] = (uint8_t)(b ^ DIAG_HDLC_ESC_XOR);
      d->escaping = 0;
      d->src_idx++;
    } else if (b == DIAG_HDLC_ESC) {
      if (d->src_idx + 1 == d->src_size) {
        d->escaping = 1;  // the escaped byte arrives with the next chunk
        d->src_idx++;
      } else {
        d->dest_ptr[d->dest_idx++] = (uint8_t)(d->src_ptr[d->src_idx + 1] ^ DIAG_HDLC_ESC_XOR);
        d->src_idx += 2;
      }
    } else {
      d->dest_ptr[d->dest_idx++] = b;
      d->src_idx++;
      if (b == DIAG_HDLC_FLAG) return 1;
    }
  }
  return 0;
}

int diag_unframe_pkt(diag_hdlc_decode_type *d) {
  if (diag_hdlc_decode(d)) {
    // Everything before the flag: payload and both check bytes.
    const uint32_t n = d->dest_idx - 1;
    if (n >= 3 && crc_16_l_step(0, d->dest_ptr, n) == DIAG_HDLC_GOOD_FCS) {
      d->dest_idx = n - 2;
      return 1;
    }
    if (n > 0) {
      g_bad_frames++;
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: bad frame of %u bytes dropped", (unsigned)n);
    }
    d->dest_idx = 0;  // a lone flag (n = 0) is just a frame separator
    return 0;
  }
  if (d->dest_idx >= d->dest_size) d->dest_idx = 0;  // overflow drops the partial frame
  return 0;
}

uint32_t diag_bad_frames(void) { return g_bad_frames; }

}  // extern "C"
