// The modem-side records in the image (diagcomm_modem.h).
#include "diag_memheap_report.h"
#include "diagcomm_modem.h"

#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_buffering.h"
#include "diag_fwd.h"
#include "diag_xfp_port.h"
#include "diagcomm_ctrl.h"
#include "diagcomm_socket.h"
#include "msg.h"

namespace {

constexpr uint32_t kMaxRangeIds = 512;  // message-mask ids sent per range message
constexpr uint32_t kTxModeBody = 36;

diagcomm_io_conn g_data, g_ctrl, diagcomm_cmd_channel;
diagcomm_ctrl_port g_ctrl_port;
bool g_ctrl_peer = false;  // the modem has spoken on the control record (diagnostic task)
std::atomic<uint32_t> g_requests{0};
bool g_started = false;

void wake_task(diagcomm_io_conn *) { diag_set_sigs(DIAG_TX_SIG); }

// Masks and announcements go to the modem only once it has spoken on the
// control record.
bool diagcomm_ctrl_conn_ready() { return g_ctrl_peer; }

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A mask with nothing enabled goes as one short "everything off" message.
void push_events() {
  const uint8_t *m = event_mask_current();
  const uint8_t status = all_zero(m, EVENT_MASK_BYTES) ? DIAG_CTRL_MASK_ALL_DISABLED : DIAG_CTRL_MASK_VALID;
  diagcomm_ctrl_send_event_mask(&g_ctrl_port, 1, 1, status, m, EVENT_MASK_BYTES, 1);
}

bool logs_all_off() {
  for (uint8_t e = 0; e < LOG_EQUIP_IDS; e++) {
    uint32_t last = 0;
    const uint8_t *m = log_mask_equip(e, &last);
    if (m && !all_zero(m, last / 8 + 1)) return false;
  }
  return true;
}

// What the modem was last sent, so that a change sends only the equipment
// ids and subsystem-id ranges that differ (the diagnostic task's alone).
// Not valid until the peer has had every entry once.
constexpr uint32_t kLogMaskMaxBytes = 4096 / 8;
constexpr uint32_t kSentMsgIds = 2048;
struct Sent {
  bool valid = false;
  uint8_t log[LOG_EQUIP_IDS][kLogMaskMaxBytes] = {};
  uint32_t msg[kSentMsgIds] = {};
} g_sent;

// Every equipment id with items whose mask differs from what was sent
// (every one the first time), one message each, then one flush.
void push_logs() {
  if (logs_all_off()) {
    if (diagcomm_ctrl_send_log_mask(&g_ctrl_port, 1, 1, DIAG_CTRL_MASK_ALL_DISABLED, 0, 0, nullptr, 1) >= 0)
      std::memset(g_sent.log, 0, sizeof g_sent.log);
    return;
  }
  for (uint8_t e = 0; e < LOG_EQUIP_IDS; e++) {
    uint32_t last = 0;
    const uint8_t *m = log_mask_equip(e, &last);
    if (!m) continue;
    const uint32_t n = last / 8 + 1;
    const bool kept = n <= kLogMaskMaxBytes;
    if (kept && g_sent.valid && std::memcmp(g_sent.log[e], m, n) == 0) continue;
    if (diagcomm_ctrl_send_log_mask(&g_ctrl_port, 1, 1, DIAG_CTRL_MASK_VALID, e, last, m, 0) >= 0 && kept)
      std::memcpy(g_sent.log[e], m, n);
  }
  diagcomm_ctrl_send_mult_pkt(&g_ctrl_port, nullptr, 0, nullptr, 0, 1, nullptr);
}

// The same over the subsystem-id ranges; their last-sent masks lie one
// after another in g_sent.msg (a range beyond it is sent every time).
void push_msgs() {
  static uint32_t masks[kMaxRangeIds];  // the diagnostic task's alone
  bool any = false;
  for (uint32_t r = 0; r < msg_ssid_range_count() && !any; r++) {
    uint16_t first = 0, last = 0;
    msg_ssid_range_get(r, &first, &last);
    if (last < first || (uint32_t)(last - first) >= kMaxRangeIds) continue;
    msg_mask_read(1, first, last, masks, 1, 1, 0);
    any = !all_zero(reinterpret_cast<const uint8_t *>(masks), 4u * (last - first + 1));
  }
  if (!any) {
    if (diagcomm_ctrl_send_msg_mask(&g_ctrl_port, 1, 1, DIAG_CTRL_MASK_ALL_DISABLED, 0, 0, nullptr, 1) >= 0)
      std::memset(g_sent.msg, 0, sizeof g_sent.msg);
    return;
  }
  uint32_t at = 0;
  for (uint32_t r = 0; r < msg_ssid_range_count(); r++) {
    uint16_t first = 0, last = 0;
    msg_ssid_range_get(r, &first, &last);
    if (last < first || (uint32_t)(last - first) >= kMaxRangeIds) continue;
    const uint32_t n = (uint32_t)(last - first) + 1;
    msg_mask_read(1, first, last, masks, 1, 1, 0);
    const bool kept = at + n <= kSentMsgIds;
    uint32_t *sent = kept ? g_sent.msg + at : nullptr;
    at += n;
    if (kept && g_sent.valid && std::memcmp(sent, masks, 4u * n) == 0) continue;
    if (diagcomm_ctrl_send_msg_mask(&g_ctrl_port, 1, 1, DIAG_CTRL_MASK_VALID, first, last, masks, 0) >= 0 && kept)
      std::memcpy(sent, masks, 4u * n);
  }
  diagcomm_ctrl_send_mult_pkt(&g_ctrl_port, nullptr, 0, nullptr, 0, 1, nullptr);
}

// The tool changed a mask (diagnostic task): it goes to the modem at once,
// so the modem filters at the source. A refused send waits in the
// channel's retry queue; before the modem has spoken nothing is sent, and
// its first message gets every mask.
void diagcomm_ctrl_update_masks(uint8_t kind) {
  if (!diagcomm_ctrl_conn_ready()) return;
  if (kind == 0) push_events();
  else if (kind == 1) push_logs();
  else if (kind == 2) push_msgs();
}

// Control message 3: the buffering mode applied here, so the modem's
// service batches as this one does.
void announce_tx_mode(uint8_t mode, uint8_t voting) {
  if (!diagcomm_ctrl_conn_ready()) return;
  uint8_t hdr[DIAGCOMM_CTRL_HDR_SIZE] = {DIAG_CTRL_MSG_BUF_TX_MODE, 0, 0, 0, kTxModeBody, 0, 0, 0};
  uint8_t body[kTxModeBody] = {1};
  body[4] = voting;
  body[8] = mode == DIAG_TX_MODE_STREAMING ? 1 : 0;
  diagcomm_ctrl_send_mult_pkt(&g_ctrl_port, hdr, sizeof hdr, body, sizeof body, 1, nullptr);
}

// Control messages from the modem: {u32 id, u32 length, body}, aggregated.
// Its feature mask is kept; its first message names the peer, which then
// gets this side's feature mask and every mask. Its reports about itself go
// to the diagnostic core (diag_ctrl_report); others are read and left.
void diagpkt_process_ctrl_msg(const uint8_t *p, uint32_t n) {
  for (uint32_t off = 0; off + DIAGCOMM_CTRL_HDR_SIZE <= n;) {
    const uint32_t id = rd32(p + off), len = rd32(p + off + 4);
    if (len > n - off - DIAGCOMM_CTRL_HDR_SIZE) break;  // malformed: the rest is dropped
    const uint8_t *b = p + off + DIAGCOMM_CTRL_HDR_SIZE;
    if (id == DIAG_CTRL_MSG_FEATURE_MASK && len >= 4) {
      const uint32_t mlen = rd32(b);
      if (mlen <= len - 4) diagcomm_ctrl_set_remote_features(&g_ctrl_port, b + 4, mlen);
    } else {
      diag_ctrl_report(id, b, len);
    }
    off += DIAGCOMM_CTRL_HDR_SIZE + len;
  }
  if (g_ctrl_peer) return;
  g_ctrl_peer = true;
  diagcomm_ctrl_send_feature_mask(&g_ctrl_port);
  g_sent.valid = false;  // a new peer gets every entry
  push_events();
  push_logs();
  push_msgs();
  g_sent.valid = true;
}

// Idle step of the diagnostic task: the control record's messages, and the
// control buffers a refused transmit left queued.
void drain_ctrl(void *) {
  static uint8_t buf[DIAGCOMM_MODEM_RX_SIZE];
  if (const uint32_t n = diagcomm_io_socket_take(&g_ctrl, buf, sizeof buf)) diagpkt_process_ctrl_msg(buf, n);
  if (diagcomm_ctrl_conn_ready() && diagcomm_ctrl_retry_count(&g_ctrl_port) && g_ctrl.flow_on) diagcomm_ctrl_resend(&g_ctrl_port);
}

int32_t ctrl_tx(void *, const uint8_t *data, uint32_t len) { return diagcomm_io_socket_send(&g_ctrl, data, len); }

// The modem's part in a preset switch: whether it is there and speaks
// presets, and the switch told to it (control message 13).
int peer_connected() { return diagcomm_ctrl_conn_ready() ? 1 : 0; }
int peer_presets() { return (g_ctrl_port.remote_features[0] & DIAG_FEATURE_MASK_PRESETS) != 0; }
void peer_switched(uint8_t preset) { (void)diagcomm_ctrl_send_preset_switch(&g_ctrl_port, preset); }
constexpr diag_preset_peer_ops kPresetPeer = {peer_connected, peer_presets, peer_switched};

}  // namespace

