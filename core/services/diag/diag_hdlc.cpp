// Framing towards and from the tool. HDLC-like framing: payload with 0x7D
// escapes, the RFC 1662 16-bit frame check sequence (low byte first) and a
// closing 0x7E. Header framing, once the tool has switched HDLC off:
// {0x7E, 0x01, u16 length, payload, 0x7E}.
//
// The switch: the HDLC-disable command arms a watch; the encoder still
// frames that command's own 6-byte response as HDLC and switches right after
// it. Received header frames that do not parse start a 500 ms fallback
// window; more than 500 unparsable bytes, or the window running out, return
// both directions to HDLC. The window is checked whenever a frame is
// encoded or a chunk decoded, which is when its expiry can be seen.
//
// The header-frame decoder works byte by byte, so frames may start and end
// anywhere in the received chunks (several frames in one chunk, a frame or
// its length split across chunks).
//
// Encoding and decoding run in the diagnostic task; the flags are atomics
// because the line's DTR callback resets them from the driver's context.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "hw/hw.h"
#include "msg.h"
#include "zelt.h"

namespace {
constexpr uint32_t kFallbackBytes = 500;
constexpr uint64_t kFallbackTicks = hw::ms_to_ticks(500);
constexpr uint8_t kHdlcDisableRsp[6] = {0x4B, 0x12, 0x18, 0x02, 0x01, 0x00};

uint32_t g_bad_frames = 0;
std::atomic<int> g_watch{0};     // the HDLC-disable response is due
std::atomic<int> g_hdr_mode{0};  // HDLC disabled: header framing both ways

// Header-frame reassembly.
enum class Hdr : uint8_t { kStart, kVersion, kLenLo, kLenHi, kPayload, kEnd };
Hdr g_hdr = Hdr::kStart;
uint16_t g_hdr_len = 0;

// Fallback window: phase 0 idle, 1 watching, 2 confirmed.
std::atomic<uint8_t> g_phase{0};
uint32_t g_unparsed = 0;
uint64_t g_window_start = 0;

bool needs_escape(uint8_t b) { return b == DIAG_HDLC_FLAG || b == DIAG_HDLC_ESC; }

void hdr_reset() {
  g_hdr = Hdr::kStart;
  g_hdr_len = 0;
}

void check_window() {
  if (g_phase.load() != 0 && hw_clock_now() - g_window_start >= kFallbackTicks) diag_hdlc_restore();
}

uint32_t hdr_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size) {
  if (len > 0xFFFF || out_size < len + DIAG_HDR_FRAME_OVERHEAD) return 0;
  out[0] = DIAG_HDLC_FLAG;
  out[1] = DIAG_HDR_FRAME_VERSION;
  out[2] = (uint8_t)len;
  out[3] = (uint8_t)(len >> 8);
  if (len) std::memcpy(out + 4, payload, len);
  out[4 + len] = DIAG_HDLC_FLAG;
  return len + DIAG_HDR_FRAME_OVERHEAD;
}
}  // namespace

namespace diag_internal {
void framing_reset() { diag_hdlc_restore(); }
}  // namespace diag_internal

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

int diag_hdr_frame_decode(diag_hdlc_decode_type *d, uint8_t *continues) {
  uint32_t unparsed = 0;
  int done = 0;
  while (d->src_idx < d->src_size && !done) {
    const uint8_t b = d->src_ptr[d->src_idx++];
    switch (g_hdr) {
      case Hdr::kStart:
        if (b == DIAG_HDLC_FLAG) g_hdr = Hdr::kVersion;
        else unparsed++;
        break;
      case Hdr::kVersion:
        if (b == DIAG_HDR_FRAME_VERSION) g_hdr = Hdr::kLenLo;
        else if (b != DIAG_HDLC_FLAG) {  // a repeated flag may start the frame
          unparsed += 2;
          hdr_reset();
        }
        break;
      case Hdr::kLenLo:
        g_hdr_len = b;
        g_hdr = Hdr::kLenHi;
        break;
      case Hdr::kLenHi:
        g_hdr_len = (uint16_t)(g_hdr_len | (b << 8));
        if (g_hdr_len > d->dest_size) {
          unparsed += 4;
          hdr_reset();
          break;
        }
        d->dest_idx = 0;
        g_hdr = g_hdr_len ? Hdr::kPayload : Hdr::kEnd;
        break;
      case Hdr::kPayload: {
        // Copy as much of the payload as this chunk holds at once.
        const uint32_t want = g_hdr_len - d->dest_idx;
        const uint32_t have = d->src_size - d->src_idx + 1;
        const uint32_t n = want < have ? want : have;
        std::memcpy(d->dest_ptr + d->dest_idx, d->src_ptr + d->src_idx - 1, n);
        d->dest_idx += n;
        d->src_idx += n - 1;
        if (d->dest_idx == g_hdr_len) g_hdr = Hdr::kEnd;
        break;
      }
      case Hdr::kEnd:
        if (b == DIAG_HDLC_FLAG) {
          done = 1;
        } else {
          unparsed += 4 + g_hdr_len;
          d->dest_idx = 0;
        }
        hdr_reset();
        break;
    }
  }
  if (continues) *continues = (!done && g_hdr != Hdr::kStart) ? 1 : 0;
  if (unparsed) {
    if (g_phase.load() == 0) {
      g_phase = 1;
      g_unparsed = 0;
      g_window_start = hw_clock_now();
    } else {
      g_unparsed += unparsed;
      if (g_unparsed > kFallbackBytes) {
        diag_hdlc_restore();
        return done;
      }
    }
  }
  if (done || g_hdr != Hdr::kStart) {
    if (g_phase.load() == 1) g_phase = 2;
    else if (g_phase.load() == 2) g_phase = 0;
  }
  return done;
}

uint32_t diag_frame_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size) {
  check_window();
  if (g_hdr_mode.load()) return hdr_encode(payload, len, out, out_size);
  const uint32_t n = diag_hdlc_encode(payload, len, out, out_size);
  if (n && g_watch.load() && len == sizeof kHdlcDisableRsp &&
      std::memcmp(payload, kHdlcDisableRsp, len) == 0) {
    g_watch = 0;
    g_hdr_mode = 1;  // everything after this response is header-framed
    hdr_reset();
  }
  return n;
}

void diag_hdlc_disable_watch(void) {
  g_watch = 1;
  g_phase = 0;  // the fallback window stops
}

int diag_hdlc_disabled(void) { return g_hdr_mode.load(); }

void diag_hdlc_restore(void) {
  g_hdr_mode = 0;
  g_watch = 0;
  g_phase = 0;
  g_unparsed = 0;
  hdr_reset();
}

int diag_unframe_pkt(diag_hdlc_decode_type *d) {
  check_window();
  if (g_hdr_mode.load()) {
    uint8_t continues = 0;
    if (diag_hdr_frame_decode(d, &continues)) return 1;
    if (!continues) d->dest_idx = 0;
    return 0;
  }
  g_phase = 0;
  g_unparsed = 0;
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
