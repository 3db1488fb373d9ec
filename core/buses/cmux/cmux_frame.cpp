// Frame check sequence and the senders of frames on the lower port.
#include <cstring>

#include "cmux_internal.h"
#include "memheap.h"
#include "msg.h"
#include "mux_codec.h"

namespace cmux {

void sleep_ms(uint32_t ms) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

// Rejects a negative count before the conversion to size_t, where -1 would become a huge length.
bool fcs_check(const uint8_t *covered, int n, uint8_t fcs) {
  return n >= 0 && mux_fcs_ok(covered, static_cast<size_t>(n), fcs) != 0;
}

// Does not wait for room on the lower port, unlike SendCMuxBuffer; without a heap block the frame
// is dropped and only logged.
void SendUihFrame(uint8_t dlci, const uint8_t *data, uint32_t len) {
  const uint32_t cap = len + MUX_FRAME_OVERHEAD;
  auto *f = static_cast<uint8_t *>(zelt_malloc(cap));
  if (!f) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendUihFrame: no memory space");
    return;
  }
  const size_t total = mux_frame_encode(f, cap, dlci, 0, kCtrlUih, data, len);
  if (total) CMUX_LowerPortWrite(f, static_cast<int>(total));
  zelt_free(f);
}

// body runs from the address octet to the end of the information; the 3 octets added are two flags
// and the FCS. It may sleep in the caller's task, and a frame given up shows only in the log.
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
    // The 199th try gives up before sleeping, so the sleeps add up to at most 198 * 50 ms = 9.9 s.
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
  // A UIH frame's FCS covers its header (three or four octets), the
  // others' the whole body.
  size_t covered = static_cast<size_t>(len);
  // A set low bit marks a one-octet length: 0x09 in an MSC gives 3 covered octets out of 7.
  if (len >= 3 && !mux_fcs_covers_info(body[1])) covered = (body[2] & 1) ? 3 : 4;
  f[1 + len] = mux_fcs(body, covered);
  f[2 + len] = kFlag;
  if (CMUX_LowerPortWrite(f, total) == total) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "SendCMuxBuffer: sent [%d] Bytes", total);
  } else {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "SendCMuxBuffer: unable to send data");
  }
  zelt_free(f);
}

void send_response(uint8_t dlci, uint8_t ctrl) {
  // For DLCI 2 the address is 0x0B: 2 << 2 with the C/R and EA bits set. The length octet 0x01
  // means no information.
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
  // Both are settled before the send, which can sleep: a line change made meanwhile still differs
  // from last_sent_v24 and shows as unsent.
  d.last_sent_v24 = d.local_v24;
  d.msc_pending = 0;
  SendCMuxBuffer(body, 7);
}

void CMUX_SendNsc(const uint8_t *msg) {
  // 0x11 is kMsgNsc (0x04) << 2 with EA set, 0x03 a length of one, and msg[0] the type octet being
  // answered.
  const uint8_t body[3] = {0x11, 0x03, msg[0]};
  SendUihFrame(0, body, 3);
}

}  // namespace cmux

extern "C" uint8_t cmux_fcs(const uint8_t *data, int len) {
  return mux_fcs(data, len > 0 ? static_cast<size_t>(len) : 0);
}