extern "C" {

void diagcomm_modem_init(void) {
  // Each kernel start has a new router: the records of the last one are
  // forgotten, not closed.
  diagcomm_io_socket_reset();
  diagcomm_io_conn *const rows[] = {&g_ctrl, &g_data, &diagcomm_cmd_channel};
  const diagcomm_channel_type channels[] = {DIAGCOMM_CHANNEL_CTRL, DIAGCOMM_CHANNEL_DATA, DIAGCOMM_CHANNEL_CMD};
  for (int i = 0; i < 3; i++) diagcomm_io_socket_conn_init(rows[i], channels[i], DIAGCOMM_MODEM_RX_SIZE);
  g_ctrl.data_ready = wake_task;
  g_requests = 0;
  diagcomm_ctrl_init(&g_ctrl_port, ctrl_tx, nullptr);
  g_ctrl_peer = false;
  g_sent.valid = false;
  diag_fwd_task_init(&g_data, &diagcomm_cmd_channel);  // takes the data and command records
  diag_tx_mode_hooks_set(diagcomm_smd_resume, announce_tx_mode);
  if (!g_started) {
    diag_idle_processing_register(drain_ctrl, nullptr);
    diag_buffering_cmds_register();
    diag_xfp_port_init();
  }
  g_started = true;
  for (diagcomm_io_conn *c : rows) diagcomm_io_socket_open(c);  // the command record may be pending
  diagcomm_io_socket_start(&g_ctrl);
  diagpkt_forward_set(diagcomm_cmd_send);
  diag_mask_listener_set(diagcomm_ctrl_update_masks);
  diag_preset_peer_set(&kPresetPeer);
  memheap_stats_report_start();
}

int diagcomm_cmd_channel_open(void) { return diagcomm_cmd_channel.open; }

int diagcomm_cmd_send(const void *req, uint16_t len) {
  if (!diagcomm_cmd_channel.open) return -1;
  if (diagcomm_io_socket_send(&diagcomm_cmd_channel, req, len) != (int32_t)len) return -1;
  g_requests++;
  return 0;
}

void diagcomm_modem_counters(uint32_t out[3]) {
  diag_fwd_counters c;
  diag_fwd_counters_get(&c);
  out[0] = c.records + c.cmd_rsps;
  out[1] = c.malformed;
  out[2] = g_requests;
}

}  // extern "C"
