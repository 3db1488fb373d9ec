// The transport and buffering commands of subsystem 18: framing, buffering
// mode and marks, forced drains, the drop-rate alarm and a delayed-response
// series. Requests arrive on the diagnostic task; responses are
// {0x4B, 18, u16 code, fields}, or second-version packets for 0x215.
#include "diag.h"
#include "diag_buffering.h"

namespace {

constexpr uint16_t kTxBufSizeCmd = 0x55, kDrainCmd = 0x5D, kTraceCmd = 0x5E, kHdlcCmd = 0x5F;
constexpr uint16_t kBufferingCmd = 0x205, kPresetCmd = 0x20D, kAlarmCmd = 0x216, kSeriesCmd = 0x215;
constexpr uint32_t kToolTxBufBytes = 16384;
constexpr uint8_t kAlarmFloor = 5;
constexpr uint16_t kSeriesFirst = 0x8000;
constexpr uint16_t kSeriesMax = 4096;

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void *err(uint8_t code, void *req, uint16_t len) { return diagpkt_alloc_text(code, req, len); }

uint8_t *rsp(const uint8_t *req, uint32_t len) {
  return static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, rd16(req + 2), len));
}

// A request of exactly want bytes, answered with a response of rsp_len.
uint8_t *sized(void *req, uint16_t len, uint16_t want, uint32_t rsp_len, void **error) {
  if (len != want) {
    *error = err(DIAG_BAD_LEN_F, req, len);
    return nullptr;
  }
  *error = nullptr;
  return rsp(static_cast<uint8_t *>(req), rsp_len);
}

void *tx_buf_size(void *req, uint16_t len) {
  void *e;
  uint8_t *r = sized(req, len, 4, 8, &e);
  if (r) wr32(r + 4, kToolTxBufBytes);
  return r ? r : e;
}

void *drain(void *req, uint16_t len) {
  void *e;
  uint8_t *r = sized(req, len, 4, 4, &e);
  if (r && diag_tool_tx_ready()) diag_set_internal_sigs(DIAG_INT_FLUSH_SIG);
  return r ? r : e;
}

void *trace(void *req, uint16_t len) {
  void *e;
  uint8_t *r = sized(req, len, 8, 4, &e);
  return r ? r : e;
}

void *hdlc(void *req, uint16_t len) {
  void *e;
  uint8_t *r = sized(req, len, 8, 5, &e);
  if (!r) return e;
  const uint8_t disable = static_cast<uint8_t *>(req)[4];
  r[4] = disable;
  // This response still goes out in the framing in force; the next record
  // uses the new one.
  if (disable) diag_hdlc_disable_watch();
  else diag_hdlc_restore();
  return r;
}

void *buffering(void *req, uint16_t len) {
  const auto *q = static_cast<uint8_t *>(req);
  if (len != 6) return err(DIAG_BAD_LEN_F, req, len);
  const uint8_t op = q[4], value = q[5];
  if (op >= 10) return err(DIAG_BAD_PARM_F, req, len);
  if (op == 6 || op == 9) {
    if (op == 6) diag_tx_mode_drain();
    else diag_config_tx_mode();
    uint8_t *r = rsp(q, 5);
    if (r) r[4] = op;
    return r;
  }
  if (op == 7 || op == 8) {
    diag_compress_stats s;
    diagcompressed_buffer_stats(&s);
    uint8_t *r = rsp(q, op == 7 ? 9 : 10);
    if (!r) return nullptr;
    r[4] = op;
    if (op == 7) {
      wr32(r + 5, s.dropped_bytes);
    } else {
      r[5] = (uint8_t)((uint64_t)diagcompressed_buffer_bytes() * 100 / DIAG_COMPRESS_RING_BYTES);
      wr32(r + 6, s.staged);
    }
    return r;
  }
  uint8_t v = 0;
  switch (op) {
    case 0: v = diag_set_tx_mode(value); break;
    case 1: v = diag_get_tx_mode(); break;
    case 2: v = diag_set_hi_wm(value); break;
    case 3: v = diag_get_hi_wm(); break;
    case 4: v = diag_set_lo_wm(value); break;
    default: v = diag_get_lo_wm(); break;
  }
  uint8_t *r = rsp(q, 6);
  if (!r) return nullptr;
  r[4] = op;
  r[5] = v;
  return r;
}

void *preset(void *req, uint16_t len) {
  void *e;
  uint8_t *r = sized(req, len, 4, 5, &e);
  if (r) r[4] = diag_current_preset();
  return r ? r : e;
}

void *alarm(void *req, uint16_t len) {
  const auto *q = static_cast<uint8_t *>(req);
  void *e;
  uint8_t *r = sized(req, len, 6, 6, &e);
  if (!r) return e;
  const uint8_t threshold = q[4] < kAlarmFloor ? kAlarmFloor : q[4];
  const uint8_t step = q[5] < kAlarmFloor ? kAlarmFloor : q[5];
  diag_drop_alarm_set(threshold, step);
  r[4] = threshold;
  r[5] = step;
  return r;
}

// 0x215 {u16 count}: the immediate answer numbered 0x8000, then count
// delayed responses: 0x8001 + i for all but the last, count for the last.
void *series(void *req, uint16_t len) {
  const auto *q = static_cast<uint8_t *>(req);
  if (len < 6) return err(DIAG_BAD_LEN_F, req, len);
  const uint16_t count = rd16(q + 4);
  if (count < 1 || count >= kSeriesMax) return err(DIAG_BAD_PARM_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc_v2(DIAG_SUBSYS_DIAG_SERV, kSeriesCmd, DIAGPKT_V2_HDR_SIZE));
  if (!r) return nullptr;
  diagpkt_subsys_set_rsp_cnt(r, kSeriesFirst);
  const uint16_t id = diagpkt_subsys_get_delayed_rsp_id(r);
  for (uint16_t i = 0; i < count; i++) {
    void *d = diagpkt_subsys_alloc_v2_delay(DIAG_SUBSYS_DIAG_SERV, kSeriesCmd, id, DIAGPKT_V2_HDR_SIZE);
    if (!d) break;
    diagpkt_subsys_set_rsp_cnt(d, i + 1 == count ? count : (uint16_t)(kSeriesFirst + 1 + i));
    diagpkt_delay_commit(d);
  }
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {
    {kTxBufSizeCmd, kTxBufSizeCmd, tx_buf_size, 0}, {kDrainCmd, kDrainCmd, drain, 0},
    {kTraceCmd, kTraceCmd, trace, 0},               {kHdlcCmd, kHdlcCmd, hdlc, 0},
    {kBufferingCmd, kBufferingCmd, buffering, 0},   {kPresetCmd, kPresetCmd, preset, 0},
    {kAlarmCmd, kAlarmCmd, alarm, 0},
};
diagpkt_user_table_type g_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

const diagpkt_user_table_entry_type kDelayRows[] = {{kSeriesCmd, kSeriesCmd, series, 0}};
diagpkt_user_table_type g_delay_tbl = {1, DIAG_SUBSYS_CMD_VER_2_F, DIAG_SUBSYS_DIAG_SERV, 1, 0xFF, -1, kDelayRows};

}  // namespace

extern "C" void diag_buffering_cmds_register(void) {
  diagpkt_tbl_register(&g_tbl);
  diagpkt_tbl_register(&g_delay_tbl);
}
