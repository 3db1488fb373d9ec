// 27.010 basic-option frame codec (see mux_codec.h).
//
// The decoder keeps address, control, the length octets, the information
// and the FCS of the frame under way in the caller's buffer; a frame that
// fails a check is counted by its reason and the decoder hunts for the next
// flag. A closing flag also opens the next frame, as senders that put one
// flag between frames expect, unless the owner asks for an opening flag of
// each frame's own.
#include "mux_codec.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; b++) r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : static_cast<uint8_t>(r >> 1);
    t[static_cast<size_t>(i)] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();
constexpr uint8_t kInit = 0xFF;
constexpr uint8_t kGoodRemainder = 0xCF;  // the register after a frame and its own FCS

uint8_t run(uint8_t reg, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) reg = kTable[reg ^ p[i]];
  return reg;
}

bool known_ctrl(uint8_t c) {
  switch (c) {
    case MUX_CTRL_SABM:
    case MUX_CTRL_UA:
    case MUX_CTRL_DM:
    case MUX_CTRL_DISC:
    case MUX_CTRL_UIH:
    case MUX_CTRL_UI: return true;
    default: return false;
  }
}

enum Stage : uint8_t { kHunt, kAddress, kControl, kLength1, kLength2, kInfo, kFcs, kClose };

}  // namespace

extern "C" {

uint8_t mux_fcs(const uint8_t *data, size_t n) { return static_cast<uint8_t>(0xFF - run(kInit, data, n)); }

int mux_fcs_ok(const uint8_t *covered, size_t n, uint8_t fcs) {
  return kTable[run(kInit, covered, n) ^ fcs] == kGoodRemainder;
}

int mux_fcs_covers_info(uint8_t ctrl) { return (ctrl & static_cast<uint8_t>(~MUX_PF)) != MUX_CTRL_UIH; }

size_t mux_frame_encode(uint8_t *out, size_t cap, uint8_t dlci, int cr, uint8_t ctrl, const uint8_t *info,
                        size_t len) {
  if (dlci > 63 || len > MUX_MAX_INFO || out == nullptr || (len > 0 && info == nullptr)) return 0;
  const size_t hdr = len < 128 ? 3 : 4;
  const size_t total = 1 + hdr + len + 2;
  if (total > cap) return 0;
  out[0] = MUX_FLAG;
  out[1] = static_cast<uint8_t>(dlci * 4 + (cr ? 2 : 0) + 1);
  out[2] = ctrl;
  if (hdr == 3) {
    out[3] = static_cast<uint8_t>(len * 2 + 1);
  } else {
    out[3] = static_cast<uint8_t>((len & 0x7F) * 2);
    out[4] = static_cast<uint8_t>(len / 128);
  }
  if (len) std::memcpy(out + 1 + hdr, info, len);
  out[1 + hdr + len] = mux_fcs(out + 1, mux_fcs_covers_info(ctrl) ? hdr + len : hdr);
  out[total - 1] = MUX_FLAG;
  return total;
}

void mux_decoder_init(mux_decoder *d, uint8_t *buf, uint16_t max_info) {
  std::memset(d, 0, sizeof *d);
  d->buf = buf;
  d->max_info = max_info;
  d->shared_flag = 1;
  d->stage = kHunt;
}

void mux_decoder_hunt(mux_decoder *d) {
  d->stage = kHunt;
  d->at = 0;
  d->len = 0;
}

uint32_t mux_decoder_dropped(const mux_decoder *d) {
  uint32_t n = 0;
  for (uint32_t v : d->drops) n += v;
  return n;
}

int mux_decoder_feed(mux_decoder *d, uint8_t b, mux_frame_view *out) {
  auto drop = [&](int why) {
    d->drops[why]++;
    // The offending octet may itself open the next frame.
    d->stage = b == MUX_FLAG ? kAddress : kHunt;
    d->at = 0;
    return 0;
  };
  switch (d->stage) {
    case kHunt:
      if (b == MUX_FLAG) {
        d->stage = kAddress;
        d->at = 0;
      }
      return 0;
    case kAddress:
      if (b == MUX_FLAG) return 0;  // repeated flags between frames
      if (!(b & 1)) return drop(MUX_DROP_ADDRESS);
      d->buf[0] = b;
      d->at = 1;
      d->stage = kControl;
      return 0;
    case kControl:
      if (!known_ctrl(static_cast<uint8_t>(b & ~MUX_PF))) return drop(MUX_DROP_CONTROL);
      d->buf[d->at++] = b;
      d->stage = kLength1;
      return 0;
    case kLength1:
      d->buf[d->at++] = b;
      d->len = static_cast<uint16_t>(b >> 1);
      if (!(b & 1)) {
        d->stage = kLength2;
        return 0;
      }
      break;
    case kLength2:
      d->buf[d->at++] = b;
      d->len = static_cast<uint16_t>(d->len | (static_cast<uint16_t>(b) << 7));
      break;
    case kInfo:
      d->buf[d->at++] = b;
      if (d->at == d->len + (d->buf[2] & 1 ? 3 : 4)) d->stage = kFcs;
      return 0;
    case kFcs: {
      const uint16_t hdr = d->buf[2] & 1 ? 3 : 4;
      const size_t covered = mux_fcs_covers_info(d->buf[1]) ? hdr + d->len : hdr;
      if (!mux_fcs_ok(d->buf, covered, b)) return drop(MUX_DROP_FCS);
      d->stage = kClose;
      return 0;
    }
    case kClose: {
      if (b != MUX_FLAG) return drop(MUX_DROP_FORM);
      const uint16_t hdr = d->buf[2] & 1 ? 3 : 4;
      out->dlci = static_cast<uint8_t>(d->buf[0] >> 2);
      out->cr = static_cast<uint8_t>((d->buf[0] >> 1) & 1);
      out->pf = (d->buf[1] & MUX_PF) ? 1 : 0;
      out->ctrl = static_cast<uint8_t>(d->buf[1] & ~MUX_PF);
      out->info = d->buf + hdr;
      out->len = d->len;
      d->frames++;
      d->stage = d->shared_flag ? kAddress : kHunt;  // this flag may open the next frame
      d->at = 0;
      return 1;
    }
    default: d->stage = kHunt; return 0;
  }
  // Length complete.
  if (d->len > d->max_info) return drop(MUX_DROP_LENGTH);
  d->stage = d->len == 0 ? kFcs : kInfo;
  return 0;
}

}  // extern "C"
