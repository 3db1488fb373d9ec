// Frame check sequence and the senders of frames on the lower port.
#include <array>
#include <cstring>

#include "cmux_internal.h"
#include "memheap.h"
#include "msg.h"

namespace cmux {
namespace {

// Reflected CRC-8 of the multiplexer (x^8 + x^2 + x + 1, least significant
// bit first).
constexpr std::array<uint8_t, 256> make_crc_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; b++) r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : static_cast<uint8_t>(r >> 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();
constexpr uint8_t kCrcInit = 0xFF;

uint8_t crc_run(uint8_t reg, const uint8_t *p, int n) {
  for (int i = 0; i < n; i++) reg = kCrcTable[reg ^ p[i]];
  return reg;
}

// Octets the FCS covers in a body (address, control, length...): the header
// alone for UIH frames, everything for the others.
int fcs_span(const uint8_t *body, int len) {
  if (len < 3) return len;
  if (body[1] == kCtrlUih || body[1] == kCtrlUihP) return (body[2] & 1) ? 3 : 4;
  return len;
}

}  // namespace

void sleep_ms(uint32_t ms) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

bool fcs_check(const uint8_t *covered, int n, uint8_t fcs) {
  uint8_t reg = crc_run(kCrcInit, covered, n);
  reg = kCrcTable[reg ^ fcs];
  return reg == kFcsGood;
}

void SendUihFrame(uint8_t dlci, const uint8_t *data, uint32_t len) {
  const uint32_t hdr = len > 127 ? 4 : 3;
  const uint32_t total = 1 + hdr + len + 2;
  auto *f = static_cast<uint8_t *>(zelt_malloc(total));
  if (!f) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendUihFrame: no memory space");
    return;
  }
  f[0] = kFlag;
  f[1] = static_cast<uint8_t>((dlci << 2) | 0x01);
  f[2] = kCtrlUih;
  if (hdr == 3) {
    f[3] = static_cast<uint8_t>((len << 1) | 1);
  } else {
    f[3] = static_cast<uint8_t>(len << 1);  // EA 0: a second length octet follows
    f[4] = static_cast<uint8_t>(len >> 7);
  }
  if (len) std::memcpy(f + 1 + hdr, data, len);
  f[1 + hdr + len] = cmux_fcs(f + 1, static_cast<int>(hdr));
  f[total - 1] = kFlag;
  CMUX_LowerPortWrite(f, static_cast<int>(total));
  zelt_free(f);
}

void SendCMuxBuffer(const uint8_t *body, int len) {
  if (!body || len < 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendCMuxBuffer: unable to send data");
    return;
  }
  uint32_t tries = 0;
  while (CMUX_LowerPortTxFree() < len + 3) {
    if (tries == 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                  "SendCMuxBuffer: not enough space in output queue, force HW_ASC TX Kick");
      if (g_ops.tx_kick) g_ops.tx_kick(g.lower_port);
    }
    tries++;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "SendCMuxBuffer: retry[%d] in [%d] ms", (int)tries,
                (int)kSendRetryMs);
    if (tries >= kSendRetries) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendCMuxBuffer: unable to send data");
      return;
    }
    sleep_ms(kSendRetryMs);
  }
  const int total = len + 3;
  auto *f = static_cast<uint8_t *>(zelt_malloc(static_cast<size_t>(total)));
  if (!f) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendCMuxBuffer: unable to send data");
    return;
  }
  f[0] = kFlag;
  std::memcpy(f + 1, body, static_cast<size_t>(len));
  f[1 + len] = cmux_fcs(body, fcs_span(body, len));
  f[2 + len] = kFlag;
  if (CMUX_LowerPortWrite(f, total) == total) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "SendCMuxBuffer: sent [%d] Bytes", total);
  } else {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendCMuxBuffer: unable to send data");
  }
  zelt_free(f);
}

void send_response(uint8_t dlci, uint8_t ctrl) {
  const uint8_t body[3] = {static_cast<uint8_t>((dlci << 2) | 0x03), ctrl, 0x01};
  SendCMuxBuffer(body, 3);
}

void CMUX_SendUa(uint8_t dlci) { send_response(dlci, kCtrlUa); }

void CMUX_SendMsc(uint8_t dlci) {
  if (dlci >= CMUX_DLC_COUNT) return;
  Dlc &d = g_dlc[dlci];
  const uint8_t body[7] = {0x01,
                           kCtrlUih,
                           0x09,
                           0xE3,
                           0x05,
                           static_cast<uint8_t>((dlci << 2) | 0x03),
                           static_cast<uint8_t>(d.local_v24 | CMUX_V24_EA)};
  d.last_sent_v24 = d.local_v24;
  d.msc_pending = 0;
  SendCMuxBuffer(body, 7);
}

void CMUX_SendNsc(const uint8_t *msg) {
  const uint8_t body[3] = {0x11, 0x03, msg[0]};
  SendUihFrame(0, body, 3);
}

}  // namespace cmux

extern "C" uint8_t cmux_fcs(const uint8_t *data, int len) {
  return static_cast<uint8_t>(0xFF - cmux::crc_run(cmux::kCrcInit, data, len));
}
